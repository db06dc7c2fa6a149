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
from common import EXTRAS, PARTS, stableprobe as m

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

# The second session: evaluation, heap types, the vectorcall class, imports, integers, sets
# and files.  The vectorcall class's offset member reads the instance's own field, the
# function pointer (a number that varies): the type's member descriptor is shown instead.
SESSION_2 = """\
import _stableprobe as m, sys, io
print(m.ALIGNOF_MAX_ALIGN_T, m.test_constants(), m.test_PyOS_mystricmp(), m.test_PyOS_mystrnicmp(), m.test_frozenset_add_in_capi(), m.test_alignof_max_align_t())
print([getattr(m, n)() for n in dir(m) if n.startswith('test_long')])
print(m.pylong_aslongandoverflow(2**63), m.pylong_aslongandoverflow(-2**63 - 1), m.pylong_aslonglongandoverflow(5), m.pylong_asunsignedlongmask(-1), m.pylong_fromstring(b'  0x1f  ', 0), m.pylong_asvoidptr(0), m.pylong_fromvoidptr(None))
base, sub, inst, addr, off, size = m.make_sized_heaptypes(8, -1)
print(base.__basicsize__, sub.__basicsize__, addr - id(inst) == off, off, size, base.__module__, base.__qualname__)
C = m.LimitedVectorCallClass
print(C()(), C(1, a=2)(3), C.__call__(C()), m.call_vectorcall(lambda *a, **k: (a, k)), C.__basicsize__, type(C.__dict__['__vectorcalloffset__']).__name__)
class O:
    def f(self, *a, **k): return a, k
print(m.call_vectorcall_method(O()), m.PyImport_GetModule('no_such_mod'), m.PyImport_GetModuleDict() is sys.modules, m.PyImport_ImportModule(b'json\\0zz').__name__, m.PyImport_ImportFrozenModule('__hello__'), m.PyImport_ImportFrozenModule('no_such'))
def f(): return m.eval_getframe().f_code.co_name
print(f(), m.get_constant(4), m.get_constant_borrowed(3), m.sys_getobject(b'no_such_attr'), m.eval_get_func_name(len), m.eval_get_func_desc(len), m.set_check(frozenset()), m.anyset_check(frozenset()), m.set_new(), m.frozenset_new([1]))
print(repr(m.pyfile_getline(io.StringIO('ab\\ncd'), 0)), m.pyobject_asfiledescriptor(7), m.pyfile_getline.__text_signature__)
t = m.make_heaptype_with_member(0, -1, 0, True); o = t(); o.set_memb(7)
print(o.get_memb(), o.get_memb_offset())
"""

EXPECTED_2 = """\
16 None None None None None
[None, None, None, None, None, None, None]
(-1, 1) (-1, -1) (5, 0) 18446744073709551615 (31, 8) None 0
24 48 True 32 16 _hostprobe Base
vectorcall called vectorcall called tp_call called (('foo',), {'baz': 'bar'}) 24 member_descriptor
(('foo',), {'baz': 'bar'}) <class 'KeyError'> True json 1 0
f NotImplemented Ellipsis <class 'AttributeError'> len () 0 1 set() frozenset({1})
'ab\\n' 7 ($module, file, n, /)
7 16
"""

# The third session: the unicode part, and the module's function count once it is complete.
SESSION_3 = r"""
import _stableprobe as m
print(m.test_unicode_compare_with_ascii(), m.test_string_from_format(), m.test_widechar())
print(m.unicode_aswidechar('abc', 4), m.unicode_aswidechar('abc', 3), m.unicode_aswidecharstring('ab'), m.unicode_aswidecharstring_null('ab'), m.unicode_aswidechar_null('abc', 0))
print(m.unicode_asutf8andsize('\xe9a', 4), m.unicode_fromwidechar(b'a\0\0\0b\0\0\0'), m.unicode_fromwidechar(b'a\0\0\0\0\0\0\0b\0\0\0', -1), m.unicode_fromstringandsize(b'abc', 2))
print(m.unicode_writechar('abc', 1, 0x41), m.unicode_resize('abc', 5), m.unicode_append('ab', 'cd'), m.unicode_readchar('\U0010abcd', 0))
print(m.unicode_decodeutf16stateful(0, b'\xff\xfea\x00b'), m.unicode_decodeutf8stateful(b'a\xc3'), m.unicode_decodeutf16(0, b'\xfe\xff\x00a'), m.unicode_getdefaultencoding())
print(m.unicode_find('abc', 'z', 0, 3, 1), m.unicode_findchar('abc', ord('c'), 0, 3, -1), m.unicode_compare('a', 'b'), m.unicode_equaltoutf8andsize('a', b'a\0b'), m.unicode_equaltoutf8andsize('a', b'a\0b', 1), m.unicode_split('a b', None), (m.unicode_decodefsdefault(b'a\0b'), m.unicode_decodefsdefaultandsize(b'a\0b')))
print(sum(callable(v) and type(v).__name__ == 'builtin_function_or_method' for v in vars(m).values()))
""".lstrip()

EXPECTED_3 = r"""None None None
('abc\x00', 3) ('abc', 3) ('ab\x00', 2) ab 4
(b'\xc3\xa9a\x00', 3) ab a ab
('aAc', 0) ('abc\x00\x00', 0) abcd 1092557
(-1, 'a', 4) ('a', 1) (1, 'a') b'utf-8'
-1 2 -1 0 1 ['a', 'b'] ('a', 'a\x00b')
294
"""

# Calls that refuse NULL or a bad argument, with what they raise.
REFUSALS = [
    ("m.pyfile_getline(1)", TypeError, "pyfile_getline expected 2 arguments, got 1"),
    ("m.pyfile_getline(1, 2, 3)", TypeError, "pyfile_getline expected 2 arguments, got 3"),
    ("m.pyfile_writeobject(1, 2)", TypeError, "pyfile_writeobject expected 3 arguments, got 2"),
    ("m.pyobject_asfiledescriptor(-1)", ValueError,
     r"file descriptor cannot be a negative integer \(-1\)"),
    ("m.pylong_aslong(None)", SystemError, "bad argument to internal function"),
    ("m.get_constant(99)", SystemError, "bad argument to internal function"),
] + [(call, SystemError, "^null argument to internal routine$") for call in (
    "m.PyImport_GetModule(None)", "m.set_size(None)", "m.set_pop(None)", "m.set_clear(None)",
    "m.set_contains(None, 1)", "m.pylong_asvoidptr(None)", "m.pylong_check(None)",
    "m.unicode_concat(None, 'a')", "m.unicode_getlength(None)", "m.unicode_writechar(None, 0, 65)",
    "m.unicode_asutf8string(None)")]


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

    def test_session_2(self):
        done = support.run_python(SESSION_2)
        self.assertEqual(done.stdout, EXPECTED_2, done.stderr)

    def test_session_3(self):
        done = support.run_python(SESSION_3)
        self.assertEqual(done.stdout, EXPECTED_3, done.stderr)

    def test_refusals(self):
        for call, exc, text in REFUSALS:
            with self.subTest(call=call), self.assertRaisesRegex(exc, text):
                eval(call)

    def test_names_in_part_order(self):
        names = [n for n in vars(m) if not n.startswith("__")]
        expected = [name for part, table in PARTS for name in [*table, *EXTRAS.get(part, ())]]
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
