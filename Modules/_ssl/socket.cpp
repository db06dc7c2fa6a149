// _ssl's TLS connection (_SSLSocket): creation, I/O over a socket or memory BIOs, queries
// and attributes.
#include "_ssl.h"

#include <algorithm>
#include <climits>
#include <poll.h>

#include "pycore_time.h"

/*@signet
module _ssl
prefix ssl_
@end*/
#include "signet/socket.h"

// The result has three states that callers must tell apart: an empty Ref means the connection runs
// over memory BIOs, None means the socket object has died, and anything else is a strong reference
// that keeps the socket alive for the operation. An error from the weak reference is cleared and
// reported as None too.
static ext::Ref get_socket(SSLSocketObject *self) noexcept {
    if (!self->socket_ref)
        return ext::Ref();
    PyObject *sock = nullptr;
    if (PyWeakref_GetRef(self->socket_ref, &sock) <= 0) {
        PyErr_Clear();
        return ext::Ref::borrow(Py_None);
    }
    return ext::Ref::steal(sock);
}

// A plain cast with no check: the caller must have ruled out None first. An empty Ref gives a null
// pointer, which wait_socket and start_transport accept.
static SocketObject *as_socket(const ext::Ref &sock) noexcept {
    return reinterpret_cast<SocketObject *>(sock.get());
}

// Records the name on self, sends it as SNI unless it is an IP address, and sets it as the
// expected peer identity when the context checks host names. Returns -1 with an exception set on
// failure; ssl_new_connection then drops the half-built connection.
static int configure_hostname(SSLSocketObject *self, const char *server_hostname,
                              Py_ssize_t len) noexcept {
    ssl_state *state = self->ctx->state;
    if (len == 0 || server_hostname[0] == '.') {
        PyErr_SetString(PyExc_ValueError,
                        "server_hostname cannot be an empty string or start with a leading dot.");
        return -1;
    }
    // An address literal gets no SNI; with host-name checks the address is what is expected.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(server_hostname);
    // Failing to parse as an address is the normal case for a DNS name, so the error it queued is
    // removed; left there, it could be taken for the cause of a later failure.
    if (!ip)
        ERR_clear_error();
    // Frees the parsed address on each return path below. ASN1_OCTET_STRING_free accepts null, so
    // the DNS-name case needs no test.
    struct IpGuard {
        ASN1_OCTET_STRING *ip;
        ~IpGuard() { ASN1_OCTET_STRING_free(ip); }
    } guard{ip};

    // Strict ASCII means an internationalised name must arrive already encoded in its ASCII form;
    // any other character raises UnicodeDecodeError here, before the TLS library sees the name.
    PyObject *hostname = PyUnicode_Decode(server_hostname, len, "ascii", "strict");
    if (!hostname)
        return -1;
    Py_XSETREF(self->server_hostname, hostname);

    if (!ip && !SSL_set_tlsext_host_name(self->ssl, server_hostname)) {
        ssl_raise(state, __LINE__);
        return -1;
    }
    if (self->ctx->check_hostname) {
        X509_VERIFY_PARAM *param = SSL_get0_param(self->ssl);
        int ok =
            ip ? X509_VERIFY_PARAM_set1_ip(param, ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip))
               : X509_VERIFY_PARAM_set1_host(param, server_hostname, static_cast<size_t>(len));
        if (!ok) {
            ssl_raise(state, __LINE__);
            return -1;
        }
    }
    return 0;
}

// Declared early because ssl_new_connection reuses the attribute setters, and so their type and
// state checks, for its owner and session arguments.
static int socket_set_owner(PyObject *op, PyObject *value, void *) noexcept;
static int socket_set_session(PyObject *op, PyObject *value, void *) noexcept;

// Builds a connection over a socket when sock is given, otherwise over inbio and outbio, which
// must then both be non-null. A null server_hostname means no name, while an empty one is an
// error. Returns a new reference, or null with an exception set.
PyObject *ssl_new_connection(SSLContextObject *sslctx, SocketObject *sock,
                             ServerOrClient socket_type, const char *server_hostname,
                             Py_ssize_t hostname_len, PyObject *owner, PyObject *session,
                             MemoryBIOObject *inbio, MemoryBIOObject *outbio) noexcept {
    ssl_state *state = sslctx->state;
    // A context made for one role is refused for the other before anything is allocated. Contexts
    // with another protocol value pass both tests and can serve either role.
    if (socket_type == ServerOrClient::SERVER &&
        sslctx->protocol == to_int(ProtocolVersion::TLS_CLIENT))
        return ssl_raise(state, __LINE__,
                         "Cannot create a server socket with a PROTOCOL_TLS_CLIENT "
                         "context");
    if (socket_type == ServerOrClient::CLIENT &&
        sslctx->protocol == to_int(ProtocolVersion::TLS_SERVER))
        return ssl_raise(state, __LINE__,
                         "Cannot create a client socket with a PROTOCOL_TLS_SERVER "
                         "context");

    // PyObject_GC_New leaves the fields uninitialised, so each must hold a valid value before
    // guard takes ownership: from then on a failing return runs socket_release, which reads them.
    auto *self = PyObject_GC_New(SSLSocketObject, state->sslsocket_type);
    if (!self)
        return nullptr;
    self->socket_ref = nullptr;
    self->ssl = nullptr;
    self->ctx = reinterpret_cast<SSLContextObject *>(Py_NewRef(sslctx));
    self->shutdown_seen_zero = 0;
    self->socket_type = to_int(socket_type);
    self->owner = nullptr;
    self->server_hostname = nullptr;
    self->err = {0, 0};
    self->exc = nullptr;
    ext::Ref guard = ext::Ref::steal(reinterpret_cast<PyObject *>(self)); // drops on failure

    // Starts from an empty error queue, so that an error raised below comes from this connection
    // and not from earlier work on the thread.
    ERR_clear_error();
    // SSL_new copies from the context (the ALPN list, cipher lists, parameters) while the
    // context's setters change it with the GIL held: keep the GIL so no copy sees a half-made
    // change.
    SSL *ssl = SSL_new(sslctx->ctx);
    if (!ssl)
        return ssl_raise(state, __LINE__);
    self->ssl = ssl;

    // A server that verifies clients needs a session ID context, or the library refuses to resume
    // their sessions. The size counts the terminating null, so the context is 7 bytes long.
    if (socket_type == ServerOrClient::SERVER) {
        static const unsigned char sid_ctx[] = "Python";
        SSL_set_session_id_context(ssl, sid_ctx, sizeof sid_ctx);
    }
    // Must come before configure_hostname matters at verification time: the flags govern how a
    // certificate name is matched against the expected host.
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), sslctx->hostflags);
    // Stores a borrowed pointer, from which code holding only the SSL can get back to this object.
    // It takes no reference, and socket_release frees the SSL before the object goes away.
    SSL_set_app_data(ssl, self);

    // With a socket the library makes its own BIO around the descriptor and does not close it. The
    // SSL keeps the number only, so the Python socket stays the owner.
    if (sock) {
        SSL_set_fd(ssl, sock->sock_fd);
    } else {
        // The connection and the MemoryBIO objects share the two BIOs.
        BIO_up_ref(inbio->bio);
        BIO_up_ref(outbio->bio);
        // SSL_set_bio takes over one reference to each BIO. The two added just before pay for
        // that, and the MemoryBIO objects keep their own.
        SSL_set_bio(ssl, inbio->bio, outbio->bio);
    }
    // The first flag lets a write be retried from another address, as happens when Python code
    // calls write again with an equal but different bytes object. The second makes the library
    // carry on by itself after a record without application data when the transport is blocking.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);

    // The two roles differ: a server adds a flag to its verify mode, which has meaning only if it
    // already asks for peer certificates, while a client announces that it supports the feature.
    // The null callback leaves the connection's present verify callback in place.
    if (sslctx->post_handshake_auth == 1) {
        if (socket_type == ServerOrClient::SERVER) {
            int mode = SSL_get_verify_mode(ssl);
            if (mode & SSL_VERIFY_PEER)
                SSL_set_verify(ssl, mode | SSL_VERIFY_POST_HANDSHAKE, nullptr);
        } else {
            SSL_set_post_handshake_auth(ssl, 1);
        }
    }
    if (server_hostname && configure_hostname(self, server_hostname, hostname_len) < 0)
        return nullptr;

    // Zero and positive time-outs both need non-blocking BIOs, since a timed wait is done with
    // poll and not inside the library. A negative time-out means a blocking socket and is left
    // alone.
    if (sock && sock->sock_timeout >= 0) {
        BIO_set_nbio(SSL_get_rbio(ssl), 1);
        BIO_set_nbio(SSL_get_wbio(ssl), 1);
    }
    // Only sets the connection's role: nothing to release the GIL for.
    if (socket_type == ServerOrClient::CLIENT)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    // Only a weak reference is kept, so the connection does not keep its socket alive; get_socket
    // turns it into a strong one for the length of an operation.
    if (sock) {
        self->socket_ref = PyWeakref_NewRef(reinterpret_cast<PyObject *>(sock), nullptr);
        if (!self->socket_ref)
            return nullptr;
    }
    if (owner && owner != Py_None &&
        socket_set_owner(reinterpret_cast<PyObject *>(self), owner, nullptr) < 0)
        return nullptr;
    // Has to follow the setting of ctx, ssl and socket_type, all of which the setter reads. It
    // therefore rejects a session on a server connection or one from another context, and the
    // whole creation fails.
    if (session && session != Py_None &&
        socket_set_session(reinterpret_cast<PyObject *>(self), session, nullptr) < 0)
        return nullptr;
    // Tracking comes last, so the collector cannot traverse the object while it is still being set
    // up.
    PyObject_GC_Track(self);
    return guard.release();
}

// ---- TLS connection I/O ---------------------------------------------------------------------

enum class SocketState {
    IS_NONBLOCKING = 0,
    IS_BLOCKING = 1,
    HAS_TIMED_OUT = 2,
    HAS_BEEN_CLOSED = 3,
    TOO_LARGE_FOR_SELECT = 4,
    OPERATION_OK = 5,
};

// Waits for the descriptor within `timeout`.  A wait longer than poll's int milliseconds is
// made of several polls, never a truncated one.
static SocketState wait_socket(SocketObject *s, int writing, PyTime_t timeout) noexcept {
    // Without a socket there is nothing to poll: the caller has to feed or drain the memory BIOs
    // itself, so this counts as non-blocking.
    if (!s || timeout == 0)
        return SocketState::IS_NONBLOCKING;
    // A negative value has two sources. If the socket has a positive time-out, it is what remains
    // after the deadline has passed; otherwise it is the socket's own "block forever". With
    // sock_timeout at 5 s and 6 s gone, timeout is about -1 s and the result is HAS_TIMED_OUT.
    if (timeout < 0)
        return s->sock_timeout > 0 ? SocketState::HAS_TIMED_OUT : SocketState::IS_BLOCKING;
    // A closed socket is caught before poll, which ignores a negative descriptor and would simply
    // sleep until the time-out.
    if (s->sock_fd == -1)
        return SocketState::HAS_BEEN_CLOSED;

    struct pollfd pfd;
    pfd.fd = s->sock_fd;
    pfd.events = writing ? POLLOUT : POLLIN;
    // Rounding up keeps a short wait from becoming none: 0.4 ms turns into 1 ms, where rounding
    // down would make poll return at once and look like a time-out.
    PyTime_t ms = _PyTime_AsMilliseconds(timeout, _PyTime_ROUND_CEILING);
    int rc;
    {
        // Other threads run during the wait. The descriptor was copied into pfd beforehand, so the
        // loop does not read the Python socket object without the GIL.
        ext::GilReleased unlocked;
        for (;;) {
            int wait = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            rc = poll(&pfd, 1, wait);
            // Stops on readiness or an error, or when the slice just waited was the last. For 30
            // days, 2592000000 ms, the first poll waits 2147483647 ms and the second the remaining
            // 444516353 ms.
            if (rc != 0 || ms <= INT_MAX)
                break;
            ms -= wait;
        }
    }
    // A poll error, such as an interruption by a signal, also counts as OPERATION_OK. The caller's
    // next library call then meets the real condition, and its loop checks for signals.
    return rc == 0 ? SocketState::HAS_TIMED_OUT : SocketState::OPERATION_OK;
}

namespace {
// The transport an I/O operation runs over: the socket it holds for the call and its deadline.
struct Transport {
    ext::Ref sock;        // the socket (a reference for the call), or empty in BIO mode
    PyTime_t timeout = 0; // the socket's time-out, 0 without a socket
    PyTime_t deadline = 0;
    bool has_timeout = false;

    SocketObject *socket() const noexcept { return as_socket(sock); }
    // Recomputes what is left of the operation's single deadline, so that repeated waits share one
    // time-out: with 5 s allowed and 2 s used, the next wait gets 3 s. Past the deadline the value
    // turns negative, which wait_socket reads as timed out. Blocking and non-blocking transports
    // keep their fixed value.
    void update() noexcept {
        if (has_timeout)
            timeout = _PyDeadline_Get(deadline);
    }
};
} // namespace

// Follows the socket's blocking mode and starts the deadline of the operation.
static void start_transport(SSLSocketObject *self, Transport &t) noexcept {
    if (SocketObject *s = t.socket()) {
        int nonblocking = s->sock_timeout >= 0;
        BIO_set_nbio(SSL_get_rbio(self->ssl), nonblocking);
        BIO_set_nbio(SSL_get_wbio(self->ssl), nonblocking);
        t.timeout = s->sock_timeout;
    }
    // Only a positive time-out has a deadline. Zero and negative values stay as they are and tell
    // wait_socket not to wait or to block; in BIO mode the value remains 0.
    t.has_timeout = t.timeout > 0;
    if (t.has_timeout)
        t.deadline = _PyDeadline_Init(t.timeout);
}

// Takes the socket for the operation; false with SSLError raised when it is gone.
static bool take_socket(SSLSocketObject *self, Transport &t) noexcept {
    t.sock = get_socket(self);
    // An empty reference passes this test on purpose: it marks BIO mode, which has no socket to
    // lose.
    if (t.sock.get() == Py_None) {
        ssl_raise(self->ctx->state, __LINE__, "Underlying socket connection gone");
        return false;
    }
    return true;
}

// Picks the direction from what the library asked for, not from the operation: a read may need to
// write and a write to read, for instance during a key update. With any other outcome it returns
// OPERATION_OK without waiting, and the caller's wants_io test ends the loop.
static SocketState wait_for(const SslOutcome &err, Transport &t) noexcept {
    if (err.ssl == SSL_ERROR_WANT_READ)
        return wait_socket(t.socket(), 0, t.timeout);
    if (err.ssl == SSL_ERROR_WANT_WRITE)
        return wait_socket(t.socket(), 1, t.timeout);
    return SocketState::OPERATION_OK;
}

// Loop condition of the I/O methods: true while the library call is incomplete only for lack of
// transport data or room, so that the same call must be made again.
static bool wants_io(const SslOutcome &err) noexcept {
    return err.ssl == SSL_ERROR_WANT_READ || err.ssl == SSL_ERROR_WANT_WRITE;
}

// A failing exit after the library call: chain a parked exception onto ours.
static PyObject *io_failed(SSLSocketObject *self) noexcept {
    ssl_chain_parked(self);
    return nullptr;
}

/*@signet
class _SSLSocket(c_prefix="socket"):
    def do_handshake(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_do_handshake_impl(SSLSocketObject *self) noexcept {
    ssl_state *state = self->ctx->state;
    Transport t;
    if (!take_socket(self, t))
        return nullptr;
    start_transport(self, t);
    int ret;
    SslOutcome err;
    do {
        {
            ext::GilReleased unlocked;
            ret = SSL_do_handshake(self->ssl);
            // The outcome is taken straight after the call, on the same thread and before the GIL
            // is regained, because the library's error state is per thread and other work in
            // between could change it.
            err = ssl_outcome(ret < 1, self->ssl, ret);
        }
        self->err = err;
        // Runs pending Python signal handlers between attempts, so an exception from one, such as
        // KeyboardInterrupt, ends the operation instead of being held up by further waiting.
        if (PyErr_CheckSignals())
            return io_failed(self);
        t.update();
        SocketState sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "_ssl:1012: The handshake operation timed out");
            return io_failed(self);
        }
        if (sockstate == SocketState::HAS_BEEN_CLOSED) {
            PyErr_SetString(state->ssl_error, "_ssl:1016: Underlying socket has been closed.");
            return io_failed(self);
        }
        // No waiting allowed: leave the loop with ret still below 1, so that the code after it
        // raises the recorded outcome.
        if (sockstate == SocketState::IS_NONBLOCKING)
            break;
    } while (wants_io(err));
    t.sock.reset();
    // Both 0 and negative results are failures for a handshake; only 1 means that it completed.
    if (ret < 1)
        return ssl_raise(self->ctx->state, __LINE__, nullptr, self);
    // Even a handshake the library calls successful fails here if an exception was parked on self
    // in the meantime.
    if (ssl_chain_parked(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Shared loop behind both forms of read. Writes at most len bytes to mem and sets count; returns
// null with an exception, or a borrowed None that callers must only test and never release. The
// caller keeps mem alive and passes a positive len.
static PyObject *read_into(SSLSocketObject *self, Transport &t, char *mem, Py_ssize_t len,
                           size_t &count) noexcept {
    start_transport(self, t);
    int retval;
    SslOutcome err;
    do {
        {
            ext::GilReleased unlocked;
            retval = SSL_read_ex(self->ssl, mem, static_cast<size_t>(len), &count);
            err = ssl_outcome(retval == 0, self->ssl, retval);
        }
        self->err = err;
        if (PyErr_CheckSignals())
            return io_failed(self);
        t.update();
        SocketState sockstate;
        // This is end of data, not an error: the peer has sent its close_notify and this side has
        // not. The comparison is exact, so once this side has also sent one, the outcome goes on
        // to the error path below.
        if (err.ssl == SSL_ERROR_ZERO_RETURN &&
            SSL_get_shutdown(self->ssl) == SSL_RECEIVED_SHUTDOWN) {
            count = 0; // the peer closed the TLS session cleanly
            return Py_None;
        }
        sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "The read operation timed out");
            return io_failed(self);
        }
        // Nothing could be read without waiting, so retval is still 0 and the want-read or
        // want-write outcome is raised below.
        if (sockstate == SocketState::IS_NONBLOCKING)
            break;
    } while (wants_io(err));
    if (retval == 0) {
        ssl_raise(self->ctx->state, __LINE__, nullptr, self);
        return nullptr;
    }
    if (ssl_chain_parked(self) < 0)
        return nullptr;
    return Py_None; // a borrowed marker of success
}

/*@signet
class _SSLSocket:
    def read(self: SSLSocketObject, *args):
        """read(size, [buffer])
Read up to size bytes from the SSL socket."""
@end*/
static PyObject *ssl_socket_read_impl(SSLSocketObject *self, PyObject *args) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "_ssl._SSLSocket.read requires 1 to 2 arguments");
        return nullptr;
    }
    Py_ssize_t size = PyNumber_AsSsize_t(PyTuple_GET_ITEM(args, 0), PyExc_OverflowError);
    // -1 is also a legal value here, so only a pending exception tells a failed conversion from a
    // real -1.
    if (size == -1 && PyErr_Occurred())
        return nullptr;
    // The view is held until the function returns, which keeps the memory in place while read_into
    // writes to it without the GIL.
    ext::BufferView buffer;
    if (nargs == 2 && buffer.acquire(PyTuple_GET_ITEM(args, 1), PyBUF_WRITABLE) < 0) {
        PyErr_Format(PyExc_TypeError,
                     "read() argument 2 must be read-write bytes-like object, "
                     "not %T",
                     PyTuple_GET_ITEM(args, 1));
        return nullptr;
    }

    Transport t;
    t.sock = get_socket(self);
    // A negative size is an error only without a buffer, since there is then no other length to
    // fall back on.
    if (nargs == 1 && size < 0) {
        PyErr_SetString(PyExc_ValueError, "size should not be negative");
        return nullptr;
    }
    if (t.sock.get() == Py_None) {
        ssl_raise(self->ctx->state, __LINE__, "Underlying socket connection gone");
        return nullptr;
    }
    size_t count = 0;
    if (nargs == 1) {
        ext::Ref dest = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
        if (!dest)
            return nullptr;
        // Returns before any I/O. The empty bytes object is shared across the interpreter and must
        // not be written to.
        if (size == 0)
            return dest.release();
        if (!read_into(self, t, PyBytes_AS_STRING(dest.get()), size, count))
            return nullptr;
        // A read often returns less than was asked for, so the object is cut to the bytes
        // received: for size 1024 and count 300 it shrinks to 300. The reference leaves the guard
        // first because _PyBytes_Resize may move the object, and on failure frees it and nulls
        // raw.
        if (static_cast<Py_ssize_t>(count) != size) {
            PyObject *raw = dest.release();
            if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(count)) < 0)
                return nullptr;
            dest = ext::Ref::steal(raw);
        }
        return dest.release();
    }
    // The buffer's length is both the default and the upper limit. For a 1024-byte buffer, sizes
    // of -1, 0 and 4096 all become 1024, while 100 stays 100.
    if (size <= 0 || size > buffer.size())
        size = buffer.size();
    if (size == 0)
        return PyLong_FromLong(0);
    if (!read_into(self, t, static_cast<char *>(buffer.data()), size, count))
        return nullptr;
    return PyLong_FromSize_t(count);
}

/*@signet
class _SSLSocket:
    def write(self: SSLSocketObject, b: Py_buffer, /):
        """Writes the bytes-like object b into the SSL object.

Returns the number of bytes written."""
@end*/
static PyObject *ssl_socket_write_impl(SSLSocketObject *self, Py_buffer *b) noexcept {
    ssl_state *state = self->ctx->state;
    Transport t;
    if (!take_socket(self, t))
        return nullptr;
    start_transport(self, t);

    // Waits for room before the first attempt. On a non-blocking socket or in BIO mode this
    // returns IS_NONBLOCKING at once, which is not an error here, and the write is tried directly.
    SocketState sockstate = wait_socket(t.socket(), 1, t.timeout);
    if (sockstate == SocketState::HAS_TIMED_OUT) {
        PyErr_SetString(PyExc_TimeoutError, "The write operation timed out");
        return io_failed(self);
    }
    if (sockstate == SocketState::HAS_BEEN_CLOSED) {
        PyErr_SetString(state->ssl_error, "Underlying socket has been closed.");
        return io_failed(self);
    }
    int retval;
    size_t count = 0;
    SslOutcome err;
    do {
        {
            ext::GilReleased unlocked;
            // A retry must offer the same data, and the loop does: b does not change and its
            // buffer stays exported for the call.
            retval = SSL_write_ex(self->ssl, b->buf, static_cast<size_t>(b->len), &count);
            err = ssl_outcome(retval == 0, self->ssl, retval);
        }
        self->err = err;
        if (PyErr_CheckSignals())
            return io_failed(self);
        // The deadline also covers the wait made before the loop, so both waits together stay
        // within one time-out.
        t.update();
        sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "The write operation timed out");
            return io_failed(self);
        }
        if (sockstate == SocketState::HAS_BEEN_CLOSED) {
            PyErr_SetString(state->ssl_error, "Underlying socket has been closed.");
            return io_failed(self);
        }
        // Leaves with retval 0 if the write could not finish, so a want-write or want-read error
        // is raised and the caller must write the same data again.
        if (sockstate == SocketState::IS_NONBLOCKING)
            break;
    } while (wants_io(err));
    t.sock.reset();
    if (retval == 0)
        return ssl_raise(self->ctx->state, __LINE__, nullptr, self);
    if (ssl_chain_parked(self) < 0)
        return nullptr;
    return PyLong_FromSize_t(count);
}

/*@signet
class _SSLSocket:
    def pending(self: SSLSocketObject, /):
        ("Returns the number of already decrypted bytes available for read, pending on the "
         "connection.")
@end*/
static PyObject *ssl_socket_pending_impl(SSLSocketObject *self) noexcept {
    int count;
    SslOutcome err;
    {
        ext::GilReleased unlocked;
        // Looks only at data the library has already processed and does not read from the
        // transport, so 0 does not mean that nothing is waiting on the socket.
        count = SSL_pending(self->ssl);
        err = ssl_outcome(count < 0, self->ssl, count);
    }
    self->err = err;
    if (count < 0)
        return ssl_raise(self->ctx->state, __LINE__, nullptr, self);
    return PyLong_FromLong(count);
}

/*@signet
class _SSLSocket:
    def shutdown(self: SSLSocketObject, /):
        "Does the SSL shutdown handshake with the remote end."
@end*/
static PyObject *ssl_socket_shutdown_impl(SSLSocketObject *self) noexcept {
    Transport t;
    t.sock = get_socket(self);
    // The test for None comes first because the second one treats the reference as a socket
    // object. Unlike the other operations, this one also refuses a closed descriptor up front.
    if (t.sock.get() == Py_None || (t.sock && t.socket()->sock_fd == -1)) {
        ssl_raise(self->ctx->state, __LINE__, "Underlying socket connection gone");
        return nullptr;
    }
    start_transport(self, t);
    int zeros = 0;
    int ret;
    SslOutcome err;
    for (;;) {
        {
            ext::GilReleased unlocked;
            // Once a close_notify is out, read-ahead could swallow what follows the peer's.
            if (self->shutdown_seen_zero)
                SSL_set_read_ahead(self->ssl, 0);
            ret = SSL_shutdown(self->ssl);
            err = ssl_outcome(ret < 0, self->ssl, ret);
        }
        self->err = err;
        if (ret > 0)
            break;
        // Zero means our close_notify is out but the peer's has not arrived. The first zero leads
        // to a second call that looks for it; a second zero ends the loop and counts as success. A
        // usual run on a timed socket is 0, then -1 with want-read, a poll, then 1.
        if (ret == 0) {
            if (++zeros > 1)
                break;
            // Kept on the object and not in a local, so a later shutdown call, say after a
            // want-read error on a non-blocking socket, turns read-ahead off from its first step.
            self->shutdown_seen_zero = 1;
            continue;
        }
        t.update();
        SocketState sockstate;
        if (err.ssl == SSL_ERROR_WANT_READ)
            sockstate = wait_socket(t.socket(), 0, t.timeout);
        else if (err.ssl == SSL_ERROR_WANT_WRITE)
            sockstate = wait_socket(t.socket(), 1, t.timeout);
        else
            break;
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, err.ssl == SSL_ERROR_WANT_READ
                                                    ? "The read operation timed out"
                                                    : "The write operation timed out");
            return io_failed(self);
        }
        // Without a successful wait, leave with ret still negative, so that the library's own
        // condition is raised below.
        if (sockstate != SocketState::OPERATION_OK)
            break;
    }
    if (ret < 0) {
        t.sock.reset();
        return ssl_raise(self->ctx->state, __LINE__, nullptr, self);
    }
    if (ssl_chain_parked(self) < 0)
        return nullptr;
    if (!t.sock)
        Py_RETURN_NONE;
    // Hands the strong reference taken for this operation to the caller.
    return t.sock.release();
}

// ---- TLS connection queries -----------------------------------------------------------------

static PyObject *cipher_to_tuple(const SSL_CIPHER *cipher) noexcept {
    const char *cipher_name = SSL_CIPHER_get_name(cipher);
    const char *cipher_protocol = SSL_CIPHER_get_version(cipher);
    int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    return Py_BuildValue("(zzi)", cipher_name, cipher_protocol, bits);
}

/*@signet
class _SSLSocket:
    def getpeercert(self: SSLSocketObject, der: bool = False, /):
        """Returns the certificate for the peer.

If no certificate was provided, returns None.  If a certificate was
provided, but not validated, returns an empty dictionary.  Otherwise
returns a dict containing information about the peer certificate.

If the optional argument is True, returns a DER-encoded copy of the
peer certificate, or None if no certificate was provided.  This will
return the certificate even if it wasn't validated."""
@end*/
static PyObject *ssl_socket_getpeercert_impl(SSLSocketObject *self, int der) noexcept {
    if (!SSL_is_init_finished(self->ssl)) {
        PyErr_SetString(PyExc_ValueError, "handshake not done yet");
        return nullptr;
    }
    X509 *peer_cert = SSL_get1_peer_certificate(self->ssl);
    // None is returned for a missing certificate in both forms, before der is looked at.
    if (!peer_cert)
        Py_RETURN_NONE;
    // SSL_get1_peer_certificate gives a reference of its own, which the guard releases on each
    // path below.
    struct CertFree {
        X509 *c;
        ~CertFree() { X509_free(c); }
    } guard{peer_cert};
    // Comes before the verification test, so the DER form is available for an unverified peer too.
    if (der)
        return ssl_certificate_der(self->ctx->state, peer_cert);
    // The mode is read from the connection's current context. Without SSL_VERIFY_PEER the result
    // is an empty dict, so a caller cannot mistake unchecked names for verified ones.
    int verification = SSL_CTX_get_verify_mode(SSL_get_SSL_CTX(self->ssl));
    if ((verification & SSL_VERIFY_PEER) == 0)
        return PyDict_New();
    return ssl_decode_certificate(self->ctx->state, peer_cert);
}

/*@signet
class _SSLSocket:
    def get_channel_binding(self: SSLSocketObject, cb_type: str = 'tls-unique'):
        """Get channel binding data for current connection.

Raise ValueError if the requested `cb_type` is not supported.  Return bytes
of the data or None if the data is not available (e.g. before the handshake).
Only 'tls-unique' channel binding data from RFC 5929 is supported."""
@end*/
static PyObject *ssl_socket_get_channel_binding_impl(SSLSocketObject *self,
                                                     const char *cb_type) noexcept {
    if (std::strcmp(cb_type, "tls-unique") != 0) {
        PyErr_Format(PyExc_ValueError, "'%s' channel binding type not implemented", cb_type);
        return nullptr;
    }
    // tls-unique is the first Finished message of the latest handshake.
    char buf[128];
    size_t len;
    bool client = self->socket_type == to_int(ServerOrClient::CLIENT);
    if (SSL_session_reused(self->ssl) ^ !client)
        len = SSL_get_finished(self->ssl, buf, sizeof buf);
    else
        len = SSL_get_peer_finished(self->ssl, buf, sizeof buf);
    // A length of 0 means that the Finished message does not exist yet.
    if (len == 0)
        Py_RETURN_NONE;
    // The library returns the message's full length even if it copied less, so the length is
    // capped at the 128 bytes of buf.
    return PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(std::min(len, sizeof buf)));
}

/*@signet
class _SSLSocket:
    def cipher(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_cipher_impl(SSLSocketObject *self) noexcept {
    if (!self->ssl)
        Py_RETURN_NONE;
    const SSL_CIPHER *current = SSL_get_current_cipher(self->ssl);
    // No cipher has been agreed before the handshake gets that far.
    if (!current)
        Py_RETURN_NONE;
    return cipher_to_tuple(current);
}

/*@signet
class _SSLSocket:
    def shared_ciphers(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_shared_ciphers_impl(SSLSocketObject *self) noexcept {
    STACK_OF(SSL_CIPHER) *server_ciphers = SSL_get_ciphers(self->ssl);
    if (!server_ciphers)
        Py_RETURN_NONE;
    STACK_OF(SSL_CIPHER) *client_ciphers = SSL_get_client_ciphers(self->ssl);
    // The client's list exists only on a server that has received a ClientHello, so a client
    // connection gets None.
    if (!client_ciphers)
        Py_RETURN_NONE;
    ext::Ref res = ext::Ref::steal(PyList_New(0));
    if (!res)
        return nullptr;
    // Walks the server's list and keeps what the client offered too, so the result is in the
    // server's order: server A, B, C and client C, A gives A, C.
    for (int i = 0; i < sk_SSL_CIPHER_num(server_ciphers); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(server_ciphers, i);
        if (sk_SSL_CIPHER_find(client_ciphers, cipher) < 0)
            continue;
        ext::Ref tup = ext::Ref::steal(cipher_to_tuple(cipher));
        if (!tup || PyList_Append(res.get(), tup.get()) < 0)
            return nullptr;
    }
    return res.release();
}

/*@signet
class _SSLSocket:
    def version(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_version_impl(SSLSocketObject *self) noexcept {
    // Before the handshake is complete the version is not settled, so None is returned instead of
    // a provisional value.
    if (!self->ssl || !SSL_is_init_finished(self->ssl))
        Py_RETURN_NONE;
    const char *version = SSL_get_version(self->ssl);
    if (std::strcmp(version, "unknown") == 0)
        Py_RETURN_NONE;
    return PyUnicode_FromString(version);
}

/*@signet
class _SSLSocket:
    def selected_alpn_protocol(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_selected_alpn_protocol_impl(SSLSocketObject *self) noexcept {
    const unsigned char *out = nullptr;
    unsigned int outlen = 0;
    // The library sets out to a pointer into the connection, not null-terminated, so outlen is
    // needed for decoding. It stays null when no protocol was agreed.
    SSL_get0_alpn_selected(self->ssl, &out, &outlen);
    if (!out)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(out), outlen, "strict");
}

/*@signet
class _SSLSocket:
    def compression(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_compression_impl(SSLSocketObject *self) noexcept {
#ifdef OPENSSL_NO_COMP
    (void)self;
    Py_RETURN_NONE;
#else
    if (!self->ssl)
        Py_RETURN_NONE;
    const COMP_METHOD *comp_method = SSL_get_current_compression(self->ssl);
    // A method of type NID_undef stands for no compression and is reported like a missing one.
    if (!comp_method || COMP_get_type(comp_method) == NID_undef)
        Py_RETURN_NONE;
    const char *short_name = OBJ_nid2sn(COMP_get_type(comp_method));
    if (!short_name)
        Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefault(short_name);
#endif
}

/*@signet
class _SSLSocket:
    def verify_client_post_handshake(self: SSLSocketObject, /):
        "Initiate TLS 1.3 post-handshake authentication"
@end*/
static PyObject *ssl_socket_verify_client_post_handshake_impl(SSLSocketObject *self) noexcept {
    // Only starts the exchange by making a certificate request; the client's answer is handled
    // during later I/O on the connection.
    if (!SSL_verify_client_post_handshake(self->ssl))
        return ssl_raise(self->ctx->state, __LINE__);
    Py_RETURN_NONE;
}

/*@signet
class _SSLSocket:
    def get_verified_chain(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_get_verified_chain_impl(SSLSocketObject *self) noexcept {
    // The chain belongs to the connection and must not be freed here. It is null when no verified
    // chain has been built.
    STACK_OF(X509) *chain = SSL_get0_verified_chain(self->ssl);
    if (!chain)
        Py_RETURN_NONE;
    return ssl_certificate_list(self->ctx->state, chain, 1);
}

/*@signet
class _SSLSocket:
    def get_unverified_chain(self: SSLSocketObject, /): ...
@end*/
static PyObject *ssl_socket_get_unverified_chain_impl(SSLSocketObject *self) noexcept {
    ssl_state *state = self->ctx->state;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(self->ssl);
    if (!chain)
        Py_RETURN_NONE;
    ext::Ref retval = ext::Ref::steal(ssl_certificate_list(state, chain, 1));
    if (!retval)
        return nullptr;
    // A server's stored chain leaves out the client's own certificate: put it first.
    if (self->socket_type == to_int(ServerOrClient::SERVER)) {
        X509 *peer = SSL_get1_peer_certificate(self->ssl);
        ext::Ref peerobj;
        if (!peer) {
            peerobj = ext::Ref::borrow(Py_None);
        } else {
            // The certificate object takes over the reference held in peer, which is why X509_free
            // is called only when its creation fails.
            peerobj = ext::Ref::steal(ssl_certificate_new(state, peer, 0));
            if (!peerobj) {
                X509_free(peer);
                return nullptr;
            }
        }
        if (PyList_Insert(retval.get(), 0, peerobj.get()) < 0)
            return nullptr;
    }
    return retval.release();
}

// ---- TLS connection attributes --------------------------------------------------------------

static bool refuse_attribute_delete(PyObject *value) noexcept {
    if (value)
        return false;
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return true;
}

static PyObject *socket_get_context(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    return Py_NewRef(reinterpret_cast<PyObject *>(self->ctx));
}

static int socket_set_context(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    if (refuse_attribute_delete(value))
        return -1;
    if (!PyObject_TypeCheck(value, self->ctx->state->context_type)) {
        PyErr_SetString(PyExc_TypeError, "The value must be a SSLContext");
        return -1;
    }
    // The connection may be part-way through a handshake, so the Python reference, the library's
    // context and the message callback are switched together. ssl_apply_msg_callback runs last
    // because it takes self, whose ctx must by then be the new one.
    Py_SETREF(self->ctx, reinterpret_cast<SSLContextObject *>(Py_NewRef(value)));
    SSL_set_SSL_CTX(self->ssl, self->ctx->ctx);
    ssl_apply_msg_callback(self);
    return 0;
}

static PyObject *socket_get_server_side(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    return PyBool_FromLong(self->socket_type == to_int(ServerOrClient::SERVER));
}

static PyObject *socket_get_server_hostname(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    return Py_NewRef(self->server_hostname ? self->server_hostname : Py_None);
}

static PyObject *socket_get_owner(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    if (!self->owner)
        Py_RETURN_NONE;
    PyObject *owner = nullptr;
    // A result of 0, with owner left null, means that the owner has died; this reads as None, just
    // as if none had been set.
    if (PyWeakref_GetRef(self->owner, &owner) < 0)
        return nullptr;
    return owner ? owner : Py_NewRef(Py_None);
}

static int socket_set_owner(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    if (refuse_attribute_delete(value))
        return -1;
    // Held weakly, since the owner normally holds this object and a strong reference would form a
    // cycle. If value cannot be weakly referenced, the old owner is dropped as well and the
    // exception stays set.
    Py_XSETREF(self->owner, PyWeakref_NewRef(value, nullptr));
    return self->owner ? 0 : -1;
}

static PyObject *socket_get_session(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    // Takes a reference of its own, so the session can outlive this connection. It must be freed
    // if the wrapper cannot be allocated, and belongs to the wrapper otherwise.
    SSL_SESSION *session = SSL_get1_session(self->ssl);
    if (!session)
        Py_RETURN_NONE;
    auto *pysess = PyObject_GC_New(SSLSessionObject, self->ctx->state->session_type);
    if (!pysess) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    pysess->session = session;
    // The session remembers its context, so that socket_set_session can later refuse it on a
    // connection of another one.
    pysess->ctx = reinterpret_cast<SSLContextObject *>(Py_NewRef(self->ctx));
    PyObject_GC_Track(pysess);
    return reinterpret_cast<PyObject *>(pysess);
}

static int socket_set_session(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    if (refuse_attribute_delete(value))
        return -1;
    ssl_state *state = self->ctx->state;
    if (Py_TYPE(value) != state->session_type) {
        PyErr_SetString(PyExc_TypeError, "Value is not a SSLSession.");
        return -1;
    }
    auto *pysess = reinterpret_cast<SSLSessionObject *>(value);
    // Compares the library's contexts, not the Python objects around them.
    if (self->ctx->ctx != pysess->ctx->ctx) {
        PyErr_SetString(PyExc_ValueError, "Session refers to a different SSLContext.");
        return -1;
    }
    if (self->socket_type != to_int(ServerOrClient::CLIENT)) {
        PyErr_SetString(PyExc_ValueError, "Cannot set session for server-side SSLSocket.");
        return -1;
    }
    // Resumption is offered in the ClientHello, so a session set after the handshake would have no
    // effect.
    if (SSL_is_init_finished(self->ssl)) {
        PyErr_SetString(PyExc_ValueError, "Cannot set session after handshake.");
        return -1;
    }
    // The library takes its own reference, so the Python session object may go away afterwards.
    if (!SSL_set_session(self->ssl, pysess->session)) {
        ssl_raise(state, __LINE__);
        return -1;
    }
    return 0;
}

static PyObject *socket_get_session_reused(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLSocketObject *>(op);
    return PyBool_FromLong(SSL_session_reused(self->ssl));
}

// Only the parked exception is traversed: the context and the weakly held socket and owner
// are dropped by clear but never part of a cycle the collector breaks here.
static int socket_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc =
            ext::visit_refs(std::tie(reinterpret_cast<SSLSocketObject *>(op)->exc), visit, arg))
        return rc;
    return ext::visit_type(op, visit, arg);
}

static int socket_clear(SSLSocketObject *self) noexcept {
    ext::clear_refs(
        std::tie(self->socket_ref, self->ctx, self->owner, self->server_hostname, self->exc));
    return 0;
}

// The connection first, while its context is still held, then the references (dealloc).
static void socket_release(SSLSocketObject *self) noexcept {
    // The pointer is taken out of the object before the free, so code reached during SSL_free
    // finds null and not a connection being torn down.
    if (SSL *ssl = std::exchange(self->ssl, nullptr)) {
        // No close_notify goes out from a dropped connection.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_get_shutdown(ssl));
        SSL_free(ssl);
    }
    socket_clear(self);
}

static PyGetSetDef socket_getset[] = {
    {"context", socket_get_context, socket_set_context,
     "This changes the context associated with the SSLSocket.\n\n"
     "This is typically used from within a callback function set by the sni_callback\n"
     "on the SSLContext to change the certificate information associated with the\n"
     "SSLSocket before the cryptographic exchange handshake messages.",
     nullptr},
    {"server_side", socket_get_server_side, nullptr, "Whether this is a server-side socket.",
     nullptr},
    {"server_hostname", socket_get_server_hostname, nullptr,
     "The currently set server hostname (for SNI).", nullptr},
    {"owner", socket_get_owner, socket_set_owner,
     "The Python-level owner of this object.\n\nPassed as \"self\" in servername callback.",
     nullptr},
    {"session", socket_get_session, socket_set_session, "The underlying SSLSession object.",
     nullptr},
    {"session_reused", socket_get_session_reused, nullptr,
     "Was the client session reused during handshake?", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef socket_methods[] = {
    ssl_socket_do_handshake_METHODDEF,
    ssl_socket_write_METHODDEF,
    ssl_socket_read_METHODDEF,
    ssl_socket_pending_METHODDEF,
    ssl_socket_getpeercert_METHODDEF,
    ssl_socket_get_channel_binding_METHODDEF,
    ssl_socket_cipher_METHODDEF,
    ssl_socket_shared_ciphers_METHODDEF,
    ssl_socket_version_METHODDEF,
    ssl_socket_selected_alpn_protocol_METHODDEF,
    ssl_socket_compression_METHODDEF,
    ssl_socket_shutdown_METHODDEF,
    ssl_socket_verify_client_post_handshake_METHODDEF,
    ssl_socket_get_unverified_chain_METHODDEF,
    ssl_socket_get_verified_chain_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot socket_slots[] = {{Py_tp_methods, (void *)socket_methods},
                                     {Py_tp_getset, (void *)socket_getset},
                                     {Py_tp_dealloc, (void *)ext::gc_dealloc<socket_release>},
                                     {Py_tp_traverse, (void *)socket_traverse},
                                     {Py_tp_clear, (void *)socket_clear},
                                     {0, nullptr}};

// Instances come from ssl_new_connection alone, since Python code cannot instantiate the type; the
// methods can therefore rely on ctx and ssl being set.
PyType_Spec socket_spec = {.name = "_ssl._SSLSocket",
                           .basicsize = sizeof(SSLSocketObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           .slots = socket_slots};
