// _hostprobe: the interpreter's IEEE 754 half, single and double packing of floats.
#include "_hostprobe.h"

/*@signet
module _hostprobe
prefix hp_
@end*/

#include "signet/float.h"

/*@signet
def float_pack(module, size: int, d: double, le: int, /):
    "Test PyFloat_Pack2(), PyFloat_Pack4() and PyFloat_Pack8()"
@end*/
static PyObject *hp_float_pack_impl(PyObject *, int size, double d, int le) noexcept {
    char data[8];
    int res;
    switch (size) {
    case 2:
        res = PyFloat_Pack2(d, data, le);
        break;
    case 4:
        res = PyFloat_Pack4(d, data, le);
        break;
    case 8:
        res = PyFloat_Pack8(d, data, le);
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "size must 2, 4 or 8");
        return nullptr;
    }
    if (res < 0)
        return nullptr;
    return PyBytes_FromStringAndSize(data, size);
}

/*@signet
def float_unpack(module, data, le: int, /):
    "Test PyFloat_Unpack2(), PyFloat_Unpack4() and PyFloat_Unpack8()"
@end*/
static PyObject *hp_float_unpack_impl(PyObject *, PyObject *data_obj, int le) noexcept {
    // The "y#" unit keeps only a pointer into the export: the exporter must keep its memory.
    StableExport stable;
    if (!stable.hold(data_obj))
        return nullptr;
    ext::Ref args = ext::Ref::steal(PyTuple_Pack(1, data_obj));
    const char *data = nullptr;
    Py_ssize_t data_length = 0;
    if (!args || !PyArg_ParseTuple(args.get(), "y#:float_unpack", &data, &data_length))
        return nullptr;
    double d;
    switch (data_length) {
    case 2:
        d = PyFloat_Unpack2(data, le);
        break;
    case 4:
        d = PyFloat_Unpack4(data, le);
        break;
    case 8:
        d = PyFloat_Unpack8(data, le);
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "data length must 2, 4 or 8 bytes");
        return nullptr;
    }
    if (d == -1.0 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(d);
}

static PyMethodDef float_functions[] = {
    hp_float_pack_METHODDEF,
    hp_float_unpack_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_float(PyObject *m) noexcept { return PyModule_AddFunctions(m, float_functions); }
