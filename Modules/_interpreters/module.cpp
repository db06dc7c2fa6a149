// _interpreters: the module, its exec steps, and the functions that manage interpreters and
// run code in them.  Interpreters, their ids, configurations and readiness live in the
// runtime; this module checks arguments, names configurations and words the errors.
#include "_interpreters.h"

#include "marshal.h"
#include "pycore_namespace.h"
#include "pycore_pylifecycle.h"

/*@signet
module _interpreters
prefix interp_
@end*/

// ---- interpreters from id arguments -------------------------------------------------------

// The interpreter for `idobj` (the current one when it is null), or nullptr with an error set.
static PyInterpreterState *interp_resolve(PyObject *idobj, bool restricted, bool reqready,
                                          const char *op) noexcept {
    PyInterpreterState *interp =
        idobj ? _PyInterpreterState_LookUpIDObject(idobj) : PyInterpreterState_Get();
    if (!interp)
        return nullptr;
    if (reqready && !_PyInterpreterState_IsReady(interp)) {
        if (idobj)
            PyErr_Format(PyExc_InterpreterError, "cannot %s interpreter %R (not ready)", op, idobj);
        else
            PyErr_Format(PyExc_InterpreterError, "cannot %s current interpreter (not ready)", op);
        return nullptr;
    }
    if (restricted && _PyInterpreterState_GetWhence(interp) != _PyInterpreterState_WHENCE_STDLIB) {
        if (idobj)
            PyErr_Format(PyExc_InterpreterError, "cannot %s unrecognized interpreter %R", op,
                         idobj);
        else
            PyErr_Format(PyExc_InterpreterError, "cannot %s unrecognized current interpreter", op);
        return nullptr;
    }
    return interp;
}

static bool interp_is_running_main(PyInterpreterState *interp) noexcept {
    return _PyInterpreterState_IsRunningMain(interp) || interp == _PyInterpreterState_Main();
}

static PyObject *interp_summary(int64_t id, long whence) noexcept {
    return Py_BuildValue("(Ll)", static_cast<long long>(id), whence);
}

// ---- configurations -----------------------------------------------------------------------

static int interp_init_named_config(PyInterpreterConfig *config, const char *name) noexcept {
    if (!name || !*name || !std::strcmp(name, "isolated") || !std::strcmp(name, "default")) {
        *config = PyInterpreterConfig{.use_main_obmalloc = 0,
                                      .allow_fork = 0,
                                      .allow_exec = 0,
                                      .allow_threads = 1,
                                      .allow_daemon_threads = 0,
                                      .check_multi_interp_extensions = 1,
                                      .gil = PyInterpreterConfig_OWN_GIL};
    } else if (!std::strcmp(name, "legacy")) {
        *config = PyInterpreterConfig{.use_main_obmalloc = 1,
                                      .allow_fork = 1,
                                      .allow_exec = 1,
                                      .allow_threads = 1,
                                      .allow_daemon_threads = 1,
                                      .check_multi_interp_extensions = 0,
                                      .gil = PyInterpreterConfig_SHARED_GIL};
    } else if (!std::strcmp(name, "empty")) {
        *config = PyInterpreterConfig{};
    } else {
        PyErr_Format(PyExc_ValueError, "unsupported config name '%s'", name);
        return -1;
    }
    return 0;
}

static int interp_config_from_object(PyObject *configobj, PyInterpreterConfig *config) noexcept {
    if (!configobj || configobj == Py_None)
        return interp_init_named_config(config, "isolated");
    if (PyUnicode_Check(configobj)) {
        const char *name = PyUnicode_AsUTF8(configobj);
        return name ? interp_init_named_config(config, name) : -1;
    }
    PyObject *raw = nullptr;
    if (PyObject_GetOptionalAttrString(configobj, "__dict__", &raw) < 0)
        return -1;
    ext::Ref dict = ext::Ref::steal(raw);
    if (!dict) {
        PyErr_Format(PyExc_TypeError, "bad config %R", configobj);
        return -1;
    }
    return _PyInterpreterConfig_InitFromDict(config, dict.get());
}

static PyObject *interp_config_as_namespace(PyInterpreterConfig *config) noexcept {
    ext::Ref dict = ext::Ref::steal(_PyInterpreterConfig_AsDict(config));
    if (!dict)
        return nullptr;
    return _PyNamespace_New(dict.get());
}

// new_config takes its overrides as ** keywords, which the generated parsers keep for
// constructors, so it parses by hand.
PyDoc_STRVAR(interp_new_config__doc__,
             "new_config(name='isolated', /, **overrides) -> type.SimpleNamespace\n"
             "\n"
             "Return a representation of a new PyInterpreterConfig.\n"
             "\n"
             "The initial values come from the named configuration (default, isolated,\n"
             "legacy or empty); keyword arguments override single fields.");

static PyObject *interp_new_config(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    ext::drain_hand_backs();
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "|s:_interpreters.new_config", &name))
        return nullptr;
    PyInterpreterConfig config;
    if (interp_init_named_config(&config, name) < 0)
        return nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0 &&
        _PyInterpreterConfig_UpdateFromDict(&config, kwargs) < 0)
        return nullptr;
    return interp_config_as_namespace(&config);
}

#include "signet/module.h"

// ---- lifecycle ----------------------------------------------------------------------------

/*@signet
def create(module, config=None, *, reqrefs: bool = False):
    """create([config], *, reqrefs=False) -> ID

    Create a new interpreter and return a unique generated ID.

    The caller is responsible for destroying the interpreter before exiting,
    typically by using _interpreters.destroy().  This can be managed
    automatically by passing "reqrefs=True" and then using _incref() and
    _decref() appropriately.

    "config" must be a valid interpreter config or the name of a
    predefined config ("isolated" or "legacy").  The default
    is "isolated".
    """
@end*/
static PyObject *interp_create_impl(PyObject *, PyObject *config, int reqrefs) noexcept {
    ext::drain_hand_backs();
    ExitGate gate;
    PyInterpreterConfig cfg;
    if (interp_config_from_object(config, &cfg) < 0)
        return nullptr;
    long whence = _PyInterpreterState_WHENCE_STDLIB;
    PyInterpreterState *interp = _PyXI_NewInterpreter(&cfg, &whence, nullptr, nullptr);
    if (!interp) {
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_InterpreterError, "interpreter creation failed");
        if (cause) {
            PyObject *exc = PyErr_GetRaisedException();
            PyException_SetContext(exc, cause);
            PyErr_SetRaisedException(exc);
        }
        return nullptr;
    }
    ext::Ref id = ext::Ref::steal(_PyInterpreterState_GetIDObject(interp));
    if (!id) {
        PyObject *exc = PyErr_GetRaisedException();
        _PyXI_EndInterpreter(interp, nullptr, nullptr);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    if (reqrefs)
        _PyInterpreterState_RequireIDRef(interp, 1);
    return id.release();
}

/*@signet
def destroy(module, id, *, restrict: bool = False):
    """destroy(id, *, restrict=False)

    Destroy the identified interpreter.

    Attempting to destroy the current interpreter raises InterpreterError.
    So does an unrecognized ID.
    """
@end*/
static PyObject *interp_destroy_impl(PyObject *, PyObject *id, int restrict_) noexcept {
    ext::drain_hand_backs();
    ExitGate gate;
    PyInterpreterState *interp = interp_resolve(id, restrict_, false, "destroy");
    if (!interp)
        return nullptr;
    if (interp == PyInterpreterState_Get()) {
        PyErr_SetString(PyExc_InterpreterError, "cannot destroy the current interpreter");
        return nullptr;
    }
    if (interp_is_running_main(interp)) {
        PyErr_SetString(PyExc_InterpreterError, "interpreter running");
        return nullptr;
    }
    _PyXI_EndInterpreter(interp, nullptr, nullptr);
    Py_RETURN_NONE;
}

// One interpreter as list_all copies it under the runtime's lock.
struct InterpSummary {
    int64_t id;
    long whence;
    bool ready;
};

/*@signet
@fname("_interpreters.list_all")
def list_all(module, *, require_ready: bool = False):
    """list_all() -> [(ID, whence)]

    Return a list containing the ID of every existing interpreter.
    """
@end*/
static PyObject *interp_list_all_impl(PyObject *, int require_ready) noexcept {
    ext::drain_hand_backs();
    // Interpreters may go while we look: copy what we need under the runtime's list lock, in
    // raw memory and without touching a Python object, then build the result.
    ext::Buffer<InterpSummary, ext::Allocator::Raw> copied;
    bool complete = ext::with_interpreter_list([&] {
        size_t n = 0;
        for (PyInterpreterState *i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i))
            n++;
        if (!copied.resize(n))
            return false;
        size_t k = 0;
        for (PyInterpreterState *i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i))
            copied[k++] = {i->id, _PyInterpreterState_GetWhence(i),
                           _PyInterpreterState_IsReady(i) != 0};
        return true;
    });
    if (!complete)
        return PyErr_NoMemory();
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (size_t k = 0; k < copied.size(); k++) {
        if (require_ready && !copied[k].ready)
            continue;
        ext::Ref item = ext::Ref::steal(interp_summary(copied[k].id, copied[k].whence));
        if (!item || PyList_Insert(list.get(), 0, item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

/*@signet
def get_current(module):
    """get_current() -> (ID, whence)

    Return the ID of current interpreter.
    """
@end*/
static PyObject *interp_get_current_impl(PyObject *) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = PyInterpreterState_Get();
    return interp_summary(PyInterpreterState_GetID(interp), _PyInterpreterState_GetWhence(interp));
}

/*@signet
def get_main(module):
    """get_main() -> (ID, whence)

    Return the ID of main interpreter.
    """
@end*/
static PyObject *interp_get_main_impl(PyObject *) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = _PyInterpreterState_Main();
    return interp_summary(PyInterpreterState_GetID(interp), _PyInterpreterState_GetWhence(interp));
}

/*@signet
def is_running(module, id, *, restrict: bool = False):
    """is_running(id, *, restrict=False) -> bool

    Return whether or not the identified interpreter is running.
    """
@end*/
static PyObject *interp_is_running_impl(PyObject *, PyObject *id, int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "check if running for");
    if (!interp)
        return nullptr;
    return PyBool_FromLong(interp_is_running_main(interp));
}

/*@signet
def get_config(module, id, *, restrict: bool = False):
    """get_config(id, *, restrict=False) -> types.SimpleNamespace

    Return a representation of the config used to initialize the interpreter.
    """
@end*/
static PyObject *interp_get_config_impl(PyObject *, PyObject *id, int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp =
        interp_resolve(id == Py_None ? nullptr : id, restrict_, false, "get the config of");
    if (!interp)
        return nullptr;
    PyInterpreterConfig config;
    if (_PyInterpreterConfig_InitFromState(&config, interp) < 0)
        return nullptr;
    return interp_config_as_namespace(&config);
}

/*@signet
def whence(module, id):
    """whence(id) -> int

    Return an identifier for where the interpreter was created.
    """
@end*/
static PyObject *interp_whence_impl(PyObject *, PyObject *id) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(id);
    if (!interp)
        return nullptr;
    return PyLong_FromLong(_PyInterpreterState_GetWhence(interp));
}

/*@signet
def incref(module, id, *, implieslink: bool = False, restrict: bool = False): ...
@end*/
static PyObject *interp_incref_impl(PyObject *, PyObject *id, int implieslink,
                                    int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "incref");
    if (!interp)
        return nullptr;
    if (implieslink)
        _PyInterpreterState_RequireIDRef(interp, 1);
    if (_PyInterpreterState_IDIncref(interp) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def decref(module, id, *, restrict: bool = False): ...
@end*/
static PyObject *interp_decref_impl(PyObject *, PyObject *id, int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "decref");
    if (!interp)
        return nullptr;
    // The runtime's decref needs the id lock that only an id reference makes, and counts
    // below zero: a decref without a reference is refused.
    if (_PyInterpreterState_IDInitref(interp) < 0)
        return nullptr;
    PyThread_acquire_lock(interp->id_mutex, WAIT_LOCK);
    int64_t refs = interp->id_refcount;
    PyThread_release_lock(interp->id_mutex);
    if (refs <= 0) {
        PyErr_Format(PyExc_InterpreterError, "cannot decref interpreter %R (no references held)",
                     id);
        return nullptr;
    }
    _PyInterpreterState_IDDecref(interp);
    Py_RETURN_NONE;
}

// ---- running code -------------------------------------------------------------------------

enum class ScriptKind { Text = 1, Code = 2 };

// A script argument: a str, checked, as a new reference; or nullptr with an error set.
static PyObject *interp_convert_script_arg(PyObject *arg, const char *fname,
                                           const char *displayname, const char *expected) noexcept {
    if (!PyUnicode_Check(arg)) {
        _PyArg_BadArgument(fname, displayname, expected, arg);
        return nullptr;
    }
    if (PyUnicode_GetLength(arg) == 0) {
        PyErr_Format(PyExc_ValueError, "%.200s(): bad script text (%s)", fname, "too short");
        return nullptr;
    }
    return Py_NewRef(arg);
}

// Why a code object cannot run in another interpreter, or nullptr.
static const char *interp_check_code_object(PyCodeObject *code) noexcept {
    if (code->co_argcount > 0 || code->co_posonlyargcount > 0 || code->co_kwonlyargcount > 0 ||
        (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)))
        return "arguments not supported";
    if (code->co_ncellvars > 0)
        return "closures not supported";
    if (code->co_executors || code->_co_instrumentation_version || code->_co_monitoring)
        return "only basic functions are supported";
    if (code->co_extra)
        return "only basic functions are supported";
    return nullptr;
}

// A function or code argument: its code object, checked, as a new reference; or nullptr
// with an error set.
static PyObject *interp_convert_code_arg(PyObject *arg, const char *fname, const char *displayname,
                                         const char *expected) noexcept {
    const char *kind;
    ext::Ref code;
    if (Py_IS_TYPE(arg, &PyFunction_Type)) {
        if (PyFunction_GetClosure(arg)) {
            PyErr_Format(PyExc_ValueError, "%.200s(): closures not supported", fname);
            return nullptr;
        }
        code = ext::Ref::borrow(PyFunction_GetCode(arg));
        if (!code) {
            if (PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "%.200s(): bad func", fname);
            else
                PyErr_Format(PyExc_ValueError, "%.200s(): func.__code__ missing", fname);
            return nullptr;
        }
        kind = "func";
    } else if (Py_IS_TYPE(arg, &PyCode_Type)) {
        code = ext::Ref::borrow(arg);
        kind = "code object";
    } else {
        _PyArg_BadArgument(fname, displayname, expected, arg);
        return nullptr;
    }
    if (const char *reason =
            interp_check_code_object(reinterpret_cast<PyCodeObject *>(code.get()))) {
        PyErr_Format(PyExc_ValueError, "%.200s(): bad %s (%s)", fname, kind, reason);
        return nullptr;
    }
    return code.release();
}

// Runs in the target interpreter with its __main__ namespace; -1 leaves the exception there.
static int interp_run_script(PyObject *ns, const char *text, Py_ssize_t length,
                             ScriptKind kind) noexcept {
    ext::Ref result;
    // Text is compiled, then evaluated like code: running it as a whole through the
    // interpreter's string runner would mark an uncaught KeyboardInterrupt as the process's,
    // and the process would exit as if killed by SIGINT.
    ext::Ref code =
        ext::Ref::steal(kind == ScriptKind::Text
                            ? Py_CompileStringExFlags(text, "<string>", Py_file_input, nullptr, -1)
                            : PyMarshal_ReadObjectFromString(text, length));
    if (code)
        result = ext::Ref::steal(PyEval_EvalCode(code.get(), ns, ns));
    return result ? 0 : -1;
}

// Raises in the caller what a failed enter left in the session; `shared` is what it was to
// bind.
static int interp_apply_enter_error(_PyXI_session *session, PyObject *shared) noexcept {
    if (PyErr_Occurred()) {
        if (shared)
            ext::explain_not_shareable(shared, true);
        return -1;
    }
    if (!session->error) {
        PyErr_SetString(PyExc_InterpreterError, "cannot enter the interpreter");
        return -1;
    }
    ext::Ref unexpected = ext::Ref::steal(_PyXI_ApplyError(session->error));
    if (unexpected && !PyErr_Occurred())
        PyErr_SetString(PyExc_InterpreterError, "cannot enter the interpreter");
    return -1;
}

// Switches into `interp`, binds `shared` in its __main__, runs the script and comes back.
// An uncaught exception of the script comes back as a snapshot in *excinfo.
static int interp_run_in(PyInterpreterState *interp, const char *text, Py_ssize_t length,
                         PyObject *shared, ScriptKind kind, PyObject **excinfo) noexcept {
    _PyXI_session session = {};
    {
        ExitGate gate; // once entered, the interpreter runs __main__: the exit hook parks it
        if (_PyXI_Enter(&session, interp, shared) < 0)
            return interp_apply_enter_error(&session, shared);
    }
    int res = interp_run_script(session.main_ns, text, length, kind);
    _PyXI_Exit(&session);
    if (res < 0 && !PyErr_Occurred()) {
        PyObject *snapshot = _PyXI_ApplyCapturedException(&session);
        if (snapshot)
            *excinfo = snapshot;
    }
    return res;
}

static int interp_exec_code(PyInterpreterState *interp, PyObject *code, PyObject *shared,
                            PyObject **excinfo) noexcept {
    if (shared && !PyDict_CheckExact(shared)) {
        PyErr_SetString(PyExc_TypeError, "expected 'shared' to be a dict");
        return -1;
    }
    if (PyUnicode_Check(code)) {
        Py_ssize_t length;
        const char *text = PyUnicode_AsUTF8AndSize(code, &length);
        if (!text)
            return -1;
        if (static_cast<Py_ssize_t>(std::strlen(text)) != length) {
            PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
            return -1;
        }
        return interp_run_in(interp, text, length, shared, ScriptKind::Text, excinfo);
    }
    ext::Ref bytes = ext::Ref::steal(PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION));
    if (!bytes)
        return -1;
    return interp_run_in(interp, PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()),
                         shared, ScriptKind::Code, excinfo);
}

// The common end of exec, call, run_string and run_func: None, the snapshot of an uncaught
// exception, or nullptr with the caller's exception set.
static PyObject *interp_run(PyInterpreterState *interp, ext::Ref code, PyObject *shared) noexcept {
    if (!code)
        return nullptr;
    PyObject *excinfo = nullptr;
    if (interp_exec_code(interp, code.get(), shared, &excinfo) < 0) {
        if (PyErr_Occurred()) {
            Py_XDECREF(excinfo);
            return nullptr;
        }
        if (excinfo)
            return excinfo;
        PyErr_SetString(PyExc_InterpreterError, "the code failed without an exception");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
@fname("_interpreters.exec")
def exec(module, id, code, shared: object(shown="None") = NULL, *, restrict: bool = False):
    """exec(id, code, shared=None, *, restrict=False)

    Execute the provided code in the identified interpreter.
    This is equivalent to running the builtin exec() under the target
    interpreter, using the __dict__ of its __main__ module as both
    globals and locals.

    "code" may be a string containing the text of a Python script.

    Functions (and code objects) are also supported, with some restrictions.
    The code/function must not take any arguments or be a closure
    (i.e. have cell vars).  Methods and other callables are not supported.

    If a function is provided, its code object is used and all its state
    is ignored, including its __globals__ dict.
    """
@end*/
static PyObject *interp_exec_impl(PyObject *, PyObject *id, PyObject *code, PyObject *shared,
                                  int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "exec code for");
    if (!interp)
        return nullptr;
    const char *fname = "_interpreters.exec", *expected = "a string, a function, or a code object";
    PyObject *converted = PyUnicode_Check(code)
                              ? interp_convert_script_arg(code, fname, "argument 2", expected)
                              : interp_convert_code_arg(code, fname, "argument 2", expected);
    return interp_run(interp, ext::Ref::steal(converted), shared);
}

/*@signet
@fname("_interpreters.call")
def call(module, id, callable, args: object(shown="None") = NULL,
         kwargs: object(shown="None") = NULL, *, restrict: bool = False):
    """call(id, callable, args=None, kwargs=None, *, restrict=False)

    Call the provided object in the identified interpreter.
    Pass the given args and kwargs, if possible.

    "callable" may be a plain function with no free vars that takes
    no arguments.

    The function's code object is used and all its state
    is ignored, including its __globals__ dict.
    """
@end*/
static PyObject *interp_call_impl(PyObject *, PyObject *id, PyObject *callable, PyObject *args_,
                                  PyObject *kwargs_, int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "make a call in");
    if (!interp)
        return nullptr;
    if (args_) {
        PyErr_SetString(PyExc_ValueError, "got unexpected args");
        return nullptr;
    }
    if (kwargs_) {
        PyErr_SetString(PyExc_ValueError, "got unexpected kwargs");
        return nullptr;
    }
    PyObject *code =
        interp_convert_code_arg(callable, "_interpreters.call", "argument 2", "a function");
    return interp_run(interp, ext::Ref::steal(code), nullptr);
}

/*@signet
@fname("_interpreters.run_string")
def run_string(module, id, script: unicode, shared: object(shown="None") = NULL, *,
               restrict: bool = False):
    """run_string(id, script, shared=None, *, restrict=False)

    Execute the provided string in the identified interpreter.

    (See _interpreters.exec().
    """
@end*/
static PyObject *interp_run_string_impl(PyObject *, PyObject *id, PyObject *script,
                                        PyObject *shared, int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "run a string in");
    if (!interp)
        return nullptr;
    PyObject *code =
        interp_convert_script_arg(script, "_interpreters.run_string", "argument 2", "a string");
    return interp_run(interp, ext::Ref::steal(code), shared);
}

/*@signet
@fname("_interpreters.run_func")
def run_func(module, id, func, shared: object(shown="None") = NULL, *, restrict: bool = False):
    """run_func(id, func, shared=None, *, restrict=False)

    Execute the body of the provided function in the identified interpreter.
    Code objects are also supported.  In both cases, closures and args
    are not supported.  Methods and other callables are not supported either.

    (See _interpreters.exec().
    """
@end*/
static PyObject *interp_run_func_impl(PyObject *, PyObject *id, PyObject *func, PyObject *shared,
                                      int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "run a function in");
    if (!interp)
        return nullptr;
    PyObject *code = interp_convert_code_arg(func, "_interpreters.run_func", "argument 2",
                                             "a function or a code object");
    return interp_run(interp, ext::Ref::steal(code), shared);
}

/*@signet
def set___main___attrs(module, id, updates, *, restrict: bool = False):
    """set___main___attrs(id, ns, *, restrict=False)

    Bind the given attributes in the interpreter's __main__ module.
    """
@end*/
static PyObject *interp_set___main___attrs_impl(PyObject *, PyObject *id, PyObject *updates,
                                                int restrict_) noexcept {
    ext::drain_hand_backs();
    PyInterpreterState *interp = interp_resolve(id, restrict_, true, "update __main__ for");
    if (!interp)
        return nullptr;
    if (updates != Py_None) {
        Py_ssize_t size = PyObject_Size(updates);
        if (size < 0)
            return nullptr;
        if (size == 0) {
            PyErr_SetString(PyExc_ValueError, "arg 2 must be a non-empty mapping");
            return nullptr;
        }
    }
    _PyXI_session session = {};
    PyObject *bound = updates == Py_None ? nullptr : updates;
    if (_PyXI_Enter(&session, interp, bound) < 0) {
        interp_apply_enter_error(&session, bound);
        return nullptr;
    }
    _PyXI_Exit(&session);
    Py_RETURN_NONE;
}

/*@signet
def is_shareable(module, obj):
    """is_shareable(obj) -> bool

    Return True if the object's data may be shared between interpreters and
    False otherwise.
    """
@end*/
static PyObject *interp_is_shareable_impl(PyObject *, PyObject *obj) noexcept {
    ext::drain_hand_backs();
    // Converting tells what the type alone does not: an int too large, a tuple holding a list.
    _PyCrossInterpreterData data = {};
    if (ext::get_xid(obj, &data) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            return nullptr;
        PyErr_Clear();
        Py_RETURN_FALSE;
    }
    if (_PyCrossInterpreterData_Release(&data) < 0)
        PyErr_Clear();
    Py_RETURN_TRUE;
}

/*@signet
def capture_exception(module, exc=None):
    """capture_exception(exc=None) -> types.SimpleNamespace

    Return a snapshot of an exception.  If "exc" is None
    then the current exception, if any, is used (but not cleared).

    The returned snapshot is the same as what _interpreters.exec() returns.
    """
@end*/
static PyObject *interp_capture_exception_impl(PyObject *, PyObject *exc) noexcept {
    ext::drain_hand_backs();
    // A call from Python code never finds an exception pending: without one there is
    // nothing to capture.
    ext::Ref target;
    if (exc == Py_None) {
        target = ext::Ref::steal(PyErr_GetRaisedException());
        if (!target)
            Py_RETURN_NONE;
    } else if (!PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError, "expected exception, got %R", exc);
        return nullptr;
    } else {
        target = ext::Ref::borrow(exc);
    }
    _PyXI_excinfo info = {};
    ext::Ref snapshot;
    if (_PyXI_InitExcInfo(&info, target.get()) == 0) {
        snapshot = ext::Ref::steal(_PyXI_ExcInfoAsObject(&info));
        ext::Ref formatted = ext::Ref::steal(snapshot ? _PyXI_FormatExcInfo(&info) : nullptr);
        if (!formatted || PyObject_SetAttrString(snapshot.get(), "formatted", formatted.get()) < 0)
            snapshot.reset();
    }
    _PyXI_ClearExcInfo(&info);
    return snapshot.release();
}

// ---- module -------------------------------------------------------------------------------

static int interp_exec_constants(PyObject *m) noexcept {
    static const ext::IntConstant whence[] = {
        {"WHENCE_UNKNOWN", _PyInterpreterState_WHENCE_UNKNOWN},
        {"WHENCE_RUNTIME", _PyInterpreterState_WHENCE_RUNTIME},
        {"WHENCE_LEGACY_CAPI", _PyInterpreterState_WHENCE_LEGACY_CAPI},
        {"WHENCE_CAPI", _PyInterpreterState_WHENCE_CAPI},
        {"WHENCE_XI", _PyInterpreterState_WHENCE_XI},
        {"WHENCE_STDLIB", _PyInterpreterState_WHENCE_STDLIB},
    };
    return ext::add_int_constants(m, whence);
}

// The interpreter's own classes: the runtime raises them, the module only publishes them.
static int interp_exec_exceptions(PyObject *m) noexcept {
    PyInterpreterState *interp = PyInterpreterState_Get();
    auto *not_shareable = reinterpret_cast<PyTypeObject *>(
        _PyInterpreterState_GetXIState(interp)->PyExc_NotShareableError);
    if (ext::publish_type(m, reinterpret_cast<PyTypeObject *>(PyExc_InterpreterError)) < 0 ||
        ext::publish_type(m, reinterpret_cast<PyTypeObject *>(PyExc_InterpreterNotFoundError)) <
            0 ||
        ext::publish_type(m, not_shareable) < 0)
        return -1;
    return 0;
}

static int interp_exec_bufferview(PyObject *m) noexcept {
    auto *st = ext::module_state<interpreters_state>(m);
    return interp_register_memoryview_xid(m, &st->xibufferview_type);
}

// This interpreter takes releases from others until it exits; those still waiting run then.
static int interp_exec_exit_hook(PyObject *) noexcept { return ext::receive_hand_backs(); }

// Daemon threads running code in other interpreters are parked at the process's exit.
static int interp_exec_exit_park(PyObject *) noexcept { return interp_register_exit_park(); }

static PyMethodDef interp_functions[] = {
    {"new_config", _PyCFunction_CAST(interp_new_config), METH_VARARGS | METH_KEYWORDS,
     interp_new_config__doc__},
    interp_create_METHODDEF,
    interp_destroy_METHODDEF,
    interp_list_all_METHODDEF,
    interp_get_current_METHODDEF,
    interp_get_main_METHODDEF,
    interp_is_running_METHODDEF,
    interp_get_config_METHODDEF,
    interp_whence_METHODDEF,
    interp_exec_METHODDEF,
    interp_call_METHODDEF,
    interp_run_string_METHODDEF,
    interp_run_func_METHODDEF,
    interp_set___main___attrs_METHODDEF,
    interp_incref_METHODDEF,
    interp_decref_METHODDEF,
    interp_is_shareable_METHODDEF,
    interp_capture_exception_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot interp_slots[] = {
    {Py_mod_exec, (void *)interp_exec_constants},
    {Py_mod_exec, (void *)interp_exec_exceptions},
    {Py_mod_exec, (void *)interp_exec_bufferview},
    {Py_mod_exec, (void *)interp_exec_exit_hook},
    {Py_mod_exec, (void *)interp_exec_exit_park},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef interpreters_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_interpreters",
    .m_doc = "This module provides primitive operations to manage Python interpreters.\n"
             "The 'interpreters' module provides a more convenient interface.",
    .m_size = sizeof(interpreters_state),
    .m_methods = interp_functions,
    .m_slots = interp_slots,
    .m_traverse = ext::module_traverse<interpreters_state>,
    .m_clear = ext::module_clear<interpreters_state>,
    .m_free = ext::module_free<interpreters_state>,
};

PyMODINIT_FUNC PyInit__interpreters() { return PyModuleDef_Init(&interpreters_module); }
