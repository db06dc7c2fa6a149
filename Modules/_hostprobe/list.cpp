// _hostprobe: the list accessors, each checked before its unchecked form is used, and two list
// calls with None standing for NULL (refused where the call would dereference it).
#include "_hostprobe.h"

static bool is_list(PyObject *obj) noexcept {
    if (PyList_Check(obj))
        return true;
    PyErr_SetString(PyExc_TypeError, "expected a list");
    return false;
}

// A list and an index inside it; false with the error otherwise.
static bool list_and_index(PyObject *obj, Py_ssize_t index) noexcept {
    if (!is_list(obj))
        return false;
    if (index < 0 || index >= PyList_GET_SIZE(obj)) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return false;
    }
    return true;
}

static PyObject *list_get_size(PyObject *, PyObject *obj) noexcept {
    if (!is_list(obj))
        return nullptr;
    return hp_size_result(PyList_GET_SIZE(obj));
}

static PyObject *list_get_item(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &obj, &i) || !list_and_index(obj, i))
        return nullptr;
    return Py_XNewRef(PyList_GET_ITEM(obj, i));
}

static PyObject *list_set_item(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &obj, &i, &value) || !list_and_index(obj, i))
        return nullptr;
    // The accessor overwrites: the previous item's reference is not released.
    PyList_SET_ITEM(obj, i, Py_XNewRef(ext::nullable(value)));
    Py_RETURN_NONE;
}

static PyObject *list_clear(PyObject *, PyObject *obj) noexcept {
    obj = ext::nullable(obj);
    if (!obj)
        return ext::null_refused();
    return hp_int_result(PyList_Clear(obj));
}

static PyObject *list_extend(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *arg;
    if (!PyArg_ParseTuple(args, "OO", &obj, &arg))
        return nullptr;
    obj = ext::nullable(obj);
    arg = ext::nullable(arg);
    if (!obj || !arg)
        return ext::null_refused();
    return hp_int_result(PyList_Extend(obj, arg));
}

static PyMethodDef list_methods[] = {
    {"list_get_size", list_get_size, METH_O, nullptr},
    {"list_get_item", list_get_item, METH_VARARGS, nullptr},
    {"list_set_item", list_set_item, METH_VARARGS, nullptr},
    {"list_clear", list_clear, METH_O, nullptr},
    {"list_extend", list_extend, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_list(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, list_methods) < 0 ? -1 : 0;
}
