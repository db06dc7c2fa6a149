// _hostprobe: low-level str construction and access: new strings of a size and maximum
// character, filling and copying characters, strings from raw code units, and reading a
// string out as UCS-4 units or UTF-8 bytes.  Sizes are checked against the buffers first.
#include "_hostprobe.h"

#include <cstring>

// The UCS-4 readers take any object as a str: None is refused as NULL and anything else but a
// str as a bad internal call.
static bool ucs4_source(PyObject *obj) noexcept {
    // None has to be tested first: it is not a str either, and would otherwise be reported as a
    // bad internal call.
    if (obj == Py_None) {
        ext::null_refused();
        return false;
    }
    if (PyUnicode_Check(obj))
        return true;
    PyErr_BadInternalCall();
    return false;
}

// Returns a string of `size` characters, each equal to maxchar: size 3 with maxchar 0x41 gives
// "AAA".
static PyObject *unicode_new(PyObject *, PyObject *args) noexcept {
    Py_ssize_t size;
    unsigned int maxchar;
    if (!PyArg_ParseTuple(args, "nI", &size, &maxchar))
        return nullptr;
    PyObject *result = PyUnicode_New(size, maxchar);
    if (!result)
        return nullptr;
    // PyUnicode_New leaves the characters uninitialised, so they are filled before the string is
    // handed out. An empty string is skipped: there is nothing to write, and it may be a shared
    // object.
    if (size > 0 && maxchar <= 0x10ffff &&
        PyUnicode_Fill(result, 0, size, static_cast<Py_UCS4>(maxchar)) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// NULL for NULL, the same object for a non-str, else a fresh copy of the str.
static PyObject *unicode_copy(PyObject *unicode) noexcept {
    if (!unicode)
        return nullptr;
    // Passing other objects through lets PyUnicode_Fill see them and reject them itself.
    if (!PyUnicode_Check(unicode))
        return Py_NewRef(unicode);
    // Taking the source's maximum character gives the copy storage wide enough for each character
    // copied below.
    PyObject *copy =
        PyUnicode_New(PyUnicode_GET_LENGTH(unicode), PyUnicode_MAX_CHAR_VALUE(unicode));
    if (!copy)
        return nullptr;
    if (PyUnicode_CopyCharacters(copy, 0, unicode, 0, PyUnicode_GET_LENGTH(unicode)) < 0) {
        Py_DECREF(copy);
        return nullptr;
    }
    return copy;
}

static PyObject *unicode_fill(PyObject *, PyObject *args) noexcept {
    PyObject *to;
    Py_ssize_t start, length;
    unsigned int fill_char;
    if (!PyArg_ParseTuple(args, "OnnI", &to, &start, &length, &fill_char))
        return nullptr;
    to = ext::nullable(to);
    if (!to)
        return ext::null_refused();
    // Strings are immutable and may be shared, so the fill works on a private copy and the
    // caller's string stays unchanged.
    PyObject *to_copy = unicode_copy(to);
    if (!to_copy)
        return nullptr;
    // The count can be lower than `length`, because the fill stops at the end of the string:
    // "abcde" with start 1, length 10 and 'x' gives "axxxx" and 4.
    Py_ssize_t filled = PyUnicode_Fill(to_copy, start, length, static_cast<Py_UCS4>(fill_char));
    if (filled == -1 && PyErr_Occurred()) {
        Py_DECREF(to_copy);
        return nullptr;
    }
    // "N" hands the reference to the tuple, so to_copy must not be released here.
    return Py_BuildValue("(Nn)", to_copy, filled);
}

static PyObject *unicode_fromkindanddata(PyObject *, PyObject *args) noexcept {
    int kind;
    PyObject *buffer_arg;
    // Stands for "no size given", in which case the whole buffer is used. Passing -100 explicitly
    // has the same effect.
    Py_ssize_t size = -100;
    hp_CString data;
    if (!PyArg_ParseTuple(args, "iO|n", &kind, &buffer_arg, &size) || !hp_cstring(buffer_arg, data))
        return nullptr;
    const char *buffer = data.ptr;
    Py_ssize_t bsize = data.size;
    if (size == -100)
        size = bsize;
    // The call reads size bytes: no more than the buffer holds (none without a buffer).
    if (size > (buffer ? bsize : 0)) {
        PyErr_SetString(PyExc_ValueError, "size exceeds the buffer");
        return nullptr;
    }
    // `size` counts bytes while the call wants characters: 6 bytes of kind 2 make 3 characters,
    // and 5 bytes are refused. Kind 0 skips the division and goes to the call with length 0, so
    // the call itself rejects the kind.
    if (kind && size % kind) {
        PyErr_SetString(PyExc_AssertionError, "invalid size in unicode_fromkindanddata()");
        return nullptr;
    }
    return PyUnicode_FromKindAndData(kind, buffer, kind ? size / kind : 0);
}

static PyObject *unicode_asucs4(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t str_len;
    int copy_null;
    if (!PyArg_ParseTuple(args, "Onp:unicode_asucs4", &unicode, &str_len, &copy_null))
        return nullptr;
    if (!ucs4_source(unicode))
        return nullptr;
    if (str_len < 0) {
        PyErr_SetString(PyExc_ValueError, "str_len must not be negative");
        return nullptr;
    }
    ext::Buffer<Py_UCS4> buffer;
    // Bounds str_len so that neither str_len + 1 nor its size in bytes can overflow below.
    if (str_len >= PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(Py_UCS4))
        return PyErr_NoMemory();
    if (!buffer.resize(static_cast<size_t>(str_len) + 1))
        return nullptr;
    memset(buffer.data(), 0, sizeof(Py_UCS4) * (str_len + 1));
    // A marker in the last unit shows how far the call wrote. For "abc" with str_len 3, the result
    // ends in NUL if copy_null is true and in U+FFFF if it is false.
    buffer[str_len] = 0xffffU;
    if (!PyUnicode_AsUCS4(unicode, buffer.data(), str_len + 1, copy_null))
        return nullptr;
    // Returns the entire buffer, marker or terminator included, so the caller can inspect each
    // unit.
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer.data(), str_len + 1);
}

static PyObject *unicode_asucs4copy(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    if (!PyArg_ParseTuple(args, "O", &unicode))
        return nullptr;
    if (!ucs4_source(unicode))
        return nullptr;
    Py_UCS4 *buffer = PyUnicode_AsUCS4Copy(unicode);
    if (!buffer)
        return nullptr;
    // The extra unit makes the terminating NUL part of the result: "ab" comes back with length 3.
    PyObject *result =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer, PyUnicode_GET_LENGTH(unicode) + 1);
    // The copy belongs to this function and came from the PyMem allocator. It is freed whether or
    // not the result could be built.
    PyMem_Free(buffer);
    return result;
}

static PyObject *unicode_asutf8(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &unicode, &buflen))
        return nullptr;
    unicode = ext::nullable(unicode);
    if (!unicode)
        return ext::null_refused();
    Py_ssize_t utf8_len;
    // The bytes belong to the str object, so they are not freed here; the args tuple keeps that
    // object alive.
    const char *s = PyUnicode_AsUTF8AndSize(unicode, &utf8_len);
    if (!s)
        return nullptr;
    // The buffer holds the UTF-8 bytes and their terminating NUL, and nothing beyond.
    if (buflen < 0 || buflen > utf8_len + 1) {
        PyErr_SetString(PyExc_ValueError, "buflen must be between 0 and the UTF-8 length plus one");
        return nullptr;
    }
    // "é" takes two UTF-8 bytes, so buflen may be 0 to 3, and 3 also returns the NUL.
    return PyBytes_FromStringAndSize(s, buflen);
}

static PyObject *unicode_copycharacters(PyObject *, PyObject *args) noexcept {
    PyObject *from, *to;
    Py_ssize_t from_start, to_start, how_many;
    if (!PyArg_ParseTuple(args, "UnOnn", &to, &to_start, &from, &from_start, &how_many))
        return nullptr;
    from = ext::nullable(from);
    if (!from)
        return ext::null_refused();
    // Only the length and maximum character of `to` are used; its text is not carried over.
    PyObject *to_copy = PyUnicode_New(PyUnicode_GET_LENGTH(to), PyUnicode_MAX_CHAR_VALUE(to));
    if (!to_copy)
        return nullptr;
    // Positions the copy does not reach must have a defined value. With to "abcde", to_start 1 and
    // two characters of "xyz", the result is NUL, "xy", NUL, NUL, with a count of 2.
    if (PyUnicode_Fill(to_copy, 0, PyUnicode_GET_LENGTH(to_copy), 0U) < 0) {
        Py_DECREF(to_copy);
        return nullptr;
    }
    Py_ssize_t copied = PyUnicode_CopyCharacters(to_copy, to_start, from, from_start, how_many);
    if (copied == -1 && PyErr_Occurred()) {
        Py_DECREF(to_copy);
        return nullptr;
    }
    return Py_BuildValue("(Nn)", to_copy, copied);
}

static PyMethodDef unicode_methods[] = {
    {"unicode_new", unicode_new, METH_VARARGS, nullptr},
    {"unicode_fill", unicode_fill, METH_VARARGS, nullptr},
    {"unicode_fromkindanddata", unicode_fromkindanddata, METH_VARARGS, nullptr},
    {"unicode_asucs4", unicode_asucs4, METH_VARARGS, nullptr},
    {"unicode_asucs4copy", unicode_asucs4copy, METH_VARARGS, nullptr},
    {"unicode_asutf8", unicode_asutf8, METH_VARARGS, nullptr},
    {"unicode_copycharacters", unicode_copycharacters, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Reduces the outcome to 0, or -1 with the exception set.
int hp_init_unicode(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, unicode_methods) < 0 ? -1 : 0;
}
