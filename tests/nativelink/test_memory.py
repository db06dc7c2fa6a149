"""Pointers, arrays and raw memory: types, caches, items, slices, keep-alive, library calls."""
import gc
import sys
import textwrap
import unittest
import weakref

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403

from common import PATH, func, lib  # noqa: E402


class ArrayTest(unittest.TestCase):
    def test_types_and_cache(self):
        self.assertIs(c_int * 4, c_int * 4)
        self.assertEqual(((c_int * 4).__name__, sizeof(c_int * 4), alignment(c_int * 4)),
                         ("c_int_Array_4", 16, 4))
        self.assertEqual(buffer_info((c_int * 4) * 2), ("<i", 2, (2, 4)))
        self.assertEqual(len((c_int * 0)()), 0)
        self.assertEqual(sizeof(c_int * 0), 0)
        T = c_short * 7
        r = weakref.ref(T)
        del T
        gc.collect()
        self.assertIsNone(r())
        self.assertEqual((c_short * 7)._length_, 7)

        class Sub(Array):
            _type_ = c_double
            _length_ = True
        self.assertEqual(len(Sub()), 1)
        mv = memoryview((c_double * 3)())
        self.assertEqual((mv.format, mv.shape, mv.itemsize, mv.readonly), ("<d", (3,), 8, False))
        cases = [(lambda: c_int * -1, ValueError, "Array length must be >= 0, not -1"),
                 (lambda: c_int * (sys.maxsize // 4 + 1), OverflowError, "array too large"),
                 (lambda: type("A", (Array,), {"_type_": c_int, "_length_": 2.0}), TypeError,
                  "The '_length_' attribute must be an integer"),
                 (lambda: type("A", (Array,), {"_type_": c_int, "_length_": 2**64}), OverflowError,
                  "The '_length_' attribute is too large"),
                 (lambda: type("A", (Array,), {"_type_": c_int, "_length_": -1}), ValueError,
                  "The '_length_' attribute must not be negative"),
                 (lambda: type("A", (Array,), {"_type_": c_int}), AttributeError,
                  "class must define a '_length_' attribute"),
                 (lambda: type("A", (Array,), {"_length_": 1}), AttributeError,
                  "class must define a '_type_' attribute"),
                 (lambda: type("A", (Array,), {"_length_": 1, "_type_": int}), TypeError,
                  "_type_ must have storage info")]
        for make, exc, text in cases:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)
        self.assertEqual(repr(Array[int]), "_nativelink.Array[int]")

    def test_items_and_slices(self):
        a = (c_int * 5)(1, 2, 3, 4, 5)
        self.assertEqual((a[1:3], a[-1], a[::-2], a[4:1:-1], list(a)), ([2, 3], 5, [5, 3, 1],
                                                                          [5, 4, 3], [1, 2, 3, 4, 5]))
        a[1:3] = (7, 8)
        a[-1] = 50
        self.assertEqual(list(a), [1, 7, 8, 4, 50])
        cases = [(lambda: a[-6], IndexError, "invalid index"),
                 (lambda: a[5], IndexError, "invalid index"),
                 (lambda: (c_int * 6)(*range(7)), IndexError, "invalid index"),
                 (lambda: a.__setitem__(slice(0, 2), (9,)), ValueError,
                  "Can only assign sequence of same size"),
                 (lambda: a.__setitem__(slice(0, 2), 5), ValueError,
                  "Can only assign sequence of same size"),
                 (lambda: a.__delitem__(0), TypeError, "Array does not support item deletion"),
                 (lambda: a["x"], TypeError, "indices must be integers"),
                 (lambda: a.__setitem__("x", 1), TypeError, "indices must be integer")]
        for make, exc, text in cases:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)
        self.assertEqual(a[0], 1)
        partial = (c_char_p * 3)()
        with self.assertRaises(TypeError):
            partial[0:3] = [b"a", b"b", 5.0]   # fails at the third: the first two stay
        self.assertEqual(partial[:2], [b"a", b"b"])

    def test_char_arrays(self):
        b = create_string_buffer(b"abcd", 4)
        self.assertEqual((b[1:3], b[::2], b[::-1], b[5:1], b.value, b.raw),
                         (b"bc", b"ac", b"dcba", b"", b"abcd", b"abcd"))
        b.value = b"xy"
        self.assertEqual(b.raw, b"xy\0d")
        b.raw = b"12"
        self.assertEqual(b.raw, b"12\0d")
        self.assertEqual(create_string_buffer(3).raw, b"\0\0\0")
        cases = [(lambda: setattr(b, "value", b"abcde"), ValueError, "byte string too long"),
                 (lambda: setattr(b, "raw", b"abcde"), ValueError, "byte string too long"),
                 (lambda: setattr(b, "value", "s"), TypeError, "bytes expected instead of str instance"),
                 (lambda: delattr(b, "raw"), AttributeError, "cannot delete attribute"),
                 (lambda: delattr(b, "value"), TypeError, "can't delete attribute")]
        for make, exc, text in cases:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)
        w = create_unicode_buffer("h\u00e9llo")
        self.assertEqual((w.value, w[4::-1], len(w), w[1:3]), ("h\u00e9llo", "oll\u00e9h", 6, "\u00e9l"))
        w.value = "ab"
        self.assertEqual(w[:4], "ab\0l")
        with self.assertRaisesRegex(ValueError, "^string too long$"):
            w.value = "x" * 7
        self.assertEqual((c_wchar * 3)("a", "b", "c").value, "abc")

    def test_keep_alive(self):
        arr = (c_char_p * 2)()
        arr[0] = bytes(b"hi!")
        gc.collect()
        self.assertEqual((arr[0], arr._objects), (b"hi!", {"0": b"hi!"}))


class PointerTest(unittest.TestCase):
    def test_types(self):
        self.assertIs(POINTER(c_int), POINTER(c_int))
        self.assertIs(m._pointer_type_cache[c_int], POINTER(c_int))
        self.assertEqual((POINTER(c_int).__name__, sizeof(POINTER(c_int))), ("LP_c_int", 8))
        self.assertEqual(buffer_info(POINTER(c_int)), ("&<i", 0, ()))
        self.assertEqual(buffer_info(POINTER(c_int * 3)), ("&(3)<i", 0, ()))
        node = POINTER("node")
        self.assertIsNot(node, POINTER("node"))
        self.assertEqual(node.__name__, "LP_node")
        with self.assertRaisesRegex(TypeError, "^Cannot create instance: has no _type_$"):
            node()
        node.set_type(c_int)
        self.assertEqual(node(c_int(3)).contents.value, 3)
        for arg, text in ((int, "_type_ must have storage info"), (3, "must be a nativelink type")):
            with self.assertRaisesRegex(TypeError, "^" + text + "$"):
                POINTER(arg)

    def test_contents_and_items(self):
        x = c_int(5)
        q = pointer(x)
        q.contents.value = 6
        self.assertEqual((x.value, q._objects == {"1": x}, q.contents is x), (6, True, False))
        self.assertFalse(POINTER(c_int)())
        self.assertTrue(q)
        q[0] = 9
        self.assertEqual(x.value, 9)
        q.contents = c_double(1.0)   # any C data object is taken as it is
        with self.assertRaisesRegex(TypeError, "^expected c_int instead of int$"):
            q.contents = 5
        cases = [(lambda: POINTER(c_int)().contents, ValueError, "NULL pointer access"),
                 (lambda: POINTER(c_int)()[0], ValueError, "NULL pointer access"),
                 (lambda: q.__delitem__(0), TypeError, "Pointer does not support item deletion"),
                 (lambda: delattr(q, "contents"), TypeError, "Pointer does not support item deletion"),
                 (lambda: q["x"], TypeError, "Pointer indices must be integer")]
        # An instance given a pointer class without a target type: raised, not followed.
        class Incomplete(POINTER(c_int)):
            pass
        r = pointer(c_int(5))
        r.__class__ = Incomplete
        for text, access in (("r[0]", lambda: r[0]), ("r[0:1]", lambda: r[0:1]),
                             ("r[0] = 1", lambda: r.__setitem__(0, 1)),
                             ("r.contents", lambda: r.contents),
                             ("r.contents = ...", lambda: setattr(r, "contents", c_int(1)))):
            cases.append((access, TypeError, "pointer type has no _type_"))
        for make, exc, text in cases:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)

    def test_slices(self):
        a = (c_int * 5)(1, 2, 3, 4, 5)
        p = cast(a, POINTER(c_int))
        self.assertEqual((p[1:4], p[3:0:-1], p[:2], p[2:2:3], p[2:2], p[2:2:-3], p[3:1]),
                         ([2, 3, 4], [4, 3, 2], [1, 2], [], [], [], []))
        for item, text in ((slice(None, None, -1), "slice start is required for step < 0"),
                           (slice(1, None), "slice stop is required"),
                           (slice(0, 2, 0), "slice step cannot be zero")):
            with self.assertRaisesRegex(ValueError, "^" + text + "$"):
                p[item]
        s = create_string_buffer(b"hello")
        self.assertEqual(cast(s, POINTER(c_char))[0:5], b"hello")
        self.assertEqual(cast(s, POINTER(c_char))[4:0:-2], b"ol")
        w = create_unicode_buffer("hello")
        self.assertEqual(cast(w, POINTER(c_wchar))[0:5], "hello")
        self.assertEqual(cast(w, POINTER(c_wchar))[0:5:2], "hlo")

    def test_cast(self):
        a = (c_int * 3)(1, 2, 3)
        p = cast(a, POINTER(c_int))
        self.assertIs(p._objects[id(a)], a)
        self.assertEqual(cast(a, c_void_p).value, addressof(a))
        with self.assertRaisesRegex(TypeError, "^cast\\(\\) argument 2 must be a pointer type, not c_int$"):
            cast(a, c_int)

    def test_from_param(self):
        f = POINTER(c_int).from_param
        self.assertIsNone(f(None))
        x = c_int(1)
        self.assertEqual(repr(f(x)), "<cparam 'P' (%#x)>" % addressof(x))
        a = (c_int * 2)()
        self.assertIs(f(a), a)
        with self.assertRaisesRegex(TypeError, "expected LP_c_int instance instead of c_double"):
            f(c_double())


class LibraryTest(unittest.TestCase):
    def test_strings(self):
        s = func("my_strdup", c_void_p, c_char_p)(b"xyz")
        self.assertEqual((string_at(s), string_at(s, 2), string_at(s, 0)), (b"xyz", b"xy", b""))
        func("my_free", None, c_void_p)(s)
        w = func("my_wcsdup", c_void_p, c_wchar_p)("a\u00f1b")
        self.assertEqual(wstring_at(w), "a\u00f1b")
        self.assertEqual(wstring_at(w, 2), "a\u00f1")
        self.assertEqual(func("my_wcslen", c_size_t, c_void_p)(w), 3)
        func("my_free", None, c_void_p)(w)
        self.assertEqual(func("_testfunc_c_p_p", c_char_p)(byref(c_int(2)), (c_char_p * 2)(b"a", b"b")),
                         b"b")
        self.assertEqual(func("my_strchr", c_char_p)(b"abcdef", ord("d")), b"def")
        strchr = CFUNCTYPE(c_char_p, c_char_p, c_int)(func("get_strchr", c_void_p)())
        self.assertEqual(strchr(b"abc", ord("b")), b"bc")
        t = create_string_buffer(b"a b")
        tok = func("my_strtok", c_char_p)
        self.assertEqual((tok(t, b" "), tok(None, b" ")), (b"a", b"b"))

    def test_pointers(self):
        ai8 = func("_testfunc_ai8", POINTER(c_int))
        eight = (c_int * 8)(*range(8))   # kept alive: the result points into it
        self.assertEqual(ai8(eight)[7], 7)
        self.assertEqual(func("_testfunc_deref_pointer", c_int)(byref(c_int(42))), 42)
        r = c_int()
        func("_testfunc_v", None)(2, 3, byref(r))
        self.assertEqual(r.value, 5)
        deref = func("_testfunc_deref_pointer", c_int, POINTER(c_int))
        self.assertEqual(deref(c_int(8)), 8)            # an instance passes by reference
        self.assertEqual(deref(pointer(c_int(9))), 9)
        self.assertEqual(deref((c_int * 1)(10)), 10)

    def test_out_parameters(self):
        proto = CFUNCTYPE(None, c_int, POINTER(c_int), c_int, POINTER(c_int))
        f = proto(("TwoOutArgs", lib), ((1, "a"), (2, "pi"), (1, "b"), (2, "pj")))
        self.assertEqual(f(1, 2), (1, 2))
        self.assertEqual(f(a=1, b=2), (1, 2))
        g = proto(("TwoOutArgs", lib), ((1, "a"), (3, "pi"), (1, "b"), (3, "pj")))
        self.assertEqual([v.value for v in g(1, c_int(10), 2, c_int(20))], [11, 22])
        with self.assertRaisesRegex(TypeError, "^'out' parameter 2 must be a pointer type, not c_int$"):
            CFUNCTYPE(None, c_int, c_int)(("TwoOutArgs", lib), ((1,), (2,)))
        h = CFUNCTYPE(c_int, c_int, POINTER(c_int * 2))(("GetRectangle", lib), ((1, "f"), (2, "r")))
        self.assertEqual(h(0)[:], [0, 0])


AUDIT = textwrap.dedent("""
    import sys
    from nativelink import *
    s = create_string_buffer(b"abcdef")
    w = create_unicode_buffer("xyz")
    seen = []
    sys.addaudithook(lambda e, a: seen.append((e, a)) if e.startswith("nativelink.string")
                     or e.startswith("nativelink.wstring") else None)
    string_at(addressof(s), 3)
    wstring_at(addressof(w))
    print(seen == [("nativelink.string_at", (addressof(s), 3)),
                   ("nativelink.wstring_at", (addressof(w), -1))], seen)
""")


class AuditTest(unittest.TestCase):
    def test_string_events(self):
        done = support.run_python(AUDIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("True"), done.stdout)


if __name__ == "__main__":
    unittest.main()
