// _scopecells: publishes the interpreter's context-variable types and copy_context().
#include "ext/ext.h"

/*@signet
module _scopecells
prefix scope_
@end*/
#include "signet/module.h"

/*@signet
def copy_context(module, /): ...
@end*/
static PyObject *scope_copy_context_impl(PyObject *) noexcept { return PyContext_CopyCurrent(); }

static PyMethodDef scopecells_methods[] = {
    scope_copy_context_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter owns these static types; the module only names them.
static int scope_exec_types(PyObject *m) noexcept {
    if (ext::publish_type(m, &PyContext_Type) < 0)
        return -1;
    if (ext::publish_type(m, &PyContextVar_Type) < 0)
        return -1;
    if (ext::publish_type(m, &PyContextToken_Type) < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot scopecells_slots[] = {
    {Py_mod_exec, (void *)scope_exec_types},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef scopecells_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_scopecells",
    .m_doc = "Context Variables",
    .m_size = 0,
    .m_methods = scopecells_methods,
    .m_slots = scopecells_slots,
};

PyMODINIT_FUNC PyInit__scopecells() { return PyModuleDef_Init(&scopecells_module); }
