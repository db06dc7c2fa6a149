// ChannelID: a channel's id as a Python object, optionally bound to one end; each counts as a
// reference to its registry entry.  Also the sharing of ChannelIDs and of the package's
// channel-end objects with other interpreters.
#include "_conduits.h"

// Wraps a channel id and an end in an immutable-typed object whose lifetime holds a count in the
// registry, and carries both across interpreters as a plain payload. chan_new_channelid takes the
// count or adopts one, and the dealloc gives it back under the same generation. For sharing, the
// chan_..._shared functions fill the payload in the sender, and the matching from_xid function
// rebuilds an object in the receiver, using that interpreter's own module state. End classes must
// be registered through chan_set_channelend_types before end objects can be shared; the receiver
// imports the package if its own are not registered yet.
static void chan_channelid_dealloc(PyObject *self) noexcept;

// Any interpreter's ChannelID type (or a subclass): they all share our dealloc.
static bool chan_is_channelid(PyObject *obj) noexcept {
    // A Python subclass gets a tp_dealloc of its own, so the base chain is walked until ours turns
    // up. Comparing type pointers would fail, because each module instance makes its own ChannelID
    // type.
    for (PyTypeObject *t = Py_TYPE(obj); t; t = t->tp_base)
        if (t->tp_dealloc == chan_channelid_dealloc)
            return true;
    return false;
}

// Follows the argument-converter protocol: 1 with *ptr filled, or 0 with an exception set.
int channel_id_converter(PyObject *arg, void *ptr) noexcept {
    auto *out = static_cast<ChannelIdArg *>(ptr);
    // Must come before the index check: a ChannelID also supports __index__, and going that way
    // would lose its end.
    if (chan_is_channelid(arg)) {
        auto *id = reinterpret_cast<ChannelIDObject *>(arg);
        *out = ChannelIdArg{id->cid, id->end};
        return 1;
    }
    if (!PyIndex_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "channel ID must be an int, got %.100s",
                     Py_TYPE(arg)->tp_name);
        return 0;
    }
    ext::Ref index = ext::Ref::steal(PyNumber_Index(arg));
    if (!index)
        return 0;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is both the error marker and a possible value, so a plain -1 passes here and is refused
    // as negative below.
    if (value == -1 && PyErr_Occurred())
        return 0;
    // Too large for 64 bits, such as 2**63, gives OverflowError; anything negative, however large,
    // gives ValueError.
    if (overflow > 0) {
        PyLong_AsLongLong(index.get()); // the interpreter's own OverflowError
        return 0;
    }
    if (overflow < 0 || value < 0) {
        PyErr_Format(PyExc_ValueError, "channel ID must be a non-negative int, got %R", arg);
        return 0;
    }
    *out = ChannelIdArg{value, CHANNEL_BOTH};
    return 1;
}

// Returns 0 with a new reference in *res, or a nonzero registry code, where -1 means an exception
// is set. *res is written only on success, and an adopted count is used up either way.
int chan_new_channelid(PyTypeObject *cls, int64_t cid, int end, bool force, bool resolve,
                       PyObject **res, uint64_t adopt) noexcept {
    auto *self = reinterpret_cast<ChannelIDObject *>(cls->tp_alloc(cls, 0));
    if (!self) {
        // With no object to own it, the adopted count has to be returned here or the channel would
        // keep it for good. An adopt of 0 stands for no count.
        chan_release_id_object(cid, adopt);
        return -1;
    }
    self->cid = cid;
    self->end = end;
    self->resolve = resolve;
    // Set before anything can fail, since the dealloc reads it to decide which count to return.
    self->generation = adopt;
    // An adopted count is not taken again: create makes the channel with one count, and it must
    // stay at one once the object exists.
    int rc = adopt ? 0 : chan_add_id_object(cid, &self->generation);
    // With force, only an unknown id is tolerated; other codes still fail.
    if (rc != 0 && !(force && rc == CHAN_ERR_NOT_FOUND)) {
        Py_DECREF(self);
        return rc;
    }
    *res = reinterpret_cast<PyObject *>(self);
    return 0;
}

// The fields are copied out first because the memory is gone by the time the count is returned. An
// instance of a heap type owns a reference to its type, which is dropped only after tp_free has
// been reached through it.
static void chan_channelid_dealloc(PyObject *self) noexcept {
    auto *id = reinterpret_cast<ChannelIDObject *>(self);
    int64_t cid = id->cid;
    uint64_t generation = id->generation;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
    chan_release_id_object(cid, generation); // may destroy the channel
}

static PyObject *chan_channelid_repr(PyObject *self) noexcept {
    auto *id = reinterpret_cast<ChannelIDObject *>(self);
    const char *name = _PyType_Name(Py_TYPE(self));
    auto cid = static_cast<long long>(id->cid);
    if (id->end == CHANNEL_SEND)
        return PyUnicode_FromFormat("%s(%lld, send=True)", name, cid);
    if (id->end == CHANNEL_RECV)
        return PyUnicode_FromFormat("%s(%lld, recv=True)", name, cid);
    return PyUnicode_FromFormat("%s(%lld)", name, cid);
}

static PyObject *chan_channelid_str(PyObject *self) noexcept {
    return PyUnicode_FromFormat(
        "%lld", static_cast<long long>(reinterpret_cast<ChannelIDObject *>(self)->cid));
}

static PyObject *chan_channelid_int(PyObject *self) noexcept {
    return PyLong_FromLongLong(reinterpret_cast<ChannelIDObject *>(self)->cid);
}

// Hashes as the plain int and leaves the end out, because an id equals the int of the same value
// and equal objects must hash alike.
static Py_hash_t chan_channelid_hash(PyObject *self) noexcept {
    ext::Ref value = ext::Ref::steal(chan_channelid_int(self));
    return value ? PyObject_Hash(value.get()) : -1;
}

// Two ChannelIDs are equal only if both id and end match, while an int is compared with the id
// alone. So the send and recv ends of channel 5 differ from each other, yet both equal 5.
static PyObject *chan_channelid_richcompare(PyObject *self, PyObject *other, int op) noexcept {
    if (op != Py_EQ && op != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    if (!chan_is_channelid(self))
        Py_RETURN_NOTIMPLEMENTED;
    auto *id = reinterpret_cast<ChannelIDObject *>(self);
    bool equal;
    if (chan_is_channelid(other)) {
        auto *o = reinterpret_cast<ChannelIDObject *>(other);
        equal = id->end == o->end && id->cid == o->cid;
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (value == -1 && PyErr_Occurred())
            return nullptr;
        // An int beyond 64 bits sets overflow and is simply unequal; it is not an error.
        equal = !overflow && value >= 0 && value == id->cid;
    } else if (PyNumber_Check(other)) {
        // Other numbers are left to int's own comparison, so channel 5 equals 5.0.
        ext::Ref value = ext::Ref::steal(PyLong_FromLongLong(id->cid));
        if (!value)
            return nullptr;
        return PyObject_RichCompare(value.get(), other, op);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // For != with different ids, (op == Py_EQ) and equal are both false, so the result is True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// `end`, or with a closure a new ChannelID of the same id bound to that end.
static PyObject *chan_channelid_end(PyObject *self, void *closure) noexcept {
    auto *id = reinterpret_cast<ChannelIDObject *>(self);
    auto *st = ext::type_state<conduits_state>(Py_TYPE(self), &conduits_module);
    if (!st)
        return nullptr;
    // The closure carries the end code itself. CHANNEL_BOTH is 0 and so looks like no closure,
    // which is why null can select the name.
    if (!closure) {
        PyObject *name = id->end == CHANNEL_SEND   ? st->str_send
                         : id->end == CHANNEL_RECV ? st->str_recv
                                                   : st->str_both;
        return Py_NewRef(name);
    }
    int end = static_cast<int>(reinterpret_cast<intptr_t>(closure));
    PyObject *res = nullptr;
    // Forced, so an id whose channel is gone can still be bound to an end. Using Py_TYPE(self)
    // keeps a subclass.
    if (int rc = chan_new_channelid(Py_TYPE(self), id->cid, end, true, id->resolve, &res)) {
        PyObject *module = PyType_GetModuleByDef(Py_TYPE(self), &conduits_module);
        return module ? chan_raise(module, rc, id->cid) : nullptr;
    }
    return res;
}

// ---- sharing ------------------------------------------------------------------------------

// The payload of a shared ChannelID: plain values, no object, no count in the registry.
struct ChannelIdXid {
    // Copied by value into the cross-interpreter data. As it holds no count, the channel can be
    // destroyed before the receiver rebuilds the id.
    int64_t cid;
    int end;
    int resolve;
};

// A ChannelID for the payload, never resolved, of this module in the current interpreter
// (imported there if needed, and kept in `module`); nullptr with an exception set.
static PyObject *chan_channelid_from_payload(const ChannelIdXid *x, ext::Ref &module) noexcept {
    module = ext::current_module(&conduits_module, ext::ModuleLookup::Import);
    if (!module)
        return nullptr;
    auto *st = ext::module_state<conduits_state>(module.get());
    PyObject *cidobj = nullptr;
    // Not forced: a channel destroyed in transit raises ChannelNotFoundError in the receiver.
    if (int rc = chan_new_channelid(st->ChannelIDType, x->cid, x->end, false, false, &cidobj))
        return chan_raise(module.get(), rc, x->cid);
    return cidobj;
}

// The package's class for one end, imported on demand (borrowed); nullptr with an exception.
static PyObject *chan_current_end_type(conduits_state *st, int end) noexcept {
    // A lambda rather than a saved pointer, because the import below is expected to fill the slots
    // and they must be read again afterwards.
    auto cls = [&] { return end == CHANNEL_SEND ? st->send_channel_type : st->recv_channel_type; };
    if (!cls()) {
        ext::Ref package = ext::Ref::steal(PyImport_ImportModule("interpreters.channels"));
        if (!package) {
            // Set aside so the second import starts with no exception pending. It is put back if
            // that import fails too, and dropped if it succeeds.
            PyObject *exc = PyErr_GetRaisedException();
            package = ext::Ref::steal(PyImport_ImportModule("test.support.interpreters.channels"));
            if (!package) {
                PyErr_SetRaisedException(exc); // the first failure says more
                return nullptr;
            }
            Py_XDECREF(exc);
        }
        // An import can succeed without the classes having been registered in this module's state.
        if (!cls()) {
            PyErr_SetString(PyExc_RuntimeError,
                            "interpreters.channels did not register its channel-end classes");
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject *>(cls());
}

// Gives a plain ChannelID unless the payload names one end and asks to be resolved. Failing to
// make the end object is not an error: the exception is cleared and the plain ChannelID is
// returned instead.
static PyObject *chan_channelid_from_xid(_PyCrossInterpreterData *data) noexcept {
    auto *x = static_cast<const ChannelIdXid *>(data->data);
    ext::Ref module;
    ext::Ref cidobj = ext::Ref::steal(chan_channelid_from_payload(x, module));
    if (!cidobj || x->end == CHANNEL_BOTH || !x->resolve)
        return cidobj.release();
    PyObject *cls = chan_current_end_type(ext::module_state<conduits_state>(module.get()), x->end);
    PyObject *endobj = cls ? PyObject_CallOneArg(cls, cidobj.get()) : nullptr;
    if (!endobj) {
        PyErr_Clear();
        return cidobj.release();
    }
    return endobj;
}

// The null object argument means the data keeps no reference to obj, so the sender's ChannelID may
// go away while the data is in transit.
int chan_channelid_shared(PyThreadState *tstate, PyObject *obj,
                          _PyCrossInterpreterData *data) noexcept {
    if (_PyCrossInterpreterData_InitWithSize(data, tstate->interp, sizeof(ChannelIdXid), nullptr,
                                             chan_channelid_from_xid) < 0)
        return -1;
    auto *id = reinterpret_cast<ChannelIDObject *>(obj);
    *static_cast<ChannelIdXid *>(data->data) = ChannelIdXid{id->cid, id->end, id->resolve};
    return 0;
}

// An end object arrives as the receiver's own class for the same end and id; the id is
// rebuilt unresolved, so the class always gets a ChannelID.
static PyObject *chan_channelend_from_xid(_PyCrossInterpreterData *data) noexcept {
    auto *x = static_cast<const ChannelIdXid *>(data->data);
    ext::Ref module;
    ext::Ref cidobj = ext::Ref::steal(chan_channelid_from_payload(x, module));
    if (!cidobj)
        return nullptr;
    PyObject *cls = chan_current_end_type(ext::module_state<conduits_state>(module.get()), x->end);
    return cls ? PyObject_CallOneArg(cls, cidobj.get()) : nullptr;
}

// Shares an end object through its _id attribute alone; other attributes do not travel.
static int chan_channelend_shared(PyThreadState *tstate, PyObject *obj,
                                  _PyCrossInterpreterData *data) noexcept {
    ext::Ref idobj = ext::Ref::steal(PyObject_GetAttrString(obj, "_id"));
    if (!idobj)
        return -1;
    if (!chan_is_channelid(idobj.get())) {
        PyErr_Format(PyExc_TypeError, "expected a ChannelID for '_id', got %.100s",
                     Py_TYPE(idobj.get())->tp_name);
        return -1;
    }
    // chan_current_end_type treats every end but CHANNEL_SEND as receive, so an unbound id would
    // arrive as a receive end.
    if (reinterpret_cast<ChannelIDObject *>(idobj.get())->end == CHANNEL_BOTH) {
        PyErr_SetString(PyExc_ValueError, "a channel-end object's '_id' must be bound to one end");
        return -1;
    }
    if (chan_channelid_shared(tstate, idobj.get(), data) < 0)
        return -1;
    // Replaces the function set by chan_channelid_shared, so it has to follow that call. The
    // replacement ignores resolve and reports failure rather than falling back to a plain
    // ChannelID.
    data->new_object = chan_channelend_from_xid;
    return 0;
}

// Takes its own references to both classes. On failure both slots stay null, with the old pair
// already gone, so the state never holds just one of the two.
int chan_set_channelend_types(PyObject *module, PyTypeObject *send, PyTypeObject *recv) noexcept {
    auto *st = ext::module_state<conduits_state>(module);
    for (PyTypeObject **slot : {&st->send_channel_type, &st->recv_channel_type}) {
        // The slot is emptied before the old class is released, so code run by that release cannot
        // find a stale pointer.
        if (PyTypeObject *old = std::exchange(*slot, nullptr)) {
            ext::clear_xid_class(old);
            Py_DECREF(old);
        }
    }
    if (ext::ensure_xid_class(send, chan_channelend_shared) < 0)
        return -1;
    if (ext::ensure_xid_class(recv, chan_channelend_shared) < 0) {
        // Undoes the first registration, so a failed call leaves neither class shareable through
        // it.
        ext::clear_xid_class(send);
        return -1;
    }
    st->send_channel_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(send));
    st->recv_channel_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(recv));
    return 0;
}

// ---- tables -------------------------------------------------------------------------------

static PyGetSetDef channelid_getset[] = {
    {"end", chan_channelid_end, nullptr, "'send', 'recv', or 'both'", nullptr},
    {"send", chan_channelid_end, nullptr, "the 'send' end of the channel",
     (void *)(static_cast<intptr_t>(CHANNEL_SEND))},
    {"recv", chan_channelid_end, nullptr, "the 'recv' end of the channel",
     (void *)(static_cast<intptr_t>(CHANNEL_RECV))},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __int__ and __index__ share one function, which is what lets an id stand in where an int is
// expected.
static PyType_Slot channelid_slots[] = {
    {Py_tp_dealloc, (void *)chan_channelid_dealloc},
    {Py_tp_doc, (void *)"A channel ID identifies a channel and may be used as an int."},
    {Py_tp_repr, (void *)chan_channelid_repr},
    {Py_tp_str, (void *)chan_channelid_str},
    {Py_tp_hash, (void *)chan_channelid_hash},
    {Py_tp_richcompare, (void *)chan_channelid_richcompare},
    {Py_tp_getset, channelid_getset},
    {Py_nb_int, (void *)chan_channelid_int},
    {Py_nb_index, (void *)chan_channelid_int},
    {0, nullptr},
};

// Calling the type from Python is disallowed, so instances come from chan_new_channelid, which
// settles their count. The objects hold plain values only and do not take part in garbage
// collection.
PyType_Spec channelid_spec = {
    .name = "_conduits.ChannelID",
    .basicsize = sizeof(ChannelIDObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = channelid_slots,
};
