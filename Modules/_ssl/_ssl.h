// Private header of _ssl: the enumerations, the module state, the object records and the
// routines shared between the module's files.
#pragma once

#include "ext/ext.h"

#include <pythread.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>

// ---- enumerations shared by every part of the module ---------------------------------------

enum class py_ssl_error : int {
    NONE = 0, SSL = 1, WANT_READ = 2, WANT_WRITE = 3, WANT_X509_LOOKUP = 4, SYSCALL = 5,
    ZERO_RETURN = 6, WANT_CONNECT = 7, EOF_ = 8, NO_SOCKET = 9, INVALID_ERROR_CODE = 10,
};
enum class py_ssl_server_or_client : int { CLIENT = 0, SERVER = 1 };
enum class py_ssl_cert_requirements : int { CERT_NONE = 0, CERT_OPTIONAL = 1, CERT_REQUIRED = 2 };
enum class py_ssl_version : int {
    SSL2 = 0, SSL3 = 1, TLS = 2, TLS1 = 3, TLS1_1 = 4, TLS1_2 = 5, TLS_CLIENT = 16, TLS_SERVER = 17,
};
enum class py_proto_version : long {
    MINIMUM_SUPPORTED = -2, MAXIMUM_SUPPORTED = -1, SSLv3 = 0x300, TLSv1 = 0x301,
    TLSv1_1 = 0x302, TLSv1_2 = 0x303, TLSv1_3 = 0x304, MINIMUM_AVAILABLE = 0x301,
    MAXIMUM_AVAILABLE = 0x304,
};
enum class py_ssl_encoding : int { PEM = 1, DER = 2, PEM_AUX = 257 };

template <typename E> constexpr auto to_int(E e) noexcept {
    return static_cast<std::underlying_type_t<E>>(e);
}

// Options every new context gets on top of the library's defaults.  OP_ALL keeps the CBC
// empty-fragment countermeasure on: the library's SSL_OP_ALL would switch it off.
constexpr uint64_t PY_SSL_OP_ALL = SSL_OP_ALL & ~static_cast<uint64_t>(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
constexpr uint64_t PY_SSL_DEFAULT_OPTIONS =
    PY_SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;

// ---- the interpreter's socket object --------------------------------------------------------

// The C layout of the interpreter's socket object, which no installed header describes.  The
// exec step refuses a socket type whose basic size differs, so a layout change fails the import
// instead of being misread.
struct PySocketSockObject {
    PyObject_HEAD
    int sock_fd;                       // -1 once closed
    int sock_family;
    int sock_type;
    int sock_proto;
    PyObject *(*errorhandler)(void);
    PyTime_t sock_timeout;             // ns: negative blocking, 0 non-blocking, else the time-out
    void *state;
};

// The record behind the "_socket.CAPI" capsule; only the socket type is used.
struct PySocketModule_APIObject {
    PyTypeObject *Sock_Type;           // borrowed from the socket module
    PyObject *error;
    PyObject *timeout_error;
};

// ---- module state ---------------------------------------------------------------------------

struct _sslmodulestate {
    PyTypeObject *PySSLContext_Type;          // owned; the five types, made by exec step 1
    PyTypeObject *PySSLSocket_Type;
    PyTypeObject *PySSLMemoryBIO_Type;
    PyTypeObject *PySSLSession_Type;
    PyTypeObject *PySSLCertificate_Type;
    PyObject *PySSLErrorObject;               // owned; the seven exception classes
    PyObject *PySSLCertVerificationErrorObject;
    PyObject *PySSLZeroReturnErrorObject;
    PyObject *PySSLWantReadErrorObject;
    PyObject *PySSLWantWriteErrorObject;
    PyObject *PySSLSyscallErrorObject;
    PyObject *PySSLEOFErrorObject;
    PyObject *err_codes_to_names;             // owned dict: (library, reason) -> mnemonic
    PyObject *lib_codes_to_names;             // owned dict: library -> name
    PyTypeObject *Sock_Type;                  // owned; the interpreter's socket type
    PyObject *str_library;                    // owned interned attribute names
    PyObject *str_reason;
    PyObject *str_verify_code;
    PyObject *str_verify_message;
    PyThread_type_lock keylog_lock;           // owned; serialises key-log writes

    // The fields the collector sees (the interned strings are left out).
    auto traversed() {
        return std::tie(PySSLContext_Type, PySSLSocket_Type, PySSLMemoryBIO_Type,
                        PySSLSession_Type, PySSLCertificate_Type, PySSLErrorObject,
                        PySSLCertVerificationErrorObject, PySSLZeroReturnErrorObject,
                        PySSLWantReadErrorObject, PySSLWantWriteErrorObject,
                        PySSLSyscallErrorObject, PySSLEOFErrorObject, err_codes_to_names,
                        lib_codes_to_names, Sock_Type);
    }
    // Every reference, for clear.
    auto refs() {
        return std::tuple_cat(traversed(), std::tie(str_library, str_reason, str_verify_code,
                                                    str_verify_message));
    }
};

extern PyModuleDef _sslmodule_def;

inline _sslmodulestate *get_ssl_state(PyObject *module) noexcept {
    return ext::module_state<_sslmodulestate>(module);
}

// ---- object records -------------------------------------------------------------------------

// One ALPN protocol list in wire format.  A context never frees a list it has published before
// it is destroyed: the server's selection runs without the GIL on other threads and the library
// copies the chosen name out of the list after the selection returns.
struct PySSLAlpnList {
    PySSLAlpnList *retired;            // the list published before this one, or null
    unsigned int len;
    unsigned char data[];
};

struct PySSLContext {
    PyObject_HEAD
    SSL_CTX *ctx;                      // owned
    PySSLAlpnList *alpn_protocols;     // owned raw-allocator chain; the head is current (atomic)
    PyObject *set_sni_cb;              // owned server-name callable, or null
    int check_hostname;
    unsigned int hostflags;            // handed to the verification parameters
    int protocol;                      // the py_ssl_version given to the constructor
    int post_handshake_auth;
    PyObject *msg_cb;                  // owned trace callable, or null
    PyObject *keylog_filename;         // owned: the object last assigned, or null
    BIO *keylog_bio;                   // owned file BIO of the key log, or null; see keylog_lock
    _sslmodulestate *state;            // borrowed: the state of the type's module
    PyObject *psk_client_callback;     // owned, or null
    PyObject *psk_server_callback;     // owned, or null
};

// The outcome of the last TLS operation on a connection.
struct _PySSLError {
    int ssl;                           // SSL_get_error result, 0 when the call did not fail
    int c;                             // errno right after the call, 0 when it did not fail
};

struct PySSLSocket {
    PyObject_HEAD
    PyObject *Socket;                  // owned weak reference to the socket, or null (BIO mode)
    SSL *ssl;                          // owned
    PySSLContext *ctx;                 // owned; the context currently used
    char shutdown_seen_zero;           // SSL_shutdown has returned 0 once
    int socket_type;                   // py_ssl_server_or_client
    PyObject *owner;                   // owned weak reference to the owner, or null
    PyObject *server_hostname;         // owned str, or null
    _PySSLError err;                   // outcome of the last operation
    PyObject *exc;                     // owned exception parked by a callback, or null
};

// Getset tables store getters and setters that take the record type as the generic kinds.
#define GETTER(f) reinterpret_cast<getter>(reinterpret_cast<void (*)()>(f))
#define SETTER(f) reinterpret_cast<setter>(reinterpret_cast<void (*)()>(f))

// ---- shared routines ------------------------------------------------------------------------

// Raises `type` with the formatted message and the library/reason attributes.  `errstr` and
// `sslsock` may be null; `errcode` is a packed library error code or 0.
void fill_and_set_sslerror(_sslmodulestate *state, PySSLSocket *sslsock, PyObject *type,
                           unsigned long ssl_errno, const char *errstr, int lineno,
                           unsigned long errcode) noexcept;
// Raises SSLError outside a connection (with `errstr`, or from the error queue), clears the
// queue and returns nullptr.
PyObject *_setSSLError(_sslmodulestate *state, const char *errstr, int errcode,
                       const char *filename, int lineno) noexcept;
// Raises the exception for a failed operation on `sslsock`; returns nullptr.
PyObject *PySSL_SetError(PySSLSocket *sslsock, const char *filename, int lineno) noexcept;
// Raises (or chains) an exception a callback parked on the socket; 0 when there was none.
int PySSL_ChainExceptions(PySSLSocket *sslsock) noexcept;
// Runs without the GIL, right after the library call.
_PySSLError _PySSL_errno(int failed, const SSL *ssl, int retcode) noexcept;

// The object that stands for a connection in callbacks: the owner, else the socket, else the
// connection itself (a new reference); null when the weakly held owner or socket is gone.
PyObject *_PySSL_connection_object(PySSLSocket *sslsock) noexcept;

// The connection a library callback runs for (the SSL object's app data).
inline PySSLSocket *connection_of(const SSL *s) noexcept {
    return static_cast<PySSLSocket *>(SSL_get_app_data(s));
}

// Handshake callbacks of callbacks.cpp.
int set_sni_callback(PySSLContext *self, PyObject *arg, void *) noexcept;
extern "C" int _selectALPN_cb(SSL *, const unsigned char **out, unsigned char *outlen,
                              const unsigned char *client_protocols,
                              unsigned int client_protocols_len, void *args) noexcept;
extern "C" unsigned int psk_client_callback(SSL *s, const char *hint, char *identity,
                                            unsigned int max_identity_len, unsigned char *psk,
                                            unsigned int max_psk_len) noexcept;
extern "C" unsigned int psk_server_callback(SSL *s, const char *identity, unsigned char *psk,
                                            unsigned int max_psk_len) noexcept;

// Context attributes of debughelpers.cpp.
int _PySSLContext_set_msg_callback(PySSLContext *self, PyObject *arg, void *) noexcept;
int _PySSLContext_set_keylog_filename(PySSLContext *self, PyObject *arg, void *) noexcept;
void _PySSL_apply_msg_callback(PySSLSocket *self) noexcept;
extern "C" void _PySSL_msg_callback(int write_p, int version, int content_type, const void *buf,
                                    size_t len, SSL *ssl, void *arg) noexcept;
// Detaches and frees the key-log BIO under keylog_lock; the GIL is held on entry.
void _PySSLContext_close_keylog(PySSLContext *self) noexcept;

// Text of an object identifier (None for an empty text when `no_name`).
PyObject *_asn1obj2py(_sslmodulestate *state, const ASN1_OBJECT *name, int no_name) noexcept;

// Decodes a certificate into the certificate dictionary (certificate.cpp).
PyObject *_decode_certificate(_sslmodulestate *state, X509 *certificate) noexcept;
// The DER encoding of a certificate as bytes (certificate.cpp).
PyObject *_certificate_to_der(_sslmodulestate *state, X509 *certificate) noexcept;

// ---- the records of memorybio.cpp, session.cpp and certificate.cpp ---------------------------

struct PySSLMemoryBIO {
    PyObject_HEAD
    BIO *bio;                          // owns one reference; a connection holds its own
    int eof_written;                   // set by write_eof()
};

struct PySSLSession {
    PyObject_HEAD
    SSL_SESSION *session;              // owns one reference
    PySSLContext *ctx;                 // owned; the context of the socket it came from
};

struct PySSLCertificate {
    PyObject_HEAD
    X509 *cert;                        // owns one reference
    Py_hash_t hash;                    // cached, -1 until computed
};

// Certificate objects and memory-BIO text (certificate.cpp).  `upref` 1 takes a new reference
// to the certificate, 0 takes over the caller's.
PyObject *_PySSL_CertificateFromX509(_sslmodulestate *state, X509 *cert, int upref) noexcept;
PyObject *_PySSL_CertificateFromX509Stack(_sslmodulestate *state, STACK_OF(X509) *stack,
                                          int upref) noexcept;
PyObject *_PySSL_BytesFromBIO(_sslmodulestate *state, BIO *bio) noexcept;
PyObject *_PySSL_UnicodeFromBIO(_sslmodulestate *state, BIO *bio, const char *errors) noexcept;

// A new connection over a socket or a pair of memory BIOs (socket.cpp).
struct PySSLMemoryBIO;
PyObject *newPySSLSocket(PySSLContext *sslctx, PySocketSockObject *sock,
                         py_ssl_server_or_client socket_type, const char *server_hostname,
                         Py_ssize_t hostname_len, PyObject *owner, PyObject *session,
                         PySSLMemoryBIO *inbio, PySSLMemoryBIO *outbio) noexcept;

// The type specs (one per file that defines the type).
extern PyType_Spec PySSLContext_spec;
extern PyType_Spec PySSLSocket_spec;
extern PyType_Spec PySSLMemoryBIO_spec;
extern PyType_Spec PySSLSession_spec;
extern PyType_Spec PySSLCertificate_spec;
