// _innerprobe subinterpreters: creation by each of the interpreter's creation paths, running
// source in one, ending one, and reading an interpreter's settings.  Every path that swaps the
// caller's thread state out swaps it back before returning; no interpreter made here keeps a
// thread state between calls.
#include "_innerprobe.h"

#include "pycore_ceval_state.h"
#include "pycore_crossinterp.h"
#include "pycore_initconfig.h"
#include "pycore_interp.h"
#include "pycore_pylifecycle.h"
#include "pycore_pystate.h"

// Fills `config` from the object's __dict__, or with the isolated defaults for no object.
static int init_interp_config_from_object(PyInterpreterConfig *config, PyObject *obj) noexcept {
    // Only a null pointer selects the defaults. ip_create_interpreter turns None into null first,
    // whereas ip_run_in_subinterp_with_config passes its argument as it is, so None there ends in
    // the TypeError below.
    if (!obj) {
        *config = (PyInterpreterConfig)_PyInterpreterConfig_INIT;
        return 0;
    }
    // Reading __dict__ lets any object with plain instance attributes serve as a configuration,
    // with no dedicated type needed.
    ext::Ref dict = ext::Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
    if (!dict) {
        PyErr_Format(PyExc_TypeError, "bad config %R", obj);
        return -1;
    }
    return _PyInterpreterConfig_InitFromDict(config, dict.get()) < 0 ? -1 : 0;
}

// Creates an interpreter by the path `whence` names; the result has no thread state.  NULL
// with an exception on failure.
static PyInterpreterState *new_interpreter(PyInterpreterConfig *config, long whence) noexcept {
    // The two null out-parameters say that no thread state is wanted back, so the caller's stays
    // current. This path returns at once and does not go through the common error report below.
    if (whence == _PyInterpreterState_WHENCE_XI)
        return _PyXI_NewInterpreter(config, &whence, nullptr, nullptr);
    ext::Ref cause;
    PyInterpreterState *interp = nullptr;
    if (whence == _PyInterpreterState_WHENCE_UNKNOWN) {
        assert(config == nullptr);
        // This makes a bare interpreter state without builtins or modules, which is why
        // ip_exec_interpreter tests for readiness before running code.
        interp = PyInterpreterState_New();
    } else if (whence == _PyInterpreterState_WHENCE_LEGACY_CAPI ||
               whence == _PyInterpreterState_WHENCE_CAPI) {
        PyThreadState *tstate = nullptr;
        // The caller's thread state is detached while the new interpreter is built, and both
        // branches put it back straight after the creation call.
        PyThreadState *save_tstate = PyThreadState_Swap(nullptr);
        if (whence == _PyInterpreterState_WHENCE_LEGACY_CAPI) {
            assert(config == nullptr);
            tstate = Py_NewInterpreter();
            PyThreadState_Swap(save_tstate);
        } else {
            PyStatus status = Py_NewInterpreterFromConfig(&tstate, config);
            // The swap comes before the status is examined because an exception is stored in the
            // current thread state; set any earlier, it would not reach the caller.
            PyThreadState_Swap(save_tstate);
            if (PyStatus_Exception(status)) {
                assert(tstate == nullptr);
                _PyErr_SetFromPyStatus(status);
                // The exception is lifted off so that the general InterpreterError below can be
                // raised and this one chained to it. The legacy call reports no status, so its
                // failure has no such cause.
                cause = ext::Ref::steal(PyErr_GetRaisedException());
            }
        }
        if (tstate) {
            interp = PyThreadState_GetInterpreter(tstate);
            // Leave the new interpreter without thread states.
            PyThreadState_Swap(tstate);
            // Clearing drops objects of the new interpreter, so its thread state must be current
            // here. Deleting requires the opposite, a state that is not current, hence the swap
            // back between the two calls.
            PyThreadState_Clear(tstate);
            PyThreadState_Swap(save_tstate);
            PyThreadState_Delete(tstate);
        }
    } else {
        PyErr_Format(PyExc_ValueError, "unsupported whence %ld", whence);
        return nullptr;
    }
    if (!interp) {
        PyErr_SetString(PyExc_InterpreterError, "sub-interpreter creation failed");
        if (cause)
            _PyErr_ChainExceptions1(cause.release());
    }
    return interp;
}

PyObject *ip_create_interpreter(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"config", "whence", nullptr};
    PyObject *configobj = nullptr;
    long whence = _PyInterpreterState_WHENCE_XI;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$l:create_interpreter",
                                     const_cast<char **>(kwlist), &configobj, &whence))
        return nullptr;
    // None means the same as leaving the argument out, so it is also accepted by the two paths
    // that refuse a config.
    if (configobj == Py_None)
        configobj = nullptr;
    PyInterpreterConfig config;
    // Stays null for the paths that take no configuration, as new_interpreter asserts; `config`
    // itself is then left unfilled and must not be read.
    PyInterpreterConfig *configp = nullptr;
    if (whence == _PyInterpreterState_WHENCE_UNKNOWN ||
        whence == _PyInterpreterState_WHENCE_LEGACY_CAPI) {
        if (configobj) {
            PyErr_SetString(PyExc_ValueError, "got unexpected config");
            return nullptr;
        }
    } else {
        // The configuration is read before new_interpreter checks `whence`, so when both are bad
        // the configuration error is the one raised.
        if (init_interp_config_from_object(&config, configobj) < 0)
            return nullptr;
        configp = &config;
    }
    PyInterpreterState *interp = new_interpreter(configp, whence);
    if (!interp)
        return nullptr;
    PyObject *idobj = _PyInterpreterState_GetIDObject(interp);
    if (!idobj) {
        // Without an identifier the caller could not reach the interpreter, so it is ended here.
        // The exception is set aside meanwhile, so that the teardown runs without a pending error
        // and cannot replace the reason.
        ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
        _PyXI_EndInterpreter(interp, nullptr, nullptr);
        PyErr_SetRaisedException(exc.release());
    }
    return idobj;
}

// Refuses what the interpreter's own functions would crash on or abort over: the main or the
// calling interpreter, and one whose main program runs on another thread.
static PyInterpreterState *look_up_destroyable(PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp)
        return nullptr;
    const char *refusal = nullptr;
    // The order decides the message: the main interpreter naming itself is told it is main, not
    // that it is current.
    if (interp == PyInterpreterState_Main())
        refusal = "cannot destroy the main interpreter";
    else if (interp == PyInterpreterState_Get())
        refusal = "cannot destroy the current interpreter";
    else if (_PyInterpreterState_IsRunningMain(interp))
        refusal = "interpreter is running";
    if (refusal) {
        PyErr_SetString(PyExc_InterpreterError, refusal);
        return nullptr;
    }
    return interp;
}

PyObject *ip_destroy_interpreter(PyObject *, PyObject *args) noexcept {
    PyObject *idobj;
    if (!PyArg_ParseTuple(args, "O:destroy_interpreter", &idobj))
        return nullptr;
    PyInterpreterState *interp = look_up_destroyable(idobj);
    if (!interp)
        return nullptr;
    // No thread state is passed because these interpreters keep none between calls.
    _PyXI_EndInterpreter(interp, nullptr, nullptr);
    Py_RETURN_NONE;
}

PyObject *ip_exec_interpreter(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"id", "code", "main", nullptr};
    PyObject *idobj;
    const char *code;
    int runningmain = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|$p:exec_interpreter",
                                     const_cast<char **>(kwlist), &idobj, &code, &runningmain))
        return nullptr;
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp)
        return nullptr;
    // A bare interpreter state has no builtins or modules to run anything with.
    if (!_PyInterpreterState_IsReady(interp)) {
        PyErr_SetString(PyExc_InterpreterError, "interpreter is not ready");
        return nullptr;
    }
    // A fresh thread state is made for each call and removed before returning, so it serves this
    // run alone.
    PyThreadState *tstate = _PyThreadState_NewBound(interp, _PyThreadState_WHENCE_EXEC);
    if (!tstate)
        return PyErr_NoMemory();
    PyThreadState *save_tstate = PyThreadState_Swap(tstate);
    int r = -1;
    // Tells a refusal to start from code that failed: a refusal raises InterpreterError in the
    // caller, while failing code only returns -1.
    bool marked = true;
    // The target's objects stay there: a refusal crosses back as its message only.
    char message[200] = "";
    if (runningmain && _PyInterpreterState_SetRunningMain(interp) < 0) {
        marked = false;
        // Both references live in this block so that they are released while the target's thread
        // state is still current.
        ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
        ext::Ref text = ext::Ref::steal(exc ? PyObject_Str(exc.get()) : nullptr);
        const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        PyErr_Clear();
        // The text is copied while `text` still owns the UTF-8 buffer; anything beyond 199 bytes
        // is cut off to leave room for the terminator.
        snprintf(message, sizeof message, "%s", utf8 ? utf8 : "interpreter already running");
    } else {
        PyCompilerFlags cflags = {0, 0};
        // PyRun_SimpleStringFlags prints an uncaught exception itself and returns -1, so the
        // traceback appears in the target and the caller sees only the number.
        r = PyRun_SimpleStringFlags(code, &cflags);
        if (PyErr_Occurred())
            PyErr_PrintEx(0);
        // Reached only when this call set the mark, so a refused call does not clear the mark of
        // the run already in progress.
        if (runningmain)
            _PyInterpreterState_SetNotRunningMain(interp);
    }
    PyThreadState_Clear(tstate);
    PyThreadState_Swap(save_tstate);
    PyThreadState_Delete(tstate);
    // The error is raised only now, with the caller's thread state current again, so that it is
    // set there and not in the target.
    if (!marked) {
        PyErr_SetString(PyExc_InterpreterError, message);
        return nullptr;
    }
    return PyLong_FromLong(r);
}

PyObject *ip_run_in_subinterp_with_config(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"code", "config", "xi", nullptr};
    const char *code;
    PyObject *configobj;
    int xi = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|$p:run_in_subinterp_with_config",
                                     const_cast<char **>(kwlist), &code, &configobj, &xi))
        return nullptr;
    PyInterpreterConfig config;
    // The configuration is read before any swap, so an error in it is raised directly in the
    // caller.
    if (init_interp_config_from_object(&config, configobj) < 0)
        return nullptr;
    PyCompilerFlags cflags = {0, 0};
    int r;
    if (xi) {
        PyThreadState *substate, *save_tstate;
        // Unlike in new_interpreter, both out-parameters are given: the new thread state becomes
        // current for the run, and the saved one lets _PyXI_EndInterpreter bring the caller's
        // back.
        PyInterpreterState *interp =
            _PyXI_NewInterpreter(&config, nullptr, &substate, &save_tstate);
        if (!interp)
            return nullptr;
        r = PyRun_SimpleStringFlags(code, &cflags);
        _PyXI_EndInterpreter(interp, substate, &save_tstate);
    } else {
        PyThreadState *save_tstate = PyThreadState_Swap(nullptr);
        PyThreadState *substate = nullptr;
        PyStatus status = Py_NewInterpreterFromConfig(&substate, &config);
        if (PyStatus_Exception(status)) {
            PyThreadState_Swap(save_tstate);
            _PyErr_SetFromPyStatus(status);
            // The status is first turned into an exception and taken off again, so that it can be
            // chained as the cause of the InterpreterError.
            PyObject *cause = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_InterpreterError, "sub-interpreter creation failed");
            _PyErr_ChainExceptions1(cause);
            return nullptr;
        }
        assert(substate != nullptr);
        r = PyRun_SimpleStringFlags(code, &cflags);
        // Py_EndInterpreter needs `substate` to be current and leaves no thread state current, so
        // the caller's must be swapped in before any Python object is touched.
        Py_EndInterpreter(substate);
        PyThreadState_Swap(save_tstate);
    }
    return PyLong_FromLong(r);
}

PyObject *ip_get_interp_settings(PyObject *, PyObject *args) noexcept {
    int interpid = -1;
    if (!PyArg_ParseTuple(args, "|i:get_interp_settings", &interpid))
        return nullptr;
    PyInterpreterState *interp;
    if (interpid < 0) {
        // The unchecked getter returns NULL where PyThreadState_Get would abort, which makes the
        // fallback to the main interpreter possible.
        PyThreadState *tstate = PyThreadState_GetUnchecked();
        interp = tstate ? PyThreadState_GetInterpreter(tstate) : PyInterpreterState_Main();
    } else if (interpid == 0) {
        interp = PyInterpreterState_Main();
    } else {
        // Only 0 and negative identifiers are supported: an argument of 5 raises
        // NotImplementedError with the text "5".
        PyErr_Format(PyExc_NotImplementedError, "%zd", static_cast<Py_ssize_t>(interpid));
        return nullptr;
    }
    assert(interp != nullptr);
    ext::Ref settings = ext::Ref::steal(PyDict_New());
    if (!settings)
        return nullptr;
    // The flags are reported as one raw integer bit mask; the dictionary takes its own reference,
    // so `flags` can drop its own on return.
    ext::Ref flags = ext::Ref::steal(PyLong_FromUnsignedLong(interp->feature_flags));
    if (!flags || PyDict_SetItemString(settings.get(), "feature_flags", flags.get()) < 0)
        return nullptr;
    PyObject *own_gil = interp->ceval.own_gil ? Py_True : Py_False;
    if (PyDict_SetItemString(settings.get(), "own_gil", own_gil) < 0)
        return nullptr;
    return settings.release();
}
