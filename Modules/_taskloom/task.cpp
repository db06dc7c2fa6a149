// _taskloom: the Task type (construction, naming, cancellation requests, the destroyed-pending
// report) and the stepping of tasks: steps, wake-ups and the eager first step.
#include "_taskloom.h"

#include <cstdarg>

/*@signet
module _taskloom
prefix loom_
@end*/

// The coroutine type cache stops growing at this many types.
inline constexpr Py_ssize_t ISCOROUTINE_TYPECACHE_MAX = 100;

static PyObject *as_obj(TaskObject *task) noexcept { return reinterpret_cast<PyObject *>(task); }

static bool is_native_future(taskloom_state *st, PyObject *obj) noexcept {
    return Py_IS_TYPE(obj, st->FutureType) || Py_IS_TYPE(obj, st->TaskType);
}

static int is_coroutine(taskloom_state *st, PyObject *obj) noexcept {
    if (Py_IS_TYPE(obj, &PyCoro_Type))
        return 1;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj));
    int cached = PySet_Contains(st->iscoroutine_typecache, type);
    if (cached != 0)
        return cached;
    ext::Ref answer = ext::Ref::steal(PyObject_CallOneArg(st->taskloom_iscoroutine_func, obj));
    if (!answer)
        return -1;
    int truth = PyObject_IsTrue(answer.get());
    if (truth <= 0)
        return truth;
    if (PySet_GET_SIZE(st->iscoroutine_typecache) < ISCOROUTINE_TYPECACHE_MAX &&
        PySet_Add(st->iscoroutine_typecache, type) < 0)
        return -1;
    return 1;
}

// ---- scheduling ----------------------------------------------------------------------------

static int task_call_step_soon(taskloom_state *st, TaskObject *task, PyObject *arg) noexcept {
    ext::Ref wrapper = ext::Ref::steal(taskstepmethwrapper_new(st, task, arg));
    if (!wrapper)
        return -1;
    return call_soon(st, task->fut.fut_loop, wrapper.get(), nullptr, task->task_context);
}

// Schedules a step that throws `type(message)` into the coroutine; None, or null.
static PyObject *task_set_error_soon(taskloom_state *st, TaskObject *task, PyObject *type,
                                     const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    ext::Ref message = ext::Ref::steal(PyUnicode_FromFormatV(format, vargs));
    va_end(vargs);
    if (!message)
        return nullptr;
    ext::Ref exc = ext::Ref::steal(PyObject_CallOneArg(type, message.get()));
    if (!exc || task_call_step_soon(st, task, exc.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *get_future_loop(taskloom_state *st, PyObject *future) noexcept {
    if (is_native_future(st, future)) {
        PyObject *loop = as_future(future)->fut_loop;
        return Py_NewRef(loop ? loop : Py_None);
    }
    PyObject *getter = nullptr;
    if (PyObject_GetOptionalAttr(future, &_Py_ID(get_loop), &getter) < 0)
        return nullptr;
    if (getter) {
        ext::Ref held = ext::Ref::steal(getter);
        return PyObject_CallNoArgs(held.get());
    }
    return PyObject_GetAttr(future, &_Py_ID(_loop));
}

// The outcome of a method call (the coroutine's throw) as a send result.
static PySendResult gen_status_from_result(PyObject **result) noexcept {
    if (*result)
        return PYGEN_NEXT;
    if (_PyGen_FetchStopIterationValue(result) == 0)
        return PYGEN_RETURN;
    return PYGEN_ERROR;
}

// ---- a step --------------------------------------------------------------------------------

static PyObject *task_wakeup(PyObject *task, PyObject *future) noexcept;

static PyMethodDef TaskWakeupDef = {"task_wakeup", task_wakeup, METH_O, nullptr};

// The wait has started: the task keeps the future, and forwards a cancellation requested
// meanwhile.
static PyObject *task_wait_on(TaskObject *task, ext::Ref future) noexcept {
    Py_XSETREF(task->task_fut_waiter, future.clone().release());
    if (!task->fut.task_must_cancel)
        Py_RETURN_NONE;
    PyObject *msg = task->fut.fut_cancel_msg ? task->fut.fut_cancel_msg : Py_None;
    ext::Ref r = ext::Ref::steal(PyObject_CallMethodOneArg(future.get(), &_Py_ID(cancel), msg));
    if (!r)
        return nullptr;
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0)
        return nullptr;
    if (truth)
        task->fut.task_must_cancel = 0;
    Py_RETURN_NONE;
}

static PyObject *task_step_handle_result_impl(taskloom_state *st, TaskObject *task,
                                              PyObject *result) noexcept {
    ext::Ref res = ext::Ref::steal(result);
    PyObject *self = as_obj(task);
    if (result == self)
        return task_set_error_soon(st, task, PyExc_RuntimeError, "Task cannot await on itself: %R",
                                   self);
    if (is_native_future(st, result)) {
        FutureObject *fut = as_future(result);
        if (fut->fut_loop != task->fut.fut_loop)
            return task_set_error_soon(st, task, PyExc_RuntimeError,
                                       "Task %R got Future %R attached to a different loop", self,
                                       result);
        if (!fut->fut_blocking)
            return task_set_error_soon(st, task, PyExc_RuntimeError,
                                       "yield was used instead of yield from in task %R with %R",
                                       self, result);
        fut->fut_blocking = 0;
        ext::Ref wakeup = ext::Ref::steal(PyCMethod_New(&TaskWakeupDef, self, nullptr, nullptr));
        if (!wakeup)
            return nullptr;
        ext::Ref added =
            ext::Ref::steal(future_add_done_callback(st, fut, wakeup.get(), task->task_context));
        if (!added)
            return nullptr;
        return task_wait_on(task, std::move(res));
    }
    if (result == Py_None) {
        if (task_call_step_soon(st, task, nullptr) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *blocking_attr = nullptr;
    if (PyObject_GetOptionalAttr(result, st->str_future_blocking, &blocking_attr) < 0)
        return nullptr;
    ext::Ref blocking = ext::Ref::steal(blocking_attr);
    if (blocking && blocking.get() != Py_None) {
        int truth = PyObject_IsTrue(blocking.get());
        if (truth < 0)
            return nullptr;
        ext::Ref loop = ext::Ref::steal(get_future_loop(st, result));
        if (!loop)
            return nullptr;
        if (loop.get() != task->fut.fut_loop)
            return task_set_error_soon(st, task, PyExc_RuntimeError,
                                       "Task %R got Future %R attached to a different loop", self,
                                       result);
        if (!truth)
            return task_set_error_soon(st, task, PyExc_RuntimeError,
                                       "yield was used instead of yield from in task %R with %R",
                                       self, result);
        if (PyObject_SetAttr(result, st->str_future_blocking, Py_False) < 0)
            return nullptr;
        ext::Ref wakeup = ext::Ref::steal(PyCMethod_New(&TaskWakeupDef, self, nullptr, nullptr));
        if (!wakeup)
            return nullptr;
        ext::Ref add = ext::Ref::steal(PyObject_GetAttr(result, &_Py_ID(add_done_callback)));
        if (!add)
            return nullptr;
        PyObject *args[] = {wakeup.get(), task->task_context};
        ext::Ref added =
            ext::Ref::steal(PyObject_Vectorcall(add.get(), args, 1, st->context_kwname));
        if (!added)
            return nullptr;
        return task_wait_on(task, std::move(res));
    }
    int is_gen = PyObject_IsInstance(result, reinterpret_cast<PyObject *>(&PyGen_Type));
    if (is_gen < 0)
        return nullptr;
    if (is_gen)
        return task_set_error_soon(
            st, task, PyExc_RuntimeError,
            "yield was used instead of yield from for generator in task %R with %R", self, result);
    return task_set_error_soon(st, task, PyExc_RuntimeError, "Task got bad yield: %R", result);
}

static PyObject *task_step_impl(taskloom_state *st, TaskObject *task, PyObject *exc) noexcept {
    FutureObject *fut = &task->fut;
    if (fut->state != STATE_PENDING) {
        PyErr_Format(st->taskloom_InvalidStateError, "_step(): already done: %R %R", as_obj(task),
                     exc ? exc : Py_None);
        return nullptr;
    }
    ext::Ref cancel_exc;
    if (fut->task_must_cancel) {
        if (!exc || !PyErr_GivenExceptionMatches(exc, st->taskloom_CancelledError)) {
            cancel_exc = ext::Ref::steal(create_cancelled_error(st, fut));
            if (!cancel_exc)
                return nullptr;
            exc = cancel_exc.get();
        }
        fut->task_must_cancel = 0;
    }
    Py_CLEAR(task->task_fut_waiter);
    if (!task->task_coro) {
        PyErr_SetString(PyExc_RuntimeError, "uninitialized Task object");
        return nullptr;
    }
    // The step owns the coroutine: the coroutine may re-initialise its own task meanwhile.
    ext::Ref coro = ext::Ref::borrow(task->task_coro);
    PyObject *result = nullptr;
    PySendResult status;
    if (exc) {
        result = PyObject_CallMethodOneArg(coro.get(), &_Py_ID(throw), exc);
        status = gen_status_from_result(&result);
    } else {
        status = PyIter_Send(coro.get(), Py_None, &result);
    }
    if (status == PYGEN_NEXT)
        return task_step_handle_result_impl(st, task, result);
    if (status == PYGEN_RETURN) {
        ext::Ref value = ext::Ref::steal(result);
        ext::Ref r;
        if (fut->task_must_cancel) {
            // Cancelled during this step: the value is dropped.
            fut->task_must_cancel = 0;
            r = ext::Ref::steal(future_cancel(st, fut, fut->fut_cancel_msg));
        } else {
            r = ext::Ref::steal(future_set_result(st, fut, value.get()));
        }
        if (!r)
            return nullptr;
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(st->taskloom_CancelledError)) {
        Py_XSETREF(fut->fut_cancelled_exc, PyErr_GetRaisedException());
        return future_cancel(st, fut, nullptr);
    }
    ext::Ref raised = ext::Ref::steal(PyErr_GetRaisedException());
    ext::Ref r = ext::Ref::steal(future_set_exception(st, fut, raised.get()));
    if (!r)
        return nullptr;
    if (PyErr_GivenExceptionMatches(raised.get(), PyExc_KeyboardInterrupt) ||
        PyErr_GivenExceptionMatches(raised.get(), PyExc_SystemExit)) {
        PyErr_SetRaisedException(raised.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *task_step(taskloom_state *st, TaskObject *task, PyObject *exc) noexcept {
    // Enter and leave under the same loop, though the step may re-initialise the task.
    ext::Ref loop = ext::Ref::borrow(task->fut.fut_loop);
    ext::Ref self = ext::Ref::borrow(as_obj(task));
    if (!loop) {
        PyErr_SetString(PyExc_RuntimeError, "uninitialized Task object");
        return nullptr;
    }
    if (enter_task(st, loop.get(), self.get()) < 0)
        return nullptr;
    PyObject *res = task_step_impl(st, task, exc);
    if (!res) {
        PyObject *raised = PyErr_GetRaisedException();
        leave_task(st, loop.get(), self.get());
        _PyErr_ChainExceptions1(raised);
        return nullptr;
    }
    if (leave_task(st, loop.get(), self.get()) < 0) {
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

static PyObject *task_step_with_raised(taskloom_state *st, TaskObject *task) noexcept {
    ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
    return task_step(st, task, exc.get());
}

static PyObject *task_wakeup(PyObject *self, PyObject *future) noexcept {
    auto *st = get_taskloom_state_by_def(self);
    if (!st)
        return nullptr;
    TaskObject *task = as_task(self);
    if (is_native_future(st, future)) {
        PyObject *value = nullptr;
        int rc = future_get_result(st, as_future(future), &value);
        ext::Ref held = ext::Ref::steal(value);
        if (rc == 0)
            return task_step(st, task, nullptr);
        if (rc == 1)
            return task_step(st, task, held.get());
        return task_step_with_raised(st, task);
    }
    ext::Ref value = ext::Ref::steal(PyObject_CallMethodNoArgs(future, st->str_result));
    if (value)
        return task_step(st, task, nullptr);
    return task_step_with_raised(st, task);
}

// Runs the first step at once, as the loop's current task and inside the task's context,
// then restores the task that was current.  A failure before the step also restores it and
// leaves the eager registry.
static int task_eager_start(taskloom_state *st, TaskObject *task) noexcept {
    PyObject *self = as_obj(task);
    ext::Ref loop = ext::Ref::borrow(task->fut.fut_loop);
    ext::Ref context = ext::Ref::borrow(task->task_context);
    ext::Ref previous = ext::Ref::steal(swap_current_task(st, loop.get(), self));
    if (!previous)
        return -1;
    // The task never ran and its creator gets the error: no report of it as lost.
    auto restore = [&]() noexcept {
        task->fut.task_log_destroy_pending = 0;
        PyObject *raised = PyErr_GetRaisedException();
        ext::Ref swapped = ext::Ref::steal(swap_current_task(st, loop.get(), previous.get()));
        _PyErr_ChainExceptions1(raised);
    };
    if (register_eager_task(st, self) < 0) {
        restore();
        return -1;
    }
    if (PyContext_Enter(context.get()) < 0) {
        PyObject *raised = PyErr_GetRaisedException();
        unregister_eager_task(st, self);
        _PyErr_ChainExceptions1(raised);
        restore();
        return -1;
    }
    // Every later failure is collected into `pending`, each with the earlier ones as its
    // context, so that the clean-up runs with no exception set.
    PyObject *pending = nullptr;
    auto collect = [&]() noexcept {
        _PyErr_ChainExceptions1(pending);
        pending = PyErr_GetRaisedException();
    };
    ext::Ref res = ext::Ref::steal(task_step_impl(st, task, nullptr));
    if (!res)
        collect();
    ext::Ref swapped = ext::Ref::steal(swap_current_task(st, loop.get(), previous.get()));
    if (!swapped)
        collect();
    if (unregister_eager_task(st, self) < 0)
        collect();
    if (PyContext_Exit(context.get()) < 0)
        collect();
    if (task->fut.state == STATE_PENDING) {
        if (register_task(st, self) < 0)
            collect();
    } else {
        Py_CLEAR(task->task_coro);
    }
    if (!pending)
        return 0;
    PyErr_SetRaisedException(pending);
    return -1;
}

// ---- methods -------------------------------------------------------------------------------

#include "signet/task.h"

static int set_name(TaskObject *task, PyObject *name) noexcept {
    PyObject *text = PyUnicode_CheckExact(name) ? Py_NewRef(name) : PyObject_Str(name);
    if (!text)
        return -1;
    Py_XSETREF(task->task_name, text);
    return 0;
}

/*@signet
class Task(c_prefix="task"):
    @vectorcall
    def __init__(self: TaskObject, coro: object, *, loop: object = None, name: object = None,
                 context: object = None, eager_start: bool = False): ...
@end*/
static int loom_task_init_impl(TaskObject *self, PyObject *coro, PyObject *loop, PyObject *name,
                               PyObject *context, int eager_start) noexcept {
    if (future_init(&self->fut, loop) < 0)
        return -1;
    auto *st = get_taskloom_state_by_def(as_obj(self));
    if (!st)
        return -1;
    int is_coro = is_coroutine(st, coro);
    if (is_coro < 0)
        return -1;
    if (!is_coro) {
        self->fut.task_log_destroy_pending = 0;
        PyErr_Format(PyExc_TypeError, "a coroutine was expected, got %R", coro);
        return -1;
    }
    PyObject *ctx = context == Py_None ? PyContext_CopyCurrent() : Py_NewRef(context);
    if (!ctx)
        return -1;
    Py_XSETREF(self->task_context, ctx);
    Py_CLEAR(self->task_fut_waiter);
    self->fut.task_must_cancel = 0;
    self->fut.task_log_destroy_pending = 1;
    self->task_num_cancels_requested = 0;
    Py_XSETREF(self->task_coro, Py_NewRef(coro));
    if (name == Py_None) {
        PyObject *number = PyLong_FromUnsignedLongLong(++st->task_name_counter);
        if (!number)
            return -1;
        Py_XSETREF(self->task_name, number);
    } else if (set_name(self, name) < 0) {
        return -1;
    }
    if (eager_start) {
        // The loop as passed: None has no is_running.
        ext::Ref running = ext::Ref::steal(PyObject_CallMethodNoArgs(loop, &_Py_ID(is_running)));
        if (!running)
            return -1;
        if (running.get() == Py_True)
            return task_eager_start(st, self);
    }
    if (task_call_step_soon(st, self, nullptr) < 0)
        return -1;
    return register_task(st, as_obj(self));
}

PyObject *task_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) noexcept {
    return loom_task_init_vectorcall(type, args, nargsf, kwnames);
}

/*@signet
class Task:
    def set_result(self: TaskObject, result: object, /): ...
@end*/
static PyObject *loom_task_set_result_impl(TaskObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "Task does not support set_result operation");
    return nullptr;
}

/*@signet
class Task:
    def set_exception(self: TaskObject, exception: object, /): ...
@end*/
static PyObject *loom_task_set_exception_impl(TaskObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "Task does not support set_exception operation");
    return nullptr;
}

/*@signet
class Task:
    def cancel(self: TaskObject, msg: object = None):
        """Request that this task cancel itself.

        This arranges for a CancelledError to be thrown into the
        wrapped coroutine on the next cycle through the event loop.
        The coroutine then has a chance to clean up or even deny
        the request using try/except/finally.

        Unlike Future.cancel, this does not guarantee that the
        task will be cancelled: the exception might be caught and
        acted upon, delaying cancellation of the task or preventing
        cancellation completely.  The task may also return a value or
        raise a different exception.

        Immediately after this method is called, Task.cancelled() will
        not return True (unless the task was already cancelled).  A
        task will be marked as cancelled when the wrapped coroutine
        terminates with a CancelledError exception (even if cancel()
        was not called).

        This also increases the task's count of cancellation requests.
        """
@end*/
static PyObject *loom_task_cancel_impl(TaskObject *self, PyObject *msg) noexcept {
    self->fut.fut_log_tb = 0;
    if (self->fut.state != STATE_PENDING)
        Py_RETURN_FALSE;
    self->task_num_cancels_requested += 1;
    if (self->task_fut_waiter) {
        ext::Ref waiter = ext::Ref::borrow(self->task_fut_waiter);
        ext::Ref r = ext::Ref::steal(PyObject_CallMethodOneArg(waiter.get(), &_Py_ID(cancel), msg));
        if (!r)
            return nullptr;
        int truth = PyObject_IsTrue(r.get());
        if (truth < 0)
            return nullptr;
        if (truth)
            Py_RETURN_TRUE;
    }
    self->fut.task_must_cancel = 1;
    Py_XSETREF(self->fut.fut_cancel_msg, Py_NewRef(msg));
    Py_RETURN_TRUE;
}

/*@signet
class Task:
    def cancelling(self: TaskObject, /):
        """Return the count of the task's cancellation requests.

        This count is incremented when .cancel() is called
        and may be decremented using .uncancel().
        """
@end*/
static PyObject *loom_task_cancelling_impl(TaskObject *self) noexcept {
    return PyLong_FromLong(self->task_num_cancels_requested);
}

/*@signet
class Task:
    def uncancel(self: TaskObject, /):
        """Decrement the task's count of cancellation requests.

        This should be used by tasks that catch CancelledError
        and wish to continue indefinitely until they are cancelled again.

        Returns the remaining number of cancellation requests.
        """
@end*/
static PyObject *loom_task_uncancel_impl(TaskObject *self) noexcept {
    if (self->task_num_cancels_requested > 0) {
        self->task_num_cancels_requested -= 1;
        if (self->task_num_cancels_requested == 0)
            self->fut.task_must_cancel = 0;
    }
    return PyLong_FromLong(self->task_num_cancels_requested);
}

/*@signet
class Task:
    def get_stack(self: TaskObject, cls: defining_class, /, *, limit: object = None):
        """Return the list of stack frames for this task's coroutine.

        If the coroutine is not done, this returns the stack where it is
        suspended.  If the coroutine has completed successfully or was
        cancelled, this returns an empty list.  If the coroutine was
        terminated by an exception, this returns the list of traceback
        frames.

        The frames are always ordered from oldest to newest.

        The optional limit gives the maximum number of frames to
        return; by default all available frames are returned.  Its
        meaning differs depending on whether a stack or a traceback is
        returned: the newest frames of a stack are returned, but the
        oldest frames of a traceback are returned.  (This matches the
        behavior of the traceback module.)

        For reasons beyond our control, only one stack frame is
        returned for a suspended coroutine.
        """
@end*/
static PyObject *loom_task_get_stack_impl(TaskObject *self, PyTypeObject *cls,
                                          PyObject *limit) noexcept {
    auto *st = get_taskloom_state_by_cls(cls);
    return PyObject_CallFunctionObjArgs(st->taskloom_task_get_stack_func, as_obj(self), limit,
                                        nullptr);
}

/*@signet
class Task:
    def print_stack(self: TaskObject, cls: defining_class, /, *, limit: object = None,
                    file: object = None):
        """Print the stack or traceback for this task's coroutine.

        This produces output similar to that of the traceback module,
        for the frames retrieved by get_stack().  The limit argument
        is passed to get_stack().  The file argument is an I/O stream
        to which the output is written; by default output is written
        to sys.stderr.
        """
@end*/
static PyObject *loom_task_print_stack_impl(TaskObject *self, PyTypeObject *cls, PyObject *limit,
                                            PyObject *file) noexcept {
    auto *st = get_taskloom_state_by_cls(cls);
    return PyObject_CallFunctionObjArgs(st->taskloom_task_print_stack_func, as_obj(self), limit,
                                        file, nullptr);
}

/*@signet
class Task:
    def _make_cancelled_error(self: TaskObject, /):
        """Create the CancelledError to raise if the Task is cancelled.

        This should only be called once when handling a cancellation since
        it erases the context exception value.
        """
@end*/
static PyObject *loom_task__make_cancelled_error_impl(TaskObject *self) noexcept {
    auto *st = get_taskloom_state_by_def(as_obj(self));
    return st ? create_cancelled_error(st, &self->fut) : nullptr;
}

/*@signet
class Task:
    def get_name(self: TaskObject, /): ...
@end*/
static PyObject *loom_task_get_name_impl(TaskObject *self) noexcept {
    if (!self->task_name)
        Py_RETURN_NONE;
    if (PyLong_CheckExact(self->task_name)) {
        PyObject *text = PyUnicode_FromFormat("Task-%S", self->task_name);
        if (!text)
            return nullptr;
        Py_SETREF(self->task_name, text);
    }
    return Py_NewRef(self->task_name);
}

/*@signet
class Task:
    def set_name(self: TaskObject, value: object, /): ...
@end*/
static PyObject *loom_task_set_name_impl(TaskObject *self, PyObject *value) noexcept {
    if (set_name(self, value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class Task:
    def get_coro(self: TaskObject, /): ...
@end*/
static PyObject *loom_task_get_coro_impl(TaskObject *self) noexcept {
    return Py_NewRef(self->task_coro ? self->task_coro : Py_None);
}

/*@signet
class Task:
    def get_context(self: TaskObject, /): ...
@end*/
static PyObject *loom_task_get_context_impl(TaskObject *self) noexcept {
    return Py_NewRef(self->task_context ? self->task_context : Py_None);
}

// ---- attributes ----------------------------------------------------------------------------

static PyObject *task_get_log_destroy_pending(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_task(self)->fut.task_log_destroy_pending);
}

static int task_set_log_destroy_pending(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    as_task(self)->fut.task_log_destroy_pending = truth;
    return 0;
}

static PyObject *task_get_must_cancel(PyObject *self, void *) noexcept {
    return PyBool_FromLong(as_task(self)->fut.task_must_cancel);
}

static PyObject *task_get_coro(PyObject *self, void *) noexcept {
    PyObject *coro = as_task(self)->task_coro;
    return Py_NewRef(coro ? coro : Py_None);
}

static PyObject *task_get_fut_waiter(PyObject *self, void *) noexcept {
    PyObject *waiter = as_task(self)->task_fut_waiter;
    return Py_NewRef(waiter ? waiter : Py_None);
}

// ---- slots ---------------------------------------------------------------------------------

static PyObject *task_repr(PyObject *self) noexcept {
    auto *st = get_taskloom_state_by_def(self);
    return st ? PyObject_CallOneArg(st->taskloom_task_repr_func, self) : nullptr;
}

static int fill_destroyed_pending(PyObject *self, PyObject *context) noexcept {
    return PyDict_SetItem(context, &_Py_ID(task), self);
}

static void task_finalize(PyObject *self) noexcept {
    TaskObject *task = as_task(self);
    if (task->fut.state == STATE_PENDING && task->fut.task_log_destroy_pending)
        report_from_finalizer(self, fill_destroyed_pending,
                              "Task was destroyed but it is pending!");
    future_finalize(self);
}

static int task_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_refs(as_task(self), visit, arg))
        return rc;
    return future_traverse(self, visit, arg); // the type, the future's fields, the dict
}

static int task_clear(PyObject *self) noexcept {
    future_clear(self);
    ext::clear_refs(as_task(self));
    return 0;
}

static void task_dealloc(PyObject *self) noexcept { future_dealloc_with(self, task_clear); }

PyDoc_STRVAR(task_doc, "Task(coro, *, loop=None, name=None, context=None, eager_start=False)\n"
                       "--\n"
                       "\n"
                       "A coroutine wrapped in a Future.");

static PyGetSetDef task_getset[] = {
    {"_log_destroy_pending", task_get_log_destroy_pending, task_set_log_destroy_pending, nullptr,
     nullptr},
    {"_must_cancel", task_get_must_cancel, nullptr, nullptr, nullptr},
    {"_coro", task_get_coro, nullptr, nullptr, nullptr},
    {"_fut_waiter", task_get_fut_waiter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef task_methods[] = {
    loom_task_set_result_METHODDEF,
    loom_task_set_exception_METHODDEF,
    loom_task_cancel_METHODDEF,
    loom_task_cancelling_METHODDEF,
    loom_task_uncancel_METHODDEF,
    loom_task_get_stack_METHODDEF,
    loom_task_print_stack_METHODDEF,
    loom_task__make_cancelled_error_METHODDEF,
    loom_task_get_name_METHODDEF,
    loom_task_set_name_METHODDEF,
    loom_task_get_coro_METHODDEF,
    loom_task_get_context_METHODDEF,
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, PyDoc_STR("See PEP 585")},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot task_slots[] = {{Py_tp_dealloc, (void *)task_dealloc},
                                   {Py_tp_repr, (void *)task_repr},
                                   {Py_tp_doc, (void *)task_doc},
                                   {Py_tp_traverse, (void *)task_traverse},
                                   {Py_tp_clear, (void *)task_clear},
                                   {Py_tp_iter, (void *)future_new_iter},
                                   {Py_am_await, (void *)future_new_iter},
                                   {Py_tp_methods, task_methods},
                                   {Py_tp_getset, task_getset},
                                   {Py_tp_init, (void *)loom_task_init},
                                   {Py_tp_new, (void *)PyType_GenericNew},
                                   {Py_tp_finalize, (void *)task_finalize},
                                   {0, nullptr}};

PyType_Spec task_spec = {
    .name = "_taskloom.Task",
    .basicsize = sizeof(TaskObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF,
    .slots = task_slots,
};
