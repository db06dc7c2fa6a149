// _tclbridge: the tkapp type: creation and destruction of the interpreter, calls, scripts,
// expressions, tracing and the one-event step.
#include "_tclbridge.h"

#include <climits>

/*@signet
module _tclbridge
@end*/

#include "signet/tkapp.h"

// ---- creation ---------------------------------------------------------------------------------

static const Tcl_ObjType *type_of_new(Tcl_Obj *o) noexcept {
    Tcl_IncrRefCount(o);
    const Tcl_ObjType *t = o->typePtr;
    Tcl_DecrRefCount(o);
    return t;
}

static void cache_types(TkappObject *v) noexcept {
    v->OldBooleanType = Tcl_GetObjType("boolean");
    Tcl_Obj *b = Tcl_NewStringObj("true", -1);
    Tcl_IncrRefCount(b);
    int ignored;
    Tcl_GetBooleanFromObj(nullptr, b, &ignored);
    v->BooleanType = b->typePtr;
    Tcl_DecrRefCount(b);
    v->ByteArrayType = type_of_new(Tcl_NewByteArrayObj(nullptr, 0));
    v->DoubleType = Tcl_GetObjType("double");
    v->IntType = Tcl_GetObjType("int");
    if (!v->IntType)
        v->IntType = type_of_new(Tcl_NewIntObj(0));
    v->WideIntType = Tcl_GetObjType("wideInt");
    v->BignumType = Tcl_GetObjType("bignum");
    v->ListType = Tcl_GetObjType("list");
    v->StringType = Tcl_GetObjType("string");
    v->UTF32StringType = Tcl_GetObjType("utf32string");
}

// "-sync", "-use VALUE" or both, for Tk's argv.
static int set_argv(Tcl_Interp *interp, int sync, const char *use) noexcept {
    size_t size = (sync ? 6 : 0) + (use ? strlen(use) + 6 : 0);
    ext::Buffer<char> args;
    if (!args.resize(size + 1))
        return -1;
    char *p = args.data();
    *p = '\0';
    if (sync)
        strcpy(p, "-sync");
    if (use) {
        if (sync)
            strcat(p, " ");
        strcat(p, "-use ");
        strcat(p, use);
    }
    Tcl_SetVar(interp, "argv", p, TCL_GLOBAL_ONLY);
    return 0;
}

PyObject *tkapp_new(const char *screenName, const char *className, int interactive, int wantobjects,
                    int wantTk, int sync, const char *use) noexcept {
    // Tcl's form of the texts: four-byte UTF-8 breaks its string handling.
    ext::Buffer<char> screen_form, class_form, use_form;
    if ((screenName && !(screenName = tcl_utf8_form(screenName, screen_form))) ||
        !(className = tcl_utf8_form(className, class_form)) ||
        (use && !(use = tcl_utf8_form(use, use_form))))
        return nullptr;
    TkappObject *v = PyObject_GC_New(TkappObject, tkapp_type);
    if (!v)
        return nullptr;
    v->interp = Tcl_CreateInterp();
    v->wantobjects = wantobjects;
    v->threaded = Tcl_GetVar2Ex(v->interp, "tcl_platform", "threaded", TCL_GLOBAL_ONLY) != nullptr;
    v->thread_id = Tcl_GetCurrentThread();
    v->dispatching = 0;
    v->trace = nullptr;
    PyObject_GC_Track(v);
    ext::Ref self = ext::Ref::steal(reinterpret_cast<PyObject *>(v));
    if (v->threaded && tcl_lock)
        tcl_retire_lock();
    cache_types(v);

    // Tcl code must not end the process.
    Tcl_DeleteCommand(v->interp, "exit");
    if (screenName)
        Tcl_SetVar2(v->interp, "env", "DISPLAY", screenName, TCL_GLOBAL_ONLY);
    Tcl_SetVar(v->interp, "tcl_interactive", interactive ? "1" : "0", TCL_GLOBAL_ONLY);

    size_t len = strlen(className);
    ext::Buffer<char> argv0;
    if (!argv0.resize(len + 1))
        return nullptr;
    memcpy(argv0.data(), className, len + 1);
    if (argv0[0] >= 'A' && argv0[0] <= 'Z')
        argv0[0] = static_cast<char>(argv0[0] - 'A' + 'a');
    Tcl_SetVar(v->interp, "argv0", argv0.data(), TCL_GLOBAL_ONLY);

    if (!wantTk)
        Tcl_SetVar(v->interp, "_tclbridge_skip_tk_init", "1", TCL_GLOBAL_ONLY);
    if ((sync || use) && set_argv(v->interp, sync, use) < 0)
        return nullptr;
    if (Tcl_AppInit(v->interp) != TCL_OK)
        return tcl_error(v);
    tcl_enable_event_hook();
    return self.release();
}

// ---- destruction ------------------------------------------------------------------------------

// The deletion of an interpreter whose last reference went on another thread: Tcl runs it on
// the interpreter's own thread when that thread next serves events.  No Python object is
// touched.
struct DeleteEvent {
    Tcl_Event header;
    Tcl_Interp *interp; // owned until the event runs
};

extern "C" int tkapp_delete_proc(Tcl_Event *ev, int) noexcept {
    Tcl_DeleteInterp(reinterpret_cast<DeleteEvent *>(ev)->interp);
    return 1;
}

static int tkapp_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_tkapp(self)->trace);
    return 0;
}

static int tkapp_clear(PyObject *self) noexcept {
    Py_CLEAR(as_tkapp(self)->trace);
    return 0;
}

static void tkapp_finalize(PyObject *op) noexcept {
    TkappObject *self = as_tkapp(op);
    tkapp_clear(op);
    Tcl_Interp *interp = std::exchange(self->interp, nullptr);
    if (!interp)
        return;
    if (tkapp_foreign_thread(self)) {
        auto *ev = reinterpret_cast<DeleteEvent *>(Tcl_AttemptAlloc(sizeof(DeleteEvent)));
        if (!ev)
            return; // the interpreter is lost, but no thread deletes it unsafely
        memset(ev, 0, sizeof *ev);
        ev->header.proc = tkapp_delete_proc;
        ev->interp = interp;
        Tcl_ThreadQueueEvent(self->thread_id, &ev->header, TCL_QUEUE_TAIL);
        Tcl_ThreadAlert(self->thread_id);
        return;
    }
    {
        TclRegion tcl;
        Tcl_DeleteInterp(interp);
    }
    tcl_disable_event_hook();
}

// ---- tracing ----------------------------------------------------------------------------------

/*@signet
class tkapp:
    def settrace(self: TkappObject, func: object, /):
        "Set the tracing function."
@end*/
static PyObject *tkapp_settrace_impl(TkappObject *self, PyObject *func) noexcept {
    Py_XSETREF(self->trace, func == Py_None ? nullptr : Py_NewRef(func));
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def gettrace(self: TkappObject, /):
        "Get the tracing function."
@end*/
static PyObject *tkapp_gettrace_impl(TkappObject *self) noexcept {
    return Py_NewRef(self->trace ? self->trace : Py_None);
}

// ---- small accessors --------------------------------------------------------------------------

// wantobjects([level]): no argument or -1 reads the level, anything else sets it.
static PyObject *tkapp_wantobjects(PyObject *op, PyObject *args) noexcept {
    TkappObject *self = as_tkapp(op);
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > 1) {
        PyErr_Format(PyExc_TypeError, "wantobjects() takes at most 1 argument (%zd given)", n);
        return nullptr;
    }
    int level = -1;
    if (n == 1) {
        level = PyLong_AsInt(PyTuple_GET_ITEM(args, 0));
        if (level == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (level == -1)
        return PyLong_FromLong(self->wantobjects);
    self->wantobjects = level;
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def willdispatch(self: TkappObject, /): ...
@end*/
static PyObject *tkapp_willdispatch_impl(TkappObject *self) noexcept {
    self->dispatching = 1;
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def interpaddr(self: TkappObject, /): ...
@end*/
static PyObject *tkapp_interpaddr_impl(TkappObject *self) noexcept {
    return PyLong_FromVoidPtr(self->interp);
}

/*@signet
class tkapp:
    def loadtk(self: TkappObject, /): ...
@end*/
static PyObject *tkapp_loadtk_impl(TkappObject *self) noexcept {
    if (tkapp_check_apartment(self) < 0)
        return nullptr;
    int loaded;
    {
        TclRegion tcl;
        int rc = Tcl_Eval(self->interp, "info exists     tk_version");
        tcl.overlap();
        if (rc == TCL_ERROR)
            return tcl_error(self);
        loaded = strcmp(Tcl_GetStringResult(self->interp), "1") == 0;
    }
    if (!loaded && tk_init(self->interp) == TCL_ERROR)
        return tcl_error(self);
    Py_RETURN_NONE;
}

// ---- call -------------------------------------------------------------------------------------

constexpr Py_ssize_t ARGSZ = 64; // arguments up to this count stay on the caller's stack

// The argument vector of the `n` objects at `items`; None ends it.  Each element holds one Tcl
// reference.  Returns the vector (`fixed` or an allocation) or null.
static Tcl_Obj **call_vector(PyObject *const *items, Py_ssize_t n, const char *too_long,
                             Tcl_Obj **fixed, int *pobjc) noexcept {
    if (n >= INT_MAX / 2 + 1) {
        PyErr_SetString(PyExc_OverflowError, too_long);
        return nullptr;
    }
    Tcl_Obj **objv = fixed;
    if (n > ARGSZ) {
        objv = static_cast<Tcl_Obj **>(PyMem_Malloc(n * sizeof(Tcl_Obj *)));
        if (!objv)
            return reinterpret_cast<Tcl_Obj **>(PyErr_NoMemory());
    }
    int objc = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (items[i] == Py_None)
            break;
        Tcl_Obj *o = AsObj(items[i]);
        if (!o) {
            while (objc)
                Tcl_DecrRefCount(objv[--objc]);
            if (objv != fixed)
                PyMem_Free(objv);
            return nullptr;
        }
        Tcl_IncrRefCount(o);
        objv[objc++] = o;
    }
    *pobjc = objc;
    return objv;
}

// The argument vector of `args` (a tuple, a list or one object), as call_vector.
static Tcl_Obj **tkapp_call_args(PyObject *args, Tcl_Obj **fixed, int *pobjc) noexcept {
    if (!PyTuple_Check(args) && !PyList_Check(args))
        return call_vector(&args, 1, "", fixed, pobjc);
    if (PyTuple_Check(args))
        return call_vector(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), "tuple is too long",
                           fixed, pobjc);
    // A list may change while its elements convert: they come from a snapshot.
    ext::Ref snapshot = ext::Ref::steal(PyList_AsTuple(args));
    if (!snapshot)
        return nullptr;
    return call_vector(&PyTuple_GET_ITEM(snapshot.get(), 0), PyTuple_GET_SIZE(snapshot.get()),
                       "list is too long", fixed, pobjc);
}

static void tkapp_call_dealloc_args(Tcl_Obj **objv, Tcl_Obj **fixed, int objc) noexcept {
    for (int i = 0; i < objc; i++)
        Tcl_DecrRefCount(objv[i]);
    if (objv != fixed)
        PyMem_Free(objv);
}

// A call handed over from another thread; the waiter owns everything the fields point at.
struct CallEvent {
    Tcl_Event ev;
    TkappObject *self; // borrowed from the waiter
    PyObject *args;    // borrowed from the waiter
    int flags;
    PyObject **res; // the waiter's result slot: a new reference or null
    PyObject **exc; // the waiter's exception slot when res is null
    Tcl_Condition *done;
};

// Runs in the interpreter's thread, inside Tcl (the slot holds that thread's state).
extern "C" int tkapp_call_proc(Tcl_Event *evPtr, int) noexcept {
    auto *e = reinterpret_cast<CallEvent *>(evPtr);
    TkappObject *self = e->self;
    Tcl_Obj *fixed[ARGSZ];
    Tcl_Obj **objv = nullptr;
    int objc = 0;
    {
        CallbackRegion py;
        if (self->trace && tkapp_trace(self, Py_NewRef(e->args)) < 0)
            *e->exc = PyErr_GetRaisedException();
        else if (!(objv = tkapp_call_args(e->args, fixed, &objc)))
            *e->exc = PyErr_GetRaisedException();
    }
    if (objv) {
        int rc = Tcl_EvalObjv(self->interp, objc, objv, e->flags);
        CallbackRegion py;
        *e->res = rc == TCL_ERROR ? tcl_error(self) : tkapp_object_result(self);
        if (!*e->res)
            *e->exc = PyErr_GetRaisedException();
        tkapp_call_dealloc_args(objv, fixed, objc);
    }
    Tcl_MutexLock(&call_mutex);
    Tcl_ConditionNotify(e->done);
    Tcl_MutexUnlock(&call_mutex);
    return 1;
}

static PyObject *call_from_other_thread(TkappObject *self, PyObject *args) noexcept {
    if (!tkapp_wait_for_mainloop(self))
        return nullptr;
    auto *e = reinterpret_cast<CallEvent *>(Tcl_AttemptAlloc(sizeof(CallEvent)));
    if (!e)
        return PyErr_NoMemory();
    PyObject *res = nullptr, *exc = nullptr;
    Tcl_Condition cond = nullptr;
    memset(e, 0, sizeof *e);
    e->ev.proc = tkapp_call_proc;
    e->self = self;
    e->args = args;
    e->flags = TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL;
    e->res = &res;
    e->exc = &exc;
    e->done = &cond;
    tkapp_thread_send(self, &e->ev, &cond, &call_mutex);
    Tcl_ConditionFinalize(&cond);
    return tkapp_handed_back(res, exc);
}

// The argument tuple of a call, a new reference: built only for the tracer and for a hand-over.
static PyObject *call_tuple(PyObject *const *args, Py_ssize_t nargs, PyObject *given) noexcept {
    if (given)
        return Py_NewRef(given);
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

static PyObject *tkapp_call(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept {
    TkappObject *self = as_tkapp(op);
    // A single tuple argument holds the arguments; the caller's reference keeps it alive.
    PyObject *given = nullptr;
    if (nargs == 1 && PyTuple_Check(args[0])) {
        given = args[0];
        nargs = PyTuple_GET_SIZE(given);
        args = &PyTuple_GET_ITEM(given, 0);
    }
    if (tkapp_foreign_thread(self)) {
        ext::Ref tuple = ext::Ref::steal(call_tuple(args, nargs, given));
        return tuple ? call_from_other_thread(self, tuple.get()) : nullptr;
    }
    if (self->trace && tkapp_trace(self, call_tuple(args, nargs, given)) < 0)
        return nullptr;
    Tcl_Obj *fixed[ARGSZ];
    int objc;
    Tcl_Obj **objv = call_vector(args, nargs, "tuple is too long", fixed, &objc);
    if (!objv)
        return nullptr;
    PyObject *res;
    {
        TclRegion tcl;
        int rc = Tcl_EvalObjv(self->interp, objc, objv, TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL);
        tcl.overlap();
        res = rc == TCL_ERROR ? tcl_error(self) : tkapp_object_result(self);
    }
    tkapp_call_dealloc_args(objv, fixed, objc);
    return res;
}

// ---- scripts and expressions ------------------------------------------------------------------

// The shared start of the script methods: length, apartment, trace (a new reference or null
// when the method is not traced), then Tcl's form of the text.
static const char *script_prologue(TkappObject *self, const char *s, PyObject *record,
                                   ext::Buffer<char> &storage) noexcept {
    ext::Ref owned = ext::Ref::steal(record);
    if (!owned && PyErr_Occurred())
        return nullptr; // the record could not be made
    if (tcl_check_length(s) < 0 || tkapp_check_apartment(self) < 0)
        return nullptr;
    if (owned && self->trace && tkapp_trace(self, owned.release()) < 0)
        return nullptr;
    return tcl_utf8_form(s, storage);
}

/*@signet
class tkapp:
    def eval(self: TkappObject, script: str, /): ...
@end*/
static PyObject *tkapp_eval_impl(TkappObject *self, const char *script) noexcept {
    ext::Buffer<char> storage;
    const char *s = script_prologue(self, script, Py_BuildValue("(ss)", "eval", script), storage);
    if (!s)
        return nullptr;
    TclRegion tcl;
    int rc = Tcl_Eval(self->interp, s);
    tcl.overlap();
    return rc == TCL_ERROR ? tcl_error(self) : tkapp_unicode_result(self);
}

/*@signet
class tkapp:
    def evalfile(self: TkappObject, fileName: str, /): ...
@end*/
static PyObject *tkapp_evalfile_impl(TkappObject *self, const char *fileName) noexcept {
    ext::Buffer<char> storage;
    if (!script_prologue(self, fileName, Py_BuildValue("(ss)", "source", fileName), storage))
        return nullptr;
    TclRegion tcl;
    int rc = Tcl_EvalFile(self->interp, fileName);
    tcl.overlap();
    return rc == TCL_ERROR ? tcl_error(self) : tkapp_unicode_result(self);
}

/*@signet
class tkapp:
    def record(self: TkappObject, script: str, /): ...
@end*/
static PyObject *tkapp_record_impl(TkappObject *self, const char *script) noexcept {
    ext::Buffer<char> storage;
    const char *s = script_prologue(
        self, script, Py_BuildValue("(ssss)", "history", "add", script, "exec"), storage);
    if (!s)
        return nullptr;
    TclRegion tcl;
    int rc = Tcl_RecordAndEval(self->interp, s, TCL_NO_EVAL);
    tcl.overlap();
    return rc == TCL_ERROR ? tcl_error(self) : tkapp_unicode_result(self);
}

/*@signet
class tkapp:
    def adderrorinfo(self: TkappObject, msg: str, /): ...
@end*/
static PyObject *tkapp_adderrorinfo_impl(TkappObject *self, const char *msg) noexcept {
    ext::Buffer<char> storage;
    const char *s = script_prologue(self, msg, nullptr, storage);
    if (!s)
        return nullptr;
    {
        TclRegion tcl;
        Tcl_AddErrorInfo(self->interp, s);
    }
    Py_RETURN_NONE;
}

enum class ExprKind { String, Long, Double, Boolean };

static PyObject *expr(TkappObject *self, const char *text, ExprKind kind) noexcept {
    ext::Buffer<char> storage;
    const char *s = script_prologue(self, text, Py_BuildValue("(ss)", "expr", text), storage);
    if (!s)
        return nullptr;
    long lv = 0;
    double dv = 0;
    int bv = 0, rc;
    TclRegion tcl;
    switch (kind) {
    case ExprKind::String:
        rc = Tcl_ExprString(self->interp, s);
        break;
    case ExprKind::Long:
        rc = Tcl_ExprLong(self->interp, s, &lv);
        break;
    case ExprKind::Double:
        rc = Tcl_ExprDouble(self->interp, s, &dv);
        break;
    default:
        rc = Tcl_ExprBoolean(self->interp, s, &bv);
        break;
    }
    tcl.overlap();
    if (rc == TCL_ERROR)
        return tcl_error(self);
    switch (kind) {
    case ExprKind::String:
        return tkapp_unicode_result(self);
    case ExprKind::Long:
        return PyLong_FromLong(lv);
    case ExprKind::Double:
        return PyFloat_FromDouble(dv);
    default:
        return PyLong_FromLong(bv);
    }
}

/*@signet
class tkapp:
    def exprstring(self: TkappObject, s: str, /): ...
@end*/
static PyObject *tkapp_exprstring_impl(TkappObject *self, const char *s) noexcept {
    return expr(self, s, ExprKind::String);
}

/*@signet
class tkapp:
    def exprlong(self: TkappObject, s: str, /): ...
@end*/
static PyObject *tkapp_exprlong_impl(TkappObject *self, const char *s) noexcept {
    return expr(self, s, ExprKind::Long);
}

/*@signet
class tkapp:
    def exprdouble(self: TkappObject, s: str, /): ...
@end*/
static PyObject *tkapp_exprdouble_impl(TkappObject *self, const char *s) noexcept {
    return expr(self, s, ExprKind::Double);
}

/*@signet
class tkapp:
    def exprboolean(self: TkappObject, s: str, /): ...
@end*/
static PyObject *tkapp_exprboolean_impl(TkappObject *self, const char *s) noexcept {
    return expr(self, s, ExprKind::Boolean);
}

// ---- events -----------------------------------------------------------------------------------

/*@signet
class tkapp:
    def dooneevent(self: TkappObject, flags: int = 0, /): ...
@end*/
static PyObject *tkapp_dooneevent_impl(TkappObject *self, int flags) noexcept {
    (void)self;
    int rv;
    {
        TclRegion tcl;
        rv = Tcl_DoOneEvent(flags);
    }
    return PyLong_FromLong(rv);
}

// ---- tables -----------------------------------------------------------------------------------

static PyMethodDef tkapp_methods[] = {
    tkapp_willdispatch_METHODDEF,
    {"wantobjects", tkapp_wantobjects, METH_VARARGS, nullptr},
    tkapp_settrace_METHODDEF,
    tkapp_gettrace_METHODDEF,
    {"call", _PyCFunction_CAST(tkapp_call), METH_FASTCALL, nullptr},
    tkapp_eval_METHODDEF,
    tkapp_evalfile_METHODDEF,
    tkapp_record_METHODDEF,
    tkapp_adderrorinfo_METHODDEF,
    tkapp_exprstring_METHODDEF,
    tkapp_exprlong_METHODDEF,
    tkapp_exprdouble_METHODDEF,
    tkapp_exprboolean_METHODDEF,
    tkapp_dooneevent_METHODDEF,
    tkapp_interpaddr_METHODDEF,
    tkapp_loadtk_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot tkapp_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<tkapp_finalize>},
                                    {Py_tp_traverse, (void *)tkapp_traverse},
                                    {Py_tp_clear, (void *)tkapp_clear},
                                    {Py_tp_methods, tkapp_methods},
                                    {0, nullptr}};

PyType_Spec tkapp_spec = {
    .name = "_tclbridge.tkapp",
    .basicsize = sizeof(TkappObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = tkapp_slots,
};
