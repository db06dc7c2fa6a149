// _digestkit's private header: the records, the state, the error translator and the digest
// lookup shared by its files, the OpenSSL error-message builder and the rule for the `data`
// and `string` arguments of the hash constructors.
#pragma once

#include "ext/ext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdio>
#include <cstring>

// Feeds of this many bytes or more run without the GIL; the first such update moves a hash
// object onto its own mutex for good.
inline constexpr Py_ssize_t gil_minsize = 2048;

// The library takes HMAC key lengths, and PBKDF2's lengths and count, as int.
inline constexpr Py_ssize_t int_max = INT_MAX;

// What a digest is fetched for; selects the cache slot and the property query.
enum class DigestUse { hash, hash_nosecurity, mac, pbkdf2 };

// The module state: made by the exec steps, dropped by the module's clear.
struct digestkit_state {
    PyTypeObject *hash_type;               // owned: HASH
    PyTypeObject *hmac_type;               // owned: HMAC
    PyTypeObject *hashxof_type;            // owned: HASHXOF
    PyObject *constructs;                  // owned dict: openssl_* function -> digest name
    PyObject *unsupported_digestmod_error; // owned: UnsupportedDigestmodError
    struct _Py_hashtable_t *hashtable;     // owned: name or alias -> DigestEntry copy
    auto refs() {
        return std::tie(hash_type, hmac_type, hashxof_type, constructs,
                        unsupported_digestmod_error);
    }
};

// A HASH or HASHXOF object.
struct HashObject {
    PyObject_HEAD
    EVP_MD_CTX *ctx; // owned; only updated, never finalised (reads finalise copies)
    bool use_mutex;  // set for good by the first update of gil_minsize bytes or more
    PyMutex mutex;   // guards ctx while use_mutex is set; taken only after the GIL is given up
};

// An HMAC object.
struct HmacObject {
    PyObject_HEAD
    HMAC_CTX *ctx;  // owned; only updated, never finalised (reads finalise copies)
    bool use_mutex; // set for good by the first update of gil_minsize bytes or more
    PyMutex mutex;  // guards ctx while use_mutex is set; taken only after the GIL is given up
};

// Owns an EVP_MD reference for a scope.
struct DigestRef {
    EVP_MD *md;
    ~DigestRef() { EVP_MD_free(md); }
};

// module.cpp: the error translator, digest lookup and naming, buffer arguments.
PyObject *digest_raise(PyObject *exc, const char *fallback_format, ...) noexcept;
PyObject *digest_raise_no_reason() noexcept;
EVP_MD *digest_by_name(PyObject *module, const char *name, DigestUse use) noexcept;
EVP_MD *digest_by_digestmod(PyObject *module, PyObject *digestmod, DigestUse use) noexcept;
PyObject *digest_python_name(const EVP_MD *md) noexcept;
int digest_get_buffer(PyObject *obj, ext::BufferView &view) noexcept;

// The types, one file each (HASHXOF beside HASH), and the module functions each file defines.
extern PyType_Spec hash_spec, hashxof_spec, hmac_spec;
extern PyMethodDef hash_new_functions[], hash_constructor_functions[], hmac_functions[],
    kdf_functions[];

namespace digestkit {

inline constexpr size_t error_text_size = 512;

// The message for one packed OpenSSL error code, written into `buf` (or `fallback` itself when
// the library has no text for the code): "[library] reason", or the reason alone.  A system
// error (top bit set) has no reason text in the library; its low 31 bits are an errno value,
// described by the C library.  Never formats a null text; needs the library's error strings.
inline const char *error_message(unsigned long code, const char *fallback,
                                 char (&buf)[error_text_size]) noexcept {
    const char *lib = ERR_lib_error_string(code);
    const char *reason = ERR_reason_error_string(code);
    char sys_text[256];
    if (!reason && ERR_SYSTEM_ERROR(code))
        reason = strerror_r(static_cast<int>(code & ERR_SYSTEM_MASK), sys_text, sizeof sys_text);
    if (!reason)
        return fallback;
    if (lib)
        std::snprintf(buf, sizeof buf, "[%s] %s", lib, reason);
    else
        std::snprintf(buf, sizeof buf, "%s", reason);
    return buf;
}

// A constructor's initial data: `data` or `string` (either may be absent, nullptr).  Both
// given is a TypeError; otherwise *out is the one given (None included) or nullptr.
inline int data_argument(PyObject **out, PyObject *data, PyObject *string) noexcept {
    if (data && string) {
        PyErr_SetString(PyExc_TypeError,
                        "'data' and 'string' are mutually exclusive and support for 'string' "
                        "keyword parameter is slated for removal in a future version.");
        return -1;
    }
    *out = data ? data : string;
    return 0;
}

} // namespace digestkit
