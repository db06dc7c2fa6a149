// _glyphshift: what the four stateful types share: construction from the class attribute
// `codec`, the `errors` attribute, stateful encoding with pending characters and the decode
// steps with pending bytes.
#include "glyphshift.h"

int stateful_setup(PyObject *self, const char *errors, bool encoder) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    ext::Ref codec =
        ext::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "codec"));
    if (!codec)
        return -1;
    glyphshift_state *st = find_state_by_def(type);
    if (!st)
        return -1;
    if (Py_TYPE(codec.get()) != st->glyphshift_type) {
        PyErr_SetString(PyExc_TypeError, "codec is unexpected type");
        return -1;
    }
    StatefulHead *head = &reinterpret_cast<StatefulObject *>(self)->head;
    head->codec = reinterpret_cast<GlyphShiftObject *>(codec.get())->codec;
    if (!(head->errors = internal_error_callback(errors)))
        return -1;
    const GlyphShift *c = head->codec;
    if (encoder ? c->encinit && c->encinit(&head->state, c) != 0
                : c->decinit && c->decinit(&head->state, c) != 0)
        return -1;
    return 0;
}

// ---- the errors attribute of the stateful types ---------------------------------------------

static PyObject *stateful_get_errors(PyObject *self, void *) noexcept {
    PyObject *errors = reinterpret_cast<StatefulObject *>(self)->head.errors;
    if (errors == HANDLE_STRICT)
        return PyUnicode_FromString("strict");
    if (errors == HANDLE_IGNORE)
        return PyUnicode_FromString("ignore");
    if (errors == HANDLE_REPLACE)
        return PyUnicode_FromString("replace");
    if (!errors) // an instance whose constructor never ran
        return PyUnicode_FromString("strict");
    return Py_NewRef(errors);
}

// A running call keeps its own reference to the value it started with, so replacing the str
// here (from an error handler, say) never pulls it from under that call.
static int stateful_set_errors(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a string");
        return -1;
    }
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(value, &size);
    if (!name)
        return -1;
    if (std::strlen(name) != size_t(size)) { // a handler name would be cut at the NUL
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    PyObject *resolved = internal_error_callback(name);
    if (!resolved)
        return -1;
    StatefulHead *head = &reinterpret_cast<StatefulObject *>(self)->head;
    clear_errors(head);
    head->errors = resolved;
    return 0;
}

PyGetSetDef stateful_getset[] = {
    {"errors", stateful_get_errors, stateful_set_errors, "how to treat errors", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- encoding with pending characters ------------------------------------------------------

PyObject *encoder_encode_stateful(EncoderFields *ctx, PyObject *input, int final) noexcept {
    ext::Ref text = ext::Ref::steal(convert_to_str(input, "couldn't convert the object to str."));
    if (!text)
        return nullptr;
    // The call holds its own handler value: a handler may replace `errors` meanwhile.
    ErrorsRef errors = ErrorsRef::borrow(ctx->head.errors);
    ext::Ref origpending;
    ext::Ref inbuf;
    if (ctx->pending) {
        origpending = ext::Ref::steal(std::exchange(ctx->pending, nullptr));
        inbuf.reset(PyUnicode_Concat(origpending.get(), text.get()));
        if (!inbuf) {
            Py_XSETREF(ctx->pending, origpending.release());
            return nullptr;
        }
    } else {
        inbuf = text.clone();
    }
    Py_ssize_t inpos = 0, datalen = PyUnicode_GET_LENGTH(inbuf.get());
    const GlyphShift *codec = ctx->head.codec;
    ext::Ref r =
        ext::Ref::steal(glyphshift_encode(codec, &ctx->head.state, inbuf.get(), &inpos,
                                          errors.get(), final ? ENCODE_FLUSH | ENCODE_RESET : 0));
    if (!r) {
        // The same input can be tried again.
        Py_XSETREF(ctx->pending, origpending.release());
        return nullptr;
    }
    if (inpos < datalen) {
        if (datalen - inpos > ENCODE_PENDING_LIMIT) {
            PyObject *exc =
                PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", codec->encoding,
                                      inbuf.get(), inpos, datalen, "pending buffer overflow");
            return raise_error_object(PyExc_UnicodeEncodeError, exc);
        }
        PyObject *rest = PyUnicode_Substring(inbuf.get(), inpos, datalen);
        if (!rest)
            return nullptr;
        Py_XSETREF(ctx->pending, rest);
    }
    return r.release();
}

// ---- decoding with pending bytes -----------------------------------------------------------

void decoder_prepare_buffer(MultibyteDecodeBuffer *buf, const unsigned char *data,
                            Py_ssize_t size) noexcept {
    buf->inbuf = buf->inbuf_top = data;
    buf->inbuf_end = data + size;
    if (buf->writer.min_length <= PY_SSIZE_T_MAX - size)
        buf->writer.min_length += size;
}

int decoder_feed_buffer(DecoderFields *ctx, MultibyteDecodeBuffer *buf, PyObject *errors) noexcept {
    const GlyphShift *codec = ctx->head.codec;
    while (buf->inbuf < buf->inbuf_end) {
        Py_ssize_t r = codec->decode(&ctx->head.state, codec, &buf->inbuf,
                                     buf->inbuf_end - buf->inbuf, &buf->writer);
        if (r == 0 || r == CODEC_INPUT_SHORT)
            break;
        if (glyphshift_decerror(codec, &ctx->head.state, buf, errors, r) < 0)
            return -1;
    }
    return 0;
}

int decoder_finish_buffer(const GlyphShift *codec, GlyphShift_State *state,
                          MultibyteDecodeBuffer *buf, PyObject *errors) noexcept {
    mbdecode_func decode = codec->decflush ? codec->decflush : codec->decode;
    // A handler may resume inside the tail (surrogateescape stops at a byte below 0x80) or
    // before it, so what is left is decoded again until it is used up.
    while (buf->inbuf < buf->inbuf_end) {
        Py_ssize_t r = decode(state, codec, &buf->inbuf, buf->inbuf_end - buf->inbuf, &buf->writer);
        if (r == 0)
            break;
        if (glyphshift_decerror(codec, state, buf, errors, r) < 0)
            return -1;
    }
    return 0;
}

int decoder_append_pending(DecoderFields *ctx, MultibyteDecodeBuffer *buf) noexcept {
    Py_ssize_t npendings = buf->inbuf_end - buf->inbuf;
    if (npendings + ctx->pendingsize > DECODE_PENDING_LIMIT) {
        Py_ssize_t length = buf->inbuf_end - buf->inbuf_top;
        PyObject *exc = PyUnicodeDecodeError_Create(ctx->head.codec->encoding,
                                                    reinterpret_cast<const char *>(buf->inbuf_top),
                                                    length, 0, length, "pending buffer overflow");
        raise_error_object(PyExc_UnicodeDecodeError, exc);
        return -1;
    }
    std::memcpy(ctx->pending + ctx->pendingsize, buf->inbuf, npendings);
    ctx->pendingsize += npendings;
    buf->inbuf = buf->inbuf_end;
    return 0;
}

int decoder_reset(DecoderFields *ctx) noexcept {
    const GlyphShift *codec = ctx->head.codec;
    if (codec->decreset && codec->decreset(&ctx->head.state, codec) != 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "codec reset failed");
        return -1;
    }
    ctx->pendingsize = 0;
    return 0;
}

int stateful_init(PyObject *, PyObject *, PyObject *) noexcept { return 0; }
