// _digestkit's HASH and HASHXOF types and the constructors that make them.
#include "_digestkit.h"

#include "pycore_strhex.h" // _Py_strhex

/*@signet
module _digestkit
prefix digest_
@end*/

// Owns an EVP_MD_CTX for a scope.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

#include "signet/hash.h"

static HashObject *hash_object_new(PyTypeObject *type) noexcept {
    auto *self = PyObject_New(HashObject, type);
    if (!self)
        return nullptr;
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

// Frees the context; ext::plain_dealloc frees the object and drops the type.
static void hash_finalize(HashObject *self) noexcept { EVP_MD_CTX_free(self->ctx); }

// Feeds a buffer into ctx in one library call; a zero-length buffer makes none.  Runs without
// the GIL when `unlocked`; the failure is raised once the GIL is held again.
static int hash_feed(EVP_MD_CTX *ctx, const void *data, Py_ssize_t len, bool unlocked,
                     PyMutex *mutex = nullptr) noexcept {
    if (len == 0)
        return 0;
    int ok;
    if (unlocked) {
        ext::GilReleased released;
        if (mutex)
            PyMutex_Lock(mutex);
        ok = EVP_DigestUpdate(ctx, data, static_cast<size_t>(len));
        if (mutex)
            PyMutex_Unlock(mutex);
    } else {
        ok = EVP_DigestUpdate(ctx, data, static_cast<size_t>(len));
    }
    if (!ok) {
        digest_raise_no_reason();
        return -1;
    }
    return 0;
}

// Copies self's context into `out`, a fresh context, under the mutex once the object uses it
// (GIL held).  The _ex copy: a fresh context needs no reset first.
static int hash_copy_context(EVP_MD_CTX *out, HashObject *self) noexcept {
    if (!self->use_mutex)
        return EVP_MD_CTX_copy_ex(out, self->ctx);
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
class HASH(c_prefix="hash"):
    def update(self: HashObject, obj, /):
        "Update this hash object's state with the provided string."
@end*/
static PyObject *digest_hash_update_impl(HashObject *self, PyObject *obj) noexcept {
    ext::BufferView view;
    if (digest_get_buffer(obj, view) < 0)
        return nullptr;
    if (!self->use_mutex && view.size() >= gil_minsize)
        self->use_mutex = true;
    if (hash_feed(self->ctx, view.data(), view.size(), self->use_mutex, &self->mutex) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Finalises a copy of self's context into `out` (at least EVP_MAX_MD_SIZE bytes); returns the
// digest size, or -1 with an exception set.
static int hash_final_copy(HashObject *self, unsigned char *out) noexcept {
    DigestContext temp;
    if (!temp.ctx) {
        PyErr_NoMemory();
        return -1;
    }
    if (!hash_copy_context(temp.ctx, self)) {
        digest_raise_no_reason();
        return -1;
    }
    int size = ctx_digest_size(temp.ctx);
    // The _ex final: the copy is freed (and cleansed) right after, so no reset in between.
    if (size < 0 || !EVP_DigestFinal_ex(temp.ctx, out, nullptr)) {
        digest_raise_no_reason();
        return -1;
    }
    return size;
}

/*@signet
class HASH:
    def digest(self: HashObject):
        "Return the digest value as a bytes object."
@end*/
static PyObject *digest_hash_digest_impl(HashObject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = hash_final_copy(self, out);
    if (size < 0)
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HASH:
    def hexdigest(self: HashObject):
        "Return the digest value as a string of hexadecimal digits."
@end*/
static PyObject *digest_hash_hexdigest_impl(HashObject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = hash_final_copy(self, out);
    if (size < 0)
        return nullptr;
    return _Py_strhex(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HASH:
    def copy(self: HashObject):
        "Return a copy of the hash object."
@end*/
static PyObject *digest_hash_copy_impl(HashObject *self) noexcept {
    auto *copy = hash_object_new(Py_TYPE(self));
    if (!copy)
        return nullptr;
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(copy));
    if (!hash_copy_context(copy->ctx, self))
        return digest_raise_no_reason();
    return owner.release();
}

static PyObject *digest_hash_get_digest_size(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<HashObject *>(op);
    return PyLong_FromLong(ctx_digest_size(self->ctx));
}

static PyObject *digest_hash_get_block_size(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<HashObject *>(op);
    return PyLong_FromLong(EVP_MD_CTX_get_block_size(self->ctx));
}

static PyObject *digest_hash_get_name(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<HashObject *>(op);
    const EVP_MD *md = EVP_MD_CTX_get0_md(self->ctx);
    if (!md)
        return digest_raise_no_reason();
    return digest_python_name(md);
}

static PyObject *digest_hash_repr(PyObject *op) noexcept {
    ext::Ref name = ext::Ref::steal(digest_hash_get_name(op, nullptr));
    if (!name)
        return nullptr;
    return PyUnicode_FromFormat("<%U %s object @ %p>", name.get(), Py_TYPE(op)->tp_name, op);
}

// HASHXOF: `length` bytes of output from a finalised copy into `out`; 0, or -1 with an
// exception set.
static int hashxof_final_copy(HashObject *self, unsigned char *out, Py_ssize_t length) noexcept {
    DigestContext temp;
    if (!temp.ctx) {
        PyErr_NoMemory();
        return -1;
    }
    if (!hash_copy_context(temp.ctx, self) ||
        !EVP_DigestFinalXOF(temp.ctx, out, static_cast<size_t>(length))) {
        digest_raise_no_reason();
        return -1;
    }
    return 0;
}

/*@signet
class HASHXOF(c_prefix="hashxof"):
    def digest(self: HashObject, length: Py_ssize_t):
        "Return the digest value as a bytes object."
@end*/
static PyObject *digest_hashxof_digest_impl(HashObject *self, Py_ssize_t length) noexcept {
    ext::Ref result = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, length));
    if (!result)
        return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result.get()));
    if (hashxof_final_copy(self, out, length) < 0)
        return nullptr;
    return result.release();
}

/*@signet
class HASHXOF:
    def hexdigest(self: HashObject, length: Py_ssize_t):
        "Return the digest value as a string of hexadecimal digits."
@end*/
static PyObject *digest_hashxof_hexdigest_impl(HashObject *self, Py_ssize_t length) noexcept {
    // A negative length becomes a size no allocator grants: MemoryError.
    auto *out = static_cast<unsigned char *>(PyMem_Malloc(static_cast<size_t>(length)));
    if (!out)
        return PyErr_NoMemory();
    PyObject *result = nullptr;
    if (hashxof_final_copy(self, out, length) == 0)
        result = _Py_strhex(reinterpret_cast<const char *>(out), length);
    PyMem_Free(out);
    return result;
}

static PyObject *digest_hashxof_get_digest_size(PyObject *, void *) noexcept {
    return PyLong_FromLong(0);
}

// ---- constructors ---------------------------------------------------------------------------

// The common constructor: `data` is the initial data or nullptr for none.
static PyObject *hash_from_name(PyObject *module, const char *digestname, PyObject *data,
                                bool usedforsecurity) noexcept {
    ext::BufferView view;
    if (data && digest_get_buffer(data, view) < 0)
        return nullptr;
    DigestRef digest{digest_by_name(
        module, digestname, usedforsecurity ? DigestUse::hash : DigestUse::hash_nosecurity)};
    if (!digest.md)
        return nullptr;
    digestkit_state *st = ext::module_state<digestkit_state>(module);
    PyTypeObject *type =
        (EVP_MD_get_flags(digest.md) & EVP_MD_FLAG_XOF) ? st->hashxof_type : st->hash_type;
    auto *self = hash_object_new(type);
    if (!self)
        return nullptr;
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    if (!EVP_DigestInit_ex(self->ctx, digest.md, nullptr))
        return digest_raise_no_reason();
    // No other thread can reach the new object yet: large data runs unlocked, without mutex.
    if (view && hash_feed(self->ctx, view.data(), view.size(), view.size() >= gil_minsize) < 0)
        return nullptr;
    return owner.release();
}

static PyObject *hash_constructor(PyObject *module, const char *digestname, PyObject *data,
                                  PyObject *string, bool usedforsecurity) noexcept {
    PyObject *initial;
    if (digestkit::data_argument(&initial, data, string) < 0)
        return nullptr;
    return hash_from_name(module, digestname, initial, usedforsecurity);
}

/*@signet
def new(module, name: str, data: object(c_default="NULL") = b'', *,
        usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    """Return a new hash object using the named algorithm.

An optional string argument may be provided and will be
automatically hashed.

The MD5 and SHA1 algorithms are always supported."""
@end*/
static PyObject *digest_new_impl(PyObject *module, const char *name, PyObject *data,
                                 int usedforsecurity, PyObject *string) noexcept {
    return hash_constructor(module, name, data, string, usedforsecurity != 0);
}

/*@signet
def openssl_md5(module, data: object(c_default="NULL") = b'', *,
                usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a md5 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_md5_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                         PyObject *string) noexcept {
    return hash_constructor(module, "md5", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha1(module, data: object(c_default="NULL") = b'', *,
                 usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha1 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha1_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                          PyObject *string) noexcept {
    return hash_constructor(module, "sha1", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha224(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha224 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha224_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                            PyObject *string) noexcept {
    return hash_constructor(module, "sha224", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha256(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha256 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha256_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                            PyObject *string) noexcept {
    return hash_constructor(module, "sha256", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha384(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha384 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha384_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                            PyObject *string) noexcept {
    return hash_constructor(module, "sha384", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha512(module, data: object(c_default="NULL") = b'', *,
                   usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha512 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha512_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                            PyObject *string) noexcept {
    return hash_constructor(module, "sha512", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_224(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-224 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha3_224_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                              PyObject *string) noexcept {
    return hash_constructor(module, "sha3_224", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_256(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-256 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha3_256_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                              PyObject *string) noexcept {
    return hash_constructor(module, "sha3_256", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_384(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-384 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha3_384_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                              PyObject *string) noexcept {
    return hash_constructor(module, "sha3_384", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_sha3_512(module, data: object(c_default="NULL") = b'', *,
                     usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a sha3-512 hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_sha3_512_impl(PyObject *module, PyObject *data, int usedforsecurity,
                                              PyObject *string) noexcept {
    return hash_constructor(module, "sha3_512", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_shake_128(module, data: object(c_default="NULL") = b'', *,
                      usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a shake-128 variable hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_shake_128_impl(PyObject *module, PyObject *data,
                                               int usedforsecurity, PyObject *string) noexcept {
    return hash_constructor(module, "shake_128", data, string, usedforsecurity != 0);
}

/*@signet
def openssl_shake_256(module, data: object(c_default="NULL") = b'', *,
                      usedforsecurity: bool = True, string: object(c_default="NULL") = None):
    "Returns a shake-256 variable hash object; optionally initialized with a string"
@end*/
static PyObject *digest_openssl_shake_256_impl(PyObject *module, PyObject *data,
                                               int usedforsecurity, PyObject *string) noexcept {
    return hash_constructor(module, "shake_256", data, string, usedforsecurity != 0);
}

// ---- type tables ----------------------------------------------------------------------------

static PyGetSetDef hash_getset[] = {
    {"digest_size", digest_hash_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", digest_hash_get_block_size, nullptr, nullptr, nullptr},
    {"name", digest_hash_get_name, nullptr, PyDoc_STR("algorithm name."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef hash_methods[] = {
    digest_hash_update_METHODDEF,
    digest_hash_digest_METHODDEF,
    digest_hash_hexdigest_METHODDEF,
    digest_hash_copy_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(hash_doc,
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

static PyType_Slot hash_slots[] = {{Py_tp_dealloc, (void *)ext::plain_dealloc<hash_finalize>},
                                   {Py_tp_repr, (void *)digest_hash_repr},
                                   {Py_tp_doc, (void *)hash_doc},
                                   {Py_tp_methods, hash_methods},
                                   {Py_tp_getset, hash_getset},
                                   {0, nullptr}};

PyType_Spec hash_spec = {
    .name = "_digestkit.HASH",
    .basicsize = sizeof(HashObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = hash_slots,
};

static PyGetSetDef hashxof_getset[] = {
    {"digest_size", digest_hashxof_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef hashxof_methods[] = {
    digest_hashxof_digest_METHODDEF,
    digest_hashxof_hexdigest_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(hashxof_doc,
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

static PyType_Slot hashxof_slots[] = {{Py_tp_doc, (void *)hashxof_doc},
                                      {Py_tp_methods, hashxof_methods},
                                      {Py_tp_getset, hashxof_getset},
                                      {0, nullptr}};

PyType_Spec hashxof_spec = {
    .name = "_digestkit.HASHXOF",
    .basicsize = sizeof(HashObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = hashxof_slots,
};

PyMethodDef hash_new_functions[] = {
    digest_new_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef hash_constructor_functions[] = {
    digest_openssl_md5_METHODDEF,
    digest_openssl_sha1_METHODDEF,
    digest_openssl_sha224_METHODDEF,
    digest_openssl_sha256_METHODDEF,
    digest_openssl_sha384_METHODDEF,
    digest_openssl_sha512_METHODDEF,
    digest_openssl_sha3_224_METHODDEF,
    digest_openssl_sha3_256_METHODDEF,
    digest_openssl_sha3_384_METHODDEF,
    digest_openssl_sha3_512_METHODDEF,
    digest_openssl_shake_128_METHODDEF,
    digest_openssl_shake_256_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
