"""The compressor's flushed state and the decompressor's state machine: max_length, needs_input,
eof, unused_data and the input held between calls."""
import random
import sys
import unittest

from support import codec
from common import m, xz

HUNDRED = bytes(range(100))


class CompressorStateTest(unittest.TestCase):
    def test_flush_ends_the_compressor(self):
        codec.assert_flush_ends(self, m.LZMACompressor())

    def test_buffer_kinds_in_place(self):
        payloads = [bytearray(b"abc" * 100), memoryview(b"abc" * 100), b"abc" * 100]
        outs = []
        for p in payloads:
            c = m.LZMACompressor()
            outs.append(c.compress(p) + c.flush())
        self.assertEqual(len(set(outs)), 1)
        with self.assertRaises(TypeError):
            m.LZMACompressor().compress("text")


class DecompressorStateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stream = xz("-c", stdin=HUNDRED)

    def test_new_object(self):
        for fmt, check in [(m.FORMAT_AUTO, 16), (m.FORMAT_XZ, 16), (m.FORMAT_ALONE, 0)]:
            d = m.LZMADecompressor(fmt)
            self.assertEqual((d.eof, d.needs_input, d.unused_data, d.check),
                             (False, True, b"", check))

    def test_max_length_steps(self):
        d = m.LZMADecompressor()
        got = [d.decompress(self.stream, max_length=10)]
        self.assertFalse(d.needs_input)
        while not d.eof:
            got.append(d.decompress(b"", max_length=10))
            if not d.eof:
                self.assertFalse(d.needs_input)
        self.assertEqual([len(g) for g in got[:10]], [10] * 10)
        self.assertEqual(b"".join(got), HUNDRED)

    def test_max_length_zero(self):
        d = m.LZMADecompressor()
        self.assertEqual(d.decompress(self.stream, max_length=0), b"")
        self.assertFalse(d.needs_input)
        self.assertEqual(d.decompress(b""), HUNDRED)
        self.assertTrue(d.eof)

    def test_unused_data_and_end(self):
        d = m.LZMADecompressor()
        self.assertEqual(d.decompress(self.stream + b"tail"), HUNDRED)
        self.assertTrue(d.eof)
        self.assertFalse(d.needs_input)
        self.assertEqual(d.unused_data, b"tail")
        with self.assertRaises(EOFError) as cm:
            d.decompress(b"more")
        self.assertEqual(str(cm.exception), "Already at end of stream")
        self.assertEqual(d.unused_data, b"tail")

    def test_unused_data_after_held_input(self):
        # The end of the stream is reached from held input: what follows is still found.
        d = m.LZMADecompressor()
        out = d.decompress(self.stream[:40], max_length=5)
        out += d.decompress(self.stream[40:] + b"xyz", max_length=5)
        while not d.eof:
            out += d.decompress(b"", max_length=7)
        self.assertEqual(out, HUNDRED)
        self.assertEqual(d.unused_data, b"xyz")

    def test_random_split_and_limits(self):
        # Held input grows, moves to the front and is reused over many calls of random size.
        data = random.Random(3).randbytes(20000) + bytes(200000)
        stream = xz("-1", "-c", stdin=data)
        for seed in range(6):
            rnd = random.Random(seed)
            d = m.LZMADecompressor()
            out, pos = [], 0
            while not d.eof:
                if d.needs_input:
                    n = rnd.choice([1, 7, 300, 5000])
                    chunk, pos = stream[pos:pos + n], pos + n
                else:
                    chunk = b"" if rnd.random() < 0.7 else stream[pos:pos + 3]
                    pos += len(chunk)
                limit = rnd.choice([-1, 0, 1, 1000, 70000])
                got = d.decompress(chunk, max_length=limit)
                if limit >= 0:
                    self.assertLessEqual(len(got), limit)
                out.append(got)
            with self.subTest(seed=seed):
                self.assertEqual(b"".join(out), data)
                self.assertEqual(d.unused_data, stream[len(stream):])

    def test_max_length_zero_twice(self):
        # A second call without output space is no error and keeps the held input.
        d = m.LZMADecompressor()
        self.assertEqual(d.decompress(self.stream[:30], max_length=0), b"")
        self.assertEqual(d.decompress(b"", max_length=0), b"")
        self.assertEqual(d.decompress(self.stream[30:]), HUNDRED)

    def test_error_drops_held_input_only(self):
        d = m.LZMADecompressor(m.FORMAT_XZ)
        with self.assertRaises(m.LZMAError):
            d.decompress(b"not an xz stream at all")
        self.assertFalse(d.eof)

    def test_repeated_use_does_not_leak(self):
        def run():
            d = m.LZMADecompressor()
            d.decompress(self.stream[:30], max_length=3)
            d.decompress(self.stream[30:] + b"!", max_length=50)
            c = m.LZMACompressor(format=m.FORMAT_RAW, filters=[{"id": m.FILTER_LZMA2}])
            c.compress(HUNDRED)
            c.flush()
            m._decode_filter_properties(m.FILTER_LZMA1, b"]\x00\x00\x10\x00")
        for _ in range(20):
            run()
        before = sys.getallocatedblocks()
        for _ in range(200):
            run()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
