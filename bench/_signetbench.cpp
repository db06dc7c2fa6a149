// _signetbench: hand-written twins of some generated _signetprobe wrappers, doing the same work
// (same unpacking, conversions and result), as the baseline of bench/signet_calls.py.
#include <Python.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "pycore_modsupport.h"
#include "pycore_object.h"
#pragma GCC diagnostic pop

#include <cstdarg>

// The same packing as the probe's workers.
static PyObject *pack_arguments_newref(int argc, ...) noexcept {
    PyObject *tuple = PyTuple_New(argc);
    if (!tuple) return nullptr;
    va_list vargs;
    va_start(vargs, argc);
    for (int i = 0; i < argc; i++) {
        PyObject *arg = va_arg(vargs, PyObject *);
        if (arg) {
            // Checked before the reference is taken, so a dead object gives an AssertionError
            // instead of having its count changed. The tuple may be partly filled here; its empty
            // slots are NULL, which its deallocation accepts.
            if (_PyObject_IsFreed(arg)) {
                PyErr_Format(PyExc_AssertionError, "argument %d at %p is freed or corrupted!", i,
                             (void *)arg);
                va_end(vargs);
                Py_DECREF(tuple);
                return nullptr;
            }
        }
        else {
            arg = Py_None;
        }
        // SET_ITEM steals a reference while the arguments are borrowed, hence the new one. A NULL
        // argument has become None by now.
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(arg));
    }
    va_end(vargs);
    return tuple;
}

static PyObject *pack2(PyObject *a, PyObject *b) noexcept { return pack_arguments_newref(2, a, b); }

static PyObject *keywords(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", "b", nullptr};
    // Static because the parser is prepared on first use and keeps that work for later calls.
    static _PyArg_Parser parser = {.keywords = names, .fname = "keywords"};
    PyObject *buf[2];
    // Two plain positional arguments are used where they lie. Any other shape goes through the
    // unpacker, which puts keywords in order or raises: for (1, b=2) it yields 1 and 2 through
    // buf.
    if (kwnames || nargs != 2) {
        args = _PyArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 2, 2, 0, buf);
        if (!args) return nullptr;
    }
    return pack2(args[0], args[1]);
}

static PyObject *vararg(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", nullptr};
    static _PyArg_Parser parser = {.keywords = names, .fname = "vararg"};
    PyObject *buf[2] = {};
    // No shortcut here, since the extra positionals must always be gathered into a tuple:
    // vararg(1, 2, 3) gives args[0] = 1 and args[1] = (2, 3).
    args = _PyArg_UnpackKeywordsWithVararg(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, 1, buf);
    if (!args) return nullptr;
    PyObject *result = pack2(args[0], args[1]);
    // The gathered tuple is a new reference owned by this function, unlike the borrowed args[0].
    // The result holds its own reference, and this one is dropped even if packing failed.
    Py_DECREF(args[1]);
    return result;
}

static PyObject *int_converter(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    // Defaults stay for arguments not passed: int_converter(1) returns (1, 34, 45).
    int v[3] = {12, 34, 45};
    if (!_PyArg_CheckPositional("int_converter", nargs, 0, 3)) return nullptr;
    // Only the first two arguments are integers; the third is a character and is converted
    // separately below.
    for (Py_ssize_t i = 0; i < nargs && i < 2; i++) {
        v[i] = PyLong_AsInt(args[i]);
        if (v[i] == -1 && PyErr_Occurred()) return nullptr;
    }
    if (nargs > 2) {
        if (!PyUnicode_Check(args[2]) || PyUnicode_GET_LENGTH(args[2]) != 1) {
            _PyArg_BadArgument("int_converter", "argument 3", "a unicode character", args[2]);
            return nullptr;
        }
        // The character is carried as its code point, so "A" becomes 65 in the result.
        v[2] = PyUnicode_READ_CHAR(args[2], 0);
    }
    PyObject *items[3];
    for (int i = 0; i < 3; i++) {
        items[i] = PyLong_FromLong(v[i]);
        // On failure the loop that follows releases just the items already made: if i is 2, it
        // drops items 1 and 0.
        if (!items[i]) {
            while (i--) Py_DECREF(items[i]);
            return nullptr;
        }
    }
    PyObject *t = PyTuple_New(3);
    if (!t) {
        for (PyObject *o : items) Py_DECREF(o);
        return nullptr;
    }
    // The tuple takes over the three references, so nothing is released after this.
    for (int i = 0; i < 3; i++) PyTuple_SET_ITEM(t, i, items[i]);
    return t;
}

static PyObject *str_converter(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    const char *a = "a", *b = "b", *c = "c";
    Py_ssize_t c_len = 1;
    // All three are optional, and an omitted one keeps its default. The second must be bytes-like,
    // the others str; the pointers borrow from the arguments.
    if (!_PyArg_ParseStack(args, nargs, "|sys#:str_converter", &a, &b, &c, &c_len)) return nullptr;
    PyObject *x = PyUnicode_FromString(a);
    if (!x) return nullptr;
    PyObject *y = PyUnicode_FromString(b);
    if (!y) {
        Py_DECREF(x);
        return nullptr;
    }
    // Built from the length, not up to a terminator, so embedded null characters in c survive.
    PyObject *z = PyUnicode_FromStringAndSize(c, c_len);
    if (!z) {
        Py_DECREF(x);
        Py_DECREF(y);
        return nullptr;
    }
    PyObject *t = PyTuple_New(3);
    if (!t) {
        Py_DECREF(x);
        Py_DECREF(y);
        Py_DECREF(z);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, x);
    PyTuple_SET_ITEM(t, 1, y);
    PyTuple_SET_ITEM(t, 2, z);
    return t;
}

static PyObject *depr_star_pos0_len1(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
    static const char *const names[] = {"a", nullptr};
    static _PyArg_Parser parser = {.keywords = names, .fname = "depr_star_pos0_len1"};
    PyObject *buf[1];
    // Only a positional call warns; with a passed as a keyword nargs is 0. The warning call
    // returns nonzero when filters turn the warning into an exception, which then ends the call.
    if (nargs == 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "Passing positional arguments to depr_star_pos0_len1() is deprecated. "
                     "Parameter 'a' will become a keyword-only parameter in Python 3.14.", 1))
        return nullptr;
    if (kwnames || nargs != 1) {
        args = _PyArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, buf);
        if (!args) return nullptr;
    }
    return Py_NewRef(Py_None);
}

// The limited twin: the count and conversions by hand, stable-ABI calls only.
static PyObject *my_int_sum(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "my_int_sum expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    int x = PyLong_AsInt(args[0]);
    if (x == -1 && PyErr_Occurred()) return nullptr;
    int y = PyLong_AsInt(args[1]);
    if (y == -1 && PyErr_Occurred()) return nullptr;
    // Added as unsigned so that overflow wraps instead of being undefined: 2147483647 + 1 gives
    // -2147483648.
    int r = static_cast<int>(static_cast<unsigned int>(x) + static_cast<unsigned int>(y));
    // A sum of -1, as from 2 and -3, is a valid result; only a pending exception makes it an
    // error.
    if (r == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(r);
}

static PyMethodDef bench_methods[] = {
    {"keywords", _PyCFunction_CAST(keywords), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"vararg", _PyCFunction_CAST(vararg), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"int_converter", _PyCFunction_CAST(int_converter), METH_FASTCALL, nullptr},
    {"str_converter", _PyCFunction_CAST(str_converter), METH_FASTCALL, nullptr},
    {"depr_star_pos0_len1", _PyCFunction_CAST(depr_star_pos0_len1), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"my_int_sum", _PyCFunction_CAST(my_int_sum), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef bench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_signetbench",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = bench_methods,
};

// Single-phase initialisation: the finished module is created and returned here, with no slots to
// run.
PyMODINIT_FUNC PyInit__signetbench() { return PyModule_Create(&bench_module); }
