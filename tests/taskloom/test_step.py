"""Task stepping: the steps handed to the loop, waiting on native and foreign futures, bad
yields, cancellation through steps, contexts and the current-task registry."""
import contextvars
import gc
import re
import types
import unittest

import support
from common import CancelledError, FailingLoop, InvalidStateError, StepLoop, _taskloom as T

Task = T.Task


@types.coroutine
def yield_(value):
    return (yield value)


def plain_gen():
    yield


class ScheduledStepsTest(unittest.TestCase):
    def test_wait_and_wake_up(self):
        # Every entry the task puts on the loop: its steps, then its wake-up.
        L = StepLoop(record=True)
        f = L.create_future()

        async def body():
            await yield_(None)
            return await f

        t = L.create_task(body())
        ctx = t.get_context()
        step1 = L.scheduled[0][0]
        L.run_once()  # the bare yield: the next step at once, no exception
        step2 = L.scheduled[1][0]
        self.assertEqual([(type(cb).__name__, args, c) for cb, args, c in L.scheduled],
                         [("TaskStepMethWrapper", (), ctx)] * 2)
        self.assertIsNot(step1, step2)
        L.run_once()  # awaits f: no step scheduled, one wake-up on f
        self.assertEqual(len(L.scheduled), 2)
        self.assertIs(t._fut_waiter, f)
        self.assertFalse(f._taskloom_future_blocking)
        (wakeup, wctx), = f._callbacks
        self.assertEqual(wakeup.__name__, "task_wakeup")
        self.assertIs(wakeup.__self__, t)
        self.assertIs(wctx, ctx)
        f.set_result(3)
        self.assertEqual(L.scheduled[2], (wakeup, (f,), ctx))
        L.run_once()
        self.assertEqual(t.result(), 3)
        self.assertIsNone(t._fut_waiter)

    def test_await_done_future_wakes_at_once(self):
        L = StepLoop(record=True)
        f = L.create_future()

        async def body():
            it = f.__await__()
            it.send(None)  # marks f blocking and yields it; yield it to the task by hand
            f.set_result(9)
            return await yield_(f)

        t = L.create_task(body())
        L.run_once()
        self.assertEqual(L.scheduled[-1][0].__name__, "task_wakeup")
        L.run_once()
        self.assertIsNone(t.result())

    def test_example_chain(self):
        L = StepLoop()

        async def child(f):
            return await f + 1

        async def main():
            f = L.create_future()
            L.call_later(1.0, f.set_result, 41)
            t = L.create_task(child(f), name="c")
            return await t, t.get_name(), L.time(), T.current_task().get_name()

        self.assertEqual(L.run_until_complete(L.create_task(main(), name="m")),
                         (42, "c", 1.0, "m"))

    def test_bad_yields(self):
        L = StepLoop()

        async def probe(make):
            try:
                await yield_(make())
            except RuntimeError as e:
                return re.sub(r" at 0x[0-9a-f]+", "", str(e))

        T_ = "<Task pending name='t'>"
        cases = [
            (T.current_task, f"Task cannot await on itself: {T_}"),
            (lambda: StepLoop().create_future(),
             f"Task {T_} got Future <Future pending> attached to a different loop"),
            (L.create_future,
             f"yield was used instead of yield from in task {T_} with <Future pending>"),
            (plain_gen, "yield was used instead of yield from for generator in task "
                        f"{T_} with <generator object plain_gen>"),
            (lambda: 42, "Task got bad yield: 42"),
            (object, "Task got bad yield: <object object>"),
        ]
        for make, text in cases:
            with self.subTest(text=text):
                self.assertEqual(L.run_until_complete(L.create_task(probe(make), name="t")),
                                 text)

    def test_step_on_done_task_and_wrapper_arguments(self):
        L = StepLoop(record=True)
        t = L.create_task(yield_(None))
        wrapper = L.scheduled[0][0]
        self.assertEqual([n for n in dir(type(wrapper)) if not n.startswith("__")], [])
        self.assertNotIn("__vectorcalloffset__", dir(type(wrapper)))
        call = type(wrapper).__call__  # the slot, besides the vector call
        positional, keyword = "function takes no positional arguments", \
            "function takes no keyword arguments"
        for form, text in [(lambda: wrapper(1), positional), (lambda: wrapper(x=1), keyword),
                           (lambda: wrapper(1, x=1), keyword),
                           (lambda: wrapper(*[1], **{"x": 1}), keyword),
                           (lambda: call(wrapper, 1), positional),
                           (lambda: call(wrapper, x=1), keyword),
                           (lambda: call(wrapper, 1, x=1), keyword)]:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    form()
                self.assertEqual(str(cm.exception), text)
        self.assertFalse(t.done())
        L.run_once()
        L.run_once()
        self.assertTrue(t.done())
        with self.assertRaises(InvalidStateError) as cm:
            wrapper()
        self.assertEqual(str(cm.exception), f"_step(): already done: {t!r} None")
        self.assertEqual(T._current_tasks, {})
        with self.assertRaises(TypeError):
            type(wrapper)()


class OutcomeTest(unittest.TestCase):
    def test_base_exceptions_propagate(self):
        for exc in (KeyboardInterrupt, SystemExit):
            with self.subTest(exc=exc.__name__):
                L = StepLoop(record=True)

                async def boom():
                    raise exc

                t = L.create_task(boom())
                with self.assertRaises(exc):
                    L.run_until_complete(t)
                self.assertTrue(t.done())
                self.assertIs(type(t.exception()), exc)
                self.assertEqual(T._current_tasks, {})

    def test_exception_stays_in_the_task(self):
        L = StepLoop()

        async def fails():
            raise ValueError("v")

        t = L.create_task(fails())
        L.run_once()
        self.assertEqual(L.exceptions, [])
        with self.assertRaisesRegex(ValueError, "^v$"):
            t.result()

    def test_cancellation_through_steps(self):
        L = StepLoop()

        async def catches():
            try:
                await L.create_future()
            except CancelledError as e:
                return "caught", e.args

        # cancel("m") before the first step: thrown into the coroutine before it starts.
        t = L.create_task(catches())
        t.cancel("m")
        with self.assertRaises(CancelledError) as cm:
            L.run_until_complete(t)
        self.assertEqual(cm.exception.args, ("m",))

        # Requested between steps, with no future awaited: thrown in at the next step.
        async def bare_then_catch():
            try:
                await yield_(None)
            except CancelledError as e:
                return "caught", e.args

        t = L.create_task(bare_then_catch())
        L.run_once()
        t.cancel("b")
        self.assertTrue(t._must_cancel)
        self.assertEqual(L.run_until_complete(t), ("caught", ("b",)))

        # Cancelled while waiting: the future is cancelled and its error thrown in.
        t = L.create_task(catches())
        L.run_once()
        waiter = t._fut_waiter
        self.assertTrue(t.cancel("w"))
        self.assertTrue(waiter.cancelled())
        self.assertFalse(t._must_cancel)
        self.assertEqual(L.run_until_complete(t), ("caught", ("w",)))

        # A task that cancels itself and returns: cancelled, with the message.
        async def self_cancel():
            T.current_task().cancel("self")
            return 5

        t = L.create_task(self_cancel())
        with self.assertRaises(CancelledError) as cm:
            L.run_until_complete(t)
        self.assertTrue(t.cancelled())
        self.assertEqual(cm.exception.args, ("self",))

    def test_raised_cancelled_error_handed_out_once(self):
        L = StepLoop()
        raised = CancelledError("x")

        async def raises():
            raise raised

        for retrieve in ("result", "exception", "_make_cancelled_error", "wakeup"):
            with self.subTest(retrieve=retrieve):
                t = L.create_task(raises())
                L.run_once()
                self.assertTrue(t.cancelled())
                self.assertIsNone(t._cancel_message)
                if retrieve == "wakeup":
                    async def waits():
                        try:
                            await t
                        except CancelledError as e:
                            return e
                    first = L.run_until_complete(waits())
                elif retrieve == "_make_cancelled_error":
                    first = t._make_cancelled_error()
                else:
                    with self.assertRaises(CancelledError) as cm:
                        getattr(t, retrieve)()
                    first = cm.exception
                self.assertIs(first, raised)
                with self.assertRaises(CancelledError) as cm:
                    t.result()
                self.assertIsNot(cm.exception, raised)
                self.assertEqual(cm.exception.args, ())

    def test_reinit_from_inside_the_step(self):
        L = StepLoop()

        async def other():
            return "other"

        async def reinit():
            T.current_task().__init__(other(), loop=L)
            gc.collect()
            return "first"

        t = L.create_task(reinit())
        L.run_once()
        self.assertEqual(t.result(), "first")
        L.run_once()  # the second first step finds the task done
        self.assertEqual(len(L.exceptions), 1)
        self.assertIsInstance(L.exceptions[0]["exception"], InvalidStateError)
        self.assertEqual(T._current_tasks, {})
        t.get_coro().close()

    def test_call_soon_failure_reaches_the_loop(self):
        L = FailingLoop(1)

        @types.coroutine
        def bare():
            yield

        t = Task(bare(), loop=L)
        with self.assertRaisesRegex(ZeroDivisionError, "call_soon refused"):
            L.scheduled[0][0]()
        self.assertFalse(t.done())
        self.assertEqual(T._current_tasks, {})
        t._log_destroy_pending = False


class ContextTest(unittest.TestCase):
    def test_steps_run_in_the_task_context(self):
        var = contextvars.ContextVar("var", default="unset")
        L = StepLoop()
        seen = []

        async def body():
            seen.append(var.get())
            var.set("task")
            await yield_(None)
            seen.append(var.get())
            f = L.create_future()
            L.call_soon(f.set_result, None)
            await f
            seen.append(var.get())
            seen.append(T._current_tasks.get(L) is T.current_task())

        var.set("creator")
        t = L.create_task(body())
        var.set("later")
        L.run_until_complete(t)
        self.assertEqual(seen, ["creator", "task", "task", True])
        self.assertEqual(var.get(), "later")
        self.assertEqual(T._current_tasks, {})
        self.assertEqual(t.get_context()[var], "task")


class ForeignFutureTest(unittest.TestCase):
    class Foreign:
        """A future-like object of another implementation."""

        def __init__(self, loop, blocking=True, loop_by="get_loop"):
            self._taskloom_future_blocking = blocking
            self.callbacks = []
            self.value = None
            if loop_by == "get_loop":
                self.get_loop = lambda: loop
            else:
                self._loop = loop

        def add_done_callback(self, fn, *, context):
            self.callbacks.append((fn, context))

        def result(self):
            if isinstance(self.value, BaseException):
                raise self.value
            return self.value

        def cancel(self, msg=None):
            return False

        def __await__(self):
            return (yield self)

    def test_waits_and_resets_the_mark(self):
        for loop_by in ("get_loop", "_loop"):
            with self.subTest(loop_by=loop_by):
                L = StepLoop()
                fut = self.Foreign(L, loop_by=loop_by)

                async def body():
                    return await fut

                t = L.create_task(body())
                L.run_once()
                self.assertIs(fut._taskloom_future_blocking, False)
                self.assertIs(t._fut_waiter, fut)
                (fn, ctx), = fut.callbacks
                self.assertEqual(fn.__name__, "task_wakeup")
                self.assertIs(ctx, t.get_context())
                fut.value = 11
                ctx.run(fn, fut)
                self.assertTrue(t.done())

    def test_wake_up_with_foreign_error(self):
        L = StepLoop()
        fut = self.Foreign(L)

        async def body():
            try:
                await fut
            except KeyError as e:
                return "got", e.args

        t = L.create_task(body())
        L.run_once()
        fut.value = KeyError("k")
        fut.callbacks[0][0](fut)
        self.assertEqual(t.result(), ("got", ("k",)))

    def test_bad_foreign_futures(self):
        L = StepLoop()
        other = StepLoop()

        async def probe(fut):
            try:
                await fut
            except RuntimeError as e:
                return re.sub(r" at 0x[0-9a-f]+", "", str(e))

        Foreign = self.Foreign
        cases = [
            (Foreign(other), "attached to a different loop"),
            (Foreign(L, blocking=False), "yield was used instead of yield from in task"),
            (Foreign(L, blocking=None), "Task got bad yield: "),
        ]
        for fut, text in cases:
            with self.subTest(text=text):
                result = L.run_until_complete(L.create_task(probe(fut), name="t"))
                self.assertIn(text, result)

    def test_failing_foreign_future_reaches_the_loop(self):
        L = StepLoop()

        class NoLoop(self.Foreign):
            def get_loop(self):
                raise KeyError("no loop")

        fut = NoLoop(L)
        fut.get_loop = NoLoop.get_loop.__get__(fut)

        async def body():
            await fut

        t = L.create_task(body())
        L.run_once()
        self.assertIsInstance(L.exceptions[-1]["exception"], KeyError)
        self.assertFalse(t.done())
        t._log_destroy_pending = False
        t.get_coro().close()


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        snippet = (
            "import taskloom\n"
            "from taskloom.loop import StepLoop\n"
            "L = StepLoop()\n"
            "async def one(i):\n"
            "    await taskloom.sleep(0)\n"
            "    return i\n"
            "async def main():\n"
            "    tasks = [L.create_task(one(i)) for i in range(1000)]\n"
            "    return [await t for t in tasks]\n"
            "print(len(L.run_until_complete(main())))\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(out.splitlines(), ["1000", "1000"])


if __name__ == "__main__":
    unittest.main()
