// demostable_35: module functions, the process-wide error class and Dmo type, the exec step.
#include "demostable_35.h"

PyObject *ErrorObject = nullptr;
PyObject *Dmo_Type = nullptr;

static PyObject *new_none() noexcept {
    Py_IncRef(Py_None);
    return Py_None;
}

// The format goes to the interpreter's parser exactly as written.
static PyObject *dm_roj(PyObject *, PyObject *args) noexcept {
    PyObject *a;
    Py_ssize_t b;
    if (!PyArg_ParseTuple(args, "O#:roj", &a, &b))
        return nullptr;
    return new_none();
}

// Sum in the unsigned type: wraps instead of overflowing.
static PyObject *dm_foo(PyObject *, PyObject *args) noexcept {
    long i, j;
    if (!PyArg_ParseTuple(args, "ll:foo", &i, &j))
        return nullptr;
    return PyLong_FromLong(
        static_cast<long>(static_cast<unsigned long>(i) + static_cast<unsigned long>(j)));
}

static PyObject *dm_new(PyObject *, PyObject *args) noexcept {
    if (!PyArg_ParseTuple(args, ":new"))
        return nullptr;
    return newDmoObject();
}

static PyMethodDef dm_methods[] = {
    {"roj", dm_roj, METH_VARARGS, "roj(a,b) -> None"},
    {"foo", dm_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"new", dm_new, METH_VARARGS, "new() -> new Dm object"},
    {nullptr, nullptr, 0, nullptr}};

// Adds a new reference under `name`; PyModule_AddObject takes it only on success.
static int add_owned(PyObject *m, const char *name, PyObject *obj) noexcept {
    if (!obj)
        return -1;
    if (PyModule_AddObject(m, name, obj) < 0) {
        Py_DecRef(obj);
        return -1;
    }
    return 0;
}

// The variable keeps its own reference to the newest Dmo type, so an older module instance's
// new() never allocates from a type that went with a dropped instance.
static int dm_modexec(PyObject *m) noexcept {
    if (!ErrorObject &&
        !(ErrorObject = PyErr_NewException("demostable_35.error", nullptr, nullptr)))
        return -1;
    Py_IncRef(ErrorObject);
    if (add_owned(m, "error", ErrorObject) < 0)
        return -1;
    PyObject *dmo = PyType_FromSpec(&Dmo_Type_spec);
    if (!dmo)
        return -1;
    PyObject *previous = Dmo_Type;
    Dmo_Type = dmo;
    if (previous)
        Py_DecRef(previous);
    Py_IncRef(dmo);
    if (add_owned(m, "Dmo", dmo) < 0)
        return -1;
    if (add_owned(m, "Str", PyType_FromSpec(&Str_Type_spec)) < 0)
        return -1;
    if (add_owned(m, "Null", PyType_FromSpec(&Null_Type_spec)) < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot dm_slots[] = {{Py_mod_exec, (void *)dm_modexec}, {0, nullptr}};

static PyModuleDef demostable_35_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "demostable_35",
    .m_doc = "This is a module for testing limited API from Python 3.5.",
    .m_size = 0,
    .m_methods = dm_methods,
    .m_slots = dm_slots,
};

PyMODINIT_FUNC PyInit_demostable_35() { return PyModuleDef_Init(&demostable_35_module); }
