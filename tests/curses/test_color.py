"""Colours in a real terminal (tmux) against a C program making the same extended-colour calls
in the same terminal: the values it reads back, the SGR sequences tmux records for coloured
text, and the converters' bounds and messages."""
import unittest

import support
import common

_curses = support.import_built(unittest.TestCase(), "_curses")

# The same calls as COLORS below, through the library; values as "name value..." lines.
COLORS_C = r"""
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <stdio.h>
int main(int argc, char **argv) {
    FILE *out = fopen(argv[argc - 1], "w");
    int a, b, c;
    initscr();
    start_color();
    fprintf(out, "colors %d %d %d %d\n", COLORS, COLOR_PAIRS, can_change_color(), has_colors());
    extended_pair_content(0, &a, &b);
    fprintf(out, "pair0 %d %d\n", a, b);
    extended_color_content(1, &a, &b, &c);
    fprintf(out, "color1 %d %d %d\n", a, b, c);
    init_extended_pair(1, 2, 0);
    init_extended_pair(2, 196, 21);
    attrset(COLOR_PAIR(1));
    mvaddstr(0, 0, "green");
    attrset(COLOR_PAIR(2));
    mvaddstr(1, 0, "red");
    attrset(A_NORMAL);
    refresh();
    init_extended_pair(300, 1, 2);
    extended_pair_content(300, &a, &b);
    fprintf(out, "pair300 %d %d\n", a, b);
    use_default_colors();
    init_extended_pair(3, -1, 2);
    extended_pair_content(3, &a, &b);
    fprintf(out, "pair3 %d %d\n", a, b);
    init_extended_color(1, 1000, 0, 0);
    extended_color_content(1, &a, &b, &c);
    fprintf(out, "color1 %d %d %d\n", a, b, c);
    int pairs[] = {0, 65535, 65536, 65537, 70000};
    for (int i = 0; i < 5; ++i)
        fprintf(out, "init %d %s\n", pairs[i],
                init_extended_pair(pairs[i], 1, 1) == ERR ? "ERR" : "OK");
    fprintf(out, "attr %d %d\n", (int)COLOR_PAIR(1), (int)PAIR_NUMBER(COLOR_PAIR(5) | A_BOLD));
    fprintf(out, "ready\n");
    fclose(out);
    getch();
    endwin();
    return 0;
}
"""

COLORS = r"""
from _curses import *
s = initscr()
attempt("before_start", lambda: color_content(1))
attempt("pair_before_start", lambda: init_pair(1, 0, 0))
attempt("content_before_start", lambda: pair_content(1))
start_color()
import _curses
lines = ["colors %d %d %d %d" % (_curses.COLORS, _curses.COLOR_PAIRS, can_change_color(),
                                 has_colors())]
lines.append("pair0 %d %d" % pair_content(0))
lines.append("color1 %d %d %d" % color_content(1))
init_pair(1, 2, 0)
init_pair(2, 196, 21)
s.addstr(0, 0, "green", color_pair(1))
s.addstr(1, 0, "red", color_pair(2))
s.refresh()
init_pair(300, 1, 2)
lines.append("pair300 %d %d" % pair_content(300))
use_default_colors()
init_pair(3, -5, 2)
lines.append("pair3 %d %d" % pair_content(3))
init_color(1, 1000, 0, 0)
lines.append("color1 %d %d %d" % color_content(1))
def init(pair):
    try:
        init_pair(pair, 1, 1)
        return "OK"
    except Exception as e:
        report("init_%d" % pair, [type(e).__name__, str(e)])
        return "ERR"
for pair in (0, 65535, 65536, 65537, 70000):
    lines.append("init %d %s" % (pair, init(pair)))
lines.append("attr %d %d" % (color_pair(1), pair_number(color_pair(5) | A_BOLD)))
report("lines", lines)
report("types", [type(can_change_color()).__name__, type(has_colors()).__name__])
report("low_bits", [color_pair(257), color_pair(-1), pair_number(-1)])
report("default_fg", (init_pair(4, -1, -1), pair_content(4))[1])
for label, call in [
        ("fg_colors", lambda: init_pair(1, 256, 0)),
        ("bg_huge", lambda: init_pair(1, 0, 2 ** 100)),
        ("fg_minus_huge", lambda: (init_pair(5, -2 ** 100, 3), pair_content(5))[1]),
        ("pair_neg", lambda: init_pair(-1, 0, 0)),
        ("pair_past", lambda: init_pair(70000, 0, 0)),
        ("pair_max", lambda: init_pair(2 ** 31, 0, 0)),
        ("pair_huge", lambda: pair_content(2 ** 100)),
        ("pair_content_past", lambda: pair_content(70000)),
        ("pair_str", lambda: init_pair("1", 0, 0)),
        ("fg_float", lambda: init_pair(1, 1.0, 0)),
        ("component_big", lambda: init_color(1, 0, 0, 1001)),
        ("component_neg", lambda: init_color(1, -1, 0, 0)),
        ("color_neg", lambda: init_color(-1, 0, 0, 0)),
        ("color_colors", lambda: color_content(256)),
        ("color_neg_content", lambda: color_content(-1)),
        ("color_pair_big", lambda: color_pair(2 ** 31)),
        ("count", lambda: init_pair(1, 2)),
        ]:
    attempt(label, call)
import curses
curses.start_color()
report("package", [curses.COLORS, curses.COLOR_PAIRS, curses.color_pair(2) == 512])
checkpoint("drawn")
endwin()
"""


@common.requires_tmux
class ColorTest(unittest.TestCase):
    def test_against_library(self):
        oracle = support.build_program("curses-colors", COLORS_C, libs=common.NCURSES)
        theirs, their_screen = common.run_oracle(oracle)
        with common.terminal.Tmux(COLORS) as t:
            t.at_checkpoint("drawn")
            ours = t.capture(escapes=True)
            t.resume("drawn")
            got = t.finish()
        self.assertEqual(got["lines"], theirs)
        self.assertEqual(ours[:2], their_screen[:2])
        self.assertIn("\x1b[32m\x1b[40mgreen", ours[0])
        self.assertIn("\x1b[38;5;196m\x1b[48;5;21mred", ours[1])
        # this host's terminal, as the library reports it
        self.assertEqual(theirs[:3], ["colors 256 65536 1 1", "pair0 7 0", "color1 680 0 0"])
        self.assertEqual(theirs[3:6], ["pair300 1 2", "pair3 -1 2", "color1 1000 0 0"])
        self.assertEqual(got["types"], ["bool", "bool"])
        self.assertEqual(got["package"], [256, 65536, True])
        self.assertEqual(got["low_bits"], [256, 65280, 255])
        self.assertEqual(got["default_fg"], [-1, -1])
        past = ["ValueError", "Color pair is greater than COLOR_PAIRS-1 (65535)."]
        # the library takes a few pairs past COLOR_PAIRS - 1; its ERR decides
        self.assertEqual(theirs[6:11], ["init 0 OK", "init 65535 OK", "init 65536 OK",
                                        "init 65537 OK", "init 70000 ERR"])
        self.assertEqual(got["init_70000"], past)
        colors = ["ValueError", "Color number is greater than COLORS-1 (255)."]
        # COLORS stays 0 until start_color(), so no colour number passes the converter before
        # it; the converter's error comes before the start_color check
        unset = ["ValueError", "Color number is greater than COLORS-1 (-1)."]
        expected = {
            "before_start": unset,
            "pair_before_start": unset,
            "content_before_start": ["error", "must call start_color() first"],
            "fg_colors": colors,
            "bg_huge": colors,
            "fg_minus_huge": ["ok", [-1, 3]],
            "pair_neg": ["ValueError", "Color pair is less than 0."],
            "pair_past": past,
            "pair_max": ["ValueError", "Color pair is greater than maximum (2147483647)."],
            "pair_huge": ["ValueError", "Color pair is greater than maximum (2147483647)."],
            "pair_content_past": past,
            "component_big": ["ValueError", "Color component is greater than 1000"],
            "component_neg": ["ValueError", "Color component is less than 0"],
            "color_neg": ["ValueError", "Color number is less than 0."],
            "color_colors": colors,
            "color_neg_content": ["ValueError", "Color number is less than 0."],
            "color_pair_big": ["OverflowError", "Python int too large to convert to C int"],
            "count": ["TypeError", "init_pair expected 3 arguments, got 2"],
        }
        for label, value in expected.items():
            with self.subTest(label=label):
                self.assertEqual(got[label], value)
        for label in ("pair_str", "fg_float"):
            self.assertEqual(got[label][0], "TypeError")


class BeforeScreenTest(unittest.TestCase):
    def test_checks_before_initscr(self):
        code = r"""
import _curses
def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return [type(e).__name__, str(e)]
print(repr([attempt(_curses.has_extended_color_support), attempt(_curses.start_color),
            attempt(_curses.has_colors), attempt(lambda: _curses.color_pair(1)),
            attempt(lambda: _curses.init_pair(1, 0, 0)),
            attempt(lambda: _curses.init_pair(1, -1, -1)),
            attempt(lambda: _curses.pair_content(-1)),
            attempt(lambda: hasattr(_curses, "COLORS"))]))
"""
        done = support.run_python(code, check=True)
        initscr = ["error", "must call initscr() first"]
        self.assertEqual(eval(done.stdout), [
            ["ok", True], initscr, initscr, initscr,
            # COLORS is 0 until the screen starts, so no colour number passes the converter
            ["ValueError", "Color number is greater than COLORS-1 (-1)."],
            initscr, ["ValueError", "Color pair is less than 0."], ["ok", False]])


if __name__ == "__main__":
    unittest.main()
