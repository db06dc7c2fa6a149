"""Window dumps: putwin into Python file objects and getwin back, both directions against a C
program over ncurses (no terminal: its screen is /dev/null), the chunking of large dumps, and
the errors."""
import json
import os
import unittest

import support
import common

support.import_built(unittest.TestCase(), "_curses")

DUMP_C = r"""
#include <curses.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
    FILE *null = fopen("/dev/null", "r+");
    if (!null || !newterm("xterm", null, null)) return 2;
    FILE *f = fopen(argv[2], strcmp(argv[1], "write") == 0 ? "wb" : "rb");
    if (!f) return 3;
    if (strcmp(argv[1], "write") == 0) {
        WINDOW *w = newwin(4, 20, 2, 3);
        mvwaddstr(w, 1, 2, "dump me");
        if (putwin(w, f) == ERR) return 4;
        fclose(f);
    } else {
        WINDOW *w = getwin(f);
        if (!w) return 5;
        char text[8] = "";
        mvwinnstr(w, 1, 2, text, 7);
        endwin();
        printf("%d %d %d %d [%s]\n", getmaxy(w), getmaxx(w), getbegy(w), getbegx(w), text);
    }
    return 0;
}
"""

SCRIPT = r"""
import io, json, os, random, sys
out = os.fdopen(os.dup(1), "w")
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 1)
os.environ["TERM"] = "xterm"
import _curses
got = {}
def attempt(label, f):
    try:
        got[label] = ["ok", f()]
    except Exception as e:
        got[label] = [type(e).__name__, str(e)]

attempt("before_initscr", lambda: _curses.getwin(io.BytesIO(b"")))
s = _curses.initscr()
w = _curses.newwin(4, 20, 2, 3)
w.addstr(1, 2, "dump me")
buf = io.BytesIO()
w.putwin(buf)
buf.seek(0)
back = _curses.getwin(buf)
got["roundtrip"] = [back.getmaxyx(), back.getbegyx(), back.instr(1, 2, 7).decode(),
                    back.encoding == w.encoding]
with open(os.environ["OURS"], "wb") as f:
    w.putwin(f)
with open(os.environ["THEIRS"], "rb") as f:
    theirs = _curses.getwin(f)
got["theirs"] = [theirs.getmaxyx(), theirs.getbegyx(), theirs.instr(1, 2, 7).decode()]

class Recorder:
    def __init__(self):
        self.sizes = []
    def write(self, data):
        assert type(data) is bytes
        self.sizes.append(len(data))
        return len(data)
pad = _curses.newpad(200, 100)
for row in range(200):
    pad.addstr(row, 0, "%03d" % row + "x" * 96)
rec = Recorder()
got["chunks"] = [pad.putwin(rec), rec.sizes]

class Failing:
    def write(self, data):
        raise KeyError("no room")
attempt("write_fails", lambda: pad.putwin(Failing()))
attempt("text_file", lambda: _curses.getwin(io.StringIO("x")))
attempt("garbage", lambda: _curses.getwin(io.BytesIO(b"garbage")))
attempt("empty", lambda: _curses.getwin(io.BytesIO(b"")))
rng = random.Random(5)
attempt("random", lambda: _curses.getwin(io.BytesIO(bytes(rng.randrange(256)
                                                       for _ in range(4096)))))
attempt("no_read", lambda: _curses.getwin(object()))
attempt("no_write", lambda: w.putwin(object()))

def cycle():
    for _ in range(50):
        b = io.BytesIO()
        w.putwin(b)
        b.seek(0)
        _curses.getwin(b)
        for bad in (io.StringIO("x"), io.BytesIO(b"garbage")):
            try:
                _curses.getwin(bad)
            except Exception:
                pass
# The interpreter's caches settle within a few hundred calls; a leak grows with every call.
import gc
for _ in range(40):
    cycle()
gc.collect()
before = sys.getallocatedblocks()
cycle()
cycle()
gc.collect()
got["leaked_blocks"] = sys.getallocatedblocks() - before
out.write(json.dumps(got))
out.close()
"""


class DumpTest(unittest.TestCase):
    def test_dumps(self):
        oracle = support.build_program("curses-dump", DUMP_C, libs=common.NCURSES)
        with support.temp_dir() as d:
            ours, theirs = os.path.join(d, "ours"), os.path.join(d, "theirs")
            support.run_program(oracle, "write", theirs)
            done = support.run_python(SCRIPT, env={"OURS": ours, "THEIRS": theirs})
            self.assertEqual(done.returncode, 0, done.stderr)
            got = json.loads(done.stdout)
            self.assertEqual(support.run_program(oracle, "read", ours), "4 20 2 3 [dump me]\n")
        self.assertEqual(got["roundtrip"], [[4, 20], [2, 3], "dump me", True])
        self.assertEqual(got["theirs"], [[4, 20], [2, 3], "dump me"])
        last, sizes = got["chunks"]
        self.assertGreater(len(sizes), 2)
        self.assertTrue(all(0 < n <= 8192 for n in sizes))
        self.assertTrue(all(n == 8192 for n in sizes[:-1]))
        self.assertEqual(last, sizes[-1])
        null = ["error", "curses function returned NULL"]
        self.assertEqual(got["before_initscr"], ["error", "must call initscr() first"])
        self.assertEqual(got["write_fails"], ["KeyError", "'no room'"])
        self.assertEqual(got["text_file"], ["TypeError", "f.read() returned str instead of bytes"])
        self.assertEqual(got["garbage"], null)
        self.assertEqual(got["empty"], null)
        self.assertEqual(got["random"], null)
        self.assertEqual(got["no_read"][0], "AttributeError")
        self.assertEqual(got["no_write"][0], "AttributeError")
        # 400 transfers: a leak of one block each would show; the caches settle below that.
        self.assertLess(got["leaked_blocks"], 150)


if __name__ == "__main__":
    unittest.main()
