// _ssl's debugging callbacks: the message trace and the TLS key log.
#include "_ssl.h"

#include <cerrno>
#include <cstdio>

// Parks the pending exception on the connection for the running operation to raise; a later
// one replaces an earlier one.
static void park_exception(SSLSocketObject *ssl) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    Py_XSETREF(ssl->exc, exc);
}

// The library's trace callback; runs on the operation's thread with the GIL released.
extern "C" void ssl_msg_cb(int write_p, int version, int content_type, const void *buf, size_t len,
                           SSL *ssl, void *) noexcept {
    ext::GilAcquired gil;
    SSLSocketObject *sslsock = ssl_connection_of(ssl);
    if (!sslsock || !sslsock->ctx || !sslsock->ctx->msg_cb)
        return;
    // A connection whose weakly held owner or socket is gone gets no call.
    ext::Ref conn = ext::Ref::steal(ssl_connection_object(sslsock));
    if (!conn)
        return;

    // Bytes of the message are read only where the length covers them.
    const auto *cbuf = static_cast<const unsigned char *>(buf);
    int msg_type = -1;
    switch (content_type) {
    case SSL3_RT_CHANGE_CIPHER_SPEC:
        msg_type = SSL3_MT_CHANGE_CIPHER_SPEC;
        break;
    case SSL3_RT_ALERT:
        if (len >= 2)
            msg_type = cbuf[1];
        break;
    case SSL3_RT_HANDSHAKE:
        if (len >= 1)
            msg_type = cbuf[0];
        break;
#ifdef SSL3_RT_HEADER
    case SSL3_RT_HEADER:
        if (len >= 1)
            msg_type = cbuf[0];
        if (len >= 3)
            version = cbuf[1] << 8 | cbuf[2];
        break;
#endif
#ifdef SSL3_RT_INNER_CONTENT_TYPE
    case SSL3_RT_INNER_CONTENT_TYPE:
        if (len >= 1)
            msg_type = cbuf[0];
        break;
#endif
    default:
        break;
    }
    ext::Ref callable = ext::Ref::borrow(sslsock->ctx->msg_cb);
    ext::Ref res = ext::Ref::steal(PyObject_CallFunction(
        callable.get(), "Osiiiy#", conn.get(), write_p ? "write" : "read", version, content_type,
        msg_type, static_cast<const char *>(buf), static_cast<Py_ssize_t>(len)));
    if (!res)
        park_exception(sslsock);
}

// Installs or removes the trace callback on a connection after a context switch.
void ssl_apply_msg_callback(SSLSocketObject *self) noexcept {
    SSL_set_msg_callback(self->ssl, self->ctx->msg_cb ? ssl_msg_cb : nullptr);
}

int ssl_context_set_msg_callback(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    Py_CLEAR(self->msg_cb);
    if (arg == Py_None) {
        SSL_CTX_set_msg_callback(self->ctx, nullptr);
        return 0;
    }
    if (!arg || !PyCallable_Check(arg)) {
        SSL_CTX_set_msg_callback(self->ctx, nullptr);
        PyErr_SetString(PyExc_TypeError, "not a callable object");
        return -1;
    }
    self->msg_cb = Py_NewRef(arg);
    SSL_CTX_set_msg_callback(self->ctx, ssl_msg_cb);
    return 0;
}

// The library's key-log callback; runs on the handshake's thread with the GIL released.  The
// context's BIO is read only under keylog_lock, the lock the setter frees it under.
extern "C" void keylog_cb(const SSL *ssl, const char *line) noexcept {
    SSLSocketObject *sslsock;
    SSLContextObject *ctx;
    PyThread_type_lock lock;
    {
        ext::GilAcquired gil;
        sslsock = ssl_connection_of(ssl);
        if (!sslsock || !sslsock->ctx)
            return;
        ctx = sslsock->ctx;
        lock = ctx->state->keylog_lock;
    }
    // The connection keeps its context alive for the whole operation.
    int res = 0, err = 0;
    bool wrote = false;
    PyThread_acquire_lock(lock, 1);
    if (BIO *bio = ctx->keylog_bio) {
        res = BIO_printf(bio, "%s\n", line);
        err = errno;
        (void)BIO_flush(bio);
        wrote = true;
    }
    PyThread_release_lock(lock);
    if (!wrote || res != -1)
        return;
    ext::GilAcquired gil;
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, ctx->keylog_filename);
    park_exception(sslsock);
}

void ssl_context_close_keylog(SSLContextObject *self) noexcept {
    if (!self->keylog_bio)
        return;
    PyThread_type_lock lock = self->state->keylog_lock;
    ext::GilReleased unlocked;
    PyThread_acquire_lock(lock, 1);
    BIO *bio = std::exchange(self->keylog_bio, nullptr);
    PyThread_release_lock(lock);
    BIO_free_all(bio); // no callback can reach it any more
}

int ssl_context_set_keylog_filename(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    // Once installed, the library callback stays: handshakes on other threads test and then
    // call the context's callback pointer, so clearing it under them could make them call
    // null.  With no BIO the callback writes nothing.
    Py_CLEAR(self->keylog_filename);
    ssl_context_close_keylog(self);
    // Deleting the attribute turns logging off, as None does.
    if (!arg || arg == Py_None)
        return 0;

    FILE *fp = _Py_fopen_obj(arg, "ab");
    if (!fp)
        return -1;
    BIO *bio = BIO_new_fp(fp, BIO_CLOSE | BIO_FP_TEXT);
    if (!bio) {
        std::fclose(fp);
        PyErr_SetString(self->state->ssl_error, "Can't malloc memory for keylog file");
        return -1;
    }
    self->keylog_filename = Py_NewRef(arg);
    {
        ext::GilReleased unlocked;
        if (BIO_tell(bio) == 0) {
            BIO_puts(bio, "# TLS secrets log file, generated by OpenSSL / Python\n");
            (void)BIO_flush(bio);
        }
    }
    PyThread_type_lock lock = self->state->keylog_lock;
    {
        ext::GilReleased unlocked;
        PyThread_acquire_lock(lock, 1);
        self->keylog_bio = bio;
        PyThread_release_lock(lock);
    }
    SSL_CTX_set_keylog_callback(self->ctx, keylog_cb);
    return 0;
}
