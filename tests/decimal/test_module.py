"""_decimal: module attributes, exception classes, templates, limits and the status tables."""
import sys
import unittest

import support


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")

    def test_attribute_order(self):
        d = self.d
        names = [n for n in vars(d) if not n.startswith("__") or n in
                 ("__version__", "__libmpdec_version__")]
        names = [n for n in names if n not in ("getcontext", "setcontext", "localcontext")]
        self.assertEqual(names, [
            "Decimal", "Context", "DecimalTuple", "DecimalException", "Clamped", "Rounded",
            "Inexact", "Subnormal", "Underflow", "Overflow", "DivisionByZero", "FloatOperation",
            "InvalidOperation", "ConversionSyntax", "DivisionImpossible", "DivisionUndefined",
            "InvalidContext", "DefaultContext", "HAVE_CONTEXTVAR", "HAVE_THREADS",
            "BasicContext", "ExtendedContext", "MAX_PREC", "MAX_EMAX", "MIN_EMIN", "MIN_ETINY",
            "ROUND_UP", "ROUND_DOWN", "ROUND_CEILING", "ROUND_FLOOR", "ROUND_HALF_UP",
            "ROUND_HALF_DOWN", "ROUND_HALF_EVEN", "ROUND_05UP", "__version__",
            "__libmpdec_version__"])
        for name in ("getcontext", "setcontext", "localcontext"):
            self.assertTrue(callable(getattr(d, name)))
        for hidden in ("SignalDictMixin", "SignalDict", "ContextManager", "ROUND_TRUNC"):
            self.assertFalse(hasattr(d, hidden), hidden)

    def test_constants(self):
        d = self.d
        # 64-bit words: the engine's limits, consistent with each other.
        self.assertEqual((d.MAX_PREC, d.MAX_EMAX, d.MIN_EMIN, d.MIN_ETINY),
                         (999999999999999999, 999999999999999999, -999999999999999999,
                          -1999999999999999997))
        self.assertEqual(d.MIN_ETINY, d.MIN_EMIN - (d.MAX_PREC - 1))
        for name in ("ROUND_UP", "ROUND_DOWN", "ROUND_CEILING", "ROUND_FLOOR", "ROUND_HALF_UP",
                     "ROUND_HALF_DOWN", "ROUND_HALF_EVEN", "ROUND_05UP"):
            self.assertEqual(getattr(d, name), name)
            self.assertIs(getattr(d, name), sys.intern(name))
        self.assertEqual(d.__version__, "1.70")
        self.assertEqual(d.__libmpdec_version__, "2.5.1")
        self.assertIs(d.HAVE_CONTEXTVAR, True)
        self.assertIs(d.HAVE_THREADS, True)
        self.assertEqual(d.__doc__, "C decimal arithmetic module")

    def test_exception_bases(self):
        d = self.d
        table = [
            ("DecimalException", (ArithmeticError,)),
            ("Clamped", (d.DecimalException,)),
            ("Rounded", (d.DecimalException,)),
            ("Inexact", (d.DecimalException,)),
            ("Subnormal", (d.DecimalException,)),
            ("Underflow", (d.Inexact, d.Rounded, d.Subnormal)),
            ("Overflow", (d.Inexact, d.Rounded)),
            ("DivisionByZero", (d.DecimalException, ZeroDivisionError)),
            ("FloatOperation", (d.DecimalException, TypeError)),
            ("InvalidOperation", (d.DecimalException,)),
            ("ConversionSyntax", (d.InvalidOperation,)),
            ("DivisionImpossible", (d.InvalidOperation,)),
            ("DivisionUndefined", (d.InvalidOperation, ZeroDivisionError)),
            ("InvalidContext", (d.InvalidOperation,)),
        ]
        for name, bases in table:
            with self.subTest(name=name):
                cls = getattr(d, name)
                self.assertEqual(cls.__bases__, bases)
                self.assertEqual(cls.__module__, "decimal")
                self.assertEqual(cls.__qualname__, name)

    def test_types(self):
        d = self.d
        self.assertEqual(repr(d.Decimal), "<class 'decimal.Decimal'>")
        self.assertEqual(repr(d.Context), "<class 'decimal.Context'>")
        self.assertEqual(d.DecimalTuple._fields, ("sign", "digits", "exponent"))
        self.assertEqual(d.DecimalTuple.__module__, "decimal")
        import numbers
        self.assertTrue(issubclass(d.Decimal, numbers.Number))
        self.assertFalse(issubclass(d.Decimal, numbers.Rational))
        with self.assertRaises(TypeError):
            d.Decimal.foo = 1            # immutable type
        sd = type(d.Context().flags)
        self.assertEqual(sd.__name__, "SignalDict")
        self.assertEqual([b.__name__ for b in sd.__bases__], ["SignalDictMixin", "MutableMapping"])
        cm = type(d.localcontext())
        with self.assertRaises(TypeError):
            cm()

    def test_templates(self):
        d = self.d
        table = [
            (d.DefaultContext, 28, "ROUND_HALF_EVEN",
             [d.InvalidOperation, d.DivisionByZero, d.Overflow]),
            (d.BasicContext, 9, "ROUND_HALF_UP",
             [d.InvalidOperation, d.DivisionByZero, d.Overflow, d.Underflow, d.Clamped]),
            (d.ExtendedContext, 9, "ROUND_HALF_EVEN", []),
        ]
        for ctx, prec, rounding, traps in table:
            with self.subTest(prec=prec, rounding=rounding):
                self.assertEqual((ctx.prec, ctx.rounding, ctx.Emin, ctx.Emax, ctx.capitals,
                                  ctx.clamp), (prec, rounding, -999999, 999999, 1, 0))
                self.assertEqual([s for s in ctx.traps if ctx.traps[s]], traps)
                self.assertFalse(any(ctx.flags.values()))

    def test_acceptance_output(self):
        code = r"""
import _decimal as d, threading
print(d.Context())
print(d.MAX_PREC, d.MAX_EMAX, d.MIN_EMIN, d.MIN_ETINY, d.ROUND_05UP, d.__version__, d.__libmpdec_version__)
print([b.__name__ for b in d.Underflow.__bases__], [b.__name__ for b in d.FloatOperation.__bases__])
print(d.Context(prec=7, traps=[d.Overflow]).__reduce__())
c = d.Context(); c._unsafe_setprec(1070000000); c._unsafe_setemin(-1070000000); c._unsafe_setemax(1070000000)
print(c.prec, c.Etiny(), c.Etop())
d.getcontext().prec = 5; out = []
t = threading.Thread(target=lambda: out.append(d.getcontext().prec)); t.start(); t.join()
with d.localcontext(prec=9) as lc: d.setcontext(d.Context(prec=11))
print(out, lc.prec, d.getcontext().prec)
d.setcontext(d.DefaultContext); print(d.getcontext() is d.DefaultContext)
"""
        done = support.run_python(code)
        self.assertEqual(done.stderr, "")
        self.assertEqual(done.stdout, """\
Context(prec=28, rounding=ROUND_HALF_EVEN, Emin=-999999, Emax=999999, capitals=1, clamp=0, flags=[], traps=[InvalidOperation, DivisionByZero, Overflow])
999999999999999999 999999999999999999 -999999999999999999 -1999999999999999997 ROUND_05UP 1.70 2.5.1
['Inexact', 'Rounded', 'Subnormal'] ['DecimalException', 'TypeError']
(<class 'decimal.Context'>, (7, 'ROUND_HALF_EVEN', -999999, 999999, 1, 0, [], [<class 'decimal.Overflow'>]))
1070000000 -2139999999 1
[28] 9 5
False
""")

    def test_exports_only_init(self):
        out = support.cli("nm", "-D", "--defined-only", self.d.__file__, text=True)
        syms = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertIn("PyInit__decimal", syms)
        self.assertEqual([s for s in syms if s.startswith("PyInit")], ["PyInit__decimal"])
        self.assertFalse([s for s in syms if "mpd" in s.lower()])


if __name__ == "__main__":
    unittest.main()
