// _digestkit's HASH and HASHXOF types and the constructors that make them.
#include "digestkit.h"

#include "pycore_strhex.h"      // _Py_strhex

/*@signet
module _digestkit
@end*/

// Owns an EVP_MD_CTX for a scope.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

#include "signet/hash.h"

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

PyType_Spec EVPtype_spec = {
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

PyType_Spec EVPXOFtype_spec = {
    .name = "_digestkit.HASHXOF",
    .basicsize = sizeof(EVPobject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = EVPXOFtype_slots,
};

PyMethodDef EVP_new_functions[] = {
    EVP_new_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef EVP_constructor_functions[] = {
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
