// _digestkit: message digests over OpenSSL 3 -- the digest-name table and its cache, the error
// translator, and the HASH and HASHXOF objects with their constructors.
#include "digestkit.h"

#include "pycore_hashtable.h"   // the digest-name table
extern "C" {
#include "pycore_pyhash.h"      // _Py_HashBytes (the header has no C++ guard)
}
#include "pycore_strhex.h"      // _Py_strhex

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdarg>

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

#include "signet/_digestkitmodule.h"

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

// Copies self's context into `out`, under the mutex once the object uses it (GIL held).
static int locked_EVP_MD_CTX_copy(EVP_MD_CTX *out, EVPobject *self) noexcept {
    if (!self->use_mutex) return EVP_MD_CTX_copy(out, self->ctx);
    PyMutex_Lock(&self->mutex);
    int ok = EVP_MD_CTX_copy(out, self->ctx);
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
    int size = ctx_digest_size(temp.ctx);   // before the final: 3.0 forgets the digest there
    if (size < 0 || !EVP_DigestFinal(temp.ctx, out, nullptr)) {
        raise_no_reason();
        return -1;
    }
    return size;
}

/*@signet
class HASH(c_prefix="EVP"):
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
class HASH(c_prefix="EVP"):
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
class HASH(c_prefix="EVP"):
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
class HASHXOF(c_prefix="EVPXOF"):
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

// ---- module ---------------------------------------------------------------------------------

// The order matters: `constructs` follows it.
static PyMethodDef EVP_functions[] = {
    EVP_new_METHODDEF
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

// The HMAC type comes with the HMAC objects (issue 21).
static int digestkit_exec_hmac_type(PyObject *) noexcept { return 0; }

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
