// _ssl's one translator from OpenSSL's error queue and a connection's last outcome to
// the module's exceptions.
#include "_ssl.h"

#include <charconv>

// ---- error reporting ------------------------------------------------------------------------

// "<errstr> (_ssl:<lineno>)", the text PyUnicode_FromFormat("%s (_ssl:%d)") gives, built
// without its format parser: every SSLWantReadError of a memory-BIO handshake comes here.
static PyObject *plain_message(const char *errstr, int lineno) noexcept {
    char buf[256];
    size_t len = std::strlen(errstr);
    constexpr size_t tail_max = sizeof " (_ssl:-2147483648)";
    if (len > sizeof buf - tail_max) return PyUnicode_FromFormat("%s (_ssl:%d)", errstr, lineno);
    std::memcpy(buf, errstr, len);
    std::memcpy(buf + len, " (_ssl:", 7);
    len += 7;
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf - 1, lineno).ptr - buf);
    buf[len++] = ')';
    // As the formatter decodes %s: UTF-8 with replacement.
    return PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(len), "replace");
}

void fill_and_set_sslerror(ssl_state *state, SSLSocketObject *sslsock, PyObject *type,
                           unsigned long ssl_errno, const char *errstr, int lineno,
                           unsigned long errcode) noexcept {
    ext::Ref reason_obj, lib_obj;
    if (errcode != 0) {
        // ERR_GET_LIB and ERR_GET_REASON give (SYS, errno) for system errors.
        int lib = ERR_GET_LIB(errcode);
        int reason = ERR_GET_REASON(errcode);
        ext::Ref key = ext::Ref::steal(Py_BuildValue("ii", lib, reason));
        if (!key) return;
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(state->err_codes_to_names, key.get(), &found) < 0) return;
        reason_obj = ext::Ref::steal(found);
        ext::Ref lib_key = ext::Ref::steal(PyLong_FromLong(lib));
        if (!lib_key) return;
        found = nullptr;
        if (PyDict_GetItemRef(state->lib_codes_to_names, lib_key.get(), &found) < 0) return;
        lib_obj = ext::Ref::steal(found);
        if (!errstr) errstr = ERR_reason_error_string(errcode);
    }
    if (!errstr) errstr = "unknown error";

    ext::Ref verify_code_obj, verify_obj;
    bool with_verify = sslsock && type == state->cert_verification_error;
    if (with_verify) {
        long verify_code = SSL_get_verify_result(sslsock->ssl);
        verify_code_obj = ext::Ref::steal(PyLong_FromLong(verify_code));
        if (!verify_code_obj) return;
        PyObject *host = sslsock->server_hostname ? sslsock->server_hostname : Py_None;
        switch (verify_code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
            verify_obj = ext::Ref::steal(PyUnicode_FromFormat(
                "Hostname mismatch, certificate is not valid for '%S'.", host));
            break;
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            verify_obj = ext::Ref::steal(PyUnicode_FromFormat(
                "IP address mismatch, certificate is not valid for '%S'.", host));
            break;
        default:
            if (const char *text = X509_verify_cert_error_string(verify_code))
                verify_obj = ext::Ref::steal(PyUnicode_FromString(text));
            else
                verify_obj = ext::Ref::borrow(Py_None);
        }
        if (!verify_obj) return;
    }

    ext::Ref msg;
    if (verify_obj && verify_obj.get() != Py_None && reason_obj && lib_obj)
        msg = ext::Ref::steal(PyUnicode_FromFormat("[%S: %S] %s: %S (_ssl:%d)", lib_obj.get(),
                                                   reason_obj.get(), errstr, verify_obj.get(),
                                                   lineno));
    else if (reason_obj && lib_obj)
        msg = ext::Ref::steal(PyUnicode_FromFormat("[%S: %S] %s (_ssl:%d)", lib_obj.get(),
                                                   reason_obj.get(), errstr, lineno));
    else if (lib_obj)
        msg = ext::Ref::steal(
            PyUnicode_FromFormat("[%S] %s (_ssl:%d)", lib_obj.get(), errstr, lineno));
    else
        msg = ext::Ref::steal(plain_message(errstr, lineno));
    if (!msg) return;

    ext::Ref code = ext::Ref::steal(PyLong_FromLong(ERR_GET_REASON(ssl_errno)));
    if (!code) return;
    ext::Ref args = ext::Ref::steal(PyTuple_Pack(2, code.get(), msg.get()));
    if (!args) return;
    ext::Ref exc = ext::Ref::steal(PyObject_Call(type, args.get(), nullptr));
    if (!exc) return;
    if (PyObject_SetAttr(exc.get(), state->str_reason, reason_obj ? reason_obj.get() : Py_None) < 0)
        return;
    if (PyObject_SetAttr(exc.get(), state->str_library, lib_obj ? lib_obj.get() : Py_None) < 0)
        return;
    if (with_verify) {
        if (PyObject_SetAttr(exc.get(), state->str_verify_code, verify_code_obj.get()) < 0) return;
        if (PyObject_SetAttr(exc.get(), state->str_verify_message, verify_obj.get()) < 0) return;
    }
    PyErr_SetObject(type, exc.get());
}

PyObject *ssl_set_error(ssl_state *state, const char *errstr, int, const char *,
                       int lineno) noexcept {
    unsigned long code = errstr ? 0 : ERR_peek_last_error();
    fill_and_set_sslerror(state, nullptr, state->ssl_error, code, errstr, lineno, code);
    ERR_clear_error();
    return nullptr;
}

static bool is_ssl_reason(unsigned long e, int reason) noexcept {
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == reason;
}

PyObject *ssl_set_socket_error(SSLSocketObject *sslsock, const char *, int lineno) noexcept {
    ssl_state *state = sslsock->ctx->state;
    PyObject *type = state->ssl_error;
    unsigned long e = ERR_peek_last_error();
    const char *errstr = nullptr;
    ErrorCode p = ErrorCode::NONE;
    if (sslsock->ssl) {
        SslOutcome err = sslsock->err;
        switch (err.ssl) {
        case SSL_ERROR_ZERO_RETURN:
            type = state->zero_return_error;
            p = ErrorCode::ZERO_RETURN;
            errstr = "TLS/SSL connection has been closed (EOF)";
            break;
        case SSL_ERROR_WANT_READ:
            type = state->want_read_error;
            p = ErrorCode::WANT_READ;
            errstr = "The operation did not complete (read)";
            break;
        case SSL_ERROR_WANT_WRITE:
            type = state->want_write_error;
            p = ErrorCode::WANT_WRITE;
            errstr = "The operation did not complete (write)";
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            p = ErrorCode::WANT_X509_LOOKUP;
            errstr = "The operation did not complete (X509 lookup)";
            break;
        case SSL_ERROR_WANT_CONNECT:
            p = ErrorCode::WANT_CONNECT;
            errstr = "The operation did not complete (connect)";
            break;
        case SSL_ERROR_SYSCALL:
            if (e == 0) {
                ERR_clear_error();
                if (err.c != 0) return ext::raise_os_error(err.c);
                type = state->eof_error;
                p = ErrorCode::EOF_;
                errstr = "EOF occurred in violation of protocol";
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else {
                p = ErrorCode::SYSCALL;
                if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED))
                    type = state->cert_verification_error;
            }
            break;
        case SSL_ERROR_SSL:
            p = ErrorCode::SSL;
            if (is_ssl_reason(e, SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                type = state->eof_error;
                p = ErrorCode::EOF_;
                errstr = "EOF occurred in violation of protocol";
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED)) {
                type = state->cert_verification_error;
            } else if (e == 0) {
                errstr = "A failure in the SSL library occurred";
            }
            break;
        default:
            p = ErrorCode::INVALID_ERROR_CODE;
            errstr = "Invalid error code";
        }
    }
    fill_and_set_sslerror(state, sslsock, type, static_cast<unsigned long>(to_int(p)), errstr,
                          lineno, e);
    ERR_clear_error();
    ssl_chain_parked(sslsock);
    return nullptr;
}

int ssl_chain_parked(SSLSocketObject *sslsock) noexcept {
    if (!sslsock->exc) return 0;
    _PyErr_ChainExceptions1(std::exchange(sslsock->exc, nullptr));   // takes the reference
    return -1;
}

SslOutcome ssl_outcome(int failed, const SSL *ssl, int retcode) noexcept {
    SslOutcome err{0, 0};
    if (failed) {
        err.c = errno;
        err.ssl = SSL_get_error(ssl, retcode);
    }
    return err;
}
