// _hostprobe: the interpreter's in-place resize of a bytes object.
#include "_hostprobe.h"

static PyObject *hp_bytes_resize(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    Py_ssize_t newsize = 0;
    int new_ = 0;
    if (!PyArg_ParseTuple(args, "Onp", &obj, &newsize, &new_))
        return nullptr;
    obj = ext::nullable(obj);
    // The resize reads the object's type unchecked.
    if (!obj)
        return ext::null_refused();
    if (new_) {
        // A private copy, so the resize may work in place.
        if (!PyBytes_CheckExact(obj)) {
            PyErr_SetString(PyExc_TypeError, "expected bytes");
            return nullptr;
        }
        Py_ssize_t size = PyBytes_GET_SIZE(obj);
        PyObject *copy = PyBytes_FromStringAndSize(nullptr, size);
        if (!copy)
            return nullptr;
        std::memcpy(PyBytes_AS_STRING(copy), PyBytes_AS_STRING(obj), size);
        obj = copy;
    } else {
        Py_INCREF(obj);
    }
    // The resize owns the reference from here: it hands back the result or drops it.
    if (_PyBytes_Resize(&obj, newsize) < 0) {
        assert(obj == nullptr);
        return nullptr;
    }
    assert(obj != nullptr);
    return obj;
}

static PyMethodDef bytes_functions[] = {
    {"bytes_resize", hp_bytes_resize, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_bytes(PyObject *m) noexcept { return PyModule_AddFunctions(m, bytes_functions); }
