// _nativelink: module state and exec step, the common metatype with its storage information,
// C data instances (the _CData base), simple types and the argument converters.
#include "nativelink.h"

#include <dlfcn.h>

#include <cstdio>

/*@signet
module _nativelink
@end*/

#include "signet/_nativelink.h"

// ---- state lookups -------------------------------------------------------------------------

nativelink_state *get_module_state(PyObject *module) noexcept {
    // The state belongs to the module object and is sized by m_size in the module definition, so
    // each module instance has its own types and caches. The pointer is borrowed and valid only as
    // long as the module lives.
    auto *st = ext::module_state<nativelink_state>(module);
    assert(st);
    return st;
}

nativelink_state *get_module_state_by_class(PyTypeObject *cls) noexcept {
    // Also right for classes Python code defined: the module is found along the MRO.
    PyObject *module = PyType_GetModuleByDef(cls, &_nativelinkmodule);
    // A failed lookup is asserted, not raised, so a class that has nothing to do with this module
    // must not get here. Callers pass a metatype or the defining class of a method.
    assert(module);
    return get_module_state(module);
}

// The same lookup under a second name. Callers that hold an instance pass Py_TYPE(Py_TYPE(op)),
// which is the metatype, and callers that hold a C data class pass Py_TYPE(type).
nativelink_state *get_module_state_by_def(PyTypeObject *type) noexcept {
    return get_module_state_by_class(type);
}

// ---- storage information -------------------------------------------------------------------

static int _stginfo_from_type(nativelink_state *st, PyObject *type, StgInfo **result) noexcept {
    *result = nullptr;
    // Zero is an answer and not an error: the type is no C data class, *result is null and no
    // exception is set. Callers test for a result <= 0 and raise a message of their own where they
    // need one.
    if (!PyObject_TypeCheck(type, st->PyCType_Type)) return 0;
    auto *info = static_cast<StgInfo *>(PyObject_GetTypeData(type, st->PyCType_Type));
    // A C data class can exist without a filled record. The base classes that make_type builds do
    // not pass through their metatype's tp_init, and a structure marked _abstract_ returns from it
    // early. Both must look like types without storage.
    if (!info->initialized) return 0;
    *result = info;
    return 1;
}

int PyStgInfo_FromType(nativelink_state *st, PyObject *type, StgInfo **result) noexcept {
    return _stginfo_from_type(st, type, result);
}
int PyStgInfo_FromObject(nativelink_state *st, PyObject *obj, StgInfo **result) noexcept {
    return _stginfo_from_type(st, reinterpret_cast<PyObject *>(Py_TYPE(obj)), result);
}
// Accepts a class or an instance. A class is asked for its own record, another object for the
// record of its type, so a class is not mistaken for an instance of its metatype.
int PyStgInfo_FromAny(nativelink_state *st, PyObject *obj, StgInfo **result) noexcept {
    if (PyType_Check(obj)) return _stginfo_from_type(st, obj, result);
    return PyStgInfo_FromObject(st, obj, result);
}

// The record of a type whose metatype derives from CType_Type, found without the state: the
// common metatype is the first one along tp_base whose own base is `type`.
static StgInfo *_PyStgInfo_FromType_NoState(PyObject *type) noexcept {
    // For c_int the walk starts at PyCSimpleType, whose base is CType_Type, and moves up once.
    // CType_Type has type as its base, so the walk stops there. The record's place is fixed
    // relative to that metatype, and initialized is not checked here, so callers must know that
    // the record is filled or only touch fields that may be null.
    PyTypeObject *meta = Py_TYPE(type);
    while (meta->tp_base && meta->tp_base != &PyType_Type) meta = meta->tp_base;
    return static_cast<StgInfo *>(PyObject_GetTypeData(type, meta));
}

// Claims the record of a new class, once. A second call, for instance when the metatype's __init__
// is called again on the same class, raises SystemError, so references and arrays already stored
// in the record are not overwritten.
StgInfo *PyStgInfo_Init(nativelink_state *st, PyTypeObject *type) noexcept {
    if (!PyObject_TypeCheck(reinterpret_cast<PyObject *>(type), st->PyCType_Type)) {
        PyErr_Format(PyExc_SystemError, "'%s' is not a nativelink class.", type->tp_name);
        return nullptr;
    }
    auto *info = static_cast<StgInfo *>(
        PyObject_GetTypeData(reinterpret_cast<PyObject *>(type), st->PyCType_Type));
    if (info->initialized) {
        PyErr_Format(PyExc_SystemError, "StgInfo of '%s' is already initialized.", type->tp_name);
        return nullptr;
    }
    // The record owns a reference to the module, dropped with the others in ctype_clear_stginfo.
    // It is taken before initialized is set, so a failed lookup leaves the record unclaimed.
    PyObject *module = PyType_GetModule(st->PyCType_Type);
    if (!module) return nullptr;
    info->module = Py_NewRef(module);
    info->initialized = 1;
    return info;
}

// Drops the Python references only. The format, shape and element arrays stay in place, because
// the collector may clear a type some time before it is deallocated, and the dealloc frees those
// arrays itself.
static void ctype_clear_stginfo(StgInfo *info) noexcept {
    Py_CLEAR(info->proto);
    Py_CLEAR(info->argtypes);
    Py_CLEAR(info->converters);
    Py_CLEAR(info->restype);
    Py_CLEAR(info->checker);
    Py_CLEAR(info->module);
}

// Reports the record's references and the metatype, then leaves the rest to type's own traverse. A
// new object field in the record must be added here and in ctype_clear_stginfo, or reference
// cycles that pass through it cannot be collected.
static int CType_Type_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    StgInfo *info = _PyStgInfo_FromType_NoState(self);
    Py_VISIT(info->proto);
    Py_VISIT(info->argtypes);
    Py_VISIT(info->converters);
    Py_VISIT(info->restype);
    Py_VISIT(info->checker);
    Py_VISIT(info->module);
    Py_VISIT(Py_TYPE(self));
    return PyType_Type.tp_traverse(self, visit, arg);
}

static int CType_Type_clear(PyObject *self) noexcept {
    ctype_clear_stginfo(_PyStgInfo_FromType_NoState(self));
    return PyType_Type.tp_clear(self);
}

// The record lies inside the class object, so its arrays and references must go before type's
// dealloc releases that memory. The metatype is read first for the same reason. Each class holds a
// reference to its metatype, which is dropped last because the dealloc still needs it.
static void CType_Type_dealloc(PyObject *self) noexcept {
    StgInfo *info = _PyStgInfo_FromType_NoState(self);
    PyMem_Free(std::exchange(info->ffi_type_pointer.elements, nullptr));
    PyMem_Free(std::exchange(info->format, nullptr));
    PyMem_Free(std::exchange(info->shape, nullptr));
    ctype_clear_stginfo(info);
    PyTypeObject *meta = Py_TYPE(self);
    PyType_Type.tp_dealloc(self);
    Py_DECREF(meta);
}

/*@signet
class CType_Type:
    @c_name("CType_Type_sizeof")
    def __sizeof__(self, cls: defining_class, /):
        "Return memory consumption of the type object."
@end*/
static PyObject *CType_Type_sizeof_impl(PyObject *self, PyTypeObject *cls) noexcept {
    PyTypeObject *meta = Py_TYPE(self);
    // Starts with the class object itself, whose variable part grows with Py_SIZE. The arrays that
    // the record points to are separate allocations and are added below, if the class has a filled
    // record.
    Py_ssize_t size = meta->tp_basicsize + Py_SIZE(self) * meta->tp_itemsize;
    StgInfo *info;
    if (PyStgInfo_FromType(get_module_state_by_class(cls), self, &info) > 0) {
        if (info->format) size += static_cast<Py_ssize_t>(std::strlen(info->format)) + 1;
        // The element list ends with a null pointer, hence length + 1. Three members on a 64-bit
        // platform add 4 * 8 = 32 bytes.
        if (info->ffi_type_pointer.elements)
            size += (info->length + 1) * static_cast<Py_ssize_t>(sizeof(ffi_type *));
        size += info->ndim * static_cast<Py_ssize_t>(sizeof(Py_ssize_t));
    }
    return PyLong_FromSsize_t(size);
}

static PyMethodDef ctype_type_methods[] = {CType_Type_sizeof_METHODDEF{nullptr, nullptr, 0, nullptr}};

// Declared ahead because the slot table below needs its address, while the body needs the array
// type cache further down.
static PyObject *CType_Type_repeat(PyObject *self, Py_ssize_t length) noexcept;   // type * n

static PyType_Slot ctype_type_slots[] = {
    {Py_tp_traverse, (void *)CType_Type_traverse},
    {Py_tp_clear, (void *)CType_Type_clear},
    {Py_tp_dealloc, (void *)CType_Type_dealloc},
    {Py_tp_methods, ctype_type_methods},
    {Py_sq_repeat, (void *)CType_Type_repeat},
    {0, nullptr}};

// A negative basicsize asks for that many bytes on top of the base's own size, here on top of
// type. PyObject_GetTypeData with this metatype finds those bytes again in each class, and this is
// where the StgInfo record lives.
static PyType_Spec ctype_type_spec = {
    .name = "_nativelink.CType_Type",
    .basicsize = -static_cast<int>(sizeof(StgInfo)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = ctype_type_slots,
};

// ---- weak-proxy dictionaries ------------------------------------------------------------------

struct DictRemoverObject {
    PyObject_HEAD
    PyObject *key;    // owned, or NULL
    PyObject *dict;   // owned, or NULL
};

// The remover refers to the dictionary, the dictionary to the proxy, and the proxy to the remover
// as its callback. The collector can only see through that cycle if both fields are visited.
static int DictRemover_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<DictRemoverObject *>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->key);
    Py_VISIT(self->dict);
    return 0;
}
static int DictRemover_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<DictRemoverObject *>(op);
    Py_CLEAR(self->key);
    Py_CLEAR(self->dict);
    return 0;
}
// Runs as the callback of the weak proxy made in PyDict_SetItemProxy, after the item has died; the
// arguments are not needed. A callback has no caller to raise to, so a failed delete is only
// reported. Clearing both fields makes a second call do nothing and ends the cycle through the
// dictionary.
static PyObject *_DictRemover_call(PyObject *op, PyObject *, PyObject *) noexcept {
    auto *self = reinterpret_cast<DictRemoverObject *>(op);
    if (self->key && self->dict) {
        if (PyDict_DelItem(self->dict, self->key) < 0)
            PyErr_FormatUnraisable("Exception ignored on calling _nativelink.DictRemover");
        Py_CLEAR(self->key);
        Py_CLEAR(self->dict);
    }
    Py_RETURN_NONE;
}

static PyType_Slot dictremover_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<DictRemover_clear>},
    {Py_tp_traverse, (void *)DictRemover_traverse},
    {Py_tp_clear, (void *)DictRemover_clear},
    {Py_tp_call, (void *)_DictRemover_call},
    {Py_tp_doc, (void *)"deletes a key from a dictionary"},
    {0, nullptr}};

static PyType_Spec dictremover_spec = {
    .name = "_nativelink.DictRemover",
    .basicsize = sizeof(DictRemoverObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dictremover_slots,
};

// Stores a weak proxy to item instead of item, so the dictionary does not keep it alive. The proxy
// carries a remover that owns key and dict and erases the entry once item dies. Entries must be
// read with _PyDict_GetItemProxy, which turns the proxy back into the object.
int PyDict_SetItemProxy(nativelink_state *st, PyObject *dict, PyObject *key,
                        PyObject *item) noexcept {
    ext::Ref remover = ext::Ref::steal(
        PyObject_CallNoArgs(reinterpret_cast<PyObject *>(st->DictRemover_Type)));
    if (!remover) return -1;
    auto *r = reinterpret_cast<DictRemoverObject *>(remover.get());
    r->key = Py_NewRef(key);
    r->dict = Py_NewRef(dict);
    ext::Ref proxy = ext::Ref::steal(PyWeakref_NewProxy(item, remover.get()));
    if (!proxy) return -1;
    return PyDict_SetItem(dict, key, proxy.get());
}

// Returns 1 with a new reference in *result, 0 when the key is absent or its item has died, and -1
// with an exception set. A stored value that is not a proxy is returned as it is.
int _PyDict_GetItemProxy(PyObject *dict, PyObject *key, PyObject **result) noexcept {
    int rc = PyDict_GetItemRef(dict, key, result);
    if (rc <= 0) return rc;
    PyObject *item = *result;
    if (PyWeakref_CheckProxy(item)) {
        PyObject *target = nullptr;
        // Asks the proxy for a real reference, so that the object cannot die while the caller uses
        // it. A dead item gives null without an exception, which the lines below report as a
        // missing key.
        if (PyWeakref_GetRef(item, &target) < 0) target = nullptr;
        Py_DECREF(item);
        *result = target;
        if (!target) return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}

// ---- PEP 3118 formats ------------------------------------------------------------------------

char *_nativelink_alloc_format_string(const char *prefix, const char *suffix) noexcept {
    // A null suffix is taken as the result of an allocation that failed before, so calls can be
    // chained without a check in between. An exception that is already set is kept; otherwise
    // MemoryError is raised.
    if (!suffix) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    size_t plen = prefix ? std::strlen(prefix) : 0, slen = std::strlen(suffix);
    // The block comes from PyMem and belongs to the caller. Class records store it in format,
    // which CType_Type_dealloc frees with PyMem_Free. The copy of the suffix takes its closing NUL
    // along.
    auto *out = static_cast<char *>(PyMem_Malloc(plen + slen + 1));
    if (!out) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (plen) std::memcpy(out, prefix, plen);
    std::memcpy(out + plen, suffix, slen + 1);
    return out;
}

// Three bytes: the byte order mark, the code and the NUL. Code i gives <i, or >i when big_endian
// is set.
char *_nativelink_alloc_format_string_for_type(char code, int big_endian) noexcept {
    auto *out = static_cast<char *>(PyMem_Malloc(3));
    if (!out) {
        PyErr_NoMemory();
        return nullptr;
    }
    out[0] = big_endian ? '>' : '<';
    out[1] = code;
    out[2] = 0;
    return out;
}

char *_nativelink_alloc_format_string_with_shape(int ndim, const Py_ssize_t *shape,
                                                 const char *prefix, const char *suffix) noexcept {
    size_t plen = prefix ? std::strlen(prefix) : 0;
    ext::Buffer<char> work;
    // Each dimension gets 32 bytes, which is enough for a 64-bit number, its separator and the NUL
    // that snprintf writes. The 3 extra bytes cover the opening parenthesis and the final NUL.
    if (!work.resize(plen + 32 * static_cast<size_t>(ndim > 0 ? ndim : 0) + 3)) return nullptr;
    size_t at = 0;
    if (plen) std::memcpy(work.data(), prefix, plen);
    at = plen;
    // The shape goes between prefix and suffix as a list in parentheses. Prefix &, shape {2, 3}
    // and suffix <i give &(2,3)<i. With ndim 0 the parentheses are left out.
    if (ndim > 0) {
        work[at++] = '(';
        for (int k = 0; k < ndim; ++k)
            at += static_cast<size_t>(std::snprintf(work.data() + at, 32, k + 1 < ndim ? "%zd," : "%zd)",
                                                    shape[k]));
    }
    work[at] = 0;
    return _nativelink_alloc_format_string(work.data(), suffix);
}

// ---- C data instances ------------------------------------------------------------------------

static int PyCData_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_VISIT(self->b_objects);
    Py_VISIT(reinterpret_cast<PyObject *>(self->b_base));
    Py_VISIT(Py_TYPE(op));
    return 0;
}

// Also serves as the clearing step of the dealloc, so it must leave the object in a state in which
// a second run does no harm.
static int PyCData_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_CLEAR(self->b_objects);
    // b_needsfree is also set for data that sits inline in b_value, so the address is compared as
    // well: only a block from PyMem_Calloc may be freed. Views of a base object or of a foreign
    // address have b_needsfree 0.
    if (self->b_needsfree && self->b_ptr && self->b_ptr != self->b_value.c) PyMem_Free(self->b_ptr);
    // The null keeps a later run from freeing the same block again. The base is released after
    // this, because b_ptr may point into the base's memory.
    self->b_ptr = nullptr;
    Py_CLEAR(self->b_base);
    return 0;
}

// The bytes of an instance can change at any time, so a hash made from them would not stay valid.
static Py_hash_t PyCData_nohash(PyObject *) noexcept {
    PyErr_SetString(PyExc_TypeError, "unhashable type");
    return -1;
}

int PyCData_MallocBuffer(CDataObject *obj, StgInfo *info) noexcept {
    // Small values live inside the object and need no second allocation. Larger ones get a zeroed
    // block, so a new instance reads as zeros until something is written to it.
    if (static_cast<size_t>(info->size) <= sizeof obj->b_value) {
        obj->b_ptr = obj->b_value.c;
    } else {
        obj->b_ptr = static_cast<char *>(PyMem_Calloc(1, static_cast<size_t>(info->size)));
        if (!obj->b_ptr) {
            PyErr_NoMemory();
            return -1;
        }
    }
    // Set for both cases, so it says that the instance owns its data and not that there is a heap
    // block. PyCData_clear tells the two apart by address.
    obj->b_needsfree = 1;
    obj->b_size = info->size;
    return 0;
}

// Turns a missing record into the TypeError for abstract classes, so callers need only a null
// check. The record returned is borrowed from the class, which must stay alive while it is used.
static StgInfo *stginfo_or_abstract(nativelink_state *st, PyObject *type) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromType(st, type, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    return info;
}

// Leaves b_ptr null, so each caller must point it at memory next. Base, kept objects and index
// start as null or zero because the allocation is cleared.
static CDataObject *alloc_cdata(PyObject *type, StgInfo *info) noexcept {
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    auto *obj = reinterpret_cast<CDataObject *>(tp->tp_alloc(tp, 0));
    if (!obj) return nullptr;
    obj->b_length = info->length;
    obj->b_size = info->size;
    return obj;
}

PyObject *generic_pycdata_new(nativelink_state *st, PyTypeObject *type, PyObject *,
                              PyObject *) noexcept {
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(type));
    if (!info) return nullptr;
    // Marks the layout as in use, since from here on an instance depends on the class's size. The
    // other functions that create instances set the same flag.
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(reinterpret_cast<PyObject *>(type), info);
    if (!obj) return nullptr;
    if (PyCData_MallocBuffer(obj, info) < 0) {
        // b_ptr is still null at this point, so the dealloc has no data to free and only the
        // object itself goes.
        Py_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(obj);
}

PyObject *GenericPyCData_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    return generic_pycdata_new(get_module_state_by_def(Py_TYPE(type)), type, args, kwds);
}

PyObject *PyCData_AtAddress(nativelink_state *st, PyObject *type, void *buf) noexcept {
    // The audit event comes before the instance exists, so a hook that raises keeps the address
    // from being used at all.
    if (PySys_Audit("nativelink.cdata", "n", reinterpret_cast<Py_ssize_t>(buf)) < 0)
        return nullptr;
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return nullptr;
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(type, info);
    if (!obj) return nullptr;
    // The instance is a view: nothing is copied, and nothing here keeps the memory valid. That is
    // the caller's task; from_buffer, for example, stores its memoryview in the new instance
    // through KeepRef.
    obj->b_ptr = static_cast<char *>(buf);
    obj->b_needsfree = 0;
    return reinterpret_cast<PyObject *>(obj);
}

PyObject *PyCData_FromBaseObj(nativelink_state *st, PyObject *type, PyObject *base,
                              Py_ssize_t index, char *adr) noexcept {
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return nullptr;
    info->flags |= STGFLAG_FINAL;
    CDataObject *obj = alloc_cdata(type, info);
    if (!obj) return nullptr;
    // With a base, the new instance points into the base's memory and holds a reference to it, so
    // writes through one show in the other. b_base also links the instance to the root that
    // collects kept objects.
    if (base) {
        obj->b_ptr = adr;
        obj->b_needsfree = 0;
        obj->b_base = reinterpret_cast<CDataObject *>(Py_NewRef(base));
    } else {
        if (PyCData_MallocBuffer(obj, info) < 0) {
            Py_DECREF(obj);
            return nullptr;
        }
        // Without a base the bytes are copied into memory of the instance's own, and adr is not
        // needed afterwards.
        std::memcpy(obj->b_ptr, adr, static_cast<size_t>(info->size));
    }
    // Records the position within the base. It becomes one part of the key when an object is kept
    // alive for something inside this instance.
    obj->b_index = index;
    return reinterpret_cast<PyObject *>(obj);
}

// ---- keep-alive tree -----------------------------------------------------------------------

CDataObject *PyCData_GetContainer(CDataObject *self) noexcept {
    while (self->b_base) self = self->b_base;
    // The root decides how kept objects are stored. Pointers have length 1 and non-empty arrays a
    // length above 0, so they get a dict with one entry per key. Simple types have length 0 and
    // start with None, which KeepRef later replaces with a single object.
    if (!self->b_objects) {
        if (self->b_length) {
            self->b_objects = PyDict_New();
            if (!self->b_objects) return nullptr;
        } else {
            self->b_objects = Py_NewRef(Py_None);
        }
    }
    return self;
}

// Returns a borrowed reference: a dict, None, or the one object that a root of length 0 holds.
// Null means that the container could not be made and an exception is set.
PyObject *GetKeepedObjects(CDataObject *self) noexcept {
    CDataObject *root = PyCData_GetContainer(self);
    return root ? root->b_objects : nullptr;
}

// Keys are "%zx" of the index, then ":%zx" of each b_index up to the root, as size_t hex so
// that no two indexes share a key.  At most 255 characters.
constexpr size_t KEY_MAX = 255;

// Measures the key that unique_key would write, and stops as soon as the limit is passed. Index 18
// inside an object with b_index 3 below the root gives 12:3, so the length is 4.
static size_t key_length(CDataObject *target, Py_ssize_t index) noexcept {
    char part[32];
    size_t len = static_cast<size_t>(std::snprintf(part, sizeof part, "%zx", static_cast<size_t>(index)));
    for (; target->b_base; target = target->b_base) {
        len += static_cast<size_t>(std::snprintf(part, sizeof part, ":%zx", static_cast<size_t>(target->b_index)));
        if (len > KEY_MAX) return len;
    }
    return len;
}

// Tells whether the root has, or would get, a dict, without creating one as PyCData_GetContainer
// does. Keys are needed only for a dict, so other roots have no depth limit.
static bool container_is_dict(CDataObject *target) noexcept {
    while (target->b_base) target = target->b_base;
    return target->b_objects ? PyDict_CheckExact(target->b_objects) : target->b_length != 0;
}

int _nativelink_check_key_depth(CDataObject *target, Py_ssize_t index) noexcept {
    // A root's key is one index: it always fits.
    if (!target->b_base || !container_is_dict(target) || key_length(target, index) <= KEY_MAX)
        return 0;
    // Raised before the caller writes a byte, so a refused assignment leaves the target's memory
    // as it was.
    PyErr_SetString(PyExc_ValueError, "nativelink object structure too deep");
    return -1;
}

static PyObject *unique_key(CDataObject *target, Py_ssize_t index) noexcept {
    char key[KEY_MAX + 1];
    if (key_length(target, index) > KEY_MAX) {
        PyErr_SetString(PyExc_ValueError, "nativelink object structure too deep");
        return nullptr;
    }
    // The cast to size_t makes negative indexes distinct from item positions. The -1 that
    // from_buffer uses becomes ffffffffffffffff on a 64-bit platform. The length was checked
    // above, so the text fits into key with its NUL.
    size_t at = static_cast<size_t>(std::snprintf(key, sizeof key, "%zx", static_cast<size_t>(index)));
    for (; target->b_base; target = target->b_base)
        at += static_cast<size_t>(std::snprintf(key + at, sizeof key - at, ":%zx",
                                                static_cast<size_t>(target->b_index)));
    return PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(at));
}

int KeepRef(CDataObject *target, Py_ssize_t index, PyObject *keep) noexcept {
    // Takes over the caller's reference at once, so that each return below either releases it or
    // passes it on. Callers must not use keep afterwards unless they hold another reference.
    ext::Ref kept = ext::Ref::steal(keep);
    // None stands for a value that needs nothing kept alive, such as a plain number.
    if (keep == Py_None) return 0;
    CDataObject *root = PyCData_GetContainer(target);
    if (!root) return -1;
    // A root without a dict has room for one object, and the new one takes the place of the old.
    if (!PyDict_CheckExact(root->b_objects)) {
        Py_XSETREF(root->b_objects, kept.release());
        return 0;
    }
    ext::Ref key = ext::Ref::steal(unique_key(target, index));
    if (!key) return -1;
    // The dict takes its own reference and the local one ends with kept. An entry under the same
    // key is replaced, which is right because the data it belonged to has just been overwritten.
    return PyDict_SetItem(root->b_objects, key.get(), kept.get());
}

// ---- reading and writing elements --------------------------------------------------------------

PyObject *PyCData_item_type(nativelink_state *st, PyObject *type) noexcept {
    StgInfo *info;
    // Walks down nested arrays to the first type that is not an array. For (c_int * 3) * 2 it
    // passes c_int * 3 and ends at c_int; a type that is no array comes back unchanged.
    while (PyObject_TypeCheck(type, st->PyCArrayType_Type) && PyStgInfo_FromType(st, type, &info) > 0 &&
           info->proto)
        type = info->proto;
    return type;
}

bool _nativelink_simple_instance(nativelink_state *st, PyObject *type) noexcept {
    if (!PyType_Check(type) || !PyObject_TypeCheck(type, st->PyCSimpleType_Type)) return false;
    // c_int has _SimpleCData as its direct base and gives false, so its values are turned into
    // plain Python objects. A class derived from c_int gives true, and its elements stay instances
    // of that class.
    return reinterpret_cast<PyTypeObject *>(type)->tp_base != st->Simple_Type;
}

PyObject *PyCData_get(nativelink_state *st, PyObject *type, GETFUNC getfunc, PyObject *src,
                      Py_ssize_t index, Py_ssize_t size, char *adr) noexcept {
    // Reading is tried in this order: the getter passed by the caller, the getter of a plain
    // simple type, and last a new instance that views adr and holds src. Only the last form lets
    // the caller write back through the result.
    if (getfunc) return getfunc(adr, size);
    StgInfo *info;
    if (PyStgInfo_FromType(st, type, &info) > 0 && info->getfunc &&
        !_nativelink_simple_instance(st, type))
        return info->getfunc(adr, size);
    return PyCData_FromBaseObj(st, type, src, index, adr);
}

// Writes value to ptr and returns a new reference to whatever must stay alive for the stored
// bytes, with None for nothing, or null on error. The caller must hand that reference to KeepRef.
static PyObject *_PyCData_set(nativelink_state *st, CDataObject *dst, PyObject *type,
                              SETFUNC setfunc, PyObject *value, Py_ssize_t size,
                              char *ptr) noexcept {
    if (setfunc) return setfunc(ptr, value, size);
    StgInfo *info = nullptr;
    if (CDataObject_Check(st, value)) {
        auto *src = reinterpret_cast<CDataObject *>(value);
        int is_inst = PyObject_IsInstance(value, type);
        if (is_inst < 0) return nullptr;
        // An instance of the right type is copied as raw bytes. memmove is needed because source
        // and target may be the same memory, as in a[0] = a[0]. Pointers among the bytes still
        // need their targets, so the source's kept objects are passed on.
        if (is_inst) {
            std::memmove(ptr, src->b_ptr, static_cast<size_t>(size));
            PyObject *keep = GetKeepedObjects(src);
            if (!keep) return nullptr;
            return Py_NewRef(keep);
        }
        StgInfo *vinfo;
        if (PyObject_TypeCheck(type, st->PyCPointerType_Type) &&
            PyObject_TypeCheck(value, st->PyCArray_Type) &&
            PyStgInfo_FromType(st, type, &info) > 0 && PyStgInfo_FromObject(st, value, &vinfo) > 0 &&
            info->proto == vinfo->proto) {
            // An array assigned to a pointer with the same item type stores the address of the
            // array's data, as in C. The pair keeps both the array and the objects that the array
            // itself keeps.
            std::memcpy(ptr, &src->b_ptr, sizeof(void *));
            PyObject *keep = GetKeepedObjects(src);
            if (!keep) return nullptr;
            return Py_BuildValue("(OO)", keep, value);
        }
        PyErr_Format(PyExc_TypeError, "incompatible types, %s instance instead of %s instance",
                     Py_TYPE(value)->tp_name, reinterpret_cast<PyTypeObject *>(type)->tp_name);
        return nullptr;
    }
    if (PyStgInfo_FromType(st, type, &info) > 0 && info->setfunc)
        return info->setfunc(ptr, value, size);
    // A tuple is read as constructor arguments: (1, 2) assigned to a structure type calls that
    // type with 1 and 2. The recursive call then copies the new instance like one the caller had
    // passed, and ob is released afterwards.
    if (PyTuple_Check(value)) {
        ext::Ref ob = ext::Ref::steal(PyObject_CallObject(type, value));
        if (!ob) {
            // Puts the name of the type in front of the message, so that an error inside nested
            // tuples shows which type refused its values.
            _nativelink_extend_error(PyExc_RuntimeError, "(%s) ",
                                     reinterpret_cast<PyTypeObject *>(type)->tp_name);
            return nullptr;
        }
        return _PyCData_set(st, dst, type, nullptr, ob.get(), size, ptr);
    }
    // None assigned to a pointer type stores a null address, and the None returned tells KeepRef
    // that there is nothing to hold.
    if (value == Py_None && PyObject_TypeCheck(type, st->PyCPointerType_Type)) {
        void *null = nullptr;
        std::memcpy(ptr, &null, sizeof null);
        Py_RETURN_NONE;
    }
    PyErr_Format(PyExc_TypeError, "expected %s instance, got %s",
                 reinterpret_cast<PyTypeObject *>(type)->tp_name, Py_TYPE(value)->tp_name);
    return nullptr;
}

int PyCData_set(nativelink_state *st, PyObject *dst, PyObject *type, SETFUNC setfunc,
                PyObject *value, Py_ssize_t index, Py_ssize_t size, char *ptr) noexcept {
    if (!CDataObject_Check(st, dst)) {
        PyErr_SetString(PyExc_TypeError, "not a ctype instance");
        return -1;
    }
    auto *target = reinterpret_cast<CDataObject *>(dst);
    // The key must fit before anything is stored: a stored pointer whose object cannot be
    // kept would dangle.
    if (_nativelink_check_key_depth(target, index) < 0) return -1;
    PyObject *kept = _PyCData_set(st, target, type, setfunc, value, size, ptr);
    if (!kept) return -1;
    // Hands over the reference in kept; KeepRef releases it on its failure paths too.
    return KeepRef(target, index, kept);
}

// ---- _CData: members, pickling, buffer export ---------------------------------------------------

static PyObject *PyCData_get_b_base(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    return Py_NewRef(self->b_base ? reinterpret_cast<PyObject *>(self->b_base) : Py_None);
}
static PyObject *PyCData_get_b_needsfree(PyObject *op, void *) noexcept {
    return PyLong_FromLong(reinterpret_cast<CDataObject *>(op)->b_needsfree);
}
static PyObject *PyCData_get_objects(PyObject *op, void *) noexcept {
    // Shows only the objects stored on this instance. For a view into another object they are
    // stored on the root, so the result is None here.
    auto *self = reinterpret_cast<CDataObject *>(op);
    return Py_NewRef(self->b_objects ? self->b_objects : Py_None);
}

static int PyCData_NewGetBuffer(PyObject *op, Py_buffer *view, int) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info, *item_info;
    if (PyStgInfo_FromObject(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return -1;
    }
    // The item size is that of the innermost element, while the shape lists the dimensions from
    // the outside in. With a 4-byte int, (c_int * 3) * 2 exports shape {2, 3}, itemsize 4 and 24
    // bytes.
    PyObject *item_type = PyCData_item_type(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (PyStgInfo_FromType(st, item_type, &item_info) <= 0) item_info = info;
    view->buf = self->b_ptr;
    // The reference keeps the instance alive, and through it the class that owns the format and
    // shape arrays lent to the view. Without it the view could outlive all three.
    view->obj = Py_NewRef(op);
    view->len = self->b_size;
    view->readonly = 0;
    view->format = info->format ? info->format : const_cast<char *>("B");
    view->ndim = info->ndim;
    view->shape = info->shape;
    view->itemsize = item_info->size;
    // Null strides say that the elements lie next to each other in C order.
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

/*@signet
class _CData:
    @c_name("PyCData_reduce")
    def __reduce__(self, cls: defining_class, /): ...
@end*/
static PyObject *PyCData_reduce_impl(PyObject *op, PyTypeObject *cls) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    nativelink_state *st = get_module_state_by_class(cls);
    StgInfo *info;
    if (PyStgInfo_FromObject(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    // An address is meaningless in another process or a later run, so types that are pointers or
    // contain them are refused.
    if (info->flags & (STGFLAG_IS_POINTER | STGFLAG_HAS_POINTER)) {
        PyErr_SetString(PyExc_ValueError,
                        "nativelink objects containing pointers cannot be pickled");
        return nullptr;
    }
    ext::Ref dict = ext::Ref::steal(PyObject_GetAttrString(op, "__dict__"));
    if (!dict) return nullptr;
    // Builds (_unpickle, (type, (dict, bytes))). The N codes pass on the references instead of
    // adding new ones, which is why dict is released here. If the bytes object could not be made,
    // its null makes the whole call fail.
    return Py_BuildValue("O(O(NN))", st->_unpickle, Py_TYPE(op), dict.release(),
                         PyBytes_FromStringAndSize(self->b_ptr, self->b_size));
}

/*@signet
class _CData:
    @c_name("PyCData_setstate")
    def __setstate__(self: CDataObject, dict: object(subclass_of="&PyDict_Type"), data: str(accept={str, robuffer}, zeroes=True), /): ...
@end*/
static PyObject *PyCData_setstate_impl(CDataObject *self, PyObject *dict, const char *data,
                                       Py_ssize_t data_length) noexcept {
    Py_ssize_t len = data_length;
    // Longer data is cut to the size of the instance, and shorter data leaves the remaining bytes
    // as they were. The write therefore stays within the buffer.
    if (len > self->b_size) len = self->b_size;
    std::memmove(self->b_ptr, data, static_cast<size_t>(len));
    ext::Ref mydict = ext::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), "__dict__"));
    if (!mydict) return nullptr;
    if (!PyDict_Check(mydict.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__dict__ must be a dictionary, not %.200s",
                     Py_TYPE(self)->tp_name, Py_TYPE(mydict.get())->tp_name);
        return nullptr;
    }
    // Updates the existing attribute dictionary in place, so attributes that the pickled state
    // does not name are kept.
    if (PyDict_Update(mydict.get(), dict) < 0) return nullptr;
    Py_RETURN_NONE;
}

// By default an out parameter yields the instance itself. _SimpleCData defines a method of the
// same name that yields the plain value instead.
static PyObject *PyCData_from_outparam(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(self);
}

static PyGetSetDef pycdata_getset[] = {
    {"_b_base_", PyCData_get_b_base, nullptr, PyDoc_STR("the base object"), nullptr},
    {"_b_needsfree_", PyCData_get_b_needsfree, nullptr,
     PyDoc_STR("whether the object owns the memory or not"), nullptr},
    {"_objects", PyCData_get_objects, nullptr, PyDoc_STR("the objects this instance keeps alive"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef pycdata_methods[] = {
    {"__nativelink_from_outparam__", PyCData_from_outparam, METH_NOARGS, nullptr},
    PyCData_reduce_METHODDEF
    PyCData_setstate_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

// The buffer slot is inherited by the derived C data types, which is how memoryview works on
// structures, arrays and simple values alike.
static PyType_Slot pycdata_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<PyCData_clear>},
    {Py_tp_hash, (void *)PyCData_nohash},
    {Py_tp_traverse, (void *)PyCData_traverse},
    {Py_tp_clear, (void *)PyCData_clear},
    {Py_tp_getset, pycdata_getset},
    {Py_tp_methods, pycdata_methods},
    {Py_bf_getbuffer, (void *)PyCData_NewGetBuffer},
    {Py_tp_doc, (void *)"Common base of the C data types"},
    {0, nullptr}};

// The flag against instantiation applies to this class alone. The bases built on it bring their
// own tp_new, which checks for a storage record.
static PyType_Spec pycdata_spec = {
    .name = "_nativelink._CData",
    .basicsize = sizeof(CDataObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = pycdata_slots,
};

// ---- class methods of every C data type ---------------------------------------------------------

/*@signet
class CType_Type:
    @c_name("CDataType_from_address")
    def from_address(self, cls: defining_class, value, /):
        "C.from_address(integer) -> C instance\n\naccess a C instance at the specified address"
@end*/
static PyObject *CDataType_from_address_impl(PyObject *type, PyTypeObject *cls,
                                             PyObject *value) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "integer expected");
        return nullptr;
    }
    void *buf = PyLong_AsVoidPtr(value);
    // A null pointer is a valid conversion of 0, so the error state is tested and not the pointer.
    if (PyErr_Occurred()) return nullptr;
    return PyCData_AtAddress(st, type, buf);
}

/*@signet
class CType_Type:
    @c_name("CDataType_from_buffer")
    def from_buffer(self, cls: defining_class, obj, offset: Py_ssize_t = 0, /):
        "C.from_buffer(object, offset=0) -> C instance\n\ncreate a C instance from a writeable buffer"
@end*/
static PyObject *CDataType_from_buffer_impl(PyObject *type, PyTypeObject *cls, PyObject *obj,
                                            Py_ssize_t offset) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return nullptr;
    // The memoryview holds the exporter's buffer for as long as it lives, which stops objects such
    // as a bytearray from being resized meanwhile.
    ext::Ref mv = ext::Ref::steal(PyMemoryView_FromObject(obj));
    if (!mv) return nullptr;
    Py_buffer *buffer = PyMemoryView_GET_BUFFER(mv.get());
    if (buffer->readonly) {
        PyErr_SetString(PyExc_TypeError, "underlying buffer is not writable");
        return nullptr;
    }
    // An instance is one run of bytes from its address on, so a buffer with gaps or in another
    // order cannot back it.
    if (!PyBuffer_IsContiguous(buffer, 'C')) {
        PyErr_SetString(PyExc_TypeError, "underlying buffer is not C contiguous");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset cannot be negative");
        return nullptr;
    }
    // The subtraction cannot overflow because offset is known not to be negative. With 8 bytes and
    // offset 6 there are 2 bytes left, so a 4-byte type is refused.
    if (info->size > buffer->len - offset) {
        PyErr_Format(PyExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)",
                     buffer->len, info->size + offset);
        return nullptr;
    }
    if (PySys_Audit("nativelink.cdata/buffer", "nnn", reinterpret_cast<Py_ssize_t>(buffer->buf),
                    buffer->len, offset) < 0)
        return nullptr;
    ext::Ref result = ext::Ref::steal(
        PyCData_AtAddress(st, type, static_cast<char *>(buffer->buf) + offset));
    if (!result) return nullptr;
    // Hands the memoryview to the new instance under index -1, which does not collide with an
    // item's key. The instance points into the exporter's memory, so the view must live at least
    // as long.
    if (KeepRef(reinterpret_cast<CDataObject *>(result.get()), -1, mv.release()) < 0)
        return nullptr;
    return result.release();
}

/*@signet
class CType_Type:
    @c_name("CDataType_from_buffer_copy")
    def from_buffer_copy(self, cls: defining_class, buffer: Py_buffer, offset: Py_ssize_t = 0, /):
        "C.from_buffer_copy(object, offset=0) -> C instance\n\ncreate a C instance from a readable buffer"
@end*/
static PyObject *CDataType_from_buffer_copy_impl(PyObject *type, PyTypeObject *cls,
                                                 Py_buffer *buffer, Py_ssize_t offset) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return nullptr;
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset cannot be negative");
        return nullptr;
    }
    // The same size rule as in from_buffer, checked before memory is allocated, so the copy below
    // stays within the source.
    if (info->size > buffer->len - offset) {
        PyErr_Format(PyExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)",
                     buffer->len, info->size + offset);
        return nullptr;
    }
    if (PySys_Audit("nativelink.cdata/buffer", "nnn", reinterpret_cast<Py_ssize_t>(buffer->buf),
                    buffer->len, offset) < 0)
        return nullptr;
    // The new instance owns its memory. The source may therefore be read-only, and it is not kept
    // alive after the copy.
    PyObject *result = generic_pycdata_new(st, reinterpret_cast<PyTypeObject *>(type), nullptr,
                                           nullptr);
    if (!result) return nullptr;
    std::memcpy(reinterpret_cast<CDataObject *>(result)->b_ptr,
                static_cast<char *>(buffer->buf) + offset, static_cast<size_t>(info->size));
    return result;
}

// Looks `name` up in the library object `dll` (through its `_handle`) after the audit event.
// A missing symbol raises `error` with the loader's text, else `missing` formatted with the name.
static void *dll_symbol(PyObject *dll, const char *name, PyObject *error,
                        const char *missing) noexcept {
    // The event is raised before the handle is even read, so a hook can stop the lookup.
    if (PySys_Audit("nativelink.dlsym", "Os", dll, name) < 0) return nullptr;
    ext::Ref obj = ext::Ref::steal(PyObject_GetAttrString(dll, "_handle"));
    if (!obj) return nullptr;
    if (!PyLong_Check(obj.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = PyLong_AsVoidPtr(obj.get());
    if (PyErr_Occurred()) {
        // Replaces the conversion error with one that names the attribute, since the caller passed
        // a library object and not a number.
        PyErr_SetString(PyExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    // Discards an older loader error, so the text read after dlsym belongs to this lookup.
    dlerror();
    void *address = dlsym(handle, name);
    if (!address) {
        // dlsym can also return null for a symbol whose value is null, and then there is no loader
        // text. That case gets the caller's own message with the symbol name.
        if (const char *err = dlerror()) {
            ext::Ref text = ext::Ref::steal(PyUnicode_DecodeLocale(err, "surrogateescape"));
            if (text) PyErr_SetObject(error, text.get());
        } else {
            PyErr_Format(error, missing, name);
        }
        return nullptr;
    }
    return address;
}

/*@signet
class CType_Type:
    @c_name("CDataType_in_dll")
    def in_dll(self, cls: defining_class, dll, name: str, /):
        "C.in_dll(dll, name) -> C instance\n\naccess a C instance in a dll"
@end*/
static PyObject *CDataType_in_dll_impl(PyObject *type, PyTypeObject *cls, PyObject *dll,
                                       const char *name) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    void *address = dll_symbol(dll, name, PyExc_ValueError, "symbol '%s' not found");
    if (!address) return nullptr;
    // The instance views the variable inside the library directly. Nothing here holds the library,
    // so the caller has to keep it loaded.
    return PyCData_AtAddress(st, type, address);
}

// ---- argument converters ---------------------------------------------------------------------

static PyCArgObject *new_carg(nativelink_state *st, char tag, ffi_type *type) noexcept {
    // Makes the record that describes one argument of a foreign call. The caller fills in the
    // value and sets obj to whatever must outlive the call. The ffi type is borrowed, so it must
    // be static or belong to a class that obj keeps alive.
    PyCArgObject *p = PyCArgObject_new(st);
    if (!p) return nullptr;
    p->tag = tag;
    p->pffi_type = type;
    return p;
}

// Converts `value._as_parameter_` by `convert` under the recursion guard.  Returns 1 with
// *result set, 0 when there is no such attribute, -1 on error.
template <typename F>
static int convert_as_parameter(PyObject *value, PyObject **result, F convert) noexcept {
    PyObject *as_parameter;
    if (PyObject_GetOptionalAttrString(value, "_as_parameter_", &as_parameter) < 0) return -1;
    if (!as_parameter) return 0;
    // Holds the attribute's value during the conversion, since a property may return an object
    // that nobody else refers to.
    ext::Ref holder = ext::Ref::steal(as_parameter);
    // An object whose _as_parameter_ leads back to itself would recurse without end; the guard
    // turns this into a RecursionError. The matching leave call below must run whether or not the
    // conversion worked.
    if (Py_EnterRecursiveCall(" while processing _as_parameter_")) return -1;
    *result = convert(as_parameter);
    Py_LeaveRecursiveCall();
    return *result ? 1 : -1;
}

// Tries an instance of the type first, then a ready argument record, then the _as_parameter_
// attribute. Values that already fit are returned as a new reference to themselves, not converted.
static PyObject *cdatatype_from_param(nativelink_state *st, PyObject *type,
                                      PyObject *value) noexcept {
    int res = PyObject_IsInstance(value, type);
    if (res < 0) return nullptr;
    if (res) return Py_NewRef(value);
    if (PyCArg_CheckExact(st, value)) {
        auto *p = reinterpret_cast<PyCArgObject *>(value);
        StgInfo *info;
        // A record that refers to an object is accepted where a pointer to that object's type is
        // expected. For a pointer type to c_int, info->proto is c_int, so a record whose obj is a
        // c_int passes.
        if (PyStgInfo_FromType(st, type, &info) > 0 && info->proto && p->obj) {
            res = PyObject_IsInstance(p->obj, info->proto);
            if (res < 0) return nullptr;
            if (res) return Py_NewRef(value);
        }
        PyErr_Format(PyExc_TypeError, "expected %s instance instead of pointer to %s",
                     reinterpret_cast<PyTypeObject *>(type)->tp_name,
                     p->obj ? Py_TYPE(p->obj)->tp_name : "???");
        return nullptr;
    }
    PyObject *result;
    // The attribute's value goes through the same checks from the start, so it may be an instance,
    // a record or another object with _as_parameter_.
    res = convert_as_parameter(value, &result, [&](PyObject *v) noexcept {
        return cdatatype_from_param(st, type, v);
    });
    if (res > 0) return result;
    if (res < 0) return nullptr;
    PyErr_Format(PyExc_TypeError, "expected %s instance instead of %s",
                 reinterpret_cast<PyTypeObject *>(type)->tp_name, Py_TYPE(value)->tp_name);
    return nullptr;
}

/*@signet
class CType_Type:
    @c_name("CDataType_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *CDataType_from_param_impl(PyObject *type, PyTypeObject *cls,
                                           PyObject *value) noexcept {
    return cdatatype_from_param(get_module_state_by_class(cls), type, value);
}

// For a simple type proto is the _type_ string and not a class, so callers must not ask this for
// pointer or array records. Returns 0 if the text cannot be read.
static char simple_code(StgInfo *info) noexcept {
    const char *code = PyUnicode_AsUTF8(info->proto);
    return code ? code[0] : 0;
}

static PyObject *simple_from_param(nativelink_state *st, PyObject *type, PyObject *value) noexcept {
    int res = PyObject_IsInstance(value, type);
    if (res < 0) return nullptr;
    // An instance of the class passes unchanged. The actual argument record for it is made later
    // through the class's paramfunc.
    if (res) return Py_NewRef(value);
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return nullptr;
    char code[2] = {simple_code(info), 0};
    const fielddesc *fd = _nativelink_get_fielddesc(code);
    if (!fd) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    ext::Ref carg = ext::Ref::steal(reinterpret_cast<PyObject *>(new_carg(st, code[0], fd->pffi_type)));
    if (!carg) return nullptr;
    auto *p = reinterpret_cast<PyCArgObject *>(carg.get());
    // The setter converts straight into the record's value and returns the object that has to stay
    // alive for it, or null with an exception.
    p->obj = fd->setfunc(&p->value, value, 0);
    if (p->obj) return carg.release();
    carg.reset();
    // The direct conversion failed, but _as_parameter_ may still supply a value. The error is set
    // aside because an attribute lookup must not start with an exception pending, and it is raised
    // again if there is no such attribute.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *result;
    res = convert_as_parameter(value, &result, [&](PyObject *v) noexcept {
        return simple_from_param(st, type, v);
    });
    // A successful conversion makes the first error irrelevant. If _as_parameter_ exists but
    // cannot be converted, its own error is the one that the caller sees.
    if (res > 0) {
        Py_XDECREF(exc);
        return result;
    }
    if (res < 0) {
        Py_XDECREF(exc);
        return nullptr;
    }
    if (exc) {
        PyErr_SetRaisedException(exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "wrong type");
    }
    return nullptr;
}

/*@signet
class PyCSimpleType:
    @c_name("PyCSimpleType_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *PyCSimpleType_from_param_impl(PyObject *type, PyTypeObject *cls,
                                               PyObject *value) noexcept {
    return simple_from_param(get_module_state_by_class(cls), type, value);
}

// Records for the pointer-like codes of c_void_p, c_char_p and c_wchar_p.
static PyObject *pointer_carg(nativelink_state *st, char tag, PyObject *value) noexcept {
    // The caller picks the tag by the Python type of value: P for int, z for bytes, Z for str. The
    // setter for that code writes the record, and obj holds what the address depends on.
    char code[2] = {tag, 0};
    const fielddesc *fd = _nativelink_get_fielddesc(code);
    ext::Ref carg = ext::Ref::steal(reinterpret_cast<PyObject *>(new_carg(st, tag, &ffi_type_pointer)));
    if (!carg) return nullptr;
    auto *p = reinterpret_cast<PyCArgObject *>(carg.get());
    p->obj = fd->setfunc(&p->value, value, 0);
    if (!p->obj) return nullptr;
    return carg.release();
}

// True when `value` is an array of, or pointer to, items whose setter is `row`'s.
static bool points_to_code(nativelink_state *st, PyObject *value, const char *row) noexcept {
    if (!PyObject_TypeCheck(value, st->PyCArray_Type) && !PyObject_TypeCheck(value, st->PyCPointer_Type))
        return false;
    StgInfo *info, *item;
    if (PyStgInfo_FromObject(st, value, &info) <= 0 || !info->proto) return false;
    if (PyStgInfo_FromType(st, info->proto, &item) <= 0) return false;
    // Setters are compared instead of type codes or classes. A class derived from c_char takes its
    // setter from the same table row, so arrays of it are recognised too.
    return item->setfunc == _nativelink_get_fielddesc(row)->setfunc;
}

static PyObject *c_void_p_convert(nativelink_state *st, PyObject *type, PyObject *value) noexcept {
    // None stays None and is not turned into a record here. The same convention holds for the text
    // pointer and pointer types.
    if (value == Py_None) Py_RETURN_NONE;
    if (PyLong_Check(value)) return pointer_carg(st, 'P', value);
    if (PyBytes_Check(value)) return pointer_carg(st, 'z', value);
    if (PyUnicode_Check(value)) return pointer_carg(st, 'Z', value);
    int res = PyObject_IsInstance(value, type);
    if (res < 0) return nullptr;
    // Arrays and pointers of any item type may be passed as an untyped pointer, as in C. They stay
    // unchanged, and their own paramfunc supplies the address.
    if (res || PyObject_TypeCheck(value, st->PyCArray_Type) ||
        PyObject_TypeCheck(value, st->PyCPointer_Type))
        return Py_NewRef(value);
    if (PyCArg_CheckExact(st, value) && reinterpret_cast<PyCArgObject *>(value)->tag == 'P')
        return Py_NewRef(value);
    if (PyObject_TypeCheck(value, st->PyCFuncPtr_Type)) {
        PyCArgObject *p = new_carg(st, 'P', &ffi_type_pointer);
        if (!p) return nullptr;
        // The instance's buffer contains the function's address, so the address is copied out of
        // b_ptr; passing b_ptr itself would point at the variable and not at the code. obj keeps
        // the instance alive during the call.
        std::memcpy(&p->value.p, reinterpret_cast<CDataObject *>(value)->b_ptr, sizeof(void *));
        p->obj = Py_NewRef(value);
        return reinterpret_cast<PyObject *>(p);
    }
    if (CDataObject_Check(st, value)) {
        StgInfo *info;
        if (PyStgInfo_FromObject(st, value, &info) > 0 && info->proto && PyUnicode_Check(info->proto)) {
            char code = simple_code(info);
            // Instances of the two text pointer types also hold an address in their buffer. It is
            // read out in the same way, and both kinds get the tag Z.
            if (code == 'z' || code == 'Z') {
                PyCArgObject *p = new_carg(st, 'Z', &ffi_type_pointer);
                if (!p) return nullptr;
                std::memcpy(&p->value.p, reinterpret_cast<CDataObject *>(value)->b_ptr, sizeof(void *));
                p->obj = Py_NewRef(value);
                return reinterpret_cast<PyObject *>(p);
            }
        }
    }
    PyObject *result;
    // The attribute's value may again be of any kind accepted above, so the whole conversion
    // starts over with it.
    res = convert_as_parameter(value, &result, [&](PyObject *v) noexcept {
        return c_void_p_convert(st, type, v);
    });
    if (res > 0) return result;
    if (res < 0) return nullptr;
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as nativelink.c_void_p",
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

static PyObject *c_text_p_convert(nativelink_state *st, PyObject *type, PyObject *value,
                                     bool wide) noexcept {
    // Serves both text pointer types. wide selects str, tag Z and row u; otherwise bytes, tag z
    // and row c apply. A str is therefore refused for the narrow type and bytes for the wide one.
    if (value == Py_None) Py_RETURN_NONE;
    if (wide ? PyUnicode_Check(value) : PyBytes_Check(value))
        return pointer_carg(st, wide ? 'Z' : 'z', value);
    int res = PyObject_IsInstance(value, type);
    if (res < 0) return nullptr;
    const char *row = wide ? "u" : "c";
    // Besides instances of the type itself, arrays of and pointers to the matching character type
    // are accepted as they are.
    if (res || points_to_code(st, value, row)) return Py_NewRef(value);
    if (PyCArg_CheckExact(st, value)) {
        PyObject *obj = reinterpret_cast<PyCArgObject *>(value)->obj;
        StgInfo *info;
        // A record that refers to a single character object is accepted as well, since its address
        // is a pointer to that character.
        if (obj && PyStgInfo_FromObject(st, obj, &info) > 0 &&
            info->setfunc == _nativelink_get_fielddesc(row)->setfunc)
            return Py_NewRef(value);
    }
    PyObject *result;
    res = convert_as_parameter(value, &result, [&](PyObject *v) noexcept {
        return c_text_p_convert(st, type, v, wide);
    });
    if (res > 0) return result;
    if (res < 0) return nullptr;
    PyErr_Format(PyExc_TypeError, wide ? "'%.200s' object cannot be interpreted as nativelink.c_wchar_p"
                                       : "'%.200s' object cannot be interpreted as nativelink.c_char_p",
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

/*@signet
class PyCSimpleType:
    @c_name("c_void_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *c_void_p_from_param_impl(PyObject *type, PyTypeObject *cls, PyObject *value) noexcept {
    return c_void_p_convert(get_module_state_by_class(cls), type, value);
}

/*@signet
class PyCSimpleType:
    @c_name("c_char_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *c_char_p_from_param_impl(PyObject *type, PyTypeObject *cls, PyObject *value) noexcept {
    return c_text_p_convert(get_module_state_by_class(cls), type, value, false);
}

/*@signet
class PyCSimpleType:
    @c_name("c_wchar_p_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *c_wchar_p_from_param_impl(PyObject *type, PyTypeObject *cls, PyObject *value) noexcept {
    return c_text_p_convert(get_module_state_by_class(cls), type, value, true);
}

// ---- simple types ----------------------------------------------------------------------------

static const char SIMPLE_TYPE_CHARS[] = "cbBhHiIlLdfuzZqQPXOv?g";

static PyCArgObject *PyCSimpleType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromObject(st, reinterpret_cast<PyObject *>(self), &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    char code[2] = {simple_code(info), 0};
    const fielddesc *fd = _nativelink_get_fielddesc(code);
    if (!fd) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    // The record gets the type's own code and ffi type, so the call passes the value itself and
    // not a pointer to it.
    PyCArgObject *p = new_carg(st, code[0], fd->pffi_type);
    if (!p) return nullptr;
    // The reference keeps objects that the value depends on alive, such as the text behind a char
    // pointer, because the instance holds them in turn.
    p->obj = Py_NewRef(self);
    // A resized instance may hold more than the record's value: copy only what fits.
    size_t n = static_cast<size_t>(self->b_size);
    std::memcpy(&p->value, self->b_ptr, n < sizeof p->value ? n : sizeof p->value);
    return p;
}

static int fill_simple_stginfo(StgInfo *info, const fielddesc *fd, PyObject *proto,
                               bool swapped) noexcept {
    // The copy must not share the table's elements pointer, because the class's dealloc frees
    // whatever is stored there.
    info->ffi_type_pointer = *fd->pffi_type;
    info->ffi_type_pointer.elements = nullptr;
    info->size = static_cast<Py_ssize_t>(fd->pffi_type->size);
    info->align = fd->pffi_type->alignment;
    // Length 0 tells the keep-alive code that an instance holds at most one object, so no dict is
    // made for it.
    info->length = 0;
    info->setfunc = swapped ? fd->setfunc_swapped : fd->setfunc;
    info->getfunc = swapped ? fd->getfunc_swapped : fd->getfunc;
    // Without a paramfunc a byte-swapped class has no way here to turn an instance into a native
    // argument.
    info->paramfunc = swapped ? nullptr : PyCSimpleType_paramfunc;
    info->proto = Py_NewRef(proto);
    return 0;
}

static PyObject *CreateSwappedType(nativelink_state *st, PyTypeObject *meta, PyObject *args,
                                   PyObject *kwds, PyObject *proto, const fielddesc *fd) noexcept {
    // The interned suffix is made once and kept in the module state, where later class definitions
    // find it.
    if (!st->swapped_suffix) {
        st->swapped_suffix = PyUnicode_InternFromString("_be");
        if (!st->swapped_suffix) return nullptr;
    }
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "type() takes 1 or 3 arguments");
        return nullptr;
    }
    ext::Ref name = ext::Ref::steal(PyUnicode_Concat(PyTuple_GET_ITEM(args, 0), st->swapped_suffix));
    if (!name) return nullptr;
    ext::Ref newargs = ext::Ref::steal(PyTuple_New(PyTuple_GET_SIZE(args)));
    if (!newargs) return nullptr;
    PyTuple_SET_ITEM(newargs.get(), 0, name.release());
    // The sibling shares the bases and the namespace of the native class; only the name in slot 0
    // differs. PyTuple_SET_ITEM takes over a reference, so each shared item needs a new one.
    for (Py_ssize_t k = 1; k < PyTuple_GET_SIZE(args); ++k)
        PyTuple_SET_ITEM(newargs.get(), k, Py_NewRef(PyTuple_GET_ITEM(args, k)));
    // Calls type's tp_new directly, so the metatype's tp_init does not run for the sibling.
    // Otherwise that init would try to make a sibling of the sibling. The record is filled by hand
    // below for the same reason.
    ext::Ref swapped = ext::Ref::steal(PyType_Type.tp_new(meta, newargs.get(), kwds));
    if (!swapped) return nullptr;
    // The reused namespace carries the native class's __qualname__; the sibling shows its own.
    if (PyObject_SetAttrString(swapped.get(), "__qualname__", PyTuple_GET_ITEM(newargs.get(), 0)) < 0)
        return nullptr;
    StgInfo *info = PyStgInfo_Init(st, reinterpret_cast<PyTypeObject *>(swapped.get()));
    if (!info) return nullptr;
    fill_simple_stginfo(info, fd, proto, true);
    return swapped.release();
}

static PyObject *Simple_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) noexcept;

// The from_param class methods that the init puts into fundamental 'P', 'z' and 'Z' types.
static PyMethodDef pointer_from_param_methods[] = {
    c_void_p_from_param_METHODDEF c_char_p_from_param_METHODDEF c_wchar_p_from_param_METHODDEF{
        nullptr, nullptr, 0, nullptr}};

static int PyCSimpleType_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    // Lets type finish first, then validates _type_, fills the record and adds what only some
    // codes need: a special from_param for pointer codes and a byte-swapped sibling.
    if (PyType_Type.tp_init(self, args, kwds) < 0) return -1;
    nativelink_state *st = get_module_state_by_def(Py_TYPE(self));
    PyObject *proto_raw;
    // Looked up as an attribute and not in the class's own namespace, so a class derived from
    // c_int inherits its code without repeating it.
    if (PyObject_GetOptionalAttrString(self, "_type_", &proto_raw) < 0) return -1;
    if (!proto_raw) {
        PyErr_SetString(PyExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    ext::Ref proto = ext::Ref::steal(proto_raw);
    if (!PyUnicode_Check(proto_raw)) {
        PyErr_SetString(PyExc_TypeError, "class must define a '_type_' string attribute");
        return -1;
    }
    Py_ssize_t len;
    const char *code = PyUnicode_AsUTF8AndSize(proto_raw, &len);
    if (!code) return -1;
    if (len != 1) {
        PyErr_SetString(PyExc_ValueError,
                        "class must define a '_type_' attribute which must be a string of length 1");
        return -1;
    }
    if (!std::strchr(SIMPLE_TYPE_CHARS, code[0])) {
        PyErr_Format(PyExc_AttributeError,
                     "class must define a '_type_' attribute which must be\n"
                     "a single character string containing one of '%s'.",
                     SIMPLE_TYPE_CHARS);
        return -1;
    }
    // The row supplies the ffi type and the setters and getters for this code. A code can be in
    // the list of letters and still have no row, and is then refused.
    const fielddesc *fd = _nativelink_get_fielddesc(code);
    if (!fd) {
        PyErr_Format(PyExc_ValueError, "_type_ '%s' not supported", code);
        return -1;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    StgInfo *info = PyStgInfo_Init(st, type);
    if (!info) return -1;
    fill_simple_stginfo(info, fd, proto_raw, false);
    // The native byte order is taken to be little-endian, so code i is described as <i.
    info->format = _nativelink_alloc_format_string_for_type(code[0], 0);
    if (!info->format) return -1;

    // Only classes directly below _SimpleCData get the special converter. Classes derived from
    // those inherit it through normal attribute lookup.
    if (type->tp_base == st->Simple_Type) {
        PyMethodDef *from_param = nullptr;
        // The indexes follow the order of pointer_from_param_methods: void pointer, char pointer,
        // wide char pointer. Reordering that table without this switch would attach the wrong
        // converter.
        switch (code[0]) {
        case 'z': from_param = &pointer_from_param_methods[1]; break;
        case 'Z': from_param = &pointer_from_param_methods[2]; break;
        case 'P': from_param = &pointer_from_param_methods[0]; break;
        default: break;
        }
        // An object reference is an address too, so code O counts as a pointer here although it
        // has no special converter. The flag is what makes pickling refuse such instances.
        if (from_param || code[0] == 'O') info->flags |= STGFLAG_IS_POINTER;
        if (from_param) {
            ext::Ref meth = ext::Ref::steal(PyDescr_NewClassMethod(type, from_param));
            if (!meth) return -1;
            // The descriptor goes directly into the class dictionary, so cached lookups of
            // from_param must be invalidated right after.
            if (PyDict_SetItemString(type->tp_dict, "from_param", meth.get()) < 0) return -1;
            PyType_Modified(type);
        }
    }

    // Only classes made by exactly this metatype, and only codes with both a swapped setter and a
    // swapped getter, receive a sibling. Single-byte codes have nothing to swap.
    if (Py_TYPE(self) == st->PyCSimpleType_Type && fd->setfunc_swapped && fd->getfunc_swapped) {
        ext::Ref swapped = ext::Ref::steal(
            CreateSwappedType(st, Py_TYPE(self), args, kwds, proto_raw, fd));
        if (!swapped) return -1;
        StgInfo *sw_info;
        PyStgInfo_FromType(st, swapped.get(), &sw_info);
        // Both classes get both names, so that either one leads to the other: __ctype_le__ is the
        // native class and __ctype_be__ the sibling.
        PyObject_SetAttrString(self, "__ctype_be__", swapped.get());
        PyObject_SetAttrString(self, "__ctype_le__", self);
        PyObject_SetAttrString(swapped.get(), "__ctype_le__", self);
        PyObject_SetAttrString(swapped.get(), "__ctype_be__", swapped.get());
        // Skips the byte order mark of the native format and puts the other in front: <i becomes
        // >i.
        sw_info->format = _nativelink_alloc_format_string(">", info->format + 1);
    }
    // With this set, calling the class takes the short path in Simple_vectorcall and no argument
    // tuple is built for the usual call.
    type->tp_vectorcall = Simple_vectorcall;
    // The attribute assignments and the sibling's format are not checked one by one; an exception
    // left by them is picked up here.
    return PyErr_Occurred() ? -1 : 0;
}

// The storage information of a simple instance, on the hot path without the state: every
// instance's metatype derives from PyCSimpleType, and an instance exists only when its type's
// record was initialized (creation refuses abstract classes).
static inline StgInfo *simple_info(PyObject *op) noexcept {
    return _PyStgInfo_FromType_NoState(reinterpret_cast<PyObject *>(Py_TYPE(op)));
}

static int Simple_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    StgInfo *info = simple_info(op);
    // Checked before the write, because the new value may be an address whose object has to be
    // stored afterwards. Once the bytes are written there is no way back.
    if (_nativelink_check_key_depth(self, 0) < 0) return -1;
    PyObject *result = info->setfunc(self->b_ptr, value, info->size);
    if (!result) return -1;
    // Index 0 stands for the value as a whole. For an instance without a base, the object replaces
    // the one that the previous value needed.
    return KeepRef(self, 0, result);
}

static PyObject *Simple_get_value(PyObject *op, void *) noexcept {
    // The type's size, not b_size: a resized buffer of 64 KiB or more would read as a bit-field
    // size word.
    StgInfo *info = simple_info(op);
    return info->getfunc(reinterpret_cast<CDataObject *>(op)->b_ptr, info->size);
}

/*@signet
class _SimpleCData:
    @c_name("Simple_init")
    def __init__(self: CDataObject, value: object = NULL, /, **kwargs): ...
@end*/
static int Simple_init_impl(CDataObject *self, PyObject *value, PyObject *) noexcept {
    // Without an argument the memory keeps the zeros it was allocated with.
    if (!value) return 0;
    return Simple_set_value(reinterpret_cast<PyObject *>(self), value, nullptr);
}

// Construction without an argument tuple.  Classes whose __new__ or __init__ Python code
// replaced, keyword arguments and more than one argument take the generic type call.
static PyObject *Simple_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) noexcept {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The short path is valid only while creation and initialisation are the built-in ones. A
    // subclass that overrides __init__ has a different tp_init and falls through, so its method
    // still runs.
    if (type->tp_new == GenericPyCData_new && type->tp_init == Simple_init && nargs <= 1 &&
        (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        ext::Ref obj = ext::Ref::steal(GenericPyCData_new(type, nullptr, nullptr));
        if (!obj) return nullptr;
        if (nargs == 1 && Simple_set_value(obj.get(), args[0], nullptr) < 0) return nullptr;
        return obj.release();
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    ext::Ref tuple = ext::Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t k = 0; k < nargs; ++k) PyTuple_SET_ITEM(tuple.get(), k, Py_NewRef(args[k]));
    ext::Ref kwargs;
    if (nkw) {
        kwargs = ext::Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        // The values of keyword arguments follow the positional ones in args, so keyword k is
        // found at nargs + k.
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return nullptr;
    }
    // Calls type's tp_call directly. A normal call of the class would be led back into this
    // function through tp_vectorcall and not come to an end.
    return PyType_Type.tp_call(callable, tuple.get(), kwargs.get());
}

static PyObject *Simple_repr(PyObject *op) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    // For a direct subclass of _SimpleCData the value is shown, for example c_int(5). Classes
    // further down get the generic form with the address, since their instances are not treated as
    // plain values.
    if (reinterpret_cast<PyTypeObject *>(Py_TYPE(op))->tp_base != st->Simple_Type)
        return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(op)->tp_name, op);
    ext::Ref value = ext::Ref::steal(Simple_get_value(op, nullptr));
    if (!value) return nullptr;
    return PyUnicode_FromFormat("%s(%R)", Py_TYPE(op)->tp_name, value.get());
}

static int Simple_bool(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    // Tests raw bytes and not the number: an instance is false only if each byte is zero. A double
    // of -0.0 has its sign bit set and therefore counts as true.
    for (Py_ssize_t k = 0; k < self->b_size; ++k)
        if (self->b_ptr[k]) return 1;
    return 0;
}

/*@signet
class _SimpleCData:
    @c_name("Simple_from_outparm")
    def __nativelink_from_outparam__(self, cls: defining_class, /): ...
@end*/
static PyObject *Simple_from_outparm_impl(PyObject *op, PyTypeObject *cls) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    // An out parameter of a plain simple type yields its Python value. An instance of a derived
    // class is returned itself, so that the derived class is not lost.
    if (_nativelink_simple_instance(st, reinterpret_cast<PyObject *>(Py_TYPE(op))))
        return Py_NewRef(op);
    return Simple_get_value(op, nullptr);
}

// ---- pointer types and instances -------------------------------------------------------------------

static PyCArgObject *PyCPointerType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    PyCArgObject *p = new_carg(st, 'P', &ffi_type_pointer);
    if (!p) return nullptr;
    // The argument is the address stored in the pointer, not the address of the pointer's own
    // buffer. An array's paramfunc does the opposite.
    std::memcpy(&p->value.p, self->b_ptr, sizeof(void *));
    p->obj = Py_NewRef(self);
    return p;
}

// Accepts only classes with a filled record, because element access needs the item size. The new
// class is stored before the old reference is dropped.
static int PyCPointerType_SetProto(nativelink_state *st, StgInfo *info, PyObject *proto) noexcept {
    if (!PyType_Check(proto)) {
        PyErr_SetString(PyExc_TypeError, "_type_ must be a type");
        return -1;
    }
    StgInfo *pinfo;
    if (PyStgInfo_FromType(st, proto, &pinfo) <= 0) {
        PyErr_SetString(PyExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    Py_XSETREF(info->proto, Py_NewRef(proto));
    return 0;
}

static int PyCPointerType_init(PyObject *self, PyObject *args, PyObject *) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(self));
    // The arguments are those of a class statement: name, bases and namespace. The init reads
    // _type_ from the namespace, so only a type named in the class itself is used, not an
    // inherited one.
    PyObject *typedict = PyTuple_GetItem(args, 2);   // borrowed; IndexError when missing
    if (!typedict) return -1;
    StgInfo *info = PyStgInfo_Init(st, reinterpret_cast<PyTypeObject *>(self));
    if (!info) return -1;
    info->size = sizeof(void *);
    info->align = _nativelink_get_fielddesc("P")->pffi_type->alignment;
    // Length 1 gives an unattached pointer a dict for its kept objects. Pointer_set_contents needs
    // this, since it stores two entries.
    info->length = 1;
    info->ffi_type_pointer = ffi_type_pointer;
    info->paramfunc = PyCPointerType_paramfunc;
    info->flags |= STGFLAG_IS_POINTER;
    if (!PyDict_Check(typedict)) return 0;
    PyObject *proto;
    if (PyDict_GetItemStringRef(typedict, "_type_", &proto) < 0) return -1;
    // A pointer class without _type_ is allowed and stays incomplete: proto is null, and
    // Pointer_new refuses instances until set_type supplies the item type.
    if (!proto) return 0;
    ext::Ref held = ext::Ref::steal(proto);
    if (PyCPointerType_SetProto(st, info, proto) < 0) return -1;
    StgInfo *iteminfo;
    PyStgInfo_FromType(st, proto, &iteminfo);
    const char *current = iteminfo->format ? iteminfo->format : "B";
    // An array as item type contributes its shape. With item format <i, a pointer to a 3-element
    // array is described as &(3)<i and a pointer to a single int as &<i.
    info->format = iteminfo->shape
                       ? _nativelink_alloc_format_string_with_shape(iteminfo->ndim, iteminfo->shape,
                                                                    "&", current)
                       : _nativelink_alloc_format_string("&", current);
    return info->format ? 0 : -1;
}

/*@signet
class PyCPointerType:
    @c_name("PyCPointerType_set_type")
    def set_type(self, cls: defining_class, type, /): ...
@end*/
static PyObject *PyCPointerType_set_type_impl(PyObject *self, PyTypeObject *cls,
                                              PyObject *type) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    StgInfo *info = stginfo_or_abstract(st, self);
    if (!info) return nullptr;
    // The record is changed before the Python attribute, so a class that is not suitable is
    // refused and _type_ keeps its value.
    if (PyCPointerType_SetProto(st, info, type) < 0) return nullptr;
    if (PyObject_SetAttrString(self, "_type_", type) < 0) return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class PyCPointerType:
    @c_name("PyCPointerType_from_param")
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *PyCPointerType_from_param_impl(PyObject *type, PyTypeObject *cls,
                                                PyObject *value) noexcept {
    nativelink_state *st = get_module_state_by_class(cls);
    if (value == Py_None) Py_RETURN_NONE;
    StgInfo *typeinfo = stginfo_or_abstract(st, type);
    if (!typeinfo) return nullptr;
    if (typeinfo->proto) {
        // An instance of the item type may be passed where a pointer to it is expected; it is
        // wrapped in a by-reference record. The new reference goes to _byref.
        int res = PyObject_IsInstance(value, typeinfo->proto);
        if (res < 0) return nullptr;
        if (res) return reinterpret_cast<PyObject *>(_byref(st, Py_NewRef(value)));
    }
    if (PyObject_TypeCheck(value, st->PyCPointer_Type) || PyObject_TypeCheck(value, st->PyCArray_Type)) {
        StgInfo *vinfo;
        if (PyStgInfo_FromObject(st, value, &vinfo) > 0 && vinfo->proto && typeinfo->proto &&
            PyType_Check(vinfo->proto) && PyType_Check(typeinfo->proto)) {
            // An array or pointer is accepted unchanged if its items are of the same class or a
            // subclass. An array of c_int therefore fits a parameter declared as pointer to c_int.
            int res = PyObject_IsSubclass(vinfo->proto, typeinfo->proto);
            if (res < 0) return nullptr;
            if (res) return Py_NewRef(value);
        }
    }
    return cdatatype_from_param(st, type, value);
}

static void *pointer_address(PyObject *op) noexcept {
    void *address;
    // Copies the address out byte by byte, because b_ptr may have any alignment, for example after
    // from_buffer with an odd offset.
    std::memcpy(&address, reinterpret_cast<CDataObject *>(op)->b_ptr, sizeof address);
    return address;
}

// The element at address + index * size, in wrapping pointer-width arithmetic.
static char *element_address(void *base, Py_ssize_t index, Py_ssize_t size) noexcept {
    // Unsigned arithmetic wraps without undefined behaviour, which makes negative indexes work:
    // base 0x1000, index -1 and size 4 give 0xffc.
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(base) +
                                    static_cast<uintptr_t>(index) * static_cast<uintptr_t>(size));
}

static PyObject *Pointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(type));
    StgInfo *info;
    // An incomplete pointer class has a filled record but no item type, so both conditions are
    // tested. Later element access relies on proto being set.
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type), &info) <= 0 || !info->proto) {
        PyErr_SetString(PyExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return generic_pycdata_new(st, type, args, kwds);
}

static int Pointer_set_contents(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return -1;
    if (!CDataObject_Check(st, value)) {
        int res = PyObject_IsInstance(value, info->proto);
        if (res < 0) return -1;
        if (!res) {
            PyErr_Format(PyExc_TypeError, "expected %s instead of %s",
                         reinterpret_cast<PyTypeObject *>(info->proto)->tp_name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    auto *dst = reinterpret_cast<CDataObject *>(value);
    // One check is enough for both entries below: the indexes 0 and 1 take one hexadecimal digit
    // each, so their keys have equal length.
    if (_nativelink_check_key_depth(self, 1) < 0) return -1;
    // Stores the address of the value's data and not a copy, so changes made through the pointer
    // show in the value.
    std::memcpy(self->b_ptr, &dst->b_ptr, sizeof(void *));
    // Entry 1 holds the object pointed to, and entry 0 holds what that object itself keeps alive.
    // Without them the stored address could outlive its memory.
    if (KeepRef(self, 1, Py_NewRef(value)) < 0) return -1;
    PyObject *keep = GetKeepedObjects(dst);
    if (!keep) return -1;
    return KeepRef(self, 0, Py_NewRef(keep));
}

static PyObject *Pointer_get_contents(PyObject *op, void *) noexcept {
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    // Each read makes a new instance that views the target and has this pointer as its base. The
    // pointer, and with it the kept target, stays alive while the view is in use.
    return PyCData_FromBaseObj(st, info->proto, op, 0, static_cast<char *>(address));
}

/*@signet
class POINTER:
    @c_name("Pointer_init")
    def __init__(self, value: object = NULL, /, **kwargs): ...
@end*/
static int Pointer_init_impl(PyObject *self, PyObject *value, PyObject *) noexcept {
    if (!value) return 0;
    return Pointer_set_contents(self, value, nullptr);
}

// A pointer knows no length, so the index is not limited in either direction, as in C. Only a null
// address is caught.
static PyObject *Pointer_item(PyObject *op, Py_ssize_t index) noexcept {
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return nullptr;
    Py_ssize_t size = iteminfo->size;
    // The pointer is passed as base and the index as position, so an element that is a structure
    // or array leads back to this object when something inside it must be kept alive.
    return PyCData_get(st, info->proto, nullptr, op, index, size,
                       element_address(address, index, size));
}

static int Pointer_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return -1;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return -1;
    Py_ssize_t size = iteminfo->size;
    // The index becomes part of the keep-alive key, so elements 0 and 1 hold their objects
    // separately and a new value replaces only its own entry.
    return PyCData_set(st, op, info->proto, nullptr, value, index, size,
                       element_address(address, index, size));
}

// Gathers `len` elements of `width` bytes from `start` by `step` into a contiguous buffer.
static bool gather(ext::Buffer<char> &out, const char *base, Py_ssize_t start, Py_ssize_t step,
                   Py_ssize_t len, size_t width) noexcept {
    // Compares by division, because len * width itself could overflow. The limit is the largest
    // size that Python objects can have.
    if (static_cast<size_t>(len) > static_cast<size_t>(PY_SSIZE_T_MAX) / width) {
        PyErr_NoMemory();
        return false;
    }
    if (!out.resize(static_cast<size_t>(len) * width)) return false;
    // Elements are picked in slice order, so a negative step yields the text reversed. From
    // abcdef, start 4, step -2 and length 2 give ec.
    for (Py_ssize_t k = 0; k < len; ++k)
        std::memcpy(out.data() + static_cast<size_t>(k) * width,
                    element_address(const_cast<char *>(base), start + k * step,
                                    static_cast<Py_ssize_t>(width)),
                    width);
    return true;
}

// A bytes or str of the selected characters, or NULL with *handled false for other types.
static PyObject *text_slice(const fielddesc *c_row, const fielddesc *u_row, GETFUNC getfunc,
                            const char *base, Py_ssize_t start, Py_ssize_t step, Py_ssize_t len,
                            bool *handled) noexcept {
    *handled = true;
    // The item type is recognised by its getter, so classes derived from the character types count
    // as well, since they take their getter from the same row.
    if (getfunc == c_row->getfunc) {
        if (len <= 0) return PyBytes_FromStringAndSize(nullptr, 0);
        // Neighbouring bytes can be copied in one go. The shortcut is limited to one-byte
        // characters, where start is also the byte offset.
        if (step == 1) return PyBytes_FromStringAndSize(base + start, len);
        ext::Buffer<char> tmp;
        if (!gather(tmp, base, start, step, len, 1)) return nullptr;
        return PyBytes_FromStringAndSize(tmp.data(), len);
    }
    if (getfunc == u_row->getfunc) {
        if (len <= 0) return PyUnicode_New(0, 0);
        ext::Buffer<char> tmp;
        if (!gather(tmp, base, start, step, len, sizeof(wchar_t))) return nullptr;
        return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t *>(tmp.data()), len);
    }
    *handled = false;
    return nullptr;
}

static PyObject *Pointer_subscript(PyObject *op, PyObject *item) noexcept {
    // An index goes straight to Pointer_item, including a negative one, which addresses memory
    // before the pointer and does not count from an end.
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        return Pointer_item(op, i);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    auto *slice = reinterpret_cast<PySliceObject *>(item);
    Py_ssize_t start, stop, step = 1;
    // The slice is taken apart by hand, because the usual helpers need a length to fill in missing
    // bounds or clip them, and a pointer has none.
    if (slice->step != Py_None) {
        step = PyNumber_AsSsize_t(slice->step, PyExc_ValueError);
        if (step == -1 && PyErr_Occurred()) return nullptr;
        if (step == 0) {
            PyErr_SetString(PyExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
    }
    if (slice->start == Py_None) {
        // With a negative step a missing start would mean the last element, which is unknown here.
        // With a positive step it simply means 0.
        if (step < 0) {
            PyErr_SetString(PyExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
        start = 0;
    } else {
        start = PyNumber_AsSsize_t(slice->start, PyExc_ValueError);
        if (start == -1 && PyErr_Occurred()) return nullptr;
    }
    // The end of the memory is unknown, so a missing stop cannot be filled in.
    if (slice->stop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "slice stop is required");
        return nullptr;
    }
    stop = PyNumber_AsSsize_t(slice->stop, PyExc_ValueError);
    if (stop == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t len;
    // Counts the elements by rounding up. Start 0, stop 5, step 2 give (5 - 0 - 1) / 2 + 1 = 3,
    // the elements 0, 2 and 4. Start 5, stop 0, step -2 give (0 - 5 + 1) / -2 + 1 = 3, the
    // elements 5, 3 and 1. A range that runs against the step is empty.
    if ((step > 0 && start >= stop) || (step < 0 && start <= stop))
        len = 0;
    else if (step > 0)
        len = (stop - start - 1) / step + 1;
    else
        len = (stop - start + 1) / step + 1;

    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return nullptr;
    bool handled;
    auto *base = static_cast<const char *>(pointer_address(op));
    PyObject *text = text_slice(_nativelink_get_fielddesc("c"), _nativelink_get_fielddesc("u"),
                                iteminfo->getfunc, base, start, step, len, &handled);
    // Character items end here with one bytes or str object, or with null and an exception. Other
    // types continue with a list.
    if (handled) return text;
    ext::Ref list = ext::Ref::steal(PyList_New(len));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        PyObject *v = Pointer_item(op, cur);
        if (!v) return nullptr;
        // The list takes over the reference to v. If an element fails, the list is released with
        // its remaining slots still null, which its dealloc allows.
        PyList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

static int Pointer_bool(PyObject *op) noexcept { return pointer_address(op) != nullptr; }

// ---- array types and instances ----------------------------------------------------------------------

static PyCArgObject *PyCArrayType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    PyCArgObject *p = new_carg(st, 'P', &ffi_type_pointer);
    if (!p) return nullptr;
    // An array is passed as the address of its first element, as in C, so the callee works on the
    // array's own memory. obj keeps that memory valid.
    p->value.p = self->b_ptr;
    p->obj = Py_NewRef(self);
    return p;
}

// Returns the whole buffer including NUL bytes, whereas value stops at the first one.
static PyObject *CharArray_get_raw(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    return PyBytes_FromStringAndSize(self->b_ptr, self->b_size);
}
static int CharArray_set_raw(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    ext::BufferView view(value, PyBUF_SIMPLE);
    if (!view) return -1;
    // Shorter data is allowed and leaves the rest of the buffer alone. No NUL is added, unlike in
    // the setter of value.
    if (view.size() > self->b_size) {
        PyErr_SetString(PyExc_ValueError, "byte string too long");
        return -1;
    }
    // The source view may lie in this same array, so the copy must allow for overlap.
    std::memmove(self->b_ptr, view.data(), static_cast<size_t>(view.size()));
    return 0;
}
static PyObject *CharArray_get_value(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    // The text ends at the first NUL or, if there is none, at the end of the buffer. A 4-byte
    // array holding a, b, 0, c reads as ab, and a full one reads as 4 characters.
    const void *nul = std::memchr(self->b_ptr, 0, static_cast<size_t>(self->b_size));
    Py_ssize_t len = nul ? static_cast<const char *>(nul) - self->b_ptr : self->b_size;
    return PyBytes_FromStringAndSize(self->b_ptr, len);
}
static int CharArray_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "bytes expected instead of %s instance", Py_TYPE(value)->tp_name);
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size > self->b_size) {
        PyErr_SetString(PyExc_ValueError, "byte string too long");
        return -1;
    }
    std::memcpy(self->b_ptr, PyBytes_AS_STRING(value), static_cast<size_t>(size));
    // The closing NUL is written only if there is room. In a 4-byte array, ab writes three bytes
    // and leaves the fourth alone, while abcd fills the array without a NUL.
    if (size < self->b_size) self->b_ptr[size] = 0;
    return 0;
}
static PyObject *WCharArray_get_value(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t cap = self->b_size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    ext::Buffer<wchar_t> tmp;
    // The characters are copied into a buffer of wchar_t first, because b_ptr may not be aligned
    // for that type. A remainder smaller than one character is ignored.
    if (!tmp.resize(static_cast<size_t>(cap) + 1)) return nullptr;
    std::memcpy(tmp.data(), self->b_ptr, static_cast<size_t>(cap) * sizeof(wchar_t));
    Py_ssize_t len = 0;
    while (len < cap && tmp[static_cast<size_t>(len)]) ++len;
    return PyUnicode_FromWideChar(tmp.data(), len);
}
static int WCharArray_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "unicode string expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t cap = self->b_size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    // Called without a buffer, this returns the number of wide characters needed including the
    // NUL, so needed - 1 is the text alone.
    Py_ssize_t needed = PyUnicode_AsWideChar(value, nullptr, 0);
    if (needed < 0) return -1;
    if (needed - 1 > cap) {
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    ext::Buffer<wchar_t> tmp;
    if (!tmp.resize(static_cast<size_t>(cap) + 1)) return -1;
    if (PyUnicode_AsWideChar(value, tmp.data(), cap) < 0) return -1;
    // With room for 3 characters, ab needs 3 with its NUL and 3 are copied. abc needs 4, so count
    // is capped at 3 and the NUL is left out. abcd was refused above.
    Py_ssize_t count = needed - 1 < cap ? needed : cap;   // the NUL when there is room
    std::memcpy(self->b_ptr, tmp.data(), static_cast<size_t>(count) * sizeof(wchar_t));
    return 0;
}

// These attributes are attached only to array classes with char items; arrays of wide characters
// get value but no raw, and other arrays get neither.
static PyGetSetDef CharArray_getsets[] = {
    {"raw", CharArray_get_raw, CharArray_set_raw, PyDoc_STR("value"), nullptr},
    {"value", CharArray_get_value, CharArray_set_value, PyDoc_STR("string value"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyGetSetDef WCharArray_getsets[] = {
    {"value", WCharArray_get_value, WCharArray_set_value, PyDoc_STR("string value"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Adds the descriptors to one class and not to the Array base, because only character arrays may
// have them. The dictionary is changed directly, so the type's cached lookups are invalidated at
// the end.
static int add_getset(PyTypeObject *type, PyGetSetDef *gsp) noexcept {
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    for (; gsp->name; ++gsp) {
        ext::Ref descr = ext::Ref::steal(PyDescr_NewGetSet(type, gsp));
        if (!descr || PyDict_SetItemString(dict.get(), gsp->name, descr.get()) < 0) return -1;
    }
    PyType_Modified(type);
    return 0;
}

static int PyCArrayType_init(PyObject *self, PyObject *, PyObject *) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(self));
    PyObject *length_attr;
    if (PyObject_GetOptionalAttrString(self, "_length_", &length_attr) < 0) return -1;
    if (!length_attr) {
        PyErr_SetString(PyExc_AttributeError, "class must define a '_length_' attribute");
        return -1;
    }
    ext::Ref held_length = ext::Ref::steal(length_attr);
    if (!PyLong_Check(length_attr)) {
        PyErr_SetString(PyExc_TypeError, "The '_length_' attribute must be an integer");
        return -1;
    }
    // Comparing with False, which equals 0, works for integers of any size. A huge negative number
    // is thus reported as negative and not as too large by the conversion below.
    int sign = PyObject_RichCompareBool(length_attr, Py_False, Py_LT);   // negative?
    if (sign < 0) return -1;
    if (sign) {
        PyErr_SetString(PyExc_ValueError, "The '_length_' attribute must not be negative");
        return -1;
    }
    Py_ssize_t length = PyLong_AsSsize_t(length_attr);
    if (length == -1 && PyErr_Occurred()) {
        // Only an overflow gets the message about the length; other errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, "The '_length_' attribute is too large");
        }
        return -1;
    }
    // Like _length_, this is read as an attribute, so a subclass of an array class finds the
    // values of its base.
    PyObject *type_attr;
    if (PyObject_GetOptionalAttrString(self, "_type_", &type_attr) < 0) return -1;
    if (!type_attr) {
        PyErr_SetString(PyExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    ext::Ref item_type = ext::Ref::steal(type_attr);
    StgInfo *info = PyStgInfo_Init(st, reinterpret_cast<PyTypeObject *>(self));
    if (!info) return -1;
    StgInfo *iteminfo;
    if (PyStgInfo_FromType(st, type_attr, &iteminfo) <= 0) {
        PyErr_SetString(PyExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    // The format describes the item only, since the dimensions are given by the shape. Nested
    // arrays therefore share the format of their innermost item.
    info->format = _nativelink_alloc_format_string(nullptr, iteminfo->format ? iteminfo->format : "B");
    if (!info->format) return -1;
    // The dimensions of the item follow the new one: c_int * 3 has shape {3}, and two of those
    // give ndim 2 and shape {2, 3}.
    info->ndim = iteminfo->ndim + 1;
    info->shape = static_cast<Py_ssize_t *>(PyMem_Malloc(sizeof(Py_ssize_t) * static_cast<size_t>(info->ndim)));
    if (!info->shape) {
        PyErr_NoMemory();
        return -1;
    }
    info->shape[0] = length;
    if (iteminfo->ndim)
        std::memcpy(&info->shape[1], iteminfo->shape, sizeof(Py_ssize_t) * static_cast<size_t>(iteminfo->ndim));
    Py_ssize_t itemsize = iteminfo->size;
    // Division avoids the overflow that the product could cause. An item size of 0, as an empty
    // structure has, must be excluded first; such an array has size 0 at any length.
    if (itemsize != 0 && length > PY_SSIZE_T_MAX / itemsize) {
        PyErr_SetString(PyExc_OverflowError, "array too large");
        return -1;
    }
    // An array of pointers contains addresses, so it inherits the mark that makes pickling refuse
    // it.
    if (iteminfo->flags & (STGFLAG_IS_POINTER | STGFLAG_HAS_POINTER)) info->flags |= STGFLAG_HAS_POINTER;
    info->size = itemsize * length;
    info->align = iteminfo->align;
    info->length = length;
    // The record takes over the reference to the item type. From here on the class keeps its item
    // type alive, which borrowed uses of info->proto depend on.
    info->proto = item_type.release();
    info->paramfunc = PyCArrayType_paramfunc;
    // As a call argument an array is a pointer, hence this ffi type and not one that describes the
    // elements.
    info->ffi_type_pointer = ffi_type_pointer;
    if (iteminfo->getfunc == _nativelink_get_fielddesc("c")->getfunc)
        return add_getset(reinterpret_cast<PyTypeObject *>(self), CharArray_getsets);
    if (iteminfo->getfunc == _nativelink_get_fielddesc("u")->getfunc)
        return add_getset(reinterpret_cast<PyTypeObject *>(self), WCharArray_getsets);
    return 0;
}

static PyObject *PyCArrayType_from_ctype(nativelink_state *st, PyObject *itemtype,
                                         Py_ssize_t length) noexcept {
    // The cache makes repeated expressions such as c_int * 3 yield the same class while it is
    // alive, so instances made in different places remain compatible.
    if (!st->array_cache) {
        st->array_cache = PyDict_New();
        if (!st->array_cache) return nullptr;
    }
    // The key is the pair of item type and length, so classes that only share a name do not
    // collide.
    ext::Ref key = ext::Ref::steal(Py_BuildValue("(On)", itemtype, length));
    if (!key) return nullptr;
    PyObject *result;
    int rc = _PyDict_GetItemProxy(st->array_cache, key.get(), &result);
    if (rc < 0) return nullptr;
    if (rc > 0) return result;
    if (!PyType_Check(itemtype)) {
        PyErr_SetString(PyExc_TypeError, "Expected a type object");
        return nullptr;
    }
    char name[256];
    // The item name is cut at 200 characters, which leaves room for _Array_, the digits and the
    // NUL in 256 bytes. The name is for display and need not be unique.
    std::snprintf(name, sizeof name, "%.200s_Array_%ld",
                  reinterpret_cast<PyTypeObject *>(itemtype)->tp_name, static_cast<long>(length));
    // Calls the metatype like a class statement with Array as the base and a namespace of _length_
    // and _type_, so PyCArrayType_init fills the record.
    ext::Ref type = ext::Ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(st->PyCArrayType_Type), "s(O){s:n,s:O}", name,
        st->PyCArray_Type, "_length_", length, "_type_", itemtype));
    if (!type) return nullptr;
    // The cache holds only a weak proxy. When the last user drops the array class, the entry
    // disappears by itself.
    if (PyDict_SetItemProxy(st, st->array_cache, key.get(), type.get()) < 0) return nullptr;
    return type.release();
}

static PyObject *CType_Type_repeat(PyObject *self, Py_ssize_t length) noexcept {
    // Reached through type * n. A length of 0 is allowed and gives a class of size 0.
    if (length < 0) {
        PyErr_Format(PyExc_ValueError, "Array length must be >= 0, not %zd", length);
        return nullptr;
    }
    return PyCArrayType_from_ctype(get_module_state_by_def(Py_TYPE(self)), self, length);
}

static Py_ssize_t Array_length(PyObject *op) noexcept {
    return reinterpret_cast<CDataObject *>(op)->b_length;
}

static PyObject *Array_item(PyObject *op, Py_ssize_t index) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    // The index must already be adjusted: negative values are refused here, and Array_subscript
    // adds the length before it calls.
    if (index < 0 || index >= self->b_length) {
        PyErr_SetString(PyExc_IndexError, "invalid index");
        return nullptr;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    // The short lookup without the state is enough because an instance exists only for a class
    // with a filled record.
    StgInfo *info = _PyStgInfo_FromType_NoState(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // Cannot divide by zero, since a valid index requires a length above 0. Three items in 12
    // bytes give 4 bytes each.
    Py_ssize_t size = info->size / info->length;
    return PyCData_get(st, info->proto, info->getfunc, op, index, size,
                       self->b_ptr + index * size);
}

static int Array_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    StgInfo *info = _PyStgInfo_FromType_NoState(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // Also stops surplus constructor arguments, since Array_init stores them through this
    // function.
    if (index < 0 || index >= info->length) {
        PyErr_SetString(PyExc_IndexError, "invalid index");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    Py_ssize_t size = info->size / info->length;
    // The index is passed on as part of the key under which the array keeps the objects that its
    // elements need.
    return PyCData_set(st, op, info->proto, info->setfunc, value, index, size,
                       self->b_ptr + index * size);
}

static PyObject *Array_subscript(PyObject *op, PyObject *item) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        // With length 3, index -1 becomes 2. Index -5 becomes -2, which Array_item refuses with an
        // IndexError.
        if (i < 0) i += self->b_length;
        return Array_item(op, i);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "indices must be integers");
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
    // Clips the bounds to the array and returns the number of elements, so positions computed from
    // start and step are valid without another check.
    Py_ssize_t len = PySlice_AdjustIndices(self->b_length, &start, &stop, step);
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = _PyStgInfo_FromType_NoState(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return nullptr;
    bool handled;
    PyObject *text = text_slice(_nativelink_get_fielddesc("c"), _nativelink_get_fielddesc("u"),
                                iteminfo->getfunc, self->b_ptr, start, step, len, &handled);
    // Character arrays return bytes or str for a slice; for other items a list of values is built.
    if (handled) return text;
    ext::Ref list = ext::Ref::steal(PyList_New(len));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        PyObject *v = Array_item(op, cur);
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

static int Array_ass_subscript(PyObject *op, PyObject *item, PyObject *value) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return -1;
        if (i < 0) i += self->b_length;
        return Array_ass_item(op, i, value);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "indices must be integer");
        return -1;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0) return -1;
    // The same clipping as for reading. The count is compared with the new values, because an
    // array cannot grow or shrink.
    Py_ssize_t len = PySlice_AdjustIndices(self->b_length, &start, &stop, step);
    Py_ssize_t other = PySequence_Size(value);
    // A value without a size gives -1, which differs from any valid count. Its own error is
    // cleared, so both cases raise the same ValueError.
    if (other != len) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Can only assign sequence of same size");
        return -1;
    }
    // Elements are assigned one after another, so if one is refused, those before it keep their
    // new values.
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        ext::Ref v = ext::Ref::steal(PySequence_GetItem(value, k));
        if (!v || Array_ass_item(op, cur, v.get()) < 0) return -1;
    }
    return 0;
}

/*@signet
class Array:
    @c_name("Array_init")
    def __init__(self, *args, **kwargs):
        "The positional arguments fill items 0, 1, ... in order; keywords are ignored."
@end*/
static int Array_init_impl(PyObject *self, PyObject *args, PyObject *) noexcept {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "args not a tuple?");
        return -1;
    }
    // Fewer arguments than items leave the rest zero. More arguments run into the bounds check of
    // Array_ass_item and raise an IndexError.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args); ++k)
        if (Array_ass_item(self, k, PyTuple_GET_ITEM(args, k)) < 0) return -1;
    return 0;
}

/*@signet
class Array:
    @classmethod
    @c_name("Array_class_getitem")
    def __class_getitem__(type, item, /):
        "See PEP 585"
@end*/
static PyObject *Array_class_getitem_impl(PyTypeObject *type, PyObject *item) noexcept {
    return Py_GenericAlias(reinterpret_cast<PyObject *>(type), item);
}

// ---- structures and unions -------------------------------------------------------------------

static PyCArgObject *StructUnionType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromObject(st, reinterpret_cast<PyObject *>(self), &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    ext::Ref keep;
    void *ptr;
    // Records up to the size of a pointer are read from the instance's own memory, and larger ones
    // are copied first. On a 64-bit platform 8 bytes stay in place and 12 bytes are copied.
    if (self->b_size > static_cast<Py_ssize_t>(sizeof(void *))) {
        // The callee gets a copy: it can never change the caller's record.
        ptr = PyMem_Malloc(static_cast<size_t>(self->b_size));
        if (!ptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::memcpy(ptr, self->b_ptr, static_cast<size_t>(self->b_size));
        // The holder owns the copy and frees it when the argument record goes away. Until the
        // holder exists, the copy must be freed by hand, as in the failure branch. Tracking starts
        // only after both fields are set, so the collector sees no half-filled object.
        auto *holder = PyObject_GC_New(StructParamObject, st->StructParam_Type);
        if (!holder) {
            PyMem_Free(ptr);
            return nullptr;
        }
        holder->ptr = ptr;
        holder->keep = Py_NewRef(self);
        PyObject_GC_Track(holder);
        keep = ext::Ref::steal(reinterpret_cast<PyObject *>(holder));
    } else {
        ptr = self->b_ptr;
        keep = ext::Ref::borrow(reinterpret_cast<PyObject *>(self));
    }
    // The ffi type lives in the class's record. It stays valid because the record's obj leads to
    // the instance, directly or through the holder, and the instance to its class.
    PyCArgObject *p = new_carg(st, 'V', &info->ffi_type_pointer);
    if (!p) return nullptr;
    p->value.p = ptr;
    p->size = self->b_size;
    // Passes on the only reference to the holder, so the copied bytes live exactly as long as the
    // argument record needs them.
    p->obj = keep.release();
    return p;
}

static int StructUnionType_init(PyObject *self, PyObject *, PyObject *, int isStruct) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(self));
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    // Only the class's own namespace is searched, so subclasses of an abstract class are not
    // abstract themselves. An abstract class returns without a record and cannot be instantiated.
    int abstract = PyDict_ContainsString(dict.get(), "_abstract_");
    if (abstract < 0) return -1;
    if (abstract) return 0;
    StgInfo *info = PyStgInfo_Init(st, type);
    if (!info) return -1;
    if (!isStruct) info->flags |= STGFLAG_HAS_UNION;
    info->format = _nativelink_alloc_format_string(nullptr, "B");
    if (!info->format) return -1;
    info->paramfunc = StructUnionType_paramfunc;
    PyObject *fields;
    if (PyDict_GetItemStringRef(dict.get(), "_fields_", &fields) < 0) return -1;
    if (fields) {
        ext::Ref held = ext::Ref::steal(fields);
        // Assigns _fields_ again although it is already in the namespace, because only the
        // assignment passes through the metatype's setattro, which computes the layout.
        return PyObject_SetAttrString(self, "_fields_", fields);
    }
    StgInfo *baseinfo;
    // A class without fields of its own takes over the layout of its base. If the base has no
    // record, as with Structure itself, the class stays without members until _fields_ is
    // assigned.
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type->tp_base), &baseinfo) > 0) {
        if (PyCStgInfo_clone(info, baseinfo) < 0) return -1;
        // The flag does not carry over to the new class, which has no instances yet. The base is
        // marked instead, since a change to its layout would no longer match this copy.
        info->flags &= ~STGFLAG_FINAL;
        baseinfo->flags |= STGFLAG_FINAL;
    }
    return 0;
}

static int PyCStructType_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    return StructUnionType_init(self, args, kwds, 1);
}
static int UnionType_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    return StructUnionType_init(self, args, kwds, 0);
}

static int struct_setattro(PyObject *self, PyObject *key, PyObject *value, int isStruct) noexcept {
    // The attribute is stored first and then laid out. Deleting _fields_ or setting another
    // attribute does not touch the layout.
    if (PyType_Type.tp_setattro(self, key, value) < 0) return -1;
    if (value && PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, "_fields_"))
        return PyCStructUnionType_update_stginfo(self, value, isStruct);
    return 0;
}
static int PyCStructType_setattro(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return struct_setattro(self, key, value, 1);
}
static int UnionType_setattro(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return struct_setattro(self, key, value, 0);
}

// Fills the base's members first, then this type's; returns the next index or -1.
static Py_ssize_t _init_pos_args(nativelink_state *st, PyObject *self, PyTypeObject *type,
                                 PyObject *args, PyObject *kwds, Py_ssize_t index) noexcept {
    StgInfo *baseinfo, *info;
    // Recursion goes to the topmost base with a record first, so positional arguments follow the
    // order of the members in memory. With 2 members in the base and 1 here, the base consumes
    // arguments 0 and 1 and returns 2.
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type->tp_base), &baseinfo) > 0) {
        index = _init_pos_args(st, self, type->tp_base, args, kwds, index);
        if (index < 0) return -1;
    }
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    PyObject *fields;
    if (PyDict_GetItemStringRef(dict.get(), "_fields_", &fields) < 0) return -1;
    // A class that adds no fields has nothing of its own to fill, so the count from the base is
    // passed on.
    if (!fields) return index;
    ext::Ref held = ext::Ref::steal(fields);
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type), &info) <= 0) return index;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // info->length includes the base's members, while fields lists only this class's, hence i -
    // index. In the example above, argument 2 belongs to fields[0].
    for (Py_ssize_t i = index; i < info->length && i < nargs; ++i) {
        ext::Ref pair = ext::Ref::steal(PySequence_GetItem(fields, i - index));
        if (!pair) return -1;
        ext::Ref name = ext::Ref::steal(PySequence_GetItem(pair.get(), 0));
        if (!name) return -1;
        if (kwds) {
            // A member given both by position and by name is refused before it is set, so neither
            // value silently wins.
            int dup = PyDict_Contains(kwds, name.get());
            if (dup < 0) return -1;
            if (dup) {
                PyErr_Format(PyExc_TypeError, "duplicate values for field %R", name.get());
                return -1;
            }
        }
        // Goes through normal attribute assignment, so each member's descriptor does the
        // conversion and keeps the needed objects alive.
        if (PyObject_SetAttr(self, name.get(), PyTuple_GET_ITEM(args, i)) < 0) return -1;
    }
    return info->length;
}

// Positional arguments fill the members in declaration order, keywords set members by name.
static int Struct_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "args not a tuple?");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(self)));
    if (PyTuple_GET_SIZE(args)) {
        Py_ssize_t res = _init_pos_args(st, self, Py_TYPE(self), args, kwds, 0);
        if (res < 0) return -1;
        // The result is the total number of members, so a smaller number than the arguments given
        // means that some were not used. By then the others are already stored.
        if (res < PyTuple_GET_SIZE(args)) {
            PyErr_SetString(PyExc_TypeError, "too many initializers");
            return -1;
        }
    }
    if (kwds) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Keywords that name no member are set as ordinary attributes, because each one goes
        // through plain attribute assignment.
        while (PyDict_Next(kwds, &pos, &key, &value))
            if (PyObject_SetAttr(self, key, value) < 0) return -1;
    }
    return 0;
}

// ---- by-value record holder ------------------------------------------------------------------

static int StructParam_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(op));
    return 0;
}
static int StructParam_clear(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<StructParamObject *>(op)->keep);
    return 0;
}
// Frees the copied record here and not in the clear step, so the bytes remain valid until the
// holder itself goes.
static void StructParam_dealloc(PyObject *op) noexcept {
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    StructParam_clear(op);
    PyMem_Free(std::exchange(reinterpret_cast<StructParamObject *>(op)->ptr, nullptr));
    type->tp_free(op);
    Py_DECREF(type);
}

// ---- function pointer types and instances ------------------------------------------------------

static PyCArgObject *PyCFuncPtrType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    PyCArgObject *p = new_carg(st, 'P', &ffi_type_pointer);
    if (!p) return nullptr;
    // A function pointer instance stores the code address in its buffer, and that address is the
    // argument.
    std::memcpy(&p->value.p, self->b_ptr, sizeof(void *));
    p->obj = Py_NewRef(self);
    return p;
}

// The from_param class methods of the items of `argtypes`, as a tuple.
static PyObject *converters_from_argtypes(nativelink_state *st, PyObject *argtypes) noexcept {
    // Accepts any sequence and works on a tuple of it, so the items cannot change during the loop.
    // A failed conversion is reported with a message that names _argtypes_.
    ext::Ref tuple = ext::Ref::steal(PySequence_Tuple(argtypes));
    if (!tuple) {
        PyErr_SetString(PyExc_TypeError, "_argtypes_ must be a sequence of types");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(tuple.get());
    if (n > NATIVELINK_MAX_ARGCOUNT) {
        PyErr_Format(st->PyExc_ArgError, "_argtypes_ has too many arguments (%zi), maximum is %i",
                     n, static_cast<int>(NATIVELINK_MAX_ARGCOUNT));
        return nullptr;
    }
    ext::Ref converters = ext::Ref::steal(PyTuple_New(n));
    if (!converters) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *cnv;
        // A class need not be a C data type: an object with a from_param attribute will do. The
        // bound attribute is stored, so later calls skip this lookup.
        if (PyObject_GetOptionalAttrString(PyTuple_GET_ITEM(tuple.get(), k), "from_param", &cnv) < 0)
            return nullptr;
        if (!cnv) {
            // Counts from 1 in the message, as the call's error messages do for arguments.
            PyErr_Format(PyExc_TypeError, "item %zd in _argtypes_ has no from_param method", k + 1);
            return nullptr;
        }
        PyTuple_SET_ITEM(converters.get(), k, cnv);
    }
    return converters.release();
}

// A valid result type: None, a C data type or a callable.
static bool valid_restype(nativelink_state *st, PyObject *ob) noexcept {
    StgInfo *info;
    // A callable is allowed as a result type besides C data classes and None.
    return ob == Py_None || PyStgInfo_FromType(st, ob, &info) > 0 || PyCallable_Check(ob);
}

static int PyCFuncPtrType_init(PyObject *self, PyObject *, PyObject *) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(self));
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict) return -1;
    StgInfo *info = PyStgInfo_Init(st, type);
    if (!info) return -1;
    info->paramfunc = PyCFuncPtrType_paramfunc;
    info->format = _nativelink_alloc_format_string(nullptr, "X{}");
    if (!info->format) return -1;
    info->flags |= STGFLAG_IS_POINTER;

    info->size = sizeof(void *);
    info->align = _nativelink_get_fielddesc("P")->pffi_type->alignment;
    info->length = 1;
    info->ffi_type_pointer = ffi_type_pointer;
    info->setfunc = nullptr;
    info->getfunc = nullptr;
    PyObject *ob;
    // These attributes are read from the class's own namespace, so a subclass of a function
    // pointer class must define _flags_ itself, or its creation fails.
    if (PyDict_GetItemStringRef(dict.get(), "_flags_", &ob) < 0) return -1;
    ext::Ref flags = ext::Ref::steal(ob);
    if (!ob || !PyLong_Check(ob)) {
        PyErr_SetString(PyExc_TypeError, "class must define _flags_ which must be an integer");
        return -1;
    }
    // Replaces the flags set above with those of the class, so the pointer mark has to be added
    // again.
    info->flags = static_cast<int>(PyLong_AsUnsignedLongMask(ob)) | STGFLAG_IS_POINTER;
    if (PyDict_GetItemStringRef(dict.get(), "_argtypes_", &ob) < 0) return -1;
    if (ob) {
        ext::Ref argtypes = ext::Ref::steal(ob);
        // Converters are made when the class is defined, so a bad _argtypes_ fails here and not at
        // the first call. Both fields are set together, after nothing can fail any more.
        PyObject *converters = converters_from_argtypes(st, ob);
        if (!converters) return -1;
        info->argtypes = argtypes.release();
        info->converters = converters;
    }
    if (PyDict_GetItemStringRef(dict.get(), "_restype_", &ob) < 0) return -1;
    if (ob) {
        ext::Ref restype = ext::Ref::steal(ob);
        if (!valid_restype(st, ob)) {
            PyErr_SetString(PyExc_TypeError, "_restype_ must be a type, a callable, or None");
            return -1;
        }
        PyObject *checker;
        // A result type may bring a _check_retval_ hook. It is looked up once here and stored; a
        // missing hook leaves null.
        if (PyObject_GetOptionalAttrString(ob, "_check_retval_", &checker) < 0) return -1;
        info->restype = restype.release();
        info->checker = checker;
    }
    return 0;
}

static nativelink_state *funcptr_state(PyObject *self) noexcept {
    return get_module_state_by_def(Py_TYPE(Py_TYPE(self)));
}

static int PyCFuncPtr_set_errcheck(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    // Deleting the attribute removes the hook. None is not callable and is therefore refused.
    if (value && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "the errcheck attribute must be callable");
        return -1;
    }
    Py_XSETREF(self->errcheck, Py_XNewRef(value));
    return 0;
}
static PyObject *PyCFuncPtr_get_errcheck(PyObject *op, void *) noexcept {
    PyObject *v = reinterpret_cast<PyCFuncPtrObject *>(op)->errcheck;
    return Py_NewRef(v ? v : Py_None);
}

static int PyCFuncPtr_set_restype(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    if (!value) {
        // Deleting restype on an instance makes the class's _restype_ apply again, both for the
        // getter and for calls.
        Py_CLEAR(self->restype);
        Py_CLEAR(self->checker);
        return 0;
    }
    if (!valid_restype(funcptr_state(op), value)) {
        PyErr_SetString(PyExc_TypeError, "restype must be a type, a callable, or None");
        return -1;
    }
    PyObject *checker;
    // The hook is fetched before anything is replaced, so a failing lookup leaves the old result
    // type and its hook together.
    if (PyObject_GetOptionalAttrString(value, "_check_retval_", &checker) < 0) return -1;
    Py_XSETREF(self->checker, checker);
    Py_XSETREF(self->restype, Py_NewRef(value));
    return 0;
}
static PyObject *PyCFuncPtr_get_restype(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    // The instance's own setting comes first, then the class's, then None. PyCFuncPtr_call chooses
    // in the same order.
    if (self->restype) return Py_NewRef(self->restype);
    StgInfo *info;
    if (PyStgInfo_FromObject(funcptr_state(op), op, &info) > 0 && info->restype)
        return Py_NewRef(info->restype);
    Py_RETURN_NONE;
}

static int PyCFuncPtr_set_argtypes(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    // None and deletion mean the same here: the instance's setting goes and the class's _argtypes_
    // applies again.
    if (!value || value == Py_None) {
        Py_CLEAR(self->converters);
        Py_CLEAR(self->argtypes);
        return 0;
    }
    // The new converters are complete before the old ones are dropped, so a bad sequence changes
    // nothing.
    PyObject *converters = converters_from_argtypes(funcptr_state(op), value);
    if (!converters) return -1;
    Py_XSETREF(self->converters, converters);
    Py_XSETREF(self->argtypes, Py_NewRef(value));
    return 0;
}
static PyObject *PyCFuncPtr_get_argtypes(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    if (self->argtypes) return Py_NewRef(self->argtypes);
    StgInfo *info;
    if (PyStgInfo_FromObject(funcptr_state(op), op, &info) > 0 && info->argtypes)
        return Py_NewRef(info->argtypes);
    Py_RETURN_NONE;
}

// Returns 1 if the flags are acceptable and 0 with an exception set, unlike the 0 and -1 used
// elsewhere. Without flags or without argtypes on the class there is nothing to compare.
static int _validate_paramflags(nativelink_state *st, PyObject *type, PyObject *paramflags) noexcept {
    StgInfo *info = stginfo_or_abstract(st, type);
    if (!info) return 0;
    if (!paramflags || !info->argtypes) return 1;
    if (!PyTuple_Check(paramflags)) {
        PyErr_SetString(PyExc_TypeError, "paramflags must be a tuple or None");
        return 0;
    }
    ext::Ref argtypes = ext::Ref::steal(PySequence_Tuple(info->argtypes));
    if (!argtypes) return 0;
    Py_ssize_t len = PyTuple_GET_SIZE(paramflags);
    if (len != PyTuple_GET_SIZE(argtypes.get())) {
        PyErr_SetString(PyExc_ValueError, "paramflags must have the same length as argtypes");
        return 0;
    }
    for (Py_ssize_t k = 0; k < len; ++k) {
        PyObject *item = PyTuple_GET_ITEM(paramflags, k);
        // Each entry is (flag), (flag, name) or (flag, name, default), where name may be None. An
        // item that is no tuple counts as length 0 and fails the test below.
        Py_ssize_t n = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
        PyObject *name = n > 1 ? PyTuple_GET_ITEM(item, 1) : Py_None;
        if (n < 1 || n > 3 || !PyLong_Check(PyTuple_GET_ITEM(item, 0)) ||
            (name != Py_None && !PyUnicode_Check(name))) {
            PyErr_SetString(PyExc_TypeError,
                            "paramflags must be a sequence of (int [,string [,value]]) tuples");
            return 0;
        }
        int flag = PyLong_AsInt(PyTuple_GET_ITEM(item, 0));
        if (flag == -1 && PyErr_Occurred()) return 0;
        PyObject *typ = PyTuple_GET_ITEM(argtypes.get(), k);
        // The low three bits give the direction: 0 and 1 are inputs, 2 is an output, 3 is both,
        // and 5 is an input that is filled from its default and not taken from the caller. Other
        // combinations are refused.
        switch (flag & 7) {
        case 2: {
            StgInfo *ainfo;
            // The callee writes through an out parameter, so its type must be an address: a
            // pointer, an array or one of the simple pointer codes.
            bool ok = PyObject_TypeCheck(typ, st->PyCPointerType_Type) ||
                      PyObject_TypeCheck(typ, st->PyCArrayType_Type);
            if (!ok && PyObject_TypeCheck(typ, st->PyCSimpleType_Type) &&
                PyStgInfo_FromType(st, typ, &ainfo) > 0) {
                char code = simple_code(ainfo);
                ok = code == 'P' || code == 'z' || code == 'Z';
            }
            if (!ok) {
                PyErr_Format(PyExc_TypeError, "'out' parameter %d must be a pointer type, not %s",
                             static_cast<int>(k + 1),
                             PyType_Check(typ) ? reinterpret_cast<PyTypeObject *>(typ)->tp_name
                                               : Py_TYPE(typ)->tp_name);
                return 0;
            }
        }
            [[fallthrough]];
        case 3:
            // The out and in-out masks have 32 bits.
            if (k >= 32) {
                PyErr_SetString(PyExc_ValueError,
                                "paramflags: 'out' and 'in-out' parameters must be among the first 32");
                return 0;
            }
            break;
        case 0:
        case 1:
        case 5:
            break;
        default:
            PyErr_Format(PyExc_TypeError, "paramflag value %d not supported", flag);
            return 0;
        }
    }
    return 1;
}

static PyObject *PyCFuncPtr_FromDll(nativelink_state *st, PyTypeObject *type,
                                    PyObject *args) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "function takes at most 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    // None in place of the flags means the same as leaving them out.
    PyObject *paramflags = nargs > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    if (paramflags == Py_None) paramflags = nullptr;
    // The first argument is the pair (name, library). The tuple made here owns references to both,
    // so name stays readable until the function returns.
    ext::Ref spec = ext::Ref::steal(PySequence_Tuple(PyTuple_GET_ITEM(args, 0)));
    if (!spec) return nullptr;
    if (PyTuple_GET_SIZE(spec.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "illegal func_spec argument");
        return nullptr;
    }
    PyObject *name_obj = PyTuple_GET_ITEM(spec.get(), 0);
    PyObject *dll = PyTuple_GET_ITEM(spec.get(), 1);
    const char *name;
    if (PyBytes_Check(name_obj)) {
        name = PyBytes_AS_STRING(name_obj);
    } else if (PyUnicode_Check(name_obj)) {
        name = PyUnicode_AsUTF8(name_obj);
        if (!name) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "function name must be string, bytes object or integer");
        return nullptr;
    }
    // A missing function raises AttributeError, which fits a lookup written as an attribute of the
    // library object. in_dll asks for a ValueError instead.
    void *address = dll_symbol(dll, name, PyExc_AttributeError, "function '%s' not found");
    if (!address) return nullptr;
    if (!_validate_paramflags(st, reinterpret_cast<PyObject *>(type), paramflags)) return nullptr;
    ext::Ref self = ext::Ref::steal(generic_pycdata_new(st, type, nullptr, nullptr));
    if (!self) return nullptr;
    auto *fp = reinterpret_cast<PyCFuncPtrObject *>(self.get());
    fp->paramflags = Py_XNewRef(paramflags);
    std::memcpy(fp->base.b_ptr, &address, sizeof address);
    // Keeps the library object alive as long as the function pointer, under index 0.
    if (KeepRef(&fp->base, 0, Py_NewRef(dll)) < 0) return nullptr;
    fp->callable = Py_NewRef(self.get());   // a cycle the collector resolves
    return self.release();
}

// The arguments select one of four forms: nothing gives a null pointer, a tuple looks up a library
// symbol, an integer is taken as an address, and a callable is wrapped so that C code can call it.
static PyObject *PyCFuncPtr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(type));
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 0) return generic_pycdata_new(st, type, args, kwds);
    PyObject *first = PyTuple_GET_ITEM(args, 0);
    if (PyTuple_Check(first)) return PyCFuncPtr_FromDll(st, type, args);
    if (nargs == 1 && PyLong_Check(first)) {
        void *address = PyLong_AsVoidPtr(first);
        // 0 is a valid address that makes a null function pointer, so null counts as a failure
        // only with an exception set.
        if (!address && PyErr_Occurred()) return nullptr;
        PyObject *self = generic_pycdata_new(st, type, args, kwds);
        if (!self) return nullptr;
        std::memcpy(reinterpret_cast<CDataObject *>(self)->b_ptr, &address, sizeof address);
        return self;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", type->tp_name,
                     nargs);
        return nullptr;
    }
    if (!PyCallable_Check(first)) {
        PyErr_SetString(PyExc_TypeError, "argument must be callable or integer function address");
        return nullptr;
    }
    StgInfo *info;
    // C code that calls back passes raw values, and only the argument types tell how to read them.
    // A class without argtypes therefore cannot wrap a callable.
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type), &info) <= 0 || !info->argtypes) {
        PyErr_SetString(PyExc_TypeError, "cannot construct instance of this class: no argtypes");
        return nullptr;
    }
    ext::Ref thunk = ext::Ref::steal(_nativelink_alloc_callback(
        st, first, info->argtypes, info->restype, info->flags));
    if (!thunk) return nullptr;
    ext::Ref self = ext::Ref::steal(generic_pycdata_new(st, type, args, kwds));
    if (!self) return nullptr;
    auto *fp = reinterpret_cast<PyCFuncPtrObject *>(self.get());
    fp->callable = Py_NewRef(first);
    fp->thunk = thunk.clone().release();
    // The instance's buffer receives the address of the thunk's entry, so C code can call it like
    // any function.
    void *entry = _nativelink_thunk_entry(thunk.get());
    std::memcpy(fp->base.b_ptr, &entry, sizeof entry);
    // The thunk is also stored among the kept objects. When this pointer is copied into a
    // structure or array, those objects are passed along, and the entry stays valid after this
    // instance is gone.
    if (KeepRef(&fp->base, 0, thunk.release()) < 0) return nullptr;
    return self.release();
}

// The argument tuple of one call, from positional and keyword arguments and the paramflags.
static PyObject *_build_callargs(nativelink_state *st, PyCFuncPtrObject *self, PyObject *argtypes,
                                 PyObject *inargs, PyObject *kwds, int *poutmask, int *pinoutmask,
                                 unsigned int *pnumretvals) noexcept {
    *poutmask = 0;
    *pinoutmask = 0;
    *pnumretvals = 0;
    PyObject *paramflags = self->paramflags;
    // Without flags or without argument types there is nothing to rearrange, and the caller's
    // tuple is used as it is.
    if (!paramflags || !argtypes || PyTuple_GET_SIZE(argtypes) == 0) return Py_NewRef(inargs);
    Py_ssize_t len = PyTuple_GET_SIZE(argtypes);
    ext::Ref callargs = ext::Ref::steal(PyTuple_New(len));
    if (!callargs) return nullptr;
    Py_ssize_t inargs_index = 0, consumed = 0;
    Py_ssize_t n_in = PyTuple_GET_SIZE(inargs);
    for (Py_ssize_t k = 0; k < len; ++k) {
        PyObject *item = PyTuple_GET_ITEM(paramflags, k);
        Py_ssize_t size = PyTuple_GET_SIZE(item);
        auto flag = static_cast<unsigned int>(PyLong_AsUnsignedLongMask(PyTuple_GET_ITEM(item, 0)));
        PyObject *name = size > 1 ? PyTuple_GET_ITEM(item, 1) : nullptr;
        if (name == Py_None) name = nullptr;
        PyObject *defval = size > 2 ? PyTuple_GET_ITEM(item, 2) : nullptr;
        PyObject *value = nullptr;
        switch (flag & 7) {
        case 5:
            // Such a parameter gets its default, or 0 if there is none. It is not counted as
            // consumed, so the caller cannot supply it.
            value = defval ? Py_NewRef(defval) : PyLong_FromLong(0);
            if (!value) return nullptr;
            break;
        case 3:
            *pinoutmask |= 1 << k;
            ++*pnumretvals;
            [[fallthrough]];
        case 0:
        case 1:
            // Inputs take the next positional argument, then a keyword of the parameter's name,
            // then the default. Out parameters are skipped by the position counter: with
            // directions 1, 2, 1, the second positional argument goes to the third parameter.
            if (inargs_index < n_in) {
                value = Py_NewRef(PyTuple_GET_ITEM(inargs, inargs_index++));
                ++consumed;
            } else {
                PyObject *kw = nullptr;
                if (kwds && name && PyDict_GetItemRef(kwds, name, &kw) < 0) return nullptr;
                if (kw) {
                    value = kw;
                    ++consumed;
                } else if (defval) {
                    value = Py_NewRef(defval);
                } else {
                    if (name)
                        PyErr_Format(PyExc_TypeError, "required argument '%S' missing", name);
                    else
                        PyErr_SetString(PyExc_TypeError, "not enough arguments");
                    return nullptr;
                }
            }
            break;
        case 2: {
            PyObject *ob = PyTuple_GET_ITEM(argtypes, k);
            if (defval) {
                value = Py_NewRef(defval);
            } else {
                StgInfo *info;
                if (PyStgInfo_FromType(st, ob, &info) <= 0) {
                    PyErr_SetString(PyExc_RuntimeError, "NULL stginfo unexpected");
                    return nullptr;
                }
                // For the simple pointer codes proto is a string, so there is no item type from
                // which to create a target. The caller has to provide one as the default value.
                if (PyUnicode_Check(info->proto)) {
                    PyErr_Format(PyExc_TypeError, "%s 'out' parameter must be passed as default value",
                                 reinterpret_cast<PyTypeObject *>(ob)->tp_name);
                    return nullptr;
                }
                // Creates the memory that the callee will fill. An array type is instantiated
                // itself; for a pointer type an instance of the item type is made, which the
                // pointer's from_param later passes by reference.
                value = PyObject_CallNoArgs(PyObject_TypeCheck(ob, st->PyCArrayType_Type) ? ob
                                                                                      : info->proto);
                if (!value) return nullptr;
            }
            *poutmask |= 1 << k;
            ++*pnumretvals;
            break;
        }
        default:
            PyErr_Format(PyExc_ValueError, "paramflag %u not yet implemented", flag);
            return nullptr;
        }
        PyTuple_SET_ITEM(callargs.get(), k, value);
    }
    Py_ssize_t supplied = n_in + (kwds ? PyDict_GET_SIZE(kwds) : 0);
    // Finds arguments that no parameter used. With a single input given both by position and by
    // name, one is consumed but two were supplied, so the call is refused.
    if (consumed != supplied) {
        PyErr_Format(PyExc_TypeError, "call takes exactly %d arguments (%zd given)",
                     static_cast<int>(consumed), supplied);
        return nullptr;
    }
    return callargs.release();
}

// Takes over the references to result and callargs. Bit k of a mask stands for parameter k.
// Without out parameters the function's own result is returned; otherwise the collected values
// replace it.
static PyObject *_build_result(PyObject *result, PyObject *callargs, int outmask, int inoutmask,
                               unsigned int numretvals) noexcept {
    ext::Ref res = ext::Ref::steal(result);
    ext::Ref args = ext::Ref::steal(callargs);
    if (!args) return res.release();
    if (!res || numretvals == 0) return res.release();
    res.reset();
    ext::Ref tup;
    // Several values are returned as a tuple in parameter order, a single one without a tuple.
    if (numretvals > 1) {
        tup = ext::Ref::steal(PyTuple_New(numretvals));
        if (!tup) return nullptr;
    }
    unsigned int index = 0;
    for (int bit = 0; bit < 32 && index < numretvals; ++bit) {
        PyObject *v;
        // With parameters in, out, in-out the masks are 2 and 4 and two values are expected:
        // parameter 1 goes into slot 0 and parameter 2 into slot 1. An in-out argument comes back
        // as it was passed, while an out argument is first asked for its value.
        if (inoutmask & (1 << bit)) {
            v = Py_NewRef(PyTuple_GET_ITEM(args.get(), bit));
        } else if (outmask & (1 << bit)) {
            v = PyObject_CallMethod(PyTuple_GET_ITEM(args.get(), bit), "__nativelink_from_outparam__",
                                    nullptr);
            if (!v) return nullptr;
        } else {
            continue;
        }
        if (numretvals == 1) return v;
        PyTuple_SET_ITEM(tup.get(), index++, v);
    }
    return tup.release();
}

static PyObject *PyCFuncPtr_call(PyObject *op, PyObject *inargs, PyObject *kwds) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    nativelink_state *st = funcptr_state(op);
    StgInfo *info;
    if (PyStgInfo_FromObject(st, op, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    // Settings on the instance take precedence over those of the class, one by one.
    PyObject *restype = self->restype ? self->restype : info->restype;
    PyObject *converters = self->converters ? self->converters : info->converters;
    PyObject *checker = self->checker ? self->checker : info->checker;
    PyObject *argtypes_obj = self->argtypes ? self->argtypes : info->argtypes;
    // Hold what the call uses: converters, errcheck or restype may replace these attributes.
    ext::Ref hold_restype = ext::Ref::borrow(restype), hold_converters = ext::Ref::borrow(converters),
             hold_checker = ext::Ref::borrow(checker);
    ext::Ref errcheck = ext::Ref::borrow(self->errcheck);
    ext::Ref argtypes;   // needed only to lay out paramflags
    if (argtypes_obj && self->paramflags) {
        argtypes = ext::Ref::steal(PySequence_Tuple(argtypes_obj));
        if (!argtypes) return nullptr;
    }
    void *address;
    // Read before arguments are converted, so a null pointer is reported before converters run.
    std::memcpy(&address, self->base.b_ptr, sizeof address);
    if (!address) {   // made without an address (CFuncPtr.__new__, or from 0): nothing to call
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    // The paramflags were checked against the argtypes of construction time; those in force now
    // must still match, or the entries read below would not exist.
    if (self->paramflags && argtypes &&
        PyTuple_GET_SIZE(self->paramflags) != PyTuple_GET_SIZE(argtypes.get())) {
        PyErr_SetString(PyExc_ValueError, "paramflags must have the same length as argtypes");
        return nullptr;
    }
    int outmask, inoutmask;
    unsigned int numretvals;
    PyObject *callargs = _build_callargs(st, self, argtypes.get(), inargs, kwds, &outmask,
                                         &inoutmask, &numretvals);
    if (!callargs) return nullptr;
    // Keeps the tuple alive through the call and the errcheck hook, until _build_result takes it
    // over.
    ext::Ref held_args = ext::Ref::steal(callargs);
    if (converters) {
        Py_ssize_t required = PyTuple_GET_SIZE(converters);
        Py_ssize_t actual = PyTuple_GET_SIZE(callargs);
        // Functions with the cdecl flag may take more arguments than declared, which is what
        // variadic C functions need. For others the number must match exactly.
        if (info->flags & FUNCFLAG_CDECL) {
            if (required > actual) {
                PyErr_Format(PyExc_TypeError, "this function takes at least %d argument%s (%d given)",
                             static_cast<int>(required), required == 1 ? "" : "s",
                             static_cast<int>(actual));
                return nullptr;
            }
        } else if (required != actual) {
            PyErr_Format(PyExc_TypeError, "this function takes %d argument%s (%d given)",
                         static_cast<int>(required), required == 1 ? "" : "s",
                         static_cast<int>(actual));
            return nullptr;
        }
    }
    PyObject *result = _nativelink_callproc(st, address, callargs, info->flags, converters,
                                            restype, checker);
    if (result && errcheck) {
        // The hook sees the result, this function object and the argument tuple. If it returns
        // that same tuple, normal processing goes on; another value becomes the result of the
        // call, and null passes on its exception.
        PyObject *v = PyObject_CallFunctionObjArgs(errcheck.get(), result, op, callargs, nullptr);
        if (v != callargs) {
            Py_DECREF(result);
            return v;
        }
        // The hook returned a new reference to a tuple already held here, so the extra one is
        // dropped.
        Py_DECREF(v);
    }
    return _build_result(result, held_args.release(), outmask, inoutmask, numretvals);
}

static PyObject *PyCFuncPtr_repr(PyObject *op) noexcept {
    return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(op)->tp_name, op);
}

static int PyCFuncPtr_bool(PyObject *op) noexcept {
    void *address;
    // True if an address is stored. Whether it can be called is not known.
    std::memcpy(&address, reinterpret_cast<CDataObject *>(op)->b_ptr, sizeof address);
    return address != nullptr;
}

// Visits the fields added by this type and then those of the common base. Instances from a library
// refer to themselves through callable, so without this visit they would not be collected.
static int PyCFuncPtr_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    Py_VISIT(self->callable);
    Py_VISIT(self->restype);
    Py_VISIT(self->checker);
    Py_VISIT(self->errcheck);
    Py_VISIT(self->argtypes);
    Py_VISIT(self->converters);
    Py_VISIT(self->paramflags);
    Py_VISIT(self->thunk);
    return PyCData_traverse(op, visit, arg);
}
// Ends with the base's clear step, which drops the kept objects and the data. The dealloc uses the
// same function, so it must stand a second run.
static int PyCFuncPtr_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PyCFuncPtrObject *>(op);
    Py_CLEAR(self->callable);
    Py_CLEAR(self->restype);
    Py_CLEAR(self->checker);
    Py_CLEAR(self->errcheck);
    Py_CLEAR(self->argtypes);
    Py_CLEAR(self->converters);
    Py_CLEAR(self->paramflags);
    Py_CLEAR(self->thunk);
    return PyCData_clear(op);
}

// The class-method tables of the metatypes.
#define CDATATYPE_CLASS_METHODS                                                                    \
    CDataType_from_address_METHODDEF CDataType_from_buffer_METHODDEF                               \
        CDataType_from_buffer_copy_METHODDEF CDataType_in_dll_METHODDEF

// Each table ends with a null entry, and the shared class methods come from the macro, so that the
// metatypes offer the same set. Only from_param differs between them.
static PyMethodDef cdatatype_methods[] = {
    CDataType_from_param_METHODDEF CDATATYPE_CLASS_METHODS{nullptr, nullptr, 0, nullptr}};

// Adds set_type, which only pointer classes need because they may be created without an item type.
static PyMethodDef pycpointertype_methods[] = {
    PyCPointerType_from_param_METHODDEF PyCPointerType_set_type_METHODDEF CDATATYPE_CLASS_METHODS{
        nullptr, nullptr, 0, nullptr}};

static PyMethodDef array_methods[] = {Array_class_getitem_METHODDEF{nullptr, nullptr, 0, nullptr}};

static PyMethodDef pycsimpletype_methods[] = {
    PyCSimpleType_from_param_METHODDEF CDATATYPE_CLASS_METHODS{nullptr, nullptr, 0, nullptr}};

// ---- type tables -------------------------------------------------------------------------------

static PyType_Slot structparam_slots[] = {
    {Py_tp_dealloc, (void *)StructParam_dealloc},
    {Py_tp_traverse, (void *)StructParam_traverse},
    {Py_tp_clear, (void *)StructParam_clear},
    {0, nullptr}};
// Instances are made only in StructUnionType_paramfunc, which fills both fields itself; Python
// code cannot create one.
static PyType_Spec structparam_spec = {
    .name = "_nativelink.StructParam_Type",
    .basicsize = sizeof(StructParamObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = structparam_slots,
};

static PyType_Slot pycstructtype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the CData Objects"},
    {Py_tp_methods, cdatatype_methods},
    {Py_tp_init, (void *)PyCStructType_init},
    {Py_tp_setattro, (void *)PyCStructType_setattro},
    {0, nullptr}};
// Differs from the structure metatype only in the init and setattro functions, which pass isStruct
// as 0 to the shared code.
static PyType_Slot uniontype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the Union Objects"},
    {Py_tp_methods, cdatatype_methods},
    {Py_tp_init, (void *)UnionType_init},
    {Py_tp_setattro, (void *)UnionType_setattro},
    {0, nullptr}};
static PyType_Slot pycpointertype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the Pointer Objects"},
    {Py_tp_methods, pycpointertype_methods},
    {Py_tp_init, (void *)PyCPointerType_init},
    {0, nullptr}};
static PyType_Slot pycarraytype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the Array Objects"},
    {Py_tp_methods, cdatatype_methods},
    {Py_tp_init, (void *)PyCArrayType_init},
    {0, nullptr}};
static PyType_Slot pycsimpletype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the PyCSimpleType Objects"},
    {Py_tp_methods, pycsimpletype_methods},
    {Py_tp_init, (void *)PyCSimpleType_init},
    {0, nullptr}};
static PyType_Slot pycfuncptrtype_slots[] = {
    {Py_tp_doc, (void *)"metatype for C function pointers"},
    {Py_tp_methods, cdatatype_methods},
    {Py_tp_init, (void *)PyCFuncPtrType_init},
    {0, nullptr}};

// A size of 0 makes the metatype inherit the size of CType_Type, including the space for the
// record. Traverse, clear and dealloc come from there too.
static PyType_Spec metatype_spec(const char *name, PyType_Slot *slots) noexcept {
    return {.name = name, .basicsize = 0, .itemsize = 0,
            .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                               Py_TPFLAGS_IMMUTABLETYPE),
            .slots = slots};
}
static PyType_Spec pycstructtype_spec = metatype_spec("_nativelink.PyCStructType", pycstructtype_slots);
static PyType_Spec uniontype_spec = metatype_spec("_nativelink.UnionType", uniontype_slots);
static PyType_Spec pycpointertype_spec = metatype_spec("_nativelink.PyCPointerType", pycpointertype_slots);
static PyType_Spec pycarraytype_spec = metatype_spec("_nativelink.PyCArrayType", pycarraytype_slots);
static PyType_Spec pycsimpletype_spec = metatype_spec("_nativelink.PyCSimpleType", pycsimpletype_slots);
static PyType_Spec pycfuncptrtype_spec = metatype_spec("_nativelink.PyCFuncPtrType", pycfuncptrtype_slots);

static PyType_Slot struct_slots[] = {
    {Py_tp_new, (void *)GenericPyCData_new},
    {Py_tp_init, (void *)Struct_init},
    {Py_tp_doc, (void *)"Structure base class"},
    {0, nullptr}};
// Unions share construction with structures: positional arguments also fill members in order, each
// written over the same memory.
static PyType_Slot union_slots[] = {
    {Py_tp_new, (void *)GenericPyCData_new},
    {Py_tp_init, (void *)Struct_init},
    {Py_tp_doc, (void *)"Union base class"},
    {0, nullptr}};
static PyGetSetDef pointer_getset[] = {
    {"contents", Pointer_get_contents, Pointer_set_contents,
     PyDoc_STR("the object this pointer points to (read-write)"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// There is no length slot, so Python passes negative indexes on unchanged when an element is
// assigned. The mapping slot handles reading and slices.
static PyType_Slot pointer_slots[] = {
    {Py_tp_new, (void *)Pointer_new},
    {Py_tp_init, (void *)Pointer_init},
    {Py_tp_getset, pointer_getset},
    {Py_nb_bool, (void *)Pointer_bool},
    {Py_mp_subscript, (void *)Pointer_subscript},
    {Py_sq_item, (void *)Pointer_item},
    {Py_sq_ass_item, (void *)Pointer_ass_item},
    {Py_tp_doc, (void *)"Base class for pointer types"},
    {0, nullptr}};
// Length and items are offered through both protocols. The mapping functions handle slices and
// negative indexes, then call the sequence functions for single elements.
static PyType_Slot array_slots[] = {
    {Py_tp_new, (void *)GenericPyCData_new},
    {Py_tp_init, (void *)Array_init},
    {Py_tp_methods, array_methods},
    {Py_sq_length, (void *)Array_length},
    {Py_mp_length, (void *)Array_length},
    {Py_sq_item, (void *)Array_item},
    {Py_sq_ass_item, (void *)Array_ass_item},
    {Py_mp_subscript, (void *)Array_subscript},
    {Py_mp_ass_subscript, (void *)Array_ass_subscript},
    {Py_tp_doc, (void *)"Abstract base class for arrays"},
    {0, nullptr}};

static PyGetSetDef simple_getset[] = {
    {"value", Simple_get_value, Simple_set_value, PyDoc_STR("current value"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyMethodDef simple_methods[] = {
    Simple_from_outparm_METHODDEF
    {nullptr, nullptr, 0, nullptr}};
// tp_init must stay Simple_init and tp_new must stay GenericPyCData_new for the short path of
// Simple_vectorcall, which compares these two.
static PyType_Slot simple_slots[] = {
    {Py_tp_new, (void *)GenericPyCData_new},
    {Py_tp_init, (void *)Simple_init},
    {Py_tp_repr, (void *)Simple_repr},
    {Py_nb_bool, (void *)Simple_bool},
    {Py_tp_getset, simple_getset},
    {Py_tp_methods, simple_methods},
    {Py_tp_doc, (void *)"Base class for simple C data types"},
    {0, nullptr}};
static PyGetSetDef funcptr_getset[] = {
    {"errcheck", PyCFuncPtr_get_errcheck, PyCFuncPtr_set_errcheck,
     PyDoc_STR("a function to check for errors"), nullptr},
    {"restype", PyCFuncPtr_get_restype, PyCFuncPtr_set_restype, PyDoc_STR("specify the result type"),
     nullptr},
    {"argtypes", PyCFuncPtr_get_argtypes, PyCFuncPtr_set_argtypes,
     PyDoc_STR("specify the argument types"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// This type has fields of its own, so it brings its own traverse, clear and dealloc instead of
// inheriting those of the base.
static PyType_Slot funcptr_slots[] = {
    {Py_tp_new, (void *)PyCFuncPtr_new},
    {Py_tp_call, (void *)PyCFuncPtr_call},
    {Py_tp_repr, (void *)PyCFuncPtr_repr},
    {Py_nb_bool, (void *)PyCFuncPtr_bool},
    {Py_tp_getset, funcptr_getset},
    {Py_tp_traverse, (void *)PyCFuncPtr_traverse},
    {Py_tp_clear, (void *)PyCFuncPtr_clear},
    {Py_tp_dealloc, (void *)ext::gc_dealloc<PyCFuncPtr_clear>},
    {Py_tp_doc, (void *)"Function Pointer"},
    {0, nullptr}};

// Size 0 inherits the instance size of _CData. CFuncPtr passes its larger size and asks for
// garbage collection itself because it defines its own traverse.
static PyType_Spec base_spec(const char *name, PyType_Slot *slots, int basicsize = 0,
                             unsigned int extra = 0) noexcept {
    return {.name = name, .basicsize = basicsize, .itemsize = 0,
            .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                               Py_TPFLAGS_IMMUTABLETYPE | extra),
            .slots = slots};
}
static PyType_Spec struct_spec = base_spec("_nativelink.Structure", struct_slots);
static PyType_Spec union_spec = base_spec("_nativelink.Union", union_slots);
static PyType_Spec pointer_spec = base_spec("_nativelink._Pointer", pointer_slots);
static PyType_Spec array_spec = base_spec("_nativelink.Array", array_slots);
static PyType_Spec simple_spec = base_spec("_nativelink._SimpleCData", simple_slots);
static PyType_Spec funcptr_spec =
    base_spec("_nativelink.CFuncPtr", funcptr_slots, sizeof(PyCFuncPtrObject), Py_TPFLAGS_HAVE_GC);

// ---- exec step -------------------------------------------------------------------------------

static PyTypeObject *make_type(PyObject *module, PyTypeObject *meta, PyType_Spec *spec,
                               PyTypeObject *base, bool publish) noexcept {
    // Creates the class without running the metatype's tp_init, so the bases made here have a
    // metatype but an empty record. That is what makes them abstract.
    ext::Ref type = ext::Ref::steal(PyType_FromMetaclass(
        meta, module, spec, base ? reinterpret_cast<PyObject *>(base) : nullptr));
    if (!type) return nullptr;
    if (publish && PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(type.get())) < 0)
        return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

static int _nativelink_add_types(PyObject *module) noexcept {
    nativelink_state *st = get_module_state(module);
    struct Row {
        PyTypeObject *nativelink_state::*field;
        PyTypeObject *nativelink_state::*meta;   // nullptr: derived from the base
        PyType_Spec *spec;
        PyTypeObject *nativelink_state::*base;   // nullptr: object (or type, below)
        bool publish;
    };
    using S = nativelink_state;
    // The order matters: a row may use as metatype or base only what an earlier row has stored.
    // The common metatype comes before the metatypes derived from it, and these before the classes
    // they create.
    const Row rows[] = {
        {&S::PyCArg_Type, nullptr, &carg_spec, nullptr, false},
        {&S::PyCThunk_Type, nullptr, &cthunk_spec, nullptr, false},
        {&S::PyCData_Type, nullptr, &pycdata_spec, nullptr, false},
        {&S::PyCType_Type, nullptr, &ctype_type_spec, nullptr, false},
        {&S::PyCStructType_Type, nullptr, &pycstructtype_spec, &S::PyCType_Type, false},
        {&S::UnionType_Type, nullptr, &uniontype_spec, &S::PyCType_Type, false},
        {&S::PyCPointerType_Type, nullptr, &pycpointertype_spec, &S::PyCType_Type, false},
        {&S::PyCArrayType_Type, nullptr, &pycarraytype_spec, &S::PyCType_Type, false},
        {&S::PyCSimpleType_Type, nullptr, &pycsimpletype_spec, &S::PyCType_Type, false},
        {&S::PyCFuncPtrType_Type, nullptr, &pycfuncptrtype_spec, &S::PyCType_Type, false},
        {&S::Struct_Type, &S::PyCStructType_Type, &struct_spec, &S::PyCData_Type, true},
        {&S::Union_Type, &S::UnionType_Type, &union_spec, &S::PyCData_Type, true},
        {&S::PyCPointer_Type, &S::PyCPointerType_Type, &pointer_spec, &S::PyCData_Type, true},
        {&S::PyCArray_Type, &S::PyCArrayType_Type, &array_spec, &S::PyCData_Type, true},
        {&S::Simple_Type, &S::PyCSimpleType_Type, &simple_spec, &S::PyCData_Type, true},
        {&S::PyCFuncPtr_Type, &S::PyCFuncPtrType_Type, &funcptr_spec, &S::PyCData_Type, true},
        {&S::PyCField_Type, nullptr, &cfield_spec, nullptr, false},
        {&S::DictRemover_Type, nullptr, &dictremover_spec, nullptr, false},
        {&S::StructParam_Type, nullptr, &structparam_spec, nullptr, false},
    };
    for (const Row &row : rows) {
        // A null base normally means object. The common metatype is the exception and derives from
        // type, which is not part of the state and cannot be named in the table.
        PyTypeObject *base = row.base ? st->*row.base
                             : row.field == &S::PyCType_Type ? &PyType_Type
                                                             : nullptr;
        PyTypeObject *type = make_type(module, row.meta ? st->*row.meta : nullptr, row.spec, base,
                                       row.publish);
        if (!type) return -1;
        // The state takes over the reference returned by make_type. Types stored before a failure
        // stay in the state and are released with it.
        st->*row.field = type;
    }
    return 0;
}

static int add_int(PyObject *module, const char *name, long long value) noexcept {
    return PyModule_Add(module, name, PyLong_FromLongLong(value));
}
static int add_address(PyObject *module, const char *name, void *address) noexcept {
    return PyModule_Add(module, name, PyLong_FromVoidPtr(address));
}

// These functions are reached through their addresses, which are published below as integers, so
// Python code can wrap them as foreign functions.
extern "C" PyObject *string_at(const char *ptr, Py_ssize_t size);
extern "C" PyObject *wstring_at(const wchar_t *ptr, Py_ssize_t size);
extern "C" PyObject *cast(void *ptr, PyObject *src, PyObject *ctype);

static int _nativelink_add_objects(PyObject *module) noexcept {
    nativelink_state *st = get_module_state(module);
    // The module and the state share one dictionary, so entries that Python code adds are seen by
    // the C code and the other way round.
    if (PyModule_Add(module, "_pointer_type_cache", Py_NewRef(st->_nativelink_ptrtype_cache)) < 0)
        return -1;
    if (add_int(module, "FUNCFLAG_CDECL", FUNCFLAG_CDECL) < 0) return -1;
    if (add_int(module, "FUNCFLAG_USE_ERRNO", FUNCFLAG_USE_ERRNO) < 0) return -1;
    if (add_int(module, "FUNCFLAG_USE_LASTERROR", FUNCFLAG_USE_LASTERROR) < 0) return -1;
    if (add_int(module, "FUNCFLAG_PYTHONAPI", FUNCFLAG_PYTHONAPI) < 0) return -1;
    if (PyModule_Add(module, "__version__", PyUnicode_FromString("1.1.0")) < 0) return -1;
    // The address is enough for Python code to build a function pointer of the right type and call
    // the C function without a wrapper here.
    if (add_address(module, "_memmove_addr", reinterpret_cast<void *>(&std::memmove)) < 0) return -1;
    if (add_address(module, "_memset_addr", reinterpret_cast<void *>(&std::memset)) < 0) return -1;
    if (add_address(module, "_string_at_addr", reinterpret_cast<void *>(&string_at)) < 0) return -1;
    if (add_address(module, "_cast_addr", reinterpret_cast<void *>(&cast)) < 0) return -1;
    if (add_address(module, "_wstring_at_addr", reinterpret_cast<void *>(&wstring_at)) < 0) return -1;
    if (add_int(module, "RTLD_LOCAL", RTLD_LOCAL) < 0) return -1;
    if (add_int(module, "RTLD_GLOBAL", RTLD_GLOBAL) < 0) return -1;
    if (add_int(module, "NATIVELINK_MAX_ARGCOUNT", 1024) < 0) return -1;
    if (PyModule_Add(module, "ArgumentError", Py_NewRef(st->PyExc_ArgError)) < 0) return -1;
    if (add_int(module, "SIZEOF_TIME_T", sizeof(time_t)) < 0) return -1;
    return 0;
}

// Fills the state before the types are made and the module's names are added. If a step fails, the
// import fails, and what is already in the state is released with the module.
static int _nativelink_mod_exec(PyObject *module) noexcept {
    nativelink_state *st = get_module_state(module);
    // Module methods are added before the exec step runs, so the function can be fetched from the
    // module. PyCData_reduce later puts it into pickles.
    if (!(st->_unpickle = PyObject_GetAttrString(module, "_unpickle"))) return -1;
    if (!(st->_nativelink_ptrtype_cache = PyDict_New())) return -1;
    if (!(st->PyExc_ArgError = PyErr_NewException("nativelink.ArgumentError", nullptr, nullptr)))
        return -1;
    if (_nativelink_add_types(module) < 0) return -1;
    return _nativelink_add_objects(module);
}

// A separate lock per interpreter is possible because the types and caches live in the module
// state and not in static variables.
static PyModuleDef_Slot _nativelink_slots[] = {
    {Py_mod_exec, (void *)_nativelink_mod_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// A positive m_size gives each module object its own state. The traverse, clear and free functions
// let the collector follow the references in it. The address of this definition is also the key by
// which classes find their module.
PyModuleDef _nativelinkmodule = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_nativelink",
    .m_doc = "Create and manipulate C compatible data types in Python.",
    .m_size = sizeof(nativelink_state),
    .m_methods = _nativelink_module_methods,
    .m_slots = _nativelink_slots,
    .m_traverse = ext::module_traverse<nativelink_state>,
    .m_clear = ext::module_clear<nativelink_state>,
    .m_free = ext::module_free<nativelink_state>,
};

PyMODINIT_FUNC PyInit__nativelink() { return PyModuleDef_Init(&_nativelinkmodule); }
