// _innerprobe lock tests: their table is registered at import.
#include "innerprobe.h"

static PyMethodDef ip_lock_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

int ip_init_lock(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_lock_methods) < 0 ? -1 : 0;
}
