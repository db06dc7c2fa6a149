// C data instances: the _CData base, its buffers, the keep-alive tree, and reading and writing
// elements for every C data type.
#include "_nativelink.h"

#include <cstdio>

/*@signet
module _nativelink
prefix ffi_
@end*/

#include "signet/cdata.h"

// ---- C data instances ------------------------------------------------------------------------

int ffi_cdata_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_refs(reinterpret_cast<CDataObject *>(op), visit, arg))
        return rc;
    return ext::visit_type(op, visit, arg);
}

// Serves both as tp_clear and, through gc_dealloc, at destruction, so it may run twice on one
// object. The second run finds b_ptr null and frees nothing.
int ffi_cdata_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    // The kept objects go while the buffer is still valid: their finalizers may read it.
    ext::clear_refs(std::tie(self->b_objects));
    // b_needsfree is also 1 when the data sits inside the object, so the comparison with b_value
    // is what keeps an interior address from reaching PyMem_Free. Views and objects over foreign
    // memory have b_needsfree 0.
    if (self->b_needsfree && self->b_ptr && self->b_ptr != self->b_value.c)
        PyMem_Free(self->b_ptr);
    self->b_ptr = nullptr;
    // The base goes last: b_ptr of a view points into the base's memory, which the finalizers run
    // by the first step may still read.
    ext::clear_refs(std::tie(self->b_base));
    return 0;
}

static Py_hash_t ffi_cdata_hash(PyObject *) noexcept {
    PyErr_SetString(PyExc_TypeError, "unhashable type");
    return -1;
}

// Gives obj zeroed storage of info->size bytes. A size that fits in b_value uses the space inside
// the object, which tp_alloc has already zeroed; a larger one is allocated. On failure MemoryError
// is set and b_ptr is null, so the caller can simply drop the half-made object.
int ffi_cdata_malloc_buffer(CDataObject *obj, StgInfo *info) noexcept {
    if (static_cast<size_t>(info->size) <= sizeof obj->b_value) {
        obj->b_ptr = obj->b_value.c;
    } else {
        obj->b_ptr = static_cast<char *>(PyMem_Calloc(1, static_cast<size_t>(info->size)));
        if (!obj->b_ptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    obj->b_needsfree = 1;
    obj->b_size = info->size;
    return 0;
}

StgInfo *ffi_abstract_class_error() noexcept {
    PyErr_SetString(PyExc_TypeError, "abstract class");
    return nullptr;
}

// Relies on tp_alloc to zero the remaining fields, so the object starts with no base, no kept
// objects and nothing to free. The caller must still set b_ptr before handing the object out.
static CDataObject *alloc_cdata(PyObject *type, StgInfo *info) noexcept {
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    auto *obj = reinterpret_cast<CDataObject *>(tp->tp_alloc(tp, 0));
    if (!obj)
        return nullptr;
    obj->b_length = info->length;
    obj->b_size = info->size;
    return obj;
}

PyObject *ffi_cdata_generic_new(nativelink_state *st, PyTypeObject *type, PyObject *,
                                PyObject *) noexcept {
    StgInfo *info = ffi_stginfo_or_abstract(st, reinterpret_cast<PyObject *>(type));
    if (!info)
        return nullptr;
    // The type is flagged before the allocation, so the flag stays set even if no instance
    // results.
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(reinterpret_cast<PyObject *>(type), info);
    if (!obj)
        return nullptr;
    if (ffi_cdata_malloc_buffer(obj, info) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(obj);
}

PyObject *ffi_cdata_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    // The module state is looked up on the metaclass, not on the type being instantiated.
    return ffi_cdata_generic_new(ffi_type_state(Py_TYPE(type)), type, args, kwds);
}

// Wraps the memory at buf without copying or owning it. No base is recorded, so the caller must
// see to it that the memory outlives the object. The audit hook runs before anything else and can
// refuse the access by raising.
PyObject *ffi_cdata_at_address(nativelink_state *st, PyObject *type, void *buf) noexcept {
    if (PySys_Audit("nativelink.cdata", "n", reinterpret_cast<Py_ssize_t>(buf)) < 0)
        return nullptr;
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return nullptr;
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(type, info);
    if (!obj)
        return nullptr;
    obj->b_ptr = static_cast<char *>(buf);
    obj->b_needsfree = 0;
    return reinterpret_cast<PyObject *>(obj);
}

// Works in two modes. With a base, the result is a view: b_ptr is adr, which must lie in memory
// that base keeps valid, and b_base holds a reference to it. Without one, info->size bytes are
// copied from adr into a buffer of the object's own. The index is recorded either way; unique_key
// later uses it to name the place of a view under its base.
PyObject *ffi_cdata_from_base(nativelink_state *st, PyObject *type, PyObject *base,
                              Py_ssize_t index, char *adr) noexcept {
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return nullptr;
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(type, info);
    if (!obj)
        return nullptr;
    if (base) {
        obj->b_ptr = adr;
        obj->b_needsfree = 0;
        obj->b_base = reinterpret_cast<CDataObject *>(Py_NewRef(base));
    } else {
        if (ffi_cdata_malloc_buffer(obj, info) < 0) {
            Py_DECREF(obj);
            return nullptr;
        }
        std::memcpy(obj->b_ptr, adr, static_cast<size_t>(info->size));
    }
    obj->b_index = index;
    return reinterpret_cast<PyObject *>(obj);
}

// ---- keep-alive tree -----------------------------------------------------------------------

CDataObject *ffi_cdata_container(CDataObject *self) noexcept {
    // Kept objects are recorded on the root, because a view may die long before the memory it
    // wrote a pointer into. The result is borrowed, and is null with an error set if the dict
    // cannot be created.
    while (self->b_base)
        self = self->b_base;
    if (!self->b_objects) {
        // A nonzero b_length gets a dict with an entry per place written. With b_length 0 there is
        // a single slot, None at first, which ffi_keep_ref replaces as a whole.
        if (self->b_length) {
            self->b_objects = PyDict_New();
            if (!self->b_objects)
                return nullptr;
        } else {
            self->b_objects = Py_NewRef(Py_None);
        }
    }
    return self;
}

// The result is a borrowed reference; callers that store it must take their own.
PyObject *ffi_cdata_kept_objects(CDataObject *self) noexcept {
    CDataObject *root = ffi_cdata_container(self);
    return root ? root->b_objects : nullptr;
}

// Keys are "%zx" of the index, then ":%zx" of each b_index up to the root, as size_t hex so
// that no two indexes share a key.  At most 255 characters.
constexpr size_t KEY_MAX = 255;

// Measures the key without building it. Index 2 in a view whose b_index is 16, directly under the
// root, gives "2:10", so 4. The walk ends as soon as the limit is passed; the result is then a
// lower bound, which is enough for the comparisons with KEY_MAX.
static size_t key_length(CDataObject *target, Py_ssize_t index) noexcept {
    // A 64-bit size_t takes at most 16 hex digits, so a part with its colon and NUL fits easily.
    char part[32];
    size_t len =
        static_cast<size_t>(std::snprintf(part, sizeof part, "%zx", static_cast<size_t>(index)));
    for (; target->b_base; target = target->b_base) {
        len += static_cast<size_t>(
            std::snprintf(part, sizeof part, ":%zx", static_cast<size_t>(target->b_index)));
        if (len > KEY_MAX)
            return len;
    }
    return len;
}

// Predicts which form ffi_cdata_container would choose without creating anything: an existing
// b_objects is inspected, otherwise b_length decides.
static bool container_is_dict(CDataObject *target) noexcept {
    while (target->b_base)
        target = target->b_base;
    return target->b_objects ? PyDict_CheckExact(target->b_objects) : target->b_length != 0;
}

// Lets ffi_cdata_set refuse a write before it touches memory. Depth doesn't matter when the root
// has a single slot, because that form uses no key.
int ffi_check_key_depth(CDataObject *target, Py_ssize_t index) noexcept {
    // A root's key is one index: it always fits.
    if (!target->b_base || !container_is_dict(target) || key_length(target, index) <= KEY_MAX)
        return 0;
    PyErr_SetString(PyExc_ValueError, "nativelink object structure too deep");
    return -1;
}

static PyObject *unique_key(CDataObject *target, Py_ssize_t index) noexcept {
    char key[KEY_MAX + 1];
    // This check is what lets the appends below run without a test of their own: at most 255
    // characters and the NUL fit in the 256 bytes of key.
    if (key_length(target, index) > KEY_MAX) {
        PyErr_SetString(PyExc_ValueError, "nativelink object structure too deep");
        return nullptr;
    }
    size_t at =
        static_cast<size_t>(std::snprintf(key, sizeof key, "%zx", static_cast<size_t>(index)));
    // Walks the same chain as key_length, with at as the end of the text so far; the two loops
    // must agree on the format, or the length check would no longer cover what is written.
    for (; target->b_base; target = target->b_base)
        at += static_cast<size_t>(
            std::snprintf(key + at, sizeof key - at, ":%zx", static_cast<size_t>(target->b_index)));
    return PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(at));
}

int ffi_keep_ref(CDataObject *target, Py_ssize_t index, PyObject *keep) noexcept {
    // Takes over the reference to keep whatever the outcome, so callers must not release it after
    // a failure. None means that the stored bytes depend on no object, and the tree is left as it
    // is.
    ext::Ref kept = ext::Ref::steal(keep);
    if (keep == Py_None)
        return 0;
    CDataObject *root = ffi_cdata_container(target);
    if (!root)
        return -1;
    if (!PyDict_CheckExact(root->b_objects)) {
        // Py_XSETREF puts the new object in place before it drops the old one, so a finalizer run
        // by the drop finds b_objects valid.
        Py_XSETREF(root->b_objects, kept.release());
        return 0;
    }
    ext::Ref key = ext::Ref::steal(unique_key(target, index));
    if (!key)
        return -1;
    // The dict takes a reference of its own and kept releases the one passed in. A second write to
    // the same place has the same key, so it replaces the object kept for the first.
    return PyDict_SetItem(root->b_objects, key.get(), kept.get());
}

// ---- reading and writing elements --------------------------------------------------------------

PyObject *ffi_cdata_item_type(nativelink_state *st, PyObject *type) noexcept {
    StgInfo *info;
    // Peels nested arrays from the outside in: a 2 by 3 array of int leads to the array of 3, then
    // to int. A type that is not an array comes back unchanged. The result is borrowed.
    while (PyObject_TypeCheck(type, st->arraytype_type) &&
           ffi_stginfo_from_type(st, type, &info) > 0 && info->proto)
        type = info->proto;
    return type;
}

// False for a type derived directly from st->simple_type, true for a class derived further down.
// In ffi_cdata_get this makes an element of the first kind read as a plain Python value, while one
// of the second comes back as an instance of its class.
bool ffi_simple_instance(nativelink_state *st, PyObject *type) noexcept {
    if (!PyType_Check(type) || !PyObject_TypeCheck(type, st->simpletype_type))
        return false;
    return reinterpret_cast<PyTypeObject *>(type)->tp_base != st->simple_type;
}

// Tries the caller's getter, then the type's own, and otherwise builds an instance at adr. When
// src is given, that instance is a view, so writing to a member of a nested structure changes the
// outer one as well.
PyObject *ffi_cdata_get(nativelink_state *st, PyObject *type, GETFUNC getfunc, PyObject *src,
                        Py_ssize_t index, Py_ssize_t size, char *adr) noexcept {
    if (getfunc)
        return getfunc(adr, size);
    StgInfo *info;
    if (ffi_stginfo_from_type(st, type, &info) > 0 && info->getfunc &&
        !ffi_simple_instance(st, type))
        return info->getfunc(adr, size);
    return ffi_cdata_from_base(st, type, src, index, adr);
}

// Writes value at ptr and returns a new reference to what must stay alive for the stored bytes to
// remain valid: None if there is nothing, null with an error set on failure. ffi_cdata_set hands
// the result to ffi_keep_ref.
static PyObject *cdata_store(nativelink_state *st, CDataObject *dst, PyObject *type,
                             SETFUNC setfunc, PyObject *value, Py_ssize_t size,
                             char *ptr) noexcept {
    if (setfunc)
        return setfunc(ptr, value, size);
    StgInfo *info = nullptr;
    if (ffi_cdata_check(st, value)) {
        auto *src = reinterpret_cast<CDataObject *>(value);
        int is_inst = PyObject_IsInstance(value, type);
        if (is_inst < 0)
            return nullptr;
        if (is_inst) {
            // Source and target may overlap, as when a member is assigned to itself, which memcpy
            // doesn't allow.
            std::memmove(ptr, src->b_ptr, static_cast<size_t>(size));
            // The copied bytes may contain pointers, so the objects that src keeps alive are
            // passed on to the destination's tree.
            PyObject *keep = ffi_cdata_kept_objects(src);
            if (!keep)
                return nullptr;
            return Py_NewRef(keep);
        }
        StgInfo *vinfo;
        // As in C, an array can be stored in a pointer when both have the very same item type. The
        // pointer then refers to the array's own buffer, so the tuple returned holds the array
        // itself along with whatever the array keeps.
        if (PyObject_TypeCheck(type, st->pointertype_type) &&
            PyObject_TypeCheck(value, st->array_type) &&
            ffi_stginfo_from_type(st, type, &info) > 0 &&
            ffi_stginfo_from_object(st, value, &vinfo) > 0 && info->proto == vinfo->proto) {
            std::memcpy(ptr, &src->b_ptr, sizeof(void *));
            PyObject *keep = ffi_cdata_kept_objects(src);
            if (!keep)
                return nullptr;
            return Py_BuildValue("(OO)", keep, value);
        }
        PyErr_Format(PyExc_TypeError, "incompatible types, %s instance instead of %s instance",
                     Py_TYPE(value)->tp_name, reinterpret_cast<PyTypeObject *>(type)->tp_name);
        return nullptr;
    }
    if (ffi_stginfo_from_type(st, type, &info) > 0 && info->setfunc)
        return info->setfunc(ptr, value, size);
    if (PyTuple_Check(value)) {
        // A tuple supplies constructor arguments: (1, 2) assigned to a two-member structure builds
        // a temporary instance, which the recursive call copies by value. The temporary can go
        // afterwards, since its bytes have been copied and its kept objects are in the result.
        ext::Ref ob = ext::Ref::steal(PyObject_CallObject(type, value));
        if (!ob) {
            ffi_extend_error(PyExc_RuntimeError, "(%s) ",
                             reinterpret_cast<PyTypeObject *>(type)->tp_name);
            return nullptr;
        }
        return cdata_store(st, dst, type, nullptr, ob.get(), size, ptr);
    }
    if (value == Py_None && PyObject_TypeCheck(type, st->pointertype_type)) {
        void *null = nullptr;
        // None becomes a null pointer, and the None returned says that nothing needs keeping.
        std::memcpy(ptr, &null, sizeof null);
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_TypeError, "expected %s instance, got %s",
                 reinterpret_cast<PyTypeObject *>(type)->tp_name, Py_TYPE(value)->tp_name);
    return nullptr;
}

int ffi_cdata_set(nativelink_state *st, PyObject *dst, PyObject *type, SETFUNC setfunc,
                  PyObject *value, Py_ssize_t index, Py_ssize_t size, char *ptr) noexcept {
    if (!ffi_cdata_check(st, dst)) {
        PyErr_SetString(PyExc_TypeError, "not a ctype instance");
        return -1;
    }
    auto *target = reinterpret_cast<CDataObject *>(dst);
    // The key must fit before anything is stored: a stored pointer whose object cannot be
    // kept would dangle.
    if (ffi_check_key_depth(target, index) < 0)
        return -1;
    PyObject *kept = cdata_store(st, target, type, setfunc, value, size, ptr);
    if (!kept)
        return -1;
    return ffi_keep_ref(target, index, kept);
}

// Gathers `len` elements of `width` bytes from `start` by `step` into a contiguous buffer.
static bool gather(ext::Buffer<char> &out, const char *base, Py_ssize_t start, Py_ssize_t step,
                   Py_ssize_t len, size_t width) noexcept {
    // Dividing the limit keeps the test itself from overflowing. A negative len would turn into a
    // huge size_t and be refused here, though the callers deal with len <= 0 first.
    if (static_cast<size_t>(len) > static_cast<size_t>(PY_SSIZE_T_MAX) / width) {
        PyErr_NoMemory();
        return false;
    }
    if (!out.resize(static_cast<size_t>(len) * width))
        return false;
    // The step may be negative: start 5, step -2 and len 3 gather elements 5, 3 and 1, in that
    // order.
    for (Py_ssize_t k = 0; k < len; ++k)
        std::memcpy(out.data() + static_cast<size_t>(k) * width,
                    ffi_element_address(const_cast<char *>(base), start + k * step,
                                        static_cast<Py_ssize_t>(width)),
                    width);
    return true;
}

PyObject *ffi_text_slice(const fielddesc *c_row, const fielddesc *u_row, GETFUNC getfunc,
                         const char *base, Py_ssize_t start, Py_ssize_t step, Py_ssize_t len,
                         bool *handled) noexcept {
    *handled = true;
    // The getter identifies the element type. The handled flag separates the two null results:
    // with true it is a failure with an error set, with false the element is neither kind of
    // character and the caller has to build the slice itself.
    if (getfunc == c_row->getfunc) {
        if (len <= 0)
            return PyBytes_FromStringAndSize(nullptr, 0);
        if (step == 1)
            return PyBytes_FromStringAndSize(base + start, len);
        ext::Buffer<char> tmp;
        if (!gather(tmp, base, start, step, len, 1))
            return nullptr;
        return PyBytes_FromStringAndSize(tmp.data(), len);
    }
    if (getfunc == u_row->getfunc) {
        if (len <= 0)
            return PyUnicode_New(0, 0);
        // Even a step of 1 goes through gather here, because PyUnicode_FromWideChar reads whole
        // wchar_t values while the elements may be unaligned in their buffer.
        ext::Buffer<char> tmp;
        if (!gather(tmp, base, start, step, len, sizeof(wchar_t)))
            return nullptr;
        return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t *>(tmp.data()), len);
    }
    *handled = false;
    return nullptr;
}

// ---- _CData: members, pickling, buffer export ---------------------------------------------------

static PyObject *ffi_cdata_get_b_base(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    return Py_NewRef(self->b_base ? reinterpret_cast<PyObject *>(self->b_base) : Py_None);
}
static PyObject *ffi_cdata_get_b_needsfree(PyObject *op, void *) noexcept {
    return PyLong_FromLong(reinterpret_cast<CDataObject *>(op)->b_needsfree);
}
static PyObject *ffi_cdata_get_objects(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    return Py_NewRef(self->b_objects ? self->b_objects : Py_None);
}

// Exports the instance's memory itself, writable, whatever request flags the consumer passes. The
// reference in view->obj keeps the buffer alive, and through the type also the format and shape,
// which are borrowed from info.
static int ffi_cdata_getbuffer(PyObject *op, Py_buffer *view, int) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info, *item_info;
    if (ffi_stginfo_from_object(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return -1;
    }
    // The item is the innermost element: a 2 by 3 array of 4-byte ints exports a len of 24 with an
    // itemsize of 4. For a type that is not an array, the item is the type itself.
    PyObject *item_type = ffi_cdata_item_type(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (ffi_stginfo_from_type(st, item_type, &item_info) <= 0)
        item_info = info;
    view->buf = self->b_ptr;
    view->obj = Py_NewRef(op);
    view->len = self->b_size;
    view->readonly = 0;
    view->format = info->format ? info->format : const_cast<char *>("B");
    view->ndim = info->ndim;
    view->shape = info->shape;
    view->itemsize = item_info->size;
    // Null strides tell the consumer that the data is contiguous in C order.
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

/*@signet
class _CData(c_prefix="cdata"):
    @c_name("ffi_cdata_reduce")
    def __reduce__(self, cls: defining_class, /): ...
@end*/
static PyObject *ffi_cdata_reduce_impl(PyObject *op, PyTypeObject *cls) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    nativelink_state *st = ffi_class_state(cls);
    StgInfo *info;
    if (ffi_stginfo_from_object(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    // An address means nothing in another process or after the target is gone, so a type that is
    // or contains a pointer is refused.
    if (info->flags & (STGFLAG_IS_POINTER | STGFLAG_HAS_POINTER)) {
        PyErr_SetString(PyExc_ValueError,
                        "nativelink objects containing pointers cannot be pickled");
        return nullptr;
    }
    ext::Ref dict = ext::Ref::steal(PyObject_GetAttrString(op, "__dict__"));
    if (!dict)
        return nullptr;
    // Builds (unpickle, (type, (dict, bytes))); the inner pair has the form that __setstate__
    // takes. The N codes consume their references, which is why dict is released into the call.
    return Py_BuildValue("O(O(NN))", st->unpickle, Py_TYPE(op), dict.release(),
                         PyBytes_FromStringAndSize(self->b_ptr, self->b_size));
}

/*@signet
class _CData:
    @c_name("ffi_cdata_setstate")
    def __setstate__(self: CDataObject, dict: object(subclass_of="&PyDict_Type"),
                     data: str(accept={str, robuffer}, zeroes=True), /): ...
@end*/
static PyObject *ffi_cdata_setstate_impl(CDataObject *self, PyObject *dict, const char *data,
                                         Py_ssize_t data_length) noexcept {
    Py_ssize_t len = data_length;
    // Longer data is cut to the buffer and shorter data replaces just its start: 3 bytes for an
    // 8-byte object leave the last 5 as they were.
    if (len > self->b_size)
        len = self->b_size;
    // The data may come from a buffer exported by this same object, so the ranges can overlap.
    std::memmove(self->b_ptr, data, static_cast<size_t>(len));
    ext::Ref mydict =
        ext::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), "__dict__"));
    if (!mydict)
        return nullptr;
    if (!PyDict_Check(mydict.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__dict__ must be a dictionary, not %.200s",
                     Py_TYPE(self)->tp_name, Py_TYPE(mydict.get())->tp_name);
        return nullptr;
    }
    // Merges into the existing dictionary, so attributes the instance already has survive unless
    // dict names them too.
    if (PyDict_Update(mydict.get(), dict) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ffi_cdata_from_outparam(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(self);
}

static PyGetSetDef cdata_getset[] = {
    {"_b_base_", ffi_cdata_get_b_base, nullptr, PyDoc_STR("the base object"), nullptr},
    {"_b_needsfree_", ffi_cdata_get_b_needsfree, nullptr,
     PyDoc_STR("whether the object owns the memory or not"), nullptr},
    {"_objects", ffi_cdata_get_objects, nullptr, PyDoc_STR("the objects this instance keeps alive"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef cdata_methods[] = {
    {"__nativelink_from_outparam__", ffi_cdata_from_outparam, METH_NOARGS, nullptr},
    ffi_cdata_reduce_METHODDEF,
    ffi_cdata_setstate_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Dealloc and clear share ffi_cdata_clear, so memory and references are released in the same order
// by either route.
static PyType_Slot cdata_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<ffi_cdata_clear>},
                                    {Py_tp_hash, (void *)ffi_cdata_hash},
                                    {Py_tp_traverse, (void *)ffi_cdata_traverse},
                                    {Py_tp_clear, (void *)ffi_cdata_clear},
                                    {Py_tp_getset, cdata_getset},
                                    {Py_tp_methods, cdata_methods},
                                    {Py_bf_getbuffer, (void *)ffi_cdata_getbuffer},
                                    {Py_tp_doc, (void *)"Common base of the C data types"},
                                    {0, nullptr}};

// The flags make this an abstract base: it can be subclassed but not called.
PyType_Spec cdata_spec = {
    .name = "_nativelink._CData",
    .basicsize = sizeof(CDataObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cdata_slots,
};
