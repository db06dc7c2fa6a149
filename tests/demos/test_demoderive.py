"""demoderive: static types derived from list and dict, with a state, class and static
methods, and the attribute-lookup timer."""
import unittest

import support

dd = support.import_built(unittest.TestCase(), "demoderive")


class SpamTest(unittest.TestCase):
    def test_spamlist_is_a_list_with_state(self):
        sl = dd.spamlist([1, 2])
        self.assertEqual([1, 2], sl)
        self.assertIsInstance(sl, list)
        self.assertEqual((0, 0), (sl.getstate(), sl.state))
        sl.setstate(7)
        self.assertEqual((7, 7), (sl.getstate(), sl.state))
        sl.append(3)
        self.assertEqual([1, 2, 3], sl)
        self.assertEqual(7, sl.state)
        with self.assertRaises(AttributeError):
            sl.state = 1
        for bad in ((), ("x",), (1, 2), (2**31,)):
            with self.subTest(args=bad), self.assertRaises((TypeError, OverflowError)):
                sl.setstate(*bad)
        with self.assertRaises(TypeError):
            sl.getstate(1)
        sl.__init__([9])
        self.assertEqual(([9], 0), (sl, sl.state))

    def test_spamdict_is_a_dict_with_state(self):
        sd = dd.spamdict(a=1)
        self.assertEqual({"a": 1}, sd)
        self.assertEqual("{'a': 1}", repr(sd))
        self.assertEqual(0, sd.state)
        sd.setstate(-3)
        self.assertEqual((-3, -3), (sd.getstate(), sd.state))
        sd["b"] = 2
        self.assertEqual({"a": 1, "b": 2}, dict(sd))
        with self.assertRaises(AttributeError):
            sd.state = 1
        with self.assertRaises(TypeError):
            dd.spamdict(1)

    def test_class_and_static_methods(self):
        self.assertEqual((dd.spamlist, (1,), {"a": 2}), dd.spamlist.classmeth(1, a=2))
        self.assertEqual((None, (1,), None), dd.spamlist.staticmeth(1))
        self.assertEqual((dd.spamlist, (), None), dd.spamlist([]).classmeth())

    def test_python_subclass_inherits_state_and_methods(self):
        class Sub(dd.spamlist):
            pass
        s = Sub("ab")
        self.assertEqual(["a", "b"], s)
        s.setstate(4)
        self.assertEqual((4, 4), (s.getstate(), s.state))
        self.assertEqual((Sub, (), None), Sub.classmeth())
        s.extra = 1   # the subclass has a dict
        self.assertEqual(1, s.extra)

    def test_bench(self):
        sl = dd.spamlist()
        self.assertLess(dd.bench(sl, "getstate", 0), 0.01)
        self.assertGreaterEqual(dd.bench(sl, "getstate", -5), 0.0)
        self.assertGreaterEqual(dd.bench(sl, "getstate"), 0.0)
        self.assertIsInstance(dd.bench(sl, "state", 10), float)
        with self.assertRaises(AttributeError):
            dd.bench(sl, "missing", 1)
        for bad in ((sl,), (sl, b"x"), (sl, "x", "y")):
            with self.subTest(args=bad), self.assertRaises(TypeError):
                dd.bench(*bad)

    def test_every_instance_adds_the_same_static_types(self):
        import sys
        saved = sys.modules.pop("demoderive")
        try:
            again = __import__("demoderive")
        finally:
            sys.modules["demoderive"] = saved
        self.assertIsNot(again, dd)
        self.assertIs(dd.spamlist, again.spamlist)
        self.assertIs(dd.spamdict, again.spamdict)
        self.assertTrue(dd.__doc__.startswith(
            "demoderive is an example module showing how to subtype builtin types from C."))


if __name__ == "__main__":
    unittest.main()
