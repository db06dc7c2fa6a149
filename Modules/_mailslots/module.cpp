// _mailslots: the module, its exec steps, the error translator, and the functions over the
// process-wide queue registry.  Queue ids are plain ints here; the queue objects are the
// interpreters package's, registered for sharing by the package itself.
#include "_mailslots.h"

/*@signet
module _mailslots
prefix mslot_
@end*/

// The package registers its classes when it is imported.
static int mslot_ensure_package(mailslots_state *st) noexcept {
    if (st->queue_type && st->queue_empty && st->queue_full)
        return 0;
    ext::Ref package = ext::Ref::steal(PyImport_ImportModule("interpreters.queues"));
    if (!package)
        return -1;
    if (!st->queue_type || !st->queue_empty || !st->queue_full) {
        PyErr_SetString(PyExc_RuntimeError, "interpreters.queues did not register its classes");
        return -1;
    }
    return 0;
}

// ---- the error translator -----------------------------------------------------------------

// Raises the exception for a registry code; nullptr.  An exception already set stays.
static PyObject *mslot_raise(PyObject *module, int code, int64_t qid) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    auto *st = ext::module_state<mailslots_state>(module);
    PyObject *cls = nullptr;
    const char *text = nullptr;
    switch (code) {
    case MSLOT_ERR_NO_REGISTRY_LOCK:
    case MSLOT_ERR_NO_MEMORY:
        return PyErr_NoMemory();
    case MSLOT_ERR_NO_IDS:
        cls = st->queue_error, text = "ran out of queue IDs";
        break;
    case MSLOT_ERR_NOT_FOUND:
        cls = st->queue_not_found_error, text = "queue %lld not found";
        break;
    case MSLOT_ERR_EMPTY:
    case MSLOT_ERR_FULL:
        if (mslot_ensure_package(st) < 0)
            return nullptr;
        cls = code == MSLOT_ERR_EMPTY ? st->queue_empty : st->queue_full;
        text = code == MSLOT_ERR_EMPTY ? "queue %lld is empty" : "queue %lld is full";
        break;
    case MSLOT_ERR_NEVER_BOUND:
        cls = st->queue_error, text = "queue %lld never bound";
        break;
    default:
        PyErr_Format(PyExc_ValueError, "unsupported error code %d", code);
        return nullptr;
    }
    ext::Ref message = ext::Ref::steal(PyUnicode_FromFormat(text, static_cast<long long>(qid)));
    if (!message)
        return nullptr;
    ext::Ref exc = ext::Ref::steal(PyObject_CallOneArg(cls, message.get()));
    if (exc)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

// ---- queue ids ----------------------------------------------------------------------------

// A queue-id argument: a non-negative int that fits 64 bits.
static int mslot_qidarg_converter(PyObject *arg, void *ptr) noexcept {
    if (!PyIndex_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "queue ID must be an int, got %.100s", Py_TYPE(arg)->tp_name);
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (value == -1 && PyErr_Occurred())
        return 0;
    if (overflow > 0) {
        PyErr_Format(PyExc_OverflowError, "max queue ID is %lld, got %R",
                     static_cast<long long>(INT64_MAX), arg);
        return 0;
    }
    if (overflow < 0 || value < 0) {
        PyErr_Format(PyExc_ValueError, "queue ID must be a non-negative int, got %R", arg);
        return 0;
    }
    *static_cast<int64_t *>(ptr) = value;
    return 1;
}

// ---- sharing queue objects ----------------------------------------------------------------

// Runs in the receiving interpreter: the package's queue object for the id.
static PyObject *mslot_queueobj_from_xid(_PyCrossInterpreterData *data) noexcept {
    int64_t qid = *static_cast<int64_t *>(data->data);
    ext::Ref id = ext::Ref::steal(PyLong_FromLongLong(qid));
    if (!id)
        return nullptr;
    ext::Ref module = ext::current_module(&mailslots_module);
    if (!module)
        return nullptr;
    auto *st = ext::module_state<mailslots_state>(module.get());
    if (mslot_ensure_package(st) < 0)
        return nullptr;
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(st->queue_type), id.get());
}

// Runs in the sending interpreter: the record binds the queue for as long as it exists.
static int mslot_queueobj_shared(PyThreadState *tstate, PyObject *queueobj,
                                 _PyCrossInterpreterData *data) noexcept {
    ext::Ref idobj = ext::Ref::steal(PyObject_GetAttrString(queueobj, "_id"));
    if (!idobj)
        return -1;
    int64_t qid;
    if (!mslot_qidarg_converter(idobj.get(), &qid))
        return -1;
    int code = 0;
    int64_t *payload = mslot_queueid_xid_new(qid, &code);
    if (!payload) {
        if (ext::Ref module = ext::current_module(&mailslots_module))
            mslot_raise(module.get(), code, qid);
        return -1;
    }
    _PyCrossInterpreterData_Init(data, tstate->interp, payload, nullptr, mslot_queueobj_from_xid);
    data->free = mslot_queueid_xid_free;
    return 0;
}

#include "signet/module.h"

// ---- module functions ---------------------------------------------------------------------

/*@signet
def create(module, maxsize: Py_ssize_t, fmt: int, unboundop: int):
    """create(maxsize, fmt, unboundop) -> qid

    Create a new cross-interpreter queue and return its unique generated ID.
    It is a new reference as though bind() had been called on the queue.

    The caller is responsible for calling destroy() for the new queue
    before the runtime is finalized.
    """
@end*/
static PyObject *mslot_create_impl(PyObject *module, Py_ssize_t maxsize, int fmt,
                                   int unboundop) noexcept {
    ext::drain_hand_backs();
    if (!ext::check_unbound(unboundop)) {
        PyErr_Format(PyExc_ValueError, "unsupported unboundop %d", unboundop);
        return nullptr;
    }
    int64_t qid = mslot_queue_create(maxsize, fmt, unboundop);
    if (qid < 0)
        return mslot_raise(module, static_cast<int>(qid), 0);
    PyObject *id = PyLong_FromLongLong(qid);
    if (!id) {
        PyObject *exc = PyErr_GetRaisedException();
        mslot_queue_destroy(qid);
        PyErr_SetRaisedException(exc);
    }
    return id;
}

/*@signet
def destroy(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """destroy(qid)

    Clear and destroy the queue.  Afterward attempts to use the queue
    will behave as though it never existed.
    """
@end*/
static PyObject *mslot_destroy_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    if (int rc = mslot_queue_destroy(qid))
        return mslot_raise(module, rc, qid);
    Py_RETURN_NONE;
}

/*@signet
def list_all(module):
    """list_all() -> [(qid, fmt)]

    Return the list of IDs for all queues.
    Each corresponding default format is also included.
    """
@end*/
static PyObject *mslot_list_all_impl(PyObject *) noexcept {
    ext::drain_hand_backs();
    ext::Buffer<QueueInfo> queues;
    if (mslot_queues_list_all(queues) < 0)
        return nullptr;
    ext::Ref list = ext::Ref::steal(PyList_New(static_cast<Py_ssize_t>(queues.size())));
    if (!list)
        return nullptr;
    for (size_t k = 0; k < queues.size(); k++) {
        PyObject *item = Py_BuildValue("(Lii)", static_cast<long long>(queues[k].id), queues[k].fmt,
                                       queues[k].unboundop);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
}

/*@signet
def put(module, qid: object(converter="mslot_qidarg_converter", type="int64_t"), obj, fmt: int,
        unboundop: int):
    """put(qid, obj, fmt)

    Add the object's data to the queue.
    """
@end*/
static PyObject *mslot_put_impl(PyObject *module, int64_t qid, PyObject *obj, int fmt,
                                int unboundop) noexcept {
    ext::drain_hand_backs();
    if (!ext::check_unbound(unboundop)) {
        PyErr_Format(PyExc_ValueError, "unsupported unboundop %d", unboundop);
        return nullptr;
    }
    if (int rc = mslot_queue_put(qid, obj, fmt, unboundop))
        return mslot_raise(module, rc, qid);
    Py_RETURN_NONE;
}

/*@signet
def get(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """get(qid) -> (obj, fmt)

    Return a new object from the data at the front of the queue.
    The object's format is also returned.

    If there is nothing to receive then raise QueueEmpty.
    """
@end*/
static PyObject *mslot_get_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    PyObject *obj = nullptr;
    int fmt = 0, unboundop = 0;
    if (int rc = mslot_queue_get(qid, &obj, &fmt, &unboundop))
        return mslot_raise(module, rc, qid);
    if (!obj)
        return Py_BuildValue("(Oii)", Py_None, fmt, unboundop);
    return Py_BuildValue("(NiO)", obj, fmt, Py_None);
}

/*@signet
def bind(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """bind(qid)

    Take a reference to the identified queue.
    The queue is not destroyed until there are no references left.
    """
@end*/
static PyObject *mslot_bind_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    if (int rc = mslot_queues_incref(qid))
        return mslot_raise(module, rc, qid);
    Py_RETURN_NONE;
}

/*@signet
def release(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """release(qid)

    Release a reference to the queue.
    The queue is destroyed once there are no references left.
    """
@end*/
static PyObject *mslot_release_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    if (int rc = mslot_queues_decref(qid))
        return mslot_raise(module, rc, qid);
    Py_RETURN_NONE;
}

/*@signet
def get_maxsize(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """get_maxsize(qid)

    Return the maximum number of items in the queue.
    """
@end*/
static PyObject *mslot_get_maxsize_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    Py_ssize_t maxsize = 0;
    if (int rc = mslot_queue_get_maxsize(qid, &maxsize))
        return mslot_raise(module, rc, qid);
    return PyLong_FromSsize_t(maxsize);
}

/*@signet
def get_queue_defaults(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """get_queue_defaults(qid)

    Return the queue's default values, set when it was created.
    """
@end*/
static PyObject *mslot_get_queue_defaults_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    int fmt = 0, unboundop = 0;
    if (int rc = mslot_queue_get_defaults(qid, &fmt, &unboundop))
        return mslot_raise(module, rc, qid);
    return Py_BuildValue("(ii)", fmt, unboundop);
}

/*@signet
def is_full(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """is_full(qid)

    Return true if the queue has a maxsize and has reached it.
    """
@end*/
static PyObject *mslot_is_full_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    bool full = false;
    if (int rc = mslot_queue_is_full(qid, &full))
        return mslot_raise(module, rc, qid);
    return PyBool_FromLong(full);
}

/*@signet
def get_count(module, qid: object(converter="mslot_qidarg_converter", type="int64_t")):
    """get_count(qid)

    Return the number of items in the queue.
    """
@end*/
static PyObject *mslot_get_count_impl(PyObject *module, int64_t qid) noexcept {
    ext::drain_hand_backs();
    Py_ssize_t count = 0;
    if (int rc = mslot_queue_get_count(qid, &count))
        return mslot_raise(module, rc, qid);
    return PyLong_FromSsize_t(count);
}

/*@signet
def _register_heap_types(module, queuetype, emptyerror, fullerror): ...
@end*/
static PyObject *mslot__register_heap_types_impl(PyObject *module, PyObject *queuetype,
                                                 PyObject *emptyerror,
                                                 PyObject *fullerror) noexcept {
    ext::drain_hand_backs();
    if (!PyType_Check(queuetype)) {
        PyErr_SetString(PyExc_TypeError, "expected a type for 'queuetype'");
        return nullptr;
    }
    if (!PyExceptionClass_Check(emptyerror)) {
        PyErr_SetString(PyExc_TypeError, "expected an exception type for 'emptyerror'");
        return nullptr;
    }
    if (!PyExceptionClass_Check(fullerror)) {
        PyErr_SetString(PyExc_TypeError, "expected an exception type for 'fullerror'");
        return nullptr;
    }
    auto *st = ext::module_state<mailslots_state>(module);
    auto *cls = reinterpret_cast<PyTypeObject *>(queuetype);
    if (PyTypeObject *old = std::exchange(st->queue_type, nullptr)) {
        ext::clear_xid_class(old);
        Py_DECREF(old);
    }
    if (ext::ensure_xid_class(cls, mslot_queueobj_shared) < 0)
        return nullptr;
    st->queue_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(queuetype));
    Py_XSETREF(st->queue_empty, Py_NewRef(emptyerror));
    Py_XSETREF(st->queue_full, Py_NewRef(fullerror));
    Py_RETURN_NONE;
}

// ---- module -------------------------------------------------------------------------------

static int mslot_exec_registry(PyObject *m) noexcept {
    auto *st = ext::module_state<mailslots_state>(m);
    mslot_globals_init();
    st->counted = true;
    return 0;
}

static int mslot_exec_exceptions(PyObject *m) noexcept {
    auto *st = ext::module_state<mailslots_state>(m);
    st->queue_error = ext::add_exception(m, "_mailslots.QueueError", PyExc_RuntimeError,
                                         "Indicates that a queue-related error happened.");
    if (!st->queue_error)
        return -1;
    st->queue_not_found_error =
        ext::add_exception(m, "_mailslots.QueueNotFoundError", st->queue_error);
    return st->queue_not_found_error ? 0 : -1;
}

// Items of an interpreter that goes are dropped or emptied by its exit hook.
static int mslot_exec_exit_hook(PyObject *) noexcept {
    return ext::at_interpreter_exit(ext::ExitStep::QueueItems, mslot_clear_interpreter) < 0 ? -1
                                                                                            : 0;
}

static int mslot_exec_hand_backs(PyObject *) noexcept { return ext::receive_hand_backs(); }

static int mslot_clear(PyObject *module) noexcept {
    auto *st = ext::module_state<mailslots_state>(module);
    if (st && st->queue_type)
        ext::clear_xid_class(st->queue_type);
    return ext::module_clear<mailslots_state>(module);
}

// Clears, then leaves the live-module count; the last instance tears the registry down.
static void mslot_free(void *module) noexcept {
    mslot_clear(static_cast<PyObject *>(module));
    auto *st = ext::module_state<mailslots_state>(static_cast<PyObject *>(module));
    if (st && std::exchange(st->counted, false))
        mslot_globals_fini();
}

static PyMethodDef mslot_functions[] = {
    mslot_create_METHODDEF,
    mslot_destroy_METHODDEF,
    mslot_list_all_METHODDEF,
    mslot_put_METHODDEF,
    mslot_get_METHODDEF,
    mslot_bind_METHODDEF,
    mslot_release_METHODDEF,
    mslot_get_maxsize_METHODDEF,
    mslot_get_queue_defaults_METHODDEF,
    mslot_is_full_METHODDEF,
    mslot_get_count_METHODDEF,
    mslot__register_heap_types_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot mslot_slots[] = {
    {Py_mod_exec, (void *)mslot_exec_registry},
    {Py_mod_exec, (void *)mslot_exec_exceptions},
    {Py_mod_exec, (void *)mslot_exec_exit_hook},
    {Py_mod_exec, (void *)mslot_exec_hand_backs},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef mailslots_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_mailslots",
    .m_doc = "This module provides primitive operations to manage Python interpreters.\n"
             "The 'interpreters' module provides a more convenient interface.",
    .m_size = sizeof(mailslots_state),
    .m_methods = mslot_functions,
    .m_slots = mslot_slots,
    .m_traverse = ext::module_traverse<mailslots_state>,
    .m_clear = mslot_clear,
    .m_free = mslot_free,
};

PyMODINIT_FUNC PyInit__mailslots() { return PyModuleDef_Init(&mailslots_module); }
