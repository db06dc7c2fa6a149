// _glyphshift: the codec object "_glyphshift.GlyphShift", the encode loop with its growing
// output, the decode loop and the error routines the stateful types reuse.
#include "glyphshift.h"

/*@signet
module _glyphshift
prefix glyph_
@end*/

PyObject *internal_error_callback(const char *errors) noexcept {
    // A null name means strict. The three built-in names map to marker pointers, so later code
    // compares handlers by pointer instead of by string.
    if (!errors || std::strcmp(errors, "strict") == 0)
        return HANDLE_STRICT;
    if (std::strcmp(errors, "ignore") == 0)
        return HANDLE_IGNORE;
    if (std::strcmp(errors, "replace") == 0)
        return HANDLE_REPLACE;
    // Any other name becomes a new str that the caller must own. It isn't looked up here, so an
    // unregistered name only fails once an error has to be handled.
    return PyUnicode_FromString(errors);
}

PyObject *convert_to_str(PyObject *input, const char *message) noexcept {
    if (PyUnicode_Check(input))
        return Py_NewRef(input);
    // A null result from str() skips the type check below and is returned as null, with its
    // exception still set.
    ext::Ref text = ext::Ref::steal(PyObject_Str(input));
    if (text && !PyUnicode_Check(text.get())) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return text.release();
}

PyObject *raise_error_object(PyObject *type, PyObject *exc) noexcept {
    if (exc) {
        // PyErr_SetObject takes its own reference, so the one handed in is dropped afterwards. A
        // null exc means an exception is already set, and it is left alone.
        PyErr_SetObject(type, exc);
        Py_DECREF(exc);
    }
    return nullptr;
}

// ---- encoding ------------------------------------------------------------------------------

// One encode call.
struct MultibyteEncodeBuffer {
    PyObject *inobj; // borrowed: the str being encoded, held by the caller
    // kind and data describe the character storage of inobj, so they are valid only while that str
    // is alive. inpos and inlen count characters, not bytes.
    int kind;
    const void *data;
    Py_ssize_t inpos, inlen;
    unsigned char *outbuf, *outbuf_end; // into outobj
    ext::Ref excobj;                    // the UnicodeEncodeError reused by the call's errors
    ext::Ref outobj;                    // the bytes being filled
};

static unsigned char *out_start(MultibyteEncodeBuffer *buf) noexcept {
    return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(buf->outobj.get()));
}

// Grows outobj by esize or by about half its size, whichever is larger. 26 bytes with esize -1 or
// 5 grow by 13 to 39; with esize 20 they grow to 46. The "| 1" makes the step at least one byte
// even for a tiny buffer, so a retry loop always gains room.
static int expand_encodebuffer(MultibyteEncodeBuffer *buf, Py_ssize_t esize) noexcept {
    Py_ssize_t orgsize = PyBytes_GET_SIZE(buf->outobj.get());
    // The resize may move the bytes, so the write position is kept as an offset and both pointers
    // are rebuilt from the new start.
    Py_ssize_t offset = buf->outbuf - out_start(buf);
    Py_ssize_t incr = esize < (orgsize >> 1) ? (orgsize >> 1) | 1 : esize;
    if (orgsize > PY_SSIZE_T_MAX - incr) {
        PyErr_NoMemory();
        return -1;
    }
    // _PyBytes_Resize consumes the reference and on failure frees the object and nulls the
    // pointer, so the Ref must give it up first or it would release it twice.
    PyObject *out = buf->outobj.release();
    if (_PyBytes_Resize(&out, orgsize + incr) < 0)
        return -1; // out is gone
    buf->outobj.reset(out);
    buf->outbuf = out_start(buf) + offset;
    buf->outbuf_end = out_start(buf) + PyBytes_GET_SIZE(out);
    return 0;
}

// Makes room for `size` more bytes (size < 1: grow anyway).
static int require_encodebuffer(MultibyteEncodeBuffer *buf, Py_ssize_t size) noexcept {
    if (size < 1 || buf->outbuf_end - buf->outbuf < size)
        return expand_encodebuffer(buf, size);
    return 0;
}

static int encode_error_object(const GlyphShift *codec, MultibyteEncodeBuffer *buf,
                               Py_ssize_t start, Py_ssize_t end, const char *reason) noexcept {
    // The first error of a call builds the exception with the whole input. Later errors only
    // update its range and reason, which avoids building a new object for each bad character.
    if (!buf->excobj) {
        buf->excobj.reset(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", codec->encoding,
                                                buf->inobj, start, end, reason));
        return buf->excobj ? 0 : -1;
    }
    PyObject *exc = buf->excobj.get();
    if (PyUnicodeEncodeError_SetStart(exc, start) < 0 ||
        PyUnicodeEncodeError_SetEnd(exc, end) < 0 ||
        PyUnicodeEncodeError_SetReason(exc, reason) < 0)
        return -1;
    return 0;
}

// 0 when the caller may go on, -1 with an exception set.
static int glyphshift_encerror(const GlyphShift *codec, GlyphShift_State *state,
                               MultibyteEncodeBuffer *buf, PyObject *errors,
                               Py_ssize_t e) noexcept {
    const char *reason;
    Py_ssize_t esize;
    if (e > 0) {
        reason = "illegal multibyte sequence";
        esize = e;
    } else if (e == CODEC_OUTPUT_FULL) {
        // Passing -1 forces growth even if some bytes are free, since the encoder has just found
        // that space too small.
        return require_encodebuffer(buf, -1);
    } else if (e == CODEC_INPUT_SHORT) {
        // Only an encoder that breaks its contract gets here (it was told to flush).
        reason = "incomplete multibyte sequence";
        esize = buf->inlen - buf->inpos;
    } else if (e == CODEC_INTERNAL_FAULT) {
        PyErr_SetString(PyExc_RuntimeError, "internal codec error");
        return -1;
    } else {
        PyErr_SetString(PyExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    if (errors == HANDLE_REPLACE) {
        static const Py_UCS1 question = '?';
        Py_ssize_t r;
        for (;;) {
            // A local position is used so that encoding the question mark doesn't move buf->inpos.
            // Going through the codec with the live state lets a stateful encoding write whatever
            // the character needs in its current mode.
            Py_ssize_t pos = 0;
            r = codec->encode(state, codec, PyUnicode_1BYTE_KIND, &question, &pos, 1, &buf->outbuf,
                              buf->outbuf_end - buf->outbuf, 0);
            if (r != CODEC_OUTPUT_FULL)
                break;
            if (require_encodebuffer(buf, -1) < 0)
                return -1;
        }
        // If the codec can't encode the question mark either, the plain ASCII byte is written.
        if (r != 0) {
            if (require_encodebuffer(buf, 1) < 0)
                return -1;
            *buf->outbuf++ = '?';
        }
    }
    if (errors == HANDLE_IGNORE || errors == HANDLE_REPLACE) {
        // Skips the whole faulty run. Without this step the loop would meet the same characters
        // again.
        buf->inpos += esize;
        return 0;
    }

    // The range is half open: inpos 3 with esize 1 reports characters 3 to 4.
    Py_ssize_t start = buf->inpos, end = start + esize;
    if (encode_error_object(codec, buf, start, end, reason) < 0)
        return -1;
    if (errors == HANDLE_STRICT) {
        PyCodec_StrictErrors(buf->excobj.get());
        return -1;
    }
    ext::Ref handler = ext::Ref::steal(PyCodec_LookupError(PyUnicode_AsUTF8(errors)));
    if (!handler)
        return -1;
    ext::Ref retobj = ext::Ref::steal(PyObject_CallOneArg(handler.get(), buf->excobj.get()));
    if (!retobj)
        return -1;
    PyObject *item0, *item1;
    // item0 and item1 are assigned inside this condition, and the short-circuit order ensures the
    // tuple's size is known before its items are read. Both are borrowed from retobj, which must
    // outlive their use below.
    if (!PyTuple_Check(retobj.get()) || PyTuple_GET_SIZE(retobj.get()) != 2 ||
        (!PyUnicode_Check(item0 = PyTuple_GET_ITEM(retobj.get(), 0)) && !PyBytes_Check(item0)) ||
        !PyLong_Check(item1 = PyTuple_GET_ITEM(retobj.get(), 1))) {
        PyErr_SetString(PyExc_TypeError, "encoding error handler must return (str, int) tuple");
        return -1;
    }
    ext::Ref replacement;
    if (PyUnicode_Check(item0)) {
        // A str replacement is encoded with the same state, so it fits the output around it. The
        // strict handler makes an unencodable replacement raise instead of calling the handler
        // again, and leaving out ENCODE_RESET keeps the state for the rest of the text.
        replacement.reset(
            glyphshift_encode(codec, state, item0, nullptr, HANDLE_STRICT, ENCODE_FLUSH));
        if (!replacement)
            return -1;
    } else {
        // A bytes replacement is copied to the output as it is, without passing through the codec
        // or changing its state.
        replacement = ext::Ref::borrow(item0);
    }
    Py_ssize_t rsize = PyBytes_GET_SIZE(replacement.get());
    if (rsize > 0) {
        if (require_encodebuffer(buf, rsize) < 0)
            return -1;
        std::memcpy(buf->outbuf, PyBytes_AS_STRING(replacement.get()), rsize);
        buf->outbuf += rsize;
    }
    Py_ssize_t newpos = PyLong_AsSsize_t(item1);
    // -1 is both a valid position and the error return, so PyErr_Occurred tells them apart.
    // Negative positions count from the end: with inlen 10, -1 becomes 9, while -11 becomes -1 and
    // is rejected. 10 is accepted and ends the input.
    bool overflow = newpos == -1 && PyErr_Occurred();
    if (!overflow && newpos < 0)
        newpos += buf->inlen;
    if (newpos < 0 || newpos > buf->inlen) {
        // Clears the overflow error from a huge int so that the handler's mistake is reported as
        // an IndexError in both cases.
        PyErr_Clear();
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->inpos = newpos;
    return 0;
}

// The encoder moves inpos and outbuf itself and returns why it stopped; each stop is resolved by
// glyphshift_encerror before the loop calls it again. The state belongs to the caller and carries
// over between calls.
PyObject *glyphshift_encode(const GlyphShift *codec, GlyphShift_State *state, PyObject *text,
                            Py_ssize_t *inpos, PyObject *errors, int flags) noexcept {
    MultibyteEncodeBuffer buf{};
    buf.inobj = text;
    buf.inlen = PyUnicode_GET_LENGTH(text);
    buf.kind = PyUnicode_KIND(text);
    buf.data = PyUnicode_DATA(text);
    // Empty text ends here unless a reset is wanted, because encreset may still have bytes to
    // write for the current state.
    if (buf.inlen == 0 && !(flags & ENCODE_RESET)) {
        if (inpos)
            *inpos = 0;
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    // Keeps inlen * 2 + 16 below from overflowing.
    if (buf.inlen > (PY_SSIZE_T_MAX - 16) / 2)
        return PyErr_NoMemory();
    // Starts with two bytes per character plus 16, so 5 characters get 26 bytes. Denser output is
    // handled by growing.
    buf.outobj.reset(PyBytes_FromStringAndSize(nullptr, buf.inlen * 2 + 16));
    if (!buf.outobj)
        return nullptr;
    buf.outbuf = out_start(&buf);
    buf.outbuf_end = buf.outbuf + PyBytes_GET_SIZE(buf.outobj.get());

    while (buf.inpos < buf.inlen) {
        Py_ssize_t r = codec->encode(state, codec, buf.kind, buf.data, &buf.inpos, buf.inlen,
                                     &buf.outbuf, buf.outbuf_end - buf.outbuf, flags);
        // Without ENCODE_FLUSH, short input isn't an error: the unread characters stay behind and
        // the caller finds them through *inpos.
        if (r == 0 || (r == CODEC_INPUT_SHORT && !(flags & ENCODE_FLUSH)))
            break;
        if (glyphshift_encerror(codec, state, &buf, errors, r) < 0)
            return nullptr;
        // Reached only when flushing. The incomplete tail has been handled, so encoding ends here
        // wherever the handler left the position.
        if (r == CODEC_INPUT_SHORT)
            break;
    }
    if (codec->encreset && (flags & ENCODE_RESET)) {
        // Repeats because a full output makes glyphshift_encerror grow the buffer, after which the
        // reset is tried again.
        for (;;) {
            Py_ssize_t r = codec->encreset(state, codec, &buf.outbuf, buf.outbuf_end - buf.outbuf);
            if (r == 0)
                break;
            if (glyphshift_encerror(codec, state, &buf, errors, r) < 0)
                return nullptr;
        }
    }
    // Cuts the bytes object down to what was written. The reference is released first for the same
    // reason as when growing.
    Py_ssize_t used = buf.outbuf - out_start(&buf);
    if (used != PyBytes_GET_SIZE(buf.outobj.get())) {
        PyObject *out = buf.outobj.release();
        if (_PyBytes_Resize(&out, used) < 0)
            return nullptr;
        buf.outobj.reset(out);
    }
    // Stored only on success; on failure the caller's variable keeps its old value.
    if (inpos)
        *inpos = buf.inpos;
    return buf.outobj.release();
}

// ---- decoding ------------------------------------------------------------------------------

int glyphshift_decerror(const GlyphShift *codec, GlyphShift_State *, MultibyteDecodeBuffer *buf,
                        PyObject *errors, Py_ssize_t e) noexcept {
    const char *reason;
    Py_ssize_t esize;
    if (e > 0) {
        reason = "illegal multibyte sequence";
        esize = e;
    } else if (e == CODEC_OUTPUT_FULL) {
        // Nothing to grow here, since the writer manages its own storage; the caller simply
        // decodes again.
        return 0;
    } else if (e == CODEC_INPUT_SHORT) {
        reason = "incomplete multibyte sequence";
        esize = buf->inbuf_end - buf->inbuf;
    } else if (e == CODEC_INTERNAL_FAULT) {
        PyErr_SetString(PyExc_RuntimeError, "internal codec error");
        return -1;
    } else if (e == CODEC_RAISED) {
        // The exception is already set, so it is passed on unchanged.
        return -1;
    } else {
        PyErr_SetString(PyExc_RuntimeError, "unknown runtime error");
        return -1;
    }

    // One U+FFFD stands for the whole faulty run, however many bytes esize covers.
    if (errors == HANDLE_REPLACE && _PyUnicodeWriter_WriteChar(&buf->writer, 0xFFFD) < 0)
        return -1;
    if (errors == HANDLE_IGNORE || errors == HANDLE_REPLACE) {
        buf->inbuf += esize;
        return 0;
    }

    // Positions are relative to inbuf_top, so a handler sees offsets into the current working
    // bytes.
    Py_ssize_t start = buf->inbuf - buf->inbuf_top, end = start + esize;
    Py_ssize_t length = buf->inbuf_end - buf->inbuf_top;
    if (!buf->excobj) {
        buf->excobj = PyUnicodeDecodeError_Create(codec->encoding,
                                                  reinterpret_cast<const char *>(buf->inbuf_top),
                                                  length, start, end, reason);
        if (!buf->excobj)
            return -1;
    } else if (PyUnicodeDecodeError_SetStart(buf->excobj, start) < 0 ||
               PyUnicodeDecodeError_SetEnd(buf->excobj, end) < 0 ||
               PyUnicodeDecodeError_SetReason(buf->excobj, reason) < 0) {
        return -1;
    }
    if (errors == HANDLE_STRICT) {
        PyCodec_StrictErrors(buf->excobj);
        return -1;
    }
    ext::Ref handler = ext::Ref::steal(PyCodec_LookupError(PyUnicode_AsUTF8(errors)));
    if (!handler)
        return -1;
    ext::Ref retobj = ext::Ref::steal(PyObject_CallOneArg(handler.get(), buf->excobj));
    if (!retobj)
        return -1;
    PyObject *item0, *item1;
    if (!PyTuple_Check(retobj.get()) || PyTuple_GET_SIZE(retobj.get()) != 2 ||
        !PyUnicode_Check(item0 = PyTuple_GET_ITEM(retobj.get(), 0)) ||
        !PyLong_Check(item1 = PyTuple_GET_ITEM(retobj.get(), 1))) {
        PyErr_SetString(PyExc_TypeError, "decoding error handler must return (str, int) tuple");
        return -1;
    }
    // The replacement is written before the position is checked. A bad position fails the whole
    // call, so the text already written doesn't matter.
    if (_PyUnicodeWriter_WriteStr(&buf->writer, item0) < 0)
        return -1;
    Py_ssize_t newpos = PyLong_AsSsize_t(item1);
    bool overflow = newpos == -1 && PyErr_Occurred();
    // Negative positions count from the end of the working bytes: with length 6, -2 resumes at
    // byte 4. A position before the error is also accepted, and those bytes are decoded again.
    if (!overflow && newpos < 0)
        newpos += length;
    if (newpos < 0 || newpos > length) {
        PyErr_Clear();
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", newpos);
        return -1;
    }
    buf->inbuf = buf->inbuf_top + newpos;
    return 0;
}

static PyObject *make_tuple(PyObject *object, Py_ssize_t length) noexcept {
    // Lets callers pass a result straight in: null goes through with its exception set.
    if (!object)
        return nullptr;
    // The N format takes over the reference to object, so the caller must not release it.
    return Py_BuildValue("(Nn)", object, length);
}

static GlyphShiftObject *as_codec(PyObject *self) noexcept {
    return reinterpret_cast<GlyphShiftObject *>(self);
}

#include "signet/glyphshift.h"

/*@signet
class GlyphShift(c_prefix="codec"):
    def encode(self: GlyphShiftObject, input: object, errors: str(accept={str, NoneType}) = None):
        """Return an encoded string version of `input'.

'errors' may be given to set a different error handling scheme. Default is
'strict' meaning that encoding errors raise a UnicodeEncodeError. Other possible
values are 'ignore', 'replace' and 'xmlcharrefreplace' as well as any other name
registered with codecs.register_error that can handle UnicodeEncodeErrors."""
@end*/
static PyObject *glyph_codec_encode_impl(GlyphShiftObject *self, PyObject *input,
                                         const char *errors) noexcept {
    // Holds the str for the whole call, because the encode buffer only borrows it.
    ext::Ref text =
        ext::Ref::steal(convert_to_str(input, "couldn't convert the object to unicode."));
    if (!text)
        return nullptr;
    // The second item of the result is the full character count of the str, whatever an error
    // handler did with the position.
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    ErrorsRef handler(internal_error_callback(errors));
    if (!handler)
        return nullptr;
    // A whole-string call starts from a zero state, also for codecs without an init operation.
    GlyphShift_State state{};
    if (self->codec->encinit && self->codec->encinit(&state, self->codec) != 0)
        return nullptr;
    // The text is complete, so held-back characters are flushed and the encoding is returned to
    // its initial state.
    return make_tuple(glyphshift_encode(self->codec, &state, text.get(), nullptr, handler.get(),
                                        ENCODE_FLUSH | ENCODE_RESET),
                      length);
}

/*@signet
class GlyphShift:
    def decode(self: GlyphShiftObject, input: Py_buffer, errors: str(accept={str, NoneType}) = None):
        """Decodes 'input'.

'errors' may be given to set a different error handling scheme. Default is
'strict' meaning that encoding errors raise a UnicodeDecodeError. Other possible
values are 'ignore' and 'replace' as well as any other name registered with
codecs.register_error that is able to handle UnicodeDecodeErrors."""
@end*/
static PyObject *glyph_codec_decode_impl(GlyphShiftObject *self, Py_buffer *input,
                                         const char *errors) noexcept {
    ErrorsRef handler(internal_error_callback(errors));
    if (!handler)
        return nullptr;
    Py_ssize_t size = input->len;
    if (size == 0)
        return make_tuple(PyUnicode_New(0, 0), 0);
    MultibyteDecodeBuffer buf{};
    _PyUnicodeWriter_Init(&buf.writer);
    // Reserves room for one character per input byte.
    buf.writer.min_length = size;
    buf.inbuf = buf.inbuf_top = static_cast<const unsigned char *>(input->buf);
    buf.inbuf_end = buf.inbuf_top + size;
    GlyphShift_State state{};
    const GlyphShift *codec = self->codec;
    // A failed decinit skips the loop but still reaches the cleanup below, which is why ok is used
    // instead of an early return.
    bool ok = !codec->decinit || codec->decinit(&state, codec) == 0;
    while (ok && buf.inbuf < buf.inbuf_end) {
        Py_ssize_t r =
            codec->decode(&state, codec, &buf.inbuf, buf.inbuf_end - buf.inbuf, &buf.writer);
        if (r == 0)
            break;
        if (r == CODEC_INPUT_SHORT) { // the input ends inside a sequence
            // No more input can follow, so the leftover bytes are settled now instead of being
            // kept as pending.
            ok = decoder_finish_buffer(codec, &state, &buf, handler.get()) == 0;
            break;
        }
        ok = glyphshift_decerror(codec, &state, &buf, handler.get(), r) == 0;
    }
    // excobj is a plain owned pointer in this struct, so it is released by hand on both paths.
    Py_XDECREF(buf.excobj);
    if (!ok) {
        // The writer must end in exactly one of two ways: deallocated on failure, or finished into
        // the result str.
        _PyUnicodeWriter_Dealloc(&buf.writer);
        return nullptr;
    }
    return make_tuple(_PyUnicodeWriter_Finish(&buf.writer), size);
}

// ---- the type ------------------------------------------------------------------------------

static int glyphshift_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // Instances of a heap type own a reference to it, so the collector has to be shown the type as
    // well.
    Py_VISIT(Py_TYPE(self));
    return ext::visit_refs(std::tie(as_codec(self)->cjk_module), visit, arg);
}

static int glyphshift_clear(PyObject *self) noexcept {
    // The codec pointer lives in this module's state, so the object must not encode or decode
    // after this.
    ext::clear_refs(std::tie(as_codec(self)->cjk_module));
    return 0;
}

static PyMethodDef glyphshift_methods[] = {
    glyph_codec_encode_METHODDEF,
    glyph_codec_decode_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot glyphshift_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<glyphshift_clear>},
                                         {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                         {Py_tp_methods, glyphshift_methods},
                                         {Py_tp_traverse, (void *)glyphshift_traverse},
                                         {Py_tp_clear, (void *)glyphshift_clear},
                                         {0, nullptr}};

// Python code can't instantiate this type or change its attributes, so an instance never appears
// without its codec having been set from C.
PyType_Spec glyphshift_spec = {.name = "_glyphshift.GlyphShift",
                               .basicsize = sizeof(GlyphShiftObject),
                               .itemsize = 0,
                               .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                        Py_TPFLAGS_IMMUTABLETYPE |
                                        Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               .slots = glyphshift_slots};
