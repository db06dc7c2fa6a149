"""The running loop of each thread, the task registries and the module functions on them."""
import threading
import unittest
import weakref

import support
from common import StepLoop, _taskloom as T

SIGNATURES = {
    "current_task": "($module, /, loop=None)",
    "get_event_loop": "($module, /)",
    "get_running_loop": "($module, /)",
    "_get_running_loop": "($module, /)",
    "_set_running_loop": "($module, loop, /)",
    "_register_task": "($module, /, task)",
    "_register_eager_task": "($module, /, task)",
    "_unregister_task": "($module, /, task)",
    "_unregister_eager_task": "($module, /, task)",
    "_enter_task": "($module, /, loop, task)",
    "_leave_task": "($module, /, loop, task)",
    "_swap_current_task": "($module, /, loop, task)",
}


class Unhashable:
    __hash__ = None


class RunningLoopTest(unittest.TestCase):
    def tearDown(self):
        T._set_running_loop(None)

    def test_set_get_and_clear(self):
        self.assertIsNone(T._get_running_loop())
        with self.assertRaisesRegex(RuntimeError, "^no running event loop$"):
            T.get_running_loop()
        with self.assertRaisesRegex(RuntimeError, "^no running event loop$"):
            T.current_task()
        for loop in (StepLoop(), 42, "any object"):
            T._set_running_loop(loop)
            self.assertIs(T._get_running_loop(), loop)
            self.assertIs(T.get_running_loop(), loop)
            self.assertIs(T.get_event_loop(), loop)
        T._set_running_loop(None)
        self.assertIsNone(T._get_running_loop())

    def test_old_loop_released(self):
        loop = StepLoop()
        ref = weakref.ref(loop)
        T._set_running_loop(loop)
        del loop
        self.assertIsNotNone(ref())
        T._set_running_loop(None)
        self.assertIsNone(ref())

    def test_per_thread(self):
        loop = StepLoop()
        T._set_running_loop(loop)
        seen = []

        def other():
            seen.append(T._get_running_loop())
            mine = StepLoop()
            T._set_running_loop(mine)
            seen.append(T._get_running_loop() is mine)
            T._set_running_loop(None)
            # Without a running loop, the policy's loop of this thread.
            seen.append(T.get_event_loop() is T.get_event_loop())
            seen.append(T.get_event_loop() is not loop)

        t = threading.Thread(target=other)
        t.start()
        t.join()
        self.assertEqual(seen, [None, True, True, True])
        self.assertIs(T._get_running_loop(), loop)

    def test_policy_loop(self):
        import taskloom.events
        first = T.get_event_loop()
        self.assertIsInstance(first, StepLoop)
        self.assertIs(first, taskloom.events.get_event_loop_policy().get_event_loop())

        class Policy:
            def get_event_loop(self):
                raise KeyError("policy refused")

        saved = taskloom.events.get_event_loop_policy()
        taskloom.events.set_event_loop_policy(Policy())
        try:
            with self.assertRaises(KeyError):
                T.get_event_loop()
        finally:
            taskloom.events.set_event_loop_policy(saved)

    def test_set_running_loop_arguments(self):
        for args in ((), (1, 2)):
            with self.assertRaises(TypeError):
                T._set_running_loop(*args)
        with self.assertRaises(TypeError):
            T._set_running_loop(loop=None)


class CurrentTaskTest(unittest.TestCase):
    def setUp(self):
        T._current_tasks.clear()
        self.loop = StepLoop()

    tearDown = setUp

    def test_enter_leave_swap(self):
        L = self.loop
        self.assertIsNone(T.current_task(L))
        self.assertIsNone(T._swap_current_task(L, None))
        self.assertEqual(T._current_tasks, {})
        T._enter_task(L, "t1")
        self.assertEqual(T.current_task(L), "t1")
        self.assertEqual(T.current_task(loop=L), "t1")
        self.assertEqual(T._swap_current_task(L, "t2"), "t1")
        self.assertEqual(T._current_tasks, {L: "t2"})
        self.assertEqual(T._swap_current_task(L, None), "t2")
        self.assertEqual(T._current_tasks, {})
        self.assertIsNone(T._swap_current_task(L, "t3"))
        self.assertIsNone(T._leave_task(L, "t3"))
        self.assertEqual(T._current_tasks, {})
        T._set_running_loop(L)
        try:
            T._enter_task(L, "t4")
            self.assertEqual(T.current_task(), "t4")
            T._leave_task(loop=L, task="t4")
        finally:
            T._set_running_loop(None)

    def test_errors_leave_registry_unchanged(self):
        L = self.loop
        T._enter_task(L, "t")
        cases = [
            (lambda: T._enter_task(L, "t"),
             "Cannot enter into task 't' while another task 't' is being executed."),
            (lambda: T._enter_task(L, "u"),
             "Cannot enter into task 'u' while another task 't' is being executed."),
            (lambda: T._leave_task(L, "u"),
             "Leaving task 'u' does not match the current task 't'."),
            (lambda: T._leave_task(StepLoop(), "u"),
             "Leaving task 'u' does not match the current task None."),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)
                self.assertEqual(T._current_tasks, {L: "t"})

    def test_identity_not_equality(self):
        class Same(str):
            def __eq__(self, other):
                return True
            __hash__ = str.__hash__

        L = self.loop
        T._enter_task(L, "t")
        with self.assertRaises(RuntimeError):
            T._leave_task(L, Same("t"))
        self.assertEqual(T._current_tasks, {L: "t"})

    def test_unhashable_loop(self):
        T._enter_task(self.loop, "t")  # an empty dict pops without hashing
        for call in (lambda: T.current_task(Unhashable()),
                     lambda: T._enter_task(Unhashable(), "t"),
                     lambda: T._leave_task(Unhashable(), "t"),
                     lambda: T._swap_current_task(Unhashable(), "t"),
                     lambda: T._swap_current_task(Unhashable(), None)):
            with self.assertRaisesRegex(TypeError, "unhashable"):
                call()

    def test_loop_eq_mutating_registry(self):
        # A loop whose __eq__ empties the dict in the middle of a look-up.
        class Sneaky:
            def __hash__(self):
                return 1

            def __eq__(self, other):
                T._current_tasks.clear()
                return False

        a, b = Sneaky(), Sneaky()
        T._enter_task(a, "t")
        for call in (lambda: T.current_task(b), lambda: T._swap_current_task(b, "u"),
                     lambda: T._enter_task(b, "u")):
            call()
            T._current_tasks.clear()
            T._enter_task(a, "t")
        with self.assertRaises(RuntimeError):
            T._leave_task(b, "t")


class RegistryTest(unittest.TestCase):
    def test_module_attributes_are_the_registries(self):
        class Task:
            pass

        t = Task()
        self.assertIsInstance(T._scheduled_tasks, weakref.WeakSet)
        self.assertIsInstance(T._eager_tasks, set)
        self.assertIsInstance(T._current_tasks, dict)
        self.assertIsNone(T._register_task(t))
        self.assertIn(t, T._scheduled_tasks)
        self.assertIsNone(T._register_eager_task(task=t))
        self.assertIn(t, T._eager_tasks)
        self.assertIsNone(T._unregister_task(t))
        self.assertIsNone(T._unregister_task(t))
        self.assertNotIn(t, T._scheduled_tasks)
        self.assertIsNone(T._unregister_eager_task(t))
        self.assertIsNone(T._unregister_eager_task(t))
        self.assertNotIn(t, T._eager_tasks)
        # The weak set forgets a registered task that dies.
        T._register_task(t)
        del t
        self.assertEqual(len(T._scheduled_tasks), 0)

    def test_unhashable_task(self):
        for call in (T._register_task, T._register_eager_task, T._unregister_task,
                     T._unregister_eager_task):
            with self.assertRaises(TypeError):
                call([])

    def test_signatures(self):
        for name, text in SIGNATURES.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(T, name).__text_signature__, text)
        self.assertEqual(T.__doc__, "Accelerator module for taskloom")
        self.assertTrue(hasattr(T, "Future") and not hasattr(T, "FutureIter"))


class ImportTest(unittest.TestCase):
    def test_either_import_order(self):
        for first, second in (("taskloom", "_taskloom"), ("_taskloom", "taskloom")):
            code = (f"import {first}, {second}, taskloom, _taskloom\n"
                    "L = taskloom.StepLoop(); f = L.create_future(); f.set_result(1)\n"
                    "print(type(f) is _taskloom.Future is taskloom.Future, f.result(),\n"
                    "      _taskloom._current_tasks == {}, repr(f))\n")
            with self.subTest(first=first):
                done = support.run_python(code)
                self.assertEqual(done.stderr, "")
                self.assertEqual(done.stdout, "True 1 True <Future finished result=1>\n")

    def test_subinterpreters(self):
        snippet = (
            "import _taskloom as T, contextvars\n"
            "from taskloom.loop import StepLoop\n"
            "L = StepLoop(record=True); f = L.create_future(); seen = []\n"
            "ctx = contextvars.copy_context()\n"
            "f.add_done_callback(lambda x: seen.append(x is f))\n"
            "f.add_done_callback(seen.append, context=ctx)\n"
            "f.set_result(5); print(seen, len(L.scheduled), L.scheduled[1][2] is ctx)\n"
            "L.run_once(); print(seen[0], seen[1] is f, f.result(), f._callbacks, f._state,\n"
            "                    repr(f))\n"
            "g = L.create_future(); it = iter(g)\n"
            "print(next(it) is g, g._taskloom_future_blocking); g.set_result(7)\n"
            "try: next(it)\n"
            "except StopIteration as e: print(e.value)\n")
        out = support.run_subinterpreters(snippet, threads=2)
        lines = ["[] 2 True", "True True 5 None FINISHED <Future finished result=5>",
                 "True True", "7"]
        self.assertEqual(sorted(out.splitlines()), sorted(lines * 2))


if __name__ == "__main__":
    unittest.main()
