// The call-argument record, error rewriting, and the module-level functions: dynamic loading,
// sizes and addresses, by-reference arguments, resizing, pickling support, raw object access,
// and the C helpers cast, string_at and wstring_at whose addresses the module publishes.
#include "nativelink.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdarg>
#include <cwchar>

/*@signet
module _nativelink
@end*/

// ---- call-argument record ------------------------------------------------------------------------

static int PyCArg_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(reinterpret_cast<PyCArgObject *>(op)->obj);
    return 0;
}
static int PyCArg_clear(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<PyCArgObject *>(op)->obj);
    return 0;
}

PyCArgObject *PyCArgObject_new(nativelink_state *st) noexcept {
    auto *p = PyObject_GC_New(PyCArgObject, st->PyCArg_Type);
    if (!p) return nullptr;
    p->pffi_type = nullptr;
    p->tag = 0;
    std::memset(&p->value, 0, sizeof p->value);
    p->obj = nullptr;
    p->size = 0;
    PyObject_GC_Track(p);
    return p;
}

static bool is_literal_char(unsigned char c) noexcept {
    return c < 128 && std::isprint(c) && c != '\\' && c != '\'';
}

static PyObject *PyCArg_repr(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PyCArgObject *>(op);
    char tag = self->tag;
    switch (tag) {
    case 'b':
    case 'B':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag, static_cast<signed char>(self->value.b));
    case 'h':
    case 'H':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag, self->value.h);
    case 'i':
    case 'I':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag, self->value.i);
    case 'l':
    case 'L':
        return PyUnicode_FromFormat("<cparam '%c' (%ld)>", tag, self->value.l);
    case 'q':
    case 'Q':
        return PyUnicode_FromFormat("<cparam '%c' (%lld)>", tag, self->value.q);
    case 'd':
    case 'f': {
        ext::Ref f = ext::Ref::steal(
            PyFloat_FromDouble(tag == 'f' ? self->value.f : self->value.d));
        if (!f) return nullptr;
        return PyUnicode_FromFormat("<cparam '%c' (%R)>", tag, f.get());
    }
    case 'c': {
        auto c = static_cast<unsigned char>(self->value.c);
        if (is_literal_char(c)) return PyUnicode_FromFormat("<cparam '%c' ('%c')>", tag, c);
        return PyUnicode_FromFormat("<cparam '%c' ('\\x%02x')>", tag, c);
    }
    case 'z':
    case 'Z':
    case 'P':
        return PyUnicode_FromFormat("<cparam '%c' (%p)>", tag, self->value.p);
    default:
        if (is_literal_char(static_cast<unsigned char>(tag)))
            return PyUnicode_FromFormat("<cparam '%c' at %p>", tag, op);
        return PyUnicode_FromFormat("<cparam 0x%02x at %p>", static_cast<unsigned char>(tag), op);
    }
}

static PyObject *PyCArg_get_obj(PyObject *op, void *) noexcept {
    PyObject *obj = reinterpret_cast<PyCArgObject *>(op)->obj;
    return Py_NewRef(obj ? obj : Py_None);
}

static PyGetSetDef carg_getset[] = {
    {"_obj", PyCArg_get_obj, nullptr, PyDoc_STR("the wrapped object"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot carg_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<PyCArg_clear>},
    {Py_tp_traverse, (void *)PyCArg_traverse},
    {Py_tp_clear, (void *)PyCArg_clear},
    {Py_tp_repr, (void *)PyCArg_repr},
    {Py_tp_getset, carg_getset},
    {0, nullptr}};

PyType_Spec carg_spec = {
    .name = "_nativelink.CArgObject",
    .basicsize = sizeof(PyCArgObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = carg_slots,
};

void _nativelink_extend_error(PyObject *exc_class, const char *fmt, ...) noexcept {
    va_list vargs;
    va_start(vargs, fmt);
    ext::Ref prefix = ext::Ref::steal(PyUnicode_FromFormatV(fmt, vargs));
    va_end(vargs);
    if (!prefix) return;
    ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
    ext::Ref msg = prefix.clone();
    if (exc) {
        ext::Ref name = ext::Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
        if (name) {
            msg = ext::Ref::steal(PyUnicode_FromFormat("%U%U: ", prefix.get(), name.get()));
            if (!msg) return;
        } else {
            PyErr_Clear();
        }
        ext::Ref text = ext::Ref::steal(PyObject_Str(exc.get()));
        if (text) {
            msg = ext::Ref::steal(PyUnicode_Concat(msg.get(), text.get()));
        } else {
            PyErr_Clear();
            msg = ext::Ref::steal(PyUnicode_FromFormat("%U???", msg.get()));
        }
        if (!msg) return;
    }
    PyErr_SetObject(exc_class, msg.get());
}

// ---- converters used by the declarations below ---------------------------------------------------

// An address argument: an int taken as a pointer; 0 is refused as well.
static int _parse_voidp(PyObject *obj, void *out) noexcept {
    void *address = PyLong_AsVoidPtr(obj);
    if (!address) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return 0;
    }
    *static_cast<void **>(out) = address;
    return 1;
}

#include "signet/callproc.h"

static PyObject *loader_error(const char *fallback, const char *arg = nullptr) noexcept {
    if (const char *err = dlerror()) {
        ext::Ref text = ext::Ref::steal(PyUnicode_DecodeLocale(err, "surrogateescape"));
        if (text) PyErr_SetObject(PyExc_OSError, text.get());
    } else if (arg) {
        PyErr_Format(PyExc_OSError, fallback, arg);
    } else {
        PyErr_SetString(PyExc_OSError, fallback);
    }
    return nullptr;
}

// ---- dynamic loading ----------------------------------------------------------------------------

/*@signet
@c_name("py_dl_open")
def dlopen(module, name, mode: int(c_default="RTLD_NOW | RTLD_LOCAL") = RTLD_NOW, /):
    "dlopen(name, flag={RTLD_GLOBAL|RTLD_LOCAL}) open a shared library"
@end*/
static PyObject *py_dl_open_impl(PyObject *, PyObject *name, int mode) noexcept {
    mode |= RTLD_NOW;
    ext::Ref path;
    if (name != Py_None) {
        PyObject *converted;
        if (!PyUnicode_FSConverter(name, &converted)) return nullptr;
        path = ext::Ref::steal(converted);
    }
    if (PySys_Audit("nativelink.dlopen", "O", name) < 0) return nullptr;
    void *handle = dlopen(path ? PyBytes_AS_STRING(path.get()) : nullptr, mode);
    if (!handle) return loader_error("dlopen() error");
    return PyLong_FromVoidPtr(handle);
}

/*@signet
@c_name("py_dl_close")
def dlclose(module, handle: object(converter="_parse_voidp", type="void *"), /):
    "dlclose a library"
@end*/
static PyObject *py_dl_close_impl(PyObject *, void *handle) noexcept {
    if (dlclose(handle)) return loader_error("dlclose() error");
    Py_RETURN_NONE;
}

/*@signet
@c_name("py_dl_sym")
def dlsym(module, handle: object(converter="_parse_voidp", type="void *"), name: str, /):
    "find symbol in shared library"
@end*/
static PyObject *py_dl_sym_impl(PyObject *, void *handle, const char *name) noexcept {
    ext::Ref args = ext::Ref::steal(Py_BuildValue("(Ns)", PyLong_FromVoidPtr(handle), name));
    if (!args) return nullptr;
    if (PySys_Audit("nativelink.dlsym/handle", "(O)", args.get()) < 0) return nullptr;
    dlerror();
    void *address = dlsym(handle, name);
    if (!address) return loader_error("symbol '%s' not found", name);
    return PyLong_FromVoidPtr(address);
}

// ---- sizes, addresses, references -------------------------------------------------------------

/*@signet
@c_name("sizeof_func")
def sizeof(module, obj, /):
    "sizeof(C type) -> integer\nsizeof(C instance) -> integer\n\nReturn the size in bytes of a C instance."
@end*/
static PyObject *sizeof_func_impl(PyObject *module, PyObject *obj) noexcept {
    nativelink_state *st = get_module_state(module);
    StgInfo *info;
    if (PyType_Check(obj) && PyStgInfo_FromType(st, obj, &info) > 0)
        return PyLong_FromSsize_t(info->size);
    if (CDataObject_Check(st, obj))
        return PyLong_FromSsize_t(reinterpret_cast<CDataObject *>(obj)->b_size);
    PyErr_SetString(PyExc_TypeError, "this type has no size");
    return nullptr;
}

/*@signet
def alignment(module, obj, /):
    "alignment(C type) -> integer\nalignment(C instance) -> integer\n\nReturn the alignment requirements of a C instance."
@end*/
static PyObject *alignment_impl(PyObject *module, PyObject *obj) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromAny(get_module_state(module), obj, &info) > 0)
        return PyLong_FromSsize_t(info->align);
    PyErr_SetString(PyExc_TypeError, "no alignment info");
    return nullptr;
}

/*@signet
def addressof(module, obj, /):
    "addressof(C instance) -> integer\n\nReturn the address of the C instance internal buffer"
@end*/
static PyObject *addressof_impl(PyObject *module, PyObject *obj) noexcept {
    if (!CDataObject_Check(get_module_state(module), obj)) {
        PyErr_SetString(PyExc_TypeError, "invalid type");
        return nullptr;
    }
    if (PySys_Audit("nativelink.addressof", "(O)", obj) < 0) return nullptr;
    return PyLong_FromVoidPtr(reinterpret_cast<CDataObject *>(obj)->b_ptr);
}

/*@signet
def byref(module, obj, offset = NULL, /):
    "byref(C instance[, offset=0]) -> byref-object\n\nReturn a pointer lookalike to a C instance, only usable as function argument."
@end*/
static PyObject *byref_impl(PyObject *module, PyObject *obj, PyObject *offset_obj) noexcept {
    nativelink_state *st = get_module_state(module);
    Py_ssize_t offset = 0;
    if (offset_obj) {
        offset = PyNumber_AsSsize_t(offset_obj, nullptr);   // clipped, never refused
        if (offset == -1 && PyErr_Occurred()) return nullptr;
    }
    if (!CDataObject_Check(st, obj)) {
        PyErr_Format(PyExc_TypeError, "byref() argument must be a nativelink instance, not '%s'",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyCArgObject *p = PyCArgObject_new(st);
    if (!p) return nullptr;
    p->tag = 'P';
    p->pffi_type = &ffi_type_pointer;
    p->obj = Py_NewRef(obj);
    // Address arithmetic on an integer: the offset may point anywhere, that is the caller's risk.
    p->value.p = reinterpret_cast<void *>(
        reinterpret_cast<uintptr_t>(reinterpret_cast<CDataObject *>(obj)->b_ptr) +
        static_cast<uintptr_t>(offset));
    return reinterpret_cast<PyObject *>(p);
}

PyCArgObject *_byref(nativelink_state *st, PyObject *obj) noexcept {
    ext::Ref held = ext::Ref::steal(obj);
    if (!CDataObject_Check(st, obj)) {
        PyErr_SetString(PyExc_TypeError, "expected CData instance");
        return nullptr;
    }
    PyCArgObject *p = PyCArgObject_new(st);
    if (!p) return nullptr;
    p->tag = 'P';
    p->pffi_type = &ffi_type_pointer;
    p->value.p = reinterpret_cast<CDataObject *>(obj)->b_ptr;
    p->obj = held.release();
    return p;
}

/*@signet
def resize(module, obj, size: Py_ssize_t, /):
    "Resize the memory buffer of a nativelink instance"
@end*/
static PyObject *resize_impl(PyObject *module, PyObject *obj, Py_ssize_t size) noexcept {
    nativelink_state *st = get_module_state(module);
    StgInfo *info;
    if (PyStgInfo_FromObject(st, obj, &info) <= 0 || !CDataObject_Check(st, obj)) {
        PyErr_SetString(PyExc_TypeError, "expected nativelink instance");
        return nullptr;
    }
    auto *self = reinterpret_cast<CDataObject *>(obj);
    if (size < info->size) {
        PyErr_Format(PyExc_ValueError, "minimum size is %zd", info->size);
        return nullptr;
    }
    if (!self->b_needsfree) {
        PyErr_SetString(PyExc_ValueError,
                        "Memory cannot be resized because this object doesn't own it");
        return nullptr;
    }
    if (static_cast<size_t>(size) <= sizeof self->b_value) {
        self->b_size = size;
        Py_RETURN_NONE;
    }
    char *ptr;
    if (self->b_ptr == self->b_value.c) {
        ptr = static_cast<char *>(PyMem_Calloc(1, static_cast<size_t>(size)));
        if (!ptr) return PyErr_NoMemory();
        std::memcpy(ptr, self->b_ptr, static_cast<size_t>(self->b_size));
    } else {
        ptr = static_cast<char *>(PyMem_Realloc(self->b_ptr, static_cast<size_t>(size)));
        if (!ptr) return PyErr_NoMemory();
    }
    self->b_ptr = ptr;
    self->b_size = size;
    Py_RETURN_NONE;
}

/*@signet
def buffer_info(module, obj, /):
    "Return buffer interface information"
@end*/
static PyObject *buffer_info_impl(PyObject *module, PyObject *obj) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromAny(get_module_state(module), obj, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "not a nativelink type or object");
        return nullptr;
    }
    ext::Ref shape = ext::Ref::steal(PyTuple_New(info->ndim));
    if (!shape) return nullptr;
    for (int k = 0; k < info->ndim; ++k) {
        PyObject *extent = PyLong_FromSsize_t(info->shape[k]);
        if (!extent) return nullptr;
        PyTuple_SET_ITEM(shape.get(), k, extent);
    }
    return Py_BuildValue("(siN)", info->format, info->ndim, shape.release());
}

/*@signet
def _unpickle(module, type, state: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *_unpickle_impl(PyObject *, PyObject *type, PyObject *state) noexcept {
    ext::Ref obj = ext::Ref::steal(PyObject_CallMethod(type, "__new__", "O", type));
    if (!obj) return nullptr;
    ext::Ref meth = ext::Ref::steal(PyObject_GetAttrString(obj.get(), "__setstate__"));
    if (!meth) return nullptr;
    ext::Ref done = ext::Ref::steal(PyObject_Call(meth.get(), state, nullptr));
    if (!done) return nullptr;
    return obj.release();
}

// ---- raw object access ---------------------------------------------------------------------------

/*@signet
def PyObj_FromPtr(module, address: object(converter="_parse_voidp", type="void *"), /): ...
@end*/
static PyObject *PyObj_FromPtr_impl(PyObject *, void *address) noexcept {
    // Unchecked by design: the caller vouches that an object lives at the address.
    auto *obj = static_cast<PyObject *>(address);
    if (PySys_Audit("nativelink.PyObj_FromPtr", "(O)", obj) < 0) return nullptr;
    return Py_NewRef(obj);
}

/*@signet
@c_name("My_Py_INCREF")
def Py_INCREF(module, obj, /): ...
@end*/
static PyObject *My_Py_INCREF_impl(PyObject *, PyObject *obj) noexcept {
    Py_INCREF(obj);   // the reference no one owns
    return Py_NewRef(obj);
}

/*@signet
@c_name("My_Py_DECREF")
def Py_DECREF(module, obj, /): ...
@end*/
static PyObject *My_Py_DECREF_impl(PyObject *, PyObject *obj) noexcept {
    PyObject *result = Py_NewRef(obj);
    Py_DECREF(obj);
    return result;
}

// ---- C helpers called through function pointers with the GIL held --------------------------------

extern "C" PyObject *string_at(const char *ptr, Py_ssize_t size) {
    if (PySys_Audit("nativelink.string_at", "ni", reinterpret_cast<Py_ssize_t>(ptr),
                    static_cast<int>(size)) < 0)
        return nullptr;
    if (size == -1) size = static_cast<Py_ssize_t>(std::strlen(ptr));
    return PyBytes_FromStringAndSize(ptr, size);
}

extern "C" PyObject *wstring_at(const wchar_t *ptr, Py_ssize_t size) {
    if (PySys_Audit("nativelink.wstring_at", "nn", reinterpret_cast<Py_ssize_t>(ptr), size) < 0)
        return nullptr;
    if (size == -1) size = static_cast<Py_ssize_t>(std::wcslen(ptr));
    return PyUnicode_FromWideChar(ptr, size);
}

extern "C" PyObject *cast(void *ptr, PyObject *src, PyObject *ctype) {
    PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(ctype));
    PyObject *module = PyType_Check(ctype)
                           ? PyType_GetModuleByDef(reinterpret_cast<PyTypeObject *>(meta),
                                                   &_nativelinkmodule)
                           : nullptr;
    if (!module) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "cast() argument 2 must be a pointer type");
        return nullptr;
    }
    nativelink_state *st = get_module_state(module);
    bool ok = PyObject_TypeCheck(ctype, st->PyCPointerType_Type) ||
              PyObject_TypeCheck(ctype, st->PyCFuncPtrType_Type);
    if (!ok && PyObject_TypeCheck(ctype, st->PyCSimpleType_Type)) {
        StgInfo *info;
        if (PyStgInfo_FromType(st, ctype, &info) > 0 && info->proto && PyUnicode_Check(info->proto)) {
            const char *code = PyUnicode_AsUTF8(info->proto);
            ok = code && code[0] && std::strchr("sPzUZXO", code[0]);
        }
    }
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "cast() argument 2 must be a pointer type, not %s",
                     PyType_Check(ctype) ? reinterpret_cast<PyTypeObject *>(ctype)->tp_name
                                         : Py_TYPE(ctype)->tp_name);
        return nullptr;
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallNoArgs(ctype));
    if (!result) return nullptr;
    auto *res = reinterpret_cast<CDataObject *>(result.get());
    if (CDataObject_Check(st, src)) {
        auto *source = reinterpret_cast<CDataObject *>(src);
        if (!PyCData_GetContainer(source)) return nullptr;
        if (!source->b_objects || source->b_objects == Py_None) {
            Py_XSETREF(source->b_objects, PyDict_New());
            if (!source->b_objects) return nullptr;
        }
        Py_XSETREF(res->b_objects, Py_NewRef(source->b_objects));
        if (PyDict_CheckExact(res->b_objects)) {
            ext::Ref key = ext::Ref::steal(PyLong_FromVoidPtr(src));
            if (!key || PyDict_SetItem(res->b_objects, key.get(), src) < 0) return nullptr;
        }
    }
    std::memcpy(res->b_ptr, &ptr, sizeof ptr);
    return result.release();
}

PyMethodDef _nativelink_module_methods[] = {
    _unpickle_METHODDEF
    buffer_info_METHODDEF
    resize_METHODDEF
    py_dl_open_METHODDEF
    py_dl_close_METHODDEF
    py_dl_sym_METHODDEF
    alignment_METHODDEF
    sizeof_func_METHODDEF
    byref_METHODDEF
    addressof_METHODDEF
    PyObj_FromPtr_METHODDEF
    My_Py_INCREF_METHODDEF
    My_Py_DECREF_METHODDEF
    {nullptr, nullptr, 0, nullptr}};
