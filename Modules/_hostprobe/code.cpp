// _hostprobe: the extra-data slots of code objects.  The slot index is requested once per
// interpreter and kept in the interpreter's own dictionary; the module keeps no state.
#include "_hostprobe.h"

// Round-trips a value through an extra-data slot of a Python function's code object. The first
// call in an interpreter requests a slot index and stores it in the interpreter's dictionary under
// this key; later calls read it back, so repeated runs do not use up further indices. The test
// then expects an empty slot, writes 77, reads it back and empties the slot again.
static const char code_index_key[] = "_hostprobe.frame_evaluation.code_index";

// This interpreter's extra index, requested on first use; -1 with an exception on error.
static Py_ssize_t get_code_extra_index(PyInterpreterState *interp) noexcept {
    PyObject *interp_dict = PyInterpreterState_GetDict(interp); // borrowed
    assert(interp_dict != nullptr);
    PyObject *found;
    if (PyDict_GetItemStringRef(interp_dict, code_index_key, &found) < 0)
        return -1;
    if (found) {
        // The lookup gave a new reference; held drops it once the number has been read.
        ext::Ref held = ext::Ref::steal(found);
        return PyLong_AsSsize_t(found);
    }
    // No free function is registered: the slot carries a plain number, not memory to release.
    Py_ssize_t index = PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
    if (index < 0 || PyErr_Occurred())
        return -1;
    ext::Ref value = ext::Ref::steal(PyLong_FromSsize_t(index));
    if (!value || PyDict_SetItemString(interp_dict, code_index_key, value.get()) < 0)
        return -1;
    return index;
}

static PyObject *hp_test_code_extra(PyObject *, PyObject *) noexcept {
    Py_ssize_t code_extra_index = get_code_extra_index(PyInterpreterState_Get());
    if (PyErr_Occurred())
        return nullptr;
    ext::Ref test_module = ext::Ref::steal(PyImport_ImportModule("test.host_probe.test_misc"));
    if (!test_module)
        return nullptr;
    ext::Ref test_func = ext::Ref::steal(PyObject_GetAttrString(test_module.get(), "testfunction"));
    if (!test_func)
        return nullptr;
    PyObject *test_func_code = PyFunction_GetCode(test_func.get()); // borrowed
    if (!test_func_code)
        return nullptr;
    void *extra = UNINITIALIZED_PTR;
    if (PyUnstable_Code_GetExtra(test_func_code, code_extra_index, &extra) < 0)
        return nullptr;
    assert(extra == nullptr);
    if (PyUnstable_Code_SetExtra(test_func_code, code_extra_index, (void *)(uintptr_t)77) < 0)
        return nullptr;
    extra = UNINITIALIZED_PTR;
    if (PyUnstable_Code_GetExtra(test_func_code, code_extra_index, &extra) < 0)
        return nullptr;
    assert((uintptr_t)extra == 77);
    // Emptied because the index is reused: a leftover 77 would trip the empty-slot assertion on
    // the next run in this interpreter.
    if (PyUnstable_Code_SetExtra(test_func_code, code_extra_index, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef code_methods[] = {
    {"test_code_extra", hp_test_code_extra, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_code(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, code_methods) < 0 ? -1 : 0;
}
