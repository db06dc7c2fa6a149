// _stableprobe: the set wrappers.
#include "parts.h"

static PyMethodDef set_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_set(PyObject *m) noexcept { return PyModule_AddFunctions(m, set_methods); }
