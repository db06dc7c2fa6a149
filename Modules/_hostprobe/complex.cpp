// _hostprobe: the interpreter's complex API and its C arithmetic helpers, which report a range
// or division problem through errno instead of raising.
#include "_hostprobe.h"

#include <cerrno>

static PyObject *hp_complex_fromccomplex(PyObject *, PyObject *obj) noexcept {
    Py_complex c;
    if (!PyArg_Parse(obj, "D", &c))
        return nullptr;
    return PyComplex_FromCComplex(c);
}

// The API reads its argument without a NULL check: None (NULL) is refused.
static bool hp_as_ccomplex(PyObject *obj, Py_complex *out) noexcept {
    if (!obj) {
        ext::null_refused();
        return false;
    }
    *out = PyComplex_AsCComplex(obj);
    return !(out->real == -1.0 && PyErr_Occurred());
}

static PyObject *hp_complex_asccomplex(PyObject *, PyObject *obj) noexcept {
    Py_complex c;
    if (!hp_as_ccomplex(ext::nullable(obj), &c))
        return nullptr;
    return PyComplex_FromDoubles(c.real, c.imag);
}

// A binary helper: its result and the errno it left.
template <Py_complex (*Op)(Py_complex, Py_complex)>
PyObject *hp_complex_binary(PyObject *, PyObject *args) noexcept {
    Py_complex a, b;
    if (!PyArg_ParseTuple(args, "DD", &a, &b))
        return nullptr;
    errno = 0;
    Py_complex c = Op(a, b);
    return Py_BuildValue("Di", &c, errno);
}

static PyObject *hp_py_c_neg(PyObject *, PyObject *obj) noexcept {
    Py_complex c;
    if (!hp_as_ccomplex(obj, &c))
        return nullptr;
    return PyComplex_FromCComplex(_Py_c_neg(c));
}

static PyObject *hp_py_c_abs(PyObject *, PyObject *obj) noexcept {
    Py_complex c;
    if (!hp_as_ccomplex(ext::nullable(obj), &c))
        return nullptr;
    errno = 0;
    double r = _Py_c_abs(c);
    return Py_BuildValue("di", r, errno);
}

static PyMethodDef complex_functions[] = {
    {"complex_fromccomplex", hp_complex_fromccomplex, METH_O, nullptr},
    {"complex_asccomplex", hp_complex_asccomplex, METH_O, nullptr},
    {"_py_c_sum", hp_complex_binary<_Py_c_sum>, METH_VARARGS, nullptr},
    {"_py_c_diff", hp_complex_binary<_Py_c_diff>, METH_VARARGS, nullptr},
    {"_py_c_neg", hp_py_c_neg, METH_O, nullptr},
    {"_py_c_prod", hp_complex_binary<_Py_c_prod>, METH_VARARGS, nullptr},
    {"_py_c_quot", hp_complex_binary<_Py_c_quot>, METH_VARARGS, nullptr},
    {"_py_c_pow", hp_complex_binary<_Py_c_pow>, METH_VARARGS, nullptr},
    {"_py_c_abs", hp_py_c_abs, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_complex(PyObject *m) noexcept { return PyModule_AddFunctions(m, complex_functions); }
