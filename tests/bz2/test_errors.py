"""Argument and stream errors: the exact classes and texts, and the failed state after."""
import bz2
import subprocess
import unittest

from common import assert_raises_all, bzip2, corpus, m


class ArgumentTest(unittest.TestCase):
    def test_texts(self):
        assert_raises_all(self, [
            (lambda: m.BZ2Compressor(0), ValueError, "compresslevel must be between 1 and 9"),
            (lambda: m.BZ2Compressor(10), ValueError, "compresslevel must be between 1 and 9"),
            (lambda: m.BZ2Compressor(compresslevel=9), TypeError,
             "BZ2Compressor() takes no keyword arguments"),
            (lambda: m.BZ2Compressor(1, 2), TypeError,
             "BZ2Compressor expected at most 1 argument, got 2"),
            (lambda: m.BZ2Compressor(2**40), OverflowError, None),
            (lambda: m.BZ2Decompressor(1), TypeError,
             "BZ2Decompressor() takes no positional arguments"),
            (lambda: m.BZ2Decompressor(x=1), TypeError,
             "BZ2Decompressor() takes no keyword arguments"),
            (lambda: m.BZ2Compressor().compress("text"), TypeError, None),
        ])

    def test_types_and_docs(self):
        for t in (m.BZ2Compressor, m.BZ2Decompressor):
            with self.assertRaises(TypeError):
                type("Sub", (t,), {})
        self.assertEqual(m.BZ2Compressor.__text_signature__, "(compresslevel=9, /)")
        self.assertEqual(m.BZ2Decompressor.__text_signature__, "()")
        self.assertFalse(hasattr(m.BZ2Decompressor(), "check"))


class StreamErrorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = corpus()
        cls.stream = bzip2("-9", "-c", stdin=cls.data)

    def test_corrupt_then_unusable(self):
        bad = bytearray(self.stream)
        bad[len(bad) // 2] ^= 0x55
        bad = bytes(bad)
        self.assertNotEqual(subprocess.run(["bzip2", "-t"], input=bad,
                                           capture_output=True).returncode, 0)
        d = m.BZ2Decompressor()
        with self.assertRaises(OSError) as cm:
            d.decompress(bad)
        self.assertEqual(str(cm.exception), "Invalid data stream")
        self.assertFalse(d.needs_input)
        for data in (self.stream, b""):
            with self.assertRaises(ValueError) as cm:
                d.decompress(data)
            self.assertEqual(str(cm.exception), "Decompressor is unusable after a previous error")

    def test_foreign_and_truncated(self):
        with self.assertRaises(OSError) as cm:
            m.BZ2Decompressor().decompress(b"hello")
        self.assertEqual(str(cm.exception), "Invalid data stream")
        cut = self.stream[:-1]
        d = m.BZ2Decompressor()
        out = d.decompress(cut)
        self.assertFalse(d.eof)
        self.assertEqual(out, self.data[:len(out)])
        with self.assertRaises(ValueError) as cm:
            bz2.decompress(cut)
        self.assertEqual(str(cm.exception),
                         "Compressed data ended before the end-of-stream marker was reached")


if __name__ == "__main__":
    unittest.main()
