// _nativelinkbench: the floors of bench/nativelink/call.py and callback.py.  ffi_floor and
// ffi_floor3 do the least a foreign call of their signature needs (convert the arguments,
// ffi_call on a cif prepared once, convert the result); ffi_floor_unlocked and
// ffi_floor3_unlocked add the GIL release of a CDLL call; qsort_floor sorts C ints with a comparison that calls a Python function with
// two ints through the vector call.
#include "ext/ext.h"

#include <dlfcn.h>
#include <ffi.h>

#include <cstdlib>
#include <cstring>

// The three-argument target, called by the floor and, through the library object, by the
// benchmark's typed call.
extern "C" __attribute__((visibility("default"))) int bench_idc(int i, double d, const char *s) {
    return i + static_cast<int>(d) + (s && s[0] ? s[0] : 0);
}

namespace {
// Process-wide: prepared once by prepare(); the benchmark runs in one interpreter.
ffi_cif cif1, cif3;
ffi_type *atypes1[1] = {&ffi_type_sint};
ffi_type *atypes3[3] = {&ffi_type_sint, &ffi_type_double, &ffi_type_pointer};
void *tf_i_address;
PyObject *compare_callable; // borrowed for the duration of one qsort_floor call
bool compare_failed;
bool compare_views; // the comparison gets a memoryview of each int, not the int
} // namespace

static PyObject *bench_prepare(PyObject *, PyObject *path) noexcept {
    const char *name = PyUnicode_AsUTF8(path);
    if (!name)
        return nullptr;
    void *handle = dlopen(name, RTLD_NOW);
    tf_i_address = handle ? dlsym(handle, "tf_i") : nullptr;
    if (!tf_i_address) {
        PyErr_SetString(PyExc_OSError, "tf_i not found");
        return nullptr;
    }
    if (ffi_prep_cif(&cif1, FFI_DEFAULT_ABI, 1, &ffi_type_sint, atypes1) != FFI_OK ||
        ffi_prep_cif(&cif3, FFI_DEFAULT_ABI, 3, &ffi_type_sint, atypes3) != FFI_OK) {
        PyErr_SetString(PyExc_RuntimeError, "ffi_prep_cif failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ffi_floor, and with `Unlocked` ffi_floor_unlocked: the GIL released around the foreign call as
// CDLL calls do, so that the difference between the two is the release and re-take alone.
template <bool Unlocked> static PyObject *bench_tf_i(PyObject *, PyObject *arg) noexcept {
    long x = PyLong_AsLong(arg);
    if (x == -1 && PyErr_Occurred())
        return nullptr;
    int i = static_cast<int>(x);
    void *values[1] = {&i};
    ffi_arg result;
    if constexpr (Unlocked) {
        ext::GilReleased unlocked;
        ffi_call(&cif1, FFI_FN(tf_i_address), &result, values);
    } else {
        ffi_call(&cif1, FFI_FN(tf_i_address), &result, values);
    }
    return PyLong_FromLong(static_cast<int>(result));
}

template <bool Unlocked>
static PyObject *bench_ffi_floor3(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "ffi_floor3 takes 3 arguments");
        return nullptr;
    }
    long x = PyLong_AsLong(args[0]);
    if (x == -1 && PyErr_Occurred())
        return nullptr;
    double d = PyFloat_AsDouble(args[1]);
    if (d == -1.0 && PyErr_Occurred())
        return nullptr;
    const char *s = PyBytes_AsString(args[2]);
    if (!s)
        return nullptr;
    int i = static_cast<int>(x);
    void *values[3] = {&i, &d, &s};
    ffi_arg result;
    if constexpr (Unlocked) {
        ext::GilReleased unlocked;
        ffi_call(&cif3, FFI_FN(bench_idc), &result, values);
    } else {
        ffi_call(&cif3, FFI_FN(bench_idc), &result, values);
    }
    return PyLong_FromLong(static_cast<int>(result));
}

// A read-only memoryview of the one C int at `p`, as a pointer to it reads on [0].
static PyObject *int_view(const void *p) noexcept {
    static char format[] = "i";
    static Py_ssize_t shape[1] = {1}, strides[1] = {sizeof(int)};
    Py_buffer view = {.buf = const_cast<void *>(p),
                      .obj = nullptr,
                      .len = sizeof(int),
                      .itemsize = sizeof(int),
                      .readonly = 1,
                      .ndim = 1,
                      .format = format,
                      .shape = shape,
                      .strides = strides,
                      .suboffsets = nullptr,
                      .internal = nullptr};
    return PyMemoryView_FromBuffer(&view);
}

static int compare_ints(const void *a, const void *b) noexcept {
    if (compare_failed)
        return 0;
    PyObject *argv[2] = {
        compare_views ? int_view(a) : PyLong_FromLong(*static_cast<const int *>(a)),
        compare_views ? int_view(b) : PyLong_FromLong(*static_cast<const int *>(b))};
    int r = 0;
    if (argv[0] && argv[1]) {
        ext::Ref res = ext::Ref::steal(PyObject_Vectorcall(compare_callable, argv, 2, nullptr));
        r = res ? PyLong_AsInt(res.get()) : -1;
    }
    Py_XDECREF(argv[0]);
    Py_XDECREF(argv[1]);
    if (PyErr_Occurred())
        compare_failed = true;
    return r;
}

// compare_ints as a callback entered without the GIL must run it: taking the GIL per comparison.
static int compare_ints_unlocked(const void *a, const void *b) noexcept {
    ext::GilAcquired gil;
    return compare_ints(a, b);
}

// qsort_floor(buffer, function[, unlocked[, views]]): with `unlocked` true the sort runs
// without the GIL, as a CDLL call does, and each comparison takes it back; with `views` true the
// function gets a memoryview of each of the two ints, which it reads as x[0].
static PyObject *bench_qsort_floor(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs < 2 || nargs > 4) {
        PyErr_SetString(PyExc_TypeError, "qsort_floor takes a writable buffer and a function");
        return nullptr;
    }
    int unlocked = nargs >= 3 ? PyObject_IsTrue(args[2]) : 0;
    int views = nargs == 4 ? PyObject_IsTrue(args[3]) : 0;
    if (unlocked < 0 || views < 0)
        return nullptr;
    compare_views = views;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_WRITABLE) < 0)
        return nullptr;
    compare_callable = args[1];
    compare_failed = false;
    auto count = static_cast<size_t>(view.len) / sizeof(int);
    if (unlocked) {
        ext::GilReleased released;
        std::qsort(view.buf, count, sizeof(int), compare_ints_unlocked);
    } else {
        std::qsort(view.buf, count, sizeof(int), compare_ints);
    }
    compare_callable = nullptr;
    PyBuffer_Release(&view);
    if (compare_failed)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef nativelinkbench_methods[] = {
    {"prepare", bench_prepare, METH_O, nullptr},
    {"ffi_floor", bench_tf_i<false>, METH_O, nullptr},
    {"ffi_floor_unlocked", bench_tf_i<true>, METH_O, nullptr},
    {"ffi_floor3", _PyCFunction_CAST(bench_ffi_floor3<false>), METH_FASTCALL, nullptr},
    {"ffi_floor3_unlocked", _PyCFunction_CAST(bench_ffi_floor3<true>), METH_FASTCALL, nullptr},
    {"qsort_floor", _PyCFunction_CAST(bench_qsort_floor), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot nativelinkbench_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {0, nullptr}};

static PyModuleDef nativelinkbench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_nativelinkbench",
    .m_size = 0,
    .m_methods = nativelinkbench_methods,
    .m_slots = nativelinkbench_slots,
};

PyMODINIT_FUNC PyInit__nativelinkbench() { return PyModuleDef_Init(&nativelinkbench_module); }
