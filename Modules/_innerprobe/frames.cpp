// _innerprobe frames: the frame-evaluation recorder, readers of frames, code objects, recursion
// and rare-event counters, and the wrappers of the perf trampoline and perf map hooks.  The
// recorder is per interpreter; its list belongs to that interpreter's module object.
#include "_innerprobe.h"

#include "pycore_frame.h"
#include "pycore_interp.h"

#include <cerrno>

// The depth is the budget already spent, since the thread state stores only the limit and what
// remains: a limit of 1000 with 990 remaining gives 10.
PyObject *ip_get_recursion_depth(PyObject *, PyObject *) noexcept {
    PyThreadState *tstate = PyThreadState_Get();
    return PyLong_FromLong(tstate->py_recursion_limit - tstate->py_recursion_remaining);
}

PyObject *ip_get_c_recursion_remaining(PyObject *, PyObject *) noexcept {
    return PyLong_FromLong(PyThreadState_Get()->c_recursion_remaining);
}

// The module registered as "_innerprobe" in the current interpreter (a new reference), or
// nullptr without an exception when there is none or another object stands there.
static PyObject *get_current_module() noexcept {
    ext::Ref name = ext::Ref::steal(PyUnicode_FromString("_innerprobe"));
    if (!name)
        return nullptr;
    // PyImport_GetModule only looks in sys.modules and does not import, so asking from inside the
    // frame evaluator starts no import and no further import frames.
    ext::Ref module = ext::Ref::steal(PyImport_GetModule(name.get()));
    // The definition is compared by address because the name alone proves nothing: the caller goes
    // on to read the module's state as an innerprobe_state, which would misread the state of any
    // other module.
    if (!module || !PyModule_Check(module.get()) ||
        PyModule_GetDef(module.get()) != &innerprobe_module) {
        PyErr_Clear();
        return nullptr;
    }
    return module.release();
}

// The evaluator installed by ip_set_eval_frame_record. It appends the function's name before
// running the frame, so the list is in call order: if f calls g, it gains "f" and then "g". Frames
// whose f_funcobj is not exactly a function are evaluated without an entry.
static PyObject *record_eval(PyThreadState *tstate, _PyInterpreterFrame *f, int exc) noexcept {
    if (f->f_funcobj && Py_IS_TYPE(f->f_funcobj, &PyFunction_Type)) {
        // Without our module, or with its list dropped, the frame runs unrecorded.
        ext::Ref module = ext::Ref::steal(get_current_module());
        if (module) {
            innerprobe_state *state = get_module_state(module.get());
            if (state->record_list) {
                ext::Ref list = ext::Ref::borrow(state->record_list);
                PyObject *name = reinterpret_cast<PyFunctionObject *>(f->f_funcobj)->func_name;
                if (PyList_Append(list.get(), name) < 0)
                    return nullptr;
            }
        }
    }
    return _PyEval_EvalFrameDefault(tstate, f, exc);
}

PyObject *ip_set_eval_frame_record(PyObject *module, PyObject *list) noexcept {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a list");
        return nullptr;
    }
    innerprobe_state *state = get_module_state(module);
    // The list is stored before the evaluator is switched, so the first recorded frame already
    // finds it. The new reference is taken before the old one is dropped, so passing the same list
    // again is harmless.
    Py_XSETREF(state->record_list, Py_NewRef(list));
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), record_eval);
    Py_RETURN_NONE;
}

PyObject *ip_set_eval_frame_default(PyObject *module, PyObject *) noexcept {
    // The default evaluator goes back first, so anything that runs while the list is being
    // released is no longer recorded.
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(), _PyEval_EvalFrameDefault);
    Py_CLEAR(get_module_state(module)->record_list);
    Py_RETURN_NONE;
}

// Returns a borrowed pointer, usable only while the caller holds the frame object, or nullptr with
// TypeError set. The three readers below pass that nullptr straight on.
static _PyInterpreterFrame *interpreter_frame(PyObject *frame) noexcept {
    if (!Py_IS_TYPE(frame, &PyFrame_Type)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return reinterpret_cast<PyFrameObject *>(frame)->f_frame;
}

PyObject *ip_iframe_getcode(PyObject *, PyObject *frame) noexcept {
    _PyInterpreterFrame *f = interpreter_frame(frame);
    // PyUnstable_InterpreterFrame_GetCode returns a strong reference, so it is handed to the
    // caller without another increment.
    return f ? PyUnstable_InterpreterFrame_GetCode(f) : nullptr;
}

PyObject *ip_iframe_getline(PyObject *, PyObject *frame) noexcept {
    _PyInterpreterFrame *f = interpreter_frame(frame);
    return f ? PyLong_FromLong(PyUnstable_InterpreterFrame_GetLine(f)) : nullptr;
}

PyObject *ip_iframe_getlasti(PyObject *, PyObject *frame) noexcept {
    _PyInterpreterFrame *f = interpreter_frame(frame);
    // The value is a byte offset into the bytecode, not an index of instructions.
    return f ? PyLong_FromLong(PyUnstable_InterpreterFrame_GetLasti(f)) : nullptr;
}

PyObject *ip_get_co_framesize(PyObject *, PyObject *arg) noexcept {
    if (!Py_IS_TYPE(arg, &PyCode_Type)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    // The size counts pointer-sized slots, not bytes.
    return PyLong_FromLong(reinterpret_cast<PyCodeObject *>(arg)->co_framesize);
}

PyObject *ip_compile_perf_trampoline_entry(PyObject *, PyObject *args) noexcept {
    PyObject *co;
    if (!PyArg_ParseTuple(args, "O!", &PyCode_Type, &co))
        return nullptr;
    // Compiling while no trampoline is active dereferences its missing code arena.
    PyObject *is_active = PySys_GetObject("is_stack_trampoline_active");
    if (!is_active)
        return nullptr;
    ext::Ref active = ext::Ref::steal(PyObject_CallNoArgs(is_active));
    if (!active)
        return nullptr;
    int on = PyObject_IsTrue(active.get());
    if (on < 0)
        return nullptr;
    // An inactive trampoline raises the same AssertionError as a failed compilation, so the caller
    // cannot tell the two apart by type or message.
    if (!on) {
        PyErr_SetString(PyExc_AssertionError, "Failed to compile trampoline");
        return nullptr;
    }
    if (PyUnstable_PerfTrampoline_CompileCode(reinterpret_cast<PyCodeObject *>(co)) != 0) {
        PyErr_SetString(PyExc_AssertionError, "Failed to compile trampoline");
        return nullptr;
    }
    return PyLong_FromLong(0);
}

PyObject *ip_perf_trampoline_set_persist_after_fork(PyObject *, PyObject *args) noexcept {
    int enable;
    if (!PyArg_ParseTuple(args, "i", &enable))
        return nullptr;
    int ret = PyUnstable_PerfTrampoline_SetPersistAfterFork(enable);
    // The convention is the reverse of the compile call above: here zero is treated as failure,
    // and a nonzero result is returned to the caller.
    if (ret == 0) {
        PyErr_SetString(PyExc_AssertionError, "Failed to set persist_after_fork");
        return nullptr;
    }
    return PyLong_FromLong(ret);
}

PyObject *ip_write_perf_map_entry(PyObject *, PyObject *args) noexcept {
    PyObject *code_addr_v;
    unsigned int code_size;
    const char *entry_name;
    if (!PyArg_ParseTuple(args, "OIs", &code_addr_v, &code_size, &entry_name))
        return nullptr;
    const void *code_addr = PyLong_AsVoidPtr(code_addr_v);
    // PyLong_AsVoidPtr returns NULL both for the integer 0 and on error, so only the pending
    // exception separates them; address 0 is passed on.
    if (PyErr_Occurred())
        return nullptr;
    int ret = PyUnstable_WritePerfMapEntry(code_addr, code_size, entry_name);
    // Any negative result becomes an OSError built from errno, so no call that could change errno
    // may come between the write and this test.
    if (ret < 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    return PyLong_FromLong(ret);
}

PyObject *ip_perf_map_state_teardown(PyObject *, PyObject *) noexcept {
    PyUnstable_PerfMapState_Fini();
    Py_RETURN_NONE;
}

PyObject *ip_get_rare_event_counters(PyObject *, PyObject *) noexcept {
    PyInterpreterState *interp = PyInterpreterState_Get();
    // The "k" format reads an unsigned long from the variable arguments, so each counter is cast
    // to that exact type whatever its own width. A new counter needs another "sk" pair here and a
    // line in the reset below.
    return Py_BuildValue(
        "{sksksksksk}", "set_class", static_cast<unsigned long>(interp->rare_events.set_class),
        "set_bases", static_cast<unsigned long>(interp->rare_events.set_bases),
        "set_eval_frame_func", static_cast<unsigned long>(interp->rare_events.set_eval_frame_func),
        "builtin_dict", static_cast<unsigned long>(interp->rare_events.builtin_dict),
        "func_modification", static_cast<unsigned long>(interp->rare_events.func_modification));
}

PyObject *ip_reset_rare_event_counters(PyObject *, PyObject *) noexcept {
    // Only the calling interpreter's counters are zeroed; those of other interpreters keep their
    // values.
    PyInterpreterState *interp = PyInterpreterState_Get();
    interp->rare_events.set_class = 0;
    interp->rare_events.set_bases = 0;
    interp->rare_events.set_eval_frame_func = 0;
    interp->rare_events.builtin_dict = 0;
    interp->rare_events.func_modification = 0;
    Py_RETURN_NONE;
}
