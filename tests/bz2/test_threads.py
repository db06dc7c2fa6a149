"""The object lock across threads, the released GIL, and own-GIL subinterpreters."""
import os
import threading
import time
import unittest

import support
from common import MiB, bzip2, m


class ThreadTest(unittest.TestCase):
    def test_flush_waits_for_a_running_compress(self):
        data = os.urandom(8 * MiB)
        c = m.BZ2Compressor()
        stamps, results, started, stop = [], {}, threading.Event(), threading.Event()

        def ticker():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        def compress():
            started.set()
            t0 = time.perf_counter()
            results["compress"] = c.compress(data)
            results["span"] = (t0, time.perf_counter())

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
        t0, t1 = results["span"]
        self.assertLess(flush_called, t1, "compress was over before flush was called")
        self.assertGreater(len([s for s in stamps if t0 < s < t1]), 3,
                           "no other thread ran during compress")
        # compress succeeded, so the flush called while it ran waited for it.
        self.assertEqual(bzip2("-dc", stdin=results["compress"] + tail), data)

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
