"""The int, float and complex APIs and the abstract number protocol, one interpreter call per
wrapper; None reaches the API as NULL where the interpreter copes with it."""
import math
import operator
import struct
import sys
import unittest

from common import hostprobe as h, run_rows

NULL_ERROR = "null argument to internal routine"


class LongTest(unittest.TestCase):
    def test_compact_values(self):
        for v in [0, 1, -1, 2**30 - 1, -(2**30 - 1)]:
            with self.subTest(v=v):
                self.assertEqual(h.call_long_compact_api(v), (1, v))
        for v in [2**30, -2**30, 2**100]:
            with self.subTest(v=v):
                self.assertEqual(h.call_long_compact_api(v), (0, -1))
        self.assertEqual(h.call_long_compact_api(True), (1, 1))
        for bad in [1.0, "1", None]:
            with self.subTest(bad=bad), self.assertRaisesRegex(TypeError, "^expected int$"):
                h.call_long_compact_api(bad)
        self.assertEqual((h.call_long_compact_api.__text_signature__,
                          h.call_long_compact_api.__doc__), ("($module, arg, /)", None))

    def test_native_bytes_against_to_bytes(self):
        b = bytearray(8)
        self.assertEqual(h.pylong_asnativebytes(0x1234, b, 8, -1), 8)
        self.assertEqual(b, (0x1234).to_bytes(8, sys.byteorder))
        b = bytearray(4)
        self.assertEqual(h.pylong_asnativebytes(-2, b, 4, 0), 4)   # flags 0: big-endian
        self.assertEqual(b, (-2).to_bytes(4, "big", signed=True))
        # The byte count needed is reported even when the value does not fit.
        self.assertEqual(h.pylong_asnativebytes(2**40, bytearray(2), 2, 0), 6)
        for data, flags, signed, expected in [
                (b"\xff\xff", 0, 1, -1), (b"\xff\xff", 0, 0, 65535),
                (b"\x01\x00", 1, 0, 1), (b"\x01\x00", 0, 0, 256), (b"\x80", 0, 1, -128)]:
            with self.subTest(data=data, flags=flags, signed=signed):
                self.assertEqual(h.pylong_fromnativebytes(data, len(data), flags, signed),
                                 expected)

    def test_native_bytes_sizes_are_checked(self):
        rows = [
            (h.pylong_asnativebytes, (1, bytearray(4), 8, -1), "buffer must be at least 'n' bytes"),
            (h.pylong_fromnativebytes, (b"ab", 4, 0, 1), "buffer must be at least 'n' bytes"),
            (h.pylong_asnativebytes, (1, bytearray(4), -1, -1), "n must not be negative"),
            (h.pylong_fromnativebytes, (b"ab", -1, 0, 1), "n must not be negative"),
            (h.pylong_fromnativebytes, (b"ab", -2**62, 0, 0), "n must not be negative"),
        ]
        for f, args, message in rows:
            with self.subTest(f=f.__name__, n=args[2 if f is h.pylong_asnativebytes else 1]):
                with self.assertRaises(ValueError) as cm:
                    f(*args)
                self.assertEqual(str(cm.exception), message)
        self.assertRaises(TypeError, h.pylong_asnativebytes, 1, b"abcd", 4, -1)
        self.assertRaises(TypeError, h.pylong_asnativebytes, "1", bytearray(4), 4, -1)

    def test_unicode_and_pid(self):
        self.assertEqual(h.pylong_fromunicodeobject("ff", 16), 255)
        self.assertEqual(h.pylong_fromunicodeobject(" \u0661\u0662 ", 10), 12)
        self.assertRaises(ValueError, h.pylong_fromunicodeobject, "z", 10)
        with self.assertRaisesRegex(SystemError, NULL_ERROR):
            h.pylong_fromunicodeobject(None, 10)
        self.assertRaises(SystemError, h.pylong_fromunicodeobject, b"12", 10)
        self.assertEqual(h.pylong_aspid(2**31 - 1), 2**31 - 1)
        self.assertRaises(OverflowError, h.pylong_aspid, 2**31)
        self.assertRaises(SystemError, h.pylong_aspid, None)


class FloatTest(unittest.TestCase):
    VALUES = [1.5, -0.0, math.inf, -math.inf, math.nan, 2**-24, 1e-45, 5e-324, 65504.0]

    def test_pack_and_unpack_agree_with_struct(self):
        for size, code in [(2, "e"), (4, "f"), (8, "d")]:
            for le, order in [(1, "<"), (0, ">")]:
                for v in self.VALUES:
                    with self.subTest(size=size, le=le, v=v):
                        expected = struct.pack(order + code, v)
                        self.assertEqual(h.float_pack(size, v, le), expected)
                        back = h.float_unpack(expected, le)
                        self.assertEqual(struct.pack(order + code, back), expected)

    def test_errors(self):
        with self.assertRaisesRegex(ValueError, "^size must 2, 4 or 8$"):
            h.float_pack(3, 1.0, 0)
        with self.assertRaisesRegex(ValueError, "^data length must 2, 4 or 8 bytes$"):
            h.float_unpack(b"abc", 0)
        self.assertRaises(OverflowError, h.float_pack, 2, 1e300, 0)
        self.assertRaises(OverflowError, h.float_pack, 4, 1e300, 0)
        self.assertRaises(TypeError, h.float_pack, 2, 1.0)
        self.assertRaises(TypeError, h.float_pack, 2, "1", 0)
        self.assertRaises(TypeError, h.float_unpack, "ab", 0)
        self.assertEqual(h.float_pack(2, 1, 1), struct.pack("<e", 1.0))  # via __float__
        self.assertRaisesRegex(TypeError, "float_unpack", h.float_unpack, bytearray(2), 0)

        class Fresh:
            def __buffer__(self, flags):
                return memoryview(bytearray(b"\0\x3c"))
        self.assertRaises(BufferError, h.float_unpack, Fresh(), 1)

    def test_docstrings(self):
        self.assertEqual((h.float_pack.__text_signature__, h.float_pack.__doc__),
                         ("($module, size, d, le, /)",
                          "Test PyFloat_Pack2(), PyFloat_Pack4() and PyFloat_Pack8()"))
        self.assertEqual((h.float_unpack.__text_signature__, h.float_unpack.__doc__),
                         ("($module, data, le, /)",
                          "Test PyFloat_Unpack2(), PyFloat_Unpack4() and PyFloat_Unpack8()"))


class ComplexTest(unittest.TestCase):
    def test_arithmetic_reports_errno(self):
        EDOM, ERANGE = 33, 34
        self.assertEqual(h._py_c_quot(1 + 1j, 0j), (0j, EDOM))
        self.assertEqual(h._py_c_pow(0j, -1 + 0j), (0j, EDOM))
        self.assertEqual(h._py_c_abs(complex(1.5e308, 1.5e308)), (math.inf, ERANGE))
        a, b = 1 + 2j, 3 - 4j
        for f, expected in [(h._py_c_sum, a + b), (h._py_c_diff, a - b), (h._py_c_prod, a * b),
                            (h._py_c_quot, a / b), (h._py_c_pow, a ** b)]:
            with self.subTest(f=f.__name__):
                result, err = f(a, b)
                self.assertAlmostEqual(result, expected, places=12)
                self.assertEqual(err, 0)
        self.assertEqual(h._py_c_neg(1 + 2j), -1 - 2j)
        self.assertEqual(h._py_c_abs(3 + 4j), (5.0, 0))

    def test_conversions(self):
        self.assertEqual(h.complex_fromccomplex(1 + 2j), 1 + 2j)
        self.assertEqual(h.complex_fromccomplex(2.5), 2.5 + 0j)
        self.assertEqual(h.complex_asccomplex(3), 3 + 0j)

        class C:
            def __complex__(self):
                return 4j
        self.assertEqual(h.complex_asccomplex(C()), 4j)
        self.assertRaises(TypeError, h.complex_asccomplex, "x")
        self.assertRaises(TypeError, h.complex_fromccomplex, "x")
        for f in (h.complex_asccomplex, h._py_c_abs):
            with self.subTest(f=f.__name__), self.assertRaisesRegex(SystemError, NULL_ERROR):
                f(None)
        with self.assertRaises(TypeError):  # not mapped: None itself is converted
            h._py_c_neg(None)


BINARY = ["add", "subtract", "multiply", "floordivide", "truedivide", "remainder",
          "lshift", "rshift", "and", "xor", "or"]
OPERATOR = {"add": "add", "subtract": "sub", "multiply": "mul", "floordivide": "floordiv",
            "truedivide": "truediv", "remainder": "mod", "lshift": "lshift",
            "rshift": "rshift", "and": "and_", "xor": "xor", "or": "or_",
            "matrixmultiply": "matmul", "power": "pow"}


class NumberProtocolTest(unittest.TestCase):
    def test_binary_and_inplace_match_operator(self):
        for name in BINARY + ["power"]:
            for a, b in [(7, 3), (7.5, 2), (-7, 3)]:
                for prefix, op in [("number_", OPERATOR[name]),
                                   ("number_inplace", "i" + OPERATOR[name].rstrip("_"))]:
                    f = getattr(h, prefix + name)
                    with self.subTest(f=f.__name__, a=a, b=b):
                        try:
                            expected = getattr(operator, op)(a, b)
                        except TypeError:
                            self.assertRaises(TypeError, f, a, b)
                        else:
                            self.assertEqual(f(a, b), expected)
        self.assertEqual(h.number_divmod(7, 3), (2, 1))
        self.assertEqual(h.number_divmod(7.5, 2), (3.0, 1.5))
        self.assertEqual(h.number_power(2, 3), 8)
        self.assertEqual(h.number_power(2, 10, 1000), 24)
        self.assertEqual(h.number_inplacepower(2, 10, 1000), 24)
        self.assertRaises(ZeroDivisionError, h.number_floordivide, 1, 0)

    def test_inplace_keeps_the_object(self):
        lst = [1]
        self.assertIs(h.number_inplaceadd(lst, [2]), lst)
        self.assertIs(h.number_inplacemultiply(lst, 2), lst)
        self.assertEqual(lst, [1, 2, 1, 2])
        self.assertEqual(h.number_add([1], [2]), [1, 2])

    def test_matrix_multiply_reaches_the_slot(self):
        m = h.matmulType()
        self.assertEqual(h.number_matrixmultiply(m, 5), ("matmul", m, 5))
        self.assertEqual(h.number_inplacematrixmultiply(m, 5), ("imatmul", m, 5))
        self.assertRaises(TypeError, h.number_matrixmultiply, 1, 2)

    def test_unary_and_conversions(self):
        self.assertEqual([h.number_negative(5), h.number_positive(-5), h.number_absolute(-5),
                          h.number_invert(5)], [-5, -5, 5, -6])
        self.assertEqual((h.number_long("12"), h.number_float("1.5"), h.number_index(True)),
                         (12, 1.5, 1))
        self.assertRaises(TypeError, h.number_index, 1.5)
        self.assertEqual([h.number_tobase(255, b) for b in (2, 8, 10, 16)],
                         ["0b11111111", "0o377", "255", "0xff"])
        self.assertRaises(SystemError, h.number_tobase, 255, 3)
        self.assertEqual(h.number_asssizet(2**70, None), sys.maxsize)
        self.assertEqual(h.number_asssizet(-2**70, None), -sys.maxsize - 1)
        self.assertRaises(OverflowError, h.number_asssizet, 2**70, OverflowError)
        self.assertRaises(IndexError, h.number_asssizet, 2**70, IndexError)
        self.assertEqual(h.number_asssizet(5, OverflowError), 5)

    def test_check_returns_an_int(self):
        for obj, expected in [(1, 1), (1.5, 1), (1j, 1), ("1", 0), (None, 0), ([], 0)]:
            with self.subTest(obj=obj):
                result = h.number_check(obj)
                self.assertEqual(result, expected)
                self.assertIs(type(result), int)

    def test_null_operands(self):
        binary = [n for n in dir(h) if n.startswith("number_") and n not in (
            "number_check", "number_negative", "number_positive", "number_absolute",
            "number_invert", "number_long", "number_float", "number_index",
            "number_tobase", "number_asssizet")]
        self.assertEqual(len(binary), 27)
        for name in binary:
            for args in [(None, 1), (1, None), (None, None)]:
                with self.subTest(name=name, args=args):
                    with self.assertRaisesRegex(SystemError, NULL_ERROR):
                        getattr(h, name)(*args)
        # Only the first two operands are mapped: None as the third is "no modulus".
        self.assertEqual(h.number_power(2, 3, None), 8)
        # The interpreter answers NULL for the unary calls and conversions itself.
        for name in ["number_negative", "number_positive", "number_absolute", "number_invert",
                     "number_long", "number_float", "number_index"]:
            with self.subTest(name=name), self.assertRaisesRegex(SystemError, NULL_ERROR):
                getattr(h, name)(None)
        self.assertRaises(SystemError, h.number_tobase, None, 2)
        self.assertRaises(SystemError, h.number_asssizet, None, None)

    def test_wrong_types_in_a_child(self):
        names = [n for n in dir(h) if n.startswith(("number_", "pylong_", "complex_", "_py_c_",
                                                    "float_", "call_long"))]
        rows = []
        for name in names:
            for bad in ("None", "object()"):
                for n in range(1, 5):
                    for at in range(n):
                        args = ", ".join(bad if i == at else "1" for i in range(n))
                        rows.append((f"{name}:{bad}:{n}:{at}", f"h.{name}({args})"))
        self.assertEqual(len(run_rows(self, rows)), len(rows))


if __name__ == "__main__":
    unittest.main()
