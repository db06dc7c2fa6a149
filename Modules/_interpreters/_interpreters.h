// _interpreters: create, configure, run and destroy the interpreters of the process, and let
// memory views cross between them.
#pragma once

#include "ext/xid.h"

struct interpreters_state {
    PyTypeObject *xibufferview_type; // owned; CrossInterpreterBufferView, made by the exec step
    auto refs() { return std::tie(xibufferview_type); }
};

extern PyModuleDef interpreters_module;
extern PyType_Spec xibufferview_spec;

// Creates the buffer-view class into the empty `*p_type`, publishes it, and makes memoryview
// shareable; 0, or -1 with an exception set (the field then stays empty).
int interp_register_memoryview_xid(PyObject *module, PyTypeObject **p_type) noexcept;
