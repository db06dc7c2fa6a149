"""_decimal: whole sessions of values, operators, text, methods and the decimal package, each
in a fresh interpreter, compared with their exact output."""
import textwrap
import unittest

import support


class SessionTest(unittest.TestCase):
    def setUp(self):
        support.import_built(self, "_decimal")

    def run_session(self, code, want):
        done = support.run_python(textwrap.dedent(code))
        # The sanitizer's allocator reports the refused giant allocations it returns null for.
        stderr = "".join(line for line in done.stderr.splitlines(True)
                         if not (support.SANITIZED and "AddressSanitizer failed to allocate"
                                 in line))
        self.assertEqual(stderr, "")
        self.assertEqual(done.stdout, textwrap.dedent(want).lstrip("\n"))

    def test_values_operators_text(self):
        # The override dictionary is the second argument of __format__ (the builtin format()
        # takes no third argument).
        self.run_session(r"""
            import _decimal as d, fractions
            print(d.Decimal(0.1))
            print(d.Decimal(' 1_000 '), d.Decimal('\u0661\u0662\u0663'), d.Decimal((1, (0,), 'F')), d.Decimal([0, [1, 2], -1]))
            c3 = d.Context(prec=3); print(c3.create_decimal('1.23456'), c3.create_decimal(123456), c3.flags[d.Inexact])
            print(d.Decimal('1.1') + d.Decimal('2.2'), d.Decimal(7) // -2, d.Decimal(7) % -2, divmod(d.Decimal(7), 2), pow(2, d.Decimal(10), 7), pow(2, 10, d.Decimal(7)))
            try: d.Decimal('abc')
            except d.InvalidOperation as e: print(e.args)
            print(format(d.Decimal('1234.5'), ',.2f'), format(d.Decimal('0.125'), '.1%'), repr(format(d.Decimal(5), '\x00>4')))
            print(d.Decimal('1234.5').__format__(',.1f', {'thousands_sep': '.', 'decimal_point': ','}), format(d.Decimal('-0.01'), 'z.1f'))
            print(d.Decimal('0.3') < fractions.Fraction(1, 3), d.Decimal(2) == 2+0j, d.Decimal('0.1') == 0.1, d.getcontext().flags[d.FloatOperation])
            print(hash(d.Decimal('0.5')) == hash(0.5), hash(d.Decimal(-1)), hash(d.Decimal('Infinity')), hash(d.Decimal('1.0')) == hash(1))
            d.getcontext().capitals = 0; print(d.Decimal('1E+6'), repr(d.Decimal('1E+6')))
            """, r"""
            0.1000000000000000055511151231257827021181583404541015625
            1000 123 -Infinity 1.2
            1.23 1.23E+5 True
            3.3 -3 1 (Decimal('3'), Decimal('1')) 2 2
            ([<class 'decimal.ConversionSyntax'>],)
            1,234.50 12.5% '\x00\x00\x005'
            1.234,5 0.0
            True True False True
            True -2 314159 True
            1e+6 Decimal('1e+6')
            """)

    def test_errors(self):
        self.run_session(r"""
            import _decimal as d
            for f in (lambda: d.Decimal(1) / 0, lambda: format(d.Decimal(5), '10\x00f'),
                      lambda: hash(d.Decimal('sNaN'))):
                try: f()
                except Exception as e: print(type(e).__name__, e.args)
            try:
                with d.localcontext(prec=d.MAX_PREC, traps=[]) as c: d.Decimal(1) / 3
            except MemoryError: print('MemoryError', c.flags[d.InvalidOperation])
            """, r"""
            DivisionByZero ([<class 'decimal.DivisionByZero'>],)
            ValueError ('invalid format string',)
            TypeError ('Cannot hash a signaling NaN value',)
            MemoryError True
            """)

    def test_methods_and_package(self):
        self.run_session(r"""
            import _decimal as d, decimal, fractions, statistics, inspect, math, pickle, sys
            print(inspect.signature(d.Decimal.quantize), inspect.signature(d.Context.power), inspect.signature(d.Context.add))
            print(round(d.Decimal('2.675'), 2), int(d.Decimal('-2.7')), math.floor(d.Decimal('-2.5')), round(d.Decimal('2.5')), d.Decimal(1234).__round__(-2))
            print(d.Decimal('-1.20').as_tuple(), d.Decimal('-2.50').as_integer_ratio(), d.Decimal(1).__sizeof__())
            c = d.Context(); print(c.add(1, 2), c.power(2, 3, 5), c.divmod(7, 2), c.copy_decimal(5), c.is_finite(1))
            print(d.Decimal(2).sqrt(), d.Decimal(1).exp(d.Context(prec=10)), d.Decimal('7.325').quantize(d.Decimal('.01'), d.ROUND_DOWN))
            print(pickle.loads(pickle.dumps(d.Decimal('-1.5E-7'))), decimal.Decimal is d.Decimal, decimal.__libmpdec_version__, '_pydecimal' in sys.modules)
            D = decimal.Decimal; print(fractions.Fraction(D('1.25')), statistics.mean([D('1.5'), D('2.5'), D('3.5')]))
            """, r"""
            (self, /, exp, rounding=None, context=None) (self, /, a, b, modulo=None) (self, x, y, /)
            2.68 -2 -3 2 1.2E+3
            DecimalTuple(sign=1, digits=(1, 2, 0), exponent=-2) (-5, 2) 104
            3 3 (Decimal('3'), Decimal('1')) 5 True
            1.414213562373095048801688724 2.718281828 7.32
            -1.5E-7 True 2.5.1 False
            5/4 2.5
            """)


if __name__ == "__main__":
    unittest.main()
