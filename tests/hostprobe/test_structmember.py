"""The two member types: construction into every field, reads and writes through the member
descriptors, ranges, and the in-place string's limits."""
import unittest

from common import hostprobe as h
from inventory import STRUCTMEMBER_NAMES as NAMES

TYPES = [h._test_structmembersType_OldAPI, h._test_structmembersType_NewAPI]

# Writable members: a value that reads back, and one the member refuses (type, exception).
WRITES = {
    "T_BOOL": (True, ("x", TypeError)),
    "T_BYTE": (-128, (None, TypeError)),
    "T_UBYTE": (255, ("1", TypeError)),
    "T_SHORT": (-32768, (1.5, TypeError)),
    "T_USHORT": (65535, ("x", TypeError)),
    "T_INT": (-2**31, (2**70, OverflowError)),
    "T_UINT": (2**32 - 1, (2**70, OverflowError)),
    "T_LONG": (-2**63, (2**63, OverflowError)),
    "T_ULONG": (2**64 - 1, (2**64, OverflowError)),
    "T_PYSSIZET": (2**63 - 1, (2**63, OverflowError)),
    "T_FLOAT": (0.5, ("x", TypeError)),
    "T_DOUBLE": (1e300, ("x", TypeError)),
    "T_LONGLONG": (-2**63, (2**63, OverflowError)),
    "T_ULONGLONG": (2**64 - 1, (2**64, OverflowError)),
}


def read_all(obj):
    return [getattr(obj, n) for n in NAMES]


class StructMemberTest(unittest.TestCase):
    def test_defaults_and_keywords(self):
        for T in TYPES:
            with self.subTest(T=T.__name__):
                self.assertEqual(read_all(T()),
                                 [False, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, "", 0, 0])
                self.assertEqual(read_all(T(T_INT=5, T_STRING_INPLACE="abcde")),
                                 [False, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0.0, 0.0, "abcde", 0, 0])

    def test_format_ranges_and_types(self):
        # The "b" code of the constructor takes 0..255 only, stored into a signed char.
        rows = [({"T_BYTE": -1}, OverflowError), ({"T_BYTE": 256}, OverflowError),
                ({"T_SHORT": 2**15}, OverflowError), ({"T_INT": "1"}, TypeError),
                ({"T_DOUBLE": "x"}, TypeError), ({"T_STRING_INPLACE": 5}, TypeError)]
        for T in TYPES:
            self.assertEqual(T(T_BYTE=255).T_BYTE, -1)
            for kwargs, error in rows:
                with self.subTest(T=T.__name__, kwargs=kwargs), self.assertRaises(error):
                    T(**kwargs)

    def test_positional_and_mixed(self):
        values = [1, 3, 200, -7, 60000, -9, 10, -11, 12, 13, 0.25, 2.5, "xy", -15, 16]
        for T in TYPES:
            with self.subTest(T=T.__name__):
                got = read_all(T(*values))
                self.assertEqual(got, [True] + values[1:])
                got = read_all(T(1, 2, T_ULONGLONG=7))
                self.assertEqual(got[:3] + got[-1:], [True, 2, 0, 7])
                with self.assertRaises(TypeError):
                    T(1, T_BOOL=1)
                with self.assertRaises(TypeError):
                    T(T_NOPE=1)

    def test_writes_read_back_and_bad_values_are_refused(self):
        for T in TYPES:
            for name, (good, (bad, error)) in WRITES.items():
                with self.subTest(T=T.__name__, name=name):
                    obj = T()
                    setattr(obj, name, good)
                    self.assertEqual(getattr(obj, name), good)
                    with self.assertRaises(error):
                        setattr(obj, name, bad)

    def test_inplace_string_limits(self):
        for T in TYPES:
            with self.subTest(T=T.__name__):
                self.assertEqual(T(T_STRING_INPLACE="a\0b").T_STRING_INPLACE, "a")
                self.assertEqual(T(T_STRING_INPLACE="éé").T_STRING_INPLACE, "éé")
                for text in ("abcdef", "ééé", "x" * 1000):
                    with self.assertRaisesRegex(ValueError, "^string too long$"):
                        T(T_STRING_INPLACE=text)
                # The interpreter never writes an in-place string member.
                with self.assertRaisesRegex(TypeError, "readonly attribute"):
                    T().T_STRING_INPLACE = "a"

    def test_both_types_describe_the_same_record(self):
        old, new = TYPES
        self.assertEqual(old.__name__, "test_structmembersType_OldAPI")
        self.assertEqual(old.__doc__, "Type containing all structmember types")
        self.assertEqual(new.__module__ + "." + new.__name__,
                         "_hostprobe._test_structmembersType_NewAPI")
        for T in TYPES:
            with self.subTest(T=T.__name__):
                self.assertEqual([n for n in vars(T) if n.startswith("T_")], NAMES)


if __name__ == "__main__":
    unittest.main()
