// _stableprobe: the conventions every wrapper follows.  None stands for NULL; results follow
// the int, size and double result rules; out-parameters are preset to sentinels.  Everything
// here is limited-API clean.
#pragma once

#include "ext/ext.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

// The preset of pointer out-parameters.  Each source has its own copy (its own address), and a
// wrapper compares only against its own source's.
[[maybe_unused]] static const char uninitialized[] = "uninitialized";
#define UNINITIALIZED_PTR (static_cast<void *>(const_cast<char *>(uninitialized)))
// The preset of size out-parameters: a size that a call forgot to store reads as this.
constexpr Py_ssize_t UNINITIALIZED_SIZE = 0x0E1EB01F;

// True, with SystemError set, when any argument is NULL: used where the call under test would
// dereference it and end the process.
template <typename... T> bool sp_null(T *...objs) noexcept {
    if (((objs == nullptr) || ...)) {
        ext::null_refused();
        return true;
    }
    return false;
}

// False, with TypeError "expected <what>, <type> found", unless `ok`: for calls that read an
// object's fields without checking its type.
inline bool sp_expect(PyObject *obj, bool ok, const char *what) noexcept {
    if (!ok)
        PyErr_Format(PyExc_TypeError, "expected %s, %T found", what, obj);
    return ok;
}

// How a wrapper treats a None (NULL) in one position: passed on, or refused.
enum class Null { Pass, Refuse };

// Int and size result rules: -1 is the call's error (its exception set), any other value an int.
inline PyObject *sp_int_result(int rc) noexcept {
    if (rc == -1) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return PyLong_FromLong(rc);
}

inline PyObject *sp_size_result(Py_ssize_t rc) noexcept {
    if (rc == -1) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return PyLong_FromSsize_t(rc);
}

// Double result rule: -1.0 is an error only with an exception set.
inline PyObject *sp_double_result(double value) noexcept {
    if (value == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(value);
}

// A borrowed look-up result as a new reference; NULL without an exception is "not found",
// returned as the class `not_found` itself.
inline PyObject *sp_lookup_result(PyObject *borrowed, PyObject *not_found) noexcept {
    if (borrowed)
        return Py_NewRef(borrowed);
    if (PyErr_Occurred())
        return nullptr;
    return Py_NewRef(not_found);
}

// The parser's "z#" keeps a pointer into a bytes-like argument's buffer, which it releases at
// once.  An exporter without a release slot whose memory goes with the release (a class whose
// __buffer__ hands out a temporary) would leave that pointer dangling: such an argument is
// replaced by a bytes copy of its buffer first.  str, bytes and None are left alone, and so
// are exporters with a release slot, which the parser refuses.  A new reference, or nullptr
// with the export's exception.
inline PyObject *sp_pin_text(PyObject *arg) noexcept {
    PyTypeObject *type = Py_TYPE(arg);
    if (PyUnicode_Check(arg) || PyBytes_Check(arg) || arg == Py_None ||
        !PyType_GetSlot(type, Py_bf_getbuffer) || PyType_GetSlot(type, Py_bf_releasebuffer))
        return Py_NewRef(arg);
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0)
        return nullptr;
    PyObject *copy = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return copy;
}

// `args` with its text argument at `pos` pinned as above: a new reference, or nullptr.
inline PyObject *sp_pin_args(PyObject *args, Py_ssize_t pos) noexcept {
    Py_ssize_t n = PyTuple_Size(args);
    if (n <= pos)
        return Py_NewRef(args);
    ext::Ref text = ext::Ref::steal(sp_pin_text(PyTuple_GetItem(args, pos)));
    if (!text)
        return nullptr;
    if (text.get() == PyTuple_GetItem(args, pos))
        return Py_NewRef(args);
    ext::Ref copy = ext::Ref::steal(PyTuple_New(n));
    if (!copy)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = i == pos ? text.get() : PyTuple_GetItem(args, i);
        if (PyTuple_SetItem(copy.get(), i, Py_NewRef(item)) < 0)
            return nullptr;
    }
    return copy.release();
}

// Result rules as functions of the call's result, for the wrapper templates below.
inline PyObject *sp_object_result(PyObject *result) noexcept { return result; }
inline PyObject *sp_int_nocheck(int result) noexcept { return PyLong_FromLong(result); }

// The None of a position as NULL, or nullptr with SystemError when that position refuses it.
template <Null N> bool sp_take(PyObject *&obj) noexcept {
    obj = ext::nullable(obj);
    return N == Null::Pass || !sp_null(obj);
}
template <Null N> bool sp_take_text(const char *text) noexcept {
    return N == Null::Pass || !sp_null(text);
}

// Wrappers over a call of two or three objects (formats "OO", "OOO"), or of an object and a
// text ("Oz#", "Oz#O"; the text's length is not passed on), by result rule.
template <auto Call, auto Result, Null A = Null::Pass, Null B = Null::Pass>
PyObject *sp_call_oo(PyObject *, PyObject *args) noexcept {
    PyObject *a, *b;
    if (!PyArg_ParseTuple(args, "OO", &a, &b) || !sp_take<A>(a) || !sp_take<B>(b))
        return nullptr;
    return Result(Call(a, b));
}

template <auto Call, auto Result, Null A = Null::Pass, Null B = Null::Pass, Null C = Null::Pass>
PyObject *sp_call_ooo(PyObject *, PyObject *args) noexcept {
    PyObject *a, *b, *c;
    if (!PyArg_ParseTuple(args, "OOO", &a, &b, &c) || !sp_take<A>(a) || !sp_take<B>(b) ||
        !sp_take<C>(c))
        return nullptr;
    return Result(Call(a, b, c));
}

template <auto Call, auto Result, Null A = Null::Pass, Null T = Null::Pass>
PyObject *sp_call_os(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    PyObject *a;
    const char *text;
    Py_ssize_t text_len;
    if (!args || !PyArg_ParseTuple(args.get(), "Oz#", &a, &text, &text_len) || !sp_take<A>(a) ||
        !sp_take_text<T>(text))
        return nullptr;
    return Result(Call(a, text));
}

template <auto Call, auto Result, Null A = Null::Pass, Null T = Null::Pass, Null C = Null::Pass>
PyObject *sp_call_oso(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    PyObject *a, *c;
    const char *text;
    Py_ssize_t text_len;
    if (!args || !PyArg_ParseTuple(args.get(), "Oz#O", &a, &text, &text_len, &c) ||
        !sp_take<A>(a) || !sp_take_text<T>(text) || !sp_take<C>(c))
        return nullptr;
    return Result(Call(a, text, c));
}

// One-argument wrappers (METH_O) over a call of one object, by result rule.
template <PyObject *(*Call)(PyObject *), Null N = Null::Pass>
PyObject *sp_object_of(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (N == Null::Refuse && sp_null(arg))
        return nullptr;
    return Call(arg);
}

template <int (*Call)(PyObject *), Null N = Null::Pass>
PyObject *sp_int_of(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (N == Null::Refuse && sp_null(arg))
        return nullptr;
    return sp_int_result(Call(arg));
}

// The call's int made a Python int with no error check.
template <int (*Call)(PyObject *), Null N = Null::Pass>
PyObject *sp_int_nocheck_of(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (N == Null::Refuse && sp_null(arg))
        return nullptr;
    return PyLong_FromLong(Call(arg));
}

template <Py_ssize_t (*Call)(PyObject *), Null N = Null::Pass>
PyObject *sp_size_of(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (N == Null::Refuse && sp_null(arg))
        return nullptr;
    return sp_size_result(Call(arg));
}

template <double (*Call)(PyObject *), Null N = Null::Pass>
PyObject *sp_double_of(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (N == Null::Refuse && sp_null(arg))
        return nullptr;
    return sp_double_result(Call(arg));
}

// Type checks the wrappers compute on the argument's type: 0 or 1.  NULL has no type and is
// refused.
template <PyTypeObject *Type> PyObject *sp_check_exact(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    return PyLong_FromLong(Py_IS_TYPE(arg, Type));
}

template <PyTypeObject *Type> PyObject *sp_check_subtype(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    return PyLong_FromLong(PyType_IsSubtype(Py_TYPE(arg), Type));
}

template <unsigned long Flag> PyObject *sp_check_flag(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    return PyLong_FromLong((PyType_GetFlags(Py_TYPE(arg)) & Flag) != 0);
}

// A method-table entry's function of any calling convention, as the table's PyCFunction.
template <typename F> PyCFunction sp_cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The self-tests' checks that end the process on a mismatch, naming the check as written: an
// assertion, as assert() is (our builds keep assertions; with NDEBUG the calls just run).
inline void sp_assert([[maybe_unused]] bool ok, [[maybe_unused]] const char *text) noexcept {
#ifndef NDEBUG
    if (!ok) {
        fprintf(stderr, "Assertion failed: %s\n", text);
        fflush(stderr);
        abort();
    }
#endif
}
