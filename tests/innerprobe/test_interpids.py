"""Interpreter identifiers and their references, checked against an interpreter made by
_interpreters, and cross-interpreter data round trips."""
import gc
import sys
import threading
import time
import unittest

import support
from common import innerprobe as m

interpreters = support.import_built(unittest.TestCase(), "_interpreters")


class IdentifierTest(unittest.TestCase):
    def setUp(self):
        self.interp = interpreters.create()
        self.addCleanup(self.destroy)

    def destroy(self):
        if m.interpreter_exists(self.interp):
            interpreters.destroy(self.interp)

    def test_exists_and_ids(self):
        i = self.interp
        self.assertTrue(m.interpreter_exists(i))
        self.assertTrue(m.interpreter_exists(0))
        self.assertEqual(m.normalize_interp_id(i), i)
        self.assertGreater(m.next_interpreter_id(), i)
        self.assertEqual(m.unused_interpreter_id(), 2**63 - 1)
        self.assertFalse(m.interpreter_exists(m.unused_interpreter_id()))
        interpreters.destroy(i)
        self.assertFalse(m.interpreter_exists(i))

    def test_refcount_link(self):
        i = self.interp
        before = m.get_interpreter_refcount(i)
        m.link_interpreter_refcount(i)
        self.assertTrue(m.interpreter_refcount_linked(i))
        m.unlink_interpreter_refcount(i)
        self.assertFalse(m.interpreter_refcount_linked(i))
        interpreters.incref(i)
        self.assertEqual(m.get_interpreter_refcount(i), before + 1)
        interpreters.decref(i)
        self.assertEqual(m.get_interpreter_refcount(i), before)

    def test_unknown_and_bad_ids(self):
        unknown = m.unused_interpreter_id()
        for fn in (m.get_interpreter_refcount, m.link_interpreter_refcount,
                   m.unlink_interpreter_refcount, m.interpreter_refcount_linked):
            with self.subTest(fn=fn.__name__):
                with self.assertRaises(interpreters.InterpreterNotFoundError):
                    fn(unknown)
        with self.assertRaises(ValueError):
            m.normalize_interp_id(-1)
        for bad in ("1", 1.0, None):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    m.normalize_interp_id(bad)
                with self.assertRaises(TypeError):
                    m.interpreter_exists(bad)
        with self.assertRaises(OverflowError):
            m.normalize_interp_id(2**64)


def spin():
    for _ in range(10000):   # pending calls run at the interpreter's next check
        pass


class PendingCallTest(unittest.TestCase):
    def test_threadfunc_counts(self):
        seen = []
        self.assertEqual(m.pending_threadfunc(lambda: seen.append(1), 5), 5)
        spin()
        self.assertEqual(seen, [1] * 5)
        self.assertEqual(m.pending_threadfunc(lambda: seen.append(2), 3, blocking=True,
                                              ensure_added=True), 3)
        spin()
        self.assertEqual(seen, [1] * 5 + [2] * 3)

    def test_zero_calls_take_no_reference(self):
        cb = object()
        before = sys.getrefcount(cb)
        self.assertEqual(m.pending_threadfunc(cb, 0), 0)
        self.assertEqual(sys.getrefcount(cb), before)

    def test_callback_that_raises(self):
        def boom():
            raise KeyError("cb")
        with self.assertRaisesRegex(KeyError, "cb"):
            m.pending_threadfunc(boom)
            spin()
        self.assertEqual(m.pending_threadfunc(lambda: None), 1)
        spin()

    def test_count_out_of_range(self):
        cb = lambda: None
        before = sys.getrefcount(cb)
        for num, exc in ((-1, ValueError), (-2**63, ValueError), (2**32, OverflowError),
                         (2**64, OverflowError)):
            with self.subTest(num=num), self.assertRaises(exc):
                m.pending_threadfunc(cb, num)
        self.assertEqual(sys.getrefcount(cb), before)
        # A count far past the queue's size: only the queued calls hold references.
        self.assertGreater(m.pending_threadfunc(cb, 2**32 - 1), 0)
        spin()
        self.assertEqual(sys.getrefcount(cb), before)

    def test_arguments(self):
        with self.assertRaises(TypeError):
            m.pending_threadfunc(print, 1, True)        # blocking is keyword-only
        with self.assertRaises(TypeError):
            m.pending_threadfunc(print, "1")

    def test_identify_an_interpreter_busy_in_a_thread(self):
        interp = interpreters.create()
        self.addCleanup(interpreters.destroy, interp)
        code = "import time\nend = time.time() + 2\nwhile time.time() < end: pass"
        t = threading.Thread(target=interpreters.exec, args=(interp, code))
        t.start()
        time.sleep(0.3)
        try:
            self.assertEqual(m.pending_identify(interp), interp)
        finally:
            t.join()

    def test_identify_refusals(self):
        with self.assertRaisesRegex(interpreters.InterpreterError,
                                    "^cannot wait on the calling interpreter$"):
            m.pending_identify(0)
        with self.assertRaises(interpreters.InterpreterNotFoundError):
            m.pending_identify(m.unused_interpreter_id())


class CrossInterpreterDataTest(unittest.TestCase):
    def test_round_trips(self):
        for obj in (None, True, 1, -2**62, 1.5, "s\u20ac", b"b", (1, "a", b"b"), ((), (None,))):
            with self.subTest(obj=obj):
                self.assertEqual(m.restore_crossinterp_data(m.get_crossinterp_data(obj)), obj)

    def test_capsule_can_be_restored_again(self):
        capsule = m.get_crossinterp_data("twice")
        self.assertEqual(m.restore_crossinterp_data(capsule), "twice")
        self.assertEqual(m.restore_crossinterp_data(capsule), "twice")
        del capsule
        gc.collect()

    def test_not_shareable(self):
        for obj in (object(), [1], {}, (1, [2])):
            with self.subTest(obj=obj):
                with self.assertRaises(interpreters.NotShareableError):
                    m.get_crossinterp_data(obj)

    def test_not_a_capsule(self):
        for obj in (object(), b"data", None):
            with self.subTest(obj=obj), self.assertRaises(ValueError):
                m.restore_crossinterp_data(obj)


if __name__ == "__main__":
    unittest.main()
