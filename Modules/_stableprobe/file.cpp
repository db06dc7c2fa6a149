// _stableprobe: the file wrappers.
#include "parts.h"

static PyMethodDef file_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_file(PyObject *m) noexcept { return PyModule_AddFunctions(m, file_methods); }
