// _lzma.LZMADecompressor: xz, .lzma and raw streams read incrementally, with a bound on the
// output of each call and the input liblzma has not taken kept for the next one.
#include "_lzma.h"

/*@signet
module _lzma
prefix lzma_
@end*/

#include "signet/decompressor.h"

// The decoder flags that make liblzma report the stream's check type (GET_CHECK, NO_CHECK).
static constexpr uint32_t report_check = LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK;

// Runs liblzma over the held input into a new output buffer of at most max_length bytes
// (none when negative).  The caller holds the object's lock and pins the input.
static PyObject *decode_loop(DecompressorObject *self, lzma_state *st, Py_ssize_t max_length,
                             ext::Outcome &how, bool &last_block_full) noexcept {
    lzma_stream &s = self->lzs;
    ext::Decoding &d = self->decoding;
    ext::OutputBuffer out;
    if (out.start(max_length, s.next_out, s.avail_out) < 0) {
        how = ext::Outcome::Untouched;
        return nullptr;
    }
    s.next_in = d.next;
    s.avail_in = d.avail;
    for (;;) {
        lzma_ret rc;
        {
            ext::GilReleased unlocked;
            rc = lzma_code(&s, LZMA_RUN);
        }
        d.next = s.next_in;
        d.avail = s.avail_in;
        // No progress for want of input, or of output space at the call's limit (a second
        // max_length=0 call in a row): the call just stops, keeping what is held.
        if (rc == LZMA_BUF_ERROR && (s.avail_in == 0 || s.avail_out == 0))
            rc = LZMA_OK;
        if (lzma_failed(rc)) {
            how = ext::Outcome::LibraryError;
            return lzma_raise(st, rc);
        }
        if (rc == LZMA_GET_CHECK || rc == LZMA_NO_CHECK)
            self->check = lzma_get_check(&s);
        if (rc == LZMA_STREAM_END) {
            d.eof = 1;
            break;
        }
        if (s.avail_out == 0) {
            if (out.reached(0))
                break;
            if (out.grow(s.next_out, s.avail_out) < 0) {
                how = ext::Outcome::Lost;
                return nullptr;
            }
        } else if (s.avail_in == 0) {
            break;
        }
    }
    s.next_in = nullptr; // the input stays described by the decoding state
    s.avail_in = 0;
    last_block_full = s.avail_out == 0;
    PyObject *result = out.finish(s.avail_out);
    if (!result)
        how = ext::Outcome::Lost;
    return result;
}

/*@signet
class LZMADecompressor(c_prefix="decompressor"):
    def decompress(self: DecompressorObject, cls: defining_class, data: Py_buffer, max_length: Py_ssize_t = -1):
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
static PyObject *lzma_decompressor_decompress_impl(DecompressorObject *self, PyTypeObject *cls,
                                                   Py_buffer *data,
                                                   Py_ssize_t max_length) noexcept {
    auto *st = ext::class_state<lzma_state>(cls);
    ext::LockHeld locked(self->lock);
    if (self->decoding.refused("Already at end of stream"))
        return nullptr;
    return self->decoding.call(data->buf, static_cast<size_t>(data->len), true,
                               [&](ext::Outcome &how, bool &last_block_full) {
                                   return decode_loop(self, st, max_length, how, last_block_full);
                               });
}

// ---- construction -------------------------------------------------------------------------

static int init_raw(lzma_state *st, lzma_stream *s, PyObject *filters) noexcept {
    FilterChain chain;
    if (lzma_parse_filter_chain(st, chain, filters) < 0)
        return -1;
    lzma_ret rc = lzma_raw_decoder(s, chain.filters);
    return lzma_status(st, rc);
}

/*@signet
class LZMADecompressor:
    def __new__(type, format: int(c_default="0") = FORMAT_AUTO, memlimit: object = None, filters: object = None):
        """Create a decompressor object for decompressing data incrementally.

          format
            Specifies the container format of the input stream.  If this is
            FORMAT_AUTO (the default), the decompressor will automatically detect
            whether the input is FORMAT_XZ or FORMAT_ALONE.  Streams created with
            FORMAT_RAW cannot be autodetected.
          memlimit
            Limit the amount of memory used by the decompressor.  This will cause
            decompression to fail if the input cannot be decompressed within the
            given limit.
          filters
            A custom filter chain.  This argument is required for FORMAT_RAW, and
            not accepted with any other format.  When provided, this should be a
            sequence of dicts, each indicating the ID and options for a single
            filter.

        For one-shot decompression, use the decompress() function instead."""
@end*/
static PyObject *lzma_decompressor_new_impl(PyTypeObject *type, int format, PyObject *memlimit,
                                            PyObject *filters) noexcept {
    auto *st = ext::type_state<lzma_state>(type, &lzma_module);
    if (!st)
        return nullptr;
    bool raw = format == static_cast<int>(Format::Raw);
    uint64_t limit = UINT64_MAX;
    if (memlimit != Py_None) {
        if (raw) {
            PyErr_SetString(PyExc_ValueError, "Cannot specify memory limit with FORMAT_RAW");
            return nullptr;
        }
        limit = PyLong_AsUnsignedLongLong(memlimit);
        if (limit == UINT64_MAX && PyErr_Occurred())
            return nullptr;
    }
    if (raw && filters == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Must specify filters for FORMAT_RAW");
        return nullptr;
    }
    if (!raw && filters != Py_None) {
        PyErr_SetString(PyExc_ValueError, "Cannot specify filters except with FORMAT_RAW");
        return nullptr;
    }

    ext::Ref obj = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<DecompressorObject *>(obj.get());
    self->lzs.allocator = &lzma_raw_allocator;
    if (!(self->lock = PyThread_allocate_lock())) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return nullptr;
    }
    self->check = LZMA_CHECK_ID_MAX + 1; // CHECK_UNKNOWN until the stream says
    if (self->decoding.init() < 0)
        return nullptr;
    lzma_ret rc;
    switch (static_cast<Format>(format)) {
    case Format::Auto:
        rc = lzma_auto_decoder(&self->lzs, limit, report_check);
        break;
    case Format::Xz:
        rc = lzma_stream_decoder(&self->lzs, limit, report_check);
        break;
    case Format::Alone:
        self->check = LZMA_CHECK_NONE;
        rc = lzma_alone_decoder(&self->lzs, limit);
        break;
    case Format::Raw:
        self->check = LZMA_CHECK_NONE;
        return init_raw(st, &self->lzs, filters) < 0 ? nullptr : obj.release();
    default:
        PyErr_Format(PyExc_ValueError, "Invalid container format: %d", format);
        return nullptr;
    }
    if (lzma_failed(rc))
        return lzma_raise(st, rc);
    return obj.release();
}

static void decompressor_finalize(DecompressorObject *self) noexcept {
    self->decoding.release();
    lzma_end(&self->lzs);
    if (self->lock)
        PyThread_free_lock(self->lock);
}

static PyMemberDef decompressor_members[] = {
    {"check", Py_T_INT, offsetof(DecompressorObject, check), Py_READONLY,
     "ID of the integrity check used by the input stream."},
    ext::decoding_eof(offsetof(DecompressorObject, decoding)),
    ext::decoding_needs_input(offsetof(DecompressorObject, decoding)),
    ext::decoding_unused_data(offsetof(DecompressorObject, decoding)),
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef decompressor_methods[] = {
    lzma_decompressor_decompress_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot decompressor_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<decompressor_finalize>},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_members, decompressor_members},
    {Py_tp_new, (void *)lzma_decompressor_new},
    {Py_tp_doc, const_cast<char *>(lzma_decompressor_new__doc__)},
    {Py_tp_traverse, (void *)ext::visit_type},
    {0, nullptr},
};

PyType_Spec decompressor_spec = {
    .name = "_lzma.LZMADecompressor",
    .basicsize = sizeof(DecompressorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = decompressor_slots,
};
