// _innerprobe critical-section tests: their table is registered at import.
#include "innerprobe.h"

static PyMethodDef ip_critical_section_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

int ip_init_critical_section(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_critical_section_methods) < 0 ? -1 : 0;
}
