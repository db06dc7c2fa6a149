"""_interpreters: running scripts and functions in another interpreter, what crosses with
them, and uncaught exceptions as snapshots."""
import threading
import time
import unittest

import support
from common import run

I = support.import_built(unittest.TestCase(), "_interpreters")
M = support.import_built(unittest.TestCase(), "_mailslots")


def takes_arg(a):
    pass


def defines_cell():
    y = 1

    def inner():
        return y
    return inner


def make_closure():
    y = 1
    return lambda: y


def plain():
    global ran
    ran = "plain"


class ExecTest(unittest.TestCase):
    def setUp(self):
        self.i = I.create()
        self.addCleanup(I.destroy, self.i)

    def test_bad_input(self):
        i = self.i
        table = [
            (lambda: I.destroy(0), I.InterpreterError, "cannot destroy the current interpreter"),
            (lambda: I.exec(i), TypeError,
             "_interpreters.exec() missing required argument 'code' (pos 2)"),
            (lambda: I.exec(i, ""), ValueError, "_interpreters.exec(): bad script text (too short)"),
            (lambda: I.run_string(i, ""), ValueError,
             "_interpreters.run_string(): bad script text (too short)"),
            (lambda: I.exec(i, takes_arg), ValueError,
             "_interpreters.exec(): bad func (arguments not supported)"),
            (lambda: I.exec(i, (lambda *a: 0).__code__), ValueError,
             "_interpreters.exec(): bad code object (arguments not supported)"),
            (lambda: I.exec(i, (lambda **k: 0)), ValueError,
             "_interpreters.exec(): bad func (arguments not supported)"),
            (lambda: I.exec(i, defines_cell), ValueError,
             "_interpreters.exec(): bad func (closures not supported)"),
            (lambda: I.exec(i, make_closure()), ValueError,
             "_interpreters.exec(): closures not supported"),
            (lambda: I.run_func(i, takes_arg), ValueError,
             "_interpreters.run_func(): bad func (arguments not supported)"),
            (lambda: I.call(i, make_closure()), ValueError,
             "_interpreters.call(): closures not supported"),
            (lambda: I.exec(i, "pass", shared={"x": []}), I.NotShareableError,
             "[] does not support cross-interpreter data"),
            (lambda: I.exec(i, "pass", shared={"x": 1, "y": ValueError("x")}),
             I.NotShareableError, "ValueError('x') does not support cross-interpreter data"),
            (lambda: I.set___main___attrs(i, {"x": (1, (KeyError("k"),))}), I.NotShareableError,
             "KeyError('k') does not support cross-interpreter data"),
            (lambda: I.is_running(0, restrict=True), I.InterpreterError,
             "cannot check if running for unrecognized interpreter 0"),
            (lambda: I.CrossInterpreterBufferView(), TypeError,
             "cannot create '_interpreters.CrossInterpreterBufferView' instances"),
            (lambda: I.exec(i, "a\0b"), ValueError, "source code string cannot contain null bytes"),
            (lambda: I.exec(i, "pass", shared=None), TypeError, "expected 'shared' to be a dict"),
            (lambda: I.exec(i, "pass", shared=[("a", 1)]), TypeError,
             "expected 'shared' to be a dict"),
            (lambda: I.exec(i, 42), TypeError, "_interpreters.exec() argument 2 must be a string, "
             "a function, or a code object, not int"),
            (lambda: I.exec(i, "".join), TypeError, "_interpreters.exec() argument 2 must be a "
             "string, a function, or a code object, not builtin_function_or_method"),
            (lambda: I.exec(i, ExecTest.setUp.__get__(self)), TypeError,
             "_interpreters.exec() argument 2 must be a string, a function, or a code object, "
             "not method"),
            (lambda: I.exec(i, ExecTest), TypeError, "_interpreters.exec() argument 2 must be a "
             "string, a function, or a code object, not type"),
            (lambda: I.run_func(i, "pass"), TypeError, "_interpreters.run_func() argument 2 must "
             "be a function or a code object, not str"),
            (lambda: I.call(i, plain, None), ValueError, "got unexpected args"),
            (lambda: I.call(i, plain, kwargs={}), ValueError, "got unexpected kwargs"),
            (lambda: I.set___main___attrs(i, {}), ValueError, "arg 2 must be a non-empty mapping"),
            (lambda: I.set___main___attrs(i, 5), TypeError, "object of type 'int' has no len()"),
            (lambda: I.capture_exception(42), TypeError, "expected exception, got 42"),
            (lambda: I.exec(99, "pass"), I.InterpreterNotFoundError,
             "unrecognized interpreter ID 99"),
            (lambda: I.exec(-1, "pass"), ValueError, None),
            (lambda: I.exec("1", "pass"), TypeError, None),
        ]
        for call, exc, text in table:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    call()
                self.assertIs(type(cm.exception), exc)
                if text is not None:
                    self.assertEqual(str(cm.exception), text)

    def test_destroyed_interpreter(self):
        j = I.create()
        I.destroy(j)
        with self.assertRaises(I.InterpreterNotFoundError) as cm:
            I.exec(j, "pass")
        self.assertEqual(str(cm.exception), f"unrecognized interpreter ID {j}")

    def test_busy_interpreter(self):
        t = threading.Thread(target=lambda: I.exec(self.i, "import time; time.sleep(0.5)"))
        t.start()
        time.sleep(0.2)
        try:
            self.assertTrue(I.is_running(self.i))
            for call, text in ((lambda: I.exec(self.i, "pass"), "interpreter already running"),
                               (lambda: I.destroy(self.i), "interpreter running")):
                with self.subTest(text=text):
                    with self.assertRaises(I.InterpreterError) as cm:
                        call()
                    self.assertIs(type(cm.exception), I.InterpreterError)
                    self.assertEqual(str(cm.exception), text)
        finally:
            t.join()
        self.assertFalse(I.is_running(self.i))

    def test_scripts_functions_and_namespace(self):
        i = self.i
        self.assertIsNone(I.exec(i, "a = 1\nb = a + n", shared={"n": 41}))
        s = I.exec(i, "c = b\nraise ValueError(b)")
        self.assertEqual((s.type.__name__, s.msg, s.formatted), ("ValueError", "42",
                                                                 "ValueError: 42"))
        # what ran before the failure stays
        self.assertIsNone(I.exec(i, "assert c == 42 and a == 1"))
        self.assertIsNone(I.run_string(i, "d = c"))
        self.assertIsNone(I.run_func(i, plain))
        self.assertIsNone(I.call(i, plain))
        self.assertIsNone(I.exec(i, plain.__code__))
        self.assertIsNone(I.exec(i, "assert ran == 'plain' and d == 42"))
        self.assertIsNone(I.set___main___attrs(i, {"e": b"xy", "f": None, "g": 2.5}))
        self.assertIsNone(I.set___main___attrs(i, None))
        self.assertIsNone(I.exec(i, "assert (e, f, g) == (b'xy', None, 2.5)"))
        s = I.exec(i, "import sys; raise SystemExit(3)")
        self.assertEqual(s.type.__name__, "SystemExit")
        s = I.run_func(i, lambda: undefined_name)
        self.assertEqual((s.type.__name__, s.msg), ("NameError",
                                                    "name 'undefined_name' is not defined"))

    def test_snapshots_and_shareability(self):
        self.assertIsNone(I.capture_exception())
        self.assertIsNone(I.capture_exception(None))
        s = I.capture_exception(KeyError("x"))
        self.assertEqual((s.type.__name__, s.msg, s.formatted), ("KeyError", "'x'",
                                                                 "KeyError: 'x'"))
        # Shareable exactly when a put of it succeeds: the type alone does not tell.
        table = [(None, True), (True, True), (1, True), (-2**63, True), (2**70, False),
                 (1.5, True), ("s", True), (b"b", True), ((1, "a", (2, b"c")), True),
                 (memoryview(b"m"), True), ((1, [2]), False), ((1, (2, ValueError("y"))), False),
                 (ValueError("x"), False), (object(), False), ([], False), ({}, False),
                 (bytearray(), False), (ExecTest, False)]
        q = M.create(0, 0, 1)
        self.addCleanup(M.destroy, q)
        for obj, expected in table:
            with self.subTest(obj=obj):
                self.assertIs(I.is_shareable(obj), expected)
                try:
                    M.put(q, obj, 0, 1)
                except (I.NotShareableError, OverflowError):
                    self.assertFalse(expected)
                else:
                    self.assertTrue(expected)
                    M.get(q)

    def test_keyboard_interrupt_in_the_target_keeps_the_exit_status(self):
        out = run(self, """
            import _interpreters as I
            def interrupted():
                raise KeyboardInterrupt
            i = I.create()
            print(I.exec(i, '1/0').type.__name__)
            for s in (I.exec(i, 'raise KeyboardInterrupt'), I.run_string(i, 'raise KeyboardInterrupt'),
                      I.exec(i, interrupted), I.exec(i, 'x = (')):
                print(s.type.__name__, s.formatted)
            print('done')
            """)
        self.assertEqual(out.splitlines(), [
            "ZeroDivisionError", "KeyboardInterrupt KeyboardInterrupt: ",
            "KeyboardInterrupt KeyboardInterrupt: ", "KeyboardInterrupt KeyboardInterrupt: ",
            "SyntaxError SyntaxError: '(' was never closed (<string>, line 1)", "done"])


if __name__ == "__main__":
    unittest.main()
