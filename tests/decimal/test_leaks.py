"""_decimal: repeated operations keep memory flat (reference and allocation leaks)."""
import fractions
import pickle
import sys
import unittest

import support


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def workload(d):
    D = d.Decimal
    x, y, big = D("1.25"), D("-7.5E+3"), D(10**60 + 7)
    c = d.Context(prec=9, traps=[])
    s = "3.14159"
    return [
        lambda: x + y, lambda: x - 3, lambda: 2 * y, lambda: -x, lambda: abs(y), lambda: +big,
        lambda: x < y, lambda: x == 1.25, lambda: x == fractions.Fraction(5, 4), lambda: hash(big),
        lambda: D(s), lambda: D(10**40), lambda: D(0.1), lambda: D((1, (1, 2), -1)),
        lambda: str(big), lambda: repr(x), lambda: format(x, ".3f"), lambda: int(big),
        lambda: float(x), lambda: round(x, 1), lambda: x.as_tuple(), lambda: x.as_integer_ratio(),
        lambda: pickle.loads(pickle.dumps(x)), lambda: x.quantize(D("0.1")), lambda: x.fma(2, 3),
        lambda: x.max(y), lambda: big.shift(2), lambda: x.to_integral_exact(),
        lambda: c.add(x, 5), lambda: c.multiply(big, big), lambda: c.create_decimal(s),
        lambda: c.to_sci_string(y), lambda: c.copy(), lambda: c.flags.copy(), lambda: repr(c),
        lambda: d.localcontext(prec=5).__enter__(),
        lambda: x / y, lambda: y // 7, lambda: y % x, lambda: divmod(y, 7), lambda: x ** 3,
        lambda: pow(big, 3, 97), lambda: x.sqrt(), lambda: x.exp(), lambda: y.ln(c),
        lambda: big.log10(), lambda: x.remainder_near(y), lambda: c.divide(big, 7),
        lambda: c.power(x, D("0.5")), lambda: c.divmod(big, y), lambda: format(big, ",.2e"),
        lambda: x.__format__(",.1f", {"decimal_point": ","}), lambda: c.divide(1, 0),
    ]


class LeakTest(unittest.TestCase):
    @unittest.skipIf(support.SANITIZED, "the sanitizers' quarantine grows the RSS")
    def test_rss_flat(self):
        d = support.import_built(self, "_decimal")
        saved = d.getcontext()
        ops = workload(d)
        try:
            for _ in range(3000):
                for op in ops:
                    op()
            d.setcontext(saved)
            before = rss_kib()
            blocks = sys.getallocatedblocks()
            for _ in range(30000):
                for op in ops:
                    op()
            d.setcontext(saved)
            after = rss_kib()
            self.assertLess(after - before, 1024, "RSS grew by more than 1 MiB")   # KiB
            # A leak per call would leave tens of thousands of blocks; caches leave a few.
            self.assertLess(sys.getallocatedblocks() - blocks, 1000)
        finally:
            d.setcontext(saved)


if __name__ == "__main__":
    unittest.main()
