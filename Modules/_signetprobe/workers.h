// The workers of _signetprobe that hand converted arguments back in a tuple; the benchmark's
// hand-written twins call the same ones.  The probe calls each with several argument counts
// and types; noipa keeps one general body everywhere instead of a copy specialised for a
// single caller, so both sides of a comparison run the same code.
#pragma once

#include "ext/ext.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "pycore_object.h" // _PyObject_IsFreed
#pragma GCC diagnostic pop

#include <cstdarg>
#include <cstddef>

// A new tuple of new references to the arguments, NULL given as None.
[[gnu::noipa]] static PyObject *pack_arguments_newref(int argc, ...) noexcept {
    PyObject *tuple = PyTuple_New(argc);
    if (!tuple)
        return nullptr;
    va_list vargs;
    va_start(vargs, argc);
    for (int i = 0; i < argc; i++) {
        PyObject *arg = va_arg(vargs, PyObject *);
        if (arg) {
            if (_PyObject_IsFreed(arg)) {
                PyErr_Format(PyExc_AssertionError, "argument %d at %p is freed or corrupted!", i,
                             (void *)arg);
                va_end(vargs);
                Py_DECREF(tuple);
                return nullptr;
            }
        } else {
            arg = Py_None;
        }
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(arg));
    }
    va_end(vargs);
    return tuple;
}

// A tuple of N objects made one after the other by `maker`; the first failure releases what was
// made and gives NULL.
template <class T, std::size_t N>
[[gnu::noipa]] static PyObject *pack_values(PyObject *(*maker)(T), const T (&values)[N]) noexcept {
    PyObject *items[N];
    std::size_t made = 0;
    for (; made < N; made++) {
        items[made] = maker(values[made]);
        if (!items[made])
            break;
    }
    PyObject *tuple = made == N ? PyTuple_New(N) : nullptr;
    if (!tuple) {
        for (std::size_t i = 0; i < made; i++)
            Py_DECREF(items[i]);
        return nullptr;
    }
    for (std::size_t i = 0; i < N; i++)
        PyTuple_SET_ITEM(tuple, i, items[i]);
    return tuple;
}

// Three strs: the first two NUL-terminated, the last of the given length.
[[gnu::noipa]] static PyObject *three_strs(const char *a, const char *b, const char *c,
                                           Py_ssize_t c_length) noexcept {
    ext::Ref x = ext::Ref::steal(PyUnicode_FromString(a));
    if (!x)
        return nullptr;
    ext::Ref y = ext::Ref::steal(PyUnicode_FromString(b));
    if (!y)
        return nullptr;
    ext::Ref z = ext::Ref::steal(PyUnicode_FromStringAndSize(c, c_length));
    if (!z)
        return nullptr;
    PyObject *tuple = PyTuple_New(3);
    if (!tuple)
        return nullptr;
    PyTuple_SET_ITEM(tuple, 0, x.release());
    PyTuple_SET_ITEM(tuple, 1, y.release());
    PyTuple_SET_ITEM(tuple, 2, z.release());
    return tuple;
}
