"""Hostile-argument sweep of _bz2: both types and their objects."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_bz2")

CODE = r"""
import _bz2 as m
stream = m.BZ2Compressor().compress(b"abc") + m.BZ2Compressor().flush()
sweep.hint("BZ2Decompressor.decompress", stream, 1)
sweep.module(m)
sweep.instances("BZ2Compressor", lambda: m.BZ2Compressor(1))
sweep.instances("BZ2Decompressor", lambda: m.BZ2Decompressor())
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
