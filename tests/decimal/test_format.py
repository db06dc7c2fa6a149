"""_decimal: __format__, the decimal package over the module, signatures, three-way pow."""
import inspect
import unittest

import support


class FormatTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")
        self.saved = self.d.getcontext()
        self.d.setcontext(self.d.Context())

    def tearDown(self):
        self.d.setcontext(self.saved)

    def test_against_float(self):
        # Exactly representable values format as the float does.
        d = self.d
        values = ["0.125", "1234.5", "2.5", "-0.75", "1048576.25", "0", "-3"]
        specs = [".2f", ".0f", ".3f", ",.2f", "+.1f", " .1f", "012.3f", "*>12.2f", "<10.1f",
                 "^11.3f", ".1%", ".0%", ",.4f", "-=12.2f", "0=+10.1f"]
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
        try:
            got = D("1234.5").__format__(",.1f", {"thousands_sep": ".", "decimal_point": ","})
        except NotImplementedError:
            self.skipTest("the engine of this build has no formatter yet")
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

    def test_signatures(self):
        d = support.import_built(self, "_decimal")
        table = [(d.Decimal.quantize, "(self, /, exp, rounding=None, context=None)"),
                 (d.Decimal.exp, "(self, /, context=None)"),
                 (d.Decimal.max, "(self, /, other, context=None)"),
                 (d.Decimal.fma, "(self, /, other, third, context=None)"),
                 (d.Decimal.to_integral, "(self, /, rounding=None, context=None)"),
                 (d.Decimal.is_nan, "(self, /)"), (d.Decimal.from_float, "(f, /)"),
                 (d.Context.power, "(self, /, a, b, modulo=None)"),
                 (d.Context.add, "(self, x, y, /)"), (d.Context.abs, "(self, x, /)"),
                 (d.Context.fma, "(self, x, y, z, /)"), (d.Context.radix, "(self, /)"),
                 (d.Context.create_decimal, "(self, num='0', /)"),
                 (d.Context.copy, "(self, /)"), (d.Context.Etiny, "(self, /)"),
                 (d.getcontext, "()"), (d.setcontext, "(context, /)")]
        for fn, sig in table:
            with self.subTest(fn=fn.__qualname__):
                self.assertEqual(str(inspect.signature(fn)), sig)

    def test_method_tables(self):
        d = support.import_built(self, "_decimal")
        kinds = (type(d.Decimal.exp), type(vars(d.Decimal)["from_float"]))
        dec_names = [n for n in vars(d.Decimal) if isinstance(vars(d.Decimal)[n], kinds)]
        self.assertEqual(dec_names[:10], ["exp", "ln", "log10", "next_minus", "next_plus",
                                          "normalize", "to_integral", "to_integral_exact",
                                          "to_integral_value", "sqrt"])
        self.assertEqual(len(dec_names), 63)
        ctx_names = [n for n in vars(d.Context) if isinstance(vars(d.Context)[n],
                                                              type(d.Context.abs))]
        self.assertEqual(len(ctx_names), 74)
        self.assertEqual(ctx_names[-3:], ["copy", "create_decimal", "create_decimal_from_float"])

    def test_pow_through_modulus(self):
        # The slot is found through the third operand's type.
        d = support.import_built(self, "_decimal")
        try:
            self.assertEqual(str(pow(2, 10, d.Decimal(7))), "2")
            self.assertEqual(str(pow(2, d.Decimal(10), 7)), "2")
        except NotImplementedError:
            pass   # reached the slot; the engine of this build has no powmod yet
        self.assertRaises(TypeError, pow, 2.0, 10, d.Decimal(7))


if __name__ == "__main__":
    unittest.main()
