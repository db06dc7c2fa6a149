"""Panels in a real terminal (tmux), their screens compared with a C program that stacks the
same panels in the same terminal; navigation, user objects, window references, the module's
checks and errors, the standard curses.panel over it and the one-interpreter rule."""
import os
import sys
import time
import unittest

import support
from support import terminal

support.import_built(unittest.TestCase(), "_curses_panel")

NCURSES = ["-lpanelw", "-lncursesw", "-ltinfo"]

# argv[1] is how far to go: 1 two panels, 2 the first raised, 3 the second hidden.
PANELS_C = r"""
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <panel.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
    int stage = atoi(argv[1]);
    initscr();
    WINDOW *a = newwin(3, 10, 5, 5), *b = newwin(3, 10, 6, 8);
    wbkgd(a, 'a');
    wbkgd(b, 'b');
    PANEL *pa = new_panel(a), *pb = new_panel(b);
    update_panels();
    doupdate();
    if (stage >= 2) {
        top_panel(pa);
        update_panels();
        doupdate();
    }
    if (stage >= 3) {
        hide_panel(pb);
        update_panels();
        doupdate();
    }
    FILE *out = fopen(argv[argc - 1], "w");
    fprintf(out, "%d\nready\n", panel_hidden(pb));
    fclose(out);
    getch();
    endwin();
    return 0;
}
"""

PANELS = r"""
import gc, sys, weakref
from _curses import *
from _curses_panel import *
import _curses_panel
s = initscr()
a = newwin(3, 10, 5, 5)
b = newwin(3, 10, 6, 8)
a.bkgd("a")
b.bkgd("b")
pa, pb = new_panel(a), new_panel(b)
update_panels()
doupdate()
report("stack", [top_panel() is pb, bottom_panel() is pa, pa.above() is pb, pb.above(),
                 pa.below(), pb.below() is pa, pa.window() is a, pa.hidden()])
checkpoint("1")
pa.top()
update_panels()
doupdate()
report("raised", [top_panel() is pa, bottom_panel() is pb])
checkpoint("2")
pb.hide()
update_panels()
doupdate()
report("hidden", [pb.hidden(), top_panel() is pa, bottom_panel() is pa, pa.below()])
checkpoint("3")
pb.show()
report("shown", [pb.hidden(), top_panel() is pb])
pb.bottom()
report("bottom", [bottom_panel() is pb, top_panel() is pa])
pa.move(10, 20)
report("moved", a.getbegyx())

class Thing:
    pass
x, y = Thing(), Thing()
wx = weakref.ref(x)
pa.set_userptr(x)
pa.set_userptr(y)
del x
gc.collect()
report("userptr", [wx() is None, pa.userptr() is y])

c = newwin(2, 4, 0, 0)
before = sys.getrefcount(a)
pa.replace(c)
report("replace", [pa.window() is c, before - sys.getrefcount(a)])
del pb
gc.collect()
report("dropped", [top_panel() is pa, bottom_panel() is pa, pa.above(), pa.below()])

def churn():
    for i in range(200):
        w = newwin(2, 2, i % 20, i % 50)
        p = new_panel(w)
        p.set_userptr([i])
        p.set_userptr({i: w})
        p.replace(newwin(1, 1, 0, 0))
        q = new_panel(w)
        q.top()
        update_panels()
churn()
gc.collect()
blocks = sys.getallocatedblocks()
churn()
churn()
gc.collect()
report("leaked_blocks", sys.getallocatedblocks() - blocks)
report("after_churn", [top_panel() is pa, bottom_panel() is pa])

fresh = new_panel(newwin(1, 1, 0, 0))
for label, call in [
        ("no_userptr", lambda: fresh.userptr()),
        ("new_panel_int", lambda: new_panel(42)),
        ("new_panel_none", lambda: new_panel()),
        ("replace_int", lambda: fresh.replace(42)),
        ("panel_type", lambda: _curses_panel.panel()),
        ("top_arg", lambda: fresh.top(1)),
        ("top_kw", lambda: fresh.top(x=1)),
        ("bottom_arg", lambda: fresh.bottom(1)),
        ("hide_arg", lambda: fresh.hide(1)),
        ("show_arg", lambda: fresh.show(1)),
        ("userptr_arg", lambda: fresh.userptr(1)),
        ("above_arg", lambda: fresh.above(1)),
        ("move_off", lambda: fresh.move(100, 200)),
        ("move_big", lambda: fresh.move(2 ** 31, 0)),
        ("move_count", lambda: fresh.move(1)),
        ("set_userptr_count", lambda: fresh.set_userptr()),
        ("subclass", lambda: type("P", (_curses_panel.panel,), {})),
        ]:
    attempt(label, call)
import curses, curses.panel
report("package", [curses.panel.new_panel is new_panel,
                   curses.panel.top_panel() is fresh])
endwin()
"""


@unittest.skipUnless(terminal.have_tmux(), "tmux not installed")
class PanelTest(unittest.TestCase):
    def oracle_screen(self, program, stage):
        with terminal.Tmux("", shell=f"env TERM=xterm-256color {program} {stage} "
                                     "{dir}/out; sleep 30") as t:
            path = os.path.join(t.dir, "out")
            deadline = time.monotonic() + 30
            while not (os.path.exists(path) and open(path).read().endswith("ready\n")):
                self.assertLess(time.monotonic(), deadline, "the oracle never drew")
                time.sleep(0.02)
            return t.capture()

    def test_stack(self):
        oracle = support.build_program("curses-panels", PANELS_C, libs=NCURSES)
        theirs = {stage: self.oracle_screen(oracle, stage) for stage in "123"}
        ours = {}
        with terminal.Tmux(PANELS) as t:
            for stage in "123":
                t.at_checkpoint(stage)
                ours[stage] = t.capture()
                t.resume(stage)
            got = t.finish()
        for stage in "123":
            with self.subTest(stage=stage):
                self.assertEqual(ours[stage], theirs[stage])
        self.assertEqual(ours["1"][6:8], ["     aaabbbbbbbbbb"] * 2)
        self.assertEqual(ours["2"][6:8], ["     aaaaaaaaaabbb"] * 2)
        self.assertEqual(ours["3"][8], "")
        self.assertEqual(got["stack"], [True, True, True, None, None, True, True, False])
        self.assertEqual(got["raised"], [True, True])
        self.assertEqual(got["hidden"], [True, True, True, None])
        self.assertEqual(got["shown"], [False, True])
        self.assertEqual(got["bottom"], [True, True])
        self.assertEqual(got["moved"], [10, 20])
        self.assertEqual(got["userptr"], [True, True])
        self.assertEqual(got["replace"], [True, 1])
        self.assertEqual(got["dropped"], [True, True, None, None])
        self.assertEqual(got["after_churn"], [True, True])
        self.assertLess(got["leaked_blocks"], 100)
        self.assertEqual(got["package"], [True, True])
        no_args = ["TypeError", "%s() takes no arguments"]
        expected = {
            "no_userptr": ["error", "no userptr set"],
            "new_panel_int": ["TypeError", "new_panel() argument must be _curses.window, not int"],
            "new_panel_none": ["TypeError",
                               "_curses_panel.new_panel() takes exactly one argument (0 given)"],
            "replace_int": ["TypeError",
                            "replace() argument 1 must be _curses.window, not int"],
            "panel_type": ["TypeError", "cannot create '_curses_panel.panel' instances"],
            "top_arg": [no_args[0], no_args[1] % "top"],
            "top_kw": [no_args[0], no_args[1] % "top"],
            "bottom_arg": [no_args[0], no_args[1] % "bottom"],
            "hide_arg": [no_args[0], no_args[1] % "hide"],
            "show_arg": [no_args[0], no_args[1] % "show"],
            "userptr_arg": [no_args[0], no_args[1] % "userptr"],
            "above_arg": ["TypeError",
                          "panel.above() takes no arguments (1 given)"],
            "move_off": ["error", "move_panel() returned ERR"],
            "move_big": ["OverflowError", "Python int too large to convert to C int"],
            "move_count": ["TypeError", "move() takes exactly 2 positional arguments (1 given)"],
            "set_userptr_count": ["TypeError",
                                  "set_userptr() takes exactly 1 positional argument (0 given)"],
        }
        for label, value in expected.items():
            with self.subTest(label=label):
                self.assertEqual(got[label], value)
        self.assertEqual(got["subclass"][0], "TypeError")


class InProcessTest(unittest.TestCase):
    """The panel work in this process (what a valgrind run of this file sees): the screen goes
    to /dev/null for the test's length."""

    def test_stack_references_and_drops(self):
        import gc
        import weakref
        import _curses
        import _curses_panel as p
        saved = [os.dup(0), os.dup(1)]
        null = os.open(os.devnull, os.O_RDWR)
        term = os.environ.get("TERM")
        try:
            os.dup2(null, 0)
            os.dup2(null, 1)
            os.environ["TERM"] = "xterm-256color"
            _curses.initscr()
            try:
                wins = [_curses.newwin(3, 10, i, i) for i in range(4)]
                panels = [p.new_panel(w) for w in wins]
                self.assertIs(p.top_panel(), panels[-1])
                panels[0].top()
                self.assertIs(p.top_panel(), panels[0])
                self.assertIs(panels[0].below(), panels[-1])

                class Thing:
                    pass
                x = Thing()
                wx = weakref.ref(x)
                panels[1].set_userptr(x)
                panels[1].set_userptr(x)
                del x
                self.assertIsNotNone(wx())
                old = wins[2]
                count = sys.getrefcount(old)
                panels[2].replace(wins[3])
                self.assertEqual(sys.getrefcount(old), count - 1)
                self.assertIs(panels[2].window(), wins[3])
                del wins, old
                del panels[1]
                gc.collect()
                self.assertIsNone(wx())
                p.update_panels()
                self.assertEqual(len(panels), 3)

                # A user object's finalizer that walks the stack while its panel goes finds
                # the panels still alive, never the one being freed.
                seen = []

                class Looker:
                    def __del__(self):
                        seen.append([p.top_panel(), p.bottom_panel(), len(panels)])
                dying = p.new_panel(_curses.newwin(1, 1, 0, 0))
                dying.set_userptr(Looker())
                del dying
                gc.collect()
                self.assertEqual(len(seen), 1)
                self.assertIs(seen[0][0], panels[0])
                self.assertIn(seen[0][1], panels)
                del seen
                del panels
                gc.collect()
                self.assertIsNone(p.top_panel())
                self.assertIsNone(p.bottom_panel())
            finally:
                try:
                    _curses.endwin()
                except _curses.error:  # no terminal to restore
                    pass
        finally:
            os.dup2(saved[0], 0)
            os.dup2(saved[1], 1)
            for fd in saved + [null]:
                os.close(fd)
            if term is None:
                os.environ.pop("TERM", None)
            else:
                os.environ["TERM"] = term


class ModuleTest(unittest.TestCase):
    def test_attributes_and_checks_before_initscr(self):
        code = r"""
import sys
import _curses_panel as p
def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return [type(e).__name__, type(e).__module__, str(e)]
print(repr([p.version, p.version is p.__version__, "_curses" in sys.modules, p.error.__name__,
            p.error.__module__, p.error.__bases__ == (Exception,), p.panel.__name__,
            p.panel.__module__]))
print(repr([attempt(f) for f in (p.top_panel, p.bottom_panel, p.update_panels,
                                  lambda: p.new_panel(42))]))
"""
        out = support.run_python(code, check=True).stdout.splitlines()
        self.assertEqual(eval(out[0]), ["2.1", True, True, "error", "_curses_panel", True,
                                        "panel", "_curses_panel"])
        initscr = ["error", "_curses", "must call initscr() first"]
        self.assertEqual(eval(out[1]), [initscr, initscr, initscr, [
            "TypeError", "builtins", "new_panel() argument must be _curses.window, not int"]])

    def test_import_fails_with_curses(self):
        # The capsule import brings _curses in; without it the panel module cannot load.
        code = r"""
import sys
sys.modules["_curses"] = None
try:
    import _curses_panel
except ImportError as e:
    print("ImportError", "_curses" in str(e))
"""
        out = support.run_python(code, check=True).stdout.split()
        self.assertEqual(out, ["ImportError", "True"])

    def test_own_gil_subinterpreter_refused(self):
        snippet = r"""
try:
    import _curses_panel
except ImportError as e:
    print("refused", "_curses_panel" in str(e))
"""
        out = support.run_subinterpreters(snippet, threads=1)
        self.assertEqual(out.split(), ["refused", "True"])


if __name__ == "__main__":
    unittest.main()
