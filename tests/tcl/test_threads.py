"""The apartment rule, calls handed over to the interpreter's thread, and the deletion of an
interpreter whose last reference goes on another thread."""
import os
import threading
import time
import unittest

import support
from common import app, in_thread, tcl

APARTMENT = "Calling Tcl from different apartment"


class ApartmentTest(unittest.TestCase):
    def test_script_methods_refuse_other_threads(self):
        a = app()
        for name in ("eval", "evalfile", "record", "adderrorinfo", "exprstring", "exprlong",
                     "exprdouble", "exprboolean"):
            with self.subTest(name=name):
                kind, value = in_thread(lambda: getattr(a, name)("set x 1"))
                self.assertEqual(kind, "raised")
                self.assertIsInstance(value, RuntimeError)
                self.assertEqual(str(value), APARTMENT)
        kind, value = in_thread(a.loadtk)
        self.assertEqual((kind, str(value)), ("raised", APARTMENT))
        self.assertEqual(a.eval("info exists x"), "0")

    def test_call_waits_about_one_second_for_the_loop(self):
        a = app()
        start = time.monotonic()
        kind, value = in_thread(lambda: a.call("set", "y", "1"))
        spent = time.monotonic() - start
        self.assertEqual((kind, type(value), str(value)),
                         ("raised", RuntimeError, "main thread is not in main loop"))
        self.assertTrue(0.9 <= spent <= 1.6, spent)
        self.assertEqual(a.eval("info exists y"), "0")

    def test_dooneevent_with_nothing_pending(self):
        a = app()
        start = time.monotonic()
        self.assertEqual(a.dooneevent(tcl.DONT_WAIT), 0)
        self.assertLess(time.monotonic() - start, 0.5)
        self.assertRaises(TypeError, a.dooneevent, 1, 2)
        self.assertRaises(TypeError, a.dooneevent, "x")


class HandOverTest(unittest.TestCase):
    def serve(self, a, fn, limit=5.0):
        """Runs fn in a thread while this thread serves events; (outcome, seconds)."""
        out = []

        def run():
            try:
                out.append(("ok", fn()))
            except Exception as e:
                out.append(("raised", e))
        thread = threading.Thread(target=run, daemon=True)
        start = time.monotonic()
        thread.start()
        while thread.is_alive() and time.monotonic() - start < limit:
            a.dooneevent(tcl.DONT_WAIT)
            time.sleep(0.001)
        thread.join(1)
        self.assertFalse(thread.is_alive(), "the handed-over call never returned")
        return out[0], time.monotonic() - start

    def test_call_served_by_dooneevent(self):
        a = app(0)
        a.willdispatch()
        (kind, value), spent = self.serve(a, lambda: a.call("set", "y", "1"))
        self.assertEqual((kind, value), ("ok", "1"))
        self.assertLess(spent, 0.5)
        self.assertEqual(a.eval("set y"), "1")

    def test_results_and_errors_cross(self):
        a = app(1)
        a.willdispatch()
        (kind, value), _ = self.serve(a, lambda: a.call(("list", 1, 2.5, "x")))
        self.assertEqual((kind, value), ("ok", (1, 2.5, "x")))
        (kind, value), _ = self.serve(a, lambda: a.call("nosuch"))
        self.assertEqual((kind, type(value), str(value)),
                         ("raised", tcl.TclError, 'invalid command name "nosuch"'))
        (kind, value), _ = self.serve(a, lambda: a.call("set", "v", object.__new__(Bad)))
        self.assertEqual((kind, type(value)), ("raised", ZeroDivisionError))
        rec = []
        a.settrace(rec.append)
        self.serve(a, lambda: a.call("set", "t", 1))
        self.assertEqual(rec, [("set", "t", 1)])


class Bad:
    def __str__(self):
        raise ZeroDivisionError


class ForeignDeallocTest(unittest.TestCase):
    def test_last_reference_dropped_in_a_thread(self):
        # The interpreter is deleted by its own thread once that serves events: its channels
        # are then closed, which flushes the buffered text.
        code = r"""
import _tclbridge as t, threading, os, sys
a = t.create(None, "", "Tk", False, 1, False)
b = t.create(None, "", "Tk", False, 1, False)
marker = os.environ["TCL_TEST_MARKER"]
b.eval(f"set f [open {marker} w]; fconfigure $f -buffering full; puts -nonewline $f gone")
holder = [b]
del b
th = threading.Thread(target=holder.clear)
th.start()
th.join()
before = os.path.getsize(marker)
while a.dooneevent(t.DONT_WAIT):
    pass
print(before, os.path.getsize(marker))
"""
        with support.temp_dir() as d:
            done = support.run_python(code, env={"TCL_TEST_MARKER": os.path.join(d, "m")},
                                      timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["0", "4"])


if __name__ == "__main__":
    unittest.main()
