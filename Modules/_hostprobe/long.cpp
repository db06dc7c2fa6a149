// _hostprobe: single calls of the interpreter's int API (compact values, native bytes, Unicode
// parsing), with None passed on as NULL where a test watches the API's own NULL handling.
#include "_hostprobe.h"

/*@signet
module _hostprobe
prefix hp_
@end*/

#include "signet/long.h"

/*@signet
def call_long_compact_api(module, arg, /): ...
@end*/
static PyObject *hp_call_long_compact_api_impl(PyObject *, PyObject *arg) noexcept {
    // The compactness test reads an int's layout: anything else is refused.
    if (!PyLong_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "expected int");
        return nullptr;
    }
    int is_compact = _PyLong_IsCompact(reinterpret_cast<PyLongObject *>(arg));
    Py_ssize_t value = -1;
    if (is_compact)
        value = _PyLong_CompactValue(reinterpret_cast<PyLongObject *>(arg));
    return Py_BuildValue("in", is_compact, value);
}

static PyObject *hp_pylong_fromunicodeobject(PyObject *, PyObject *args) noexcept {
    PyObject *unicode = nullptr;
    int base = 0;
    if (!PyArg_ParseTuple(args, "Oi", &unicode, &base))
        return nullptr;
    unicode = ext::nullable(unicode);
    // The API reads its argument's type unchecked: NULL is refused here (another type is the
    // API's own SystemError).
    if (!unicode)
        return ext::null_refused();
    return PyLong_FromUnicodeObject(unicode, base);
}

// Refuses a count the buffer cannot hold; the API takes it as a size_t, so a negative one
// would read or write far past the buffer.
static bool hp_native_size_ok(const Py_buffer &view, Py_ssize_t n) noexcept {
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n must not be negative");
        return false;
    }
    if (view.len < n) {
        PyErr_SetString(PyExc_ValueError, "buffer must be at least 'n' bytes");
        return false;
    }
    return true;
}

static PyObject *hp_pylong_asnativebytes(PyObject *, PyObject *args) noexcept {
    PyObject *v = nullptr;
    Py_buffer buffer;
    Py_ssize_t n = 0, flags = 0;
    if (!PyArg_ParseTuple(args, "Ow*nn", &v, &buffer, &n, &flags))
        return nullptr;
    PyObject *result = nullptr;
    if (hp_native_size_ok(buffer, n)) {
        Py_ssize_t res = PyLong_AsNativeBytes(v, buffer.buf, n, static_cast<int>(flags));
        if (res >= 0)
            result = PyLong_FromSsize_t(res);
    }
    PyBuffer_Release(&buffer);
    return result;
}

static PyObject *hp_pylong_fromnativebytes(PyObject *, PyObject *args) noexcept {
    Py_buffer buffer;
    Py_ssize_t n = 0, flags = 0, is_signed = 0;
    if (!PyArg_ParseTuple(args, "y*nnn", &buffer, &n, &flags, &is_signed))
        return nullptr;
    PyObject *result = nullptr;
    if (hp_native_size_ok(buffer, n))
        result = is_signed ? PyLong_FromNativeBytes(buffer.buf, n, static_cast<int>(flags))
                           : PyLong_FromUnsignedNativeBytes(buffer.buf, n, static_cast<int>(flags));
    PyBuffer_Release(&buffer);
    return result;
}

static PyObject *hp_pylong_aspid(PyObject *, PyObject *arg) noexcept {
    int value = PyLong_AsInt(ext::nullable(arg));
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(value);
}

static PyMethodDef long_functions[] = {
    hp_call_long_compact_api_METHODDEF,
    {"pylong_fromunicodeobject", hp_pylong_fromunicodeobject, METH_VARARGS, nullptr},
    {"pylong_asnativebytes", hp_pylong_asnativebytes, METH_VARARGS, nullptr},
    {"pylong_fromnativebytes", hp_pylong_fromnativebytes, METH_VARARGS, nullptr},
    {"pylong_aspid", hp_pylong_aspid, METH_O, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_long(PyObject *m) noexcept { return PyModule_AddFunctions(m, long_functions); }
