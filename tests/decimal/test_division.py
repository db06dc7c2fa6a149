"""_decimal: division, remainders, powers, roots and logarithms through the number slots, the
Decimal methods and the Context methods."""
import random
import unittest

import common


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


class DivisionTest(common.DecimalTestCase):
    def test_int_oracle(self):
        # divide-integer truncates, the remainder takes the dividend's sign, and an exact
        # quotient is exact; the precision holds every result.
        d = self.d
        d.getcontext().prec = 300
        rnd = random.Random(11)
        for _ in range(300):
            a = rnd.randrange(-10**rnd.randint(1, 120), 10**rnd.randint(1, 120))
            b = rnd.randrange(1, 10**rnd.randint(1, 60)) * rnd.choice((1, -1))
            A, B = d.Decimal(a), d.Decimal(b)
            q = trunc_div(a, b)
            r = a - q * b
            # Equal values (a zero quotient or remainder keeps the dividend's sign: -0).
            self.assertEqual((A // B, A % B), (q, r))
            self.assertEqual(divmod(A, b), (q, r))
            self.assertEqual((A % B).is_signed(), a < 0)
            self.assertEqual(str(abs(A // B)), str(abs(q)))
            self.assertEqual(A * B / B, A)
            self.assertEqual(str(d.Decimal(a * b) / b), str(a))
        self.assertFalse(d.getcontext().flags[d.Inexact])

    def test_slots(self):
        d = self.d
        D = d.Decimal
        for got, want in ((D(7) // D(-2), "-3"), (D(7) % D(-2), "1"), (D(-7) % 2, "-1"),
                          (7 // D(2), "3"), (7 % D(2), "1"), (D(1) / 4, "0.25"),
                          (1 / D(8), "0.125"), (D(2) ** 10, "1024"), (2 ** D(10), "1024"),
                          (D(2) ** D("0.5"), "1.414213562373095048801688724"),
                          (pow(D(2), 10, 7), "2"), (pow(2, D(10), 7), "2"),
                          (pow(2, 10, D(7)), "2"), (D(10) ** -2, "0.01")):
            self.assertEqual(str(got), want)
        self.assertEqual(divmod(D(7), 2), (D(3), D(1)))
        self.assertIs(type(divmod(D(7), 2)[0]), D)
        for op in (lambda: D(1) / 1.5, lambda: 1.5 // D(1), lambda: divmod(D(1), 1.5),
                   lambda: D(2) ** 0.5, lambda: pow(D(2), 3, 1.5), lambda: pow(2.0, 10, D(7))):
            self.assertRaises(TypeError, op)

        class Sub(D):
            pass
        self.assertIs(type(Sub(7) / Sub(2)), D)
        self.assertIs(type(Sub(7) ** 2), D)

    def test_signals(self):
        d = self.d
        D = d.Decimal
        c = d.getcontext()
        with self.assertRaises(d.DivisionByZero) as cm:
            D(1) / 0
        self.assertEqual(cm.exception.args, ([d.DivisionByZero],))
        with self.assertRaises(d.InvalidOperation) as cm:
            D(0) / 0
        self.assertEqual(cm.exception.args, ([d.DivisionUndefined],))
        with self.assertRaises(d.InvalidOperation) as cm:
            D(10) ** 40 // D("1E-10")
        self.assertEqual(cm.exception.args, ([d.DivisionImpossible],))
        c.traps[d.DivisionByZero] = False
        c.clear_flags()
        self.assertEqual(str(D(-1) / 0), "-Infinity")
        self.assertTrue(c.flags[d.DivisionByZero])
        c.traps[d.Inexact] = True
        self.assertRaises(d.Inexact, lambda: D(1) / 3)
        self.assertRaises(d.Inexact, D(2).sqrt)
        c.traps[d.Inexact] = False
        c.clear_flags()
        self.assertEqual(str(D(1) / 3), "0." + "3" * 28)
        self.assertTrue(c.flags[d.Inexact] and c.flags[d.Rounded])
        self.assertFalse(c.flags[d.FloatOperation])

    def test_max_precision_memory_error(self):
        d = self.d
        with self.assertRaises(MemoryError):
            with d.localcontext(prec=d.MAX_PREC, traps=[]) as c:
                d.Decimal(1) / 3
        self.assertTrue(c.flags[d.InvalidOperation])

    def test_methods_and_context_methods_agree(self):
        d = self.d
        D = d.Decimal
        c = d.Context(prec=12, traps=[])
        unary = {"sqrt": ("2", "1.41421356237"), "exp": ("1", "2.71828182846"),
                 "ln": ("10", "2.30258509299"), "log10": ("1000", "3")}
        for name, (x, want) in unary.items():
            with self.subTest(name=name):
                self.assertEqual(str(getattr(D(x), name)(c)), want)
                self.assertEqual(str(getattr(c, name)(D(x))), want)
                self.assertEqual(str(getattr(c, name)(int(x))), want)
        binary = {"divide": (1, 7, "0.142857142857"), "divide_int": (-7, 2, "-3"),
                  "remainder": (-7, 2, "-1"), "remainder_near": (7, 4, "-1"),
                  "power": (2, -2, "0.25")}
        for name, (x, y, want) in binary.items():
            with self.subTest(name=name):
                self.assertEqual(str(getattr(c, name)(x, y)), want)
        self.assertEqual(str(D(7).remainder_near(4, c)), "-1")
        self.assertEqual(c.divmod(-7, 2), (D(-3), D(-1)))
        self.assertEqual(str(c.power(3, 4, 5)), "1")
        self.assertEqual(str(c.power(a=3, b=4, modulo=5)), "1")   # power alone has keywords
        self.assertRaises(TypeError, c.divide, x=1, y=2)
        with self.assertRaises(TypeError) as cm:
            c.divide(1, 0.5)
        self.assertEqual(str(cm.exception), "conversion from float to Decimal is not supported")
        self.assertRaises(TypeError, c.power, 2, 3, 5.0)
        c.clear_flags()
        self.assertEqual(str(c.power(2, 3, 0)), "NaN")
        self.assertTrue(c.flags[d.InvalidOperation])
        self.assertEqual(str(c.ln(0)), "-Infinity")
        self.assertEqual(str(c.sqrt(-1)), "NaN")


if __name__ == "__main__":
    unittest.main()
