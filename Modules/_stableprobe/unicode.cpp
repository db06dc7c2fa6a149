// _stableprobe: the str wrappers.
#include "parts.h"

static PyMethodDef unicode_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_unicode(PyObject *m) noexcept { return PyModule_AddFunctions(m, unicode_methods); }
