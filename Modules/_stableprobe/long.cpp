// _stableprobe: the integer conversion wrappers.
#include "parts.h"

static PyMethodDef long_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_long(PyObject *m) noexcept { return PyModule_AddFunctions(m, long_methods); }
