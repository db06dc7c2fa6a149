// _stableprobe: the OS string wrappers.
#include "parts.h"

static PyMethodDef pyos_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_pyos(PyObject *m) noexcept { return PyModule_AddFunctions(m, pyos_methods); }
