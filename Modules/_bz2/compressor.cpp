// _bz2.BZ2Compressor: bzip2 streams written incrementally.
#include "_bz2.h"

/*@signet
module _bz2
prefix bz2_
@end*/

#include "signet/compressor.h"

// Run by libbz2 inside BZ2_bzCompress, without the GIL.
static void *bz2_hook_alloc(void *, int items, int size) noexcept {
    if (items < 0 || size < 0)
        return nullptr;
    if (size != 0 && static_cast<size_t>(items) > static_cast<size_t>(PY_SSIZE_T_MAX) / size)
        return nullptr;
    return PyMem_RawMalloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}

static void bz2_hook_free(void *, void *ptr) noexcept { PyMem_RawFree(ptr); }

// Marks a compressor whose output was lost after libbz2 ran.  Returns nullptr.
static PyObject *lose(CompressorObject *self) noexcept {
    self->failed = 1;
    return nullptr;
}

// Feeds all `len` bytes (in pieces of at most UINT_MAX, which libbz2's counts hold) with
// BZ_RUN, or finishes the stream with BZ_FINISH.  The caller holds the object's lock.
static PyObject *compress_engine(CompressorObject *self, const void *data, size_t len,
                                 int action) noexcept {
    bz_stream &s = self->bzs;
    ext::OutputBuffer out;
    if (out.start(-1, s.next_out, s.avail_out) < 0)
        return nullptr; // libbz2 has not run: nothing is lost
    s.next_in = static_cast<char *>(const_cast<void *>(data));
    s.avail_in = 0;
    size_t left = len; // input not yet handed to libbz2
    for (;;) {
        if (s.avail_in == 0 && left) {
            s.avail_in = bz2_chunk(left);
            left -= s.avail_in;
        }
        if (action == BZ_RUN && s.avail_in == 0)
            break;
        if (s.avail_out == 0 && out.grow(s.next_out, s.avail_out) < 0)
            return lose(self); // the blocks before held output of input already taken
        int rc;
        {
            ext::GilReleased unlocked;
            rc = BZ2_bzCompress(&s, action);
        }
        if (bz2_failed(rc))
            return bz2_raise(rc);
        if (action == BZ_FINISH && rc == BZ_STREAM_END)
            break;
    }
    s.next_in = nullptr; // the caller's buffer is released after the call
    PyObject *result = out.finish(s.avail_out);
    return result ? result : lose(self);
}

/*@signet
class BZ2Compressor(c_prefix="compressor"):
    def compress(self: CompressorObject, data: Py_buffer, /):
        """Provide data to the compressor object.

        Returns a chunk of compressed data if possible, or b'' otherwise.

        When you have finished providing data to the compressor, call the
        flush() method to finish the compression process."""
@end*/
static PyObject *bz2_compressor_compress_impl(CompressorObject *self, Py_buffer *data) noexcept {
    ext::LockHeld locked(self->lock);
    if (ext::compressor_refused(self->failed, self->flushed, "Compressor has been flushed"))
        return nullptr;
    return compress_engine(self, data->buf, static_cast<size_t>(data->len), BZ_RUN);
}

/*@signet
class BZ2Compressor:
    def flush(self: CompressorObject, /):
        """Finish the compression process.

        Returns the compressed data left in internal buffers.

        The compressor object may not be used after this method is called."""
@end*/
static PyObject *bz2_compressor_flush_impl(CompressorObject *self) noexcept {
    ext::LockHeld locked(self->lock);
    if (ext::compressor_refused(self->failed, self->flushed, "Repeated call to flush()"))
        return nullptr;
    self->flushed = 1; // for good, even when finishing fails
    return compress_engine(self, nullptr, 0, BZ_FINISH);
}

/*@signet
class BZ2Compressor:
    def __new__(type, compresslevel: int = 9, /):
        """Create a compressor object for compressing data incrementally.

          compresslevel
            Compression level, as a number between 1 and 9.

        For one-shot compression, use the compress() function instead."""
@end*/
static PyObject *bz2_compressor_new_impl(PyTypeObject *type, int compresslevel) noexcept {
    if (compresslevel < 1 || compresslevel > 9) {
        PyErr_SetString(PyExc_ValueError, "compresslevel must be between 1 and 9");
        return nullptr;
    }
    ext::Ref obj = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<CompressorObject *>(obj.get());
    if (!(self->lock = PyThread_allocate_lock())) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return nullptr;
    }
    self->bzs.bzalloc = bz2_hook_alloc;
    self->bzs.bzfree = bz2_hook_free;
    int rc = BZ2_bzCompressInit(&self->bzs, compresslevel, 0, 0);
    if (bz2_failed(rc))
        return bz2_raise(rc);
    return obj.release();
}

static void compressor_finalize(CompressorObject *self) noexcept {
    BZ2_bzCompressEnd(&self->bzs);
    if (self->lock)
        PyThread_free_lock(self->lock);
}

static PyMethodDef compressor_methods[] = {
    bz2_compressor_compress_METHODDEF,
    bz2_compressor_flush_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot compressor_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<compressor_finalize>},
    {Py_tp_methods, compressor_methods},
    {Py_tp_new, (void *)bz2_compressor_new},
    {Py_tp_doc, const_cast<char *>(bz2_compressor_new__doc__)},
    {Py_tp_traverse, (void *)ext::visit_type},
    {0, nullptr},
};

PyType_Spec compressor_spec = {
    .name = "_bz2.BZ2Compressor",
    .basicsize = sizeof(CompressorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = compressor_slots,
};
