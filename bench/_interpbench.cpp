// _interpbench: the baselines of bench/interp_lifecycle.py, the runtime's own calls in C loops:
// making and ending an interpreter, and entering one to run "pass".
#include "ext/ext.h"

#include "pycore_crossinterp.h"
#include "pycore_interp.h"

// create_destroy(n): n isolated interpreters made and ended.
static PyObject *bench_create_destroy(PyObject *, PyObject *arg) noexcept {
    // A count of -1 is also the conversion's error return, so PyErr_Occurred tells the two apart.
    // A real -1, like 0, runs no iteration and gives None.
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    for (long k = 0; k < n; k++) {
        // The settings depend on each other: with its own object allocator (use_main_obmalloc 0)
        // an interpreter must also check extensions for multi-interpreter support, or CPython
        // refuses to create it.
        PyInterpreterConfig config = {.use_main_obmalloc = 0,
                                      .allow_fork = 0,
                                      .allow_exec = 0,
                                      .allow_threads = 1,
                                      .allow_daemon_threads = 0,
                                      .check_multi_interp_extensions = 1,
                                      .gil = PyInterpreterConfig_OWN_GIL};
        long whence = _PyInterpreterState_WHENCE_STDLIB;
        PyInterpreterState *interp = _PyXI_NewInterpreter(&config, &whence, nullptr, nullptr);
        if (!interp)
            return nullptr;
        // Ending each interpreter before the next is made keeps at most one of them alive here, so
        // a failed creation leaves none behind.
        _PyXI_EndInterpreter(interp, nullptr, nullptr);
    }
    Py_RETURN_NONE;
}

// exec_pass(id, n): n sessions in interpreter `id`, each running "pass".
static PyObject *bench_exec_pass(PyObject *, PyObject *args) noexcept {
    PyObject *id;
    long n;
    if (!PyArg_ParseTuple(args, "Ol", &id, &n))
        return nullptr;
    // Looked up once, ahead of the loop, so the repeated cost is that of the sessions alone. The
    // same pointer serves all n sessions, so the interpreter has to outlive the loop.
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(id);
    if (!interp)
        return nullptr;
    for (long k = 0; k < n; k++) {
        _PyXI_session session = {};
        if (_PyXI_Enter(&session, interp, nullptr) < 0) {
            // A NULL return needs an exception set; this supplies one only if the failed entry
            // left none.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "enter failed");
            return nullptr;
        }
        // The code must run between enter and exit, with the session's main namespace as both
        // globals and locals.
        ext::Ref r = ext::Ref::steal(
            PyRun_StringFlags("pass", Py_file_input, session.main_ns, session.main_ns, nullptr));
        // The exit comes before the result is tested, so a failed run also leaves the interpreter,
        // and the RuntimeError below is raised in the caller's.
        _PyXI_Exit(&session);
        if (!r) {
            PyErr_SetString(PyExc_RuntimeError, "pass failed");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// clang-format off
static PyMethodDef bench_methods[] = {
    {"create_destroy", bench_create_destroy, METH_O, nullptr},
    {"exec_pass", bench_exec_pass, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static PyModuleDef_Slot bench_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef bench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_interpbench",
    .m_size = 0,
    .m_methods = bench_methods,
    .m_slots = bench_slots,
};

// Returns the definition, not a module: with multi-phase initialisation the import system creates
// the module and reads the slots.
PyMODINIT_FUNC PyInit__interpbench() { return PyModuleDef_Init(&bench_module); }
