// spamlist: a list with an int `state`, a getter for it, and a class and a static method.
#include "demoderive.h"

// Adds one C int to the built-in list and shows how class and static methods reach C code.
// Initialisation fills the list and then zeroes the int; setstate() changes it, and getstate() and
// the `state` attribute read it back. The class and static methods share one function that just
// reports what it was called with, and use no instance.
static PyObject *spamlist_getstate(PyObject *op, PyObject *args) noexcept {
    if (!PyArg_ParseTuple(args, ":getstate"))
        return nullptr;
    return PyLong_FromLong(reinterpret_cast<spamlistobject *>(op)->state);
}

static PyObject *spamlist_setstate(PyObject *op, PyObject *args) noexcept {
    int state;
    if (!PyArg_ParseTuple(args, "i:setstate", &state))
        return nullptr;
    reinterpret_cast<spamlistobject *>(op)->state = state;
    Py_RETURN_NONE;
}

// (self, args, kw): self is None for the static method, the class for the class method.
static PyObject *spamlist_specialmeth(PyObject *self, PyObject *args, PyObject *kw) noexcept {
    // The tuple takes its own references. A null would end the pack with an error, so None stands
    // in: classmeth(1, a=2) gives (spamlist, (1,), {'a': 2}) and staticmeth() gives (None, (),
    // None).
    return PyTuple_Pack(3, self ? self : Py_None, args, kw ? kw : Py_None);
}

static int spamlist_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    // Calling __init__ again refills the list and also puts state back to 0.
    if (PyList_Type.tp_init(op, args, kwds) < 0)
        return -1;
    reinterpret_cast<spamlistobject *>(op)->state = 0;
    return 0;
}

static PyObject *spamlist_state_get(PyObject *op, void *) noexcept {
    return PyLong_FromLong(reinterpret_cast<spamlistobject *>(op)->state);
}

// The flags must match each function's C signature: METH_KEYWORDS is what makes the three-argument
// call valid behind the cast.
static PyMethodDef spamlist_methods[] = {
    {"getstate", spamlist_getstate, METH_VARARGS, "getstate() -> state"},
    {"setstate", spamlist_setstate, METH_VARARGS, "setstate(state)"},
    {"classmeth", _PyCFunction_CAST(spamlist_specialmeth),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, "classmeth(*args, **kw)"},
    {"staticmeth", _PyCFunction_CAST(spamlist_specialmeth),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "staticmeth(*args, **kw)"},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes `state` read-only: assigning to it raises AttributeError.
static PyGetSetDef spamlist_getsets[] = {
    {"state", spamlist_state_get, nullptr, "an int variable for demonstration purposes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// clang-format off
PyTypeObject spamlist_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "demoderive.spamlist",
    .tp_basicsize = sizeof(spamlistobject),
    .tp_itemsize = 0,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = spamlist_methods,
    .tp_getset = spamlist_getsets,
    .tp_base = &PyList_Type,
    .tp_init = spamlist_init,
};
// clang-format on
