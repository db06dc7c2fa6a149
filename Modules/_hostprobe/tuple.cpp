// _hostprobe: the tuple accessors, each checked before its unchecked form is used, slot
// setting on a copy, and resizing.
#include "_hostprobe.h"

static bool is_tuple(PyObject *obj) noexcept {
    if (PyTuple_Check(obj))
        return true;
    PyErr_SetString(PyExc_TypeError, "expected a tuple");
    return false;
}

static bool tuple_and_index(PyObject *obj, Py_ssize_t index) noexcept {
    if (!is_tuple(obj))
        return false;
    if (index < 0 || index >= PyTuple_GET_SIZE(obj)) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return false;
    }
    return true;
}

// A new exact tuple with the items of `tup`, empty slots left empty.
static PyObject *tuple_copy(PyObject *tup) noexcept {
    Py_ssize_t size = PyTuple_GET_SIZE(tup);
    PyObject *newtup = PyTuple_New(size);
    if (!newtup)
        return nullptr;
    for (Py_ssize_t n = 0; n < size; n++)
        PyTuple_SET_ITEM(newtup, n, Py_XNewRef(PyTuple_GET_ITEM(tup, n)));
    return newtup;
}

static PyObject *tuple_get_size(PyObject *, PyObject *obj) noexcept {
    if (!is_tuple(obj))
        return nullptr;
    return hp_size_result(PyTuple_GET_SIZE(obj));
}

static PyObject *tuple_get_item(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &obj, &i) || !tuple_and_index(obj, i))
        return nullptr;
    return Py_XNewRef(PyTuple_GET_ITEM(obj, i));
}

static PyObject *tuple_set_item(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &obj, &i, &value) || !tuple_and_index(obj, i))
        return nullptr;
    value = ext::nullable(value);
    // An exact tuple may be shared: change a copy.  A subclass instance is changed in place.
    PyObject *newtuple = PyTuple_CheckExact(obj) ? tuple_copy(obj) : Py_NewRef(obj);
    if (!newtuple)
        return nullptr;
    PyObject *old = PyTuple_GET_ITEM(newtuple, i);
    PyTuple_SET_ITEM(newtuple, i, Py_XNewRef(value));
    Py_XDECREF(old);
    return newtuple;
}

static PyObject *tuple_resize(PyObject *, PyObject *args) noexcept {
    PyObject *tup;
    Py_ssize_t newsize;
    int is_new = 1;
    if (!PyArg_ParseTuple(args, "On|p", &tup, &newsize, &is_new))
        return nullptr;
    if (newsize < 0) {
        PyErr_SetString(PyExc_ValueError, "new size must not be negative");
        return nullptr;
    }
    // The resize itself computes the new block's size unchecked: a size no tuple can have
    // fails here, as creating a tuple of that size does, before the tuple is touched.
    constexpr size_t max_items = (PY_SSIZE_T_MAX - sizeof(PyTupleObject)) / sizeof(PyObject *);
    if (static_cast<size_t>(newsize) > max_items)
        return PyErr_NoMemory();
    if (is_new) {
        if (!is_tuple(tup))
            return nullptr;
        tup = tuple_copy(tup);
        if (!tup)
            return nullptr;
    } else {
        tup = Py_XNewRef(ext::nullable(tup)); // the call checks what it is given
    }
    int r = _PyTuple_Resize(&tup, newsize);
    if (r == -1) {
        assert(tup == nullptr);
        return nullptr;
    }
    return tup;
}

static PyObject *check_tuple_item_is_NULL(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &obj, &i) || !tuple_and_index(obj, i))
        return nullptr;
    return PyLong_FromLong(PyTuple_GET_ITEM(obj, i) == nullptr);
}

static PyMethodDef tuple_methods[] = {
    {"tuple_get_size", tuple_get_size, METH_O, nullptr},
    {"tuple_get_item", tuple_get_item, METH_VARARGS, nullptr},
    {"tuple_set_item", tuple_set_item, METH_VARARGS, nullptr},
    {"_tuple_resize", tuple_resize, METH_VARARGS, nullptr},
    {"_check_tuple_item_is_NULL", check_tuple_item_is_NULL, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_tuple(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, tuple_methods) < 0 ? -1 : 0;
}
