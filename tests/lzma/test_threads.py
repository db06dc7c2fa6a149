"""The object lock across threads, the released GIL, and own-GIL subinterpreters."""
import os
import threading
import time
import unittest

import support
from common import MiB, m, xz


class ThreadTest(unittest.TestCase):
    def test_flush_waits_for_a_running_compress(self):
        data = os.urandom(8 * MiB)
        c = m.LZMACompressor(preset=0)
        stamps, results, started = [], {}, threading.Event()
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        def compress():
            started.set()
            t0 = time.perf_counter()
            results["compress"] = c.compress(data)
            results["compress_span"] = (t0, time.perf_counter())

        tick = threading.Thread(target=ticker)
        tick.start()
        worker = threading.Thread(target=compress)
        worker.start()
        started.wait()
        time.sleep(0.02)
        flush_called = time.perf_counter()
        tail = c.flush()
        worker.join()
        stop.set()
        tick.join()
        t0, t1 = results["compress_span"]
        self.assertLess(flush_called, t1, "compress was over before flush was called")
        # compress succeeded, so flush (called while it ran) waited for it: a flush first
        # would have made it raise "Compressor has been flushed".
        self.assertIn("compress", results)
        self.assertGreater(len([s for s in stamps if t0 < s < t1]), 3,
                           "no other thread ran during compress")
        self.assertEqual(xz("-dc", stdin=results["compress"] + tail), data)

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
