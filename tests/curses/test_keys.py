"""Key names, the input queue and the mouse in a real terminal (tmux), against a C program that
makes the same calls in the same terminal and reads the same typed mouse reports (the SGR
sequences xterm sends), and the argument errors of these functions."""
import unittest

import support
import common

support.import_built(unittest.TestCase(), "_curses")

# Values as "name value..." lines; it creates <out>.keys when it waits for the mouse reports.
KEYS_C = r"""
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <locale.h>
#include <stdio.h>
static FILE *out;
static const char *path;
static int wait_key(int n) {
    char name[4096];
    snprintf(name, sizeof name, "%s.keys%d", path, n);
    fflush(out);
    fclose(fopen(name, "w"));
    return getch();
}
static void mouse_line(void) {
    MEVENT e;
    if (getmouse(&e) == ERR)
        fprintf(out, "getmouse ERR\n");
    else
        fprintf(out, "getmouse %d %d %d %d %lu\n", e.id, e.x, e.y, e.z, (unsigned long)e.bstate);
}
int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    path = argv[argc - 1];
    out = fopen(path, "w");
    initscr();
    cbreak();
    noecho();
    const char *none = keyname(600);
    fprintf(out, "keyname %s %s %s\n", keyname(65), none ? none : "", keyname(KEY_F(1)));
    fprintf(out, "unctrl %s %s\n", unctrl(1), unctrl(127));
    ungetch('a');
    fprintf(out, "getch %d\n", getch());
    wint_t w = 0;
    unget_wch(0xe9);
    get_wch(&w);
    fprintf(out, "get_wch %d\n", (int)w);
    ungetch('x');
    flushinp();
    nodelay(stdscr, 1);
    fprintf(out, "flushed %d\n", getch());
    nodelay(stdscr, 0);
    keypad(stdscr, 1);
    fprintf(out, "has_key %d %d\n", has_key(KEY_F(1)), has_key(600));
    MEVENT e = {0, 1, 2, 0, BUTTON1_CLICKED};
    fprintf(out, "ungetmouse_unmasked %s\n", ungetmouse(&e) == ERR ? "ERR" : "OK");
    mmask_t old = 0;
    mmask_t avail = mousemask(ALL_MOUSE_EVENTS, &old);
    fprintf(out, "mousemask %lu %lu\n", (unsigned long)avail, (unsigned long)old);
    fprintf(out, "ungetmouse %s\n", ungetmouse(&e) == ERR ? "ERR" : "OK");
    mouse_line();
    fprintf(out, "unget_key %d\n", getch()); // ungetmouse queues the key too
    fprintf(out, "mouseinterval %s\n", mouseinterval(0) == ERR ? "ERR" : "OK");
    fprintf(out, "key %d\n", wait_key(1));
    mouse_line();
    fprintf(out, "key %d\n", wait_key(2));
    mouse_line();
    avail = mousemask((mmask_t)-1, &old);
    fprintf(out, "mousemask %lu %lu\n", (unsigned long)avail, (unsigned long)old);
    fprintf(out, "KEY_MOUSE %d\n", KEY_MOUSE);
    // ints on both sides of one and two internal digits, and past 32 bits: the chtype cast
    static const long values[] = {UNGETCH_VALUES};
    fprintf(out, "ungetch_values");
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        ungetch((int)(chtype)values[i]);
        fprintf(out, " %d", getch());
    }
    fprintf(out, "\n");
    fprintf(out, "ready\n");
    fclose(out);
    getch();
    endwin();
    return 0;
}
"""

KEYS = r"""
from _curses import *
UNGETCH_VALUES = UNGETCH_LIST
s = initscr()
cbreak()
noecho()
lines = []
def mouse_line():
    try:
        lines.append("getmouse %d %d %d %d %d" % getmouse())
    except error as e:
        report("getmouse_error", str(e))
        lines.append("getmouse ERR")
def ok(f):
    try:
        f()
        return "OK"
    except error as e:
        report("error_" + str(e).split("(")[0], str(e))
        return "ERR"
lines.append("keyname %s %s %s" % tuple(k.decode() for k in (keyname(65), keyname(600),
                                                             keyname(KEY_F1))))
lines.append("unctrl %s %s" % (unctrl(1).decode(), unctrl(127).decode()))
ungetch("a")
lines.append("getch %d" % s.getch())
unget_wch("\xe9")
lines.append("get_wch %d" % ord(s.get_wch()))
ungetch("x")
flushinp()
s.nodelay(1)
lines.append("flushed %d" % s.getch())
s.nodelay(0)
s.keypad(1)
lines.append("has_key %d %d" % (has_key(KEY_F1), has_key(600)))
lines.append("ungetmouse_unmasked %s" % ok(lambda: ungetmouse(0, 1, 2, 0, BUTTON1_CLICKED)))
lines.append("mousemask %d %d" % mousemask(ALL_MOUSE_EVENTS))
lines.append("ungetmouse %s" % ok(lambda: ungetmouse(0, 1, 2, 0, BUTTON1_CLICKED)))
mouse_line()
lines.append("unget_key %d" % s.getch())
lines.append("mouseinterval %s" % ok(lambda: mouseinterval(0)))
checkpoint("press")
lines.append("key %d" % s.getch())
mouse_line()
checkpoint("release")
lines.append("key %d" % s.getch())
mouse_line()
lines.append("mousemask %d %d" % mousemask(-1))
lines.append("KEY_MOUSE %d" % KEY_MOUSE)
report("lines", lines)
report("types", [repr(keyname(600)), repr(unctrl(b"A")), repr(unctrl(65)),
                 mouseinterval(200), has_key(KEY_F1) is True])
ungetch(b"b")
ungetch(98 | A_BOLD)
report("ungetch_bytes", [s.getch(), s.getch()])
got = []
for v in UNGETCH_VALUES:
    ungetch(v)
    got.append(s.getch())
report("ungetch_values", got)
unget_wch(0x20ac)
report("unget_wch_int", s.get_wch())
report("mask_wide", mousemask(2 ** 70 - 1))
for label, call in [
        ("keyname_neg", lambda: keyname(-1)),
        ("keyname_big", lambda: keyname(2 ** 31)),
        ("ungetmouse_id", lambda: ungetmouse(40000, 0, 0, 0, 0)),
        ("ungetmouse_id_neg", lambda: ungetmouse(-40000, 0, 0, 0, 0)),
        ("ungetmouse_float", lambda: ungetmouse(0, 0, 0, 0, 1.5)),
        ("ungetmouse_count", lambda: ungetmouse(0, 0, 0, 0)),
        ("mousemask_float", lambda: mousemask(1.5)),
        ("ungetch_big", lambda: ungetch(2 ** 64)),
        ("ungetch_two", lambda: ungetch("ab")),
        ("ungetch_wide", lambda: ungetch("\u20ac")),
        ("unget_wch_two", lambda: unget_wch("ab")),
        ("unget_wch_bytes", lambda: unget_wch(b"a")),
        ("unctrl_none", lambda: unctrl(None)),
        ("getmouse_empty", lambda: getmouse()),
        ("mouseinterval_str", lambda: mouseinterval("1")),
        ]:
    attempt(label, call)
endwin()
"""

BEFORE = r"""
import _curses
def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return [type(e).__name__, str(e)]
print(repr([attempt(f) for f in (
    lambda: _curses.keyname(-1), lambda: _curses.keyname(65), lambda: _curses.unctrl(1.5),
    lambda: _curses.ungetch(2 ** 64), lambda: _curses.unget_wch("ab"), _curses.flushinp,
    _curses.getmouse, lambda: _curses.mousemask(1.5), lambda: _curses.mousemask(0),
    lambda: _curses.ungetmouse(40000, 0, 0, 0, 0), lambda: _curses.mouseinterval(1),
    lambda: _curses.has_key(1))]))
"""


UNGETCH_VALUES = (0, -5, 2 ** 30 - 1, 2 ** 30, -(2 ** 30), -(2 ** 30) - 1, 2 ** 31, -(2 ** 31) - 1,
                  2 ** 32 + 97, -(2 ** 40) + 3)
KEYS_C = KEYS_C.replace("UNGETCH_VALUES", ", ".join(f"{v}L" for v in UNGETCH_VALUES))
KEYS = KEYS.replace("UNGETCH_LIST", repr(UNGETCH_VALUES))


class BeforeScreenTest(unittest.TestCase):
    def test_initscr_check_order(self):
        initscr = ["error", "must call initscr() first"]
        done = support.run_python(BEFORE, check=True)
        self.assertEqual(eval(done.stdout), [
            initscr, initscr, initscr, initscr, initscr, initscr, initscr,
            ["TypeError", "mousemask() argument must be int, not float"], initscr,
            ["OverflowError", "signed short integer is greater than maximum"], initscr,
            initscr])


@common.requires_tmux
class KeysTest(unittest.TestCase):
    PRESS, RELEASE = "\x1b[<0;11;6M", "\x1b[<0;11;6m"

    def test_against_library(self):
        oracle = support.build_program("curses-keys", KEYS_C, libs=common.NCURSES)
        theirs, _ = common.run_oracle(oracle, keys=(self.PRESS, self.RELEASE))
        values = theirs.pop().split()
        with common.terminal.Tmux(KEYS) as t:
            for checkpoint, key in (("press", self.PRESS), ("release", self.RELEASE)):
                t.at_checkpoint(checkpoint)
                t.send_keys(key, literal=True)
                t.resume(checkpoint)
            got = t.finish()
        self.assertEqual(got["lines"], theirs)
        # this host's library, as the oracle reports it
        self.assertEqual(theirs, [
            "keyname A  KEY_F(1)", "unctrl ^A ^?", "getch 97", "get_wch 233", "flushed -1",
            "has_key 1 0", "ungetmouse_unmasked ERR", "mousemask 268435455 0",
            "ungetmouse OK", "getmouse 0 1 2 0 4", "unget_key 409",
            "mouseinterval OK", "key 409", "getmouse 0 10 5 0 2", "key 409",
            "getmouse 0 10 5 0 1",
            "mousemask 536870911 268435455", "KEY_MOUSE 409"])
        self.assertEqual(got["error_ungetmouse"], "ungetmouse() returned ERR")
        self.assertEqual(got["types"], ["b''", "b'A'", "b'A'", None, True])
        self.assertEqual(got["ungetch_bytes"], [98 | 0x200000, 98])
        self.assertEqual(values[0], "ungetch_values")
        self.assertEqual(got["ungetch_values"], [int(v) for v in values[1:]])
        self.assertEqual(got["unget_wch_int"], "\u20ac")
        self.assertEqual(got["mask_wide"], [536870911, 536870911])
        expected = {
            "keyname_neg": ["ValueError", "invalid key number"],
            "keyname_big": ["OverflowError", "Python int too large to convert to C int"],
            "ungetmouse_id": ["OverflowError", "signed short integer is greater than maximum"],
            "ungetmouse_id_neg": ["OverflowError", "signed short integer is less than minimum"],
            "ungetmouse_float": ["TypeError", "ungetmouse() argument 5 must be int, not float"],
            "ungetmouse_count": ["TypeError", "ungetmouse expected 5 arguments, got 4"],
            "mousemask_float": ["TypeError", "mousemask() argument must be int, not float"],
            "ungetch_big": ["OverflowError", "byte doesn't fit in chtype"],
            "ungetch_two": ["TypeError",
                            "expect bytes or str of length 1, or int, got a str of length 2"],
            "ungetch_wide": ["OverflowError", "byte doesn't fit in chtype"],
            "unget_wch_two": ["TypeError",
                              "expect str of length 1 or int, got a str of length 2"],
            "unget_wch_bytes": ["TypeError", "expect str of length 1 or int, got bytes"],
            "unctrl_none": ["TypeError", "expect bytes or str of length 1, or int, got NoneType"],
            "getmouse_empty": ["error", "getmouse() returned ERR"],
        }
        for label, value in expected.items():
            with self.subTest(label=label):
                self.assertEqual(got[label], value)
        self.assertEqual(got["mouseinterval_str"][0], "TypeError")


if __name__ == "__main__":
    unittest.main()
