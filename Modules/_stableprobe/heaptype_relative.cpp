// _stableprobe: the heap types with relative layout wrappers.
#include "parts.h"

static PyMethodDef heaptype_relative_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_heaptype_relative(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, heaptype_relative_methods);
}
