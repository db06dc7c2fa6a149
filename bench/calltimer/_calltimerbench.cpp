// The profiler benchmark's floor: a fast-call function that does nothing, registered for the
// same monitoring events as the profiler, so the cost of monitoring itself can be told apart.
#include "ext/ext.h"

static PyObject *calltimerbench_noop(PyObject *, PyObject *const *, Py_ssize_t) noexcept {
    Py_RETURN_NONE;
}

static PyMethodDef calltimerbench_methods[] = {
    {"noop", _PyCFunction_CAST(calltimerbench_noop), METH_FASTCALL, "Does nothing."},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot calltimerbench_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef calltimerbench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_calltimerbench",
    .m_doc = "A no-op monitoring callback for the profiler benchmark.",
    .m_size = 0,
    .m_methods = calltimerbench_methods,
    .m_slots = calltimerbench_slots,
};

PyMODINIT_FUNC PyInit__calltimerbench() { return PyModuleDef_Init(&calltimerbench_module); }
