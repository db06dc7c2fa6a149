"""The module as a whole: what it prints for the acceptance session, its names in part order,
and the build's proof that it takes nothing from libpython outside the limited API."""
import glob
import json
import os
import subprocess
import sys
import textwrap
import unittest

import support
from common import PARTS, stableprobe as m

LIMITED = "0x030d0000"
CHECK_TOOL = os.path.join(support.SOURCE_DIR, "tools", "limited_api_check.py")

SESSION = """\
import _stableprobe as m
print(m.__doc__, m.number_check(1), m.mapping_check({}), m.object_repr(None), m.sequence_count([1, 1, 2], 1))
print(m.bytes_asstringandsize(b'abc', 4), m.bytes_asstringandsize_null(b'abc', 3), m.bytearray_asstring(bytearray(b'xy'), 3))
print(m.bytes_fromstringandsize(b'abc'), m.bytes_fromstringandsize('abc', 2), m.bytes_decodeescape(b'a\\\\x41b', None, 5), m.bytes_repr(b"'", 1))
print(m.float_asdouble(-1.0), m.complex_realasdouble(-1+2j), m.float_fromdouble(3), m.dict_getitem({}, 'k'), m.dict_next({'a': 1}, 0), m.dict_next({'a': 1}, 1))
l = [1, 2, 3, 4]; m.list_setslice(l, 1, 3, None)
print(l, m.tuple_setitem((1, 2, 3), 1, 5), m.tuple_pack(2, 'a', 'b'), m.tuple_pack(0), m.list_check_exact([]), m.dict_clear(None))
"""

EXPECTED = """\
None True 1 <NULL> 2
(b'abc\\x00', 3) b'abc' bytearray(b'xy\\x00')
b'abc' b'ab' b'aA' b"'"
-1.0 -1.0 3.0 <class 'KeyError'> (1, 1, 'a', 1) None
[1, 4] (1, 5, 3) ('a', 'b') () 1 None
"""


def libpython():
    libdir = os.environ.get("EXT_PYTHON_LIBDIR") or os.path.join(sys.base_prefix, "lib")
    return os.path.join(libdir, "libpython3.13.so")


def include_dir():
    import sysconfig
    return os.environ.get("EXT_PYTHON_INCLUDE") or sysconfig.get_config_var("INCLUDEPY")


class ModuleTest(unittest.TestCase):
    def test_session(self):
        done = support.run_python(SESSION)
        self.assertEqual(done.stdout, EXPECTED, done.stderr)

    def test_names_in_part_order(self):
        names = [n for n in vars(m) if not n.startswith("__")]
        expected = [name for _, table in PARTS for name in table]
        self.assertEqual(names, expected)
        self.assertEqual(len(set(names)), len(names))
        self.assertIsNone(m.__doc__)


@support.requires_tool("nm")
class LimitedApiTest(unittest.TestCase):
    def run_check(self, path):
        with support.temp_dir() as cache:
            return subprocess.run([sys.executable, CHECK_TOOL, "--cc", support.CC, "--include",
                                   include_dir(), "--limited", LIMITED, "--library",
                                   libpython(), "--cache", cache, path],
                                  capture_output=True, text=True)

    def test_the_module_takes_only_limited_symbols(self):
        done = self.run_check(m.__file__)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_a_private_symbol_is_named_and_refused(self):
        source = textwrap.dedent("""\
            #include <Python.h>
            extern PyObject *_PyDict_NewPresized(Py_ssize_t);
            PyObject *use(void) { return _PyDict_NewPresized(4); }
            PyObject *fine(void) { return PyDict_New(); }
        """)
        so = support.build_program("limited_private", source, shared=True,
                                   cflags=[f"-I{include_dir()}", f"-DPy_LIMITED_API={LIMITED}"])
        with support.temp_dir() as d:
            copy = os.path.join(d, "probe.so")
            with open(so, "rb") as src, open(copy, "wb") as dst:
                dst.write(src.read())
            done = self.run_check(copy)
            self.assertEqual(done.returncode, 1)
            self.assertIn("_PyDict_NewPresized", done.stderr)
            self.assertNotIn("PyDict_New ", done.stderr)
            self.assertFalse(os.path.exists(copy), "the refused build is removed")

    def test_sources_are_compiled_for_the_limited_api(self):
        with open(os.path.join(support.BUILD_DIR, "compile_commands.json")) as f:
            commands = json.load(f)
        ours = [c for c in commands if "/Modules/_stableprobe/" in c["file"]]
        sources = glob.glob(os.path.join(support.SOURCE_DIR, "Modules", "_stableprobe", "*.cpp"))
        self.assertEqual(len(ours), len(sources))
        for c in ours:
            with self.subTest(file=os.path.basename(c["file"])):
                self.assertIn(f"-DPy_LIMITED_API={LIMITED}", c["command"])
                self.assertNotIn("Py_BUILD_CORE", c["command"])
                self.assertNotIn("/internal", c["command"])


@support.requires_tool("cmake")
class DeliverableRuleTest(unittest.TestCase):
    def test_limited_and_internal_exclude_each_other(self):
        with support.temp_dir() as d:
            with open(os.path.join(d, "CMakeLists.txt"), "w") as f:
                f.write(textwrap.dedent(f"""\
                    cmake_minimum_required(VERSION 3.25)
                    project(scratch LANGUAGES C CXX)
                    include({support.SOURCE_DIR}/cmake/Deliverable.cmake)
                    ext_module(NAME _scratch LIMITED 0x030d0000 INTERNAL SOURCES x.cpp)
                """))
            done = subprocess.run(["cmake", "-S", d, "-B", os.path.join(d, "b")],
                                  capture_output=True, text=True)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("LIMITED and INTERNAL exclude each other", done.stderr)


if __name__ == "__main__":
    unittest.main()
