// _ssl: TLS over OpenSSL.  This file holds the module frame (state, exec steps, constants),
// the error reporting shared by every part, the TLS context and connection types and the
// module-level functions.
#include "_ssl.h"


#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <poll.h>

#include <openssl/pem.h>

#include "pycore_time.h"
#include "pycore_tuple.h"

// Binds Python objects to OpenSSL contexts and connections and turns library failures into Python
// exceptions. The exec steps fill a per-module state with types, exceptions and name tables;
// contexts point to it and connections reach it through their context. A context holds settings,
// and wrapping a socket or two memory BIOs makes a connection from it. The I/O methods drop the
// GIL for the library call, record its error before taking the GIL back, wait on the socket and
// retry, then raise through one shared error path. Library callbacks run inside those calls and
// take the GIL before calling Python code.
struct py_ssl_error_code {
    const char *mnemonic;   // the reason macro's name without its library prefix
    int library;
    // Forms the lookup key together with library, because reason numbers are unique just within
    // one library.
    int reason;
};
// One row of the table that names library codes. sslmodule_init_errorcodes walks the rows until it
// meets a null name, so the table has to end with such a row.
struct py_ssl_library_code {
    const char *library;
    int code;
};
#include "_ssl_data.h"   // generated from the installed error headers: error_codes, library_codes

static int _ssl_deprecated(const char *message) noexcept;

// ---- exceptions -----------------------------------------------------------------------------

static PyObject *SSLError_str(PyObject *self) noexcept {
    auto *os = reinterpret_cast<PyOSErrorObject *>(self);
    // An error built from (code, message) keeps the message in strerror, so str() gives the
    // message alone, without the "[Errno n]" text OSError would put before it.
    if (os->strerror && PyUnicode_Check(os->strerror)) return Py_NewRef(os->strerror);
    // Reached when the exception was made with other arguments, for example by Python code calling
    // SSLError("text"), which leaves strerror unset.
    return PyObject_Str(os->args);
}

static PyType_Slot sslerror_type_slots[] = {
    {Py_tp_doc, (void *)"An error occurred in the SSL implementation."},
    {Py_tp_str, (void *)SSLError_str},
    {0, nullptr}};

// Adds no C fields to OSError, hence the same basicsize; reason, library and the verify attributes
// are set later as ordinary attributes by fill_and_set_sslerror.
static PyType_Spec sslerror_type_spec = {
    .name = "ssl.SSLError",
    .basicsize = sizeof(PyOSErrorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = sslerror_type_slots};

// ---- error reporting ------------------------------------------------------------------------

// "<errstr> (_ssl:<lineno>)", the text PyUnicode_FromFormat("%s (_ssl:%d)") gives, built
// without its format parser: every SSLWantReadError of a memory-BIO handshake comes here.
static PyObject *plain_message(const char *errstr, int lineno) noexcept {
    char buf[256];
    size_t len = std::strlen(errstr);
    // Room for the longest possible tail including the terminator: 7 characters of " (_ssl:", 11
    // of the lowest int, the bracket and the NUL make 20. Text of up to 236 bytes therefore uses
    // the buffer, and longer text goes to the formatter.
    constexpr size_t tail_max = sizeof " (_ssl:-2147483648)";
    if (len > sizeof buf - tail_max) return PyUnicode_FromFormat("%s (_ssl:%d)", errstr, lineno);
    std::memcpy(buf, errstr, len);
    std::memcpy(buf + len, " (_ssl:", 7);
    len += 7;
    // The end pointer leaves one byte for the closing bracket. With 236 bytes of text the number
    // starts at 243 and ends at 254 at the latest, so the bracket still fits. The result is not
    // NUL-terminated; the decoder gets the length.
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf - 1, lineno).ptr - buf);
    buf[len++] = ')';
    // As the formatter decodes %s: UTF-8 with replacement.
    return PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(len), "replace");
}

// Builds an exception of the given type with args (code, message) and makes it the current one.
// errcode is the queue entry that supplies the names and default text, while ssl_errno is the
// number shown as the first argument. When a step on the way fails, the function returns and that
// step's own exception stays set, so callers can return failure either way.
void fill_and_set_sslerror(_sslmodulestate *state, PySSLSocket *sslsock, PyObject *type,
                           unsigned long ssl_errno, const char *errstr, int lineno,
                           unsigned long errcode) noexcept {
    ext::Ref reason_obj, lib_obj;
    if (errcode != 0) {
        // ERR_GET_LIB and ERR_GET_REASON give (SYS, errno) for system errors.
        int lib = ERR_GET_LIB(errcode);
        int reason = ERR_GET_REASON(errcode);
        ext::Ref key = ext::Ref::steal(Py_BuildValue("ii", lib, reason));
        if (!key) return;
        // PyDict_GetItemRef gives 0 and a null pointer for an unknown key, so an unlisted reason
        // leaves reason_obj empty and merely shortens the message. A negative result is a real
        // error.
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(state->err_codes_to_names, key.get(), &found) < 0) return;
        reason_obj = ext::Ref::steal(found);
        ext::Ref lib_key = ext::Ref::steal(PyLong_FromLong(lib));
        if (!lib_key) return;
        found = nullptr;
        if (PyDict_GetItemRef(state->lib_codes_to_names, lib_key.get(), &found) < 0) return;
        lib_obj = ext::Ref::steal(found);
        // The caller's text wins; the library's reason string is used just when there is none, and
        // that can be null for an unknown code.
        if (!errstr) errstr = ERR_reason_error_string(errcode);
    }
    if (!errstr) errstr = "unknown error";

    ext::Ref verify_code_obj, verify_obj;
    // Verification details need a connection to ask, so an error raised without one carries no
    // verify attributes even if its type matches.
    bool with_verify = sslsock && type == state->PySSLCertVerificationErrorObject;
    if (with_verify) {
        long verify_code = SSL_get_verify_result(sslsock->ssl);
        verify_code_obj = ext::Ref::steal(PyLong_FromLong(verify_code));
        if (!verify_code_obj) return;
        PyObject *host = sslsock->server_hostname ? sslsock->server_hostname : Py_None;
        // The two mismatch codes get a text naming the expected host; other codes use the
        // library's description. host may be None here, which %S prints as "None".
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
    // Picks the richest form the available names allow. With library SSL and reason
    // CERTIFICATE_VERIFY_FAILED the text reads "[SSL: CERTIFICATE_VERIFY_FAILED] errstr: verify
    // text (_ssl:line)"; without a reason name just the library is bracketed, and without both the
    // cheap plain form is used.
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

    // ERR_GET_REASON leaves a small number such as an SSL_ERROR value unchanged and cuts a packed
    // queue code down to its reason, so both kinds of ssl_errno can be passed in.
    ext::Ref code = ext::Ref::steal(PyLong_FromLong(ERR_GET_REASON(ssl_errno)));
    if (!code) return;
    ext::Ref args = ext::Ref::steal(PyTuple_Pack(2, code.get(), msg.get()));
    if (!args) return;
    ext::Ref exc = ext::Ref::steal(PyObject_Call(type, args.get(), nullptr));
    if (!exc) return;
    // The attributes are set even when unknown, as None, so Python code can read reason and
    // library without testing for them first.
    if (PyObject_SetAttr(exc.get(), state->str_reason, reason_obj ? reason_obj.get() : Py_None) < 0)
        return;
    if (PyObject_SetAttr(exc.get(), state->str_library, lib_obj ? lib_obj.get() : Py_None) < 0)
        return;
    // verify_code_obj and verify_obj were both checked above in this case, so neither is null
    // here.
    if (with_verify) {
        if (PyObject_SetAttr(exc.get(), state->str_verify_code, verify_code_obj.get()) < 0) return;
        if (PyObject_SetAttr(exc.get(), state->str_verify_message, verify_obj.get()) < 0) return;
    }
    PyErr_SetObject(type, exc.get());
}

// Raises a plain SSLError and returns null, so a caller can write it as its return statement. With
// errstr given, the queue is ignored: the code is 0, and reason and library are None. Without it,
// the latest queue entry supplies everything.
PyObject *_setSSLError(_sslmodulestate *state, const char *errstr, int, const char *,
                       int lineno) noexcept {
    unsigned long code = errstr ? 0 : ERR_peek_last_error();
    fill_and_set_sslerror(state, nullptr, state->PySSLErrorObject, code, errstr, lineno, code);
    // The queue belongs to the thread, so an entry left here would be taken for the cause of a
    // later, unrelated failure.
    ERR_clear_error();
    return nullptr;
}

// The library has to be compared too, since another library may use the same reason number for
// something else.
static bool is_ssl_reason(unsigned long e, int reason) noexcept {
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == reason;
}

// Turns the outcome stored in sslsock->err into an exception and returns null. The I/O methods
// must store that field right after the library call, because the choice of type below depends on
// it. The library's error queue is still needed at this point as well, for the reason and for
// telling a system error from a protocol one.
PyObject *PySSL_SetError(PySSLSocket *sslsock, const char *, int lineno) noexcept {
    _sslmodulestate *state = sslsock->ctx->state;
    PyObject *type = state->PySSLErrorObject;
    // Peeked rather than removed, because the entry is passed on to the message builder; the whole
    // queue is cleared afterwards.
    unsigned long e = ERR_peek_last_error();
    // Stays null where the queue has the better text; fill_and_set_sslerror then asks the library
    // for it.
    const char *errstr = nullptr;
    py_ssl_error p = py_ssl_error::NONE;
    if (sslsock->ssl) {
        _PySSLError err = sslsock->err;
        switch (err.ssl) {
        case SSL_ERROR_ZERO_RETURN:
            type = state->PySSLZeroReturnErrorObject;
            p = py_ssl_error::ZERO_RETURN;
            errstr = "TLS/SSL connection has been closed (EOF)";
            break;
        case SSL_ERROR_WANT_READ:
            type = state->PySSLWantReadErrorObject;
            p = py_ssl_error::WANT_READ;
            errstr = "The operation did not complete (read)";
            break;
        case SSL_ERROR_WANT_WRITE:
            type = state->PySSLWantWriteErrorObject;
            p = py_ssl_error::WANT_WRITE;
            errstr = "The operation did not complete (write)";
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            p = py_ssl_error::WANT_X509_LOOKUP;
            errstr = "The operation did not complete (X509 lookup)";
            break;
        case SSL_ERROR_WANT_CONNECT:
            p = py_ssl_error::WANT_CONNECT;
            errstr = "The operation did not complete (connect)";
            break;
        case SSL_ERROR_SYSCALL:
            // An empty queue means the transport failed beneath the library. A saved errno becomes
            // an OSError; errno 0 means the peer's stream just ended, which is reported as an EOF
            // error.
            if (e == 0) {
                ERR_clear_error();
                if (err.c != 0) return ext::raise_os_error(err.c);
                type = state->PySSLEOFErrorObject;
                p = py_ssl_error::EOF_;
                errstr = "EOF occurred in violation of protocol";
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else {
                p = py_ssl_error::SYSCALL;
                if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED))
                    type = state->PySSLCertVerificationErrorObject;
            }
            break;
        case SSL_ERROR_SSL:
            p = py_ssl_error::SSL;
            // OpenSSL 3 reports a stream that ends without close_notify as this SSL reason rather
            // than as a syscall error, so it is mapped to the same EOF exception as the case
            // above.
            if (is_ssl_reason(e, SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                type = state->PySSLEOFErrorObject;
                p = py_ssl_error::EOF_;
                errstr = "EOF occurred in violation of protocol";
            } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
                return ext::raise_os_error(ERR_GET_REASON(e));
            } else if (is_ssl_reason(e, SSL_R_CERTIFICATE_VERIFY_FAILED)) {
                type = state->PySSLCertVerificationErrorObject;
            } else if (e == 0) {
                errstr = "A failure in the SSL library occurred";
            }
            break;
        default:
            p = py_ssl_error::INVALID_ERROR_CODE;
            errstr = "Invalid error code";
        }
    }
    // The error class goes in as ssl_errno and the queue entry as errcode. For a read that would
    // block, args[0] is SSL_ERROR_WANT_READ while the queue is normally empty, so the message
    // takes the plain form.
    fill_and_set_sslerror(state, sslsock, type, static_cast<unsigned long>(to_int(p)), errstr,
                          lineno, e);
    ERR_clear_error();
    // Done after the new exception is set, so that one parked by a callback during the call
    // becomes its context.
    PySSL_ChainExceptions(sslsock);
    return nullptr;
}

// Brings out an exception that was parked in sslsock->exc while Python could not raise it. With
// another exception current, the parked one is chained to it; with none, the parked one becomes
// current. In both cases an exception is set on return of -1, which is why the success paths of
// the I/O methods have to test the result.
int PySSL_ChainExceptions(PySSLSocket *sslsock) noexcept {
    if (!sslsock->exc) return 0;
    // The field is emptied before the call, so the reference is handed over once and a second call
    // returns 0.
    _PyErr_ChainExceptions1(std::exchange(sslsock->exc, nullptr));   // takes the reference
    return -1;
}

// Captures errno and the library's verdict for one call. It must run on the same thread straight
// after that call and before the GIL is taken back, since both errno and the error queue are per
// thread and later work can overwrite them. On success it gives {0, 0}, which is SSL_ERROR_NONE.
_PySSLError _PySSL_errno(int failed, const SSL *ssl, int retcode) noexcept {
    _PySSLError err{0, 0};
    if (failed) {
        // Read first, because SSL_get_error is itself a library call and could change errno.
        err.c = errno;
        err.ssl = SSL_get_error(ssl, retcode);
    }
    return err;
}

static int _ssl_deprecated(const char *message) noexcept {
    // Stack level 2 attributes the warning to the Python caller. With warnings turned into errors
    // this returns -1 with the exception set, and callers must stop before they change anything.
    return PyErr_WarnEx(PyExc_DeprecationWarning, message, 2);
}

// ---- object identifiers ---------------------------------------------------------------------

PyObject *_asn1obj2py(_sslmodulestate *state, const ASN1_OBJECT *name, int no_name) noexcept {
    // OBJ_obj2txt returns the full text length even when it had to cut the text, as snprintf does.
    // A length of 255 still fits with the terminator; 256 or more means the text was truncated.
    char small[256];
    int len = OBJ_obj2txt(small, sizeof small, name, no_name);
    if (len < 0) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
    if (len >= static_cast<int>(sizeof small)) {
        // The buffer was too small: ask for the full length and write it again.
        int full = OBJ_obj2txt(nullptr, 0, name, no_name);
        if (full < 0) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
        ext::Buffer<char> big;
        // One more than the text for the terminator: a text of 300 characters gets 301 bytes.
        if (!big.resize(static_cast<size_t>(full) + 1)) return nullptr;
        len = OBJ_obj2txt(big.data(), full + 1, name, no_name);
        if (len < 0) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
        if (len == 0 && no_name) Py_RETURN_NONE;
        return PyUnicode_FromStringAndSize(big.data(), len);
    }
    // An object without a dotted form gives an empty text, which becomes None when the caller
    // asked for the numeric form.
    if (len == 0 && no_name) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(small, len);
}

// Builds the (nid, short name, long name, dotted OID) tuple shared by txt2obj and nid2obj. The
// object is borrowed: the callers free it.
static PyObject *asn1obj2py(_sslmodulestate *state, ASN1_OBJECT *obj) noexcept {
    int nid = OBJ_obj2nid(obj);
    // OBJ_obj2nid gives NID_undef for an object that is not in the library's table, for instance a
    // well-formed OID nobody registered. There would be no names to return, so it is an error.
    if (nid == NID_undef) {
        PyErr_Format(PyExc_ValueError, "Unknown object");
        return nullptr;
    }
    ext::Ref oid = ext::Ref::steal(_asn1obj2py(state, obj, 1));
    if (!oid) return nullptr;
    return Py_BuildValue("issO", nid, OBJ_nid2sn(nid), OBJ_nid2ln(nid), oid.get());
}

// ---- TLS context ----------------------------------------------------------------------------

/*@signet
module _ssl
prefix _ssl_
@end*/
#include "signet/_ssl.h"

// Maps the Python setting to the library's bits. CERT_OPTIONAL asks for a certificate and checks
// one that comes; CERT_REQUIRED also fails a handshake in which the client sends none. Unknown
// values raise ValueError before the context is changed.
static int _set_verify_mode(PySSLContext *self, py_ssl_cert_requirements n) noexcept {
    int mode;
    switch (n) {
    case py_ssl_cert_requirements::CERT_NONE:
        mode = SSL_VERIFY_NONE;
        break;
    case py_ssl_cert_requirements::CERT_OPTIONAL:
        mode = SSL_VERIFY_PEER;
        break;
    case py_ssl_cert_requirements::CERT_REQUIRED:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "invalid value for verify_mode");
        return -1;
    }
    // A null callback keeps the library's own verdict on the chain.
    SSL_CTX_set_verify(self->ctx, mode, nullptr);
    return 0;
}

static PyObject *context_new(PyTypeObject *type, _sslmodulestate *state, int proto_version) noexcept;

// _SSLContext(protocol, /).  Keywords are refused unless a subclass brings its own __init__
// (which then receives them), so the constructor takes the raw arguments.
/*@signet
class _SSLContext(c_prefix="_SSLContext"):
    def __new__(type, *args, **kwargs): ...
@end*/
static PyObject *_ssl__SSLContext_new_impl(PyTypeObject *type, PyObject *args,
                                           PyObject *kwargs) noexcept {
    // Searches the type's base classes for the one made by this module, so a subclass written in
    // Python finds the same state as the base type.
    PyObject *module = PyType_GetModuleByDef(type, &_sslmodule_def);
    if (!module) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Cannot find internal module state");
        return nullptr;
    }
    _sslmodulestate *state = get_ssl_state(module);
    PyTypeObject *base = state->PySSLContext_Type;
    // A type that inherits tp_init has nothing that would consume keywords, so they are refused
    // here. A subclass with its own __init__ passes this test and receives them there.
    if ((type == base || type->tp_init == base->tp_init) && !_PyArg_NoKeywords("_SSLContext", kwargs))
        return nullptr;
    if (!_PyArg_CheckPositional("_SSLContext", PyTuple_GET_SIZE(args), 1, 1)) return nullptr;
    int proto_version = PyLong_AsInt(PyTuple_GET_ITEM(args, 0));
    if (proto_version == -1 && PyErr_Occurred()) return nullptr;
    return context_new(type, state, proto_version);
}

static PyObject *context_new(PyTypeObject *type, _sslmodulestate *state, int proto_version) noexcept {

    const SSL_METHOD *method = nullptr;
    // Cases for versions the library was built without are compiled out, so such a number falls to
    // the default and is reported below as unsupported. The fixed-version and generic protocols
    // warn first; if the warning is raised as an error, nothing has been allocated yet.
    switch (static_cast<py_ssl_version>(proto_version)) {
    case py_ssl_version::TLS:
        if (_ssl_deprecated("ssl.PROTOCOL_TLS is deprecated") < 0) return nullptr;
        method = TLS_method();
        break;
#if !defined(OPENSSL_NO_TLS1) && !defined(OPENSSL_NO_TLS1_METHOD)
    case py_ssl_version::TLS1:
        if (_ssl_deprecated("ssl.PROTOCOL_TLSv1 is deprecated") < 0) return nullptr;
        method = TLSv1_method();
        break;
#endif
#if !defined(OPENSSL_NO_TLS1_1) && !defined(OPENSSL_NO_TLS1_1_METHOD)
    case py_ssl_version::TLS1_1:
        if (_ssl_deprecated("ssl.PROTOCOL_TLSv1_1 is deprecated") < 0) return nullptr;
        method = TLSv1_1_method();
        break;
#endif
#if !defined(OPENSSL_NO_TLS1_2) && !defined(OPENSSL_NO_TLS1_2_METHOD)
    case py_ssl_version::TLS1_2:
        if (_ssl_deprecated("ssl.PROTOCOL_TLSv1_2 is deprecated") < 0) return nullptr;
        method = TLSv1_2_method();
        break;
#endif
    case py_ssl_version::TLS_CLIENT:
        method = TLS_client_method();
        break;
    case py_ssl_version::TLS_SERVER:
        method = TLS_server_method();
        break;
    default:
        break;
    }
    if (!method) {
        PyErr_Format(PyExc_ValueError, "invalid or unsupported protocol version %i",
                     proto_version);
        return nullptr;
    }

    SSL_CTX *ctx;
    {
        ext::GilReleased unlocked;
        ctx = SSL_CTX_new(method);
    }
    if (!ctx) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);

    // tp_alloc returns zeroed memory, so the callback, key log and ALPN fields start out null, as
    // the deallocator expects. Until ctx is stored in the object, a failure has to free it by
    // hand.
    auto *self = reinterpret_cast<PySSLContext *>(type->tp_alloc(type, 0));
    if (!self) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // From here the object owns ctx, and dropping the object frees it. _set_verify_mode below
    // already relies on this field.
    self->ctx = ctx;
    self->hostflags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    self->protocol = proto_version;
    self->state = state;

    int rc;
    // A client context starts with host-name checks and required certificates. The others, the
    // generic PROTOCOL_TLS included, start with neither and leave the choice to the caller.
    if (proto_version == to_int(py_ssl_version::TLS_CLIENT)) {
        self->check_hostname = 1;
        rc = _set_verify_mode(self, py_ssl_cert_requirements::CERT_REQUIRED);
    } else {
        self->check_hostname = 0;
        rc = _set_verify_mode(self, py_ssl_cert_requirements::CERT_NONE);
    }
    if (rc < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, PY_SSL_DEFAULT_OPTIONS);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    // get0 returns the context's own parameter block, so nothing is freed here and the flags act
    // on the context directly.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
    // Must agree with self->hostflags, because newPySSLSocket applies that field to each new
    // connection.
    X509_VERIFY_PARAM_set_hostflags(param, self->hostflags);

    self->post_handshake_auth = 0;
    SSL_CTX_set_post_handshake_auth(ctx, self->post_handshake_auth);
    return reinterpret_cast<PyObject *>(self);
}

// Reports the Python references that could form a cycle, such as a callback that closes over its
// own context. A new object field has to be added both here and in context_clear.
static int context_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<PySSLContext *>(op);
    Py_VISIT(self->set_sni_cb);
    Py_VISIT(self->msg_cb);
    Py_VISIT(self->keylog_filename);
    Py_VISIT(self->psk_client_callback);
    Py_VISIT(self->psk_server_callback);
    // Heap type instances own a reference to their type, so the collector has to see it too.
    return ext::visit_type(op, visit, arg);
}

// Drops the Python references and closes the key log. It may run twice, once from the collector
// and again from context_dealloc, which works because Py_CLEAR leaves null behind.
static int context_clear(PySSLContext *self) noexcept {
    Py_CLEAR(self->set_sni_cb);
    Py_CLEAR(self->msg_cb);
    Py_CLEAR(self->keylog_filename);
    Py_CLEAR(self->psk_client_callback);
    Py_CLEAR(self->psk_server_callback);
    _PySSLContext_close_keylog(self);
    return 0;
}

static void context_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PySSLContext *>(op);
    PyTypeObject *type = Py_TYPE(op);
    // Must come first: a collection started while fields are being cleared would otherwise visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(op);
    context_clear(self);
    // Freed before the ALPN lists, since the library's selection callback reads those lists
    // through this object.
    SSL_CTX_free(std::exchange(self->ctx, nullptr));
    // Walks the chain of current and retired lists. The next pointer is read before the node is
    // freed.
    for (PySSLAlpnList *list = std::exchange(self->alpn_protocols, nullptr); list;)
        PyMem_RawFree(std::exchange(list, list->retired));
    type->tp_free(op);
    // The instance held a reference to its heap type. The pointer was saved at the top because the
    // object's memory is already gone here.
    Py_DECREF(type);
}

// Setters that convert through the interpreter's converters refuse deletion.
static bool refuse_delete(PyObject *value) noexcept {
    if (value) return false;
    PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
    return true;
}

static PyObject *get_check_hostname(PySSLContext *self, void *) noexcept {
    return PyBool_FromLong(self->check_hostname);
}

// Keeps the rule that host-name checks go with certificate verification. Turning the check on
// while verification is off raises the mode to CERT_REQUIRED; turning it off leaves the mode as it
// is. set_verify_mode guards the same rule from the other side.
static int set_check_hostname(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    int check_hostname = PyObject_IsTrue(arg);
    if (check_hostname < 0) return -1;
    // An existing CERT_OPTIONAL is left alone; just SSL_VERIFY_NONE is raised.
    if (check_hostname && SSL_CTX_get_verify_mode(self->ctx) == SSL_VERIFY_NONE) {
        if (_set_verify_mode(self, py_ssl_cert_requirements::CERT_REQUIRED) < 0) return -1;
    }
    self->check_hostname = check_hostname;
    return 0;
}

static PyObject *get_host_flags(PySSLContext *self, void *) noexcept {
    return PyLong_FromUnsignedLong(self->hostflags);
}

// Changes the context's parameters and the stored copy together. Connections that already exist
// keep the flags they were created with.
static int set_host_flags(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    unsigned long value = PyLong_AsUnsignedLongMask(arg);   // no overflow check, as documented
    // All bits set is also a legal mask, so the error indicator has to decide whether the
    // conversion failed.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    unsigned int new_flags = static_cast<unsigned int>(value);
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(self->ctx), new_flags);
    self->hostflags = new_flags;
    return 0;
}

// Shared by the minimum_version and maximum_version setters. It checks in turn that the context
// negotiates versions at all, that the value is one it knows, and then translates the two symbolic
// values to what the library expects. Old versions warn before anything is changed.
static int set_min_max_proto_version(PySSLContext *self, PyObject *arg, bool what_max) noexcept {
    if (refuse_delete(arg)) return -1;
    long v = PyLong_AsLong(arg);
    if (v == -1 && PyErr_Occurred()) return -1;

    // A context made for one fixed version, such as PROTOCOL_TLSv1_2, has no range to adjust.
    switch (static_cast<py_ssl_version>(self->protocol)) {
    case py_ssl_version::TLS:
    case py_ssl_version::TLS_CLIENT:
    case py_ssl_version::TLS_SERVER:
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "The context's protocol doesn't support modification "
                                          "of highest and lowest version.");
        return -1;
    }

    switch (static_cast<py_proto_version>(v)) {
    case py_proto_version::MINIMUM_SUPPORTED:
    case py_proto_version::MAXIMUM_SUPPORTED:
    case py_proto_version::TLSv1_2:
    case py_proto_version::TLSv1_3:
        break;
    case py_proto_version::SSLv3:
        if (_ssl_deprecated("ssl.TLSVersion.SSLv3 is deprecated") < 0) return -1;
        break;
    case py_proto_version::TLSv1:
        if (_ssl_deprecated("ssl.TLSVersion.TLSv1 is deprecated") < 0) return -1;
        break;
    case py_proto_version::TLSv1_1:
        if (_ssl_deprecated("ssl.TLSVersion.TLSv1_1 is deprecated") < 0) return -1;
        break;
    default:
        PyErr_Format(PyExc_ValueError, "Unsupported TLS/SSL version 0x%x", (unsigned)v);
        return -1;
    }

    // The library takes 0 to mean no limit on that side. For the upper bound MAXIMUM_SUPPORTED
    // therefore becomes 0, while MINIMUM_SUPPORTED has to become a real version number, which pins
    // the context to the oldest one available.
    if (what_max) {
        if (v == to_int(py_proto_version::MINIMUM_SUPPORTED))
            v = to_int(py_proto_version::MINIMUM_AVAILABLE);
        else if (v == to_int(py_proto_version::MAXIMUM_SUPPORTED))
            v = 0;
    } else {
        // The mirror image for the lower bound: the lowest setting is "no limit" and the highest
        // has to be a concrete version.
        if (v == to_int(py_proto_version::MINIMUM_SUPPORTED))
            v = 0;
        else if (v == to_int(py_proto_version::MAXIMUM_SUPPORTED))
            v = to_int(py_proto_version::MAXIMUM_AVAILABLE);
    }
    int result = what_max ? SSL_CTX_set_max_proto_version(self->ctx, v)
                          : SSL_CTX_set_min_proto_version(self->ctx, v);
    // The library can still refuse a version that passed the list above, for example one it was
    // built without. The number printed is the translated one, not the argument.
    if (result == 0) {
        PyErr_Format(PyExc_ValueError, "Unsupported protocol version 0x%x", (unsigned)v);
        return -1;
    }
    return 0;
}

// The library's 0 for "no lower limit" is shown as MINIMUM_SUPPORTED, so a value read here can be
// written back through the setter.
static PyObject *get_minimum_version(PySSLContext *self, void *) noexcept {
    long v = SSL_CTX_get_min_proto_version(self->ctx);
    if (v == 0) v = to_int(py_proto_version::MINIMUM_SUPPORTED);
    return PyLong_FromLong(v);
}

static int set_minimum_version(PySSLContext *self, PyObject *arg, void *) noexcept {
    return set_min_max_proto_version(self, arg, false);
}

// Same translation as for the minimum, with 0 standing for MAXIMUM_SUPPORTED.
static PyObject *get_maximum_version(PySSLContext *self, void *) noexcept {
    long v = SSL_CTX_get_max_proto_version(self->ctx);
    if (v == 0) v = to_int(py_proto_version::MAXIMUM_SUPPORTED);
    return PyLong_FromLong(v);
}

static int set_maximum_version(PySSLContext *self, PyObject *arg, void *) noexcept {
    return set_min_max_proto_version(self, arg, true);
}

static PyObject *get_num_tickets(PySSLContext *self, void *) noexcept {
    return PyLong_FromSize_t(SSL_CTX_get_num_tickets(self->ctx));
}

// The sign is tested before the cast to size_t, where -2 would turn into a huge count.
static int set_num_tickets(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    long num = PyLong_AsLong(arg);
    if (num == -1 && PyErr_Occurred()) return -1;
    if (num < 0) {
        PyErr_SetString(PyExc_ValueError, "value must be non-negative");
        return -1;
    }
    // Session tickets are issued by servers, so a context of another kind is refused, PROTOCOL_TLS
    // included.
    if (self->protocol != to_int(py_ssl_version::TLS_SERVER)) {
        PyErr_SetString(PyExc_ValueError, "SSLContext is not a server context.");
        return -1;
    }
    if (SSL_CTX_set_num_tickets(self->ctx, static_cast<size_t>(num)) != 1) {
        PyErr_SetString(PyExc_ValueError, "failed to set num tickets.");
        return -1;
    }
    return 0;
}

static PyObject *get_options(PySSLContext *self, void *) noexcept {
    uint64_t options = SSL_CTX_get_options(self->ctx);
    return PyLong_FromUnsignedLongLong(options);
}

// Assigning replaces the whole set, while the library can just add or remove bits, so the
// difference is worked out first. With options 0110 and a new value 0011, clear is 0100 and set is
// 0001.
static int set_options(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "must be int, not %T", arg);
        return -1;
    }
    unsigned long long new_opts = PyLong_AsUnsignedLongLong(arg);
    if (new_opts == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    // The per-version switches that minimum_version and maximum_version replace.
    constexpr uint64_t deprecated = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                    SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    uint64_t opts = SSL_CTX_get_options(self->ctx);
    uint64_t clear = opts & ~static_cast<uint64_t>(new_opts);
    uint64_t set = ~opts & static_cast<uint64_t>(new_opts);
    // Tests the newly set bits alone, so writing back a value that already had OP_NO_TLSv1 does
    // not warn again. It comes before both updates, so a warning raised as an error leaves the
    // options untouched.
    if ((set & deprecated) &&
        _ssl_deprecated("ssl.OP_NO_SSL*/ssl.OP_NO_TLS* options are deprecated") < 0)
        return -1;
    if (clear) SSL_CTX_clear_options(self->ctx, clear);
    if (set) SSL_CTX_set_options(self->ctx, set);
    return 0;
}

static PyObject *get_post_handshake_auth(PySSLContext *self, void *) noexcept {
    return PyBool_FromLong(self->post_handshake_auth);
}

// Records the wish for later connections: newPySSLSocket turns it into a client or a server
// setting, and connections made before are not affected.
static int set_post_handshake_auth(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (!arg) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int pha = PyObject_IsTrue(arg);
    if (pha < 0) return -1;
    self->post_handshake_auth = pha;
    return 0;
}

static PyObject *get_protocol(PySSLContext *self, void *) noexcept {
    return PyLong_FromLong(self->protocol);
}

static PyObject *get_verify_flags(PySSLContext *self, void *) noexcept {
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(self->ctx);
    return PyLong_FromUnsignedLong(X509_VERIFY_PARAM_get_flags(param));
}

// Works out which bits to remove and which to add, as set_options does, because the library has no
// call that replaces the flags. If adding fails after removing succeeded, the removed bits stay
// removed.
static int set_verify_flags(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "must be int, not %T", arg);
        return -1;
    }
    unsigned long new_flags = PyLong_AsUnsignedLongMask(arg);
    if (new_flags == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(self->ctx);
    unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    unsigned long clear = flags & ~new_flags;
    unsigned long set = ~flags & new_flags;
    if (clear && !X509_VERIFY_PARAM_clear_flags(param, clear)) {
        _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
        return -1;
    }
    if (set && !X509_VERIFY_PARAM_set_flags(param, set)) {
        _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

// Translates the library's bits back to the CERT_ values used by _set_verify_mode.
static PyObject *get_verify_mode(PySSLContext *self, void *) noexcept {
    // Only the two low bits: the post-handshake and verify-once bits do not count here.
    switch (SSL_CTX_get_verify_mode(self->ctx) & (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT)) {
    case SSL_VERIFY_NONE:
        return PyLong_FromLong(to_int(py_ssl_cert_requirements::CERT_NONE));
    case SSL_VERIFY_PEER:
        return PyLong_FromLong(to_int(py_ssl_cert_requirements::CERT_OPTIONAL));
    case SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT:
        return PyLong_FromLong(to_int(py_ssl_cert_requirements::CERT_REQUIRED));
    }
    // Reached for SSL_VERIFY_FAIL_IF_NO_PEER_CERT without SSL_VERIFY_PEER, a combination
    // _set_verify_mode does not produce.
    PyErr_SetString(self->state->PySSLErrorObject,
                    "invalid return value from SSL_CTX_get_verify_mode");
    return nullptr;
}

// Refuses CERT_NONE while host names are checked, so check_hostname has to be switched off first.
// Other integers go on to _set_verify_mode, which rejects unknown ones.
static int set_verify_mode(PySSLContext *self, PyObject *arg, void *) noexcept {
    if (refuse_delete(arg)) return -1;
    int n = PyLong_AsInt(arg);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n == to_int(py_ssl_cert_requirements::CERT_NONE) && self->check_hostname) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot set verify_mode to CERT_NONE when check_hostname is enabled.");
        return -1;
    }
    return _set_verify_mode(self, static_cast<py_ssl_cert_requirements>(n));
}

static PyObject *get_security_level(PySSLContext *self, void *) noexcept {
    return PyLong_FromLong(SSL_CTX_get_security_level(self->ctx));
}

// Gives an attribute its None when the field is empty, and a new reference in either case.
static PyObject *get_optional(PyObject *field) noexcept {
    return Py_NewRef(field ? field : Py_None);
}

static PyObject *get_keylog_filename(PySSLContext *self, void *) noexcept {
    return get_optional(self->keylog_filename);
}

static PyObject *get_msg_callback(PySSLContext *self, void *) noexcept {
    return get_optional(self->msg_cb);
}

static PyObject *get_sni_callback(PySSLContext *self, void *) noexcept {
    return get_optional(self->set_sni_cb);
}

// ---- handshake callbacks: server name, ALPN, PSK --------------------------------------------

PyObject *_PySSL_connection_object(PySSLSocket *ssl) noexcept {
    // Chooses what Python callbacks see as the connection: the owner if one is set, else the
    // socket, else this low-level object itself. owner and Socket are weak references and have to
    // be resolved.
    PyObject *ref = ssl->owner ? ssl->owner : ssl->Socket;
    if (!ref) return Py_NewRef(reinterpret_cast<PyObject *>(ssl));
    PyObject *obj = nullptr;
    // A result of 0 means the target is already gone. The error is cleared, so null without an
    // exception is this function's way of saying "no object", and callers must not expect one to
    // be set.
    if (PyWeakref_GetRef(ref, &obj) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    return obj;
}

// Returns the pointer newPySSLSocket stored as application data. It is borrowed: it stays valid
// because the library call that leads here was started through that connection object.
static PySSLSocket *connection_of(const SSL *s) noexcept {
    return static_cast<PySSLSocket *>(SSL_get_app_data(s));
}

// The library's server-name callback; runs inside a handshake with the GIL released.
extern "C" int _servername_callback(SSL *s, int *al, void *args) noexcept {
    auto *sslctx = static_cast<PySSLContext *>(args);
    const char *servername = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    ext::GilAcquired gil;
    // The library callback stays installed after sni_callback is set to None, so an empty field is
    // a normal case and lets the handshake go on.
    if (!sslctx->set_sni_cb) return SSL_TLSEXT_ERR_OK;
    // The callable may switch the connection to another context and so drop the last other
    // reference to this one: keep it alive until we are done with it.
    ext::Ref ctx_ref = ext::Ref::borrow(reinterpret_cast<PyObject *>(sslctx));
    PySSLSocket *ssl = connection_of(s);
    ext::Ref conn = ext::Ref::steal(ssl ? _PySSL_connection_object(ssl) : nullptr);
    if (!conn) {
        *al = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // Holds its own reference, because the callable may assign a new sni_callback on the context
    // while it is running.
    ext::Ref callable = ext::Ref::borrow(sslctx->set_sni_cb);
    ext::Ref result;
    // A client that sent no server name is passed on as None, so the callable still runs and can
    // refuse it.
    if (!servername) {
        result = ext::Ref::steal(PyObject_CallFunctionObjArgs(callable.get(), conn.get(), Py_None,
                                                              sslctx, nullptr));
    } else {
        ext::Ref servername_bytes = ext::Ref::steal(PyBytes_FromString(servername));
        if (!servername_bytes) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(sslctx));
            *al = SSL_AD_INTERNAL_ERROR;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        // Server names on the wire are ASCII, so other bytes end the handshake with an
        // internal_error alert instead of reaching the callable. No Python caller can receive the
        // exception here, so it goes to the unraisable hook.
        ext::Ref servername_str = ext::Ref::steal(PyUnicode_FromEncodedObject(
            servername_bytes.get(), "ascii", nullptr));
        if (!servername_str) {
            PyErr_WriteUnraisable(servername_bytes.get());
            *al = SSL_AD_INTERNAL_ERROR;
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        result = ext::Ref::steal(PyObject_CallFunctionObjArgs(
            callable.get(), conn.get(), servername_str.get(), sslctx, nullptr));
    }
    conn.reset();
    // An exception in the callable becomes a handshake_failure alert for the peer and is reported
    // as unraisable on this side.
    if (!result) {
        PyErr_WriteUnraisable(callable.get());
        *al = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // None means carry on; another result is read as the number of the alert to send. Returning
    // ALERT_DESCRIPTION_UNRECOGNIZED_NAME, for example, sends 112.
    if (result.get() == Py_None) return SSL_TLSEXT_ERR_OK;
    long alert = PyLong_AsLong(result.get());
    // A result that is not an integer is a mistake in the callable. The handshake fails with
    // internal_error.
    if (alert == -1 && PyErr_Occurred()) {
        PyErr_WriteUnraisable(result.get());
        *al = SSL_AD_INTERNAL_ERROR;
    } else {
        *al = static_cast<int>(alert);
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

static int set_sni_callback(PySSLContext *self, PyObject *arg, void *) noexcept {
    // Clients send a server name and do not receive one, so the setting makes no sense on a pure
    // client context. The generic PROTOCOL_TLS is accepted because it can serve both roles.
    if (self->protocol == to_int(py_ssl_version::TLS_CLIENT)) {
        PyErr_SetString(PyExc_ValueError, "sni_callback cannot be set on TLS_CLIENT context");
        return -1;
    }
    // Once installed, the library callback stays (it does nothing without a callable):
    // handshakes on other threads test and then call the context's callback pointer, so
    // clearing it under them could make them call null.
    Py_CLEAR(self->set_sni_cb);
    if (arg == Py_None) return 0;
    // A null arg means attribute deletion and gets the same TypeError. The previous callable has
    // been dropped by this point, so after the error the context has none.
    if (!arg || !PyCallable_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "not a callable object");
        return -1;
    }
    // The callable is stored before the library callback is installed, so a handshake that starts
    // in between finds either nothing or a complete setting. The context is passed as a plain
    // pointer, without a reference.
    self->set_sni_cb = Py_NewRef(arg);
    SSL_CTX_set_tlsext_servername_callback(self->ctx, _servername_callback);
    SSL_CTX_set_tlsext_servername_arg(self->ctx, self);
    return 0;
}

// Runs without the GIL.  The context's own list is the preference order.
static int do_protocol_selection(int alpn, unsigned char **out, unsigned char *outlen,
                                 const unsigned char *server_protocols,
                                 unsigned int server_protocols_len,
                                 const unsigned char *client_protocols,
                                 unsigned int client_protocols_len) noexcept {
    // Stands in for an absent list, so the library gets a valid pointer with length 0.
    static const unsigned char empty[1] = {0};
    if (!client_protocols) {
        client_protocols = empty;
        client_protocols_len = 0;
    }
    if (!server_protocols) {
        server_protocols = empty;
        server_protocols_len = 0;
    }
    // Walks the first list in order and takes the first entry the second one also has. With h2
    // then http/1.1 on the server and http/1.1 then h2 from the client, the result is h2. Entries
    // are a length byte followed by the name.
    int ret = SSL_select_next_proto(out, outlen, server_protocols, server_protocols_len,
                                    client_protocols, client_protocols_len);
    // No common protocol is not an error here: NOACK lets the handshake continue without an agreed
    // protocol.
    if (alpn && ret != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
    return SSL_TLSEXT_ERR_OK;
}

// The library's ALPN selection on the server; runs without the GIL.  The list it reads stays
// allocated until the context goes (see PySSLAlpnList).
extern "C" int _selectALPN_cb(SSL *, const unsigned char **out, unsigned char *outlen,
                              const unsigned char *client_protocols,
                              unsigned int client_protocols_len, void *args) noexcept {
    auto *ctx = static_cast<PySSLContext *>(args);
    // Pairs with the release store in _set_alpn_protocols: a thread that sees the new pointer also
    // sees its length and bytes filled in.
    PySSLAlpnList *list = __atomic_load_n(&ctx->alpn_protocols, __ATOMIC_ACQUIRE);
    return do_protocol_selection(1, const_cast<unsigned char **>(out), outlen,
                                 list ? list->data : nullptr, list ? list->len : 0,
                                 client_protocols, client_protocols_len);
}

/*@signet
class _SSLContext:
    def _set_alpn_protocols(self: PySSLContext, protos: Py_buffer, /): ...
@end*/
static PyObject *_ssl__SSLContext__set_alpn_protocols_impl(PySSLContext *self,
                                                           Py_buffer *protos) noexcept {
    // The library takes an unsigned int length: refuse what it could not take whole.
    if (static_cast<size_t>(protos->len) > UINT_MAX) {
        PyErr_Format(PyExc_OverflowError, "protocols longer than %u bytes", UINT_MAX);
        return nullptr;
    }
    // Header and bytes share one block. It comes from the raw allocator because the matching
    // PyMem_RawFree in context_dealloc walks these blocks, and its data is read by threads that do
    // not hold the GIL.
    auto *list = static_cast<PySSLAlpnList *>(
        PyMem_RawMalloc(sizeof(PySSLAlpnList) + static_cast<size_t>(protos->len)));
    if (!list) return PyErr_NoMemory();
    list->len = static_cast<unsigned int>(protos->len);
    std::memcpy(list->data, protos->buf, list->len);
    // Publish the new list; the old one stays on the chain for selections still reading it.
    list->retired = self->alpn_protocols;
    __atomic_store_n(&self->alpn_protocols, list, __ATOMIC_RELEASE);
    // This function returns 0 on success, unlike most of the library, so a nonzero value is the
    // failure. The list given here is what a client offers; the callback below makes the choice on
    // a server.
    if (SSL_CTX_set_alpn_protos(self->ctx, list->data, list->len)) return PyErr_NoMemory();
    SSL_CTX_set_alpn_select_cb(self->ctx, _selectALPN_cb, self);
    Py_RETURN_NONE;
}

// Asks the Python callback for an identity and a key and copies both into the library's buffers.
// The return value is the key length, and 0 means there is no key. It runs inside the handshake,
// so exceptions cannot travel to a caller and are written to the unraisable hook.
extern "C" unsigned int psk_client_callback(SSL *s, const char *hint, char *identity,
                                            unsigned int max_identity_len, unsigned char *psk,
                                            unsigned int max_psk_len) noexcept {
    ext::GilAcquired gil;
    PySSLSocket *ssl = connection_of(s);
    if (!ssl || !ssl->ctx || !ssl->ctx->psk_client_callback) return 0;
    ext::Ref callback = ext::Ref::borrow(ssl->ctx->psk_client_callback);
    // Shared failure exit. It is also used where no exception is set, such as for values too long
    // for the buffers, and then reports nothing.
    auto fail = [&]() noexcept -> unsigned int {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(callback.get());
        return 0;
    };
    ext::Ref hint_str;
    // No hint and an empty one look the same to the callback: both are passed as None.
    if (!hint || hint[0] == '\0') {
        hint_str = ext::Ref::borrow(Py_None);
    } else {
        hint_str = ext::Ref::steal(PyUnicode_DecodeUTF8(hint, std::strlen(hint), "strict"));
        if (!hint_str) {
            // Bytes from the peer that are not valid UTF-8 are dropped quietly: no key is offered
            // and the callable is not run.
            PyErr_Clear();
            return 0;
        }
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallOneArg(callback.get(), hint_str.get()));
    if (!result) return fail();
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "psk client callback must return a tuple of "
                                         "(identity, psk)");
        return fail();
    }
    // Both items are borrowed from the tuple. result stays alive to the end of the function, which
    // keeps them and the data pointers below valid.
    PyObject *identity_obj = PyTuple_GET_ITEM(result.get(), 0);
    PyObject *psk_obj = PyTuple_GET_ITEM(result.get(), 1);
    ext::Ref identity_bytes;
    const char *identity_data = nullptr;
    Py_ssize_t identity_len = 0;
    ext::BufferView identity_view;
    // A str is taken as UTF-8 through the pointer cached in the object, other types through the
    // buffer protocol. None leaves the length at 0 and gives an empty identity.
    if (PyUnicode_Check(identity_obj)) {
        identity_data = PyUnicode_AsUTF8AndSize(identity_obj, &identity_len);
        if (!identity_data) return fail();
    } else if (identity_obj != Py_None) {
        if (identity_view.acquire(identity_obj, PyBUF_SIMPLE) < 0) return fail();
        identity_data = static_cast<const char *>(identity_view.data());
        identity_len = identity_view.size();
    }
    ext::BufferView psk_view(psk_obj, PyBUF_SIMPLE);
    if (!psk_view) return fail();
    // The identity needs one byte more for its terminator: with a limit of 128, 127 bytes fit and
    // 128 do not. Both sizes are checked before the first copy, so a refusal leaves the library's
    // buffers untouched.
    if (static_cast<size_t>(identity_len) + 1 > max_identity_len ||
        static_cast<size_t>(psk_view.size()) > max_psk_len)
        return fail();
    std::memcpy(psk, psk_view.data(), psk_view.size());
    // For a None identity the data pointer is null, so the copy is skipped and just the terminator
    // is written.
    if (identity_len) std::memcpy(identity, identity_data, identity_len);
    identity[identity_len] = '\0';
    return static_cast<unsigned int>(psk_view.size());
}

// Looks up the key for the identity a client sent. It follows the client version, but the callable
// returns the key alone, as bytes, and 0 again means no key.
extern "C" unsigned int psk_server_callback(SSL *s, const char *identity, unsigned char *psk,
                                            unsigned int max_psk_len) noexcept {
    ext::GilAcquired gil;
    PySSLSocket *ssl = connection_of(s);
    if (!ssl || !ssl->ctx || !ssl->ctx->psk_server_callback) return 0;
    ext::Ref callback = ext::Ref::borrow(ssl->ctx->psk_server_callback);
    auto fail = [&]() noexcept -> unsigned int {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(callback.get());
        return 0;
    };
    ext::Ref identity_str;
    // An absent or empty identity reaches the callable as None, which lets it tell that case from
    // a real name.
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
    if (!result) return fail();
    char *psk_data;
    Py_ssize_t psk_len;
    // Accepts bytes objects only; another type raises TypeError, which the failure exit then
    // reports. The pointer is borrowed from result.
    if (PyBytes_AsStringAndSize(result.get(), &psk_data, &psk_len) < 0) return fail();
    // A key longer than the library's buffer counts as no key rather than being cut short, which
    // would give a different key.
    if (static_cast<size_t>(psk_len) > max_psk_len) return fail();
    std::memcpy(psk, psk_data, psk_len);
    return static_cast<unsigned int>(psk_len);
}

/*@signet
class _SSLContext:
    def set_psk_client_callback(self: PySSLContext, callback: object): ...
@end*/
static PyObject *_ssl__SSLContext_set_psk_client_callback_impl(PySSLContext *self,
                                                               PyObject *callback) noexcept {
    // The client callback is refused on a pure server context. With a text given, _setSSLError
    // ignores the queue and returns null.
    if (self->protocol == to_int(py_ssl_version::TLS_SERVER))
        return _setSSLError(self->state, "Cannot add PSK client callback to a "
                                         "PROTOCOL_TLS_SERVER context", 0, __FILE__, __LINE__);
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "callback must be callable");
        return nullptr;
    }
    bool clear = callback == Py_None;
    // Py_XSETREF installs the new value before it releases the old one, so code run by that
    // release already sees the new setting. The library callback is removed along with the
    // callable when None is passed.
    Py_XSETREF(self->psk_client_callback, clear ? nullptr : Py_NewRef(callback));
    SSL_CTX_set_psk_client_callback(self->ctx, clear ? nullptr : psk_client_callback);
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def set_psk_server_callback(self: PySSLContext, callback: object,
                                identity_hint: str(accept={str, NoneType}) = None): ...
@end*/
static PyObject *_ssl__SSLContext_set_psk_server_callback_impl(PySSLContext *self,
                                                               PyObject *callback,
                                                               const char *identity_hint) noexcept {
    if (self->protocol == to_int(py_ssl_version::TLS_CLIENT))
        return _setSSLError(self->state, "Cannot add PSK server callback to a "
                                         "PROTOCOL_TLS_CLIENT context", 0, __FILE__, __LINE__);
    // None removes the callback, and with it the hint, whatever was passed for identity_hint.
    bool clear = callback == Py_None;
    if (clear) {
        identity_hint = nullptr;
    } else if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "callback must be callable");
        return nullptr;
    }
    // Done before the callback is replaced, so a hint the library refuses leaves the previous
    // callback in place. A null hint clears the stored one.
    if (SSL_CTX_use_psk_identity_hint(self->ctx, identity_hint) != 1) {
        PyErr_SetString(PyExc_ValueError, "failed to set identity hint");
        return nullptr;
    }
    Py_XSETREF(self->psk_server_callback, clear ? nullptr : Py_NewRef(callback));
    SSL_CTX_set_psk_server_callback(self->ctx, clear ? nullptr : psk_server_callback);
    Py_RETURN_NONE;
}

// The accessors take the concrete object type instead of PyObject *. Going through void (*)() is
// the form of cast that compilers' function-type warnings accept.
#define GETTER(f) reinterpret_cast<getter>(reinterpret_cast<void (*)()>(f))
#define SETTER(f) reinterpret_cast<setter>(reinterpret_cast<void (*)()>(f))

// An entry with a null setter, such as protocol and security_level, is read-only from Python.
static PyGetSetDef context_getsetlist[] = {
    {"check_hostname", GETTER(get_check_hostname), SETTER(set_check_hostname), nullptr, nullptr},
    {"_host_flags", GETTER(get_host_flags), SETTER(set_host_flags), nullptr, nullptr},
    {"minimum_version", GETTER(get_minimum_version), SETTER(set_minimum_version), nullptr,
     nullptr},
    {"maximum_version", GETTER(get_maximum_version), SETTER(set_maximum_version), nullptr,
     nullptr},
    {"keylog_filename", GETTER(get_keylog_filename), SETTER(_PySSLContext_set_keylog_filename),
     nullptr, nullptr},
    {"_msg_callback", GETTER(get_msg_callback), SETTER(_PySSLContext_set_msg_callback), nullptr,
     nullptr},
    {"sni_callback", GETTER(get_sni_callback), SETTER(set_sni_callback),
     "Set a callback that will be called when a server name is provided by the SSL/TLS client "
     "in the SNI extension.\n\n"
     "If the argument is None then the callback is disabled. The method is called\n"
     "with the SSLSocket, the server name as a string, and the SSLContext object.\n\n"
     "See RFC 6066 for details of the SNI extension.",
     nullptr},
    {"num_tickets", GETTER(get_num_tickets), SETTER(set_num_tickets),
     "Control the number of TLSv1.3 session tickets.", nullptr},
    {"options", GETTER(get_options), SETTER(set_options), nullptr, nullptr},
    {"post_handshake_auth", GETTER(get_post_handshake_auth), SETTER(set_post_handshake_auth),
     nullptr, nullptr},
    {"protocol", GETTER(get_protocol), nullptr, nullptr, nullptr},
    {"verify_flags", GETTER(get_verify_flags), SETTER(set_verify_flags), nullptr, nullptr},
    {"verify_mode", GETTER(get_verify_mode), SETTER(set_verify_mode), nullptr, nullptr},
    {"security_level", GETTER(get_security_level), nullptr, "The current security level.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef context_methods[] = {
    _ssl__SSLContext__wrap_socket_METHODDEF
    _ssl__SSLContext__wrap_bio_METHODDEF
    _ssl__SSLContext_set_ciphers_METHODDEF
    _ssl__SSLContext__set_alpn_protocols_METHODDEF
    _ssl__SSLContext_load_cert_chain_METHODDEF
    _ssl__SSLContext_load_dh_params_METHODDEF
    _ssl__SSLContext_load_verify_locations_METHODDEF
    _ssl__SSLContext_session_stats_METHODDEF
    _ssl__SSLContext_set_default_verify_paths_METHODDEF
    _ssl__SSLContext_set_ecdh_curve_METHODDEF
    _ssl__SSLContext_cert_store_stats_METHODDEF
    _ssl__SSLContext_get_ca_certs_METHODDEF
    _ssl__SSLContext_get_ciphers_METHODDEF
    _ssl__SSLContext_set_psk_client_callback_METHODDEF
    _ssl__SSLContext_set_psk_server_callback_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

// There is no tp_init slot, so the type inherits one. The constructor compares a subclass's
// tp_init with it to tell whether the subclass has its own __init__.
static PyType_Slot context_slots[] = {
    {Py_tp_methods, (void *)context_methods},
    {Py_tp_getset, (void *)context_getsetlist},
    {Py_tp_new, (void *)_ssl__SSLContext_new},
    {Py_tp_dealloc, (void *)context_dealloc},
    {Py_tp_traverse, (void *)context_traverse},
    {Py_tp_clear, (void *)context_clear},
    {0, nullptr}};

// Subclassing is allowed, and instances take part in garbage collection because callbacks can
// refer back to the context.
PyType_Spec PySSLContext_spec = {
    .name = "_ssl._SSLContext",
    .basicsize = sizeof(PySSLContext),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = context_slots};

// ---- certificate, key and CA loading --------------------------------------------------------

// State of one load_cert_chain call, handed to the library as the password callback's data.
struct _PySSLPasswordInfo {
    PyThreadState *thread_state;   // saved for the library call that is running
    PyObject *callable;            // borrowed from the caller's argument, or null
    char *password;                // owned PyMem block, or null
    // Length of password in bytes. The block has no terminator, so this is its sole bound, and 0
    // goes with an empty or unset password.
    int size;
    int error;                     // set once the callback has failed
};

// Stores a private copy of a str, bytes or bytearray password in pw_info, replacing an earlier
// one. It returns 1 on success and 0 with an exception set. It serves both the direct argument and
// the result of a password callable, which is why the text for a wrong type is passed in.
static int _pwinfo_set(_PySSLPasswordInfo *pw_info, PyObject *password,
                       const char *bad_type_error) noexcept {
    ext::Ref password_bytes;
    if (PyUnicode_Check(password)) {
        password_bytes = ext::Ref::steal(PyUnicode_AsUTF8String(password));
        if (!password_bytes) return 0;
    } else if (PyBytes_Check(password)) {
        password_bytes = ext::Ref::borrow(password);
    } else if (PyByteArray_Check(password)) {
        password_bytes = ext::Ref::steal(PyBytes_FromStringAndSize(
            PyByteArray_AS_STRING(password), PyByteArray_GET_SIZE(password)));
        if (!password_bytes) return 0;
    } else {
        PyErr_SetString(PyExc_TypeError, bad_type_error);
        return 0;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(password_bytes.get());
    // The library counts passwords in int, and the cast below depends on this check.
    if (size > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "password cannot be longer than %d bytes", INT_MAX);
        return 0;
    }
    PyMem_Free(std::exchange(pw_info->password, nullptr));
    // Reset together with the pointer, so a failed allocation leaves a consistent empty password
    // behind.
    pw_info->size = 0;
    // An empty password still gets one byte, so a null pointer here can just mean that memory ran
    // out.
    pw_info->password = static_cast<char *>(PyMem_Malloc(size ? size : 1));
    if (!pw_info->password) {
        PyErr_SetString(PyExc_MemoryError, "unable to allocate password buffer");
        return 0;
    }
    std::memcpy(pw_info->password, PyBytes_AS_STRING(password_bytes.get()), size);
    pw_info->size = static_cast<int>(size);
    return 1;
}

// The library's PEM password callback: runs inside a load call with the GIL released and takes
// it back through the saved thread state while it calls Python code.
extern "C" int _password_callback(char *buf, int size, int, void *userdata) noexcept {
    auto *pw_info = static_cast<_PySSLPasswordInfo *>(userdata);
    ext::GilRestored gil(pw_info->thread_state);
    // The library may call again after a failure. Running Python code with the first exception
    // still pending would go wrong, so the failure is simply repeated.
    if (pw_info->error) return -1;
    if (pw_info->callable) {
        // The callable is asked anew on each request, and its answer replaces the stored password.
        // A plain password argument skips this block and uses what was stored before the load
        // began.
        ext::Ref fn_ret = ext::Ref::steal(PyObject_CallNoArgs(pw_info->callable));
        if (!fn_ret || !_pwinfo_set(pw_info, fn_ret.get(), "password callback must return a string")) {
            pw_info->error = 1;
            return -1;
        }
    }
    // size is the library's buffer. A longer password is refused instead of cut, because a
    // shortened one would just fail to decrypt with a misleading error.
    if (pw_info->size > size) {
        PyErr_Format(PyExc_ValueError, "password cannot be longer than %d bytes", size);
        pw_info->error = 1;
        return -1;
    }
    std::memcpy(buf, pw_info->password, pw_info->size);
    // The length is the result; the bytes in buf carry no terminator.
    return pw_info->size;
}

// A path argument as bytes (str, bytes or path-like); a TypeError gets the caller's text.
static bool convert_path(PyObject *arg, ext::Ref &out, const char *type_error) noexcept {
    PyObject *converted = nullptr;
    // On success the converter hands over a new bytes object and has already refused embedded
    // NULs, so the result can be used as a C path.
    if (!PyUnicode_FSConverter(arg, &converted)) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_SetString(PyExc_TypeError, type_error);
        }
        return false;
    }
    out = ext::Ref::steal(converted);
    return true;
}

// Reports a failed file load: a password callback's exception, else errno, else the queue.
static PyObject *load_failed(PySSLContext *self, const _PySSLPasswordInfo *pw_info, int err,
                             int lineno) noexcept {
    // The callback left its exception pending, and it explains the failure better than the
    // library's error that followed from it.
    if (pw_info && pw_info->error) {
        ERR_clear_error();
        return nullptr;
    }
    // A nonzero errno usually means that the file could not be opened or read. The library's queue
    // holds an entry for the same event, so it is dropped to keep it out of later reports.
    if (err != 0) {
        ERR_clear_error();
        return ext::raise_os_error(err);
    }
    return _setSSLError(self->state, nullptr, 0, __FILE__, lineno);
}

/*@signet
class _SSLContext:
    def load_cert_chain(self: PySSLContext, certfile: object, keyfile: object = None,
                        password: object = None): ...
@end*/
static PyObject *_ssl__SSLContext_load_cert_chain_impl(PySSLContext *self, PyObject *certfile,
                                                       PyObject *keyfile,
                                                       PyObject *password) noexcept {
    // The default password callback belongs to the context and outlives this call, while pw_info
    // lives on this stack frame. The originals are saved so that no pointer to the frame stays
    // behind in the context.
    pem_password_cb *orig_passwd_cb = SSL_CTX_get_default_passwd_cb(self->ctx);
    void *orig_passwd_userdata = SSL_CTX_get_default_passwd_cb_userdata(self->ctx);
    _PySSLPasswordInfo pw_info = {nullptr, nullptr, nullptr, 0, 0};
    // The context's own callback comes back and the password goes on every exit.
    struct Restore {
        PySSLContext *self;
        pem_password_cb *cb;
        void *userdata;
        _PySSLPasswordInfo *info;
        ~Restore() {
            SSL_CTX_set_default_passwd_cb(self->ctx, cb);
            SSL_CTX_set_default_passwd_cb_userdata(self->ctx, userdata);
            PyMem_Free(info->password);
        }
    };
    // The failure path prefers errno over the library's queue, so both are cleared before the work
    // starts.
    errno = 0;
    ERR_clear_error();
    if (keyfile == Py_None) keyfile = nullptr;
    ext::Ref certfile_bytes, keyfile_bytes;
    if (!convert_path(certfile, certfile_bytes, "certfile should be a valid filesystem path"))
        return nullptr;
    if (keyfile && !convert_path(keyfile, keyfile_bytes, "keyfile should be a valid filesystem path"))
        return nullptr;
    // Built before the password is stored or the callback installed, so its destructor covers
    // every exit below. The two returns above it have nothing to undo yet.
    Restore restore{self, orig_passwd_cb, orig_passwd_userdata, &pw_info};
    if (password != Py_None) {
        // A callable is kept for later, when the library asks; another value is converted at once,
        // so a wrong type fails before a file is opened.
        if (PyCallable_Check(password)) {
            pw_info.callable = password;
        } else if (!_pwinfo_set(&pw_info, password, "password should be a string or callable")) {
            return nullptr;
        }
        SSL_CTX_set_default_passwd_cb(self->ctx, _password_callback);
        SSL_CTX_set_default_passwd_cb_userdata(self->ctx, &pw_info);
    }
    const char *cert_path = PyBytes_AS_STRING(certfile_bytes.get());
    // Without a key file the private key is expected in the certificate file, which is then read a
    // second time.
    const char *key_path = keyfile_bytes ? PyBytes_AS_STRING(keyfile_bytes.get()) : cert_path;
    int r, err;
    {
        ext::GilReleased unlocked;
        // The callback gets the GIL back through this pointer, so it must be the state saved by
        // this very release. It is stored again for the second load below for the same reason.
        pw_info.thread_state = unlocked.thread_state();
        r = SSL_CTX_use_certificate_chain_file(self->ctx, cert_path);
        // Copied inside the block, because taking the GIL back can change errno.
        err = errno;
    }
    if (r != 1) return load_failed(self, &pw_info, err, __LINE__);
    {
        ext::GilReleased unlocked;
        pw_info.thread_state = unlocked.thread_state();
        // Must follow the certificate: the check below compares the key with the certificate
        // loaded above.
        r = SSL_CTX_use_PrivateKey_file(self->ctx, key_path, SSL_FILETYPE_PEM);
        err = errno;
    }
    if (r != 1) return load_failed(self, &pw_info, err, __LINE__);
    {
        ext::GilReleased unlocked;
        // Both files are already decoded, so no password can be asked for here. It catches a key
        // that does not belong to the certificate.
        r = SSL_CTX_check_private_key(self->ctx);
    }
    if (r != 1) return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    Py_RETURN_NONE;
}

// Adds the certificates in a memory block to the context's trust store and returns 0, or -1 with
// an exception set. PEM data may hold several certificates with text between them; DER data may
// hold several back to back. Certificates added before a failure stay in the store.
static int _add_ca_certs(PySSLContext *self, const void *data, Py_ssize_t len,
                         int filetype) noexcept {
    _sslmodulestate *state = self->state;
    if (len <= 0) {
        PyErr_SetString(PyExc_ValueError, "Empty certificate data");
        return -1;
    }
    // The library's memory BIO takes an int length: refuse what it could not take whole.
    if (len > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "Certificate data is too long.");
        return -1;
    }
    // The BIO reads the caller's memory in place without copying, so the data must outlive it.
    BIO *biobuf = BIO_new_mem_buf(data, static_cast<int>(len));
    if (!biobuf) {
        _setSSLError(state, "Can't allocate buffer", 0, __FILE__, __LINE__);
        return -1;
    }
    struct BioFree {
        BIO *b;
        ~BioFree() { BIO_free(b); }
    } guard{biobuf};
    X509_STORE *store = SSL_CTX_get_cert_store(self->ctx);
    int loaded = 0;
    bool at_end = false;
    for (;;) {
        X509 *cert;
        // DER has no end marker, so the end is tested before each read. PEM is read until no
        // further start line is found, and that error is sorted out after the loop.
        if (filetype == SSL_FILETYPE_ASN1) {
            if (BIO_eof(biobuf)) {
                at_end = true;
                break;
            }
            cert = d2i_X509_bio(biobuf, nullptr);
        } else {
            cert = PEM_read_bio_X509(biobuf, nullptr, SSL_CTX_get_default_passwd_cb(self->ctx),
                                     SSL_CTX_get_default_passwd_cb_userdata(self->ctx));
        }
        if (!cert) break;
        int r = X509_STORE_add_cert(store, cert);
        // The store keeps its own reference, so ours is released whether the add worked or not.
        X509_free(cert);
        if (!r) {
            unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_X509 &&
                ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();   // a duplicate counts as added
            } else {
                // Leaves the entry in the queue, where the code after the loop finds it and
                // raises.
                break;
            }
        }
        loaded++;
    }
    unsigned long err = ERR_peek_last_error();
    // Nothing usable was found, so the text names the likely cause for the format. This replaces
    // the library's own reason, because _setSSLError ignores the queue when it is given a text.
    if (loaded == 0) {
        const char *msg = filetype == SSL_FILETYPE_PEM
                              ? "no start line: cadata does not contain a certificate"
                              : "not enough data: cadata does not contain a certificate";
        _setSSLError(state, msg, 0, __FILE__, __LINE__);
        return -1;
    }
    // Tells a clean end from damage. Two DER certificates followed by stray bytes give loaded 2
    // and at_end false, so the library's error is raised below; without the stray bytes at_end is
    // true and the result is 0.
    if ((filetype == SSL_FILETYPE_ASN1 && at_end) ||
        (filetype == SSL_FILETYPE_PEM && ERR_GET_LIB(err) == ERR_LIB_PEM &&
         ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        ERR_clear_error();   // the normal end of the data
        return 0;
    }
    if (err != 0) {
        _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

/*@signet
class _SSLContext:
    def load_verify_locations(self: PySSLContext, cafile: object = None, capath: object = None,
                              cadata: object = None): ...
@end*/
static PyObject *_ssl__SSLContext_load_verify_locations_impl(PySSLContext *self, PyObject *cafile,
                                                             PyObject *capath,
                                                             PyObject *cadata) noexcept {
    // Cleared for the file step at the end, which reads errno to decide between OSError and
    // SSLError.
    errno = 0;
    if (cafile == Py_None) cafile = nullptr;
    if (capath == Py_None) capath = nullptr;
    if (cadata == Py_None) cadata = nullptr;
    if (!cafile && !capath && !cadata) {
        PyErr_SetString(PyExc_TypeError, "cafile, capath and cadata cannot be all omitted");
        return nullptr;
    }
    // Both paths are converted before the store is changed, so a bad path argument adds nothing.
    // cadata is then loaded ahead of the files, and its certificates stay if a file fails.
    ext::Ref cafile_bytes, capath_bytes;
    if (cafile && !convert_path(cafile, cafile_bytes, "cafile should be a valid filesystem path"))
        return nullptr;
    if (capath && !convert_path(capath, capath_bytes, "capath should be a valid filesystem path"))
        return nullptr;
    if (cadata) {
        // The type selects the format: a str is PEM text, a bytes-like object is DER. PEM passed
        // as bytes is therefore read as DER and fails.
        if (PyUnicode_Check(cadata)) {
            ext::Ref ascii = ext::Ref::steal(PyUnicode_AsASCIIString(cadata));
            if (!ascii) {
                // Non-ASCII text is reported as a wrong argument type. Other failures, such as
                // lack of memory, pass through unchanged.
                if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                    PyErr_SetString(PyExc_TypeError, "cadata should be an ASCII string or a "
                                                     "bytes-like object");
                }
                return nullptr;
            }
            if (_add_ca_certs(self, PyBytes_AS_STRING(ascii.get()),
                              PyBytes_GET_SIZE(ascii.get()), SSL_FILETYPE_PEM) < 0)
                return nullptr;
        } else {
            if (!PyObject_CheckBuffer(cadata)) {
                PyErr_SetString(PyExc_TypeError,
                                "cadata should be an ASCII string or a bytes-like object");
                return nullptr;
            }
            ext::BufferView view(cadata, PyBUF_SIMPLE);
            if (!view) return nullptr;
            // More than one dimension is refused, so the block handed on is one plain run of
            // bytes.
            if (view.view().ndim > 1) {
                PyErr_SetString(PyExc_TypeError,
                                "cadata should be a contiguous buffer with a single dimension");
                return nullptr;
            }
            if (_add_ca_certs(self, view.data(), view.size(), SSL_FILETYPE_ASN1) < 0)
                return nullptr;
        }
    }
    if (cafile || capath) {
        // A null pointer tells the library to skip that source; at least one of the two is set
        // here.
        const char *cafile_buf = cafile_bytes ? PyBytes_AS_STRING(cafile_bytes.get()) : nullptr;
        const char *capath_buf = capath_bytes ? PyBytes_AS_STRING(capath_bytes.get()) : nullptr;
        int r, err;
        {
            ext::GilReleased unlocked;
            r = SSL_CTX_load_verify_locations(self->ctx, cafile_buf, capath_buf);
            err = errno;
        }
        // No password is involved, hence the null; errno then decides between OSError and the
        // library's error.
        if (r != 1) return load_failed(self, nullptr, err, __LINE__);
    }
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def load_dh_params(self: PySSLContext, path: object, /): ...
@end*/
static PyObject *_ssl__SSLContext_load_dh_params_impl(PySSLContext *self, PyObject *path) noexcept {
    // Opens through Python's own helper, which accepts path objects and sets the exception itself
    // when it fails.
    FILE *f = _Py_fopen_obj(path, "rb");
    if (!f) return nullptr;
    DH *dh;
    int err;
    {
        ext::GilReleased unlocked;
        errno = 0;
        dh = PEM_read_DHparams(f, nullptr, nullptr, nullptr);
        // Saved before fclose, which could overwrite it. The file is closed inside the unlocked
        // block because closing may block as well.
        err = errno;
        std::fclose(f);
    }
    if (!dh) {
        // A read error is reported as an OSError naming the path; readable content that is not a
        // DH parameter block gives the library's error.
        if (err != 0) {
            ERR_clear_error();
            return ext::raise_os_error(err, path);
        }
        return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    }
    int r = SSL_CTX_set_tmp_dh(self->ctx, dh);
    // The context holds its own copy or reference after the call above, so ours is released on
    // success and on failure.
    DH_free(dh);
    if (!r) return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def set_default_verify_paths(self: PySSLContext): ...
@end*/
static PyObject *_ssl__SSLContext_set_default_verify_paths_impl(PySSLContext *self) noexcept {
    int r;
    {
        // Reading the default file can touch the disk, so other threads may run meanwhile.
        ext::GilReleased unlocked;
        r = SSL_CTX_set_default_verify_paths(self->ctx);
    }
    if (!r) return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    Py_RETURN_NONE;
}

// A snapshot of the store's objects, taken under the store's lock; null on failure.  The
// snapshot is walked with the lock released, so Python code never runs with it held.
static X509_OBJECT *x509_object_dup(const X509_OBJECT *obj) noexcept {
    X509_OBJECT *copy = X509_OBJECT_new();
    if (!copy) return nullptr;
    int ok = 0;
    switch (X509_OBJECT_get_type(obj)) {
    case X509_LU_X509:
        // The set1 calls add a reference to the certificate or list instead of copying it, so a
        // snapshot stays cheap and its entries survive removal from the store.
        ok = X509_OBJECT_set1_X509(copy, X509_OBJECT_get0_X509(obj));
        break;
    case X509_LU_CRL:
        ok = X509_OBJECT_set1_X509_CRL(copy, X509_OBJECT_get0_X509_CRL(obj));
        break;
    default:
        ok = 1;   // nothing else is counted or listed
    }
    if (!ok) {
        // Returning null makes the deep copy give up and free, through X509_OBJECT_free, the
        // entries copied so far.
        X509_OBJECT_free(copy);
        return nullptr;
    }
    return copy;
}

// The caller owns the returned stack and its entries. Newer libraries make the copy in one call;
// for older ones the store's lock is held just while the references are taken.
static STACK_OF(X509_OBJECT) *store_snapshot(X509_STORE *store) noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    return X509_STORE_get1_objects(store);
#else
    if (!X509_STORE_lock(store)) return nullptr;
    STACK_OF(X509_OBJECT) *copy =
        sk_X509_OBJECT_deep_copy(X509_STORE_get0_objects(store), x509_object_dup, X509_OBJECT_free);
    X509_STORE_unlock(store);
    return copy;
#endif
}

namespace {
// Owns a snapshot for one scope. Its destructor frees the entries with the stack, and a null stack
// from a failed snapshot is tolerated so that the caller can test it afterwards.
struct Snapshot {
    STACK_OF(X509_OBJECT) *objs;
    ~Snapshot() {
        if (objs) sk_X509_OBJECT_pop_free(objs, X509_OBJECT_free);
    }
};
}   // namespace

/*@signet
class _SSLContext:
    def cert_store_stats(self: PySSLContext):
        """Returns quantities of loaded X.509 certificates.

X.509 certificates with a CA extension and certificate revocation lists
inside the context's cert store.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once."""
@end*/
static PyObject *_ssl__SSLContext_cert_store_stats_impl(PySSLContext *self) noexcept {
    Snapshot snap{store_snapshot(SSL_CTX_get_cert_store(self->ctx))};
    if (!snap.objs) {
        PyErr_SetString(PyExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    // x509 counts certificates in general and ca the subset able to sign others, so a CA is
    // counted in both. Three certificates of which two are CAs, plus one CRL, give x509 3, x509_ca
    // 2 and crl 1.
    int x509 = 0, crl = 0, ca = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(snap.objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(snap.objs, i);
        switch (X509_OBJECT_get_type(obj)) {
        case X509_LU_X509:
            x509++;
            // X509_check_ca returns several nonzero values for different grounds on which a
            // certificate counts as a CA; they are treated alike.
            if (X509_check_ca(X509_OBJECT_get0_X509(obj))) ca++;
            break;
        case X509_LU_CRL:
            crl++;
            break;
        default:
            break;
        }
    }
    return Py_BuildValue("{sisisi}", "x509", x509, "crl", crl, "x509_ca", ca);
}

/*@signet
class _SSLContext:
    def get_ca_certs(self: PySSLContext, binary_form: bool = False):
        """Returns a list of dicts with information of loaded CA certs.

If the optional argument is True, returns a DER-encoded copy of the CA
certificate.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once."""
@end*/
static PyObject *_ssl__SSLContext_get_ca_certs_impl(PySSLContext *self, int binary_form) noexcept {
    Snapshot snap{store_snapshot(SSL_CTX_get_cert_store(self->ctx))};
    if (!snap.objs) {
        PyErr_SetString(PyExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    ext::Ref rlist = ext::Ref::steal(PyList_New(0));
    if (!rlist) return nullptr;
    for (int i = 0; i < sk_X509_OBJECT_num(snap.objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(snap.objs, i);
        if (X509_OBJECT_get_type(obj) != X509_LU_X509) continue;
        X509 *cert = X509_OBJECT_get0_X509(obj);
        // End-entity certificates can be in the store as well, so the list may be shorter than the
        // x509 number from cert_store_stats.
        if (!X509_check_ca(cert)) continue;
        // Either form makes a new object, DER bytes or a dict. This may run Python allocation and
        // collection, which is why the loop walks a snapshot.
        ext::Ref ci = ext::Ref::steal(binary_form ? _certificate_to_der(self->state, cert)
                                                  : _decode_certificate(self->state, cert));
        if (!ci || PyList_Append(rlist.get(), ci.get()) < 0) return nullptr;
    }
    return rlist.release();
}

// ---- TLS connection -------------------------------------------------------------------------

// The standard bad-argument TypeError of the generated parsers, for checks against types that
// only the module state knows.
static PyObject *bad_argument(const char *fname, const char *displayname, const char *expected,
                              PyObject *arg) noexcept {
    // The precisions bound how much of each name goes into the message. None is spelled out,
    // because its type name, NoneType, would read oddly.
    PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, displayname,
                 expected, arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
    return nullptr;
}

// The socket a connection uses: null in memory-buffer mode, Py_None once the weakly held
// socket is gone, else the socket (a new reference each).
static ext::Ref get_socket(PySSLSocket *self) noexcept {
    // An empty reference and Py_None mean different things to the callers: the first is normal
    // operation over memory BIOs, the second an error to report.
    if (!self->Socket) return ext::Ref();
    PyObject *sock = nullptr;
    if (PyWeakref_GetRef(self->Socket, &sock) <= 0) {
        PyErr_Clear();
        return ext::Ref::borrow(Py_None);
    }
    return ext::Ref::steal(sock);
}

// Gives null for an empty reference. The Py_None result of get_socket must have been ruled out
// before, since the cast does not check the type.
static PySocketSockObject *as_socket(const ext::Ref &sock) noexcept {
    return reinterpret_cast<PySocketSockObject *>(sock.get());
}

// Applies the server name to a new connection: stores it as server_hostname, sends it as SNI if it
// is a name, and sets what the certificate must match when the context checks host names. It
// returns 0, or -1 with an exception set.
static int _ssl_configure_hostname(PySSLSocket *self, const char *server_hostname,
                                   Py_ssize_t len) noexcept {
    _sslmodulestate *state = self->ctx->state;
    // Testing len first keeps an empty string from being examined further. A leading dot is
    // refused because the library's host check would treat it as "any subdomain of".
    if (len == 0 || server_hostname[0] == '.') {
        PyErr_SetString(PyExc_ValueError,
                        "server_hostname cannot be an empty string or start with a leading dot.");
        return -1;
    }
    // An address literal gets no SNI; with host-name checks the address is what is expected.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(server_hostname);
    // For an ordinary host name the parse fails, which is expected; the entry it may leave must
    // not show up in a later error.
    if (!ip) ERR_clear_error();
    struct IpGuard {
        ASN1_OCTET_STRING *ip;
        ~IpGuard() { ASN1_OCTET_STRING_free(ip); }
    } guard{ip};

    PyObject *hostname = PyUnicode_Decode(server_hostname, len, "ascii", "strict");
    if (!hostname) return -1;
    // Kept for the server_hostname attribute and for the mismatch messages in
    // fill_and_set_sslerror.
    Py_XSETREF(self->server_hostname, hostname);

    if (!ip && !SSL_set_tlsext_host_name(self->ssl, server_hostname)) {
        _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
        return -1;
    }
    // Works on the connection's own parameters, so the context and its other connections are not
    // affected. Without this step the chain would be verified but not the name. The address is
    // compared in binary form, the name as text.
    if (self->ctx->check_hostname) {
        X509_VERIFY_PARAM *param = SSL_get0_param(self->ssl);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip(param, ASN1_STRING_get0_data(ip),
                                                ASN1_STRING_length(ip))
                    : X509_VERIFY_PARAM_set1_host(param, server_hostname,
                                                  static_cast<size_t>(len));
        if (!ok) {
            _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
            return -1;
        }
    }
    return 0;
}

static int PySSL_set_owner(PySSLSocket *self, PyObject *value, void *) noexcept;
static int PySSL_set_session(PySSLSocket *self, PyObject *value, void *) noexcept;

// Creates the connection for both _wrap_socket and _wrap_bio. Exactly one transport is used: sock,
// or the two BIOs when sock is null. The order matters: the fields are made valid first, then the
// library object is set up, and the session and owner setters run on an almost finished object
// that is shown to the collector last.
static PyObject *newPySSLSocket(PySSLContext *sslctx, PySocketSockObject *sock,
                                py_ssl_server_or_client socket_type, const char *server_hostname,
                                Py_ssize_t hostname_len, PyObject *owner, PyObject *session,
                                PySSLMemoryBIO *inbio, PySSLMemoryBIO *outbio) noexcept {
    _sslmodulestate *state = sslctx->state;
    // The method chosen for the context fixes its role, so a mismatch is refused before something
    // is allocated. A PROTOCOL_TLS context passes both tests.
    if (socket_type == py_ssl_server_or_client::SERVER &&
        sslctx->protocol == to_int(py_ssl_version::TLS_CLIENT))
        return _setSSLError(state, "Cannot create a server socket with a PROTOCOL_TLS_CLIENT "
                                   "context", 0, __FILE__, __LINE__);
    if (socket_type == py_ssl_server_or_client::CLIENT &&
        sslctx->protocol == to_int(py_ssl_version::TLS_SERVER))
        return _setSSLError(state, "Cannot create a client socket with a PROTOCOL_TLS_SERVER "
                                   "context", 0, __FILE__, __LINE__);

    // PyObject_GC_New does not clear the fields, so each one is assigned below before a failure
    // path can reach the deallocator.
    auto *self = PyObject_GC_New(PySSLSocket, state->PySSLSocket_Type);
    if (!self) return nullptr;
    self->Socket = nullptr;
    self->ssl = nullptr;
    self->ctx = reinterpret_cast<PySSLContext *>(Py_NewRef(sslctx));
    self->shutdown_seen_zero = 0;
    self->socket_type = to_int(socket_type);
    self->owner = nullptr;
    self->server_hostname = nullptr;
    self->err = {0, 0};
    self->exc = nullptr;
    // From here a plain return of null destroys the half-built object: PySSL_dealloc copes with
    // null fields and with an object that is not yet tracked.
    ext::Ref guard = ext::Ref::steal(reinterpret_cast<PyObject *>(self));   // drops on failure

    // A failure below reports the latest queue entry, so older ones are removed first.
    ERR_clear_error();
    // SSL_new copies from the context (the ALPN list, cipher lists, parameters) while the
    // context's setters change it with the GIL held: keep the GIL so no copy sees a half-made
    // change.
    SSL *ssl = SSL_new(sslctx->ctx);
    if (!ssl) return _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
    self->ssl = ssl;

    if (socket_type == py_ssl_server_or_client::SERVER) {
        // Servers that verify clients need a session context for resumption to work. sizeof
        // includes the terminator, so the identifier is 7 bytes long.
        static const unsigned char sid_ctx[] = "Python";
        SSL_set_session_id_context(ssl, sid_ctx, sizeof sid_ctx);
    }
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), sslctx->hostflags);
    // Lets the library's callbacks find this object through connection_of. No reference is taken,
    // as that would make the object keep itself alive.
    SSL_set_app_data(ssl, self);

    if (sock) {
        SSL_set_fd(ssl, sock->sock_fd);
    } else {
        // The connection and the MemoryBIO objects share the two BIOs.
        BIO_up_ref(inbio->bio);
        BIO_up_ref(outbio->bio);
        SSL_set_bio(ssl, inbio->bio, outbio->bio);
    }
    // A write that has to be retried may come from a new bytes object at another address, which
    // the library rejects without the moving-buffer mode. Auto-retry lets a call go on by itself
    // after it has processed handshake records that carried no application data.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);

    if (sslctx->post_handshake_auth == 1) {
        if (socket_type == py_ssl_server_or_client::SERVER) {
            int mode = SSL_get_verify_mode(ssl);
            // The server flag has a meaning just together with SSL_VERIFY_PEER, so it is added to
            // an existing mode and not used to turn verification on.
            if (mode & SSL_VERIFY_PEER) SSL_set_verify(ssl, mode | SSL_VERIFY_POST_HANDSHAKE, nullptr);
        } else {
            // A client merely announces that it is willing; the server decides whether to ask.
            SSL_set_post_handshake_auth(ssl, 1);
        }
    }
    // Needs self->ssl and self->ctx, which are both in place by now.
    if (server_hostname && _ssl_configure_hostname(self, server_hostname, hostname_len) < 0)
        return nullptr;

    // sock_timeout is negative for a blocking socket, 0 for a non-blocking one and positive for
    // one with a time-out. In the last two cases calls have to come back instead of blocking,
    // because PySSL_select does the waiting.
    if (sock && sock->sock_timeout >= 0) {
        BIO_set_nbio(SSL_get_rbio(ssl), 1);
        BIO_set_nbio(SSL_get_wbio(ssl), 1);
    }
    // Only sets the connection's role: nothing to release the GIL for.
    if (socket_type == py_ssl_server_or_client::CLIENT)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    if (sock) {
        // A weak reference, so the connection does not keep the socket alive. get_socket has to
        // cope with its disappearance later on.
        self->Socket = PyWeakref_NewRef(reinterpret_cast<PyObject *>(sock), nullptr);
        if (!self->Socket) return nullptr;
    }
    // The setters are reused for their checks. PySSL_set_session needs socket_type and ctx and
    // must run before the handshake, which holds for a new connection.
    if (owner && owner != Py_None && PySSL_set_owner(self, owner, nullptr) < 0) return nullptr;
    if (session && session != Py_None && PySSL_set_session(self, session, nullptr) < 0)
        return nullptr;
    // Tracking starts when the fields are complete, so the collector does not meet a partly built
    // object.
    PyObject_GC_Track(self);
    return guard.release();
}

// The server name as bytes for the connection: a str encoded to ASCII, bytes or bytearray as
// they are.  `keep` holds the memory; false with an exception set.
static bool hostname_bytes(PyObject *arg, ext::Ref &keep, const char *&name,
                           Py_ssize_t &len) noexcept {
    if (PyUnicode_Check(arg)) {
        keep = ext::Ref::steal(PyUnicode_AsEncodedString(arg, "ascii", nullptr));
        if (!keep) return false;
    } else if (PyBytes_Check(arg)) {
        keep = ext::Ref::borrow(arg);
    } else if (PyByteArray_Check(arg)) {
        keep = ext::Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(arg),
                                                         PyByteArray_GET_SIZE(arg)));
        if (!keep) return false;
    } else {
        PyErr_Format(PyExc_TypeError, "server_hostname must be str, bytes or bytearray, not %T",
                     arg);
        return false;
    }
    name = PyBytes_AS_STRING(keep.get());
    len = PyBytes_GET_SIZE(keep.get());
    // strlen stops at the first NUL, so a\0b gives length 3 against 1 and is refused. Otherwise
    // the library would check a shorter name than the caller passed.
    if (static_cast<size_t>(len) != std::strlen(name)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

/*@signet
class _SSLContext:
    def _wrap_socket(self: PySSLContext, sock: object, server_side: bool,
                     server_hostname: object = None, *, owner: object = None,
                     session: object = None): ...
@end*/
static PyObject *_ssl__SSLContext__wrap_socket_impl(PySSLContext *self, PyObject *sock,
                                                    int server_side, PyObject *server_hostname,
                                                    PyObject *owner, PyObject *session) noexcept {
    // The socket type is looked up in the module state because it comes from another extension
    // module. The cast below relies on this check.
    if (!PyObject_TypeCheck(sock, self->state->Sock_Type))
        return bad_argument("_wrap_socket", "argument 'sock'", self->state->Sock_Type->tp_name,
                            sock);
    // Owns the bytes that name points into, so it has to live until newPySSLSocket returns. With
    // server_hostname None, name stays null and no host-name setup takes place.
    ext::Ref keep;
    const char *name = nullptr;
    Py_ssize_t len = 0;
    if (server_hostname != Py_None && !hostname_bytes(server_hostname, keep, name, len))
        return nullptr;
    return newPySSLSocket(self, reinterpret_cast<PySocketSockObject *>(sock),
                          static_cast<py_ssl_server_or_client>(server_side), name, len, owner,
                          session, nullptr, nullptr);
}

/*@signet
class _SSLContext:
    def _wrap_bio(self: PySSLContext, incoming: object, outgoing: object, server_side: bool,
                  server_hostname: object = None, *, owner: object = None,
                  session: object = None): ...
@end*/
static PyObject *_ssl__SSLContext__wrap_bio_impl(PySSLContext *self, PyObject *incoming,
                                                 PyObject *outgoing, int server_side,
                                                 PyObject *server_hostname, PyObject *owner,
                                                 PyObject *session) noexcept {
    // Both BIO arguments are checked against the state's type, since their bio fields are read
    // directly afterwards.
    PyTypeObject *bio_type = self->state->PySSLMemoryBIO_Type;
    if (!PyObject_TypeCheck(incoming, bio_type))
        return bad_argument("_wrap_bio", "argument 'incoming'", "_ssl.MemoryBIO", incoming);
    if (!PyObject_TypeCheck(outgoing, bio_type))
        return bad_argument("_wrap_bio", "argument 'outgoing'", "_ssl.MemoryBIO", outgoing);
    ext::Ref keep;
    const char *name = nullptr;
    Py_ssize_t len = 0;
    if (server_hostname != Py_None && !hostname_bytes(server_hostname, keep, name, len))
        return nullptr;
    // The null socket selects memory mode: the connection gets no Socket reference, and a
    // want-read or want-write result goes back to the caller without waiting.
    return newPySSLSocket(self, nullptr, static_cast<py_ssl_server_or_client>(server_side), name,
                          len, owner, session, reinterpret_cast<PySSLMemoryBIO *>(incoming),
                          reinterpret_cast<PySSLMemoryBIO *>(outgoing));
}

// ---- TLS connection I/O ---------------------------------------------------------------------

enum class SocketState {
    // What a wait told the I/O loops. IS_NONBLOCKING makes them stop and report want-read or
    // want-write; IS_BLOCKING and OPERATION_OK let them try the call again; HAS_TIMED_OUT ends
    // them with TimeoutError.
    IS_NONBLOCKING = 0, IS_BLOCKING = 1, HAS_TIMED_OUT = 2, HAS_BEEN_CLOSED = 3,
    TOO_LARGE_FOR_SELECT = 4, OPERATION_OK = 5,
};

// Waits for the descriptor within `timeout`.  A wait longer than poll's int milliseconds is
// made of several polls, never a truncated one.
static SocketState PySSL_select(PySocketSockObject *s, int writing, PyTime_t timeout) noexcept {
    // Without a socket or with a zero time-out there is nothing to wait for, and the caller passes
    // the library's result to Python.
    if (!s || timeout == 0) return SocketState::IS_NONBLOCKING;
    // A negative value has two sources: a blocking socket, whose sock_timeout is itself negative,
    // or a deadline that has passed, where sock_timeout is still positive. The socket's own
    // setting tells them apart.
    if (timeout < 0)
        return s->sock_timeout > 0 ? SocketState::HAS_TIMED_OUT : SocketState::IS_BLOCKING;
    // Python's close() sets the descriptor to -1, which another thread can do between two rounds
    // of an I/O loop. poll would ignore such an entry and just wait.
    if (s->sock_fd == -1) return SocketState::HAS_BEEN_CLOSED;

    struct pollfd pfd;
    pfd.fd = s->sock_fd;
    pfd.events = writing ? POLLOUT : POLLIN;
    // Rounded up, so a remaining 0.4 ms becomes 1 ms. Rounding down would give 0, a poll that
    // returns at once and ends the wait too early.
    PyTime_t ms = _PyTime_AsMilliseconds(timeout, _PyTime_ROUND_CEILING);
    int rc;
    {
        ext::GilReleased unlocked;
        // For a wait of INT_MAX + 5 ms, the first poll takes INT_MAX; if it times out, ms is 5 and
        // a second poll finishes the wait. The loop ends early once the descriptor is ready or
        // poll fails.
        for (;;) {
            int wait = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            rc = poll(&pfd, 1, wait);
            if (rc != 0 || ms <= INT_MAX) break;
            ms -= wait;
        }
    }
    // A failing poll, for example one interrupted by a signal, also counts as OPERATION_OK. The
    // caller then repeats the library call, which brings up a real error, and runs the signal
    // handlers after it.
    return rc == 0 ? SocketState::HAS_TIMED_OUT : SocketState::OPERATION_OK;
}

namespace {
// What the common prologue of the I/O operations finds.
struct Transport {
    ext::Ref sock;            // the socket (a reference for the call), or empty in BIO mode
    PyTime_t timeout = 0;     // the socket's time-out, 0 without a socket
    // Fixed moment at which the time-out ends; valid just while has_timeout is true.
    PyTime_t deadline = 0;
    bool has_timeout = false;

    PySocketSockObject *socket() const noexcept { return as_socket(sock); }
    // Reduces timeout to what is left until the deadline, so repeated waits share one budget. With
    // 5 s set and 3 s spent, the next wait gets 2 s; after the deadline the value is negative,
    // which PySSL_select reads as timed out.
    void update() noexcept {
        if (has_timeout) timeout = _PyDeadline_Get(deadline);
    }
};
}   // namespace

// Prologue steps 4 and 5: follow the socket's blocking mode and start the deadline.
static void start_transport(PySSLSocket *self, Transport &t) noexcept {
    // settimeout() may have been called since the connection was made or last used, so the BIO
    // mode is set again at the start of an operation. In memory mode this is skipped and timeout
    // stays 0.
    if (PySocketSockObject *s = t.socket()) {
        int nonblocking = s->sock_timeout >= 0;
        BIO_set_nbio(SSL_get_rbio(self->ssl), nonblocking);
        BIO_set_nbio(SSL_get_wbio(self->ssl), nonblocking);
        t.timeout = s->sock_timeout;
    }
    t.has_timeout = t.timeout > 0;
    // Blocking and non-blocking sockets need no deadline; update then leaves timeout alone.
    if (t.has_timeout) t.deadline = _PyDeadline_Init(t.timeout);
}

// Prologue steps 1 to 3; false with SSLError raised when the socket is gone.
static bool take_socket(PySSLSocket *self, Transport &t) noexcept {
    // Keeps a strong reference in t for the operation, so the socket cannot be freed while the GIL
    // is released.
    t.sock = get_socket(self);
    if (t.sock.get() == Py_None) {
        _setSSLError(self->ctx->state, "Underlying socket connection gone", 0, __FILE__,
                     __LINE__);
        return false;
    }
    return true;
}

// Waits in the direction the library asked for, which need not match the operation: a read may
// have to send handshake data first. Other outcomes need no wait, and OPERATION_OK leaves the
// decision to the loop's condition.
static SocketState wait_for(const _PySSLError &err, Transport &t) noexcept {
    if (err.ssl == SSL_ERROR_WANT_READ) return PySSL_select(t.socket(), 0, t.timeout);
    if (err.ssl == SSL_ERROR_WANT_WRITE) return PySSL_select(t.socket(), 1, t.timeout);
    return SocketState::OPERATION_OK;
}

// True for the two outcomes after which the same call can simply be repeated.
static bool wants_io(const _PySSLError &err) noexcept {
    return err.ssl == SSL_ERROR_WANT_READ || err.ssl == SSL_ERROR_WANT_WRITE;
}

// A failing exit after the library call: chain a parked exception onto ours.
static PyObject *io_failed(PySSLSocket *self) noexcept {
    PySSL_ChainExceptions(self);
    return nullptr;
}

/*@signet
class _SSLSocket(c_prefix="_SSLSocket"):
    def do_handshake(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_do_handshake_impl(PySSLSocket *self) noexcept {
    _sslmodulestate *state = self->ctx->state;
    Transport t;
    if (!take_socket(self, t)) return nullptr;
    start_transport(self, t);
    int ret;
    _PySSLError err;
    do {
        {
            ext::GilReleased unlocked;
            ret = SSL_do_handshake(self->ssl);
            // Taken inside the unlocked block, straight after the call, so that errno and the
            // error queue still belong to it.
            err = _PySSL_errno(ret < 1, self->ssl, ret);
        }
        // PySSL_SetError reads this field, so it has to be stored before an exit that raises
        // through it.
        self->err = err;
        // A call cut short by a signal comes back here, and the Python handler runs now. If it
        // raises, as for KeyboardInterrupt, the operation ends instead of being retried.
        if (PyErr_CheckSignals()) return io_failed(self);
        t.update();
        SocketState sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "_ssl:1012: The handshake operation timed out");
            return io_failed(self);
        }
        if (sockstate == SocketState::HAS_BEEN_CLOSED) {
            PyErr_SetString(state->PySSLErrorObject,
                            "_ssl:1016: Underlying socket has been closed.");
            return io_failed(self);
        }
        // Leaves with ret below 1 if the handshake is unfinished, so the caller gets
        // SSLWantReadError or SSLWantWriteError and has to call again once the transport is ready.
        if (sockstate == SocketState::IS_NONBLOCKING) break;
    } while (wants_io(err));
    // The socket is not needed for the rest, so the strong reference is released before an
    // exception is built.
    t.sock.reset();
    if (ret < 1) return PySSL_SetError(self, __FILE__, __LINE__);
    // A callback can park an exception even though the handshake succeeded; it is raised here
    // instead of being lost.
    if (PySSL_ChainExceptions(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The read loop used by both forms of read. On success count holds the number of bytes placed in
// mem, with 0 for a clean end of stream. mem must stay valid and unmoved while the GIL is
// released.
static PyObject *read_into(PySSLSocket *self, Transport &t, char *mem, Py_ssize_t len,
                           size_t &count) noexcept {
    start_transport(self, t);
    int retval;
    _PySSLError err;
    do {
        {
            ext::GilReleased unlocked;
            retval = SSL_read_ex(self->ssl, mem, static_cast<size_t>(len), &count);
            err = _PySSL_errno(retval == 0, self->ssl, retval);
        }
        self->err = err;
        if (PyErr_CheckSignals()) return io_failed(self);
        t.update();
        SocketState sockstate;
        // The peer has sent close_notify and we have not, which is an orderly end of the data. It
        // is returned as zero bytes, as a plain socket would do, and not as SSLZeroReturnError.
        if (err.ssl == SSL_ERROR_ZERO_RETURN && SSL_get_shutdown(self->ssl) == SSL_RECEIVED_SHUTDOWN) {
            count = 0;   // the peer closed the TLS session cleanly
            return Py_None;
        }
        sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "The read operation timed out");
            return io_failed(self);
        }
        // Also taken after a successful read on a non-waiting transport? No wait is made for a
        // success, so this exit stands for a read that would block, and retval is 0.
        if (sockstate == SocketState::IS_NONBLOCKING) break;
    } while (wants_io(err));
    if (retval == 0) {
        PySSL_SetError(self, __FILE__, __LINE__);
        return nullptr;
    }
    if (PySSL_ChainExceptions(self) < 0) return nullptr;
    return Py_None;   // a borrowed marker of success
}

/*@signet
class _SSLSocket:
    def read(self: PySSLSocket, *args):
        """read(size, [buffer])
Read up to size bytes from the SSL socket."""
@end*/
static PyObject *_ssl__SSLSocket_read_impl(PySSLSocket *self, PyObject *args) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "_ssl._SSLSocket.read requires 1 to 2 arguments");
        return nullptr;
    }
    Py_ssize_t size = PyNumber_AsSsize_t(PyTuple_GET_ITEM(args, 0), PyExc_OverflowError);
    // -1 is a possible argument as well as the error mark, so the error indicator decides.
    if (size == -1 && PyErr_Occurred()) return nullptr;
    ext::BufferView buffer;
    if (nargs == 2 && buffer.acquire(PyTuple_GET_ITEM(args, 1), PyBUF_WRITABLE) < 0) {
        PyErr_Format(PyExc_TypeError, "read() argument 2 must be read-write bytes-like object, "
                     "not %T", PyTuple_GET_ITEM(args, 1));
        return nullptr;
    }

    Transport t;
    // Calls get_socket directly rather than take_socket, which lets the negative-size check below
    // come before the test for a lost socket.
    t.sock = get_socket(self);
    if (nargs == 1 && size < 0) {
        PyErr_SetString(PyExc_ValueError, "size should not be negative");
        return nullptr;
    }
    if (t.sock.get() == Py_None) {
        _setSSLError(self->ctx->state, "Underlying socket connection gone", 0, __FILE__,
                     __LINE__);
        return nullptr;
    }
    size_t count = 0;
    if (nargs == 1) {
        // The contents are uninitialised. That is no problem, because the object is returned after
        // it has been cut to the bytes actually read.
        ext::Ref dest = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
        if (!dest) return nullptr;
        // Zero bytes are returned without a library call, so this does not detect a closed
        // connection.
        if (size == 0) return dest.release();
        if (!read_into(self, t, PyBytes_AS_STRING(dest.get()), size, count)) return nullptr;
        // A record often holds less than was asked for, so the object is shrunk. _PyBytes_Resize
        // takes over the reference and frees the object if it fails, which is why ownership is
        // released first.
        if (static_cast<Py_ssize_t>(count) != size) {
            PyObject *raw = dest.release();
            if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(count)) < 0) return nullptr;
            dest = ext::Ref::steal(raw);
        }
        return dest.release();
    }
    // A size of zero or less, or beyond the buffer, means "fill the buffer". For a 10-byte buffer,
    // size 4 reads up to 4 bytes, while 0 and 50 both read up to 10.
    if (size <= 0 || size > buffer.size()) size = buffer.size();
    // An empty buffer returns 0 at once, which says nothing about the end of the stream.
    if (size == 0) return PyLong_FromLong(0);
    if (!read_into(self, t, static_cast<char *>(buffer.data()), size, count)) return nullptr;
    return PyLong_FromSize_t(count);
}

/*@signet
class _SSLSocket:
    def write(self: PySSLSocket, b: Py_buffer, /):
        """Writes the bytes-like object b into the SSL object.

Returns the number of bytes written."""
@end*/
static PyObject *_ssl__SSLSocket_write_impl(PySSLSocket *self, Py_buffer *b) noexcept {
    _sslmodulestate *state = self->ctx->state;
    Transport t;
    if (!take_socket(self, t)) return nullptr;
    start_transport(self, t);

    // Waits for room before the first attempt, unlike the read loop. A time-out at this point
    // means the library has not been given the data yet.
    SocketState sockstate = PySSL_select(t.socket(), 1, t.timeout);
    if (sockstate == SocketState::HAS_TIMED_OUT) {
        PyErr_SetString(PyExc_TimeoutError, "The write operation timed out");
        return io_failed(self);
    }
    if (sockstate == SocketState::HAS_BEEN_CLOSED) {
        PyErr_SetString(state->PySSLErrorObject, "Underlying socket has been closed.");
        return io_failed(self);
    }
    int retval;
    size_t count = 0;
    _PySSLError err;
    do {
        {
            ext::GilReleased unlocked;
            retval = SSL_write_ex(self->ssl, b->buf, static_cast<size_t>(b->len), &count);
            err = _PySSL_errno(retval == 0, self->ssl, retval);
        }
        // Stored before the signal check and the waits, because PySSL_SetError below takes the
        // error class from here.
        self->err = err;
        if (PyErr_CheckSignals()) return io_failed(self);
        t.update();
        sockstate = wait_for(err, t);
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, "The write operation timed out");
            return io_failed(self);
        }
        if (sockstate == SocketState::HAS_BEEN_CLOSED) {
            PyErr_SetString(state->PySSLErrorObject, "Underlying socket has been closed.");
            return io_failed(self);
        }
        // Ends the loop when the transport does not wait. The caller gets a want-read or
        // want-write error and has to repeat the write with the same data, though it may sit at
        // another address.
        if (sockstate == SocketState::IS_NONBLOCKING) break;
    } while (wants_io(err));
    t.sock.reset();
    if (retval == 0) return PySSL_SetError(self, __FILE__, __LINE__);
    // The data was sent, yet an exception parked by a callback takes priority over the byte count.
    if (PySSL_ChainExceptions(self) < 0) return nullptr;
    return PyLong_FromSize_t(count);
}

/*@signet
class _SSLSocket:
    def pending(self: PySSLSocket, /):
        "Returns the number of already decrypted bytes available for read, pending on the connection."
@end*/
static PyObject *_ssl__SSLSocket_pending_impl(PySSLSocket *self) noexcept {
    int count;
    _PySSLError err;
    {
        ext::GilReleased unlocked;
        count = SSL_pending(self->ssl);
        // Counts as failed for a negative value alone: 0 just means that no decrypted bytes are
        // buffered, though unread records may still wait in the transport.
        err = _PySSL_errno(count < 0, self->ssl, count);
    }
    self->err = err;
    if (count < 0) return PySSL_SetError(self, __FILE__, __LINE__);
    return PyLong_FromLong(count);
}

/*@signet
class _SSLSocket:
    def shutdown(self: PySSLSocket, /):
        "Does the SSL shutdown handshake with the remote end."
@end*/
static PyObject *_ssl__SSLSocket_shutdown_impl(PySSLSocket *self) noexcept {
    Transport t;
    t.sock = get_socket(self);
    // A closed descriptor is treated like a vanished socket here, before the library is called.
    // The test of t.sock keeps memory mode, where there is no socket, on the normal path.
    if (t.sock.get() == Py_None || (t.sock && t.socket()->sock_fd == -1)) {
        _setSSLError(self->ctx->state, "Underlying socket connection gone", 0, __FILE__,
                     __LINE__);
        return nullptr;
    }
    start_transport(self, t);
    // Counts results of 0, which mean our close_notify is out but the peer's has not arrived. The
    // first one is followed by another call that tries to read the peer's; a second one ends the
    // loop, so it cannot spin.
    int zeros = 0;
    int ret;
    _PySSLError err;
    for (;;) {
        {
            ext::GilReleased unlocked;
            // Once a close_notify is out, read-ahead could swallow what follows the peer's.
            if (self->shutdown_seen_zero) SSL_set_read_ahead(self->ssl, 0);
            ret = SSL_shutdown(self->ssl);
            err = _PySSL_errno(ret < 0, self->ssl, ret);
        }
        self->err = err;
        // A positive result means both close_notify messages have been exchanged.
        if (ret > 0) break;
        if (ret == 0) {
            if (++zeros > 1) break;
            // Kept on the object, so a later shutdown call on the same connection also switches
            // read-ahead off before it reads.
            self->shutdown_seen_zero = 1;
            continue;
        }
        // Reached with ret below 0. The two want cases wait; another error class leaves the loop
        // and is raised below.
        t.update();
        SocketState sockstate;
        if (err.ssl == SSL_ERROR_WANT_READ)
            sockstate = PySSL_select(t.socket(), 0, t.timeout);
        else if (err.ssl == SSL_ERROR_WANT_WRITE)
            sockstate = PySSL_select(t.socket(), 1, t.timeout);
        else
            break;
        if (sockstate == SocketState::HAS_TIMED_OUT) {
            PyErr_SetString(PyExc_TimeoutError, err.ssl == SSL_ERROR_WANT_READ
                                                    ? "The read operation timed out"
                                                    : "The write operation timed out");
            return io_failed(self);
        }
        // Stops when no wait took place, so a non-blocking caller gets the want-read or want-write
        // error and can call again.
        if (sockstate != SocketState::OPERATION_OK) break;
    }
    // After two results of 0, ret is not negative, so a peer that sends no close_notify does not
    // make this an error.
    if (ret < 0) {
        t.sock.reset();
        return PySSL_SetError(self, __FILE__, __LINE__);
    }
    if (PySSL_ChainExceptions(self) < 0) return nullptr;
    // The socket is returned so that the caller can go on with it in the clear; its reference is
    // handed over. Memory mode has none and gives None.
    if (!t.sock) Py_RETURN_NONE;
    return t.sock.release();
}

// ---- TLS connection queries -----------------------------------------------------------------

static PyObject *cipher_to_tuple(const SSL_CIPHER *cipher) noexcept {
    const char *cipher_name = SSL_CIPHER_get_name(cipher);
    const char *cipher_protocol = SSL_CIPHER_get_version(cipher);
    int bits = SSL_CIPHER_get_bits(cipher, nullptr);
    // The format letter z turns a null name or protocol into None.
    return Py_BuildValue("(zzi)", cipher_name, cipher_protocol, bits);
}

/*@signet
class _SSLSocket:
    def getpeercert(self: PySSLSocket, der: bool = False, /):
        """Returns the certificate for the peer.

If no certificate was provided, returns None.  If a certificate was
provided, but not validated, returns an empty dictionary.  Otherwise
returns a dict containing information about the peer certificate.

If the optional argument is True, returns a DER-encoded copy of the
peer certificate, or None if no certificate was provided.  This will
return the certificate even if it wasn't validated."""
@end*/
static PyObject *_ssl__SSLSocket_getpeercert_impl(PySSLSocket *self, int der) noexcept {
    // Before the handshake is done there may be no certificate yet, and its absence could be
    // misread as "the peer sent none".
    if (!SSL_is_init_finished(self->ssl)) {
        PyErr_SetString(PyExc_ValueError, "handshake not done yet");
        return nullptr;
    }
    // get1 gives a reference of our own, which the guard below releases on each of the later
    // returns.
    X509 *peer_cert = SSL_get1_peer_certificate(self->ssl);
    if (!peer_cert) Py_RETURN_NONE;
    struct CertFree {
        X509 *c;
        ~CertFree() { X509_free(c); }
    } guard{peer_cert};
    if (der) return _certificate_to_der(self->ctx->state, peer_cert);
    // Decides by the context's mode. With CERT_NONE the contents were not verified, so the dict
    // form is empty, while the DER form above is given out regardless.
    int verification = SSL_CTX_get_verify_mode(SSL_get_SSL_CTX(self->ssl));
    if ((verification & SSL_VERIFY_PEER) == 0) return PyDict_New();
    return _decode_certificate(self->ctx->state, peer_cert);
}

/*@signet
class _SSLSocket:
    def get_channel_binding(self: PySSLSocket, cb_type: str = 'tls-unique'):
        """Get channel binding data for current connection.

Raise ValueError if the requested `cb_type` is not supported.  Return bytes
of the data or None if the data is not available (e.g. before the handshake).
Only 'tls-unique' channel binding data from RFC 5929 is supported."""
@end*/
static PyObject *_ssl__SSLSocket_get_channel_binding_impl(PySSLSocket *self,
                                                          const char *cb_type) noexcept {
    if (std::strcmp(cb_type, "tls-unique") != 0) {
        PyErr_Format(PyExc_ValueError, "'%s' channel binding type not implemented", cb_type);
        return nullptr;
    }
    // tls-unique is the first Finished message of the latest handshake.
    char buf[128];
    size_t len;
    bool client = self->socket_type == to_int(py_ssl_server_or_client::CLIENT);
    if (SSL_session_reused(self->ssl) ^ !client)
        len = SSL_get_finished(self->ssl, buf, sizeof buf);
    else
        len = SSL_get_peer_finished(self->ssl, buf, sizeof buf);
    // Nothing has been exchanged before the handshake, which shows as length 0 and becomes None.
    if (len == 0) Py_RETURN_NONE;
    // The library returns the real length even when it copied less, so the size is capped at what
    // buf holds.
    return PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(std::min(len, sizeof buf)));
}

/*@signet
class _SSLSocket:
    def cipher(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_cipher_impl(PySSLSocket *self) noexcept {
    if (!self->ssl) Py_RETURN_NONE;
    const SSL_CIPHER *current = SSL_get_current_cipher(self->ssl);
    if (!current) Py_RETURN_NONE;
    return cipher_to_tuple(current);
}

/*@signet
class _SSLSocket:
    def shared_ciphers(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_shared_ciphers_impl(PySSLSocket *self) noexcept {
    STACK_OF(SSL_CIPHER) *server_ciphers = SSL_get_ciphers(self->ssl);
    if (!server_ciphers) Py_RETURN_NONE;
    STACK_OF(SSL_CIPHER) *client_ciphers = SSL_get_client_ciphers(self->ssl);
    // The client's list exists on the server side alone; on a client, or before a hello has been
    // received, the result is None.
    if (!client_ciphers) Py_RETURN_NONE;
    ext::Ref res = ext::Ref::steal(PyList_New(0));
    if (!res) return nullptr;
    // Goes through the list of this side, so the result follows its order of preference and leaves
    // out what the client did not offer.
    for (int i = 0; i < sk_SSL_CIPHER_num(server_ciphers); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(server_ciphers, i);
        if (sk_SSL_CIPHER_find(client_ciphers, cipher) < 0) continue;
        ext::Ref tup = ext::Ref::steal(cipher_to_tuple(cipher));
        if (!tup || PyList_Append(res.get(), tup.get()) < 0) return nullptr;
    }
    return res.release();
}

/*@signet
class _SSLSocket:
    def version(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_version_impl(PySSLSocket *self) noexcept {
    // The library would name a version even before one has been agreed on, so an unfinished
    // handshake gives None.
    if (!self->ssl || !SSL_is_init_finished(self->ssl)) Py_RETURN_NONE;
    const char *version = SSL_get_version(self->ssl);
    if (std::strcmp(version, "unknown") == 0) Py_RETURN_NONE;
    return PyUnicode_FromString(version);
}

/*@signet
class _SSLSocket:
    def selected_alpn_protocol(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_selected_alpn_protocol_impl(PySSLSocket *self) noexcept {
    const unsigned char *out = nullptr;
    unsigned int outlen = 0;
    SSL_get0_alpn_selected(self->ssl, &out, &outlen);
    // A null pointer means that no protocol was agreed on. Otherwise it points to memory owned by
    // the connection and has no terminator, hence the explicit length.
    if (!out) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(out), outlen, "strict");
}

/*@signet
class _SSLSocket:
    def compression(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_compression_impl(PySSLSocket *self) noexcept {
#ifdef OPENSSL_NO_COMP
    (void)self;
    Py_RETURN_NONE;
#else
    if (!self->ssl) Py_RETURN_NONE;
    const COMP_METHOD *comp_method = SSL_get_current_compression(self->ssl);
    // Both a null method and one of undefined type mean that the connection is not compressed.
    if (!comp_method || COMP_get_type(comp_method) == NID_undef) Py_RETURN_NONE;
    const char *short_name = OBJ_nid2sn(COMP_get_type(comp_method));
    if (!short_name) Py_RETURN_NONE;
    return PyUnicode_DecodeFSDefault(short_name);
#endif
}

/*@signet
class _SSLSocket:
    def verify_client_post_handshake(self: PySSLSocket, /):
        "Initiate TLS 1.3 post-handshake authentication"
@end*/
static PyObject *_ssl__SSLSocket_verify_client_post_handshake_impl(PySSLSocket *self) noexcept {
    // Just prepares the request. The certificate request goes out with the next write, and the
    // client's answer is handled by later reads.
    if (!SSL_verify_client_post_handshake(self->ssl))
        return _setSSLError(self->ctx->state, nullptr, 0, __FILE__, __LINE__);
    Py_RETURN_NONE;
}

/*@signet
class _SSLSocket:
    def get_verified_chain(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_get_verified_chain_impl(PySSLSocket *self) noexcept {
    // The stack is borrowed from the connection; the last argument asks for a reference per
    // certificate, so the returned objects outlive it. It is null until a chain has been verified.
    STACK_OF(X509) *chain = SSL_get0_verified_chain(self->ssl);
    if (!chain) Py_RETURN_NONE;
    return _PySSL_CertificateFromX509Stack(self->ctx->state, chain, 1);
}

/*@signet
class _SSLSocket:
    def get_unverified_chain(self: PySSLSocket, /): ...
@end*/
static PyObject *_ssl__SSLSocket_get_unverified_chain_impl(PySSLSocket *self) noexcept {
    _sslmodulestate *state = self->ctx->state;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(self->ssl);
    if (!chain) Py_RETURN_NONE;
    // Lists what the peer sent, in its order and whether or not it was verified. References are
    // added, as the stack belongs to the connection.
    ext::Ref retval = ext::Ref::steal(_PySSL_CertificateFromX509Stack(state, chain, 1));
    if (!retval) return nullptr;
    // A server's stored chain leaves out the client's own certificate: put it first.
    if (self->socket_type == to_int(py_ssl_server_or_client::SERVER)) {
        X509 *peer = SSL_get1_peer_certificate(self->ssl);
        ext::Ref peerobj;
        if (!peer) {
            peerobj = ext::Ref::borrow(Py_None);
        } else {
            // The 0 passes our reference on to the new object. If creating it fails, the reference
            // is still ours and is freed here.
            peerobj = ext::Ref::steal(_PySSL_CertificateFromX509(state, peer, 0));
            if (!peerobj) {
                X509_free(peer);
                return nullptr;
            }
        }
        if (PyList_Insert(retval.get(), 0, peerobj.get()) < 0) return nullptr;
    }
    return retval.release();
}

// ---- cipher lists, session statistics, curves -----------------------------------------------

/*@signet
class _SSLContext:
    def set_ciphers(self: PySSLContext, cipherlist: str, /): ...
@end*/
static PyObject *_ssl__SSLContext_set_ciphers_impl(PySSLContext *self,
                                                   const char *cipherlist) noexcept {
    // Fails if no known cipher matches the string. The library's own entry is dropped in favour of
    // one fixed message.
    if (SSL_CTX_set_cipher_list(self->ctx, cipherlist) == 0) {
        ERR_clear_error();
        PyErr_SetString(self->state->PySSLErrorObject, "No cipher can be selected.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// OBJ_nid2ln would give a name for NID_undef as well, so that case is sorted out first and becomes
// None.
static PyObject *nid_long_name(int nid) noexcept {
    const char *name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (!name) Py_RETURN_NONE;
    return PyUnicode_FromString(name);
}

// Builds the part of the description that comes straight from the cipher. The four algorithm names
// are null here, which the format turns into None, and get_ciphers then replaces them.
static PyObject *cipher_to_dict(const SSL_CIPHER *cipher) noexcept {
    char buf[512] = {0};
    SSL_CIPHER_description(cipher, buf, sizeof buf - 1);
    size_t len = std::strlen(buf);
    // The library ends the description with a newline, which is cut off.
    if (len > 1 && buf[len - 1] == '\n') buf[len - 1] = '\0';
    int alg_bits;
    // strength_bits is the effective key strength, alg_bits the size the algorithm works with; the
    // two differ for weakened ciphers.
    int strength_bits = SSL_CIPHER_get_bits(cipher, &alg_bits);
    return Py_BuildValue("{sksssssssisi" "sOssssssss}",
                         "id", static_cast<unsigned long>(SSL_CIPHER_get_id(cipher)),
                         "name", SSL_CIPHER_get_name(cipher),
                         "protocol", SSL_CIPHER_get_version(cipher),
                         "description", buf,
                         "strength_bits", strength_bits,
                         "alg_bits", alg_bits,
                         "aead", SSL_CIPHER_is_aead(cipher) ? Py_True : Py_False,
                         "symmetric", nullptr, "digest", nullptr, "kea", nullptr, "auth", nullptr);
}

/*@signet
class _SSLContext:
    def get_ciphers(self: PySSLContext): ...
@end*/
static PyObject *_ssl__SSLContext_get_ciphers_impl(PySSLContext *self) noexcept {
    // Asks a temporary connection instead of the context, because the connection's list is the one
    // that would really be used.
    SSL *ssl = SSL_new(self->ctx);
    if (!ssl) return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    struct SslFree {
        SSL *s;
        ~SslFree() { SSL_free(s); }
    } guard{ssl};
    STACK_OF(SSL_CIPHER) *sk = SSL_get_ciphers(ssl);
    ext::Ref result = ext::Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(sk); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(sk, i);
        ext::Ref dct = ext::Ref::steal(cipher_to_dict(cipher));
        if (!dct) return nullptr;
        // The four algorithm names, None where the library reports none.
        struct Alg {
            const char *key;
            int nid;
        } algs[] = {{"symmetric", SSL_CIPHER_get_cipher_nid(cipher)},
                    {"digest", SSL_CIPHER_get_digest_nid(cipher)},
                    {"kea", SSL_CIPHER_get_kx_nid(cipher)},
                    {"auth", SSL_CIPHER_get_auth_nid(cipher)}};
        // The keys already exist with None in the dict, so this replaces values and keeps the
        // order of the keys.
        for (const Alg &alg : algs) {
            ext::Ref name = ext::Ref::steal(nid_long_name(alg.nid));
            if (!name || PyDict_SetItemString(dct.get(), alg.key, name.get()) < 0) return nullptr;
        }
        if (PyList_Append(result.get(), dct.get()) < 0) return nullptr;
    }
    return result.release();
}

/*@signet
class _SSLContext:
    def session_stats(self: PySSLContext): ...
@end*/
static PyObject *_ssl__SSLContext_session_stats_impl(PySSLContext *self) noexcept {
    static const struct {
        const char *key;
        int control;
    } counters[] = {
        {"number", SSL_CTRL_SESS_NUMBER},
        {"connect", SSL_CTRL_SESS_CONNECT},
        {"connect_good", SSL_CTRL_SESS_CONNECT_GOOD},
        {"connect_renegotiate", SSL_CTRL_SESS_CONNECT_RENEGOTIATE},
        {"accept", SSL_CTRL_SESS_ACCEPT},
        {"accept_good", SSL_CTRL_SESS_ACCEPT_GOOD},
        {"accept_renegotiate", SSL_CTRL_SESS_ACCEPT_RENEGOTIATE},
        {"hits", SSL_CTRL_SESS_HIT},
        {"misses", SSL_CTRL_SESS_MISSES},
        {"timeouts", SSL_CTRL_SESS_TIMEOUTS},
        {"cache_full", SSL_CTRL_SESS_CACHE_FULL},
    };
    ext::Ref stats = ext::Ref::steal(PyDict_New());
    if (!stats) return nullptr;
    // The counters are read one after the other, so with handshakes running on other threads they
    // need not add up exactly.
    for (const auto &c : counters) {
        ext::Ref value = ext::Ref::steal(PyLong_FromLong(SSL_CTX_ctrl(self->ctx, c.control, 0, nullptr)));
        if (!value || PyDict_SetItemString(stats.get(), c.key, value.get()) < 0) return nullptr;
    }
    return stats.release();
}

/*@signet
class _SSLContext:
    def set_ecdh_curve(self: PySSLContext, name: object, /): ...
@end*/
static PyObject *_ssl__SSLContext_set_ecdh_curve_impl(PySSLContext *self, PyObject *name) noexcept {
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(name, &converted)) return nullptr;
    ext::Ref name_bytes = ext::Ref::steal(converted);
    int nid = OBJ_sn2nid(PyBytes_AS_STRING(name_bytes.get()));
    // 0 is NID_undef, the answer for a short name the library does not know. Long names are not
    // looked up.
    if (nid == 0) {
        PyErr_Format(PyExc_ValueError, "unknown elliptic curve name %R", name);
        return nullptr;
    }
    // Replaces the whole list of groups with this single one.
    if (!SSL_CTX_set1_groups(self->ctx, &nid, 1))
        return _setSSLError(self->state, nullptr, 0, __FILE__, __LINE__);
    Py_RETURN_NONE;
}

// ---- TLS connection attributes --------------------------------------------------------------

static bool refuse_attribute_delete(PyObject *value) noexcept {
    if (value) return false;
    // Connection attributes answer a deletion with AttributeError, while refuse_delete for context
    // attributes raises TypeError.
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return true;
}

static PyObject *PySSL_get_context(PySSLSocket *self, void *) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject *>(self->ctx));
}

void _PySSL_apply_msg_callback(PySSLSocket *self) noexcept;

// Moves the connection to another context, typically from the sni_callback of a server that picks
// a certificate by name. Settings that newPySSLSocket had already applied to the connection are
// not applied again here.
static int PySSL_set_context(PySSLSocket *self, PyObject *value, void *) noexcept {
    if (refuse_attribute_delete(value)) return -1;
    if (!PyObject_TypeCheck(value, self->ctx->state->PySSLContext_Type)) {
        PyErr_SetString(PyExc_TypeError, "The value must be a SSLContext");
        return -1;
    }
    // May drop the last reference to the old context, which is why _servername_callback holds one
    // of its own while the Python callable runs.
    Py_SETREF(self->ctx, reinterpret_cast<PySSLContext *>(Py_NewRef(value)));
    SSL_set_SSL_CTX(self->ssl, self->ctx->ctx);
    // The message callback is a setting of the Python context, so the connection has to be brought
    // in line with the new one.
    _PySSL_apply_msg_callback(self);
    return 0;
}

static PyObject *PySSL_get_server_side(PySSLSocket *self, void *) noexcept {
    return PyBool_FromLong(self->socket_type == to_int(py_ssl_server_or_client::SERVER));
}

static PyObject *PySSL_get_server_hostname(PySSLSocket *self, void *) noexcept {
    return Py_NewRef(self->server_hostname ? self->server_hostname : Py_None);
}

// Resolves the weak reference. It gives None both when no owner was set and when the owner no
// longer exists.
static PyObject *PySSL_get_owner(PySSLSocket *self, void *) noexcept {
    if (!self->owner) Py_RETURN_NONE;
    PyObject *owner = nullptr;
    if (PyWeakref_GetRef(self->owner, &owner) < 0) return nullptr;
    return owner ? owner : Py_NewRef(Py_None);
}

// Holds the owner weakly, because the owner normally holds this connection and a strong reference
// would form a cycle. An object that does not support weak references is refused with the error of
// PyWeakref_NewRef, and the field is then left empty.
static int PySSL_set_owner(PySSLSocket *self, PyObject *value, void *) noexcept {
    if (refuse_attribute_delete(value)) return -1;
    Py_XSETREF(self->owner, PyWeakref_NewRef(value, nullptr));
    return self->owner ? 0 : -1;
}

// Wraps the current session in a new object at each read. Taking the context along lets
// PySSL_set_session check later that the session goes back to the same context.
static PyObject *PySSL_get_session(PySSLSocket *self, void *) noexcept {
    SSL_SESSION *session = SSL_get1_session(self->ssl);
    if (!session) Py_RETURN_NONE;
    auto *pysess = PyObject_GC_New(PySSLSession, self->ctx->state->PySSLSession_Type);
    if (!pysess) {
        // The wrapper was not created, so the reference from SSL_get1_session has no owner and is
        // released here.
        SSL_SESSION_free(session);
        return nullptr;
    }
    pysess->session = session;
    pysess->ctx = reinterpret_cast<PySSLContext *>(Py_NewRef(self->ctx));
    PyObject_GC_Track(pysess);
    return reinterpret_cast<PyObject *>(pysess);
}

// Offers an earlier session for resumption. The checks run from cheap to specific, and the
// connection is left unchanged if one fails: right type, same context, client role, handshake not
// finished.
static int PySSL_set_session(PySSLSocket *self, PyObject *value, void *) noexcept {
    if (refuse_attribute_delete(value)) return -1;
    _sslmodulestate *state = self->ctx->state;
    if (Py_TYPE(value) != state->PySSLSession_Type) {
        PyErr_SetString(PyExc_TypeError, "Value is not a SSLSession.");
        return -1;
    }
    auto *pysess = reinterpret_cast<PySSLSession *>(value);
    // Compares the library contexts, not the Python objects. A session carries parameters of the
    // context it was negotiated under.
    if (self->ctx->ctx != pysess->ctx->ctx) {
        PyErr_SetString(PyExc_ValueError, "Session refers to a different SSLContext.");
        return -1;
    }
    if (self->socket_type != to_int(py_ssl_server_or_client::CLIENT)) {
        PyErr_SetString(PyExc_ValueError, "Cannot set session for server-side SSLSocket.");
        return -1;
    }
    if (SSL_is_init_finished(self->ssl)) {
        PyErr_SetString(PyExc_ValueError, "Cannot set session after handshake.");
        return -1;
    }
    // The library takes its own reference, so the Python session object may go away afterwards.
    if (!SSL_set_session(self->ssl, pysess->session)) {
        _setSSLError(state, nullptr, 0, __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

static PyObject *PySSL_get_session_reused(PySSLSocket *self, void *) noexcept {
    return PyBool_FromLong(SSL_session_reused(self->ssl));
}

// Reports the parked exception, whose traceback can lead back to frames that hold this connection,
// and the type.
static int PySSL_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<PySSLSocket *>(op)->exc);
    return ext::visit_type(op, visit, arg);
}

// Drops the references and leaves null behind, so a second run from the deallocator does nothing.
static int PySSL_clear(PySSLSocket *self) noexcept {
    Py_CLEAR(self->Socket);
    Py_CLEAR(self->ctx);
    Py_CLEAR(self->owner);
    Py_CLEAR(self->server_hostname);
    Py_CLEAR(self->exc);
    return 0;
}

// Frees the library connection before the context and the other fields, since library code that
// runs during SSL_free can still reach this object through the application data.
static void PySSL_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<PySSLSocket *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (SSL *ssl = std::exchange(self->ssl, nullptr)) {
        // No close_notify goes out from a dropped connection.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_get_shutdown(ssl));
        SSL_free(ssl);
    }
    PySSL_clear(self);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyMethodDef PySSLMethods[] = {
    _ssl__SSLSocket_do_handshake_METHODDEF
    _ssl__SSLSocket_write_METHODDEF
    _ssl__SSLSocket_read_METHODDEF
    _ssl__SSLSocket_pending_METHODDEF
    _ssl__SSLSocket_getpeercert_METHODDEF
    _ssl__SSLSocket_get_channel_binding_METHODDEF
    _ssl__SSLSocket_cipher_METHODDEF
    _ssl__SSLSocket_shared_ciphers_METHODDEF
    _ssl__SSLSocket_version_METHODDEF
    _ssl__SSLSocket_selected_alpn_protocol_METHODDEF
    _ssl__SSLSocket_compression_METHODDEF
    _ssl__SSLSocket_shutdown_METHODDEF
    _ssl__SSLSocket_verify_client_post_handshake_METHODDEF
    _ssl__SSLSocket_get_unverified_chain_METHODDEF
    _ssl__SSLSocket_get_verified_chain_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

// Of these attributes, context, owner and session can be assigned; the others have no setter.
static PyGetSetDef ssl_getsetlist[] = {
    {"context", GETTER(PySSL_get_context), SETTER(PySSL_set_context),
     "This changes the context associated with the SSLSocket.\n\n"
     "This is typically used from within a callback function set by the sni_callback\n"
     "on the SSLContext to change the certificate information associated with the\n"
     "SSLSocket before the cryptographic exchange handshake messages.",
     nullptr},
    {"server_side", GETTER(PySSL_get_server_side), nullptr, "Whether this is a server-side socket.",
     nullptr},
    {"server_hostname", GETTER(PySSL_get_server_hostname), nullptr,
     "The currently set server hostname (for SNI).", nullptr},
    {"owner", GETTER(PySSL_get_owner), SETTER(PySSL_set_owner),
     "The Python-level owner of this object.\n\nPassed as \"self\" in servername callback.",
     nullptr},
    {"session", GETTER(PySSL_get_session), SETTER(PySSL_set_session),
     "The underlying SSLSession object.", nullptr},
    {"session_reused", GETTER(PySSL_get_session_reused), nullptr,
     "Was the client session reused during handshake?", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot PySSLSocket_slots[] = {
    {Py_tp_methods, (void *)PySSLMethods},
    {Py_tp_getset, (void *)ssl_getsetlist},
    {Py_tp_dealloc, (void *)PySSL_dealloc},
    {Py_tp_traverse, (void *)PySSL_traverse},
    {Py_tp_clear, (void *)PySSL_clear},
    {0, nullptr}};

// Python code cannot instantiate this type directly; connections come from a context's
// _wrap_socket or _wrap_bio, which set up the fields the methods rely on.
PyType_Spec PySSLSocket_spec = {
    .name = "_ssl._SSLSocket",
    .basicsize = sizeof(PySSLSocket),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = PySSLSocket_slots};

// ---- module functions -----------------------------------------------------------------------

/*@signet
def _test_decode_cert(module, path: object, /): ...
@end*/
static PyObject *_ssl__test_decode_cert_impl(PyObject *module, PyObject *path) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) return nullptr;
    ext::Ref path_bytes = ext::Ref::steal(converted);
    BIO *cert = BIO_new(BIO_s_file());
    if (!cert) {
        PyErr_SetString(state->PySSLErrorObject, "Can't malloc memory to read file");
        return nullptr;
    }
    struct BioFree {
        BIO *b;
        ~BioFree() { BIO_free(b); }
    } guard{cert};
    if (BIO_read_filename(cert, PyBytes_AS_STRING(path_bytes.get())) <= 0) {
        ERR_clear_error();
        PyErr_SetString(state->PySSLErrorObject, "Can't open file");
        return nullptr;
    }
    // Reads the first certificate of the file and ignores what follows. No password callback is
    // given, so the library's default behaviour applies.
    X509 *x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    if (!x) {
        ERR_clear_error();
        PyErr_SetString(state->PySSLErrorObject, "Error decoding PEM-encoded file");
        return nullptr;
    }
    PyObject *retval = _decode_certificate(state, x);
    X509_free(x);
    return retval;
}

/*@signet
def RAND_add(module, string: Py_buffer(accept={buffer, str}), entropy: double, /):
    """Mix string into the OpenSSL PRNG state.

entropy (a float) is a lower bound on the entropy contained in
string.  See RFC 4086."""
@end*/
static PyObject *_ssl_RAND_add_impl(PyObject *, Py_buffer *view, double entropy) noexcept {
    // RAND_add takes an int length: refuse what it could not take whole.
    if (view->len > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "string is longer than 2147483647 bytes");
        return nullptr;
    }
    // entropy is an estimate in bytes and is passed on as given.
    RAND_add(view->buf, static_cast<int>(view->len), entropy);
    Py_RETURN_NONE;
}

/*@signet
def RAND_bytes(module, n: int, /):
    "Generate n cryptographically strong pseudo-random bytes."
@end*/
static PyObject *_ssl_RAND_bytes_impl(PyObject *module, int n) noexcept {
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "num must be positive");
        return nullptr;
    }
    // Allocated without contents and handed out just after RAND_bytes has reported success, so
    // unfilled memory does not reach Python.
    ext::Ref bytes = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!bytes) return nullptr;
    auto *buf = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.get()));
    if (RAND_bytes(buf, n) == 1) return bytes.release();
    bytes.reset();
    // Takes the entry out of the queue, so there is nothing to clear afterwards. The exception's
    // arguments are the packed code and its text, unlike the (code, message) pair of the shared
    // error path.
    unsigned long err = ERR_get_error();
    const char *errstr = ERR_reason_error_string(err);
    ext::Ref v = ext::Ref::steal(Py_BuildValue("(ks)", err, errstr));
    if (v) PyErr_SetObject(get_ssl_state(module)->PySSLErrorObject, v.get());
    return nullptr;
}

/*@signet
def RAND_status(module):
    """Returns True if the OpenSSL PRNG has been seeded with enough data and False if not.

It is necessary to seed the PRNG with RAND_add() on some platforms before
using the ssl() function."""
@end*/
static PyObject *_ssl_RAND_status_impl(PyObject *) noexcept {
    return PyBool_FromLong(RAND_status());
}

// A compiled-in path or variable name: str in the file-system encoding, else the raw bytes.
static PyObject *verify_path_item(const char *text) noexcept {
    if (!text) Py_RETURN_NONE;
    PyObject *s = PyUnicode_DecodeFSDefault(text);
    if (s) return s;
    // The decoding error is dropped, because the raw bytes still identify the path.
    PyErr_Clear();
    return PyBytes_FromString(text);
}

/*@signet
def get_default_verify_paths(module):
    """Return search paths and environment vars that are used by SSLContext's set_default_verify_paths() to load default CAs.

The values are 'cert_file_env', 'cert_file', 'cert_dir_env', 'cert_dir'."""
@end*/
static PyObject *_ssl_get_default_verify_paths_impl(PyObject *) noexcept {
    ext::Ref ofile_env = ext::Ref::steal(verify_path_item(X509_get_default_cert_file_env()));
    if (!ofile_env) return nullptr;
    ext::Ref ofile = ext::Ref::steal(verify_path_item(X509_get_default_cert_file()));
    if (!ofile) return nullptr;
    ext::Ref odir_env = ext::Ref::steal(verify_path_item(X509_get_default_cert_dir_env()));
    if (!odir_env) return nullptr;
    ext::Ref odir = ext::Ref::steal(verify_path_item(X509_get_default_cert_dir()));
    if (!odir) return nullptr;
    // The N format takes over the references, so the four objects are released into the call and
    // must not be dropped again here.
    return Py_BuildValue("(NNNN)", ofile_env.release(), ofile.release(), odir_env.release(),
                         odir.release());
}

/*@signet
def txt2obj(module, txt: str, name: bool = False):
    """Lookup NID, short name, long name and OID of an ASN1_OBJECT.

By default objects are looked up by OID. With name=True short and
long name are also matched."""
@end*/
static PyObject *_ssl_txt2obj_impl(PyObject *module, const char *txt, int name) noexcept {
    ASN1_OBJECT *obj = OBJ_txt2obj(txt, name ? 0 : 1);
    if (!obj) {
        PyErr_Format(PyExc_ValueError, "unknown object '%.100s'", txt);
        return nullptr;
    }
    PyObject *result = asn1obj2py(get_ssl_state(module), obj);
    // Freed after the result is built from it; asn1obj2py just borrows the object.
    ASN1_OBJECT_free(obj);
    return result;
}

/*@signet
def nid2obj(module, nid: int, /):
    "Lookup NID, short name, long name and OID of an ASN1_OBJECT by NID."
@end*/
static PyObject *_ssl_nid2obj_impl(PyObject *module, int nid) noexcept {
    // Refuses negative numbers. 0 is NID_undef and passes, but asn1obj2py then rejects it as an
    // unknown object.
    if (nid < NID_undef) {
        PyErr_SetString(PyExc_ValueError, "NID must be positive.");
        return nullptr;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (!obj) {
        PyErr_Format(PyExc_ValueError, "unknown NID %i", nid);
        return nullptr;
    }
    PyObject *result = asn1obj2py(get_ssl_state(module), obj);
    ASN1_OBJECT_free(obj);
    return result;
}

static PyMethodDef PySSL_methods[] = {
    _ssl__test_decode_cert_METHODDEF
    _ssl_RAND_add_METHODDEF
    _ssl_RAND_bytes_METHODDEF
    _ssl_RAND_status_METHODDEF
    _ssl_get_default_verify_paths_METHODDEF
    _ssl_txt2obj_METHODDEF
    _ssl_nid2obj_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

// ---- exec steps -----------------------------------------------------------------------------

static int sslmodule_init_types(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    // Pairs a field of the state with the spec that fills it; a new type needs an entry here as
    // well as its field.
    struct Made {
        PyTypeObject **field;
        PyType_Spec *spec;
    } made[] = {
        {&state->PySSLContext_Type, &PySSLContext_spec},
        {&state->PySSLSocket_Type, &PySSLSocket_spec},
        {&state->PySSLMemoryBIO_Type, &PySSLMemoryBIO_spec},
        {&state->PySSLSession_Type, &PySSLSession_spec},
        {&state->PySSLCertificate_Type, &PySSLCertificate_spec},
    };
    // The types are created in a first pass and published in a second, so a failure while creating
    // one leaves none of them visible in the module. Types made so far are owned by the state and
    // go with it.
    for (auto &m : made) {
        *m.field = reinterpret_cast<PyTypeObject *>(
            PyType_FromModuleAndSpec(module, m.spec, nullptr));
        if (!*m.field) return -1;
    }
    for (auto &m : made)
        if (PyModule_AddType(module, *m.field) < 0) return -1;
    return 0;
}

static int sslmodule_init_exceptions(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    // Made from a spec rather than by add_exception because it needs its own str() slot. It has to
    // come first, as it is the base of the others.
    state->PySSLErrorObject = PyType_FromModuleAndSpec(module, &sslerror_type_spec,
                                                       PyExc_OSError);
    if (!state->PySSLErrorObject) return -1;
    if (PyModule_AddObjectRef(module, "SSLError", state->PySSLErrorObject) < 0) return -1;

    // Deriving from ValueError as well lets code that catches ValueError also catch a failed
    // certificate check.
    ext::Ref bases = ext::Ref::steal(PyTuple_Pack(2, state->PySSLErrorObject, PyExc_ValueError));
    if (!bases) return -1;
    state->PySSLCertVerificationErrorObject = ext::add_exception(
        module, "ssl.SSLCertVerificationError", bases.get(),
        "A certificate could not be verified.");
    if (!state->PySSLCertVerificationErrorObject) return -1;

    struct Made {
        PyObject **field;
        const char *name;
        const char *doc;
    } made[] = {
        {&state->PySSLZeroReturnErrorObject, "ssl.SSLZeroReturnError",
         "SSL/TLS session closed cleanly."},
        {&state->PySSLWantWriteErrorObject, "ssl.SSLWantWriteError",
         "Non-blocking SSL socket needs to write more data\n"
         "before the requested operation can be completed."},
        {&state->PySSLWantReadErrorObject, "ssl.SSLWantReadError",
         "Non-blocking SSL socket needs to read more data\n"
         "before the requested operation can be completed."},
        {&state->PySSLSyscallErrorObject, "ssl.SSLSyscallError",
         "System error when attempting SSL operation."},
        {&state->PySSLEOFErrorObject, "ssl.SSLEOFError", "SSL/TLS connection terminated abruptly."},
    };
    // These share SSLError as their base, so catching SSLError covers them.
    for (auto &m : made) {
        *m.field = ext::add_exception(module, m.name, state->PySSLErrorObject, m.doc);
        if (!*m.field) return -1;
    }
    return 0;
}

static int sslmodule_init_socketapi(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    // Importing the capsule loads the socket module if necessary. A failure here makes the import
    // of this module fail too.
    auto *api = static_cast<PySocketModule_APIObject *>(PyCapsule_Import("_socket.CAPI", 0));
    if (!api) return -1;
    if (!api->Sock_Type) {
        PyErr_SetString(PyExc_ImportError, "the socket module's C API has no socket type");
        return -1;
    }
    // The I/O code reads sock_fd and sock_timeout straight from the socket object. If the two
    // modules were built with different layouts, those reads would hit the wrong bytes, so the
    // sizes must agree exactly.
    if (api->Sock_Type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PySocketSockObject))) {
        PyErr_Format(PyExc_ImportError,
                     "socket objects are %zd bytes, the layout _ssl reads is %zu bytes",
                     api->Sock_Type->tp_basicsize, sizeof(PySocketSockObject));
        return -1;
    }
    state->Sock_Type = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->Sock_Type));
    return 0;
}

static int sslmodule_init_errorcodes(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    if (!(state->err_codes_to_names = PyDict_New())) return -1;
    if (!(state->lib_codes_to_names = PyDict_New())) return -1;
    // The table ends with a null mnemonic. If two rows share a library and reason, the later name
    // replaces the earlier one in the dictionary.
    for (const py_ssl_error_code *row = error_codes; row->mnemonic; ++row) {
        ext::Ref mnemonic = ext::Ref::steal(PyUnicode_FromString(row->mnemonic));
        if (!mnemonic) return -1;
        // A tuple (library, reason), built with the same format as the lookup key in
        // fill_and_set_sslerror; the two must match for the lookup to succeed.
        ext::Ref key = ext::Ref::steal(Py_BuildValue("ii", row->library, row->reason));
        if (!key) return -1;
        if (PyDict_SetItem(state->err_codes_to_names, key.get(), mnemonic.get()) < 0) return -1;
    }
    // The key is a plain int here, again as fill_and_set_sslerror builds it.
    for (const py_ssl_library_code *row = library_codes; row->library; ++row) {
        ext::Ref name = ext::Ref::steal(PyUnicode_FromString(row->library));
        if (!name) return -1;
        ext::Ref key = ext::Ref::steal(PyLong_FromLong(row->code));
        if (!key) return -1;
        if (PyDict_SetItem(state->lib_codes_to_names, key.get(), name.get()) < 0) return -1;
    }
    return 0;
}

static int sslmodule_add_option(PyObject *m, const char *name, uint64_t value) noexcept {
    // PyModule_Add takes over the new reference and also accepts null, reporting the failed
    // conversion, so no separate check is needed.
    return PyModule_Add(m, name, PyLong_FromUnsignedLongLong(value));
}

static int sslmodule_init_constants(PyObject *m) noexcept {
    if (PyModule_AddStringConstant(m, "_DEFAULT_CIPHERS", "ALL:!COMPLEMENTOFDEFAULT:!eNULL") < 0)
        return -1;

    struct IntConstant {
        const char *name;
        long value;
    };
    // Values go through PyModule_AddIntConstant, which takes a long. PROTOCOL_SSLv23 and
    // PROTOCOL_TLS are two names for the same value.
    static const IntConstant errors_and_certs[] = {
        {"SSL_ERROR_ZERO_RETURN", to_int(py_ssl_error::ZERO_RETURN)},
        {"SSL_ERROR_WANT_READ", to_int(py_ssl_error::WANT_READ)},
        {"SSL_ERROR_WANT_WRITE", to_int(py_ssl_error::WANT_WRITE)},
        {"SSL_ERROR_WANT_X509_LOOKUP", to_int(py_ssl_error::WANT_X509_LOOKUP)},
        {"SSL_ERROR_SYSCALL", to_int(py_ssl_error::SYSCALL)},
        {"SSL_ERROR_SSL", to_int(py_ssl_error::SSL)},
        {"SSL_ERROR_WANT_CONNECT", to_int(py_ssl_error::WANT_CONNECT)},
        {"SSL_ERROR_EOF", to_int(py_ssl_error::EOF_)},
        {"SSL_ERROR_INVALID_ERROR_CODE", to_int(py_ssl_error::INVALID_ERROR_CODE)},
        {"CERT_NONE", to_int(py_ssl_cert_requirements::CERT_NONE)},
        {"CERT_OPTIONAL", to_int(py_ssl_cert_requirements::CERT_OPTIONAL)},
        {"CERT_REQUIRED", to_int(py_ssl_cert_requirements::CERT_REQUIRED)},
        {"VERIFY_DEFAULT", 0},
        {"VERIFY_CRL_CHECK_LEAF", X509_V_FLAG_CRL_CHECK},
        {"VERIFY_CRL_CHECK_CHAIN", X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL},
        {"VERIFY_X509_STRICT", X509_V_FLAG_X509_STRICT},
        {"VERIFY_ALLOW_PROXY_CERTS", X509_V_FLAG_ALLOW_PROXY_CERTS},
        {"VERIFY_X509_TRUSTED_FIRST", X509_V_FLAG_TRUSTED_FIRST},
        {"VERIFY_X509_PARTIAL_CHAIN", X509_V_FLAG_PARTIAL_CHAIN},
        {"ALERT_DESCRIPTION_CLOSE_NOTIFY", SSL_AD_CLOSE_NOTIFY},
        {"ALERT_DESCRIPTION_UNEXPECTED_MESSAGE", SSL_AD_UNEXPECTED_MESSAGE},
        {"ALERT_DESCRIPTION_BAD_RECORD_MAC", SSL_AD_BAD_RECORD_MAC},
        {"ALERT_DESCRIPTION_RECORD_OVERFLOW", SSL_AD_RECORD_OVERFLOW},
        {"ALERT_DESCRIPTION_DECOMPRESSION_FAILURE", SSL_AD_DECOMPRESSION_FAILURE},
        {"ALERT_DESCRIPTION_HANDSHAKE_FAILURE", SSL_AD_HANDSHAKE_FAILURE},
        {"ALERT_DESCRIPTION_BAD_CERTIFICATE", SSL_AD_BAD_CERTIFICATE},
        {"ALERT_DESCRIPTION_UNSUPPORTED_CERTIFICATE", SSL_AD_UNSUPPORTED_CERTIFICATE},
        {"ALERT_DESCRIPTION_CERTIFICATE_REVOKED", SSL_AD_CERTIFICATE_REVOKED},
        {"ALERT_DESCRIPTION_CERTIFICATE_EXPIRED", SSL_AD_CERTIFICATE_EXPIRED},
        {"ALERT_DESCRIPTION_CERTIFICATE_UNKNOWN", SSL_AD_CERTIFICATE_UNKNOWN},
        {"ALERT_DESCRIPTION_ILLEGAL_PARAMETER", SSL_AD_ILLEGAL_PARAMETER},
        {"ALERT_DESCRIPTION_UNKNOWN_CA", SSL_AD_UNKNOWN_CA},
        {"ALERT_DESCRIPTION_ACCESS_DENIED", SSL_AD_ACCESS_DENIED},
        {"ALERT_DESCRIPTION_DECODE_ERROR", SSL_AD_DECODE_ERROR},
        {"ALERT_DESCRIPTION_DECRYPT_ERROR", SSL_AD_DECRYPT_ERROR},
        {"ALERT_DESCRIPTION_PROTOCOL_VERSION", SSL_AD_PROTOCOL_VERSION},
        {"ALERT_DESCRIPTION_INSUFFICIENT_SECURITY", SSL_AD_INSUFFICIENT_SECURITY},
        {"ALERT_DESCRIPTION_INTERNAL_ERROR", SSL_AD_INTERNAL_ERROR},
        {"ALERT_DESCRIPTION_USER_CANCELLED", SSL_AD_USER_CANCELLED},
        {"ALERT_DESCRIPTION_NO_RENEGOTIATION", SSL_AD_NO_RENEGOTIATION},
        {"ALERT_DESCRIPTION_UNSUPPORTED_EXTENSION", SSL_AD_UNSUPPORTED_EXTENSION},
        {"ALERT_DESCRIPTION_CERTIFICATE_UNOBTAINABLE", SSL_AD_CERTIFICATE_UNOBTAINABLE},
        {"ALERT_DESCRIPTION_UNRECOGNIZED_NAME", SSL_AD_UNRECOGNIZED_NAME},
        {"ALERT_DESCRIPTION_BAD_CERTIFICATE_STATUS_RESPONSE",
         SSL_AD_BAD_CERTIFICATE_STATUS_RESPONSE},
        {"ALERT_DESCRIPTION_BAD_CERTIFICATE_HASH_VALUE", SSL_AD_BAD_CERTIFICATE_HASH_VALUE},
        {"ALERT_DESCRIPTION_UNKNOWN_PSK_IDENTITY", SSL_AD_UNKNOWN_PSK_IDENTITY},
        {"PROTOCOL_SSLv23", to_int(py_ssl_version::TLS)},
        {"PROTOCOL_TLS", to_int(py_ssl_version::TLS)},
        {"PROTOCOL_TLS_CLIENT", to_int(py_ssl_version::TLS_CLIENT)},
        {"PROTOCOL_TLS_SERVER", to_int(py_ssl_version::TLS_SERVER)},
        {"PROTOCOL_TLSv1", to_int(py_ssl_version::TLS1)},
        {"PROTOCOL_TLSv1_1", to_int(py_ssl_version::TLS1_1)},
        {"PROTOCOL_TLSv1_2", to_int(py_ssl_version::TLS1_2)},
    };
    for (const auto &c : errors_and_certs)
        if (PyModule_AddIntConstant(m, c.name, c.value) < 0) return -1;

    // Options get their own table because they are 64-bit values and a long may have just 32 bits.
    struct OptionConstant {
        const char *name;
        uint64_t value;
    };
    static const OptionConstant options[] = {
        {"OP_ALL", PY_SSL_OP_ALL},
        {"OP_NO_SSLv2", SSL_OP_NO_SSLv2},
        {"OP_NO_SSLv3", SSL_OP_NO_SSLv3},
        {"OP_NO_TLSv1", SSL_OP_NO_TLSv1},
        {"OP_NO_TLSv1_1", SSL_OP_NO_TLSv1_1},
        {"OP_NO_TLSv1_2", SSL_OP_NO_TLSv1_2},
        {"OP_NO_TLSv1_3", SSL_OP_NO_TLSv1_3},
        {"OP_CIPHER_SERVER_PREFERENCE", SSL_OP_CIPHER_SERVER_PREFERENCE},
        {"OP_SINGLE_DH_USE", SSL_OP_SINGLE_DH_USE},
        {"OP_NO_TICKET", SSL_OP_NO_TICKET},
        {"OP_LEGACY_SERVER_CONNECT", SSL_OP_LEGACY_SERVER_CONNECT},
        {"OP_SINGLE_ECDH_USE", SSL_OP_SINGLE_ECDH_USE},
        {"OP_NO_COMPRESSION", SSL_OP_NO_COMPRESSION},
        {"OP_ENABLE_MIDDLEBOX_COMPAT", SSL_OP_ENABLE_MIDDLEBOX_COMPAT},
        {"OP_NO_RENEGOTIATION", SSL_OP_NO_RENEGOTIATION},
        {"OP_IGNORE_UNEXPECTED_EOF", SSL_OP_IGNORE_UNEXPECTED_EOF},
        {"OP_ENABLE_KTLS", SSL_OP_ENABLE_KTLS},
    };
    for (const auto &o : options)
        if (sslmodule_add_option(m, o.name, o.value) < 0) return -1;

    static const IntConstant tail[] = {
        {"HOSTFLAG_ALWAYS_CHECK_SUBJECT", X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT},
        {"HOSTFLAG_NEVER_CHECK_SUBJECT", X509_CHECK_FLAG_NEVER_CHECK_SUBJECT},
        {"HOSTFLAG_NO_WILDCARDS", X509_CHECK_FLAG_NO_WILDCARDS},
        {"HOSTFLAG_NO_PARTIAL_WILDCARDS", X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS},
        {"HOSTFLAG_MULTI_LABEL_WILDCARDS", X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS},
        {"HOSTFLAG_SINGLE_LABEL_SUBDOMAINS", X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS},
        {"ENCODING_PEM", to_int(py_ssl_encoding::PEM)},
        {"ENCODING_DER", to_int(py_ssl_encoding::DER)},
        {"PROTO_MINIMUM_SUPPORTED", to_int(py_proto_version::MINIMUM_SUPPORTED)},
        {"PROTO_MAXIMUM_SUPPORTED", to_int(py_proto_version::MAXIMUM_SUPPORTED)},
        {"PROTO_SSLv3", to_int(py_proto_version::SSLv3)},
        {"PROTO_TLSv1", to_int(py_proto_version::TLSv1)},
        {"PROTO_TLSv1_1", to_int(py_proto_version::TLSv1_1)},
        {"PROTO_TLSv1_2", to_int(py_proto_version::TLSv1_2)},
        {"PROTO_TLSv1_3", to_int(py_proto_version::TLSv1_3)},
    };
    for (const auto &c : tail)
        if (PyModule_AddIntConstant(m, c.name, c.value) < 0) return -1;

    struct Flag {
        const char *name;
        bool value;
    };
    // Describes the library this module was compiled against. Versions depend on the OPENSSL_NO
    // macros and say whether support was built in, not whether a context's settings allow it.
    static const Flag flags[] = {
        {"HAS_SNI", true},
        {"HAS_TLS_UNIQUE", true},
        {"HAS_ECDH", true},
        {"HAS_NPN", false},
        {"HAS_ALPN", true},
        {"HAS_SSLv2", false},
#if defined(OPENSSL_NO_SSL3)
        {"HAS_SSLv3", false},
#else
        {"HAS_SSLv3", true},
#endif
#if defined(OPENSSL_NO_TLS1)
        {"HAS_TLSv1", false},
#else
        {"HAS_TLSv1", true},
#endif
#if defined(OPENSSL_NO_TLS1_1)
        {"HAS_TLSv1_1", false},
#else
        {"HAS_TLSv1_1", true},
#endif
#if defined(OPENSSL_NO_TLS1_2)
        {"HAS_TLSv1_2", false},
#else
        {"HAS_TLSv1_2", true},
#endif
#if defined(OPENSSL_NO_TLS1_3)
        {"HAS_TLSv1_3", false},
#else
        {"HAS_TLSv1_3", true},
#endif
#if defined(OPENSSL_NO_PSK)
        {"HAS_PSK", false},
#else
        {"HAS_PSK", true},
#endif
    };
    for (const auto &f : flags)
        if (PyModule_AddObjectRef(m, f.name, f.value ? Py_True : Py_False) < 0) return -1;
    return 0;
}

// Splits the packed number into five parts: 4 bits of status, then 8 bits each of patch, the third
// number and minor, with major on top. 0x30000020 gives (3, 0, 0, 2, 0).
static PyObject *parse_openssl_version(unsigned long v) noexcept {
    unsigned int status = v & 0xF;
    unsigned int patch = (v >> 4) & 0xFF;
    unsigned int fix = (v >> 12) & 0xFF;
    unsigned int minor = (v >> 20) & 0xFF;
    unsigned int major = (v >> 28) & 0xFF;
    return Py_BuildValue("IIIII", major, minor, fix, patch, status);
}

static int sslmodule_init_versioninfo(PyObject *m) noexcept {
    // The library loaded at run time, which can be newer than the headers; _OPENSSL_API_VERSION
    // below records the headers' number from compile time.
    unsigned long libver = OpenSSL_version_num();
    if (PyModule_Add(m, "OPENSSL_VERSION_NUMBER", PyLong_FromUnsignedLong(libver)) < 0) return -1;
    if (PyModule_Add(m, "OPENSSL_VERSION_INFO", parse_openssl_version(libver)) < 0) return -1;
    if (PyModule_Add(m, "OPENSSL_VERSION", PyUnicode_FromString(OpenSSL_version(OPENSSL_VERSION))) <
        0)
        return -1;
    if (PyModule_Add(m, "_OPENSSL_API_VERSION", parse_openssl_version(OPENSSL_VERSION_NUMBER)) < 0)
        return -1;
    return 0;
}

// Creates the attribute names used by fill_and_set_sslerror once, interned, so that raising an
// error does not have to build them again.
static int sslmodule_init_strings(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    if (!(state->str_library = PyUnicode_InternFromString("library"))) return -1;
    if (!(state->str_reason = PyUnicode_InternFromString("reason"))) return -1;
    if (!(state->str_verify_message = PyUnicode_InternFromString("verify_message"))) return -1;
    if (!(state->str_verify_code = PyUnicode_InternFromString("verify_code"))) return -1;
    return 0;
}

static int sslmodule_init_lock(PyObject *module) noexcept {
    _sslmodulestate *state = get_ssl_state(module);
    // Not a Python object, so the collector does not see it and sslmodule_free has to release it
    // explicitly.
    state->keylog_lock = PyThread_allocate_lock();
    if (!state->keylog_lock) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return -1;
    }
    return 0;
}

// ---- module definition ----------------------------------------------------------------------

namespace {
// Exposes only the fields the collector visits.
struct TraversedFields {
    _sslmodulestate *state;
    // Gives ext::visit_refs the subset of fields the state names for traversal, under the member
    // name it looks for.
    auto refs() { return state->traversed(); }
};
}   // namespace

static int sslmodule_traverse(PyObject *m, visitproc visit, void *arg) noexcept {
    _sslmodulestate *state = get_ssl_state(m);
    // The collector can come by before the state has been allocated, in which case there is
    // nothing to report.
    if (!state) return 0;
    TraversedFields fields{state};
    return ext::visit_refs(&fields, visit, arg);
}

// Releases the references held in the state. It can run more than once, from the collector and
// then from sslmodule_free.
static int sslmodule_clear(PyObject *m) noexcept {
    if (_sslmodulestate *state = get_ssl_state(m)) ext::clear_refs(state);
    return 0;
}

// Clears the references first and then frees the lock, which also works for a module whose exec
// steps stopped halfway: fields not reached are still zero.
static void sslmodule_free(void *m) noexcept {
    sslmodule_clear(static_cast<PyObject *>(m));
    _sslmodulestate *state = get_ssl_state(static_cast<PyObject *>(m));
    if (state && state->keylog_lock) {
        PyThread_free_lock(state->keylog_lock);
        state->keylog_lock = nullptr;
    }
}

// The exec steps run in this order, and the first failure ends the import. The two entries after
// them declare support for interpreters with their own GIL and for builds without one, so module
// data has to stay in the per-module state.
static PyModuleDef_Slot sslmodule_slots[] = {
    {Py_mod_exec, (void *)sslmodule_init_types},
    {Py_mod_exec, (void *)sslmodule_init_exceptions},
    {Py_mod_exec, (void *)sslmodule_init_socketapi},
    {Py_mod_exec, (void *)sslmodule_init_errorcodes},
    {Py_mod_exec, (void *)sslmodule_init_constants},
    {Py_mod_exec, (void *)sslmodule_init_versioninfo},
    {Py_mod_exec, (void *)sslmodule_init_strings},
    {Py_mod_exec, (void *)sslmodule_init_lock},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// m_size gives each module instance its own zeroed state. The address of this definition also
// serves as the key by which the context constructor finds its module.
PyModuleDef _sslmodule_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_ssl",
    .m_doc = "Implementation module for SSL socket operations.  See the socket module\n"
             "for documentation.",
    .m_size = sizeof(_sslmodulestate),
    .m_methods = PySSL_methods,
    .m_slots = sslmodule_slots,
    .m_traverse = sslmodule_traverse,
    .m_clear = sslmodule_clear,
    .m_free = sslmodule_free};

PyMODINIT_FUNC PyInit__ssl() {
    // Multi-phase initialisation: this just returns the definition, and the interpreter creates
    // the module and runs the exec steps afterwards.
    return PyModuleDef_Init(&_sslmodule_def);
}
