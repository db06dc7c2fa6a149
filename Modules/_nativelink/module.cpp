// _nativelink: the module state and exec steps, and the module-level functions: dynamic loading,
// sizes and addresses, by-reference arguments, resizing, pickling support, raw object access,
// and the C helpers cast, string_at and wstring_at whose addresses the module publishes.
#include "_nativelink.h"

#include <cwchar>
#include <dlfcn.h>

/*@signet
module _nativelink
prefix ffi_
@end*/

// ---- converters used by the declarations below
// ---------------------------------------------------

// An address argument: an int taken as a pointer; 0 is refused as well.
static int parse_voidp(PyObject *obj, void *out) noexcept {
    void *address = PyLong_AsVoidPtr(obj);
    if (!address) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return 0;
    }
    *static_cast<void **>(out) = address;
    return 1;
}

#include "signet/module.h"

PyObject *ffi_dl_error(PyObject *exc_class, const char *fallback, const char *arg) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    if (const char *err = dlerror()) {
        ext::Ref text = ext::Ref::steal(PyUnicode_DecodeLocale(err, "surrogateescape"));
        if (text)
            PyErr_SetObject(exc_class, text.get());
    } else if (arg) {
        PyErr_Format(exc_class, fallback, arg);
    } else {
        PyErr_SetString(exc_class, fallback);
    }
    return nullptr;
}

// A missing symbol raises `error` with the loader's text, else `missing` formatted with the name.
void *ffi_dll_symbol(PyObject *dll, const char *name, PyObject *error,
                     const char *missing) noexcept {
    if (PySys_Audit("nativelink.dlsym", "Os", dll, name) < 0)
        return nullptr;
    ext::Ref obj = ext::Ref::steal(PyObject_GetAttrString(dll, "_handle"));
    if (!obj)
        return nullptr;
    if (!PyLong_Check(obj.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = PyLong_AsVoidPtr(obj.get());
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    dlerror();
    void *address = dlsym(handle, name);
    if (!address) {
        ffi_dl_error(error, missing, name);
        return nullptr;
    }
    return address;
}

/*@signet
def _set_fast_calls(module, enabled: bool, /) -> bool: ...
@end*/
// Module-private: with False every call takes the general conversion path, so that tests can
// compare the two.  Returns the previous setting.
static int ffi__set_fast_calls_impl(PyObject *module, int enabled) noexcept {
    nativelink_state *st = ffi_module_state(module);
    bool previous = !st->general_calls_only;
    st->general_calls_only = !enabled;
    return previous;
}

/*@signet
def get_errno(module, /): ...
@end*/
static PyObject *ffi_get_errno_impl(PyObject *module) noexcept {
    if (PySys_Audit("nativelink.get_errno", nullptr) < 0)
        return nullptr;
    int *space;
    ext::Ref errobj = ext::Ref::steal(ffi_get_errobj(ffi_module_state(module), &space));
    if (!errobj)
        return nullptr;
    return PyLong_FromLong(space[0]);
}

/*@signet
def set_errno(module, value: int, /): ...
@end*/
static PyObject *ffi_set_errno_impl(PyObject *module, int value) noexcept {
    if (PySys_Audit("nativelink.set_errno", "((i))", value) < 0)
        return nullptr;
    int *space;
    ext::Ref errobj = ext::Ref::steal(ffi_get_errobj(ffi_module_state(module), &space));
    if (!errobj)
        return nullptr;
    int old = space[0];
    space[0] = value;
    return PyLong_FromLong(old);
}

// ---- raw calls by address ----------------------------------------------------------------------

/*@signet
def call_function(module, address: object(converter="parse_voidp", type="void *"),
        args: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *ffi_call_function_impl(PyObject *module, void *address, PyObject *args) noexcept {
    if (PySys_Audit("nativelink.call_function", "nO", reinterpret_cast<Py_ssize_t>(address), args) <
        0)
        return nullptr;
    return ffi_callproc(ffi_module_state(module), address, args, 0, nullptr, nullptr, nullptr);
}

/*@signet
def call_cdeclfunction(module, address: object(converter="parse_voidp", type="void *"),
        args: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *ffi_call_cdeclfunction_impl(PyObject *module, void *address,
                                             PyObject *args) noexcept {
    if (PySys_Audit("nativelink.call_function", "nO", reinterpret_cast<Py_ssize_t>(address), args) <
        0)
        return nullptr;
    return ffi_callproc(ffi_module_state(module), address, args, FUNCFLAG_CDECL, nullptr, nullptr,
                        nullptr);
}

// ---- dynamic loading ----------------------------------------------------------------------------

/*@signet
def dlopen(module, name, mode: int(c_default="RTLD_NOW | RTLD_LOCAL") = RTLD_NOW, /):
    "dlopen(name, flag={RTLD_GLOBAL|RTLD_LOCAL}) open a shared library"
@end*/
static PyObject *ffi_dlopen_impl(PyObject *, PyObject *name, int mode) noexcept {
    mode |= RTLD_NOW;
    ext::Ref path;
    if (name != Py_None) {
        PyObject *converted;
        if (!PyUnicode_FSConverter(name, &converted))
            return nullptr;
        path = ext::Ref::steal(converted);
    }
    if (PySys_Audit("nativelink.dlopen", "O", name) < 0)
        return nullptr;
    void *handle = dlopen(path ? PyBytes_AS_STRING(path.get()) : nullptr, mode);
    if (!handle)
        return ffi_dl_error(PyExc_OSError, "dlopen() error");
    return PyLong_FromVoidPtr(handle);
}

/*@signet
def dlclose(module, handle: object(converter="parse_voidp", type="void *"), /):
    "dlclose a library"
@end*/
static PyObject *ffi_dlclose_impl(PyObject *, void *handle) noexcept {
    if (dlclose(handle))
        return ffi_dl_error(PyExc_OSError, "dlclose() error");
    Py_RETURN_NONE;
}

/*@signet
def dlsym(module, handle: object(converter="parse_voidp", type="void *"), name: str, /):
    "find symbol in shared library"
@end*/
static PyObject *ffi_dlsym_impl(PyObject *, void *handle, const char *name) noexcept {
    ext::Ref args = ext::Ref::steal(Py_BuildValue("(Ns)", PyLong_FromVoidPtr(handle), name));
    if (!args)
        return nullptr;
    if (PySys_Audit("nativelink.dlsym/handle", "(O)", args.get()) < 0)
        return nullptr;
    dlerror();
    void *address = dlsym(handle, name);
    if (!address)
        return ffi_dl_error(PyExc_OSError, "symbol '%s' not found", name);
    return PyLong_FromVoidPtr(address);
}

// ---- sizes, addresses, references -------------------------------------------------------------

/*@signet
def sizeof(module, obj, /):
    """sizeof(C type) -> integer
sizeof(C instance) -> integer

Return the size in bytes of a C instance."""
@end*/
static PyObject *ffi_sizeof_impl(PyObject *module, PyObject *obj) noexcept {
    nativelink_state *st = ffi_module_state(module);
    StgInfo *info;
    if (PyType_Check(obj) && ffi_stginfo_from_type(st, obj, &info) > 0)
        return PyLong_FromSsize_t(info->size);
    if (ffi_cdata_check(st, obj))
        return PyLong_FromSsize_t(reinterpret_cast<CDataObject *>(obj)->b_size);
    PyErr_SetString(PyExc_TypeError, "this type has no size");
    return nullptr;
}

/*@signet
def alignment(module, obj, /):
    """alignment(C type) -> integer
alignment(C instance) -> integer

Return the alignment requirements of a C instance."""
@end*/
static PyObject *ffi_alignment_impl(PyObject *module, PyObject *obj) noexcept {
    StgInfo *info;
    if (ffi_stginfo_from_any(ffi_module_state(module), obj, &info) > 0)
        return PyLong_FromSsize_t(info->align);
    PyErr_SetString(PyExc_TypeError, "no alignment info");
    return nullptr;
}

/*@signet
def addressof(module, obj, /):
    "addressof(C instance) -> integer\n\nReturn the address of the C instance internal buffer"
@end*/
static PyObject *ffi_addressof_impl(PyObject *module, PyObject *obj) noexcept {
    if (!ffi_cdata_check(ffi_module_state(module), obj)) {
        PyErr_SetString(PyExc_TypeError, "invalid type");
        return nullptr;
    }
    if (PySys_Audit("nativelink.addressof", "(O)", obj) < 0)
        return nullptr;
    return PyLong_FromVoidPtr(reinterpret_cast<CDataObject *>(obj)->b_ptr);
}

/*@signet
def byref(module, obj, offset = NULL, /):
    """byref(C instance[, offset=0]) -> byref-object

Return a pointer lookalike to a C instance, only usable as function argument."""
@end*/
static PyObject *ffi_byref_impl(PyObject *module, PyObject *obj, PyObject *offset_obj) noexcept {
    nativelink_state *st = ffi_module_state(module);
    Py_ssize_t offset = 0;
    if (offset_obj) {
        offset = PyNumber_AsSsize_t(offset_obj, nullptr); // clipped, never refused
        if (offset == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (!ffi_cdata_check(st, obj)) {
        PyErr_Format(PyExc_TypeError, "byref() argument must be a nativelink instance, not '%s'",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    CArgObject *p = ffi_carg_new(st);
    if (!p)
        return nullptr;
    p->tag = 'P';
    p->pffi_type = &ffi_type_pointer;
    p->obj = Py_NewRef(obj);
    // Address arithmetic on an integer: the offset may point anywhere, that is the caller's risk.
    p->value.p = (void *)(reinterpret_cast<uintptr_t>(reinterpret_cast<CDataObject *>(obj)->b_ptr) +
                          static_cast<uintptr_t>(offset));
    return reinterpret_cast<PyObject *>(p);
}

/*@signet
def resize(module, obj, size: Py_ssize_t, /):
    "Resize the memory buffer of a nativelink instance"
@end*/
static PyObject *ffi_resize_impl(PyObject *module, PyObject *obj, Py_ssize_t size) noexcept {
    nativelink_state *st = ffi_module_state(module);
    StgInfo *info;
    if (ffi_stginfo_from_object(st, obj, &info) <= 0 || !ffi_cdata_check(st, obj)) {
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
        if (!ptr)
            return PyErr_NoMemory();
        std::memcpy(ptr, self->b_ptr, static_cast<size_t>(self->b_size));
    } else {
        ptr = static_cast<char *>(PyMem_Realloc(self->b_ptr, static_cast<size_t>(size)));
        if (!ptr)
            return PyErr_NoMemory();
    }
    self->b_ptr = ptr;
    self->b_size = size;
    Py_RETURN_NONE;
}

/*@signet
def buffer_info(module, obj, /):
    "Return buffer interface information"
@end*/
static PyObject *ffi_buffer_info_impl(PyObject *module, PyObject *obj) noexcept {
    StgInfo *info;
    if (ffi_stginfo_from_any(ffi_module_state(module), obj, &info) <= 0) {
        PyErr_SetString(PyExc_TypeError, "not a nativelink type or object");
        return nullptr;
    }
    ext::Ref shape = ext::Ref::steal(PyTuple_New(info->ndim));
    if (!shape)
        return nullptr;
    for (int k = 0; k < info->ndim; ++k) {
        PyObject *extent = PyLong_FromSsize_t(info->shape[k]);
        if (!extent)
            return nullptr;
        PyTuple_SET_ITEM(shape.get(), k, extent);
    }
    return Py_BuildValue("(siN)", info->format, info->ndim, shape.release());
}

/*@signet
def _unpickle(module, type, state: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *ffi__unpickle_impl(PyObject *, PyObject *type, PyObject *state) noexcept {
    ext::Ref obj = ext::Ref::steal(PyObject_CallMethod(type, "__new__", "O", type));
    if (!obj)
        return nullptr;
    ext::Ref meth = ext::Ref::steal(PyObject_GetAttrString(obj.get(), "__setstate__"));
    if (!meth)
        return nullptr;
    ext::Ref done = ext::Ref::steal(PyObject_Call(meth.get(), state, nullptr));
    if (!done)
        return nullptr;
    return obj.release();
}

// ---- pointer types ---------------------------------------------------------------------------

/*@signet
def POINTER(module, type, /):
    "POINTER(type) -> pointer type\n\nCreate and return a new nativelink pointer type."
@end*/
static PyObject *ffi_POINTER_impl(PyObject *module, PyObject *cls) noexcept {
    nativelink_state *st = ffi_module_state(module);
    PyObject *result;
    if (PyDict_GetItemRef(st->pointer_type_cache, cls, &result) != 0)
        return result;
    ext::Ref key, type;
    PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(st->pointer_type));
    if (PyUnicode_CheckExact(cls)) {
        ext::Ref name = ext::Ref::steal(PyUnicode_FromFormat("LP_%U", cls));
        if (!name)
            return nullptr;
        type = ext::Ref::steal(PyObject_CallFunction(meta, "O(O){}", name.get(), st->pointer_type));
        if (!type)
            return nullptr;
        key = ext::Ref::steal(PyLong_FromVoidPtr(type.get()));
    } else if (PyType_Check(cls)) {
        ext::Ref name = ext::Ref::steal(
            PyUnicode_FromFormat("LP_%s", reinterpret_cast<PyTypeObject *>(cls)->tp_name));
        if (!name)
            return nullptr;
        type = ext::Ref::steal(
            PyObject_CallFunction(meta, "O(O){sO}", name.get(), st->pointer_type, "_type_", cls));
        if (!type)
            return nullptr;
        key = ext::Ref::borrow(cls);
    } else {
        PyErr_SetString(PyExc_TypeError, "must be a nativelink type");
        return nullptr;
    }
    if (!key || PyDict_SetItem(st->pointer_type_cache, key.get(), type.get()) < 0)
        return nullptr;
    return type.release();
}

/*@signet
def pointer(module, obj, /):
    "pointer(obj) -> nativelink instance\n\nCreate a new pointer instance, pointing to 'obj'."
@end*/
static PyObject *ffi_pointer_impl(PyObject *module, PyObject *obj) noexcept {
    nativelink_state *st = ffi_module_state(module);
    PyObject *type;
    int rc = PyDict_GetItemRef(st->pointer_type_cache, reinterpret_cast<PyObject *>(Py_TYPE(obj)),
                               &type);
    if (rc < 0)
        return nullptr;
    if (rc == 0) {
        type = ffi_POINTER_impl(module, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        if (!type)
            return nullptr;
    }
    ext::Ref held = ext::Ref::steal(type);
    return PyObject_CallOneArg(type, obj);
}

// ---- raw object access
// ---------------------------------------------------------------------------

/*@signet
def PyObj_FromPtr(module, address: object(converter="parse_voidp", type="void *"), /): ...
@end*/
static PyObject *ffi_PyObj_FromPtr_impl(PyObject *, void *address) noexcept {
    // Unchecked by design: the caller vouches that an object lives at the address.
    auto *obj = static_cast<PyObject *>(address);
    if (PySys_Audit("nativelink.PyObj_FromPtr", "(O)", obj) < 0)
        return nullptr;
    return Py_NewRef(obj);
}

/*@signet
def Py_INCREF(module, obj, /): ...
@end*/
static PyObject *ffi_Py_INCREF_impl(PyObject *, PyObject *obj) noexcept {
    Py_INCREF(obj); // the reference no one owns
    return Py_NewRef(obj);
}

/*@signet
def Py_DECREF(module, obj, /): ...
@end*/
static PyObject *ffi_Py_DECREF_impl(PyObject *, PyObject *obj) noexcept {
    PyObject *result = Py_NewRef(obj);
    Py_DECREF(obj);
    return result;
}

// ---- C helpers called through function pointers with the GIL held
// --------------------------------

extern "C" PyObject *ffi_string_at(const char *ptr, Py_ssize_t size) {
    if (PySys_Audit("nativelink.string_at", "ni", reinterpret_cast<Py_ssize_t>(ptr),
                    static_cast<int>(size)) < 0)
        return nullptr;
    if (size == -1)
        size = static_cast<Py_ssize_t>(std::strlen(ptr));
    return PyBytes_FromStringAndSize(ptr, size);
}

extern "C" PyObject *ffi_wstring_at(const wchar_t *ptr, Py_ssize_t size) {
    if (PySys_Audit("nativelink.wstring_at", "nn", reinterpret_cast<Py_ssize_t>(ptr), size) < 0)
        return nullptr;
    if (size == -1)
        size = static_cast<Py_ssize_t>(std::wcslen(ptr));
    return PyUnicode_FromWideChar(ptr, size);
}

extern "C" PyObject *ffi_cast(void *ptr, PyObject *src, PyObject *ctype) {
    PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(ctype));
    PyObject *module =
        PyType_Check(ctype)
            ? PyType_GetModuleByDef(reinterpret_cast<PyTypeObject *>(meta), &nativelink_module)
            : nullptr;
    if (!module) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "cast() argument 2 must be a pointer type");
        return nullptr;
    }
    nativelink_state *st = ffi_module_state(module);
    bool ok = PyObject_TypeCheck(ctype, st->pointertype_type) ||
              PyObject_TypeCheck(ctype, st->funcptrtype_type);
    if (!ok && PyObject_TypeCheck(ctype, st->simpletype_type)) {
        StgInfo *info;
        if (ffi_stginfo_from_type(st, ctype, &info) > 0 && info->proto &&
            PyUnicode_Check(info->proto)) {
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
    if (!result)
        return nullptr;
    auto *res = reinterpret_cast<CDataObject *>(result.get());
    if (ffi_cdata_check(st, src)) {
        auto *source = reinterpret_cast<CDataObject *>(src);
        if (!ffi_cdata_container(source))
            return nullptr;
        if (!source->b_objects || source->b_objects == Py_None) {
            Py_XSETREF(source->b_objects, PyDict_New());
            if (!source->b_objects)
                return nullptr;
        }
        Py_XSETREF(res->b_objects, Py_NewRef(source->b_objects));
        if (PyDict_CheckExact(res->b_objects)) {
            ext::Ref key = ext::Ref::steal(PyLong_FromVoidPtr(src));
            if (!key || PyDict_SetItem(res->b_objects, key.get(), src) < 0)
                return nullptr;
        }
    }
    std::memcpy(res->b_ptr, &ptr, sizeof ptr);
    return result.release();
}

static PyMethodDef nativelink_methods[] = {
    ffi__set_fast_calls_METHODDEF,
    ffi_get_errno_METHODDEF,
    ffi_set_errno_METHODDEF,
    ffi_POINTER_METHODDEF,
    ffi_pointer_METHODDEF,
    ffi__unpickle_METHODDEF,
    ffi_buffer_info_METHODDEF,
    ffi_resize_METHODDEF,
    ffi_dlopen_METHODDEF,
    ffi_dlclose_METHODDEF,
    ffi_dlsym_METHODDEF,
    ffi_alignment_METHODDEF,
    ffi_sizeof_METHODDEF,
    ffi_byref_METHODDEF,
    ffi_addressof_METHODDEF,
    ffi_call_function_METHODDEF,
    ffi_call_cdeclfunction_METHODDEF,
    ffi_PyObj_FromPtr_METHODDEF,
    ffi_Py_INCREF_METHODDEF,
    ffi_Py_DECREF_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec steps --------------------------------------------------------------------------------

// The unpickling hook, the pointer type cache and ArgumentError, which the types below use.
static int nativelink_exec_state(PyObject *module) noexcept {
    nativelink_state *st = ffi_module_state(module);
    if (!(st->unpickle = PyObject_GetAttrString(module, "_unpickle")))
        return -1;
    if (!(st->pointer_type_cache = PyDict_New()))
        return -1;
    st->argument_error = ext::add_exception(module, "nativelink.ArgumentError");
    return st->argument_error ? 0 : -1;
}

// The types made only from C: call arguments, callback thunks, members, weak-proxy removers and
// by-value record copies.
static int nativelink_exec_helper_types(PyObject *module) noexcept {
    nativelink_state *st = ffi_module_state(module);
    const ext::TypeOptions unpublished = {.publish = false};
    if (!(st->carg_type = ext::add_type(module, &carg_spec, unpublished)))
        return -1;
    if (!(st->thunk_type = ext::add_type(module, &cthunk_spec, unpublished)))
        return -1;
    if (!(st->cfield_type = ext::add_type(module, &cfield_spec, unpublished)))
        return -1;
    if (!(st->dictremover_type = ext::add_type(module, &dictremover_spec, unpublished)))
        return -1;
    st->structparam_type = ext::add_type(module, &structparam_spec, unpublished);
    return st->structparam_type ? 0 : -1;
}

// _CData, the common metatype CType_Type over type, and the six metatypes over it.
static int nativelink_exec_metatypes(PyObject *module) noexcept {
    nativelink_state *st = ffi_module_state(module);
    if (!(st->cdata_type = ext::add_type(module, &cdata_spec, {.publish = false})))
        return -1;
    auto *type_type = reinterpret_cast<PyObject *>(&PyType_Type);
    if (!(st->ctype_type =
              ext::add_type(module, &ctype_spec, {.bases = type_type, .publish = false})))
        return -1;
    const ext::TypeOptions meta = {.bases = reinterpret_cast<PyObject *>(st->ctype_type),
                                   .publish = false};
    using S = nativelink_state;
    const std::pair<PyTypeObject * S::*, PyType_Spec *> metatypes[] = {
        {&S::structtype_type, &structtype_spec},   {&S::uniontype_type, &uniontype_spec},
        {&S::pointertype_type, &pointertype_spec}, {&S::arraytype_type, &arraytype_spec},
        {&S::simpletype_type, &simpletype_spec},   {&S::funcptrtype_type, &funcptrtype_spec}};
    for (const auto &[field, spec] : metatypes)
        if (!(st->*field = ext::add_type(module, spec, meta)))
            return -1;
    return 0;
}

// The published bases Python code derives from, each made by its metatype over _CData.
static int nativelink_exec_bases(PyObject *module) noexcept {
    nativelink_state *st = ffi_module_state(module);
    using S = nativelink_state;
    struct Row {
        PyTypeObject *S::*field;
        PyTypeObject *S::*metatype;
        PyType_Spec *spec;
    };
    const Row rows[] = {{&S::struct_type, &S::structtype_type, &struct_spec},
                        {&S::union_type, &S::uniontype_type, &union_spec},
                        {&S::pointer_type, &S::pointertype_type, &pointer_spec},
                        {&S::array_type, &S::arraytype_type, &array_spec},
                        {&S::simple_type, &S::simpletype_type, &simple_spec},
                        {&S::funcptr_type, &S::funcptrtype_type, &funcptr_spec}};
    for (const Row &row : rows) {
        ext::TypeOptions options = {.bases = reinterpret_cast<PyObject *>(st->cdata_type),
                                    .metaclass = st->*row.metatype};
        if (!(st->*row.field = ext::add_type(module, row.spec, options)))
            return -1;
    }
    return 0;
}

static long long address_of(void *function) noexcept {
    return static_cast<long long>(reinterpret_cast<intptr_t>(function));
}

// The flags, limits and the addresses of the C helpers the package calls through prototypes.
static int nativelink_exec_constants(PyObject *module) noexcept {
    nativelink_state *st = ffi_module_state(module);
    if (PyModule_AddObjectRef(module, "_pointer_type_cache", st->pointer_type_cache) < 0)
        return -1;
    static const ext::IntConstant constants[] = {
        {"FUNCFLAG_CDECL", FUNCFLAG_CDECL},
        {"FUNCFLAG_USE_ERRNO", FUNCFLAG_USE_ERRNO},
        {"FUNCFLAG_USE_LASTERROR", FUNCFLAG_USE_LASTERROR},
        {"FUNCFLAG_PYTHONAPI", FUNCFLAG_PYTHONAPI},
        {"RTLD_LOCAL", RTLD_LOCAL},
        {"RTLD_GLOBAL", RTLD_GLOBAL},
        {"NATIVELINK_MAX_ARGCOUNT", NATIVELINK_MAX_ARGCOUNT},
        {"SIZEOF_TIME_T", sizeof(time_t)}};
    if (ext::add_int_constants(module, constants) < 0)
        return -1;
    const ext::IntConstant addresses[] = {
        {"_memmove_addr", address_of((void *)(&std::memmove))},
        {"_memset_addr", address_of((void *)(&std::memset))},
        {"_string_at_addr", address_of((void *)(&ffi_string_at))},
        {"_cast_addr", address_of((void *)(&ffi_cast))},
        {"_wstring_at_addr", address_of((void *)(&ffi_wstring_at))}};
    if (ext::add_int_constants(module, addresses) < 0)
        return -1;
    return PyModule_Add(module, "__version__", PyUnicode_FromString("1.1.0"));
}

static PyModuleDef_Slot nativelink_slots[] = {
    {Py_mod_exec, (void *)nativelink_exec_state},
    {Py_mod_exec, (void *)nativelink_exec_helper_types},
    {Py_mod_exec, (void *)nativelink_exec_metatypes},
    {Py_mod_exec, (void *)nativelink_exec_bases},
    {Py_mod_exec, (void *)nativelink_exec_constants},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef nativelink_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_nativelink",
    .m_doc = "Create and manipulate C compatible data types in Python.",
    .m_size = sizeof(nativelink_state),
    .m_methods = nativelink_methods,
    .m_slots = nativelink_slots,
    .m_traverse = ext::module_traverse<nativelink_state>,
    .m_clear = ext::module_clear<nativelink_state>,
    .m_free = ext::module_free<nativelink_state>,
};

PyMODINIT_FUNC PyInit__nativelink() { return PyModuleDef_Init(&nativelink_module); }
