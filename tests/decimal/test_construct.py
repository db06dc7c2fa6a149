"""_decimal: Decimal construction (exact and under a context), str and repr."""
import random
import sys
import unittest

import common


def to_sci(sign, coeff, exp):
    """The General Decimal Arithmetic to-scientific-string of a finite number."""
    adjusted = exp + len(coeff) - 1
    if exp <= 0 and adjusted >= -6:
        if exp == 0:
            return sign + coeff
        coeff = coeff.rjust(-exp + 1, "0")
        return f"{sign}{coeff[:exp]}.{coeff[exp:]}"
    mantissa = coeff[0] + ("." + coeff[1:] if len(coeff) > 1 else "")
    return f"{sign}{mantissa}E{adjusted:+d}"


def exact_float_text(f):
    """The exact decimal value of a finite float, computed with ints (an oracle)."""
    n, d = f.as_integer_ratio()
    k = d.bit_length() - 1            # d == 2**k, so |f| == |n| * 5**k * 10**-k
    sign = "-" if str(f).startswith("-") else ""
    return to_sci(sign, str(abs(n) * 5 ** k), -k)


class ConstructTest(common.DecimalTestCase):
    def test_strings(self):
        d = self.d
        table = [
            ("1.23", "1.23"), (" \t\n1.5\r\n ", "1.5"), ("1_000", "1000"), ("_1000", "1000"),
            ("1__000_", "1000"), ("\u0661\u0662\u0663", "123"), ("\uff11\uff12", "12"),
            ("\u30001\u3000", "1"), ("-0", "-0"), ("1e5", "1E+5"), ("inf", "Infinity"),
            ("-sNaN12", "-sNaN12"), ("nan", "NaN"), ("1E+99999999999999999999", None),
        ]
        for text, want in table:
            with self.subTest(text=text):
                if want is None:
                    self.assertRaises(d.InvalidOperation, d.Decimal, text)
                else:
                    self.assertEqual(str(d.Decimal(text)), want)
        # Not numbers: ConversionSyntax, or NaN with the flag when untrapped.
        bad = ["abc", "1 0", "", "  ", "1\x00", "\x001", "1\u00e9", "1.2.3", "_", "1e", "--1"]
        for text in bad:
            with self.subTest(text=text):
                with self.assertRaises(d.InvalidOperation) as cm:
                    d.Decimal(text)
                self.assertEqual(cm.exception.args, ([d.ConversionSyntax],))
        c = d.Context(traps=[])
        for text in bad:
            with self.subTest(untrapped=text):
                r = d.Decimal(text, c)
                self.assertEqual(str(r), "NaN")
        self.assertTrue(c.flags[d.InvalidOperation])
        self.assertFalse(c.flags[d.Inexact])

    def test_digit_strings(self):
        # Plain ASCII digit strings up to 18 long take a short path; their neighbours (a sign,
        # a point, 19 digits, other digits) the parser.
        d = self.d
        table = [("0", "0"), ("7", "7"), ("007", "7"), ("0000", "0"), ("3127", "3127"),
                 ("9" * 18, "9" * 18), ("1" + "0" * 17, "1" + "0" * 17), ("9" * 19, "9" * 19),
                 ("+12", "12"), ("-12", "-12"), ("12.", "12"), ("12.0", "12.0"),
                 ("\u06612", "12"), ("0" * 18 + "12", "12")]
        for text, want in table:
            with self.subTest(text=text):
                x = d.Decimal(text)
                self.assertEqual((type(x), str(x), x.as_tuple().exponent),
                                 (d.Decimal, want, -1 if want == "12.0" else 0))
        sub = type("D", (d.Decimal,), {})
        self.assertEqual((type(sub("42")), str(sub("42"))), (sub, "42"))
        self.assertFalse(any(d.getcontext().flags.values()))

    def test_ints_against_python(self):
        d = self.d
        rnd = random.Random(1234)
        old = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)
        try:
            values = [0, 1, -1, 2**30 - 1, 2**30, -2**30, 2**63, -2**64, 10**19, 10**19 - 1,
                      10**38, 10**76, True, False]
            values += [rnd.randrange(-10**n, 10**n) for n in (5, 20, 40, 80, 300, 2000, 10000)
                       for _ in range(5)]
            for n in values:
                with self.subTest(n=n if abs(n) < 10**50 else "big"):
                    x = d.Decimal(n)
                    self.assertEqual(str(x), str(int(n)))
                    self.assertTrue(x == n)
        finally:
            sys.set_int_max_str_digits(old)
        self.assertFalse(d.getcontext().flags[d.Inexact])

    def test_floats_exact(self):
        d = self.d
        rnd = random.Random(99)
        floats = [0.1, 0.5, 1.0, -2.5, 1e300, 5e-324, -5e-324, 1.7976931348623157e308,
                  2.0 ** -1074, 123456789.125, 0.0]
        floats += [rnd.uniform(-1e6, 1e6) for _ in range(50)]
        floats += [rnd.random() * 10.0 ** rnd.randint(-300, 300) for _ in range(50)]
        c = d.getcontext()
        for f in floats:
            with self.subTest(f=f):
                c.clear_flags()
                self.assertEqual(str(d.Decimal(f)), exact_float_text(f))
                self.assertTrue(c.flags[d.FloatOperation])
                c.clear_flags()
                via_from_float = str(d.Decimal.from_float(f))
                self.assertFalse(c.flags[d.FloatOperation])
                self.assertEqual(via_from_float, str(d.Decimal(f)))
        self.assertEqual(str(d.Decimal(-0.0)), "-0")
        self.assertEqual(str(d.Decimal(float("-nan"))), "NaN")
        self.assertEqual(str(d.Decimal(float("-inf"))), "-Infinity")
        self.assertEqual(str(d.Decimal.from_float(2)), "2")
        with self.assertRaises(TypeError) as cm:
            d.Decimal.from_float("1")
        self.assertEqual(str(cm.exception), "argument must be int or float")
        # A trapped FloatOperation raises from the constructor only.
        c.traps[d.FloatOperation] = True
        self.assertRaises(d.FloatOperation, d.Decimal, 0.5)
        self.assertEqual(str(d.Decimal.from_float(0.5)), "0.5")
        self.assertEqual(str(c.create_decimal_from_float(0.5)), "0.5")
        self.assertRaises(d.FloatOperation, c.create_decimal, 0.5)

    def test_tuples(self):
        d = self.d
        table = [((0, (), 0), "0"), ((1, (0,), "F"), "-Infinity"), ((0, (1, 2, 3), "n"), "NaN123"),
                 ([0, [1, 2], -1], "1.2"), ((1, (4, 5), "N"), "-sNaN45"), ((0, (7,), 3), "7E+3"),
                 ((0, [1], 10**17), "1E+100000000000000000"), ((0, [1], 2**62), "NaN"), ((1, (1, 9), "F"), "-Infinity")]
        c = d.Context(Emax=d.MAX_EMAX, traps=[])
        for value, want in table:
            with self.subTest(value=value):
                self.assertEqual(str(d.Decimal(value, c)), want)
        errors = [
            ((0, (1,)), ValueError, "argument must be a sequence of length 3"),
            ((2, (1,), 0), ValueError, "sign must be an integer with the value 0 or 1"),
            (("0", (1,), 0), ValueError, "sign must be an integer with the value 0 or 1"),
            ((0, (10,), 0), ValueError, "coefficient must be a tuple of digits"),
            ((0, (1, "2"), 0), ValueError, "coefficient must be a tuple of digits"),
            ((0, "12", 0), ValueError, "coefficient must be a tuple of digits"),
            ((0, (1,), 0.5), ValueError, "exponent must be an integer"),
            ((0, (1,), "x"), ValueError,
             "string argument in the third position must be 'F', 'n' or 'N'"),
            ((0, (1,), 2**64), OverflowError, None),
            ((2**100, (1,), 0), OverflowError, None),
        ]
        for value, exc, text in errors:
            with self.subTest(value=value):
                with self.assertRaises(exc) as cm:
                    d.Decimal(value)
                if text:
                    self.assertEqual(str(cm.exception), text)

    def test_other_inputs(self):
        d = self.d
        x = d.Decimal("1.5")
        self.assertIs(d.Decimal(x), x)

        class Sub(d.Decimal):
            pass
        s = Sub("2.5")
        self.assertIs(type(s), Sub)
        self.assertEqual(str(s), "2.5")
        self.assertIsNot(d.Decimal(s), s)
        self.assertIs(type(d.Decimal(s)), d.Decimal)
        self.assertIsNot(Sub(s), s)
        self.assertEqual(str(d.Decimal()), "0")
        self.assertEqual(str(d.Decimal(value="7", context=None)), "7")
        for bad, name in ((None, "NoneType"), (b"1", "bytes"), (1j, "complex"), ({}, "dict")):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    d.Decimal(bad)
                self.assertEqual(str(cm.exception),
                                 f"conversion from {name} to Decimal is not supported")
        for ctx in (5, "ctx", d.Context):
            with self.assertRaises(TypeError) as cm:
                d.Decimal(1, ctx)
            self.assertEqual(str(cm.exception), "optional argument must be a context")
        self.assertRaises(TypeError, d.Decimal, 1, None, 3)
        self.assertRaises(TypeError, d.Decimal, valu=1)

    def test_create_decimal(self):
        d = self.d
        c = d.Context(prec=3)
        r = c.create_decimal("1.23456")
        self.assertEqual(str(r), "1.23")
        self.assertTrue(c.flags[d.Inexact] and c.flags[d.Rounded])
        self.assertEqual(str(c.create_decimal(123456)), "1.23E+5")
        self.assertEqual(str(c.create_decimal()), "0")
        self.assertEqual(str(c.create_decimal(d.Decimal("9.999"))), "10.0")
        self.assertEqual(str(c.create_decimal((0, (1, 2, 3, 4), -2))), "12.3")
        for text in (" 1", "1_0"):
            with self.subTest(text=text):
                self.assertRaises(d.InvalidOperation, c.create_decimal, text)
        nan = d.Decimal("NaN1234")
        self.assertRaises(d.InvalidOperation, c.create_decimal, nan)
        c.traps[d.InvalidOperation] = False
        self.assertEqual(str(c.create_decimal(nan)), "NaN")
        self.assertEqual(str(c.create_decimal(d.Decimal("NaN123"))), "NaN123")
        self.assertEqual(str(c.create_decimal_from_float(0.1)), "0.100")
        self.assertIs(type(c.create_decimal(1)), d.Decimal)
        self.assertRaises(TypeError, c.create_decimal, None)

    def test_large_exact_conversion_refused(self):
        # A value that the maximum context cannot hold becomes InvalidOperation, not rounding.
        d = self.d
        c = d.Context(traps=[])
        r = d.Decimal("1E-1999999999999999999999", c)
        self.assertEqual(str(r), "NaN")
        self.assertTrue(c.flags[d.InvalidOperation])
        self.assertFalse(c.flags[d.Inexact] or c.flags[d.Rounded] or c.flags[d.Clamped])

    def test_str_repr_follow_capitals(self):
        d = self.d
        x = d.Decimal("1E+6")
        self.assertEqual((str(x), repr(x)), ("1E+6", "Decimal('1E+6')"))
        d.getcontext().capitals = 0
        self.assertEqual((str(x), repr(x)), ("1e+6", "Decimal('1e+6')"))
        self.assertEqual(repr(d.Decimal("-sNaN5")), "Decimal('-sNaN5')")
        big = d.Decimal(10**100 + 1)
        self.assertEqual(str(big), str(10**100 + 1))


if __name__ == "__main__":
    unittest.main()
