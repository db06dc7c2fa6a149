// _lzma.LZMACompressor: xz, .lzma ("alone") and raw streams written incrementally.
#include "_lzma.h"

/*@signet
module _lzma
prefix lzma_
@end*/

#include "signet/compressor.h"

// Marks a compressor whose output was lost after liblzma ran.  Returns nullptr.
static PyObject *lose(CompressorObject *self) noexcept {
    self->failed = 1;
    return nullptr;
}

// The input is fed whole: with LZMA_RUN until liblzma has taken all of it, with LZMA_FINISH
// until the stream end.  The caller holds the object's lock; `data` stays pinned.
static PyObject *compress_engine(CompressorObject *self, lzma_state *st, const void *data,
                                 size_t len, lzma_action action) noexcept {
    lzma_stream &s = self->lzs;
    ext::OutputBuffer out;
    if (out.start(-1, s.next_out, s.avail_out) < 0)
        return nullptr; // liblzma has not run: nothing is lost
    s.next_in = static_cast<const uint8_t *>(data);
    s.avail_in = len;
    for (;;) {
        lzma_ret rc;
        {
            ext::GilReleased unlocked;
            rc = lzma_code(&s, action);
        }
        if (rc == LZMA_BUF_ERROR && len == 0 && s.avail_out != 0)
            rc = LZMA_OK; // nothing to do for empty input
        if (lzma_failed(rc))
            return lzma_raise(st, rc);
        if ((action == LZMA_RUN && s.avail_in == 0) ||
            (action == LZMA_FINISH && rc == LZMA_STREAM_END))
            break;
        if (s.avail_out == 0 && out.grow(s.next_out, s.avail_out) < 0)
            return lose(self);
    }
    s.next_in = nullptr; // the caller's buffer is released after the call
    PyObject *result = out.finish(s.avail_out);
    return result ? result : lose(self);
}

/*@signet
class LZMACompressor(c_prefix="compressor"):
    def compress(self: CompressorObject, cls: defining_class, data: Py_buffer, /):
        """Provide data to the compressor object.

        Returns a chunk of compressed data if possible, or b'' otherwise.

        When you have finished providing data to the compressor, call the
        flush() method to finish the compression process."""
@end*/
static PyObject *lzma_compressor_compress_impl(CompressorObject *self, PyTypeObject *cls,
                                               Py_buffer *data) noexcept {
    auto *st = ext::class_state<lzma_state>(cls);
    ext::LockHeld locked(self->lock);
    if (ext::compressor_refused(self->failed, self->flushed, "Compressor has been flushed"))
        return nullptr;
    return compress_engine(self, st, data->buf, static_cast<size_t>(data->len), LZMA_RUN);
}

/*@signet
class LZMACompressor:
    def flush(self: CompressorObject, cls: defining_class, /):
        """Finish the compression process.

        Returns the compressed data left in internal buffers.

        The compressor object may not be used after this method is called."""
@end*/
static PyObject *lzma_compressor_flush_impl(CompressorObject *self, PyTypeObject *cls) noexcept {
    auto *st = ext::class_state<lzma_state>(cls);
    ext::LockHeld locked(self->lock);
    if (ext::compressor_refused(self->failed, self->flushed, "Repeated call to flush()"))
        return nullptr;
    self->flushed = 1; // for good, even when finishing fails
    return compress_engine(self, st, nullptr, 0, LZMA_FINISH);
}

// ---- construction -------------------------------------------------------------------------

static int init_xz(lzma_state *st, lzma_stream *s, int check, uint32_t preset,
                   PyObject *filters) noexcept {
    if (check < 0 || check > LZMA_CHECK_ID_MAX)
        return lzma_status(st, LZMA_PROG_ERROR); // what liblzma says to ids past its range
    lzma_ret rc;
    if (filters == Py_None) {
        rc = lzma_easy_encoder(s, preset, static_cast<lzma_check>(check));
    } else {
        FilterChain chain;
        if (lzma_parse_filter_chain(st, chain, filters) < 0)
            return -1;
        rc = lzma_stream_encoder(s, chain.filters, static_cast<lzma_check>(check));
    }
    return lzma_status(st, rc);
}

static int init_alone(lzma_state *st, lzma_stream *s, uint32_t preset, PyObject *filters) noexcept {
    lzma_ret rc;
    if (filters == Py_None) {
        lzma_options_lzma options = {};
        if (lzma_lzma_preset(&options, preset)) {
            PyErr_Format(st->error, "Invalid compression preset: %u", preset);
            return -1;
        }
        rc = lzma_alone_encoder(s, &options);
    } else {
        FilterChain chain;
        if (lzma_parse_filter_chain(st, chain, filters) < 0)
            return -1;
        if (chain.filters[0].id != LZMA_FILTER_LZMA1 || chain.filters[1].id != LZMA_VLI_UNKNOWN) {
            PyErr_SetString(
                PyExc_ValueError,
                "Invalid filter chain for FORMAT_ALONE - must be a single LZMA1 filter");
            return -1;
        }
        rc = lzma_alone_encoder(s, static_cast<lzma_options_lzma *>(chain.filters[0].options));
    }
    return lzma_status(st, rc);
}

static int init_raw(lzma_state *st, lzma_stream *s, PyObject *filters) noexcept {
    if (filters == Py_None) {
        PyErr_SetString(PyExc_ValueError, "Must specify filters for FORMAT_RAW");
        return -1;
    }
    FilterChain chain;
    if (lzma_parse_filter_chain(st, chain, filters) < 0)
        return -1;
    lzma_ret rc = lzma_raw_encoder(s, chain.filters);
    return lzma_status(st, rc);
}

/*@signet
class LZMACompressor:
    def __new__(type, format: int(c_default="1") = FORMAT_XZ, check: int = -1, preset: object = None, filters: object = None): ...
@end*/
static PyObject *lzma_compressor_new_impl(PyTypeObject *type, int format, int check,
                                          PyObject *preset_obj, PyObject *filters) noexcept {
    auto *st = ext::type_state<lzma_state>(type, &lzma_module);
    if (!st)
        return nullptr;
    if (format != static_cast<int>(Format::Xz) && check != -1 && check != LZMA_CHECK_NONE) {
        PyErr_SetString(PyExc_ValueError, "Integrity checks are only supported by FORMAT_XZ");
        return nullptr;
    }
    if (preset_obj != Py_None && filters != Py_None) {
        PyErr_SetString(PyExc_ValueError, "Cannot specify both preset and filter chain");
        return nullptr;
    }
    uint32_t preset = LZMA_PRESET_DEFAULT;
    if (preset_obj != Py_None && lzma_to_uint32(preset_obj, &preset, "uint32_t") < 0)
        return nullptr;

    ext::Ref obj = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<CompressorObject *>(obj.get());
    self->lzs.allocator = &lzma_raw_allocator;
    if (!(self->lock = PyThread_allocate_lock())) {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        return nullptr;
    }
    int rc;
    switch (static_cast<Format>(format)) {
    case Format::Xz:
        rc = init_xz(st, &self->lzs, check == -1 ? LZMA_CHECK_CRC64 : check, preset, filters);
        break;
    case Format::Alone:
        rc = init_alone(st, &self->lzs, preset, filters);
        break;
    case Format::Raw:
        rc = init_raw(st, &self->lzs, filters);
        break;
    default:
        PyErr_Format(PyExc_ValueError, "Invalid container format: %d", format);
        rc = -1;
    }
    return rc < 0 ? nullptr : obj.release();
}

static void compressor_finalize(CompressorObject *self) noexcept {
    lzma_end(&self->lzs);
    if (self->lock)
        PyThread_free_lock(self->lock);
}

PyDoc_STRVAR(compressor_doc,
             "LZMACompressor(format=FORMAT_XZ, check=-1, preset=None, filters=None)\n"
             "\n"
             "Create a compressor object for compressing data incrementally.\n"
             "\n"
             "format specifies the container format to use for the output. This can\n"
             "be FORMAT_XZ (default), FORMAT_ALONE, or FORMAT_RAW.\n"
             "\n"
             "check specifies the integrity check to use. For FORMAT_XZ, the default\n"
             "is CHECK_CRC64. FORMAT_ALONE and FORMAT_RAW do not support integrity\n"
             "checks; for these formats, check must be omitted, or be CHECK_NONE.\n"
             "\n"
             "The settings used by the compressor can be specified either as a\n"
             "preset compression level (with the 'preset' argument), or in detail\n"
             "as a custom filter chain (with the 'filters' argument). For FORMAT_XZ\n"
             "and FORMAT_ALONE, the default is to use the PRESET_DEFAULT preset\n"
             "level. For FORMAT_RAW, the caller must always specify a filter chain;\n"
             "the raw compressor does not support preset compression levels.\n"
             "\n"
             "preset (if provided) should be an integer in the range 0-9, optionally\n"
             "OR-ed with the constant PRESET_EXTREME.\n"
             "\n"
             "filters (if provided) should be a sequence of dicts. Each dict should\n"
             "have an entry for \"id\" indicating the ID of the filter, plus\n"
             "additional entries for options to the filter.\n"
             "\n"
             "For one-shot compression, use the compress() function instead.\n");

static PyMethodDef compressor_methods[] = {
    lzma_compressor_compress_METHODDEF,
    lzma_compressor_flush_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot compressor_slots[] = {
    {Py_tp_dealloc, (void *)ext::plain_dealloc<compressor_finalize>},
    {Py_tp_methods, compressor_methods},
    {Py_tp_new, (void *)lzma_compressor_new},
    {Py_tp_doc, const_cast<char *>(compressor_doc)},
    {Py_tp_traverse, (void *)ext::visit_type},
    {0, nullptr},
};

PyType_Spec compressor_spec = {
    .name = "_lzma.LZMACompressor",
    .basicsize = sizeof(CompressorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = compressor_slots,
};
