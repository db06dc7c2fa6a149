// _taskloom: the records, the module state and the operations its sources share.
#pragma once

#include "ext/ext.h"

#include "pycore_dict.h"        // the lock-held dict calls and _PyDict_DelItemIf
#include "pycore_genobject.h"   // the StopIteration value helpers
#include "pycore_modsupport.h"  // _PyArg_CheckPositional
#include "pycore_object.h"      // _Py_NewReference for the await-iterator free list
#include "pycore_pyerrors.h"    // _PyErr_ChainExceptions1
#include "pycore_pylifecycle.h" // _Py_IsInterpreterFinalizing
#include "pycore_runtime.h"     // _Py_ID, the interpreter's static identifier strings
#include "pycore_tstate.h"      // _PyThreadStateImpl, home of the running loop

#include <cstdint>

// Await iterators kept for reuse per module state.
inline constexpr Py_ssize_t FI_FREELIST_MAXLEN = 255;

enum fut_state { STATE_PENDING = 0, STATE_CANCELLED = 1, STATE_FINISHED = 2 };

struct FutureIterObject;

struct taskloom_state {
    PyTypeObject *FutureIterType;          // owned
    PyTypeObject *TaskStepMethWrapperType; // owned
    PyTypeObject *FutureType;              // owned
    PyTypeObject *TaskType;                // owned; its base is FutureType
    PyObject *taskloom_mod;                // owned; the package, only held
    PyObject *context_kwname;              // owned: ("context",), the vector call's kwnames
    PyObject *current_tasks;               // owned dict: loop -> the task running a step on it
    PyObject *scheduled_tasks;             // owned weakref.WeakSet of the registered tasks
    PyObject *eager_tasks;                 // owned set: tasks in their eager first step
    PyObject *iscoroutine_typecache;       // owned set of types accepted as coroutines
    PyObject *taskloom_get_event_loop_policy;
    PyObject *taskloom_future_repr_func;
    PyObject *taskloom_CancelledError;
    PyObject *taskloom_InvalidStateError;
    PyObject *taskloom_task_get_stack_func;
    PyObject *taskloom_task_print_stack_func;
    PyObject *taskloom_task_repr_func;
    PyObject *taskloom_iscoroutine_func;
    PyObject *traceback_extract_stack; // the callables and classes above: owned
    PyObject *str_future_blocking;     // owned interned "_taskloom_future_blocking"
    PyObject *str_result;              // owned interned "result"
    uint64_t task_name_counter;        // tasks created without a name
    FutureIterObject *fi_freelist;     // owned chain of parked iterators, through `future`
    Py_ssize_t fi_freelist_len;
    bool cleared; // module clear has run: no more parking

    auto refs() {
        return std::tie(FutureIterType, TaskStepMethWrapperType, FutureType, TaskType, taskloom_mod,
                        context_kwname, current_tasks, scheduled_tasks, eager_tasks,
                        iscoroutine_typecache, taskloom_get_event_loop_policy,
                        taskloom_future_repr_func, taskloom_CancelledError,
                        taskloom_InvalidStateError, taskloom_task_get_stack_func,
                        taskloom_task_print_stack_func, taskloom_task_repr_func,
                        taskloom_iscoroutine_func, traceback_extract_stack);
    }
    auto names() { return std::tie(str_future_blocking, str_result); }
};

// A Future; Task extends it.  Every object field is owned or null.
struct FutureObject {
    PyObject_HEAD
    PyObject *fut_loop;         // the loop; null: never initialised (not alive)
    PyObject *fut_callback0;    // the first done callback, inline
    PyObject *fut_context0;     // its context; set exactly when fut_callback0 is
    PyObject *fut_callbacks;    // list of further (callback, context) tuples
    PyObject *fut_exception;    // the exception instance set
    PyObject *fut_exception_tb; // its traceback when set, until first retrieved
    PyObject *fut_result;
    PyObject *fut_source_tb; // the creation stack, in debug mode
    PyObject *fut_cancel_msg;
    PyObject *fut_cancelled_exc; // a cancellation error to hand out once
    fut_state state;
    unsigned fut_log_tb : 1;   // an exception was stored and not yet retrieved
    unsigned fut_blocking : 1; // yielded to a task by its await iterator
    unsigned task_must_cancel : 1;
    unsigned task_log_destroy_pending : 1;

    auto refs() {
        return std::tie(fut_loop, fut_callback0, fut_context0, fut_callbacks, fut_result,
                        fut_exception, fut_exception_tb, fut_source_tb, fut_cancel_msg,
                        fut_cancelled_exc);
    }
};

// A Task: a coroutine wrapped in a future.  The future's record comes first, so every future
// operation works on a task.
struct TaskObject {
    FutureObject fut;
    int task_num_cancels_requested;
    PyObject *task_fut_waiter; // owned: the future the task waits on
    PyObject *task_coro;       // owned
    PyObject *task_name;       // owned: a str, or the counter value as an int until first read
    PyObject *task_context;    // owned: every step runs in it

    auto refs() { return std::tie(task_context, task_coro, task_name, task_fut_waiter); }
};

// A scheduled step of a task.
struct TaskStepMethWrapperObject {
    PyObject_HEAD
    TaskObject *sw_task;       // owned
    PyObject *sw_arg;          // owned: the exception to throw in at the step, or null
    vectorcallfunc vectorcall; // the loop calls the step with no arguments by vector call
};

struct FutureIterObject {
    PyObject_HEAD
    FutureObject *future; // owned; null once exhausted.  Parked: the next parked iterator
};

extern PyModuleDef taskloom_module;
extern PyType_Spec future_spec;
extern PyType_Spec futureiter_spec;
extern PyType_Spec task_spec;
extern PyType_Spec taskstepmethwrapper_spec;
// The constructors of the exact Future and Task types by vector call, set as their
// tp_vectorcall.  The field is not inherited: subclasses construct through tp_new and tp_init.
PyObject *future_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept;
PyObject *task_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) noexcept;

inline FutureObject *as_future(PyObject *op) noexcept {
    return reinterpret_cast<FutureObject *>(op);
}
inline TaskObject *as_task(PyObject *op) noexcept { return reinterpret_cast<TaskObject *>(op); }

inline taskloom_state *get_taskloom_state(PyObject *module) noexcept {
    return ext::module_state<taskloom_state>(module);
}
inline taskloom_state *get_taskloom_state_by_cls(PyTypeObject *cls) noexcept {
    return ext::class_state<taskloom_state>(cls);
}
// Python subclasses of Future and Task reach the module that defines the base.
inline taskloom_state *get_taskloom_state_by_def(PyObject *obj) noexcept {
    return ext::type_state<taskloom_state>(Py_TYPE(obj), &taskloom_module);
}

// The registries (module.cpp).
int register_task(taskloom_state *st, PyObject *task) noexcept;
int unregister_task(taskloom_state *st, PyObject *task) noexcept;
int register_eager_task(taskloom_state *st, PyObject *task) noexcept;
int unregister_eager_task(taskloom_state *st, PyObject *task) noexcept;
int enter_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept;
int leave_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept;
PyObject *swap_current_task(taskloom_state *st, PyObject *loop, PyObject *task) noexcept;
PyObject *get_event_loop(taskloom_state *st) noexcept;
PyObject *running_loop() noexcept; // borrowed; null when none is set

// Future operations (future.cpp), shared with Task and the await iterator.
int future_init(FutureObject *fut, PyObject *loop) noexcept;
int future_ensure_alive(FutureObject *fut) noexcept;
PyObject *future_set_result(taskloom_state *st, FutureObject *fut, PyObject *result) noexcept;
PyObject *future_set_exception(taskloom_state *st, FutureObject *fut, PyObject *exc) noexcept;
PyObject *future_cancel(taskloom_state *st, FutureObject *fut, PyObject *msg) noexcept;
int future_get_result(taskloom_state *st, FutureObject *fut, PyObject **out) noexcept;
// The worker of Future.result(): the result, or null with the outcome raised.
PyObject *future_result(taskloom_state *st, FutureObject *fut) noexcept;
PyObject *create_cancelled_error(taskloom_state *st, FutureObject *fut) noexcept;
void future_set_cancelled_error(taskloom_state *st, FutureObject *fut) noexcept;
int call_soon(taskloom_state *st, PyObject *loop, PyObject *callback, PyObject *arg,
              PyObject *context) noexcept;
PyObject *future_add_done_callback(taskloom_state *st, FutureObject *fut, PyObject *callback,
                                   PyObject *context) noexcept;
int future_schedule_callbacks(taskloom_state *st, FutureObject *fut) noexcept;
void future_finalize(PyObject *self) noexcept;
// From a finalizer: a dict of "message" (`message` formatted with the type's short name), what
// `fill` adds, and "source_traceback" when kept, handed to the loop's call_exception_handler.
// The exception being raised is kept; a failure before the call is skipped, the handler's own
// is reported as unraisable.
void report_from_finalizer(PyObject *self, int (*fill)(PyObject *self, PyObject *context),
                           const char *message) noexcept;
int future_traverse(PyObject *self, visitproc visit, void *arg) noexcept;
int future_clear(PyObject *self) noexcept;
void future_dealloc(PyObject *self) noexcept;
// Finalizes, and unless resurrected frees `self` after `clear`; the deallocation of futures
// and tasks.
void future_dealloc_with(PyObject *self, inquiry clear) noexcept;

// Task stepping (task.cpp) and the step wrapper (taskstepmethwrapper.cpp).
PyObject *task_step(taskloom_state *st, TaskObject *task, PyObject *exc) noexcept;
PyObject *taskstepmethwrapper_new(taskloom_state *st, TaskObject *task, PyObject *arg) noexcept;
// Makes the wrapper type callable by vector call, through the record's `vectorcall` field.
void taskstepmethwrapper_use_vectorcall(PyTypeObject *type) noexcept;

// The await iterator (futureiter.cpp).
PyObject *future_new_iter(PyObject *future) noexcept;
void module_free_freelists(taskloom_state *st) noexcept;
int visit_freelist(taskloom_state *st, visitproc visit, void *arg) noexcept;
