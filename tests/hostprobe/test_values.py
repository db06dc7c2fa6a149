"""_hostprobe's value-building, converter, conversion and dict-version probes, and the feature
macros; the stop-status macro and the feature table are judged by a C program compiled against
the same headers."""
import os
import sys
import unittest

import support
from common import hostprobe as h

# Prints W_STOPCODE for a few signals and, for each feature key, whether the interpreter's
# headers define it.
ORACLE = r"""
#include <Python.h>
#include <stdio.h>
#include <sys/wait.h>
#define SHOW(name, flag) printf("%s %d\n", name, flag)
int main(void) {
    int sigs[] = {1, 19, 20, 127};
    for (int i = 0; i < 4; i++)
        printf("W_STOPCODE %d %d\n", sigs[i], W_STOPCODE(sigs[i]));
#ifdef HAVE_FORK
    SHOW("HAVE_FORK", 1);
#else
    SHOW("HAVE_FORK", 0);
#endif
#ifdef MS_WINDOWS
    SHOW("MS_WINDOWS", 1);
#else
    SHOW("MS_WINDOWS", 0);
#endif
#ifdef PY_HAVE_THREAD_NATIVE_ID
    SHOW("PY_HAVE_THREAD_NATIVE_ID", 1);
#else
    SHOW("PY_HAVE_THREAD_NATIVE_ID", 0);
#endif
#ifdef Py_REF_DEBUG
    SHOW("Py_REF_DEBUG", 1);
#else
    SHOW("Py_REF_DEBUG", 0);
#endif
#ifdef Py_TRACE_REFS
    SHOW("Py_TRACE_REFS", 1);
#else
    SHOW("Py_TRACE_REFS", 0);
#endif
#ifdef USE_STACKCHECK
    SHOW("USE_STACKCHECK", 1);
#else
    SHOW("USE_STACKCHECK", 0);
#endif
    return 0;
}
"""


def oracle_lines():
    include = os.environ.get("EXT_PYTHON_INCLUDE") or \
        __import__("sysconfig").get_config_var("INCLUDEPY")
    program = support.build_program("hostprobe-values", ORACLE, cflags=[f"-I{include}"])
    return support.run_program(program).splitlines()


class MacroTest(unittest.TestCase):
    def test_stop_status_and_feature_macros_match_the_headers(self):
        lines = oracle_lines()
        stops = [line.split()[1:] for line in lines if line.startswith("W_STOPCODE")]
        for sig, status in stops:
            self.assertEqual(h.W_STOPCODE(int(sig)), int(status))
        features = {line.split()[0]: line.split()[1] == "1" for line in lines
                    if not line.startswith("W_STOPCODE")}
        got = h.get_feature_macros()
        self.assertEqual(list(got), ["HAVE_FORK", "MS_WINDOWS", "PY_HAVE_THREAD_NATIVE_ID",
                                     "Py_REF_DEBUG", "Py_TRACE_REFS", "USE_STACKCHECK"])
        self.assertEqual(got, features)
        self.assertEqual(h.W_STOPCODE(19), 4991)
        self.assertIsNot(h.get_feature_macros(), got)


class BuildValueTest(unittest.TestCase):
    def test_object_units(self):
        o = object()
        cases = [("(OO)", (1, 2), (1, 2)), ("[O,S]", ("a", "b"), ["a", "b"]),
                 ("{O:O}", ("k", 3), {"k": 3}), ("", (), None), ("O", (o,), o),
                 ("(O)[O]{}", (1, 2), ((1,), [2], {})),
                 ("O" * 10, tuple(range(10)), tuple(range(10)))]
        for fmt, args, expected in cases:
            with self.subTest(fmt=fmt):
                self.assertEqual(h.py_buildvalue(fmt, *args), expected)
        self.assertEqual(h.py_buildvalue_ints("(ii)", 1, 2), (1, 2))
        self.assertEqual(h.py_buildvalue_ints("(bBhHiI)", 255, 255, 2**16 - 1, 2**16 - 1,
                                              2**32 - 1, 2**32 - 1),
                         (255, 255, 65535, 65535, -1, 2**32 - 1))
        self.assertEqual(h.py_buildvalue_ints("[cC]", 65, 0x263A), [b"A", "\u263a"])

    def test_null_and_unsupported_units(self):
        with self.assertRaisesRegex(SystemError, "^NULL object passed to Py_BuildValue$"):
            h.py_buildvalue("(OO)", None, 2)
        for fmt in ("s", "O&", "d", "i", "Oz", "O#", "y"):
            with self.subTest(fmt=fmt):
                unit = fmt.lstrip("O") or fmt
                with self.assertRaisesRegex(
                        ValueError, f"^py_buildvalue: unsupported format unit '{unit[0]}'$"):
                    h.py_buildvalue(fmt, "x")
        for fmt in ("O", "s", "d", "K", "n", "f"):
            with self.subTest(fmt=fmt), self.assertRaisesRegex(
                    ValueError, f"^py_buildvalue_ints: unsupported format unit '{fmt}'$"):
                h.py_buildvalue_ints(fmt, 1)
        with self.assertRaisesRegex(ValueError, "more than 10 format units"):
            h.py_buildvalue("O" * 11)
        with self.assertRaisesRegex(ValueError, "more than 10 format units"):
            h.py_buildvalue_ints("(" + "i" * 11 + ")")
        with self.assertRaises(SystemError):
            h.py_buildvalue("(OO")

    def test_stealing_unit_keeps_counts_balanced(self):
        o = object()
        before = sys.getrefcount(o)
        self.assertIs(h.py_buildvalue("N", o), o)
        self.assertEqual(sys.getrefcount(o), before)
        self.assertEqual(h.py_buildvalue("(NON)", o, o, o), (o, o, o))
        self.assertEqual(sys.getrefcount(o), before)
        with self.assertRaises(SystemError):
            h.py_buildvalue("(NO)", o, None)  # fails after taking the first
        self.assertEqual(sys.getrefcount(o), before)


class ConversionTest(unittest.TestCase):
    def test_argparsing(self):
        self.assertEqual(h.argparsing("ab", "cd"), 1)
        self.assertEqual(h.argparsing("x" * 50, 2), 1)
        with self.assertRaisesRegex(TypeError, "os.PathLike"):
            h.argparsing(1, "cd")
        with self.assertRaises(ValueError):
            h.argparsing("a\0b", "cd")

    def test_number_to_base(self):
        for n in (0, 255, -255, 2**100):
            for base, f in ((2, bin), (8, oct), (10, str), (16, hex)):
                with self.subTest(n=n, base=base):
                    self.assertEqual(h.pynumber_tobase(n, base), f(n))
        with self.assertRaises(SystemError):
            h.pynumber_tobase(5, 3)
        with self.assertRaises(TypeError):
            h.pynumber_tobase(1.5, 10)
        with self.assertRaisesRegex(TypeError, "pynumber_tobase"):
            h.pynumber_tobase(1)

    def test_dict_version_and_errno(self):
        d = {}
        v = h.dict_get_version(d)
        d[1] = 1
        self.assertGreater(h.dict_get_version(d), v)
        with self.assertRaises(TypeError):
            h.dict_get_version([])
        self.assertIsNone(h.set_errno(5))
        with self.assertRaisesRegex(TypeError, "set_errno"):
            h.set_errno()


if __name__ == "__main__":
    unittest.main()
