// _sqlite3: the Blob type, incremental I/O on one stored BLOB value.
#include "module.h"

static void blob_close_handle(dbstitch_Blob *self) noexcept {
    if (sqlite3_blob *h = std::exchange(self->blob, nullptr)) {
        ext::GilReleased unlocked;
        sqlite3_blob_close(h);
    }
}

void dbstitch_close_all_blobs(dbstitch_Connection *self) noexcept {
    if (!self->blobs) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->blobs); ++i) {
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(PyList_GET_ITEM(self->blobs, i), &obj) < 0) {
            PyErr_Clear();
            continue;
        }
        if (!obj) continue;
        blob_close_handle(reinterpret_cast<dbstitch_Blob *>(obj));
        Py_DECREF(obj);
    }
}

static int blob_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<dbstitch_Blob *>(op)->connection);
    return 0;
}

static int blob_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<dbstitch_Blob *>(op);
    blob_close_handle(self);
    Py_CLEAR(self->connection);
    return 0;
}

static void blob_dealloc(PyObject *op) noexcept {
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (reinterpret_cast<dbstitch_Blob *>(op)->in_weakreflist) PyObject_ClearWeakRefs(op);
    blob_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyMemberDef blob_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(dbstitch_Blob, in_weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot blob_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(blob_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(blob_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(blob_clear)},
    {Py_tp_members, blob_members},
    {0, nullptr},
};

PyType_Spec blob_spec = {
    .name = "sqlite3.Blob",
    .basicsize = sizeof(dbstitch_Blob),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = blob_slots,
};

int dbstitch_blob_setup_types(PyObject *module) noexcept {
    PyObject *type = PyType_FromModuleAndSpec(module, &blob_spec, nullptr);
    if (!type) return -1;
    dbstitch_get_state(module)->BlobType = reinterpret_cast<PyTypeObject *>(type);
    return 0;
}
