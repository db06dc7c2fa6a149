// Foreign calls: argument conversion, the per-thread errno store, the call through libffi and
// the conversion of its result, and the error rewriting shared with the converters.
#include "_nativelink.h"

#include "pycore_traceback.h" // _PyTraceback_Add: the frame a failed result check adds

#include <algorithm>
#include <alloca.h>
#include <climits>
#include <cstdarg>

PyObject *ffi_libffi_error(const char *call, ffi_status status, bool with_status) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    if (with_status)
        PyErr_Format(PyExc_RuntimeError, "%s failed with %d", call, static_cast<int>(status));
    else
        PyErr_Format(PyExc_RuntimeError, "%s failed", call);
    return nullptr;
}

void ffi_extend_error(PyObject *exc_class, const char *fmt, ...) noexcept {
    va_list vargs;
    va_start(vargs, fmt);
    ext::Ref prefix = ext::Ref::steal(PyUnicode_FromFormatV(fmt, vargs));
    va_end(vargs);
    if (!prefix)
        return;
    ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
    ext::Ref msg = prefix.clone();
    if (exc) {
        ext::Ref name = ext::Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
        if (name) {
            msg = ext::Ref::steal(PyUnicode_FromFormat("%U%U: ", prefix.get(), name.get()));
            if (!msg)
                return;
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
        if (!msg)
            return;
    }
    PyErr_SetObject(exc_class, msg.get());
}

// ---- per-thread errno store --------------------------------------------------------------------

static void errobj_destructor(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, "_nativelink pymem"));
}

PyObject *ffi_get_errobj(nativelink_state *st, int **pspace) noexcept {
    PyObject *dict = PyThreadState_GetDict();
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "cannot get thread state");
        return nullptr;
    }
    if (!st->error_object_name) {
        st->error_object_name = PyUnicode_InternFromString("nativelink.error_object");
        if (!st->error_object_name)
            return nullptr;
    }
    PyObject *errobj;
    if (PyDict_GetItemRef(dict, st->error_object_name, &errobj) < 0)
        return nullptr;
    if (errobj) {
        if (!PyCapsule_IsValid(errobj, "_nativelink pymem")) {
            Py_DECREF(errobj);
            PyErr_SetString(PyExc_RuntimeError, "nativelink.error_object is an invalid capsule");
            return nullptr;
        }
    } else {
        void *space = PyMem_Calloc(2, sizeof(int));
        if (!space)
            return PyErr_NoMemory();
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
    PyObject *keep; // owned: released after the call
    call_value value;
};

static void pymem_capsule_destructor(PyObject *capsule) noexcept {
    PyMem_Free(PyCapsule_GetPointer(capsule, "_nativelink pymem"));
}

static int conv_int(PyObject *obj, argument *pa) noexcept {
    // int is 32 bits: accept what fits as signed or unsigned, never truncate.
    pa->ffi_type = &ffi_type_sint32;
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (overflow || v < INT_MIN || v > static_cast<long long>(UINT_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "int too long to convert");
        return -1;
    }
    pa->value.i = static_cast<int>(static_cast<unsigned int>(v));
    return 0;
}

static int conv_bytes(PyObject *obj, argument *pa) noexcept {
    pa->ffi_type = &ffi_type_pointer;
    pa->value.p = PyBytes_AS_STRING(obj);
    pa->keep = Py_NewRef(obj);
    return 0;
}

static int conv_param(nativelink_state *st, PyObject *obj, Py_ssize_t index,
                      argument *pa) noexcept {
    // The common exact types first: none of them is C data or has _as_parameter_.
    if (PyLong_CheckExact(obj))
        return conv_int(obj, pa);
    if (PyBytes_CheckExact(obj))
        return conv_bytes(obj, pa);
    StgInfo *info;
    if (ffi_stginfo_from_object(st, obj, &info) > 0) {
        if (!info->paramfunc) {
            PyErr_Format(PyExc_TypeError, "cannot pass %s instance as a call argument",
                         Py_TYPE(obj)->tp_name);
            return -1;
        }
        CArgObject *carg = info->paramfunc(st, reinterpret_cast<CDataObject *>(obj));
        if (!carg)
            return -1;
        pa->ffi_type = carg->pffi_type;
        std::memcpy(&pa->value, &carg->value, sizeof pa->value);
        pa->keep = reinterpret_cast<PyObject *>(carg);
        return 0;
    }
    if (ffi_carg_check_exact(st, obj)) {
        auto *carg = reinterpret_cast<CArgObject *>(obj);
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
    if (PyLong_Check(obj))
        return conv_int(obj, pa);
    if (PyBytes_Check(obj))
        return conv_bytes(obj, pa);
    if (PyUnicode_Check(obj)) {
        pa->ffi_type = &ffi_type_pointer;
        wchar_t *copy = PyUnicode_AsWideCharString(obj, nullptr);
        if (!copy)
            return -1;
        pa->keep = PyCapsule_New(copy, "_nativelink pymem", pymem_capsule_destructor);
        if (!pa->keep) {
            PyMem_Free(copy);
            return -1;
        }
        pa->value.p = copy;
        return 0;
    }
    PyObject *as_parameter;
    if (PyObject_GetOptionalAttrString(obj, "_as_parameter_", &as_parameter) < 0)
        return -1;
    if (as_parameter) {
        ext::Ref held = ext::Ref::steal(as_parameter);
        if (Py_EnterRecursiveCall(" while processing _as_parameter_"))
            return -1;
        int result = conv_param(st, as_parameter, index, pa);
        Py_LeaveRecursiveCall();
        return result;
    }
    PyErr_Format(PyExc_TypeError, "Don't know how to convert parameter %d",
                 static_cast<int>(index));
    return -1;
}

ffi_type *ffi_get_ffi_type(nativelink_state *st, PyObject *type) noexcept {
    if (!type)
        return &ffi_type_sint32;
    StgInfo *info;
    if (ffi_stginfo_from_type(st, type, &info) <= 0)
        return &ffi_type_sint32;
    return &info->ffi_type_pointer;
}

static PyObject *get_result(nativelink_state *st, PyObject *restype, void *result,
                            PyObject *checker) noexcept {
    if (!restype)
        return PyLong_FromLong(*static_cast<int *>(result));
    if (restype == Py_None)
        Py_RETURN_NONE;
    StgInfo *info;
    if (ffi_stginfo_from_type(st, restype, &info) <= 0)
        return PyObject_CallFunction(restype, "i", *static_cast<int *>(result));
    ext::Ref retval;
    if (info->getfunc && !ffi_simple_instance(st, restype)) {
        retval = ext::Ref::steal(info->getfunc(result, info->size));
        // An object result was already owned by the callee: take over that reference.
        if (retval && info->getfunc == ffi_get_fielddesc("O")->getfunc)
            Py_DECREF(retval.get());
    } else {
        retval = ext::Ref::steal(
            ffi_cdata_from_base(st, restype, nullptr, 0, static_cast<char *>(result)));
    }
    if (!checker || !retval)
        return retval.release();
    PyObject *checked = PyObject_CallOneArg(checker, retval.get());
    if (!checked)
        _PyTraceback_Add("GetResult", "_nativelink/callproc", 1033);
    return checked;
}

// The foreign call through a prepared cif, with the errno exchange and without the GIL unless
// the function uses the Python API; 0, or -1 with an exception set.
static int invoke(nativelink_state *st, int flags, ffi_cif *cif, void *pProc, void *resmem,
                  void **avalues) noexcept {
    ext::Ref errobj;
    int *space = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        errobj = ext::Ref::steal(ffi_get_errobj(st, &space));
        if (!errobj)
            return -1;
    }
    bool use_errno = (flags & FUNCFLAG_USE_ERRNO) != 0;
    if (flags & FUNCFLAG_PYTHONAPI) {
        if (use_errno)
            std::swap(errno, space[0]);
        ffi_call(cif, FFI_FN(pProc), resmem, avalues);
        if (use_errno)
            std::swap(errno, space[0]);
        return PyErr_Occurred() ? -1 : 0;
    }
    {
        // Runs without the GIL: touches only the call's own stack data and this thread's store.
        ext::GilReleased unlocked;
        if (use_errno)
            std::swap(errno, space[0]);
        ffi_call(cif, FFI_FN(pProc), resmem, avalues);
        if (use_errno)
            std::swap(errno, space[0]);
    }
    return 0;
}

// The foreign call proper; 0, or -1 with an exception set.
static int call_function_pointer(nativelink_state *st, int flags, void *pProc, void **avalues,
                                 ffi_type **atypes, ffi_type *restype, void *resmem, int argcount,
                                 int argtypecount) noexcept {
    if (!restype) {
        PyErr_SetString(PyExc_RuntimeError, "No ffi_type for result");
        return -1;
    }
    ffi_cif cif;
    if (argtypecount != 0 && argcount > argtypecount) {
        ffi_status status =
            ffi_prep_cif_var(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argtypecount),
                             static_cast<unsigned>(argcount), restype, atypes);
        if (status != FFI_OK) {
            ffi_libffi_error("ffi_prep_cif_var", status, false);
            return -1;
        }
    } else if (ffi_status status = ffi_prep_cif(&cif, FFI_DEFAULT_ABI,
                                                static_cast<unsigned>(argcount), restype, atypes);
               status != FFI_OK) {
        ffi_libffi_error("ffi_prep_cif", status, false);
        return -1;
    }
    return invoke(st, flags, &cif, pProc, resmem, avalues);
}

// ---- call plans --------------------------------------------------------------------------------

// `simple` converts through the type's setter; `c_int` and `c_double` are the two commonest
// of them, converted in place as their setters do.
enum class PlanArgKind : char { general, simple, text, c_int, c_double };

struct PlanArg {
    PlanArgKind kind;
    char code[2];
    SETFUNC setfunc;
    ffi_type *type;
};

enum class PlanResultKind : char { general, none, direct, c_int };

struct CallPlan {
    Py_ssize_t users;     // the function pointer's count plus one per running call
    PyObject *converters; // owned, or NULL: the tuple this plan was made for
    PyObject *restype;    // owned, or NULL
    bool typed;           // made for converters; else it caches the cif of untyped calls
    Py_ssize_t nargs;     // typed: the converters; untyped: the arguments of the cached cif
    ffi_type *rtype;
    PlanResultKind result;
    GETFUNC getfunc; // direct results
    Py_ssize_t rsize;
    bool result_steals; // an object result: take over the callee's reference
    // Typed: every argument direct, `cif` holds their types.  Untyped: `cif` was made by the
    // first call of up to the fixed number of arguments and is never changed again, so calls
    // running without the GIL may read it.
    bool cif_ready;
    bool small_result; // the result fits the fixed buffer of ffi_plan_call
    ffi_cif cif;
    ffi_type *atypes[NATIVELINK_PLAN_MAX_ARGS];
    PlanArg args[NATIVELINK_PLAN_MAX_ARGS];
    auto refs() { return std::tie(converters, restype); }
};

static bool builtin_simple_type(nativelink_state *st, PyObject *type) noexcept {
    return type && PyType_Check(type) && Py_TYPE(type) == st->simpletype_type &&
           reinterpret_cast<PyTypeObject *>(type)->tp_base == st->simple_type;
}

static void plan_argument(nativelink_state *st, PyObject *cnv, PlanArg *pa) noexcept {
    pa->kind = PlanArgKind::general;
    if (ffi_is_char_p_converter(cnv)) {
        if (builtin_simple_type(st, PyCFunction_GET_SELF(cnv))) {
            pa->kind = PlanArgKind::text;
            pa->type = &ffi_type_pointer;
        }
        return;
    }
    char code = ffi_simple_converter_code(st, cnv);
    // The pointer-like and object codes have converters of their own or keep references.
    if (!code || std::strchr("zZPOX", code))
        return;
    pa->code[0] = code;
    pa->code[1] = 0;
    const fielddesc *fd = ffi_get_fielddesc(pa->code);
    if (!fd || !fd->setfunc || !fd->pffi_type)
        return;
    pa->kind = code == 'i'   ? PlanArgKind::c_int
               : code == 'd' ? PlanArgKind::c_double
                             : PlanArgKind::simple;
    pa->setfunc = fd->setfunc;
    pa->type = fd->pffi_type;
}

int ffi_plan_make(nativelink_state *st, PyObject *converters, PyObject *restype,
                  CallPlan **result) noexcept {
    *result = nullptr;
    Py_ssize_t nargs = converters ? PyTuple_GET_SIZE(converters) : 0;
    if (nargs > NATIVELINK_PLAN_MAX_ARGS)
        return 0;
    auto *plan = static_cast<CallPlan *>(PyMem_Calloc(1, sizeof(CallPlan)));
    if (!plan) {
        PyErr_NoMemory();
        return -1;
    }
    plan->users = 1;
    plan->converters = Py_XNewRef(converters);
    plan->restype = Py_XNewRef(restype);
    plan->typed = converters != nullptr;
    plan->nargs = nargs;
    plan->rtype = restype == Py_None ? &ffi_type_void : ffi_get_ffi_type(st, restype);
    plan->small_result = plan->rtype && plan->rtype->size <= 16;
    StgInfo *info;
    if (restype == Py_None) {
        plan->result = PlanResultKind::none;
    } else if (restype && ffi_stginfo_from_type(st, restype, &info) > 0 && info->getfunc &&
               !ffi_simple_instance(st, restype)) {
        plan->result = info->getfunc == ffi_get_fielddesc("i")->getfunc ? PlanResultKind::c_int
                                                                        : PlanResultKind::direct;
        plan->getfunc = info->getfunc;
        plan->rsize = info->size;
        plan->result_steals = info->getfunc == ffi_get_fielddesc("O")->getfunc;
    }
    bool all_direct = true;
    for (Py_ssize_t k = 0; k < nargs; ++k) {
        plan_argument(st, PyTuple_GET_ITEM(converters, k), &plan->args[k]);
        plan->atypes[k] = plan->args[k].type;
        all_direct = all_direct && plan->args[k].kind != PlanArgKind::general;
    }
    if (PyErr_Occurred()) {
        ffi_plan_release(plan);
        return -1;
    }
    plan->cif_ready = plan->typed && all_direct &&
                      ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(nargs),
                                   plan->rtype, plan->atypes) == FFI_OK;
    *result = plan;
    return 0;
}

bool ffi_plan_matches(const CallPlan *plan, PyObject *converters, PyObject *restype) noexcept {
    return plan->converters == converters && plan->restype == restype;
}

void ffi_plan_hold(CallPlan *plan) noexcept { ++plan->users; }

[[gnu::noinline]] static void plan_free(CallPlan *plan) noexcept {
    ext::clear_refs(plan);
    PyMem_Free(plan);
}

void ffi_plan_release(CallPlan *plan) noexcept {
    if (plan && --plan->users == 0)
        plan_free(plan);
}

int ffi_plan_traverse(CallPlan *plan, visitproc visit, void *arg) noexcept {
    return plan ? ext::visit_refs(plan, visit, arg) : 0;
}

static PyObject *plan_result(nativelink_state *st, const CallPlan *plan, PyObject *restype,
                             void *result, PyObject *checker) noexcept {
    if (plan->result == PlanResultKind::none)
        Py_RETURN_NONE;
    if (plan->result == PlanResultKind::general)
        return get_result(st, restype, result, checker);
    if (plan->result == PlanResultKind::c_int && !checker)
        return PyLong_FromLong(*static_cast<int *>(result));
    PyObject *retval = plan->getfunc(result, plan->rsize);
    if (retval && plan->result_steals)
        Py_DECREF(retval);
    if (!checker || !retval)
        return retval;
    ext::Ref held = ext::Ref::steal(retval);
    PyObject *checked = PyObject_CallOneArg(checker, retval);
    if (!checked)
        _PyTraceback_Add("GetResult", "_nativelink/callproc", 1033);
    return checked;
}

// One argument of a planned call converted straight into its value slot; false (nothing
// held, no exception) when the general path must convert it.
[[gnu::always_inline]] static inline bool convert_planned(const PlanArg &pa, PyObject *arg,
                                                          call_value *slot) noexcept {
    PyTypeObject *tp = Py_TYPE(arg);
    if (pa.kind == PlanArgKind::text) {
        if (tp == &PyBytes_Type)
            slot->p = PyBytes_AS_STRING(arg); // the caller holds `arg` for the call
        else if (arg == Py_None)
            slot->p = nullptr;
        else
            return false;
        return true;
    }
    if (pa.kind == PlanArgKind::c_int && (tp == &PyLong_Type || tp == &PyBool_Type)) {
        // Reduced to 32 bits in two's complement, with no range check, as the setter does.
        auto *number = reinterpret_cast<PyLongObject *>(arg);
        if (PyUnstable_Long_IsCompact(number)) {
            slot->i =
                static_cast<int>(static_cast<unsigned int>(PyUnstable_Long_CompactValue(number)));
            return true;
        }
        unsigned long x = PyLong_AsUnsignedLongMask(arg);
        if (x == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear(); // raised again by the general path
            return false;
        }
        slot->i = static_cast<int>(static_cast<unsigned int>(x));
        return true;
    }
    if (pa.kind == PlanArgKind::c_double && tp == &PyFloat_Type) {
        slot->d = PyFloat_AS_DOUBLE(arg);
        return true;
    }
    if (pa.kind == PlanArgKind::general ||
        (tp != &PyLong_Type && tp != &PyFloat_Type && tp != &PyBool_Type))
        return false;
    PyObject *keep = pa.setfunc(slot, arg, 0);
    if (keep == Py_None)
        return true;
    // A failure is raised again, with its argument number, by the general path.
    if (keep)
        Py_DECREF(keep);
    else
        PyErr_Clear();
    return false;
}

// The direct conversion of one argument of the general path; 1 done, 0 when it must be
// converted the general way (nothing set): that raises the error it has always raised.
static int convert_direct(const PlanArg &pa, PyObject *arg, argument *slot) noexcept {
    if (!convert_planned(pa, arg, &slot->value)) {
        std::memset(&slot->value, 0, sizeof slot->value);
        return 0;
    }
    slot->ffi_type = pa.type;
    return 1;
}

// One argument of an untyped call whose type is one of the common exact ones; its libffi type,
// or NULL (no exception) when the general path must convert it.
static ffi_type *convert_untyped(PyObject *arg, call_value *slot) noexcept {
    PyTypeObject *tp = Py_TYPE(arg);
    if (tp == &PyLong_Type) {
        argument a;
        if (conv_int(arg, &a) < 0) {
            PyErr_Clear(); // raised again by the general path
            return nullptr;
        }
        slot->i = a.value.i;
        return &ffi_type_sint32;
    }
    if (tp == &PyBytes_Type) {
        slot->p = PyBytes_AS_STRING(arg); // the caller holds `arg` for the call
        return &ffi_type_pointer;
    }
    if (arg == Py_None) {
        slot->p = nullptr;
        return &ffi_type_pointer;
    }
    return nullptr;
}

PyObject *ffi_plan_call(nativelink_state *st, CallPlan *plan, void *pProc, PyObject *const *argv,
                        Py_ssize_t argcount, int flags, PyObject *checker, bool *handled) noexcept {
    *handled = false;
    if (!plan->cif_ready || plan->nargs != argcount || !plan->small_result)
        return nullptr;
    call_value values[NATIVELINK_PLAN_MAX_ARGS];
    void *avalues[NATIVELINK_PLAN_MAX_ARGS];
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        if (plan->typed) {
            if (!convert_planned(plan->args[k], argv[k], &values[k]))
                return nullptr;
        } else if (convert_untyped(argv[k], &values[k]) != plan->atypes[k]) {
            return nullptr;
        }
        avalues[k] = &values[k];
    }
    *handled = true;
    // The plan (which owns converters and restype) and the checker stay alive for the call even
    // if another thread replaces the attributes while the GIL is released.
    ffi_plan_hold(plan);
    struct PlanUser {
        CallPlan *plan;
        ~PlanUser() { ffi_plan_release(plan); }
    } user{plan};
    ext::Ref held_checker = ext::Ref::borrow(checker);
    alignas(16) unsigned char result[32] = {};
    if (!(flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR | FUNCFLAG_PYTHONAPI))) {
        // Runs without the GIL: touches only the call's own stack data.
        ext::GilReleased unlocked;
        ffi_call(&plan->cif, FFI_FN(pProc), result, avalues);
    } else if (invoke(st, flags, &plan->cif, pProc, result, avalues) < 0) {
        return nullptr;
    }
    return plan_result(st, plan, plan->restype, result, checker);
}

bool ffi_plan_is_quick(const CallPlan *plan, int flags, PyObject *checker) noexcept {
    return plan->typed && plan->cif_ready && plan->small_result && !checker &&
           plan->result != PlanResultKind::general &&
           !(flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR | FUNCFLAG_PYTHONAPI));
}

PyObject *ffi_plan_quick_call(nativelink_state *st, CallPlan *plan, const char *address_slot,
                              PyObject *const *argv, Py_ssize_t argcount, bool *handled) noexcept {
    *handled = false;
    void *pProc;
    std::memcpy(&pProc, address_slot, sizeof pProc);
    if (argcount != plan->nargs || !pProc || st->general_calls_only)
        return nullptr;
    call_value values[NATIVELINK_PLAN_MAX_ARGS];
    void *avalues[NATIVELINK_PLAN_MAX_ARGS];
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        if (!convert_planned(plan->args[k], argv[k], &values[k]))
            return nullptr;
        avalues[k] = &values[k];
    }
    *handled = true;
    // The plan stays alive for the call even if another thread replaces the attributes while
    // the GIL is released.
    ++plan->users;
    alignas(16) unsigned char result[32] = {};
    {
        // Runs without the GIL: touches only the call's own stack data.
        ext::GilReleased unlocked;
        ffi_call(&plan->cif, FFI_FN(pProc), result, avalues);
    }
    PyObject *retval;
    if (plan->result == PlanResultKind::c_int) {
        retval = PyLong_FromLong(*reinterpret_cast<int *>(result));
    } else if (plan->result == PlanResultKind::none) {
        retval = Py_NewRef(Py_None);
    } else {
        retval = plan->getfunc(result, plan->rsize);
        if (retval && plan->result_steals)
            Py_DECREF(retval);
    }
    if (--plan->users == 0)
        plan_free(plan);
    return retval;
}

PyObject *ffi_callproc(nativelink_state *st, void *pProc, PyObject *argtuple, int flags,
                       PyObject *converters, PyObject *restype, PyObject *checker) noexcept {
    return ffi_callproc_vector(st, pProc, PySequence_Fast_ITEMS(argtuple),
                               PyTuple_GET_SIZE(argtuple), flags, converters, restype, checker,
                               nullptr);
}

PyObject *ffi_callproc_vector(nativelink_state *st, void *pProc, PyObject *const *argv,
                              Py_ssize_t argcount, int flags, PyObject *converters,
                              PyObject *restype, PyObject *checker, CallPlan *plan) noexcept {
    if (argcount > NATIVELINK_MAX_ARGCOUNT) {
        PyErr_Format(st->argument_error, "too many arguments (%zi), maximum is %i", argcount,
                     static_cast<int>(NATIVELINK_MAX_ARGCOUNT));
        return nullptr;
    }
    if (plan && (st->general_calls_only || argcount > NATIVELINK_PLAN_MAX_ARGS ||
                 (plan->typed && plan->nargs != argcount)))
        plan = nullptr;
    bool typed_plan = plan && plan->typed;
    // Per-call working memory lives on the stack (at most 1024 arguments); small calls use
    // fixed arrays.
    argument small_args[NATIVELINK_PLAN_MAX_ARGS + 1];
    void *small_avalues[NATIVELINK_PLAN_MAX_ARGS + 1];
    ffi_type *small_atypes[NATIVELINK_PLAN_MAX_ARGS + 1];
    argument *args = small_args;
    void **avalues = small_avalues;
    ffi_type **atypes = small_atypes;
    auto n_slots = static_cast<size_t>(argcount + 1);
    if (argcount > NATIVELINK_PLAN_MAX_ARGS) {
        args = static_cast<argument *>(alloca(sizeof(argument) * n_slots));
        avalues = static_cast<void **>(alloca(sizeof(void *) * n_slots));
        atypes = static_cast<ffi_type **>(alloca(sizeof(ffi_type *) * n_slots));
    }
    std::memset(args, 0, sizeof(argument) * static_cast<size_t>(argcount));
    struct KeepReleaser {
        argument *args;
        Py_ssize_t n;
        ~KeepReleaser() {
            for (Py_ssize_t k = 0; k < n; ++k)
                Py_XDECREF(args[k].keep);
        }
    } releaser{args, argcount};

    Py_ssize_t argtype_count = converters ? PyTuple_GET_SIZE(converters) : 0;
    bool all_direct = typed_plan;
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        PyObject *arg = argv[k];
        if (typed_plan && convert_direct(plan->args[k], arg, &args[k]) > 0)
            continue;
        all_direct = false;
        int err;
        if (k < argtype_count) {
            ext::Ref v = ext::Ref::steal(PyObject_CallOneArg(PyTuple_GET_ITEM(converters, k), arg));
            err = v ? conv_param(st, v.get(), k + 1, &args[k]) : -1;
        } else {
            err = conv_param(st, arg, k + 1, &args[k]);
        }
        if (err < 0) {
            ffi_extend_error(st->argument_error, "argument %zd: ", k + 1);
            return nullptr;
        }
    }

    ffi_type *rtype =
        plan ? plan->rtype : (restype == Py_None ? &ffi_type_void : ffi_get_ffi_type(st, restype));
    if (!rtype)
        return nullptr;
    // libffi writes at least a full ffi_arg; round up to 16 so that long double and small
    // records stay aligned.
    size_t ressize = rtype->size > sizeof(ffi_arg) ? rtype->size : sizeof(ffi_arg);
    ressize = (ressize + 15) & ~static_cast<size_t>(15);
    alignas(16) unsigned char small_result[32];
    void *resbuf = small_result;
    if (ressize > sizeof small_result) {
        resbuf = alloca(ressize + 16);
        resbuf = (void *)((reinterpret_cast<uintptr_t>(resbuf) + 15) & ~uintptr_t(15));
    }
    std::memset(resbuf, 0, ressize);
    for (Py_ssize_t k = 0; k < argcount; ++k) {
        atypes[k] = args[k].ffi_type;
        avalues[k] = atypes[k]->type == FFI_TYPE_STRUCT ? args[k].value.p
                                                        : static_cast<void *>(&args[k].value);
    }
    if (plan && !typed_plan && !plan->cif_ready) {
        std::memcpy(plan->atypes, atypes, sizeof(ffi_type *) * static_cast<size_t>(argcount));
        if (ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argcount), plan->rtype,
                         plan->atypes) == FFI_OK) {
            plan->nargs = argcount;
            plan->cif_ready = true;
        }
    }
    bool use_plan_cif = plan && plan->cif_ready &&
                        (typed_plan ? all_direct
                                    : plan->nargs == argcount &&
                                          std::equal(atypes, atypes + argcount, plan->atypes));
    if (use_plan_cif) {
        if (invoke(st, flags, &plan->cif, pProc, resbuf, avalues) < 0)
            return nullptr;
    } else if (call_function_pointer(st, flags, pProc, avalues, atypes, rtype, resbuf,
                                     static_cast<int>(argcount),
                                     static_cast<int>(argtype_count)) < 0) {
        return nullptr;
    }
    return plan ? plan_result(st, plan, restype, resbuf, checker)
                : get_result(st, restype, resbuf, checker);
}
