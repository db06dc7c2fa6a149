// _stableprobe: the limited vectorcall class wrappers.
#include "parts.h"

static PyMethodDef vectorcall_limited_methods[] = {{nullptr, nullptr, 0, nullptr}};

int sp_init_vectorcall_limited(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, vectorcall_limited_methods);
}
