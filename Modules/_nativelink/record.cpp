// Structure and Union instances, and the by-value copy of a record passed to a call.
#include "_nativelink.h"

// Passes a record by value through an argument that holds the address of its bytes and its size.
// Whatever owns those bytes, a holder with a copy or the record itself, becomes the argument's obj
// and lives as long as it does.
CArgObject *ffi_record_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    StgInfo *info;
    if (ffi_stginfo_from_object(st, reinterpret_cast<PyObject *>(self), &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    ext::Ref keep;
    void *ptr;
    // With 8-byte pointers a 16-byte record is copied, while one of 8 bytes or fewer is passed by
    // its own buffer with only a reference taken.
    if (self->b_size > static_cast<Py_ssize_t>(sizeof(void *))) {
        // The callee gets a copy: it can never change the caller's record.
        ptr = PyMem_Malloc(static_cast<size_t>(self->b_size));
        if (!ptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::memcpy(ptr, self->b_ptr, static_cast<size_t>(self->b_size));
        auto *holder = PyObject_GC_New(StructParamObject, st->structparam_type);
        if (!holder) {
            // Until a holder exists nothing owns the copy, so it is freed by hand; from then on
            // dropping the holder frees it.
            PyMem_Free(ptr);
            return nullptr;
        }
        // PyObject_GC_New does not clear these members, so both must be set before tracking lets
        // the collector visit the holder.
        holder->ptr = ptr;
        holder->keep = Py_NewRef(self);
        PyObject_GC_Track(holder);
        keep = ext::Ref::steal(reinterpret_cast<PyObject *>(holder));
    } else {
        ptr = self->b_ptr;
        keep = ext::Ref::borrow(reinterpret_cast<PyObject *>(self));
    }
    // If this fails, keep goes out of scope and releases the holder together with its copy, or the
    // extra reference to the record.
    CArgObject *p = ffi_carg_make(st, 'V', &info->ffi_type_pointer);
    if (!p)
        return nullptr;
    p->value.p = ptr;
    p->size = self->b_size;
    // Moves the reference from keep to the argument without changing its count.
    p->obj = keep.release();
    return p;
}

// Sets members from positional arguments, base classes first, and returns the index after the last
// member of type. Example: a base with 2 fields and a subclass adding 1, called with three
// arguments: the base call sets members 0 and 1 and returns 2, then the subclass sets its
// fields[0] from argument 2 and returns 3.
static Py_ssize_t init_pos_args(nativelink_state *st, PyObject *self, PyTypeObject *type,
                                PyObject *args, PyObject *kwds, Py_ssize_t index) noexcept {
    StgInfo *baseinfo, *info;
    if (ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(type->tp_base), &baseinfo) > 0) {
        index = init_pos_args(st, self, type->tp_base, args, kwds, index);
        if (index < 0)
            return -1;
    }
    // Only the class's own dict is searched. An inherited _fields_ was already handled by the
    // recursion and would otherwise consume arguments twice.
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    PyObject *fields;
    if (PyDict_GetItemStringRef(dict.get(), "_fields_", &fields) < 0)
        return -1;
    if (!fields)
        return index;
    ext::Ref held = ext::Ref::steal(fields);
    if (ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(type), &info) <= 0)
        return index;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // info->length counts inherited members too, hence i - index for the position in this class's
    // own list. With fewer arguments than members the loop just stops and the remaining members
    // are not touched.
    for (Py_ssize_t i = index; i < info->length && i < nargs; ++i) {
        ext::Ref pair = ext::Ref::steal(PySequence_GetItem(fields, i - index));
        if (!pair)
            return -1;
        ext::Ref name = ext::Ref::steal(PySequence_GetItem(pair.get(), 0));
        if (!name)
            return -1;
        // Keywords are applied after the positional arguments, so without this test a keyword
        // would silently overwrite the value given by position.
        if (kwds) {
            int dup = PyDict_Contains(kwds, name.get());
            if (dup < 0)
                return -1;
            if (dup) {
                PyErr_Format(PyExc_TypeError, "duplicate values for field %R", name.get());
                return -1;
            }
        }
        if (PyObject_SetAttr(self, name.get(), PyTuple_GET_ITEM(args, i)) < 0)
            return -1;
    }
    // The member count is returned even when the arguments ran out earlier, which lets the caller
    // detect a surplus by comparing.
    return info->length;
}

// Positional arguments fill the members in declaration order, keywords set members by name.
static int ffi_struct_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "args not a tuple?");
        return -1;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(self)));
    if (PyTuple_GET_SIZE(args)) {
        Py_ssize_t res = init_pos_args(st, self, Py_TYPE(self), args, kwds, 0);
        if (res < 0)
            return -1;
        // Example: 3 members and 4 arguments give 3 < 4. This is found only after the first three
        // members have been set.
        if (res < PyTuple_GET_SIZE(args)) {
            PyErr_SetString(PyExc_TypeError, "too many initializers");
            return -1;
        }
    }
    if (kwds) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwds, &pos, &key, &value))
            if (PyObject_SetAttr(self, key, value) < 0)
                return -1;
    }
    return 0;
}

// ---- by-value record holder ------------------------------------------------------------------

static int ffi_structparam_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    // An instance of a heap type owns a reference to its type, so the collector must see that one
    // too.
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<StructParamObject *>(op), visit, arg);
}
static int ffi_structparam_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<StructParamObject *>(op));
    return 0;
}
// Dealloc only: the copy goes with the holder, never while a cycle is being broken.
static void structparam_release(PyObject *op) noexcept {
    // The references go first, then the block; the exchange leaves ptr null so that it cannot be
    // freed twice.
    ffi_structparam_clear(op);
    PyMem_Free(std::exchange(reinterpret_cast<StructParamObject *>(op)->ptr, nullptr));
}

static PyType_Slot structparam_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<structparam_release>},
    {Py_tp_traverse, (void *)ffi_structparam_traverse},
    {Py_tp_clear, (void *)ffi_structparam_clear},
    {0, nullptr}};
// Holders cannot be created from Python; ffi_record_paramfunc allocates them directly and fills
// both members.
PyType_Spec structparam_spec = {
    .name = "_nativelink.StructParam_Type",
    .basicsize = sizeof(StructParamObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = structparam_slots,
};

static PyType_Slot struct_slots[] = {{Py_tp_new, (void *)ffi_cdata_new},
                                     {Py_tp_init, (void *)ffi_struct_init},
                                     {Py_tp_doc, (void *)"Structure base class"},
                                     {0, nullptr}};
// Unions share the structure initializer, so they too accept several positional arguments, which
// are set one after the other in declaration order.
static PyType_Slot union_slots[] = {{Py_tp_new, (void *)ffi_cdata_new},
                                    {Py_tp_init, (void *)ffi_struct_init},
                                    {Py_tp_doc, (void *)"Union base class"},
                                    {0, nullptr}};

PyType_Spec struct_spec = ffi_subclassable_spec("_nativelink.Structure", struct_slots);
PyType_Spec union_spec = ffi_subclassable_spec("_nativelink.Union", union_slots);
