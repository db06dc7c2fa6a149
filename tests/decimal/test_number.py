"""_decimal: number slots, the status rule through them, comparison and hashing."""
import fractions
import gc
import inspect
import random
import unittest

import common

# Methods with their own arguments; every other method gets Decimal operands.
SPECIAL_ARGS = {"__copy__": (), "__deepcopy__": ({},), "__format__": (".2f",),
                  "__reduce__": (), "__round__": (), "__ceil__": (), "__floor__": (),
                  "__trunc__": (), "__complex__": (), "__sizeof__": (), "from_float": (0.5,)}


class NumberTest(common.DecimalTestCase):
    def test_int_oracle(self):
        # Exact integer arithmetic at a precision that holds every result.
        d = self.d
        d.getcontext().prec = 500
        rnd = random.Random(7)
        for _ in range(300):
            a = rnd.randrange(-10**rnd.randint(1, 120), 10**rnd.randint(1, 120))
            b = rnd.randrange(-10**rnd.randint(1, 120), 10**rnd.randint(1, 120))
            A, B = d.Decimal(a), d.Decimal(b)
            for got, want in ((A + B, a + b), (A - B, a - b), (A * B, a * b), (A + b, a + b),
                              (a - B, a - b), (-A, -a), (abs(A), abs(a)), (+A, a)):
                self.assertEqual(str(got), str(want))
        self.assertFalse(d.getcontext().flags[d.Inexact])

    def test_operators(self):
        d = self.d
        D = d.Decimal
        self.assertEqual(str(D("1.1") + D("2.2")), "3.3")
        self.assertEqual(str(1 + D(2)), "3")
        self.assertEqual(str(D(2) * True), "2")
        for op in (lambda: D(1) + 1.5, lambda: 1.5 + D(1), lambda: D(1) * "2",
                   lambda: D(1) - 1j):
            self.assertRaises(TypeError, op)

        class Sub(D):
            pass
        r = Sub(1) + Sub(2)
        self.assertIs(type(r), D)
        self.assertIs(type(-Sub(1)), D)
        x = D(5)
        y = x
        x += 1
        self.assertEqual((str(x), str(y)), ("6", "5"))
        for zero in ("0", "-0", "0E+9", "-0.000"):
            self.assertFalse(D(zero))
        for true in ("NaN", "sNaN", "Infinity", "-1E-99"):
            self.assertTrue(D(true))

    def test_rounding_and_status(self):
        d = self.d
        c = d.getcontext()
        c.prec = 3
        r = +d.Decimal("1.23456")
        self.assertEqual(str(r), "1.23")
        self.assertTrue(c.flags[d.Inexact] and c.flags[d.Rounded])
        # Trapped signals: first of the table order raised, all trapped ones in the argument.
        c = d.Context(prec=3, Emax=5, traps=[d.Inexact, d.Rounded, d.Overflow])
        d.setcontext(c)
        with self.assertRaises(d.Overflow) as cm:
            d.Decimal("9E+5") * 10
        self.assertEqual(cm.exception.args, ([d.Overflow, d.Inexact, d.Rounded],))
        self.assertTrue(c.flags[d.Overflow] and c.flags[d.Inexact] and c.flags[d.Rounded])
        c.traps[d.Overflow] = False
        with self.assertRaises(d.Inexact) as cm:
            d.Decimal("9E+5") * 10
        self.assertEqual(cm.exception.args, ([d.Inexact, d.Rounded],))
        c.clear_traps()
        c.clear_flags()
        self.assertEqual(str(d.Decimal("9E+5") * 10), "Infinity")
        self.assertEqual([s for s in c.flags if c.flags[s]], [d.Overflow, d.Inexact, d.Rounded])
        # Invalid operation: its condition list names InvalidOperation itself.
        c.traps[d.InvalidOperation] = True
        with self.assertRaises(d.InvalidOperation) as cm:
            d.Decimal("Infinity") - d.Decimal("Infinity")
        self.assertEqual(cm.exception.args, ([d.InvalidOperation],))
        with self.assertRaises(d.InvalidOperation):
            d.Decimal("sNaN") + 1
        self.assertEqual(str(d.Decimal(1) + 10 ** 3), "1.00E+3")

    def test_allocation_failure_raises_memoryerror(self):
        # A result too large to allocate: MemoryError with nothing trapped, and the flag.
        d = self.d
        c = d.Context(prec=d.MAX_PREC, Emin=d.MIN_EMIN, Emax=d.MAX_EMAX, traps=[])
        for op in (lambda: c.quantize(d.Decimal(1), d.Decimal("1E-100000000000000000")),
                   lambda: c.shift(d.Decimal(1), 10**17)):
            c.clear_flags()
            self.assertRaises(MemoryError, op)
            self.assertTrue(c.flags[d.InvalidOperation])

    def test_compare(self):
        d = self.d
        D = d.Decimal
        F = fractions.Fraction
        c = d.getcontext()
        true_cases = [D("0.3") < F(1, 3), D("0.5") == F(1, 2), D("Infinity") > F(10**100, 3),
                      D(1) == 1.0, D(2) == 2 + 0j, D("1.5") == 1.5, D(1) < 2, 3 > D(2),
                      D("-0") == 0, D("1.0") == D(1), D("NaN") != D("NaN"),
                      D(2) != 2 + 1j, D("-Infinity") < -10**400]
        false_cases = [D("0.1") == 0.1, D("NaN") == D("NaN"), D("NaN") == 1, D(1) == "1",
                       D(1) == None, D(2) == 2 + 1j]
        self.assertTrue(all(true_cases), true_cases)
        self.assertFalse(any(false_cases), false_cases)
        self.assertTrue(c.flags[d.FloatOperation])
        # Equality with floats never raises; ordering raises when FloatOperation is trapped.
        c.clear_flags()
        c.traps[d.FloatOperation] = True
        self.assertTrue(D("1.5") == 1.5)
        self.assertTrue(c.flags[d.FloatOperation])
        self.assertRaises(d.FloatOperation, lambda: D("1.5") < 2.0)
        self.assertRaises(TypeError, lambda: D(2) < 2 + 0j)
        self.assertRaises(TypeError, lambda: D(2) < "3")
        # Unordered comparisons.
        c.clear_flags()
        self.assertRaises(d.InvalidOperation, lambda: D("NaN") < 1)
        self.assertRaises(d.InvalidOperation, lambda: D("sNaN") == 1)
        c.traps[d.InvalidOperation] = False
        self.assertFalse(D("NaN") < 1)
        self.assertTrue(D("sNaN") != 1)
        self.assertTrue(c.flags[d.InvalidOperation])

        class Sub(D):
            pass
        self.assertTrue(Sub("1.5") == D("1.50"))
        self.assertTrue(Sub("1.5") < Sub(2))

    def test_hash(self):
        d = self.d
        D = d.Decimal
        rnd = random.Random(3)
        values = [0, 1, -1, 2, -2, 10**19, 2**61 - 1, 2**61, -2**64, 10**100, 0.5, -0.25,
                  1.5e-300, 123456.789, 2.0**-1074, 1e308]
        values += [rnd.randrange(-10**60, 10**60) for _ in range(50)]
        values += [rnd.uniform(-1e10, 1e10) for _ in range(50)]
        for v in values:
            with self.subTest(v=v):
                self.assertEqual(hash(D(v)), hash(v))
        for text, want in (("1.0", hash(1)), ("0.5", hash(0.5)), ("-1", -2), ("-0", 0),
                           ("Infinity", 314159), ("-Infinity", -314159), ("1E+40", hash(10**40)),
                           ("2.50", hash(2.5)), ("1E-99999", hash(fractions.Fraction(1, 10**99999))),
                           ("-3E-30", hash(fractions.Fraction(-3, 10**30)))):
            with self.subTest(text=text):
                self.assertEqual(hash(D(text)), want)
        with self.assertRaises(TypeError) as cm:
            hash(D("sNaN"))
        self.assertEqual(str(cm.exception), "Cannot hash a signaling NaN value")
        n1, n2 = D("NaN"), D("NaN")
        self.assertEqual(hash(n1), hash(n1))
        self.assertNotEqual(hash(n1), hash(n2))

        class Sub(D):
            pass
        self.assertEqual(hash(Sub("0.5")), hash(0.5))
        self.assertEqual({D(1): "a"}[1], "a")

    def test_context_dropped_during_operation(self):
        # Finalizers that install a new context run inside the operations; the context in use
        # stays alive until each call returns.
        d = self.d

        class Churn:
            def __init__(self):
                self.me = self

            def __del__(self):
                d.setcontext(d.Context())
        one = d.Decimal(1)
        calls = []
        for name, f in vars(d.Decimal).items():
            if not callable(f) or name.startswith("__") and name not in SPECIAL_ARGS:
                continue
            params = list(inspect.signature(getattr(one, name)).parameters.values())
            required = [p for p in params if p.default is inspect.Parameter.empty]
            calls.append((name, SPECIAL_ARGS.get(name, (one,) * len(required))))
        self.assertEqual(len(calls), 63)
        thresholds = gc.get_threshold()
        gc.set_threshold(1)
        try:
            a, b = d.Decimal("1.5"), d.Decimal(7)
            for _ in range(300):
                Churn()
                d.setcontext(d.Context(prec=5))
                results = [a + b, a - 2, 3 * b, -a, +a, abs(a), a == b, a < 3, a <= 1.0,
                           a == fractions.Fraction(3, 2), str(a), repr(b),
                           d.Decimal(0.25), d.Decimal.from_float(0.5), hash(d.Decimal("1.1")),
                           a.quantize(b), a.max(2), a.next_plus(), a.fma(2, 3), a.compare(1),
                           a.to_integral_value(), a.is_normal(), a.number_class(),
                           a.to_eng_string(), a.copy_sign(-1), a.same_quantum(b),
                           a.as_integer_ratio(), int(a), float(a), round(a, 1), format(a, ".2f"),
                           a.scaleb(2), a.logb(), a.compare_total(b), a.normalize(),
                           a / b, a // b, a % b, divmod(a, b), a ** 2, pow(b, 2, 5), a.sqrt(),
                           a.exp(), a.ln(), a.log10(), a.remainder_near(b)]
                self.assertEqual(len(results), 46)
                # Every Decimal method, each operand a Decimal.
                for name, args in calls:
                    getattr(one, name)(*args)
        finally:
            gc.set_threshold(*thresholds)


if __name__ == "__main__":
    unittest.main()
