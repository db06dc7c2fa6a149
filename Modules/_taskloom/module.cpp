// _taskloom: the module, its state and exec steps, the running loop of each thread and the
// task registries.
#include "_taskloom.h"

// ---- the running loop ----------------------------------------------------------------------

// The interpreter keeps each thread's running loop (a strong reference) in the first field of
// its private thread record after the public thread state.
static_assert(sizeof(_PyThreadStateImpl) >= sizeof(PyThreadState) + sizeof(PyObject *));

static PyObject **running_loop_slot() noexcept {
    auto *impl = reinterpret_cast<_PyThreadStateImpl *>(_PyThreadState_GetCurrent());
    return reinterpret_cast<PyObject **>(&impl->base + 1);
}

PyObject *running_loop() noexcept { return *running_loop_slot(); }

static PyObject *no_running_loop() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "no running event loop");
    return nullptr;
}

PyObject *get_event_loop(taskloom_state *st) noexcept {
    if (PyObject *loop = running_loop())
        return Py_NewRef(loop);
    ext::Ref policy = ext::Ref::steal(PyObject_CallNoArgs(st->taskloom_get_event_loop_policy));
    if (!policy)
        return nullptr;
    return PyObject_CallMethodNoArgs(policy.get(), &_Py_ID(get_event_loop));
}

// ---- the registries ------------------------------------------------------------------------

static int call_registry(PyObject *registry, PyObject *method, PyObject *task) noexcept {
    ext::Ref r = ext::Ref::steal(PyObject_CallMethodOneArg(registry, method, task));
    return r ? 0 : -1;
}

int register_task(taskloom_state *st, PyObject *task) noexcept {
    return call_registry(st->scheduled_tasks, &_Py_ID(add), task);
}

int unregister_task(taskloom_state *st, PyObject *task) noexcept {
    return call_registry(st->scheduled_tasks, &_Py_ID(discard), task);
}

int register_eager_task(taskloom_state *st, PyObject *task) noexcept {
    return PySet_Add(st->eager_tasks, task);
}

int unregister_eager_task(taskloom_state *st, PyObject *task) noexcept {
    return PySet_Discard(st->eager_tasks, task) < 0 ? -1 : 0;
}

int enter_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept {
    PyObject *stored = nullptr;
    int rc = ext::dict_setdefault_ref(st->current_tasks, loop, task, &stored);
    if (rc < 0)
        return -1;
    ext::Ref held = ext::Ref::steal(stored);
    if (rc == 1) {
        PyErr_Format(PyExc_RuntimeError,
                     "Cannot enter into task %R while another task %R is being executed.", task,
                     stored);
        return -1;
    }
    return 0;
}

// _PyDict_DelItemIf's predicate: delete only the entry of `task` itself, else say which task
// is current.
static int is_leaving_task(PyObject *stored, void *task) noexcept {
    if (stored == task)
        return 1;
    PyErr_Format(PyExc_RuntimeError, "Leaving task %R does not match the current task %R.",
                 static_cast<PyObject *>(task), stored);
    return -1;
}

int leave_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept {
    int rc = _PyDict_DelItemIf(st->current_tasks, loop, is_leaving_task, task);
    if (rc == 0)
        PyErr_Format(PyExc_RuntimeError, "Leaving task %R does not match the current task %R.",
                     task, Py_None);
    return rc == 1 ? 0 : -1;
}

PyObject *swap_current_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept {
    if (task == Py_None) {
        PyObject *previous = nullptr;
        if (PyDict_Pop(st->current_tasks, loop, &previous) < 0)
            return nullptr;
        return previous ? previous : Py_NewRef(Py_None);
    }
    Py_hash_t hash = PyObject_Hash(loop);
    if (hash == -1)
        return nullptr;
    auto *dict = reinterpret_cast<PyDictObject *>(st->current_tasks);
    PyObject *previous = nullptr;
    if (_PyDict_GetItemRef_KnownHash_LockHeld(dict, loop, hash, &previous) < 0)
        return nullptr;
    ext::Ref held = ext::Ref::steal(previous);
    if (_PyDict_SetItem_KnownHash_LockHeld(dict, loop, task, hash) < 0)
        return nullptr;
    return held ? held.release() : Py_NewRef(Py_None);
}

// ---- module functions ----------------------------------------------------------------------

/*@signet
module _taskloom
prefix loom_
@end*/
#include "signet/module.h"

/*@signet
def current_task(module, loop: object = None):
    "Return a currently executed task."
@end*/
static PyObject *loom_current_task_impl(PyObject *module, PyObject *loop) noexcept {
    auto *st = get_taskloom_state(module);
    if (loop == Py_None) {
        loop = running_loop();
        if (!loop)
            return no_running_loop();
    }
    ext::Ref hold = ext::Ref::borrow(loop); // a lookup may run the loop's __eq__
    PyObject *task = nullptr;
    if (PyDict_GetItemRef(st->current_tasks, hold.get(), &task) < 0)
        return nullptr;
    return task ? task : Py_NewRef(Py_None);
}

/*@signet
def get_event_loop(module, /):
    """Return a taskloom event loop.

    When called from a coroutine or a callback (e.g. scheduled with call_soon or similar API),
    this function will always return the running event loop.

    If there is no running event loop set, the function will return the result of
    `get_event_loop_policy().get_event_loop()` call.
    """
@end*/
static PyObject *loom_get_event_loop_impl(PyObject *module) noexcept {
    return get_event_loop(get_taskloom_state(module));
}

/*@signet
def get_running_loop(module, /):
    """Return the running event loop.  Raise a RuntimeError if there is none.

    This function is thread-specific.
    """
@end*/
static PyObject *loom_get_running_loop_impl(PyObject *) noexcept {
    PyObject *loop = running_loop();
    return loop ? Py_NewRef(loop) : no_running_loop();
}

/*@signet
def _get_running_loop(module, /):
    """Return the running event loop or None.

    This is a low-level function intended to be used by event loops.
    This function is thread-specific.
    """
@end*/
static PyObject *loom__get_running_loop_impl(PyObject *) noexcept {
    PyObject *loop = running_loop();
    return Py_NewRef(loop ? loop : Py_None);
}

/*@signet
def _set_running_loop(module, loop: object, /):
    """Set the running event loop.

    This is a low-level function intended to be used by event loops.
    This function is thread-specific.
    """
@end*/
static PyObject *loom__set_running_loop_impl(PyObject *, PyObject *loop) noexcept {
    PyObject **slot = running_loop_slot();
    PyObject *old = std::exchange(*slot, loop == Py_None ? nullptr : Py_NewRef(loop));
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

/*@signet
def _register_task(module, task: object):
    """Register a new task in taskloom as executed by loop.

    Returns None.
    """
@end*/
static PyObject *loom__register_task_impl(PyObject *module, PyObject *task) noexcept {
    if (register_task(get_taskloom_state(module), task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
@clone("_register_task")
def _register_eager_task(): ...
@end*/
static PyObject *loom__register_eager_task_impl(PyObject *module, PyObject *task) noexcept {
    if (register_eager_task(get_taskloom_state(module), task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def _unregister_task(module, task: object):
    """Unregister a task.

    Returns None.
    """
@end*/
static PyObject *loom__unregister_task_impl(PyObject *module, PyObject *task) noexcept {
    if (unregister_task(get_taskloom_state(module), task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
@clone("_unregister_task")
def _unregister_eager_task(): ...
@end*/
static PyObject *loom__unregister_eager_task_impl(PyObject *module, PyObject *task) noexcept {
    if (unregister_eager_task(get_taskloom_state(module), task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def _enter_task(module, loop: object, task: object):
    """Enter into task execution or resume suspended task.

    Task belongs to loop.

    Returns None.
    """
@end*/
static PyObject *loom__enter_task_impl(PyObject *module, PyObject *loop, PyObject *task) noexcept {
    if (enter_task(get_taskloom_state(module), loop, task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def _leave_task(module, loop: object, task: object):
    """Leave task execution or suspend a task.

    Task belongs to loop.

    Returns None.
    """
@end*/
static PyObject *loom__leave_task_impl(PyObject *module, PyObject *loop, PyObject *task) noexcept {
    if (leave_task(get_taskloom_state(module), loop, task) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def _swap_current_task(module, loop: object, task: object):
    """Temporarily swap in the supplied task and return the original one (or None).

    This is intended for use during eager coroutine execution.
    """
@end*/
static PyObject *loom__swap_current_task_impl(PyObject *module, PyObject *loop,
                                              PyObject *task) noexcept {
    return swap_current_task(get_taskloom_state(module), loop, task);
}

// ---- exec steps ----------------------------------------------------------------------------

static int taskloom_exec_types(PyObject *m) noexcept {
    auto *st = get_taskloom_state(m);
    if (!(st->TaskStepMethWrapperType =
              ext::add_type(m, &taskstepmethwrapper_spec, {.publish = false})))
        return -1;
    taskstepmethwrapper_use_vectorcall(st->TaskStepMethWrapperType);
    if (!(st->FutureIterType = ext::add_type(m, &futureiter_spec, {.publish = false})))
        return -1;
    if (!(st->FutureType = ext::add_type(m, &future_spec)))
        return -1;
    auto *base = reinterpret_cast<PyObject *>(st->FutureType);
    if (!(st->TaskType = ext::add_type(m, &task_spec, {.bases = base})))
        return -1;
    st->FutureType->tp_vectorcall = future_vectorcall;
    st->TaskType->tp_vectorcall = task_vectorcall;
    return 0;
}

// Takes `name` from `module`, imported by name; 0 or -1.
static int import_attr(PyObject **field, const char *module, const char *name) noexcept {
    ext::Ref mod = ext::Ref::steal(PyImport_ImportModule(module));
    if (!mod)
        return -1;
    *field = PyObject_GetAttrString(mod.get(), name);
    return *field ? 0 : -1;
}

// The package and what this module calls in it.  The package may import this module while
// it runs: the types are published already, the registries come after.
static int module_init(taskloom_state *st) noexcept {
    if (!(st->taskloom_mod = PyImport_ImportModule("taskloom")))
        return -1;
    if (!(st->current_tasks = PyDict_New()) || !(st->iscoroutine_typecache = PySet_New(nullptr)) ||
        !(st->context_kwname = Py_BuildValue("(s)", "context")))
        return -1;
    if (!(st->str_future_blocking = PyUnicode_InternFromString("_taskloom_future_blocking")) ||
        !(st->str_result = PyUnicode_InternFromString("result")))
        return -1;
    if (import_attr(&st->taskloom_get_event_loop_policy, "taskloom.events",
                    "get_event_loop_policy") < 0 ||
        import_attr(&st->taskloom_future_repr_func, "taskloom.base_futures", "_future_repr") < 0 ||
        import_attr(&st->taskloom_InvalidStateError, "taskloom.exceptions", "InvalidStateError") <
            0 ||
        import_attr(&st->taskloom_CancelledError, "taskloom.exceptions", "CancelledError") < 0 ||
        import_attr(&st->taskloom_task_repr_func, "taskloom.base_tasks", "_task_repr") < 0 ||
        import_attr(&st->taskloom_task_get_stack_func, "taskloom.base_tasks", "_task_get_stack") <
            0 ||
        import_attr(&st->taskloom_task_print_stack_func, "taskloom.base_tasks",
                    "_task_print_stack") < 0 ||
        import_attr(&st->taskloom_iscoroutine_func, "taskloom.coroutines", "iscoroutine") < 0 ||
        import_attr(&st->traceback_extract_stack, "traceback", "extract_stack") < 0)
        return -1;
    PyObject *weakset_type = nullptr;
    if (import_attr(&weakset_type, "weakref", "WeakSet") < 0)
        return -1;
    ext::Ref weakset = ext::Ref::steal(weakset_type);
    if (!(st->scheduled_tasks = PyObject_CallNoArgs(weakset.get())))
        return -1;
    if (!(st->eager_tasks = PySet_New(nullptr)))
        return -1;
    return 0;
}

static int taskloom_exec_package(PyObject *m) noexcept {
    return module_init(get_taskloom_state(m));
}

static int taskloom_exec_registries(PyObject *m) noexcept {
    auto *st = get_taskloom_state(m);
    if (PyModule_AddObjectRef(m, "_scheduled_tasks", st->scheduled_tasks) < 0 ||
        PyModule_AddObjectRef(m, "_eager_tasks", st->eager_tasks) < 0 ||
        PyModule_AddObjectRef(m, "_current_tasks", st->current_tasks) < 0)
        return -1;
    return 0;
}

// ---- the module ----------------------------------------------------------------------------

static int module_traverse(PyObject *m, visitproc visit, void *arg) noexcept {
    if (int rc = ext::module_traverse<taskloom_state>(m, visit, arg))
        return rc;
    return visit_freelist(get_taskloom_state(m), visit, arg);
}

static int module_clear(PyObject *m) noexcept {
    auto *st = get_taskloom_state(m);
    if (!st)
        return 0;
    ext::clear_refs(st);
    st->cleared = true;
    module_free_freelists(st);
    return 0;
}

static void module_free(void *m) noexcept { module_clear(static_cast<PyObject *>(m)); }

static PyMethodDef taskloom_methods[] = {
    loom_current_task_METHODDEF,
    loom_get_event_loop_METHODDEF,
    loom_get_running_loop_METHODDEF,
    loom__get_running_loop_METHODDEF,
    loom__set_running_loop_METHODDEF,
    loom__register_task_METHODDEF,
    loom__register_eager_task_METHODDEF,
    loom__unregister_task_METHODDEF,
    loom__unregister_eager_task_METHODDEF,
    loom__enter_task_METHODDEF,
    loom__leave_task_METHODDEF,
    loom__swap_current_task_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot taskloom_slots[] = {
    {Py_mod_exec, (void *)taskloom_exec_types},
    {Py_mod_exec, (void *)taskloom_exec_package},
    {Py_mod_exec, (void *)taskloom_exec_registries},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef taskloom_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_taskloom",
    .m_doc = "Accelerator module for taskloom",
    .m_size = sizeof(taskloom_state),
    .m_methods = taskloom_methods,
    .m_slots = taskloom_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

PyMODINIT_FUNC PyInit__taskloom() { return PyModuleDef_Init(&taskloom_module); }
