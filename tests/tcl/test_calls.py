"""Calls, scripts, expressions, the error trace and tracing."""
import os
import unittest

import support
from common import app, tcl, tclsh, tclsh_error


class CallTest(unittest.TestCase):
    def test_arguments(self):
        a = app(0)
        self.assertEqual(a.call(("set", "t", "1")), "1")       # one tuple is the arguments
        self.assertEqual(a.call("list", "a", None, "b"), "a")  # None ends them
        self.assertEqual(a.call("set", "w", "a {b"), "a {b")   # no parsing of arguments
        self.assertEqual(a.call("string", "length", "$x [y]"), "6")
        for n in (63, 64, 65, 200):
            with self.subTest(n=n):
                words = [str(i) for i in range(n)]
                self.assertEqual(a.call("list", *words), " ".join(words))

    def test_argument_forms(self):
        a = app(0)

        class Words(tuple):
            pass
        self.assertEqual(a.call(Words(("set", "t", "2"))), "2")  # a tuple subclass is unpacked
        self.assertEqual(a.call(("list",), "x"), "x")            # a tuple among others is a list
        self.assertEqual((a.call(), a.call(())), ("", ""))
        with self.assertRaises(TypeError) as cm:
            a.call("set", "t", "3", level=1)
        self.assertIn("takes no keyword arguments", str(cm.exception))
        self.assertEqual(a.eval("set t"), "2")

    def test_levels(self):
        a = app(0)
        self.assertEqual(a.call("set", "x", 5), "5")
        a.wantobjects(1)
        self.assertEqual(a.call("set", "x", 5), 5)
        self.assertEqual(a.eval("expr 1+1"), "2")   # scripts give str at any level

    def test_global_level(self):
        a = app()
        a.eval("proc p {} {set local 1; return [info level]}")
        self.assertEqual(a.call("p"), 1)
        self.assertEqual(a.eval("info level"), "0")

    def test_tcl_errors_are_tclshs(self):
        a = app()
        for script in ("unset nosuch", "expr {1 +}", "nosuch 1 2", "error {my text}",
                       "string repeat", "set a(1) 1; set a 2"):
            with self.subTest(script=script):
                with self.assertRaises(tcl.TclError) as cm:
                    a.eval(script)
                self.assertEqual(str(cm.exception), tclsh_error(script))
        with self.assertRaises(tcl.TclError) as cm:
            a.call("unset", "nosuch")
        self.assertEqual(str(cm.exception), 'can\'t unset "nosuch": no such variable')


class ScriptTest(unittest.TestCase):
    def test_expressions_match_tclsh(self):
        a = app()
        self.assertEqual(a.exprstring("1+1"), "2")
        self.assertEqual(a.exprlong("2**40"), 1099511627776)
        self.assertEqual(a.exprdouble("1/2"), 0.0)
        self.assertEqual(a.exprdouble("1/2.0"), 0.5)
        r = a.exprboolean("1 < 2")
        self.assertEqual((r, type(r)), (1, int))
        for expr in ("sqrt(2)", "7 % 3 * 1.5", "int(1e10)"):
            with self.subTest(expr=expr):
                self.assertEqual(a.exprstring(expr), tclsh(f"puts [expr {{{expr}}}]").strip())
        with self.assertRaises(tcl.TclError) as cm:
            a.exprlong("abc")
        self.assertEqual(str(cm.exception), tclsh_error("expr {abc}"))

    def test_record_enters_history_only(self):
        a = app()
        self.assertEqual(a.record("set r 1"), "")
        self.assertEqual(a.eval("info exists r"), "0")
        self.assertEqual(a.eval("history event 0"), "set r 1")
        script = "history add {set r 1}\nputs -nonewline [history event]"
        self.assertEqual(a.eval("history event"), tclsh(script))

    def test_evalfile_and_error_info(self):
        a = app()
        with support.temp_dir() as d:
            path = os.path.join(d, "s.tcl")
            with open(path, "w") as f:
                f.write("set fromfile 7\n")
            self.assertEqual(a.evalfile(path), "7")
            self.assertRaises(tcl.TclError, a.evalfile, os.path.join(d, "missing.tcl"))
        self.assertIsNone(a.adderrorinfo("extra"))
        a.eval("catch {error boom}")
        self.assertRaises(TypeError, a.adderrorinfo, 1)

    def test_argument_errors(self):
        a = app()
        for name in ("eval", "evalfile", "record", "adderrorinfo", "exprstring", "exprlong",
                     "exprdouble", "exprboolean"):
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as cm:
                    getattr(a, name)(1)
                self.assertEqual(str(cm.exception), f"{name}() argument must be str, not int")
                self.assertRaises(ValueError, getattr(a, name), "a\0b")


class TraceTest(unittest.TestCase):
    def test_records(self):
        a = app()
        rec = []
        a.settrace(rec.append)
        self.assertEqual(a.gettrace(), rec.append)
        a.eval("set x 2")
        a.call("set", "y", 3)
        a.call(("list", 1))
        a.exprlong("1")
        a.record("set q 1")
        a.eval("set z [list 1]")   # Tcl's own commands are not traced
        self.assertEqual(rec, [("eval", "set x 2"), ("set", "y", 3), ("list", 1),
                               ("expr", "1"), ("history", "add", "set q 1", "exec"),
                               ("eval", "set z [list 1]")])

    def test_raising_tracer_stops_the_operation(self):
        a = app()

        def tracer(record):
            raise KeyError(record)
        a.settrace(tracer)
        with self.assertRaises(KeyError):
            a.eval("set z 1")
        with self.assertRaises(KeyError):
            a.call("set", "z", 1)
        a.settrace(None)
        self.assertEqual(a.eval("info exists z"), "0")
        self.assertIsNone(a.gettrace())
        a.settrace(42)
        self.assertEqual(a.gettrace(), 42)
        self.assertRaises(TypeError, a.eval, "set z 1")
        a.settrace(None)
        self.assertEqual(a.eval("info exists z"), "0")


if __name__ == "__main__":
    unittest.main()
