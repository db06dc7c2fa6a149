"""The object lock across threads, the released GIL, and own-GIL subinterpreters."""
import unittest

import support
from support import codec
from common import bzip2, m


class ThreadTest(unittest.TestCase):
    def test_flush_waits_for_a_running_compress(self):
        codec.assert_flush_waits_for_compress(self, m.BZ2Compressor(),
                                              lambda s: bzip2("-dc", stdin=s))

    def test_own_gil_subinterpreters(self):
        code = """
import _bz2
data = bytes(range(256)) * 4000 * (interp_index + 1)
c = _bz2.BZ2Compressor(interp_index + 1)
s = c.compress(data) + c.flush()
d = _bz2.BZ2Decompressor()
out = b"".join(d.decompress(s[i:i + 997], max_length=5000) for i in range(0, len(s), 997))
while not d.eof:
    out += d.decompress(b"")
assert out == data, len(out)
print("ok", interp_index)
"""
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "ok", "ok"])


if __name__ == "__main__":
    unittest.main()
