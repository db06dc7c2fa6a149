// spamdict: a dict with an int `state`, read-only through a member entry.
#include "demoderive.h"

// Adds one C int to the built-in dict, kept per instance beside the dict's own data.
// Initialisation runs the dict's own step and then zeroes the int; from then on setstate() is the
// one way for Python code to change it. Both getstate() and the `state` attribute read that same
// field, so they agree at once after a store.
static PyObject *spamdict_getstate(PyObject *op, PyObject *args) noexcept {
    if (!PyArg_ParseTuple(args, ":getstate"))
        return nullptr;
    return PyLong_FromLong(reinterpret_cast<spamdictobject *>(op)->state);
}

static PyObject *spamdict_setstate(PyObject *op, PyObject *args) noexcept {
    int state;
    // Parses into a local, so a rejected argument, such as one too large for a C int, leaves the
    // old state in place.
    if (!PyArg_ParseTuple(args, "i:setstate", &state))
        return nullptr;
    reinterpret_cast<spamdictobject *>(op)->state = state;
    Py_RETURN_NONE;
}

static int spamdict_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    // The dict must initialise first; if it fails, its exception is passed on and state is not
    // touched.
    if (PyDict_Type.tp_init(op, args, kwds) < 0)
        return -1;
    reinterpret_cast<spamdictobject *>(op)->state = 0;
    return 0;
}

// Python reads the field straight from its offset as a C int, so the field's type and this entry
// must change together.
static PyMemberDef spamdict_members[] = {{"state", Py_T_INT, offsetof(spamdictobject, state),
                                          Py_READONLY,
                                          "an int variable for demonstration purposes"},
                                         {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef spamdict_methods[] = {
    {"getstate", spamdict_getstate, METH_VARARGS, "getstate() -> state"},
    {"setstate", spamdict_setstate, METH_VARARGS, "setstate(state)"},
    {nullptr, nullptr, 0, nullptr}};

// clang-format off
PyTypeObject spamdict_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "demoderive.spamdict",
    .tp_basicsize = sizeof(spamdictobject),
    .tp_itemsize = 0,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = spamdict_methods,
    .tp_members = spamdict_members,
    .tp_base = &PyDict_Type,
    .tp_init = spamdict_init,
};
// clang-format on
