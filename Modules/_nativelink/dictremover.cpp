// DictRemover and the weak-proxy dictionaries that the array type cache is made of.
#include "_nativelink.h"

// Weak reference callback that holds one dictionary entry's key and dictionary. ffi_dict_set_proxy
// fills both fields and attaches the object to the proxy it stores, so the entry is deleted when
// the item dies. Dictionary, proxy and remover form a cycle, hence the GC support.
struct DictRemoverObject {
    PyObject_HEAD
    PyObject *key;  // owned, or NULL
    PyObject *dict; // owned, or NULL
    auto refs() { return std::tie(key, dict); }
};

static int ffi_dictremover_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<DictRemoverObject *>(op), visit, arg);
}
static int ffi_dictremover_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<DictRemoverObject *>(op));
    return 0;
}
static PyObject *ffi_dictremover_call(PyObject *op, PyObject *, PyObject *) noexcept {
    auto *self = reinterpret_cast<DictRemoverObject *>(op);
    if (self->key && self->dict) {
        // A failed delete, for instance because the key is already gone, is reported as unraisable
        // and the call still returns None. Clearing the references afterwards turns a second call
        // into a no-op.
        if (PyDict_DelItem(self->dict, self->key) < 0)
            PyErr_FormatUnraisable("Exception ignored on calling _nativelink.DictRemover");
        ext::clear_refs(self);
    }
    Py_RETURN_NONE;
}

static PyType_Slot dictremover_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<ffi_dictremover_clear>},
    {Py_tp_traverse, (void *)ffi_dictremover_traverse},
    {Py_tp_clear, (void *)ffi_dictremover_clear},
    {Py_tp_call, (void *)ffi_dictremover_call},
    {Py_tp_doc, (void *)"deletes a key from a dictionary"},
    {0, nullptr}};

PyType_Spec dictremover_spec = {
    .name = "_nativelink.DictRemover",
    .basicsize = sizeof(DictRemoverObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dictremover_slots,
};

int ffi_dict_set_proxy(nativelink_state *st, PyObject *dict, PyObject *key,
                       PyObject *item) noexcept {
    ext::Ref remover =
        ext::Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(st->dictremover_type)));
    if (!remover)
        return -1;
    auto *r = reinterpret_cast<DictRemoverObject *>(remover.get());
    r->key = Py_NewRef(key);
    r->dict = Py_NewRef(dict);
    ext::Ref proxy = ext::Ref::steal(PyWeakref_NewProxy(item, remover.get()));
    if (!proxy)
        return -1;
    return PyDict_SetItem(dict, key, proxy.get());
}

// Returns 1 with a new reference in *result, 0 with NULL when the key is missing or its item has
// died, and -1 with an exception set. A value that is not a proxy is returned as it is.
int ffi_dict_get_proxy(PyObject *dict, PyObject *key, PyObject **result) noexcept {
    int rc = PyDict_GetItemRef(dict, key, result);
    if (rc <= 0)
        return rc;
    PyObject *item = *result;
    if (PyWeakref_CheckProxy(item)) {
        PyObject *target = nullptr;
        if (PyWeakref_GetRef(item, &target) < 0)
            target = nullptr;
        // The target is fetched first, because the proxy released here is what leads to it.
        Py_DECREF(item);
        *result = target;
        if (!target)
            return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}
