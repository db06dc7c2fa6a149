"""mainloop, quit, the pending callback exception, signals, the busy-wait interval, and Tk's
loop on a private X server."""
import signal
import threading
import time
import unittest

import support.xvfb
from common import DisplayCase, app, in_thread, requires_xvfb, tcl


class MainloopTest(unittest.TestCase):
    def test_without_tk_returns_at_once(self):
        a = app()
        start = time.monotonic()
        self.assertIsNone(a.mainloop())
        self.assertLess(time.monotonic() - start, 0.5)

    def test_quit_from_a_timer_and_run_again(self):
        # threshold -1: no main window is needed for the loop to run.
        a = app()
        for _ in range(2):
            a.createtimerhandler(50, a.quit)
            start = time.monotonic()
            self.assertIsNone(a.mainloop(-1))
            self.assertLess(time.monotonic() - start, 5)

    def test_raising_command_ends_the_loop_once(self):
        a = app()

        def boom():
            raise KeyError("k")
        a.createcommand("boom", boom)
        a.eval("after 100 boom")
        with self.assertRaises(KeyError) as cm:
            a.mainloop(-1)
        self.assertEqual(cm.exception.args, ("k",))
        a.createtimerhandler(50, a.quit)
        self.assertIsNone(a.mainloop(-1))

    def test_signal_handler_ends_the_loop(self):
        a = app()

        def handler(signum, frame):
            raise InterruptedError("alarm")
        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            a.eval("after 300 {set woke 1}")   # the blocking loop notices after an event
            with self.assertRaises(InterruptedError):
                a.mainloop(-1)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)

    def test_calls_from_a_thread_while_looping(self):
        a = app(0)
        out = []

        def worker():
            time.sleep(0.1)
            out.append(a.call("set", "y", "1"))
            out.append(a.call("expr", "6*7"))
            a.quit()
            a.call("after", "0", "{}")       # wakes the loop so that it sees quit
        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        a.createtimerhandler(10000, lambda: None)
        a.mainloop(-1)
        thread.join(5)
        self.assertEqual(out, ["1", "42"])

    def test_apartment(self):
        a = app()
        for fn in (a.mainloop, lambda: a.createfilehandler(0, tcl.READABLE, len),
                   lambda: a.deletefilehandler(0), lambda: a.createtimerhandler(1, len)):
            kind, value = in_thread(fn)
            self.assertEqual((kind, type(value), str(value)),
                             ("raised", RuntimeError, "Calling Tcl from different apartment"))

    def test_busy_wait_interval(self):
        saved = tcl.getbusywaitinterval()
        self.assertEqual(saved, 20)
        try:
            with self.assertRaises(ValueError) as cm:
                tcl.setbusywaitinterval(-1)
            self.assertEqual(str(cm.exception), "busywaitinterval must be >= 0")
            tcl.setbusywaitinterval(0)
            self.assertEqual(tcl.getbusywaitinterval(), 0)
            self.assertRaises(TypeError, tcl.setbusywaitinterval, "1")
        finally:
            tcl.setbusywaitinterval(saved)


@requires_xvfb
class TkLoopTest(DisplayCase):
    def test_mainloop_until_the_window_goes(self):
        a = tcl.create()
        a.call("wm", "title", ".", "bridge-check")
        a.call("after", 1500, "destroy", ".")
        seen = {}

        def worker():
            time.sleep(0.3)
            start = time.monotonic()
            seen["call"] = a.call("set", "y", "1")
            seen["call_time"] = time.monotonic() - start
            seen["tree"] = support.xvfb.window_tree(self.display)
        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        start = time.monotonic()
        self.assertIsNone(a.mainloop())
        self.assertLess(time.monotonic() - start, 5)
        thread.join(5)
        self.assertEqual(seen["call"], "1")
        self.assertLess(seen["call_time"], 1)
        self.assertIn('"bridge-check": ("tk" "Tk")', seen["tree"])

    def test_threshold(self):
        a, b = tcl.create(), tcl.create()
        self.addCleanup(b.eval, "catch {destroy .}")
        self.addCleanup(a.eval, "catch {destroy .}")
        a.call("after", 200, "destroy", ".")
        start = time.monotonic()
        self.assertIsNone(a.mainloop(1))      # returns once one main window is left
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(b.call("winfo", "exists", "."), "1")

if __name__ == "__main__":
    unittest.main()
