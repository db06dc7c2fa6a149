// _digestkit: message digests over OpenSSL 3 -- the digest-name table and its cache, the error
// translator, HASH and HASHXOF objects, HMAC objects and one-shot HMAC, PBKDF2, scrypt,
// compare_digest and the FIPS query.
#include "digestkit.h"

#include "pycore_hashtable.h"   // the digest-name table
extern "C" {
#include "pycore_pyhash.h"      // _Py_HashBytes (the header has no C++ guard)
}
#include "pycore_strhex.h"      // _Py_strhex

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <climits>
#include <cstdarg>
#include <cstdint>

/*@signet
module _digestkit
@end*/

// Feeds of this many bytes or more run without the GIL; the first such update moves a hash
// object onto its own mutex for good.
static constexpr Py_ssize_t gil_minsize = 2048;

// ---- module state and the digest-name table -------------------------------------------------

// One row of the digest-name table.  The heap copies in `hashtable` own their cached digests.
struct py_hashentry_t {
    const char *py_name;    // static text; a table key
    const char *py_alias;   // static text or nullptr; a second key
    const char *ossl_name;  // name fetched from the library
    int ossl_nid;
    int refcnt;              // number of table keys under which the copy is stored
    EVP_MD *evp;             // owned, fetched on first use without a property query
    EVP_MD *evp_nosecurity;  // owned, fetched on first use with "-fips"
};

static const py_hashentry_t py_hashes[] = {
    {"md5", "MD5", "MD5", NID_md5, 0, nullptr, nullptr},
    {"sha1", "SHA1", "SHA1", NID_sha1, 0, nullptr, nullptr},
    {"sha224", "SHA224", "SHA224", NID_sha224, 0, nullptr, nullptr},
    {"sha256", "SHA256", "SHA256", NID_sha256, 0, nullptr, nullptr},
    {"sha384", "SHA384", "SHA384", NID_sha384, 0, nullptr, nullptr},
    {"sha512", "SHA512", "SHA512", NID_sha512, 0, nullptr, nullptr},
    {"sha512_224", "SHA512_224", "SHA512-224", NID_sha512_224, 0, nullptr, nullptr},
    {"sha512_256", "SHA512_256", "SHA512-256", NID_sha512_256, 0, nullptr, nullptr},
    {"sha3_224", nullptr, "SHA3-224", NID_sha3_224, 0, nullptr, nullptr},
    {"sha3_256", nullptr, "SHA3-256", NID_sha3_256, 0, nullptr, nullptr},
    {"sha3_384", nullptr, "SHA3-384", NID_sha3_384, 0, nullptr, nullptr},
    {"sha3_512", nullptr, "SHA3-512", NID_sha3_512, 0, nullptr, nullptr},
    {"shake_128", nullptr, "SHAKE128", NID_shake128, 0, nullptr, nullptr},
    {"shake_256", nullptr, "SHAKE256", NID_shake256, 0, nullptr, nullptr},
    {"blake2s", "blake2s256", "BLAKE2s256", NID_blake2s256, 0, nullptr, nullptr},
    {"blake2b", "blake2b512", "BLAKE2b512", NID_blake2b512, 0, nullptr, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

// What a digest is fetched for; selects the cache slot and the property query.
enum class Py_hash_type { Py_ht_evp = 0, Py_ht_evp_nosecurity = 1, Py_ht_mac = 2, Py_ht_pbkdf2 = 3 };

struct _digestkitstate {
    PyTypeObject *EVPtype;                 // owned: HASH
    PyTypeObject *HMACtype;                // owned: HMAC
    PyTypeObject *EVPXOFtype;              // owned: HASHXOF
    PyObject *constructs;                  // owned dict: openssl_* function -> digest name
    PyObject *unsupported_digestmod_error; // owned: UnsupportedDigestmodError
    _Py_hashtable_t *hashtable;            // owned: name or alias -> py_hashentry_t copy
    auto refs() {
        return std::tie(EVPtype, HMACtype, EVPXOFtype, constructs, unsupported_digestmod_error);
    }
};

static _digestkitstate *get_state(PyObject *module) noexcept {
    return ext::module_state<_digestkitstate>(module);
}

static Py_uhash_t py_hashentry_t_hash_name(const void *key) noexcept {
    auto *name = static_cast<const char *>(key);
    return static_cast<Py_uhash_t>(_Py_HashBytes(name, static_cast<Py_ssize_t>(std::strlen(name))));
}

static int py_hashentry_t_compare_name(const void *a, const void *b) noexcept {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// A copy is stored under one or two keys; the last key to go frees it with its digests.
static void py_hashentry_t_destroy_value(void *value) noexcept {
    auto *entry = static_cast<py_hashentry_t *>(value);
    if (--entry->refcnt == 0) {
        EVP_MD_free(entry->evp);
        EVP_MD_free(entry->evp_nosecurity);
        PyMem_Free(entry);
    }
}

static _Py_hashtable_t *py_hashentry_table_new() noexcept {
    _Py_hashtable_t *ht = _Py_hashtable_new_full(py_hashentry_t_hash_name,
                                                 py_hashentry_t_compare_name, nullptr,
                                                 py_hashentry_t_destroy_value, nullptr);
    if (!ht) return nullptr;
    for (const py_hashentry_t *row = py_hashes; row->py_name; row++) {
        auto *entry = static_cast<py_hashentry_t *>(PyMem_Malloc(sizeof(py_hashentry_t)));
        if (!entry) {
            _Py_hashtable_destroy(ht);
            return nullptr;
        }
        *entry = *row;
        if (_Py_hashtable_set(ht, row->py_name, entry) < 0) {
            PyMem_Free(entry);   // the table does not hold it yet
            _Py_hashtable_destroy(ht);
            return nullptr;
        }
        entry->refcnt = 1;
        if (row->py_alias) {
            if (_Py_hashtable_set(ht, row->py_alias, entry) < 0) {
                _Py_hashtable_destroy(ht);   // frees the entry through its first key
                return nullptr;
            }
            entry->refcnt++;
        }
    }
    return ht;
}

// ---- error translation ----------------------------------------------------------------------

// Sets `exc` from the newest queued OpenSSL error, or from the fallback format when the queue
// is empty or the library has no text for the code.  Leaves the queue empty.  Returns nullptr.
static PyObject *raise_ssl_error(PyObject *exc, const char *fallback_format, ...) noexcept {
    unsigned long code = ERR_peek_last_error();
    if (code) {
        ERR_clear_error();
        char buf[digestkit::error_text_size];
        if (const char *text = digestkit::error_message(code, nullptr, buf)) {
            PyErr_SetString(exc, text);
            return nullptr;
        }
    }
    va_list va;
    va_start(va, fallback_format);
    PyErr_FormatV(exc, fallback_format, va);
    va_end(va);
    return nullptr;
}

static PyObject *raise_no_reason() noexcept {
    return raise_ssl_error(PyExc_ValueError, "no reason supplied");
}

// ---- digest lookup and naming ---------------------------------------------------------------

// A new reference to the library digest for `name`, or nullptr with UnsupportedDigestmodError
// set.  Table digests are cached per module (GIL held: the slots have no lock of their own).
static EVP_MD *py_digest_by_name(PyObject *module, const char *name, Py_hash_type py_ht) noexcept {
    _digestkitstate *st = get_state(module);
    const char *query = py_ht == Py_hash_type::Py_ht_evp_nosecurity ? "-fips" : nullptr;
    EVP_MD *digest = nullptr;
    auto *entry = static_cast<py_hashentry_t *>(_Py_hashtable_get(st->hashtable, name));
    if (entry) {
        EVP_MD *&slot =
            py_ht == Py_hash_type::Py_ht_evp_nosecurity ? entry->evp_nosecurity : entry->evp;
        if (!slot) slot = EVP_MD_fetch(nullptr, entry->ossl_name, query);
        if (slot && EVP_MD_up_ref(slot)) digest = slot;
    } else {
        digest = EVP_MD_fetch(nullptr, name, query);
    }
    if (!digest)
        return static_cast<EVP_MD *>(static_cast<void *>(raise_ssl_error(
            st->unsupported_digestmod_error, "unsupported hash type %s", name)));
    return digest;
}

// The Python name of a library digest: the table's name for its NID, else the library's.
static PyObject *py_digest_name(const EVP_MD *md) noexcept {
    int nid = EVP_MD_get_type(md);
    for (const py_hashentry_t *row = py_hashes; row->py_name; row++)
        if (row->ossl_nid == nid) return PyUnicode_FromString(row->py_name);
    const char *name = OBJ_nid2ln(nid);
    if (!name) name = OBJ_nid2sn(nid);
    if (!name) return raise_no_reason();
    return PyUnicode_FromString(name);
}

// Owns an EVP_MD reference for a scope.
struct DigestRef {
    EVP_MD *md;
    ~DigestRef() { EVP_MD_free(md); }
};

// Owns an EVP_MD_CTX for a scope.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// ---- buffer arguments -----------------------------------------------------------------------

// Takes `obj` as a one-dimensional simple buffer, with the texts all digest inputs share.
static int get_digest_buffer(PyObject *obj, ext::BufferView &view) noexcept {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Strings must be encoded before hashing");
        return -1;
    }
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_SetString(PyExc_TypeError, "object supporting the buffer API required");
        return -1;
    }
    if (view.acquire(obj, PyBUF_SIMPLE) < 0) return -1;
    if (view.view().ndim > 1) {
        view.release();
        PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

// ---- HASH and HASHXOF -----------------------------------------------------------------------

struct EVPobject {
    PyObject_HEAD
    EVP_MD_CTX *ctx;   // owned; only updated, never finalised (reads finalise copies)
    bool use_mutex;    // set for good by the first update of gil_minsize bytes or more
    PyMutex mutex;     // guards ctx while use_mutex is set; taken only after the GIL is given up
};

struct HMACobject {
    PyObject_HEAD
    HMAC_CTX *ctx;     // owned; only updated, never finalised (reads finalise copies)
    bool use_mutex;    // set for good by the first update of gil_minsize bytes or more
    PyMutex mutex;     // guards ctx while use_mutex is set; taken only after the GIL is given up
};

#include "signet/module.h"

static EVPobject *newEVPobject(PyTypeObject *type) noexcept {
    auto *self = PyObject_New(EVPobject, type);
    if (!self) return nullptr;
    self->ctx = EVP_MD_CTX_new();
    self->use_mutex = false;
    self->mutex = PyMutex{};
    if (!self->ctx) {
        Py_DECREF(self);
        PyErr_NoMemory();
        return nullptr;
    }
    return self;
}

static void EVP_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<EVPobject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    EVP_MD_CTX_free(self->ctx);
    PyObject_Free(op);
    Py_DECREF(type);
}

// Feeds a buffer into ctx in one library call; a zero-length buffer makes none.  Runs without
// the GIL when `unlocked`; the failure is raised once the GIL is held again.
static int EVP_hash(EVP_MD_CTX *ctx, const void *data, Py_ssize_t len, bool unlocked,
                    PyMutex *mutex = nullptr) noexcept {
    if (len == 0) return 0;
    int ok;
    if (unlocked) {
        ext::GilReleased released;
        if (mutex) PyMutex_Lock(mutex);
        ok = EVP_DigestUpdate(ctx, data, static_cast<size_t>(len));
        if (mutex) PyMutex_Unlock(mutex);
    } else {
        ok = EVP_DigestUpdate(ctx, data, static_cast<size_t>(len));
    }
    if (!ok) {
        raise_no_reason();
        return -1;
    }
    return 0;
}

// Copies self's context into `out`, a fresh context, under the mutex once the object uses it
// (GIL held).  The _ex copy: a fresh context needs no reset first.
static int locked_EVP_MD_CTX_copy(EVP_MD_CTX *out, EVPobject *self) noexcept {
    if (!self->use_mutex) return EVP_MD_CTX_copy_ex(out, self->ctx);
    PyMutex_Lock(&self->mutex);
    int ok = EVP_MD_CTX_copy_ex(out, self->ctx);
    PyMutex_Unlock(&self->mutex);
    return ok;
}

static int ctx_digest_size(const EVP_MD_CTX *ctx) noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30400000L
    return static_cast<int>(EVP_MD_CTX_get_size_ex(ctx));
#else
    return EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx));
#endif
}

/*@signet
class HASH(c_prefix="EVP"):
    def update(self: EVPobject, obj, /):
        "Update this hash object's state with the provided string."
@end*/
static PyObject *EVP_update_impl(EVPobject *self, PyObject *obj) noexcept {
    ext::BufferView view;
    if (get_digest_buffer(obj, view) < 0) return nullptr;
    if (!self->use_mutex && view.size() >= gil_minsize) self->use_mutex = true;
    if (EVP_hash(self->ctx, view.data(), view.size(), self->use_mutex, &self->mutex) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Finalises a copy of self's context into `out` (at least EVP_MAX_MD_SIZE bytes); returns the
// digest size, or -1 with an exception set.
static int EVP_final_copy(EVPobject *self, unsigned char *out) noexcept {
    DigestContext temp;
    if (!temp.ctx) {
        PyErr_NoMemory();
        return -1;
    }
    if (!locked_EVP_MD_CTX_copy(temp.ctx, self)) {
        raise_no_reason();
        return -1;
    }
    int size = ctx_digest_size(temp.ctx);
    // The _ex final: the copy is freed (and cleansed) right after, so no reset in between.
    if (size < 0 || !EVP_DigestFinal_ex(temp.ctx, out, nullptr)) {
        raise_no_reason();
        return -1;
    }
    return size;
}

/*@signet
class HASH:
    def digest(self: EVPobject):
        "Return the digest value as a bytes object."
@end*/
static PyObject *EVP_digest_impl(EVPobject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = EVP_final_copy(self, out);
    if (size < 0) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HASH:
    def hexdigest(self: EVPobject):
        "Return the digest value as a string of hexadecimal digits."
@end*/
static PyObject *EVP_hexdigest_impl(EVPobject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = EVP_final_copy(self, out);
    if (size < 0) return nullptr;
    return _Py_strhex(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HASH:
    def copy(self: EVPobject):
        "Return a copy of the hash object."
@end*/
static PyObject *EVP_copy_impl(EVPobject *self) noexcept {
    auto *copy = newEVPobject(Py_TYPE(self));
    if (!copy) return nullptr;
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(copy));
    if (!locked_EVP_MD_CTX_copy(copy->ctx, self)) return raise_no_reason();
    return owner.release();
}

static PyObject *EVP_get_digest_size(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<EVPobject *>(op);
    return PyLong_FromLong(ctx_digest_size(self->ctx));
}

static PyObject *EVP_get_block_size(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<EVPobject *>(op);
    return PyLong_FromLong(EVP_MD_CTX_get_block_size(self->ctx));
}

static PyObject *EVP_get_name(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<EVPobject *>(op);
    const EVP_MD *md = EVP_MD_CTX_get0_md(self->ctx);
    if (!md) return raise_no_reason();
    return py_digest_name(md);
}

static PyObject *EVP_repr(PyObject *op) noexcept {
    ext::Ref name = ext::Ref::steal(EVP_get_name(op, nullptr));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U %s object @ %p>", name.get(), Py_TYPE(op)->tp_name, op);
}

// HASHXOF: `length` bytes of output from a finalised copy into `out`; 0, or -1 with an
// exception set.
static int EVPXOF_final_copy(EVPobject *self, unsigned char *out, Py_ssize_t length) noexcept {
    DigestContext temp;
    if (!temp.ctx) {
        PyErr_NoMemory();
        return -1;
    }
    if (!locked_EVP_MD_CTX_copy(temp.ctx, self) ||
        !EVP_DigestFinalXOF(temp.ctx, out, static_cast<size_t>(length))) {
        raise_no_reason();
        return -1;
    }
    return 0;
}

/*@signet
class HASHXOF(c_prefix="EVPXOF"):
    def digest(self: EVPobject, length: Py_ssize_t):
        "Return the digest value as a bytes object."
@end*/
static PyObject *EVPXOF_digest_impl(EVPobject *self, Py_ssize_t length) noexcept {
    ext::Ref result = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, length));
    if (!result) return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.get()));
    if (EVPXOF_final_copy(self, out, length) < 0) return nullptr;
    return result.release();
}

/*@signet
class HASHXOF:
    def hexdigest(self: EVPobject, length: Py_ssize_t):
        "Return the digest value as a string of hexadecimal digits."
@end*/
static PyObject *EVPXOF_hexdigest_impl(EVPobject *self, Py_ssize_t length) noexcept {
    // A negative length becomes a size no allocator grants: MemoryError.
    auto *out = static_cast<unsigned char *>(PyMem_Malloc(static_cast<size_t>(length)));
    if (!out) return PyErr_NoMemory();
    PyObject *result = nullptr;
    if (EVPXOF_final_copy(self, out, length) == 0)
        result = _Py_strhex(reinterpret_cast<const char *>(out), length);
    PyMem_Free(out);
    return result;
}

static PyObject *EVPXOF_get_digest_size(PyObject *, void *) noexcept { return PyLong_FromLong(0); }

// ---- constructors ---------------------------------------------------------------------------

// The common constructor: `data` is the initial data or nullptr for none.
static PyObject *py_evp_fromname(PyObject *module, const char *digestname, PyObject *data,
                                 bool usedforsecurity) noexcept {
    ext::BufferView view;
    if (data && get_digest_buffer(data, view) < 0) return nullptr;
    DigestRef digest{py_digest_by_name(module, digestname,
                                       usedforsecurity ? Py_hash_type::Py_ht_evp
                                                       : Py_hash_type::Py_ht_evp_nosecurity)};
    if (!digest.md) return nullptr;
    _digestkitstate *st = get_state(module);
    PyTypeObject *type =
        (EVP_MD_get_flags(digest.md) & EVP_MD_FLAG_XOF) ? st->EVPXOFtype : st->EVPtype;
    auto *self = newEVPobject(type);
    if (!self) return nullptr;
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    if (!EVP_DigestInit_ex(self->ctx, digest.md, nullptr)) return raise_no_reason();
    // No other thread can reach the new object yet: large data runs unlocked, without mutex.
    if (view && EVP_hash(self->ctx, view.data(), view.size(), view.size() >= gil_minsize) < 0)
        return nullptr;
    return owner.release();
}

static PyObject *py_evp_constructor(PyObject *module, const char *digestname, PyObject *data,
                                    PyObject *string, bool usedforsecurity) noexcept {
    PyObject *initial;
    if (digestkit::data_argument(&initial, data, string) < 0) return nullptr;
    return py_evp_fromname(module, digestname, initial, usedforsecurity);
}

/*@signet
@c_name("EVP_new")
def new(module, name: str, data: object(c_default="NULL") = b'', *,
        usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    """Return a new hash object using the named algorithm.

An optional string argument may be provided and will be
automatically hashed.

The MD5 and SHA1 algorithms are always supported."""
@end*/
static PyObject *EVP_new_impl(PyObject *module, const char *name, PyObject *data,
                              int usedforsecurity, PyObject *string) noexcept {
    return py_evp_constructor(module, name, data, string, usedforsecurity != 0);
}

/*@signet
def openssl_md5(module, data: object(c_default="NULL") = b'', *,
                usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a md5 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_md5_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                  PyObject *string) noexcept {
    return py_evp_constructor(module, "md5", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha1(module, data: object(c_default="NULL") = b'', *,
                 usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha1 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha1_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                   PyObject *string) noexcept {
    return py_evp_constructor(module, "sha1", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha224(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha224 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha224_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                     PyObject *string) noexcept {
    return py_evp_constructor(module, "sha224", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha256(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha256 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha256_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                     PyObject *string) noexcept {
    return py_evp_constructor(module, "sha256", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha384(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha384 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha384_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                     PyObject *string) noexcept {
    return py_evp_constructor(module, "sha384", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha512(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha512 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha512_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                     PyObject *string) noexcept {
    return py_evp_constructor(module, "sha512", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_224(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-224 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha3_224_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                       PyObject *string) noexcept {
    return py_evp_constructor(module, "sha3_224", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_256(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-256 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha3_256_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                       PyObject *string) noexcept {
    return py_evp_constructor(module, "sha3_256", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_384(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-384 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha3_384_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                       PyObject *string) noexcept {
    return py_evp_constructor(module, "sha3_384", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_512(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-512 hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_sha3_512_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                       PyObject *string) noexcept {
    return py_evp_constructor(module, "sha3_512", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_shake_128(module, data: object(c_default="NULL") = b'', *,
                      usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a shake-128 variable hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_shake_128_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                        PyObject *string) noexcept {
    return py_evp_constructor(module, "shake_128", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_shake_256(module, data: object(c_default="NULL") = b'', *,
                      usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a shake-256 variable hash object; optionally initialized with a string"
@end*/
static PyObject *openssl_shake_256_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                        PyObject *string) noexcept {
    return py_evp_constructor(module, "shake_256", data, string, usedforsecurity != 0);
}

// ---- HMAC -----------------------------------------------------------------------------------

// The library takes HMAC key lengths, and PBKDF2's lengths and count, as int.
static constexpr Py_ssize_t int_max = INT_MAX;

// A new reference to the digest named by `digestmod`: a name, or one of the module's
// openssl_* constructors (through `constructs`).
static EVP_MD *py_digest_by_digestmod(PyObject *module, PyObject *digestmod,
                                      Py_hash_type py_ht) noexcept {
    _digestkitstate *st = get_state(module);
    ext::Ref name_obj;
    if (PyUnicode_Check(digestmod)) {
        name_obj = ext::Ref::borrow(digestmod);
    } else {
        PyObject *found = nullptr;
        int rc = PyDict_GetItemRef(st->constructs, digestmod, &found);
        if (rc < 0) return nullptr;
        if (rc == 0) {
            PyErr_Format(st->unsupported_digestmod_error, "Unsupported digestmod %R", digestmod);
            return nullptr;
        }
        name_obj = ext::Ref::steal(found);
    }
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(name_obj.get(), &size);
    if (!name) return nullptr;
    if (std::strlen(name) != static_cast<size_t>(size)) {   // as the str converter refuses
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return py_digest_by_name(module, name, py_ht);
}

static int check_hmac_key(const Py_buffer *key) noexcept {
    if (key->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "key is too long.");
        return -1;
    }
    return 0;
}

static void HMAC_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<HMACobject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    if (HMAC_CTX *ctx = std::exchange(self->ctx, nullptr)) HMAC_CTX_free(ctx);
    PyObject_Free(op);
    Py_DECREF(type);
}

// Feeds `obj` into the HMAC context; 0, or -1 with an exception set.  From the first buffer
// of gil_minsize bytes or more on, the call runs without the GIL under the object's mutex.
static int _hmac_update(HMACobject *self, PyObject *obj) noexcept {
    ext::BufferView view;
    if (get_digest_buffer(obj, view) < 0) return -1;
    if (!self->use_mutex && view.size() >= gil_minsize) self->use_mutex = true;
    auto *data = view.bytes();
    auto len = static_cast<size_t>(view.size());
    int ok;
    if (self->use_mutex) {
        ext::GilReleased released;
        PyMutex_Lock(&self->mutex);
        ok = HMAC_Update(self->ctx, data, len);
        PyMutex_Unlock(&self->mutex);
    } else {
        ok = HMAC_Update(self->ctx, data, len);
    }
    if (!ok) {
        raise_no_reason();
        return -1;
    }
    return 0;
}

// Copies self's context into `out`, under the mutex once the object uses it (GIL held).
static int locked_HMAC_CTX_copy(HMAC_CTX *out, HMACobject *self) noexcept {
    if (!self->use_mutex) return HMAC_CTX_copy(out, self->ctx);
    PyMutex_Lock(&self->mutex);
    int ok = HMAC_CTX_copy(out, self->ctx);
    PyMutex_Unlock(&self->mutex);
    return ok;
}

// The context's digest, or nullptr with ValueError set.
static const EVP_MD *_hmac_md(HMACobject *self) noexcept {
    const EVP_MD *md = HMAC_CTX_get_md(self->ctx);
    if (!md) raise_ssl_error(PyExc_ValueError, "missing EVP_MD for HMAC context");
    return md;
}

static int _hmac_digest_size(HMACobject *self) noexcept {
    const EVP_MD *md = _hmac_md(self);
    if (!md) return -1;
    int size = EVP_MD_get_size(md);
    if (size <= 0) {
        raise_ssl_error(PyExc_ValueError, "invalid digest size");
        return -1;
    }
    return size;
}

// Finalises a copy of self's context into `out` (EVP_MAX_MD_SIZE bytes); the size, or -1.
static int _hmac_digest(HMACobject *self, unsigned char *out) noexcept {
    int size = _hmac_digest_size(self);
    if (size < 0) return -1;
    HMAC_CTX *temp = HMAC_CTX_new();
    if (!temp) {
        PyErr_NoMemory();
        return -1;
    }
    int ok = locked_HMAC_CTX_copy(temp, self) && HMAC_Final(temp, out, nullptr);
    HMAC_CTX_free(temp);
    if (!ok) {
        raise_no_reason();
        return -1;
    }
    return size;
}

/*@signet
def hmac_new(module, key: Py_buffer, msg: object(c_default="NULL") = b'',
             digestmod: object(c_default="NULL") = None):
    "Return a new hmac object."
@end*/
static PyObject *hmac_new_impl(PyObject *module, Py_buffer *key, PyObject *msg,
                               PyObject *digestmod) noexcept {
    if (!digestmod) {
        PyErr_SetString(PyExc_TypeError, "Missing required parameter 'digestmod'.");
        return nullptr;
    }
    if (check_hmac_key(key) < 0) return nullptr;
    HMAC_CTX *ctx;
    {
        DigestRef digest{py_digest_by_digestmod(module, digestmod, Py_hash_type::Py_ht_mac)};
        if (!digest.md) return nullptr;
        ctx = HMAC_CTX_new();
        if (!ctx) return PyErr_NoMemory();
        const void *key_bytes = key->buf ? key->buf : "";
        if (!HMAC_Init_ex(ctx, key_bytes, static_cast<int>(key->len), digest.md, nullptr)) {
            HMAC_CTX_free(ctx);
            return raise_no_reason();
        }
    }
    auto *self = PyObject_New(HMACobject, get_state(module)->HMACtype);
    if (!self) {
        HMAC_CTX_free(ctx);
        return nullptr;
    }
    self->ctx = ctx;
    self->use_mutex = false;
    self->mutex = PyMutex{};
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    if (msg && msg != Py_None && _hmac_update(self, msg) < 0) return nullptr;
    return owner.release();
}

/*@signet
class HMAC(c_prefix="hmacobj"):
    def update(self: HMACobject, msg):
        "Update the HMAC object with msg."
@end*/
static PyObject *hmacobj_update_impl(HMACobject *self, PyObject *msg) noexcept {
    if (_hmac_update(self, msg) < 0) return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class HMAC:
    def copy(self: HMACobject):
        'Return a copy ("clone") of the HMAC object.'
@end*/
static PyObject *hmacobj_copy_impl(HMACobject *self) noexcept {
    HMAC_CTX *ctx = HMAC_CTX_new();
    if (!ctx) return PyErr_NoMemory();
    if (!locked_HMAC_CTX_copy(ctx, self)) {
        HMAC_CTX_free(ctx);
        return raise_no_reason();
    }
    auto *copy = PyObject_New(HMACobject, Py_TYPE(self));
    if (!copy) {
        HMAC_CTX_free(ctx);
        return nullptr;
    }
    copy->ctx = ctx;
    copy->use_mutex = false;
    copy->mutex = PyMutex{};
    return reinterpret_cast<PyObject *>(copy);
}

/*@signet
class HMAC:
    def digest(self: HMACobject):
        "Return the digest of the bytes passed to the update() method so far."
@end*/
static PyObject *hmacobj_digest_impl(HMACobject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = _hmac_digest(self, out);
    if (size < 0) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HMAC:
    def hexdigest(self: HMACobject):
        """Return hexadecimal digest of the bytes passed to the update() method so far.

This may be used to exchange the value safely in email or other non-binary
environments."""
@end*/
static PyObject *hmacobj_hexdigest_impl(HMACobject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = _hmac_digest(self, out);
    if (size < 0) return nullptr;
    return _Py_strhex(reinterpret_cast<const char *>(out), size);
}

static PyObject *hmacobj_get_digest_size(PyObject *op, void *) noexcept {
    int size = _hmac_digest_size(reinterpret_cast<HMACobject *>(op));
    return size < 0 ? nullptr : PyLong_FromLong(size);
}

static PyObject *hmacobj_get_block_size(PyObject *op, void *) noexcept {
    const EVP_MD *md = _hmac_md(reinterpret_cast<HMACobject *>(op));
    return md ? PyLong_FromLong(EVP_MD_get_block_size(md)) : nullptr;
}

// The Python name of the context's digest.
static PyObject *hmacobj_digest_name(PyObject *op) noexcept {
    const EVP_MD *md = _hmac_md(reinterpret_cast<HMACobject *>(op));
    return md ? py_digest_name(md) : nullptr;
}

static PyObject *hmacobj_get_name(PyObject *op, void *) noexcept {
    ext::Ref name = ext::Ref::steal(hmacobj_digest_name(op));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("hmac-%U", name.get());
}

static PyObject *hmacobj_repr(PyObject *op) noexcept {
    ext::Ref name = ext::Ref::steal(hmacobj_digest_name(op));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%U HMAC object @ %p>", name.get(), op);
}

/*@signet
def hmac_digest(module, key: Py_buffer, msg: Py_buffer, digest: object):
    "Single-shot HMAC."
@end*/
static PyObject *hmac_digest_impl(PyObject *module, Py_buffer *key, Py_buffer *msg,
                                  PyObject *digest) noexcept {
    if (check_hmac_key(key) < 0) return nullptr;
    EVP_MD *evp = py_digest_by_digestmod(module, digest, Py_hash_type::Py_ht_mac);
    if (!evp) return nullptr;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    const void *key_bytes = key->buf ? key->buf : "";
    const unsigned char *msg_bytes = msg->buf ? static_cast<unsigned char *>(msg->buf)
                                              : reinterpret_cast<const unsigned char *>("");
    unsigned char *result;
    {
        // Touches only the pinned buffers, the digest and the local output.
        ext::GilReleased released;
        result = HMAC(evp, key_bytes, static_cast<int>(key->len), msg_bytes,
                      static_cast<size_t>(msg->len), out, &out_len);
    }
    EVP_MD_free(evp);
    if (!result) return raise_no_reason();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), out_len);
}

// ---- key derivation -------------------------------------------------------------------------

/*@signet
def pbkdf2_hmac(module, hash_name: str, password: Py_buffer, salt: Py_buffer,
                iterations: long, dklen: object = None):
    "Password based key derivation function 2 (PKCS #5 v2.0) with HMAC as pseudorandom function."
@end*/
static PyObject *pbkdf2_hmac_impl(PyObject *module, const char *hash_name, Py_buffer *password,
                                  Py_buffer *salt, long iterations, PyObject *dklen) noexcept {
    DigestRef digest{py_digest_by_name(module, hash_name, Py_hash_type::Py_ht_pbkdf2)};
    if (!digest.md) return nullptr;
    if (iterations < 1) {
        PyErr_SetString(PyExc_ValueError, "iteration value must be greater than 0.");
        return nullptr;
    }
    if (iterations > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "iteration value is too great.");
        return nullptr;
    }
    long dklen_value;
    if (dklen == Py_None) {
        dklen_value = EVP_MD_get_size(digest.md);
    } else {
        dklen_value = PyLong_AsLong(dklen);
        if (dklen_value == -1 && PyErr_Occurred()) return nullptr;
    }
    if (dklen_value < 1) {
        PyErr_SetString(PyExc_ValueError, "key length must be greater than 0.");
        return nullptr;
    }
    if (dklen_value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key length is too great.");
        return nullptr;
    }
    if (password->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "password is too long.");
        return nullptr;
    }
    if (salt->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "salt is too long.");
        return nullptr;
    }
    ext::Ref key = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, dklen_value));
    if (!key) return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(key.get()));
    auto *pass = static_cast<const char *>(password->buf);
    auto *salt_bytes = static_cast<const unsigned char *>(salt->buf);
    int ok;
    {
        // Touches only the pinned buffers, the digest and the fresh result.
        ext::GilReleased released;
        ok = PKCS5_PBKDF2_HMAC(pass ? pass : "", static_cast<int>(password->len),
                               salt_bytes ? salt_bytes : reinterpret_cast<const unsigned char *>(""),
                               static_cast<int>(salt->len), static_cast<int>(iterations),
                               digest.md, static_cast<int>(dklen_value), out);
    }
    if (!ok) return raise_no_reason();
    return key.release();
}

// n, r or p as an unsigned long; any failure becomes `message`.
static int scrypt_parameter(PyObject *obj, const char *message, unsigned long *out) noexcept {
    *out = PyLong_AsUnsignedLong(obj);
    if (*out == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    return 0;
}

/*@signet
def scrypt(module, password: Py_buffer, *, salt: Py_buffer(shown="None") = NULL,
           n: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           r: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           p: object(subclass_of="&PyLong_Type", shown_type="int", c_default="Py_None") = None,
           maxmem: long = 0, dklen: long = 64):
    "scrypt password-based key derivation function."
@end*/
static PyObject *scrypt_impl(PyObject *module, Py_buffer *password, Py_buffer *salt,
                             PyObject *n_obj, PyObject *r_obj, PyObject *p_obj, long maxmem,
                             long dklen) noexcept {
    (void)module;
    if (!salt->obj) {
        PyErr_SetString(PyExc_TypeError, "salt is required");
        return nullptr;
    }
    unsigned long n, r, p;
    if (scrypt_parameter(n_obj, "n is required and must be an unsigned int", &n) < 0)
        return nullptr;
    if (n < 2 || (n & (n - 1))) {
        PyErr_SetString(PyExc_ValueError, "n must be a power of 2.");
        return nullptr;
    }
    if (scrypt_parameter(r_obj, "r is required and must be an unsigned int", &r) < 0 ||
        scrypt_parameter(p_obj, "p is required and must be an unsigned int", &p) < 0)
        return nullptr;
    if (maxmem < 0) {
        PyErr_Format(PyExc_ValueError, "maxmem must be positive and smaller than %d", INT_MAX);
        return nullptr;
    }
    if (dklen < 1) {
        PyErr_Format(PyExc_ValueError, "dklen must be greater than 0 and smaller than %d",
                     INT_MAX);
        return nullptr;
    }
    // Refuses a combination before anything is allocated or computed.
    if (!EVP_PBE_scrypt(nullptr, 0, nullptr, 0, n, r, p, static_cast<uint64_t>(maxmem), nullptr,
                        0))
        return raise_ssl_error(PyExc_ValueError,
                               "Invalid parameter combination for n, r, p, maxmem.");
    ext::Ref key = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, dklen));
    if (!key) return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(key.get()));
    auto *pass = static_cast<const char *>(password->buf);
    auto *salt_bytes = static_cast<const unsigned char *>(salt->buf);
    int ok;
    {
        // Touches only the pinned buffers and the fresh result.
        ext::GilReleased released;
        ok = EVP_PBE_scrypt(pass ? pass : "", static_cast<size_t>(password->len),
                            salt_bytes ? salt_bytes : reinterpret_cast<const unsigned char *>(""),
                            static_cast<size_t>(salt->len), n, r, p,
                            static_cast<uint64_t>(maxmem), out, static_cast<size_t>(dklen));
    }
    if (!ok) return raise_no_reason();
    return key.release();
}

// ---- comparison and FIPS query --------------------------------------------------------------

// True when the two ranges are equal; the work always covers len_b bytes.
static bool _tscmp(const unsigned char *a, const unsigned char *b, Py_ssize_t len_a,
                   Py_ssize_t len_b) noexcept {
    const unsigned char *left;
    int result;
    if (len_a == len_b) {
        left = a;
        result = 0;
    } else {
        left = b;
        result = 1;
    }
    result |= CRYPTO_memcmp(left, b, static_cast<size_t>(len_b));
    return result == 0;
}

// Takes a one-dimensional simple buffer of a compare_digest operand.
static int compare_buffer(PyObject *obj, ext::BufferView &view) noexcept {
    if (view.acquire(obj, PyBUF_SIMPLE) < 0) return -1;
    if (view.view().ndim > 1) {
        PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

/*@signet
def compare_digest(module, a, b, /):
    """Return 'a == b'.

This function uses an approach designed to prevent
timing analysis, making it appropriate for cryptography.

a and b must both be of the same type: either str (ASCII only),
or any bytes-like object.

Note: If a and b are of different lengths, or if an error occurs,
a timing attack could theoretically reveal information about the
types and lengths of a and b--but not their values."""
@end*/
static PyObject *compare_digest_impl(PyObject *module, PyObject *a, PyObject *b) noexcept {
    (void)module;
    bool equal;
    if (PyUnicode_Check(a) && PyUnicode_Check(b)) {
        if (!PyUnicode_IS_ASCII(a) || !PyUnicode_IS_ASCII(b)) {
            PyErr_SetString(PyExc_TypeError,
                            "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        equal = _tscmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b),
                       PyUnicode_GET_LENGTH(a), PyUnicode_GET_LENGTH(b));
    } else {
        if (!PyObject_CheckBuffer(a) && !PyObject_CheckBuffer(b)) {
            PyErr_Format(PyExc_TypeError,
                         "unsupported operand types(s) or combination of types: "
                         "'%.100s' and '%.100s'",
                         Py_TYPE(a)->tp_name, Py_TYPE(b)->tp_name);
            return nullptr;
        }
        ext::BufferView view_a, view_b;
        if (compare_buffer(a, view_a) < 0 || compare_buffer(b, view_b) < 0) return nullptr;
        equal = _tscmp(view_a.bytes(), view_b.bytes(), view_a.size(), view_b.size());
    }
    return PyBool_FromLong(equal);
}

/*@signet
def get_fips_mode(module) -> int:
    """Determine the OpenSSL FIPS mode of operation.

Returns whether the default properties of the default library context ask for
FIPS implementations.  Effectively any non-zero return value indicates FIPS
mode; values other than 1 may have additional significance."""
@end*/
static int get_fips_mode_impl(PyObject *module) noexcept {
    (void)module;
    return EVP_default_properties_is_fips_enabled(nullptr);
}

// ---- type tables ----------------------------------------------------------------------------

static PyMethodDef EVP_methods[] = {
    EVP_update_METHODDEF
    EVP_digest_METHODDEF
    EVP_hexdigest_METHODDEF
    EVP_copy_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef EVP_getset[] = {
    {"digest_size", EVP_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", EVP_get_block_size, nullptr, nullptr, nullptr},
    {"name", EVP_get_name, nullptr, PyDoc_STR("algorithm name."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyDoc_STRVAR(hashtype_doc,
             "HASH(name, string=b'')\n"
             "\n"
             "A hash is an object used to calculate a checksum of a string of information.\n"
             "\n"
             "Methods:\n"
             "\n"
             "update() -- updates the current digest with an additional string\n"
             "digest() -- return the current digest value\n"
             "hexdigest() -- return the current digest as a string of hexadecimal digits\n"
             "copy() -- return a copy of the current hash object\n"
             "\n"
             "Attributes:\n"
             "\n"
             "name -- the hash algorithm being used by this object\n"
             "digest_size -- number of bytes in this hashes output");

static PyType_Slot EVPtype_slots[] = {{Py_tp_dealloc, (void *)EVP_dealloc},
                                      {Py_tp_repr, (void *)EVP_repr},
                                      {Py_tp_doc, (void *)hashtype_doc},
                                      {Py_tp_methods, EVP_methods},
                                      {Py_tp_getset, EVP_getset},
                                      {0, nullptr}};

static PyType_Spec EVPtype_spec = {
    .name = "_digestkit.HASH",
    .basicsize = sizeof(EVPobject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = EVPtype_slots,
};

static PyMethodDef EVPXOF_methods[] = {
    EVPXOF_digest_METHODDEF
    EVPXOF_hexdigest_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef EVPXOF_getset[] = {
    {"digest_size", EVPXOF_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyDoc_STRVAR(hashxoftype_doc,
             "HASHXOF(name, string=b'')\n"
             "\n"
             "A hash is an object used to calculate a checksum of a string of information.\n"
             "\n"
             "Methods:\n"
             "\n"
             "update() -- updates the current digest with an additional string\n"
             "digest(length) -- return the current digest value\n"
             "hexdigest(length) -- return the current digest as a string of hexadecimal digits\n"
             "copy() -- return a copy of the current hash object\n"
             "\n"
             "Attributes:\n"
             "\n"
             "name -- the hash algorithm being used by this object\n"
             "digest_size -- number of bytes in this hashes output");

static PyType_Slot EVPXOFtype_slots[] = {{Py_tp_doc, (void *)hashxoftype_doc},
                                         {Py_tp_methods, EVPXOF_methods},
                                         {Py_tp_getset, EVPXOF_getset},
                                         {0, nullptr}};

static PyType_Spec EVPXOFtype_spec = {
    .name = "_digestkit.HASHXOF",
    .basicsize = sizeof(EVPobject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = EVPXOFtype_slots,
};

static PyMethodDef HMAC_methods[] = {
    hmacobj_update_METHODDEF
    hmacobj_digest_METHODDEF
    hmacobj_hexdigest_METHODDEF
    hmacobj_copy_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef HMAC_getset[] = {
    {"digest_size", hmacobj_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", hmacobj_get_block_size, nullptr, nullptr, nullptr},
    {"name", hmacobj_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyDoc_STRVAR(hmactype_doc,
             "The object used to calculate HMAC of a message.\n"
             "\n"
             "Methods:\n"
             "\n"
             "update() -- updates the current digest with an additional string\n"
             "digest() -- return the current digest value\n"
             "hexdigest() -- return the current digest as a string of hexadecimal digits\n"
             "copy() -- return a copy of the current hash object\n"
             "\n"
             "Attributes:\n"
             "\n"
             "name -- the name, including the hash algorithm used by this object\n"
             "digest_size -- number of bytes in digest() output\n");

static PyType_Slot HMACtype_slots[] = {{Py_tp_doc, (void *)hmactype_doc},
                                       {Py_tp_repr, (void *)hmacobj_repr},
                                       {Py_tp_dealloc, (void *)HMAC_dealloc},
                                       {Py_tp_methods, HMAC_methods},
                                       {Py_tp_getset, HMAC_getset},
                                       {0, nullptr}};

static PyType_Spec HMACtype_spec = {
    .name = "_digestkit.HMAC",
    .basicsize = sizeof(HMACobject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = HMACtype_slots,
};

// ---- module ---------------------------------------------------------------------------------

// The order matters: `constructs` follows it.
static PyMethodDef EVP_functions[] = {
    EVP_new_METHODDEF
    pbkdf2_hmac_METHODDEF
    scrypt_METHODDEF
    get_fips_mode_METHODDEF
    compare_digest_METHODDEF
    hmac_digest_METHODDEF
    hmac_new_METHODDEF
    openssl_md5_METHODDEF
    openssl_sha1_METHODDEF
    openssl_sha224_METHODDEF
    openssl_sha256_METHODDEF
    openssl_sha384_METHODDEF
    openssl_sha512_METHODDEF
    openssl_sha3_224_METHODDEF
    openssl_sha3_256_METHODDEF
    openssl_sha3_384_METHODDEF
    openssl_sha3_512_METHODDEF
    openssl_shake_128_METHODDEF
    openssl_shake_256_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static int digestkit_exec_hashtable(PyObject *m) noexcept {
    _digestkitstate *st = get_state(m);
    st->hashtable = py_hashentry_table_new();
    if (!st->hashtable) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Creates a type not tied to the module (its methods never need the state), stores and adds it.
static int digestkit_add_type(PyObject *m, PyTypeObject **field, PyType_Spec *spec,
                              PyTypeObject *base = nullptr) noexcept {
    ext::Ref bases;
    if (base) {
        bases = ext::Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
        if (!bases) return -1;
    }
    PyObject *type = bases ? PyType_FromSpecWithBases(spec, bases.get()) : PyType_FromSpec(spec);
    if (!type) return -1;
    *field = reinterpret_cast<PyTypeObject *>(type);
    return PyModule_AddType(m, *field);
}

static int digestkit_exec_hash_type(PyObject *m) noexcept {
    return digestkit_add_type(m, &get_state(m)->EVPtype, &EVPtype_spec);
}

static int digestkit_exec_hashxof_type(PyObject *m) noexcept {
    _digestkitstate *st = get_state(m);
    return digestkit_add_type(m, &st->EVPXOFtype, &EVPXOFtype_spec, st->EVPtype);
}

static int digestkit_exec_hmac_type(PyObject *m) noexcept {
    return digestkit_add_type(m, &get_state(m)->HMACtype, &HMACtype_spec);
}

// The walk of provided digests: fills `set` with Python names.
struct _InternalNameMapperState {
    PyObject *set;   // borrowed: the frozenset being filled
    int error;
};

static void _openssl_hash_name_mapper(EVP_MD *md, void *arg) noexcept {
    auto *state = static_cast<_InternalNameMapperState *>(arg);
    if (!md || EVP_MD_get_type(md) == NID_undef) return;
    ext::Ref name = ext::Ref::steal(py_digest_name(md));
    if (!name || PySet_Add(state->set, name.get()) != 0) {
        PyErr_Clear();
        state->error = 1;
    }
}

static int digestkit_exec_md_meth_names(PyObject *m) noexcept {
    ext::Ref set = ext::Ref::steal(PyFrozenSet_New(nullptr));
    if (!set) return -1;
    _InternalNameMapperState state = {set.get(), 0};
    EVP_MD_do_all_provided(nullptr, _openssl_hash_name_mapper, &state);
    if (state.error) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    return PyModule_Add(m, "openssl_md_meth_names", set.release());
}

static int digestkit_exec_constructors(PyObject *m) noexcept {
    _digestkitstate *st = get_state(m);
    PyModuleDef *def = PyModule_GetDef(m);
    if (!def) return -1;
    st->constructs = PyDict_New();
    if (!st->constructs) return -1;
    for (const PyMethodDef *fdef = def->m_methods; fdef->ml_name; fdef++) {
        if (std::strncmp(fdef->ml_name, "openssl_", 8) != 0) continue;
        ext::Ref func = ext::Ref::steal(PyObject_GetAttrString(m, fdef->ml_name));
        if (!func) return -1;
        ext::Ref name = ext::Ref::steal(PyUnicode_FromString(fdef->ml_name + 8));
        if (!name) return -1;
        if (PyDict_SetItem(st->constructs, func.get(), name.get()) < 0) return -1;
    }
    return PyModule_Add(m, "_constructors", PyDictProxy_New(st->constructs));
}

static int digestkit_exec_exception(PyObject *m) noexcept {
    _digestkitstate *st = get_state(m);
    st->unsupported_digestmod_error =
        ext::add_exception(m, "_digestkit.UnsupportedDigestmodError", PyExc_ValueError);
    return st->unsupported_digestmod_error ? 0 : -1;
}

static int digestkit_traverse(PyObject *m, visitproc visit, void *arg) noexcept {
    return ext::module_traverse<_digestkitstate>(m, visit, arg);
}

static int digestkit_clear(PyObject *m) noexcept {
    _digestkitstate *st = get_state(m);
    if (!st) return 0;
    ext::clear_refs(st);
    if (_Py_hashtable_t *ht = std::exchange(st->hashtable, nullptr)) _Py_hashtable_destroy(ht);
    return 0;
}

static void digestkit_free(void *m) noexcept { digestkit_clear(static_cast<PyObject *>(m)); }

static PyModuleDef_Slot digestkit_slots[] = {
    {Py_mod_exec, (void *)digestkit_exec_hashtable},
    {Py_mod_exec, (void *)digestkit_exec_hash_type},
    {Py_mod_exec, (void *)digestkit_exec_hashxof_type},
    {Py_mod_exec, (void *)digestkit_exec_hmac_type},
    {Py_mod_exec, (void *)digestkit_exec_md_meth_names},
    {Py_mod_exec, (void *)digestkit_exec_constructors},
    {Py_mod_exec, (void *)digestkit_exec_exception},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef digestkit_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_digestkit",
    .m_doc = "OpenSSL interface for digestkit module",
    .m_size = sizeof(_digestkitstate),
    .m_methods = EVP_functions,
    .m_slots = digestkit_slots,
    .m_traverse = digestkit_traverse,
    .m_clear = digestkit_clear,
    .m_free = digestkit_free,
};

PyMODINIT_FUNC PyInit__digestkit() { return PyModuleDef_Init(&digestkit_module); }
