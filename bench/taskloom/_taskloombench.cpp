// The taskloom benchmarks' baselines on the same loop.  MiniFuture, the least a C future must
// do: it asks the loop for its debug flag when made, keeps one callback with a copied context,
// hands it to call_soon(cb, self, context=ctx) by vector call on completion, and is its own
// await iterator, yielding itself once while pending.  MiniTask(coro, loop), the least a C
// task does per step: call_soon(self, context=ctx) by vector call, set and delete its loop's
// entry in a dict, PyIter_Send, and on a yielded MiniFuture add itself as its callback.
#include "ext/ext.h"

// Provides a future and a task that run on an event loop supplied by the caller. A new task
// schedules itself; the loop calls it, it sends None into its coroutine, and a pending future that
// comes out takes the task as its callback. Setting that future's result schedules the task again,
// until the coroutine returns and its value becomes the task's result. Both types find the
// interned names, the keyword tuple and the current-task dict in the module state, which must be
// filled before an instance is made.
struct bench_state {
    PyTypeObject *minifuture_type; // owned
    PyObject *context_kwname;      // owned: ("context",)
    PyObject *str_call_soon;       // owned interned "call_soon"
    PyObject *str_get_debug;       // owned interned "get_debug"
    PyTypeObject *minitask_type;   // owned
    PyObject *current;             // owned dict: loop -> the MiniTask stepping on it
    auto refs() {
        return std::tie(minifuture_type, context_kwname, str_call_soon, str_get_debug,
                        minitask_type, current);
    }
};

// Declared ahead because the state look-ups below need the definition's address, while the
// definition itself refers to tables further down.
extern PyModuleDef taskloombench_module;

struct MiniFutureObject {
    PyObject_HEAD
    PyObject *loop;     // owned
    PyObject *callback; // owned, or null
    PyObject *context;  // owned; set with callback
    PyObject *result;   // owned once done
    // done is set by set_result; yielded records that the future has handed itself out once, and
    // is not reset.
    bool done, yielded;
    auto refs() { return std::tie(loop, callback, context, result); }
};

static MiniFutureObject *as_mini(PyObject *op) noexcept {
    return reinterpret_cast<MiniFutureObject *>(op);
}

// Slot functions receive no module, so the state is reached through the object's type.
static bench_state *mini_state(PyObject *op) noexcept {
    return ext::type_state<bench_state>(Py_TYPE(op), &taskloombench_module);
}

static int minifuture_init(PyObject *op, PyObject *args, PyObject *) noexcept {
    PyObject *loop;
    if (!PyArg_UnpackTuple(args, "MiniFuture", 1, 1, &loop))
        return -1;
    // Releases an earlier loop too, since __init__ can be called again on the same object.
    Py_XSETREF(as_mini(op)->loop, Py_NewRef(loop));
    ext::Ref debug =
        ext::Ref::steal(PyObject_CallMethodNoArgs(loop, mini_state(op)->str_get_debug));
    // The flag is fetched and tested for truth but not kept: only an exception from either step
    // matters, and it makes construction fail.
    return debug && PyObject_IsTrue(debug.get()) >= 0 ? 0 : -1;
}

// Holds one callback only: a second call replaces the first. The context is copied before anything
// is stored, so a failed copy leaves the earlier pair in place.
static PyObject *minifuture_add_done_callback(PyObject *op, PyObject *fn) noexcept {
    MiniFutureObject *self = as_mini(op);
    PyObject *context = PyContext_CopyCurrent();
    if (!context)
        return nullptr;
    Py_XSETREF(self->context, context);
    Py_XSETREF(self->callback, Py_NewRef(fn));
    Py_RETURN_NONE;
}

// Stores the value and marks the future done before it calls the loop, so code run by call_soon
// already sees it finished. Without a callback nothing is scheduled.
static PyObject *minifuture_set_result(PyObject *op, PyObject *value) noexcept {
    MiniFutureObject *self = as_mini(op);
    Py_XSETREF(self->result, Py_NewRef(value));
    self->done = true;
    if (!self->callback)
        Py_RETURN_NONE;
    // Moving the pair out of the object means a later set_result cannot schedule it again, and the
    // local references keep both alive during the call.
    ext::Ref callback = ext::Ref::steal(std::exchange(self->callback, nullptr));
    ext::Ref context = ext::Ref::steal(std::exchange(self->context, nullptr));
    bench_state *st = mini_state(op);
    // Receiver first, then the two positional arguments, then the keyword value. The count of 3
    // covers loop, callback and future; the context lies beyond it and is named by context_kwname.
    PyObject *args[] = {self->loop, callback.get(), op, context.get()};
    ext::Ref handle =
        ext::Ref::steal(PyObject_VectorcallMethod(st->str_call_soon, args, 3, st->context_kwname));
    if (!handle)
        return nullptr;
    Py_RETURN_NONE;
}

// While the future is pending this gives None and does not raise.
static PyObject *minifuture_result(PyObject *op, PyObject *) noexcept {
    MiniFutureObject *self = as_mini(op);
    return Py_NewRef(self->result ? self->result : Py_None);
}

// Three outcomes: a finished future returns its result, a pending one yields itself the first
// time, and a pending one resumed again raises RuntimeError. The value sent in is ignored.
static PySendResult minifuture_am_send(PyObject *op, PyObject *, PyObject **out) noexcept {
    MiniFutureObject *self = as_mini(op);
    // Tested first, so a future completed before it is awaited returns at once without suspending
    // the coroutine.
    if (self->done) {
        *out = Py_NewRef(self->result);
        return PYGEN_RETURN;
    }
    if (self->yielded) {
        *out = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
        return PYGEN_ERROR;
    }
    self->yielded = true;
    *out = Py_NewRef(op);
    return PYGEN_NEXT;
}

// Translates the send protocol for plain iteration: a return becomes StopIteration carrying the
// value, a yield passes the object on, and an error leaves value null with the exception already
// set.
static PyObject *minifuture_iternext(PyObject *op) noexcept {
    PyObject *value = nullptr;
    PySendResult r = minifuture_am_send(op, Py_None, &value);
    if (r == PYGEN_RETURN) {
        PyErr_SetObject(PyExc_StopIteration, value);
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

static int minifuture_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    // Instances of a heap type own a reference to their type, which the collector must be told
    // about.
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(as_mini(op), visit, arg);
}

// Serves both the collector's clear slot and deallocation, through gc_dealloc.
static int minifuture_clear(PyObject *op) noexcept {
    ext::clear_refs(as_mini(op));
    return 0;
}

static PyMethodDef minifuture_methods[] = {
    {"add_done_callback", minifuture_add_done_callback, METH_O, nullptr},
    {"set_result", minifuture_set_result, METH_O, nullptr},
    {"result", minifuture_result, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// With am_send present, PyIter_Send gets the result directly and no StopIteration is created.
// Iterating and awaiting both return the future itself, so no separate iterator is allocated.
static PyType_Slot minifuture_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<minifuture_clear>},
                                         {Py_tp_traverse, (void *)minifuture_traverse},
                                         {Py_tp_clear, (void *)minifuture_clear},
                                         {Py_tp_init, (void *)minifuture_init},
                                         {Py_tp_new, (void *)PyType_GenericNew},
                                         {Py_tp_methods, minifuture_methods},
                                         {Py_tp_iter, (void *)PyObject_SelfIter},
                                         {Py_tp_iternext, (void *)minifuture_iternext},
                                         {Py_am_await, (void *)PyObject_SelfIter},
                                         {Py_am_send, (void *)minifuture_am_send},
                                         {0, nullptr}};

// Without the BASETYPE flag the type cannot be subclassed, so the exact type test in minitask_call
// misses no variant.
static PyType_Spec minifuture_spec = {
    .name = "_taskloombench.MiniFuture",
    .basicsize = sizeof(MiniFutureObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = minifuture_slots,
};

// ---- MiniTask ------------------------------------------------------------------------------

struct MiniTaskObject {
    PyObject_HEAD
    PyObject *coro;    // owned
    PyObject *loop;    // owned
    PyObject *context; // owned
    PyObject *result;  // owned once done
    auto refs() { return std::tie(coro, loop, context, result); }
};

static MiniTaskObject *as_minitask(PyObject *op) noexcept {
    return reinterpret_cast<MiniTaskObject *>(op);
}

// Passes the task itself as the callback, so the loop's next call lands in minitask_call. The
// count of 2 covers loop and task; the context follows as the keyword value.
static int minitask_schedule(bench_state *st, PyObject *op) noexcept {
    MiniTaskObject *self = as_minitask(op);
    PyObject *args[] = {self->loop, op, self->context};
    ext::Ref handle =
        ext::Ref::steal(PyObject_VectorcallMethod(st->str_call_soon, args, 2, st->context_kwname));
    return handle ? 0 : -1;
}

// The coroutine does not run here; its first step waits for the loop. All three fields are stored
// before scheduling, because minitask_schedule reads the loop and the context.
static int minitask_init(PyObject *op, PyObject *args, PyObject *) noexcept {
    PyObject *coro, *loop;
    if (!PyArg_UnpackTuple(args, "MiniTask", 2, 2, &coro, &loop))
        return -1;
    MiniTaskObject *self = as_minitask(op);
    PyObject *context = PyContext_CopyCurrent();
    if (!context)
        return -1;
    Py_XSETREF(self->context, context);
    Py_XSETREF(self->coro, Py_NewRef(coro));
    Py_XSETREF(self->loop, Py_NewRef(loop));
    return minitask_schedule(ext::type_state<bench_state>(Py_TYPE(op), &taskloombench_module), op);
}

// One step; called by the loop with no argument, or as a MiniFuture's callback with it.
static PyObject *minitask_call(PyObject *op, PyObject *, PyObject *) noexcept {
    MiniTaskObject *self = as_minitask(op);
    auto *st = ext::type_state<bench_state>(Py_TYPE(op), &taskloombench_module);
    // The entry exists only while the coroutine runs, so code inside the step can be matched to
    // its task through the loop.
    if (PyDict_SetItem(st->current, self->loop, op) < 0)
        return nullptr;
    ext::Ref coro = ext::Ref::borrow(self->coro);
    PyObject *value = nullptr;
    // On a return or a yield, value receives a new reference; on an error it stays null.
    PySendResult r = PyIter_Send(coro.get(), Py_None, &value);
    // Done before the outcome is examined, so return, yield and error alike remove the entry.
    if (PyDict_DelItem(st->current, self->loop) < 0) {
        // value may be null here, hence the X form.
        Py_XDECREF(value);
        return nullptr;
    }
    // The coroutine's exception goes straight to whoever called the task; it is not stored in
    // result.
    if (r == PYGEN_ERROR)
        return nullptr;
    ext::Ref yielded = ext::Ref::steal(value);
    if (r == PYGEN_RETURN) {
        // The reference moves into the field. Nothing further is scheduled, so the task ends here.
        Py_XSETREF(self->result, yielded.release());
        Py_RETURN_NONE;
    }
    // A bare yield, as asyncio.sleep(0) makes, asks only for another turn of the loop.
    if (yielded.get() == Py_None) {
        if (minitask_schedule(st, op) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    if (Py_IS_TYPE(yielded.get(), st->minifuture_type)) {
        MiniFutureObject *fut = as_mini(yielded.get());
        // Writes the fields directly in place of calling add_done_callback, which saves a method
        // call and a context copy and replaces any earlier callback. The next step runs in the
        // task's own context. Awaiting yields a MiniFuture only while it is pending, so its
        // set_result can still schedule this task.
        Py_XSETREF(fut->callback, Py_NewRef(op));
        Py_XSETREF(fut->context, Py_NewRef(self->context));
        Py_RETURN_NONE;
    }
    // Any other object, another kind of future included, cannot wake the task, so the step fails.
    PyErr_SetString(PyExc_RuntimeError, "MiniTask got bad yield");
    return nullptr;
}

// None stands both for an unfinished task and for a coroutine that returned None.
static PyObject *minitask_get_result(PyObject *op, void *) noexcept {
    PyObject *result = as_minitask(op)->result;
    return Py_NewRef(result ? result : Py_None);
}

// A waiting task can be part of a cycle: the future holds the task as callback, the task holds the
// coroutine, and the coroutine's frame holds the future. The collector can find it only if these
// fields are visited.
static int minitask_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(as_minitask(op), visit, arg);
}

static int minitask_clear(PyObject *op) noexcept {
    ext::clear_refs(as_minitask(op));
    return 0;
}

// The null setter makes the attribute read-only.
static PyGetSetDef minitask_getset[] = {{"result", minitask_get_result, nullptr, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The call slot is what lets a task be handed to call_soon as its own callback.
static PyType_Slot minitask_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<minitask_clear>},
                                       {Py_tp_traverse, (void *)minitask_traverse},
                                       {Py_tp_clear, (void *)minitask_clear},
                                       {Py_tp_init, (void *)minitask_init},
                                       {Py_tp_new, (void *)PyType_GenericNew},
                                       {Py_tp_call, (void *)minitask_call},
                                       {Py_tp_getset, minitask_getset},
                                       {0, nullptr}};

static PyType_Spec minitask_spec = {
    .name = "_taskloombench.MiniTask",
    .basicsize = sizeof(MiniTaskObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = minitask_slots,
};

// Fills the state once per module object. A failure returns -1 with the exception set, and what
// was stored so far stays in the state for the module's clear and free hooks.
static int taskloombench_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<bench_state>(m);
    // Built once here so that a vector call needs no new tuple or string.
    if (!(st->context_kwname = Py_BuildValue("(s)", "context")) ||
        !(st->str_call_soon = PyUnicode_InternFromString("call_soon")) ||
        !(st->str_get_debug = PyUnicode_InternFromString("get_debug")))
        return -1;
    if (!(st->current = PyDict_New()))
        return -1;
    if (!(st->minifuture_type = ext::add_type(m, &minifuture_spec)) ||
        !(st->minitask_type = ext::add_type(m, &minitask_spec)))
        return -1;
    return 0;
}

// The Python objects live in module state and not in static variables, so each interpreter has its
// own set.
static PyModuleDef_Slot taskloombench_slots[] = {
    {Py_mod_exec, (void *)taskloombench_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// Not static, because it must match the extern declaration near the top.
PyModuleDef taskloombench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_taskloombench",
    .m_doc = "Minimal C futures and tasks, the baselines of the taskloom benchmarks.",
    .m_size = sizeof(bench_state),
    .m_methods = nullptr,
    .m_slots = taskloombench_slots,
    .m_traverse = ext::module_traverse<bench_state>,
    .m_clear = ext::module_clear<bench_state>,
    .m_free = ext::module_free<bench_state>,
};

PyMODINIT_FUNC PyInit__taskloombench() { return PyModuleDef_Init(&taskloombench_module); }
