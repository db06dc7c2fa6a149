// _ssl's one translator from OpenSSL's error queue and a connection's last outcome to
// the module's exceptions.
#include "_ssl.h"

#include <charconv>

// "<errstr> (_ssl:<lineno>)", the text PyUnicode_FromFormat("%s (_ssl:%d)") gives, built
// without its format parser: every SSLWantReadError of a memory-BIO handshake comes here.
static PyObject *plain_message(const char *errstr, int lineno) noexcept {
    // A fixed stack buffer serves the common short message; nothing here needs freeing on any
    // path.
    char buf[256];
    size_t len = std::strlen(errstr);
    // The longest possible tail counted with its NUL: 7 characters of " (_ssl:", 11 of the lowest
    // int and the closing bracket make 19, so tail_max is 20.
    constexpr size_t tail_max = sizeof " (_ssl:-2147483648)";
    // Texts of up to 236 bytes are built in place. At 236 bytes the tail can end at byte 255,
    // still inside buf; a text of 237 bytes takes the formatter instead.
    if (len > sizeof buf - tail_max)
        return PyUnicode_FromFormat("%s (_ssl:%d)", errstr, lineno);
    std::memcpy(buf, errstr, len);
    std::memcpy(buf + len, " (_ssl:", 7);
    len += 7;
    // to_chars needs no error check, since the length test above left room for the widest int. It
    // writes no NUL, and none is needed because the decoder gets an explicit length.
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf - 1, lineno).ptr - buf);
    buf[len++] = ')';
    // As the formatter decodes %s: UTF-8 with replacement.
    return PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(len), "replace");
}

// Raises `type` with the formatted message and the library/reason attributes (and the
// verification attributes for a connection's CertVerificationError).  `errstr` and `sslsock`
// may be null; `errcode` is a packed library error code or 0; the first argument is the reason
// of `ssl_errno`.
static void raise_with_attributes(ssl_state *state, SSLSocketObject *sslsock, PyObject *type,
                                  unsigned long ssl_errno, const char *errstr, int lineno,
                                  unsigned long errcode) noexcept {
    // Each early return below leaves the failing call's own Python exception pending. The function
    // returns nothing, so callers report failure whichever exception was set.
    ext::Ref reason_obj, lib_obj;
    if (errcode != 0) {
        // ERR_GET_LIB and ERR_GET_REASON give (SYS, errno) for system errors.
        int lib = ERR_GET_LIB(errcode);
        int reason = ERR_GET_REASON(errcode);
        // The key has the same (library, reason) tuple shape that ssl_exec_errorcodes stores.
        ext::Ref key = ext::Ref::steal(Py_BuildValue("ii", lib, reason));
        if (!key)
            return;
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(state->err_codes_to_names, key.get(), &found) < 0)
            return;
        // A code missing from the table is no error: found stays null, reason_obj stays empty, and
        // the message below takes a shorter form.
        reason_obj = ext::Ref::steal(found);
        ext::Ref lib_key = ext::Ref::steal(PyLong_FromLong(lib));
        if (!lib_key)
            return;
        found = nullptr;
        if (PyDict_GetItemRef(state->lib_codes_to_names, lib_key.get(), &found) < 0)
            return;
        lib_obj = ext::Ref::steal(found);
        // A text chosen by the caller wins over the library's. The library may have no text for
        // the code either, which is why null is tested once more below.
        if (!errstr)
            errstr = ERR_reason_error_string(errcode);
    }
    if (!errstr)
        errstr = "unknown error";

    ext::Ref verify_code_obj, verify_obj;
    // The verification attributes need a connection to ask for its verify result, so an error
    // raised without one goes without them.
    bool with_verify = sslsock && type == state->cert_verification_error;
    if (with_verify) {
        long verify_code = SSL_get_verify_result(sslsock->ssl);
        verify_code_obj = ext::Ref::steal(PyLong_FromLong(verify_code));
        if (!verify_code_obj)
            return;
        // With no server_hostname the message shows 'None' in place of the host.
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
            // The two mismatch cases above name the host, which the library's own text does not;
            // other codes use that text, or None when there is none.
            if (const char *text = X509_verify_cert_error_string(verify_code))
                verify_obj = ext::Ref::steal(PyUnicode_FromString(text));
            else
                verify_obj = ext::Ref::borrow(Py_None);
        }
        if (!verify_obj)
            return;
    }

    ext::Ref msg;
    // The message grows with what is known. With all parts it reads like "[SSL:
    // CERTIFICATE_VERIFY_FAILED] certificate verify failed: certificate has expired (_ssl:1000)";
    // without a verify text the part after the second colon goes, without a reason only the
    // library stays in brackets, and with neither plain_message builds it.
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
    if (!msg)
        return;

    // ssl_errno is an ErrorCode from raise_for_connection or a packed code from ssl_raise; the
    // macro cuts the latter down to its reason number.
    ext::Ref code = ext::Ref::steal(PyLong_FromLong(ERR_GET_REASON(ssl_errno)));
    if (!code)
        return;
    // Two arguments make OSError's constructor fill errno and strerror, and sslerror_str later
    // returns that strerror as the exception's text.
    ext::Ref args = ext::Ref::steal(PyTuple_Pack(2, code.get(), msg.get()));
    if (!args)
        return;
    ext::Ref exc = ext::Ref::steal(PyObject_Call(type, args.get(), nullptr));
    if (!exc)
        return;
    // reason and library are set even when unknown, as None, so handlers can read them without
    // testing for the attribute.
    if (PyObject_SetAttr(exc.get(), state->str_reason, reason_obj ? reason_obj.get() : Py_None) < 0)
        return;
    if (PyObject_SetAttr(exc.get(), state->str_library, lib_obj ? lib_obj.get() : Py_None) < 0)
        return;
    // with_verify implies that both objects exist: the block above returned early if either could
    // not be made.
    if (with_verify) {
        if (PyObject_SetAttr(exc.get(), state->str_verify_code, verify_code_obj.get()) < 0)
            return;
        if (PyObject_SetAttr(exc.get(), state->str_verify_message, verify_obj.get()) < 0)
            return;
    }
    PyErr_SetObject(type, exc.get());
}

// Reason numbers are unique only within one library, so both halves of the packed code have to
// match.
static bool is_ssl_reason(unsigned long e, int reason) noexcept {
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == reason;
}

namespace {
// How a connection's SSL_get_error result is reported when nothing more specific applies.
struct OutcomeRow {
    int ssl;                    // SSL_get_error result
    PyObject *ssl_state::*type; // the exception class
    ErrorCode code;             // the first argument
    const char *text;
};
// SSL_ERROR_SYSCALL and SSL_ERROR_SSL have no row because their meaning depends on the error
// queue; raise_for_connection handles them itself. The classes are named by pointer to member
// since they live in each module's state and do not exist at compile time.
constexpr OutcomeRow outcome_rows[] = {
    {SSL_ERROR_ZERO_RETURN, &ssl_state::zero_return_error, ErrorCode::ZERO_RETURN,
     "TLS/SSL connection has been closed (EOF)"},
    {SSL_ERROR_WANT_READ, &ssl_state::want_read_error, ErrorCode::WANT_READ,
     "The operation did not complete (read)"},
    {SSL_ERROR_WANT_WRITE, &ssl_state::want_write_error, ErrorCode::WANT_WRITE,
     "The operation did not complete (write)"},
    {SSL_ERROR_WANT_X509_LOOKUP, &ssl_state::ssl_error, ErrorCode::WANT_X509_LOOKUP,
     "The operation did not complete (X509 lookup)"},
    {SSL_ERROR_WANT_CONNECT, &ssl_state::ssl_error, ErrorCode::WANT_CONNECT,
     "The operation did not complete (connect)"},
};
constexpr const char eof_text[] = "EOF occurred in violation of protocol";
} // namespace

// The exception for a failed operation on a connection, from its last outcome and the queue's
// last error `e`.
static PyObject *raise_for_connection(ssl_state *state, SSLSocketObject *sslsock, unsigned long e,
                                      int lineno) noexcept {
    // These defaults stand when the connection has no SSL object: a plain SSLError with code NONE
    // and whatever text `e` yields.
    PyObject *type = state->ssl_error;
    const char *errstr = nullptr;
    ErrorCode p = ErrorCode::NONE;
    if (sslsock->ssl) {
        SslOutcome err = sslsock->err;
        const OutcomeRow *row = nullptr;
        for (const OutcomeRow &r : outcome_rows)
            if (r.ssl == err.ssl)
                row = &r;
        if (row) {
            type = state->*row->type;
            p = row->code;
            errstr = row->text;
        } else if (err.ssl == SSL_ERROR_SYSCALL) {
            // An empty queue means the transport failed beneath the library: a saved errno becomes
            // an OSError, and no errno means the peer went away without a closing alert.
            if (e == 0) {
                ERR_clear_error();
                if (err.c != 0)
                    return ext::raise_os_error(err.c);
                type = state->eof_error;
                p = ErrorCode::EOF_;
                errstr = eof_text;
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else {
                p = ErrorCode::SYSCALL;
                // A failed certificate check can surface as a system-call outcome too, so the
                // class is chosen by the queue's reason and not by the outcome alone.
                if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED))
                    type = state->cert_verification_error;
            }
        } else if (err.ssl == SSL_ERROR_SSL) {
            p = ErrorCode::SSL;
            // An abrupt end of stream reported as a protocol error gets the same class, code and
            // text as the system-call form above, so handlers see one kind of EOF.
            if (is_ssl_reason(e, SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                type = state->eof_error;
                p = ErrorCode::EOF_;
                errstr = eof_text;
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED)) {
                type = state->cert_verification_error;
            } else if (e == 0) {
                // Without this text an empty queue would end as "unknown error" in
                // raise_with_attributes.
                errstr = "A failure in the SSL library occurred";
            }
        } else {
            // Reached also when the stored outcome is 0, that is, when no failure was recorded for
            // the connection.
            p = ErrorCode::INVALID_ERROR_CODE;
            errstr = "Invalid error code";
        }
    }
    raise_with_attributes(state, sslsock, type, static_cast<unsigned long>(to_int(p)), errstr,
                          lineno, e);
    // The queue is per thread and outlives the call; entries left in it could be taken for the
    // cause of a later failure. The parked exception is chained last, when the new one is already
    // pending.
    ERR_clear_error();
    ssl_chain_parked(sslsock);
    return nullptr;
}

// Returns null on every path, so callers can write `return ssl_raise(...)`. An exception already
// pending is kept, a connection is judged by its last outcome, and anything else becomes a plain
// SSLError.
PyObject *ssl_raise(ssl_state *state, int lineno, const char *text,
                    SSLSocketObject *conn) noexcept {
    if (PyErr_Occurred()) {
        // A callback's or a conversion's exception wins; the library's report goes.
        ERR_clear_error();
        if (conn)
            ssl_chain_parked(conn);
        return nullptr;
    }
    if (conn)
        return raise_for_connection(state, conn, ERR_peek_last_error(), lineno);
    // A fixed text goes out with code 0, so the first argument is 0 and reason and library are
    // None; without a text the queue's last error supplies all of them.
    unsigned long code = text ? 0 : ERR_peek_last_error();
    raise_with_attributes(state, nullptr, state->ssl_error, code, text, lineno, code);
    ERR_clear_error();
    return nullptr;
}

// Raises the exception parked in sslsock->exc, or makes it the context of one already pending.
// Returns -1 if there was one and 0 if not; the field is emptied, so it is reported once.
int ssl_chain_parked(SSLSocketObject *sslsock) noexcept {
    if (!sslsock->exc)
        return 0;
    _PyErr_ChainExceptions1(std::exchange(sslsock->exc, nullptr)); // takes the reference
    return -1;
}

// Has to run directly after the library call, on the same thread: both errno and the error queue
// that SSL_get_error consults are overwritten by later calls.
SslOutcome ssl_outcome(int failed, const SSL *ssl, int retcode) noexcept {
    SslOutcome err{0, 0};
    if (failed) {
        // errno is saved first, because SSL_get_error is itself a library call and could change
        // it.
        err.c = errno;
        err.ssl = SSL_get_error(ssl, retcode);
    }
    return err;
}
