// _argoracle: the interpreter's own PyArg_ParseTuple, one format unit at a time, as a reference
// for the generated converters.  parse(unit, args) returns the converted value as an object.
// vectorcall(f, args, kwnames) calls f with exactly that vector and keyword-name tuple (values
// last in args), which a Python call cannot build (names that are not str, or not interned).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

// The unit picks the C variable that PyArg_ParseTuple writes to, so each branch must declare
// exactly the type the unit stores. When the inner parse fails, its exception goes to the caller
// unchanged, which lets error types and messages be compared as well as values.
static PyObject *parse(PyObject *, PyObject *args) noexcept {
    const char *unit;
    PyObject *tuple;
    if (!PyArg_ParseTuple(args, "sO!:parse", &unit, &PyTuple_Type, &tuple)) return nullptr;
    char fmt[16];
    // The longest fit is exact: 8 characters of unit, 7 of ":oracle" and the terminating null fill
    // the 16 bytes of fmt. A longer suffix needs a larger buffer or a lower limit.
    if (std::strlen(unit) > 8) {
        PyErr_SetString(PyExc_ValueError, "unit too long");
        return nullptr;
    }
    std::strcpy(fmt, unit);
    // The text after the colon is the function name PyArg_ParseTuple uses in its error messages.
    std::strcat(fmt, ":oracle");
    auto is = [&](const char *u) { return std::strcmp(unit, u) == 0; };
    // Both store an unsigned char but differ on range: for 256, "b" raises OverflowError while "B"
    // wraps to 0.
    if (is("b") || is("B")) {
        unsigned char v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromUnsignedLong(v);
    }
    if (is("h")) {
        short v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromLong(v);
    }
    // "H" does no overflow check, unlike "h": -1 comes back as 65535.
    if (is("H")) {
        unsigned short v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromUnsignedLong(v);
    }
    // All three store an int, so "C" yields the code point of the character and "p" yields 0 or 1,
    // not a str or a bool.
    if (is("i") || is("C") || is("p")) {
        int v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromLong(v);
    }
    if (is("I")) {
        unsigned int v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromUnsignedLong(v);
    }
    if (is("l")) {
        long v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromLong(v);
    }
    if (is("k")) {
        unsigned long v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromUnsignedLong(v);
    }
    if (is("L")) {
        long long v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromLongLong(v);
    }
    if (is("K")) {
        unsigned long long v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromUnsignedLongLong(v);
    }
    if (is("n")) {
        Py_ssize_t v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyLong_FromSsize_t(v);
    }
    if (is("f")) {
        float v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyFloat_FromDouble(v);
    }
    if (is("d")) {
        double v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyFloat_FromDouble(v);
    }
    if (is("D")) {
        Py_complex v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyComplex_FromCComplex(v);
    }
    if (is("c")) {
        char v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        // Where char is signed, byte 0xff would come out as -1 without the cast; with it the
        // result is 255.
        return PyLong_FromLong(static_cast<unsigned char>(v));
    }
    // The bytes are decoded as UTF-8, so for "y" an argument that parses can still raise
    // UnicodeDecodeError here.
    if (is("s") || is("y")) {
        const char *v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        return PyUnicode_FromString(v);
    }
    // The length is a Py_ssize_t because PY_SSIZE_T_CLEAN is defined before Python.h. Embedded
    // nulls, which "s" rejects, are kept.
    if (is("s#")) {
        const char *v;
        Py_ssize_t n;
        if (!PyArg_ParseTuple(tuple, fmt, &v, &n)) return nullptr;
        return PyUnicode_FromStringAndSize(v, n);
    }
    // For "z*", None gives a null buffer of length 0, so it returns empty bytes just as b"" does.
    if (is("z*") || is("w*")) {
        Py_buffer v;
        if (!PyArg_ParseTuple(tuple, fmt, &v)) return nullptr;
        PyObject *out = PyBytes_FromStringAndSize(static_cast<const char *>(v.buf), v.len);
        // The bytes object holds a copy, so the buffer can be released here, whether or not making
        // the copy succeeded.
        PyBuffer_Release(&v);
        return out;
    }
    PyErr_Format(PyExc_ValueError, "unit %s is not supported", unit);
    return nullptr;
}

static PyObject *vectorcall(PyObject *, PyObject *args) noexcept {
    PyObject *func, *vector, *kwnames;
    if (!PyArg_ParseTuple(args, "OO!O:vectorcall", &func, &PyTuple_Type, &vector, &kwnames))
        return nullptr;
    // The call protocol spells "no keywords" as a null pointer. For a tuple only its length is
    // checked, never its names, since odd names are what the caller wants to pass; the length
    // check keeps the positional count below from going negative.
    if (kwnames == Py_None) kwnames = nullptr;
    else if (!PyTuple_Check(kwnames) || PyTuple_GET_SIZE(kwnames) > PyTuple_GET_SIZE(vector)) {
        PyErr_SetString(PyExc_ValueError, "kwnames: None or a tuple no longer than args");
        return nullptr;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // The tuple's own item array is passed without a copy; args keeps the tuple, and so the items,
    // alive during the call.
    PyObject *const *items = ((PyTupleObject *)vector)->ob_item;
    // The count covers positional values only: 5 values with 2 names pass 3, and the callee finds
    // the other 2 after them.
    return PyObject_Vectorcall(func, items, PyTuple_GET_SIZE(vector) - nkw, kwnames);
}

static PyMethodDef argoracle_methods[] = {
    {"parse", parse, METH_VARARGS, nullptr},
    {"vectorcall", vectorcall, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef argoracle_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_argoracle",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = argoracle_methods,
};

PyMODINIT_FUNC PyInit__argoracle() { return PyModule_Create(&argoracle_module); }
