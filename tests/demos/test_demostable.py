"""demostable: the stable-ABI example with per-module state, the buffer counter and demo's
defining-class check."""
import gc
import sys
import unittest

import support

demostable = support.import_built(unittest.TestCase(), "demostable")


def second_instance():
    """A second module object of the same file, with its own types."""
    saved = sys.modules.pop("demostable")
    try:
        return __import__("demostable")
    finally:
        sys.modules["demostable"] = saved


class DmoTest(unittest.TestCase):
    def test_module_surface(self):
        d = demostable
        self.assertEqual("This is a template module just for instruction.", d.__doc__)
        self.assertEqual((5, -2**63, 2**63 - 1), (d.foo(2, 3), d.foo(2**63 - 1, 1),
                                                  d.foo(-2**63, -1)))
        self.assertTrue(issubclass(d.Error, Exception))
        self.assertEqual(("Error", "demostable"), (d.Error.__name__, d.Error.__module__))
        self.assertTrue(issubclass(d.Str, str))
        self.assertEqual("ab", d.Str("ab"))
        self.assertIs(d.Dmo, type(d.new()))
        for bad in ((), (1,), ("a", 1), (1, 2, 3)):
            with self.subTest(args=bad), self.assertRaises(TypeError):
                d.foo(*bad)
        with self.assertRaises(OverflowError):
            d.foo(2**63, 0)
        with self.assertRaises(TypeError):
            d.new(1)

    def test_export_counter_across_live_views(self):
        o = demostable.new()
        self.assertEqual(0, o.x_exports)
        v1 = memoryview(o)
        v2 = memoryview(o)
        self.assertEqual(2, o.x_exports)
        self.assertFalse(v1.readonly)
        self.assertEqual(10, v1.nbytes)
        v1[0] = 7
        self.assertEqual(7, v2[0])
        v1.release()
        self.assertEqual(1, o.x_exports)
        v2.release()
        self.assertEqual(0, o.x_exports)
        self.assertEqual(b"\x07" + bytes(9), bytes(o))

    def test_demo_returns_str_or_instances_of_the_defining_class(self):
        o = demostable.new()
        other = demostable.new()
        text = "s"
        sub = demostable.Str("t")
        self.assertIs(text, o.demo(text))
        self.assertIs(sub, o.demo(sub))
        self.assertIs(other, o.demo(other))
        self.assertIsNone(o.demo(1))
        foreign = second_instance().new()
        self.assertIsNot(type(foreign), type(o))
        self.assertIsNone(o.demo(foreign))
        self.assertIs(foreign, foreign.demo(foreign))

    def test_demo_argument_errors(self):
        o = demostable.new()
        cases = [((), {}, "demo() takes exactly 1 argument"),
                 ((1, 2), {}, "demo() takes exactly 1 argument"),
                 ((), {"k": 1}, "demo() takes no keyword arguments"),
                 ((1,), {"k": 1}, "demo() takes no keyword arguments")]
        for args, kwargs, message in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    o.demo(*args, **kwargs)
                self.assertEqual(message, str(cm.exception))

    def test_attributes_in_the_internal_dict(self):
        o = demostable.new()
        o.a = 1
        self.assertEqual(1, o.a)
        o.demo = 5   # the dict is looked at before the type
        self.assertEqual(5, o.demo)
        del o.a
        with self.assertRaises(AttributeError) as cm:
            del o.a
        self.assertEqual("delete non-existing Dmo attribute", str(cm.exception))
        with self.assertRaises(AttributeError):
            o.a
        with self.assertRaises(TypeError):
            setattr(o, 1, 2)

    def test_cycle_through_the_attribute_dict_is_collected(self):
        self.assertTrue(gc.is_tracked(demostable.new()))
        class Probe:
            pass
        import weakref
        o = demostable.new()
        p = Probe()
        o.me, o.p = o, p
        r = weakref.ref(p)
        del o, p
        gc.collect()
        self.assertIsNone(r())

    def test_types_live_as_long_as_their_instances(self):
        m = second_instance()
        o = m.new()
        o.x = [1]
        del m
        gc.collect()
        self.assertEqual([1], o.x)
        self.assertEqual("s", o.demo("s"))
        self.assertEqual(0, o.x_exports)


if __name__ == "__main__":
    unittest.main()
