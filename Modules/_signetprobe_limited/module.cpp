// _signetprobe_limited: generated parsers on the limited API.  The wrappers count and convert
// their arguments themselves with stable-ABI functions only.
#include <Python.h>

/*@signet
module _signetprobe_limited
prefix limited_
limited
@end*/
#include "signet/module.h"

/*@signet
def test_empty_function(module, /): ...
@end*/
static PyObject *limited_test_empty_function_impl(PyObject *) noexcept {
    return Py_NewRef(Py_GetConstantBorrowed(Py_CONSTANT_NONE));
}

/*@signet
def my_int_func(module, arg: int, /) -> int: ...
@end*/
static int limited_my_int_func_impl(PyObject *, int arg) noexcept { return arg; }

/*@signet
def my_int_sum(module, x: int, y: int, /) -> int: ...
@end*/
static int limited_my_int_sum_impl(PyObject *, int x, int y) noexcept {
    // Wraps around on overflow: added as unsigned, converted back (two's complement).
    return static_cast<int>(static_cast<unsigned int>(x) + static_cast<unsigned int>(y));
}

/*@signet
def my_float_sum(module, x: float, y: float, /) -> float: ...
@end*/
static float limited_my_float_sum_impl(PyObject *, float x, float y) noexcept { return x + y; }

/*@signet
def my_double_sum(module, x: double, y: double, /) -> double: ...
@end*/
static double limited_my_double_sum_impl(PyObject *, double x, double y) noexcept { return x + y; }

/*@signet
def get_file_descriptor(module, file: fildes, /) -> int:
    "Get a file descriptor."
@end*/
static int limited_get_file_descriptor_impl(PyObject *, int fd) noexcept { return fd; }

static PyMethodDef signetprobe_limited_methods[] = {
    limited_test_empty_function_METHODDEF,
    limited_my_int_func_METHODDEF,
    limited_my_int_sum_METHODDEF,
    limited_my_float_sum_METHODDEF,
    limited_my_double_sum_METHODDEF,
    limited_get_file_descriptor_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef signetprobe_limited_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_signetprobe_limited",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = signetprobe_limited_methods,
};

PyMODINIT_FUNC PyInit__signetprobe_limited() {
    return PyModule_Create2(&signetprobe_limited_module, 3);
}
