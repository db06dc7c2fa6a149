// demoderive: readies the two static types and times attribute look-ups.
#include "demoderive.h"

#include <ctime>

// Processor time of n look-ups of `name` on `obj`, in seconds.
static PyObject *spam_bench(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *name;
    // The count is optional; with 0 or a negative count the loop does not run.
    int n = 1000;
    if (!PyArg_ParseTuple(args, "OU|i", &obj, &name, &n))
        return nullptr;
    clock_t t0 = clock();
    for (int i = 0; i < n; i++) {
        PyObject *v = PyObject_GetAttr(obj, name);
        // The first failing look-up ends the run and passes its exception on, so no time is
        // returned.
        if (!v)
            return nullptr;
        Py_DECREF(v);
    }
    clock_t t1 = clock();
    // Counts a clock tick as one microsecond: a difference of 250000 ticks gives 0.25.
    return PyFloat_FromDouble(
        static_cast<double>(static_cast<long long>(t1) - static_cast<long long>(t0)) / 1000000.0);
}

static PyMethodDef demoderive_functions[] = {{"bench", spam_bench, METH_VARARGS, nullptr},
                                             {nullptr, nullptr, 0, nullptr}};

// The bases are set in the static records; readying again is a no-op.
static int demoderive_exec(PyObject *m) noexcept {
    // The types must be ready before they are published as module attributes.
    if (PyType_Ready(&spamdict_type) < 0 || PyType_Ready(&spamlist_type) < 0)
        return -1;
    // The module takes its own reference to the type, so nothing has to be handed over or released
    // here.
    if (PyModule_AddObjectRef(m, "spamlist", reinterpret_cast<PyObject *>(&spamlist_type)) < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "spamdict", reinterpret_cast<PyObject *>(&spamdict_type)) < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot demoderive_slots[] = {
    {Py_mod_exec, (void *)demoderive_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// A size of 0 means no per-module state; the types live in static storage instead.
static PyModuleDef demoderive_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "demoderive",
    .m_doc = "demoderive is an example module showing how to subtype builtin types from C.\n"
             "The interpreter's descriptor tests need this module, so it is built with the\n"
             "interpreter; an interpreter built without it simply skips those tests.\n"
             "Nothing else depends on it.",
    .m_size = 0,
    .m_methods = demoderive_functions,
    .m_slots = demoderive_slots,
};

// Returns only the definition: under multi-phase initialisation the import system creates the
// module and then runs demoderive_exec.
PyMODINIT_FUNC PyInit_demoderive() { return PyModuleDef_Init(&demoderive_module); }
