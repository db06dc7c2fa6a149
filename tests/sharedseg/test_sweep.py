"""Hostile-argument sweep of _sharedseg."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_sharedseg")

CODE = r"""
import _sharedseg as m
sweep.module(m)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
