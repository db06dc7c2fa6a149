// _stableprobe: the bytearray wrappers.  The size, buffer and resize calls trust their
// argument to be a bytearray and read or rewrite its fields unchecked: anything else is refused.
#include "_stableprobe.h"
#include "bytes_common.h"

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

static PyMethodDef bytearray_methods[] = {
    {"bytearray_check", sp_check_subtype<&PyByteArray_Type>, METH_O, nullptr},
    {"bytearray_checkexact", sp_check_exact<&PyByteArray_Type>, METH_O, nullptr},
    {"bytearray_fromstringandsize", sp_fromstringandsize<PyByteArray_FromStringAndSize>,
     METH_VARARGS, nullptr},
    {"bytearray_fromobject", sp_object_of<PyByteArray_FromObject, Null::Refuse>, METH_O, nullptr},
    {"bytearray_size", sp_bytearray_size, METH_O, nullptr},
    {"bytearray_asstring",
     sp_asstring<PyByteArray_AsString, PyByteArray_Size, PyByteArray_FromStringAndSize,
                 sp_is_bytearray>,
     METH_VARARGS, nullptr},
    {"bytearray_concat", sp_bytearray_concat, METH_VARARGS, nullptr},
    {"bytearray_resize", sp_bytearray_resize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_bytearray(PyObject *m) noexcept { return PyModule_AddFunctions(m, bytearray_methods); }
