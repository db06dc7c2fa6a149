// _stableprobe: the complex-number wrappers.
#include "_stableprobe.h"
#include "util.h"

// Builds complex numbers from two C doubles and reads their parts back. Only the construction
// needs its own parser, so (1, 2.5) gives 1+2.5j; the checks and part readers are shared templates
// instantiated in the table.
static PyObject *sp_complex_fromdoubles(PyObject *, PyObject *args) noexcept {
    double real, imag;
    if (!PyArg_ParseTuple(args, "dd", &real, &imag))
        return nullptr;
    return PyComplex_FromDoubles(real, imag);
}

// Both part readers refuse NULL before the call is made.
static PyMethodDef complex_methods[] = {
    {"complex_check", sp_check_subtype<&PyComplex_Type>, METH_O, nullptr},
    {"complex_checkexact", sp_check_exact<&PyComplex_Type>, METH_O, nullptr},
    {"complex_fromdoubles", sp_complex_fromdoubles, METH_VARARGS, nullptr},
    {"complex_realasdouble", sp_double_of<PyComplex_RealAsDouble, Null::Refuse>, METH_O, nullptr},
    {"complex_imagasdouble", sp_double_of<PyComplex_ImagAsDouble, Null::Refuse>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_complex(PyObject *m) noexcept { return PyModule_AddFunctions(m, complex_methods); }
