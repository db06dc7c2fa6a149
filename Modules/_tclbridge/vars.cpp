// _tclbridge: tkapp's Tcl variable methods, run on the interpreter's thread or handed over to
// it.
#include "_tclbridge.h"

// ---- arguments --------------------------------------------------------------------------------

// A variable name: str, bytes or exactly Tcl_Obj.  The pointer lives as long as `obj`.
static int varname_converter(PyObject *obj, const char **out) noexcept {
    if (PyBytes_Check(obj)) {
        // strlen stops at the first NUL, so a size mismatch reveals one inside the name. b"a\0b"
        // has size 3 but strlen 1 and is refused; otherwise Tcl would work on a variable called
        // "a".
        if (strlen(PyBytes_AS_STRING(obj)) != static_cast<size_t>(PyBytes_GET_SIZE(obj))) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            return 0;
        }
        *out = PyBytes_AS_STRING(obj);
        return 1;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size;
        // The UTF-8 text is cached inside the str object, so there is nothing to free and the
        // pointer is good while the caller holds `obj`. A str with lone surrogates cannot be
        // encoded and fails here with the exception set.
        const char *s = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!s)
            return 0;
        if (strlen(s) != static_cast<size_t>(size)) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return 0;
        }
        *out = s;
        return 1;
    }
    if (is_tclobj(obj)) {
        *out = Tcl_GetString(tclobj_value(obj));
        return 1;
    }
    PyErr_Format(PyExc_TypeError, "must be str, bytes or Tcl_Obj, not %.50s",
                 Py_TYPE(obj)->tp_name);
    return 0;
}

// A str argument without NUL, reported as the interpreter's tuple parser does.
static int str_arg(PyObject *obj, const char *fname, int position, const char **out) noexcept {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument %d must be str, not %.50s", fname, position,
                     obj == Py_None ? "None" : Py_TYPE(obj)->tp_name);
        return 0;
    }
    Py_ssize_t size;
    const char *s = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!s)
        return 0;
    if (strlen(s) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return 0;
    }
    *out = s;
    return 1;
}

// One or two arguments, as the tuple parser words a count error.
static int one_or_two(PyObject *args, const char *fname) noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 1 || n == 2)
        return 1;
    // With n = 0 this reads "takes at least 1 argument (0 given)", with n = 3 "takes at most 2
    // arguments (3 given)".
    PyErr_Format(PyExc_TypeError, "%s() takes at %s %d argument%s (%zd given)", fname,
                 n < 1 ? "least" : "most", n < 1 ? 1 : 2, n < 1 ? "" : "s", n);
    return 0;
}

// The Tcl form of a name for Tcl's variable calls: four-byte UTF-8 rewritten.
static const char *tcl_name(const char *name, ext::Buffer<char> &storage) noexcept {
    // A null result means failure to the callers, so they test an optional second name before
    // passing it in. The result may point into `storage`, which must therefore outlive the Tcl
    // call.
    return name ? tcl_utf8_form(name, storage) : name;
}

// ---- operations -------------------------------------------------------------------------------

using VarFunc = PyObject *(*)(TkappObject *, PyObject *, int) noexcept;

// The trace record of a variable operation: the Tcl command that would do the same work.
static PyObject *var_record(int flags, const char *command, const char *name1, const char *name2,
                            PyObject *value) noexcept {
    // An array element is recorded in Tcl's own notation: name1 "arr" with name2 "x" becomes
    // "arr(x)".
    ext::Ref name = ext::Ref::steal(name2 ? PyUnicode_FromFormat("%s(%s)", name1, name2)
                                          : PyUnicode_FromString(name1));
    if (!name)
        return nullptr;
    // Setting x to a value gives ("set", "x", value), and the global form gives ("uplevel", "#0",
    // "set", "x", value), since level #0 is Tcl's global scope.
    bool global = flags & TCL_GLOBAL_ONLY;
    if (value)
        return global ? Py_BuildValue("(sssOO)", "uplevel", "#0", command, name.get(), value)
                      : Py_BuildValue("(sOO)", command, name.get(), value);
    return global ? Py_BuildValue("(sssO)", "uplevel", "#0", command, name.get())
                  : Py_BuildValue("(sO)", command, name.get());
}

// Two arguments are name and value, where the name may be str, bytes or Tcl_Obj. Three are array,
// element and value, and then both names must be str.
static PyObject *tkapp_var_set(TkappObject *self, PyObject *args, int flags) noexcept {
    const char *name1 = nullptr, *name2 = nullptr;
    PyObject *value;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 2) {
        if (!varname_converter(PyTuple_GET_ITEM(args, 0), &name1))
            return nullptr;
        value = PyTuple_GET_ITEM(args, 1);
    } else if (n == 3) {
        if (!str_arg(PyTuple_GET_ITEM(args, 0), "setvar", 1, &name1) ||
            !str_arg(PyTuple_GET_ITEM(args, 1), "setvar", 2, &name2))
            return nullptr;
        if (tcl_check_length(name1) < 0 || tcl_check_length(name2) < 0)
            return nullptr;
        value = PyTuple_GET_ITEM(args, 2);
    } else {
        PyErr_SetString(PyExc_TypeError, "setvar requires 2 to 3 arguments");
        return nullptr;
    }
    Tcl_Obj *obj = AsObj(value);
    if (!obj)
        return nullptr;
    Tcl_IncrRefCount(obj); // ours until Tcl has it
    // The destructor returns the reference on every path out. If the set never happened or failed,
    // that frees the value; if it succeeded, the variable holds a reference of its own.
    struct Release {
        Tcl_Obj *o;
        ~Release() { Tcl_DecrRefCount(o); }
    } release{obj};
    // The trace comes before the set and sees the names as the caller gave them, ahead of
    // tcl_name(). A negative result abandons the call with the variable untouched.
    if (self->trace && tkapp_trace(self, var_record(flags, "set", name1, name2, value)) < 0)
        return nullptr;
    ext::Buffer<char> s1, s2;
    // name2 stays null for a plain variable, and the && keeps that null from being taken for a
    // failed conversion.
    if (!(name1 = tcl_name(name1, s1)) || (name2 && !(name2 = tcl_name(name2, s2))))
        return nullptr;
    TclRegion tcl;
    Tcl_Obj *ok = Tcl_SetVar2Ex(self->interp, name1, name2, obj, flags);
    // Both outcomes below go back to Python objects, so overlap() has to come first. `tcl` itself
    // lasts until the function returns.
    tcl.overlap();
    if (!ok)
        return tcl_error(self);
    Py_RETURN_NONE;
}

static PyObject *tkapp_var_get(TkappObject *self, PyObject *args, int flags) noexcept {
    const char *name1, *name2 = nullptr;
    if (!one_or_two(args, "getvar") || !varname_converter(PyTuple_GET_ITEM(args, 0), &name1))
        return nullptr;
    // Only the first name may be bytes or a Tcl_Obj; the element name must be str.
    if (PyTuple_GET_SIZE(args) == 2 &&
        (!str_arg(PyTuple_GET_ITEM(args, 1), "getvar", 2, &name2) || tcl_check_length(name2) < 0))
        return nullptr;
    ext::Buffer<char> s1, s2;
    if (!(name1 = tcl_name(name1, s1)) || (name2 && !(name2 = tcl_name(name2, s2))))
        return nullptr;
    TclRegion tcl;
    // Tcl lends this object without adding a reference, so it is converted below while `tcl` is
    // still in scope, and the pointer is not kept.
    Tcl_Obj *value = Tcl_GetVar2Ex(self->interp, name1, name2, flags);
    tcl.overlap();
    if (!value)
        return tcl_error(self);
    return self->wantobjects ? FromObj(self, value) : unicode_from_tcl_obj(value);
}

// Stricter than set and get: the first name must be a str here too.
static PyObject *tkapp_var_unset(TkappObject *self, PyObject *args, int flags) noexcept {
    const char *name1, *name2 = nullptr;
    if (!one_or_two(args, "unsetvar") || !str_arg(PyTuple_GET_ITEM(args, 0), "unsetvar", 1, &name1))
        return nullptr;
    if (PyTuple_GET_SIZE(args) == 2 && !str_arg(PyTuple_GET_ITEM(args, 1), "unsetvar", 2, &name2))
        return nullptr;
    if (tcl_check_length(name1) < 0 || tcl_check_length(name2) < 0)
        return nullptr;
    if (self->trace && tkapp_trace(self, var_record(flags, "unset", name1, name2, nullptr)) < 0)
        return nullptr;
    ext::Buffer<char> s1, s2;
    if (!(name1 = tcl_name(name1, s1)) || (name2 && !(name2 = tcl_name(name2, s2))))
        return nullptr;
    TclRegion tcl;
    // A null name2 removes the whole variable, including all elements if it is an array. Unsetting
    // a variable that does not exist is an error in Tcl.
    int rc = Tcl_UnsetVar2(self->interp, name1, name2, flags);
    tcl.overlap();
    if (rc == TCL_ERROR)
        return tcl_error(self);
    Py_RETURN_NONE;
}

// ---- hand-over --------------------------------------------------------------------------------

// A variable access handed over from another thread; the waiter owns what the fields point at.
struct VarEvent {
    // Must stay the first member: Tcl queues the event through this header, and var_proc casts its
    // address back to VarEvent.
    Tcl_Event ev;
    TkappObject *self; // borrowed from the waiter
    PyObject *args;    // borrowed from the waiter
    int flags;
    VarFunc func;
    // `res`, `exc` and `cond` point at locals in var_invoke's frame, so they are valid only until
    // the waiter has been woken.
    PyObject **res;
    PyObject **exc;
    Tcl_Condition *cond;
};

// Runs in the interpreter's thread, inside Tcl.
extern "C" int var_proc(Tcl_Event *evPtr, int) noexcept {
    auto *e = reinterpret_cast<VarEvent *>(evPtr);
    // Tcl calls this function, so the region has to be open before `func` touches any Python
    // object.
    CallbackRegion py;
    *e->res = e->func(e->self, e->args, e->flags);
    // The exception was raised in this thread, where the caller would not see it. It is taken out
    // here and passed to the waiter.
    if (!*e->res)
        *e->exc = PyErr_GetRaisedException();
    // Result and exception are stored before the signal. Once the mutex is released the waiter may
    // return and its locals vanish, so nothing behind `e` may be used after that.
    Tcl_MutexLock(&var_mutex);
    Tcl_ConditionNotify(e->cond);
    Tcl_MutexUnlock(&var_mutex);
    // 1 tells Tcl that the event is done, and Tcl then unlinks and frees it.
    return 1;
}

// On the interpreter's own thread `func` runs directly. From any other thread the call is packed
// into an event and this thread waits for the answer.
static PyObject *var_invoke(VarFunc func, PyObject *selfptr, PyObject *args, int flags) noexcept {
    TkappObject *self = as_tkapp(selfptr);
    if (!tkapp_foreign_thread(self))
        return func(self, args, flags);
    if (!tkapp_wait_for_mainloop(self))
        return nullptr;
    // The event comes from Tcl's allocator because Tcl frees it after var_proc. The attempt
    // variant returns null when memory runs out, where plain Tcl_Alloc would abort the process.
    auto *e = reinterpret_cast<VarEvent *>(Tcl_AttemptAlloc(sizeof(VarEvent)));
    if (!e)
        return PyErr_NoMemory();
    PyObject *res = nullptr, *exc = nullptr;
    Tcl_Condition cond = nullptr;
    memset(e, 0, sizeof *e);
    e->ev.proc = var_proc;
    e->self = self;
    e->args = args;
    e->flags = flags;
    e->func = func;
    e->res = &res;
    e->exc = &exc;
    e->cond = &cond;
    // This must not return before var_proc has signalled, as the event points at `res`, `exc` and
    // `cond` above. Afterwards `e` belongs to Tcl and must be neither read nor freed here.
    tkapp_thread_send(self, &e->ev, &cond, &var_mutex);
    Tcl_ConditionFinalize(&cond);
    // var_proc fills `exc` only when `res` is null, so one of the two carries the outcome.
    return tkapp_handed_back(res, exc);
}

static PyObject *tkapp_setvar(PyObject *self, PyObject *args) noexcept {
    return var_invoke(tkapp_var_set, self, args, TCL_LEAVE_ERR_MSG);
}
static PyObject *tkapp_globalsetvar(PyObject *self, PyObject *args) noexcept {
    // TCL_GLOBAL_ONLY makes Tcl look the name up among the globals even while a Tcl procedure is
    // running. TCL_LEAVE_ERR_MSG leaves the reason for a failure in the interpreter's result.
    return var_invoke(tkapp_var_set, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}
static PyObject *tkapp_getvar(PyObject *self, PyObject *args) noexcept {
    return var_invoke(tkapp_var_get, self, args, TCL_LEAVE_ERR_MSG);
}
static PyObject *tkapp_globalgetvar(PyObject *self, PyObject *args) noexcept {
    return var_invoke(tkapp_var_get, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}
static PyObject *tkapp_unsetvar(PyObject *self, PyObject *args) noexcept {
    return var_invoke(tkapp_var_unset, self, args, TCL_LEAVE_ERR_MSG);
}
static PyObject *tkapp_globalunsetvar(PyObject *self, PyObject *args) noexcept {
    return var_invoke(tkapp_var_unset, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}

// METH_VARARGS guarantees that `args` is a tuple, which the unchecked PyTuple_GET_SIZE and
// PyTuple_GET_ITEM calls above rely on.
PyMethodDef tkapp_var_methods[] = {{"setvar", tkapp_setvar, METH_VARARGS, nullptr},
                                   {"globalsetvar", tkapp_globalsetvar, METH_VARARGS, nullptr},
                                   {"getvar", tkapp_getvar, METH_VARARGS, nullptr},
                                   {"globalgetvar", tkapp_globalgetvar, METH_VARARGS, nullptr},
                                   {"unsetvar", tkapp_unsetvar, METH_VARARGS, nullptr},
                                   {"globalunsetvar", tkapp_globalunsetvar, METH_VARARGS, nullptr},
                                   {nullptr, nullptr, 0, nullptr}};
