"""Streams byte-exact with bzip2 in both directions, over the corpus whole and in pieces."""
import bz2
import unittest

from common import bzip2, corpus, m, pieces

DATA = corpus()


class CompressTest(unittest.TestCase):
    def test_levels_equal_bzip2(self):
        for level in (1, 9):
            with self.subTest(level=level):
                expected = bzip2(f"-{level}", "-c", stdin=DATA)
                c = m.BZ2Compressor(level)
                self.assertEqual(c.compress(DATA) + c.flush(), expected)
                c = m.BZ2Compressor(level)
                got = b"".join(c.compress(p) for p in pieces(DATA, 1000)) + c.flush()
                self.assertEqual(got, expected)

    def test_empty(self):
        self.assertEqual(m.BZ2Compressor().compress(b""), b"")
        empty = bzip2("-c", stdin=b"")
        self.assertEqual(empty, bytes.fromhex("425a683917724538509000000000"))
        self.assertEqual(m.BZ2Compressor().flush(), empty)

    def test_output_over_many_blocks(self):
        c = m.BZ2Compressor(1)
        stream = c.compress(DATA * 3) + c.flush()
        self.assertEqual(bzip2("-dc", stdin=stream), DATA * 3)


class DecompressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stream = bzip2("-9", "-c", stdin=DATA)

    def test_whole_steps_and_bytes(self):
        d = m.BZ2Decompressor()
        self.assertEqual(d.decompress(self.stream), DATA)
        self.assertTrue(d.eof)
        d = m.BZ2Decompressor()
        out = [d.decompress(self.stream, max_length=4096)]
        while not d.eof:
            out.append(d.decompress(b"", max_length=4096))
            self.assertLessEqual(len(out[-1]), 4096)
        self.assertEqual(b"".join(out), DATA)
        d = m.BZ2Decompressor()
        self.assertEqual(b"".join(d.decompress(p) for p in pieces(self.stream, 1)), DATA)
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, b"")

    def test_two_streams(self):
        a, b = bzip2("-c", stdin=b"first " * 100), bzip2("-c", stdin=b"second")
        d = m.BZ2Decompressor()
        self.assertEqual(d.decompress(a + b), b"first " * 100)
        self.assertTrue(d.eof)
        self.assertFalse(d.needs_input)
        self.assertEqual(d.unused_data, b)
        with self.assertRaises(EOFError) as cm:
            d.decompress(b)
        self.assertEqual(str(cm.exception), "End of stream already reached")
        self.assertEqual(bz2.decompress(a + b), b"first " * 100 + b"second")


if __name__ == "__main__":
    unittest.main()
