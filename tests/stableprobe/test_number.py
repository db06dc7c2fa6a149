"""The complex and float wrappers and the double result rule."""
import sys
import unittest

from common import stableprobe as m


class FloatSub(float):
    pass


class ComplexSub(complex):
    pass


class WithComplex:
    def __complex__(self):
        return 3 + 4j


class NumberTest(unittest.TestCase):
    def test_checks(self):
        rows = [(1.5, (1, 1, 0, 0)), (FloatSub(1), (1, 0, 0, 0)), (1j, (0, 0, 1, 1)),
                (ComplexSub(1), (0, 0, 1, 0)), (1, (0, 0, 0, 0))]
        for obj, expected in rows:
            with self.subTest(obj=obj):
                self.assertEqual((m.float_check(obj), m.float_checkexact(obj),
                                  m.complex_check(obj), m.complex_checkexact(obj)), expected)

    def test_minus_one_is_a_value_without_an_exception(self):
        self.assertEqual(m.float_asdouble(-1.0), -1.0)
        self.assertEqual(m.float_asdouble(-1), -1.0)
        self.assertEqual(m.complex_realasdouble(-1 + 2j), -1.0)
        self.assertEqual(m.complex_imagasdouble(2 - 1j), -1.0)
        for call, error in [(lambda: m.float_asdouble("x"), TypeError),
                            (lambda: m.float_asdouble(2**2000), OverflowError),
                            (lambda: m.complex_realasdouble("x"), TypeError)]:
            with self.subTest(call=call), self.assertRaises(error):
                call()

    def test_conversions(self):
        self.assertEqual(m.complex_fromdoubles(1, 2.5), 1 + 2.5j)
        self.assertEqual(m.complex_realasdouble(WithComplex()), 3.0)
        self.assertEqual(m.complex_imagasdouble(WithComplex()), 4.0)
        self.assertEqual((m.complex_realasdouble(2.5), m.complex_imagasdouble(2.5)), (2.5, 0.0))
        self.assertEqual(m.float_fromstring(" 1.5 "), 1.5)
        self.assertEqual(m.float_fromstring(b"2"), 2.0)
        with self.assertRaises(ValueError):
            m.float_fromstring("x")
        self.assertEqual(m.float_fromdouble(3), 3.0)
        self.assertIs(type(m.float_fromdouble(FloatSub(2))), float)
        with self.assertRaises(TypeError):
            m.float_fromdouble("1")
        with self.assertRaises(TypeError):
            m.complex_fromdoubles(1j, 0)

    def test_float_info(self):
        self.assertEqual(m.float_getinfo(), sys.float_info)
        self.assertEqual((m.float_getmax(), m.float_getmin()),
                         (sys.float_info.max, sys.float_info.min))
        for f in (m.float_getinfo, m.float_getmax, m.float_getmin):
            with self.subTest(f=f.__name__), self.assertRaises(TypeError):
                f(1)


if __name__ == "__main__":
    unittest.main()
