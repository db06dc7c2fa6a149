"""Hostile-argument sweep of _calltimer: the module, the Profiler and its methods."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_calltimer")

CODE = r"""
import _calltimer as m
sweep.module(m)
sweep.instances("Profiler", m.Profiler)
"""

class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
