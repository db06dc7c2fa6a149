"""Interpreter identifiers and their references, checked against an interpreter made by
_interpreters, and cross-interpreter data round trips."""
import gc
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
