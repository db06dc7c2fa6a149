// _digestkit's HMAC type, hmac_new() that makes it and the one-shot hmac_digest().
#include "_digestkit.h"

#include "pycore_strhex.h" // _Py_strhex

/*@signet
module _digestkit
prefix digest_
@end*/

#include "signet/hmac.h"

static int check_hmac_key(const Py_buffer *key) noexcept {
    if (key->len > int_max) {
        PyErr_SetString(PyExc_OverflowError, "key is too long.");
        return -1;
    }
    return 0;
}

// Frees the context; ext::plain_dealloc frees the object and drops the type.
static void hmac_finalize(HmacObject *self) noexcept {
    if (HMAC_CTX *ctx = std::exchange(self->ctx, nullptr))
        HMAC_CTX_free(ctx);
}

// Feeds `obj` into the HMAC context; 0, or -1 with an exception set.  From the first buffer
// of gil_minsize bytes or more on, the call runs without the GIL under the object's mutex.
static int hmac_feed(HmacObject *self, PyObject *obj) noexcept {
    ext::BufferView view;
    if (digest_get_buffer(obj, view) < 0)
        return -1;
    if (!self->use_mutex && view.size() >= gil_minsize)
        self->use_mutex = true;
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
        digest_raise_no_reason();
        return -1;
    }
    return 0;
}

// Copies self's context into `out`, under the mutex once the object uses it (GIL held).
static int hmac_copy_context(HMAC_CTX *out, HmacObject *self) noexcept {
    if (!self->use_mutex)
        return HMAC_CTX_copy(out, self->ctx);
    PyMutex_Lock(&self->mutex);
    int ok = HMAC_CTX_copy(out, self->ctx);
    PyMutex_Unlock(&self->mutex);
    return ok;
}

// The context's digest, or nullptr with ValueError set.
static const EVP_MD *hmac_md(HmacObject *self) noexcept {
    const EVP_MD *md = HMAC_CTX_get_md(self->ctx);
    if (!md)
        digest_raise(PyExc_ValueError, "missing EVP_MD for HMAC context");
    return md;
}

static int hmac_digest_size(HmacObject *self) noexcept {
    const EVP_MD *md = hmac_md(self);
    if (!md)
        return -1;
    int size = EVP_MD_get_size(md);
    if (size <= 0) {
        digest_raise(PyExc_ValueError, "invalid digest size");
        return -1;
    }
    return size;
}

// Finalises a copy of self's context into `out` (EVP_MAX_MD_SIZE bytes); the size, or -1.
static int hmac_final_copy(HmacObject *self, unsigned char *out) noexcept {
    int size = hmac_digest_size(self);
    if (size < 0)
        return -1;
    HMAC_CTX *temp = HMAC_CTX_new();
    if (!temp) {
        PyErr_NoMemory();
        return -1;
    }
    int ok = hmac_copy_context(temp, self) && HMAC_Final(temp, out, nullptr);
    HMAC_CTX_free(temp);
    if (!ok) {
        digest_raise_no_reason();
        return -1;
    }
    return size;
}

/*@signet
def hmac_new(module, key: Py_buffer, msg: object(c_default="NULL") = b'',
             digestmod: object(c_default="NULL") = None):
    "Return a new hmac object."
@end*/
static PyObject *digest_hmac_new_impl(PyObject *module, Py_buffer *key, PyObject *msg,
                                      PyObject *digestmod) noexcept {
    if (!digestmod) {
        PyErr_SetString(PyExc_TypeError, "Missing required parameter 'digestmod'.");
        return nullptr;
    }
    if (check_hmac_key(key) < 0)
        return nullptr;
    HMAC_CTX *ctx;
    {
        DigestRef digest{digest_by_digestmod(module, digestmod, DigestUse::mac)};
        if (!digest.md)
            return nullptr;
        ctx = HMAC_CTX_new();
        if (!ctx)
            return PyErr_NoMemory();
        const void *key_bytes = key->buf ? key->buf : "";
        if (!HMAC_Init_ex(ctx, key_bytes, static_cast<int>(key->len), digest.md, nullptr)) {
            HMAC_CTX_free(ctx);
            return digest_raise_no_reason();
        }
    }
    auto *self = PyObject_New(HmacObject, ext::module_state<digestkit_state>(module)->hmac_type);
    if (!self) {
        HMAC_CTX_free(ctx);
        return nullptr;
    }
    self->ctx = ctx;
    self->use_mutex = false;
    self->mutex = PyMutex{};
    ext::Ref owner = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    if (msg && msg != Py_None && hmac_feed(self, msg) < 0)
        return nullptr;
    return owner.release();
}

/*@signet
class HMAC(c_prefix="hmacobject"):
    def update(self: HmacObject, msg):
        "Update the HMAC object with msg."
@end*/
static PyObject *digest_hmacobject_update_impl(HmacObject *self, PyObject *msg) noexcept {
    if (hmac_feed(self, msg) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class HMAC:
    def copy(self: HmacObject):
        'Return a copy ("clone") of the HMAC object.'
@end*/
static PyObject *digest_hmacobject_copy_impl(HmacObject *self) noexcept {
    HMAC_CTX *ctx = HMAC_CTX_new();
    if (!ctx)
        return PyErr_NoMemory();
    if (!hmac_copy_context(ctx, self)) {
        HMAC_CTX_free(ctx);
        return digest_raise_no_reason();
    }
    auto *copy = PyObject_New(HmacObject, Py_TYPE(self));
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
    def digest(self: HmacObject):
        "Return the digest of the bytes passed to the update() method so far."
@end*/
static PyObject *digest_hmacobject_digest_impl(HmacObject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = hmac_final_copy(self, out);
    if (size < 0)
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), size);
}

/*@signet
class HMAC:
    def hexdigest(self: HmacObject):
        """Return hexadecimal digest of the bytes passed to the update() method so far.

This may be used to exchange the value safely in email or other non-binary
environments."""
@end*/
static PyObject *digest_hmacobject_hexdigest_impl(HmacObject *self) noexcept {
    unsigned char out[EVP_MAX_MD_SIZE];
    int size = hmac_final_copy(self, out);
    if (size < 0)
        return nullptr;
    return _Py_strhex(reinterpret_cast<const char *>(out), size);
}

static PyObject *digest_hmacobject_get_digest_size(PyObject *op, void *) noexcept {
    int size = hmac_digest_size(reinterpret_cast<HmacObject *>(op));
    return size < 0 ? nullptr : PyLong_FromLong(size);
}

static PyObject *digest_hmacobject_get_block_size(PyObject *op, void *) noexcept {
    const EVP_MD *md = hmac_md(reinterpret_cast<HmacObject *>(op));
    return md ? PyLong_FromLong(EVP_MD_get_block_size(md)) : nullptr;
}

// The Python name of the context's digest.
static PyObject *hmac_digest_name(PyObject *op) noexcept {
    const EVP_MD *md = hmac_md(reinterpret_cast<HmacObject *>(op));
    return md ? digest_python_name(md) : nullptr;
}

static PyObject *digest_hmacobject_get_name(PyObject *op, void *) noexcept {
    ext::Ref name = ext::Ref::steal(hmac_digest_name(op));
    if (!name)
        return nullptr;
    return PyUnicode_FromFormat("hmac-%U", name.get());
}

static PyObject *digest_hmacobject_repr(PyObject *op) noexcept {
    ext::Ref name = ext::Ref::steal(hmac_digest_name(op));
    if (!name)
        return nullptr;
    return PyUnicode_FromFormat("<%U HMAC object @ %p>", name.get(), op);
}

/*@signet
def hmac_digest(module, key: Py_buffer, msg: Py_buffer, digest: object):
    "Single-shot HMAC."
@end*/
static PyObject *digest_hmac_digest_impl(PyObject *module, Py_buffer *key, Py_buffer *msg,
                                         PyObject *digest) noexcept {
    if (check_hmac_key(key) < 0)
        return nullptr;
    EVP_MD *evp = digest_by_digestmod(module, digest, DigestUse::mac);
    if (!evp)
        return nullptr;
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
    if (!result)
        return digest_raise_no_reason();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), out_len);
}

static PyGetSetDef hmac_getset[] = {
    {"digest_size", digest_hmacobject_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", digest_hmacobject_get_block_size, nullptr, nullptr, nullptr},
    {"name", digest_hmacobject_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef hmac_methods[] = {
    digest_hmacobject_update_METHODDEF,
    digest_hmacobject_digest_METHODDEF,
    digest_hmacobject_hexdigest_METHODDEF,
    digest_hmacobject_copy_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(hmac_doc,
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

static PyType_Slot hmac_slots[] = {{Py_tp_doc, (void *)hmac_doc},
                                   {Py_tp_repr, (void *)digest_hmacobject_repr},
                                   {Py_tp_dealloc, (void *)ext::plain_dealloc<hmac_finalize>},
                                   {Py_tp_methods, hmac_methods},
                                   {Py_tp_getset, hmac_getset},
                                   {0, nullptr}};

PyType_Spec hmac_spec = {
    .name = "_digestkit.HMAC",
    .basicsize = sizeof(HmacObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = hmac_slots,
};

PyMethodDef hmac_functions[] = {
    digest_hmac_digest_METHODDEF,
    digest_hmac_new_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
