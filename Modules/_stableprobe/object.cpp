// _stableprobe: the object wrappers.
#include "parts.h"

static PyMethodDef object_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_object(PyObject *m) noexcept { return PyModule_AddFunctions(m, object_methods); }
