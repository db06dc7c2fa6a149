"""Hostile-argument sweep of _nativelink: module functions, the C data types and their
instances (simple, records, unions, arrays, pointers, callbacks, buffers)."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_nativelink")

CODE = r"""
import _nativelink as m
import nativelink as nl

class Point(nl.Structure):
    _fields_ = [("x", nl.c_int), ("y", nl.c_double), ("name", nl.c_char * 8),
                ("bits", nl.c_uint, 3)]

class Either(nl.Union):
    _fields_ = [("i", nl.c_longlong), ("d", nl.c_double)]

IntArray = nl.c_int * 4
IntPointer = nl.POINTER(nl.c_int)
Callback = nl.CFUNCTYPE(nl.c_int, nl.c_int, nl.c_char_p)
SIMPLE = [nl.c_char, nl.c_byte, nl.c_ubyte, nl.c_short, nl.c_int, nl.c_uint, nl.c_long,
          nl.c_ulonglong, nl.c_float, nl.c_double, nl.c_longdouble, nl.c_bool, nl.c_wchar,
          nl.c_void_p, nl.py_object, nl.c_char_p, nl.c_wchar_p]

sweep.hint("_nativelink.resize", nl.c_int(), 16)
sweep.hint("_nativelink.buffer_info", nl.c_int)
sweep.module(m)
for t in SIMPLE + [Point, Either, IntArray, IntPointer, Callback]:
    sweep.type(t.__name__, t)
    sweep.instances(t.__name__ + "()", t)
sweep.instances("Point(1, 2.5, b'ab')", lambda: Point(1, 2.5, b"ab"))
sweep.instances("IntArray(1, 2)", lambda: IntArray(1, 2))
sweep.instances("pointer(c_int)", lambda: nl.pointer(nl.c_int(5)))
sweep.instances("Callback(len)", lambda: Callback(lambda n, s: n))
sweep.instances("create_string_buffer", lambda: nl.create_string_buffer(b"abc", 8))
sweep.instances("create_unicode_buffer", lambda: nl.create_unicode_buffer("abc", 8))
"""

# Unsafe by design: these take or follow raw addresses.
SKIP = {
    "_nativelink.PyObj_FromPtr": "turns an arbitrary address into an object",
    "_nativelink.Py_INCREF": "changes reference counts of whatever it gets",
    "_nativelink.Py_DECREF": "changes reference counts of whatever it gets",
    "_nativelink.call_function": "calls an arbitrary address",
    "_nativelink.call_cdeclfunction": "calls an arbitrary address",
    "_nativelink.dlclose": "closes an arbitrary handle",
    "_nativelink.dlsym": "looks up in an arbitrary handle",
    "*.from_address": "reads memory at an arbitrary address",
    "*.in_dll": "reads memory at an arbitrary handle's symbol",
    "c_char_p*.value*": "dereferences the pointer it holds",
    "c_wchar_p*.value*": "dereferences the pointer it holds",
    "LP_c_int*.__getitem__*": "pointer indexing is unchecked by design",
    "LP_c_int*.__setitem__*": "pointer indexing is unchecked by design",
    "pointer(c_int)*.__getitem__*": "pointer indexing is unchecked by design",
    "pointer(c_int)*.__setitem__*": "pointer indexing is unchecked by design",
    "LP_c_int*.contents*": "dereferences the pointer it holds",
}
if support.SANITIZED:
    # The sanitizer runtime aborts the process on a dlopen mode with RTLD_DEEPBIND in it.
    for pattern in ("_nativelink.dlopen(*x[28])", "_nativelink.dlopen(*, *)",
                    "_nativelink.dlopen(mode=*)"):
        SKIP[pattern] = "a mode the sanitizer runtime refuses"


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)

    def test_null_function_pointer_call_raises(self):
        # A function pointer made without an address raises instead of calling through null.
        done = support.run_python(
            "import nativelink as nl\n"
            "for f in (nl.CFUNCTYPE(nl.c_int)(), nl.CFUNCTYPE(None).__new__(nl.CFUNCTYPE(None)),"
            " nl.CFUNCTYPE(nl.c_int)(0)):\n"
            "    try:\n"
            "        f()\n"
            "    except ValueError as e:\n"
            "        print(e)\n")
        self.assertEqual((done.returncode, done.stdout), (0, "NULL pointer access\n" * 3),
                         done.stderr)


if __name__ == "__main__":
    unittest.main()
