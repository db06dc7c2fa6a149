"""_nativelink under failing allocations: every failure point of its main paths ends in
MemoryError or the right result, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import importlib.machinery
from nativelink import (CDLL, CFUNCTYPE, POINTER, ArgumentError, Structure, byref, c_char_p,
                        c_double, c_int, c_short, c_uint, sizeof)
lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
CB = CFUNCTYPE(c_int, c_int)
with_callback = lib._testfunc_callback_i_if
with_callback.restype, with_callback.argtypes = c_int, [c_int, CB]
strtod = CDLL(None).strtod
strtod.restype, strtod.argtypes = c_double, [c_char_p, POINTER(c_char_p)]
FIELDS = [("a", c_int, 3), ("b", c_uint, 5), ("c", c_short * 4), ("d", c_double)]


def structure(fields):
    S = type(Structure)("S", (Structure,), {"_fields_": fields})
    s = S(3, 17, (1, 2, 3, 4), 2.5)
    return [S.b.offset, S.b.size, sizeof(S), s.a, s.b, list(s.c), s.d]


# POINTER keeps every type it is given: the walk over it takes one type, made beforehand.
S = type(Structure)("S", (Structure,), {"_fields_": FIELDS})


def pointer(t):
    s = t(3, 17, (1, 2, 3, 4), 2.5)
    p = POINTER(t)(s)
    return [p.contents.d, p[0].b, list(p.contents.c)]


def array(n):
    a = (c_int * n)(*range(n))
    return [list(a), a[3:9], sizeof(a), [POINTER(c_int)(a)[i] for i in range(4)]]


def call(text):
    end = c_char_p()
    return [strtod(text, byref(end)), end.value]


def twice(v):
    return v * 2


def callback(v):
    return with_callback(v, CB(twice))
"""

# Argument conversion reports its errors as ArgumentError, the MemoryError named in the text;
# a field's value set by a record's constructor as RuntimeError, the MemoryError in the text; and
# the interpreter reports a failed insertion into a type's dictionary as AttributeError.
CONVERTS = 'errors=(MemoryError, ArgumentError), message="MemoryError"'
RECORDS = 'errors=(MemoryError, RuntimeError), message="MemoryError", replaced=(AttributeError,)'
CASES = {
    "structure": 'walk("nativelink.structure", structure, FIELDS, ' + RECORDS + ')',
    "pointer": 'walk("nativelink.pointer", pointer, S, ' + RECORDS + ')',
    "array": 'walk("nativelink.array", array, 20)',
    "call": 'walk("nativelink.call", call, b"2.718281828 rest", ' + CONVERTS + ')',
    "callback": 'walk("nativelink.callback", callback, 40, ' + CONVERTS + ')',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
