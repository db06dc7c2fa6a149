// _conduits: the module, its exec steps, the error translator, and the functions over the
// process-wide channel registry.
#include "_conduits.h"

#include "structseq.h"

/*@signet
module _conduits
prefix chan_
@end*/

// ---- the error translator -----------------------------------------------------------------

PyObject *chan_raise(PyObject *module, int code, int64_t cid) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    auto *st = ext::module_state<conduits_state>(module);
    PyObject *cls = nullptr;
    const char *text = nullptr;
    switch (code) {
    case CHAN_ERR_NOT_FOUND:
        cls = st->ChannelNotFoundError, text = "channel %lld not found";
        break;
    case CHAN_ERR_CLOSED:
        cls = st->ChannelClosedError, text = "channel %lld is closed";
        break;
    case CHAN_ERR_ALREADY_CLOSED:
        cls = st->ChannelClosedError, text = "channel %lld is already closed";
        break;
    case CHAN_ERR_EMPTY:
        cls = st->ChannelEmptyError, text = "channel %lld is empty";
        break;
    case CHAN_ERR_NOT_EMPTY:
        cls = st->ChannelNotEmptyError,
        text = "channel %lld may not be closed if not empty (try force=True)";
        break;
    case CHAN_ERR_MUTEX_INIT:
        cls = st->ChannelError, text = "can't initialize mutex for new channel";
        break;
    case CHAN_ERR_GLOBALS_MUTEX:
        cls = st->ChannelError, text = "can't initialize mutex for channel management";
        break;
    case CHAN_ERR_NO_NEXT_ID:
        cls = st->ChannelError, text = "failed to get a channel ID";
        break;
    case CHAN_ERR_CLOSED_WAITING:
        cls = st->ChannelClosedError, text = "channel %lld has closed";
        break;
    default: // -1 without an exception: an allocation failed
        return PyErr_NoMemory();
    }
    PyErr_Format(cls, text, static_cast<long long>(cid));
    return nullptr;
}

#include "signet/module.h"

static bool chan_check_unbound(int unboundop) noexcept {
    if (ext::check_unbound(unboundop))
        return true;
    PyErr_Format(PyExc_ValueError, "unsupported unboundop %d", unboundop);
    return false;
}

// ---- module functions ---------------------------------------------------------------------

/*@signet
def create(module, unboundop: int):
    """channel_create(unboundop) -> cid

    Create a new cross-interpreter channel and return a unique generated ID.
    """
@end*/
static PyObject *chan_create_impl(PyObject *module, int unboundop) noexcept {
    ext::drain_hand_backs();
    if (!chan_check_unbound(unboundop))
        return nullptr;
    uint64_t generation = 0;
    int64_t cid = chan_channel_create(unboundop, &generation);
    if (cid < 0)
        return chan_raise(module, static_cast<int>(cid), 0);
    // The object takes over the count the channel was made with (or gives it back, which
    // destroys the channel again), so no other thread can destroy it in between.
    auto *st = ext::module_state<conduits_state>(module);
    PyObject *res = nullptr;
    if (int rc = chan_new_channelid(st->ChannelIDType, cid, CHANNEL_BOTH, false, false, &res,
                                    generation))
        return chan_raise(module, rc, cid);
    return res;
}

/*@signet
@fname("channel_destroy")
def destroy(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}")):
    """channel_destroy(cid)

    Close and finalize the channel.  Afterward attempts to use the channel
    will behave as though it never existed.
    """
@end*/
static PyObject *chan_destroy_impl(PyObject *module, ChannelIdArg cid) noexcept {
    ext::drain_hand_backs();
    if (int rc = chan_channel_destroy(cid.cid))
        return chan_raise(module, rc, cid.cid);
    Py_RETURN_NONE;
}

/*@signet
def list_all(module):
    """channel_list_all() -> [cid]

    Return the list of all IDs for active channels.
    """
@end*/
static PyObject *chan_list_all_impl(PyObject *module) noexcept {
    ext::drain_hand_backs();
    ext::Buffer<ChannelIdInfo> channels;
    if (chan_channels_list_all(channels) < 0)
        return nullptr;
    auto *st = ext::module_state<conduits_state>(module);
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (size_t k = 0; k < channels.size(); k++) {
        PyObject *cidobj = nullptr;
        int rc = chan_new_channelid(st->ChannelIDType, channels[k].id, CHANNEL_BOTH, false, false,
                                    &cidobj);
        if (rc == CHAN_ERR_NOT_FOUND)
            continue; // destroyed since the snapshot
        if (rc != 0)
            return chan_raise(module, rc, channels[k].id);
        ext::Ref item = ext::Ref::steal(Py_BuildValue("(Ni)", cidobj, channels[k].unboundop));
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

/*@signet
@fname("channel_list_interpreters")
def list_interpreters(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"),
                      *, send: bool):
    """channel_list_interpreters(cid, *, send) -> [id]

    Return the list of all interpreter IDs associated with an end of the channel.

    The 'send' argument should be a boolean indicating whether to use the send or
    receive end.
    """
@end*/
static PyObject *chan_list_interpreters_impl(PyObject *module, ChannelIdArg cid,
                                             int send) noexcept {
    ext::drain_hand_backs();
    ext::Buffer<int64_t, ext::Allocator::Raw> ids;
    bool complete = ext::with_interpreter_list([&] {
        size_t n = 0;
        for (PyInterpreterState *i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i))
            n++;
        if (!ids.resize(n))
            return false;
        size_t k = 0;
        for (PyInterpreterState *i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i))
            ids[k++] = i->id;
        return true;
    });
    if (!complete)
        return PyErr_NoMemory();
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (size_t k = 0; k < ids.size(); k++) {
        int rc = chan_channel_is_associated(cid.cid, ids[k], send != 0);
        if (rc < 0)
            return chan_raise(module, rc, cid.cid);
        if (rc == 0)
            continue;
        ext::Ref id = ext::Ref::steal(PyLong_FromLongLong(ids[k]));
        if (!id || PyList_Insert(list.get(), 0, id.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// Sends with or without waiting for the receiver; None or nullptr.
static PyObject *chan_send_common(PyObject *module, ChannelIdArg cid, PyObject *obj, int unboundop,
                                  int blocking, PyObject *timeout_obj) noexcept {
    if (!chan_check_unbound(unboundop))
        return nullptr;
    PY_TIMEOUT_T timeout;
    if (PyThread_ParseTimeoutArg(timeout_obj, blocking, &timeout) < 0)
        return nullptr;
    int rc = blocking ? chan_channel_send_wait(cid.cid, obj, unboundop, timeout)
                      : chan_channel_send(cid.cid, obj, unboundop);
    if (rc != 0)
        return chan_raise(module, rc, cid.cid);
    Py_RETURN_NONE;
}

/*@signet
@fname("channel_send")
def send(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"), obj,
         unboundop: int = 3, *, blocking: bool = True, timeout: object = None):
    """channel_send(cid, obj, *, blocking=True, timeout=None)

    Add the object's data to the channel's queue.
    By default this waits for the object to be received.
    """
@end*/
static PyObject *chan_send_impl(PyObject *module, ChannelIdArg cid, PyObject *obj, int unboundop,
                                int blocking, PyObject *timeout) noexcept {
    ext::drain_hand_backs();
    return chan_send_common(module, cid, obj, unboundop, blocking, timeout);
}

/*@signet
@fname("channel_send_buffer")
def send_buffer(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"), obj,
                unboundop: int = 3, *, blocking: bool = True, timeout: object = None):
    """channel_send_buffer(cid, obj, *, blocking=True, timeout=None)

    Add the object's buffer to the channel's queue.
    By default this waits for the object to be received.
    """
@end*/
static PyObject *chan_send_buffer_impl(PyObject *module, ChannelIdArg cid, PyObject *obj,
                                       int unboundop, int blocking, PyObject *timeout) noexcept {
    ext::drain_hand_backs();
    if (!chan_check_unbound(unboundop))
        return nullptr;
    ext::Ref view = ext::Ref::steal(PyMemoryView_FromObject(obj));
    if (!view)
        return nullptr;
    return chan_send_common(module, cid, view.get(), unboundop, blocking, timeout);
}

/*@signet
@fname("channel_recv")
def recv(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"),
         default: object = NULL):
    """channel_recv(cid, [default]) -> (obj, unboundop)

    Return a new object from the data at the front of the channel's queue.

    If there is nothing to receive then raise ChannelEmptyError, unless
    a default value is provided.  In that case return it.
    """
@end*/
static PyObject *chan_recv_impl(PyObject *module, ChannelIdArg cid, PyObject *default_) noexcept {
    ext::drain_hand_backs();
    PyObject *obj = nullptr;
    int unboundop = 0;
    int rc = chan_channel_recv(cid.cid, &obj, &unboundop);
    if (rc == CHAN_ERR_EMPTY && default_)
        return Py_BuildValue("(OO)", default_, Py_None);
    if (rc != 0)
        return chan_raise(module, rc, cid.cid);
    if (!obj)
        return Py_BuildValue("(Oi)", Py_None, unboundop);
    return Py_BuildValue("(NO)", obj, Py_None);
}

/*@signet
@fname("channel_close")
def close(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"), *,
          send: bool = False, recv: bool = False, force: bool = False):
    """channel_close(cid, *, send=None, recv=None, force=False)

    Close the channel for all interpreters.

    If the channel is empty then the keyword args are ignored and both
    ends are immediately closed.  Otherwise, if 'force' is True then
    all queued items are released and both ends are immediately
    closed.

    If the channel is not empty *and* 'force' is False then following
    happens:

     * recv is True (regardless of send):
       - raise ChannelNotEmptyError
     * recv is None and send is None:
       - raise ChannelNotEmptyError
     * send is True and recv is not True:
       - fully close the 'send' end
       - close the 'recv' end to interpreters not already receiving
       - fully close it once empty

    Closing an already closed channel results in a ChannelClosedError.

    Once the channel's ID has no more ref counts in any interpreter
    the channel will be destroyed.
    """
@end*/
static PyObject *chan_close_impl(PyObject *module, ChannelIdArg cid, int send, int recv,
                                 int force) noexcept {
    ext::drain_hand_backs();
    if (int rc = chan_channel_close(cid.cid, send - recv, force != 0))
        return chan_raise(module, rc, cid.cid);
    Py_RETURN_NONE;
}

/*@signet
@fname("channel_release")
def release(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"), *,
            send: bool = False, recv: bool = False, force: bool = False):
    """channel_release(cid, *, send=None, recv=None, force=True)

    Close the channel for the current interpreter.  'send' and 'recv'
    (bool) may be used to indicate the ends to close.  By default both
    ends are closed.  Closing an already closed end is a noop.
    """
@end*/
static PyObject *chan_release_impl(PyObject *module, ChannelIdArg cid, int send, int recv,
                                   int) noexcept {
    ext::drain_hand_backs();
    if (!send && !recv)
        send = recv = 1;
    if (int rc = chan_channel_release(cid.cid, send - recv))
        return chan_raise(module, rc, cid.cid);
    Py_RETURN_NONE;
}

/*@signet
def get_count(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}")):
    """get_count(cid)

    Return the number of items in the channel.
    """
@end*/
static PyObject *chan_get_count_impl(PyObject *module, ChannelIdArg cid) noexcept {
    ext::drain_hand_backs();
    int64_t count = 0;
    if (int rc = chan_channel_get_count(cid.cid, &count))
        return chan_raise(module, rc, cid.cid);
    return PyLong_FromLongLong(count);
}

/*@signet
@fname("_get_info")
def get_info(module, cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}")):
    """get_info(cid)

    Return details about the channel.
    """
@end*/
static PyObject *chan_get_info_impl(PyObject *module, ChannelIdArg cid) noexcept {
    ext::drain_hand_backs();
    ChannelStatus info;
    if (int rc = chan_channel_get_info(cid.cid, &info))
        return chan_raise(module, rc, cid.cid);
    auto *st = ext::module_state<conduits_state>(module);
    ext::Ref res = ext::Ref::steal(PyStructSequence_New(st->ChannelInfoType));
    if (!res)
        return nullptr;
    PyObject *fields[] = {
        PyBool_FromLong(info.closed == 0),
        PyBool_FromLong(info.closed == -1),
        PyBool_FromLong(info.closed == 1),
        PyLong_FromLongLong(info.count),
        PyLong_FromSsize_t(info.nsend_only),
        PyLong_FromSsize_t(info.nsend_only_released),
        PyLong_FromSsize_t(info.nrecv_only),
        PyLong_FromSsize_t(info.nrecv_only_released),
        PyLong_FromSsize_t(info.nboth),
        PyLong_FromSsize_t(info.nboth_released),
        PyLong_FromSsize_t(info.nboth_send_released),
        PyLong_FromSsize_t(info.nboth_recv_released),
        PyBool_FromLong(info.cur_send == 1),
        PyBool_FromLong(info.cur_send == -1),
        PyBool_FromLong(info.cur_recv == 1),
        PyBool_FromLong(info.cur_recv == -1),
    };
    bool ok = true;
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(std::size(fields)); k++) {
        ok = ok && fields[k];
        PyStructSequence_SetItem(res.get(), k, fields[k]); // steals, null allowed
    }
    return ok ? res.release() : nullptr;
}

/*@signet
def get_channel_defaults(module,
                         cid: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}")):
    """get_channel_defaults(cid)

    Return the channel's default values, set when it was created.
    """
@end*/
static PyObject *chan_get_channel_defaults_impl(PyObject *module, ChannelIdArg cid) noexcept {
    ext::drain_hand_backs();
    int unboundop = 0;
    if (int rc = chan_channel_get_defaults(cid.cid, &unboundop))
        return chan_raise(module, rc, cid.cid);
    return PyLong_FromLong(unboundop);
}

/*@signet
@fname("ChannelID.__new__")
def _channel_id(module, id: object(converter="channel_id_converter", type="ChannelIdArg", c_default="{}"), *,
                send: bool(c_default="-1") = False, recv: bool(c_default="-1") = False,
                force: bool = False, _resolve: bool = False): ...
@end*/
static PyObject *chan__channel_id_impl(PyObject *module, ChannelIdArg id, int send, int recv,
                                       int force, int _resolve) noexcept {
    ext::drain_hand_backs();
    if (send == 0 && recv == 0) {
        PyErr_SetString(PyExc_ValueError, "'send' and 'recv' cannot both be False");
        return nullptr;
    }
    int end = id.end;
    if (send == 1)
        end = recv == 1 ? CHANNEL_BOTH : CHANNEL_SEND;
    else if (recv == 1)
        end = CHANNEL_RECV;
    auto *st = ext::module_state<conduits_state>(module);
    PyObject *res = nullptr;
    if (int rc =
            chan_new_channelid(st->ChannelIDType, id.cid, end, force != 0, _resolve != 0, &res))
        return chan_raise(module, rc, id.cid);
    return res;
}

/*@signet
def _register_end_types(module, send, recv): ...
@end*/
static PyObject *chan__register_end_types_impl(PyObject *module, PyObject *send,
                                               PyObject *recv) noexcept {
    ext::drain_hand_backs();
    if (!PyType_Check(send)) {
        PyErr_SetString(PyExc_TypeError, "expected a type for 'send'");
        return nullptr;
    }
    if (!PyType_Check(recv)) {
        PyErr_SetString(PyExc_TypeError, "expected a type for 'recv'");
        return nullptr;
    }
    if (chan_set_channelend_types(module, reinterpret_cast<PyTypeObject *>(send),
                                  reinterpret_cast<PyTypeObject *>(recv)) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- module -------------------------------------------------------------------------------

static int chan_exec_registry(PyObject *m) noexcept {
    auto *st = ext::module_state<conduits_state>(m);
    chan_globals_init();
    st->counted = true;
    return 0;
}

static int chan_exec_exceptions(PyObject *m) noexcept {
    auto *st = ext::module_state<conduits_state>(m);
    st->ChannelError = ext::add_exception(m, "_conduits.ChannelError", PyExc_RuntimeError);
    if (!st->ChannelError)
        return -1;
    struct {
        PyObject **slot;
        const char *name;
    } subclasses[] = {
        {&st->ChannelNotFoundError, "_conduits.ChannelNotFoundError"},
        {&st->ChannelClosedError, "_conduits.ChannelClosedError"},
        {&st->ChannelEmptyError, "_conduits.ChannelEmptyError"},
        {&st->ChannelNotEmptyError, "_conduits.ChannelNotEmptyError"},
    };
    for (auto &sub : subclasses)
        if (!(*sub.slot = ext::add_exception(m, sub.name, st->ChannelError)))
            return -1;
    return 0;
}

static PyStructSequence_Field chan_info_fields[] = {
    {"open", "both ends are open"},
    {"closing", "send is closed, recv is non-empty"},
    {"closed", "both ends are closed"},
    {"count", "queued objects"},
    {"num_interp_send", "interpreters bound to the send end"},
    {"num_interp_send_released", "interpreters bound to the send end and released"},
    {"num_interp_recv", "interpreters bound to the recv end"},
    {"num_interp_recv_released", "interpreters bound to the recv end and released"},
    {"num_interp_both", "interpreters bound to both ends"},
    {"num_interp_both_released", "interpreters bound to both ends and released_from_both"},
    {"num_interp_both_send_released",
     "interpreters bound to both ends and released_from_the send end"},
    {"num_interp_both_recv_released",
     "interpreters bound to both ends and released_from_the recv end"},
    {"send_associated", "current interpreter is bound to the send end"},
    {"send_released", "current interpreter *was* bound to the send end"},
    {"recv_associated", "current interpreter is bound to the recv end"},
    {"recv_released", "current interpreter *was* bound to the recv end"},
    {nullptr, nullptr},
};

static PyStructSequence_Desc chan_info_desc = {
    "_conduits.ChannelInfo",
    "ChannelInfo\n\nA named tuple of a channel's state.",
    chan_info_fields,
    8,
};

static int chan_exec_info_type(PyObject *m) noexcept {
    auto *st = ext::module_state<conduits_state>(m);
    st->ChannelInfoType = PyStructSequence_NewType(&chan_info_desc);
    if (!st->ChannelInfoType)
        return -1;
    return ext::publish_type(m, st->ChannelInfoType);
}

static int chan_exec_channelid_type(PyObject *m) noexcept {
    auto *st = ext::module_state<conduits_state>(m);
    st->str_send = PyUnicode_InternFromString("send");
    st->str_recv = PyUnicode_InternFromString("recv");
    st->str_both = PyUnicode_InternFromString("both");
    if (!st->str_send || !st->str_recv || !st->str_both)
        return -1;
    st->ChannelIDType = ext::add_type(m, &channelid_spec);
    if (!st->ChannelIDType)
        return -1;
    return ext::ensure_xid_class(st->ChannelIDType, chan_channelid_shared);
}

// Items of an interpreter that goes are dropped or emptied by its exit hook; releases parked
// for it run there at the latest.
static int chan_exec_exit_hooks(PyObject *) noexcept {
    if (ext::at_interpreter_exit(ext::ExitStep::ChannelItems, chan_clear_interpreter) < 0)
        return -1;
    return ext::receive_hand_backs();
}

static int chan_clear(PyObject *module) noexcept {
    auto *st = ext::module_state<conduits_state>(module);
    if (st) {
        for (PyTypeObject *cls : {st->send_channel_type, st->recv_channel_type, st->ChannelIDType})
            if (cls)
                ext::clear_xid_class(cls);
    }
    return ext::module_clear<conduits_state>(module);
}

// Clears, then leaves the live-module count; the last instance tears the registry down.
static void chan_free(void *module) noexcept {
    chan_clear(static_cast<PyObject *>(module));
    auto *st = ext::module_state<conduits_state>(static_cast<PyObject *>(module));
    if (st && std::exchange(st->counted, false))
        chan_globals_fini();
}

static PyMethodDef chan_functions[] = {
    chan_create_METHODDEF,
    chan_destroy_METHODDEF,
    chan_list_all_METHODDEF,
    chan_list_interpreters_METHODDEF,
    chan_send_METHODDEF,
    chan_send_buffer_METHODDEF,
    chan_recv_METHODDEF,
    chan_close_METHODDEF,
    chan_release_METHODDEF,
    chan_get_count_METHODDEF,
    chan_get_info_METHODDEF,
    chan_get_channel_defaults_METHODDEF,
    chan__channel_id_METHODDEF,
    chan__register_end_types_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot chan_slots[] = {
    {Py_mod_exec, (void *)chan_exec_registry},
    {Py_mod_exec, (void *)chan_exec_exceptions},
    {Py_mod_exec, (void *)chan_exec_info_type},
    {Py_mod_exec, (void *)chan_exec_channelid_type},
    {Py_mod_exec, (void *)chan_exec_exit_hooks},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef conduits_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_conduits",
    .m_doc = "This module provides primitive operations to manage Python interpreters.\n"
             "The 'interpreters' module provides a more convenient interface.",
    .m_size = sizeof(conduits_state),
    .m_methods = chan_functions,
    .m_slots = chan_slots,
    .m_traverse = ext::module_traverse<conduits_state>,
    .m_clear = chan_clear,
    .m_free = chan_free,
};

PyMODINIT_FUNC PyInit__conduits() { return PyModuleDef_Init(&conduits_module); }
