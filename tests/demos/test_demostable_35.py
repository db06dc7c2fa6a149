"""demostable_35: the 3.5 stable-ABI example with process-wide error class and Dmo type."""
import gc
import sys
import unittest

import support

d35 = support.import_built(unittest.TestCase(), "demostable_35")


def second_instance():
    saved = sys.modules.pop("demostable_35")
    try:
        return __import__("demostable_35")
    finally:
        sys.modules["demostable_35"] = saved


class Demo35Test(unittest.TestCase):
    def test_module_surface(self):
        self.assertEqual("This is a module for testing limited API from Python 3.5.", d35.__doc__)
        self.assertEqual(("error", "demostable_35"), (d35.error.__name__, d35.error.__module__))
        self.assertTrue(issubclass(d35.error, Exception))
        self.assertEqual((5, -2**63), (d35.foo(2, 3), d35.foo(2**63 - 1, 1)))
        self.assertTrue(issubclass(d35.Str, str))
        self.assertEqual("The Dmo type", d35.Dmo.__doc__)
        for bad in ((), ("a", 1)):
            with self.subTest(args=bad), self.assertRaises(TypeError):
                d35.foo(*bad)
        with self.assertRaises(TypeError):
            d35.new(1)

    def test_roj_passes_its_format_to_the_parser(self):
        # The parser refuses "#" after "O"; a wrong count fails before the format is read.
        for args in ((1,), (b"ab",)):
            with self.subTest(args=args), self.assertRaises(SystemError):
                d35.roj(*args)
        with self.assertRaises(TypeError):
            d35.roj(1, 2)

    def test_null_compares_by_the_defaults(self):
        a, b = d35.Null(), d35.Null()
        self.assertFalse(a == b)
        self.assertTrue(a != b)
        self.assertTrue(a == a)
        with self.assertRaises(TypeError):
            a < b
        self.assertIsInstance(a, d35.Null)

    def test_demo_and_attributes(self):
        o = d35.new()
        text = "s"
        self.assertIs(text, o.demo(text))
        self.assertIsNone(o.demo())
        self.assertIsNone(o.demo(1))
        self.assertIsNone(o.demo(d35.new()))
        with self.assertRaises(TypeError):
            o.demo(1, 2)
        o.a = 1
        self.assertEqual(1, o.a)
        del o.a
        with self.assertRaises(AttributeError) as cm:
            del o.a
        self.assertEqual("delete non-existing Dmo attribute", str(cm.exception))
        self.assertTrue(gc.is_tracked(o))

    def test_second_instance_shares_error_and_gets_new_types(self):
        m = second_instance()
        self.assertIs(d35.error, m.error)
        for name in ("Dmo", "Str", "Null"):
            with self.subTest(name=name):
                self.assertIsNot(getattr(d35, name), getattr(m, name))
        # new() allocates from the most recently made Dmo type, whichever module is asked.
        self.assertIs(m.Dmo, type(d35.new()))
        newest = m.Dmo
        del m
        gc.collect()
        # The newest instance is gone; its type is still alive for every new().
        o = d35.new()
        self.assertIs(newest, type(o))
        o.x = 1
        self.assertEqual(1, o.x)
        self.assertEqual("t", o.demo("t"))
        del o, newest
        gc.collect()
        for _ in range(3):
            self.assertEqual("Dmo", type(d35.new()).__name__)


if __name__ == "__main__":
    unittest.main()
