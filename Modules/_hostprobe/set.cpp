// _hostprobe: the set size accessor, checked before the unchecked read.
#include "_hostprobe.h"

// The type check must come first, because PySet_GET_SIZE reads the object as a set without
// checking it. Sets, frozensets and their subclasses pass; anything else raises TypeError.
static PyObject *set_get_size(PyObject *, PyObject *obj) noexcept {
    if (!PyAnySet_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected a set or frozenset");
        return nullptr;
    }
    return hp_size_result(PySet_GET_SIZE(obj));
}

static PyMethodDef set_methods[] = {
    {"set_get_size", set_get_size, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_set(PyObject *m) noexcept { return PyModule_AddFunctions(m, set_methods) < 0 ? -1 : 0; }
