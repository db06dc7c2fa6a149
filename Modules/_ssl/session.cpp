// _ssl's TLS session (SSLSession): a resumable session taken from a connection.
#include "_ssl.h"

// The getters here read self->session afresh on each access and cache nothing, so they rely on
// that pointer staying set until session_release runs at deallocation.
static PyObject *session_get_has_ticket(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSessionObject *>(op);
    return PyBool_FromLong(SSL_SESSION_has_ticket(self->session));
}

static PyObject *session_get_session_id(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSessionObject *>(op);
    unsigned int len;
    // The library sets len and returns a pointer into the session's own storage, so the bytes are
    // copied at once and nothing is freed here. A length of 0 gives an empty bytes object.
    const unsigned char *id = SSL_SESSION_get_id(self->session, &len);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(id), len);
}

static PyObject *session_get_ticket_lifetime_hint(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSessionObject *>(op);
    return PyLong_FromUnsignedLong(SSL_SESSION_get_ticket_lifetime_hint(self->session));
}

static PyObject *session_get_time(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSessionObject *>(op);
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    // The wider time goes out as long long, so a date past 2038 survives even where long has 32
    // bits.
    return PyLong_FromLongLong(static_cast<long long>(SSL_SESSION_get_time_ex(self->session)));
#else
    return PyLong_FromLong(SSL_SESSION_get_time(self->session));
#endif
}

static PyObject *session_get_timeout(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSessionObject *>(op);
    return PyLong_FromLong(SSL_SESSION_get_timeout(self->session));
}

// Two sessions are equal when their IDs match in length and bytes; timeout, ticket and context
// play no part. Ordering operators and operands of another type get NotImplemented, which lets
// Python try the other operand.
static PyObject *session_richcompare(PyObject *left, PyObject *right, int op) noexcept {
    PyTypeObject *sesstype = reinterpret_cast<SSLSessionObject *>(left)->ctx->state->session_type;
    if (Py_TYPE(left) != sesstype || Py_TYPE(right) != sesstype || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (left == right) {
        equal = true;
    } else {
        unsigned int left_len, right_len;
        const unsigned char *left_id =
            SSL_SESSION_get_id(reinterpret_cast<SSLSessionObject *>(left)->session, &left_len);
        const unsigned char *right_id =
            SSL_SESSION_get_id(reinterpret_cast<SSLSessionObject *>(right)->session, &right_len);
        // Comparing the lengths first keeps memcmp inside both IDs: 32 bytes against 0 is unequal
        // without reading either.
        equal = left_len == right_len && std::memcmp(left_id, right_id, left_len) == 0;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

static int session_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    // A non-zero result from visit has to go back to the collector at once. The type is visited as
    // well because an instance of a heap type holds a reference to it.
    if (int rc = ext::visit_refs(reinterpret_cast<SSLSessionObject *>(op), visit, arg))
        return rc;
    return ext::visit_type(op, visit, arg);
}

// Drops Python references only. The SSL_SESSION is left for session_release, which calls this
// first.
static int session_clear(SSLSessionObject *self) noexcept {
    ext::clear_refs(self);
    return 0;
}

static void session_release(SSLSessionObject *self) noexcept {
    session_clear(self);
    // The field is nulled before the free, so no dangling pointer stays in the object.
    if (SSL_SESSION *session = std::exchange(self->session, nullptr))
        SSL_SESSION_free(session);
}

static PyGetSetDef session_getset[] = {
    {"has_ticket", session_get_has_ticket, nullptr, "Does the session contain a ticket?", nullptr},
    {"id", session_get_session_id, nullptr, "Session ID.", nullptr},
    {"ticket_lifetime_hint", session_get_ticket_lifetime_hint, nullptr, "Ticket life time hint.",
     nullptr},
    {"time", session_get_time, nullptr, "Session creation time (seconds since epoch).", nullptr},
    {"timeout", session_get_timeout, nullptr, "Session timeout (delta in seconds).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot session_slots[] = {{Py_tp_getset, (void *)session_getset},
                                      {Py_tp_richcompare, (void *)session_richcompare},
                                      {Py_tp_dealloc, (void *)ext::gc_dealloc<session_release>},
                                      {Py_tp_traverse, (void *)session_traverse},
                                      {Py_tp_clear, (void *)session_clear},
                                      {0, nullptr}};

// Python code cannot instantiate this type; socket_get_session builds the objects and fills both
// fields before the collector sees them.
PyType_Spec session_spec = {.name = "_ssl.SSLSession",
                            .basicsize = sizeof(SSLSessionObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            .slots = session_slots};
