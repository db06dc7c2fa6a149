"""The taskloom package's step loop: FIFO rounds on a virtual clock, the running loop during a
round, errors to the exception handler, run_until_complete and sleep."""
import contextvars
import unittest

import taskloom
from common import StepLoop, _taskloom as T


class StepLoopTest(unittest.TestCase):
    def test_rounds_and_virtual_clock(self):
        L = StepLoop(record=True)
        order = []
        L.call_later(2.0, order.append, "late")
        L.call_at(1.0, order.append, "timer")
        L.call_soon(order.append, "a")
        L.call_soon(lambda: L.call_soon(order.append, "next round"))
        L.run_once()
        self.assertEqual((order, L.time()), (["a"], 0.0))
        L.run_once()
        self.assertEqual(order, ["a", "next round"])
        L.run_once()  # nothing ready: the clock jumps to the first timer only
        self.assertEqual((order[-1], L.time()), ("timer", 1.0))
        L.call_later(0.5, order.append, "half")
        L.run_once()
        self.assertEqual((order[-1], L.time()), ("half", 1.5))
        L.run_once()
        self.assertEqual((order[-1], L.time()), ("late", 2.0))
        self.assertEqual([args for _, args, _ in L.scheduled], [("a",), (), ("next round",)])

    def test_running_loop_and_contexts(self):
        L = StepLoop()
        var = contextvars.ContextVar("v", default=0)
        seen = []
        ctx = contextvars.copy_context()
        ctx.run(var.set, 5)
        L.call_soon(lambda: seen.append((T.get_running_loop() is L, L.is_running(), var.get())),
                    context=ctx)
        L.call_soon(lambda: (var.set(9), seen.append(var.get())))
        L.call_soon(lambda: seen.append(var.get()))
        self.assertFalse(L.is_running())
        L.run_once()
        self.assertEqual(seen, [(True, True, 5), 9, 0])
        self.assertIsNone(T._get_running_loop())

    def test_errors(self):
        L = StepLoop()
        L.call_soon(lambda: 1 / 0)
        handle = L.call_soon(lambda: 1 / 0)
        handle.cancel()
        L.run_once()
        (ctx,), = [L.exceptions]
        self.assertIsInstance(ctx["exception"], ZeroDivisionError)
        L.call_soon(lambda: (_ for _ in ()).throw(KeyboardInterrupt))
        with self.assertRaises(KeyboardInterrupt):
            L.run_once()
        self.assertIsNone(T._get_running_loop())
        with self.assertRaises(RuntimeError):
            L.run_forever()  # nothing left to run: no hang

    def test_run_until_complete_and_sleep(self):
        L = StepLoop()

        async def nap():
            before = L.time()
            value = await taskloom.sleep(3, "woke")
            await taskloom.sleep(0)
            return value, L.time() - before

        self.assertEqual(L.run_until_complete(nap()), ("woke", 3.0))
        f = L.create_future()
        L.call_soon(f.set_result, 4)
        self.assertEqual(L.run_until_complete(f), 4)
        g = L.create_future()
        L.call_soon(g.set_exception, KeyError("k"))
        with self.assertRaises(KeyError):
            L.run_until_complete(g)
        with self.assertRaises(RuntimeError):
            L.run_until_complete(L.create_future())  # never completes

    def test_exports(self):
        for name in taskloom.__all__:
            self.assertTrue(hasattr(taskloom, name), name)
        self.assertIs(taskloom.Task, T.Task)
        self.assertTrue(issubclass(taskloom.CancelledError, BaseException))
        self.assertFalse(issubclass(taskloom.CancelledError, Exception))


if __name__ == "__main__":
    unittest.main()
