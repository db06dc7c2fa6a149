"""Bombs read in bounded steps, and memory failures after liblzma ran: the object is marked
failed instead of going on with a gap in its stream."""
import unittest

import support
from common import MiB, cached_bomb, m, shell_output
from support import codec

BOMB_256M = "head -c 256M /dev/zero | xz -0 -T1"
BOMB_1G = "head -c 1G /dev/zero | xz -0 -T1"


class BombTest(unittest.TestCase):
    def test_bounded_steps(self):
        stream = cached_bomb("lzma-zero-256M.xz", BOMB_256M)
        total = codec.read_bomb(self, m.LZMADecompressor(), stream, MiB, exact=True)
        self.assertEqual(total, 256 * MiB)


@unittest.skipIf(support.SANITIZED, "address-space limits do not mix with the sanitizer")
class LostOutputTest(unittest.TestCase):
    def test_decompressor_refuses_after_lost_output(self):
        path = shell_output("lzma-zero-1G.xz", BOMB_1G)
        codec.assert_decompressor_refuses_after_lost_output(self, "_lzma", "LZMADecompressor()",
                                                            path)

    def test_compressor_refuses_after_lost_output(self):
        codec.assert_compressor_refuses_after_lost_output(self, "_lzma",
                                                          "LZMACompressor(preset=0)")

    def test_first_block_failure_is_retryable(self):
        # With no room even for the first output block, nothing has run: the held input
        # stays, and the same call succeeds once memory is back.
        out = codec.run_child(self, """
            import os, subprocess, _lzma
            c = _lzma.LZMACompressor()
            stream = c.compress(b"abc" * 1000) + c.flush()
            d = _lzma.LZMADecompressor()
            first = d.decompress(stream, max_length=1)
            ballast = []
            size = int(open("/proc/self/stat").read().split(") ")[1].split()[20])
            subprocess.run(["prlimit", f"--pid={os.getpid()}", f"--as={size + (8 << 20)}"],
                           check=True)
            for piece in (1 << 16, 1 << 12, 1 << 9):
                try:
                    while True:
                        ballast.append(bytes(piece))
                except MemoryError:
                    pass
            try:
                d.decompress(b"")
                print("no error")
            except MemoryError as e:
                print("MemoryError")
            del ballast
            print(d.needs_input, d.eof)
            print(first + d.decompress(b"") == b"abc" * 1000)
            """)
        self.assertEqual(out[:3], ["MemoryError", "False False", "True"])


if __name__ == "__main__":
    unittest.main()
