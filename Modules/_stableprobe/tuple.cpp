// _stableprobe: the tuple wrappers.
#include "_stableprobe.h"
#include "util.h"

// The size reaches the call unchecked: a failed conversion arrives as -1 with its exception.
static PyObject *sp_tuple_new(PyObject *, PyObject *len) noexcept {
    return PyTuple_New(PyLong_AsSsize_t(len));
}

// Takes the size apart from the objects, so the two may differ: size 1 with two objects packs the
// first alone.
static PyObject *sp_tuple_pack(PyObject *, PyObject *args) noexcept {
    Py_ssize_t size;
    PyObject *first = nullptr, *second = nullptr; // borrowed from args; nullptr: not given
    if (!PyArg_ParseTuple(args, "n|OO", &size, &first, &second))
        return nullptr;
    // Optional arguments fill up from the left, so a given `second` implies a given `first`.
    Py_ssize_t given = second ? 2 : first ? 1 : 0;
    // The call reads `size` objects: no more than were given, none of them NULL.
    if (size > given) {
        PyErr_SetString(PyExc_ValueError, "size exceeds the number of objects");
        return nullptr;
    }
    // An object that was not given stays nullptr. A given None still counts in `given` but turns
    // into NULL: (1, None) passes the size check and is refused below.
    first = first ? ext::nullable(first) : first;
    second = second ? ext::nullable(second) : second;
    // Just the objects the call will read are checked, so (1, x, None) still packs x.
    if ((size >= 1 && sp_null(first)) || (size >= 2 && sp_null(second)))
        return nullptr;
    // The size is zero or negative here, as a larger one was turned away above.
    if (given == 0)
        return PyTuple_Pack(size);
    if (given == 1)
        return PyTuple_Pack(size, first);
    return PyTuple_Pack(size, first, second);
}

static PyObject *sp_tuple_getitem(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &obj, &i))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // The item is borrowed from the tuple, so it gets a reference of its own; NULL passes on with
    // its exception.
    return Py_XNewRef(PyTuple_GetItem(obj, i));
}

static PyObject *sp_tuple_getslice(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t ilow, ihigh;
    if (!PyArg_ParseTuple(args, "Onn", &obj, &ilow, &ihigh))
        return nullptr;
    // Unlike in sp_tuple_getitem, NULL goes on to the call itself.
    return PyTuple_GetSlice(ext::nullable(obj), ilow, ihigh);
}

// An exact tuple is copied first, so the call stores into a tuple nobody else holds.
static PyObject *sp_tuple_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &obj, &i, &value))
        return nullptr;
    value = ext::nullable(value);
    if (PyTuple_CheckExact(obj)) {
        Py_ssize_t size = PyTuple_Size(obj);
        ext::Ref copy = ext::Ref::steal(PyTuple_New(size));
        if (!copy)
            return nullptr;
        // PyTuple_SetItem takes over the reference it is given, even when it fails, while
        // PyTuple_GetItem only lends one: hence the Py_NewRef for each item.
        for (Py_ssize_t n = 0; n < size; n++)
            if (PyTuple_SetItem(copy.get(), n, Py_NewRef(PyTuple_GetItem(obj, n))) == -1)
                return nullptr;
        // A NULL value empties the slot. A bad index makes the call fail, and `copy` is then
        // released on return.
        if (PyTuple_SetItem(copy.get(), i, Py_XNewRef(value)) == -1)
            return nullptr;
        return copy.release();
    }
    // Whatever is not an exact tuple, a subclass instance included, goes to the call itself
    // without a copy.
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    if (PyTuple_SetItem(obj, i, Py_XNewRef(value)) == -1)
        return nullptr;
    return Py_NewRef(obj);
}

static PyMethodDef tuple_methods[] = {
    {"tuple_check", sp_check_flag<Py_TPFLAGS_TUPLE_SUBCLASS>, METH_O, nullptr},
    {"tuple_checkexact", sp_check_exact<&PyTuple_Type>, METH_O, nullptr},
    {"tuple_new", sp_tuple_new, METH_O, nullptr},
    {"tuple_pack", sp_tuple_pack, METH_VARARGS, nullptr},
    {"tuple_size", sp_size_of<PyTuple_Size, Null::Refuse>, METH_O, nullptr},
    {"tuple_getitem", sp_tuple_getitem, METH_VARARGS, nullptr},
    {"tuple_getslice", sp_tuple_getslice, METH_VARARGS, nullptr},
    {"tuple_setitem", sp_tuple_setitem, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_tuple(PyObject *m) noexcept { return PyModule_AddFunctions(m, tuple_methods); }
