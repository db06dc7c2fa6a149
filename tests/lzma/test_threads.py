"""The object lock across threads, the released GIL, and own-GIL subinterpreters."""
import os
import threading
import unittest

import support
from support import codec
from common import MiB, m, xz


class ThreadTest(unittest.TestCase):
    def test_flush_waits_for_a_running_compress(self):
        codec.assert_flush_waits_for_compress(self, m.LZMACompressor(preset=0),
                                              lambda s: xz("-dc", stdin=s))

    def test_decompress_from_threads_is_serialised(self):
        data = os.urandom(MiB) * 4
        stream = xz("-1", "-T1", "-c", stdin=data)
        d = m.LZMADecompressor()
        out, lock = [], threading.Lock()

        def reader():
            while True:
                try:
                    got = d.decompress(b"", max_length=65536)
                except EOFError:
                    return
                with lock:
                    out.append(got)

        out.append(d.decompress(stream, max_length=65536))
        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sum(map(len, out)), len(data))

    def test_own_gil_subinterpreters(self):
        code = """
import _lzma
data = bytes(range(256)) * 4000 * (interp_index + 1)
for fmt in (_lzma.FORMAT_XZ, _lzma.FORMAT_ALONE):
    c = _lzma.LZMACompressor(fmt)
    s = c.compress(data) + c.flush()
    d = _lzma.LZMADecompressor()
    out = b"".join(d.decompress(s[i:i + 997], max_length=5000) for i in range(0, len(s), 997))
    while not d.eof:
        out += d.decompress(b"")
    assert out == data, (fmt, len(out))
print("ok", interp_index)
"""
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "ok", "ok"])


if __name__ == "__main__":
    unittest.main()
