"""_decimal: million-digit operands against Python ints, and running out of memory."""
import random
import subprocess
import sys
import unittest

import support


class BigTest(unittest.TestCase):
    def setUp(self):
        self.d = support.import_built(self, "_decimal")
        self.limit = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(0)

    def tearDown(self):
        sys.set_int_max_str_digits(self.limit)

    def test_million_digits(self):
        d = self.d
        rnd = random.Random(10**6)
        a = rnd.randrange(10**999999, 10**1000000)     # 1,000,000 digits
        b = rnd.randrange(10**999999, 10**1000000)
        h = rnd.randrange(10**499999, 10**500000)
        self.assertEqual(len(str(a)), 10**6)
        self.assertEqual(int(d.Decimal(a)), a)
        self.assertEqual(int(d.Decimal(-a)), -a)
        # The product's adjusted exponent is about 2*10^6: Emax must allow it.
        c = d.Context(prec=2 * 10**6, Emax=d.MAX_EMAX, traps=[d.Inexact, d.Rounded])
        self.assertEqual(int(c.multiply(a, b)), a * b)
        self.assertEqual(int(c.multiply(-a, h)), -a * h)
        self.assertEqual(int(c.divide_int(a, h)), a // h)
        self.assertEqual(int(c.divide_int(a * b + 12345, b)), a)
        self.assertFalse(any(c.flags.values()))

    @unittest.skipIf(support.SANITIZED, "the sanitizers reserve more address space than the limit")
    def test_address_space_limit(self):
        # Results far larger than the process may map: MemoryError, and a clean exit.
        code = r"""
import _decimal as d
c = d.Context(prec=d.MAX_PREC, Emax=d.MAX_EMAX, Emin=d.MIN_EMIN)
x = d.Context(prec=10**8, Emax=d.MAX_EMAX).next_minus(d.Decimal('1E+100000000'))
assert x.adjusted() == 10**8 - 1
for name, f in (("sqrt", lambda: c.sqrt(2)), ("exp", lambda: c.exp(2)),
                ("multiply", lambda: c.multiply(x, x))):
    try:
        f()
        print(name, "returned")
    except MemoryError:
        print(name, "MemoryError", c.flags[d.InvalidOperation])
"""
        done = subprocess.run(["/bin/sh", "-c", 'ulimit -v 400000 && exec "$0" -c "$1"',
                               sys.executable, code], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, "sqrt MemoryError True\nexp MemoryError True\n"
                                      "multiply MemoryError True\n")


if __name__ == "__main__":
    unittest.main()
