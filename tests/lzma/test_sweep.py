"""Hostile-argument sweep of _lzma: functions, both types and their objects."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_lzma")

CODE = r"""
import _lzma as m
stream = m.LZMACompressor().compress(b"abc") + m.LZMACompressor().flush()
sweep.hint("_lzma._encode_filter_properties", {"id": m.FILTER_LZMA2})
sweep.hint("_lzma._decode_filter_properties", m.FILTER_LZMA1, b"]\x00\x00\x10\x00")
sweep.hint("_lzma.LZMACompressor", m.FORMAT_RAW, -1, None, [{"id": m.FILTER_LZMA2}])
sweep.hint("_lzma.LZMADecompressor", m.FORMAT_RAW, None, [{"id": m.FILTER_LZMA2}])
sweep.hint("LZMADecompressor.decompress", stream, 1)
sweep.module(m)
for fmt in (m.FORMAT_XZ, m.FORMAT_ALONE):
    sweep.instances(f"LZMACompressor({fmt})", lambda: m.LZMACompressor(fmt))
sweep.instances("LZMADecompressor", lambda: m.LZMADecompressor())
sweep.instances("LZMADecompressor(raw)", lambda: m.LZMADecompressor(
    m.FORMAT_RAW, filters=[{"id": m.FILTER_LZMA2}]))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
