"""Task: construction, names, contexts, cancellation requests, eager start and the report of a
task destroyed while pending."""
import collections.abc
import contextvars
import gc
import io
import types
import unittest

import support
from common import CancelledError, Future, InvalidStateError, StepLoop, _taskloom as T

Task = T.Task


async def quick(value=7):
    return value


async def forever(loop):
    await loop.create_future()


class CoroLike(collections.abc.Coroutine):
    """Not a native coroutine, but one by the package's test."""

    def send(self, value):
        raise StopIteration(value)

    def throw(self, *args):
        raise args[0]

    def close(self):
        pass

    def __await__(self):
        return iter(())


class ConstructionTest(unittest.TestCase):
    def test_first_step_scheduled_and_registered(self):
        L = StepLoop(record=True)
        coro = quick()
        t = Task(coro, loop=L)
        (wrapper, args, ctx), = L.scheduled
        self.assertEqual(type(wrapper).__name__, "TaskStepMethWrapper")
        self.assertIs(wrapper.__self__, t)
        self.assertEqual(args, ())
        self.assertIsInstance(ctx, contextvars.Context)
        self.assertIs(ctx, t.get_context())
        self.assertIn(t, T._scheduled_tasks)
        self.assertIs(t.get_coro(), coro)
        self.assertIs(t._coro, coro)
        self.assertIs(t.get_loop(), L)
        self.assertIsNone(t._fut_waiter)
        self.assertTrue(t._log_destroy_pending)
        self.assertEqual(repr(t)[:18], "<Task pending name")
        L.run_once()
        self.assertEqual(t.result(), 7)
        self.assertEqual(repr(t), f"<Task finished name={t.get_name()!r} result=7>")

    def test_given_context(self):
        L = StepLoop(record=True)
        ctx = contextvars.copy_context()
        t = Task(quick(), loop=L, context=ctx)
        self.assertIs(t.get_context(), ctx)
        self.assertIs(L.scheduled[0][2], ctx)

    def test_coroutine_check(self):
        L = StepLoop()
        for coro in (42, quick, None, iter([]), "coro"):
            with self.subTest(coro=coro):
                with self.assertRaises(TypeError) as cm:
                    Task(coro, loop=L)
                self.assertEqual(str(cm.exception), f"a coroutine was expected, got {coro!r}")
        gc.collect()
        self.assertEqual(L.exceptions, [])  # the half-built tasks do not report themselves
        gen = (x for x in [1])
        for accepted in (CoroLike(), CoroLike(), gen):
            t = Task(accepted, loop=L)
            L.run_once()
            L.run_once()  # the generator gets its bad yield thrown in
            self.assertTrue(t.done())
        self.assertIs(type(t.exception()), RuntimeError)

    def test_names(self):
        code = ("import _taskloom as T\n"
                "from taskloom.loop import StepLoop\n"
                "L = StepLoop()\n"
                "async def c(): pass\n"
                "a, b = T.Task(c(), loop=L), T.Task(c(), loop=L)\n"
                "n = T.Task(c(), loop=L, name='n')\n"
                "d = T.Task(c(), loop=L)\n"
                "print(d.get_name(), b.get_name(), a.get_name(), n.get_name())\n"
                "L.run_once()\n")
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout, "Task-3 Task-2 Task-1 n\n")
        L = StepLoop()
        t = Task(quick(), loop=L, name=5)
        self.assertEqual(t.get_name(), "5")
        self.assertIsNone(t.set_name(7))
        self.assertEqual(t.get_name(), "7")

        class Bad:
            def __str__(self):
                raise KeyError("no name")

        with self.assertRaises(KeyError):
            t.set_name(Bad())
        self.assertEqual(t.get_name(), "7")
        with self.assertRaises(KeyError):
            Task(quick(), loop=L, name=Bad())
        L.run_once()

    def test_uninitialised(self):
        t = Task.__new__(Task)
        self.assertIsNone(t.get_context())
        self.assertIsNone(t.get_coro())
        self.assertIsNone(t.get_name())
        self.assertFalse(t.done())
        with self.assertRaisesRegex(RuntimeError, "^Future object is not initialized.$"):
            t.get_loop()
        self.assertEqual(t.cancelling(), 0)
        del t
        gc.collect()

    def test_refused_operations(self):
        t = Task(quick(), loop=StepLoop())
        for name in ("set_result", "set_exception"):
            with self.assertRaises(RuntimeError) as cm:
                getattr(t, name)(1)
            self.assertEqual(str(cm.exception), f"Task does not support {name} operation")
        with self.assertRaises(TypeError):
            t.set_result()
        with self.assertRaisesRegex(AttributeError, "^cannot delete attribute$"):
            del t._log_destroy_pending
        with self.assertRaises(AttributeError):
            t._must_cancel = True
        t.get_loop().run_once()

    def test_type(self):
        self.assertTrue(issubclass(Task, Future))
        self.assertEqual(Task.__text_signature__,
                         "(coro, *, loop=None, name=None, context=None, eager_start=False)")
        self.assertEqual(Task[int].__args__, (int,))
        self.assertIs(Task.get_loop, Future.get_loop)

    def test_stack(self):
        L = StepLoop()

        async def nested():
            await L.create_future()

        t = Task(nested(), loop=L)
        L.run_once()
        frames = t.get_stack()
        self.assertEqual([f.f_code.co_name for f in frames], ["nested"])
        self.assertEqual(t.get_stack(limit=0), [])
        out = io.StringIO()
        self.assertIsNone(t.print_stack(file=out))
        self.assertIn("Stack for", out.getvalue())
        self.assertIn("nested", out.getvalue())
        t._log_destroy_pending = False


class ConstructorCallTest(unittest.TestCase):
    """Calling Future or Task builds the object by vector call; __new__ then __init__ is the
    other path to the same object, and subclasses take it.  Both must agree on every form."""

    def outcome(self, build):
        L = StepLoop(record=True)
        ctx = contextvars.copy_context()
        args, kwargs = build(L, ctx)
        try:
            obj = self.cls(*args, **kwargs)
        except Exception as e:
            direct = (type(e), str(e))
        else:
            direct = self.state(obj, L, ctx)
        obj = self.cls.__new__(self.cls)
        try:
            self.cls.__init__(obj, *args, **kwargs)
        except Exception as e:
            two_step = (type(e), str(e))
        else:
            two_step = self.state(obj, L, ctx)
        while L._ready:
            L.run_once()
        return direct, two_step

    def state(self, obj, loop, ctx):
        self.assertIs(type(obj), self.cls)
        self.assertIs(obj.get_loop(), loop)
        if self.cls is Future:
            return "pending future"
        name = obj.get_name()
        context = "given" if obj.get_context() is ctx else type(obj.get_context()).__name__
        return ("Task-N" if name.startswith("Task-") else name), context, obj in T._scheduled_tasks

    def test_both_paths_agree(self):
        forms = {
            Future: [
                lambda L, c: ((), {"loop": L}),
                lambda L, c: ((L,), {}),
                lambda L, c: ((), {"lop": L}),
                lambda L, c: ((), {"loop": L, "name": "x"}),
            ],
            Task: [
                lambda L, c: ((quick(),), {"loop": L}),
                lambda L, c: ((quick(),), {"loop": L, "name": "n", "context": c}),
                lambda L, c: ((quick(),), {"context": c, "loop": L, "name": "n"}),
                lambda L, c: ((), {"coro": quick(), "loop": L}),
                lambda L, c: ((quick(),), {"loop": L, "eager_start": False, "name": 3}),
                lambda L, c: ((), {"loop": L}),
                lambda L, c: ((quick(), L), {}),
                lambda L, c: ((quick(),), {"loop": L, "coro": 1}),
                lambda L, c: ((quick(),), {"loop": L, "nme": "x"}),
                lambda L, c: ((42,), {"loop": L}),
            ],
        }
        for cls, builds in forms.items():
            self.cls = cls
            for i, build in enumerate(builds):
                with self.subTest(cls=cls.__name__, form=i):
                    direct, two_step = self.outcome(build)
                    self.assertEqual(direct, two_step)
        gc.collect()

    def test_subclasses_keep_their_init(self):
        calls = []

        class Mine(Task):
            def __init__(self, coro, *, loop, tag):
                calls.append(tag)
                super().__init__(coro, loop=loop)

        class Plain(Future):
            pass

        L = StepLoop()
        t = Mine(quick(), loop=L, tag="t")
        self.assertEqual((type(t), calls), (Mine, ["t"]))
        with self.assertRaises(TypeError):
            Mine(quick(), loop=L)
        f = Plain(loop=L)
        self.assertIs(type(f), Plain)
        self.assertIs(f.get_loop(), L)
        L.run_once()
        self.assertEqual(t.result(), 7)
        gc.collect()


class CancelRequestTest(unittest.TestCase):
    def test_counting(self):
        L = StepLoop()
        t = Task(forever(L), loop=L)
        self.assertTrue(t.cancel())
        self.assertTrue(t.cancel())
        self.assertEqual((t.cancelling(), t._must_cancel), (2, True))
        self.assertEqual((t.uncancel(), t._must_cancel), (1, True))
        self.assertEqual((t.uncancel(), t._must_cancel), (0, False))
        self.assertEqual(t.uncancel(), 0)
        self.assertTrue(t.cancel("why"))
        self.assertEqual(t._cancel_message, "why")
        L.run_once()
        self.assertTrue(t.cancelled())
        self.assertFalse(t.cancel())
        self.assertEqual(t.cancelling(), 1)
        with self.assertRaises(CancelledError) as cm:
            t.result()
        self.assertEqual(cm.exception.args, ("why",))

    def test_forwarded_to_the_awaited_future(self):
        class Waiter:
            """A future-like object whose cancel() answers from a script."""
            _taskloom_future_blocking = True

            def __init__(self, loop, answer):
                self.loop, self.answer, self.cancels = loop, answer, []

            def get_loop(self):
                return self.loop

            def add_done_callback(self, fn, *, context):
                self.callback = fn

            def cancel(self, *args):
                self.cancels.append(args)
                if isinstance(self.answer, BaseException):
                    raise self.answer
                return self.answer

            def __await__(self):
                yield self

        for answer, must_cancel in ((True, False), (False, True), (0, True)):
            with self.subTest(answer=answer):
                L = StepLoop()
                w = Waiter(L, answer)

                async def wait():
                    await w

                t = Task(wait(), loop=L)
                L.run_once()
                self.assertIs(t._fut_waiter, w)
                self.assertTrue(t.cancel("m"))
                self.assertEqual(w.cancels, [("m",)])
                self.assertEqual((t.cancelling(), t._must_cancel), (1, must_cancel))
                t._log_destroy_pending = False
        L = StepLoop()
        w = Waiter(L, KeyError("cancel refused"))

        async def wait():
            await w

        t = Task(wait(), loop=L)
        L.run_once()
        with self.assertRaises(KeyError):
            t.cancel()
        self.assertEqual(t.cancelling(), 1)
        t._log_destroy_pending = False


class EagerStartTest(unittest.TestCase):
    def run_in_task(self, L, body):
        async def outer():
            return body()
        return L.run_until_complete(outer())

    def test_done_at_once(self):
        L = StepLoop(record=True)

        def body():
            me = T.current_task()
            t = Task(quick(), loop=L, eager_start=True)
            return (t.done(), t.result(), t in T._scheduled_tasks, t.get_coro(),
                    T.current_task() is me, set(T._eager_tasks))

        self.assertEqual(self.run_in_task(L, body), (True, 7, False, None, True, set()))

    def test_suspended(self):
        L = StepLoop()

        async def seen():
            return T.current_task(), set(T._eager_tasks)

        def body():
            t = Task(forever(L), loop=L, eager_start=True)
            first = Task(seen(), loop=L, eager_start=True)
            return (t.done(), t in T._scheduled_tasks, t in T._eager_tasks,
                    first.result() == (first, {first}), isinstance(t._fut_waiter, Future))

        self.assertEqual(self.run_in_task(L, body), (False, True, False, True, True))

    def test_not_running_loop(self):
        class Loop(StepLoop):
            def is_running(self):
                return 1

        L = Loop(record=True)
        t = Task(quick(), loop=L, eager_start=True)
        self.assertFalse(t.done())
        self.assertEqual(len(L.scheduled), 1)
        L.run_once()
        self.assertEqual(t.result(), 7)
        coro = quick()
        with self.assertRaisesRegex(AttributeError,
                                    "^'NoneType' object has no attribute 'is_running'$"):
            Task(coro, eager_start=True)
        coro.close()

    def test_failed_eager_start(self):
        L = StepLoop()

        def body():
            me = T.current_task()
            coro = quick()
            try:
                Task(coro, loop=L, context=5, eager_start=True)
            except TypeError as e:
                text = str(e)
            coro.close()
            return text, T.current_task() is me, set(T._eager_tasks)

        self.assertEqual(self.run_in_task(L, body),
                         ("an instance of Context was expected", True, set()))
        gc.collect()
        self.assertEqual(L.exceptions, [])  # the task that never ran is not reported

    def test_eager_step_failure(self):
        # The first step's own failure (here the loop refuses to schedule the next step after
        # a bare yield) leaves the task registered and raises from the constructor.
        class Refusing(StepLoop):
            refuse = False

            def call_soon(self, *args, **kwargs):
                if self.refuse:
                    raise ZeroDivisionError("refused")
                return super().call_soon(*args, **kwargs)

        L = Refusing()

        @types.coroutine
        def bare():
            yield

        async def body_coro():
            me = T.current_task()
            L.refuse = True
            try:
                Task(bare(), loop=L, eager_start=True)
            except ZeroDivisionError:
                failed = True
            L.refuse = False
            return failed, T.current_task() is me, set(T._eager_tasks)

        self.assertEqual(L.run_until_complete(body_coro()), (True, True, set()))


class DestroyedPendingTest(unittest.TestCase):
    def test_report(self):
        L = StepLoop()
        L.set_debug(True)
        t = Task(forever(L), loop=L)
        L.run_once()
        del t
        gc.collect()
        ctx = L.exceptions[-1]
        self.assertEqual(ctx["message"], "Task was destroyed but it is pending!")
        self.assertEqual(sorted(ctx), ["message", "source_traceback", "task"])

    def test_failed_second_init_leaves_no_loop(self):
        import taskloom.events

        class Refusing:
            def get_event_loop(self):
                raise KeyError("no loop")

        L = StepLoop()
        t = Task(forever(L), loop=L)
        L.run_once()
        saved = taskloom.events.get_event_loop_policy()
        taskloom.events.set_event_loop_policy(Refusing())
        try:
            coro = quick()
            with self.assertRaises(KeyError):
                t.__init__(coro)
            coro.close()
        finally:
            taskloom.events.set_event_loop_policy(saved)
        self.assertIsNone(t._loop)
        del t  # pending, but with no loop to tell
        gc.collect()
        self.assertEqual(L.exceptions, [])

    def test_suppressed_and_unretrieved(self):
        L = StepLoop()
        t = Task(forever(L), loop=L)
        L.run_once()
        t._log_destroy_pending = False
        del t
        gc.collect()
        self.assertEqual(L.exceptions, [])

        async def fails():
            raise ValueError("lost")

        t = Task(fails(), loop=L)
        L.run_once()
        del t
        gc.collect()
        self.assertEqual([c["message"] for c in L.exceptions],
                         ["Task exception was never retrieved"])


class CoroutineCacheTest(unittest.TestCase):
    def test_many_coroutine_types(self):
        # Past the cache's bound, other types still pass through the package's check.
        L = StepLoop()
        classes = [type(f"C{i}", (CoroLike,), {}) for i in range(110)]
        tasks = [Task(cls(), loop=L) for cls in classes]
        L.run_once()
        self.assertTrue(all(t.done() for t in tasks))


if __name__ == "__main__":
    unittest.main()
