"""Hostile-argument sweep of _curses: the module before and after initscr(), windows and pads.
The library writes to descriptor 1, so the screen goes to /dev/null and the sweep's own report
to a copy of the original descriptor."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_curses")

CODE = r"""
import os
import _curses as c
sweep.out = open(os.dup(1), "w", buffering=1)
null = os.open(os.devnull, os.O_RDWR)
os.dup2(null, 0)
os.dup2(null, 1)
os.environ["TERM"] = "xterm-256color"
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
