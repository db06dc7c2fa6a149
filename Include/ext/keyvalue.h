// Keys and values of the key-value database modules: the bytes of a str or of a read-only
// bytes-like object, taken as the interpreter's format unit "s#" takes them, into the libraries'
// {char *dptr; int dsize} records.
#pragma once

#include "ext/ext.h"

#include <climits>

namespace ext {

// A view of bytes that belong to another object; valid while that object lives unchanged.
struct ByteSpan {
    const char *data = nullptr;
    Py_ssize_t size = 0;
};

// Fills `out` from a str (its UTF-8 form, cached in the str) or from a read-only bytes-like
// object: one whose type needs no buffer release, so its bytes stay put while it lives (bytes;
// not bytearray or memoryview).  false with the unit's own exception set.
inline bool str_or_robuffer(PyObject *obj, ByteSpan *out) noexcept {
    if (PyUnicode_Check(obj)) {
        out->data = PyUnicode_AsUTF8AndSize(obj, &out->size);
        return out->data != nullptr;
    }
    if (PyBytes_CheckExact(obj)) { // the common case, without a buffer export
        char *data;
        if (PyBytes_AsStringAndSize(obj, &data, &out->size) < 0)
            return false;
        out->data = data;
        return true;
    }
    PyTypeObject *type = Py_TYPE(obj);
    if (PyType_GetSlot(type, Py_bf_releasebuffer)) {
#ifdef Py_LIMITED_API
        Ref name = Ref::steal(PyType_GetName(type));
        if (name)
            PyErr_Format(PyExc_TypeError, "argument must be read-only bytes-like object, not %U",
                         name.get());
#else
        PyErr_Format(PyExc_TypeError, "argument must be read-only bytes-like object, not %.50s",
                     type->tp_name);
#endif
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) // "a bytes-like object is required"
        return false;
    out->data = static_cast<const char *>(view.buf);
    out->size = view.len;
    PyBuffer_Release(&view); // nothing to release: the bytes stay with obj
    return true;
}

// A key or value as unit "s#" takes it, into a library's datum record (which only reads it).
// With `message`, a TypeError of the unit is replaced by TypeError(message).  false with an
// exception set.
template <typename Datum>
bool to_datum(PyObject *obj, Datum *out, const char *message = nullptr) noexcept {
    ByteSpan span;
    if (!str_or_robuffer(obj, &span)) {
        if (message && PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, message);
        }
        return false;
    }
    if (span.size > INT_MAX) { // the record's size is an int
        PyErr_SetString(PyExc_OverflowError, "key or value too long for the database");
        return false;
    }
    out->dptr = const_cast<char *>(span.data);
    out->dsize = static_cast<int>(span.size);
    return true;
}

// The key of a membership test: a str (its UTF-8 form) or bytes, else TypeError
// "<kind> key must be bytes or string, not <type>".  false with an exception set.
template <typename Datum> bool key_datum(PyObject *obj, Datum *out, const char *kind) noexcept {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj))
        return to_datum(obj, out);
#ifdef Py_LIMITED_API
    PyErr_Format(PyExc_TypeError, "%s key must be bytes or string, not %T", kind, obj);
#else
    PyErr_Format(PyExc_TypeError, "%s key must be bytes or string, not %.100s", kind,
                 Py_TYPE(obj)->tp_name);
#endif
    return false;
}

} // namespace ext
