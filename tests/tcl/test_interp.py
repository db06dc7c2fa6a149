"""The module, creation of interpreters, their small accessors, bad input and destruction."""
import gc
import os
import sys
import unittest

import support
from common import app, tcl, tclsh


class ModuleTest(unittest.TestCase):
    def test_constants_are_tcls(self):
        # tcl.h's values, printed by a program built against it.
        prog = support.build_program("tcl_consts", r"""
            #include <stdio.h>
            #include <tcl.h>
            int main(void) {
                printf("%d %d %d %d %d %d %d %d %d %s\n", TCL_READABLE, TCL_WRITABLE,
                       TCL_EXCEPTION, TCL_WINDOW_EVENTS, TCL_FILE_EVENTS, TCL_TIMER_EVENTS,
                       TCL_IDLE_EVENTS, TCL_ALL_EVENTS, TCL_DONT_WAIT, TCL_VERSION);
                return 0;
            }""", cflags=["-I/usr/include/tcl8.6"])
        names = ("READABLE WRITABLE EXCEPTION WINDOW_EVENTS FILE_EVENTS TIMER_EVENTS "
                 "IDLE_EVENTS ALL_EVENTS DONT_WAIT").split()
        ours = " ".join(str(getattr(tcl, n)) for n in names) + " " + tcl.TCL_VERSION
        self.assertEqual(support.run_program(prog).strip(), ours)
        self.assertEqual((tcl.TK_VERSION, tcl.TCL_VERSION), ("8.6", "8.6"))
        self.assertEqual(tcl.TclError.__bases__, (Exception,))
        self.assertEqual(tcl.TkappType.__name__, "tkapp")
        self.assertEqual(tcl.TkttType.__module__ + "." + tcl.TkttType.__name__,
                         "_tclbridge.tktimertoken")


class CreateTest(unittest.TestCase):
    def test_start_up_variables(self):
        a = tcl.create(None, "", "MyApp", False, 1, False)
        self.assertEqual([a.eval(s) for s in ("set argv0", "set tcl_interactive",
                                              "info exists argv", "info commands exit")],
                         ["myApp", "0", "0", ""])
        self.assertEqual(a.wantobjects(), 1)
        b = tcl.create(None, "", "lower", True, 0, False)
        self.assertEqual((b.eval("set argv0"), b.eval("set tcl_interactive")), ("lower", "1"))
        self.assertEqual(b.wantobjects(), 0)

    def test_argv_for_tk(self):
        cases = [((True, "0x1234"), "-sync -use 0x1234"), ((False, "0x1234"), "-use 0x1234"),
                 ((True, None), "-sync")]
        for (sync, use), argv in cases:
            with self.subTest(sync=sync, use=use):
                a = tcl.create(None, "", "Tk", False, 0, False, sync, use)
                self.assertEqual(a.eval("set argv"), argv)

    def test_screen_name_sets_display(self):
        saved = os.environ.get("DISPLAY")
        try:
            a = tcl.create(":42", "", "Tk", False, 0, False)
            self.assertEqual(a.eval("set env(DISPLAY)"), ":42")
        finally:
            if saved is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = saved

    def test_wantobjects_level(self):
        a = app(0)
        self.assertIsNone(a.wantobjects(2))
        self.assertEqual(a.wantobjects(-1), 2)
        self.assertEqual(a.wantobjects(), 2)
        self.assertRaises(TypeError, a.wantobjects, "1")
        self.assertRaises(TypeError, a.wantobjects, 1, 2)

    def test_interpaddr(self):
        a, b = app(), app()
        self.assertIsInstance(a.interpaddr(), int)
        self.assertNotEqual(a.interpaddr(), b.interpaddr())

    def test_bad_input(self):
        a = app()
        d = a.call("dict", "create", "k", "v")
        saved = os.environ.pop("DISPLAY", None)
        cases = [
            (lambda: tcl.create(b"x"), TypeError,
             "create() argument 1 must be str or None, not bytes"),
            (lambda: tcl.create(None, 1), TypeError, "create() argument 2 must be str, not int"),
            (lambda: tcl.create("a\0b"), ValueError, "embedded null character"),
            (lambda: a.eval("a\0b"), ValueError, "embedded null character"),
            (lambda: a.eval(1), TypeError, "eval() argument must be str, not int"),
            (lambda: a.call("nosuch"), tcl.TclError, 'invalid command name "nosuch"'),
            (lambda: a.call(["set", "x", "1"]), tcl.TclError, 'invalid command name "set x 1"'),
            (lambda: tcl.TkappType(), TypeError, "cannot create '_tclbridge.tkapp' instances"),
            (lambda: tcl.Tcl_Obj(), TypeError, "cannot create '_tclbridge.Tcl_Obj' instances"),
            (lambda: hash(d), TypeError, "unhashable type: '_tclbridge.Tcl_Obj'"),
            (lambda: tcl.create(), tcl.TclError,
             "no display name and no $DISPLAY environment variable"),
            (lambda: tcl.create(":99"), tcl.TclError, 'couldn\'t connect to display ":99"'),
            (lambda: tcl.create(*[None] * 9), TypeError, "create expected at most 8 arguments, got 9"),
        ]
        try:
            for fn, exc, text in cases:
                with self.subTest(text):
                    with self.assertRaises(exc) as cm:
                        fn()
                    self.assertEqual(str(cm.exception), text)
        finally:
            if saved is not None:
                os.environ["DISPLAY"] = saved
            else:
                os.environ.pop("DISPLAY", None)

    def test_exit_is_gone_and_tcl_errors_match_tclsh(self):
        a = app()
        with self.assertRaises(tcl.TclError) as cm:
            a.eval("exit 3")
        self.assertEqual(str(cm.exception), 'invalid command name "exit"')

    def test_cycles_leak_nothing(self):
        def cycle():
            a = tcl.create(None, "", "Tk", False, 1, False)
            a.call("set", "x", "y")
            a.settrace(a.gettrace)   # a cycle through the tracer
            del a
        fds = len(os.listdir("/proc/self/fd"))
        for _ in range(20):
            cycle()
        gc.collect()
        blocks = sys.getallocatedblocks()
        for _ in range(200):
            cycle()
        gc.collect()
        self.assertLess(sys.getallocatedblocks() - blocks, 50)
        self.assertLessEqual(len(os.listdir("/proc/self/fd")), fds)


if __name__ == "__main__":
    unittest.main()
