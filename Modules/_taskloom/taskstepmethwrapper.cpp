// _taskloom: TaskStepMethWrapperObject, one scheduled step of a task, handed to the loop's call_soon.
#include "_taskloom.h"

// Lets the event loop run one step of a task by calling an object that takes no arguments. An
// instance holds the task and an optional argument. Both ways of calling it, the tp_call slot and
// the vectorcall pointer stored in the instance, refuse arguments and then meet in
// taskstepmethwrapper_step, which hands the pair to task_step. The collector can empty an
// instance, so the readers of the task allow for null. The vectorcall path is open only after
// taskstepmethwrapper_use_vectorcall has been applied to the finished type.
static TaskStepMethWrapperObject *as_wrapper(PyObject *op) noexcept {
    return reinterpret_cast<TaskStepMethWrapperObject *>(op);
}

static PyObject *taskstepmethwrapper_vectorcall(PyObject *op, PyObject *const *args, size_t nargsf,
                                                PyObject *kwnames) noexcept;

// Returns a new reference, or null with an exception set. `task` must not be null, because
// Py_NewRef does not accept it; a null `arg` is stored as null.
PyObject *taskstepmethwrapper_new(taskloom_state *st, TaskObject *task, PyObject *arg) noexcept {
    TaskStepMethWrapperObject *w =
        PyObject_GC_New(TaskStepMethWrapperObject, st->TaskStepMethWrapperType);
    if (!w)
        return nullptr;
    w->sw_task = reinterpret_cast<TaskObject *>(Py_NewRef(reinterpret_cast<PyObject *>(task)));
    w->sw_arg = Py_XNewRef(arg);
    w->vectorcall = taskstepmethwrapper_vectorcall;
    // Tracking comes last: PyObject_GC_New leaves the fields uninitialised, and a collection may
    // traverse the object as soon as it is tracked.
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

// The step, once the call is known to carry no arguments.
static PyObject *taskstepmethwrapper_step(PyObject *op) noexcept {
    auto *st = ext::type_state<taskloom_state>(Py_TYPE(op), &taskloom_module);
    if (!st)
        return nullptr;
    TaskStepMethWrapperObject *w = as_wrapper(op);
    // The step holds its own references, since the Python code it runs may drop this wrapper or
    // clear its fields.
    ext::Ref task = ext::Ref::borrow(reinterpret_cast<PyObject *>(w->sw_task));
    ext::Ref arg = ext::Ref::borrow(w->sw_arg);
    // The field is null once taskstepmethwrapper_clear has run.
    if (!task) {
        PyErr_SetString(PyExc_RuntimeError, "uninitialized Task object");
        return nullptr;
    }
    return task_step(st, as_task(task.get()), arg.get());
}

// Both call forms: keywords are refused first, then positional arguments.
static PyObject *refuse_arguments(bool keywords, bool positional) noexcept {
    if (keywords)
        PyErr_SetString(PyExc_TypeError, "function takes no keyword arguments");
    else if (positional)
        PyErr_SetString(PyExc_TypeError, "function takes no positional arguments");
    return nullptr;
}

static PyObject *taskstepmethwrapper_call(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    bool keywords = kwds && PyDict_GET_SIZE(kwds) != 0;
    bool positional = args && PyTuple_GET_SIZE(args) != 0;
    if (keywords || positional)
        return refuse_arguments(keywords, positional);
    return taskstepmethwrapper_step(op);
}

static PyObject *taskstepmethwrapper_vectorcall(PyObject *op, PyObject *const *, size_t nargsf,
                                                PyObject *kwnames) noexcept {
    bool keywords = kwnames && PyTuple_GET_SIZE(kwnames) != 0;
    // PyVectorcall_NARGS masks out the offset flag that callers may set in nargsf; a raw test
    // would take a call without arguments for a positional one.
    bool positional = PyVectorcall_NARGS(nargsf) != 0;
    if (keywords || positional)
        return refuse_arguments(keywords, positional);
    return taskstepmethwrapper_step(op);
}

static PyObject *taskstepmethwrapper_get___self__(PyObject *op, void *) noexcept {
    PyObject *task = reinterpret_cast<PyObject *>(as_wrapper(op)->sw_task);
    return Py_NewRef(task ? task : Py_None);
}

static int taskstepmethwrapper_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    // An instance of a heap type owns a reference to its type, so the collector must see that edge
    // too.
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    TaskStepMethWrapperObject *w = as_wrapper(op);
    return ext::visit_refs(std::tie(w->sw_task, w->sw_arg), visit, arg);
}

static int taskstepmethwrapper_clear(PyObject *op) noexcept {
    TaskStepMethWrapperObject *w = as_wrapper(op);
    ext::clear_refs(std::tie(w->sw_task, w->sw_arg));
    return 0;
}

static PyGetSetDef taskstepmethwrapper_getset[] = {
    {"__self__", taskstepmethwrapper_get___self__, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot taskstepmethwrapper_slots[] = {
    {Py_tp_getset, taskstepmethwrapper_getset},
    {Py_tp_dealloc, (void *)ext::gc_dealloc<taskstepmethwrapper_clear>},
    {Py_tp_call, (void *)taskstepmethwrapper_call},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)taskstepmethwrapper_traverse},
    {Py_tp_clear, (void *)taskstepmethwrapper_clear},
    {0, nullptr}};

PyType_Spec taskstepmethwrapper_spec = {
    .name = "_taskloom.TaskStepMethWrapper",
    .basicsize = sizeof(TaskStepMethWrapperObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = taskstepmethwrapper_slots,
};

// Set on the made type rather than through a member, so that the type shows one attribute,
// __self__.
void taskstepmethwrapper_use_vectorcall(PyTypeObject *type) noexcept {
    // Gives the place of the function pointer inside each instance; the flag below makes callers
    // read it from there, so the offset has to be right first.
    type->tp_vectorcall_offset = offsetof(TaskStepMethWrapperObject, vectorcall);
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
}
