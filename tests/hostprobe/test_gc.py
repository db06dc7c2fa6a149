"""Immortal objects, the collector's switches and visits, objects with extra data, and heap
types changed in place: the collector support removed, a legacy tp_del given."""
import gc
import sys
import unittest

import support
from common import hostprobe as h


class ImmortalTest(unittest.TestCase):
    def test_builtins_and_small_ints(self):
        self.assertIsNone(h.test_immortal_builtins())
        self.assertIsNone(h.test_immortal_small_ints())
        self.assertRaises(TypeError, h.test_immortal_builtins, 1)


class CollectorTest(unittest.TestCase):
    def test_visits(self):
        self.assertIsNone(h.test_gc_visit_objects_basic())
        self.assertIsNone(h.test_gc_visit_objects_exit_early())

    def test_control_restores_the_starting_state(self):
        enabled = gc.isenabled()
        try:
            for start in (True, False):
                with self.subTest(start=start):
                    (gc.enable if start else gc.disable)()
                    self.assertIsNone(h.test_gc_control())
                    self.assertEqual(gc.isenabled(), start)
        finally:
            (gc.enable if enabled else gc.disable)()


class ObjExtraDataTest(unittest.TestCase):
    def test_extra_slot(self):
        o = h.ObjExtraData()
        self.assertIsNone(o.extra)
        x = [1]
        o.extra = x
        self.assertIs(o.extra, x)
        self.assertIn(x, gc.get_referents(o))
        del o.extra
        self.assertIsNone(o.extra)
        o.extra = None
        self.assertIsNone(o.extra)
        # A cycle through the slot is collected.
        o.extra = [o]
        del o
        self.assertGreater(gc.collect(), 0)

    def test_subclasses(self):
        class E(h.ObjExtraData):
            __slots__ = ()

        class F(h.ObjExtraData):
            __slots__ = ("a", "b")
        for cls in (E, F):
            with self.subTest(cls=cls.__name__):
                o = cls()
                o.extra = "x"
                self.assertEqual(o.extra, "x")
                if cls is F:
                    o.a, o.b = 1, 2
                    self.assertEqual((o.a, o.b, o.extra), (1, 2, "x"))

        class G(h.ObjExtraData):
            pass

        class H(h.ObjExtraData):
            __slots__ = ("__dict__",)
        for cls in (G, H):
            with self.subTest(cls=cls.__name__):
                with self.assertRaisesRegex(TypeError,
                                            "^ObjExtraData subclasses cannot have a __dict__$"):
                    cls()


class WithoutGcTest(unittest.TestCase):
    def test_slots_class(self):
        class S:
            __slots__ = ("a",)
        self.assertIs(h.without_gc(S), S)
        self.assertFalse(gc.is_tracked(S()))
        self.assertIs(h.without_gc(S), S)  # a second call changes nothing
        self.assertFalse(S.__flags__ & (1 << 14))
        s = S()
        s.a = [1]
        self.assertFalse(gc.is_tracked(s))

    def test_many_instances_in_a_child(self):
        code = ("import _hostprobe as h, gc\n"
                "class S:\n    __slots__ = ('a',)\n"
                "h.without_gc(S)\n"
                "for i in range(200000):\n    s = S()\n    s.a = [i]\n"
                "del s\ngc.collect()\nprint('done')\n")
        done = support.run_python(code)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "done"), done.stderr)

    def test_refusals(self):
        class C:
            pass

        class W:
            __slots__ = ("__weakref__",)

        class L(list):
            __slots__ = ()
        for cls, exc, message in [
                (C, TypeError, "instances with a dict or weak references need the collector"),
                (W, TypeError, "instances with a dict or weak references need the collector"),
                (L, TypeError, "a base type has its own deallocator"),
                (h.HeapGcCType, TypeError, "a base type has its own deallocator")]:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(exc) as cm:
                    h.without_gc(cls)
                self.assertEqual(str(cm.exception), message)
                self.assertTrue(cls.__flags__ & (1 << 14))

        class Live:
            __slots__ = ("a",)
        keep = Live()
        with self.assertRaisesRegex(RuntimeError, "^type has live instances$"):
            h.without_gc(Live)
        del keep
        self.assertIs(h.without_gc(Live), Live)
        for bad in (int, 5):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    h.without_gc(bad)
                self.assertEqual(str(cm.exception), f"heap type expected, got {bad!r}")
        # A heap type without the collector is returned unchanged.
        self.assertIs(h.without_gc(h.HeapCTypeSetattr), h.HeapCTypeSetattr)


class WithTpDelTest(unittest.TestCase):
    def test_tp_del_runs_once_per_instance(self):
        log = []

        class D:
            def __tp_del__(self):
                log.append(1)
        self.assertIs(h.with_tp_del(D), D)
        D()
        self.assertEqual(log, [1])
        d = D()
        del d
        self.assertEqual(log, [1, 1])

    def test_errors_are_unraisable(self):
        class D:
            def __tp_del__(self):
                raise ZeroDivisionError("in tp_del")
        h.with_tp_del(D)
        seen = []
        old = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            D()
        finally:
            sys.unraisablehook = old
        self.assertEqual(len(seen), 1)
        self.assertIsInstance(seen[0].exc_value, ZeroDivisionError)

    def test_resurrection_keeps_the_object(self):
        saved = []

        class D:
            def __tp_del__(self):
                saved.append(self)
        h.with_tp_del(D)
        D()
        self.assertEqual(len(saved), 1)
        self.assertIsInstance(saved[0], D)
        self.assertTrue(gc.is_tracked(saved[0]))
        saved.clear()
        gc.collect()

    def test_errors(self):
        for bad in (int, 5):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    h.with_tp_del(bad)
                self.assertEqual(str(cm.exception), f"heap type expected, got {bad!r}")
        self.assertRaisesRegex(TypeError, "with_tp_del", h.with_tp_del)


if __name__ == "__main__":
    unittest.main()
