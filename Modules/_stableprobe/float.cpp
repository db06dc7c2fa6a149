// _stableprobe: the float wrappers.
#include "_stableprobe.h"
#include "util.h"

// Converts between Python floats and C doubles and reports the limits of the double type. The
// argument of a METH_O function is the object itself, not a tuple, hence PyArg_Parse here; type
// checks and the remaining conversions come from shared templates.
static PyObject *sp_float_fromdouble(PyObject *, PyObject *arg) noexcept {
    double d;
    if (!PyArg_Parse(arg, "d", &d))
        return nullptr;
    return PyFloat_FromDouble(d);
}

static PyObject *sp_float_getinfo(PyObject *, PyObject *) noexcept { return PyFloat_GetInfo(); }

static PyObject *sp_float_getmax(PyObject *, PyObject *) noexcept {
    return PyFloat_FromDouble(PyFloat_GetMax());
}

// This is the smallest positive normalized double, not the most negative value, which is the
// negated maximum.
static PyObject *sp_float_getmin(PyObject *, PyObject *) noexcept {
    return PyFloat_FromDouble(PyFloat_GetMin());
}

// float_fromstring asks for NULL to be refused, while float_asdouble leaves that choice to the
// template's default.
static PyMethodDef float_methods[] = {
    {"float_check", sp_check_subtype<&PyFloat_Type>, METH_O, nullptr},
    {"float_checkexact", sp_check_exact<&PyFloat_Type>, METH_O, nullptr},
    {"float_fromstring", sp_object_of<PyFloat_FromString, Null::Refuse>, METH_O, nullptr},
    {"float_fromdouble", sp_float_fromdouble, METH_O, nullptr},
    {"float_asdouble", sp_double_of<PyFloat_AsDouble>, METH_O, nullptr},
    {"float_getinfo", sp_float_getinfo, METH_NOARGS, nullptr},
    {"float_getmax", sp_float_getmax, METH_NOARGS, nullptr},
    {"float_getmin", sp_float_getmin, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_float(PyObject *m) noexcept { return PyModule_AddFunctions(m, float_methods); }
