// _ssl's memory buffer (MemoryBIO): the transport of a connection wrapped over memory.
#include "_ssl.h"

#include <climits>

/*@signet
module _ssl
prefix ssl_
@end*/
#include "signet/memorybio.h"

// The methods keep the interpreter's one-argument and no-argument conventions, so they reach the
// state through their type.
static ssl_state *bio_state(MemoryBIOObject *self) noexcept {
    return ext::type_state<ssl_state>(Py_TYPE(self), &ssl_module);
}

/*@signet
class MemoryBIO(c_prefix="memorybio"):
    def __new__(type): ...
@end*/
static PyObject *ssl_memorybio_new_impl(PyTypeObject *type) noexcept {
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        PyErr_SetString(PyExc_MemoryError, "failed to allocate BIO");
        return nullptr;
    }
    // An empty read means "no data yet, retry later" until write_eof().
    BIO_set_retry_read(bio);
    BIO_set_mem_eof_return(bio, -1);
    auto *self = reinterpret_cast<MemoryBIOObject *>(type->tp_alloc(type, 0));
    if (!self) {
        BIO_free(bio);
        return nullptr;
    }
    self->bio = bio;
    self->eof_written = 0;
    return reinterpret_cast<PyObject *>(self);
}

/*@signet
class MemoryBIO:
    def read(self: MemoryBIOObject, size: int = -1, /):
        """Read up to size bytes from the memory BIO.

If size is not specified, read the entire buffer.
If the return value is an empty bytes instance, this means either
EOF or that no data is available. Use the "eof" property to
distinguish between the two."""
@end*/
static PyObject *ssl_memorybio_read_impl(MemoryBIOObject *self, int size) noexcept {
    size_t pending = BIO_ctrl_pending(self->bio);
    int avail = pending > INT_MAX ? INT_MAX : static_cast<int>(pending);
    if (size < 0 || size > avail)
        size = avail;
    ext::Ref result = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!result || size == 0)
        return result.release();
    int nbytes = BIO_read(self->bio, PyBytes_AS_STRING(result.get()), size);
    if (nbytes < 0) {
        ssl_state *state = bio_state(self);
        return state ? ssl_raise(state, __LINE__) : nullptr;
    }
    if (nbytes != size) {
        PyObject *raw = result.release();
        if (_PyBytes_Resize(&raw, nbytes) < 0)
            return nullptr;
        result = ext::Ref::steal(raw);
    }
    return result.release();
}

/*@signet
class MemoryBIO:
    def write(self: MemoryBIOObject, b: Py_buffer, /):
        """Writes the bytes b into the memory BIO.

Returns the number of bytes written."""
@end*/
static PyObject *ssl_memorybio_write_impl(MemoryBIOObject *self, Py_buffer *b) noexcept {
    // BIO_write takes an int length: refuse what it could not take whole.
    if (b->len > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "string longer than %d bytes", INT_MAX);
        return nullptr;
    }
    if (self->eof_written) {
        if (ssl_state *state = bio_state(self))
            PyErr_SetString(state->ssl_error, "cannot write() after write_eof()");
        return nullptr;
    }
    int nbytes = BIO_write(self->bio, b->buf, static_cast<int>(b->len));
    if (nbytes < 0) {
        ssl_state *state = bio_state(self);
        return state ? ssl_raise(state, __LINE__) : nullptr;
    }
    return PyLong_FromLong(nbytes);
}

/*@signet
class MemoryBIO:
    def write_eof(self: MemoryBIOObject, /):
        """Write an EOF marker to the memory BIO.

When all data has been read, the "eof" property will be True."""
@end*/
static PyObject *ssl_memorybio_write_eof_impl(MemoryBIOObject *self) noexcept {
    self->eof_written = 1;
    // An empty read is now the end of the stream, not "retry later".
    BIO_clear_retry_flags(self->bio);
    BIO_set_mem_eof_return(self->bio, 0);
    Py_RETURN_NONE;
}

static PyObject *memorybio_get_pending(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<MemoryBIOObject *>(op);
    return PyLong_FromSize_t(BIO_ctrl_pending(self->bio));
}

static PyObject *memorybio_get_eof(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<MemoryBIOObject *>(op);
    size_t pending = BIO_ctrl_pending(self->bio);
    return PyBool_FromLong(pending == 0 && self->eof_written);
}

static int memorybio_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    return ext::visit_type(op, visit, arg);
}

static void memorybio_release(MemoryBIOObject *self) noexcept {
    BIO_free(std::exchange(self->bio, nullptr));
}

static PyGetSetDef memorybio_getset[] = {
    {"pending", memorybio_get_pending, nullptr, "The number of bytes pending in the memory BIO.",
     nullptr},
    {"eof", memorybio_get_eof, nullptr, "Whether the memory BIO is at EOF.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef memorybio_methods[] = {
    ssl_memorybio_read_METHODDEF,
    ssl_memorybio_write_METHODDEF,
    ssl_memorybio_write_eof_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot memorybio_slots[] = {{Py_tp_methods, (void *)memorybio_methods},
                                        {Py_tp_getset, (void *)memorybio_getset},
                                        {Py_tp_new, (void *)ssl_memorybio_new},
                                        {Py_tp_dealloc, (void *)ext::gc_dealloc<memorybio_release>},
                                        {Py_tp_traverse, (void *)memorybio_traverse},
                                        {0, nullptr}};

PyType_Spec memorybio_spec = {.name = "_ssl.MemoryBIO",
                              .basicsize = sizeof(MemoryBIOObject),
                              .itemsize = 0,
                              .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                       Py_TPFLAGS_IMMUTABLETYPE,
                              .slots = memorybio_slots};
