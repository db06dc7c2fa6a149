// _stableprobe: the import wrappers.
#include "parts.h"

static PyMethodDef import_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_import(PyObject *m) noexcept { return PyModule_AddFunctions(m, import_methods); }
