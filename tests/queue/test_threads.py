"""_queue.SimpleQueue between threads: hand-off to parked consumers, timeouts, signals in the
main thread, many producers and consumers, and own-GIL subinterpreters."""
import signal
import sys
import threading
import time
import unittest

import support

_queue = support.import_built(unittest.TestCase(), "_queue")
SimpleQueue, Empty = _queue.SimpleQueue, _queue.Empty


def wait_until(predicate, limit=10.0):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("condition not reached")
        time.sleep(0.005)


class Handoff(unittest.TestCase):
    def test_parked_consumers_take_items_straight(self):
        q, got = SimpleQueue(), []
        ts = [threading.Thread(target=lambda: got.append(q.get())) for _ in range(3)]
        for t in ts:
            t.start()
        time.sleep(0.3)
        sizes = []
        for item in (1, 2, 3):
            q.put(item)
            sizes.append(q.qsize())
        for t in ts:
            t.join(10)
        self.assertEqual(sizes, [0, 0, 0])
        self.assertEqual(sorted(got), [1, 2, 3])
        self.assertTrue(q.empty())

    def test_waiting_releases_the_gil(self):
        q, ticks = SimpleQueue(), [0]
        consumer = threading.Thread(target=q.get, kwargs={"timeout": 5})
        consumer.start()
        end = time.monotonic() + 0.2
        while time.monotonic() < end:
            ticks[0] += 1
        q.put(None)
        consumer.join(10)
        self.assertFalse(consumer.is_alive())
        self.assertGreater(ticks[0], 1000)

    def test_timed_out_consumer_leaves_no_trace(self):
        q = SimpleQueue()
        out = []

        def consumer():
            try:
                q.get(timeout=0.05)
            except Empty:
                out.append("empty")
        t = threading.Thread(target=consumer)
        t.start()
        t.join(10)
        self.assertEqual(out, ["empty"])
        q.put(1)  # wakes nobody: the item must be queued, not lost
        self.assertEqual(q.qsize(), 1)
        self.assertEqual(q.get(timeout=1), 1)

    def test_many_producers_and_consumers(self):
        q = SimpleQueue()
        n_prod, n_cons, per = 4, 4, 5000
        received = [[] for _ in range(n_cons)]

        def producer(p):
            for i in range(per):
                q.put((p, i))
                if i % 997 == 0:
                    time.sleep(0.001)

        def consumer(out):
            while True:
                item = q.get(timeout=30)
                if item is None:
                    return
                out.append(item)
        cons = [threading.Thread(target=consumer, args=(out,)) for out in received]
        prods = [threading.Thread(target=producer, args=(p,)) for p in range(n_prod)]
        for t in cons + prods:
            t.start()
        for t in prods:
            t.join(60)
        for _ in cons:
            q.put(None)
        for t in cons:
            t.join(60)
        everything = sorted(x for out in received for x in out)
        self.assertEqual(everything, sorted((p, i) for p in range(n_prod) for i in range(per)))
        for out in received:  # each producer's items come out in the order they went in
            for p in range(n_prod):
                mine = [i for (pp, i) in out if pp == p]
                self.assertEqual(mine, sorted(mine))
        self.assertTrue(q.empty())


class Timeouts(unittest.TestCase):
    def test_timeouts(self):
        q = SimpleQueue()
        for timeout, low, high in [(0.2, 0.2, 1.0), (0, 0.0, 0.1), (0.0001, 0.0, 0.1)]:
            with self.subTest(timeout=timeout):
                start = time.monotonic()
                with self.assertRaises(Empty):
                    q.get(timeout=timeout)
                spent = time.monotonic() - start
                self.assertGreaterEqual(spent, low)
                self.assertLess(spent, high)

    def test_item_arriving_before_the_deadline(self):
        q = SimpleQueue()
        timer = threading.Timer(0.1, q.put, args=("late",))
        timer.start()
        start = time.monotonic()
        self.assertEqual(q.get(timeout=5), "late")
        self.assertLess(time.monotonic() - start, 4)
        timer.join()


@unittest.skipUnless(threading.current_thread() is threading.main_thread(), "needs main thread")
class Signals(unittest.TestCase):
    def setUp(self):
        old = signal.getsignal(signal.SIGALRM)
        self.addCleanup(signal.signal, signal.SIGALRM, old)
        self.addCleanup(signal.setitimer, signal.ITIMER_REAL, 0)

    def test_handler_error_ends_the_wait(self):
        class Boom(Exception):
            pass

        def handler(signum, frame):
            raise Boom
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        q = SimpleQueue()
        start = time.monotonic()
        with self.assertRaises(Boom):
            q.get()
        self.assertLess(time.monotonic() - start, 5)
        q.put(1)
        self.assertEqual(q.get(timeout=1), 1)

    def test_deadline_kept_across_signals(self):
        calls = []
        signal.signal(signal.SIGALRM, lambda *a: calls.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        q = SimpleQueue()
        start = time.monotonic()
        with self.assertRaises(Empty):
            q.get(timeout=0.3)
        spent = time.monotonic() - start
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.assertGreaterEqual(spent, 0.3)
        self.assertLess(spent, 1.0)
        self.assertGreaterEqual(len(calls), 2)

    def test_handler_that_puts(self):
        q = SimpleQueue()
        signal.signal(signal.SIGALRM, lambda *a: q.put(7))
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        self.assertEqual(q.get(timeout=10), 7)
        self.assertTrue(q.empty())


class Subinterpreters(unittest.TestCase):
    def test_own_gil_interpreters(self):
        code = ("import _queue, queue\n"
                "assert queue.SimpleQueue is _queue.SimpleQueue\n"
                "q = _queue.SimpleQueue()\n"
                "for i in range(1000):\n"
                "    q.put(i)\n"
                "    assert q.get(block=True, timeout=1) == i\n"
                "try:\n"
                "    q.get(timeout=0.01)\n"
                "except _queue.Empty:\n"
                "    print('ok')\n")
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(out.split(), ["ok", "ok"])

    def test_threads_inside_a_subinterpreter(self):
        code = ("import threading, _queue\n"
                "q = _queue.SimpleQueue(); got = []\n"
                "t = threading.Thread(target=lambda: got.append(q.get(timeout=30)))\n"
                "t.start()\n"
                "import time; time.sleep(0.1)\n"
                "q.put(interp_index)\n"
                "t.join()\n"
                "print('got', got == [interp_index])\n")
        out = support.run_subinterpreters(code, threads=2)
        self.assertEqual(out.split(), ["got", "True", "got", "True"])


class Leaks(unittest.TestCase):
    def test_handoff_round_trips(self):
        ping, pong = SimpleQueue(), SimpleQueue()

        def echo():
            while (item := ping.get()) is not None:
                pong.put(item)
        t = threading.Thread(target=echo)
        t.start()

        def rounds(n):
            for i in range(n):
                ping.put(str(i))
                pong.get()
        rounds(200)
        start = sys.getallocatedblocks()
        rounds(2000)
        grown = sys.getallocatedblocks() - start
        ping.put(None)
        t.join(10)
        self.assertLess(grown, 50)


if __name__ == "__main__":
    unittest.main()
