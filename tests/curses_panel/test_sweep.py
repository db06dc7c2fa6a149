"""Hostile-argument sweep of _curses_panel: the module before and after initscr() and panels
over windows, pads and derived windows.  The screen goes to /dev/null."""
import unittest

import support
import support.sweep
from support import terminal

support.import_built(unittest.TestCase(), "_curses_panel")

CODE = terminal.SCREEN_TO_NULL + r"""
import _curses as c
import _curses_panel as p
sweep.module(p, "before")
s = c.initscr()
sweep.module(p, "after")
sweep.instances("panel", lambda: p.new_panel(c.newwin(5, 8, 1, 1)))
sweep.instances("stdscr", lambda: p.new_panel(s))
sweep.instances("derived", lambda: p.new_panel(c.newwin(6, 10, 2, 2).derwin(3, 4, 1, 1)))
sweep.instances("pad", lambda: p.new_panel(c.newpad(10, 10)))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
