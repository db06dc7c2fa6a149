// _stableprobe: the sys wrappers.
#include "parts.h"

static PyMethodDef sys_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_sys(PyObject *m) noexcept { return PyModule_AddFunctions(m, sys_methods); }
