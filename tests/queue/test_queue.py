"""_queue.SimpleQueue on one thread: order, sizing of its ring buffer, release order and
re-entry, the interface and the bad-input texts."""
import collections
import gc
import os
import queue
import sys
import textwrap
import tracemalloc
import unittest
import weakref

import support

_queue = support.import_built(unittest.TestCase(), "_queue")
SimpleQueue, Empty = _queue.SimpleQueue, _queue.Empty


class Raising:
    def __bool__(self):
        raise RuntimeError("no truth")


class Order(unittest.TestCase):
    # Each program: "p<n>" puts n fresh items, "g<n>" gets n, "w" is get_nowait, "k" a put with
    # block=False and timeout=5, "x" a get that must raise Empty.
    PROGRAMS = ["p1 g1 x", "p8 g8 x", "p9 g9", "p20 g5 p20 g35 x", "p3 g1 p10 g2 p30 g40 x",
                "p8 g5 p5 g8 x", "p33 g18 g1 p2 g16", "k k w g1 x", "p64 g60 p70 g74 x",
                "p1 w p1 w p1 w x"]

    def test_fifo_against_a_deque(self):
        for program in self.PROGRAMS:
            with self.subTest(program):
                q, model, counter = SimpleQueue(), collections.deque(), 0
                for op in program.split():
                    kind, n = op[0], int(op[1:] or 1)
                    for _ in range(n):
                        if kind in "pk":
                            item = object() if counter % 3 else counter
                            counter += 1
                            model.append(item)
                            if kind == "p":
                                self.assertIsNone(q.put(item))
                            else:
                                self.assertIsNone(q.put(item, block=False, timeout=5))
                        elif kind == "g":
                            self.assertIs(q.get(), model.popleft())
                        elif kind == "w":
                            self.assertIs(q.get_nowait(), model.popleft())
                        else:
                            self.assertRaises(Empty, q.get, False)
                            self.assertRaises(Empty, q.get_nowait)
                    self.assertEqual(q.qsize(), len(model))
                    self.assertEqual(q.empty(), not model)

    def test_no_leaks(self):
        def round_():
            q = SimpleQueue()
            for i in range(100):
                q.put(str(i))
            for i in range(60):
                q.get()
            q.put_nowait([])
            for _ in range(41):
                q.get_nowait()
            for call in (lambda: q.get(False), lambda: q.get(timeout=0),
                         lambda: q.get(timeout=-1), lambda: q.put(1, Raising())):
                try:
                    call()
                except (Empty, ValueError, RuntimeError):
                    pass
            q.put((1, 2))  # left in the queue for its dealloc
        for _ in range(50):
            round_()
        start = sys.getallocatedblocks()
        for _ in range(500):
            round_()
        self.assertLess(sys.getallocatedblocks() - start, 50)


class Sizing(unittest.TestCase):
    """The slot array is the only block a put or get of small ints allocates or frees."""

    def setUp(self):
        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)

    def change(self, fn, *args):
        """What fn(*args) allocated, less what the measuring itself holds (the int `before`)."""
        def measure(f):
            before = tracemalloc.get_traced_memory()[0]
            f(*args)
            return tracemalloc.get_traced_memory()[0] - before
        def noop(*a):
            pass
        measure(noop)  # the first round warms the measuring up
        return measure(fn) - measure(noop)

    def filled(self, n):
        q = SimpleQueue()
        for i in range(n):
            q.put(i)
        return q

    def test_growth(self):
        q = SimpleQueue()
        put = q.put
        for i in range(16):
            want = 64 if i == 8 else 0  # eight slots of 8 bytes, then sixteen
            self.assertEqual(self.change(put, i), want, f"put number {i + 1}")
        self.assertEqual(self.change(put, 16), 128)

    def test_shrinking(self):
        cases = [  # (items put, items got first, change of the next get)
            (33, 18, -256),  # 15 items in 64 slots: halves before it takes the item
            (33, 17, 0),     # 16 items in 64 slots
            (9, 6, -64),     # 3 items in 16 slots
            (8, 0, 0), (8, 7, 0), (3, 2, 0),  # never more than 8: never below 8 slots
        ]
        for put, got, want in cases:
            with self.subTest(put=put, got=got):
                q = self.filled(put)
                for _ in range(got):
                    q.get()
                get = q.get
                self.assertEqual(self.change(get), want)
        q = self.filled(8)
        get = q.get
        self.assertEqual([self.change(get) for _ in range(8)], [0] * 8)

    def test_wrapped_run_resizes_in_order(self):
        q = self.filled(8)
        for i in range(6):
            self.assertEqual(q.get(), i)
        for i in range(8, 14):  # the run now wraps past the end of the array
            q.put(i)
        self.assertEqual(self.change(q.put, 14), 64)  # doubled: copied oldest first
        self.assertEqual([q.get() for _ in range(9)], list(range(6, 15)))


class Release(unittest.TestCase):
    def test_dropping_releases_oldest_first(self):
        for wrapped in (False, True):
            with self.subTest(wrapped=wrapped):
                records = []

                class D:
                    def __init__(self, i):
                        self.i = i

                    def __del__(self):
                        records.append(self.i)
                q = SimpleQueue()
                for i in range(8):
                    q.put(D(i))
                if wrapped:
                    for _ in range(5):
                        q.get()  # dropped at once
                    for i in range(8, 13):
                        q.put(D(i))
                    self.assertEqual(records, [0, 1, 2, 3, 4])
                del q
                self.assertEqual(records, list(range(13 if wrapped else 8)))

    def test_cycle_with_a_destructor_that_puts(self):
        seen = []

        class Putter:
            def __del__(self):
                self.q.put(Putter)   # into the queue being collected
                seen.append(self.q.qsize())
        q = SimpleQueue()
        p = Putter()
        p.q = q
        q.put(p)
        q.put("plain")
        ref = weakref.ref(q)
        del p, q
        gc.collect()
        gc.collect()
        self.assertIsNone(ref())
        self.assertEqual(len(seen), 1)

    def test_gc_sees_the_items(self):
        q = SimpleQueue()
        items = [[] for _ in range(20)]
        for item in items:
            q.put(item)
        for _ in range(5):
            q.get()
        self.assertEqual(gc.get_referents(q)[:15], items[5:])
        self.assertIn(SimpleQueue, gc.get_referents(q))


class Interface(unittest.TestCase):
    def test_module(self):
        self.assertIs(queue.SimpleQueue, SimpleQueue)
        self.assertIs(queue.Empty, Empty)
        self.assertEqual(Empty.__mro__[1:], (Exception, BaseException, object))
        self.assertEqual(Empty.__module__, "_queue")
        self.assertEqual(Empty.__doc__, "Exception raised by Queue.get(block=0)/get_nowait().")
        self.assertEqual(_queue.__doc__, "C implementation of the Python queue module.\n"
                         "This module is an implementation detail, please do not use it directly.")
        self.assertEqual(sorted(k for k in vars(_queue) if not k.startswith("__")),
                         ["Empty", "SimpleQueue"])

    def test_type(self):
        self.assertEqual(SimpleQueue.__doc__, "Simple, unbounded, reentrant FIFO queue.")
        self.assertEqual(SimpleQueue.__text_signature__, "()")
        self.assertEqual(repr(SimpleQueue[int]), "_queue.SimpleQueue[int]")
        self.assertEqual(SimpleQueue.__class_getitem__.__doc__, "See PEP 585")
        with self.assertRaises(TypeError):
            SimpleQueue.x = 1
        q = SimpleQueue()
        ref = weakref.ref(q)
        self.assertIs(ref(), q)
        del q
        self.assertIsNone(ref())
        methods = ["empty", "get", "get_nowait", "put", "put_nowait", "qsize"]
        self.assertEqual([k for k in vars(SimpleQueue) if k in methods], methods)
        sigs = {"get": "($self, /, block=True, timeout=None)", "get_nowait": "($self, /)",
                "put": "($self, /, item, block=True, timeout=None)",
                "put_nowait": "($self, /, item)", "empty": "($self, /)", "qsize": "($self, /)"}
        for name, sig in sigs.items():
            self.assertEqual(getattr(SimpleQueue, name).__text_signature__, sig)
        self.assertTrue(SimpleQueue.get.__doc__.startswith(
            "Remove and return an item from the queue.\n\n"))
        self.assertEqual(SimpleQueue.qsize.__doc__,
                         "Return the approximate size of the queue (not reliable!).")

    def test_subclasses(self):
        class Plain(SimpleQueue):
            pass

        class WithInit(SimpleQueue):
            def __init__(self, a, *, b=0):
                self.args = (a, b)
        self.assertEqual(WithInit(1, b=2).args, (1, 2))
        w = WithInit(3)
        w.put(5)
        self.assertEqual((w.get(), w.args), (5, (3, 0)))
        self.assertRaises(Empty, w.get_nowait)
        with self.assertRaisesRegex(TypeError, r"^SimpleQueue\(\) takes no positional arguments$"):
            Plain(1)
        p = Plain()
        p.put_nowait(1)
        self.assertEqual(p.get(block=False), 1)

    def test_bad_input(self):
        q = SimpleQueue()
        cases = [
            (lambda: q.get(timeout=-1), ValueError, "'timeout' must be a non-negative number"),
            (lambda: q.get(True, -0.5), ValueError, "'timeout' must be a non-negative number"),
            (lambda: q.get(timeout=float("nan")), ValueError, "Invalid value NaN (not a number)"),
            (lambda: q.get(timeout=1e300), OverflowError,
             "timestamp out of range for platform time_t"),
            (lambda: q.get(timeout="x"), TypeError,
             "'str' object cannot be interpreted as an integer"),
            (lambda: q.get(False, -1), Empty, ""),
            (lambda: q.get(False, "x"), Empty, ""),
            (lambda: q.get(block=0, timeout=float("nan")), Empty, ""),
            (lambda: q.get(timeout=0), Empty, ""),
            (lambda: q.get(Raising()), RuntimeError, "no truth"),
            (lambda: q.put(1, Raising()), RuntimeError, "no truth"),
            (lambda: q.put(1, block=Raising(), timeout=1), RuntimeError, "no truth"),
            (lambda: SimpleQueue(1), TypeError, "SimpleQueue() takes no positional arguments"),
            (lambda: SimpleQueue(a=1), TypeError, "SimpleQueue() takes no keyword arguments"),
            (lambda: q.get_nowait(1), TypeError, "get_nowait() takes no arguments"),
            (lambda: q.get_nowait(block=1), TypeError, "get_nowait() takes no arguments"),
            (lambda: q.get(1, 2, 3), TypeError, None),
            (lambda: q.get(blok=1), TypeError, None),
            (lambda: q.put(), TypeError, None),
            (lambda: q.put(1, 2, 3, 4), TypeError, None),
            (lambda: q.put_nowait(), TypeError, None),
            (lambda: q.qsize(1), TypeError, None),
            (lambda: SimpleQueue.get(object()), TypeError, None),
        ]
        for call, exc, text in cases:
            with self.subTest(text=text, exc=exc.__name__):
                with self.assertRaises(exc) as cm:
                    call()
                if text is not None:
                    self.assertEqual(str(cm.exception), text)
                if exc is Empty:
                    self.assertEqual(cm.exception.args, ())
                self.assertEqual(q.qsize(), 0)

    def test_failed_growth_queues_nothing(self):
        # The next doubling asks for 32 MB at once: refuse it (an address-space limit, or the
        # sanitizer's allocation cap) and see MemoryError with the queue intact.
        code = textwrap.dedent("""
            import os, resource, _queue
            q = _queue.SimpleQueue()
            for i in range(1 << 21):
                q.put(None)
            q.get()
            q.put(7)
            if os.environ.get("EXT_SANITIZED") != "1":
                with open("/proc/self/status") as f:
                    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
                resource.setrlimit(resource.RLIMIT_AS, ((vm + 8192) * 1024, -1))
            try:
                q.put("lost?")
                print("no error")
            except MemoryError:
                print("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (-1, -1))
            print(q.qsize())
            for _ in range((1 << 21) - 1):
                assert q.get() is None
            print(q.get(), q.qsize())
            q.put(8)
            print(q.get())
            """)
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=20"}
        done = support.run_python(code, env=env if support.SANITIZED else None, timeout=300)
        self.assertEqual(done.stdout.split(), ["MemoryError", str(1 << 21), "7", "0", "8"],
                         done.stderr)


if __name__ == "__main__":
    unittest.main()
