"""Simple types: values, byte-swapped siblings, buffers, pickling, keep-alive, converters."""
import pickle
import struct
import sys
import unittest

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403
import nativelink as nl  # noqa: E402

INTS = [(c_byte, "b"), (c_ubyte, "B"), (c_short, "h"), (c_ushort, "H"), (c_int, "i"),
        (c_uint, "I"), (c_long, "q"), (c_ulong, "Q"), (c_longlong, "q"), (c_ulonglong, "Q")]


class ValueTest(unittest.TestCase):
    def test_integers_wrap_to_their_width(self):
        # struct is the oracle: values masked to the width, read back signed or unsigned.
        for t, code in INTS:
            bits = struct.calcsize(code) * 8
            for v in (0, 1, -1, 300, 2**31, 2**32 + 5, -2**63, 2**64 + 7, 2**100 + 3):
                with self.subTest(t=t.__name__, v=v):
                    raw = struct.pack("<" + code.upper(), v & (2**bits - 1))
                    expect = struct.unpack("<" + code, raw)[0]
                    x = t(v)
                    self.assertEqual(x.value, expect)
                    self.assertEqual(bytes(x), raw)
        self.assertEqual((c_ubyte(300).value, c_uint(-1).value, c_int(2**32 + 5).value,
                          c_long(2**32 + 5).value), (44, 4294967295, 5, 4294967301))

    def test_other_codes(self):
        cases = [(c_float, 1.5, 1.5), (c_float, 0.1, struct.unpack("f", struct.pack("f", 0.1))[0]),
                 (c_double, 0.1, 0.1), (c_longdouble, 0.1, 0.1), (c_bool, 5, True),
                 (c_bool, [], False), (c_char, b"x", b"x"), (c_char, 65, b"A"),
                 (c_char, bytearray(b"z"), b"z"), (c_wchar, "\u20ac", "\u20ac"),
                 (c_char_p, b"abc", b"abc"), (c_char_p, None, None), (c_wchar_p, "h\u00e9", "h\u00e9"),
                 (c_void_p, 0, None), (c_void_p, 12345, 12345), (c_void_p, -1, 2**64 - 1),
                 (py_object, self, self)]
        for t, v, expect in cases:
            with self.subTest(t=t.__name__, v=v):
                self.assertEqual(t(v).value, expect)
        self.assertEqual(bytes(c_double(0.1)), struct.pack("<d", 0.1))
        x = c_void_p()
        self.assertIsNone(x.value)
        with self.assertRaisesRegex(ValueError, "^PyObject is NULL$"):
            py_object().value

    def test_setter_errors_leave_value(self):
        cases = [(c_char, 256, TypeError, "one character bytes, bytearray or integer expected"),
                 (c_char, -1, TypeError, "one character bytes, bytearray or integer expected"),
                 (c_char, b"ab", TypeError, "one character bytes, bytearray or integer expected"),
                 (c_char, 2**80, TypeError, "one character bytes, bytearray or integer expected"),
                 (c_wchar, "ab", TypeError, "one character unicode string expected"),
                 (c_wchar, "", TypeError, "one character unicode string expected"),
                 (c_wchar, b"a", TypeError, "unicode string expected instead of bytes instance"),
                 (c_int, 1.5, TypeError, None), (c_double, "x", TypeError, None),
                 (c_void_p, 1.5, TypeError, "cannot be converted to pointer"),
                 (c_char_p, "s", TypeError,
                  "bytes or integer address expected instead of str instance"),
                 (c_wchar_p, b"s", TypeError,
                  "unicode string or integer address expected instead of bytes instance")]
        for t, v, exc, text in cases:
            with self.subTest(t=t.__name__, v=v):
                x = t()
                before = bytes(x)
                with self.assertRaises(exc) as cm:
                    x.value = v
                if text:
                    self.assertEqual(str(cm.exception), text)
                self.assertEqual(bytes(x), before)
        with self.assertRaisesRegex(TypeError, "^can't delete attribute$"):
            del c_int().value

    def test_init_repr_truth(self):
        self.assertEqual((repr(c_int(5)), repr(c_double(1.5)), repr(c_char(b"a"))),
                         ("c_int(5)", "c_double(1.5)", "c_char(b'a')"))
        self.assertEqual(c_int(value=5).value, 0)
        with self.assertRaises(TypeError):
            c_int(1, 2)
        self.assertEqual([bool(t()) for t in (c_int, c_double, c_void_p, c_char_p)], [False] * 4)
        self.assertTrue(c_double(-0.0))   # a non-zero byte: the sign bit

        class Derived(c_int):
            pass
        d = Derived(3)
        self.assertRegex(repr(d), r"^<Derived object at 0x[0-9a-f]+>$")
        self.assertIs(d.__nativelink_from_outparam__(), d)
        self.assertEqual(c_int(4).__nativelink_from_outparam__(), 4)
        with self.assertRaisesRegex(TypeError, "takes no arguments"):
            c_int(4).__nativelink_from_outparam__(1)
        with self.assertRaisesRegex(TypeError, "^unhashable type$"):
            hash(c_int(1))
        self.assertEqual(Derived.__ctype_be__.__name__, "Derived_be")

    def test_overridden_construction(self):
        class WithInit(c_int):
            def __init__(self, *args):
                self.seen = args
        w = WithInit(3)
        self.assertEqual((w.seen, w.value), ((3,), 0))

        class Later(c_int):
            pass
        self.assertEqual(Later(2).value, 2)
        Later.__init__ = lambda self, v: setattr(self, "x", v)
        later = Later(4)
        self.assertEqual((later.x, later.value), (4, 0))
        Later.__new__ = lambda cls, *a: 17
        self.assertEqual(Later(4), 17)

    def test_type_code_errors(self):
        long_text = ("class must define a '_type_' attribute which must be\na single character "
                     "string containing one of 'cbBhHiIlLdfuzZqQPXOv?g'.")
        cases = [("X", ValueError, "_type_ 'X' not supported"),
                 ("s", AttributeError, long_text),
                 ("ii", ValueError,
                  "class must define a '_type_' attribute which must be a string of length 1"),
                 (5, TypeError, "class must define a '_type_' string attribute"),
                 ("\0", ValueError, "_type_ '' not supported"),
                 ("\u00e9", ValueError,
                  "class must define a '_type_' attribute which must be a string of length 1")]
        for code, exc, text in cases:
            with self.subTest(code=code), self.assertRaises(exc) as cm:
                type("T", (_SimpleCData,), {"_type_": code})
            self.assertEqual(str(cm.exception), text)
        with self.assertRaisesRegex(AttributeError, "^class must define a '_type_' attribute$"):
            type("T", (_SimpleCData,), {})


class SwappedTest(unittest.TestCase):
    def test_siblings(self):
        for t, code in [(c_short, "h"), (c_ushort, "H"), (c_int, "i"), (c_uint, "I"),
                        (c_long, "q"), (c_ulong, "Q"), (c_longlong, "q"), (c_ulonglong, "Q"),
                        (c_float, "f"), (c_double, "d")]:
            be = t.__ctype_be__
            with self.subTest(t=t.__name__):
                self.assertEqual((be.__name__, be.__qualname__), (t.__name__ + "_be",) * 2)
                self.assertIs(t.__ctype_le__, t)
                self.assertIs(be.__ctype_le__, t)
                self.assertIs(be.__ctype_be__, be)
                self.assertIsNot(be.__base__, t)
                self.assertEqual(bytes(be(-3)), struct.pack(">" + code, -3 if code.islower() else
                                                            (-3) & (2**(8 * nl.sizeof(t)) - 1)))
                self.assertEqual(be.from_buffer_copy(struct.pack(">" + code, 7)).value, 7)
                self.assertEqual(memoryview(be()).format, ">" + t._type_)
                self.assertEqual(nl.sizeof(be), nl.sizeof(t))
        for t in (c_char, c_byte, c_ubyte, c_bool, c_void_p, c_char_p, c_longdouble):
            self.assertFalse(hasattr(t, "__ctype_be__"), t)
        be = c_int.__ctype_be__
        self.assertEqual((be.__name__, bytes(be(1)), memoryview(c_int(1)).format,
                          memoryview(be(1)).format), ("c_int_be", b"\x00\x00\x00\x01", "<i", ">i"))


class BufferTest(unittest.TestCase):
    def test_memoryview(self):
        x = c_int(5)
        mv = memoryview(x)
        self.assertEqual((mv.format, mv.itemsize, mv.nbytes, mv.readonly, mv.ndim),
                         ("<i", 4, 4, False, 0))
        mv.cast("B")[0] = 9
        self.assertEqual(x.value, 9)

    def test_from_buffer(self):
        ba = bytearray(struct.pack("<ii", 1, 2))
        x = c_int.from_buffer(ba, 4)
        self.assertEqual(x.value, 2)
        x.value = 7
        self.assertEqual(ba[4:], struct.pack("<i", 7))
        self.assertEqual(type(x._objects).__name__, "memoryview")
        self.assertEqual(x._b_needsfree_, 0)
        with self.assertRaises(BufferError):
            ba.append(0)
        del x
        ba.append(0)
        cases = [(lambda: c_int.from_buffer(bytearray(4), 1), ValueError,
                  "Buffer size too small (4 instead of at least 5 bytes)"),
                 (lambda: c_int.from_buffer(b"abcd"), TypeError,
                  "underlying buffer is not writable"),
                 (lambda: c_int.from_buffer(bytearray(8), -1), ValueError,
                  "offset cannot be negative"),
                 (lambda: c_int.from_buffer(memoryview(bytearray(16))[::2]), TypeError,
                  "underlying buffer is not C contiguous"),
                 (lambda: c_int.from_buffer_copy(b"abc"), ValueError,
                  "Buffer size too small (3 instead of at least 4 bytes)"),
                 (lambda: c_int.from_buffer_copy(b"abcd", -1), ValueError,
                  "offset cannot be negative"),
                 (lambda: _SimpleCData.from_buffer(bytearray(8)), TypeError, "abstract class"),
                 (lambda: c_int.from_address(1.5), TypeError, "integer expected")]
        for make, exc, text in cases:
            with self.subTest(text=text), self.assertRaises(exc) as cm:
                make()
            self.assertEqual(str(cm.exception), text)
        y = c_int.from_buffer_copy(b"\x01\x02\x03\x04\x05", 1)
        self.assertEqual((y.value, y._b_needsfree_, y._objects), (0x05040302, 1, None))

    def test_from_address_shares_memory(self):
        x = c_int(11)
        y = c_int.from_address(addressof(x))
        y.value = 12
        self.assertEqual((x.value, y._b_needsfree_), (12, 0))

    def test_pickling(self):
        for v in (c_int(-7), c_double(2.5), c_bool(True), c_char(b"q"), c_ulonglong(2**64 - 1)):
            with self.subTest(v=v):
                back = pickle.loads(pickle.dumps(v))
                self.assertEqual((type(back), back.value), (type(v), v.value))
        x = c_int(1)
        x.__setstate__({}, b"\x02\0\0\0\xff\xff\xff\xff")   # more than b_size: only 4 taken
        self.assertEqual(x.value, 2)
        for v in (c_char_p(), c_void_p(), c_wchar_p(), py_object()):
            with self.subTest(v=type(v).__name__), self.assertRaisesRegex(
                    ValueError, "^nativelink objects containing pointers cannot be pickled$"):
                pickle.dumps(v)
        with self.assertRaisesRegex(TypeError, "takes no arguments"):
            c_int().__reduce__(1)


class KeepAliveTest(unittest.TestCase):
    def test_kept_objects(self):
        data = b"abc" + bytes([100])
        p = c_char_p(data)
        self.assertIs(p._objects, data)
        self.assertEqual(c_char_p(b"abc")._objects, b"abc")
        w = c_wchar_p("xyz")
        self.assertEqual(type(w._objects).__name__, "PyCapsule")
        self.assertEqual(w.value, "xyz")
        o = object()
        before = sys.getrefcount(o)
        holder = py_object(o)
        self.assertEqual(sys.getrefcount(o), before + 1)
        self.assertIs(holder._objects, o)
        del holder
        self.assertEqual(sys.getrefcount(o), before)
        self.assertIsNone(c_int(5)._objects)


class FromParamTest(unittest.TestCase):
    def test_records(self):
        self.assertEqual(
            [repr(c_int.from_param(5)), repr(c_double.from_param(1.5)),
             repr(c_char.from_param(b"'")), repr(c_void_p.from_param(5)),
             repr(c_char.from_param(b"a")), repr(c_byte.from_param(-3)),
             repr(c_longlong.from_param(-2**40)), repr(c_float.from_param(0.5)),
             repr(c_long.from_param(2**40))],
            ["<cparam 'i' (5)>", "<cparam 'd' (1.5)>", "<cparam 'c' ('\\x27')>",
             "<cparam 'P' (0x5)>", "<cparam 'c' ('a')>", "<cparam 'b' (-3)>",
             "<cparam 'q' (-1099511627776)>", "<cparam 'f' (0.5)>",
             "<cparam 'l' (1099511627776)>"])
        self.assertRegex(repr(c_bool.from_param(1)), r"^<cparam '\?' at 0x[0-9a-f]+>$")
        x = c_int(3)
        self.assertIs(c_int.from_param(x), x)
        data = b"abc"
        rec = c_char_p.from_param(data)
        self.assertEqual((repr(rec)[:11], rec._obj), ("<cparam 'z'", data))
        self.assertIsNone(c_void_p.from_param(None))
        self.assertIsNone(c_char_p.from_param(None))
        self.assertEqual(repr(c_void_p.from_param(b"x"))[:11], "<cparam 'z'")
        self.assertEqual(repr(c_void_p.from_param("x"))[:11], "<cparam 'Z'")
        self.assertEqual(repr(c_void_p.from_param(c_char_p(b"q")))[:11], "<cparam 'Z'")
        self.assertEqual(repr(c_wchar_p.from_param("x"))[:11], "<cparam 'Z'")
        ref = byref(x)
        self.assertIs(c_void_p.from_param(ref), ref)

    def test_as_parameter_and_errors(self):
        class Wrap:
            def __init__(self, v):
                self._as_parameter_ = v
        self.assertEqual(repr(c_int.from_param(Wrap(Wrap(9)))), "<cparam 'i' (9)>")
        self.assertEqual(repr(c_void_p.from_param(Wrap(3))), "<cparam 'P' (0x3)>")

        class Self:
            @property
            def _as_parameter_(self):
                return self
        for t in (c_int, c_void_p, c_char_p, c_wchar_p):
            with self.subTest(t=t.__name__), self.assertRaises(RecursionError):
                t.from_param(Self())
        cases = [(c_void_p, 1.5, "'float' object cannot be interpreted as nativelink.c_void_p"),
                 (c_char_p, 1, "'int' object cannot be interpreted as nativelink.c_char_p"),
                 (c_wchar_p, b"x", "'bytes' object cannot be interpreted as nativelink.c_wchar_p"),
                 (c_char, 256, "one character bytes, bytearray or integer expected")]
        for t, v, text in cases:
            with self.subTest(t=t.__name__, v=v), self.assertRaises(TypeError) as cm:
                t.from_param(v)
            self.assertEqual(str(cm.exception), text)
        class S(Structure):
            pass
        with self.assertRaisesRegex(TypeError, "^expected S instance instead of int$"):
            S.from_param(5)


if __name__ == "__main__":
    unittest.main()
