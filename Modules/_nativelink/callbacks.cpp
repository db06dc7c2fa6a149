// Callback thunks: libffi closures that call a Python callable from C.
#include "_nativelink.h"

#include "pycore_object.h" // _PyObject_GetManagedDict: whether a spare instance has attributes

// How one callback argument becomes a Python object, chosen when the thunk is made.
struct ThunkArg {
    GETFUNC getfunc;  // non-NULL: a plain value read by the type's getter
    Py_ssize_t size;  // bytes of the C value
    bool unbuildable; // not a C data type: every call reports it
    bool pointer;     // an ordinary pointer type: built without calling it, see below
    PyObject *type;   // borrowed from the thunk's converters: the argument type
    // Owned, or NULL: a pointer instance an earlier call made for this argument that nothing
    // else saw after it (see spare_pointer), refilled by the next call instead of a new one.
    PyObject *spare;
    // Nonzero: the version tag of the pointer type when it was last found to build its
    // instances as a plain pointer does and to allow spares (spare_pointer_type); any change
    // to the type changes its tag, and callback_argument checks it again.
    unsigned int quick_version;
};

struct CThunkObject {
    PyObject_VAR_HEAD
    ffi_closure *pcl_write; // owned: from ffi_closure_alloc, freed by dealloc
    void *pcl_exec;         // the entry point handed to C
    ffi_cif cif;
    int flags;
    PyObject *converters; // owned: the prototype's argument types
    PyObject *callable;   // owned
    PyObject *restype;    // owned: None for void
    SETFUNC setfunc;
    bool object_result; // setfunc stores a Python object: the C caller owns the reference
    bool int_result;    // setfunc is the C int setter
    ffi_type *ffi_restype;
    ThunkArg *args; // owned (PyMem): one per argument type
    // Borrowed: the thunk holds its type, which holds the module.
    nativelink_state *st;
    PyInterpreterState *interp; // the creating interpreter: callbacks run in it
    auto refs() { return std::tie(converters, callable, restype); }
    ffi_type *atypes[1]; // nargs + 1 entries (variable part)
};

static int ffi_thunk_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    auto *self = reinterpret_cast<CThunkObject *>(op);
    for (Py_ssize_t k = 0; self->args && k < Py_SIZE(op); ++k)
        Py_VISIT(self->args[k].spare);
    return ext::visit_refs(self, visit, arg);
}
static int ffi_thunk_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CThunkObject *>(op);
    for (Py_ssize_t k = 0; self->args && k < Py_SIZE(op); ++k)
        Py_CLEAR(self->args[k].spare);
    ext::clear_refs(self);
    return 0;
}
// Dealloc only: the closure goes with the thunk, never while a cycle is being broken.
static void thunk_release(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CThunkObject *>(op);
    ffi_thunk_clear(op);
    if (self->pcl_write)
        ffi_closure_free(std::exchange(self->pcl_write, nullptr));
    PyMem_Free(std::exchange(self->args, nullptr));
}

static PyType_Slot cthunk_slots[] = {{Py_tp_doc, (void *)"CThunkObject"},
                                     {Py_tp_dealloc, (void *)ext::gc_dealloc<thunk_release>},
                                     {Py_tp_traverse, (void *)ffi_thunk_traverse},
                                     {Py_tp_clear, (void *)ffi_thunk_clear},
                                     {0, nullptr}};

PyType_Spec cthunk_spec = {
    .name = "_nativelink.CThunkObject",
    .basicsize = sizeof(CThunkObject), // holds the terminating atypes entry
    .itemsize = sizeof(ffi_type),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cthunk_slots,
};

// ---- one callback ----------------------------------------------------------------------------

// Up to this many arguments live on the stack.
constexpr Py_ssize_t THUNK_STACK_ARGS = 8;

// Whether instances of the pointer type `tp` that nothing else holds may be kept as spares: no
// finalizer of its class would have run for them, and they have no room for anything beyond
// the C data but an attribute dict and weak references (see spare_pointer).
static bool spare_pointer_type(PyTypeObject *tp) noexcept {
    return !tp->tp_finalize && !tp->tp_del &&
           tp->tp_basicsize == static_cast<Py_ssize_t>(sizeof(CDataObject)) &&
           !(tp->tp_flags & Py_TPFLAGS_INLINE_VALUES);
}

// A pointer argument instance the next call may be given, as spare_pointer finds it, once its
// type is known to allow spares: nothing but the argument list holds it, and nothing the call
// could have done to it is left (no attribute, weak reference, kept object or changed class),
// so that refilling it is what making a new one gives.
static bool spare_pointer_instance(PyObject *v, PyTypeObject *tp) noexcept {
    if (Py_REFCNT(v) != 1 || Py_TYPE(v) != tp)
        return false;
    auto *cd = reinterpret_cast<CDataObject *>(v);
    if (cd->b_objects || cd->b_base || cd->b_ptr != cd->b_value.c)
        return false;
    if (tp->tp_weaklistoffset &&
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(v) + tp->tp_weaklistoffset))
        return false;
    if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)
        return !_PyObject_GetManagedDict(v); // larger than a bare object: no inline values
    return tp->tp_dictoffset == 0 ||
           !*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(v) + tp->tp_dictoffset);
}

// An instance of the pointer type `tp` as calling it without arguments makes one (its own
// __new__ and an __init__ that does nothing without a value), without the call machinery; or
// the spare instance of that type, which is in the state a new one would be in.
[[gnu::always_inline]] static inline PyObject *
pointer_argument(nativelink_state *st, PyTypeObject *tp, ThunkArg &how, void *arg) noexcept {
    PyObject *v = std::exchange(how.spare, nullptr);
    if (v && Py_TYPE(v) != tp)
        Py_CLEAR(v); // the argument type's pointer type changed: not the one to give
    if (!v)
        v = ffi_cdata_generic_new(st, tp, nullptr, nullptr);
    if (v)
        std::memcpy(reinterpret_cast<CDataObject *>(v)->b_ptr, arg, sizeof(void *));
    return v;
}

static PyObject *callback_argument(nativelink_state *st, ThunkArg &how, void *arg) noexcept {
    PyObject *cnv = how.type;
    if (how.getfunc)
        return how.getfunc(arg, how.size);
    auto *tp = reinterpret_cast<PyTypeObject *>(cnv);
    if (how.quick_version && tp->tp_version_tag == how.quick_version) [[likely]]
        return pointer_argument(st, tp, how, arg);
    if (how.unbuildable) {
        PyErr_Format(PyExc_TypeError, "cannot build parameter of type %R", cnv);
        return nullptr;
    }
    how.quick_version = 0;
    StgInfo *info;
    if (how.pointer && tp->tp_new == st->pointer_type->tp_new &&
        tp->tp_init == st->pointer_type->tp_init && ffi_stginfo_from_type(st, cnv, &info) > 0 &&
        info->proto) {
        // A pointer type's target, once set, is only ever replaced by another one.
        if (spare_pointer_type(tp) && PyUnstable_Type_AssignVersionTag(tp))
            how.quick_version = tp->tp_version_tag;
        return pointer_argument(st, tp, how, arg);
    }
    PyObject *v = PyObject_CallNoArgs(cnv);
    if (v && !ffi_cdata_check(st, v)) {
        PyErr_Format(PyExc_TypeError, "%R returned unexpected result of type %T", cnv, v);
        Py_CLEAR(v);
    }
    if (v)
        std::memcpy(reinterpret_cast<CDataObject *>(v)->b_ptr, arg, static_cast<size_t>(how.size));
    return v;
}

// Whether the pointer argument `v`, which the call has returned from, can be kept as its
// argument's spare; the type's part is skipped while its version tag is the one checked.
static bool spare_pointer(const ThunkArg &how, PyObject *v, PyTypeObject *tp) noexcept {
    if (!(how.quick_version && tp->tp_version_tag == how.quick_version) && !spare_pointer_type(tp))
        return false;
    return spare_pointer_instance(v, tp);
}

static void call_python_object(nativelink_state *st, CThunkObject *thunk, void *mem,
                               void **pArgs) noexcept {
    ffi_type *restype = thunk->ffi_restype;
    SETFUNC setfunc = thunk->setfunc;
    PyObject *callable = thunk->callable;
    int flags = thunk->flags;
    if (!thunk->converters || !callable)
        return; // a thunk cleared by the collector: its argument types may be gone
    Py_ssize_t nargs = Py_SIZE(thunk);
    // One slot before the arguments, for the callable's own use (a bound method puts self there).
    PyObject *stack_args[THUNK_STACK_ARGS + 1];
    ext::Buffer<PyObject *> heap_args;
    PyObject **args = stack_args + 1;
    if (nargs > THUNK_STACK_ARGS) {
        if (!heap_args.resize(static_cast<size_t>(nargs) + 1)) {
            PyErr_FormatUnraisable("Exception ignored while creating argument %zd for "
                                   "nativelink callback function %R",
                                   static_cast<Py_ssize_t>(0), callable);
            return;
        }
        args = heap_args.data() + 1;
    }
    Py_ssize_t made = 0;
    struct Release {
        CThunkObject *thunk;
        PyObject **args;
        Py_ssize_t &made;
        ~Release() {
            for (Py_ssize_t k = 0; k < made; ++k) {
                ThunkArg &how = thunk->args[k];
                // thunk->converters is NULL when the call left the thunk cleared.
                if (how.pointer && !how.spare && thunk->converters &&
                    spare_pointer(how, args[k], reinterpret_cast<PyTypeObject *>(how.type)))
                    how.spare = args[k];
                else
                    Py_DECREF(args[k]);
            }
        }
    } release{thunk, args, made};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *v = callback_argument(st, thunk->args[i], pArgs[i]);
        if (!v) {
            PyErr_FormatUnraisable("Exception ignored while creating argument %zd for nativelink "
                                   "callback function %R",
                                   i, callable);
            return;
        }
        args[made++] = v;
    }
    ext::Ref errobj;
    int *space = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        errobj = ext::Ref::steal(ffi_get_errobj(st, &space));
        if (!errobj) {
            PyErr_FormatUnraisable("Exception ignored while setting error for nativelink callback "
                                   "function %R",
                                   callable);
            return;
        }
    }
    bool use_errno = (flags & FUNCFLAG_USE_ERRNO) != 0;
    if (use_errno)
        std::swap(errno, space[0]);
    ext::Ref result = ext::Ref::steal(PyObject_Vectorcall(
        callable, args, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result)
        PyErr_FormatUnraisable("Exception ignored on calling nativelink callback function %R",
                               callable);
    if (use_errno)
        std::swap(errno, space[0]);
    errobj.reset();
    if (restype == &ffi_type_void || !result)
        return;
    if (thunk->int_result && PyLong_CheckExact(result.get()) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(result.get()))) {
        // What the C int setter stores, without the call: the value reduced to 32 bits.
        auto value = static_cast<unsigned int>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(result.get())));
        std::memcpy(mem, &value, sizeof value);
        return;
    }
    PyObject *keep = setfunc(mem, result.get(), 0);
    if (!keep) {
        PyErr_FormatUnraisable("Exception ignored on converting result of nativelink callback "
                               "function %R",
                               callable);
        return;
    }
    if (thunk->object_result)
        return; // the C caller's reference
    if (keep == Py_None) {
        Py_DECREF(keep);
        return;
    }
    // What the written value refers to must outlive the C caller's use: it is never released.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "memory leak in callback function.", 1) < 0)
        PyErr_FormatUnraisable("Exception ignored on converting result of nativelink callback "
                               "function %R",
                               callable);
}

// Runs on whatever thread C calls from.
static void closure_fcn(ffi_cif *cif, void *resp, void **args, void *userdata) noexcept {
    auto *self = static_cast<CThunkObject *>(userdata);
    // A failed callback returns 0, 0.0 or NULL rather than whatever the buffer held.
    if (self->ffi_restype != &ffi_type_void) {
        size_t n = cif->rtype->size > sizeof(ffi_arg) ? cif->rtype->size : sizeof(ffi_arg);
        if (n == sizeof(ffi_arg))
            std::memset(resp, 0, sizeof(ffi_arg));
        else
            std::memset(resp, 0, n);
    }
    PyThreadState *known = PyGILState_GetThisThreadState();
    if (known && !PyThreadState_GetUnchecked()) {
        // A thread the interpreter knows, called back from C while it runs without the GIL (a
        // CDLL call): take the GIL back through its own thread state, as PyGILState_Ensure
        // would, without the bookkeeping for threads it had to create.
        ext::GilRestored gil(known);
        call_python_object(self->st, self, resp, args);
        return;
    }
    if (!known && self->interp != PyInterpreterState_Main()) {
        // A thread the interpreter has never seen: attach it to the creating interpreter, not
        // to the main one that PyGILState_Ensure would pick.
        PyThreadState *tstate = PyThreadState_New(self->interp);
        if (!tstate)
            return;
        ext::park_if_finalizing();
        PyEval_RestoreThread(tstate);
        call_python_object(self->st, self, resp, args);
        PyThreadState_Clear(tstate);
        PyThreadState_DeleteCurrent();
        return;
    }
    ext::GilAcquired gil;
    call_python_object(self->st, self, resp, args);
}

PyObject *ffi_alloc_callback(nativelink_state *st, PyObject *callable, PyObject *argtypes,
                             PyObject *restype, int flags) noexcept {
    ext::Ref types = ext::Ref::steal(PySequence_Tuple(argtypes));
    if (!types)
        return nullptr;
    Py_ssize_t nargs = PyTuple_GET_SIZE(types.get());
    auto *p = PyObject_GC_NewVar(CThunkObject, st->thunk_type, nargs);
    if (!p)
        return nullptr;
    p->pcl_write = nullptr;
    p->pcl_exec = nullptr;
    std::memset(&p->cif, 0, sizeof p->cif);
    p->flags = flags;
    p->converters = nullptr;
    p->callable = nullptr;
    p->restype = nullptr;
    p->setfunc = nullptr;
    p->object_result = false;
    p->int_result = false;
    p->ffi_restype = nullptr;
    p->args = nullptr;
    p->st = st;
    p->interp = PyInterpreterState_Get();
    for (Py_ssize_t k = 0; k <= nargs; ++k)
        p->atypes[k] = nullptr;
    PyObject_GC_Track(p);
    ext::Ref thunk = ext::Ref::steal(reinterpret_cast<PyObject *>(p));

    p->pcl_write = static_cast<ffi_closure *>(ffi_closure_alloc(sizeof(ffi_closure), &p->pcl_exec));
    if (!p->pcl_write) {
        PyErr_NoMemory();
        return nullptr;
    }
    p->args =
        static_cast<ThunkArg *>(PyMem_Calloc(static_cast<size_t>(nargs) + 1, sizeof(ThunkArg)));
    if (!p->args) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < nargs; ++k) {
        PyObject *cnv = PyTuple_GET_ITEM(types.get(), k);
        p->atypes[k] = ffi_get_ffi_type(st, cnv);
        if (!p->atypes[k])
            return nullptr;
        StgInfo *info;
        ThunkArg &how = p->args[k];
        how.type = cnv;
        if (ffi_stginfo_from_type(st, cnv, &info) <= 0) {
            how.unbuildable = true;
            continue;
        }
        how.size = info->size;
        if (info->getfunc && !ffi_simple_instance(st, cnv))
            how.getfunc = info->getfunc;
        how.pointer = Py_IS_TYPE(cnv, st->pointertype_type);
    }
    if (restype == Py_None) {
        p->ffi_restype = &ffi_type_void;
    } else if (!restype) {
        // No result type: a C int, as for foreign calls.
        p->setfunc = ffi_get_fielddesc("i")->setfunc;
        p->ffi_restype = &ffi_type_sint32;
    } else {
        StgInfo *info;
        if (ffi_stginfo_from_type(st, restype, &info) <= 0 || !info->setfunc) {
            PyErr_SetString(PyExc_TypeError, "invalid result type for callback function");
            return nullptr;
        }
        p->setfunc = info->setfunc;
        p->ffi_restype = &info->ffi_type_pointer;
    }
    p->object_result = p->setfunc && p->setfunc == ffi_get_fielddesc("O")->setfunc;
    p->int_result = p->setfunc && p->setfunc == ffi_get_fielddesc("i")->setfunc;
    p->restype = Py_XNewRef(restype);
    ffi_status status = ffi_prep_cif(&p->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(nargs),
                                     p->ffi_restype, p->atypes);
    if (status != FFI_OK) {
        return ffi_libffi_error("ffi_prep_cif", status, true);
    }
    status = ffi_prep_closure_loc(p->pcl_write, &p->cif, closure_fcn, p, p->pcl_exec);
    if (status != FFI_OK) {
        return ffi_libffi_error("ffi_prep_closure", status, true);
    }
    p->converters = types.release();
    p->callable = Py_NewRef(callable);
    return thunk.release();
}

void *ffi_thunk_entry(PyObject *thunk) noexcept {
    return reinterpret_cast<CThunkObject *>(thunk)->pcl_exec;
}
