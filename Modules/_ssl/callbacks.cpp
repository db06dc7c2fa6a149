// _ssl's handshake callbacks: server name, ALPN selection and PSK.
#include "_ssl.h"

// ---- handshake callbacks: server name, ALPN, PSK --------------------------------------------

PyObject *ssl_connection_object(SSLSocketObject *ssl) noexcept {
    // The weak reference to the owner wins over the one to the socket. With neither set, the
    // low-level connection object itself stands in, so the function returns a new strong reference
    // in every successful case.
    PyObject *ref = ssl->owner ? ssl->owner : ssl->socket_ref;
    if (!ref)
        return Py_NewRef(reinterpret_cast<PyObject *>(ssl));
    PyObject *obj = nullptr;
    // PyWeakref_GetRef gives 0 for a dead referent and -1 for an error. Both end as a plain null
    // with no exception pending, so a caller must treat null as "connection gone" and not look for
    // a Python error.
    if (PyWeakref_GetRef(ref, &obj) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    return obj;
}

// The library's server-name callback; runs inside a handshake with the GIL released.
extern "C" int servername_cb(SSL *s, int *al, void *args) noexcept {
    auto *sslctx = static_cast<SSLContextObject *>(args);
    const char *servername = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    // Declared ahead of the Ref objects, so it is destroyed after them: their reference counts
    // drop while the GIL is still held. Keep this order when adding locals.
    ext::GilAcquired gil;
    if (!sslctx->set_sni_cb)
        return SSL_TLSEXT_ERR_OK;
    // The callable may switch the connection to another context and so drop the last other
    // reference to this one: keep it alive until we are done with it.
    ext::Ref ctx_ref = ext::Ref::borrow(reinterpret_cast<PyObject *>(sslctx));
    SSLSocketObject *ssl = ssl_connection_of(s);
    ext::Ref conn = ext::Ref::steal(ssl ? ssl_connection_object(ssl) : nullptr);
    // The Python side of the connection may already be collected while the handshake runs. There
    // is then nothing to pass to the callable, and the handshake ends with an internal error
    // alert.
    if (!conn) {
        *al = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    ext::Ref callable = ext::Ref::borrow(sslctx->set_sni_cb);
    ext::Ref result;
    // A client that sent no server name still triggers the call, with None in the name's place, so
    // the callable can decide about such clients too.
    if (!servername) {
        result = ext::Ref::steal(
            PyObject_CallFunctionObjArgs(callable.get(), conn.get(), Py_None, sslctx, nullptr));
    } else {
        ext::Ref servername_bytes = ext::Ref::steal(PyBytes_FromString(servername));
        if (!servername_bytes) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(sslctx));
            *al = SSL_AD_INTERNAL_ERROR;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        // The name is decoded strictly as ASCII. A byte above 127 makes this fail, and the
        // handshake is aborted without the callable being run.
        ext::Ref servername_str =
            ext::Ref::steal(PyUnicode_FromEncodedObject(servername_bytes.get(), "ascii", nullptr));
        if (!servername_str) {
            PyErr_WriteUnraisable(servername_bytes.get());
            *al = SSL_AD_INTERNAL_ERROR;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        result = ext::Ref::steal(PyObject_CallFunctionObjArgs(
            callable.get(), conn.get(), servername_str.get(), sslctx, nullptr));
    }
    conn.reset();
    // No Python caller is waiting to receive an exception here, so it is reported as unraisable
    // and the peer sees a handshake failure alert.
    if (!result) {
        PyErr_WriteUnraisable(callable.get());
        *al = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (result.get() == Py_None)
        return SSL_TLSEXT_ERR_OK;
    // Anything but None refuses the connection, and the integer becomes the alert number. A
    // callable returning 112, for example, sets *al to 112 and the handshake stops; 0 is a refusal
    // as well, not a success.
    long alert = PyLong_AsLong(result.get());
    if (alert == -1 && PyErr_Occurred()) {
        PyErr_WriteUnraisable(result.get());
        *al = SSL_AD_INTERNAL_ERROR;
    } else {
        *al = static_cast<int>(alert);
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Attribute setter: 0 means success and -1 an exception. The old callable is dropped before the
// new value is checked, so both None and a rejected value leave the context without one. Only the
// protocol check above that point leaves the old callable in place.
int ssl_set_sni_callback(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (self->protocol == to_int(ProtocolVersion::TLS_CLIENT)) {
        PyErr_SetString(PyExc_ValueError, "sni_callback cannot be set on TLS_CLIENT context");
        return -1;
    }
    // Once installed, the library callback stays (it does nothing without a callable):
    // handshakes on other threads test and then call the context's callback pointer, so
    // clearing it under them could make them call null.
    Py_CLEAR(self->set_sni_cb);
    if (arg == Py_None)
        return 0;
    // A null arg means the attribute is being deleted, which is refused like a value that can't be
    // called.
    if (!arg || !PyCallable_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "not a callable object");
        return -1;
    }
    self->set_sni_cb = Py_NewRef(arg);
    SSL_CTX_set_tlsext_servername_callback(self->ctx, servername_cb);
    // The context is passed as a bare pointer without a new reference; servername_cb casts it back
    // and takes its own reference while it runs.
    SSL_CTX_set_tlsext_servername_arg(self->ctx, self);
    return 0;
}

// Runs without the GIL.  The context's own list is the preference order.
static int do_protocol_selection(int alpn, unsigned char **out, unsigned char *outlen,
                                 const unsigned char *server_protocols,
                                 unsigned int server_protocols_len,
                                 const unsigned char *client_protocols,
                                 unsigned int client_protocols_len) noexcept {
    // Stands in for a missing list, so the library gets a valid pointer together with a length of
    // 0.
    static const unsigned char empty[1] = {0};
    if (!client_protocols) {
        client_protocols = empty;
        client_protocols_len = 0;
    }
    if (!server_protocols) {
        server_protocols = empty;
        server_protocols_len = 0;
    }
    // The list passed first decides the order. With h2 then http/1.1 on the context and http/1.1
    // then h2 from the client, the result is h2. On a match, out points into a list and not at a
    // copy, so that memory must outlive this call.
    int ret = SSL_select_next_proto(out, outlen, server_protocols, server_protocols_len,
                                    client_protocols, client_protocols_len);
    // Without a common protocol the library still fills out with a fallback. NOACK makes it
    // disregard that and continue the handshake with no ALPN protocol chosen, instead of failing
    // it.
    if (alpn && ret != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    return SSL_TLSEXT_ERR_OK;
}

// The library's ALPN selection on the server; runs without the GIL.  The list it reads stays
// allocated until the context goes (see AlpnList).
extern "C" int ssl_alpn_select_cb(SSL *, const unsigned char **out, unsigned char *outlen,
                                  const unsigned char *client_protocols,
                                  unsigned int client_protocols_len, void *args) noexcept {
    auto *ctx = static_cast<SSLContextObject *>(args);
    // The pointer is loaded once, so data and len come from the same list even if another thread
    // installs a new one meanwhile. Acquire order makes the contents written before a release
    // store of the pointer visible here. A null pointer means no protocols were set.
    AlpnList *list = __atomic_load_n(&ctx->alpn_protocols, __ATOMIC_ACQUIRE);
    return do_protocol_selection(1, const_cast<unsigned char **>(out), outlen,
                                 list ? list->data : nullptr, list ? list->len : 0,
                                 client_protocols, client_protocols_len);
}

// Asks the Python callback for an identity and key, copies both into the library's buffers and
// returns the key length in bytes. A return of 0 means no key is offered, and each failure path
// ends that way, since an exception can't pass through the library.
extern "C" unsigned int ssl_psk_client_cb(SSL *s, const char *hint, char *identity,
                                          unsigned int max_identity_len, unsigned char *psk,
                                          unsigned int max_psk_len) noexcept {
    ext::GilAcquired gil;
    SSLSocketObject *ssl = ssl_connection_of(s);
    if (!ssl || !ssl->ctx || !ssl->ctx->psk_client_callback)
        return 0;
    // Own reference, because the callable could replace the context's callback while it is
    // running.
    ext::Ref callback = ext::Ref::borrow(ssl->ctx->psk_client_callback);
    // Reports a pending exception against the callback and gives the "no key" result. With no
    // exception pending, as after the length check below, it returns 0 silently.
    auto fail = [&]() noexcept -> unsigned int {
        if (PyErr_Occurred())
            PyErr_WriteUnraisable(callback.get());
        return 0;
    };
    ext::Ref hint_str;
    // A missing hint and an empty one look the same to the callable: both arrive as None.
    if (!hint || hint[0] == '\0') {
        hint_str = ext::Ref::borrow(Py_None);
    } else {
        hint_str = ext::Ref::steal(PyUnicode_DecodeUTF8(hint, std::strlen(hint), "strict"));
        if (!hint_str) {
            // A hint that isn't valid UTF-8 is dropped without a report, and the callback is not
            // called.
            PyErr_Clear();
            return 0;
        }
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(callback.get(), hint_str.get()));
    if (!result)
        return fail();
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "psk client callback must return a tuple of "
                                         "(identity, psk)");
        return fail();
    }
    // Both items are borrowed from the tuple, so result must stay alive until the copies below are
    // done.
    PyObject *identity_obj = PyTuple_GET_ITEM(result.get(), 0);
    PyObject *psk_obj = PyTuple_GET_ITEM(result.get(), 1);
    ext::Ref identity_bytes;
    const char *identity_data = nullptr;
    Py_ssize_t identity_len = 0;
    ext::BufferView identity_view;
    // The identity may be a str, taken as its UTF-8 bytes, a bytes-like object, or None, which
    // leaves the length at 0 and so sends an empty identity.
    if (PyUnicode_Check(identity_obj)) {
        identity_data = PyUnicode_AsUTF8AndSize(identity_obj, &identity_len);
        if (!identity_data)
            return fail();
    } else if (identity_obj != Py_None) {
        if (identity_view.acquire(identity_obj, PyBUF_SIMPLE) < 0)
            return fail();
        identity_data = static_cast<const char *>(identity_view.data());
        identity_len = identity_view.size();
    }
    ext::BufferView psk_view(psk_obj, PyBUF_SIMPLE);
    if (!psk_view)
        return fail();
    // The identity needs one byte more for its terminator: with a max_identity_len of 128, 127
    // bytes fit and 128 are refused. The key has no terminator and may fill max_psk_len exactly.
    // Both checks come before either copy, so a refusal leaves both buffers untouched.
    if (static_cast<size_t>(identity_len) + 1 > max_identity_len ||
        static_cast<size_t>(psk_view.size()) > max_psk_len)
        return fail();
    std::memcpy(psk, psk_view.data(), psk_view.size());
    if (identity_len)
        std::memcpy(identity, identity_data, identity_len);
    identity[identity_len] = '\0';
    return static_cast<unsigned int>(psk_view.size());
}

// Server counterpart of ssl_psk_client_cb: the client's identity goes in, and the callback's
// result is the key alone, not a tuple. The return value is again the key length, with 0 for no
// key.
extern "C" unsigned int ssl_psk_server_cb(SSL *s, const char *identity, unsigned char *psk,
                                          unsigned int max_psk_len) noexcept {
    ext::GilAcquired gil;
    SSLSocketObject *ssl = ssl_connection_of(s);
    if (!ssl || !ssl->ctx || !ssl->ctx->psk_server_callback)
        return 0;
    ext::Ref callback = ext::Ref::borrow(ssl->ctx->psk_server_callback);
    auto fail = [&]() noexcept -> unsigned int {
        if (PyErr_Occurred())
            PyErr_WriteUnraisable(callback.get());
        return 0;
    };
    ext::Ref identity_str;
    // An absent or empty identity is handed over as None, matching what the client side sends when
    // its callback returns None.
    if (!identity || identity[0] == '\0') {
        identity_str = ext::Ref::borrow(Py_None);
    } else {
        identity_str =
            ext::Ref::steal(PyUnicode_DecodeUTF8(identity, std::strlen(identity), "strict"));
        if (!identity_str) {
            PyErr_Clear();
            return 0;
        }
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(callback.get(), identity_str.get()));
    if (!result)
        return fail();
    char *psk_data;
    Py_ssize_t psk_len;
    // Accepts bytes only and raises TypeError for anything else, None included. psk_data points
    // into the result object, which therefore has to live until the copy.
    if (PyBytes_AsStringAndSize(result.get(), &psk_data, &psk_len) < 0)
        return fail();
    // A key that is too long is refused, not truncated, since a shortened key would not match the
    // peer's.
    if (static_cast<size_t>(psk_len) > max_psk_len)
        return fail();
    std::memcpy(psk, psk_data, psk_len);
    return static_cast<unsigned int>(psk_len);
}
