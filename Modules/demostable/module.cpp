// demostable: module functions, the state and the exec step.
#include "demostable.h"

// Wraps instead of overflowing.
static PyObject *dm_foo(PyObject *, PyObject *args) noexcept {
    long i, j;
    // Each argument must fit a C long or parsing raises OverflowError; only the sum wraps. With a
    // 64-bit long, foo(2**63-1, 1) gives -2**63.
    if (!PyArg_ParseTuple(args, "ll:foo", &i, &j))
        return nullptr;
    return PyLong_FromLong(ext::wrapping_add(i, j));
}

// The module is passed on so that the object gets the type of the instance it was called on.
static PyObject *dm_new(PyObject *module, PyObject *) noexcept { return newDmoObject(module); }

static PyMethodDef dm_methods[] = {
    {"foo", dm_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"new", dm_new, METH_NOARGS, "new() -> new Dm object"},
    {nullptr, nullptr, 0, nullptr}};

// The state owns Error and Dmo; Str is owned by the module dict alone.
static int dm_modexec(PyObject *m) noexcept {
    auto *st = ext::module_state<demostable_state>(m);
    if (!st)
        return -1;
    if (!(st->Error_Type = ext::add_exception(m, "demostable.Error")))
        return -1;
    if (!(st->Dmo_Type = ext::add_type(m, &Dmo_Type_spec)))
        return -1;
    // Ref drops this reference on return, after the test below has read it; a null from a failed
    // add becomes -1.
    ext::Ref str = ext::Ref::steal(reinterpret_cast<PyObject *>(ext::add_type(
        m, &Str_Type_spec, {.bases = reinterpret_cast<PyObject *>(&PyUnicode_Type)})));
    return str ? 0 : -1;
}

static PyModuleDef_Slot dm_slots[] = {
    {Py_mod_exec, (void *)dm_modexec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// The size gives each module instance its own state, which the three hooks at the end traverse and
// release.
static PyModuleDef demostable_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "demostable",
    .m_doc = "This is a template module just for instruction.",
    .m_size = sizeof(demostable_state),
    .m_methods = dm_methods,
    .m_slots = dm_slots,
    .m_traverse = ext::module_traverse<demostable_state>,
    .m_clear = ext::module_clear<demostable_state>,
    .m_free = ext::module_free<demostable_state>,
};

// Returns the definition, not a module: the import system creates the module and then runs
// dm_modexec.
PyMODINIT_FUNC PyInit_demostable() { return PyModuleDef_Init(&demostable_module); }
