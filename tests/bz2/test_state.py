"""The compressor's flushed state and the decompressor's states: max_length, needs_input,
eof, unused_data and the input held between calls."""
import random
import sys
import unittest

from support import codec
from common import bzip2, m

SAMPLE = bytes(range(256)) * 400


class CompressorStateTest(unittest.TestCase):
    def test_flush_ends_the_compressor(self):
        codec.assert_flush_ends(self, m.BZ2Compressor())


class DecompressorStateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stream = bzip2("-9", "-c", stdin=SAMPLE)

    def test_new_object(self):
        d = m.BZ2Decompressor()
        self.assertEqual((d.eof, d.needs_input, d.unused_data), (False, True, b""))

    def test_needs_input_once_input_is_used_up(self):
        s = self.stream
        d = m.BZ2Decompressor()
        first = d.decompress(s[:-10], max_length=1000)
        self.assertEqual(len(first), 1000)
        self.assertTrue(d.needs_input)             # all input consumed, output still held
        second = d.decompress(b"", max_length=1000)
        self.assertEqual(len(second), 1000)
        rest = d.decompress(s[-10:])
        self.assertEqual(len(rest), len(SAMPLE) - 2000)
        self.assertTrue(d.eof)
        self.assertEqual(first + second + rest, SAMPLE)

    def test_needs_input_false_while_input_is_held(self):
        data = random.Random(1).randbytes(300000)
        stream = bzip2("-1", "-c", stdin=data)
        d = m.BZ2Decompressor()
        out = d.decompress(stream, max_length=100)
        self.assertEqual(len(out), 100)
        self.assertFalse(d.needs_input)
        while not d.eof:
            out += d.decompress(b"", max_length=50000)
        self.assertEqual(out, data)

    def test_random_split_and_limits(self):
        data = random.Random(3).randbytes(150000) + bytes(200000)
        stream = bzip2("-1", "-c", stdin=data) + b"after"
        for seed in range(6):
            rnd = random.Random(seed)
            d = m.BZ2Decompressor()
            out, pos = [], 0
            while not d.eof:
                n = rnd.choice([0, 1, 7, 300, 5000]) if d.needs_input or rnd.random() < 0.3 \
                    else 0
                chunk, pos = stream[pos:pos + n], pos + n
                limit = rnd.choice([-1, 0, 1, 1000, 70000])
                got = d.decompress(chunk, max_length=limit)
                if limit >= 0:
                    self.assertLessEqual(len(got), limit)
                out.append(got)
            with self.subTest(seed=seed):
                self.assertEqual(b"".join(out), data)
                self.assertEqual(d.unused_data, stream[len(stream) - 5:pos])

    def test_repeated_use_does_not_leak(self):
        def run():
            d = m.BZ2Decompressor()
            d.decompress(self.stream[:30], max_length=3)
            d.decompress(self.stream[30:] + b"!", max_length=50)
            c = m.BZ2Compressor(1)
            c.compress(SAMPLE[:1000])
            c.flush()
        for _ in range(10):
            run()
        before = sys.getallocatedblocks()
        for _ in range(100):
            run()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
