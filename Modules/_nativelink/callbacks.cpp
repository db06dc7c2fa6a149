// Callback thunks: libffi closures that call a Python callable from C.
#include "nativelink.h"

struct CThunkObject {
    PyObject_VAR_HEAD
    ffi_closure *pcl_write;   // owned: from ffi_closure_alloc, freed by dealloc
    void *pcl_exec;           // the entry point handed to C
    ffi_cif cif;
    int flags;
    PyObject *converters;   // owned: the prototype's argument types
    PyObject *callable;     // owned
    PyObject *restype;      // owned: None for void
    SETFUNC setfunc;
    ffi_type *ffi_restype;
    ffi_type *atypes[1];   // nargs + 1 entries (variable part)
};

static int CThunkObject_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<CThunkObject *>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->converters);
    Py_VISIT(self->callable);
    Py_VISIT(self->restype);
    return 0;
}
static int CThunkObject_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CThunkObject *>(op);
    Py_CLEAR(self->converters);
    Py_CLEAR(self->callable);
    Py_CLEAR(self->restype);
    return 0;
}
static void CThunkObject_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CThunkObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    CThunkObject_clear(op);
    if (self->pcl_write) ffi_closure_free(std::exchange(self->pcl_write, nullptr));
    type->tp_free(op);
    Py_DECREF(type);
}

static PyType_Slot cthunk_slots[] = {
    {Py_tp_doc, (void *)"CThunkObject"},
    {Py_tp_dealloc, (void *)CThunkObject_dealloc},
    {Py_tp_traverse, (void *)CThunkObject_traverse},
    {Py_tp_clear, (void *)CThunkObject_clear},
    {0, nullptr}};

PyType_Spec cthunk_spec = {
    .name = "_nativelink.CThunkObject",
    .basicsize = sizeof(CThunkObject),   // holds the terminating atypes entry
    .itemsize = sizeof(ffi_type),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cthunk_slots,
};

// Callbacks from C arrive with issue 15; until then a prototype cannot wrap a callable.
PyObject *_nativelink_alloc_callback(nativelink_state *, PyObject *, PyObject *, PyObject *,
                                     int) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "callbacks are not available yet");
    return nullptr;
}

void *_nativelink_thunk_entry(PyObject *thunk) noexcept {
    return reinterpret_cast<CThunkObject *>(thunk)->pcl_exec;
}
