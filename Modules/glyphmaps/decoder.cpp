// _glyphshift: the type "_glyphshift.MultibyteIncrementalDecoder", which decodes bytes piece by
// piece and keeps the unfinished tail of a piece for the next one.
#include "glyphshift.h"

/*@signet
module _glyphshift
prefix glyph_
@end*/

#include "signet/decoder.h"

/*@signet
class IncrementalDecoder(name="_glyphshift.MultibyteIncrementalDecoder", c_prefix="decoder"):
    @format_parse
    def __new__(type, errors: str = NULL): ...
@end*/
static PyObject *glyph_decoder_new_impl(PyTypeObject *type, const char *errors) noexcept {
    // Allocation goes through type->tp_alloc because a Python subclass may be the type being
    // built. If setup fails, the Ref drops the half-built object.
    ext::Ref self = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!self || stateful_setup(self.get(), errors, false) < 0)
        return nullptr;
    return self.release();
}

/*@signet
class IncrementalDecoder:
    def decode(self: MultibyteIncrementalDecoderObject, input: Py_buffer, final: bool = False): ...
@end*/
static PyObject *glyph_decoder_decode_impl(MultibyteIncrementalDecoderObject *self,
                                           Py_buffer *input, int final) noexcept {
    DecoderFields *ctx = &self->dec;
    ErrorsRef errors = ErrorsRef::borrow(ctx->head.errors); // a handler may replace the field
    MultibyteDecodeBuffer buf{};
    _PyUnicodeWriter_Init(&buf.writer);
    // Kept because pendingsize is zeroed once the bytes are joined; a failed final call needs the
    // old count to put them back.
    Py_ssize_t origpending = ctx->pendingsize;
    const unsigned char *data = static_cast<const unsigned char *>(input->buf);
    Py_ssize_t size = input->len;
    ext::Buffer<unsigned char> joined;
    // The held-back bytes go in front of the new input: with 1 pending byte and 3 new ones, data
    // becomes a 4-byte copy and size 4. With nothing pending, the caller's buffer is read
    // directly.
    if (ctx->pendingsize) {
        // Tested by subtraction, since the sum itself could overflow. The early returns here need
        // no writer cleanup: it is initialised but holds no buffer yet.
        if (size > PY_SSIZE_T_MAX - ctx->pendingsize) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (!joined.resize(size_t(size + ctx->pendingsize)))
            return nullptr;
        std::memcpy(joined.data(), ctx->pending, ctx->pendingsize);
        std::memcpy(joined.data() + ctx->pendingsize, data, size);
        size += ctx->pendingsize;
        data = joined.data();
        // The bytes now live in joined; leaving the count would decode them a second time on the
        // next call.
        ctx->pendingsize = 0;
    }
    decoder_prepare_buffer(&buf, data, size);
    // On success, whatever lies between inbuf and inbuf_end is a sequence the input did not
    // complete. A final call hands it to decoder_finish_buffer, any other call stores it as
    // pending.
    bool ok = decoder_feed_buffer(ctx, &buf, errors.get()) == 0;
    if (ok && final && buf.inbuf < buf.inbuf_end &&
        decoder_finish_buffer(ctx->head.codec, &ctx->head.state, &buf, errors.get()) < 0) {
        // The same final call can be made again.
        std::memcpy(ctx->pending, data, origpending);
        // data begins with the old pending bytes, so its first origpending bytes are exactly what
        // was held before this call. With 1 pending and 2 new bytes, only data[0] goes back; the
        // caller supplies the other two again.
        ctx->pendingsize = origpending;
        ok = false;
    }
    if (ok && buf.inbuf < buf.inbuf_end)
        ok = decoder_append_pending(ctx, &buf) == 0;
    // Released on both paths; it is null if no error object was made. The writer is then either
    // deallocated or turned into the result, one of the two and not both.
    Py_XDECREF(buf.excobj);
    if (!ok) {
        _PyUnicodeWriter_Dealloc(&buf.writer);
        return nullptr;
    }
    return _PyUnicodeWriter_Finish(&buf.writer);
}

/*@signet
class IncrementalDecoder:
    def getstate(self: MultibyteIncrementalDecoderObject): ...
@end*/
static PyObject *glyph_decoder_getstate_impl(MultibyteIncrementalDecoderObject *self) noexcept {
    // The result is a pair: the pending bytes, then the 8 state bytes as one integer. setstate
    // takes the same pair.
    ext::Ref pending = ext::Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(self->dec.pending), self->dec.pendingsize));
    if (!pending)
        return nullptr;
    // Little-endian on every platform, matching setstate: state bytes 1, 0, 0... give 1, and 0, 1,
    // 0... give 256.
    ext::Ref state = ext::Ref::steal(PyLong_FromUnsignedNativeBytes(
        self->dec.head.state.c, sizeof(GlyphShift_State), Py_ASNATIVEBYTES_LITTLE_ENDIAN));
    if (!state)
        return nullptr;
    return PyTuple_Pack(2, pending.get(), state.get());
}

/*@signet
class IncrementalDecoder:
    def setstate(self: MultibyteIncrementalDecoderObject, state: object(subclass_of="&PyTuple_Type", shown_type="tuple"), /): ...
@end*/
static PyObject *glyph_decoder_setstate_impl(MultibyteIncrementalDecoderObject *self,
                                             PyObject *state) noexcept {
    PyObject *buffer, *statelong;
    // The length is tested first, so both item reads stay in bounds. The items are borrowed from
    // the tuple and used only during this call.
    if (PyTuple_GET_SIZE(state) != 2 || !PyBytes_Check(buffer = PyTuple_GET_ITEM(state, 0)) ||
        !PyLong_Check(statelong = PyTuple_GET_ITEM(state, 1))) {
        PyErr_SetString(PyExc_TypeError, "setstate(): illegal state argument");
        return nullptr;
    }
    unsigned char statebytes[sizeof(GlyphShift_State)];
    // The flags after the size ask for little-endian, unsigned, with exceptions: a negative
    // integer or one of 2**64 and above raises OverflowError. The bytes go to a local array so
    // that a later failure leaves the decoder unchanged.
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(statelong), statebytes,
                            sizeof statebytes, 1, 0, 1) < 0)
        return nullptr;
    Py_ssize_t size = PyBytes_GET_SIZE(buffer);
    // A size equal to the limit is still accepted. Beyond it the copy would not be made, and the
    // error marks the whole buffer, from 0 to size, as the bad range.
    if (size > DECODE_PENDING_LIMIT) {
        PyObject *exc =
            PyUnicodeDecodeError_Create(self->dec.head.codec->encoding, PyBytes_AS_STRING(buffer),
                                        size, 0, size, "pending buffer too large");
        return raise_error_object(PyExc_UnicodeDecodeError, exc);
    }
    // All checks have passed and nothing from here on can fail, so the pending bytes, their count
    // and the state change together.
    std::memcpy(self->dec.pending, PyBytes_AS_STRING(buffer), size);
    self->dec.pendingsize = size;
    std::memcpy(self->dec.head.state.c, statebytes, sizeof statebytes);
    Py_RETURN_NONE;
}

/*@signet
class IncrementalDecoder:
    def reset(self: MultibyteIncrementalDecoderObject): ...
@end*/
static PyObject *glyph_decoder_reset_impl(MultibyteIncrementalDecoderObject *self) noexcept {
    if (decoder_reset(&self->dec) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- the type ------------------------------------------------------------------------------

static int decoder_traverse(MultibyteIncrementalDecoderObject *self, visitproc visit,
                            void *arg) noexcept {
    // Instances of a heap type own a reference to it, so the collector has to be shown the type as
    // well.
    Py_VISIT(Py_TYPE(self));
    return visit_errors(&self->dec.head, visit, arg);
}

// Also the clearing step that gc_dealloc is given. The pending bytes and codec state are plain
// data, so only the errors field needs releasing.
static int decoder_clear(MultibyteIncrementalDecoderObject *self) noexcept {
    clear_errors(&self->dec.head);
    return 0;
}

static PyMethodDef decoder_methods[] = {
    glyph_decoder_decode_METHODDEF,
    glyph_decoder_getstate_METHODDEF,
    glyph_decoder_setstate_METHODDEF,
    glyph_decoder_reset_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot decoder_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<decoder_clear>},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_methods, decoder_methods},
                                      {Py_tp_getset, stateful_getset},
                                      {Py_tp_init, (void *)stateful_init},
                                      {Py_tp_new, (void *)glyph_decoder_new},
                                      {Py_tp_traverse, (void *)decoder_traverse},
                                      {Py_tp_clear, (void *)decoder_clear},
                                      {0, nullptr}};

// Python code may subclass the type, but IMMUTABLETYPE stops it from setting attributes on the
// type itself.
PyType_Spec decoder_spec = {.name = "_glyphshift.MultibyteIncrementalDecoder",
                            .basicsize = sizeof(MultibyteIncrementalDecoderObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                            .slots = decoder_slots};
