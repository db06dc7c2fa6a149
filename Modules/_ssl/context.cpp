// _ssl's TLS context (_SSLContext): construction, settings, certificate and CA loading,
// cipher lists and the wrapping of sockets and memory BIOs into connections.
#include "_ssl.h"

#include <climits>
#include <cstdio>

#include <openssl/pem.h>

// Builds and configures the object that holds one OpenSSL SSL_CTX. Construction picks a protocol
// method, creates the handle and installs defaults; later getters and setters mostly read and
// write the handle itself, while a few values such as check_hostname live in the object. Loaders
// fill the handle with certificates, keys and CAs, and the wrap methods pass the finished context
// to ssl_new_connection. Host name checking and the verify mode constrain each other, so their
// setters must agree. Long library calls run with the GIL released, and errno is saved before it
// is taken back.
static int warn_deprecated(const char *message) noexcept {
    // Yields a negative value when the warning filters turn the warning into an exception, so
    // callers must test for that and stop. Stack level 2 attributes the warning to the calling
    // Python code.
    return PyErr_WarnEx(PyExc_DeprecationWarning, message, 2);
}

/*@signet
module _ssl
prefix ssl_
@end*/
#include "signet/context.h"

// Translates the Python-level requirement into OpenSSL flag bits and installs them on self->ctx,
// which must already be set. It returns 0, or -1 with ValueError and the old mode untouched, so
// callers may cast an unchecked int to CertRequirements and leave validation to the default case.
static int apply_verify_mode(SSLContextObject *self, CertRequirements n) noexcept {
    int mode;
    switch (n) {
    case CertRequirements::CERT_NONE:
        mode = SSL_VERIFY_NONE;
        break;
    case CertRequirements::CERT_OPTIONAL:
        // The peer is asked for a certificate and a presented one is verified, but a server still
        // accepts a client that sends none. CERT_REQUIRED adds the bit that makes the missing
        // certificate an error.
        mode = SSL_VERIFY_PEER;
        break;
    case CertRequirements::CERT_REQUIRED:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "invalid value for verify_mode");
        return -1;
    }
    // A null verify callback keeps the library's own chain verification result.
    SSL_CTX_set_verify(self->ctx, mode, nullptr);
    return 0;
}

// Declared ahead because the constructor below validates the arguments and then hands over to it.
static PyObject *context_new(PyTypeObject *type, ssl_state *state, int proto_version) noexcept;

// _SSLContext(protocol, /).  Keywords are refused unless a subclass brings its own __init__
// (which then receives them), so the constructor takes the raw arguments.
/*@signet
class _SSLContext(c_prefix="context"):
    def __new__(type, *args, **kwargs): ...
@end*/
static PyObject *ssl_context_new_impl(PyTypeObject *type, PyObject *args,
                                      PyObject *kwargs) noexcept {
    // The state is looked up through the type, which may be a Python subclass, so the lookup has
    // to work for derived types as well as for the base.
    ssl_state *state = ext::type_state<ssl_state>(type, &ssl_module);
    if (!state) {
        // Whatever the failed lookup raised is dropped so that the caller sees one RuntimeError.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Cannot find internal module state");
        return nullptr;
    }
    PyTypeObject *base = state->context_type;
    // A subclass without its own __init__ inherits the base tp_init, so equal pointers mean nobody
    // would consume the keywords and they are refused. A subclass with an __init__ has a different
    // pointer and skips the check.
    if ((type == base || type->tp_init == base->tp_init) &&
        !_PyArg_NoKeywords("_SSLContext", kwargs))
        return nullptr;
    // Exactly one positional argument is required, which makes the unchecked item access that
    // follows valid.
    if (!_PyArg_CheckPositional("_SSLContext", PyTuple_GET_SIZE(args), 1, 1))
        return nullptr;
    // -1 is both a possible integer and the error marker, so PyErr_Occurred decides. A real -1
    // goes on and is rejected as a protocol version in context_new.
    int proto_version = PyLong_AsInt(PyTuple_GET_ITEM(args, 0));
    if (proto_version == -1 && PyErr_Occurred())
        return nullptr;
    return context_new(type, state, proto_version);
}

// Works in three stages: choose the method, create the SSL_CTX, then allocate the Python object
// and apply defaults. Before the object takes the handle, a failure must free it by hand;
// afterwards, dropping the object is enough. Returns a new reference, or null with an exception
// set.
static PyObject *context_new(PyTypeObject *type, ssl_state *state, int proto_version) noexcept {

    // Stays null for unknown numbers and for protocol versions whose case is compiled out, so both
    // end in the same ValueError below.
    const SSL_METHOD *method = nullptr;
    switch (static_cast<ProtocolVersion>(proto_version)) {
    case ProtocolVersion::TLS:
        // Deprecated choices warn before anything is allocated, so a warning raised as an
        // exception can return without cleanup.
        if (warn_deprecated("ssl.PROTOCOL_TLS is deprecated") < 0)
            return nullptr;
        method = TLS_method();
        break;
#if !defined(OPENSSL_NO_TLS1) && !defined(OPENSSL_NO_TLS1_METHOD)
    // This case exists only if the OpenSSL build still offers the fixed-version method; otherwise
    // the number falls to the default case. The next two versions follow the same pattern.
    case ProtocolVersion::TLS1:
        if (warn_deprecated("ssl.PROTOCOL_TLSv1 is deprecated") < 0)
            return nullptr;
        method = TLSv1_method();
        break;
#endif
#if !defined(OPENSSL_NO_TLS1_1) && !defined(OPENSSL_NO_TLS1_1_METHOD)
    case ProtocolVersion::TLS1_1:
        if (warn_deprecated("ssl.PROTOCOL_TLSv1_1 is deprecated") < 0)
            return nullptr;
        method = TLSv1_1_method();
        break;
#endif
#if !defined(OPENSSL_NO_TLS1_2) && !defined(OPENSSL_NO_TLS1_2_METHOD)
    case ProtocolVersion::TLS1_2:
        if (warn_deprecated("ssl.PROTOCOL_TLSv1_2 is deprecated") < 0)
            return nullptr;
        method = TLSv1_2_method();
        break;
#endif
    // The client and server methods negotiate the version and fix the role, and unlike the cases
    // above they give no deprecation warning.
    case ProtocolVersion::TLS_CLIENT:
        method = TLS_client_method();
        break;
    case ProtocolVersion::TLS_SERVER:
        method = TLS_server_method();
        break;
    default:
        break;
    }
    if (!method) {
        PyErr_Format(PyExc_ValueError, "invalid or unsupported protocol version %i", proto_version);
        return nullptr;
    }

    SSL_CTX *ctx;
    {
        // The scope ends before the result is tested, so the GIL is held again when an exception
        // is raised.
        ext::GilReleased unlocked;
        ctx = SSL_CTX_new(method);
    }
    if (!ctx)
        return ssl_raise(state, __LINE__);

    // tp_alloc on the actual type gives subclasses their own size and zeroes the memory, so
    // reference fields and the ALPN list start out null.
    auto *self = reinterpret_cast<SSLContextObject *>(type->tp_alloc(type, 0));
    if (!self) {
        // The object does not exist yet, so nothing else would free the handle.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // From here the object owns the handle. This must come before apply_verify_mode, which reaches
    // the handle through self.
    self->ctx = ctx;
    // A copy of the host flags is kept in the object for the getter and is pushed into the verify
    // parameters further down. This flag refuses wildcards inside a label, such as
    // "w*.example.com", while "*.example.com" still matches.
    self->hostflags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    self->protocol = proto_version;
    self->state = state;

    int rc;
    // Client contexts start strict, with host name checking and a required certificate. Other
    // protocols start with both off. Either way the pair satisfies the rule that host name
    // checking excludes CERT_NONE.
    if (proto_version == to_int(ProtocolVersion::TLS_CLIENT)) {
        self->check_hostname = 1;
        rc = apply_verify_mode(self, CertRequirements::CERT_REQUIRED);
    } else {
        self->check_hostname = 0;
        rc = apply_verify_mode(self, CertRequirements::CERT_NONE);
    }
    if (rc < 0) {
        // Dropping the last reference runs the deallocator, which frees the handle too; a separate
        // SSL_CTX_free here would free it twice.
        Py_DECREF(self);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, ssl_default_options);
    // Lets the library give back a connection's read and write buffers while they are idle, which
    // saves memory when many connections sit open.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    // A get0 accessor: the parameters belong to the SSL_CTX and must not be freed here.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    // When a chain is built, issuers from the trusted store are tried before those the peer sent,
    // so a peer's outdated intermediate does not hide a valid trusted path.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_TRUSTED_FIRST);
    X509_VERIFY_PARAM_set_hostflags(param, self->hostflags);

    self->post_handshake_auth = 0;
    // Sets the library's value to match the field, so both start out disabled.
    SSL_CTX_set_post_handshake_auth(ctx, self->post_handshake_auth);
    return reinterpret_cast<PyObject *>(self);
}

// Reports the held references to the cycle collector and stops at the first non-zero visitor
// result, as the protocol demands.
static int context_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_refs(reinterpret_cast<SSLContextObject *>(op), visit, arg))
        return rc;
    // Instances of a heap type hold a reference to their type, which must be visited too or cycles
    // through a subclass could not be collected.
    return ext::visit_type(op, visit, arg);
}

// Serves as the tp_clear slot and as the first step of deallocation, so it can run twice on one
// object. The SSL_CTX stays alive here, because a context cleared by the collector may still be
// reached before it is deallocated.
static int context_clear(SSLContextObject *self) noexcept {
    ext::clear_refs(self);
    ssl_context_close_keylog(self);
    return 0;
}

// The references and the key log, then the library handles (dealloc).
static void context_release(SSLContextObject *self) noexcept {
    // Python references go first, while the remaining fields are still intact, because dropping
    // them can run arbitrary Python code.
    context_clear(self);
    // The field is nulled before the free, so nothing can find the dying handle through the
    // object. SSL_CTX_free accepts null.
    SSL_CTX_free(std::exchange(self->ctx, nullptr));
    // Walks the chain from the current list through its retired predecessors. The next pointer is
    // read before the block is freed: for A with retired B, list becomes B while A is freed, then
    // null while B is freed. A context without ALPN skips the loop.
    for (AlpnList *list = std::exchange(self->alpn_protocols, nullptr); list;)
        PyMem_RawFree(std::exchange(list, list->retired));
}

// Setters that convert through the interpreter's converters refuse deletion.
static bool refuse_delete(PyObject *value) noexcept {
    // Python calls a setter with a null value for "del ctx.attr". Returning true means the
    // TypeError is set and the setter must return -1; every setter that uses this calls it before
    // touching the value.
    if (value)
        return false;
    PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
    return true;
}

// Reads the object's own field, since the host name check setting is not stored in the SSL_CTX.
static PyObject *get_check_hostname(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyBool_FromLong(self->check_hostname);
}

// Keeps the rule that host name checking implies certificate verification. Switching it on under
// CERT_NONE raises the mode to CERT_REQUIRED; CERT_OPTIONAL is left as it is. Switching it off
// does not lower the mode again.
static int set_check_hostname(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    // Truth testing can run Python code and fail, in which case the result is negative and nothing
    // has been changed.
    int check_hostname = PyObject_IsTrue(arg);
    if (check_hostname < 0)
        return -1;
    if (check_hostname && SSL_CTX_get_verify_mode(self->ctx) == SSL_VERIFY_NONE) {
        if (apply_verify_mode(self, CertRequirements::CERT_REQUIRED) < 0)
            return -1;
    }
    // Stored last, so a failed mode change leaves the old setting in force.
    self->check_hostname = check_hostname;
    return 0;
}

// Answers from the object's copy, which set_host_flags updates together with the library's
// parameters.
static PyObject *get_host_flags(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyLong_FromUnsignedLong(self->hostflags);
}

static int set_host_flags(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    unsigned long value = PyLong_AsUnsignedLongMask(arg); // no overflow check, as documented
    // The all-ones value is a legal result of masking -1, so the error check also needs
    // PyErr_Occurred.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return -1;
    // Keeps the low 32 bits where unsigned long is wider: 2**32 + 4 becomes 4.
    unsigned int new_flags = static_cast<unsigned int>(value);
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(self->ctx), new_flags);
    self->hostflags = new_flags;
    return 0;
}

// Shared by both version setters; what_max selects the bound. It checks the context's protocol,
// then the requested version, then translates the two symbolic limits, and changes the library
// last, so any earlier failure leaves the bound alone.
static int set_min_max_proto_version(SSLContextObject *self, PyObject *arg,
                                     bool what_max) noexcept {
    if (refuse_delete(arg))
        return -1;
    long v = PyLong_AsLong(arg);
    if (v == -1 && PyErr_Occurred())
        return -1;

    // Contexts made for one fixed version have no range to adjust, so just the negotiating
    // protocols may pass.
    switch (static_cast<ProtocolVersion>(self->protocol)) {
    case ProtocolVersion::TLS:
    case ProtocolVersion::TLS_CLIENT:
    case ProtocolVersion::TLS_SERVER:
        break;
    default:
        PyErr_SetString(PyExc_ValueError, "The context's protocol doesn't support modification "
                                          "of highest and lowest version.");
        return -1;
    }

    // Accepts known versions only, with a warning for the old ones. The warning may itself raise,
    // and then the bound is not changed.
    switch (static_cast<TlsVersion>(v)) {
    case TlsVersion::MINIMUM_SUPPORTED:
    case TlsVersion::MAXIMUM_SUPPORTED:
    case TlsVersion::TLSv1_2:
    case TlsVersion::TLSv1_3:
        break;
    case TlsVersion::SSLv3:
        if (warn_deprecated("ssl.TLSVersion.SSLv3 is deprecated") < 0)
            return -1;
        break;
    case TlsVersion::TLSv1:
        if (warn_deprecated("ssl.TLSVersion.TLSv1 is deprecated") < 0)
            return -1;
        break;
    case TlsVersion::TLSv1_1:
        if (warn_deprecated("ssl.TLSVersion.TLSv1_1 is deprecated") < 0)
            return -1;
        break;
    default:
        PyErr_Format(PyExc_ValueError, "Unsupported TLS/SSL version 0x%x", (unsigned)v);
        return -1;
    }

    // To the library 0 means "no explicit bound", which is the widest setting on either side. For
    // the maximum, MAXIMUM_SUPPORTED therefore becomes 0, while MINIMUM_SUPPORTED must turn into a
    // concrete version. For the minimum the roles are swapped. A concrete version such as 0x304
    // passes through unchanged.
    if (what_max) {
        if (v == to_int(TlsVersion::MINIMUM_SUPPORTED))
            v = to_int(TlsVersion::MINIMUM_AVAILABLE);
        else if (v == to_int(TlsVersion::MAXIMUM_SUPPORTED))
            v = 0;
    } else {
        if (v == to_int(TlsVersion::MINIMUM_SUPPORTED))
            v = 0;
        else if (v == to_int(TlsVersion::MAXIMUM_SUPPORTED))
            v = to_int(TlsVersion::MAXIMUM_AVAILABLE);
    }
    int result = what_max ? SSL_CTX_set_max_proto_version(self->ctx, v)
                          : SSL_CTX_set_min_proto_version(self->ctx, v);
    // The library returns 0 when it cannot honour the version, for example because its build lacks
    // that protocol.
    if (result == 0) {
        PyErr_Format(PyExc_ValueError, "Unsupported protocol version 0x%x", (unsigned)v);
        return -1;
    }
    return 0;
}

// Undoes the translation of the setter: a stored 0 reads back as MINIMUM_SUPPORTED. A minimum that
// was set to MAXIMUM_SUPPORTED reads back as the concrete version it was turned into.
static PyObject *get_minimum_version(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    long v = SSL_CTX_get_min_proto_version(self->ctx);
    if (v == 0)
        v = to_int(TlsVersion::MINIMUM_SUPPORTED);
    return PyLong_FromLong(v);
}

static int set_minimum_version(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return set_min_max_proto_version(self, arg, false);
}

// Mirrors the minimum getter, except that 0 here stands for the unbounded upper end and reads as
// MAXIMUM_SUPPORTED.
static PyObject *get_maximum_version(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    long v = SSL_CTX_get_max_proto_version(self->ctx);
    if (v == 0)
        v = to_int(TlsVersion::MAXIMUM_SUPPORTED);
    return PyLong_FromLong(v);
}

static int set_maximum_version(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return set_min_max_proto_version(self, arg, true);
}

static PyObject *get_num_tickets(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyLong_FromSize_t(SSL_CTX_get_num_tickets(self->ctx));
}

// Tickets are issued by servers, so only a PROTOCOL_TLS_SERVER context accepts the setting; the
// general PROTOCOL_TLS is refused too. Zero is valid and turns the TLS 1.3 tickets off.
static int set_num_tickets(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    long num = PyLong_AsLong(arg);
    if (num == -1 && PyErr_Occurred())
        return -1;
    // Must precede the cast to size_t, which would turn -1 into an enormous count.
    if (num < 0) {
        PyErr_SetString(PyExc_ValueError, "value must be non-negative");
        return -1;
    }
    if (self->protocol != to_int(ProtocolVersion::TLS_SERVER)) {
        PyErr_SetString(PyExc_ValueError, "SSLContext is not a server context.");
        return -1;
    }
    if (SSL_CTX_set_num_tickets(self->ctx, static_cast<size_t>(num)) != 1) {
        PyErr_SetString(PyExc_ValueError, "failed to set num tickets.");
        return -1;
    }
    return 0;
}

static PyObject *get_options(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    uint64_t options = SSL_CTX_get_options(self->ctx);
    return PyLong_FromUnsignedLongLong(options);
}

// Makes the library's option set equal to the given integer. OpenSSL has separate calls to add and
// to remove bits, so the assignment is split into the bits to clear and the bits to set.
static int set_options(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    // Checked explicitly so that other types get a message naming the type received.
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "must be int, not %T", arg);
        return -1;
    }
    unsigned long long new_opts = PyLong_AsUnsignedLongLong(arg);
    if (new_opts == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return -1;
    constexpr uint64_t deprecated = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                    SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
    uint64_t opts = SSL_CTX_get_options(self->ctx);
    // With current options 0b0110 and requested 0b0011, clear is 0b0100 and set is 0b0001; the
    // shared bit 0b0010 is left alone.
    uint64_t clear = opts & ~static_cast<uint64_t>(new_opts);
    uint64_t set = ~opts & static_cast<uint64_t>(new_opts);
    // Warns just for version-disabling bits that are being newly switched on. Writing back a value
    // that already holds them, as in "ctx.options |= other", stays quiet. The check comes before
    // both library calls, so a raised warning changes no options.
    if ((set & deprecated) &&
        warn_deprecated("ssl.OP_NO_SSL*/ssl.OP_NO_TLS* options are deprecated") < 0)
        return -1;
    if (clear)
        SSL_CTX_clear_options(self->ctx, clear);
    if (set)
        SSL_CTX_set_options(self->ctx, set);
    return 0;
}

static PyObject *get_post_handshake_auth(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyBool_FromLong(self->post_handshake_auth);
}

// Stores the flag in the object and does not touch the SSL_CTX. Deleting the attribute raises
// AttributeError here, whereas the setters that use refuse_delete raise TypeError.
static int set_post_handshake_auth(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (!arg) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    int pha = PyObject_IsTrue(arg);
    if (pha < 0)
        return -1;
    self->post_handshake_auth = pha;
    return 0;
}

// The number given at construction. The attribute has no setter, so checks that depend on the
// protocol keep their meaning for the life of the context.
static PyObject *get_protocol(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyLong_FromLong(self->protocol);
}

// Reads the library's verify parameters directly, so it also shows flags set by the constructor,
// such as the trusted-first one.
static PyObject *get_verify_flags(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(self->ctx);
    return PyLong_FromUnsignedLong(X509_VERIFY_PARAM_get_flags(param));
}

// Same split as in set_options: bits present but not requested are cleared, bits requested but
// absent are set, and unchanged bits cause no library call. Values wider than unsigned long are
// masked instead of raising an overflow error.
static int set_verify_flags(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "must be int, not %T", arg);
        return -1;
    }
    unsigned long new_flags = PyLong_AsUnsignedLongMask(arg);
    if (new_flags == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return -1;
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(self->ctx);
    unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
    unsigned long clear = flags & ~new_flags;
    unsigned long set = ~flags & new_flags;
    if (clear && !X509_VERIFY_PARAM_clear_flags(param, clear)) {
        ssl_raise(self->state, __LINE__);
        return -1;
    }
    if (set && !X509_VERIFY_PARAM_set_flags(param, set)) {
        ssl_raise(self->state, __LINE__);
        return -1;
    }
    return 0;
}

// Inverse of apply_verify_mode. Comparing both bits together is what separates CERT_OPTIONAL from
// CERT_REQUIRED, since the peer bit is present in both.
static PyObject *get_verify_mode(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    // Only the two low bits: the post-handshake and verify-once bits do not count here.
    switch (SSL_CTX_get_verify_mode(self->ctx) &
            (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT)) {
    case SSL_VERIFY_NONE:
        return PyLong_FromLong(to_int(CertRequirements::CERT_NONE));
    case SSL_VERIFY_PEER:
        return PyLong_FromLong(to_int(CertRequirements::CERT_OPTIONAL));
    case SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT:
        return PyLong_FromLong(to_int(CertRequirements::CERT_REQUIRED));
    }
    // Reached when the fail-if-no-certificate bit is set without the peer bit, a combination that
    // apply_verify_mode does not produce.
    PyErr_SetString(self->state->ssl_error, "invalid return value from SSL_CTX_get_verify_mode");
    return nullptr;
}

// The other half of the rule kept by set_check_hostname. To reach CERT_NONE a caller has to switch
// check_hostname off first, then change the mode.
static int set_verify_mode(PyObject *op, PyObject *arg, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    if (refuse_delete(arg))
        return -1;
    int n = PyLong_AsInt(arg);
    if (n == -1 && PyErr_Occurred())
        return -1;
    // Only CERT_NONE conflicts with host name checking. Unknown numbers pass this test and are
    // rejected by apply_verify_mode.
    if (n == to_int(CertRequirements::CERT_NONE) && self->check_hostname) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot set verify_mode to CERT_NONE when check_hostname is enabled.");
        return -1;
    }
    return apply_verify_mode(self, static_cast<CertRequirements>(n));
}

// The level comes from the library; the attribute table gives it no setter.
static PyObject *get_security_level(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return PyLong_FromLong(SSL_CTX_get_security_level(self->ctx));
}

// Turns a nullable field into a return value: a new reference to the object, or to None when the
// field is unset.
static PyObject *get_optional(PyObject *field) noexcept {
    return Py_NewRef(field ? field : Py_None);
}

static PyObject *get_keylog_filename(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return get_optional(self->keylog_filename);
}

static PyObject *get_msg_callback(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return get_optional(self->msg_cb);
}

// Returns the callable as stored on the context, or None when no callback is set.
static PyObject *get_sni_callback(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<SSLContextObject *>(op);
    return get_optional(self->set_sni_cb);
}

/*@signet
class _SSLContext:
    def _set_alpn_protocols(self: SSLContextObject, protos: Py_buffer, /): ...
@end*/
static PyObject *ssl_context__set_alpn_protocols_impl(SSLContextObject *self,
                                                      Py_buffer *protos) noexcept {
    // The library takes an unsigned int length: refuse what it could not take whole.
    if (static_cast<size_t>(protos->len) > UINT_MAX) {
        PyErr_Format(PyExc_OverflowError, "protocols longer than %u bytes", UINT_MAX);
        return nullptr;
    }
    // Header and protocol bytes share one block, so a list and its length are reached through one
    // pointer. The raw allocator is used, and context_release must free with its counterpart.
    auto *list = static_cast<AlpnList *>(
        PyMem_RawMalloc(sizeof(AlpnList) + static_cast<size_t>(protos->len)));
    if (!list)
        return PyErr_NoMemory();
    list->len = static_cast<unsigned int>(protos->len);
    // Copied because the caller's buffer is valid only for the duration of this call, while the
    // list is read in later handshakes.
    std::memcpy(list->data, protos->buf, list->len);
    // Publish the new list; the old one stays on the chain for selections still reading it.
    list->retired = self->alpn_protocols;
    // The release store makes the length, bytes and retired link visible before the pointer
    // itself, so a thread that loads the pointer with acquire semantics cannot see a half-filled
    // list.
    __atomic_store_n(&self->alpn_protocols, list, __ATOMIC_RELEASE);
    // Unlike most OpenSSL calls this one returns 0 on success, so a non-zero result is the
    // failure. It sets the protocols a client offers.
    if (SSL_CTX_set_alpn_protos(self->ctx, list->data, list->len))
        return PyErr_NoMemory();
    // The server side chooses through this callback, which receives the context object as its
    // argument. Both roles are configured because a general context may be used for either.
    SSL_CTX_set_alpn_select_cb(self->ctx, ssl_alpn_select_cb, self);
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def set_psk_client_callback(self: SSLContextObject, callback: object): ...
@end*/
static PyObject *ssl_context_set_psk_client_callback_impl(SSLContextObject *self,
                                                          PyObject *callback) noexcept {
    // Only a pure server context is refused; the general protocol can still open client
    // connections.
    if (self->protocol == to_int(ProtocolVersion::TLS_SERVER))
        return ssl_raise(self->state, __LINE__,
                         "Cannot add PSK client callback to a "
                         "PROTOCOL_TLS_SERVER context");
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "callback must be callable");
        return nullptr;
    }
    bool clear = callback == Py_None;
    // The new reference is in the field before the old one is dropped, so code run by the old
    // callable's destruction sees a consistent field. None is stored as null.
    Py_XSETREF(self->psk_client_callback, clear ? nullptr : Py_NewRef(callback));
    // The library receives a fixed C function and not the Python callable. Passing null on None
    // switches PSK off instead of leaving a hook with nothing to call.
    SSL_CTX_set_psk_client_callback(self->ctx, clear ? nullptr : ssl_psk_client_cb);
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def set_psk_server_callback(self: SSLContextObject, callback: object,
                                identity_hint: str(accept={str, NoneType}) = None): ...
@end*/
static PyObject *ssl_context_set_psk_server_callback_impl(SSLContextObject *self,
                                                          PyObject *callback,
                                                          const char *identity_hint) noexcept {
    // The mirror of the client check: a pure client context is refused, a general one is accepted.
    if (self->protocol == to_int(ProtocolVersion::TLS_CLIENT))
        return ssl_raise(self->state, __LINE__,
                         "Cannot add PSK server callback to a "
                         "PROTOCOL_TLS_CLIENT context");
    bool clear = callback == Py_None;
    if (clear) {
        // Disabling the callback also removes the hint, even if the caller passed one along with
        // None.
        identity_hint = nullptr;
    } else if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "callback must be callable");
        return nullptr;
    }
    // Done before the callback is replaced, so a rejected hint leaves the previous callback in
    // place. A null hint clears an earlier one.
    if (SSL_CTX_use_psk_identity_hint(self->ctx, identity_hint) != 1) {
        PyErr_SetString(PyExc_ValueError, "failed to set identity hint");
        return nullptr;
    }
    Py_XSETREF(self->psk_server_callback, clear ? nullptr : Py_NewRef(callback));
    SSL_CTX_set_psk_server_callback(self->ctx, clear ? nullptr : ssl_psk_server_cb);
    Py_RETURN_NONE;
}

// ---- certificate, key and CA loading --------------------------------------------------------

// State of one load_cert_chain call, handed to the library as the password callback's data.
struct PasswordInfo {
    PyThreadState *thread_state; // saved for the library call that is running
    PyObject *callable;          // borrowed from the caller's argument, or null
    char *password;              // owned PyMem block, or null
    // Length of password in bytes. The block has no terminator, so this is the one record of where
    // it ends.
    int size;
    int error; // set once the callback has failed
};

// Copies a str, bytes or bytearray password into pw_info as raw bytes. Returns 1 on success and 0
// with an exception set, the reverse of the 0/-1 convention used by the setters. The caller
// supplies the text for a wrong type, as the value may come from an argument or from a callback.
static int pwinfo_set(PasswordInfo *pw_info, PyObject *password,
                      const char *bad_type_error) noexcept {
    ext::Ref password_bytes;
    if (PyUnicode_Check(password)) {
        // Lengths are counted after UTF-8 encoding: a single "é" takes two bytes.
        password_bytes = ext::Ref::steal(PyUnicode_AsUTF8String(password));
        if (!password_bytes)
            return 0;
    } else if (PyBytes_Check(password)) {
        password_bytes = ext::Ref::borrow(password);
    } else if (PyByteArray_Check(password)) {
        password_bytes = ext::Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(password),
                                                                   PyByteArray_GET_SIZE(password)));
        if (!password_bytes)
            return 0;
    } else {
        PyErr_SetString(PyExc_TypeError, bad_type_error);
        return 0;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(password_bytes.get());
    // The size field and the library's callback interface use int, so a longer value could not be
    // represented.
    if (size > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "password cannot be longer than %d bytes", INT_MAX);
        return 0;
    }
    // A callable may be asked more than once during one load, so the previous answer is freed
    // first. Pointer and size are reset together, which leaves a consistent empty state if the
    // allocation fails.
    PyMem_Free(std::exchange(pw_info->password, nullptr));
    pw_info->size = 0;
    // An empty password still asks for one byte, so null keeps meaning failure.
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
extern "C" int password_cb(char *buf, int size, int, void *userdata) noexcept {
    auto *pw_info = static_cast<PasswordInfo *>(userdata);
    ext::GilRestored gil(pw_info->thread_state);
    // An earlier call has failed and its exception is still pending. Python code must not run on
    // top of it, so the library is told to give up at once.
    if (pw_info->error)
        return -1;
    // With a plain password, callable is null and the copy made beforehand is used. With a
    // callable, each request asks it again.
    if (pw_info->callable) {
        ext::Ref fn_ret = ext::Ref::steal(PyObject_CallNoArgs(pw_info->callable));
        if (!fn_ret ||
            !pwinfo_set(pw_info, fn_ret.get(), "password callback must return a string")) {
            pw_info->error = 1;
            return -1;
        }
    }
    // The limit is the size of the buffer the library offers for this call. If that is 1024 bytes,
    // a 1025-byte password is refused instead of being cut short.
    if (pw_info->size > size) {
        PyErr_Format(PyExc_ValueError, "password cannot be longer than %d bytes", size);
        pw_info->error = 1;
        return -1;
    }
    // The library takes the length from the return value, so no terminator is written.
    std::memcpy(buf, pw_info->password, pw_info->size);
    return pw_info->size;
}

// A path argument as bytes (str, bytes or path-like); a TypeError gets the caller's text.
static bool convert_path(PyObject *arg, ext::Ref &out, const char *type_error) noexcept {
    // The converter stores a new reference here on success, and `out` then takes it over. The
    // bytes held by `out` have to outlive every use of the char pointer taken from them.
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(arg, &converted)) {
        // Only the wrong-type error is reworded. Others, such as the ValueError for a path with an
        // embedded null, pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_SetString(PyExc_TypeError, type_error);
        }
        return false;
    }
    out = ext::Ref::steal(converted);
    return true;
}

// Reports a failed file load: a password callback's exception, else errno, else the queue.
static PyObject *load_failed(SSLContextObject *self, const PasswordInfo *pw_info, int err,
                             int lineno) noexcept {
    // The callback's exception is already pending and explains the failure best, so it is kept and
    // just the library's queue is emptied. Callers without a password callback pass null for
    // pw_info.
    if (pw_info && pw_info->error) {
        ERR_clear_error();
        return nullptr;
    }
    // A missing file leaves errno at 2 and becomes an OS error. The library queued its own entry
    // for the same failure, which is cleared so that it cannot be blamed on a later call.
    if (err != 0) {
        ERR_clear_error();
        return ext::raise_os_error(err);
    }
    return ssl_raise(self->state, lineno);
}

/*@signet
class _SSLContext:
    def load_cert_chain(self: SSLContextObject, certfile: object, keyfile: object = None,
                        password: object = None): ...
@end*/
static PyObject *ssl_context_load_cert_chain_impl(SSLContextObject *self, PyObject *certfile,
                                                  PyObject *keyfile, PyObject *password) noexcept {
    // Read before anything is changed, so that Restore can put back exactly what was there.
    pem_password_cb *orig_passwd_cb = SSL_CTX_get_default_passwd_cb(self->ctx);
    void *orig_passwd_userdata = SSL_CTX_get_default_passwd_cb_userdata(self->ctx);
    PasswordInfo pw_info = {nullptr, nullptr, nullptr, 0, 0};
    // The context's own callback comes back and the password goes on every exit.
    struct Restore {
        SSLContextObject *self;
        pem_password_cb *cb;
        void *userdata;
        PasswordInfo *info;
        ~Restore() {
            SSL_CTX_set_default_passwd_cb(self->ctx, cb);
            SSL_CTX_set_default_passwd_cb_userdata(self->ctx, userdata);
            PyMem_Free(info->password);
        }
    };
    // Clears leftovers from earlier calls, since load_failed decides by errno and the error queue.
    errno = 0;
    ERR_clear_error();
    if (keyfile == Py_None)
        keyfile = nullptr;
    ext::Ref certfile_bytes, keyfile_bytes;
    // Paths are converted before the guard exists; at this point the context is unchanged and no
    // password has been copied, so a plain return suffices.
    if (!convert_path(certfile, certfile_bytes, "certfile should be a valid filesystem path"))
        return nullptr;
    if (keyfile &&
        !convert_path(keyfile, keyfile_bytes, "keyfile should be a valid filesystem path"))
        return nullptr;
    // Must be created before the password is copied and the callback installed. From here each
    // return puts the callback back, so the SSL_CTX does not keep a pointer to pw_info, which
    // lives on this stack frame.
    Restore restore{self, orig_passwd_cb, orig_passwd_userdata, &pw_info};
    if (password != Py_None) {
        // A callable is only remembered and runs when the library asks for a password. Any other
        // object is converted at once, so a wrong type fails before a file is opened.
        if (PyCallable_Check(password)) {
            pw_info.callable = password;
        } else if (!pwinfo_set(&pw_info, password, "password should be a string or callable")) {
            return nullptr;
        }
        // Without a password argument this is skipped, and the context's existing callback stays
        // in charge of encrypted keys.
        SSL_CTX_set_default_passwd_cb(self->ctx, password_cb);
        SSL_CTX_set_default_passwd_cb_userdata(self->ctx, &pw_info);
    }
    const char *cert_path = PyBytes_AS_STRING(certfile_bytes.get());
    // With no separate key file, the private key is expected in the certificate file, so one
    // combined PEM file is enough.
    const char *key_path = keyfile_bytes ? PyBytes_AS_STRING(keyfile_bytes.get()) : cert_path;
    int r, err;
    {
        ext::GilReleased unlocked;
        // password_cb takes the GIL back through this saved state, so it must be stored before the
        // library call and refreshed for each new release of the GIL.
        pw_info.thread_state = unlocked.thread_state();
        r = SSL_CTX_use_certificate_chain_file(self->ctx, cert_path);
        // Saved before the scope ends, because taking the GIL back may itself alter errno.
        err = errno;
    }
    if (r != 1)
        return load_failed(self, &pw_info, err, __LINE__);
    {
        ext::GilReleased unlocked;
        pw_info.thread_state = unlocked.thread_state();
        // The certificate is loaded before the key, and the check that follows compares the two.
        r = SSL_CTX_use_PrivateKey_file(self->ctx, key_path, SSL_FILETYPE_PEM);
        err = errno;
    }
    if (r != 1)
        return load_failed(self, &pw_info, err, __LINE__);
    {
        // No password is needed here, so the saved thread state is not updated.
        ext::GilReleased unlocked;
        r = SSL_CTX_check_private_key(self->ctx);
    }
    if (r != 1)
        return ssl_raise(self->state, __LINE__);
    Py_RETURN_NONE;
}

// Adds the certificates found in a memory block to the context's store, reading either
// concatenated DER or PEM. Returns 0 if at least one was loaded and the data ended cleanly, else
// -1 with an exception. Certificates added before an error stay in the store.
static int add_ca_certs(SSLContextObject *self, const void *data, Py_ssize_t len,
                        int filetype) noexcept {
    ssl_state *state = self->state;
    if (len <= 0) {
        PyErr_SetString(PyExc_ValueError, "Empty certificate data");
        return -1;
    }
    // The library's memory BIO takes an int length: refuse what it could not take whole.
    if (len > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "Certificate data is too long.");
        return -1;
    }
    // The BIO reads straight from the caller's memory without copying, so data must stay valid
    // until this function returns.
    BIO *biobuf = BIO_new_mem_buf(data, static_cast<int>(len));
    if (!biobuf) {
        ssl_raise(state, __LINE__, "Can't allocate buffer");
        return -1;
    }
    struct BioFree {
        BIO *b;
        ~BioFree() { BIO_free(b); }
    } guard{biobuf};
    // Borrowed from the context; only the certificates read below are freed here.
    X509_STORE *store = SSL_CTX_get_cert_store(self->ctx);
    int loaded = 0;
    bool at_end = false;
    for (;;) {
        X509 *cert;
        // DER has no end marker, so the end is detected by asking the BIO before each read. PEM
        // instead runs until a read fails, and the error code tells the end from real damage.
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
        if (!cert)
            break;
        // The store takes its own reference, so ours is dropped right away whether or not the call
        // succeeded.
        int r = X509_STORE_add_cert(store, cert);
        X509_free(cert);
        // Some library versions report a certificate that is already present as an error. Clearing
        // it keeps the final error check from mistaking it for a parse failure.
        if (!r) {
            unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_X509 &&
                ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error(); // a duplicate counts as added
            } else {
                break;
            }
        }
        loaded++;
    }
    unsigned long err = ERR_peek_last_error();
    // Tested before the end-of-data check, because PEM text without any certificate ends in the
    // same "no start line" error as a complete list does.
    if (loaded == 0) {
        const char *msg = filetype == SSL_FILETYPE_PEM
                              ? "no start line: cadata does not contain a certificate"
                              : "not enough data: cadata does not contain a certificate";
        ssl_raise(state, __LINE__, msg);
        return -1;
    }
    // Two PEM certificates give two loads and then a third read failing with "no start line",
    // which is success. Two DER certificates followed by stray bytes do not reach at_end, so the
    // parse error left in the queue is raised instead.
    if ((filetype == SSL_FILETYPE_ASN1 && at_end) ||
        (filetype == SSL_FILETYPE_PEM && ERR_GET_LIB(err) == ERR_LIB_PEM &&
         ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        ERR_clear_error(); // the normal end of the data
        return 0;
    }
    if (err != 0) {
        ssl_raise(state, __LINE__);
        return -1;
    }
    return 0;
}

/*@signet
class _SSLContext:
    def load_verify_locations(self: SSLContextObject, cafile: object = None, capath: object = None,
                              cadata: object = None): ...
@end*/
static PyObject *ssl_context_load_verify_locations_impl(SSLContextObject *self, PyObject *cafile,
                                                        PyObject *capath,
                                                        PyObject *cadata) noexcept {
    errno = 0;
    if (cafile == Py_None)
        cafile = nullptr;
    if (capath == Py_None)
        capath = nullptr;
    if (cadata == Py_None)
        cadata = nullptr;
    // Runs after None has been mapped to null, so passing None explicitly counts as omitting the
    // argument.
    if (!cafile && !capath && !cadata) {
        PyErr_SetString(PyExc_TypeError, "cafile, capath and cadata cannot be all omitted");
        return nullptr;
    }
    // Both paths are converted before anything is loaded, so a bad path type leaves the store
    // unchanged.
    ext::Ref cafile_bytes, capath_bytes;
    if (cafile && !convert_path(cafile, cafile_bytes, "cafile should be a valid filesystem path"))
        return nullptr;
    if (capath && !convert_path(capath, capath_bytes, "capath should be a valid filesystem path"))
        return nullptr;
    if (cadata) {
        // The type of cadata decides the format: a str is read as PEM, a bytes-like object as DER.
        // PEM text passed as bytes is therefore parsed as DER. An empty str is refused by
        // add_ca_certs as empty data.
        if (PyUnicode_Check(cadata)) {
            ext::Ref ascii = ext::Ref::steal(PyUnicode_AsASCIIString(cadata));
            if (!ascii) {
                // Only the encoding error is reworded; a memory error, for instance, is passed on
                // as it is.
                if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                    PyErr_SetString(PyExc_TypeError, "cadata should be an ASCII string or a "
                                                     "bytes-like object");
                }
                return nullptr;
            }
            if (add_ca_certs(self, PyBytes_AS_STRING(ascii.get()), PyBytes_GET_SIZE(ascii.get()),
                             SSL_FILETYPE_PEM) < 0)
                return nullptr;
        } else {
            if (!PyObject_CheckBuffer(cadata)) {
                PyErr_SetString(PyExc_TypeError,
                                "cadata should be an ASCII string or a bytes-like object");
                return nullptr;
            }
            // The view keeps the exporter's memory pinned while the BIO reads from it, and is
            // released at the end of this block.
            ext::BufferView view(cadata, PyBUF_SIMPLE);
            if (!view)
                return nullptr;
            if (view.view().ndim > 1) {
                PyErr_SetString(PyExc_TypeError,
                                "cadata should be a contiguous buffer with a single dimension");
                return nullptr;
            }
            if (add_ca_certs(self, view.data(), view.size(), SSL_FILETYPE_ASN1) < 0)
                return nullptr;
        }
    }
    // Skipped when only cadata was given. The library accepts null for whichever of the two paths
    // is missing.
    if (cafile || capath) {
        const char *cafile_buf = cafile_bytes ? PyBytes_AS_STRING(cafile_bytes.get()) : nullptr;
        const char *capath_buf = capath_bytes ? PyBytes_AS_STRING(capath_bytes.get()) : nullptr;
        int r, err;
        {
            ext::GilReleased unlocked;
            r = SSL_CTX_load_verify_locations(self->ctx, cafile_buf, capath_buf);
            err = errno;
        }
        // No password callback is involved, so the error is chosen between errno and the library's
        // queue.
        if (r != 1)
            return load_failed(self, nullptr, err, __LINE__);
    }
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def load_dh_params(self: SSLContextObject, path: object, /): ...
@end*/
static PyObject *ssl_context_load_dh_params_impl(SSLContextObject *self, PyObject *path) noexcept {
    // Opened with the GIL held, because resolving a path object can run Python code. Failure
    // already carries an exception.
    FILE *f = _Py_fopen_obj(path, "rb");
    if (!f)
        return nullptr;
    DH *dh;
    int err;
    {
        ext::GilReleased unlocked;
        // Reset next to the read, so that a non-zero value afterwards belongs to it. A file that
        // opens but holds no DH parameters can leave errno at 0, and then the library's error is
        // raised.
        errno = 0;
        dh = PEM_read_DHparams(f, nullptr, nullptr, nullptr);
        // Taken before fclose, which may change errno.
        err = errno;
        std::fclose(f);
    }
    if (!dh) {
        if (err != 0) {
            ERR_clear_error();
            return ext::raise_os_error(err, path);
        }
        return ssl_raise(self->state, __LINE__);
    }
    int r = SSL_CTX_set_tmp_dh(self->ctx, dh);
    // The context keeps its own copy of the parameters, so ours is freed on success and on failure
    // alike.
    DH_free(dh);
    if (!r)
        return ssl_raise(self->state, __LINE__);
    Py_RETURN_NONE;
}

/*@signet
class _SSLContext:
    def set_default_verify_paths(self: SSLContextObject): ...
@end*/
static PyObject *ssl_context_set_default_verify_paths_impl(SSLContextObject *self) noexcept {
    int r;
    {
        ext::GilReleased unlocked;
        // Registers the locations compiled into the library or named by its environment variables.
        // It can succeed although those locations hold no certificates.
        r = SSL_CTX_set_default_verify_paths(self->ctx);
    }
    if (!r)
        return ssl_raise(self->state, __LINE__);
    Py_RETURN_NONE;
}

// A snapshot of the store's objects, taken under the store's lock; null on failure.  The
// snapshot is walked with the lock released, so Python code never runs with it held.
static X509_OBJECT *x509_object_dup(const X509_OBJECT *obj) noexcept {
    X509_OBJECT *copy = X509_OBJECT_new();
    if (!copy)
        return nullptr;
    // The set1 calls add a reference instead of copying the certificate or CRL, so a snapshot
    // stays cheap and its entries survive removal from the store.
    int ok = 0;
    switch (X509_OBJECT_get_type(obj)) {
    case X509_LU_X509:
        ok = X509_OBJECT_set1_X509(copy, X509_OBJECT_get0_X509(obj));
        break;
    case X509_LU_CRL:
        ok = X509_OBJECT_set1_X509_CRL(copy, X509_OBJECT_get0_X509_CRL(obj));
        break;
    default:
        // An empty object takes the place of the entry. Its type matches neither case in the
        // callers, so it is passed over, whereas null would make the whole copy fail.
        ok = 1; // nothing else is counted or listed
    }
    if (!ok) {
        X509_OBJECT_free(copy);
        return nullptr;
    }
    return copy;
}

// Returns a stack owned by the caller, including its objects, or null. From OpenSSL 3.3 the
// library does the locked copy itself; older versions take the lock here and copy by hand.
static STACK_OF(X509_OBJECT) * store_snapshot(X509_STORE *store) noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    return X509_STORE_get1_objects(store);
#else
    if (!X509_STORE_lock(store))
        return nullptr;
    // If one duplicate fails, the deep copy frees those already made with the last argument and
    // returns null, so there is nothing to clean up before unlocking.
    STACK_OF(X509_OBJECT) *copy =
        sk_X509_OBJECT_deep_copy(X509_STORE_get0_objects(store), x509_object_dup, X509_OBJECT_free);
    X509_STORE_unlock(store);
    return copy;
#endif
}

namespace {
// Owns a snapshot and frees the stack with every object in it on any return path, including one
// that leaves in the middle of the loop.
struct Snapshot {
    STACK_OF(X509_OBJECT) * objs;
    ~Snapshot() {
        if (objs)
            sk_X509_OBJECT_pop_free(objs, X509_OBJECT_free);
    }
};
} // namespace

/*@signet
class _SSLContext:
    def cert_store_stats(self: SSLContextObject):
        """Returns quantities of loaded X.509 certificates.

X.509 certificates with a CA extension and certificate revocation lists
inside the context's cert store.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once."""
@end*/
static PyObject *ssl_context_cert_store_stats_impl(SSLContextObject *self) noexcept {
    Snapshot snap{store_snapshot(SSL_CTX_get_cert_store(self->ctx))};
    if (!snap.objs) {
        PyErr_SetString(PyExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    // CA certificates are counted in both x509 and ca. Three certificates, two of them CAs, and
    // one CRL give x509 3, x509_ca 2 and crl 1.
    int x509 = 0, crl = 0, ca = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(snap.objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(snap.objs, i);
        switch (X509_OBJECT_get_type(obj)) {
        case X509_LU_X509:
            x509++;
            if (X509_check_ca(X509_OBJECT_get0_X509(obj)))
                ca++;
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
    def get_ca_certs(self: SSLContextObject, binary_form: bool = False):
        """Returns a list of dicts with information of loaded CA certs.

If the optional argument is True, returns a DER-encoded copy of the CA
certificate.

NOTE: Certificates in a capath directory aren't loaded unless they have
been used at least once."""
@end*/
static PyObject *ssl_context_get_ca_certs_impl(SSLContextObject *self, int binary_form) noexcept {
    Snapshot snap{store_snapshot(SSL_CTX_get_cert_store(self->ctx))};
    if (!snap.objs) {
        PyErr_SetString(PyExc_MemoryError, "failed to query cert store");
        return nullptr;
    }
    ext::Ref rlist = ext::Ref::steal(PyList_New(0));
    if (!rlist)
        return nullptr;
    for (int i = 0; i < sk_X509_OBJECT_num(snap.objs); i++) {
        X509_OBJECT *obj = sk_X509_OBJECT_value(snap.objs, i);
        // CRLs and placeholder entries are passed over before the certificate accessor is used.
        // Certificates without CA status are dropped next, so the list can be shorter than the
        // x509 count from cert_store_stats.
        if (X509_OBJECT_get_type(obj) != X509_LU_X509)
            continue;
        X509 *cert = X509_OBJECT_get0_X509(obj);
        if (!X509_check_ca(cert))
            continue;
        // Decoding creates Python objects and may run Python code, which is why the loop walks the
        // snapshot and not the live store.
        ext::Ref ci = ext::Ref::steal(binary_form ? ssl_certificate_der(self->state, cert)
                                                  : ssl_decode_certificate(self->state, cert));
        if (!ci || PyList_Append(rlist.get(), ci.get()) < 0)
            return nullptr;
    }
    return rlist.release();
}

// ---- wrapping sockets and memory BIOs into connections ---------------------------------------

// The standard bad-argument TypeError of the generated parsers, for checks against types that
// only the module state knows.
static PyObject *bad_argument(const char *fname, const char *displayname, const char *expected,
                              PyObject *arg) noexcept {
    // The precision limits bound the message length. None is spelled out as "None" instead of its
    // type name "NoneType".
    PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, displayname,
                 expected, arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
    return nullptr;
}

// The socket a connection uses: null in memory-buffer mode, Py_None once the weakly held
// The server name as bytes for the connection: a str encoded to ASCII, bytes or bytearray as
// they are.  `keep` holds the memory; false with an exception set.
static bool hostname_bytes(PyObject *arg, ext::Ref &keep, const char *&name,
                           Py_ssize_t &len) noexcept {
    // Non-ASCII names fail here with the codec's error, so internationalised names must arrive
    // already encoded.
    if (PyUnicode_Check(arg)) {
        keep = ext::Ref::steal(PyUnicode_AsEncodedString(arg, "ascii", nullptr));
        if (!keep)
            return false;
    } else if (PyBytes_Check(arg)) {
        keep = ext::Ref::borrow(arg);
    } else if (PyByteArray_Check(arg)) {
        // A bytearray is copied, since its contents could change or move while the name is in use.
        keep = ext::Ref::steal(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(arg), PyByteArray_GET_SIZE(arg)));
        if (!keep)
            return false;
    } else {
        PyErr_Format(PyExc_TypeError, "server_hostname must be str, bytes or bytearray, not %T",
                     arg);
        return false;
    }
    // Both outputs point into `keep`, so the caller has to hold that reference until the
    // connection has been created.
    name = PyBytes_AS_STRING(keep.get());
    len = PyBytes_GET_SIZE(keep.get());
    // The library handles the name as a C string. "a\0b" has length 3 but strlen 1, and without
    // this test only "a" would be used.
    if (static_cast<size_t>(len) != std::strlen(name)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    return true;
}

/*@signet
class _SSLContext:
    def _wrap_socket(self: SSLContextObject, sock: object, server_side: bool,
                     server_hostname: object = None, *, owner: object = None,
                     session: object = None): ...
@end*/
static PyObject *ssl_context__wrap_socket_impl(SSLContextObject *self, PyObject *sock,
                                               int server_side, PyObject *server_hostname,
                                               PyObject *owner, PyObject *session) noexcept {
    // The socket type is known only through the module state, so the generated parser takes a
    // plain object and the check happens here. It must come before the cast to SocketObject.
    if (!PyObject_TypeCheck(sock, self->state->sock_type))
        return bad_argument("_wrap_socket", "argument 'sock'", self->state->sock_type->tp_name,
                            sock);
    ext::Ref keep;
    const char *name = nullptr;
    Py_ssize_t len = 0;
    // With None the name stays null and the length 0, which tells ssl_new_connection that no
    // server name was given.
    if (server_hostname != Py_None && !hostname_bytes(server_hostname, keep, name, len))
        return nullptr;
    // The two trailing nulls are the memory BIOs; _wrap_bio passes a null socket and fills them
    // instead. Owner and session are handed on unchecked.
    return ssl_new_connection(self, reinterpret_cast<SocketObject *>(sock),
                              static_cast<ServerOrClient>(server_side), name, len, owner, session,
                              nullptr, nullptr);
}

/*@signet
class _SSLContext:
    def _wrap_bio(self: SSLContextObject, incoming: object, outgoing: object, server_side: bool,
                  server_hostname: object = None, *, owner: object = None,
                  session: object = None): ...
@end*/
static PyObject *ssl_context__wrap_bio_impl(SSLContextObject *self, PyObject *incoming,
                                            PyObject *outgoing, int server_side,
                                            PyObject *server_hostname, PyObject *owner,
                                            PyObject *session) noexcept {
    PyTypeObject *bio_type = self->state->memorybio_type;
    // Both BIOs are checked before either is cast, and each error names the argument at fault.
    if (!PyObject_TypeCheck(incoming, bio_type))
        return bad_argument("_wrap_bio", "argument 'incoming'", "_ssl.MemoryBIO", incoming);
    if (!PyObject_TypeCheck(outgoing, bio_type))
        return bad_argument("_wrap_bio", "argument 'outgoing'", "_ssl.MemoryBIO", outgoing);
    ext::Ref keep;
    const char *name = nullptr;
    Py_ssize_t len = 0;
    if (server_hostname != Py_None && !hostname_bytes(server_hostname, keep, name, len))
        return nullptr;
    return ssl_new_connection(self, nullptr, static_cast<ServerOrClient>(server_side), name, len,
                              owner, session, reinterpret_cast<MemoryBIOObject *>(incoming),
                              reinterpret_cast<MemoryBIOObject *>(outgoing));
}

// ---- cipher lists, session statistics, curves -----------------------------------------------

/*@signet
class _SSLContext:
    def set_ciphers(self: SSLContextObject, cipherlist: str, /): ...
@end*/
static PyObject *ssl_context_set_ciphers_impl(SSLContextObject *self,
                                              const char *cipherlist) noexcept {
    // The call fails when no cipher matches the string. It governs TLS 1.2 and below; TLS 1.3
    // suites have their own setting in the library and are not affected.
    if (SSL_CTX_set_cipher_list(self->ctx, cipherlist) == 0) {
        // The queue is emptied because the fixed message below replaces the library's error.
        ERR_clear_error();
        PyErr_SetString(self->state->ssl_error, "No cipher can be selected.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Returns a new reference: the library's long name for the number, or None for an undefined or
// unknown one, so null keeps meaning a Python error.
static PyObject *nid_long_name(int nid) noexcept {
    const char *name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (!name)
        Py_RETURN_NONE;
    return PyUnicode_FromString(name);
}

// Builds the dictionary for one cipher. The four algorithm entries are created as None, which "s"
// yields for a null pointer, and get_ciphers then overwrites them.
static PyObject *cipher_to_dict(const SSL_CIPHER *cipher) noexcept {
    char buf[512] = {0};
    // The zeroed buffer and the reduced size leave at least one terminator at the end.
    SSL_CIPHER_description(cipher, buf, sizeof buf - 1);
    size_t len = std::strlen(buf);
    // The library ends its description with a newline, which is cut off for the dictionary.
    if (len > 1 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    int alg_bits;
    // Two figures come from one call: the effective strength is returned and the algorithm's
    // nominal key size goes to alg_bits.
    int strength_bits = SSL_CIPHER_get_bits(cipher, &alg_bits);
    return Py_BuildValue("{sksssssssisi"
                         "sOssssssss}",
                         "id", static_cast<unsigned long>(SSL_CIPHER_get_id(cipher)), "name",
                         SSL_CIPHER_get_name(cipher), "protocol", SSL_CIPHER_get_version(cipher),
                         "description", buf, "strength_bits", strength_bits, "alg_bits", alg_bits,
                         "aead", SSL_CIPHER_is_aead(cipher) ? Py_True : Py_False, "symmetric",
                         nullptr, "digest", nullptr, "kea", nullptr, "auth", nullptr);
}

/*@signet
class _SSLContext:
    def get_ciphers(self: SSLContextObject): ...
@end*/
static PyObject *ssl_context_get_ciphers_impl(SSLContextObject *self) noexcept {
    // A temporary connection is created because the list is read from an SSL object; it inherits
    // the cipher settings of the context.
    SSL *ssl = SSL_new(self->ctx);
    if (!ssl)
        return ssl_raise(self->state, __LINE__);
    struct SslFree {
        SSL *s;
        ~SslFree() { SSL_free(s); }
    } guard{ssl};
    // The stack belongs to ssl and must not be freed separately, so the guard has to live until
    // the loop is done. A null stack counts as -1 entries, which yields an empty list.
    STACK_OF(SSL_CIPHER) *sk = SSL_get_ciphers(ssl);
    ext::Ref result = ext::Ref::steal(PyList_New(0));
    if (!result)
        return nullptr;
    for (int i = 0; i < sk_SSL_CIPHER_num(sk); i++) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(sk, i);
        ext::Ref dct = ext::Ref::steal(cipher_to_dict(cipher));
        if (!dct)
            return nullptr;
        // The four algorithm names, None where the library reports none.
        struct Alg {
            const char *key;
            int nid;
        } algs[] = {{"symmetric", SSL_CIPHER_get_cipher_nid(cipher)},
                    {"digest", SSL_CIPHER_get_digest_nid(cipher)},
                    {"kea", SSL_CIPHER_get_kx_nid(cipher)},
                    {"auth", SSL_CIPHER_get_auth_nid(cipher)}};
        for (const Alg &alg : algs) {
            ext::Ref name = ext::Ref::steal(nid_long_name(alg.nid));
            // Replaces the None placed by cipher_to_dict. The dictionary takes its own reference,
            // and the temporary one is dropped at the end of each round.
            if (!name || PyDict_SetItemString(dct.get(), alg.key, name.get()) < 0)
                return nullptr;
        }
        if (PyList_Append(result.get(), dct.get()) < 0)
            return nullptr;
    }
    return result.release();
}

/*@signet
class _SSLContext:
    def session_stats(self: SSLContextObject): ...
@end*/
static PyObject *ssl_context_session_stats_impl(SSLContextObject *self) noexcept {
    // Pairs each dictionary key with the library's control code, so a new statistic needs just one
    // more row.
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
    if (!stats)
        return nullptr;
    for (const auto &c : counters) {
        // Each counter is a separate query, so the figures may differ slightly in time if other
        // threads are using the context.
        ext::Ref value =
            ext::Ref::steal(PyLong_FromLong(SSL_CTX_ctrl(self->ctx, c.control, 0, nullptr)));
        if (!value || PyDict_SetItemString(stats.get(), c.key, value.get()) < 0)
            return nullptr;
    }
    return stats.release();
}

/*@signet
class _SSLContext:
    def set_ecdh_curve(self: SSLContextObject, name: object, /): ...
@end*/
static PyObject *ssl_context_set_ecdh_curve_impl(SSLContextObject *self, PyObject *name) noexcept {
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(name, &converted))
        return nullptr;
    ext::Ref name_bytes = ext::Ref::steal(converted);
    // Looks the curve up by its short name, such as "prime256v1". The result 0 is the library's
    // undefined number and means the name is not known.
    int nid = OBJ_sn2nid(PyBytes_AS_STRING(name_bytes.get()));
    if (nid == 0) {
        PyErr_Format(PyExc_ValueError, "unknown elliptic curve name %R", name);
        return nullptr;
    }
    // The array has one element, so this curve replaces the context's whole group list instead of
    // being added to it.
    if (!SSL_CTX_set1_groups(self->ctx, &nid, 1))
        return ssl_raise(self->state, __LINE__);
    Py_RETURN_NONE;
}

// Binds attribute names to the functions above; the key log, message and SNI setters come from
// outside this section. A null setter, as for protocol and security_level, makes the attribute
// read-only. The all-null row ends the table.
static PyGetSetDef context_getset[] = {
    {"check_hostname", get_check_hostname, set_check_hostname, nullptr, nullptr},
    {"_host_flags", get_host_flags, set_host_flags, nullptr, nullptr},
    {"minimum_version", get_minimum_version, set_minimum_version, nullptr, nullptr},
    {"maximum_version", get_maximum_version, set_maximum_version, nullptr, nullptr},
    {"keylog_filename", get_keylog_filename, ssl_context_set_keylog_filename, nullptr, nullptr},
    {"_msg_callback", get_msg_callback, ssl_context_set_msg_callback, nullptr, nullptr},
    {"sni_callback", get_sni_callback, ssl_set_sni_callback,
     "Set a callback that will be called when a server name is provided by the SSL/TLS client "
     "in the SNI extension.\n\n"
     "If the argument is None then the callback is disabled. The method is called\n"
     "with the SSLSocket, the server name as a string, and the SSLContext object.\n\n"
     "See RFC 6066 for details of the SNI extension.",
     nullptr},
    {"num_tickets", get_num_tickets, set_num_tickets,
     "Control the number of TLSv1.3 session tickets.", nullptr},
    {"options", get_options, set_options, nullptr, nullptr},
    {"post_handshake_auth", get_post_handshake_auth, set_post_handshake_auth, nullptr, nullptr},
    {"protocol", get_protocol, nullptr, nullptr, nullptr},
    {"verify_flags", get_verify_flags, set_verify_flags, nullptr, nullptr},
    {"verify_mode", get_verify_mode, set_verify_mode, nullptr, nullptr},
    {"security_level", get_security_level, nullptr, "The current security level.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The entries are macros from the generated argument parsers, each of which calls the matching
// _impl function here.
static PyMethodDef context_methods[] = {
    ssl_context__wrap_socket_METHODDEF,
    ssl_context__wrap_bio_METHODDEF,
    ssl_context_set_ciphers_METHODDEF,
    ssl_context__set_alpn_protocols_METHODDEF,
    ssl_context_load_cert_chain_METHODDEF,
    ssl_context_load_dh_params_METHODDEF,
    ssl_context_load_verify_locations_METHODDEF,
    ssl_context_session_stats_METHODDEF,
    ssl_context_set_default_verify_paths_METHODDEF,
    ssl_context_set_ecdh_curve_METHODDEF,
    ssl_context_cert_store_stats_METHODDEF,
    ssl_context_get_ca_certs_METHODDEF,
    ssl_context_get_ciphers_METHODDEF,
    ssl_context_set_psk_client_callback_METHODDEF,
    ssl_context_set_psk_server_callback_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// No tp_init is given, so the type inherits one, and the constructor compares against it to find
// subclasses that define their own. Deallocation goes through the collector-aware wrapper, which
// is given context_release for the fields.
static PyType_Slot context_slots[] = {{Py_tp_methods, (void *)context_methods},
                                      {Py_tp_getset, (void *)context_getset},
                                      {Py_tp_new, (void *)ssl_context_new},
                                      {Py_tp_dealloc, (void *)ext::gc_dealloc<context_release>},
                                      {Py_tp_traverse, (void *)context_traverse},
                                      {Py_tp_clear, (void *)context_clear},
                                      {0, nullptr}};

// The type can be subclassed, but its own attributes cannot be changed from Python. Garbage
// collection support is needed because a stored callback may refer back to the context and form a
// cycle; that flag requires the traverse slot.
PyType_Spec context_spec = {.name = "_ssl._SSLContext",
                            .basicsize = sizeof(SSLContextObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                            .slots = context_slots};
