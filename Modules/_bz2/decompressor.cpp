// _bz2.BZ2Decompressor: bzip2 streams read incrementally, with a bound on the output of each
// call and the input libbz2 has not taken kept for the next one.
#include "_bz2.h"

/*@signet
module _bz2
prefix bz2_
@end*/

#include "signet/decompressor.h"

// Runs libbz2 over the held input (any size: handed over in pieces its unsigned int count
// holds) into a new output buffer of at most max_length bytes (none when negative).  The
// caller holds the object's lock and pins the input.
static PyObject *decode_loop(DecompressorObject *self, Py_ssize_t max_length,
                             ext::Outcome &how) noexcept {
    bz_stream &s = self->bzs;
    ext::Decoding &d = self->decoding;
    ext::OutputBuffer out;
    if (out.start(max_length, s.next_out, s.avail_out) < 0) {
        how = ext::Outcome::Untouched;
        return nullptr;
    }
    for (;;) {
        unsigned int chunk = bz2_chunk(d.avail);
        s.next_in = const_cast<char *>(reinterpret_cast<const char *>(d.next));
        s.avail_in = chunk;
        int rc;
        {
            ext::GilReleased unlocked;
            rc = BZ2_bzDecompress(&s);
        }
        size_t used = chunk - s.avail_in;
        d.next = used ? d.next + used : d.next;
        d.avail -= used;
        if (bz2_failed(rc)) {
            d.failed = 1; // libbz2 cannot go on with this stream
            d.needs_input = 0;
            how = ext::Outcome::LibraryError;
            return bz2_raise(rc);
        }
        if (rc == BZ_STREAM_END) {
            d.eof = 1;
            break;
        }
        if (d.avail == 0) // output libbz2 still holds comes with the next call
            break;
        if (s.avail_out == 0) {
            if (out.reached(0))
                break;
            if (out.grow(s.next_out, s.avail_out) < 0) {
                how = ext::Outcome::Lost;
                return nullptr;
            }
        }
    }
    s.next_in = nullptr; // the input stays described by the decoding state
    s.avail_in = 0;
    PyObject *result = out.finish(s.avail_out);
    if (!result)
        how = ext::Outcome::Lost;
    return result;
}

/*@signet
class BZ2Decompressor(c_prefix="decompressor"):
    def decompress(self: DecompressorObject, data: Py_buffer, max_length: Py_ssize_t = -1):
        """Decompress *data*, returning uncompressed data as bytes.

        If *max_length* is nonnegative, returns at most *max_length* bytes of
        decompressed data. If this limit is reached and further output can be
        produced, *self.needs_input* will be set to ``False``. In this case, the next
        call to *decompress()* may provide *data* as b'' to obtain more of the output.

        If all of the input data was decompressed and returned (either because this
        was less than *max_length* bytes, or because *max_length* was negative),
        *self.needs_input* will be set to True.

        Attempting to decompress data after the end of stream is reached raises an
        EOFError.  Any data found after the end of the stream is ignored and saved in
        the unused_data attribute."""
@end*/
static PyObject *bz2_decompressor_decompress_impl(DecompressorObject *self, Py_buffer *data,
                                                  Py_ssize_t max_length) noexcept {
    ext::LockHeld locked(self->lock);
    if (self->decoding.refused("End of stream already reached"))
        return nullptr;
    return self->decoding.call(
        data->buf, static_cast<size_t>(data->len), false,
        [&](ext::Outcome &how, bool &) { return decode_loop(self, max_length, how); });
}

/*@signet
class BZ2Decompressor:
    def __new__(type, *args, **kwargs): ...
@end*/
static PyObject *bz2_decompressor_new_impl(PyTypeObject *type, PyObject *args,
                                           PyObject *kwargs) noexcept {
    if (!_PyArg_NoPositional("BZ2Decompressor", args) ||
        !_PyArg_NoKeywords("BZ2Decompressor", kwargs))
        return nullptr;
    ext::Ref obj = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(obj.get());
    if (!(self->lock = PyThread_allocate_lock())) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return nullptr;
    }
    if (self->decoding.init() < 0)
        return nullptr;
    int rc = BZ2_bzDecompressInit(&self->bzs, 0, 0);
    if (bz2_failed(rc))
        return bz2_raise(rc);
    return obj.release();
}

static void decompressor_finalize(DecompressorObject *self) noexcept {
    self->decoding.release();
    BZ2_bzDecompressEnd(&self->bzs);
    if (self->lock)
        PyThread_free_lock(self->lock);
}

PyDoc_STRVAR(decompressor_doc,
             "BZ2Decompressor()\n"
             "--\n"
             "\n"
             "Create a decompressor object for decompressing data incrementally.\n"
             "\n"
             "For one-shot decompression, use the decompress() function instead.");

static PyMemberDef decompressor_members[] = {
    ext::decoding_eof(offsetof(DecompressorObject, decoding)),
    ext::decoding_unused_data(offsetof(DecompressorObject, decoding)),
    ext::decoding_needs_input(offsetof(DecompressorObject, decoding)),
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef decompressor_methods[] = {
    bz2_decompressor_decompress_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot decompressor_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<decompressor_finalize>},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_doc, const_cast<char *>(decompressor_doc)},
    {Py_tp_members, decompressor_members},
    {Py_tp_new, (void *)bz2_decompressor_new},
    {Py_tp_traverse, (void *)ext::visit_type},
    {0, nullptr},
};

PyType_Spec decompressor_spec = {
    .name = "_bz2.BZ2Decompressor",
    .basicsize = sizeof(DecompressorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = decompressor_slots,
};
