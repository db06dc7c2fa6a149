// _stableprobe: what the bytes and bytearray wrappers share: the size default and the checks
// that keep a read inside the text or buffer it reads.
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
