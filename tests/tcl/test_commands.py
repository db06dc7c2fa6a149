"""Python callables as Tcl commands: arguments by level, results, references, deletion and
errors."""
import gc
import sys
import unittest

from common import app, tcl


class CommandTest(unittest.TestCase):
    def test_arguments_and_results(self):
        a = app(1)
        a.createcommand("cb", lambda *args: " ".join(args))
        self.assertEqual(a.eval("cb x y"), "x y")
        a.createcommand("ty", lambda *args: repr(args))
        self.assertEqual(a.call("ty", 1, "a"), "('1', 'a')")
        a.wantobjects(2)
        self.assertEqual(a.call("ty", 1, "a"), "(1, 'a')")
        self.assertEqual(a.call("ty", 1, 2.5, ("x", 3)), "(1, 2.5, ('x', 3))")
        results = [(None, "None"), ((1, 2), "1 2"), (5, "5"), ("a b", "a b"), ([], "")]
        for value, expected in results:
            with self.subTest(value=value):
                a.createcommand("r", lambda: value)
                self.assertEqual(a.eval("r"), expected)
        a.createcommand("r", lambda: (1, 2.5))
        self.assertEqual(a.call("r"), (1, 2.5))

    def test_references(self):
        a = app()
        before = sys.getrefcount(a)

        def f():
            return 1
        a.createcommand("c1", f)
        a.createcommand("c2", f)
        self.assertEqual(sys.getrefcount(a) - before, 2)
        a.deletecommand("c1")
        a.eval("rename c2 {}")
        self.assertEqual(sys.getrefcount(a), before)

    def test_replacing_a_command_drops_the_first_callable(self):
        a = app()

        class F:
            def __call__(self):
                return "first"
        first = F()
        a.createcommand("c", first)
        count = sys.getrefcount(first)
        a.createcommand("c", lambda: "second")
        self.assertEqual(sys.getrefcount(first), count - 1)
        self.assertEqual(a.eval("c"), "second")

    def test_raising_command(self):
        a = app()
        a.createcommand("boom", lambda: 1 / 0)
        with self.assertRaises(tcl.TclError) as cm:
            a.eval("boom")
        self.assertEqual(str(cm.exception), "")
        self.assertEqual(a.eval("catch boom"), "1")
        # The exception waited; mainloop (no Tk: it returns at once) raises it, once.
        self.assertRaises(ZeroDivisionError, a.mainloop)
        self.assertIsNone(a.mainloop())

    def test_bad_input(self):
        a = app()
        cases = [
            (lambda: a.createcommand("c", 42), TypeError, "command not callable"),
            (lambda: a.createcommand(1, len), TypeError,
             "createcommand() argument 1 must be str, not int"),
            (lambda: a.createcommand("a\0", len), ValueError, "embedded null character"),
            (lambda: a.createcommand("c"), TypeError,
             "createcommand expected 2 arguments, got 1"),
            (lambda: a.deletecommand("nosuch"), tcl.TclError, "can't delete Tcl command"),
            (lambda: a.deletecommand(1), TypeError, "deletecommand() argument must be str, not int"),
        ]
        for fn, exc, text in cases:
            with self.subTest(text):
                with self.assertRaises(exc) as cm:
                    fn()
                self.assertEqual(str(cm.exception), text)
        self.assertEqual(a.eval("info commands c"), "")
        a.createcommand("once", len)
        a.deletecommand("once")
        self.assertRaises(tcl.TclError, a.deletecommand, "once")

    def test_trace_records(self):
        a = app()
        rec = []
        a.settrace(rec.append)
        a.createcommand("c", len)
        a.deletecommand("c")
        self.assertEqual(rec, [("proc", "c", (), len), ("rename", "c", "")])

    def test_last_reference_goes_inside_its_own_command(self):
        a = app()

        def make():
            b = app()
            b.createcommand("gone", lambda: b.deletecommand("gone"))
            b.eval("after 0 gone")
        make()
        gc.collect()
        for _ in range(20):
            a.dooneevent(tcl.DONT_WAIT)

    def test_interpreter_lives_while_commands_exist(self):
        a = app()
        a.createcommand("keep", lambda: "alive")
        ref = a.call
        del a
        gc.collect()
        self.assertEqual(ref("keep"), "alive")


class RepeatTest(unittest.TestCase):
    def test_main_paths_leak_nothing(self):
        a = app(2)

        def once():
            a.createcommand("cb", lambda *args: args)
            a.eval("cb 1 x {a b}")
            a.setvar("v", ("x", 1.5))
            a.getvar("v")
            a.splitlist("a {b c} d")
            a.call("dict", "create", "k", 2**70)
            try:
                a.eval("cb [error no]")
            except tcl.TclError:
                pass
            a.deletecommand("cb")
            a.createtimerhandler(0, lambda: None)
            a.dooneevent(tcl.DONT_WAIT)
        for _ in range(50):
            once()
        gc.collect()
        blocks = sys.getallocatedblocks()
        for _ in range(500):
            once()
        gc.collect()
        self.assertLess(sys.getallocatedblocks() - blocks, 50)


if __name__ == "__main__":
    unittest.main()
