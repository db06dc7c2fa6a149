// _taskloom: FutureIter, the iterator behind `await future`, with its free list.
#include "_taskloom.h"

// Drives one await of a future through the iterator and send protocols. A send on a pending future
// yields the future itself and sets its blocking flag; a send after completion takes the future
// out of the iterator and returns its result or raises. A null future field marks the iterator as
// exhausted, which throw() and close() bring about as well. Dead iterators go onto a per-module
// list linked through that same field, from which new ones are taken first.
static FutureIterObject *as_iter(PyObject *op) noexcept {
    return reinterpret_cast<FutureIterObject *>(op);
}

PyObject *future_new_iter(PyObject *future) noexcept {
    auto *st = get_taskloom_state_by_def(future);
    if (!st || future_ensure_alive(as_future(future)) < 0)
        return nullptr;
    FutureIterObject *it;
    if (st->fi_freelist_len > 0) {
        it = st->fi_freelist;
        // While parked, the future field holds the next list link and owns no reference, so it
        // moves to the head without any count changes.
        st->fi_freelist = reinterpret_cast<FutureIterObject *>(it->future);
        --st->fi_freelist_len;
        it->future = nullptr;
        _Py_NewReference(reinterpret_cast<PyObject *>(it)); // the parked type reference stays
    } else {
        // A parked iterator brings its type along; only a fresh allocation needs the type from the
        // module state.
        if (!st->FutureIterType) {
            PyErr_SetString(PyExc_RuntimeError, "the _taskloom module has been cleared");
            return nullptr;
        }
        it = PyObject_GC_New(FutureIterObject, st->FutureIterType);
        if (!it)
            return nullptr;
    }
    it->future = reinterpret_cast<FutureObject *>(Py_NewRef(future));
    // Tracking comes last, so the collector never traverses an iterator whose future field is not
    // yet set.
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

static PySendResult futureiter_am_send(PyObject *op, PyObject *, PyObject **result) noexcept {
    FutureIterObject *it = as_iter(op);
    *result = nullptr;
    FutureObject *fut = it->future;
    // Exhausted: the error is reported with no exception set, which tp_iternext callers read as
    // plain StopIteration.
    if (!fut)
        return PYGEN_ERROR;
    if (fut->state == STATE_PENDING) {
        // A clear flag means the future has yet to be handed out, so it is yielded. A second send
        // with the future still pending and the flag still set fails; if the flag was cleared in
        // between, the future is yielded again.
        if (!fut->fut_blocking) {
            fut->fut_blocking = 1;
            *result = Py_NewRef(reinterpret_cast<PyObject *>(fut));
            return PYGEN_NEXT;
        }
        PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
        return PYGEN_ERROR;
    }
    // Emptying the field first leaves the iterator exhausted whatever the outcome, while the held
    // reference keeps the future alive until the function returns.
    ext::Ref held =
        ext::Ref::steal(reinterpret_cast<PyObject *>(std::exchange(it->future, nullptr)));
    if (fut->state == STATE_FINISHED && !fut->fut_exception) {
        // The common outcome, without the state look-up that the errors need.
        fut->fut_log_tb = 0;
        *result = Py_NewRef(fut->fut_result ? fut->fut_result : Py_None);
        return PYGEN_RETURN;
    }
    auto *st = get_taskloom_state_by_def(held.get());
    PyObject *value = st ? future_result(st, fut) : nullptr;
    if (!value)
        return PYGEN_ERROR;
    *result = value;
    return PYGEN_RETURN;
}

static PyObject *futureiter_iternext(PyObject *op) noexcept {
    PyObject *value = nullptr;
    switch (futureiter_am_send(op, Py_None, &value)) {
    case PYGEN_RETURN:
        // The helper wraps results that a plain raise would unpack: a result of (1, 2) must arrive
        // whole as StopIteration.value, not as two arguments with value 1.
        _PyGen_SetStopIterationValue(value);
        Py_DECREF(value);
        return nullptr;
    case PYGEN_NEXT:
        return value;
    case PYGEN_ERROR:
        break;
    }
    return nullptr;
}

// As __next__, except that a method may not fail without an exception: an exhausted
// iterator raises StopIteration, as an exhausted generator's send() does.
static PyObject *futureiter_send(PyObject *op, PyObject *) noexcept {
    PyObject *value = futureiter_iternext(op);
    if (!value && !PyErr_Occurred())
        PyErr_SetNone(PyExc_StopIteration);
    return value;
}

// Nothing is resumed here: the arguments are turned into an exception, the future is dropped and
// the exception is raised straight back to the caller.
static PyObject *futureiter_throw(PyObject *op, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (!_PyArg_CheckPositional("throw", nargs, 1, 3))
        return nullptr;
    // The warning can itself become an exception under the warning filters, so it is issued before
    // any references are taken.
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0)
        return nullptr;
    PyObject *value = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
    PyObject *tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback");
        return nullptr;
    }
    // Owned references are needed from here on, because normalizing may replace all three and
    // PyErr_Restore steals them.
    PyObject *type = Py_NewRef(args[0]);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(type)) {
        // Builds the instance from a class and its value: throw(ValueError, "x") ends up raising
        // ValueError("x").
        PyErr_NormalizeException(&type, &value, &tb);
    } else if (PyExceptionInstance_Check(type)) {
        if (value) {
            Py_DECREF(type);
            Py_DECREF(value);
            Py_XDECREF(tb);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        // The reference held in type passes to value, and type then gets its own reference to the
        // class.
        value = type;
        type = Py_NewRef(PyExceptionInstance_Class(value));
        if (!tb)
            tb = PyException_GetTraceback(value);
    } else {
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes deriving BaseException or instances of such "
                        "a class");
        return nullptr;
    }
    // Reached only with valid arguments, so a rejected call leaves the await intact. The future
    // goes before the exception is set, since releasing it may run other code.
    Py_CLEAR(as_iter(op)->future);
    PyErr_Restore(type, value, tb);
    return nullptr;
}

static PyObject *futureiter_close(PyObject *op, PyObject *) noexcept {
    // The future is only released, not cancelled; a later send finds the field null and ends.
    Py_CLEAR(as_iter(op)->future);
    Py_RETURN_NONE;
}

static int futureiter_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(as_iter(op)->future), visit, arg);
}

static int futureiter_clear(PyObject *op) noexcept {
    ext::clear_refs(std::tie(as_iter(op)->future));
    return 0;
}

// Parks the iterator on its module's free list, or frees it.  The type may be cleared
// already, so the module is read straight from the heap type; once the module state is
// cleared nothing is parked any more, since nothing would free it.
static void futureiter_dealloc(PyObject *op) noexcept {
    PyTypeObject *type = Py_TYPE(op);
    // Must precede parking: the collector would otherwise follow the list link as if it were an
    // owned future.
    PyObject_GC_UnTrack(op);
    futureiter_clear(op);
    PyObject *module = reinterpret_cast<PyHeapTypeObject *>(type)->ht_module; // borrowed
    taskloom_state *st = nullptr;
    if (module && PyModule_GetDef(module) == &taskloom_module)
        st = get_taskloom_state(module);
    if (st && !st->cleared && st->fi_freelist_len < FI_FREELIST_MAXLEN) {
        // The early return skips the type's decref, so the parked iterator keeps the reference
        // that its next use relies on.
        ++st->fi_freelist_len;
        as_iter(op)->future = reinterpret_cast<FutureObject *>(st->fi_freelist);
        st->fi_freelist = as_iter(op);
        return;
    }
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

// Each parked iterator holds a reference to its type that nothing else shows the collector:
// without these visits a module with parked iterators could never be collected.
int visit_freelist(taskloom_state *st, visitproc visit, void *arg) noexcept {
    // One visit per parked iterator matches one type reference each: three parked iterators report
    // the type three times.
    for (FutureIterObject *it = st ? st->fi_freelist : nullptr; it;
         it = reinterpret_cast<FutureIterObject *>(it->future))
        if (int rc = visit(reinterpret_cast<PyObject *>(Py_TYPE(it)), arg))
            return rc;
    return 0;
}

void module_free_freelists(taskloom_state *st) noexcept {
    while (FutureIterObject *it = st->fi_freelist) {
        --st->fi_freelist_len;
        st->fi_freelist = reinterpret_cast<FutureIterObject *>(it->future);
        // The type is read before the memory is freed and released last, when the list no longer
        // contains this iterator.
        PyTypeObject *type = Py_TYPE(it);
        PyObject_GC_Del(it);
        Py_DECREF(type);
    }
    st->fi_freelist_len = 0;
}

static PyMethodDef futureiter_methods[] = {
    {"send", futureiter_send, METH_O, nullptr},
    {"throw", _PyCFunction_CAST(futureiter_throw), METH_FASTCALL, nullptr},
    {"close", futureiter_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot futureiter_slots[] = {{Py_tp_dealloc, (void *)futureiter_dealloc},
                                         {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                         {Py_tp_traverse, (void *)futureiter_traverse},
                                         {Py_tp_clear, (void *)futureiter_clear},
                                         {Py_tp_iter, (void *)PyObject_SelfIter},
                                         {Py_tp_iternext, (void *)futureiter_iternext},
                                         {Py_tp_methods, futureiter_methods},
                                         {Py_am_send, (void *)futureiter_am_send},
                                         {0, nullptr}};

// Python code cannot instantiate the type, so it cannot create an iterator without a future.
PyType_Spec futureiter_spec = {
    .name = "_taskloom.FutureIter",
    .basicsize = sizeof(FutureIterObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = futureiter_slots,
};
