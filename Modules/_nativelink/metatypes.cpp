// The metaclasses: the common metatype CType_Type with its storage information, the class
// methods every C data type has, and the six metatypes that lay out new C data types.
#include "_nativelink.h"

#include <cstdio>

/*@signet
module _nativelink
prefix ffi_
@end*/

#include "signet/metatypes.h"

// ---- storage information -------------------------------------------------------------------

StgInfo *ffi_stginfo_first_lookup(PyObject *type) noexcept {
    // The common metatype is the first one along tp_base whose own base is `type`.
    PyTypeObject *meta = Py_TYPE(type);
    // A plain C data class is one level away: its metatype's base is already the common one. A
    // metaclass derived from, say, the struct metatype adds a step to the loop but stops at the
    // same place. The data lookup below needs exactly this metatype, because the storage record
    // belongs to the class that asked for the extra space.
    while (meta->tp_base && meta->tp_base != &PyType_Type)
        meta = meta->tp_base;
    char *info = static_cast<char *>(PyObject_GetTypeData(type, meta));
    // Only the distance from the start of the type object is kept, because it is the same for each
    // class under the common metatype. Relaxed ordering is enough: threads racing here store the
    // same number, and no other data is published through it.
    ffi_stginfo_offset.store(info - reinterpret_cast<char *>(type), std::memory_order_relaxed);
    return reinterpret_cast<StgInfo *>(info);
}

// A class is asked for its own record; anything else is treated as an instance whose type holds
// the record. Callers in this code read a result above zero as "found" and use *result only then.
int ffi_stginfo_from_any(nativelink_state *st, PyObject *obj, StgInfo **result) noexcept {
    if (PyType_Check(obj))
        return ffi_stginfo_from_type(st, obj, result);
    return ffi_stginfo_from_object(st, obj, result);
}

// Claims the storage record inside a new class, once per class. Each metatype's init calls this
// before filling in fields, so running init a second time on the same class raises SystemError
// instead of leaking or mixing two layouts. The returned pointer is borrowed memory within the
// type object and must not be freed.
StgInfo *ffi_stginfo_init(nativelink_state *st, PyTypeObject *type) noexcept {
    // This test has to come first: PyObject_GetTypeData only computes an address and does not
    // check that the object really derives from the given class.
    if (!PyObject_TypeCheck(reinterpret_cast<PyObject *>(type), st->ctype_type)) {
        PyErr_Format(PyExc_SystemError, "'%s' is not a nativelink class.", type->tp_name);
        return nullptr;
    }
    auto *info = static_cast<StgInfo *>(
        PyObject_GetTypeData(reinterpret_cast<PyObject *>(type), st->ctype_type));
    if (info->initialized) {
        PyErr_Format(PyExc_SystemError, "StgInfo of '%s' is already initialized.", type->tp_name);
        return nullptr;
    }
    // PyType_GetModule returns a borrowed reference, so the record takes its own. The initialized
    // mark is set after the last step that can fail, which leaves the record unclaimed on error.
    PyObject *module = PyType_GetModule(st->ctype_type);
    if (!module)
        return nullptr;
    info->module = Py_NewRef(module);
    info->initialized = 1;
    return info;
}

// Reports the references held in the storage record, then the metatype, then what an ordinary type
// object holds. A nonzero result from visit ends the walk at once, as the garbage collector's
// protocol requires.
static int ffi_ctype_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    StgInfo *info = ffi_stginfo_nostate(self);
    if (int rc = ext::visit_refs(info, visit, arg))
        return rc;
    if (int rc = ext::visit_type(self, visit, arg))
        return rc;
    return PyType_Type.tp_traverse(self, visit, arg);
}

// Drops references only. The raw buffers (format, shape, elements) stay until ffi_ctype_dealloc,
// since the type object may still be reached after its cycle has been broken.
static int ffi_ctype_clear(PyObject *self) noexcept {
    ext::clear_refs(ffi_stginfo_nostate(self));
    return PyType_Type.tp_clear(self);
}

static void ffi_ctype_dealloc(PyObject *self) noexcept {
    StgInfo *info = ffi_stginfo_nostate(self);
    // The record lies inside the type object, so its buffers must be freed before the base
    // deallocator releases that memory. Each pointer is nulled as it is taken, so no later step
    // sees a dangling one; PyMem_Free accepts the nulls of classes that own no such buffer.
    PyMem_Free(std::exchange(info->ffi_type_pointer.elements, nullptr));
    PyMem_Free(std::exchange(info->format, nullptr));
    PyMem_Free(std::exchange(info->shape, nullptr));
    ext::clear_refs(info);
    // The metatype is read now because self is gone after tp_dealloc. Instances of a heap type own
    // a reference to their type, and it is given back last, when nothing needs the metatype any
    // more.
    PyTypeObject *meta = Py_TYPE(self);
    PyType_Type.tp_dealloc(self);
    Py_DECREF(meta);
}

/*@signet
class CType_Type(c_prefix="ctype"):
    @c_name("ffi_ctype_sizeof")
    def __sizeof__(self, cls: defining_class, /):
        "Return memory consumption of the type object."
@end*/
static PyObject *ffi_ctype_sizeof_impl(PyObject *self, PyTypeObject *cls) noexcept {
    PyTypeObject *meta = Py_TYPE(self);
    // The storage record is part of the metatype's basic size, so only the separately allocated
    // buffers are added below.
    Py_ssize_t size = meta->tp_basicsize + Py_SIZE(self) * meta->tp_itemsize;
    StgInfo *info;
    // A class without an initialized record, such as an abstract one, reports just the type
    // object's own size.
    if (ffi_stginfo_from_type(ffi_class_state(cls), self, &info) > 0) {
        if (info->format)
            size += static_cast<Py_ssize_t>(std::strlen(info->format)) + 1;
        // The elements array has one entry more than length, for the null that ends it. With
        // 8-byte pointers a length of 3 adds 4 * 8 = 32 bytes, and an ndim of 2 adds 16 below.
        if (info->ffi_type_pointer.elements)
            size += (info->length + 1) * static_cast<Py_ssize_t>(sizeof(ffi_type *));
        size += info->ndim * static_cast<Py_ssize_t>(sizeof(Py_ssize_t));
    }
    return PyLong_FromSsize_t(size);
}

// ---- class methods of every C data type ---------------------------------------------------------

/*@signet
class CType_Type:
    def from_address(self, cls: defining_class, value, /):
        "C.from_address(integer) -> C instance\n\naccess a C instance at the specified address"
@end*/
static PyObject *ffi_ctype_from_address_impl(PyObject *type, PyTypeObject *cls,
                                             PyObject *value) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "integer expected");
        return nullptr;
    }
    void *buf = PyLong_AsVoidPtr(value);
    // Null is a legal result for the integer 0 as well as the error value, so only a pending
    // exception tells the two apart.
    if (PyErr_Occurred())
        return nullptr;
    return ffi_cdata_at_address(st, type, buf);
}

/*@signet
class CType_Type:
    def from_buffer(self, cls: defining_class, obj, offset: Py_ssize_t = 0, /):
        """C.from_buffer(object, offset=0) -> C instance

create a C instance from a writeable buffer"""
@end*/
static PyObject *ffi_ctype_from_buffer_impl(PyObject *type, PyTypeObject *cls, PyObject *obj,
                                            Py_ssize_t offset) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return nullptr;
    // The memoryview keeps the exporter's buffer locked and alive while the checks run, and later
    // for as long as the new instance needs it. The local Ref releases it on each early return.
    ext::Ref mv = ext::Ref::steal(PyMemoryView_FromObject(obj));
    if (!mv)
        return nullptr;
    Py_buffer *buffer = PyMemoryView_GET_BUFFER(mv.get());
    if (buffer->readonly) {
        PyErr_SetString(PyExc_TypeError, "underlying buffer is not writable");
        return nullptr;
    }
    // The instance reaches its memory by plain offsets from one address, so strides or gaps in the
    // buffer would make it read the wrong bytes.
    if (!PyBuffer_IsContiguous(buffer, 'C')) {
        PyErr_SetString(PyExc_TypeError, "underlying buffer is not C contiguous");
        return nullptr;
    }
    // Must precede the size check: with size 8, length 4 and offset -4 the subtraction below would
    // give 8 and let the request through.
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset cannot be negative");
        return nullptr;
    }
    // Written as a subtraction so that a huge offset cannot overflow the comparison. With size 8,
    // length 10 and offset 4, only 6 bytes remain, so the call fails and reports 10 instead of at
    // least 12.
    if (info->size > buffer->len - offset) {
        PyErr_Format(PyExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)",
                     buffer->len, info->size + offset);
        return nullptr;
    }
    // Raised after validation but before an instance over the memory exists, so an audit hook can
    // still stop the call by raising.
    if (PySys_Audit("nativelink.cdata/buffer", "nnn", reinterpret_cast<Py_ssize_t>(buffer->buf),
                    buffer->len, offset) < 0)
        return nullptr;
    ext::Ref result =
        ext::Ref::steal(ffi_cdata_at_address(st, type, static_cast<char *>(buffer->buf) + offset));
    if (!result)
        return nullptr;
    // The result points into the buffer instead of copying it, so the view's reference is handed
    // on to be kept with the result. After release() this function no longer owns the view,
    // whatever the call returns.
    if (ffi_keep_ref(reinterpret_cast<CDataObject *>(result.get()), -1, mv.release()) < 0)
        return nullptr;
    return result.release();
}

/*@signet
class CType_Type:
    def from_buffer_copy(self, cls: defining_class, buffer: Py_buffer, offset: Py_ssize_t = 0, /):
        """C.from_buffer_copy(object, offset=0) -> C instance

create a C instance from a readable buffer"""
@end*/
static PyObject *ffi_ctype_from_buffer_copy_impl(PyObject *type, PyTypeObject *cls,
                                                 Py_buffer *buffer, Py_ssize_t offset) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return nullptr;
    // The same order of checks as in from_buffer: a negative offset is ruled out before it takes
    // part in the subtraction. A read-only buffer is accepted here because it is only read.
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset cannot be negative");
        return nullptr;
    }
    if (info->size > buffer->len - offset) {
        PyErr_Format(PyExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)",
                     buffer->len, info->size + offset);
        return nullptr;
    }
    if (PySys_Audit("nativelink.cdata/buffer", "nnn", reinterpret_cast<Py_ssize_t>(buffer->buf),
                    buffer->len, offset) < 0)
        return nullptr;
    // A fresh instance with its own memory is made as if the class were called without arguments.
    // No reference to the source is kept, so the buffer is needed only until the copy below is
    // done.
    PyObject *result =
        ffi_cdata_generic_new(st, reinterpret_cast<PyTypeObject *>(type), nullptr, nullptr);
    if (!result)
        return nullptr;
    // Copies exactly the size of the C type; extra bytes in the buffer are ignored. The check
    // above guarantees that this many bytes follow offset.
    std::memcpy(reinterpret_cast<CDataObject *>(result)->b_ptr,
                static_cast<char *>(buffer->buf) + offset, static_cast<size_t>(info->size));
    return result;
}

/*@signet
class CType_Type:
    def in_dll(self, cls: defining_class, dll, name: str, /):
        "C.in_dll(dll, name) -> C instance\n\naccess a C instance in a dll"
@end*/
static PyObject *ffi_ctype_in_dll_impl(PyObject *type, PyTypeObject *cls, PyObject *dll,
                                       const char *name) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    // A null address means the lookup failed, and the error is passed on. ValueError is chosen
    // here as the exception type for a missing symbol.
    void *address = ffi_dll_symbol(dll, name, PyExc_ValueError, "symbol '%s' not found");
    if (!address)
        return nullptr;
    return ffi_cdata_at_address(st, type, address);
}

// The general parameter check, shared by the class method and by ffi_pointertype_from_param as its
// last resort. It tries three things in order: an instance of the type, a by-reference argument
// whose object fits the type's target, and the value's own conversion. A result is a new
// reference; null means an exception is set.
PyObject *ffi_cdatatype_from_param(nativelink_state *st, PyObject *type, PyObject *value) noexcept {
    int res = PyObject_IsInstance(value, type);
    if (res < 0)
        return nullptr;
    if (res)
        return Py_NewRef(value);
    // A ready-made argument object fits only if this class has a target type and the wrapped
    // object is an instance of it. A reference to a C int is accepted for a pointer-to-int class,
    // for example, and the argument object itself is returned.
    if (ffi_carg_check_exact(st, value)) {
        auto *p = reinterpret_cast<CArgObject *>(value);
        StgInfo *info;
        if (ffi_stginfo_from_type(st, type, &info) > 0 && info->proto && p->obj) {
            res = PyObject_IsInstance(p->obj, info->proto);
            if (res < 0)
                return nullptr;
            if (res)
                return Py_NewRef(value);
        }
        PyErr_Format(PyExc_TypeError, "expected %s instance instead of pointer to %s",
                     reinterpret_cast<PyTypeObject *>(type)->tp_name,
                     p->obj ? Py_TYPE(p->obj)->tp_name : "???");
        return nullptr;
    }
    PyObject *result;
    // The lambda sends the converted value through this same function, so it must pass the same
    // checks as a direct argument. Above zero means result is set, below zero means an exception
    // is set, and zero means the value offers no conversion, which leads to the final TypeError.
    res = ffi_convert_as_parameter(value, &result, [&](PyObject *v) noexcept {
        return ffi_cdatatype_from_param(st, type, v);
    });
    if (res > 0)
        return result;
    if (res < 0)
        return nullptr;
    PyErr_Format(PyExc_TypeError, "expected %s instance instead of %s",
                 reinterpret_cast<PyTypeObject *>(type)->tp_name, Py_TYPE(value)->tp_name);
    return nullptr;
}

/*@signet
class CType_Type:
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_ctype_from_param_impl(PyObject *type, PyTypeObject *cls,
                                           PyObject *value) noexcept {
    return ffi_cdatatype_from_param(ffi_class_state(cls), type, value);
}

// Parameter conversion for simple types. Unlike the general version it also accepts plain Python
// values, by running the type's setter on them; the value's own conversion is tried only when that
// setter fails.
static PyObject *simple_from_param(nativelink_state *st, PyObject *type, PyObject *value) noexcept {
    int res = PyObject_IsInstance(value, type);
    if (res < 0)
        return nullptr;
    if (res)
        return Py_NewRef(value);
    StgInfo *info = ffi_stginfo_or_abstract(st, type);
    if (!info)
        return nullptr;
    // The descriptor lookup takes a C string, so the single code character is given a terminator.
    char code[2] = {ffi_simple_code(info), 0};
    const fielddesc *fd = ffi_get_fielddesc(code);
    if (!fd) {
        PyErr_SetString(PyExc_TypeError, "abstract class");
        return nullptr;
    }
    ext::Ref carg =
        ext::Ref::steal(reinterpret_cast<PyObject *>(ffi_carg_make(st, code[0], fd->pffi_type)));
    if (!carg)
        return nullptr;
    auto *p = reinterpret_cast<CArgObject *>(carg.get());
    // The setter writes the C value straight into the argument object and returns an object to be
    // stored beside it. Null means the Python value did not fit.
    p->obj = fd->setfunc(&p->value, value, 0);
    if (p->obj)
        return carg.release();
    // The unfinished argument object is dropped and the setter's exception set aside, because the
    // next step can run Python code, which must not start with an exception pending. The saved
    // exception is kept since it describes the failure better than a general message would.
    carg.reset();
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *result;
    res = ffi_convert_as_parameter(
        value, &result, [&](PyObject *v) noexcept { return simple_from_param(st, type, v); });
    // Once the conversion has either produced a result or failed with its own exception, the
    // setter's saved one is obsolete and is released.
    if (res > 0) {
        Py_XDECREF(exc);
        return result;
    }
    if (res < 0) {
        Py_XDECREF(exc);
        return nullptr;
    }
    // No conversion was offered, so the setter's own complaint is raised again. The general
    // message covers a setter that failed without setting an exception.
    if (exc) {
        PyErr_SetRaisedException(exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "wrong type");
    }
    return nullptr;
}

/*@signet
class PyCSimpleType(c_prefix="simpletype"):
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_simpletype_from_param_impl(PyObject *type, PyTypeObject *cls,
                                                PyObject *value) noexcept {
    return simple_from_param(ffi_class_state(cls), type, value);
}

// Recognises a converter that is exactly the simple types' from_param bound to a built-in simple
// class, and returns that class's type code, such as 'i'; otherwise it returns 0. The test
// compares the C function pointer, so a Python-level from_param override is not matched.
char ffi_simple_converter_code(nativelink_state *st, PyObject *cnv) noexcept {
    if (!PyCFunction_Check(cnv) ||
        PyCFunction_GET_FUNCTION(cnv) != _PyCFunction_CAST(ffi_simpletype_from_param))
        return 0;
    // Borrowed from the method object: for a bound class method, self is the class it was looked
    // up on.
    PyObject *type = PyCFunction_GET_SELF(cnv);
    // Only the built-in simple types: a subclass or a derived metatype may change what an
    // instance check or a conversion does.
    if (!type || !PyType_Check(type) || Py_TYPE(type) != st->simpletype_type ||
        reinterpret_cast<PyTypeObject *>(type)->tp_base != st->simple_type)
        return 0;
    StgInfo *info;
    if (ffi_stginfo_from_type(st, type, &info) <= 0)
        return 0;
    char code = ffi_simple_code(info);
    // Zero here means "not recognised", not failure, so an exception left by the code lookup must
    // not leak to the caller.
    if (!code)
        PyErr_Clear();
    return code;
}

// ---- PyCSimpleType ----------------------------------------------------------------------------

static const char SIMPLE_TYPE_CHARS[] = "cbBhHiIlLdfuzZqQPXOv?g";

static int fill_simple_stginfo(StgInfo *info, const fielddesc *fd, PyObject *proto,
                               bool swapped) noexcept {
    // The descriptor's ffi_type is copied by value. Its elements pointer is nulled because
    // ffi_ctype_dealloc frees that field, and the descriptor's memory is shared by all classes
    // with the same code.
    info->ffi_type_pointer = *fd->pffi_type;
    info->ffi_type_pointer.elements = nullptr;
    info->size = static_cast<Py_ssize_t>(fd->pffi_type->size);
    info->align = fd->pffi_type->alignment;
    info->length = 0;
    info->setfunc = swapped ? fd->setfunc_swapped : fd->setfunc;
    info->getfunc = swapped ? fd->getfunc_swapped : fd->getfunc;
    // Size and alignment are the same in either byte order; only the accessors differ. The swapped
    // variant gets no paramfunc.
    info->paramfunc = swapped ? nullptr : ffi_simple_paramfunc;
    info->proto = Py_NewRef(proto);
    return 0;
}

static PyObject *create_swapped_type(nativelink_state *st, PyTypeObject *meta, PyObject *args,
                                     PyObject *kwds, PyObject *proto,
                                     const fielddesc *fd) noexcept {
    // The suffix is made on first use and kept in the module state for later classes.
    if (!st->swapped_suffix) {
        st->swapped_suffix = PyUnicode_InternFromString("_be");
        if (!st->swapped_suffix)
            return nullptr;
    }
    // Item 0, the class name, is read next without a bounds check, so an empty tuple must be
    // refused first.
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "type() takes 1 or 3 arguments");
        return nullptr;
    }
    ext::Ref name =
        ext::Ref::steal(PyUnicode_Concat(PyTuple_GET_ITEM(args, 0), st->swapped_suffix));
    if (!name)
        return nullptr;
    ext::Ref newargs = ext::Ref::steal(PyTuple_New(PyTuple_GET_SIZE(args)));
    if (!newargs)
        return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given: the new name is released into the
    // tuple, and the items shared with the old tuple get a new reference each.
    PyTuple_SET_ITEM(newargs.get(), 0, name.release());
    for (Py_ssize_t k = 1; k < PyTuple_GET_SIZE(args); ++k)
        PyTuple_SET_ITEM(newargs.get(), k, Py_NewRef(PyTuple_GET_ITEM(args, k)));
    // Calls type's tp_new directly instead of calling the metatype. That skips
    // ffi_simpletype_init, which would otherwise try to build a swapped sibling for the sibling;
    // the record is therefore claimed and filled by hand below. A class named c_int yields
    // c_int_be.
    ext::Ref swapped = ext::Ref::steal(PyType_Type.tp_new(meta, newargs.get(), kwds));
    if (!swapped)
        return nullptr;
    // The reused namespace carries the native class's __qualname__; the sibling shows its own.
    if (PyObject_SetAttrString(swapped.get(), "__qualname__", PyTuple_GET_ITEM(newargs.get(), 0)) <
        0)
        return nullptr;
    StgInfo *info = ffi_stginfo_init(st, reinterpret_cast<PyTypeObject *>(swapped.get()));
    if (!info)
        return nullptr;
    fill_simple_stginfo(info, fd, proto, true);
    return swapped.release();
}
static int ffi_simpletype_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    // The base init runs first, then the type code is checked completely before the storage record
    // is claimed. After that the record is filled, and finally the byte-swapped sibling is built
    // and linked.
    if (PyType_Type.tp_init(self, args, kwds) < 0)
        return -1;
    nativelink_state *st = ffi_type_state(Py_TYPE(self));
    PyObject *proto_raw;
    // An attribute lookup, not a search of the class's own namespace, so a subclass that defines
    // no _type_ takes its base's code.
    if (PyObject_GetOptionalAttrString(self, "_type_", &proto_raw) < 0)
        return -1;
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
    if (!code)
        return -1;
    // The length is counted in UTF-8 bytes: a single non-ASCII character such as "é" takes two
    // bytes and is refused here.
    if (len != 1) {
        PyErr_SetString(
            PyExc_ValueError,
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
    // A character from the accepted list may still have no descriptor, so this is checked
    // separately and gives a different exception.
    const fielddesc *fd = ffi_get_fielddesc(code);
    if (!fd) {
        PyErr_Format(PyExc_ValueError, "_type_ '%s' not supported", code);
        return -1;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    StgInfo *info = ffi_stginfo_init(st, type);
    if (!info)
        return -1;
    fill_simple_stginfo(info, fd, proto_raw, false);
    info->format = ffi_format_string_for_type(code[0], 0);
    if (!info->format)
        return -1;

    // Only classes directly below the simple base get this treatment. Code "P" sets the pointer
    // flag and installs its converter, "O" sets only the flag, and "i" does neither.
    if (type->tp_base == st->simple_type) {
        bool pointer_like = std::strchr("zZP", code[0]) != nullptr;
        if (pointer_like || code[0] == 'O')
            info->flags |= STGFLAG_IS_POINTER;
        if (pointer_like && ffi_simple_install_from_param(type, code[0]) < 0)
            return -1;
    }

    // The exact metatype is required, so classes made by a derived metatype get no sibling. Codes
    // lacking either swapped accessor are skipped too.
    if (Py_TYPE(self) == st->simpletype_type && fd->setfunc_swapped && fd->getfunc_swapped) {
        ext::Ref swapped =
            ext::Ref::steal(create_swapped_type(st, Py_TYPE(self), args, kwds, proto_raw, fd));
        if (!swapped)
            return -1;
        StgInfo *sw_info;
        // create_swapped_type has already claimed the sibling's record, so this lookup finds it.
        ffi_stginfo_from_type(st, swapped.get(), &sw_info);
        // Each of the two classes ends up with both attributes, so either order can be reached
        // from either class. The native class is entered as the little-endian one.
        PyObject_SetAttrString(self, "__ctype_be__", swapped.get());
        PyObject_SetAttrString(self, "__ctype_le__", self);
        PyObject_SetAttrString(swapped.get(), "__ctype_le__", self);
        PyObject_SetAttrString(swapped.get(), "__ctype_be__", swapped.get());
        // The first character of the native format is its byte-order mark. Skipping it and putting
        // ">" in front turns "<i" into ">i".
        sw_info->format = ffi_format_string(">", info->format + 1);
    }
    type->tp_vectorcall = ffi_simple_vectorcall;
    // The attribute calls and the format allocation above are not tested one by one; a pending
    // exception from any of them is turned into failure here.
    return PyErr_Occurred() ? -1 : 0;
}

// ---- PyCPointerType ---------------------------------------------------------------------------

static int pointertype_set_proto(nativelink_state *st, StgInfo *info, PyObject *proto) noexcept {
    if (!PyType_Check(proto)) {
        PyErr_SetString(PyExc_TypeError, "_type_ must be a type");
        return -1;
    }
    StgInfo *pinfo;
    // Both checks come before any field is changed, so a rejected type leaves the former target
    // and the facts derived from it intact. Callers may rely on the target having a storage record
    // once this succeeds.
    if (ffi_stginfo_from_type(st, proto, &pinfo) <= 0) {
        PyErr_SetString(PyExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    Py_XSETREF(info->proto, Py_NewRef(proto));
    // What ffi_cdata_get decides for an item, decided once.
    info->item_getfunc =
        pinfo->getfunc && !ffi_simple_instance(st, proto) ? pinfo->getfunc : nullptr;
    info->item_size = pinfo->size;
    info->item_int_code = 0;
    // Notes whether items are read by the plain getter of "i" or "l"; otherwise the code stays 0,
    // as for a pointer to double. The loop does not stop at a match, so if both codes shared one
    // getter, "l" would win.
    for (const char *code : {"i", "l"})
        if (info->item_getfunc && info->item_getfunc == ffi_get_fielddesc(code)->getfunc)
            info->item_int_code = code[0];
    // These cached objects belong to the former target and must not survive a change of item type.
    Py_CLEAR(info->item_ints[0]);
    Py_CLEAR(info->item_ints[1]);
    return 0;
}

static int ffi_pointertype_init(PyObject *self, PyObject *args, PyObject *) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(self));
    // The arguments are those of a class statement: name, bases, namespace. The target is looked
    // up in that namespace alone, so it is not inherited from a base class.
    PyObject *typedict = PyTuple_GetItem(args, 2); // borrowed; IndexError when missing
    if (!typedict)
        return -1;
    StgInfo *info = ffi_stginfo_init(st, reinterpret_cast<PyTypeObject *>(self));
    if (!info)
        return -1;
    // The layout of a pointer does not depend on its target, so it is filled in before the target
    // is known.
    info->size = sizeof(void *);
    info->align = ffi_get_fielddesc("P")->pffi_type->alignment;
    info->length = 1;
    info->ffi_type_pointer = ffi_type_pointer;
    info->paramfunc = ffi_pointer_paramfunc;
    info->flags |= STGFLAG_IS_POINTER;
    if (!PyDict_Check(typedict))
        return 0;
    PyObject *proto;
    if (PyDict_GetItemStringRef(typedict, "_type_", &proto) < 0)
        return -1;
    // A pointer class without a target is allowed; set_type can supply one later.
    if (!proto)
        return 0;
    // The lookup returned a new reference. The record takes its own in pointertype_set_proto, and
    // this one is dropped on return.
    ext::Ref held = ext::Ref::steal(proto);
    if (pointertype_set_proto(st, info, proto) < 0)
        return -1;
    StgInfo *iteminfo;
    // Cannot come up empty, because pointertype_set_proto has just checked that the target has a
    // record.
    ffi_stginfo_from_type(st, proto, &iteminfo);
    const char *current = iteminfo->format ? iteminfo->format : "B";
    // A target with format "<i" gives "&<i", and one without a format counts as bytes, "&B". For
    // an array target the shape is passed along too, because the array's own format string
    // describes just its element.
    info->format = iteminfo->shape
                       ? ffi_format_string_with_shape(iteminfo->ndim, iteminfo->shape, "&", current)
                       : ffi_format_string("&", current);
    return info->format ? 0 : -1;
}

/*@signet
class PyCPointerType(c_prefix="pointertype"):
    def set_type(self, cls: defining_class, type, /): ...
@end*/
static PyObject *ffi_pointertype_set_type_impl(PyObject *self, PyTypeObject *cls,
                                               PyObject *type) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    StgInfo *info = ffi_stginfo_or_abstract(st, self);
    if (!info)
        return nullptr;
    // The target is validated and stored first, so an unsuitable type is refused before the
    // visible _type_ attribute changes.
    if (pointertype_set_proto(st, info, type) < 0)
        return nullptr;
    if (PyObject_SetAttrString(self, "_type_", type) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class PyCPointerType:
    def from_param(self, cls: defining_class, value, /):
        "Convert a Python object into a function call parameter."
@end*/
static PyObject *ffi_pointertype_from_param_impl(PyObject *type, PyTypeObject *cls,
                                                 PyObject *value) noexcept {
    nativelink_state *st = ffi_class_state(cls);
    // None is accepted for each pointer class and returned unchanged, before the class's own
    // record is even looked up.
    if (value == Py_None)
        Py_RETURN_NONE;
    StgInfo *typeinfo = ffi_stginfo_or_abstract(st, type);
    if (!typeinfo)
        return nullptr;
    // An instance of the target type is passed by reference automatically: a C int given to a
    // pointer-to-int class is wrapped as if by byref. The wrapper takes over the new reference
    // made here.
    if (typeinfo->proto) {
        int res = PyObject_IsInstance(value, typeinfo->proto);
        if (res < 0)
            return nullptr;
        if (res)
            return reinterpret_cast<PyObject *>(ffi_byref_steal(st, Py_NewRef(value)));
    }
    // Pointers and arrays are accepted as they are when their item type is the target or a
    // subclass of it, so an array of 3 C ints fits a pointer to int. The type checks on both item
    // types are needed because PyObject_IsSubclass raises for non-classes.
    if (PyObject_TypeCheck(value, st->pointer_type) || PyObject_TypeCheck(value, st->array_type)) {
        StgInfo *vinfo;
        if (ffi_stginfo_from_object(st, value, &vinfo) > 0 && vinfo->proto && typeinfo->proto &&
            PyType_Check(vinfo->proto) && PyType_Check(typeinfo->proto)) {
            int res = PyObject_IsSubclass(vinfo->proto, typeinfo->proto);
            if (res < 0)
                return nullptr;
            if (res)
                return Py_NewRef(value);
        }
    }
    // What remains goes to the general check, which handles ready-made by-reference arguments and
    // the value's own conversion.
    return ffi_cdatatype_from_param(st, type, value);
}

// ---- PyCArrayType -----------------------------------------------------------------------------

static int ffi_arraytype_init(PyObject *self, PyObject *, PyObject *) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(self));
    PyObject *length_attr;
    // Both _length_ and _type_ are found by attribute lookup, so a subclass of an array class
    // inherits them and still gets a storage record of its own.
    if (PyObject_GetOptionalAttrString(self, "_length_", &length_attr) < 0)
        return -1;
    if (!length_attr) {
        PyErr_SetString(PyExc_AttributeError, "class must define a '_length_' attribute");
        return -1;
    }
    ext::Ref held_length = ext::Ref::steal(length_attr);
    if (!PyLong_Check(length_attr)) {
        PyErr_SetString(PyExc_TypeError, "The '_length_' attribute must be an integer");
        return -1;
    }
    // Py_False serves as a ready-made integer 0. Comparing Python objects works for numbers of any
    // size, so a hugely negative length is reported as negative and not as too large.
    int sign = PyObject_RichCompareBool(length_attr, Py_False, Py_LT); // negative?
    if (sign < 0)
        return -1;
    if (sign) {
        PyErr_SetString(PyExc_ValueError, "The '_length_' attribute must not be negative");
        return -1;
    }
    Py_ssize_t length = PyLong_AsSsize_t(length_attr);
    // Negative lengths were refused above, so -1 can only mean a failed conversion. The overflow
    // message is replaced by one that names the attribute.
    if (length == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, "The '_length_' attribute is too large");
        }
        return -1;
    }
    PyObject *type_attr;
    if (PyObject_GetOptionalAttrString(self, "_type_", &type_attr) < 0)
        return -1;
    if (!type_attr) {
        PyErr_SetString(PyExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    ext::Ref item_type = ext::Ref::steal(type_attr);
    StgInfo *info = ffi_stginfo_init(st, reinterpret_cast<PyTypeObject *>(self));
    if (!info)
        return -1;
    StgInfo *iteminfo;
    if (ffi_stginfo_from_type(st, type_attr, &iteminfo) <= 0) {
        PyErr_SetString(PyExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    // The format is that of the innermost element; dimensions are kept only in shape. An item
    // class without a format counts as bytes.
    info->format = ffi_format_string(nullptr, iteminfo->format ? iteminfo->format : "B");
    if (!info->format)
        return -1;
    // One dimension more than the item. Two rows of an array of 3 C ints give ndim 2 and shape (2,
    // 3). Since ndim is at least 1, the allocation is never of zero bytes. Buffers set before a
    // later failure stay in the record and are freed by ffi_ctype_dealloc.
    info->ndim = iteminfo->ndim + 1;
    info->shape = static_cast<Py_ssize_t *>(
        PyMem_Malloc(sizeof(Py_ssize_t) * static_cast<size_t>(info->ndim)));
    if (!info->shape) {
        PyErr_NoMemory();
        return -1;
    }
    info->shape[0] = length;
    if (iteminfo->ndim)
        std::memcpy(&info->shape[1], iteminfo->shape,
                    sizeof(Py_ssize_t) * static_cast<size_t>(iteminfo->ndim));
    Py_ssize_t itemsize = iteminfo->size;
    // Dividing the limit avoids overflowing the product that is being tested. With a 64-bit
    // Py_ssize_t and 8-byte items, the largest accepted length is 1152921504606846975. The zero
    // test prevents a division by zero for empty item types.
    if (itemsize != 0 && length > PY_SSIZE_T_MAX / itemsize) {
        PyErr_SetString(PyExc_OverflowError, "array too large");
        return -1;
    }
    // An array of pointers, or of items that contain pointers at any depth, is marked as
    // containing pointers but is not a pointer itself.
    if (iteminfo->flags & (STGFLAG_IS_POINTER | STGFLAG_HAS_POINTER))
        info->flags |= STGFLAG_HAS_POINTER;
    info->size = itemsize * length;
    info->align = iteminfo->align;
    info->length = length;
    // The reference from the attribute lookup moves into the record here; each earlier return
    // releases it through the Ref.
    info->proto = item_type.release();
    info->paramfunc = ffi_array_paramfunc;
    // The size covers the whole array, but as a call argument an array is described as a pointer,
    // matching how C passes arrays.
    info->ffi_type_pointer = ffi_type_pointer;
    return ffi_array_add_text_getsets(reinterpret_cast<PyTypeObject *>(self), iteminfo);
}

// Returns the array class for an item type and length, reusing a cached class when there is one.
// This is what makes two evaluations of the same "type * 3" yield one class, so that instance
// checks between them succeed.
static PyObject *array_type_from_ctype(nativelink_state *st, PyObject *itemtype,
                                       Py_ssize_t length) noexcept {
    if (!st->array_cache) {
        st->array_cache = PyDict_New();
        if (!st->array_cache)
            return nullptr;
    }
    ext::Ref key = ext::Ref::steal(Py_BuildValue("(On)", itemtype, length));
    if (!key)
        return nullptr;
    PyObject *result;
    int rc = ffi_dict_get_proxy(st->array_cache, key.get(), &result);
    if (rc < 0)
        return nullptr;
    if (rc > 0)
        return result;
    if (!PyType_Check(itemtype)) {
        PyErr_SetString(PyExc_TypeError, "Expected a type object");
        return nullptr;
    }
    char name[256];
    // A C int class named c_int with length 3 becomes c_int_Array_3. The item name is cut at 200
    // characters, which leaves room in the buffer for the suffix and the longest possible number.
    std::snprintf(name, sizeof name, "%.200s_Array_%ld",
                  reinterpret_cast<PyTypeObject *>(itemtype)->tp_name, static_cast<long>(length));
    // Calling the array metatype runs ffi_arraytype_init, which reads _length_ and _type_ back
    // from this namespace and does all the layout and overflow checks.
    ext::Ref type = ext::Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject *>(st->arraytype_type), "s(O){s:n,s:O}",
                              name, st->array_type, "_length_", length, "_type_", itemtype));
    if (!type)
        return nullptr;
    // Entered only after the class was fully built, so a failed layout leaves nothing in the
    // cache.
    if (ffi_dict_set_proxy(st, st->array_cache, key.get(), type.get()) < 0)
        return nullptr;
    return type.release();
}

// Implements "type * n" for each C data class. Zero is a valid length. The result is itself a C
// data class, so repeating it again builds a multidimensional array.
static PyObject *ffi_ctype_repeat(PyObject *self, Py_ssize_t length) noexcept {
    if (length < 0) {
        PyErr_Format(PyExc_ValueError, "Array length must be >= 0, not %zd", length);
        return nullptr;
    }
    return array_type_from_ctype(ffi_type_state(Py_TYPE(self)), self, length);
}

// ---- PyCStructType and UnionType ---------------------------------------------------------------

static int record_type_init(PyObject *self, PyObject *, PyObject *, int isStruct) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(self));
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    // Looked up in the class's own namespace only, so a subclass of an abstract class is not
    // abstract itself. An abstract class leaves its storage record unclaimed, and lookups
    // therefore report none.
    int abstract = PyDict_ContainsString(dict.get(), "_abstract_");
    if (abstract < 0)
        return -1;
    if (abstract)
        return 0;
    StgInfo *info = ffi_stginfo_init(st, type);
    if (!info)
        return -1;
    if (!isStruct)
        info->flags |= STGFLAG_HAS_UNION;
    // Gives the class a usable format even if no fields are ever defined.
    info->format = ffi_format_string(nullptr, "B");
    if (!info->format)
        return -1;
    info->paramfunc = ffi_record_paramfunc;
    PyObject *fields;
    if (PyDict_GetItemStringRef(dict.get(), "_fields_", &fields) < 0)
        return -1;
    if (fields) {
        ext::Ref held = ext::Ref::steal(fields);
        // The value is already in the namespace, but setting it again goes through
        // record_type_setattro, which computes the layout. Without this, fields from the class
        // body would have no effect on size or format. The held reference keeps the list alive
        // while the attribute is replaced.
        return PyObject_SetAttrString(self, "_fields_", fields);
    }
    StgInfo *baseinfo;
    // Without fields of its own the class takes over its base's layout. A base with no record,
    // such as an abstract one, simply leaves the new class without fields.
    if (ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(type->tp_base), &baseinfo) > 0) {
        if (ffi_stginfo_clone(info, baseinfo) < 0)
            return -1;
        // The copy may have brought along the base's final mark, which does not apply to the new
        // class. The base is marked instead, because another class now depends on its layout.
        info->flags &= ~STGFLAG_FINAL;
        baseinfo->flags |= STGFLAG_FINAL;
    }
    return 0;
}

static int ffi_structtype_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    return record_type_init(self, args, kwds, 1);
}
static int ffi_uniontype_init(PyObject *self, PyObject *args, PyObject *kwds) noexcept {
    return record_type_init(self, args, kwds, 0);
}

// Stores the attribute like any class would, then recomputes the layout if it was _fields_. This
// serves both record_type_init and a later assignment, which a structure containing pointers to
// itself needs because its class must exist first.
static int record_type_setattro(PyObject *self, PyObject *key, PyObject *value,
                                int isStruct) noexcept {
    if (PyType_Type.tp_setattro(self, key, value) < 0)
        return -1;
    // Deleting _fields_ arrives with a null value and triggers no layout. The string check has to
    // precede the comparison, which accepts only str objects.
    if (value && PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, "_fields_"))
        return ffi_record_update_stginfo(self, value, isStruct);
    return 0;
}
static int ffi_structtype_setattro(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return record_type_setattro(self, key, value, 1);
}
static int ffi_uniontype_setattro(PyObject *self, PyObject *key, PyObject *value) noexcept {
    return record_type_setattro(self, key, value, 0);
}

// ---- PyCFuncPtrType ---------------------------------------------------------------------------

static int ffi_funcptrtype_init(PyObject *self, PyObject *, PyObject *) noexcept {
    nativelink_state *st = ffi_type_state(Py_TYPE(self));
    auto *type = reinterpret_cast<PyTypeObject *>(self);
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    StgInfo *info = ffi_stginfo_init(st, type);
    if (!info)
        return -1;
    info->paramfunc = ffi_funcptr_paramfunc;
    // The format of a function pointer is fixed and does not reflect its argument or result types.
    info->format = ffi_format_string(nullptr, "X{}");
    if (!info->format)
        return -1;
    info->flags |= STGFLAG_IS_POINTER;

    info->size = sizeof(void *);
    info->align = ffi_get_fielddesc("P")->pffi_type->alignment;
    info->length = 1;
    info->ffi_type_pointer = ffi_type_pointer;
    info->setfunc = nullptr;
    info->getfunc = nullptr;
    PyObject *ob;
    // Read from the class's own namespace, so _flags_ is not inherited: each function pointer
    // class, subclasses included, must define it.
    if (PyDict_GetItemStringRef(dict.get(), "_flags_", &ob) < 0)
        return -1;
    ext::Ref flags = ext::Ref::steal(ob);
    if (!ob || !PyLong_Check(ob)) {
        PyErr_SetString(PyExc_TypeError, "class must define _flags_ which must be an integer");
        return -1;
    }
    // This assignment replaces all flags, so the pointer flag has to be added again. The mask
    // conversion keeps the low bits and does not raise for large or negative integers.
    info->flags = static_cast<int>(PyLong_AsUnsignedLongMask(ob)) | STGFLAG_IS_POINTER;
    if (PyDict_GetItemStringRef(dict.get(), "_argtypes_", &ob) < 0)
        return -1;
    if (ob) {
        ext::Ref argtypes = ext::Ref::steal(ob);
        // The converters are built before anything is stored, so argtypes and converters are
        // either both set or both left empty.
        PyObject *converters = ffi_converters_from_argtypes(st, ob);
        if (!converters)
            return -1;
        info->argtypes = argtypes.release();
        info->converters = converters;
    }
    if (PyDict_GetItemStringRef(dict.get(), "_restype_", &ob) < 0)
        return -1;
    if (ob) {
        ext::Ref restype = ext::Ref::steal(ob);
        // The result type and its optional _check_retval_ hook are stored together once both
        // lookups have succeeded. A class without that hook leaves checker null.
        if (!ffi_valid_restype(st, ob)) {
            PyErr_SetString(PyExc_TypeError, "_restype_ must be a type, a callable, or None");
            return -1;
        }
        PyObject *checker;
        if (PyObject_GetOptionalAttrString(ob, "_check_retval_", &checker) < 0)
            return -1;
        info->restype = restype.release();
        info->checker = checker;
    }
    return 0;
}

// ---- tables ----------------------------------------------------------------------------------

// The class-method tables of the metatypes.
#define CDATATYPE_CLASS_METHODS                                                                    \
    ffi_ctype_from_address_METHODDEF, ffi_ctype_from_buffer_METHODDEF,                             \
        ffi_ctype_from_buffer_copy_METHODDEF, ffi_ctype_in_dll_METHODDEF

// Used by the struct, union, array and function pointer metatypes, which all take the general
// from_param.
static PyMethodDef cdatatype_methods[] = {
    ffi_ctype_from_param_METHODDEF,
    CDATATYPE_CLASS_METHODS,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Pointer classes replace from_param with one that also accepts None, target instances and arrays,
// and they alone have set_type.
static PyMethodDef pointertype_methods[] = {
    ffi_pointertype_from_param_METHODDEF,
    ffi_pointertype_set_type_METHODDEF,
    CDATATYPE_CLASS_METHODS,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Here from_param is the version that converts plain Python values. ffi_simple_converter_code
// recognises it by its function pointer, so changing this entry also changes what that function
// matches.
static PyMethodDef simpletype_methods[] = {
    ffi_simpletype_from_param_METHODDEF,
    CDATATYPE_CLASS_METHODS,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef ctype_methods[] = {
    ffi_ctype_sizeof_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyObject *ffi_ctype_repeat(PyObject *self, Py_ssize_t length) noexcept; // type * n

// What all C data classes share, whichever metatype made them: garbage collection of the storage
// record, its release, its reported size and "type * n".
static PyType_Slot ctype_slots[] = {
    {Py_tp_traverse, (void *)ffi_ctype_traverse}, {Py_tp_clear, (void *)ffi_ctype_clear},
    {Py_tp_dealloc, (void *)ffi_ctype_dealloc},   {Py_tp_methods, ctype_methods},
    {Py_sq_repeat, (void *)ffi_ctype_repeat},     {0, nullptr}};

// A negative basicsize asks for that many bytes on top of the base type's size. The record thus
// sits behind whatever a type object contains in the running Python, and PyObject_GetTypeData
// finds it. The metatype must allow subclassing because the six concrete metatypes derive from it.
PyType_Spec ctype_spec = {
    .name = "_nativelink.CType_Type",
    .basicsize = -static_cast<int>(sizeof(StgInfo)),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = ctype_slots,
};

// Struct and union metatypes alone override attribute setting, since only their layout can be
// given after the class has been created.
static PyType_Slot structtype_slots[] = {{Py_tp_doc, (void *)"metatype for the CData Objects"},
                                         {Py_tp_methods, cdatatype_methods},
                                         {Py_tp_init, (void *)ffi_structtype_init},
                                         {Py_tp_setattro, (void *)ffi_structtype_setattro},
                                         {0, nullptr}};
static PyType_Slot uniontype_slots[] = {{Py_tp_doc, (void *)"metatype for the Union Objects"},
                                        {Py_tp_methods, cdatatype_methods},
                                        {Py_tp_init, (void *)ffi_uniontype_init},
                                        {Py_tp_setattro, (void *)ffi_uniontype_setattro},
                                        {0, nullptr}};
static PyType_Slot pointertype_slots[] = {{Py_tp_doc, (void *)"metatype for the Pointer Objects"},
                                          {Py_tp_methods, pointertype_methods},
                                          {Py_tp_init, (void *)ffi_pointertype_init},
                                          {0, nullptr}};
static PyType_Slot arraytype_slots[] = {{Py_tp_doc, (void *)"metatype for the Array Objects"},
                                        {Py_tp_methods, cdatatype_methods},
                                        {Py_tp_init, (void *)ffi_arraytype_init},
                                        {0, nullptr}};
static PyType_Slot simpletype_slots[] = {
    {Py_tp_doc, (void *)"metatype for the PyCSimpleType Objects"},
    {Py_tp_methods, simpletype_methods},
    {Py_tp_init, (void *)ffi_simpletype_init},
    {0, nullptr}};
static PyType_Slot funcptrtype_slots[] = {{Py_tp_doc, (void *)"metatype for C function pointers"},
                                          {Py_tp_methods, cdatatype_methods},
                                          {Py_tp_init, (void *)ffi_funcptrtype_init},
                                          {0, nullptr}};

PyType_Spec structtype_spec = ffi_subclassable_spec("_nativelink.PyCStructType", structtype_slots);
PyType_Spec uniontype_spec = ffi_subclassable_spec("_nativelink.UnionType", uniontype_slots);
PyType_Spec pointertype_spec =
    ffi_subclassable_spec("_nativelink.PyCPointerType", pointertype_slots);
PyType_Spec arraytype_spec = ffi_subclassable_spec("_nativelink.PyCArrayType", arraytype_slots);
PyType_Spec simpletype_spec = ffi_subclassable_spec("_nativelink.PyCSimpleType", simpletype_slots);
PyType_Spec funcptrtype_spec =
    ffi_subclassable_spec("_nativelink.PyCFuncPtrType", funcptrtype_slots);
