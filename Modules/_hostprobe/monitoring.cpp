// _hostprobe: firing monitoring events from native code.  CodeLike owns an array of
// monitoring states and a scope version; the fire functions hand one state to the
// interpreter's inline wrappers and report its activity byte.
#include "_hostprobe.h"

#include <iterator>

// Fires monitoring events from Python through one shared path. A CodeLike is made with a fixed
// number of states, a scope entry has the interpreter fill them, and each fire function then picks
// one by offset. setup_fire checks the object and offset and yields the state, one interpreter
// call fires the event, and teardown_fire and fire_result turn the outcome into a Python int or a
// raised exception. The same offset also goes to the interpreter as the event's position.
struct CodeLikeObject {
    PyObject_HEAD
    PyMonitoringState *monitoring_states; // owned (PyMem); num_events entries, zero at creation
    uint64_t version;                     // scope version; only the interpreter writes it
    // Set once at creation; it bounds both the offsets that can be fired and the ids a scope may
    // bring.
    int num_events;
};

// The array is allocated before the object, so dealloc never meets a half-built one. CodeLike(2)
// accepts offsets 0 and 1; CodeLike(0) allocates one spare entry but keeps num_events at 0, so
// every offset is refused.
static PyObject *codelike_new(PyTypeObject *type, PyObject *args, PyObject *) noexcept {
    int num_events;
    if (!PyArg_ParseTuple(args, "i", &num_events))
        return nullptr;
    // A negative count is refused by the allocator check below, as an allocation failure.
    PyMonitoringState *states =
        num_events < 0 ? nullptr
                       : static_cast<PyMonitoringState *>(
                             PyMem_Calloc(num_events ? num_events : 1, sizeof(PyMonitoringState)));
    if (!states)
        return PyErr_NoMemory();
    auto *self = reinterpret_cast<CodeLikeObject *>(type->tp_alloc(type, 0));
    if (!self) {
        // No object owns the array yet, so it must be freed by hand here.
        PyMem_Free(states);
        return nullptr;
    }
    // The interpreter compares this with its own version to tell whether the states are stale, so
    // it has to start at 0.
    self->version = 0;
    self->monitoring_states = states;
    self->num_events = num_events;
    return reinterpret_cast<PyObject *>(self);
}

static void codelike_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CodeLikeObject *>(op);
    if (self->monitoring_states)
        PyMem_Free(self->monitoring_states);
    Py_TYPE(op)->tp_free(op);
}

// Joins the head and one item per state. Activity bytes 1 and 0 give "PyCodeLikeObject:  1:  0",
// with two spaces after each colon because the separator and the item each bring one.
static PyObject *codelike_str(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CodeLikeObject *>(op);
    ext::Ref parts = ext::Ref::steal(PyList_New(0));
    if (!parts)
        return nullptr;
    ext::Ref head = ext::Ref::steal(PyUnicode_FromString("PyCodeLikeObject"));
    if (!head || PyList_Append(parts.get(), head.get()) < 0)
        return nullptr;
    for (int i = 0; i < self->num_events; i++) {
        ext::Ref item =
            ext::Ref::steal(PyUnicode_FromFormat(" %d", self->monitoring_states[i].active));
        if (!item || PyList_Append(parts.get(), item.get()) < 0)
            return nullptr;
    }
    ext::Ref sep = ext::Ref::steal(PyUnicode_FromString(": "));
    if (!sep)
        return nullptr;
    return PyUnicode_Join(sep.get(), parts.get());
}

// clang-format off
static PyTypeObject codelike_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "monitoring.CodeLike",
    .tp_basicsize = sizeof(CodeLikeObject),
    .tp_itemsize = 0,
    .tp_dealloc = codelike_dealloc,
    .tp_str = codelike_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "CodeLike objects",
    .tp_new = codelike_new,
};
// clang-format on

// ---- firing ---------------------------------------------------------------------------------

static CodeLikeObject *checked_codelike(PyObject *obj) noexcept {
    // An exact type match, which is what makes the cast below valid.
    if (!Py_IS_TYPE(obj, &codelike_type)) {
        PyErr_Format(PyExc_TypeError, "expected a code-like, got %s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<CodeLikeObject *>(obj);
}

// The state of `offset`, or NULL with an exception; `exception` (when given) becomes the
// current exception, with a reference of its own.
static PyMonitoringState *setup_fire(PyObject *codelike, int offset, PyObject *exception) noexcept {
    CodeLikeObject *cl = checked_codelike(codelike);
    if (!cl)
        return nullptr;
    // With two states, offsets 0 and 1 pass while -1 and 2 raise ValueError.
    if (offset < 0 || offset >= cl->num_events) {
        PyErr_SetString(PyExc_ValueError, "offset out of range");
        return nullptr;
    }
    // Set only after the checks that can fail, so a refused call leaves just its own error. The
    // setter steals a reference, hence the new one.
    if (exception)
        PyErr_SetRaisedException(Py_NewRef(exception));
    return &cl->monitoring_states[offset];
}

// A result of -1 means the fire failed, and its exception is left in place to propagate. Otherwise
// the exception from setup_fire is dropped and the activity byte is read after the event, so a
// change made during the call shows in the result.
static int teardown_fire(int res, PyMonitoringState *state, PyObject *exception) noexcept {
    if (res == -1)
        return -1;
    if (exception) {
        assert(PyErr_Occurred());
        // PyErr_Occurred returns the exception's type, so this compares types and not instances.
        assert(((PyObject *)Py_TYPE(exception)) == PyErr_Occurred());
    } else {
        assert(!PyErr_Occurred());
    }
    // Without this, an exception set for the event would still be current when fire_result returns
    // a value, which the interpreter treats as an error.
    PyErr_Clear();
    return state->active;
}

// The activity is an unsigned byte, 0 to 255, so it cannot be mistaken for the -1 that marks
// failure.
static PyObject *fire_result(int res) noexcept {
    if (res == -1) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return PyLong_FromLong(res);
}

// Events with no further argument: "Oi".
template <int (*Fire)(PyMonitoringState *, PyObject *, int32_t)>
static PyObject *fire_plain(PyObject *, PyObject *args) noexcept {
    PyObject *codelike;
    int offset;
    if (!PyArg_ParseTuple(args, "Oi", &codelike, &offset))
        return nullptr;
    PyMonitoringState *state = setup_fire(codelike, offset, nullptr);
    if (!state)
        return nullptr;
    // The fire runs before teardown_fire is entered; the state is passed as a pointer, so teardown
    // sees what the event left there.
    return fire_result(teardown_fire(Fire(state, codelike, offset), state, nullptr));
}

// Events with one object argument passed on as it is, None included: "OiO".
template <int (*Fire)(PyMonitoringState *, PyObject *, int32_t, PyObject *)>
static PyObject *fire_with_object(PyObject *, PyObject *args) noexcept {
    PyObject *codelike, *value;
    int offset;
    if (!PyArg_ParseTuple(args, "OiO", &codelike, &offset, &value))
        return nullptr;
    PyMonitoringState *state = setup_fire(codelike, offset, nullptr);
    if (!state)
        return nullptr;
    return fire_result(teardown_fire(Fire(state, codelike, offset, value), state, nullptr));
}

// Events fired with an exception set: "OiO", where None sets none.
template <int (*Fire)(PyMonitoringState *, PyObject *, int32_t)>
static PyObject *fire_with_exception(PyObject *, PyObject *args) noexcept {
    PyObject *codelike, *exception;
    int offset;
    if (!PyArg_ParseTuple(args, "OiO", &codelike, &offset, &exception))
        return nullptr;
    // The same converted pointer must reach setup and teardown, because teardown's assertions
    // expect an exception to be current exactly when this is not null.
    exception = ext::nullable(exception);
    PyMonitoringState *state = setup_fire(codelike, offset, exception);
    if (!state)
        return nullptr;
    return fire_result(teardown_fire(Fire(state, codelike, offset), state, exception));
}

static PyObject *fire_event_call(PyObject *, PyObject *args) noexcept {
    PyObject *codelike, *callable, *arg0;
    int offset;
    if (!PyArg_ParseTuple(args, "OiOO", &codelike, &offset, &callable, &arg0))
        return nullptr;
    PyMonitoringState *state = setup_fire(codelike, offset, nullptr);
    if (!state)
        return nullptr;
    // Both objects are passed as they came, so None here is a real callable or argument value and
    // not a null.
    int res = PyMonitoring_FireCallEvent(state, codelike, offset, callable, arg0);
    return fire_result(teardown_fire(res, state, nullptr));
}

static PyObject *fire_event_line(PyObject *, PyObject *args) noexcept {
    PyObject *codelike;
    int offset, lineno;
    if (!PyArg_ParseTuple(args, "Oii", &codelike, &offset, &lineno))
        return nullptr;
    PyMonitoringState *state = setup_fire(codelike, offset, nullptr);
    if (!state)
        return nullptr;
    int res = PyMonitoring_FireLineEvent(state, codelike, offset, lineno);
    return fire_result(teardown_fire(res, state, nullptr));
}

// The value travels as an argument, not as a current exception, so setup and teardown both get
// nullptr and no exception may remain after a successful fire.
static PyObject *fire_event_stop_iteration(PyObject *, PyObject *args) noexcept {
    PyObject *codelike, *value;
    int offset;
    if (!PyArg_ParseTuple(args, "OiO", &codelike, &offset, &value))
        return nullptr;
    value = ext::nullable(value);
    PyMonitoringState *state = setup_fire(codelike, offset, nullptr);
    if (!state)
        return nullptr;
    int res = PyMonitoring_FireStopIterationEvent(state, codelike, offset, value);
    return fire_result(teardown_fire(res, state, nullptr));
}

// ---- scopes ---------------------------------------------------------------------------------

static PyObject *enter_scope(PyObject *, PyObject *args) noexcept {
    // The tuple size is needed before parsing because it picks the format: three arguments mean
    // two ids and "Oii".
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 2 && nargs != 3) {
        PyErr_Format(PyExc_TypeError, "monitoring_enter_scope expected 2 or 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject *codelike;
    int events[2] = {0, 0};
    Py_ssize_t num_events = nargs - 1;
    // With "Oi" the last pointer is simply not used; events[1] stays 0 and is not read, since the
    // loop stops at num_events.
    if (!PyArg_ParseTuple(args, num_events == 1 ? "Oi" : "Oii", &codelike, &events[0], &events[1]))
        return nullptr;
    CodeLikeObject *cl = checked_codelike(codelike);
    if (!cl)
        return nullptr;
    // The interpreter indexes its per-event table by each id and fills one state per id.
    uint8_t event_types[2] = {0, 0};
    for (Py_ssize_t i = 0; i < num_events; i++) {
        // The range test must come before the narrowing cast, which would turn -1 into 255.
        if (events[i] < 0 || events[i] >= _PY_MONITORING_UNGROUPED_EVENTS) {
            PyErr_Format(PyExc_ValueError, "invalid event id %d", events[i]);
            return nullptr;
        }
        event_types[i] = static_cast<uint8_t>(events[i]);
    }
    // Keeps the interpreter from writing past the array: CodeLike(1) with two ids is refused.
    // States are filled in id order, so the first id's state sits at offset 0.
    if (num_events > cl->num_events) {
        PyErr_SetString(PyExc_ValueError, "too few monitoring states for the event ids");
        return nullptr;
    }
    (void)PyMonitoring_EnterScope(cl->monitoring_states, &cl->version, event_types, num_events);
    Py_RETURN_NONE;
}

// No CodeLike is passed, so its states and version are not touched here.
static PyObject *exit_scope(PyObject *, PyObject *) noexcept {
    (void)PyMonitoring_ExitScope();
    Py_RETURN_NONE;
}

// Each row's interpreter function is a template argument. fire_plain and fire_with_exception
// accept the same function type, so the compiler cannot catch a row that uses the wrong one of the
// two.
static PyMethodDef monitoring_methods[] = {
    {"fire_event_py_start", fire_plain<PyMonitoring_FirePyStartEvent>, METH_VARARGS, nullptr},
    {"fire_event_py_resume", fire_plain<PyMonitoring_FirePyResumeEvent>, METH_VARARGS, nullptr},
    {"fire_event_py_return", fire_with_object<PyMonitoring_FirePyReturnEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_c_return", fire_with_object<PyMonitoring_FireCReturnEvent>, METH_VARARGS, nullptr},
    {"fire_event_py_yield", fire_with_object<PyMonitoring_FirePyYieldEvent>, METH_VARARGS, nullptr},
    {"fire_event_call", fire_event_call, METH_VARARGS, nullptr},
    {"fire_event_line", fire_event_line, METH_VARARGS, nullptr},
    {"fire_event_jump", fire_with_object<PyMonitoring_FireJumpEvent>, METH_VARARGS, nullptr},
    {"fire_event_branch", fire_with_object<PyMonitoring_FireBranchEvent>, METH_VARARGS, nullptr},
    {"fire_event_py_throw", fire_with_exception<PyMonitoring_FirePyThrowEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_raise", fire_with_exception<PyMonitoring_FireRaiseEvent>, METH_VARARGS, nullptr},
    {"fire_event_c_raise", fire_with_exception<PyMonitoring_FireCRaiseEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_reraise", fire_with_exception<PyMonitoring_FireReraiseEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_exception_handled", fire_with_exception<PyMonitoring_FireExceptionHandledEvent>,
     METH_VARARGS, nullptr},
    {"fire_event_py_unwind", fire_with_exception<PyMonitoring_FirePyUnwindEvent>, METH_VARARGS,
     nullptr},
    {"fire_event_stop_iteration", fire_event_stop_iteration, METH_VARARGS, nullptr},
    {"monitoring_enter_scope", enter_scope, METH_VARARGS, nullptr},
    {"monitoring_exit_scope", exit_scope, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_Ready comes first because it fills in the inherited tp_alloc and tp_free that creation
// and dealloc call.
int hp_init_monitoring(PyObject *m) noexcept {
    if (PyType_Ready(&codelike_type) < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "CodeLike", reinterpret_cast<PyObject *>(&codelike_type)) < 0)
        return -1;
    return PyModule_AddFunctions(m, monitoring_methods) < 0 ? -1 : 0;
}
