"""The await iterator of futures: the hand-shake with a driving task, throw and close, and the
free list of dead iterators."""
import gc
import types
import unittest
import warnings

import support
from common import CancelledError, InvalidStateError, StepLoop


def drive(coro):
    """Runs a coroutine by send(None) until it ends; returns (yielded values, result)."""
    yielded = []
    while True:
        try:
            yielded.append(coro.send(None))
        except StopIteration as stop:
            return yielded, stop.value


class HandshakeTest(unittest.TestCase):
    def setUp(self):
        self.loop = StepLoop()
        self.fut = self.loop.create_future()

    def test_pending_then_result(self):
        f = self.fut
        it = iter(f)
        self.assertEqual(type(it).__name__, "FutureIter")
        self.assertIs(iter(it), it)
        self.assertFalse(f._taskloom_future_blocking)
        self.assertIs(next(it), f)
        self.assertTrue(f._taskloom_future_blocking)
        with self.assertRaisesRegex(RuntimeError, "^await wasn't used with future$"):
            next(it)
        f.set_result(5)
        with self.assertRaises(StopIteration) as cm:
            it.send(123)
        self.assertEqual(cm.exception.value, 5)
        with self.assertRaises(StopIteration) as cm:
            next(it)
        self.assertEqual(cm.exception.args, ())
        # The done future delivers at once to a new iterator, also through __await__.
        for make in (iter, lambda f: f.__await__()):
            with self.assertRaises(StopIteration) as cm:
                next(make(f))
            self.assertEqual(cm.exception.value, 5)

    def test_outcomes_raised(self):
        cases = [
            (lambda f: f.set_exception(KeyError("k")), KeyError, ("k",)),
            (lambda f: f.cancel("m"), CancelledError, ("m",)),
            (lambda f: f.set_result((1, 2)), StopIteration, ((1, 2),)),
            (lambda f: f.set_result(StopIteration(9)), StopIteration, (StopIteration(9),)),
        ]
        for complete, exc, args in cases:
            with self.subTest(exc=exc.__name__):
                f = self.loop.create_future()
                it = iter(f)
                complete(f)
                with self.assertRaises(exc) as cm:
                    next(it)
                self.assertEqual(repr(cm.exception.args), repr(args))
                with self.assertRaises(StopIteration):
                    next(it)

    def test_await_in_coroutine(self):
        f = self.fut

        async def waiter():
            return await f + 1

        coro = waiter()
        self.assertIs(coro.send(None), f)
        f._taskloom_future_blocking = False
        f.set_result(41)
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertEqual(cm.exception.value, 42)

        async def many(n):
            done = self.loop.create_future()
            done.set_result(1)
            total = 0
            for _ in range(n):
                total += await done
            return total

        self.assertEqual(drive(many(1000)), ([], 1000))

    def test_reinitialised_future(self):
        f = self.fut
        it = iter(f)
        next(it)
        f.__init__(loop=self.loop)
        self.assertFalse(f._taskloom_future_blocking)
        self.assertIs(next(it), f)


class ThrowCloseTest(unittest.TestCase):
    def setUp(self):
        self.fut = StepLoop().create_future()
        self.it = iter(self.fut)

    def test_throw_forms(self):
        try:
            raise OSError("with tb")
        except OSError as e:
            tb = e.__traceback__
        # (arguments, exception raised, its args, a DeprecationWarning expected)
        cases = [
            ((ValueError("x"),), ValueError, ("x",), False),
            ((ValueError,), ValueError, (), False),
            ((ValueError, "x"), ValueError, ("x",), True),
            ((ValueError, None, None), ValueError, (), True),
            ((ValueError, ("a", "b")), ValueError, ("a", "b"), True),
            ((ValueError, "x", tb), ValueError, ("x",), True),
            ((ValueError("y"), None), ValueError, ("y",), True),
        ]
        for args, exc, exc_args, warns in cases:
            with self.subTest(args=args):
                fut = StepLoop().create_future()
                it = iter(fut)
                with warnings.catch_warnings(record=True) as w:
                    warnings.simplefilter("always")
                    with self.assertRaises(exc) as cm:
                        it.throw(*args)
                self.assertEqual(cm.exception.args, exc_args)
                self.assertEqual([x.category for x in w], [DeprecationWarning] if warns else [])
                if warns:
                    self.assertEqual(str(w[0].message),
                                     "the (type, exc, tb) signature of throw() is deprecated, "
                                     "use the single-arg signature instead.")
                self.assertFalse(fut.done())
                with self.assertRaises(StopIteration):
                    next(it)  # exhausted

    def test_throw_errors_keep_the_future(self):
        cases = [
            ((1,), "^exceptions must be classes deriving BaseException or instances of such "
                   "a class$"),
            ((ValueError("x"), "y"), "^instance exception may not have a separate value$"),
            ((ValueError, None, 5), "^throw\\(\\) third argument must be a traceback$"),
            ((), None),
            ((ValueError, 1, None, 4), None),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaisesRegex(TypeError, text or ""):
                        self.it.throw(*args)
        self.assertIs(next(self.it), self.fut)

    def test_throw_warning_as_error(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                self.it.throw(ValueError, "x")
        self.assertIs(next(self.it), self.fut)

    def test_close(self):
        self.assertIsNone(self.it.close())
        self.assertIsNone(self.it.close())
        with self.assertRaises(StopIteration):
            next(self.it)
        # An exhausted iterator's send() raises StopIteration instead of failing without an
        # exception.
        with self.assertRaises(StopIteration) as cm:
            self.it.send(None)
        self.assertEqual(cm.exception.args, ())
        with self.assertRaises(TypeError):
            self.it.close(1)
        with self.assertRaises(TypeError):
            self.it.send()

    def test_not_subclassable(self):
        with self.assertRaises(TypeError):
            type("Sub", (type(self.it),), {})
        with self.assertRaises(TypeError):
            type(self.it)()


class FreeListTest(unittest.TestCase):
    def test_last_parked_reused_first(self):
        code = (
            "from taskloom.loop import StepLoop\n"
            "f = StepLoop().create_future(); its = [iter(f) for _ in range(300)]\n"
            "ids = [id(i) for i in its]\n"
            "for i in range(300): its[i] = None\n"
            "again = [iter(f) for _ in range(255)]\n"
            "print([id(i) for i in again] == ids[254::-1], next(again[0]) is f)\n"
            "one_more = iter(f); print(id(one_more) in ids[255:] or id(one_more) not in ids)\n")
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout, "True True\nTrue\n")

    def test_iterator_dying_after_module_clear(self):
        # The module, its types and live iterators form one piece of garbage; whichever the
        # collector clears first, nothing of it may stay parked on a cleared free list.
        code = (
            "import gc, sys, weakref\n"
            "leaks = 0\n"
            "for order in range(6):\n"
            "    for name in [m for m in sys.modules if m.split('.')[0] in\n"
            "                 ('taskloom', '_taskloom')]:\n"
            "        del sys.modules[name]\n"
            "    import _taskloom, taskloom\n"
            "    L = taskloom.StepLoop(); f = _taskloom.Future(loop=L)\n"
            "    its = [iter(f) for _ in range(order)]\n"
            "    _taskloom.keep = its; _taskloom.loop = L; _taskloom.fut = f\n"
            "    [iter(f) for _ in range(3)]\n"
            "    ref = weakref.ref(type(f)); iref = weakref.ref(type(iter(f)))\n"
            "    del _taskloom, taskloom, L, f, its\n"
            "    for name in [m for m in sys.modules if m.split('.')[0] in\n"
            "                 ('taskloom', '_taskloom')]:\n"
            "        del sys.modules[name]\n"
            "    gc.collect(); gc.collect()\n"
            "    leaks += ref() is not None or iref() is not None\n"
            "print('leaks', leaks)\n")
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout, "leaks 0\n")


if __name__ == "__main__":
    unittest.main()
