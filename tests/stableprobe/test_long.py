"""The integer wrappers against Python arithmetic over values around the C limits, and the
integer self-tests."""
import unittest

from common import stableprobe as m

VALUES = sorted({s * (2**e + d) for e in (0, 31, 32, 63, 64) for d in (-1, 0, 1)
                 for s in (1, -1)} | {0, 2**100, -2**100})


def signed(bits):
    return lambda v: v if -2**(bits - 1) <= v < 2**(bits - 1) else OverflowError


def unsigned(bits):
    return lambda v: v if 0 <= v < 2**bits else OverflowError


def mask(bits):
    return lambda v: v % 2**bits


# wrapper -> what Python arithmetic says it returns for an int (a value, or the error class)
CONVERSIONS = {
    "PyLong_AsInt": signed(32),
    "pylong_aspid": signed(32),
    "pylong_aslong": signed(64),
    "pylong_aslonglong": signed(64),
    "pylong_as_ssize_t": signed(64),
    "pylong_asunsignedlong": unsigned(64),
    "pylong_asunsignedlonglong": unsigned(64),
    "pylong_as_size_t": unsigned(64),
    "pylong_asunsignedlongmask": mask(64),
    "pylong_asunsignedlonglongmask": mask(64),
}


class ConversionTest(unittest.TestCase):
    def test_conversions_match_arithmetic(self):
        for name, oracle in CONVERSIONS.items():
            for v in VALUES:
                with self.subTest(name=name, value=v):
                    expected = oracle(v)
                    if expected is OverflowError:
                        with self.assertRaises(OverflowError):
                            getattr(m, name)(v)
                    else:
                        self.assertEqual(getattr(m, name)(v), expected)

    def test_minus_one_is_a_value(self):
        for name in ("PyLong_AsInt", "pylong_aslong", "pylong_aslonglong", "pylong_as_ssize_t",
                     "pylong_aspid"):
            self.assertEqual(getattr(m, name)(-1), -1)
        self.assertEqual(m.pylong_asdouble(-1), -1.0)
        self.assertEqual(m.pylong_asunsignedlongmask(-1), 2**64 - 1)

    def test_overflow_flag(self):
        for name in ("pylong_aslongandoverflow", "pylong_aslonglongandoverflow"):
            for v in VALUES:
                with self.subTest(name=name, value=v):
                    in_range = -2**63 <= v < 2**63
                    expected = (v, 0) if in_range else (-1, 1 if v > 0 else -1)
                    value, flag = getattr(m, name)(v)
                    self.assertNotEqual(flag, 63256717)
                    self.assertEqual((value, flag), expected)
            with self.assertRaises(TypeError):
                getattr(m, name)(1.5)

    def test_double(self):
        for v in VALUES:
            self.assertEqual(m.pylong_asdouble(v), float(v))
        with self.assertRaises(OverflowError):
            m.pylong_asdouble(2**1024)

    def test_non_ints(self):
        class Index:
            def __index__(self):
                return 7
        for name in [*CONVERSIONS, "pylong_asdouble"]:
            with self.subTest(name=name):
                with self.assertRaises(TypeError):
                    getattr(m, name)(1.5)
                with self.assertRaisesRegex(SystemError, "bad argument to internal function"):
                    getattr(m, name)(None)   # NULL reaches the call, which reports it
        self.assertEqual(m.pylong_aslong(Index()), 7)
        self.assertEqual(m.PyLong_AsInt(True), 1)

    def test_asint_parser(self):
        self.assertEqual(m.PyLong_AsInt.__text_signature__, "($module, arg, /)")
        with self.assertRaisesRegex(TypeError, r"PyLong_AsInt\(\) takes exactly one argument \(2 given\)"):
            m.PyLong_AsInt(1, 2)


class ConstructorTest(unittest.TestCase):
    def test_checks(self):
        for obj, check, exact in [(1, 1, 1), (True, 1, 0), (2**100, 1, 1), (1.0, 0, 0),
                                  ("1", 0, 0)]:
            with self.subTest(obj=obj):
                self.assertEqual((m.pylong_check(obj), m.pylong_checkexact(obj)), (check, exact))
        for check in (m.pylong_check, m.pylong_checkexact):
            with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
                check(None)

    def test_fromdouble(self):
        for d in (0.0, -1.5, 1e20, -2.0**70):
            self.assertEqual(m.pylong_fromdouble(d), int(d))
        for d, exc in ((float("nan"), ValueError), (float("inf"), OverflowError),
                       ("1", TypeError)):
            with self.assertRaises(exc):
                m.pylong_fromdouble(d)

    def test_fromstring(self):
        # (text, base) -> (int(), bytes consumed); a text is read up to its first NUL.
        for text, base in [(b"  0x1f  ", 0), ("12", 10), ("-ff", 16), ("1_000", 0),
                           ("z", 36), ("  7", 8)]:
            with self.subTest(text=text, base=base):
                raw = text if isinstance(text, bytes) else text.encode()
                self.assertEqual(m.pylong_fromstring(text, base), (int(raw.decode(), base), len(raw)))
        self.assertEqual(m.pylong_fromstring(b"12\x0034", 10), (12, 2))
        for text, base in [("12abc", 10), ("", 10), ("9", 8)]:
            with self.assertRaises(ValueError):
                m.pylong_fromstring(text, base)
        with self.assertRaises(ValueError):
            m.pylong_fromstring("1", 1)
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            m.pylong_fromstring(None, 10)

    def test_pointers(self):
        obj = object()
        self.assertEqual(m.pylong_fromvoidptr(obj), id(obj))
        self.assertIs(m.pylong_asvoidptr(m.pylong_fromvoidptr(obj)), obj)
        self.assertIs(m.pylong_asvoidptr(id(obj)), obj)
        self.assertEqual(m.pylong_fromvoidptr(None), 0)
        self.assertIsNone(m.pylong_asvoidptr(0))
        with self.assertRaises(TypeError):
            m.pylong_asvoidptr(1.5)
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            m.pylong_asvoidptr(None)


class SelfTest(unittest.TestCase):
    def test_self_tests_pass(self):
        names = [n for n in dir(m) if n.startswith("test_long")]
        self.assertEqual(len(names), 7)
        for name in names:
            with self.subTest(name=name):
                self.assertIsNone(getattr(m, name)())

    def test_docstrings(self):
        self.assertEqual(m.test_long_api.__text_signature__, "($module, /)")
        self.assertTrue(m.test_long_and_overflow.__doc__.startswith(
            "Test the PyLong_AsLongAndOverflow API.\n\nGeneral conversion to PY_LONG"))
        self.assertTrue(m.test_long_as_size_t.__doc__.endswith("to test overflow handling."))
        self.assertIsNone(m.test_longlong_api.__doc__)


if __name__ == "__main__":
    unittest.main()
