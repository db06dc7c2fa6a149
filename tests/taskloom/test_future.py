"""Future: completion, retrieval, cancellation, done callbacks and the never-retrieved report."""
import contextvars
import gc
import sys
import unittest
import weakref

from common import (CancelledError, FailingLoop, Future, InvalidStateError, StepLoop,
                    _taskloom as T, scheduled_by)


def cb1(fut):
    pass


def cb2(fut):
    pass


class CompletionTest(unittest.TestCase):
    def test_callbacks_scheduled_in_order_with_their_contexts(self):
        # (how the future completes, its state afterwards)
        completions = [
            (lambda f: f.set_result(5), "FINISHED"),
            (lambda f: f.set_exception(ValueError("x")), "FINISHED"),
            (lambda f: f.cancel(), "CANCELLED"),
        ]
        for complete, state in completions:
            with self.subTest(state=state):
                L = StepLoop(record=True)
                f = L.create_future()
                c1, c2 = contextvars.copy_context(), contextvars.copy_context()
                f.add_done_callback(cb1, context=c1)
                f.add_done_callback(cb2, context=c2)
                f.add_done_callback(cb1, context=None)
                self.assertEqual(L.scheduled, [])
                complete(f)
                self.assertEqual(f._state, state)
                self.assertEqual(scheduled_by(L, f),
                                 [(cb1, ("fut",), c1), (cb2, ("fut",), c2),
                                  (cb1, ("fut",), None)])
                self.assertIsNone(f._callbacks)
                # Registered on a done future: handed over at once.
                f.add_done_callback(cb2, context=c1)
                self.assertEqual(scheduled_by(L, f)[-1], (cb2, ("fut",), c1))
                self.assertTrue(f.done())
                self.assertEqual(f.cancelled(), state == "CANCELLED")

    def test_default_context_is_a_copy_of_the_current_one(self):
        var = contextvars.ContextVar("var", default="outer")
        L = StepLoop(record=True)
        f = L.create_future()
        seen = []

        def register():
            var.set("inner")
            f.add_done_callback(lambda fut: seen.append(var.get()))

        contextvars.copy_context().run(register)
        f.set_result(None)
        ctx = L.scheduled[0][2]
        self.assertIsInstance(ctx, contextvars.Context)
        self.assertIsNot(ctx, contextvars.copy_context())
        L.run_once()
        self.assertEqual(seen, ["inner"])
        self.assertEqual(var.get(), "outer")

    def test_callbacks_run_only_through_the_loop(self):
        L = StepLoop()
        f = L.create_future()
        seen = []
        f.add_done_callback(seen.append)
        f.set_result(1)
        self.assertEqual(seen, [])
        L.run_once()
        self.assertEqual(seen, [f])

    def test_invalid_state(self):
        L = StepLoop()
        for complete in (lambda f: f.set_result(1), lambda f: f.set_exception(KeyError()),
                         lambda f: f.cancel()):
            f = L.create_future()
            complete(f)
            for again in (lambda: f.set_result(2), lambda: f.set_exception(ValueError())):
                with self.assertRaisesRegex(InvalidStateError, "^invalid state$"):
                    again()
            self.assertFalse(f.cancel())

    def test_set_exception_forms(self):
        L = StepLoop()
        f = L.create_future()
        f.set_exception(ValueError)
        self.assertEqual(type(f.exception()), ValueError)
        self.assertEqual(f.exception().args, ())
        f = L.create_future()
        with self.assertRaisesRegex(TypeError, "^invalid exception object$"):
            f.set_exception(42)
        with self.assertRaisesRegex(TypeError, "^invalid exception object$"):
            f.set_exception(int)
        self.assertFalse(f.done())
        s = StopIteration(3)
        f.set_exception(s)
        e = f.exception()
        self.assertIs(type(e), RuntimeError)
        self.assertEqual(str(e), "StopIteration interacts badly with generators and cannot be "
                                 "raised into a Future")
        self.assertIs(e.__cause__, s)
        self.assertIs(e.__context__, s)

        class Completes(Exception):
            def __init__(self):
                f2.set_result("first")

        f2 = L.create_future()
        with self.assertRaisesRegex(InvalidStateError, "^invalid state$"):
            f2.set_exception(Completes)
        self.assertEqual(f2.result(), "first")

        class Refuses(Exception):
            def __init__(self):
                raise KeyError("no instance")

        f3 = L.create_future()
        with self.assertRaises(KeyError):
            f3.set_exception(Refuses)
        self.assertFalse(f3.done())

    def test_result_and_exception_retrieval(self):
        L = StepLoop()
        f = L.create_future()
        with self.assertRaisesRegex(InvalidStateError, "^Result is not set.$"):
            f.result()
        with self.assertRaisesRegex(InvalidStateError, "^Exception is not set.$"):
            f.exception()
        with self.assertRaisesRegex(TypeError, r"^exception\(\) takes no arguments$"):
            f.exception(1)
        with self.assertRaisesRegex(TypeError, r"^get_loop\(\) takes no arguments$"):
            f.get_loop(1)
        self.assertIs(f.get_loop(), L)
        f.set_result(None)
        self.assertIsNone(f.result())
        self.assertIsNone(f.exception())

        err = ValueError("set")
        f = L.create_future()
        f.set_exception(err)
        for _ in range(2):
            with self.assertRaises(ValueError) as cm:
                f.result()
            self.assertIs(cm.exception, err)
        self.assertIs(f._exception, err)

    def test_second_result_resets_traceback(self):
        L = StepLoop()
        try:
            raise ValueError("x")
        except ValueError as exc:
            err = exc
        tb = err.__traceback__
        f = L.create_future()
        f.set_exception(err)
        err.__traceback__ = None
        # The first retrieval restores the traceback the exception carried when it was set
        # (the raise adds this frame on top), the second one starts again from None.
        for kept in (True, False):
            try:
                f.result()
            except ValueError as e:
                self.assertIs(e, err)
            self.assertEqual(tb in self._chain(err.__traceback__), kept)

    @staticmethod
    def _chain(tb):
        out = []
        while tb is not None:
            out.append(tb)
            tb = tb.tb_next
        return out

    def test_cancellation_errors(self):
        L = StepLoop()
        cases = [((), ()), (("m",), ("m",)), ((None,), ()), ((5,), (5,))]
        for args, expected in cases:
            with self.subTest(args=args):
                f = L.create_future()
                self.assertTrue(f.cancel(*args))
                self.assertTrue(f.cancelled())
                for retrieve in (f.result, f.exception):
                    with self.assertRaises(CancelledError) as cm:
                        retrieve()
                    self.assertEqual(cm.exception.args, expected)
                self.assertEqual(f._make_cancelled_error().args, expected)
        f = L.create_future()
        f.cancel(msg="kw")
        self.assertEqual(f._cancel_message, "kw")

    def test_call_soon_failure(self):
        # The new state stays, the callbacks not yet handed over are dropped, and the call
        # that completed the future raises.
        for allowed in (0, 1):
            for complete in (lambda f: f.set_result(1), lambda f: f.set_exception(KeyError()),
                             lambda f: f.cancel()):
                L = FailingLoop(allowed)
                f = L.create_future()
                for cb in (cb1, cb2, cb1):
                    f.add_done_callback(cb, context=None)
                with self.assertRaisesRegex(ZeroDivisionError, "call_soon refused"):
                    complete(f)
                self.assertTrue(f.done())
                self.assertIsNone(f._callbacks)
                self.assertFalse(f._log_traceback)
                self.assertEqual(len(L.scheduled), allowed)
        # Registered on a done future: nothing is stored when the hand-over fails.
        done = FailingLoop().create_future()
        done.set_result(1)
        with self.assertRaises(ZeroDivisionError):
            done.add_done_callback(cb1)
        self.assertIsNone(done._callbacks)


class ReinitialisingLoop(StepLoop):
    """A loop whose second call_soon re-initialises the future it schedules for, with no
    loop to find: the future is left without one while its callbacks are being handed over."""

    def call_soon(self, callback, *args, context=None):
        import taskloom.events
        if len(self.scheduled) != 1:
            return super().call_soon(callback, *args, context=context)

        class Refusing:
            def get_event_loop(self):
                raise KeyError("no loop")

        saved = taskloom.events.get_event_loop_policy()
        taskloom.events.set_event_loop_policy(Refusing())
        try:
            args[0].__init__()
        except KeyError:
            pass
        finally:
            taskloom.events.set_event_loop_policy(saved)
        return super().call_soon(callback, *args, context=context)


class ReentrantCompletionTest(unittest.TestCase):
    def test_loop_reinitialising_the_future(self):
        L = ReinitialisingLoop(record=True)
        f = L.create_future()
        for cb in (cb1, cb2, cb1):
            f.add_done_callback(cb, context=None)
        f.set_result(1)
        # Every callback reached the loop the future completed on.
        self.assertEqual(scheduled_by(L, f), [(cb1, ("fut",), None), (cb2, ("fut",), None),
                                              (cb1, ("fut",), None)])
        self.assertIsNone(f._loop)
        self.assertFalse(f.done())


class CallbackStorageTest(unittest.TestCase):
    def test_callbacks_attribute(self):
        L = StepLoop()
        f = L.create_future()
        c = contextvars.copy_context()
        self.assertIsNone(f._callbacks)
        f.add_done_callback(cb1, context=c)
        self.assertEqual(f._callbacks, [(cb1, c)])
        f.add_done_callback(cb2, context=None)
        self.assertEqual(f._callbacks, [(cb1, c), (cb2, None)])
        # Removing the inline callback: new ones go to the list while it exists.
        self.assertEqual(f.remove_done_callback(cb1), 1)
        f.add_done_callback(cb1, context=c)
        self.assertEqual(f._callbacks, [(cb2, None), (cb1, c)])
        self.assertEqual(f.remove_done_callback(cb2), 1)
        self.assertEqual(f.remove_done_callback(cb1), 1)
        self.assertIsNone(f._callbacks)
        f.add_done_callback(cb1, context=c)
        self.assertEqual(f._callbacks, [(cb1, c)])

    def test_remove_counts(self):
        # (callbacks registered, callback removed, count, callbacks left)
        cases = [
            ([cb1, cb1, cb1], cb1, 3, []),
            ([cb1], cb2, 0, [cb1]),
            ([cb1, cb2], cb1, 1, [cb2]),
            ([cb1, cb2], cb2, 1, [cb1]),
            ([cb2, cb1, cb2, cb1, cb2], cb2, 3, [cb1, cb1]),
            ([cb1, cb2, cb2, cb2], cb1, 1, [cb2, cb2, cb2]),
            ([cb2, cb1, cb2], cb1, 1, [cb2, cb2]),
            ([], cb1, 0, []),
        ]
        for registered, removed, count, left in cases:
            with self.subTest(registered=[c.__name__ for c in registered]):
                f = StepLoop().create_future()
                for cb in registered:
                    f.add_done_callback(cb, context=None)
                self.assertEqual(f.remove_done_callback(removed), count)
                self.assertEqual([cb for cb, _ in f._callbacks or []], left)

    def test_equality_counts(self):
        class Eq:
            def __eq__(self, other):
                return True

            __hash__ = None

        f = StepLoop().create_future()
        f.add_done_callback(cb1)
        f.add_done_callback(cb2)
        self.assertEqual(f.remove_done_callback(Eq()), 2)
        self.assertIsNone(f._callbacks)

    def test_eq_that_completes_the_future(self):
        # Inline callback plus a list of four; the second comparison completes the future,
        # which hands the callbacks over and drops the list.
        L = StepLoop(record=True)
        f = L.create_future()
        calls = []

        class Hostile:
            def __eq__(self, other):
                calls.append(other)
                if len(calls) == 2:
                    f.set_result(1)
                return False

            __hash__ = None

        for cb in (cb1, cb2, cb1, cb2, cb1):
            f.add_done_callback(cb, context=None)
        self.assertEqual(f.remove_done_callback(Hostile()), 4)
        self.assertIsNone(f._callbacks)
        self.assertEqual(len(L.scheduled), 5)

    def test_eq_that_changes_the_list(self):
        L = StepLoop()
        f = L.create_future()
        state = {"n": 0}

        class Grows:
            def __eq__(self, other):
                state["n"] += 1
                if state["n"] <= 3:
                    f.add_done_callback(cb2, context=None)
                return other is cb1

            __hash__ = None

        for cb in (cb2, cb1, cb2, cb1):
            f.add_done_callback(cb, context=None)
        removed = f.remove_done_callback(Grows())
        left = [cb for cb, _ in f._callbacks]
        self.assertEqual(left.count(cb1), 0)
        self.assertEqual(removed, 2)
        self.assertEqual(left, [cb2] * 5)  # the inline one, and four kept in the list

        class Drops:
            def __eq__(self, other):
                f2.remove_done_callback(cb2)
                return False

            __hash__ = None

        f2 = L.create_future()
        for cb in (cb1, cb2, cb1, cb2):
            f2.add_done_callback(cb, context=None)
        f2.remove_done_callback(Drops())
        self.assertIsNotNone(f2._callbacks)

    def test_eq_that_raises(self):
        class Raises:
            def __eq__(self, other):
                raise KeyError("eq")

            __hash__ = None

        for n in (1, 2, 3):
            f = StepLoop().create_future()
            for _ in range(n):
                f.add_done_callback(cb1, context=None)
            with self.assertRaises(KeyError):
                f.remove_done_callback(Raises())
            self.assertEqual(len(f._callbacks), n)

    def test_callbacks_survive_gc_cycles(self):
        L = StepLoop()
        f = L.create_future()
        f.add_done_callback(lambda x, f=f: None)
        f.add_done_callback(lambda x, f=f: None)
        ref = weakref.ref(f)
        del f
        gc.collect()
        self.assertIsNone(ref())


class UninitialisedTest(unittest.TestCase):
    def test_not_alive(self):
        f = Future.__new__(Future)
        self.assertFalse(f.done())
        self.assertFalse(f.cancelled())
        self.assertIsNone(f._loop)
        self.assertIsNone(f._source_traceback)
        self.assertIsNone(f._cancel_message)
        self.assertFalse(f._taskloom_future_blocking)
        runtime = "^Future object is not initialized.$"
        cases = [
            (f.result, InvalidStateError, runtime),
            (f.exception, InvalidStateError, runtime),
            (lambda: f.set_result(1), RuntimeError, runtime),
            (lambda: f.set_exception(ValueError()), RuntimeError, runtime),
            (f.cancel, RuntimeError, runtime),
            (lambda: f.remove_done_callback(cb1), RuntimeError, runtime),
            (f.get_loop, RuntimeError, runtime),
            (lambda: repr(f), RuntimeError, runtime),
            (lambda: iter(f), RuntimeError, runtime),
            (lambda: f.__await__(), RuntimeError, runtime),
            (lambda: f._state, RuntimeError, runtime),
            (lambda: f._callbacks, RuntimeError, runtime),
            (lambda: f._result, RuntimeError, runtime),
            (lambda: f._exception, RuntimeError, runtime),
            (lambda: f._log_traceback, RuntimeError, runtime),
            (lambda: setattr(f, "_taskloom_future_blocking", True), RuntimeError, runtime),
            (lambda: f.add_done_callback(cb1), RuntimeError, "^uninitialized Future object$"),
        ]
        for call, exc, text in cases:
            with self.subTest(i=cases.index((call, exc, text))):
                with self.assertRaisesRegex(exc, text):
                    call()

    def test_init_again_resets(self):
        L = StepLoop(record=True)
        f = L.create_future()
        f.add_done_callback(cb1)
        f.set_exception(ValueError())
        L2 = StepLoop(record=True)
        f.add_done_callback(cb2)
        f.__init__(loop=L2)
        self.assertEqual(f._state, "PENDING")
        self.assertIs(f.get_loop(), L2)
        self.assertIsNone(f._exception)
        self.assertFalse(f._log_traceback)
        f.add_done_callback(cb1)
        f.__init__(loop=L2)
        self.assertIsNone(f._callbacks)
        f.set_result(3)
        self.assertEqual(L2.scheduled, [])
        with self.assertRaises(TypeError):
            Future(L2)
        with self.assertRaises(TypeError):
            Future(lop=L2)

    def test_loop_without_get_debug(self):
        f = Future.__new__(Future)
        with self.assertRaises(AttributeError):
            f.__init__(loop=42)
        # The loop was stored before get_debug failed.
        self.assertEqual(f._loop, 42)

    def test_default_loop(self):
        f = Future()
        self.assertIs(f.get_loop(), T.get_event_loop())
        L = StepLoop()
        T._set_running_loop(L)
        try:
            self.assertIs(Future().get_loop(), L)
        finally:
            T._set_running_loop(None)


class AttributeTest(unittest.TestCase):
    def test_setters(self):
        f = StepLoop().create_future()
        for name in ("_taskloom_future_blocking", "_log_traceback", "_cancel_message"):
            with self.assertRaisesRegex(AttributeError, "^cannot delete attribute$"):
                delattr(f, name)
        for name in ("_state", "_loop", "_callbacks", "_result", "_exception",
                     "_source_traceback"):
            with self.assertRaises(AttributeError):
                setattr(f, name, 1)
        f._taskloom_future_blocking = 1
        self.assertIs(f._taskloom_future_blocking, True)
        f._taskloom_future_blocking = ""
        self.assertIs(f._taskloom_future_blocking, False)
        with self.assertRaisesRegex(ValueError, "^_log_traceback can only be set to False$"):
            f._log_traceback = True
        f.set_exception(KeyError())
        self.assertTrue(f._log_traceback)
        f._log_traceback = 0
        self.assertFalse(f._log_traceback)
        f._cancel_message = ["any"]
        self.assertEqual(f._cancel_message, ["any"])
        self.assertEqual(f._result, None)

    def test_repr(self):
        L = StepLoop()

        class MyFuture(Future):
            pass

        f, g, h, k = L.create_future(), L.create_future(), MyFuture(loop=L), L.create_future()
        g.cancel()
        h.set_result(5)
        k.set_exception(ValueError("x"))
        k.exception()
        self.assertEqual([repr(x) for x in (f, g, h, k)],
                         ["<Future pending>", "<Future cancelled>",
                          "<MyFuture finished result=5>",
                          "<Future finished exception=ValueError('x')>"])

    def test_type(self):
        self.assertEqual(Future[int].__args__, (int,))
        self.assertTrue(Future.__doc__.startswith("This class is *almost* compatible"))
        self.assertEqual(Future.__text_signature__, "(*, loop=None)")
        f = StepLoop().create_future()
        f.extra = 1
        self.assertEqual(f.extra, 1)
        self.assertIs(weakref.ref(f)(), f)


class NeverRetrievedTest(unittest.TestCase):
    def report(self, make, debug=False):
        L = StepLoop()
        L.set_debug(debug)
        f = make(L)
        f.set_exception(ValueError("lost"))
        return L, f

    def test_report_once(self):
        L, f = self.report(lambda L: L.create_future())
        del f
        gc.collect()
        self.assertEqual(len(L.exceptions), 1)
        ctx = L.exceptions[0]
        self.assertEqual(sorted(ctx), ["exception", "future", "message"])
        self.assertEqual(ctx["message"], "Future exception was never retrieved")
        self.assertEqual(str(ctx["exception"]), "lost")
        self.assertIsInstance(ctx["future"], Future)

    def test_debug_mode_source_traceback(self):
        L, f = self.report(lambda L: L.create_future(), debug=True)
        self.assertIsInstance(f._source_traceback, list)
        self.assertEqual([t.name for t in f._source_traceback[-2:]],
                         ["<lambda>", "create_future"])
        del f
        ctx = L.exceptions[0]
        self.assertEqual(sorted(ctx), ["exception", "future", "message", "source_traceback"])

    def test_subclass_name(self):
        class Sub(Future):
            pass

        L, f = self.report(lambda L: Sub(loop=L))
        del f
        gc.collect()
        self.assertEqual(L.exceptions[0]["message"], "Sub exception was never retrieved")

    def test_retrieval_stops_the_report(self):
        for retrieve in (lambda f: f.exception(), lambda f: self.assertRaises(ValueError,
                                                                                f.result),
                         lambda f: f.cancel(), lambda f: setattr(f, "_log_traceback", False)):
            L, f = self.report(lambda L: L.create_future())
            retrieve(f)
            self.assertFalse(f._log_traceback)
            del f
            gc.collect()
            self.assertEqual(L.exceptions, [])
        # Reading the _exception attribute does not count.
        L, f = self.report(lambda L: L.create_future())
        f._exception
        del f
        self.assertEqual(len(L.exceptions), 1)

    def test_failing_handler_is_unraisable(self):
        class Bad(StepLoop):
            def call_exception_handler(self, context):
                raise KeyError("handler")

        seen = []
        old = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            _, f = self.report(lambda L: Bad().create_future())
            try:
                raise OSError("pending")
            except OSError:
                del f
                self.assertEqual(sys.exc_info()[0], OSError)
        finally:
            sys.unraisablehook = old
        self.assertEqual(len(seen), 1)
        self.assertIs(type(seen[0].exc_value), KeyError)


if __name__ == "__main__":
    unittest.main()
