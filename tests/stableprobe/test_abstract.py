"""The abstract object layer wrappers against what Python itself does, and the result rules."""
import sys
import types
import unittest

from common import stableprobe as m


class Raising:
    def __getitem__(self, key):
        raise ZeroDivisionError("boom")

    def __len__(self):
        return 1

    def __contains__(self, item):
        raise ZeroDivisionError("boom")

    def __eq__(self, other):
        raise ZeroDivisionError("boom")

    __hash__ = None


class AttributeTest(unittest.TestCase):
    def test_get_has_set_delete(self):
        o = types.SimpleNamespace(x=1)
        self.assertEqual((m.object_getattr(o, "x"), m.object_getattrstring(o, b"x")), (1, 1))
        self.assertEqual((m.object_hasattr(o, "x"), m.object_hasattrstring(o, "y")), (1, 0))
        self.assertEqual(m.object_setattr(o, "y", 2), 0)
        self.assertEqual(m.object_setattrstring(o, "z", 3), 0)
        self.assertEqual((o.y, o.z), (2, 3))
        self.assertEqual(m.object_delattr(o, "y"), 0)
        self.assertEqual(m.object_setattr(o, "z", None), 0)     # None as the value deletes
        self.assertEqual(vars(o), {"x": 1})
        self.assertEqual(m.object_delattrstring(o, "x"), 0)
        for call, error in [(lambda: m.object_getattr(o, "nope"), AttributeError),
                            (lambda: m.object_getattr(o, 1), TypeError),
                            (lambda: m.object_delattr(o, "nope"), AttributeError),
                            (lambda: m.object_setattr(1, "x", 1), AttributeError),
                            (lambda: m.object_getattrstring(o, "\udc80"), UnicodeEncodeError)]:
            with self.subTest(call=call), self.assertRaises(error):
                call()
        # The text argument stops at its first NUL; the length is not passed on.
        self.assertEqual(m.object_getattrstring(types.SimpleNamespace(a=5), b"a\0junk"), 5)

    def test_conversions_and_checks(self):
        self.assertEqual([m.object_repr("é"), m.object_ascii("é"), m.object_str(b"x"),
                          m.object_bytes([65])], ["'é'", "'\\xe9'", "b'x'", b"A"])
        self.assertIs(m.number_check(1), True)
        self.assertIs(m.number_check("1"), False)
        self.assertEqual((m.mapping_check({}), m.mapping_check(1)), (1, 0))
        self.assertEqual((m.sequence_check([]), m.sequence_check({})), (1, 0))


class MappingTest(unittest.TestCase):
    def test_items(self):
        d = {"a": 1}
        self.assertEqual((m.mapping_size(d), m.mapping_length(d)), (1, 1))
        self.assertEqual((m.object_getitem(d, "a"), m.mapping_getitemstring(d, "a")), (1, 1))
        self.assertEqual(m.object_setitem(d, "b", 2), 0)
        self.assertEqual(m.mapping_setitemstring(d, "c", 3), 0)
        self.assertEqual(sorted(m.mapping_keys(d)), ["a", "b", "c"])
        self.assertEqual(sorted(m.mapping_values(d)), [1, 2, 3])
        self.assertEqual(sorted(m.mapping_items(d)), [("a", 1), ("b", 2), ("c", 3)])
        self.assertEqual([m.object_delitem(d, "a"), m.mapping_delitem(d, "b"),
                          m.mapping_delitemstring(d, "c")], [0, 0, 0])
        self.assertEqual(d, {})
        with self.assertRaises(KeyError):
            m.object_getitem(d, "a")
        with self.assertRaises(KeyError):
            m.mapping_delitemstring(d, "a")
        with self.assertRaises(TypeError):
            m.mapping_size(1)

    def test_key_tests_with_and_without_error(self):
        d = {"a": 1}
        rows = [(m.mapping_haskey, d, "a", 1), (m.mapping_haskey, d, "b", 0),
                (m.mapping_haskeystring, d, "a", 1), (m.mapping_haskeywitherror, d, "b", 0),
                (m.mapping_haskeystringwitherror, d, "a", 1)]
        for f, obj, key, expected in rows:
            with self.subTest(f=f.__name__, key=key):
                self.assertEqual(f(obj, key), expected)
        self.assertEqual(m.mapping_haskey({}, []), 0)   # the error is reported unraisable
        with self.assertRaises(TypeError):
            m.mapping_haskeywitherror({}, [])
        with self.assertRaises(ZeroDivisionError):
            m.mapping_haskeystringwitherror(Raising(), "a")


class SequenceTest(unittest.TestCase):
    def test_against_python(self):
        rows = [
            (lambda: m.sequence_size([1, 2]), 2), (lambda: m.sequence_length("abc"), 3),
            (lambda: m.sequence_concat([1], [2]), [1, 2]),
            (lambda: m.sequence_repeat((1,), 3), (1, 1, 1)),
            (lambda: m.sequence_getitem("abc", -1), "c"),
            (lambda: m.sequence_count([1, 1, 2], 1), 2),
            (lambda: m.sequence_contains([1], 1), 1), (lambda: m.sequence_contains([1], 2), 0),
            (lambda: m.sequence_index([1, 2], 2), 1),
            (lambda: m.sequence_list((1, 2)), [1, 2]), (lambda: m.sequence_tuple("ab"), ("a", "b")),
        ]
        for call, expected in rows:
            with self.subTest(expected=expected):
                self.assertEqual(call(), expected)

    def test_in_place_and_mutation(self):
        a = [1]
        self.assertIs(m.sequence_inplaceconcat(a, [2]), a)
        self.assertIs(m.sequence_inplacerepeat(a, 2), a)
        self.assertEqual(a, [1, 2, 1, 2])
        self.assertEqual(m.sequence_setitem(a, 0, 9), 0)
        self.assertEqual(m.sequence_delitem(a, 1), 0)
        self.assertEqual(m.sequence_setslice(a, 0, 1, [7, 8]), 0)
        self.assertEqual(a, [7, 8, 1, 2])
        self.assertEqual(m.sequence_setslice(a, 0, 2, None), 0)    # None deletes the slice
        self.assertEqual(m.sequence_delslice(a, 0, 1), 0)
        self.assertEqual(a, [2])

    def test_minus_one_comes_back_only_as_the_exception(self):
        for call, error in [(lambda: m.sequence_index([1], 2), ValueError),
                            (lambda: m.sequence_count(1, 1), TypeError),
                            (lambda: m.sequence_contains(Raising(), 1), ZeroDivisionError),
                            (lambda: m.sequence_size(1), TypeError),
                            (lambda: m.sequence_getitem([], 0), IndexError),
                            (lambda: m.sequence_setitem((1,), 0, 1), TypeError),
                            (lambda: m.sequence_repeat([1], sys.maxsize), MemoryError),
                            (lambda: m.sequence_repeat([1], 2**63), OverflowError)]:
            with self.subTest(call=call), self.assertRaises(error):
                call()

    def test_arguments_keep_no_reference(self):
        x = object()
        before = sys.getrefcount(x)
        d = {}
        m.object_setitem(d, "k", x)
        m.object_delitem(d, "k")
        m.sequence_count([x, x], x)
        m.sequence_contains([x], x)
        m.object_getattr(types.SimpleNamespace(a=x), "a")
        self.assertEqual(sys.getrefcount(x), before)


if __name__ == "__main__":
    unittest.main()
