"""Hostile-argument sweep of _hostprobe: every function and type, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_hostprobe")

CODE = r"""
import _hostprobe as m
sweep.module(m)
sweep.instances("testBuf", m.testBuf, closers=())
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
