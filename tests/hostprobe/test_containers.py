"""_hostprobe's object, mapping, dict, set, list and tuple wrappers: results, out-parameter
protocol, the checks in front of the unchecked accessors, and every argument swapped for None
and for a wrong type in a child (a crash fails the row)."""
import sys
import unittest

import support

from common import hostprobe as h, run_rows

NULL_REFUSED = ("SystemError", "null argument to internal routine")

# name -> a valid argument list; the table test replaces each position by None and by object().
VALID = {
    "object_getoptionalattr": (1, "real"),
    "object_getoptionalattrstring": (1, "real"),
    "object_hasattrwitherror": (1, "real"),
    "object_hasattrstringwitherror": (1, b"real"),
    "mapping_getoptionalitem": ({"a": 1}, "a"),
    "mapping_getoptionalitemstring": ({"a": 1}, "a"),
    "dict_containsstring": ({"a": 1}, "a"),
    "dict_getitemref": ({"a": 1}, "a"),
    "dict_getitemstringref": ({"a": 1}, "a"),
    "dict_setdefault": ({"a": 1}, "b", 2),
    "dict_setdefaultref": ({"a": 1}, "b", 2),
    "dict_pop": ({"a": 1}, "a"),
    "dict_pop_null": ({"a": 1}, "a"),
    "dict_popstring": ({"a": 1}, "a"),
    "dict_popstring_null": ({"a": 1}, "a"),
    "dict_version": ({},),
    "set_get_size": ({1},),
    "list_get_size": ([1],),
    "list_get_item": ([1], 0),
    "list_set_item": ([1], 0, 2),
    "list_clear": ([1],),
    "list_extend": ([1], (2,)),
    "tuple_get_size": ((1,),),
    "tuple_get_item": ((1,), 0),
    "tuple_set_item": ((1,), 0, 2),
    "_tuple_resize": ((1,), 2),
    "_check_tuple_item_is_NULL": ((1,), 0),
}

# Positions where None is refused because the call would dereference NULL.
REFUSED = {
    **{name: (0, 1) for name in VALID if name.startswith(("object_", "mapping_", "dict_"))
       and name != "dict_version"},
    "dict_setdefault": (0, 1, 2), "dict_setdefaultref": (0, 1, 2),
    "list_clear": (0,), "list_extend": (0, 1),
}


class AbstractTest(unittest.TestCase):
    def test_optional_results(self):
        self.assertEqual((h.object_getoptionalattr(object(), "missing"),
                          h.object_getoptionalattr(1, "real"),
                          h.object_getoptionalattrstring(1, b"imag"),
                          h.mapping_getoptionalitemstring({"a": 1}, b"a"),
                          h.mapping_getoptionalitemstring({"a": 1}, b"b"),
                          h.mapping_getoptionalitem({(1,): 2}, (1,)),
                          h.mapping_getoptionalitem([5], 0)),
                         (AttributeError, 1, 0, 1, KeyError, 2, 5))
        with self.assertRaises(IndexError):  # only KeyError stands for absence
            h.mapping_getoptionalitem([5], 3)
        self.assertEqual((h.object_hasattrwitherror(1, "real"),
                          h.object_hasattrstringwitherror(1, "nope")), (1, 0))

    def test_errors_pass_through(self):
        class Raising:
            def __getattr__(self, name):
                raise ValueError("from getattr")

            def __getitem__(self, key):
                raise ValueError("from getitem")
        for call in (lambda: h.object_getoptionalattr(Raising(), "x"),
                     lambda: h.object_getoptionalattrstring(Raising(), "x"),
                     lambda: h.object_hasattrwitherror(Raising(), "x"),
                     lambda: h.mapping_getoptionalitem(Raising(), "x"),
                     lambda: h.mapping_getoptionalitemstring(Raising(), "x")):
            with self.assertRaisesRegex(ValueError, "^from get"):
                call()
        with self.assertRaises(TypeError):
            h.object_getoptionalattr(1, 2)
        with self.assertRaises(TypeError):
            h.mapping_getoptionalitem(1, "x")
        with self.assertRaises(TypeError):
            h.object_getoptionalattrstring(1, 2)

    def test_string_names_outlive_their_exporter(self):
        class Exporter:
            def __buffer__(self, flags):
                return memoryview(bytearray(b"real"))
        # The name is copied before the exporter's buffer goes.
        self.assertEqual(h.object_getoptionalattrstring(1, Exporter()), 1)
        self.assertEqual(h.dict_containsstring({"real": 0}, Exporter()), 1)
        with self.assertRaises(TypeError):
            h.dict_containsstring({}, bytearray(b"a"))


class DictTest(unittest.TestCase):
    def test_results(self):
        self.assertEqual((h.dict_pop({1: 2}, 1), h.dict_pop({}, 1), h.dict_pop_null({}, 1),
                          h.dict_pop_null({1: 2}, 1), h.dict_setdefaultref({}, "k", 5),
                          h.dict_setdefaultref({"k": 1}, "k", 5)),
                         ((1, 2), (0, None), 0, 1, 5, 1))
        self.assertEqual((h.dict_popstring({"a": 3}, "a"), h.dict_popstring({"a": 3}, b"b"),
                          h.dict_popstring_null({"a": 3}, "a"), h.dict_containsstring({"a": 1},
                                                                                     "a"),
                          h.dict_getitemref({"a": 1}, "a"), h.dict_getitemref({}, "a"),
                          h.dict_getitemstringref({"a": 1}, "a"),
                          h.dict_getitemstringref({}, "a")),
                         ((1, 3), (0, None), 1, 1, 1, KeyError, 1, KeyError))

    def test_setdefault_holds_its_own_reference(self):
        d = {}
        value = object()
        before = sys.getrefcount(value)
        got = h.dict_setdefault(d, "k", value)
        self.assertIs(got, value)
        del got
        self.assertEqual(sys.getrefcount(value), before + 1)  # the dict's
        self.assertIs(h.dict_setdefault(d, "k", 6), value)
        d2 = {}
        self.assertEqual(h.dict_setdefaultref(d2, "k", 5), 5)
        self.assertEqual(d2, {"k": 5})

    def test_version_and_errors(self):
        d = {}
        v = h.dict_version(d)
        d["x"] = 1
        self.assertGreater(h.dict_version(d), v)
        with self.assertRaisesRegex(TypeError, "^expected dict$"):
            h.dict_version(1)
        for call in (lambda: h.dict_pop([], 1), lambda: h.dict_getitemref([], 1),
                     lambda: h.dict_setdefault([], 1, 2), lambda: h.dict_containsstring([], "a")):
            with self.assertRaises(SystemError):
                call()
        with self.assertRaises(TypeError):
            h.dict_pop({1: 2}, [])  # unhashable


class SequenceTest(unittest.TestCase):
    def test_results(self):
        t = h._tuple_resize((1, 2), 4)
        u = h.tuple_set_item((1, 2), 0, None)
        self.assertEqual([len(t), h._check_tuple_item_is_NULL(t, 2),
                          h._check_tuple_item_is_NULL(t, 0), len(u),
                          h._check_tuple_item_is_NULL(u, 0), h.list_get_size([1, 2]),
                          h.set_get_size(frozenset("ab")), h.set_get_size({1}),
                          h.list_extend([1], (2,)), h.tuple_get_size((1, 2, 3)),
                          h.tuple_get_item((1, 2), 1), h.list_get_item([4, 5], 1),
                          h.list_clear([1, 2])], [4, 1, 0, 2, 1, 2, 2, 1, 0, 3, 2, 5, 0])
        self.assertEqual(h._tuple_resize((1, 2, 3), 1), (1,))
        with self.assertRaises(SystemError):
            h._tuple_resize((1, 2), 1, False)  # shared: the interpreter refuses

    def test_set_item(self):
        orig = (1, 2)
        self.assertEqual(h.tuple_set_item(orig, 1, "x"), (1, "x"))
        self.assertEqual(orig, (1, 2))

        class T(tuple):
            pass
        sub = T((1, 2))
        self.assertIs(h.tuple_set_item(sub, 0, 9), sub)  # changed in place
        self.assertEqual(sub, (9, 2))
        lst = [1, 2]
        self.assertIsNone(h.list_set_item(lst, 0, 7))
        self.assertEqual(lst, [7, 2])
        lst = [1]
        h.list_set_item(lst, 0, None)
        with self.assertRaises(SystemError):  # the empty slot, as the interpreter reports it
            h.list_get_item(lst, 0)
        h.list_set_item(lst, 0, 3)  # fill it again before the list goes
        with self.assertRaises(SystemError):
            h.tuple_get_item(h._tuple_resize((1,), 2), 1)

    def test_checks_before_the_unchecked_accessors(self):
        cases = [
            (lambda: h._tuple_resize((1, 2), -1), ValueError, "new size must not be negative"),
            (lambda: h._tuple_resize((1, 2), -1, False), ValueError,
             "new size must not be negative"),
            (lambda: h._tuple_resize([1, 2], 3), TypeError, "expected a tuple"),
            (lambda: h.tuple_set_item([1, 2], 0, 1), TypeError, "expected a tuple"),
            (lambda: h.tuple_set_item(None, 0, 1), TypeError, "expected a tuple"),
            (lambda: h.tuple_set_item((1,), 1, 1), IndexError, "index out of range"),
            (lambda: h.tuple_set_item((1,), -1, 1), IndexError, "index out of range"),
            (lambda: h.tuple_get_item((), 0), IndexError, "index out of range"),
            (lambda: h.tuple_get_item([1], 0), TypeError, "expected a tuple"),
            (lambda: h.tuple_get_size([1]), TypeError, "expected a tuple"),
            (lambda: h._check_tuple_item_is_NULL((1,), 5), IndexError, "index out of range"),
            (lambda: h._check_tuple_item_is_NULL("ab", 0), TypeError, "expected a tuple"),
            (lambda: h.list_get_size((1,)), TypeError, "expected a list"),
            (lambda: h.list_get_item([1], 1), IndexError, "index out of range"),
            (lambda: h.list_get_item([1], -1), IndexError, "index out of range"),
            (lambda: h.list_set_item((1,), 0, 1), TypeError, "expected a list"),
            (lambda: h.list_set_item([], 0, 1), IndexError, "index out of range"),
            (lambda: h.set_get_size([1]), TypeError, "expected a set or frozenset"),
            (lambda: h.set_get_size({}), TypeError, "expected a set or frozenset"),
        ]
        for call, exc, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(exc, f"^{message}$"):
                call()
        with self.assertRaises(SystemError):
            h._tuple_resize(None, 2, False)  # None is NULL there; the interpreter refuses

    def test_resize_beyond_any_tuple(self):
        # A size no tuple can have fails as creating one of that size does; the argument stays.
        code = ("import _hostprobe as h, sys\n"
                "t = (1, 2)\n"
                "for args in [(t, 2**62), (t, 2**62, False), (t, sys.maxsize), ((), 2**62),\n"
                "             (t, 2**60)]:\n"
                "    try: h._tuple_resize(*args)\n"
                "    except MemoryError: print('MemoryError')\n"
                "print(t)\n")
        done = support.run_python(code)
        self.assertEqual((done.returncode, done.stdout.split("\n")),
                         (0, ["MemoryError"] * 5 + ["(1, 2)", ""]), done.stderr)


class BadArgumentTableTest(unittest.TestCase):
    def test_none_and_wrong_types_in_every_position(self):
        rows = []
        for name, args in VALID.items():
            rows.append((f"{name}/valid", f"h.{name}(*{args!r})"))
            for i in range(len(args)):
                for label, value in (("None", "None"), ("object", "object()")):
                    call = [repr(a) for a in args]
                    call[i] = value
                    rows.append((f"{name}/{i}={label}", f"h.{name}({', '.join(call)})"))
        out = run_rows(self, rows)
        self.assertEqual(len(out), len(rows))
        for name in VALID:
            self.assertEqual(out[f"{name}/valid"][0], "VALUE", name)
            for i in REFUSED.get(name, ()):
                self.assertEqual(out[f"{name}/{i}=None"],
                                 ("RAISE", " ".join(NULL_REFUSED)), f"{name} position {i}")


if __name__ == "__main__":
    unittest.main()
