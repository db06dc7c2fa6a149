"""_decimal under failing allocations: every failure point of its main paths ends in MemoryError
or the right result, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _decimal as d
D = d.Decimal
ctx = d.Context(prec=400)
d.setcontext(ctx)
big = "31415926535897932384626433832795028841971693993751058209749445923078164062862089986" * 4
x, y = D(big[:300] + "E-30"), D("-" + big[5:220] + "E-12")


def in_local(a):
    with d.localcontext(prec=12, rounding=d.ROUND_UP) as c:
        return [a + 1, c.prec, d.getcontext() is c]
"""

CASES = {
    "str": 'walk("decimal.from_str", lambda s: [D(s), D(s[:9]), D("-" + s + "E-7")], big, key=str)',
    "int": 'walk("decimal.from_int", lambda i: [D(i), D(-i * i), D(7)], int(big), key=str)',
    "float": 'walk("decimal.from_float", lambda f: [D(f), D.from_float(-f)], 1.1e-300, key=str)',
    "tuple": 'walk("decimal.from_tuple", lambda t: [D(t), D((1, t[1], "F"))], '
             '(0, tuple(map(int, big[:100])), -20), key=str)',
    "arith": 'walk("decimal.arithmetic", lambda a, b: [a + b, a - b, a * b, a / b, a // b, '
             'a % b], x, y, key=str)',
    "quantize": 'walk("decimal.quantize", lambda a, q: [a.quantize(q), a.quantize(q, '
                'rounding=d.ROUND_UP)], x, D("1E-5"), key=str)',
    "sqrt": 'walk("decimal.sqrt", lambda a: a.sqrt(), x, key=str)',
    "exp": 'walk("decimal.exp", lambda a: a.exp(), D("2.718281828"), key=str)',
    "format": 'walk("decimal.format", lambda a: [format(a, ",.40f"), format(a, ">90.20e"), '
              'a.__format__(",.30f", {"decimal_point": ",", "thousands_sep": "."})], x, key=str)',
    "context": 'walk("decimal.context", lambda: d.Context(prec=30, rounding=d.ROUND_DOWN, '
               'traps=[d.Overflow], flags=[d.Inexact], Emax=999, Emin=-999), key=repr)',
    "localcontext": 'walk("decimal.localcontext", in_local, x, key=str)',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
