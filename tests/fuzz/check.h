// The interface of a native fuzz check, tests/fuzz/<check>.cpp: the driver starts the embedded
// interpreter (our modules compiled in), calls setup() once with the harness's ARG text, then
// check() with each input, the GIL held throughout.  A check that finds a fault reports it
// through finding() or python_finding(), which print and abort.
#pragma once

#include <Python.h>

#include "ext/ext.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Provided by the check source.
void setup(const char *arg) noexcept;
void check(const uint8_t *data, size_t size) noexcept;

// Provided by the driver.
// Prints the message (printf-style, a newline added) and aborts.
[[noreturn]] void finding(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Prints the exception set (its traceback, if any) and aborts: for a failure the check does
// not expect, such as a setup step failing.
[[noreturn]] void python_finding() noexcept;
// repr(object) as UTF-8 (backslash escapes for what UTF-8 cannot carry); "<null>" for nullptr.
// Keeps any exception set.
std::string repr(PyObject *object) noexcept;
// repr() of the bytes at `data`, as b'...'.
std::string bytes_repr(const void *data, size_t size) noexcept;

// For the steps a check relies on (setup, objects it makes): a failure is a finding.
inline void require(bool ok) noexcept {
    if (!ok)
        python_finding();
}
inline ext::Ref attr(PyObject *object, const char *name) noexcept {
    ext::Ref value = ext::Ref::steal(PyObject_GetAttrString(object, name));
    require(bool(value));
    return value;
}
inline ext::Ref interned(const char *text) noexcept {
    ext::Ref s = ext::Ref::steal(PyUnicode_InternFromString(text));
    require(bool(s));
    return s;
}

} // namespace fuzz
