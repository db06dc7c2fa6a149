// _ssl: TLS over OpenSSL.  This file holds the module frame (the exception classes, the exec
// steps, the constants, the definition) and the module-level functions.
#include "_ssl.h"

#include <climits>
#include <cstdlib>

#include <openssl/pem.h>

// Builds the _ssl module and offers its module-level functions. Import returns the definition at
// the end, and the interpreter then runs the exec steps in slot order, each filling part of the
// per-module state: types, exception classes, the socket type, error-name tables, constants,
// version data, attribute names and a lock. A step that fails returns -1 with an exception set,
// and the import stops there. The functions read that state for the exception class to raise.
// Object lookups share obj_tuple, which relies on ssl_obj_text for the dotted form. The error-name
// tables and attribute names filled here are what the error translator uses to label exceptions.
struct ErrorCodeRow {
    const char *mnemonic; // the reason macro's name without its library prefix
    int library;
    int reason;
};
// One library number and its name. As with ErrorCodeRow, the table ends at a row whose name is
// null.
struct LibraryCodeRow {
    const char *library;
    int code;
};
#include "_ssl_data.h" // generated from the installed error headers: error_codes, library_codes

// ---- exceptions -----------------------------------------------------------------------------

static PyObject *sslerror_str(PyObject *self) noexcept {
    // Gives the message alone, without the "[Errno n]" prefix that OSError's own str() adds. An
    // exception created with other than the (code, message) pair has no string in strerror and
    // falls back to its argument tuple.
    auto *os = reinterpret_cast<PyOSErrorObject *>(self);
    if (os->strerror && PyUnicode_Check(os->strerror))
        return Py_NewRef(os->strerror);
    return PyObject_Str(os->args);
}

static PyType_Slot sslerror_slots[] = {
    {Py_tp_doc, (void *)"An error occurred in the SSL implementation."},
    {Py_tp_str, (void *)sslerror_str},
    {0, nullptr}};

// The size has to match OSError's struct, since the class is derived from it in
// ssl_exec_exceptions and sslerror_str reads its fields. BASETYPE is needed because the other SSL
// exceptions derive from this one.
static PyType_Spec sslerror_spec = {.name = "ssl.SSLError",
                                    .basicsize = sizeof(PyOSErrorObject),
                                    .itemsize = 0,
                                    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                             Py_TPFLAGS_IMMUTABLETYPE,
                                    .slots = sslerror_slots};

// ---- object identifiers ---------------------------------------------------------------------

PyObject *ssl_obj_text(ssl_state *state, const ASN1_OBJECT *name, int no_name) noexcept {
    // Large enough for ordinary identifiers, so the usual call makes no heap allocation.
    char small[256];
    int len = OBJ_obj2txt(small, sizeof small, name, no_name);
    if (len < 0)
        return ssl_raise(state, __LINE__);
    // OBJ_obj2txt returns the full length even when it cut the text. 255 characters and the NUL
    // just fit in 256 bytes; a result of 300 leads to a 301-byte buffer and a second write.
    if (len >= static_cast<int>(sizeof small)) {
        // The buffer was too small: ask for the full length and write it again.
        int full = OBJ_obj2txt(nullptr, 0, name, no_name);
        if (full < 0)
            return ssl_raise(state, __LINE__);
        ext::Buffer<char> big;
        if (!big.resize(static_cast<size_t>(full) + 1))
            return nullptr;
        len = OBJ_obj2txt(big.data(), full + 1, name, no_name);
        if (len < 0)
            return ssl_raise(state, __LINE__);
        // An empty numeric form means the object has no identifier, which is given as None and not
        // as an empty string.
        if (len == 0 && no_name)
            Py_RETURN_NONE;
        return PyUnicode_FromStringAndSize(big.data(), len);
    }
    if (len == 0 && no_name)
        Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(small, len);
}

// Builds (nid, short name, long name, dotted OID) and only borrows obj; txt2obj and nid2obj free
// it afterwards, whether or not this succeeded.
static PyObject *obj_tuple(ssl_state *state, ASN1_OBJECT *obj) noexcept {
    int nid = OBJ_obj2nid(obj);
    // A well-formed OID that the library has no entry for ends here: OBJ_txt2obj can parse it, but
    // it has no NID and so no names.
    if (nid == NID_undef) {
        PyErr_Format(PyExc_ValueError, "Unknown object");
        return nullptr;
    }
    ext::Ref oid = ext::Ref::steal(ssl_obj_text(state, obj, 1));
    if (!oid)
        return nullptr;
    // "O" takes its own reference, so oid can still drop its one at the end of the scope.
    return Py_BuildValue("issO", nid, OBJ_nid2sn(nid), OBJ_nid2ln(nid), oid.get());
}

/*@signet
module _ssl
prefix ssl_
@end*/
#include "signet/module.h"

// ---- module functions -----------------------------------------------------------------------

/*@signet
def _test_decode_cert(module, path: object, /): ...
@end*/
static PyObject *ssl__test_decode_cert_impl(PyObject *module, PyObject *path) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    PyObject *converted = nullptr;
    // The converter accepts str, bytes and path objects and hands back a new bytes reference,
    // which path_bytes then owns.
    if (!PyUnicode_FSConverter(path, &converted))
        return nullptr;
    ext::Ref path_bytes = ext::Ref::steal(converted);
    BIO *cert = BIO_new(BIO_s_file());
    if (!cert) {
        PyErr_SetString(state->ssl_error, "Can't malloc memory to read file");
        return nullptr;
    }
    // Frees the BIO on every later return. It is set up after the null check, so it guards a real
    // BIO.
    struct BioFree {
        BIO *b;
        ~BioFree() { BIO_free(b); }
    } guard{cert};
    if (BIO_read_filename(cert, PyBytes_AS_STRING(path_bytes.get())) <= 0) {
        // The fixed message replaces the library's report, so the queue is emptied; otherwise a
        // later failure on this thread could pick up the stale entry.
        ERR_clear_error();
        PyErr_SetString(state->ssl_error, "Can't open file");
        return nullptr;
    }
    X509 *x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    if (!x) {
        ERR_clear_error();
        PyErr_SetString(state->ssl_error, "Error decoding PEM-encoded file");
        return nullptr;
    }
    // The certificate is freed whether decoding worked or not; a null result is passed on together
    // with its exception.
    PyObject *retval = ssl_decode_certificate(state, x);
    X509_free(x);
    return retval;
}

/*@signet
def RAND_add(module, string: Py_buffer(accept={buffer, str}), entropy: double, /):
    """Mix string into the OpenSSL PRNG state.

entropy (a float) is a lower bound on the entropy contained in
string.  See RFC 4086."""
@end*/
static PyObject *ssl_RAND_add_impl(PyObject *, Py_buffer *view, double entropy) noexcept {
    // RAND_add takes an int length: refuse what it could not take whole.
    if (view->len > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "string is longer than 2147483647 bytes");
        return nullptr;
    }
    // The cast cannot truncate after the length check above.
    RAND_add(view->buf, static_cast<int>(view->len), entropy);
    Py_RETURN_NONE;
}

/*@signet
def RAND_bytes(module, n: int, /):
    "Generate n cryptographically strong pseudo-random bytes."
@end*/
static PyObject *ssl_RAND_bytes_impl(PyObject *module, int n) noexcept {
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "num must be positive");
        return nullptr;
    }
    // Allocated without initial contents; the object is handed out only once RAND_bytes has filled
    // all of it.
    ext::Ref bytes = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!bytes)
        return nullptr;
    auto *buf = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.get()));
    // Success is exactly 1. Both 0 and -1 mean failure, so a plain truth test would take -1 for
    // success and return unfilled memory.
    if (RAND_bytes(buf, n) == 1)
        return bytes.release();
    bytes.reset();
    unsigned long err = ERR_get_error();
    const char *errstr = ERR_reason_error_string(err);
    // The (code, text) tuple becomes the exception's two arguments, which OSError stores as errno
    // and strerror. A null errstr turns into None under "s".
    ext::Ref v = ext::Ref::steal(Py_BuildValue("(ks)", err, errstr));
    if (v)
        PyErr_SetObject(ext::module_state<ssl_state>(module)->ssl_error, v.get());
    return nullptr;
}

/*@signet
def RAND_status(module):
    """Returns True if the OpenSSL PRNG has been seeded with enough data and False if not.

It is necessary to seed the PRNG with RAND_add() on some platforms before
using the ssl() function."""
@end*/
static PyObject *ssl_RAND_status_impl(PyObject *) noexcept {
    // The library's 1 or 0 becomes a bool.
    return PyBool_FromLong(RAND_status());
}

// A compiled-in path or variable name: str in the file-system encoding, else the raw bytes.
static PyObject *verify_path_item(const char *text) noexcept {
    if (!text)
        Py_RETURN_NONE;
    PyObject *s = PyUnicode_DecodeFSDefault(text);
    // Undecodable names are not an error here: the exception is cleared and the caller gets bytes
    // instead.
    if (s)
        return s;
    PyErr_Clear();
    return PyBytes_FromString(text);
}

/*@signet
def get_default_verify_paths(module):
    ("Return search paths and environment vars that are used by SSLContext's "
     """set_default_verify_paths() to load default CAs.

The values are 'cert_file_env', 'cert_file', 'cert_dir_env', 'cert_dir'.""")
@end*/
static PyObject *ssl_get_default_verify_paths_impl(PyObject *) noexcept {
    // Each item is converted and checked before the next, so a failure returns at once and the
    // Refs drop the items already made.
    ext::Ref ofile_env = ext::Ref::steal(verify_path_item(X509_get_default_cert_file_env()));
    if (!ofile_env)
        return nullptr;
    ext::Ref ofile = ext::Ref::steal(verify_path_item(X509_get_default_cert_file()));
    if (!ofile)
        return nullptr;
    ext::Ref odir_env = ext::Ref::steal(verify_path_item(X509_get_default_cert_dir_env()));
    if (!odir_env)
        return nullptr;
    ext::Ref odir = ext::Ref::steal(verify_path_item(X509_get_default_cert_dir()));
    if (!odir)
        return nullptr;
    // "N" takes over the references without adding new ones, hence the release() calls; using
    // .get() here would release each item twice.
    return Py_BuildValue("(NNNN)", ofile_env.release(), ofile.release(), odir_env.release(),
                         odir.release());
}

/*@signet
def txt2obj(module, txt: str, name: bool = False):
    """Lookup NID, short name, long name and OID of an ASN1_OBJECT.

By default objects are looked up by OID. With name=True short and
long name are also matched."""
@end*/
static PyObject *ssl_txt2obj_impl(PyObject *module, const char *txt, int name) noexcept {
    // The library's flag has the opposite sense of `name`: 1 accepts only the dotted form, so
    // name=False passes 1 and name=True passes 0.
    ASN1_OBJECT *obj = OBJ_txt2obj(txt, name ? 0 : 1);
    if (!obj) {
        PyErr_Format(PyExc_ValueError, "unknown object '%.100s'", txt);
        return nullptr;
    }
    PyObject *result = obj_tuple(ext::module_state<ssl_state>(module), obj);
    // obj_tuple has copied what it needs by now, so the object can go even when result is null.
    ASN1_OBJECT_free(obj);
    return result;
}

/*@signet
def nid2obj(module, nid: int, /):
    "Lookup NID, short name, long name and OID of an ASN1_OBJECT by NID."
@end*/
static PyObject *ssl_nid2obj_impl(PyObject *module, int nid) noexcept {
    // NID_undef itself, which is 0, passes this test and is refused in obj_tuple as "Unknown
    // object".
    if (nid < NID_undef) {
        PyErr_SetString(PyExc_ValueError, "NID must be positive.");
        return nullptr;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (!obj) {
        PyErr_Format(PyExc_ValueError, "unknown NID %i", nid);
        return nullptr;
    }
    PyObject *result = obj_tuple(ext::module_state<ssl_state>(module), obj);
    // Objects from the library's built-in table are not heap-allocated, and ASN1_OBJECT_free
    // leaves those alone, so the call is right for both kinds.
    ASN1_OBJECT_free(obj);
    return result;
}

static PyMethodDef ssl_module_methods[] = {
    ssl__test_decode_cert_METHODDEF,
    ssl_RAND_add_METHODDEF,
    ssl_RAND_bytes_METHODDEF,
    ssl_RAND_status_METHODDEF,
    ssl_get_default_verify_paths_METHODDEF,
    ssl_txt2obj_METHODDEF,
    ssl_nid2obj_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec steps -----------------------------------------------------------------------------

static int ssl_exec_types(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // Each type is stored in the state as well as added to the module, so C code still finds it if
    // a script rebinds the module attribute.
    if (!(state->context_type = ext::add_type(module, &context_spec)))
        return -1;
    if (!(state->sslsocket_type = ext::add_type(module, &socket_spec)))
        return -1;
    if (!(state->memorybio_type = ext::add_type(module, &memorybio_spec)))
        return -1;
    if (!(state->session_type = ext::add_type(module, &session_spec)))
        return -1;
    if (!(state->certificate_type = ext::add_type(module, &certificate_spec)))
        return -1;
    return 0;
}

static int ssl_exec_exceptions(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // Made before the others because all of them use it as a base. Deriving from OSError lets
    // `except OSError` around socket code catch TLS failures too.
    state->ssl_error = reinterpret_cast<PyObject *>(
        ext::add_type(module, &sslerror_spec, {.bases = PyExc_OSError}));
    if (!state->ssl_error)
        return -1;

    // The verification error is both an SSLError and a ValueError, so handlers for either catch
    // it.
    ext::Ref bases = ext::Ref::steal(PyTuple_Pack(2, state->ssl_error, PyExc_ValueError));
    if (!bases)
        return -1;
    state->cert_verification_error =
        ext::add_exception(module, "ssl.SSLCertVerificationError", bases.get(),
                           "A certificate could not be verified.");
    if (!state->cert_verification_error)
        return -1;

    // The remaining classes differ only in state field, name and doc, so one loop creates them,
    // each with SSLError as its single base.
    struct Made {
        PyObject **field;
        const char *name;
        const char *doc;
    } made[] = {
        {&state->zero_return_error, "ssl.SSLZeroReturnError", "SSL/TLS session closed cleanly."},
        {&state->want_write_error, "ssl.SSLWantWriteError",
         "Non-blocking SSL socket needs to write more data\n"
         "before the requested operation can be completed."},
        {&state->want_read_error, "ssl.SSLWantReadError",
         "Non-blocking SSL socket needs to read more data\n"
         "before the requested operation can be completed."},
        {&state->syscall_error, "ssl.SSLSyscallError",
         "System error when attempting SSL operation."},
        {&state->eof_error, "ssl.SSLEOFError", "SSL/TLS connection terminated abruptly."},
    };
    // The field is written before the check, so on failure it holds null while the classes made
    // earlier stay in the state.
    for (auto &m : made) {
        *m.field = ext::add_exception(module, m.name, state->ssl_error, m.doc);
        if (!*m.field)
            return -1;
    }
    return 0;
}

static int ssl_exec_socketapi(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // Importing the capsule also imports _socket if it is not loaded yet; on failure the import
    // error is already set.
    auto *api = static_cast<SocketCapi *>(PyCapsule_Import("_socket.CAPI", 0));
    if (!api)
        return -1;
    if (!api->sock_type) {
        PyErr_SetString(PyExc_ImportError, "the socket module's C API has no socket type");
        return -1;
    }
    // _ssl reads socket objects through its own SocketObject declaration, so a differing size
    // means the two modules disagree on the layout and field reads would hit the wrong memory. The
    // import is refused instead.
    if (api->sock_type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(SocketObject))) {
        PyErr_Format(PyExc_ImportError,
                     "socket objects are %zd bytes, the layout _ssl reads is %zu bytes",
                     api->sock_type->tp_basicsize, sizeof(SocketObject));
        return -1;
    }
    // The state takes its own reference, so the type stays alive regardless of what the socket
    // module does with its own.
    state->sock_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(api->sock_type));
    return 0;
}

static int ssl_exec_errorcodes(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // Both dictionaries are read by the error translator: one maps (library, reason) to the
    // reason's name, the other maps a library number to its name.
    if (!(state->err_codes_to_names = PyDict_New()))
        return -1;
    if (!(state->lib_codes_to_names = PyDict_New()))
        return -1;
    // The table has no count; a null mnemonic ends it. If two rows have the same library and
    // reason, the later name replaces the earlier one.
    for (const ErrorCodeRow *row = error_codes; row->mnemonic; ++row) {
        ext::Ref mnemonic = ext::Ref::steal(PyUnicode_FromString(row->mnemonic));
        if (!mnemonic)
            return -1;
        ext::Ref key = ext::Ref::steal(Py_BuildValue("ii", row->library, row->reason));
        if (!key)
            return -1;
        if (PyDict_SetItem(state->err_codes_to_names, key.get(), mnemonic.get()) < 0)
            return -1;
    }
    for (const LibraryCodeRow *row = library_codes; row->library; ++row) {
        ext::Ref name = ext::Ref::steal(PyUnicode_FromString(row->library));
        if (!name)
            return -1;
        // A plain int and not a tuple, matching the lookup by library number alone.
        ext::Ref key = ext::Ref::steal(PyLong_FromLong(row->code));
        if (!key)
            return -1;
        if (PyDict_SetItem(state->lib_codes_to_names, key.get(), name.get()) < 0)
            return -1;
    }
    return 0;
}

// The library's option bits as int constants; a bit at the sign would not compile.
static consteval long long option(uint64_t bits) noexcept {
    // std::abort() is not a constant expression, so a consteval call that reaches it is rejected
    // by the compiler. Bit 62 passes as a positive value; bit 63 alone is LLONG_MAX + 1 and stops
    // the build instead of becoming a negative Python int.
    return bits <= static_cast<uint64_t>(LLONG_MAX) ? static_cast<long long>(bits)
                                                    : (std::abort(), 0LL);
}

static int ssl_exec_constants(PyObject *m) noexcept {
    // In OpenSSL's cipher-list syntax this takes all ciphers, then permanently removes those that
    // are not enabled by default and those without encryption.
    if (PyModule_AddStringConstant(m, "_DEFAULT_CIPHERS", "ALL:!COMPLEMENTOFDEFAULT:!eNULL") < 0)
        return -1;

    // Names whose value goes through to_int come from the module's own enumerations, the others
    // from OpenSSL's headers. VERIFY_CRL_CHECK_CHAIN carries both CRL bits because the library
    // ignores the whole-chain bit unless the basic check is on. PROTOCOL_SSLv23 is a second name
    // for PROTOCOL_TLS.
    static const ext::IntConstant int_constants[] = {
        {"SSL_ERROR_ZERO_RETURN", to_int(ErrorCode::ZERO_RETURN)},
        {"SSL_ERROR_WANT_READ", to_int(ErrorCode::WANT_READ)},
        {"SSL_ERROR_WANT_WRITE", to_int(ErrorCode::WANT_WRITE)},
        {"SSL_ERROR_WANT_X509_LOOKUP", to_int(ErrorCode::WANT_X509_LOOKUP)},
        {"SSL_ERROR_SYSCALL", to_int(ErrorCode::SYSCALL)},
        {"SSL_ERROR_SSL", to_int(ErrorCode::SSL)},
        {"SSL_ERROR_WANT_CONNECT", to_int(ErrorCode::WANT_CONNECT)},
        {"SSL_ERROR_EOF", to_int(ErrorCode::EOF_)},
        {"SSL_ERROR_INVALID_ERROR_CODE", to_int(ErrorCode::INVALID_ERROR_CODE)},
        {"CERT_NONE", to_int(CertRequirements::CERT_NONE)},
        {"CERT_OPTIONAL", to_int(CertRequirements::CERT_OPTIONAL)},
        {"CERT_REQUIRED", to_int(CertRequirements::CERT_REQUIRED)},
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
        {"PROTOCOL_SSLv23", to_int(ProtocolVersion::TLS)},
        {"PROTOCOL_TLS", to_int(ProtocolVersion::TLS)},
        {"PROTOCOL_TLS_CLIENT", to_int(ProtocolVersion::TLS_CLIENT)},
        {"PROTOCOL_TLS_SERVER", to_int(ProtocolVersion::TLS_SERVER)},
        {"PROTOCOL_TLSv1", to_int(ProtocolVersion::TLS1)},
        {"PROTOCOL_TLSv1_1", to_int(ProtocolVersion::TLS1_1)},
        {"PROTOCOL_TLSv1_2", to_int(ProtocolVersion::TLS1_2)},
        {"OP_ALL", option(ssl_op_all)},
        {"OP_NO_SSLv2", option(SSL_OP_NO_SSLv2)},
        {"OP_NO_SSLv3", option(SSL_OP_NO_SSLv3)},
        {"OP_NO_TLSv1", option(SSL_OP_NO_TLSv1)},
        {"OP_NO_TLSv1_1", option(SSL_OP_NO_TLSv1_1)},
        {"OP_NO_TLSv1_2", option(SSL_OP_NO_TLSv1_2)},
        {"OP_NO_TLSv1_3", option(SSL_OP_NO_TLSv1_3)},
        {"OP_CIPHER_SERVER_PREFERENCE", option(SSL_OP_CIPHER_SERVER_PREFERENCE)},
        {"OP_SINGLE_DH_USE", option(SSL_OP_SINGLE_DH_USE)},
        {"OP_NO_TICKET", option(SSL_OP_NO_TICKET)},
        {"OP_LEGACY_SERVER_CONNECT", option(SSL_OP_LEGACY_SERVER_CONNECT)},
        {"OP_SINGLE_ECDH_USE", option(SSL_OP_SINGLE_ECDH_USE)},
        {"OP_NO_COMPRESSION", option(SSL_OP_NO_COMPRESSION)},
        {"OP_ENABLE_MIDDLEBOX_COMPAT", option(SSL_OP_ENABLE_MIDDLEBOX_COMPAT)},
        {"OP_NO_RENEGOTIATION", option(SSL_OP_NO_RENEGOTIATION)},
        {"OP_IGNORE_UNEXPECTED_EOF", option(SSL_OP_IGNORE_UNEXPECTED_EOF)},
        {"OP_ENABLE_KTLS", option(SSL_OP_ENABLE_KTLS)},
        {"HOSTFLAG_ALWAYS_CHECK_SUBJECT", X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT},
        {"HOSTFLAG_NEVER_CHECK_SUBJECT", X509_CHECK_FLAG_NEVER_CHECK_SUBJECT},
        {"HOSTFLAG_NO_WILDCARDS", X509_CHECK_FLAG_NO_WILDCARDS},
        {"HOSTFLAG_NO_PARTIAL_WILDCARDS", X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS},
        {"HOSTFLAG_MULTI_LABEL_WILDCARDS", X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS},
        {"HOSTFLAG_SINGLE_LABEL_SUBDOMAINS", X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS},
        {"ENCODING_PEM", to_int(Encoding::PEM)},
        {"ENCODING_DER", to_int(Encoding::DER)},
        {"PROTO_MINIMUM_SUPPORTED", to_int(TlsVersion::MINIMUM_SUPPORTED)},
        {"PROTO_MAXIMUM_SUPPORTED", to_int(TlsVersion::MAXIMUM_SUPPORTED)},
        {"PROTO_SSLv3", to_int(TlsVersion::SSLv3)},
        {"PROTO_TLSv1", to_int(TlsVersion::TLSv1)},
        {"PROTO_TLSv1_1", to_int(TlsVersion::TLSv1_1)},
        {"PROTO_TLSv1_2", to_int(TlsVersion::TLSv1_2)},
        {"PROTO_TLSv1_3", to_int(TlsVersion::TLSv1_3)},
    };
    if (ext::add_int_constants(m, int_constants) < 0)
        return -1;

    struct Flag {
        const char *name;
        bool value;
    };
    // The conditional entries follow the OPENSSL_NO_* macros of the headers the module is compiled
    // with, so they describe the build and not the library loaded at run time. Each name appears
    // in both branches, so scripts can read it whatever the build.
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
    // PyModule_AddObjectRef does not steal its argument, so the borrowed True and False can be
    // passed as they are.
    for (const auto &f : flags)
        if (PyModule_AddObjectRef(m, f.name, f.value ? Py_True : Py_False) < 0)
            return -1;
    return 0;
}

static PyObject *parse_openssl_version(unsigned long v) noexcept {
    // The packed layout is, in hex digits, one for major, two each for minor, fix and patch, and
    // one for status. For example 0x1010107F gives (1, 1, 1, 7, 15) and 0x30300000 gives (3, 3, 0,
    // 0, 0).
    unsigned int status = v & 0xF;
    unsigned int patch = (v >> 4) & 0xFF;
    unsigned int fix = (v >> 12) & 0xFF;
    unsigned int minor = (v >> 20) & 0xFF;
    unsigned int major = (v >> 28) & 0xFF;
    return Py_BuildValue("IIIII", major, minor, fix, patch, status);
}

static int ssl_exec_versioninfo(PyObject *m) noexcept {
    // This is the version of the library loaded at run time; _OPENSSL_API_VERSION below comes from
    // the headers used at compile time, and the two can differ.
    unsigned long libver = OpenSSL_version_num();
    // PyModule_Add consumes the new reference even on failure and accepts null with an exception
    // set, so the values can be created inline without checks of their own.
    if (PyModule_Add(m, "OPENSSL_VERSION_NUMBER", PyLong_FromUnsignedLong(libver)) < 0)
        return -1;
    if (PyModule_Add(m, "OPENSSL_VERSION_INFO", parse_openssl_version(libver)) < 0)
        return -1;
    if (PyModule_Add(m, "OPENSSL_VERSION", PyUnicode_FromString(OpenSSL_version(OPENSSL_VERSION))) <
        0)
        return -1;
    if (PyModule_Add(m, "_OPENSSL_API_VERSION", parse_openssl_version(OPENSSL_VERSION_NUMBER)) < 0)
        return -1;
    return 0;
}

static int ssl_exec_strings(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // Interned once here because raise_with_attributes sets these attributes on the exceptions it
    // builds; ready-made names save creating a string each time and make the attribute lookup
    // quick.
    if (!(state->str_library = PyUnicode_InternFromString("library")))
        return -1;
    if (!(state->str_reason = PyUnicode_InternFromString("reason")))
        return -1;
    if (!(state->str_verify_message = PyUnicode_InternFromString("verify_message")))
        return -1;
    if (!(state->str_verify_code = PyUnicode_InternFromString("verify_code")))
        return -1;
    return 0;
}

static int ssl_exec_lock(PyObject *module) noexcept {
    ssl_state *state = ext::module_state<ssl_state>(module);
    // This is a bare thread lock and not a Python object, so reference counting does not cover it
    // and ssl_module_free has to release it.
    state->keylog_lock = PyThread_allocate_lock();
    if (!state->keylog_lock) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return -1;
    }
    return 0;
}

// ---- module definition ----------------------------------------------------------------------

static void ssl_module_free(void *m) noexcept {
    // Runs ahead of the lock's release; the state's memory itself is still valid below, since the
    // interpreter frees it only after this function returns.
    ext::module_free<ssl_state>(m);
    ssl_state *state = ext::module_state<ssl_state>(static_cast<PyObject *>(m));
    // The lock is null when the import stopped before ssl_exec_lock, the last exec step, because
    // the interpreter hands out the state zero-filled.
    if (state && state->keylog_lock) {
        PyThread_free_lock(state->keylog_lock);
        state->keylog_lock = nullptr;
    }
}

// Exec slots run from top to bottom. The last two entries declare that the module can be loaded in
// interpreters with their own GIL and in builds that run without one, so new mutable data belongs
// in ssl_state or needs its own locking.
static PyModuleDef_Slot ssl_module_slots[] = {
    {Py_mod_exec, (void *)ssl_exec_types},
    {Py_mod_exec, (void *)ssl_exec_exceptions},
    {Py_mod_exec, (void *)ssl_exec_socketapi},
    {Py_mod_exec, (void *)ssl_exec_errorcodes},
    {Py_mod_exec, (void *)ssl_exec_constants},
    {Py_mod_exec, (void *)ssl_exec_versioninfo},
    {Py_mod_exec, (void *)ssl_exec_strings},
    {Py_mod_exec, (void *)ssl_exec_lock},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// A positive m_size gives every module object its own ssl_state, so each interpreter that imports
// _ssl has separate types and exception classes.
PyModuleDef ssl_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_ssl",
    .m_doc = "Implementation module for SSL socket operations.  See the socket module\n"
             "for documentation.",
    .m_size = sizeof(ssl_state),
    .m_methods = ssl_module_methods,
    .m_slots = ssl_module_slots,
    .m_traverse = ext::module_traverse<ssl_state>,
    .m_clear = ext::module_clear<ssl_state>,
    .m_free = ssl_module_free};

// Returns the definition and not a finished module: this is multi-phase initialisation, where the
// import machinery creates the module and then runs the exec slots.
PyMODINIT_FUNC PyInit__ssl() { return PyModuleDef_Init(&ssl_module); }
