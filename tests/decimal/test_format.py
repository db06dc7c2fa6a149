"""_decimal: __format__, the decimal package over the module, signatures, three-way pow."""
import inspect
import unittest

import common
import support


# The method tables in order, with the signature line of each documented entry.
DECIMAL_SIGNATURES = [
    ('exp', '(self, /, context=None)'),
    ('ln', '(self, /, context=None)'),
    ('log10', '(self, /, context=None)'),
    ('next_minus', '(self, /, context=None)'),
    ('next_plus', '(self, /, context=None)'),
    ('normalize', '(self, /, context=None)'),
    ('to_integral', '(self, /, rounding=None, context=None)'),
    ('to_integral_exact', '(self, /, rounding=None, context=None)'),
    ('to_integral_value', '(self, /, rounding=None, context=None)'),
    ('sqrt', '(self, /, context=None)'),
    ('compare', '(self, /, other, context=None)'),
    ('compare_signal', '(self, /, other, context=None)'),
    ('max', '(self, /, other, context=None)'),
    ('max_mag', '(self, /, other, context=None)'),
    ('min', '(self, /, other, context=None)'),
    ('min_mag', '(self, /, other, context=None)'),
    ('next_toward', '(self, /, other, context=None)'),
    ('quantize', '(self, /, exp, rounding=None, context=None)'),
    ('remainder_near', '(self, /, other, context=None)'),
    ('fma', '(self, /, other, third, context=None)'),
    ('is_canonical', '(self, /)'),
    ('is_finite', '(self, /)'),
    ('is_infinite', '(self, /)'),
    ('is_nan', '(self, /)'),
    ('is_qnan', '(self, /)'),
    ('is_snan', '(self, /)'),
    ('is_signed', '(self, /)'),
    ('is_zero', '(self, /)'),
    ('is_normal', '(self, /, context=None)'),
    ('is_subnormal', '(self, /, context=None)'),
    ('adjusted', '(self, /)'),
    ('canonical', '(self, /)'),
    ('conjugate', '(self, /)'),
    ('radix', '(self, /)'),
    ('copy_abs', '(self, /)'),
    ('copy_negate', '(self, /)'),
    ('logb', '(self, /, context=None)'),
    ('logical_invert', '(self, /, context=None)'),
    ('number_class', '(self, /, context=None)'),
    ('to_eng_string', '(self, /, context=None)'),
    ('compare_total', '(self, /, other, context=None)'),
    ('compare_total_mag', '(self, /, other, context=None)'),
    ('copy_sign', '(self, /, other, context=None)'),
    ('same_quantum', '(self, /, other, context=None)'),
    ('logical_and', '(self, /, other, context=None)'),
    ('logical_or', '(self, /, other, context=None)'),
    ('logical_xor', '(self, /, other, context=None)'),
    ('rotate', '(self, /, other, context=None)'),
    ('scaleb', '(self, /, other, context=None)'),
    ('shift', '(self, /, other, context=None)'),
    ('from_float', '(type, f, /)'),
    ('as_tuple', '(self, /)'),
    ('as_integer_ratio', '(self, /)'),
    ('__copy__', None),
    ('__deepcopy__', None),
    ('__format__', None),
    ('__reduce__', None),
    ('__round__', None),
    ('__ceil__', None),
    ('__floor__', None),
    ('__trunc__', None),
    ('__complex__', None),
    ('__sizeof__', None),
]
CONTEXT_SIGNATURES = [
    ('abs', '(self, x, /)'),
    ('exp', '(self, x, /)'),
    ('ln', '(self, x, /)'),
    ('log10', '(self, x, /)'),
    ('minus', '(self, x, /)'),
    ('next_minus', '(self, x, /)'),
    ('next_plus', '(self, x, /)'),
    ('normalize', '(self, x, /)'),
    ('plus', '(self, x, /)'),
    ('to_integral', '(self, x, /)'),
    ('to_integral_exact', '(self, x, /)'),
    ('to_integral_value', '(self, x, /)'),
    ('sqrt', '(self, x, /)'),
    ('add', '(self, x, y, /)'),
    ('compare', '(self, x, y, /)'),
    ('compare_signal', '(self, x, y, /)'),
    ('divide', '(self, x, y, /)'),
    ('divide_int', '(self, x, y, /)'),
    ('divmod', '(self, x, y, /)'),
    ('max', '(self, x, y, /)'),
    ('max_mag', '(self, x, y, /)'),
    ('min', '(self, x, y, /)'),
    ('min_mag', '(self, x, y, /)'),
    ('multiply', '(self, x, y, /)'),
    ('next_toward', '(self, x, y, /)'),
    ('quantize', '(self, x, y, /)'),
    ('remainder', '(self, x, y, /)'),
    ('remainder_near', '(self, x, y, /)'),
    ('subtract', '(self, x, y, /)'),
    ('power', '(self, /, a, b, modulo=None)'),
    ('fma', '(self, x, y, z, /)'),
    ('Etiny', '(self, /)'),
    ('Etop', '(self, /)'),
    ('radix', '(self, /)'),
    ('is_canonical', '(self, x, /)'),
    ('is_finite', '(self, x, /)'),
    ('is_infinite', '(self, x, /)'),
    ('is_nan', '(self, x, /)'),
    ('is_normal', '(self, x, /)'),
    ('is_qnan', '(self, x, /)'),
    ('is_signed', '(self, x, /)'),
    ('is_snan', '(self, x, /)'),
    ('is_subnormal', '(self, x, /)'),
    ('is_zero', '(self, x, /)'),
    ('_apply', None),
    ('canonical', '(self, x, /)'),
    ('copy_abs', '(self, x, /)'),
    ('copy_decimal', '(self, x, /)'),
    ('copy_negate', '(self, x, /)'),
    ('logb', '(self, x, /)'),
    ('logical_invert', '(self, x, /)'),
    ('number_class', '(self, x, /)'),
    ('to_sci_string', '(self, x, /)'),
    ('to_eng_string', '(self, x, /)'),
    ('compare_total', '(self, x, y, /)'),
    ('compare_total_mag', '(self, x, y, /)'),
    ('copy_sign', '(self, x, y, /)'),
    ('logical_and', '(self, x, y, /)'),
    ('logical_or', '(self, x, y, /)'),
    ('logical_xor', '(self, x, y, /)'),
    ('rotate', '(self, x, y, /)'),
    ('same_quantum', '(self, x, y, /)'),
    ('scaleb', '(self, x, y, /)'),
    ('shift', '(self, x, y, /)'),
    ('clear_flags', '(self, /)'),
    ('clear_traps', '(self, /)'),
    ('_unsafe_setprec', None),
    ('_unsafe_setemin', None),
    ('_unsafe_setemax', None),
    ('__copy__', None),
    ('__reduce__', None),
    ('copy', '(self, /)'),
    ('create_decimal', '(self, num="0", /)'),
    ('create_decimal_from_float', '(self, f, /)'),
]


class FormatTest(common.DecimalTestCase):
    def test_against_float(self):
        # Exactly representable values format as the float does.
        d = self.d
        values = ["0.125", "1234.5", "2.5", "-0.75", "1048576.25", "0", "-3"]
        specs = [".2f", ".0f", ".3f", ",.2f", "+.1f", " .1f", "012.3f", "*>12.2f", "<10.1f",
                 "^11.3f", ".1%", ".0%", ",.4f", "-=12.2f", "0=+10.1f",
                 # long fills and zero padding, the padding running through the separators,
                 # the fill a character of several bytes
                 "040,.2f", "0=+41,.1f", "01025,.1f", "\u20ac^301.2f", "_<257.3f",
                 "\U0001f600>1000.2f", ".300f", "0700.301%"]
        for s in values:
            for spec in specs:
                with self.subTest(value=s, spec=spec):
                    self.assertEqual(format(d.Decimal(s), spec), format(float(s), spec))

    def test_cases(self):
        d = self.d
        D = d.Decimal
        table = [("1234.5", ",.2f", "1,234.50"), ("0.125", ".1%", "12.5%"),
                 ("5", "\x00>4", "\x00\x00\x005"), ("-0.01", "z.1f", "0.0"),
                 ("5", "*^7", "***5***"), ("1E+3", "", "1E+3"), ("1234.5", ".3e", "1.234e+3"),
                 ("2.5", ".0f", "2"), ("2.5", ".0e", "2e+0"), ("-1234.5678", "^+14,.2f", "  -1,234.57   ")]
        for value, spec, want in table:
            with self.subTest(value=value, spec=spec):
                self.assertEqual(format(D(value), spec), want)
        d.getcontext().capitals = 0
        self.assertEqual(format(D("1E+3"), ""), "1e+3")
        self.assertEqual(f"{D('7.25'):>6}", "  7.25")
        for spec in ("10\x00f", "\x00", ".2d", "q", "1.2.3f"):
            with self.subTest(spec=spec):
                with self.assertRaises(ValueError) as cm:
                    format(D(5), spec)
                if spec != "\x00":
                    self.assertEqual(str(cm.exception), "invalid format string")
        with self.assertRaises(TypeError) as cm:
            D(5).__format__(5)
        self.assertEqual(str(cm.exception), "format arg must be str")
        # Formatting never touches the context's flags.
        d.getcontext().clear_flags()
        format(D("1.23456"), ".2f")
        self.assertFalse(any(d.getcontext().flags.values()))

    def test_override(self):
        d = self.d
        D = d.Decimal
        got = D("1234.5").__format__(",.1f", {"thousands_sep": ".", "decimal_point": ","})
        self.assertEqual(got, "1.234,5")
        self.assertRaises(TypeError, D(1).__format__, ".1f", [])
        self.assertRaises(TypeError, D(1).__format__, ".1f", None)
        with self.assertRaises(ValueError) as cm:
            D(1).__format__(".1f", {"decimal_point": ""})
        self.assertEqual(str(cm.exception), "invalid override dict")

    def test_deprecated_n(self):
        code = """
import _decimal as d
try:
    format(d.Decimal(5), 'N')
except DeprecationWarning as e:
    print(e)
"""
        done = support.run_python(code, "-W", "error::DeprecationWarning")
        self.assertEqual((done.stdout, done.stderr), ("Format specifier 'N' is deprecated\n", ""))


class PackageTest(unittest.TestCase):
    def test_decimal_package(self):
        support.import_built(self, "_decimal")
        code = """
import sys, _decimal, decimal
names = [n for n in dir(_decimal) if not n.startswith('_')]
bad = [n for n in names if getattr(decimal, n, None) is not getattr(_decimal, n)]
print(len(names), bad, decimal.__version__, decimal.__libmpdec_version__,
      '_pydecimal' in sys.modules, decimal.Decimal is _decimal.Decimal)
import fractions
print(fractions.Fraction(decimal.Decimal('1.25')), decimal.Decimal('0.5') == fractions.Fraction(1, 2))
"""
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        first, second = done.stdout.splitlines()
        count, rest = first.split(" ", 1)
        self.assertGreater(int(count), 30)
        self.assertEqual(rest, "[] 1.70 2.5.1 False True")
        self.assertEqual(second, "5/4 True")

    def test_method_tables(self):
        d = support.import_built(self, "_decimal")
        for cls, table in ((d.Decimal, DECIMAL_SIGNATURES), (d.Context, CONTEXT_SIGNATURES)):
            kinds = (type(d.Decimal.exp), type(vars(d.Decimal)["from_float"]))
            names = [n for n in vars(cls) if isinstance(vars(cls)[n], kinds)]
            self.assertEqual(names, [n for n, _ in table])
            for name, sig in table:
                if sig is None:
                    continue
                with self.subTest(cls=cls.__name__, name=name):
                    # The docstring's signature line, exactly, and what inspect makes of it.
                    first = "$type" if name == "from_float" else "$self"
                    self.assertEqual(getattr(cls, name).__text_signature__,
                                     "(" + first + sig[1 + len(first) - 1:])
                    inspect.signature(getattr(cls, name))
        self.assertEqual(str(inspect.signature(d.getcontext)), "()")
        self.assertEqual(str(inspect.signature(d.setcontext)), "(context, /)")

    def test_pow_through_modulus(self):
        # The slot is found through the third operand's type.
        d = support.import_built(self, "_decimal")
        self.assertEqual(str(pow(2, 10, d.Decimal(7))), "2")
        self.assertEqual(str(pow(2, d.Decimal(10), 7)), "2")
        self.assertRaises(TypeError, pow, 2.0, 10, d.Decimal(7))


if __name__ == "__main__":
    unittest.main()
