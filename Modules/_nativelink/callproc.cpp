// The call-argument record, error rewriting, and the module-level functions: dynamic loading,
// sizes and addresses, by-reference arguments, resizing, pickling support, raw object access,
// and the C helpers cast, string_at and wstring_at whose addresses the module publishes.
#include "nativelink.h"

#include <dlfcn.h>

#include <alloca.h>

#include <cctype>
#include <climits>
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

// ---- per-thread errno store --------------------------------------------------------------------

static void errobj_destructor(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, "_nativelink pymem"));
}

PyObject *_nativelink_get_errobj(nativelink_state *st, int **pspace) noexcept {
    PyObject *dict = PyThreadState_GetDict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "cannot get thread state");
        return nullptr;
    }
    if (!st->error_object_name) {
        st->error_object_name = PyUnicode_InternFromString("nativelink.error_object");
        if (!st->error_object_name) return nullptr;
    }
    PyObject *errobj;
    if (PyDict_GetItemRef(dict, st->error_object_name, &errobj) < 0) return nullptr;
    if (errobj) {
        if (!PyCapsule_IsValid(errobj, "_nativelink pymem")) {
            Py_DECREF(errobj);
            PyErr_SetString(PyExc_RuntimeError, "nativelink.error_object is an invalid capsule");
            return nullptr;
        }
    } else {
        void *space = PyMem_Calloc(2, sizeof(int));
        if (!space) return PyErr_NoMemory();
        errobj = PyCapsule_New(space, "_nativelink pymem", errobj_destructor);
        if (!errobj) {
            PyMem_Free(space);
            return nullptr;
        }
        if (PyDict_SetItem(dict, st->error_object_name, errobj) < 0) {
            Py_DECREF(errobj);
            return nullptr;
        }
    }
    *pspace = static_cast<int *>(PyCapsule_GetPointer(errobj, "_nativelink pymem"));
    return errobj;
}

/*@signet
def get_errno(module, /): ...
@end*/
static PyObject *get_errno_impl(PyObject *module) noexcept {
    if (PySys_Audit("nativelink.get_errno", nullptr) < 0) return nullptr;
    int *space;
    ext::Ref errobj = ext::Ref::steal(_nativelink_get_errobj(get_module_state(module), &space));
    if (!errobj) return nullptr;
    return PyLong_FromLong(space[0]);
}

/*@signet
def set_errno(module, value: int, /): ...
@end*/
static PyObject *set_errno_impl(PyObject *module, int value) noexcept {
    if (PySys_Audit("nativelink.set_errno", "((i))", value) < 0) return nullptr;
    int *space;
    ext::Ref errobj = ext::Ref::steal(_nativelink_get_errobj(get_module_state(module), &space));
    if (!errobj) return nullptr;
    int old = space[0];
    space[0] = value;
    return PyLong_FromLong(old);
}

// ---- argument conversion ----------------------------------------------------------------------

union call_value {
    char c;
    char b;
    short h;
    int i;
    long l;
    long long q;
    long double D;
    double d;
    float f;
    void *p;
};

struct argument {
    ::ffi_type *ffi_type;
    PyObject *keep;   // owned: released after the call
    call_value value;
};

static void pymem_capsule_destructor(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, "_nativelink pymem"));
}

static int ConvParam(nativelink_state *st, PyObject *obj, Py_ssize_t index, argument *pa) noexcept {
    StgInfo *info;
    if (PyStgInfo_FromObject(st, obj, &info) > 0) {
        if (!info->paramfunc) {
            PyErr_Format(PyExc_TypeError, "cannot pass %s instance as a call argument",
                         Py_TYPE(obj)->tp_name);
            return -1;
        }
        PyCArgObject *carg = info->paramfunc(st, reinterpret_cast<CDataObject *>(obj));
        if (!carg) return -1;
        pa->ffi_type = carg->pffi_type;
        std::memcpy(&pa->value, &carg->value, sizeof pa->value);
        pa->keep = reinterpret_cast<PyObject *>(carg);
        return 0;
    }
    if (PyCArg_CheckExact(st, obj)) {
        auto *carg = reinterpret_cast<PyCArgObject *>(obj);
        pa->ffi_type = carg->pffi_type;
        std::memcpy(&pa->value, &carg->value, sizeof pa->value);
        pa->keep = Py_NewRef(obj);
        return 0;
    }
    if (obj == Py_None) {
        pa->ffi_type = &ffi_type_pointer;
        pa->value.p = nullptr;
        return 0;
    }
    if (PyLong_Check(obj)) {
        // int is 32 bits: accept what fits as signed or unsigned, never truncate.
        pa->ffi_type = &ffi_type_sint32;
        int overflow;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow || v < INT_MIN || v > static_cast<long long>(UINT_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "int too long to convert");
            return -1;
        }
        pa->value.i = static_cast<int>(static_cast<unsigned int>(v));
        return 0;
    }
    if (PyBytes_Check(obj)) {
        pa->ffi_type = &ffi_type_pointer;
        pa->value.p = PyBytes_AsString(obj);
        pa->keep = Py_NewRef(obj);
        return 0;
    }
    if (PyUnicode_Check(obj)) {
        pa->ffi_type = &ffi_type_pointer;
        wchar_t *copy = PyUnicode_AsWideCharString(obj, nullptr);
        if (!copy) return -1;
        pa->keep = PyCapsule_New(copy, "_nativelink pymem", pymem_capsule_destructor);
        if (!pa->keep) {
            PyMem_Free(copy);
            return -1;
        }
        pa->value.p = copy;
        return 0;
    }
    PyObject *as_parameter;
    if (PyObject_GetOptionalAttrString(obj, "_as_parameter_", &as_parameter) < 0) return -1;
    if (as_parameter) {
        ext::Ref held = ext::Ref::steal(as_parameter);
        if (Py_EnterRecursiveCall(" while processing _as_parameter_")) return -1;
        int result = ConvParam(st, as_parameter, index, pa);
        Py_LeaveRecursiveCall();
        return result;
    }
    PyErr_Format(PyExc_TypeError, "Don't know how to convert parameter %d", static_cast<int>(index));
    return -1;
}

ffi_type *_nativelink_get_ffi_type(nativelink_state *st, PyObject *type) noexcept {
    if (!type) return &ffi_type_sint32;
    StgInfo *info;
    if (PyStgInfo_FromType(st, type, &info) <= 0) return &ffi_type_sint32;
    return &info->ffi_type_pointer;
}

extern "C" void _PyTraceback_Add(const char *funcname, const char *filename, int lineno);

static PyObject *GetResult(nativelink_state *st, PyObject *restype, void *result,
                           PyObject *checker) noexcept {
    if (!restype) return PyLong_FromLong(*static_cast<int *>(result));
    if (restype == Py_None) Py_RETURN_NONE;
    StgInfo *info;
    if (PyStgInfo_FromType(st, restype, &info) <= 0)
        return PyObject_CallFunction(restype, "i", *static_cast<int *>(result));
    ext::Ref retval;
    if (info->getfunc && !_nativelink_simple_instance(st, restype)) {
        retval = ext::Ref::steal(info->getfunc(result, info->size));
        // An object result was already owned by the callee: take over that reference.
        if (retval && info->getfunc == _nativelink_get_fielddesc("O")->getfunc)
            Py_DECREF(retval.get());
    } else {
        retval = ext::Ref::steal(PyCData_FromBaseObj(st, restype, nullptr, 0,
                                                     static_cast<char *>(result)));
    }
    if (!checker || !retval) return retval.release();
    PyObject *checked = PyObject_CallOneArg(checker, retval.get());
    if (!checked) _PyTraceback_Add("GetResult", "_nativelink/callproc", 1033);
    return checked;
}

// The foreign call proper; 0, or -1 with an exception set.
static int _call_function_pointer(nativelink_state *st, int flags, void *pProc, void **avalues,
                                  ffi_type **atypes, ffi_type *restype, void *resmem, int argcount,
                                  int argtypecount) noexcept {
    if (!restype) {
        PyErr_SetString(PyExc_RuntimeError, "No ffi_type for result");
        return -1;
    }
    ffi_cif cif;
    if (argtypecount != 0 && argcount > argtypecount) {
        if (ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argtypecount),
                             static_cast<unsigned>(argcount), restype, atypes) != FFI_OK) {
            PyErr_SetString(PyExc_RuntimeError, "ffi_prep_cif_var failed");
            return -1;
        }
    } else if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argcount), restype,
                            atypes) != FFI_OK) {
        PyErr_SetString(PyExc_RuntimeError, "ffi_prep_cif failed");
        return -1;
    }
    ext::Ref errobj;
    int *space = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        errobj = ext::Ref::steal(_nativelink_get_errobj(st, &space));
        if (!errobj) return -1;
    }
    bool use_errno = (flags & FUNCFLAG_USE_ERRNO) != 0;
    if (flags & FUNCFLAG_PYTHONAPI) {
        if (use_errno) std::swap(errno, space[0]);
        ffi_call(&cif, FFI_FN(pProc), resmem, avalues);
        if (use_errno) std::swap(errno, space[0]);
        return PyErr_Occurred() ? -1 : 0;
    }
    {
        // Runs without the GIL: touches only the call's own stack data and this thread's store.
        ext::GilReleased unlocked;
        if (use_errno) std::swap(errno, space[0]);
        ffi_call(&cif, FFI_FN(pProc), resmem, avalues);
        if (use_errno) std::swap(errno, space[0]);
    }
    return 0;
}

PyObject *_nativelink_callproc(nativelink_state *st, void *pProc, PyObject *argtuple, int flags,
                               PyObject *converters, PyObject *restype,
                               PyObject *checker) noexcept {
    Py_ssize_t argcount = PyTuple_GET_SIZE(argtuple);
    if (argcount > NATIVELINK_MAX_ARGCOUNT) {
        PyErr_Format(st->PyExc_ArgError, "too many arguments (%zi), maximum is %i", argcount,
                     static_cast<int>(NATIVELINK_MAX_ARGCOUNT));
        return nullptr;
    }
    // Per-call working memory lives on the stack (at most 1024 arguments).
    auto *args = static_cast<argument *>(alloca(sizeof(argument) * static_cast<size_t>(argcount + 1)));
    std::memset(args, 0, sizeof(argument) * static_cast<size_t>(argcount + 1));
    struct KeepReleaser {
        argument *args;
        Py_ssize_t n;
        ~KeepReleaser() {
            for (Py_ssize_t k = 0; k < n; ++k) Py_XDECREF(args[k].keep);
        }
    } releaser{args, argcount};

    Py_ssize_t argtype_count = converters ? PyTuple_GET_SIZE(converters) : 0;
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        PyObject *arg = PyTuple_GET_ITEM(argtuple, k);
        int err;
        if (k < argtype_count) {
            ext::Ref v = ext::Ref::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(converters, k), arg));
            err = v ? ConvParam(st, v.get(), k + 1, &args[k]) : -1;
        } else {
            err = ConvParam(st, arg, k + 1, &args[k]);
        }
        if (err < 0) {
            _nativelink_extend_error(st->PyExc_ArgError, "argument %zd: ", k + 1);
            return nullptr;
        }
    }

    ffi_type *rtype = restype == Py_None ? &ffi_type_void : _nativelink_get_ffi_type(st, restype);
    if (!rtype) return nullptr;
    // libffi writes at least a full ffi_arg; round up to 16 so that long double and small
    // records stay aligned.
    size_t ressize = rtype->size > sizeof(ffi_arg) ? rtype->size : sizeof(ffi_arg);
    ressize = (ressize + 15) & ~static_cast<size_t>(15);
    void *resbuf = alloca(ressize + 16);
    resbuf = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(resbuf) + 15) & ~uintptr_t(15));
    std::memset(resbuf, 0, ressize);
    auto **avalues = static_cast<void **>(alloca(sizeof(void *) * static_cast<size_t>(argcount + 1)));
    auto **atypes = static_cast<ffi_type **>(alloca(sizeof(ffi_type *) * static_cast<size_t>(argcount + 1)));
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        atypes[k] = args[k].ffi_type;
        avalues[k] = atypes[k]->type == FFI_TYPE_STRUCT ? args[k].value.p
                                                        : static_cast<void *>(&args[k].value);
    }
    if (_call_function_pointer(st, flags, pProc, avalues, atypes, rtype, resbuf,
                               static_cast<int>(argcount), static_cast<int>(argtype_count)) < 0)
        return nullptr;
    return GetResult(st, restype, resbuf, checker);
}

// ---- raw calls by address ----------------------------------------------------------------------

/*@signet
def call_function(module, address: object(converter="_parse_voidp", type="void *"), args: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *call_function_impl(PyObject *module, void *address, PyObject *args) noexcept {
    if (PySys_Audit("nativelink.call_function", "nO", reinterpret_cast<Py_ssize_t>(address), args) < 0)
        return nullptr;
    return _nativelink_callproc(get_module_state(module), address, args, 0, nullptr, nullptr,
                                nullptr);
}

/*@signet
def call_cdeclfunction(module, address: object(converter="_parse_voidp", type="void *"), args: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *call_cdeclfunction_impl(PyObject *module, void *address, PyObject *args) noexcept {
    if (PySys_Audit("nativelink.call_function", "nO", reinterpret_cast<Py_ssize_t>(address), args) < 0)
        return nullptr;
    return _nativelink_callproc(get_module_state(module), address, args, FUNCFLAG_CDECL, nullptr,
                                nullptr, nullptr);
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

// ---- pointer types ---------------------------------------------------------------------------

/*@signet
@c_name("create_pointer_type")
def POINTER(module, type, /):
    "POINTER(type) -> pointer type\n\nCreate and return a new nativelink pointer type."
@end*/
static PyObject *create_pointer_type_impl(PyObject *module, PyObject *cls) noexcept {
    nativelink_state *st = get_module_state(module);
    PyObject *result;
    if (PyDict_GetItemRef(st->_nativelink_ptrtype_cache, cls, &result) != 0) return result;
    ext::Ref key, type;
    PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(st->PyCPointer_Type));
    if (PyUnicode_CheckExact(cls)) {
        ext::Ref name = ext::Ref::steal(PyUnicode_FromFormat("LP_%U", cls));
        if (!name) return nullptr;
        type = ext::Ref::steal(PyObject_CallFunction(meta, "O(O){}", name.get(), st->PyCPointer_Type));
        if (!type) return nullptr;
        key = ext::Ref::steal(PyLong_FromVoidPtr(type.get()));
    } else if (PyType_Check(cls)) {
        ext::Ref name = ext::Ref::steal(
            PyUnicode_FromFormat("LP_%s", reinterpret_cast<PyTypeObject *>(cls)->tp_name));
        if (!name) return nullptr;
        type = ext::Ref::steal(PyObject_CallFunction(meta, "O(O){sO}", name.get(),
                                                     st->PyCPointer_Type, "_type_", cls));
        if (!type) return nullptr;
        key = ext::Ref::borrow(cls);
    } else {
        PyErr_SetString(PyExc_TypeError, "must be a nativelink type");
        return nullptr;
    }
    if (!key || PyDict_SetItem(st->_nativelink_ptrtype_cache, key.get(), type.get()) < 0)
        return nullptr;
    return type.release();
}

/*@signet
@c_name("create_pointer_inst")
def pointer(module, obj, /):
    "pointer(obj) -> nativelink instance\n\nCreate a new pointer instance, pointing to 'obj'."
@end*/
static PyObject *create_pointer_inst_impl(PyObject *module, PyObject *obj) noexcept {
    nativelink_state *st = get_module_state(module);
    PyObject *type;
    int rc = PyDict_GetItemRef(st->_nativelink_ptrtype_cache, reinterpret_cast<PyObject *>(Py_TYPE(obj)), &type);
    if (rc < 0) return nullptr;
    if (rc == 0) {
        type = create_pointer_type_impl(module, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
        if (!type) return nullptr;
    }
    ext::Ref held = ext::Ref::steal(type);
    return PyObject_CallOneArg(type, obj);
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
    get_errno_METHODDEF
    set_errno_METHODDEF
    create_pointer_type_METHODDEF
    create_pointer_inst_METHODDEF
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
    call_function_METHODDEF
    call_cdeclfunction_METHODDEF
    PyObj_FromPtr_METHODDEF
    My_Py_INCREF_METHODDEF
    My_Py_DECREF_METHODDEF
    {nullptr, nullptr, 0, nullptr}};
