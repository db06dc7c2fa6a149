// _ssl's memory buffers (MemoryBIO) and TLS sessions (SSLSession).
#include "../_ssl.h"

#include <climits>

/*@signet
module _ssl
prefix _ssl_
@end*/
#include "signet/misc.h"

// Wraps two OpenSSL objects for Python: a memory BIO that carries TLS bytes between the program
// and a connection, and a saved session that can be inspected and compared. Bytes written to a
// buffer stay in its BIO until read; eof_written records that no more will come, which stops
// writes and turns an empty read from "retry" into end of stream. Each object owns its OpenSSL
// handle and frees it in its dealloc. Sessions also hold a reference to their context, through
// which they find the module state. Failures of BIO calls go through _setSSLError, with the state
// taken from the object's type.
static _sslmodulestate *bio_state(PySSLMemoryBIO *self) noexcept {
    return static_cast<_sslmodulestate *>(PyType_GetModuleState(Py_TYPE(self)));
}

// ---- MemoryBIO ------------------------------------------------------------------------------

/*@signet
class MemoryBIO(c_prefix="MemoryBIO"):
    def __new__(type): ...
@end*/
static PyObject *_ssl_MemoryBIO_new_impl(PyTypeObject *type) noexcept {
    // The BIO is made before the Python object, so an instance never exists without one.
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        PyErr_SetString(PyExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    // An empty read means "no data yet, retry later" until write_eof().
    BIO_set_retry_read(bio);
    // With -1 a connection that finds the buffer empty sees a retryable condition and not a closed
    // stream; write_eof changes the value to 0.
    BIO_set_mem_eof_return(bio, -1);
    auto *self = reinterpret_cast<PySSLMemoryBIO *>(type->tp_alloc(type, 0));
    if (!self) {
        // No object owns the BIO yet, so it has to be freed here; from the assignment below on,
        // memory_bio_dealloc does it.
        BIO_free(bio);
        return nullptr;
    }
    self->bio = bio;
    self->eof_written = 0;
    return reinterpret_cast<PyObject *>(self);
}

/*@signet
class MemoryBIO:
    def read(self: PySSLMemoryBIO, size: int = -1, /):
        """Read up to size bytes from the memory BIO.

If size is not specified, read the entire buffer.
If the return value is an empty bytes instance, this means either
EOF or that no data is available. Use the "eof" property to
distinguish between the two."""
@end*/
static PyObject *_ssl_MemoryBIO_read_impl(PySSLMemoryBIO *self, int size) noexcept {
    // The request is cut to what is there: with 10 bytes pending, size -1 and size 100 both become
    // 10 and size 4 stays 4. More than INT_MAX pending bytes are read in several calls, since
    // BIO_read takes an int.
    size_t pending = BIO_ctrl_pending(self->bio);
    int avail = pending > INT_MAX ? INT_MAX : static_cast<int>(pending);
    if (size < 0 || size > avail) size = avail;
    ext::Ref result = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    // Returning before BIO_read matters for an empty buffer: the BIO would answer -1 there, and
    // that would be reported as an SSL error instead of empty bytes.
    if (!result || size == 0) return result.release();
    int nbytes = BIO_read(self->bio, PyBytes_AS_STRING(result.get()), size);
    if (nbytes < 0) return _setSSLError(bio_state(self), nullptr, 0, __FILE__, __LINE__);
    // The bytes object was allocated for the full request, so a short read has to shrink it, or
    // its uninitialised tail would reach the caller.
    if (nbytes != size) {
        // _PyBytes_Resize may move the object and on failure frees it and nulls the pointer, so
        // the reference is taken out of the Ref first and put back only on success.
        PyObject *raw = result.release();
        if (_PyBytes_Resize(&raw, nbytes) < 0) return nullptr;
        result = ext::Ref::steal(raw);
    }
    return result.release();
}

/*@signet
class MemoryBIO:
    def write(self: PySSLMemoryBIO, b: Py_buffer, /):
        """Writes the bytes b into the memory BIO.

Returns the number of bytes written."""
@end*/
static PyObject *_ssl_MemoryBIO_write_impl(PySSLMemoryBIO *self, Py_buffer *b) noexcept {
    // BIO_write takes an int length: refuse what it could not take whole.
    if (b->len > INT_MAX) {
        // This check comes before the EOF one, so an oversized write raises OverflowError even
        // after write_eof().
        PyErr_Format(PyExc_OverflowError, "string longer than %d bytes", INT_MAX);
        return nullptr;
    }
    _sslmodulestate *state = bio_state(self);
    if (self->eof_written) {
        PyErr_SetString(state->PySSLErrorObject, "cannot write() after write_eof()");
        return nullptr;
    }
    int nbytes = BIO_write(self->bio, b->buf, static_cast<int>(b->len));
    if (nbytes < 0) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
    return PyLong_FromLong(nbytes);
}

/*@signet
class MemoryBIO:
    def write_eof(self: PySSLMemoryBIO, /):
        """Write an EOF marker to the memory BIO.

When all data has been read, the "eof" property will be True."""
@end*/
static PyObject *_ssl_MemoryBIO_write_eof_impl(PySSLMemoryBIO *self) noexcept {
    // Blocks further writes only; bytes already in the buffer can still be read, and eof turns
    // true once they are gone.
    self->eof_written = 1;
    // An empty read is now the end of the stream, not "retry later".
    BIO_clear_retry_flags(self->bio);
    BIO_set_mem_eof_return(self->bio, 0);
    Py_RETURN_NONE;
}

static PyObject *memory_bio_get_pending(PySSLMemoryBIO *self, void *) noexcept {
    return PyLong_FromSize_t(BIO_ctrl_pending(self->bio));
}

// Both conditions are needed: an empty buffer may still be filled, and after write_eof() the
// remaining bytes have yet to be read.
static PyObject *memory_bio_get_eof(PySSLMemoryBIO *self, void *) noexcept {
    size_t pending = BIO_ctrl_pending(self->bio);
    return PyBool_FromLong(pending == 0 && self->eof_written);
}

static int memory_bio_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    return ext::visit_type(op, visit, arg);
}

// The type is read before the object's memory goes and released after it, because an instance of a
// heap type holds a reference to its type. Untracking comes first so that the collector cannot
// visit a half-torn object.
static void memory_bio_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PySSLMemoryBIO *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    BIO_free(std::exchange(self->bio, nullptr));
    type->tp_free(op);
    Py_DECREF(type);
}

// The getters take their concrete object type where the table wants PyObject *. The step through
// void (*)() keeps compilers from warning about the mismatched function type. The session table
// below uses it too.
#define GETTER(f) reinterpret_cast<getter>(reinterpret_cast<void (*)()>(f))

static PyGetSetDef memory_bio_getsetlist[] = {
    {"pending", GETTER(memory_bio_get_pending), nullptr,
     "The number of bytes pending in the memory BIO.", nullptr},
    {"eof", GETTER(memory_bio_get_eof), nullptr, "Whether the memory BIO is at EOF.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// No commas are written between the entries, so the METHODDEF macros have to bring their own.
static PyMethodDef memory_bio_methods[] = {
    _ssl_MemoryBIO_read_METHODDEF
    _ssl_MemoryBIO_write_METHODDEF
    _ssl_MemoryBIO_write_eof_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot memory_bio_slots[] = {
    {Py_tp_methods, (void *)memory_bio_methods},
    {Py_tp_getset, (void *)memory_bio_getsetlist},
    {Py_tp_new, (void *)_ssl_MemoryBIO_new},
    {Py_tp_dealloc, (void *)memory_bio_dealloc},
    {Py_tp_traverse, (void *)memory_bio_traverse},
    {0, nullptr}};

// The collector flag goes together with the traverse slot and the untrack call in the dealloc;
// dropping one means changing the others.
PyType_Spec PySSLMemoryBIO_spec = {
    .name = "_ssl.MemoryBIO",
    .basicsize = sizeof(PySSLMemoryBIO),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = memory_bio_slots};

// ---- SSLSession -----------------------------------------------------------------------------

static PyObject *PySSLSession_get_has_ticket(PySSLSession *self, void *) noexcept {
    return PyBool_FromLong(SSL_SESSION_has_ticket(self->session));
}

// The id's memory belongs to the session, so it is copied into a new bytes object using the length
// the library reports, as an id may contain zero bytes.
static PyObject *PySSLSession_get_session_id(PySSLSession *self, void *) noexcept {
    unsigned int len;
    const unsigned char *id = SSL_SESSION_get_id(self->session, &len);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(id), len);
}

static PyObject *PySSLSession_get_ticket_lifetime_hint(PySSLSession *self, void *) noexcept {
    return PyLong_FromUnsignedLong(SSL_SESSION_get_ticket_lifetime_hint(self->session));
}

static PyObject *PySSLSession_get_time(PySSLSession *self, void *) noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    // From OpenSSL 3.3 on, the _ex call returns a time_t; the older call below is limited to a
    // long, which has 32 bits on some platforms.
    return PyLong_FromLongLong(static_cast<long long>(SSL_SESSION_get_time_ex(self->session)));
#else
    return PyLong_FromLong(SSL_SESSION_get_time(self->session));
#endif
}

static PyObject *PySSLSession_get_timeout(PySSLSession *self, void *) noexcept {
    return PyLong_FromLong(SSL_SESSION_get_timeout(self->session));
}

// Sessions are equal when their ids are. Other types and the ordering operators get
// NotImplemented, so Python can try the other operand. Since the type defines comparison without a
// hash, its instances are not hashable.
static PyObject *PySSLSession_richcompare(PyObject *left, PyObject *right, int op) noexcept {
    // The session type belongs to one module instance, so it is fetched through the left operand's
    // context and not from a global.
    PyTypeObject *sesstype = reinterpret_cast<PySSLSession *>(left)->ctx->state->PySSLSession_Type;
    if (Py_TYPE(left) != sesstype || Py_TYPE(right) != sesstype ||
        (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (left == right) {
        equal = true;
    } else {
        unsigned int left_len, right_len;
        const unsigned char *left_id =
            SSL_SESSION_get_id(reinterpret_cast<PySSLSession *>(left)->session, &left_len);
        const unsigned char *right_id =
            SSL_SESSION_get_id(reinterpret_cast<PySSLSession *>(right)->session, &right_len);
        // The lengths are compared first, so that memcmp does not read past the shorter id.
        equal = left_len == right_len && std::memcmp(left_id, right_id, left_len) == 0;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The context is a Python object that can be part of a reference cycle, so the collector has to
// see this reference.
static int PySSLSession_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<PyObject *>(reinterpret_cast<PySSLSession *>(op)->ctx));
    return ext::visit_type(op, visit, arg);
}

// Drops only the context; the session handle stays until dealloc, so the getters, which use
// nothing but the handle, still work on a cleared object.
static int PySSLSession_clear(PySSLSession *self) noexcept {
    Py_CLEAR(self->ctx);
    return 0;
}

// Shares the context release with the clear slot; Py_CLEAR leaves null behind, so running it again
// after a collection is harmless.
static void PySSLSession_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PySSLSession *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    PySSLSession_clear(self);
    if (SSL_SESSION *session = std::exchange(self->session, nullptr)) SSL_SESSION_free(session);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyGetSetDef PySSLSession_getsetlist[] = {
    {"has_ticket", GETTER(PySSLSession_get_has_ticket), nullptr,
     "Does the session contain a ticket?", nullptr},
    {"id", GETTER(PySSLSession_get_session_id), nullptr, "Session ID.", nullptr},
    {"ticket_lifetime_hint", GETTER(PySSLSession_get_ticket_lifetime_hint), nullptr,
     "Ticket life time hint.", nullptr},
    {"time", GETTER(PySSLSession_get_time), nullptr,
     "Session creation time (seconds since epoch).", nullptr},
    {"timeout", GETTER(PySSLSession_get_timeout), nullptr, "Session timeout (delta in seconds).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot PySSLSession_slots[] = {
    {Py_tp_getset, (void *)PySSLSession_getsetlist},
    {Py_tp_richcompare, (void *)PySSLSession_richcompare},
    {Py_tp_dealloc, (void *)PySSLSession_dealloc},
    {Py_tp_traverse, (void *)PySSLSession_traverse},
    {Py_tp_clear, (void *)PySSLSession_clear},
    {0, nullptr}};

// Instantiation from Python is disabled because an object made that way would have neither a
// session nor a context, and the getters and the comparison dereference them unchecked.
PyType_Spec PySSLSession_spec = {
    .name = "_ssl.SSLSession",
    .basicsize = sizeof(PySSLSession),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = PySSLSession_slots};
