"""Foreign calls through function pointers: conversions, prototypes, paramflags, errno, GIL."""
import errno
import importlib.machinery
import math
import struct
import sys
import textwrap
import threading
import time
import unittest

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403

from common import PATH, lib  # noqa: E402

SIGNED = [("b", c_byte), ("h", c_short), ("i", c_int), ("l", c_long), ("q", c_longlong)]
UNSIGNED = [("B", c_ubyte), ("H", c_ushort), ("I", c_uint), ("L", c_ulong), ("Q", c_ulonglong)]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class ScalarTest(unittest.TestCase):
    def check(self, code, t, x, expect, record_name, recorded):
        for name, args in (("tf_" + code, (x,)), ("tf_b" + code, (0, x))):
            with self.subTest(func=name, x=x):
                f = lib[name]
                f.restype = t
                f.argtypes = [t] if len(args) == 1 else [c_byte, t]
                self.assertEqual(f(*args), expect)
                kind = c_ulonglong if record_name.endswith("_u") else c_longlong
                self.assertEqual(kind.in_dll(lib, record_name).value, recorded)

    def test_integers(self):
        for code, t in SIGNED:
            bits = 8 * sizeof(t)
            for x in (-2 ** (bits - 1), 2 ** (bits - 1) - 1, -1):
                truncated = abs(x) // 3 * (1 if x >= 0 else -1)   # C division: toward zero
                self.check(code, t, x, truncated, "last_tf_arg_s", x)
        for code, t in UNSIGNED:
            bits = 8 * sizeof(t)
            for x in (0, 2 ** bits - 1, 1):
                self.check(code, t, x, x // 3, "last_tf_arg_u", x)
        spots = [("tf_b", c_byte, -128, -42), ("tf_B", c_ubyte, 255, 85),
                 ("tf_l", c_long, -2**63, -3074457345618258602)]
        for name, t, x, expect in spots:
            f = lib[name]
            f.restype, f.argtypes = t, [t]
            self.assertEqual(f(x), expect)
        bb = lib.tf_bb
        bb.restype, bb.argtypes = c_byte, [c_byte, c_byte]
        self.assertEqual(bb(0, -128), -42)

    def test_floats(self):
        last = c_longlong.in_dll(lib, "last_tf_arg_s")
        for code, t, div in (("f", c_float, lambda x: f32(f32(x) / 3)), ("d", c_double, lambda x: x / 3)):
            for x in (-42.7, 3.0, 1e10, -1.5):
                self.check(code, t, x, div(x), "last_tf_arg_s", int(f32(x) if code == "f" else x))
        for name in ("tf_D", "tf_bD"):
            f = lib[name]
            f.restype = c_longdouble
            f.argtypes = [c_longdouble] if name == "tf_D" else [c_byte, c_longdouble]
            for x in (-42.7, 1e10, 1.5):
                with self.subTest(name=name, x=x):
                    r = f(x) if name == "tf_D" else f(0, x)
                    self.assertLessEqual(abs(r - x / 3), math.ulp(x / 3))
                    self.assertEqual(last.value, int(x))
        self.assertEqual(last.value, 1)
        tf_f = lib.tf_f
        tf_f.restype, tf_f.argtypes = c_float, [c_float]
        tf_f(-42.7)
        self.assertEqual(last.value, -42)

    def test_void_and_mixed(self):
        tv = lib.tv_i
        tv.restype, tv.argtypes = None, [c_int]
        self.assertIsNone(tv(-1))
        self.assertEqual(c_longlong.in_dll(lib, "last_tf_arg_s").value, -1)
        bhilf = [c_byte, c_short, c_int, c_long, c_float]
        cases = [("_testfunc_i_bhilfd", c_int, [c_double], (), 21),
                 ("_testfunc_f_bhilfd", c_float, [c_double], (), 21.0),
                 ("_testfunc_d_bhilfd", c_double, [c_double], (), 21.0),
                 ("_testfunc_D_bhilfD", c_longdouble, [c_longdouble], (), 21.0),
                 ("_testfunc_q_bhilfd", c_longlong, [c_double], (), 21),
                 ("_testfunc_q_bhilfdq", c_longlong, [c_double, c_longlong], (42,), 63)]
        for name, res, tail, extra, expect in cases:
            with self.subTest(name=name):
                f = lib[name]
                f.restype, f.argtypes = res, bhilf + tail
                self.assertEqual(f(1, 2, 3, 4, 5.0, 6.0, *extra), expect)
        sq = lib.my_sqrt
        sq.restype, sq.argtypes = c_double, [c_double]
        self.assertEqual(sq(2.0), math.sqrt(2.0))
        ddd = lib.testfunc_DDD
        ddd.restype, ddd.argtypes = c_longdouble, [c_longdouble, c_longdouble]

    def test_strings_and_pointers(self):
        dup = lib.my_strdup
        dup.restype, dup.argtypes = c_void_p, [c_char_p]
        p = dup(b"hello")
        self.assertEqual(c_char_p(p).value, b"hello")
        free = lib.my_free
        free.restype, free.argtypes = None, [c_void_p]
        free(p)
        wlen = lib.my_wcslen
        wlen.restype = c_size_t
        self.assertEqual(wlen("abc"), 3)   # a str passes as a wide-character copy
        pp = lib._testfunc_p_p
        pp.restype = c_char_p
        self.assertEqual(pp(b"xyz"), b"xyz")
        self.assertIsNone(pp(None))
        chr_ = lib.my_strchr
        chr_.restype, chr_.argtypes = c_char_p, [c_char_p, c_char]
        self.assertEqual(chr_(b"abcdef", b"d"), b"def")
        v = c_int(0)
        lib._testfunc_v(2, 3, byref(v))
        self.assertEqual(v.value, 5)
        self.assertEqual(lib._testfunc_deref_pointer(byref(c_int(77))), 77)


class ConversionTest(unittest.TestCase):
    def test_without_argtypes(self):
        self.assertEqual(lib.tf_i(7), 2)
        cases = [((1.5,), "argument 1: TypeError: Don't know how to convert parameter 1"),
                 ((2**32,), "argument 1: OverflowError: int too long to convert"),
                 ((-2**31 - 1,), "argument 1: OverflowError: int too long to convert"),
                 ((1, object()), "argument 2: TypeError: Don't know how to convert parameter 2"),
                 (tuple(range(1025)), "too many arguments (1025), maximum is 1024")]
        for args, text in cases:
            with self.subTest(text=text), self.assertRaises(ArgumentError) as cm:
                lib.tf_i(*args)
            self.assertEqual(str(cm.exception), text)
        self.assertEqual(lib.tf_i(2**32 - 1), 0)
        self.assertEqual(c_longlong.in_dll(lib, "last_tf_arg_s").value, -1)
        self.assertEqual(lib.tf_i(-2**31), -715827882)
        self.assertEqual(lib.tf_i(*range(1024)), 0)
        self.assertEqual(lib.tf_i(True), 0)

        class Param:
            _as_parameter_ = 9
        self.assertEqual(lib.tf_i(Param()), 3)

        class Loop:
            @property
            def _as_parameter_(self):
                return self
        with self.assertRaises(ArgumentError) as cm:
            lib.tf_i(Loop())
        self.assertIn("RecursionError", str(cm.exception))

        class BadStr(Exception):
            def __str__(self):
                raise ValueError

        class Raiser:
            @property
            def _as_parameter_(self):
                raise BadStr
        with self.assertRaisesRegex(ArgumentError, r"^argument 1: BadStr: \?\?\?$"):
            lib.tf_i(Raiser())

    def test_swapped_instances_refused(self):
        be = c_int.__ctype_be__
        text = "argument 1: TypeError: cannot pass c_int_be instance as a call argument"
        with self.assertRaises(ArgumentError) as cm:
            lib.tf_i(be(5))
        self.assertEqual(str(cm.exception), text)
        f = lib["tf_i"]
        f.argtypes = [be]
        with self.assertRaises(ArgumentError) as cm:
            f(be(5))
        self.assertEqual(str(cm.exception), text)
        self.assertEqual(f(6), 2)   # a plain value still converts through from_param

    def test_counts_and_prototypes(self):
        f = lib["tf_i"]
        f.argtypes = [c_int, c_int]
        with self.assertRaisesRegex(TypeError, r"^this function takes at least 2 arguments \(1 given\)$"):
            f(1)

        class NoCdecl(CFuncPtr):
            _flags_ = 0
            _argtypes_ = (c_int,)
        g = NoCdecl(("tf_i", lib))
        with self.assertRaisesRegex(TypeError, r"^this function takes 1 argument \(2 given\)$"):
            g(1, 2)
        self.assertEqual(g(9), 3)
        for body in ({}, {"_flags_": "1"}):
            with self.assertRaisesRegex(TypeError,
                                        "^class must define _flags_ which must be an integer$"):
                type("F", (CFuncPtr,), body)

        class Base(CFuncPtr):
            _flags_ = m.FUNCFLAG_CDECL
        with self.assertRaisesRegex(TypeError, "_flags_"):
            type("Sub", (Base,), {})
        with self.assertRaisesRegex(TypeError, "^_restype_ must be a type, a callable, or None$"):
            type("R", (CFuncPtr,), {"_flags_": 1, "_restype_": 5})
        with self.assertRaisesRegex(TypeError, "^item 2 in _argtypes_ has no from_param method$"):
            CFUNCTYPE(c_int, c_int, 5)
        with self.assertRaisesRegex(TypeError, "^_argtypes_ must be a sequence of types$"):
            type("A", (CFuncPtr,), {"_flags_": 1, "_argtypes_": 5})
        with self.assertRaisesRegex(ArgumentError, r"\(1025\), maximum is 1024"):
            CFUNCTYPE(c_int, *[c_int] * 1025)
        CFUNCTYPE(c_int, *[c_int] * 1024)
        self.assertIs(CFUNCTYPE(c_int, c_int), CFUNCTYPE(c_int, c_int))
        self.assertIsNot(CFUNCTYPE(c_int, c_int), CFUNCTYPE(c_int, c_int, use_errno=True))
        self.assertEqual(CFUNCTYPE(c_int)._flags_, m.FUNCFLAG_CDECL)
        self.assertEqual(PYFUNCTYPE(c_int)._flags_, m.FUNCFLAG_CDECL | m.FUNCFLAG_PYTHONAPI)

    def test_function_pointer_objects(self):
        self.assertFalse(CFUNCTYPE(c_int)())
        f = lib.tf_i
        self.assertTrue(f)
        self.assertRegex(repr(f), r"^<_FuncPtr object at 0x[0-9a-f]+>$")
        self.assertIs(lib.tf_i, f)           # cached by __getattr__
        self.assertIsNot(lib["tf_i"], f)    # a fresh one
        with self.assertRaises(AttributeError):
            lib.__foo__
        with self.assertRaisesRegex(AttributeError, "no_such_function"):
            lib.no_such_function
        addr = m.dlsym(lib._handle, "tf_i")
        g = CFUNCTYPE(c_int, c_int)(addr)
        self.assertEqual(g(30), 10)
        self.assertEqual(memoryview(g).format, "X{}")
        self.assertEqual(sizeof(g), 8)
        for spec, exc, text in [((1, 2, 3), TypeError, "illegal func_spec argument"),
                                ((5, lib), TypeError,
                                 "function name must be string, bytes object or integer")]:
            with self.assertRaisesRegex(exc, text):
                CFUNCTYPE(c_int)(spec)
        self.assertEqual(CFUNCTYPE(c_int, c_int)((b"tf_i", lib))(6), 2)
        for bad in (5.0, "x"):
            with self.assertRaisesRegex(TypeError, "argument must be callable or integer function address"):
                CFUNCTYPE(c_int, c_int)(bad)

    def test_paramflags(self):
        f = CFUNCTYPE(c_int, c_int)(("tf_i", lib), ((1, "x", 9),))
        self.assertEqual((f(), f(x=12), f(6)), (3, 4, 2))
        with self.assertRaisesRegex(TypeError, r"^call takes exactly 1 arguments \(2 given\)$"):
            f(1, 2)
        with self.assertRaisesRegex(TypeError, r"^call takes exactly 0 arguments \(1 given\)$"):
            f(y=1)
        g = CFUNCTYPE(c_int, c_int)(("tf_i", lib), ((1, "x"),))
        with self.assertRaisesRegex(TypeError, "^required argument 'x' missing$"):
            g()
        # The paramflags must match the argtypes in force when called.
        g.argtypes = [c_int, c_int]
        with self.assertRaisesRegex(ValueError, "^paramflags must have the same length as argtypes$"):
            g(1, 2)
        g.argtypes = None
        self.assertEqual(g(3), 1)
        proto = CFUNCTYPE(c_int, *[c_void_p] * 40)
        flags = [(1,)] * 40
        for k, flag, ok in ((31, 2, True), (32, 2, False), (39, 3, False), (35, 1, True)):
            pf = list(flags)
            pf[k] = (flag,)
            with self.subTest(k=k, flag=flag):
                if ok:
                    proto(("tf_i", lib), tuple(pf))
                else:
                    with self.assertRaisesRegex(ValueError, "^paramflags: 'out' and 'in-out' "
                                                "parameters must be among the first 32$"):
                        proto(("tf_i", lib), tuple(pf))
        cases = [([1], TypeError, "paramflags must be a tuple or None"),
                 (((1,), (1,)), ValueError, "paramflags must have the same length as argtypes"),
                 ((("x",),), TypeError, r"paramflags must be a sequence of \(int \[,string \[,value\]\]\) tuples"),
                 (((1, 5),), TypeError, r"paramflags must be a sequence of \(int \[,string \[,value\]\]\) tuples"),
                 (((2,),), TypeError, "'out' parameter 1 must be a pointer type, not c_int"),
                 (((4,),), TypeError, "paramflag value 4 not supported")]
        for pf, exc, text in cases:
            with self.subTest(pf=pf), self.assertRaisesRegex(exc, "^" + text + "$"):
                CFUNCTYPE(c_int, c_int)(("tf_i", lib), pf)

    def test_errcheck_and_restype(self):
        f = lib["tf_i"]
        f.errcheck = lambda r, fn, a: r * 10
        self.assertEqual(f(7), 20)
        seen = []
        f.errcheck = lambda r, fn, a: seen.append((r, fn, a)) or a
        self.assertEqual(f(7), 2)
        self.assertEqual(seen, [(2, f, (7,))])
        with self.assertRaisesRegex(TypeError, "^the errcheck attribute must be callable$"):
            f.errcheck = None
        del f.errcheck
        self.assertIsNone(f.errcheck)
        f.restype = lambda v: v + 1000
        self.assertEqual(f(7), 1002)
        f.restype = None
        self.assertIsNone(f(7))
        with self.assertRaisesRegex(TypeError, "^restype must be a type, a callable, or None$"):
            f.restype = 5
        del f.restype
        self.assertIs(f.restype, c_int)

        class Checked(c_int):
            @classmethod
            def _check_retval_(cls, v):
                return ("checked", v)
        f.restype = Checked
        checked, value = f(9)   # a derived simple type: an instance comes back
        self.assertEqual((checked, type(value), value.value), ("checked", Checked, 3))
        self.assertIsNone(f.argtypes)
        f.argtypes = (c_int,)
        self.assertEqual(f.argtypes, (c_int,))
        f.argtypes = None
        self.assertIsNone(f.argtypes)

    def test_references_released(self):
        arg = object()
        data = b"abc" * 7
        before = (sys.getrefcount(arg), sys.getrefcount(data))
        f = lib["tf_i"]
        f.argtypes = [c_int, c_int]
        for _ in range(10_000):
            with self.assertRaises(ArgumentError):
                lib.tf_i(data, arg)
            with self.assertRaises(ArgumentError):
                f(3, data)
        self.assertEqual((sys.getrefcount(arg), sys.getrefcount(data)), before)


class CallTest(unittest.TestCase):
    def test_errno(self):
        libc = CDLL(None, use_errno=True)
        self.assertEqual(libc.close(-1), -1)
        self.assertEqual(get_errno(), errno.EBADF)
        set_errno(0)
        self.assertEqual(set_errno(5), 0)
        self.assertEqual(get_errno(), 5)
        out = []
        t = threading.Thread(target=lambda: out.append(get_errno()))
        t.start()
        t.join()
        self.assertEqual(out, [0])

    def test_python_api_call(self):
        pylib = PyDLL(PATH)
        f = pylib._testfunc_pylist_append
        f.argtypes = [py_object, py_object]
        items = []
        self.assertEqual(f(items, 5), 0)
        self.assertEqual(items, [5])
        with self.assertRaises(SystemError):
            f((), 5)

    def test_gil_released_around_calls(self):
        for factory, released in ((CDLL, True), (PyDLL, False)):
            with self.subTest(lib=factory.__name__):
                usleep = factory(None).usleep
                usleep.argtypes = [c_uint]
                started = threading.Event()

                def sleeper():
                    started.set()
                    usleep(300_000)
                t = threading.Thread(target=sleeper)
                t0 = time.monotonic()
                t.start()
                started.wait()
                time.sleep(0.05)   # needs the GIL back to return
                waited = time.monotonic() - t0
                t.join()
                if released:
                    self.assertLess(waited, 0.25)
                else:
                    self.assertGreaterEqual(waited, 0.29)

    def test_call_function(self):
        address = m.dlsym(lib._handle, "get_an_integer")
        self.assertEqual(m.call_function(address, ()), 42)
        self.assertEqual(m.call_cdeclfunction(address, ()), 42)
        support.import_built(self, "_nativelink_test")
        v = c_int.in_dll(lib, "an_integer")
        v.value = 7
        try:
            self.assertEqual(lib.get_an_integer(), 7)
        finally:
            v.value = 42
        with self.assertRaises((ValueError, TypeError)):
            m.call_function(0, ())
        with self.assertRaises(TypeError):
            m.call_function(address, [])


SUBPROCESS = textwrap.dedent("""
    import sys, importlib.machinery
    from nativelink import *
    import _nativelink as m
    path = importlib.machinery.PathFinder.find_spec("_nativelink_test").origin
    lib = CDLL(path)
    if MODE == "printf":
        f = lib.myprintf
        f.argtypes = [c_char_p]
        n = f(b"%d %s %.1f\\n", 5, b"ab", c_double(2.5))
        for extra in (c_float(1.0), c_short(1)):
            try:
                f(b"%d\\n", 5, extra)
            except RuntimeError as e:
                print("error:", e, file=sys.stderr)
        print("returned", n, file=sys.stderr)
    else:
        events = []
        sys.addaudithook(lambda e, a: events.append((e, a)) if e.startswith("nativelink.") else None)
        f = lib.tf_i
        addr = m.dlsym(lib._handle, "get_an_integer")
        m.call_function(addr, ())
        get_errno()
        set_errno(5)
        f(3)
        for e, a in events:
            print(e, a if e != "nativelink.call_function" else (a[0] == addr, a[1]))
""")


class SubprocessTest(unittest.TestCase):
    def test_variadic(self):
        done = support.run_python(SUBPROCESS.replace("MODE", "'printf'"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "5 ab 2.5\n")
        self.assertEqual(done.stderr.splitlines(),
                         ["error: ffi_prep_cif_var failed", "error: ffi_prep_cif_var failed",
                          "returned 9"])

    def test_audit(self):
        done = support.run_python(SUBPROCESS.replace("MODE", "'audit'"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^nativelink.dlsym \(<CDLL '.*', handle .*>, 'tf_i'\)$")
        self.assertEqual(lines[1:], ["nativelink.dlsym/handle " + lines[1].split(" ", 1)[1],
                                     "nativelink.call_function (True, ())",
                                     "nativelink.get_errno ()", "nativelink.set_errno ((5,),)"])


if __name__ == "__main__":
    unittest.main()
