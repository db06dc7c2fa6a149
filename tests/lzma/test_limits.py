"""Bombs read in bounded steps, and memory failures after liblzma ran: the object is marked
failed instead of going on with a gap in its stream."""
import os
import subprocess
import sys
import textwrap
import tracemalloc
import unittest

import support
from common import MiB, cached_bomb, m

BOMB_256M = "head -c 256M /dev/zero | xz -0 -T1"
BOMB_1G = "head -c 1G /dev/zero | xz -0 -T1"


class BombTest(unittest.TestCase):
    def test_bounded_steps(self):
        stream = cached_bomb("lzma-zero-256M.xz", BOMB_256M)
        d = m.LZMADecompressor()
        total, chunk = 0, stream
        tracemalloc.start()
        try:
            while not d.eof:
                out = d.decompress(chunk, max_length=MiB)
                chunk = b""
                if not d.eof:
                    self.assertEqual(len(out), MiB)
                self.assertEqual(out.count(0), len(out))
                total += len(out)
                del out
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(total, 256 * MiB)
        self.assertLess(peak, 16 * MiB)


@unittest.skipIf(support.SANITIZED, "address-space limits do not mix with the sanitizer")
class LostOutputTest(unittest.TestCase):
    def run_child(self, code, *prefix):
        done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.split("\n")

    def test_decompressor_refuses_after_lost_output(self):
        path = os.path.join(support.ORACLE_DIR, "lzma-zero-1G.xz")
        cached_bomb("lzma-zero-1G.xz", BOMB_1G)
        out = self.run_child(f"""
            import _lzma
            data = open({path!r}, "rb").read()
            d = _lzma.LZMADecompressor()
            for call in (lambda: d.decompress(data), lambda: d.decompress(b"")):
                try:
                    call()
                    print("no error")
                except Exception as e:
                    print(type(e).__name__, e)
            print(d.eof, d.needs_input)
            """, "prlimit", "--as=805306368")
        self.assertEqual(out[:3], ["MemoryError Unable to allocate output buffer.",
                                   "ValueError Decompressor is unusable after a previous error",
                                   "False False"])

    def test_compressor_refuses_after_lost_output(self):
        # The child limits its own address space to what it uses now plus 96 MiB, then
        # compresses 160 MiB that do not shrink: the output blocks cannot all be had.
        out = self.run_child("""
            import os, subprocess, _lzma
            data = os.urandom(160 << 20)
            c = _lzma.LZMACompressor(preset=0)
            size = int(open("/proc/self/stat").read().split(") ")[1].split()[20])
            subprocess.run(["prlimit", f"--pid={os.getpid()}", f"--as={size + (96 << 20)}"],
                           check=True)
            for call in (lambda: c.compress(data), lambda: c.compress(b"x"), c.flush):
                try:
                    call()
                    print("no error")
                except Exception as e:
                    print(type(e).__name__, e)
            """)
        self.assertEqual(out[:3], ["MemoryError Unable to allocate output buffer.",
                                   "ValueError Compressor is unusable after a previous error",
                                   "ValueError Compressor is unusable after a previous error"])

    def test_first_block_failure_is_retryable(self):
        # With no room even for the first output block, nothing has run: the held input
        # stays, and the same call succeeds once memory is back.
        out = self.run_child("""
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
