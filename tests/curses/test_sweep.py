"""Hostile-argument sweep of _curses: the module before and after initscr(), windows and pads.
The screen goes to /dev/null."""
import unittest

import support
import support.sweep
from support import terminal

support.import_built(unittest.TestCase(), "_curses")

CODE = terminal.SCREEN_TO_NULL + r"""
import _curses as c
sweep.module(c, "before")
s = c.initscr()
sweep.module(c, "after")
sweep.instances("window", lambda: c.newwin(5, 8, 1, 1))
sweep.instances("derived", lambda: c.newwin(6, 10, 2, 2).derwin(3, 4, 1, 1))
sweep.instances("stdscr", c.initscr)
sweep.instances("pad", lambda: c.newpad(10, 10))
"""

# Calls that wait as long as they are told to, by design.
SKIP = {
    "*.napms": "sleeps for the given time",
    "*.delay_output": "pauses for the given time",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
