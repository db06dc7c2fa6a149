// _stableprobe: the bytearray wrappers.  The size, buffer and resize calls trust their
// argument to be a bytearray and read or rewrite its fields unchecked: anything else is refused.
#include "bytes_common.h"
#include "parts.h"

// False, with SystemError or TypeError set, unless `obj` is a bytearray (or a subtype).
static bool sp_is_bytearray(PyObject *obj) noexcept {
    return !sp_null(obj) && sp_expect(obj, PyByteArray_Check(obj), "bytearray");
}

static PyObject *sp_bytearray_size(PyObject *, PyObject *obj) noexcept {
    obj = ext::nullable(obj);
    if (!sp_is_bytearray(obj))
        return nullptr;
    return sp_size_result(PyByteArray_Size(obj));
}

static PyObject *sp_bytearray_fromstringandsize(PyObject *, PyObject *args) noexcept {
    const char *s;
    Py_ssize_t bsize, size = SIZE_DEFAULT;
    if (!PyArg_ParseTuple(args, "z#|n", &s, &bsize, &size))
        return nullptr;
    size = sp_text_size(s, bsize, size);
    if (size == -1 && PyErr_Occurred())
        return nullptr;
    return PyByteArray_FromStringAndSize(s, size);
}

static PyObject *sp_bytearray_asstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &obj, &buflen))
        return nullptr;
    obj = ext::nullable(obj);
    if (!sp_is_bytearray(obj))
        return nullptr;
    const char *s = PyByteArray_AsString(obj);
    if (!s)
        return nullptr;
    if (!sp_buflen_fits(buflen, PyByteArray_Size(obj)))
        return nullptr;
    return PyByteArray_FromStringAndSize(s, buflen);
}

static PyObject *sp_bytearray_concat(PyObject *, PyObject *args) noexcept {
    PyObject *left, *right;
    if (!PyArg_ParseTuple(args, "OO", &left, &right))
        return nullptr;
    left = ext::nullable(left);
    right = ext::nullable(right);
    if (sp_null(left, right))
        return nullptr;
    return PyByteArray_Concat(left, right);
}

static PyObject *sp_bytearray_resize(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "On", &obj, &size))
        return nullptr;
    obj = ext::nullable(obj);
    if (!sp_is_bytearray(obj))
        return nullptr;
    return sp_int_result(PyByteArray_Resize(obj, size));
}

// clang-format off
static PyMethodDef bytearray_methods[] = {
    {"bytearray_check", sp_check_subtype<&PyByteArray_Type>, METH_O, nullptr},
    {"bytearray_checkexact", sp_check_exact<&PyByteArray_Type>, METH_O, nullptr},
    {"bytearray_fromstringandsize", sp_bytearray_fromstringandsize, METH_VARARGS, nullptr},
    {"bytearray_fromobject", sp_object_of<PyByteArray_FromObject, Null::Refuse>, METH_O, nullptr},
    {"bytearray_size", sp_bytearray_size, METH_O, nullptr},
    {"bytearray_asstring", sp_bytearray_asstring, METH_VARARGS, nullptr},
    {"bytearray_concat", sp_bytearray_concat, METH_VARARGS, nullptr},
    {"bytearray_resize", sp_bytearray_resize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int sp_init_bytearray(PyObject *m) noexcept { return PyModule_AddFunctions(m, bytearray_methods); }
