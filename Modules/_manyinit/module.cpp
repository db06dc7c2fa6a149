// _manyinit: three empty modules served by one shared object, for one interpreter only.
#include "ext/ext.h"

// Each init function hands the import system its own static definition, and the three definitions
// share this slot table, so a change here reaches all of them. There is no exec slot and no method
// table, so an import creates the module object and runs no code from here.
static PyModuleDef_Slot shared_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

#define MANYINIT_DEF(name)                                                                         \
    {                                                                                              \
        .m_base = PyModuleDef_HEAD_INIT, .m_name = name, .m_doc = name " doc", .m_size = 0,        \
        .m_methods = nullptr, .m_slots = shared_slots                                              \
    }

static PyModuleDef _manyinit = MANYINIT_DEF("_manyinit");
static PyModuleDef _foomodule = MANYINIT_DEF("_manyinit_foo");
static PyModuleDef _barmodule = MANYINIT_DEF("_manyinit_bar");

#undef MANYINIT_DEF

// The module's own leading underscore follows the one in PyInit_, hence two.
PyMODINIT_FUNC PyInit__manyinit() { return PyModuleDef_Init(&_manyinit); }
PyMODINIT_FUNC PyInit__manyinit_foo() { return PyModuleDef_Init(&_foomodule); }
PyMODINIT_FUNC PyInit__manyinit_bar() { return PyModuleDef_Init(&_barmodule); }
