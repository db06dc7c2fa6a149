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

// ---- enumerations shared by the module's files ---------------------------------------------

enum class ErrorCode : int {
    NONE = 0,
    SSL = 1,
    WANT_READ = 2,
    WANT_WRITE = 3,
    WANT_X509_LOOKUP = 4,
    SYSCALL = 5,
    ZERO_RETURN = 6,
    WANT_CONNECT = 7,
    EOF_ = 8,
    NO_SOCKET = 9,
    INVALID_ERROR_CODE = 10,
};
enum class ServerOrClient : int { CLIENT = 0, SERVER = 1 };
enum class CertRequirements : int { CERT_NONE = 0, CERT_OPTIONAL = 1, CERT_REQUIRED = 2 };
enum class ProtocolVersion : int {
    SSL2 = 0,
    SSL3 = 1,
    TLS = 2,
    TLS1 = 3,
    TLS1_1 = 4,
    TLS1_2 = 5,
    TLS_CLIENT = 16,
    TLS_SERVER = 17,
};
enum class TlsVersion : long {
    MINIMUM_SUPPORTED = -2,
    MAXIMUM_SUPPORTED = -1,
    SSLv3 = 0x300,
    TLSv1 = 0x301,
    TLSv1_1 = 0x302,
    TLSv1_2 = 0x303,
    TLSv1_3 = 0x304,
    MINIMUM_AVAILABLE = 0x301,
    MAXIMUM_AVAILABLE = 0x304,
};
enum class Encoding : int { PEM = 1, DER = 2, PEM_AUX = 257 };

template <typename E> constexpr auto to_int(E e) noexcept {
    return static_cast<std::underlying_type_t<E>>(e);
}

// Options every new context gets on top of the library's defaults.  OP_ALL keeps the CBC
// empty-fragment countermeasure on: the library's SSL_OP_ALL would switch it off.
constexpr uint64_t ssl_op_all =
    SSL_OP_ALL & ~static_cast<uint64_t>(SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
constexpr uint64_t ssl_default_options =
    ssl_op_all | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION;

// ---- the interpreter's socket object --------------------------------------------------------

// The C layout of the interpreter's socket object, which no installed header describes.  The
// import (ssl_exec_socketapi) refuses a socket type whose basic size differs, so a layout change
// fails the import instead of being misread.
struct SocketObject {
    PyObject_HEAD
    int sock_fd; // -1 once closed
    int sock_family;
    int sock_type;
    int sock_proto;
    PyObject *(*errorhandler)(void);
    PyTime_t sock_timeout; // ns: negative blocking, 0 non-blocking, else the time-out
    void *state;
};

// The record behind the "_socket.CAPI" capsule; only the socket type is used.
struct SocketCapi {
    PyTypeObject *sock_type; // borrowed from the socket module
    PyObject *error;         // borrowed, unused
    PyObject *timeout_error; // borrowed, unused
};

// ---- module state ---------------------------------------------------------------------------

struct ssl_state {
    PyTypeObject *context_type; // owned; the five types (ssl_exec_types)
    PyTypeObject *sslsocket_type;
    PyTypeObject *memorybio_type;
    PyTypeObject *session_type;
    PyTypeObject *certificate_type;
    PyObject *ssl_error; // owned; the seven exception classes
    PyObject *cert_verification_error;
    PyObject *zero_return_error;
    PyObject *want_read_error;
    PyObject *want_write_error;
    PyObject *syscall_error;
    PyObject *eof_error;
    PyObject *err_codes_to_names; // owned dict: (library, reason) -> mnemonic
    PyObject *lib_codes_to_names; // owned dict: library -> name
    PyTypeObject *sock_type;      // owned; the interpreter's socket type
    PyObject *str_library;        // owned interned attribute names
    PyObject *str_reason;
    PyObject *str_verify_code;
    PyObject *str_verify_message;
    PyThread_type_lock keylog_lock; // owned; serialises key-log writes

    // Traversed and cleared; the interned names are only cleared.
    auto refs() {
        return std::tie(context_type, sslsocket_type, memorybio_type, session_type,
                        certificate_type, ssl_error, cert_verification_error, zero_return_error,
                        want_read_error, want_write_error, syscall_error, eof_error,
                        err_codes_to_names, lib_codes_to_names, sock_type);
    }
    auto names() { return std::tie(str_library, str_reason, str_verify_code, str_verify_message); }
};

extern PyModuleDef ssl_module;

// ---- object records -------------------------------------------------------------------------

// One ALPN protocol list in wire format.  A context never frees a list it has published before
// it is destroyed: the server's selection runs without the GIL on other threads and the library
// copies the chosen name out of the list after the selection returns.
struct AlpnList {
    AlpnList *retired; // the list published before this one, or null
    unsigned int len;
    unsigned char data[];
};

struct SSLContextObject {
    PyObject_HEAD
    SSL_CTX *ctx;              // owned
    AlpnList *alpn_protocols;  // owned raw-allocator chain; the head is current (atomic)
    PyObject *set_sni_cb;      // owned server-name callable, or null
    int check_hostname;        // connections check the peer's name against the server name
    unsigned int hostflags;    // handed to the verification parameters
    int protocol;              // the ProtocolVersion given to the constructor
    int post_handshake_auth;   // new connections offer (client) or allow it
    PyObject *msg_cb;          // owned trace callable, or null
    PyObject *keylog_filename; // owned: the object last assigned, or null
    BIO *keylog_bio;           // owned file BIO of the key log, or null; see keylog_lock
    // Borrowed: the state of the type's module, which the type (and so every context) keeps
    // alive.  Library callbacks and the connection's methods and slots have no defining class
    // to reach it by.
    ssl_state *state;
    PyObject *psk_client_callback; // owned, or null
    PyObject *psk_server_callback; // owned, or null

    auto refs() {
        return std::tie(set_sni_cb, msg_cb, keylog_filename, psk_client_callback,
                        psk_server_callback);
    }
};

// The outcome of the last TLS operation on a connection.
struct SslOutcome {
    int ssl; // SSL_get_error result, 0 when the call did not fail
    int c;   // errno right after the call, 0 when it did not fail
};

struct SSLSocketObject {
    PyObject_HEAD
    PyObject *socket_ref;      // owned weak reference to the socket, or null (BIO mode)
    SSL *ssl;                  // owned
    SSLContextObject *ctx;     // owned; the context currently used
    char shutdown_seen_zero;   // SSL_shutdown has returned 0 once
    int socket_type;           // ServerOrClient
    PyObject *owner;           // owned weak reference to the owner, or null
    PyObject *server_hostname; // owned str, or null
    SslOutcome err;            // outcome of the last operation
    PyObject *exc;             // owned exception parked by a callback, or null
};

// ---- shared routines ------------------------------------------------------------------------

// The one translator of OpenSSL failures.  Raises SSLError for the error queue's last error
// (or for `text` when given), or, for a failed operation on connection `conn`, the exception
// its last outcome calls for; the message ends in " (_ssl:<lineno>)", the reporting site.
// Clears the queue.  An exception already set is kept (a parked callback exception is chained
// onto it).  Returns nullptr.
PyObject *ssl_raise(ssl_state *state, int lineno, const char *text = nullptr,
                    SSLSocketObject *conn = nullptr) noexcept;
// Raises (or chains) an exception a callback parked on the socket; 0 when there was none.
int ssl_chain_parked(SSLSocketObject *sslsock) noexcept;
// Runs without the GIL, right after the library call.
SslOutcome ssl_outcome(int failed, const SSL *ssl, int retcode) noexcept;

// The object that stands for a connection in callbacks: the owner, else the socket, else the
// connection itself (a new reference); null when the weakly held owner or socket is gone.
PyObject *ssl_connection_object(SSLSocketObject *sslsock) noexcept;

// The connection a library callback runs for (the SSL object's app data).
inline SSLSocketObject *ssl_connection_of(const SSL *s) noexcept {
    return static_cast<SSLSocketObject *>(SSL_get_app_data(s));
}

// Handshake callbacks of callbacks.cpp.
int ssl_set_sni_callback(PyObject *op, PyObject *arg, void *) noexcept;
extern "C" int ssl_alpn_select_cb(SSL *, const unsigned char **out, unsigned char *outlen,
                                  const unsigned char *client_protocols,
                                  unsigned int client_protocols_len, void *args) noexcept;
extern "C" unsigned int ssl_psk_client_cb(SSL *s, const char *hint, char *identity,
                                          unsigned int max_identity_len, unsigned char *psk,
                                          unsigned int max_psk_len) noexcept;
extern "C" unsigned int ssl_psk_server_cb(SSL *s, const char *identity, unsigned char *psk,
                                          unsigned int max_psk_len) noexcept;

// Context attributes of debughelpers.cpp.
int ssl_context_set_msg_callback(PyObject *op, PyObject *arg, void *) noexcept;
int ssl_context_set_keylog_filename(PyObject *op, PyObject *arg, void *) noexcept;
void ssl_apply_msg_callback(SSLSocketObject *self) noexcept;
extern "C" void ssl_msg_cb(int write_p, int version, int content_type, const void *buf, size_t len,
                           SSL *ssl, void *arg) noexcept;
// Detaches and frees the key-log BIO under keylog_lock; the GIL is held on entry.
void ssl_context_close_keylog(SSLContextObject *self) noexcept;

// Text of an object identifier (None for an empty text when `no_name`; module.cpp).
PyObject *ssl_obj_text(ssl_state *state, const ASN1_OBJECT *name, int no_name) noexcept;

// Decodes a certificate into the certificate dictionary (certificate.cpp).
PyObject *ssl_decode_certificate(ssl_state *state, X509 *certificate) noexcept;
// The DER encoding of a certificate as bytes (certificate.cpp).
PyObject *ssl_certificate_der(ssl_state *state, X509 *certificate) noexcept;

// ---- the records of memorybio.cpp, session.cpp and certificate.cpp ---------------------------

struct MemoryBIOObject {
    PyObject_HEAD
    BIO *bio;        // owns one reference; a connection holds its own
    int eof_written; // set by write_eof()
};

struct SSLSessionObject {
    PyObject_HEAD
    SSL_SESSION *session;  // owns one reference
    SSLContextObject *ctx; // owned; the context of the socket it came from

    auto refs() { return std::tie(ctx); }
};

struct CertificateObject {
    PyObject_HEAD
    X509 *cert;     // owns one reference
    Py_hash_t hash; // cached, -1 until computed
};

// Certificate objects and memory-BIO text (certificate.cpp).  `upref` 1 takes a new reference
// to the certificate, 0 takes over the caller's.
PyObject *ssl_certificate_new(ssl_state *state, X509 *cert, int upref) noexcept;
PyObject *ssl_certificate_list(ssl_state *state, STACK_OF(X509) * stack, int upref) noexcept;
PyObject *ssl_bio_bytes(ssl_state *state, BIO *bio) noexcept;
PyObject *ssl_bio_text(ssl_state *state, BIO *bio, const char *errors) noexcept;

// A new connection over a socket or a pair of memory BIOs (socket.cpp).
PyObject *ssl_new_connection(SSLContextObject *sslctx, SocketObject *sock,
                             ServerOrClient socket_type, const char *server_hostname,
                             Py_ssize_t hostname_len, PyObject *owner, PyObject *session,
                             MemoryBIOObject *inbio, MemoryBIOObject *outbio) noexcept;

// The type specs (one per file that defines the type).
extern PyType_Spec context_spec;
extern PyType_Spec socket_spec;
extern PyType_Spec memorybio_spec;
extern PyType_Spec session_spec;
extern PyType_Spec certificate_spec;
