"""_hostprobe's reference-count, identity and weak-reference probes, the NULL placeholders of
the object protocol, built-in calls, and the provokers of the interpreter's misuse checks; the
self-tests of the value-building family run here too, under tracemalloc."""
import unittest

import support
from common import hostprobe as h, run_rows
import inventory

REFCOUNT_SELF_TESTS = [n for n in inventory.REFCOUNT_FUNCTIONS if n.startswith("test_")]
VALUE_SELF_TESTS = [n for n in inventory.VALUE_FUNCTIONS if n.startswith("test_")]

# Runs each self-test once to warm caches, then 300 times more under tracemalloc, and prints
# the name with the traced growth in bytes.
GROWTH = """
import gc, tracemalloc, _hostprobe as h
for name in {names!r}:
    f = getattr(h, name)
    assert f() is None, name
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(300):
        f()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    print(name, grown, flush=True)
"""


class SelfTest(unittest.TestCase):
    def test_self_tests_return_none_in_a_child(self):
        names = REFCOUNT_SELF_TESTS + VALUE_SELF_TESTS
        out = run_rows(self, [(name, f"h.{name}()") for name in names])
        for name in names:
            self.assertEqual(out[name], ("VALUE", "None"), name)

    def test_repeated_runs_hold_no_memory(self):
        names = REFCOUNT_SELF_TESTS + VALUE_SELF_TESTS
        done = support.run_python(GROWTH.format(names=names), timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        grown = dict(line.split() for line in done.stdout.splitlines())
        self.assertEqual(sorted(grown), sorted(names))
        for name, size in grown.items():
            self.assertLess(int(size), 64 * 1024, name)


class ObjectProtocolTest(unittest.TestCase):
    def test_null_placeholders(self):
        self.assertEqual((h.pyobject_repr_from_null(), h.pyobject_str_from_null(),
                          h.pyobject_bytes_from_null()), ("<NULL>", "<NULL>", b"<NULL>"))

    def test_calls(self):
        self.assertEqual(h.pycfunction_call(len, ([1, 2, 3],)), 3)
        self.assertEqual(h.pycfunction_call(sorted, ([3, 1],), {"reverse": True}), [3, 1])
        with self.assertRaises(TypeError):
            h.pycfunction_call(len, [[1, 2, 3]])
        with self.assertRaises(TypeError):
            h.pycfunction_call(len, ([],), [])
        self.assertEqual(h.bad_get(1, 2, list), "1")
        with self.assertRaises(ZeroDivisionError):
            h.bad_get(1, 2, lambda: 1 / 0)

    def test_checks_of_the_interpreter_fire(self):
        # Direct calls: the interpreter checks a built-in's result on its vectorcall path.
        cases = [
            (lambda: h.return_null_without_error(),
             "<built-in function return_null_without_error> returned NULL without setting an "
             "exception", None),
            (lambda: h.return_result_with_error(),
             "<built-in function return_result_with_error> returned a result with an exception "
             "set", (ValueError, "")),
            (lambda: h.getitem_with_error({1: 2}, 1),
             "<built-in function getitem_with_error> returned a result with an exception set",
             (ValueError, "bug")),
        ]
        for call, message, cause in cases:
            with self.subTest(message=message):
                with self.assertRaises(SystemError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)
                got = cm.exception.__cause__
                self.assertEqual(None if got is None else (type(got), str(got)), cause)

    def test_misuse_provokers_refuse_without_the_debug_checks(self):
        if h.get_feature_macros()["Py_REF_DEBUG"]:
            self.skipTest("a reference-debug build fires the check itself")
        for f in (h.negative_refcount, h.decref_freed_object):
            with self.subTest(f=f.__name__), self.assertRaisesRegex(
                    RuntimeError, "^needs a Py_REF_DEBUG build$"):
                f()

    def test_interrupt_inside_a_generator(self):
        done = support.run_python(
            "import _hostprobe as h\n"
            "def g():\n"
            "    yield 1\n"
            "    yield 2\n"
            "it = g(); next(it)\n"
            "try: h.raise_SIGINT_then_send_None(it)\n"
            "except KeyboardInterrupt: print('KeyboardInterrupt')\n"
            "try: h.raise_SIGINT_then_send_None(iter(()))\n"
            "except TypeError: print('TypeError')\n")
        self.assertEqual(done.stdout.split(), ["KeyboardInterrupt", "TypeError"], done.stderr)

    def test_stack_pointer_deepens_through_eval(self):
        # Python-to-Python calls share one C frame; each eval() level adds C frames.
        def through_eval(n):
            if n == 0:
                return h.stack_pointer()
            return eval("through_eval(n - 1)", {"through_eval": through_eval, "n": n})
        shallow, deep = through_eval(0), through_eval(5)
        self.assertIsInstance(shallow, int)
        self.assertLess(deep, shallow)  # the stack grows down on this target


if __name__ == "__main__":
    unittest.main()
