"""Bombs read in bounded steps, input of 4 GiB and more, and memory failures after libbz2
ran: the object is marked failed instead of going on with a gap in its stream."""
import subprocess
import unittest

import support
from common import MiB, SLOW, bzip2, m, shell_output
from support import codec


class BombTest(unittest.TestCase):
    def test_bounded_steps(self):
        with open(shell_output("bz2-zero-256M.bz2", "head -c 256M /dev/zero | bzip2 -9"),
                  "rb") as f:
            stream = f.read()
        total = codec.read_bomb(self, m.BZ2Decompressor(), stream, MiB, exact=False)
        self.assertEqual(total, 256 * MiB)


class HugeInputTest(unittest.TestCase):
    def test_compress_past_4_gib(self):
        n = 2**32 + 10
        c = m.BZ2Compressor(9)
        stream = c.compress(bytes(n)) + c.flush()
        env = {k: v for k, v in __import__("os").environ.items() if k != "LD_PRELOAD"}
        done = subprocess.run("bzip2 -dc | wc -c", shell=True, input=stream,
                              capture_output=True, env=env, check=True)
        self.assertEqual(int(done.stdout), n)

    @unittest.skipUnless(SLOW, "needs EXT_SLOW_TESTS=1 (8 GiB of memory)")
    def test_unused_data_past_4_gib(self):
        n = 2**32 + 10
        stream = bzip2("-c", stdin=b"abc")
        d = m.BZ2Decompressor()
        self.assertEqual(d.decompress(stream + bytes(n)), b"abc")
        self.assertEqual(len(d.unused_data), n)


@unittest.skipIf(support.SANITIZED, "address-space limits do not mix with the sanitizer")
class LostOutputTest(unittest.TestCase):
    def test_decompressor_refuses_after_lost_output(self):
        path = shell_output("bz2-zero-1G.bz2", "head -c 1G /dev/zero | bzip2 -9")
        codec.assert_decompressor_refuses_after_lost_output(self, "_bz2", "BZ2Decompressor()",
                                                            path)

    def test_compressor_refuses_after_lost_output(self):
        codec.assert_compressor_refuses_after_lost_output(self, "_bz2", "BZ2Compressor(1)")


if __name__ == "__main__":
    unittest.main()
