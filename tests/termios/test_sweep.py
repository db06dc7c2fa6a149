"""Hostile-argument sweep of termios (descriptors of a pseudo-terminal pair only)."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "termios")

CODE = r"""
import termios, os
m, s = os.openpty()
sweep.module(termios)
for name in ("tcgetattr", "tcdrain", "tcgetwinsize"):
    sweep.hint(f"termios.{name}", s)
sweep.hint("termios.tcsetattr", s, termios.TCSANOW, termios.tcgetattr(s))
sweep.hint("termios.tcsetwinsize", s, (24, 80))
sweep.hint("termios.tcflush", s, termios.TCIFLUSH)
"""

SKIP = {
    # Hostile numbers as descriptors could reach the test runner's own terminal or pipes.
    "termios.tcsendbreak*": "a break on an arbitrary descriptor",
    "termios.tcflow*": "suspends output of whatever descriptor it is given",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
