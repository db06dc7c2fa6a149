"""Hash objects across threads and interpreters: the mutex, the released GIL, subinterpreters."""
import threading
import unittest

import support
from common import MiB, assert_runs_unlocked, d, payload


class ThreadTest(unittest.TestCase):
    def test_concurrent_updates_lose_nothing(self):
        block = payload(4096, seed=7)
        for name in ("sha256", "blake2b"):
            with self.subTest(name=name):
                h = d.new(name)
                barrier = threading.Barrier(8)

                def work():
                    barrier.wait()
                    for _ in range(100):
                        h.update(block)
                        if _ % 25 == 0:
                            h.copy().digest()   # copies take the mutex too

                threads = [threading.Thread(target=work) for _ in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(h.digest(), d.new(name, block * 800).digest())

    def test_large_update_releases_the_gil(self):
        data = bytes(200 * MiB)
        h = d.new("sha256")
        assert_runs_unlocked(self, lambda: h.update(data))
        self.assertEqual(h.digest(), d.new("sha256", data).digest())

    def test_large_initial_data_releases_the_gil(self):
        data = bytes(200 * MiB)
        h = assert_runs_unlocked(self, lambda: d.new("sha512", data))
        g = d.new("sha512")
        g.update(data)
        self.assertEqual(h.digest(), g.digest())

    def test_small_and_large_mixed_across_threads(self):
        # A 2047-byte update keeps the GIL, a 2048-byte one switches to the mutex; mixing
        # them from several threads still loses nothing.
        pieces = [payload(2047, seed=8), payload(2048, seed=9), payload(10, seed=10)]
        h = d.new("sha1")
        lock = threading.Lock()
        order = []

        def work(i):
            for _ in range(50):
                piece = pieces[i % 3]
                with lock:   # serialise only to know the order the digest must follow
                    h.update(piece)
                    order.append(piece)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(h.digest(), d.new("sha1", b"".join(order)).digest())


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_subinterpreters(self):
        code = r"""
import _digestkit as d, sys
assert '_digestkit' in sys.modules and d.__file__.startswith(%r), d.__file__
for i in range(200):
    h = d.new('sha256', b'abc' * i)
    h.update(bytes(4096))
assert d.new('sha256', b'abc').hexdigest() == \
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'
assert d.openssl_shake_256().hexdigest(4) == '46b9dd2b'
assert 'sha256' in d.openssl_md_meth_names
try:
    d.new('nope')
except d.UnsupportedDigestmodError:
    pass
print('ok', interp_index)
""" % support.MODULE_DIR
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(sorted(out.split("\n")), ["", "ok 0", "ok 1"])


if __name__ == "__main__":
    unittest.main()
