"""Hostile-argument sweep of readline."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "readline")

CODE = r"""
import os
os.environ["HOME"] = os.getcwd()  # the library's default history file lands here
import readline
readline.add_history("entry")
sweep.module(readline)
sweep.hint("readline.replace_history_item", 0, "x")
sweep.hint("readline.append_history_file", 1, "history")
sweep.hint("readline.write_history_file", "history")
"""

SKIP = {
    "readline.redisplay*": "writes the line buffer into the sweep's own report stream",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
