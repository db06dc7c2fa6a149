// _stageprobe: the working module that most initialisation cases share, and the module whose
// type's methods reach its state through the defining class.
#include "_stageprobe.h"

// Wraps instead of overflowing.
static PyObject *testexport_foo(PyObject *, PyObject *args) noexcept {
    long i, j;
    if (!PyArg_ParseTuple(args, "ll:foo", &i, &j))
        return nullptr;
    return PyLong_FromLong(ext::wrapping_add(i, j));
}

static PyObject *call_state_registration_func(PyObject *mod, PyObject *args) noexcept {
    PyModuleDef *def = PyModule_GetDef(mod);
    if (!def)
        return nullptr;
    int i;
    if (!PyArg_ParseTuple(args, "i:call_state_registration_func", &i))
        return nullptr;
    switch (i) {
    case 0: {
        PyObject *found = PyState_FindModule(def); // borrowed
        if (!found)
            Py_RETURN_NONE;
        return Py_NewRef(found);
    }
    case 1:
        if (PyState_AddModule(mod, def) != 0)
            return nullptr;
        break;
    case 2:
        if (PyState_RemoveModule(def) != 0)
            return nullptr;
        break;
    }
    Py_RETURN_NONE;
}

PyMethodDef testexport_methods[] = {
    {"foo", testexport_foo, METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"call_state_registration_func", call_state_registration_func, METH_VARARGS,
     "register_state(0): call PyState_FindModule()\n"
     "register_state(1): call PyState_AddModule()\n"
     "register_state(2): call PyState_RemoveModule()"},
    {nullptr, nullptr, 0, nullptr}};

// Example and Str are deliberately not tied to the module: plain PyType_FromSpec.
int execfunc(PyObject *m) noexcept {
    if (PyModule_Add(m, "Example", PyType_FromSpec(&Example_Type_spec)) < 0)
        return -1;
    if (PyModule_Add(m, "error", PyErr_NewException("_testimportexec.error", nullptr, nullptr)) < 0)
        return -1;
    if (PyModule_Add(m, "Str", PyType_FromSpec(&Str_Type_spec)) < 0)
        return -1;
    if (PyModule_AddIntConstant(m, "int_const", 1969) < 0)
        return -1;
    if (PyModule_AddStringConstant(m, "str_const", "something different") < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot main_slots[] = {
    {Py_mod_exec, (void *)execfunc},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef main_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "main",
    .m_doc = "Test module main",
    .m_size = 0,
    .m_methods = testexport_methods,
    .m_slots = main_slots,
};

// StateAccessType is tied to the module, so its methods find this module's counter.
static int meth_state_access_exec(PyObject *m) noexcept {
    if (!ext::module_state<stageprobe_state>(m))
        return -1;
    PyTypeObject *type = ext::add_type(m, &StateAccessType_spec);
    if (!type)
        return -1;
    Py_DECREF(type); // the module dict keeps it; the state holds no references
    return 0;
}

static PyModuleDef_Slot meth_state_access_slots[] = {
    {Py_mod_exec, (void *)meth_state_access_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef def_meth_state_access = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_stageprobe_meth_state_access",
    .m_doc = "Module testing access to state from methods.",
    .m_size = sizeof(stageprobe_state),
    .m_methods = nullptr,
    .m_slots = meth_state_access_slots,
};
