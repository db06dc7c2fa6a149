"""The time conversions against an exact model: every rounding mode on halves, on one
nanosecond either side of zero and on counts at the ends of the 64-bit range; the range
errors; and the order in which the rounding and the int are checked."""
import math
import unittest
from fractions import Fraction

from common import innerprobe as m

FLOOR, CEILING, HALF_EVEN, UP = range(4)
ROUNDINGS = (FLOOR, CEILING, HALF_EVEN, UP)
NS_MIN, NS_MAX = -2**63, 2**63 - 1


def rnd(q, mode):
    """q (a Fraction) rounded to an int in the given mode."""
    if mode == FLOOR:
        return math.floor(q)
    if mode == CEILING:
        return math.ceil(q)
    if mode == HALF_EVEN:
        return round(q)
    return math.ceil(q) if q > 0 else math.floor(q)   # away from zero


NS = [0, 1, -1, 499, 500, 501, -500, -501, 1500, -1500, 2500, -2500, 999_999, 1_000_000,
      1_500_000, 2_500_000, -2_500_000, 3_500_000, 999_999_999, 1_000_000_000, -1_000_000_001,
      NS_MAX, NS_MIN, NS_MAX - 500, NS_MIN + 500, NS_MIN + 1_500_000]
# Seconds as floats whose products are far from a half, and halves of whole seconds.
SECONDS_FLOAT = [0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 1e-9, -1e-9, 1e-7, -1e-7, 0.25, -0.75,
                 123.456, -123.456, 1e-3, 86400.5]
SECONDS_INT = [0, 1, -1, 9_223_372_036, -9_223_372_036]


class ToUnitsTest(unittest.TestCase):
    def test_milliseconds_and_microseconds(self):
        for fn, unit in ((m._PyTime_AsMilliseconds, 10**6), (m._PyTime_AsMicroseconds, 10**3)):
            for ns in NS:
                for mode in ROUNDINGS:
                    with self.subTest(fn=fn.__name__, ns=ns, mode=mode):
                        self.assertEqual(fn(ns, mode), rnd(Fraction(ns, unit), mode))

    def test_timeval(self):
        for fn in (m._PyTime_AsTimeval, m._PyTime_AsTimeval_clamp):
            for ns in NS:
                for mode in ROUNDINGS:
                    with self.subTest(fn=fn.__name__, ns=ns, mode=mode):
                        us = rnd(Fraction(ns, 1000), mode)
                        self.assertEqual(fn(ns, mode), divmod(us, 10**6))

    def test_timespec(self):
        for fn in (m._PyTime_AsTimespec, m._PyTime_AsTimespec_clamp):
            for ns in NS:
                with self.subTest(fn=fn.__name__, ns=ns):
                    self.assertEqual(fn(ns), divmod(ns, 10**9))

    def test_from_seconds(self):
        for s in (0, 1, -1, 2**31 - 1, -2**31):
            self.assertEqual(m._PyTime_FromSeconds(s), s * 10**9)
        with self.assertRaises(OverflowError):
            m._PyTime_FromSeconds(2**31)


class FromObjectTest(unittest.TestCase):
    def test_ints(self):
        for s in SECONDS_INT:
            for mode in ROUNDINGS:
                with self.subTest(s=s, mode=mode):
                    self.assertEqual(m._PyTime_FromSecondsObject(s, mode), s * 10**9)
                    self.assertEqual(m._PyTime_ObjectToTime_t(s, mode), s)
                    self.assertEqual(m._PyTime_ObjectToTimeval(s, mode), (s, 0))
                    self.assertEqual(m._PyTime_ObjectToTimespec(s, mode), (s, 0))

    def test_floats(self):
        # A float is scaled in double arithmetic, as the conversions do (1e-9 s is 1 ns):
        # whole seconds and their fraction split exactly, the fraction scaled by one multiply;
        # the exact value of that double is then rounded.
        def split(s, scale):
            whole = math.trunc(s)
            return whole * scale + rnd(Fraction((s - whole) * scale), mode)
        for s in SECONDS_FLOAT:
            for mode in ROUNDINGS:
                with self.subTest(s=s, mode=mode):
                    self.assertEqual(m._PyTime_ObjectToTime_t(s, mode), rnd(Fraction(s), mode))
                    self.assertEqual(m._PyTime_ObjectToTimeval(s, mode),
                                     divmod(split(s, 10**6), 10**6))
                    self.assertEqual(m._PyTime_ObjectToTimespec(s, mode),
                                     divmod(split(s, 10**9), 10**9))
                    self.assertEqual(m._PyTime_FromSecondsObject(s, mode),
                                     rnd(Fraction(s * 1e9), mode))

    def test_out_of_range(self):
        cases = [
            (m._PyTime_FromSecondsObject, 9_223_372_037),
            (m._PyTime_FromSecondsObject, 1e19),
            (m._PyTime_ObjectToTime_t, 2**63),
            (m._PyTime_ObjectToTimeval, 1e300),
            (m._PyTime_ObjectToTimespec, -1e300),
        ]
        for fn, value in cases:
            with self.subTest(fn=fn.__name__, value=value), self.assertRaises(OverflowError):
                fn(value, FLOOR)
        for fn in (m._PyTime_ObjectToTimeval, m._PyTime_FromSecondsObject,
                   m._PyTime_ObjectToTime_t):
            with self.subTest(fn=fn.__name__), self.assertRaises(ValueError):
                fn(float("nan"), FLOOR)
        for fn in (m._PyTime_AsTimespec, m._PyTime_AsTimespec_clamp):
            with self.assertRaises(OverflowError):
                fn(2**63)
        with self.assertRaises(TypeError):
            m._PyTime_AsTimeval("1", FLOOR)


class RoundingCheckTest(unittest.TestCase):
    WITH_ROUNDING = ["_PyTime_ObjectToTimeval", "_PyTime_ObjectToTimespec",
                     "_PyTime_ObjectToTime_t", "_PyTime_FromSecondsObject", "_PyTime_AsTimeval",
                     "_PyTime_AsTimeval_clamp", "_PyTime_AsMilliseconds",
                     "_PyTime_AsMicroseconds"]

    def test_invalid_rounding(self):
        for name in self.WITH_ROUNDING:
            for mode in (4, -1, 2**31 - 1):
                with self.subTest(name=name, mode=mode):
                    with self.assertRaisesRegex(ValueError, "^invalid rounding$"):
                        getattr(m, name)(1, mode)

    def test_which_check_comes_first(self):
        # The timeval and from-object wrappers check the rounding first; the unit ones convert
        # the int first.
        for name in ("_PyTime_AsTimeval", "_PyTime_AsTimeval_clamp"):
            with self.assertRaisesRegex(ValueError, "invalid rounding"):
                getattr(m, name)(2**64, 9)
        for name in ("_PyTime_AsMilliseconds", "_PyTime_AsMicroseconds"):
            with self.assertRaises(OverflowError):
                getattr(m, name)(2**64, 9)

    def test_positional_only(self):
        with self.assertRaises(TypeError):
            m._PyTime_AsMilliseconds(1)
        with self.assertRaises(TypeError):
            m._PyTime_FromSeconds(seconds=1)


if __name__ == "__main__":
    unittest.main()
