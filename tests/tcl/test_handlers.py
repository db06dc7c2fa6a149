"""Timer and file handlers: firing, deletion, references, and deletion from another thread."""
import gc
import socket
import sys
import time
import unittest

import support
from common import app, tcl


def serve_for(a, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        a.dooneevent(tcl.DONT_WAIT)
        time.sleep(0.002)


class TimerTest(unittest.TestCase):
    def test_fire_and_repr(self):
        a = app()
        fired = []
        tok = a.createtimerhandler(10, lambda: fired.append(1))
        self.assertRegex(repr(tok), r"^<tktimertoken at 0x[0-9a-f]+>$")
        serve_for(a, 0.1)
        self.assertEqual(fired, [1])
        self.assertRegex(repr(tok), r"^<tktimertoken at 0x[0-9a-f]+, handler deleted>$")
        self.assertIsNone(tok.deletetimerhandler())   # after firing: nothing

    def test_delete_before_the_deadline(self):
        a = app()
        fired = []
        f = lambda: fired.append(1)  # noqa: E731
        count = sys.getrefcount(f)
        tok = a.createtimerhandler(20, f)
        tok.deletetimerhandler()
        tok.deletetimerhandler()
        serve_for(a, 0.1)
        self.assertEqual(fired, [])
        self.assertIn("handler deleted", repr(tok))
        self.assertEqual(sys.getrefcount(f), count)
        self.assertEqual(sys.getrefcount(tok), 2)   # the self-reference went too

    def test_token_without_references_still_fires(self):
        a = app()
        fired = []
        a.createtimerhandler(10, lambda: fired.append(1))
        gc.collect()
        serve_for(a, 0.1)
        self.assertEqual(fired, [1])

    def test_function_deleting_its_own_token(self):
        # The token's last reference goes inside its own timer procedure.
        a = app()
        fired = []
        box = []

        def f():
            box[0].deletetimerhandler()
            box.clear()
            fired.append(1)
        box.append(a.createtimerhandler(1, f))
        gc.collect()
        serve_for(a, 0.05)
        self.assertEqual(fired, [1])

    def test_bad_input_and_trace(self):
        a = app()
        with self.assertRaises(TypeError) as cm:
            a.createtimerhandler(10, 42)
        self.assertEqual(str(cm.exception), "bad argument list")
        self.assertRaises(TypeError, a.createtimerhandler, "10", len)
        rec = []
        a.settrace(rec.append)
        a.createtimerhandler(10**6, len).deletetimerhandler()
        self.assertEqual(rec, [("after", 10**6, len)])

    def test_delete_from_another_thread(self):
        # Tcl's timer list is per thread: a deletion on another thread leaves the timer to
        # fire, without the function, and to drop the token's reference itself.
        code = r"""
import _tclbridge as t, threading, time, gc
a = t.create(None, "", "Tk", False, 1, False)
fired = []
tok = a.createtimerhandler(100, lambda: fired.append(1))
th = threading.Thread(target=tok.deletetimerhandler)
th.start(); th.join()
del tok
gc.collect()
end = time.monotonic() + 0.4
while time.monotonic() < end:
    a.dooneevent(t.DONT_WAIT)
print("fired", fired)
"""
        done = support.run_python(code, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "fired []")


class FileHandlerTest(unittest.TestCase):
    def setUp(self):
        self.s1, self.s2 = socket.socketpair()
        self.addCleanup(self.s1.close)
        self.addCleanup(self.s2.close)

    def test_readable(self):
        a = app()
        calls = []
        cb = lambda f, mask: calls.append((f, mask)) or f.recv(10)  # noqa: E731
        a.createfilehandler(self.s1, tcl.READABLE, cb)
        self.s2.send(b"x")
        a.dooneevent()
        self.assertEqual(calls, [(self.s1, 2)])
        count = sys.getrefcount(cb)
        a.deletefilehandler(self.s1)
        self.assertEqual(sys.getrefcount(cb), count - 1)
        self.s2.send(b"y")
        serve_for(a, 0.05)
        self.assertEqual(len(calls), 1)

    def test_second_handler_replaces_the_first(self):
        a = app()
        calls = []
        first = lambda f, m: calls.append("first")   # noqa: E731
        second = lambda f, m: calls.append("second") or f.recv(10)  # noqa: E731
        counts = sys.getrefcount(first), sys.getrefcount(second)
        a.createfilehandler(self.s1.fileno(), tcl.READABLE, first)
        a.createfilehandler(self.s1, tcl.READABLE, second)
        self.s2.send(b"x")
        a.dooneevent()
        self.assertEqual(calls, ["second"])
        a.deletefilehandler(self.s1)   # both records go
        self.assertEqual((sys.getrefcount(first), sys.getrefcount(second)), counts)

    def test_handler_deleting_itself_and_raising(self):
        a = app()

        def cb(f, mask):
            a.deletefilehandler(f)
            f.recv(10)
            raise KeyError("from handler")
        a.createfilehandler(self.s1, tcl.READABLE, cb)
        self.s2.send(b"x")
        a.dooneevent()
        self.assertRaises(KeyError, a.mainloop)   # the pending exception
        self.s2.send(b"y")
        serve_for(a, 0.05)

    def test_bad_input_and_trace(self):
        a = app()
        with self.assertRaises(TypeError) as cm:
            a.createfilehandler(self.s1, 2, 42)
        self.assertEqual(str(cm.exception), "bad argument list")
        self.assertRaises(TypeError, a.createfilehandler, "x", 2, len)
        self.assertRaises(ValueError, a.createfilehandler, -1, 2, len)
        rec = []
        a.settrace(rec.append)
        a.createfilehandler(self.s1, tcl.WRITABLE, len)
        a.deletefilehandler(self.s1)
        fd = self.s1.fileno()
        self.assertEqual(rec, [("#", "createfilehandler", fd, 4, len),
                               ("#", "deletefilehandler", fd)])


if __name__ == "__main__":
    unittest.main()
