// _sqlite3: the Blob type, incremental I/O on one stored BLOB value.
#include "_sqlite.h"

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/blob.h"

static void close_handle(sqlite3_blob *h) noexcept {
    ext::GilReleased unlocked;
    sqlite3_blob_close(h);
}

static void close_blob(BlobObject *self) noexcept {
    sqlite3_blob *h = std::exchange(self->blob, nullptr);
    if (!h)
        return;
    if (self->users) {
        self->orphan = h; // in use by a call that released the GIL: it closes the handle
        return;
    }
    close_handle(h);
}

// The last call using the handle closes it when a close() parked it meanwhile.
static void close_parked(BlobObject *self) noexcept {
    if (sqlite3_blob *h = std::exchange(self->orphan, nullptr))
        close_handle(h);
}

// Runs `call(handle)` with the GIL released; the handle stays valid until it returns.
template <typename F> static int with_handle(BlobObject *self, F call) noexcept {
    sqlite3_blob *h = self->blob;
    ext::InUse<BlobObject, close_parked> in_use(self);
    int rc;
    {
        ext::GilReleased unlocked;
        rc = call(h);
    }
    return rc;
}

void sqlite_close_all_blobs(ConnectionObject *self) noexcept {
    if (!self->blobs)
        return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->blobs); ++i) {
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(PyList_GET_ITEM(self->blobs, i), &obj) < 0) {
            PyErr_Clear();
            continue;
        }
        if (!obj)
            continue;
        close_blob(reinterpret_cast<BlobObject *>(obj));
        Py_DECREF(obj);
    }
}

PyObject *sqlite_blob_create(ConnectionObject *connection, sqlite3_blob *handle) noexcept {
    auto *self = PyObject_GC_New(BlobObject, connection->state->blob_type);
    if (!self) {
        ext::GilReleased unlocked;
        sqlite3_blob_close(handle);
        return nullptr;
    }
    self->connection =
        reinterpret_cast<ConnectionObject *>(Py_NewRef(reinterpret_cast<PyObject *>(connection)));
    self->blob = handle;
    self->offset = 0;
    self->in_weakreflist = nullptr;
    self->users = 0;
    self->orphan = nullptr;
    PyObject_GC_Track(self);
    ext::Ref blob = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    ext::Ref ref = ext::Ref::steal(PyWeakref_NewRef(blob.get(), nullptr));
    if (!ref)
        return nullptr;
    sqlite_drop_dead_references(connection->blobs, connection->created_blobs);
    if (PyList_Append(connection->blobs, ref.get()) < 0)
        return nullptr;
    return blob.release();
}

static int check_blob(BlobObject *self) noexcept {
    if (!sqlite_check_connection(self->connection) || !sqlite_check_thread(self->connection))
        return 0;
    if (!self->blob) {
        PyErr_SetString(self->connection->state->ProgrammingError,
                        "Cannot operate on a closed blob.");
        return 0;
    }
    return 1;
}

static PyObject *blob_error(BlobObject *self, int rc) noexcept {
    return sqlite_raise(self->connection->state, self->connection->db, rc);
}

// A close from another thread may have come between the check and a later step.
static bool closed_meanwhile(BlobObject *self) noexcept {
    if (self->blob)
        return false;
    PyErr_SetString(self->connection->state->ProgrammingError, "Cannot operate on a closed blob.");
    return true;
}

// Reads `length` bytes at `offset` into a new bytes object.
static PyObject *read_multiple(BlobObject *self, int length, int offset) noexcept {
    if (closed_meanwhile(self))
        return nullptr;
    ext::Ref out = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, length));
    if (!out)
        return nullptr;
    char *buf = PyBytes_AS_STRING(out.get());
    int rc = with_handle(
        self, [&](sqlite3_blob *h) { return sqlite3_blob_read(h, buf, length, offset); });
    if (rc != SQLITE_OK)
        return blob_error(self, rc);
    return out.release();
}

// Writes all of `data` at `offset` or nothing: 0, or -1 with an exception set.
static int inner_write(BlobObject *self, const void *data, Py_ssize_t length, int offset) noexcept {
    if (closed_meanwhile(self))
        return -1;
    int size = sqlite3_blob_bytes(self->blob);
    if (length > size - offset) {
        PyErr_SetString(PyExc_ValueError, "data longer than blob length");
        return -1;
    }
    int rc = with_handle(self, [&](sqlite3_blob *h) {
        return sqlite3_blob_write(h, data, static_cast<int>(length), offset);
    });
    if (rc != SQLITE_OK) {
        blob_error(self, rc);
        return -1;
    }
    return 0;
}

/*@signet
class Blob:
    def close(self: BlobObject, /):
        "Close the blob."
@end*/
static PyObject *sqlite_blob_close_impl(BlobObject *self) noexcept {
    if (!sqlite_check_connection(self->connection) || !sqlite_check_thread(self->connection))
        return nullptr;
    close_blob(self);
    Py_RETURN_NONE;
}

/*@signet
class Blob:
    def read(self: BlobObject, length: int = -1, /):
        """Read data at the current offset position.

          length
            Read length in bytes.

        If the end of the blob is reached, the data up to end of file will be returned.
        When length is not specified, or is negative, Blob.read() will read until the
        end of the blob."""
@end*/
static PyObject *sqlite_blob_read_impl(BlobObject *self, int length) noexcept {
    if (!check_blob(self))
        return nullptr;
    int remaining = sqlite3_blob_bytes(self->blob) - self->offset;
    if (length < 0 || length > remaining)
        length = remaining;
    if (length == 0)
        return PyBytes_FromStringAndSize(nullptr, 0);
    PyObject *out = read_multiple(self, length, self->offset);
    if (out)
        self->offset += length;
    return out;
}

/*@signet
class Blob:
    def write(self: BlobObject, data: Py_buffer, /):
        """Write data at the current offset.

        This function cannot change the blob length.  Writing beyond the end of the
        blob will result in an exception being raised."""
@end*/
static PyObject *sqlite_blob_write_impl(BlobObject *self, Py_buffer *data) noexcept {
    if (!check_blob(self))
        return nullptr;
    if (inner_write(self, data->buf, data->len, self->offset) < 0)
        return nullptr;
    self->offset += static_cast<int>(data->len);
    Py_RETURN_NONE;
}

/*@signet
class Blob:
    def seek(self: BlobObject, offset: int, origin: int = 0, /):
        """Set the current access position to offset.

        The origin argument defaults to os.SEEK_SET (absolute blob positioning).
        Other values for origin are os.SEEK_CUR (seek relative to the current position)
        and os.SEEK_END (seek relative to the blob's end)."""
@end*/
static PyObject *sqlite_blob_seek_impl(BlobObject *self, int offset, int origin) noexcept {
    if (!check_blob(self))
        return nullptr;
    int size = sqlite3_blob_bytes(self->blob);
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        if (offset > INT_MAX - self->offset)
            goto overflow;
        offset += self->offset;
        break;
    case SEEK_END:
        if (offset > INT_MAX - size)
            goto overflow;
        offset += size;
        break;
    default:
        PyErr_SetString(PyExc_ValueError,
                        "'origin' should be os.SEEK_SET, os.SEEK_CUR, or os.SEEK_END");
        return nullptr;
    }
    if (offset < 0 || offset > size) {
        PyErr_SetString(PyExc_ValueError, "offset out of blob range");
        return nullptr;
    }
    self->offset = offset;
    Py_RETURN_NONE;
overflow:
    PyErr_SetString(PyExc_OverflowError, "seek offset results in overflow");
    return nullptr;
}

/*@signet
class Blob:
    def tell(self: BlobObject, /):
        "Return the current access position for the blob."
@end*/
static PyObject *sqlite_blob_tell_impl(BlobObject *self) noexcept {
    if (!check_blob(self))
        return nullptr;
    return PyLong_FromLong(self->offset);
}

/*@signet
class Blob:
    def __enter__(self: BlobObject, /):
        "Blob context manager enter."
@end*/
static PyObject *sqlite_blob___enter___impl(BlobObject *self) noexcept {
    if (!check_blob(self))
        return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

/*@signet
class Blob:
    def __exit__(self: BlobObject, type: object, val: object, tb: object, /):
        "Blob context manager exit."
@end*/
static PyObject *sqlite_blob___exit___impl(BlobObject *self, PyObject *, PyObject *,
                                           PyObject *) noexcept {
    if (!check_blob(self))
        return nullptr;
    close_blob(self);
    Py_RETURN_FALSE;
}

static Py_ssize_t blob_length(PyObject *op) noexcept {
    auto *self = reinterpret_cast<BlobObject *>(op);
    if (!check_blob(self))
        return -1;
    return sqlite3_blob_bytes(self->blob);
}

// Resolves an index for a blob of `size` bytes; -1 with IndexError set when out of range.
static Py_ssize_t resolve_index(PyObject *item, int size) noexcept {
    Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred())
        return -1;
    if (i < 0)
        i += size;
    if (i < 0 || i >= size) {
        PyErr_SetString(PyExc_IndexError, "Blob index out of range");
        return -1;
    }
    return i;
}

// The span [low, low + span) that covers every index of a slice, for any step.
static void covering_span(Py_ssize_t start, Py_ssize_t step, Py_ssize_t len, Py_ssize_t *low,
                          Py_ssize_t *span) noexcept {
    Py_ssize_t last = start + (len - 1) * step;
    *low = step > 0 ? start : last;
    *span = (step > 0 ? last - start : start - last) + 1;
}

static PyObject *blob_subscript(PyObject *op, PyObject *item) noexcept {
    auto *self = reinterpret_cast<BlobObject *>(op);
    if (!check_blob(self))
        return nullptr;
    int size = sqlite3_blob_bytes(self->blob);
    if (PyIndex_Check(item)) {
        Py_ssize_t i = resolve_index(item, size);
        if (i < 0 || closed_meanwhile(self))
            return nullptr; // __index__ may have closed it
        unsigned char byte;
        int rc = with_handle(self, [&](sqlite3_blob *h) {
            return sqlite3_blob_read(h, &byte, 1, static_cast<int>(i));
        });
        if (rc != SQLITE_OK)
            return blob_error(self, rc);
        return PyLong_FromLong(byte);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "Blob indices must be integers");
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return nullptr;
    Py_ssize_t len = PySlice_AdjustIndices(size, &start, &stop, step);
    if (len <= 0)
        return PyBytes_FromStringAndSize(nullptr, 0);
    if (step == 1)
        return read_multiple(self, static_cast<int>(len), static_cast<int>(start));
    Py_ssize_t low, span;
    covering_span(start, step, len, &low, &span);
    ext::Ref block =
        ext::Ref::steal(read_multiple(self, static_cast<int>(span), static_cast<int>(low)));
    if (!block)
        return nullptr;
    ext::Ref out = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, len));
    if (!out)
        return nullptr;
    const char *src = PyBytes_AS_STRING(block.get());
    char *dst = PyBytes_AS_STRING(out.get());
    for (Py_ssize_t i = 0; i < len; ++i)
        dst[i] = src[start + i * step - low];
    return out.release();
}

static int ass_index(BlobObject *self, PyObject *item, PyObject *value, int size) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Blob doesn't support item deletion");
        return -1;
    }
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_ssize_t i = resolve_index(item, size);
    if (i < 0)
        return -1;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (overflow || v < 0 || v > 255) {
        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    unsigned char byte = static_cast<unsigned char>(v);
    return inner_write(self, &byte, 1, static_cast<int>(i));
}

static int ass_slice(BlobObject *self, PyObject *item, PyObject *value, int size) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Blob doesn't support slice deletion");
        return -1;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return -1;
    Py_ssize_t len = PySlice_AdjustIndices(size, &start, &stop, step);
    if (len <= 0)
        return 0;
    ext::BufferView view(value, PyBUF_SIMPLE);
    if (!view)
        return -1;
    if (view.size() != len) {
        PyErr_SetString(PyExc_IndexError, "Blob slice assignment is wrong size");
        return -1;
    }
    if (step == 1)
        return inner_write(self, view.data(), len, static_cast<int>(start));
    // Read-modify-write of the span covering the slice, through the bounded write.
    Py_ssize_t low, span;
    covering_span(start, step, len, &low, &span);
    ext::Ref block =
        ext::Ref::steal(read_multiple(self, static_cast<int>(span), static_cast<int>(low)));
    if (!block)
        return -1;
    char *blk = PyBytes_AS_STRING(block.get());
    const unsigned char *src = view.bytes();
    for (Py_ssize_t i = 0; i < len; ++i)
        blk[start + i * step - low] = static_cast<char>(src[i]);
    return inner_write(self, blk, span, static_cast<int>(low));
}

static int blob_ass_subscript(PyObject *op, PyObject *item, PyObject *value) noexcept {
    auto *self = reinterpret_cast<BlobObject *>(op);
    if (!check_blob(self))
        return -1;
    int size = sqlite3_blob_bytes(self->blob);
    if (PyIndex_Check(item))
        return ass_index(self, item, value, size);
    if (PySlice_Check(item))
        return ass_slice(self, item, value, size);
    PyErr_SetString(PyExc_TypeError, "Blob indices must be integers");
    return -1;
}

static int blob_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<BlobObject *>(op), visit, arg);
}

static int blob_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<BlobObject *>(op));
    return 0;
}

static void blob_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<BlobObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    close_blob(self);
    close_parked(self);
    if (self->in_weakreflist)
        PyObject_ClearWeakRefs(op);
    blob_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyMemberDef blob_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(BlobObject, in_weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef blob_methods[] = {
    sqlite_blob_close_METHODDEF,
    sqlite_blob___enter___METHODDEF,
    sqlite_blob___exit___METHODDEF,
    sqlite_blob_read_METHODDEF,
    sqlite_blob_seek_METHODDEF,
    sqlite_blob_tell_METHODDEF,
    sqlite_blob_write_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot blob_slots[] = {
    {Py_tp_dealloc, (void *)blob_dealloc},
    {Py_tp_traverse, (void *)blob_traverse},
    {Py_tp_clear, (void *)blob_clear},
    {Py_tp_methods, blob_methods},
    {Py_tp_members, blob_members},
    {Py_mp_length, (void *)blob_length},
    {Py_mp_subscript, (void *)blob_subscript},
    {Py_mp_ass_subscript, (void *)blob_ass_subscript},
    {0, nullptr},
};

PyType_Spec blob_spec = {
    .name = "sqlite3.Blob",
    .basicsize = sizeof(BlobObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = blob_slots,
};
