"""Argument and stream errors: the exact classes and texts, and what the object does after."""
import lzma
import unittest

from common import assert_raises_all, corpus, m, xz

L2 = {"id": m.FILTER_LZMA2}


class ArgumentTest(unittest.TestCase):
    def test_compressor_texts(self):
        C = m.LZMACompressor
        cases = [
            (lambda: C(format=m.FORMAT_RAW, check=m.CHECK_CRC32), ValueError,
             "Integrity checks are only supported by FORMAT_XZ"),
            (lambda: C(format=m.FORMAT_ALONE, check=m.CHECK_CRC32), ValueError,
             "Integrity checks are only supported by FORMAT_XZ"),
            (lambda: C(format=m.FORMAT_AUTO, check=m.CHECK_CRC32), ValueError,
             "Integrity checks are only supported by FORMAT_XZ"),
            (lambda: C(format=m.FORMAT_AUTO), ValueError, "Invalid container format: 0"),
            (lambda: C(format=7), ValueError, "Invalid container format: 7"),
            (lambda: C(preset=1, filters=[]), ValueError,
             "Cannot specify both preset and filter chain"),
            (lambda: C(format=m.FORMAT_RAW), ValueError, "Must specify filters for FORMAT_RAW"),
            (lambda: C(format=m.FORMAT_RAW, preset=1), ValueError,
             "Must specify filters for FORMAT_RAW"),
            (lambda: C(preset=2**32), OverflowError, "Value too large for uint32_t type"),
            (lambda: C(format=m.FORMAT_ALONE, preset=10), m.LZMAError,
             "Invalid compression preset: 10"),
            (lambda: C(preset=10), m.LZMAError, "Invalid or unsupported options"),
            (lambda: C(filters=[L2] * 5), ValueError,
             "Too many filters - liblzma supports a maximum of 4"),
            (lambda: C(filters=[5]), TypeError,
             "Filter specifier must be a dict or dict-like object"),
            (lambda: C(filters=[{}]), ValueError, 'Filter specifier must have an "id" entry'),
            (lambda: C(filters=[{"id": 2}]), ValueError, "Invalid filter ID: 2"),
            (lambda: C(filters=[{"id": m.FILTER_LZMA2, "foo": 1}]), ValueError,
             "Invalid filter specifier for LZMA filter"),
            (lambda: C(filters=[{"id": m.FILTER_LZMA2, "lc": 2**32}]), ValueError,
             "Invalid filter specifier for LZMA filter"),
            (lambda: C(filters=[{"id": m.FILTER_LZMA2, "preset": 2**32}]), OverflowError,
             "Value too large for uint32_t type"),
            (lambda: C(filters=[{"id": m.FILTER_LZMA2, "preset": 10}]), m.LZMAError,
             "Invalid compression preset: 10"),
            (lambda: C(filters=[{"id": m.FILTER_DELTA, "dist": "x"}]), ValueError,
             "Invalid filter specifier for delta filter"),
            (lambda: C(filters=[{"id": m.FILTER_X86, 1: 2}]), ValueError,
             "Invalid filter specifier for BCJ filter"),
            (lambda: C(filters=[{"id": m.FILTER_LZMA2, "lc": 9}]), m.LZMAError,
             "Invalid or unsupported options"),
            (lambda: C(format=m.FORMAT_ALONE, filters=[L2]), ValueError,
             "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter"),
            (lambda: C(format=m.FORMAT_ALONE, filters=[{"id": m.FILTER_LZMA1}] * 2), ValueError,
             "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter"),
            (lambda: C(check=12), m.LZMAError, "Unsupported integrity check"),
            (lambda: C(check=100), m.LZMAError, "Internal error"),
            (lambda: C(filters=[]), m.LZMAError, "Internal error"),   # liblzma judges it
        ]
        assert_raises_all(self, cases)

    def test_decompressor_texts(self):
        D = m.LZMADecompressor
        cases = [
            (lambda: D(m.FORMAT_RAW, memlimit=1, filters=[L2]), ValueError,
             "Cannot specify memory limit with FORMAT_RAW"),
            (lambda: D(m.FORMAT_XZ, filters=[]), ValueError,
             "Cannot specify filters except with FORMAT_RAW"),
            (lambda: D(m.FORMAT_RAW), ValueError, "Must specify filters for FORMAT_RAW"),
            (lambda: D(4), ValueError, "Invalid container format: 4"),
            (lambda: D(memlimit=-1), OverflowError, None),
        ]
        assert_raises_all(self, cases)

    def test_mapping_that_is_not_a_dict(self):
        # Any mapping serves as a filter specifier, not only a dict.
        import collections
        spec = collections.UserDict({"id": m.FILTER_LZMA2, "preset": 1})
        c = m.LZMACompressor(format=m.FORMAT_RAW, filters=[spec])
        raw = c.compress(b"abc") + c.flush()
        self.assertEqual(xz("--format=raw", "--lzma2=preset=1", "-dc", stdin=raw), b"abc")


class StreamErrorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = corpus()
        cls.stream = xz("-6", "-T1", "-c", stdin=cls.data)

    def test_truncated(self):
        cut = self.stream[:-1]
        d = m.LZMADecompressor()
        self.assertEqual(d.decompress(cut), self.data)
        self.assertFalse(d.eof)
        with self.assertRaises(m.LZMAError) as cm:
            lzma.decompress(cut)
        self.assertEqual(str(cm.exception),
                         "Compressed data ended before the end-of-stream marker was reached")

    def test_corrupt(self):
        bad = bytearray(self.stream)
        bad[len(bad) // 2] ^= 0x55
        bad = bytes(bad)
        tested = support_cli_status(bad)
        self.assertIn("Compressed data is corrupt", tested)
        d = m.LZMADecompressor()
        with self.assertRaises(m.LZMAError) as cm:
            d.decompress(bad)
        self.assertEqual(str(cm.exception), "Corrupt input data")
        with self.assertRaises(m.LZMAError) as cm:
            d.decompress(b"more")
        self.assertEqual(str(cm.exception), "Internal error")

    def test_foreign_and_limited(self):
        cases = [
            (m.FORMAT_XZ, None, b"hello world, not xz", "Input format not supported by decoder"),
            (m.FORMAT_AUTO, None, b"hello world, not xz", "Input format not supported by decoder"),
            (m.FORMAT_AUTO, 1024, self.stream, "Memory usage limit exceeded"),
            (m.FORMAT_XZ, 1024, self.stream, "Memory usage limit exceeded"),
        ]
        for fmt, limit, data, text in cases:
            with self.subTest(text=text, format=fmt):
                d = m.LZMADecompressor(fmt, memlimit=limit)
                with self.assertRaises(m.LZMAError) as cm:
                    d.decompress(data)
                self.assertEqual(str(cm.exception), text)


def support_cli_status(data):
    """What `xz -t` says about `data`."""
    import subprocess
    done = subprocess.run(["xz", "-t"], input=data, capture_output=True)
    return done.stderr.decode(errors="replace")


if __name__ == "__main__":
    unittest.main()
