"""The dict wrappers: look-ups with the not-found marker, changes, iteration with PyDict_Next,
merging, the proxy, and the non-dict arguments refused where a call would read them as dicts."""
import sys
import types
import unittest

from common import stableprobe as m


class DictSub(dict):
    pass


class BadHash:
    def __hash__(self):
        raise ZeroDivisionError("boom")


class DictTest(unittest.TestCase):
    def test_checks_new_copy_size(self):
        rows = [({}, (1, 1)), (DictSub(), (1, 0)), (types.MappingProxyType({}), (0, 0)), ([], (0, 0))]
        for obj, expected in rows:
            with self.subTest(obj=obj):
                self.assertEqual((m.dict_check(obj), m.dict_checkexact(obj)), expected)
        d = m.dict_new()
        self.assertEqual((d, type(d)), ({}, dict))
        src = {"a": 1}
        copy = m.dict_copy(src)
        self.assertEqual(copy, src)
        self.assertIsNot(copy, src)
        self.assertEqual(m.dict_size({1: 2, 3: 4}), 2)
        with self.assertRaises(SystemError):
            m.dict_size([])

    def test_lookups(self):
        d = {"a": 1}
        for f in (m.dict_getitem, m.dict_getitemwitherror, m.dict_getitemstring):
            with self.subTest(f=f.__name__):
                self.assertEqual(f(d, "a"), 1)
                self.assertIs(f(d, "missing"), KeyError)
        self.assertIs(m.dict_getitem(d, BadHash()), KeyError)       # the error is swallowed
        with self.assertRaises(ZeroDivisionError):
            m.dict_getitemwitherror(d, BadHash())
        with self.assertRaises(TypeError):
            m.dict_getitemwitherror(d, [])
        self.assertIs(m.dict_getitem([], "a"), KeyError)             # a non-dict: not found
        self.assertEqual((m.dict_contains(d, "a"), m.dict_contains(d, "b")), (1, 0))
        with self.assertRaises(TypeError):
            m.dict_contains(d, [])

    def test_changes(self):
        d = {}
        self.assertEqual(m.dict_setitem(d, "a", 1), 0)
        self.assertEqual(m.dict_setitemstring(d, "b", 2), 0)
        self.assertEqual(d, {"a": 1, "b": 2})
        self.assertEqual(sorted(m.dict_keys(d)), ["a", "b"])
        self.assertEqual(sorted(m.dict_values(d)), [1, 2])
        self.assertEqual(sorted(m.dict_items(d)), [("a", 1), ("b", 2)])
        self.assertEqual((m.dict_delitem(d, "a"), m.dict_delitemstring(d, "b")), (0, 0))
        with self.assertRaises(KeyError):
            m.dict_delitem(d, "a")
        with self.assertRaises(TypeError):
            m.dict_setitem(d, [], 1)
        with self.assertRaises(SystemError):
            m.dict_setitem([], "a", 1)
        d = {"x": 1}
        self.assertIsNone(m.dict_clear(d))
        self.assertEqual(d, {})

    def test_next_walks_every_item_once(self):
        d = {"a": 1, "b": 2, "c": 3}
        del d["b"]
        pos, seen = 0, []
        while (step := m.dict_next(d, pos)) is not None:
            rc, pos, key, value = step
            self.assertEqual(rc, 1)
            seen.append((key, value))
        self.assertEqual(seen, [("a", 1), ("c", 3)])
        self.assertEqual(m.dict_next({"a": 1}, 0), (1, 1, "a", 1))
        for mapping, pos in [({"a": 1}, 1), ({}, 0), ({"a": 1}, -1), ({"a": 1}, 2**40), ([], 0)]:
            with self.subTest(mapping=mapping, pos=pos):
                self.assertIsNone(m.dict_next(mapping, pos))

    def test_merges(self):
        d = {"a": 1}
        self.assertEqual(m.dict_merge(d, {"a": 2, "b": 3}, 0), 0)
        self.assertEqual(d, {"a": 1, "b": 3})
        self.assertEqual(m.dict_merge(d, types.MappingProxyType({"a": 5}), 1), 0)
        self.assertEqual(m.dict_update(d, {"c": 4}), 0)
        self.assertEqual(d, {"a": 5, "b": 3, "c": 4})
        self.assertEqual(m.dict_mergefromseq2(d, [("a", 0), "bz"], 0), 0)
        self.assertEqual(d, {"a": 5, "b": 3, "c": 4})
        self.assertEqual(m.dict_mergefromseq2(d, [("a", 0)], 1), 0)
        self.assertEqual(d["a"], 0)
        with self.assertRaises(ValueError):
            m.dict_mergefromseq2(d, [(1, 2, 3)], 1)
        with self.assertRaises(AttributeError):
            m.dict_update(d, 1)

    def test_non_dicts_that_would_be_read_as_dicts_are_refused(self):
        for call in (lambda: m.dict_contains([], 1), lambda: m.dict_contains(True, True),
                     lambda: m.dict_mergefromseq2([], [], 1)):
            with self.subTest(call=call), self.assertRaisesRegex(TypeError, "^expected dict, "):
                call()
        self.assertEqual(m.dict_contains(DictSub(a=1), "a"), 1)

    def test_proxy_and_references(self):
        d = {"a": 1}
        p = m.dictproxy_new(d)
        self.assertIs(type(p), types.MappingProxyType)
        self.assertEqual(p["a"], 1)
        with self.assertRaises(TypeError):
            m.dictproxy_new(1)
        value = object()
        before = sys.getrefcount(value)
        d = {"k": value}
        m.dict_getitem(d, "k")
        m.dict_next(d, 0)
        m.dict_setitem(d, "k", value)
        self.assertEqual(sys.getrefcount(value), before + 1)   # the dict's own
        del d
        self.assertEqual(sys.getrefcount(value), before)


if __name__ == "__main__":
    unittest.main()
