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

// In the main interpreter, once per process: registers the exit hook that parks threads still
// running code in other interpreters (exitpark.cpp); 0, or -1 with an exception set.
int interp_register_exit_park() noexcept;

// Held while a thread creates, destroys or enters an interpreter: the exit hook waits for it to
// end; a thread other than the main one that comes here after the hook began parks for good.
class ExitGate {
  public:
    ExitGate() noexcept;
    ~ExitGate();
    ExitGate(const ExitGate &) = delete;
    ExitGate &operator=(const ExitGate &) = delete;
};
