"""Callbacks from C into Python: arguments, results, threads, errno, errors, subinterpreters."""
import importlib.machinery
import random
import sys
import textwrap
import threading
import unittest
import warnings

import support

m = support.import_built(unittest.TestCase(), "_nativelink")
from nativelink import *  # noqa: E402,F403

from common import PATH, Hooked, func, lib  # noqa: E402
CB = CFUNCTYPE(c_int, c_int)


class CallbackTest(unittest.TestCase):
    def test_scalar_callbacks(self):
        f = func("_testfunc_callback_i_if", c_int, c_int, CB)
        for value, expect in ((10, [10, 5, 2, 1]), (-10, [-10, -5, -2, -1]), (0, [])):
            seen = []
            with self.subTest(value=value):
                self.assertEqual(f(value, CB(lambda v: seen.append(v) or v * 2)), 2 * sum(expect))
                self.assertEqual(seen, expect)
        QCB = CFUNCTYPE(c_longlong, c_longlong)
        q = func("_testfunc_callback_q_qf", c_longlong, c_longlong, QCB)
        calls = []
        self.assertEqual(q(2**40, QCB(lambda v: calls.append(v) or v)), 2199023255551)
        self.assertEqual(len(calls), 41)
        ICB5 = CFUNCTYPE(c_int, *[c_int] * 5)
        self.assertEqual(func("_testfunc_cbk_reg_int", c_int, *[c_int] * 5, ICB5)(
            1, 2, 3, 4, 5, ICB5(lambda *a: sum(a))), 55)
        DCB5 = CFUNCTYPE(c_double, *[c_double] * 5)
        self.assertEqual(func("_testfunc_cbk_reg_double", c_double, *[c_double] * 5, DCB5)(
            1, 2, 3, 4, 5, DCB5(lambda *a: sum(a))), 55.0)
        PCB = CFUNCTYPE(c_int, POINTER(c_int))
        self.assertEqual(func("_testfunc_callback_with_pointer", c_int, PCB)(
            PCB(lambda p: sum(p[0:10]))), 55)
        FCB = CFUNCTYPE(c_double, c_double)
        got = func("integrate", c_double, c_double, c_double, FCB, c_long)(0.0, 1.0, FCB(lambda x: x * x), 10)
        self.assertLess(abs(got - 0.3325), 1e-12)
        cb = CB(lambda v: v)
        self.assertEqual(type(cb._objects["0"]).__name__, "CThunkObject")
        self.assertEqual(CB(cast(cb, c_void_p).value)(41), 41)

    def test_records_and_sorting(self):
        II = CFUNCTYPE(c_int, c_int, c_int)

        class FUNCS(Structure):
            _fields_ = [("c", II), ("s", II)]
        order = []
        fs = FUNCS(II(lambda a, b: order.append(("c", a, b)) or 9),
                   II(lambda a, b: order.append(("s", a, b)) or 9))
        self.assertEqual(func("_testfunc_callfuncp", c_int, POINTER(FUNCS))(byref(fs)), 0)
        self.assertEqual(order, [("c", 1, 2), ("s", 3, 4)])

        CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
        values = [random.randrange(-10**6, 10**6) for _ in range(1000)]
        arr = (c_int * 1000)(*values)
        func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP)(
            arr, 1000, sizeof(c_int), CMP(lambda a, b: (a[0] > b[0]) - (a[0] < b[0])))
        self.assertEqual(list(arr), sorted(values))

        class Test(Structure):
            _fields_ = [("first", c_ulong), ("second", c_ulong), ("third", c_ulong)]
        TCB = CFUNCTYPE(None, Test)
        got = []
        func("_testfunc_cbk_large_struct", None, Test, TCB)(
            Test(1, 2, 3), TCB(lambda t: got.append((t.first, t.second, t.third))))
        self.assertEqual(got, [(1, 2, 3)])

    def test_pointer_arguments_are_fresh_each_call(self):
        # Whatever one call does to its pointer arguments, the next call's arguments are as new:
        # without attributes, weak references, kept objects or another class; the ones a call
        # keeps stay as they were.  A class with __del__ sees it run once a call.
        import gc
        import weakref
        dels = []

        class Tracked(POINTER(c_int)):
            _type_ = c_int

            def __del__(self):
                dels.append(1)

        class Other(POINTER(c_int)):
            _type_ = c_int
        for argtype in (POINTER(c_int), Tracked):
            CMP = CFUNCTYPE(c_int, argtype, argtype)
            values = list(range(40, 0, -1))
            arr = (c_int * 40)(*values)
            kept, refs, dead, seen = [], [], [], []

            def compare(a, b, calls=[0]):
                calls[0] += 1
                seen.append((type(a), hasattr(a, "tag"), a._objects, [r() for r in refs]))
                n = calls[0] % 5
                if n == 0:
                    kept.append((a, cast(a, c_void_p).value))
                elif n == 1:
                    a.tag = 1
                elif n == 2:
                    refs.append(weakref.ref(a, dead.append))
                elif n == 3:
                    a.contents = c_int(a[0])   # the pointer now keeps its own int
                elif argtype is not Tracked:
                    a.__class__ = Other
                return (a[0] > b[0]) - (a[0] < b[0])
            dels.clear()
            with self.subTest(argtype=argtype.__name__):
                func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP)(
                    arr, 40, sizeof(c_int), CMP(compare))
                gc.collect()
                self.assertEqual(list(arr), sorted(values))
                calls = len(seen)
                self.assertTrue(all(t is argtype and not tagged and objects is None
                                    and all(r is None for r in alive)
                                    for t, tagged, objects, alive in seen))
                self.assertEqual(len(dead), len(refs))
                self.assertTrue(all(cast(p, c_void_p).value == v for p, v in kept))
                self.assertEqual(len({id(p) for p, _ in kept}), len(kept))
                if argtype is Tracked:
                    self.assertEqual(len(dels), 2 * calls - len(kept))

    def test_foreign_thread(self):
        libc = CDLL(None)
        tid = c_ulong()
        idents = []
        fn = CFUNCTYPE(c_void_p, c_void_p)(lambda arg: idents.append(threading.get_ident()))
        self.assertEqual(libc.pthread_create(byref(tid), None, fn, None), 0)
        self.assertEqual(libc.pthread_join(tid, None), 0)
        self.assertEqual(len(idents), 1)
        self.assertNotEqual(idents[0], threading.get_ident())

    def test_gil_on_entry(self):
        # Entered from a call that released the GIL (CDLL), from one that kept it (PyDLL), and
        # from a callback that calls out again: each callback holds the GIL, and each call
        # returns with it held.
        holds = PyDLL(None).PyGILState_Check
        holds.restype = c_int
        CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
        seen = []

        def inner(a, b):
            seen.append(("inner", holds()))
            return a[0] - b[0]

        inner_cb = CMP(inner)

        def outer(a, b):
            arr = (c_int * 3)(3, 1, 2)
            sort(arr, 3, sizeof(c_int), inner_cb)
            seen.append(("outer", holds(), tuple(arr)))
            return a[0] - b[0]

        for library in (CDLL(PATH), PyDLL(PATH)):
            with self.subTest(library=type(library).__name__):
                seen.clear()
                sort = func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP, library=library)
                arr = (c_int * 4)(4, 3, 2, 1)
                sort(arr, 4, sizeof(c_int), CMP(outer))
                self.assertEqual((list(arr), holds()), ([1, 2, 3, 4], 1))
                self.assertEqual({entry for entry in seen if entry[0] == "inner"}, {("inner", 1)})
                self.assertEqual({entry for entry in seen if entry[0] == "outer"},
                                 {("outer", 1, (1, 2, 3))})

    def test_errno(self):
        elib = CDLL(PATH, use_errno=True)
        CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int), use_errno=True)
        seen = []

        def compare(a, b):
            seen.append(get_errno())
            set_errno(3)
            return a[0] - b[0]
        arr = (c_int * 5)(5, 1, 4, 2, 3)
        set_errno(7)
        func("my_qsort", None, c_void_p, c_size_t, c_size_t, CMP, library=elib)(
            arr, 5, sizeof(c_int), CMP(compare))
        self.assertEqual((seen[0], get_errno(), list(arr)), (7, 3, [1, 2, 3, 4, 5]))

    def test_errors_reach_the_hook(self):
        f = func("_testfunc_callback_i_if", c_int, c_int, CB)
        with Hooked() as reports:
            self.assertEqual(f(10, CB(lambda v: 1 // 0)), 0)
        self.assertEqual(len(reports), 4)
        for r in reports:
            self.assertTrue(r.err_msg.startswith(
                "Exception ignored on calling nativelink callback function"), r.err_msg)
            self.assertIs(r.exc_type, ZeroDivisionError)
        # A failed callback returns NULL, not what the buffer held.
        failing = CFUNCTYPE(c_void_p)(lambda: 1 // 0)
        with Hooked():
            self.assertIsNone(CFUNCTYPE(c_void_p)(cast(failing, c_void_p).value)())
        bad_result = CB(lambda v: "x")
        with Hooked() as reports:
            self.assertEqual(CB(cast(bad_result, c_void_p).value)(1), 0)
        self.assertTrue(reports[0].err_msg.startswith(
            "Exception ignored on converting result of nativelink callback function"))
        leaky = CFUNCTYPE(c_char_p)(lambda: b"abc")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(CFUNCTYPE(c_char_p)(cast(leaky, c_void_p).value)(), b"abc")
        self.assertEqual([str(w.message) for w in caught], ["memory leak in callback function."])

        class NoInfo:
            @classmethod
            def from_param(cls, v):
                return v
        odd = CFUNCTYPE(c_int, NoInfo)(lambda v: 0)
        with Hooked() as reports:
            CFUNCTYPE(c_int, c_int)(cast(odd, c_void_p).value)(5)
        self.assertTrue(reports[0].err_msg.startswith(
            "Exception ignored while creating argument 0 for nativelink callback function"))

    def test_construction(self):
        class POINT(Structure):
            _fields_ = [("x", c_int)]
        with self.assertRaisesRegex(TypeError, "^invalid result type for callback function$"):
            CFUNCTYPE(POINT)(lambda: None)
        with self.assertRaisesRegex(TypeError, "^invalid result type for callback function$"):
            CFUNCTYPE(POINTER(c_int))(lambda: None)

        class FlagsOnly(CFuncPtr):
            _flags_ = m.FUNCFLAG_CDECL
        with self.assertRaisesRegex(TypeError, "^cannot construct instance of this class: no argtypes$"):
            FlagsOnly(lambda: 0)
        with self.assertRaisesRegex(TypeError, "^argument must be callable or integer function address$"):
            CB(5.0)

        class NoRestype(CFuncPtr):
            _flags_ = m.FUNCFLAG_CDECL
            _argtypes_ = (c_int,)
        nr = NoRestype(lambda v: v * 2)
        self.assertEqual(CB(cast(nr, c_void_p).value)(21), 42)

    def test_references_unchanged(self):
        obj = object()
        target = lambda v: 0  # noqa: E731
        OCB = CFUNCTYPE(c_int, py_object)
        cb = OCB(target)
        call = OCB(cast(cb, c_void_p).value)
        before = (sys.getrefcount(obj), sys.getrefcount(target))
        for _ in range(10_000):
            call(obj)
        self.assertEqual((sys.getrefcount(obj), sys.getrefcount(target)), before)


LIBRARY_RECORD = textwrap.dedent("""
    import importlib.machinery, sys
    from nativelink import *
    lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
    ALLOC = CFUNCTYPE(c_void_p, c_int)
    FREE = CFUNCTYPE(None, c_void_p)

    class xxx_library(Structure):
        _fields_ = [("initialize", CFUNCTYPE(None, ALLOC, FREE))]
    lib.library_get.restype = POINTER(xxx_library)
    block = create_string_buffer(32)
    calls = []
    alloc = ALLOC(lambda n: calls.append(("alloc", n)) or addressof(block))
    free = FREE(lambda p: calls.append(("free", p)))
    lib.library_get().contents.initialize(alloc, free)
    print(calls == [("alloc", 32), ("free", addressof(block))], hex(addressof(block)), file=sys.stderr)
""")

SUBINTERP_DRIVER = r"""
#include <Python.h>
static PyObject *run(PyObject *self, PyObject *arg) {
    const char *code = PyUnicode_AsUTF8(arg);
    if (!code) return NULL;
    PyThreadState *caller = PyThreadState_Get();
    PyInterpreterConfig config = {
        .use_main_obmalloc = 0, .allow_fork = 0, .allow_exec = 0, .allow_threads = 1,
        .allow_daemon_threads = 0, .check_multi_interp_extensions = 1,
        .gil = PyInterpreterConfig_OWN_GIL};
    PyThreadState *sub = NULL;
    PyStatus status = Py_NewInterpreterFromConfig(&sub, &config);
    if (PyStatus_Exception(status)) {
        PyThreadState_Swap(caller);
        PyErr_SetString(PyExc_RuntimeError, "interpreter creation failed");
        return NULL;
    }
    int rc = PyRun_SimpleString(code);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(caller);
    return PyLong_FromLong(rc);
}
static PyMethodDef methods[] = {{"run", run, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "nl_subinterp_driver", NULL, -1, methods};
PyMODINIT_FUNC PyInit_nl_subinterp_driver(void) { return PyModule_Create(&def); }
"""

SUBINTERP_MAIN = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys, __main__
    spec = importlib.util.spec_from_file_location(
        "nl_subinterp_driver", DRIVER,
        loader=importlib.machinery.ExtensionFileLoader("nl_subinterp_driver", DRIVER))
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    __main__.marker = "main"
    rc = driver.run('''
    import __main__
    __main__.marker = "sub"
    from nativelink import *
    out = []
    def fn(arg):
        import __main__
        out.append(__main__.marker)
    libc = CDLL(None)
    tid = c_ulong()
    cb = CFUNCTYPE(c_void_p, c_void_p)(fn)
    assert libc.pthread_create(byref(tid), None, cb, None) == 0
    assert libc.pthread_join(tid, None) == 0
    assert out == ["sub"], out
    ''')
    print("rc", rc, __main__.marker)
""")


class SubprocessTest(unittest.TestCase):
    def test_library_record(self):
        done = support.run_python(LIBRARY_RECORD)
        self.assertEqual(done.returncode, 0, done.stderr)
        ok, address = done.stderr.split()
        self.assertEqual(ok, "True")
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^_xxx_init got 0x[0-9a-f]+ 0x[0-9a-f]+$")
        self.assertEqual(lines[1:], ["calling", "calls done, ptr was " + address])

    def test_foreign_thread_in_subinterpreter(self):
        inc = support.python_embed_flags()[0]
        driver = support.build_program("nl_subinterp_driver", SUBINTERP_DRIVER, cflags=inc, shared=True)
        done = support.run_python(SUBINTERP_MAIN.replace("DRIVER", repr(driver)))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "rc 0 main")


if __name__ == "__main__":
    unittest.main()
