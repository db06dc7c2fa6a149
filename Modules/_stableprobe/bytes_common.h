// _stableprobe: what the bytes, bytearray and unicode wrappers share: the size default and the
// checks that keep a read inside the text or buffer it reads.
#pragma once

#include "util.h"

// A size of -100, given or left out, stands for the length of the text argument.
constexpr Py_ssize_t SIZE_DEFAULT = -100;

// The size to pass on, or -1 with ValueError when it reaches past a given text.
inline Py_ssize_t sp_text_size(const char *text, Py_ssize_t text_len, Py_ssize_t size) noexcept {
    if (size == SIZE_DEFAULT)
        return text_len;
    if (text && size > text_len) {
        PyErr_SetString(PyExc_ValueError, "size exceeds the text");
        return -1;
    }
    return size;
}

// False with ValueError when `buflen` reaches past a buffer of `len` bytes and its NUL.
inline bool sp_buflen_fits(Py_ssize_t buflen, Py_ssize_t len) noexcept {
    if (buflen > len + 1) {
        PyErr_SetString(PyExc_ValueError, "buflen exceeds the buffer");
        return false;
    }
    return true;
}

// The *_fromstringandsize wrappers: "z#|n", a text and a size with the size default.
template <PyObject *(*Make)(const char *, Py_ssize_t)>
PyObject *sp_fromstringandsize(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *s;
    Py_ssize_t bsize, size = SIZE_DEFAULT;
    if (!args || !PyArg_ParseTuple(args.get(), "z#|n", &s, &bsize, &size))
        return nullptr;
    size = sp_text_size(s, bsize, size);
    if (size == -1 && PyErr_Occurred())
        return nullptr;
    return Make(s, size);
}

// The *_asstring wrappers: "On", the object's internal buffer read back, `buflen` bytes of
// it, into a new object of the same kind.  `Accept` refuses objects the call cannot take.
template <char *(*AsString)(PyObject *), Py_ssize_t (*Size)(PyObject *),
          PyObject *(*Make)(const char *, Py_ssize_t), bool (*Accept)(PyObject *)>
PyObject *sp_asstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &obj, &buflen))
        return nullptr;
    obj = ext::nullable(obj);
    if (!Accept(obj))
        return nullptr;
    const char *s = AsString(obj);
    if (!s || !sp_buflen_fits(buflen, Size(obj)))
        return nullptr;
    return Make(s, buflen);
}
