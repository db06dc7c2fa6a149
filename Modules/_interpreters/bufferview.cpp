// CrossInterpreterBufferView: the exporter behind a memoryview received from another
// interpreter, holding the buffer that the sending interpreter exported.
#include "_interpreters.h"

struct XIBufferViewObject {
    PyObject_HEAD
    Py_buffer *view;  // owned, raw memory; exported by interpreter `interpid`, released there
    int64_t interpid; // the exporting interpreter
};

// Runs in the exporting interpreter: ends the export and frees the raw record.
static void interp_release_view(void *payload) noexcept {
    auto *view = static_cast<Py_buffer *>(payload);
    PyObject *exc = PyErr_GetRaisedException();
    PyBuffer_Release(view);
    PyMem_RawFree(view);
    PyErr_SetRaisedException(exc);
}

// The free function of a shared view's record: a view that is shared but never rebuilt (the
// receiver failed, or the record was dropped) is released through it.
static void interp_free_shared_view(void *data) noexcept { interp_release_view(data); }

// Makes a buffer view of class `cls` that takes over the record's Py_buffer.
static PyObject *interp_xibufferview_from_xid(PyTypeObject *cls,
                                              _PyCrossInterpreterData *data) noexcept {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
    auto *self = reinterpret_cast<XIBufferViewObject *>(alloc(cls, 0));
    if (!self)
        return nullptr;
    self->view = static_cast<Py_buffer *>(std::exchange(data->data, nullptr));
    self->interpid = data->interpid;
    return reinterpret_cast<PyObject *>(self);
}

// Runs in the receiving interpreter: a new memoryview over the sender's memory.
static PyObject *interp_memoryview_from_xid(_PyCrossInterpreterData *data) noexcept {
    ext::Ref module = ext::current_module(&interpreters_module);
    if (!module)
        return nullptr;
    auto *st = ext::module_state<interpreters_state>(module.get());
    if (!data->data) {
        PyErr_SetString(PyExc_RuntimeError, "shared memoryview was already received");
        return nullptr;
    }
    ext::Ref view = ext::Ref::steal(interp_xibufferview_from_xid(st->xibufferview_type, data));
    if (!view)
        return nullptr;
    return PyMemoryView_FromObject(view.get()); // its export keeps the buffer view alive
}

// Runs in the sending interpreter: exports `obj` into a raw record that outlives the switch.
static int interp_memoryview_shared(PyThreadState *tstate, PyObject *obj,
                                    _PyCrossInterpreterData *data) noexcept {
    // The export ends in this interpreter, which may not have loaded the module.
    if (ext::receive_hand_backs() < 0)
        return -1;
    auto *view = static_cast<Py_buffer *>(PyMem_RawMalloc(sizeof(Py_buffer)));
    if (!view) {
        PyErr_NoMemory();
        return -1;
    }
    if (PyObject_GetBuffer(obj, view, PyBUF_FULL_RO) < 0) {
        PyMem_RawFree(view);
        return -1;
    }
    _PyCrossInterpreterData_Init(data, tstate->interp, view, nullptr, interp_memoryview_from_xid);
    data->free = interp_free_shared_view;
    return 0;
}

int interp_register_memoryview_xid(PyObject *module, PyTypeObject **p_type) noexcept {
    PyTypeObject *cls = ext::add_type(module, &xibufferview_spec);
    if (!cls)
        return -1;
    *p_type = cls;
    return ext::ensure_xid_class(&PyMemoryView_Type, interp_memoryview_shared);
}

static int interp_buffer_error(Py_buffer *view, const char *text) noexcept {
    view->obj = nullptr;
    PyErr_SetString(PyExc_BufferError, text);
    return -1;
}

// Answers a request as a PEP 3118 exporter must: refuses what the stored export cannot give,
// and hands out format, shape and strides only when asked for.
static int interp_xibufferview_getbuf(PyObject *op, Py_buffer *view, int flags) noexcept {
    const Py_buffer *src = reinterpret_cast<XIBufferViewObject *>(op)->view;
    bool c_contiguous = PyBuffer_IsContiguous(src, 'C');
    if ((flags & PyBUF_WRITABLE) && src->readonly)
        return interp_buffer_error(view, "buffer is not writable");
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contiguous)
        return interp_buffer_error(view, "buffer is not C-contiguous");
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !PyBuffer_IsContiguous(src, 'F'))
        return interp_buffer_error(view, "buffer is not Fortran contiguous");
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !PyBuffer_IsContiguous(src, 'A'))
        return interp_buffer_error(view, "buffer is not contiguous");
    if ((flags & PyBUF_INDIRECT) != PyBUF_INDIRECT && src->suboffsets)
        return interp_buffer_error(view, "buffer requires suboffsets");
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contiguous)
        return interp_buffer_error(view, "buffer is not C-contiguous");
    *view = *src;
    view->obj = Py_NewRef(op);
    view->internal = nullptr;
    if (!(flags & PyBUF_FORMAT))
        view->format = nullptr;
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES)
        view->strides = nullptr;
    if ((flags & PyBUF_ND) != PyBUF_ND) {
        view->ndim = 1;
        view->shape = nullptr;
    }
    if ((flags & PyBUF_INDIRECT) != PyBUF_INDIRECT)
        view->suboffsets = nullptr;
    return 0;
}

// Hands the export back to the interpreter that made it (see ext::owner_release).
static void interp_xibufferview_finalize(XIBufferViewObject *self) noexcept {
    if (Py_buffer *view = std::exchange(self->view, nullptr))
        ext::owner_release(self->interpid, interp_release_view, view);
}

// clang-format off
static PyType_Slot xibufferview_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<interp_xibufferview_finalize>},
    {Py_bf_getbuffer, (void *)interp_xibufferview_getbuf},
    {0, nullptr},
};
// clang-format on

PyType_Spec xibufferview_spec = {
    .name = "_interpreters.CrossInterpreterBufferView",
    .basicsize = sizeof(XIBufferViewObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = xibufferview_slots,
};
