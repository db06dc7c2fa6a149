"""Drawing in a real terminal (tmux): the character and string converters, strings and their
attributes on the screen, lines and borders, and the drawing methods' error texts."""
import unittest

import support
import common

support.import_built(unittest.TestCase(), "_curses")

PRELUDE = r"""
import gc, sys
import _curses
from _curses import *
"""

# The chtype converter through insch/inch, in the C locale: there ncursesw keeps a lone byte
# above 127 (in a UTF-8 locale it stores a blank).
CHTYPE = PRELUDE + r"""
s = initscr()
def stored(v, encoding=None):
    if encoding:
        s.encoding = encoding
    s.insch(0, 0, v)
    return s.inch(0, 0) & 255
for label, v, enc in [("str", "A", None), ("bytes", b"A", None), ("int", 65, None),
                      ("u80", "\x80", None), ("latin1", "\xe9", "latin-1"),
                      ("utf8", "\xe9", "utf-8"), ("nosuch", "\xe9", "nosuch"),
                      ("bool", True, "latin-1"), ("str2", "ab", None), ("bytes2", b"ab", None),
                      ("float", 1.5, None), ("none", None, None), ("big", 2 ** 64, None),
                      ("minus1", -1, None)]:
    attempt("chtype_" + label, lambda: stored(v, enc))
s.encoding = "latin-1"
attempt("insch_attr", lambda: (s.insch(1, 0, "x", A_BOLD), s.inch(1, 0) & A_BOLD != 0))
attempt("addch_big", lambda: s.addch(2 ** 64))
attempt("addch_empty", lambda: s.addch(""))
attempt("addch_two", lambda: s.addch("ab"))
attempt("addch_bool", lambda: s.addch(False))
attempt("addch_bytes2", lambda: s.addch(b"ab"))
endwin()
"""

CHTYPE_EXPECTED = {
    "chtype_str": ["ok", 65], "chtype_bytes": ["ok", 65], "chtype_int": ["ok", 65],
    "chtype_u80": ["ok", 128], "chtype_latin1": ["ok", 233],
    "chtype_utf8": ["OverflowError", "byte doesn't fit in chtype"],
    "chtype_nosuch": ["LookupError", "unknown encoding: nosuch"],
    "chtype_bool": ["TypeError", "expect bytes or str of length 1, or int, got bool"],
    "chtype_str2": ["TypeError", "expect bytes or str of length 1, or int, got a str of length 2"],
    "chtype_bytes2": ["TypeError", "expect bytes or str of length 1, or int, got bytes"],
    "chtype_float": ["TypeError", "expect bytes or str of length 1, or int, got float"],
    "chtype_none": ["TypeError", "expect bytes or str of length 1, or int, got NoneType"],
    "chtype_big": ["OverflowError", "byte doesn't fit in chtype"],
    "chtype_minus1": ["ok", 255],
    "insch_attr": ["ok", [None, True]],
    "addch_big": ["OverflowError", "int doesn't fit in long"],
    "addch_empty": ["TypeError", "expect bytes or str of length 1, or int, got a str of length 0"],
    "addch_two": ["TypeError", "expect bytes or str of length 1, or int, got a str of length 2"],
    "addch_bool": ["TypeError", "expect bytes or str of length 1, or int, got bool"],
    "addch_bytes2": ["TypeError", "expect bytes or str of length 1, or int, got bytes"],
}

SCREEN = PRELUDE + r"""
s = initscr()
s.addstr(2, 3, "h\xe9llo", A_BOLD)
s.addstr(3, 3, "plain")
s.encoding = "latin-1"
s.addch(4, 0, "\xe9")
s.refresh()
report("instr", repr(s.instr(2, 3, 6)))
report("bold", s.inch(2, 3) & A_BOLD != 0)
report("attrs_kept", s.inch(3, 3) & A_ATTRIBUTES)
s.attrset(A_UNDERLINE)
s.addstr(5, 0, "x", A_BOLD)
s.addstr(6, 0, "y")
report("attr_override", [s.inch(5, 0) & A_ATTRIBUTES == A_BOLD,
                         s.inch(6, 0) & A_ATTRIBUTES == A_UNDERLINE])
s.attrset(A_NORMAL)
w = newwin(3, 6, 10, 10)
w.box()
w.refresh()
b = newwin(3, 6, 10, 20)
b.border("|", "|", "-", "-", "+", "+", "+", "+")
b.refresh()
s.hline(15, 0, "=", 5)
s.vline(16, 0, "!", 2)
s.addnstr(18, 0, "abcdef", 3)
s.addnstr(19, 0, b"abcdef", 4, A_BOLD)
s.addstr(20, 0, "world")
s.insstr(20, 0, "hello ")
s.insnstr(21, 0, "XYZ", 2)
s.addstr(22, 0, "abcdef")
s.delch(22, 0)
s.addstr(23, 0, "chgat here")
s.chgat(23, 0, 5, A_REVERSE)
s.move(24, 0)
s.echochar("e")
s.refresh()
report("chgat", [s.inch(23, 0) & A_REVERSE != 0, s.inch(23, 5) & A_REVERSE == 0])
checkpoint("drawn")
endwin()
"""

BAD = PRELUDE + r"""
s = initscr()
attempt("addstr_corner", lambda: s.addstr(29, 99, "xy"))
attempt("addstr_corner_b", lambda: s.addstr(29, 99, b"xy"))
attempt("addnstr_corner", lambda: s.addnstr(29, 99, "xy", 2))
attempt("insstr_out", lambda: s.insstr(99, 99, "x"))
attempt("insch_out", lambda: s.insch(99, 99, "x"))
attempt("addch_out_wide", lambda: s.addch(99, 99, "\xe9"))
attempt("addch_out_str", lambda: s.addch(99, 99, "x"))
attempt("addch_out_bytes", lambda: s.addch(99, 99, b"x"))
attempt("hline_out", lambda: s.hline(99, 99, "-", 3))
attempt("delch_out", lambda: s.delch(99, 99))
attempt("nul_str", lambda: s.addstr("a\0b"))
attempt("nul_bytes", lambda: s.addstr(b"a\0b"))
attempt("float", lambda: s.addstr(1.5))
attempt("addnstr_1", lambda: s.addnstr("x"))
attempt("addch_5", lambda: s.addch(1, 2, 3, 4, 5))
attempt("chgat_0", lambda: s.chgat())
attempt("chgat_bad", lambda: s.chgat("x"))
attempt("box_1", lambda: s.box(1))
attempt("border_bad", lambda: s.border(1.5))
attempt("attron_bad", lambda: s.attron("x"))
attempt("echochar_0", lambda: s.echochar())
# A failed conversion leaves the attributes alone and draws nothing.
s.attrset(A_UNDERLINE)
s.move(7, 7)
attempt("convert_fail", lambda: s.addstr(0, 0, 1.5, A_BOLD))
where = s.getyx()
s.addstr("q")
report("after_fail", [where, s.inch(7, 7) & A_ATTRIBUTES == A_UNDERLINE, s.inch(0, 0) & 255,
                      s.inch(0, 0) & A_ATTRIBUTES])
s.attrset(A_NORMAL)
attempt("simple", lambda: [s.deleteln(), s.insertln(), s.insdelln(2), s.erase(), s.clear(),
                           s.clrtobot(), s.clrtoeol(), s.standout(), s.standend(),
                           s.bkgdset(" "), s.bkgd(" "), s.attron(A_BOLD), s.attroff(A_BOLD)])
# Counts and corners the library would take past the window's edges.
attempt("extremes", lambda: [s.hline(0, 0, "-", -2), s.hline(4, 7, "-", 2**31 - 1),
                             s.vline(4, 7, "|", -2**31), s.vline(29, 99, "|", 2**31 - 1),
                             s.insdelln(-2**31), s.insdelln(2**31 - 1)])
small = newwin(5, 8, 1, 1)
attempt("derwin_huge", lambda: small.derwin(3, 2**31 - 1, 1, 1))
attempt("subwin_huge", lambda: small.subwin(2**31 - 1, 3, 2, 2))
attempt("resize_huge", lambda: small.resize(2**31 - 1, 3))
attempt("copywin_negative", lambda: small.overlay(s, 0, 0, -2**31, 0, 3, 3))
attempt("copywin_huge", lambda: small.overwrite(s, 0, 0, 0, 0, 2**31 - 1, 3))
s.addstr(8, 0, "12345")
s.hline(8, 2, "=", 2**31 - 1)
report("hline_clamped", repr(s.instr(8, 0, 8)))
p = newpad(5, 5)
attempt("pad_echochar", lambda: p.echochar("x"))

def cycle():
    for _ in range(200):
        s.addstr(1, 1, "h\xe9llo", A_BOLD)
        s.addstr(1, 1, b"bytes")
        s.addnstr(1, 1, "abc", 2, A_BOLD)
        s.insstr(1, 1, "ins")
        s.addch(1, 1, "\xe9", A_BOLD)
        s.insch(1, 1, "x")
        s.border()
        s.instr(1, 1, 5)
        s.inch(1, 1)
        for bad in (lambda: s.addstr(1.5), lambda: s.addstr(29, 99, "xy"),
                    lambda: s.addstr("a\0b"), lambda: s.insch(1, 1, "ab")):
            try:
                bad()
            except Exception:
                pass
cycle()
gc.collect()
before = sys.getallocatedblocks()
cycle()
gc.collect()
report("leaked_blocks", sys.getallocatedblocks() - before)
endwin()
"""

ERR = "error"
BAD_EXPECTED = {
    "addstr_corner": [ERR, "addwstr() returned ERR"],
    "addstr_corner_b": [ERR, "addstr() returned ERR"],
    "addnstr_corner": [ERR, "addnwstr() returned ERR"],
    "insstr_out": [ERR, "inswstr() returned ERR"],
    "insch_out": [ERR, "insch() returned ERR"],
    "addch_out_wide": [ERR, "add_wch() returned ERR"],
    "addch_out_str": [ERR, "add_wch() returned ERR"],
    "addch_out_bytes": [ERR, "addch() returned ERR"],
    "hline_out": [ERR, "wmove() returned ERR"],
    "delch_out": [ERR, "mvwdelch() returned ERR"],
    "nul_str": ["ValueError", "embedded null character"],
    "nul_bytes": ["ValueError", "embedded null byte"],
    "float": ["TypeError", "expect bytes or str, got float"],
    "addnstr_1": ["TypeError", "_curses.window.addnstr requires 2 to 5 arguments"],
    "addch_5": ["TypeError", "_curses.window.addch requires 1 to 4 arguments"],
    "chgat_0": ["TypeError", "chgat requires 1 to 4 arguments"],
    "chgat_bad": ["TypeError", "'str' object cannot be interpreted as an integer"],
    "box_1": ["TypeError", "_curses.window.box requires 0 to 2 arguments"],
    "border_bad": ["TypeError", "expect bytes or str of length 1, or int, got float"],
    "attron_bad": ["TypeError", None],
    "echochar_0": ["TypeError", None],
    "convert_fail": ["TypeError", "expect bytes or str, got float"],
    "after_fail": [[7, 7], True, 32, 0],
    "simple": ["ok", [None] * 13],
    "pad_echochar": ["ok", None],
    "extremes": ["ok", [None] * 6],
    "derwin_huge": [ERR, "curses function returned NULL"],
    "subwin_huge": [ERR, "curses function returned NULL"],
    "resize_huge": [ERR, "wresize() returned ERR"],
    "copywin_negative": [ERR, "copywin() returned ERR"],
    "copywin_huge": [ERR, "copywin() returned ERR"],
    "hline_clamped": repr(b"12" + b"=" * 6),
}


@common.requires_tmux
class DrawTest(unittest.TestCase):
    def check(self, got, expected):
        for label, value in expected.items():
            with self.subTest(label=label):
                if isinstance(value, list) and len(value) == 2 and value[1] is None:
                    self.assertEqual(got[label][0], value[0])
                else:
                    self.assertEqual(got[label], value)

    def test_chtype_converter(self):
        got = common.run_tmux(self, CHTYPE, env={"LC_ALL": "C", "PYTHONCOERCECLOCALE": "0"})
        self.check(got, CHTYPE_EXPECTED)

    def test_screen_contents(self):
        from support import terminal
        with terminal.Tmux(SCREEN) as t:
            t.at_checkpoint("drawn")
            t.wait_screen(lambda lines: len(lines) > 24 and lines[24].startswith("e"))
            lines = t.capture()
            styled = t.capture(escapes=True)
            t.resume("drawn")
            got = t.finish()
        self.assertEqual(lines[2], "   h\xe9llo")
        self.assertEqual(lines[3], "   plain")
        self.assertEqual(lines[4], "\xe9")
        self.assertIn("\x1b[1m", styled[2])
        self.assertNotIn("\x1b[1m", styled[3])
        self.assertEqual([line[10:16] for line in lines[10:13]],
                         ["lqqqqk", "x    x", "mqqqqj"])
        self.assertEqual([line[20:26] for line in lines[10:13]],
                         ["+----+", "|    |", "+----+"])
        self.assertEqual(lines[15].rstrip(), "=====")
        self.assertEqual([lines[16][:1], lines[17][:1]], ["!", "!"])
        self.assertEqual(lines[18].rstrip(), "abc")
        self.assertEqual(lines[19].rstrip(), "abcd")
        self.assertEqual(lines[20].rstrip(), "hello world")
        self.assertEqual(lines[21].rstrip(), "XY")
        self.assertEqual(lines[22].rstrip(), "bcdef")
        self.assertEqual(lines[24].rstrip(), "e")
        self.assertEqual(got["instr"], repr(b"h\xc3\xa9llo"))
        self.assertIs(got["bold"], True)
        self.assertEqual(got["attrs_kept"], 0)
        self.assertEqual(got["attr_override"], [True, True])
        self.assertEqual(got["chgat"], [True, True])

    def test_bad_input(self):
        got = common.run_tmux(self, BAD)
        self.check(got, BAD_EXPECTED)
        self.assertLess(got["leaked_blocks"], 20)


if __name__ == "__main__":
    unittest.main()
