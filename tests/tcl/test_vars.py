"""Tcl variables: plain and global forms, names, conversion, errors and other threads."""
import threading
import time
import unittest

from common import app, tcl, tclsh_error


class Raising:
    def __str__(self):
        raise KeyError("no text")


class VarTest(unittest.TestCase):
    def test_set_and_get_by_level(self):
        a = app(0)
        a.setvar("x", 5)
        self.assertEqual(a.getvar("x"), "5")
        a.wantobjects(1)
        self.assertEqual(a.getvar("x"), 5)
        self.assertEqual(a.globalgetvar("x"), 5)
        a.globalsetvar("y", (1, "a b"))
        self.assertEqual(a.eval("set y"), "1 {a b}")

    def test_array_elements_and_names(self):
        a = app(0)
        a.setvar("a", "i", 1)
        for n in ("a(i)", b"a(i)"):
            with self.subTest(name=n):
                self.assertEqual(a.getvar(n), "1")
        self.assertEqual(a.getvar("a", "i"), "1")
        a.unsetvar("a", "i")
        self.assertEqual(a.eval("array size a"), "0")
        a.setvar("k v", 3)
        name = app().call("dict", "create", "k", "v")    # a Tcl_Obj: its string names it
        self.assertIsInstance(name, tcl.Tcl_Obj)
        self.assertEqual(a.getvar(name), "3")
        a.setvar("\U0001F600", "\U0001F600")
        self.assertEqual(a.eval("set \U0001F600"), "\U0001F600")
        self.assertEqual(a.getvar("\U0001F600"), "\U0001F600")
        self.assertEqual(a.getvar("\U0001F600".encode()), "\U0001F600")   # the same name
        for raw in (b"\xf0", b"\xf0\x9f", b"\xf0\x9f\x98", b"\xf8\x80\x80\x80", b"\xf0\x80\x80\x80"):
            with self.subTest(raw=raw):   # broken sequences pass as they are
                a.setvar(raw, "v")
                self.assertEqual(a.getvar(raw), "v")

    def test_global_forms_skip_procedure_locals(self):
        a = app(0)
        a.eval("set ::g 1")
        a.createcommand("pycb", lambda: a.globalunsetvar("g"))
        a.eval("proc p {} {set g local; pycb; return $g}")
        self.assertEqual(a.eval("p"), "local")
        self.assertEqual(a.eval("info exists ::g"), "0")
        a.createcommand("seen", lambda: a.getvar("l") + "/" + a.globalgetvar("l"))
        a.eval("set ::l global")
        self.assertEqual(a.eval("proc q {} {set l local; seen}; q"), "local/global")

    def test_errors(self):
        a = app(0)
        a.setvar("sc", 1)
        a.eval("array set arr {k v}")
        cases = [
            (lambda: a.setvar("x"), TypeError, "setvar requires 2 to 3 arguments"),
            (lambda: a.setvar("a", "b", "c", "d"), TypeError, "setvar requires 2 to 3 arguments"),
            (lambda: a.setvar(1, "i", "v"), TypeError, "setvar() argument 1 must be str, not int"),
            (lambda: a.getvar(b"a\0"), ValueError, "embedded null byte"),
            (lambda: a.getvar("a\0"), ValueError, "embedded null character"),
            (lambda: a.getvar(5), TypeError, "must be str, bytes or Tcl_Obj, not int"),
            (lambda: a.getvar(), TypeError, "getvar() takes at least 1 argument (0 given)"),
            (lambda: a.unsetvar(b"x"), TypeError, "unsetvar() argument 1 must be str, not bytes"),
            (lambda: a.unsetvar("nosuch"), tcl.TclError, tclsh_error("unset nosuch")),
            (lambda: a.getvar("nosuch"), tcl.TclError, tclsh_error("set nosuch")),
            (lambda: a.setvar("sc(i)", 1), tcl.TclError, tclsh_error("set sc 1; set sc(i) 1")),
            (lambda: a.setvar("arr", 1), tcl.TclError, tclsh_error("array set arr {}; set arr 1")),
        ]
        for fn, exc, text in cases:
            with self.subTest(text):
                with self.assertRaises(exc) as cm:
                    fn()
                self.assertEqual(str(cm.exception), text)

    def test_failed_value_sets_nothing(self):
        a = app()
        for args in (("bad", Raising()), ("bad", "i", Raising())):
            with self.subTest(args=len(args)):
                self.assertRaises(KeyError, a.setvar, *args)
                self.assertEqual(a.eval("info exists bad"), "0")

    def test_trace_records(self):
        a = app()
        rec = []
        a.settrace(rec.append)
        a.setvar("x", 1)
        a.globalsetvar("a", "i", 2)
        a.getvar("x")
        a.unsetvar("x")
        a.globalunsetvar("a", "i")
        self.assertEqual(rec, [("set", "x", 1), ("uplevel", "#0", "set", "a(i)", 2),
                               ("unset", "x"), ("uplevel", "#0", "unset", "a(i)")])

    def test_other_thread_while_dispatching(self):
        a = app(1)
        a.willdispatch()
        out = []

        def run():
            try:
                a.setvar("t", 7)
                out.append(a.getvar("t"))
                a.unsetvar("nosuch")
            except Exception as e:
                out.append(e)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        deadline = time.monotonic() + 10
        while thread.is_alive() and time.monotonic() < deadline:
            a.dooneevent(tcl.DONT_WAIT)
            time.sleep(0.001)
        self.assertFalse(thread.is_alive())
        self.assertEqual(out[0], 7)
        self.assertIsInstance(out[1], tcl.TclError)
        self.assertEqual(a.eval("set t"), "7")


if __name__ == "__main__":
    unittest.main()
