// _taskloom: the Future type: results, exceptions, cancellation, done callbacks and the
// never-retrieved report.  Task shares its record and operations.
#include "_taskloom.h"

/*@signet
module _taskloom
prefix loom_
@end*/

static PyObject *not_initialized(PyObject *type) noexcept {
    // The caller picks the exception type: result() and exception() pass InvalidStateError, while
    // future_ensure_alive passes RuntimeError.
    PyErr_SetString(type, "Future object is not initialized.");
    return nullptr;
}

static PyObject *invalid_state(taskloom_state *st, const char *text) noexcept {
    PyErr_SetString(st->taskloom_InvalidStateError, text);
    return nullptr;
}

// A set fut_loop is the mark of a future whose __init__ has run. Operations that need a loop or a
// meaningful state test it first and raise RuntimeError when it is null.
int future_ensure_alive(FutureObject *fut) noexcept {
    if (fut->fut_loop)
        return 0;
    not_initialized(PyExc_RuntimeError);
    return -1;
}

// ---- done callbacks ------------------------------------------------------------------------

int call_soon(taskloom_state *st, PyObject *loop, PyObject *callback, PyObject *arg,
              PyObject *context) noexcept {
    // The loop is the method's self; `context=` follows the positional arguments.
    PyObject *args[4] = {loop, callback, arg, nullptr};
    // The count includes the loop, which is the method's self. With an argument and a context the
    // array is {loop, callback, arg, context} and nargs is 3. Without an argument the context
    // moves down to index 2 and nargs is 2.
    size_t nargs = arg ? 3 : 2;
    args[nargs] = context;
    // A null context means no keyword names, so the null stored after the positional arguments is
    // not read.
    PyObject *kwnames = context ? st->context_kwname : nullptr;
    // The handle that the loop returns is dropped at once, since just its presence matters here:
    // null means the call raised.
    ext::Ref handle =
        ext::Ref::steal(PyObject_VectorcallMethod(&_Py_ID(call_soon), args, nargs, kwnames));
    return handle ? 0 : -1;
}

// Hands the callbacks to the loop in the order they were added, the inline one first and then the
// list, and empties both stores. Callers change the state before calling this, so code run by the
// loop's call_soon already sees a completed future.
int future_schedule_callbacks(taskloom_state *st, FutureObject *fut) noexcept {
    // A loop's call_soon may re-initialise the future: keep the loop it completed on.
    ext::Ref loop = ext::Ref::borrow(fut->fut_loop);
    // Without a loop there is nowhere to schedule to, and this counts as success.
    if (!loop)
        return 0;
    // The inline pair is moved into local references before the call, so a re-entrant call cannot
    // find it in the fields and schedule it a second time.
    if (fut->fut_callback0) {
        ext::Ref callback = ext::Ref::steal(std::exchange(fut->fut_callback0, nullptr));
        ext::Ref context = ext::Ref::steal(std::exchange(fut->fut_context0, nullptr));
        if (call_soon(st, loop.get(), callback.get(), reinterpret_cast<PyObject *>(fut),
                      context.get()) < 0) {
            // A failure on the first callback discards the rest too, leaving the future with no
            // callbacks. A failure inside the loop below has the same end, because the detached
            // list goes away with its reference, though callbacks already handed over stay
            // scheduled.
            Py_CLEAR(fut->fut_callbacks);
            return -1;
        }
    }
    if (!fut->fut_callbacks)
        return 0;
    // Detached first: nothing Python code does meanwhile reaches this list.
    ext::Ref list = ext::Ref::steal(std::exchange(fut->fut_callbacks, nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject *entry = PyList_GET_ITEM(list.get(), i);
        if (call_soon(st, loop.get(), PyTuple_GET_ITEM(entry, 0), reinterpret_cast<PyObject *>(fut),
                      PyTuple_GET_ITEM(entry, 1)) < 0)
            return -1;
    }
    return 0;
}

// A pending future stores the pair, and a completed one passes the callback straight to the loop.
// The callback is therefore not called directly from here in either case.
PyObject *future_add_done_callback(taskloom_state *st, FutureObject *fut, PyObject *callback,
                                   PyObject *context) noexcept {
    if (!fut->fut_loop) {
        PyErr_SetString(PyExc_RuntimeError, "uninitialized Future object");
        return nullptr;
    }
    if (fut->state != STATE_PENDING) {
        if (call_soon(st, fut->fut_loop, callback, reinterpret_cast<PyObject *>(fut), context) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    // The inline slot is used only when the list is absent as well, which keeps the callbacks in
    // order. Add A, B and C: A goes inline, B and C into the list. Remove A and add D: the list
    // still exists, so D is appended and the order is B, C, D. Testing the slot alone would put D
    // ahead of B.
    if (!fut->fut_callbacks && !fut->fut_callback0) {
        fut->fut_callback0 = Py_NewRef(callback);
        fut->fut_context0 = Py_NewRef(context);
        Py_RETURN_NONE;
    }
    ext::Ref entry = ext::Ref::steal(PyTuple_Pack(2, callback, context));
    if (!entry)
        return nullptr;
    if (fut->fut_callbacks) {
        if (PyList_Append(fut->fut_callbacks, entry.get()) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    // The list is created on the second callback, so a future with just one needs neither a list
    // nor a tuple. PyList_SET_ITEM takes over the reference that entry releases.
    PyObject *list = PyList_New(1);
    if (!list)
        return nullptr;
    PyList_SET_ITEM(list, 0, entry.release());
    fut->fut_callbacks = list;
    Py_RETURN_NONE;
}

// ---- completion ----------------------------------------------------------------------------

int future_init(FutureObject *fut, PyObject *loop) noexcept {
    // __init__ can run again on a used future, so the old outcome, callbacks and loop are dropped
    // first. With fut_loop null, a failure before the new loop is stored leaves the future
    // uninitialised. The two task flags are not touched here.
    Py_CLEAR(fut->fut_loop);
    Py_CLEAR(fut->fut_callback0);
    Py_CLEAR(fut->fut_context0);
    Py_CLEAR(fut->fut_callbacks);
    Py_CLEAR(fut->fut_result);
    Py_CLEAR(fut->fut_exception);
    Py_CLEAR(fut->fut_exception_tb);
    Py_CLEAR(fut->fut_source_tb);
    Py_CLEAR(fut->fut_cancel_msg);
    Py_CLEAR(fut->fut_cancelled_exc);
    fut->state = STATE_PENDING;
    fut->fut_log_tb = 0;
    fut->fut_blocking = 0;
    auto *st = get_taskloom_state_by_def(reinterpret_cast<PyObject *>(fut));
    if (!st)
        return -1;
    // None selects the loop from get_event_loop. The local reference keeps the loop alive through
    // the get_debug call below, even if that call runs __init__ again and replaces the field.
    ext::Ref owned = loop == Py_None ? ext::Ref::steal(get_event_loop(st)) : ext::Ref::borrow(loop);
    if (!owned)
        return -1;
    // A getter of the loop may re-enter __init__: store only into an empty field.
    Py_XSETREF(fut->fut_loop, owned.clone().release());
    ext::Ref debug = ext::Ref::steal(PyObject_CallMethodNoArgs(owned.get(), &_Py_ID(get_debug)));
    if (!debug)
        return -1;
    int is_debug = PyObject_IsTrue(debug.get());
    if (is_debug < 0)
        return -1;
    // The creation stack is recorded only when the loop's get_debug() is true, and not while the
    // interpreter is finalizing, because extracting it runs Python code.
    if (is_debug && !_Py_IsInterpreterFinalizing(PyInterpreterState_Get())) {
        PyObject *stack = PyObject_CallNoArgs(st->traceback_extract_stack);
        if (!stack)
            return -1;
        // The extraction ran Python code that may have filled this field meanwhile, so a value
        // found there is released rather than overwritten.
        Py_XSETREF(fut->fut_source_tb, stack);
    }
    return 0;
}

PyObject *future_set_result(taskloom_state *st, FutureObject *fut, PyObject *result) noexcept {
    if (future_ensure_alive(fut) < 0)
        return nullptr;
    // A future completes once. A second set_result, or one after a cancellation, raises
    // InvalidStateError and leaves the stored outcome as it was.
    if (fut->state != STATE_PENDING)
        return invalid_state(st, "invalid state");
    // The result goes in before the state changes, and both before the callbacks are scheduled, so
    // code that sees FINISHED also finds the result. If scheduling fails, the error is returned
    // but the future remains finished.
    Py_XSETREF(fut->fut_result, Py_NewRef(result));
    fut->state = STATE_FINISHED;
    if (future_schedule_callbacks(st, fut) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Accepts an exception class or instance. It does not check that the future is initialised, so the
// caller must do so first, as the set_exception method does.
PyObject *future_set_exception(taskloom_state *st, FutureObject *fut, PyObject *exc) noexcept {
    if (fut->state != STATE_PENDING)
        return invalid_state(st, "invalid state");
    ext::Ref value;
    if (PyExceptionClass_Check(exc)) {
        value = ext::Ref::steal(PyObject_CallNoArgs(exc));
        if (!value)
            return nullptr;
        // Calling the class ran Python code, which may have completed this future, so the state
        // has to be tested again before anything is stored.
        if (fut->state != STATE_PENDING)
            return invalid_state(st, "invalid state");
    } else {
        value = ext::Ref::borrow(exc);
    }
    // This catches both a plain object passed in and a class whose call returned something that is
    // not an exception.
    if (!PyExceptionInstance_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "invalid exception object");
        return nullptr;
    }
    // Generators and coroutines use StopIteration to signal a normal return, so one raised out of
    // an await could be mistaken for a result. It is wrapped in a RuntimeError instead:
    // set_exception(StopIteration(5)) stores a RuntimeError whose __cause__ is that StopIteration.
    if (PyErr_GivenExceptionMatches(value.get(), PyExc_StopIteration)) {
        ext::Ref message = ext::Ref::steal(
            PyUnicode_FromString("StopIteration interacts badly with generators and cannot be "
                                 "raised into a Future"));
        if (!message)
            return nullptr;
        ext::Ref wrapped = ext::Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
        if (!wrapped)
            return nullptr;
        // Both setters steal a reference, so each gets its own clone while value still holds the
        // original.
        PyException_SetCause(wrapped.get(), value.clone().release());
        PyException_SetContext(wrapped.get(), value.clone().release());
        value = std::move(wrapped);
    }
    // The traceback is remembered separately because raising the exception later adds frames to
    // the one on the instance. It may be null, when the exception was never raised.
    PyObject *tb = PyException_GetTraceback(value.get());
    Py_XSETREF(fut->fut_exception_tb, tb);
    Py_XSETREF(fut->fut_exception, value.release());
    fut->state = STATE_FINISHED;
    if (future_schedule_callbacks(st, fut) < 0)
        return nullptr;
    // From here on, finalizing the future reports the exception unless the flag is cleared first.
    // When scheduling fails, the function has returned already and the flag stays unset.
    fut->fut_log_tb = 1;
    Py_RETURN_NONE;
}

// Returns a new reference to the error for a cancelled future. A stored error is moved out of the
// field, so it is given out once and later calls build a fresh one.
PyObject *create_cancelled_error(taskloom_state *st, FutureObject *fut) noexcept {
    if (fut->fut_cancelled_exc)
        return std::exchange(fut->fut_cancelled_exc, nullptr);
    // A message of None counts as no message. After cancel("stop") the error is
    // CancelledError("stop"), and after cancel() it is CancelledError() without arguments.
    if (fut->fut_cancel_msg && fut->fut_cancel_msg != Py_None)
        return PyObject_CallOneArg(st->taskloom_CancelledError, fut->fut_cancel_msg);
    return PyObject_CallNoArgs(st->taskloom_CancelledError);
}

// Leaves an exception raised in either case: the cancellation error, or whatever went wrong while
// creating it.
void future_set_cancelled_error(taskloom_state *st, FutureObject *fut) noexcept {
    ext::Ref exc = ext::Ref::steal(create_cancelled_error(st, fut));
    if (exc)
        PyErr_SetObject(st->taskloom_CancelledError, exc.get());
}

// The return value tells three outcomes apart. 0 gives the result in out, 1 gives the stored
// exception instance in out with nothing raised, and -1 means an error is raised and out is null.
// In the first two cases the caller owns the reference. Initialisation is not checked here.
int future_get_result(taskloom_state *st, FutureObject *fut, PyObject **out) noexcept {
    *out = nullptr;
    if (fut->state == STATE_CANCELLED) {
        future_set_cancelled_error(st, fut);
        return -1;
    }
    if (fut->state == STATE_PENDING) {
        invalid_state(st, "Result is not set.");
        return -1;
    }
    // Reading the outcome counts as retrieval, so the finalizer will not report it. The pending
    // and cancelled paths return earlier and leave the flag alone.
    fut->fut_log_tb = 0;
    if (fut->fut_exception) {
        // The instance gets back the traceback it had when it was stored, which drops frames added
        // by raising it in between. The saved copy is then released, so a later retrieval resets
        // the traceback to None.
        PyObject *tb = fut->fut_exception_tb ? fut->fut_exception_tb : Py_None;
        if (PyException_SetTraceback(fut->fut_exception, tb) < 0)
            return -1;
        *out = Py_NewRef(fut->fut_exception);
        Py_CLEAR(fut->fut_exception_tb);
        return 1;
    }
    *out = Py_NewRef(fut->fut_result ? fut->fut_result : Py_None);
    return 0;
}

PyObject *future_cancel(taskloom_state *st, FutureObject *fut, PyObject *msg) noexcept {
    // The flag is cleared even when the future is already done. Calling cancel() on a future that
    // holds an unretrieved exception returns False and also silences its never-retrieved report.
    fut->fut_log_tb = 0;
    if (fut->state != STATE_PENDING)
        Py_RETURN_FALSE;
    fut->state = STATE_CANCELLED;
    // A null message is allowed here and simply empties the field.
    Py_XSETREF(fut->fut_cancel_msg, Py_XNewRef(msg));
    if (future_schedule_callbacks(st, fut) < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

// ---- methods -------------------------------------------------------------------------------

#include "signet/future.h"

/*@signet
class Future(c_prefix="future"):
    @vectorcall
    def __init__(self: FutureObject, *, loop: object = None): ...
@end*/
static int loom_future_init_impl(FutureObject *self, PyObject *loop) noexcept {
    return future_init(self, loop);
}

PyObject *future_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
    return loom_future_init_vectorcall(type, args, nargsf, kwnames);
}

/*@signet
class Future:
    def result(self: FutureObject, /):
        """Return the result this future represents.

        If the future has been cancelled, raises CancelledError.  If the
        future's result isn't yet available, raises InvalidStateError.  If
        the future is done and has an exception set, this exception is raised.
        """
@end*/
PyObject *future_result(taskloom_state *st, FutureObject *fut) noexcept {
    // An uninitialised future raises InvalidStateError here and in exception(), where the other
    // methods raise RuntimeError.
    if (!fut->fut_loop)
        return not_initialized(st->taskloom_InvalidStateError);
    PyObject *out = nullptr;
    int rc = future_get_result(st, fut, &out);
    // future_get_result hands over the exception without raising it, so it is raised here.
    // PyErr_SetObject takes its own reference, and exc releases the one received.
    if (rc == 1) {
        ext::Ref exc = ext::Ref::steal(out);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    return rc < 0 ? nullptr : out;
}

static PyObject *loom_future_result_impl(FutureObject *self) noexcept {
    // No defining class is passed to this method, so the state is looked up through the object's
    // type, and a failed lookup returns null with its error.
    auto *st = get_taskloom_state_by_def(reinterpret_cast<PyObject *>(self));
    return st ? future_result(st, self) : nullptr;
}

/*@signet
class Future:
    def exception(self: FutureObject, cls: defining_class, /):
        """Return the exception that was set on this future.

        The exception (or None if no exception was set) is returned only if
        the future is done.  If the future has been cancelled, raises
        CancelledError.  If the future isn't done yet, raises
        InvalidStateError.
        """
@end*/
static PyObject *loom_future_exception_impl(FutureObject *self, PyTypeObject *cls) noexcept {
    auto *st = get_taskloom_state_by_cls(cls);
    if (!self->fut_loop)
        return not_initialized(st->taskloom_InvalidStateError);
    if (self->state == STATE_CANCELLED) {
        future_set_cancelled_error(st, self);
        return nullptr;
    }
    if (self->state != STATE_FINISHED)
        return invalid_state(st, "Exception is not set.");
    // A future finished with a result returns None, which is how callers tell success from failure
    // without a raise.
    if (!self->fut_exception)
        Py_RETURN_NONE;
    // Returning the exception counts as retrieval for the finalizer. Unlike result(), this leaves
    // the instance's traceback and the saved copy untouched.
    self->fut_log_tb = 0;
    return Py_NewRef(self->fut_exception);
}

/*@signet
class Future:
    def set_result(self: FutureObject, cls: defining_class, result: object, /):
        """Mark the future done and set its result.

        If the future is already done when this method is called, raises
        InvalidStateError.
        """
@end*/
static PyObject *loom_future_set_result_impl(FutureObject *self, PyTypeObject *cls,
                                             PyObject *result) noexcept {
    return future_set_result(get_taskloom_state_by_cls(cls), self, result);
}

/*@signet
class Future:
    def set_exception(self: FutureObject, cls: defining_class, exception: object, /):
        """Mark the future done and set an exception.

        If the future is already done when this method is called, raises
        InvalidStateError.
        """
@end*/
static PyObject *loom_future_set_exception_impl(FutureObject *self, PyTypeObject *cls,
                                                PyObject *exception) noexcept {
    // The check is needed here because future_set_exception has none of its own, while
    // future_set_result does it itself.
    if (future_ensure_alive(self) < 0)
        return nullptr;
    return future_set_exception(get_taskloom_state_by_cls(cls), self, exception);
}

/*@signet
class Future:
    def add_done_callback(self: FutureObject, cls: defining_class, fn: object, /, *,
                          context: object = NULL):
        """Add a callback to be run when the future becomes done.

        The callback is called with a single argument - the future object. If
        the future is already done when this is called, the callback is
        scheduled with call_soon.
        """
@end*/
static PyObject *loom_future_add_done_callback_impl(FutureObject *self, PyTypeObject *cls,
                                                    PyObject *fn, PyObject *context) noexcept {
    auto *st = get_taskloom_state_by_cls(cls);
    if (context)
        return future_add_done_callback(st, self, fn, context);
    // Without an explicit context the current one is copied now, at registration, so the callback
    // sees the context variables as they were when it was added and not as they are when the
    // future completes.
    ext::Ref copied = ext::Ref::steal(PyContext_CopyCurrent());
    if (!copied)
        return nullptr;
    return future_add_done_callback(st, self, fn, copied.get());
}

static int callback_matches(PyObject *entry, PyObject *fn) noexcept {
    ext::Ref held = ext::Ref::borrow(entry); // the comparison may drop the future's list
    // PyObject_RichCompareBool treats identical objects as equal without calling __eq__; other
    // pairs may run Python code, and an error gives -1.
    return PyObject_RichCompareBool(PyTuple_GET_ITEM(held.get(), 0), fn, Py_EQ);
}

/*@signet
class Future:
    def remove_done_callback(self: FutureObject, cls: defining_class, fn: object, /) -> Py_ssize_t:
        """Remove all instances of a callback from the "call when done" list.

        Returns the number of callbacks removed.
        """
@end*/
static Py_ssize_t loom_future_remove_done_callback_impl(FutureObject *self, PyTypeObject *,
                                                        PyObject *fn) noexcept {
    if (future_ensure_alive(self) < 0)
        return -1;
    // Counts removals from the inline slot, to which those from the list are added at the end. -1
    // is kept for errors, and an error part way does not put back an inline callback already
    // removed.
    Py_ssize_t cleared = 0;
    if (self->fut_callback0) {
        // The extra reference keeps the callback alive while __eq__ runs, since that code may
        // empty the slot.
        ext::Ref callback = ext::Ref::borrow(self->fut_callback0);
        int eq = PyObject_RichCompareBool(callback.get(), fn, Py_EQ);
        if (eq < 0)
            return -1;
        if (eq) {
            // The comparison may have completed the future or changed its callbacks.
            if (self->fut_callback0 == callback.get()) {
                Py_CLEAR(self->fut_callback0);
                Py_CLEAR(self->fut_context0);
            }
            cleared = 1;
        }
    }
    if (!self->fut_callbacks)
        return cleared;
    Py_ssize_t len = PyList_GET_SIZE(self->fut_callbacks);
    if (len == 0) {
        Py_CLEAR(self->fut_callbacks);
        return cleared;
    }
    // A single entry needs no copy: the whole list is either dropped or left as it is.
    if (len == 1) {
        int eq = callback_matches(PyList_GET_ITEM(self->fut_callbacks, 0), fn);
        if (eq < 0)
            return -1;
        if (eq) {
            Py_CLEAR(self->fut_callbacks);
            return cleared + 1;
        }
        return cleared;
    }
    // The entries to keep are gathered in a second list, and the future's own list is not changed
    // while the comparisons run. The new list starts with len empty slots, and j counts those
    // filled.
    ext::Ref kept = ext::Ref::steal(PyList_New(len));
    if (!kept)
        return -1;
    Py_ssize_t j = 0;
    // The list and its length are read again for every item: `==` runs Python code.
    for (Py_ssize_t i = 0; self->fut_callbacks && i < PyList_GET_SIZE(self->fut_callbacks); ++i) {
        // The comparison may remove this entry from the list, and it is still needed afterwards if
        // it is to be kept.
        ext::Ref entry = ext::Ref::borrow(PyList_GET_ITEM(self->fut_callbacks, i));
        int eq = callback_matches(entry.get(), fn);
        if (eq < 0)
            return -1;
        if (eq)
            continue;
        // The first len entries kept fill the slots made in advance. More than len are possible
        // when a comparison added callbacks, and those are appended.
        if (j < len) {
            PyList_SET_ITEM(kept.get(), j, entry.release());
        } else if (PyList_Append(kept.get(), entry.get()) < 0) {
            return -1;
        }
        ++j;
    }
    // With nothing kept the list is dropped instead of being left empty. Three entries that all
    // match give 3, or 4 when the inline callback matched too.
    if (j == 0 || !self->fut_callbacks) {
        Py_CLEAR(self->fut_callbacks);
        return len + cleared;
    }
    // Slots from j onwards were never filled and hold null, so the size is cut to j before the
    // list is used as a source.
    if (j < len)
        Py_SET_SIZE(kept.get(), j);
    // Removing A from [A, B, A, C] gives kept = [B, C], j = 2 and n = 4, so the slice is replaced
    // and 2 is returned, plus one if the inline callback matched. When j equals n nothing matched,
    // and the list is left untouched.
    Py_ssize_t n = PyList_GET_SIZE(self->fut_callbacks);
    if (j != n && PyList_SetSlice(self->fut_callbacks, 0, n, kept.get()) < 0)
        return -1;
    return n - j + cleared;
}

/*@signet
class Future:
    def cancel(self: FutureObject, cls: defining_class, /, msg: object = None):
        """Cancel the future and schedule callbacks.

        If the future is already done or cancelled, return False.  Otherwise,
        change the future's state to cancelled, schedule the callbacks and
        return True.
        """
@end*/
static PyObject *loom_future_cancel_impl(FutureObject *self, PyTypeObject *cls,
                                         PyObject *msg) noexcept {
    // future_cancel does not look at the loop, so an uninitialised future has to be refused here.
    if (future_ensure_alive(self) < 0)
        return nullptr;
    return future_cancel(get_taskloom_state_by_cls(cls), self, msg);
}

/*@signet
class Future:
    def cancelled(self: FutureObject, /):
        "Return True if the future was cancelled."
@end*/
static PyObject *loom_future_cancelled_impl(FutureObject *self) noexcept {
    // An uninitialised future answers False here and in done() rather than raising.
    return PyBool_FromLong(self->fut_loop && self->state == STATE_CANCELLED);
}

/*@signet
class Future:
    def done(self: FutureObject, /):
        """Return True if the future is done.

        Done means either that a result / exception are available, or that the
        future was cancelled.
        """
@end*/
static PyObject *loom_future_done_impl(FutureObject *self) noexcept {
    return PyBool_FromLong(self->fut_loop && self->state != STATE_PENDING);
}

/*@signet
class Future:
    def get_loop(self: FutureObject, cls: defining_class, /):
        "Return the event loop the Future is bound to."
@end*/
static PyObject *loom_future_get_loop_impl(FutureObject *self, PyTypeObject *) noexcept {
    if (future_ensure_alive(self) < 0)
        return nullptr;
    return Py_NewRef(self->fut_loop);
}

/*@signet
class Future:
    def _make_cancelled_error(self: FutureObject, /):
        """Create the CancelledError to raise if the Future is cancelled.

        This should only be called once when handling a cancellation since
        it erases the context exception value.
        """
@end*/
static PyObject *loom_future__make_cancelled_error_impl(FutureObject *self) noexcept {
    auto *st = get_taskloom_state_by_def(reinterpret_cast<PyObject *>(self));
    return st ? create_cancelled_error(st, self) : nullptr;
}

// ---- attributes ----------------------------------------------------------------------------

static PyObject *alive_or_null(FutureObject *fut) noexcept {
    // The pointer returned is borrowed and serves as a yes or no test for the getters; null means
    // RuntimeError is already raised.
    return future_ensure_alive(fut) < 0 ? nullptr : reinterpret_cast<PyObject *>(fut);
}

static int refuse_delete(PyObject *value) noexcept {
    // Python calls an attribute's setter with a null value for del, so each setter here has to
    // reject that before using the value.
    if (value)
        return 0;
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return -1;
}

static PyObject *future_get_state(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (!alive_or_null(fut))
        return nullptr;
    // The names are the interpreter's static strings for PENDING, CANCELLED and FINISHED. The last
    // one is returned after the switch, so the function has a return on each path.
    switch (fut->state) {
    case STATE_PENDING:
        return Py_NewRef(&_Py_ID(PENDING));
    case STATE_CANCELLED:
        return Py_NewRef(&_Py_ID(CANCELLED));
    case STATE_FINISHED:
        break;
    }
    return Py_NewRef(&_Py_ID(FINISHED));
}

static PyObject *future_get_blocking(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    return PyBool_FromLong(fut->fut_loop && fut->fut_blocking);
}

static int future_set_blocking(PyObject *self, PyObject *value, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (future_ensure_alive(fut) < 0 || refuse_delete(value) < 0)
        return -1;
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    // PyObject_IsTrue gives 0 or 1 once errors are excluded, which fits the one-bit field;
    // assigning 2 from Python stores 1.
    fut->fut_blocking = truth;
    return 0;
}

static PyObject *future_get_loop_attr(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    return Py_NewRef(fut->fut_loop ? fut->fut_loop : Py_None);
}

static PyObject *future_get_callbacks(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (!alive_or_null(fut))
        return nullptr;
    // None stands for no callbacks, so callers do not get an empty list in that case.
    if (!fut->fut_callback0 && !fut->fut_callbacks)
        Py_RETURN_NONE;
    // A new list is built for each read, with the inline pair first as a (callback, context)
    // tuple. Changing the returned list does not alter the future's own callbacks.
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    if (fut->fut_callback0) {
        ext::Ref entry = ext::Ref::steal(PyTuple_Pack(2, fut->fut_callback0, fut->fut_context0));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0)
            return nullptr;
    }
    for (Py_ssize_t i = 0; fut->fut_callbacks && i < PyList_GET_SIZE(fut->fut_callbacks); ++i)
        if (PyList_Append(list.get(), PyList_GET_ITEM(fut->fut_callbacks, i)) < 0)
            return nullptr;
    return list.release();
}

static PyObject *future_get_result_attr(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (!alive_or_null(fut))
        return nullptr;
    // This reads the field as it is: a pending or failed future gives None, nothing is raised for
    // the outcome, and the never-retrieved flag stays set. The _exception getter works the same
    // way.
    return Py_NewRef(fut->fut_result ? fut->fut_result : Py_None);
}

static PyObject *future_get_exception_attr(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (!alive_or_null(fut))
        return nullptr;
    return Py_NewRef(fut->fut_exception ? fut->fut_exception : Py_None);
}

static PyObject *future_get_log_traceback(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    if (!alive_or_null(fut))
        return nullptr;
    return PyBool_FromLong(fut->fut_log_tb);
}

static int future_set_log_traceback(PyObject *self, PyObject *value, void *) noexcept {
    if (refuse_delete(value) < 0)
        return -1;
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    // Python code may switch the report off but not on, since the flag is meant to follow a stored
    // exception. A true value raises ValueError and changes nothing.
    if (truth) {
        PyErr_SetString(PyExc_ValueError, "_log_traceback can only be set to False");
        return -1;
    }
    as_future(self)->fut_log_tb = 0;
    return 0;
}

static PyObject *future_get_source_traceback(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    return Py_NewRef(fut->fut_loop && fut->fut_source_tb ? fut->fut_source_tb : Py_None);
}

static PyObject *future_get_cancel_message(PyObject *self, void *) noexcept {
    FutureObject *fut = as_future(self);
    return Py_NewRef(fut->fut_cancel_msg ? fut->fut_cancel_msg : Py_None);
}

static int future_set_cancel_message(PyObject *self, PyObject *value, void *) noexcept {
    if (refuse_delete(value) < 0)
        return -1;
    // None is accepted as a value, and create_cancelled_error then treats it as no message.
    Py_XSETREF(as_future(self)->fut_cancel_msg, Py_NewRef(value));
    return 0;
}

// ---- slots ---------------------------------------------------------------------------------

static PyObject *future_repr(PyObject *self) noexcept {
    if (future_ensure_alive(as_future(self)) < 0)
        return nullptr;
    auto *st = get_taskloom_state_by_def(self);
    return st ? PyObject_CallOneArg(st->taskloom_future_repr_func, self) : nullptr;
}

void report_from_finalizer(PyObject *self, int (*fill)(PyObject *self, PyObject *context),
                           const char *message) noexcept {
    FutureObject *fut = as_future(self);
    // A finalizer can run while another exception is on its way up. It is set aside because Python
    // code must not be called with one pending, and it is put back at the end.
    PyObject *saved = PyErr_GetRaisedException();
    // The lambda lets each failing step return early and still reach the restore below. Its
    // references are also released before the saved exception is put back.
    [&] {
        ext::Ref context = ext::Ref::steal(PyDict_New());
        if (!context || !fut->fut_loop)
            return;
        // The format's %s receives the type name without its module, so a Future gives "Future
        // exception was never retrieved".
        ext::Ref text = ext::Ref::steal(PyUnicode_FromFormat(message, _PyType_Name(Py_TYPE(self))));
        if (!text || PyDict_SetItem(context.get(), &_Py_ID(message), text.get()) < 0 ||
            fill(self, context.get()) < 0)
            return;
        if (fut->fut_source_tb &&
            PyDict_SetItem(context.get(), &_Py_ID(source_traceback), fut->fut_source_tb) < 0)
            return;
        // Looking the handler up separately from calling it keeps the two failures apart: a
        // missing attribute is dropped silently, and an error raised by the handler itself is
        // written as unraisable.
        ext::Ref handler =
            ext::Ref::steal(PyObject_GetAttr(fut->fut_loop, &_Py_ID(call_exception_handler)));
        if (!handler)
            return;
        ext::Ref r = ext::Ref::steal(PyObject_CallOneArg(handler.get(), context.get()));
        if (!r)
            PyErr_WriteUnraisable(handler.get());
    }();
    PyErr_Clear(); // a failure before the call is skipped silently
    PyErr_SetRaisedException(saved);
}

static int fill_never_retrieved(PyObject *self, PyObject *context) noexcept {
    PyObject *exc = as_future(self)->fut_exception;
    if (PyDict_SetItem(context, &_Py_ID(exception), exc ? exc : Py_None) < 0)
        return -1;
    // The dict holds a new reference to the object being finalized. If the handler keeps it, the
    // future is resurrected, which future_dealloc_with allows for.
    return PyDict_SetItem(context, &_Py_ID(future), self);
}

void future_finalize(PyObject *self) noexcept {
    FutureObject *fut = as_future(self);
    if (!fut->fut_log_tb)
        return;
    // The flag is cleared before the report, so the same exception is not reported again and the
    // handler already reads _log_traceback as False.
    fut->fut_log_tb = 0;
    report_from_finalizer(self, fill_never_retrieved, "%s exception was never retrieved");
}

int future_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // Instances of heap types own a reference to their type, so the collector has to be shown it
    // along with the fields from refs() and the managed dict.
    if (int rc = ext::visit_type(self, visit, arg))
        return rc;
    if (int rc = ext::visit_refs(as_future(self), visit, arg))
        return rc;
    return PyObject_VisitManagedDict(self, visit, arg);
}

int future_clear(PyObject *self) noexcept {
    // This works on the fields that refs() lists, so a new owned field must be added there for
    // both the traversal and the clearing to cover it.
    ext::clear_refs(as_future(self));
    PyObject_ClearManagedDict(self);
    return 0;
}

void future_dealloc_with(PyObject *self, inquiry clear) noexcept {
    // The finalizer runs first, while the object is still whole and tracked, because the report
    // needs the loop and the exception. A negative result means that something took a new
    // reference, and the object must then be left alone.
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return; // resurrected
    // The type is kept in a local because it is needed after the object's memory is gone.
    PyTypeObject *type = Py_TYPE(self);
    // Untracking comes before the fields are torn down, so a collection started by one of the
    // releases below does not traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    clear(self);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    // The instance's reference to its heap type is dropped last, since tp_free belongs to that
    // type and this may be the last reference to it.
    Py_DECREF(type);
}

void future_dealloc(PyObject *self) noexcept { future_dealloc_with(self, future_clear); }

PyDoc_STRVAR(future_doc, "Future(*, loop=None)\n"
                         "--\n"
                         "\n"
                         "This class is *almost* compatible with concurrent.futures.Future.\n"
                         "\n"
                         "    Differences:\n"
                         "\n"
                         "    - result() and exception() do not take a timeout argument and\n"
                         "      raise an exception when the future isn't done yet.\n"
                         "\n"
                         "    - Callbacks registered with add_done_callback() are always called\n"
                         "      via the event loop's call_soon_threadsafe().\n"
                         "\n"
                         "    - This class is not compatible with the wait() and as_completed()\n"
                         "      methods in the concurrent.futures package.");

// Entries with a null setter are read-only from Python. The blocking flag, the log flag and the
// cancel message can be written, and their setters refuse deletion.
static PyGetSetDef future_getset[] = {
    {"_state", future_get_state, nullptr, nullptr, nullptr},
    {"_taskloom_future_blocking", future_get_blocking, future_set_blocking, nullptr, nullptr},
    {"_loop", future_get_loop_attr, nullptr, nullptr, nullptr},
    {"_callbacks", future_get_callbacks, nullptr, nullptr, nullptr},
    {"_result", future_get_result_attr, nullptr, nullptr, nullptr},
    {"_exception", future_get_exception_attr, nullptr, nullptr, nullptr},
    {"_log_traceback", future_get_log_traceback, future_set_log_traceback, nullptr, nullptr},
    {"_source_traceback", future_get_source_traceback, nullptr, nullptr, nullptr},
    {"_cancel_message", future_get_cancel_message, future_set_cancel_message, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef future_methods[] = {
    loom_future_result_METHODDEF,
    loom_future_exception_METHODDEF,
    loom_future_set_result_METHODDEF,
    loom_future_set_exception_METHODDEF,
    loom_future_add_done_callback_METHODDEF,
    loom_future_remove_done_callback_METHODDEF,
    loom_future_cancel_METHODDEF,
    loom_future_cancelled_METHODDEF,
    loom_future_done_METHODDEF,
    loom_future_get_loop_METHODDEF,
    loom_future__make_cancelled_error_METHODDEF,
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, PyDoc_STR("See PEP 585")},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Iteration and await share one function, so both "yield from fut" and "await fut" work.
// PyType_GenericNew returns zeroed memory, which means a null loop and STATE_PENDING until
// __init__ runs.
static PyType_Slot future_slots[] = {{Py_tp_dealloc, (void *)future_dealloc},
                                     {Py_tp_repr, (void *)future_repr},
                                     {Py_tp_doc, (void *)future_doc},
                                     {Py_tp_traverse, (void *)future_traverse},
                                     {Py_tp_clear, (void *)future_clear},
                                     {Py_tp_iter, (void *)future_new_iter},
                                     {Py_am_await, (void *)future_new_iter},
                                     {Py_tp_methods, future_methods},
                                     {Py_tp_getset, future_getset},
                                     {Py_tp_init, (void *)loom_future_init},
                                     {Py_tp_new, (void *)PyType_GenericNew},
                                     {Py_tp_finalize, (void *)future_finalize},
                                     {0, nullptr}};

// The managed dict and weak reference flags leave their storage to the interpreter, which is why
// they have no field in the record and why traverse, clear and dealloc make explicit calls for
// them. Subclassing is allowed, but attributes of the type itself cannot be reassigned.
PyType_Spec future_spec = {
    .name = "_taskloom.Future",
    .basicsize = sizeof(FutureObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF,
    .slots = future_slots,
};
