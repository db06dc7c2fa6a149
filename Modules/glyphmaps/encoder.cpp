// _glyphshift: the type "_glyphshift.MultibyteIncrementalEncoder", which encodes text piece by
// piece and holds back what may combine with the next piece.
#include "glyphshift.h"

/*@signet
module _glyphshift
prefix glyph_
@end*/

#include "signet/encoder.h"

/*@signet
class IncrementalEncoder(name="_glyphshift.MultibyteIncrementalEncoder", c_prefix="encoder"):
    @format_parse
    def __new__(type, errors: str = NULL): ...
@end*/
static PyObject *glyph_encoder_new_impl(PyTypeObject *type, const char *errors) noexcept {
    // As in the decoder's constructor, except that true is passed to stateful_setup here and false
    // there.
    ext::Ref self = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!self || stateful_setup(self.get(), errors, true) < 0)
        return nullptr;
    return self.release();
}

/*@signet
class IncrementalEncoder:
    def encode(self: MultibyteIncrementalEncoderObject, input: object, final: bool = False): ...
@end*/
static PyObject *glyph_encoder_encode_impl(MultibyteIncrementalEncoderObject *self, PyObject *input,
                                           int final) noexcept {
    return encoder_encode_stateful(&self->enc, input, final);
}

/*@signet
class IncrementalEncoder:
    def getstate(self: MultibyteIncrementalEncoderObject): ...
@end*/
static PyObject *glyph_encoder_getstate_impl(MultibyteIncrementalEncoderObject *self) noexcept {
    // Byte 0: n, the UTF-8 size of the pending text; then those n bytes; then the state.
    unsigned char statebytes[1 + 8 + sizeof(GlyphShift_State)];
    // Stays 0 when there is no pending text, so the state then follows the count byte directly.
    Py_ssize_t n = 0;
    if (self->enc.pending) {
        // The UTF-8 bytes belong to the string object, which caches them; they are copied out
        // below and must not be freed.
        const char *utf8 = PyUnicode_AsUTF8AndSize(self->enc.pending, &n);
        if (!utf8)
            return nullptr;
        // The limit counts UTF-8 bytes, not characters: two characters of 4 bytes each just fit,
        // three of 3 bytes make 9 and are refused. It also keeps the copy inside statebytes.
        if (n > 8) {
            PyObject *exc = PyObject_CallFunction(
                PyExc_UnicodeEncodeError, "sOnns", self->enc.head.codec->encoding,
                self->enc.pending, Py_ssize_t(0), PyUnicode_GET_LENGTH(self->enc.pending),
                "pending buffer too large");
            return raise_error_object(PyExc_UnicodeEncodeError, exc);
        }
        std::memcpy(statebytes + 1, utf8, n);
    }
    statebytes[0] = static_cast<unsigned char>(n);
    // The state follows the text at once, with no padding. For the pending text U+00E9, n is 2 and
    // the bytes are 02 C3 A9 and then 8 state bytes, 11 in all.
    std::memcpy(statebytes + 1 + n, self->enc.head.state.c, sizeof(GlyphShift_State));
    // Only the bytes written are passed on; the end of the array is uninitialised when n is below
    // 8.
    return PyLong_FromUnsignedNativeBytes(statebytes, 1 + n + sizeof(GlyphShift_State),
                                          Py_ASNATIVEBYTES_LITTLE_ENDIAN);
}

/*@signet
class IncrementalEncoder:
    def setstate(self: MultibyteIncrementalEncoderObject, state: object(subclass_of="&PyLong_Type", shown_type="int"), /): ...
@end*/
static PyObject *glyph_encoder_setstate_impl(MultibyteIncrementalEncoderObject *self,
                                             PyObject *state) noexcept {
    unsigned char statebytes[1 + 8 + sizeof(GlyphShift_State)];
    // Unsigned and little-endian, as getstate wrote it. A smaller integer is padded with zero
    // bytes at the high end, so the count byte and what follows keep their places; a negative or
    // over-long one raises OverflowError.
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(state), statebytes, sizeof statebytes,
                            1, 0, 1) < 0)
        return nullptr;
    // The count comes from the caller and serves as both a length and an offset below. At 8 the
    // state ends at 1 + 8 + 8 = 17, the exact size of the array.
    if (statebytes[0] > 8) {
        PyErr_SetString(PyExc_UnicodeError, "pending buffer too large");
        return nullptr;
    }
    // Strict decoding rejects malformed text before the encoder is touched. A count of 0 yields an
    // empty string, so pending is then non-null but empty, and getstate writes the same 0 for it.
    PyObject *pending = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(statebytes + 1),
                                             statebytes[0], "strict");
    if (!pending)
        return nullptr;
    // Nothing can fail from here on, so text and state are replaced together.
    Py_XSETREF(self->enc.pending, pending);
    std::memcpy(self->enc.head.state.c, statebytes + 1 + statebytes[0], sizeof(GlyphShift_State));
    Py_RETURN_NONE;
}

/*@signet
class IncrementalEncoder:
    def reset(self: MultibyteIncrementalEncoderObject): ...
@end*/
static PyObject *glyph_encoder_reset_impl(MultibyteIncrementalEncoderObject *self) noexcept {
    const GlyphShift *codec = self->enc.head.codec;
    // encreset is optional; without it only the pending text is dropped and the state bytes stay
    // as they are.
    if (codec->encreset) {
        // Shift bytes that would end the output are thrown away.
        unsigned char scratch[4], *out = scratch;
        // Any nonzero result counts as failure, including a full scratch buffer, and returns
        // before the pending text is cleared.
        if (codec->encreset(&self->enc.head.state, codec, &out, sizeof scratch) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "codec reset failed");
            return nullptr;
        }
    }
    Py_CLEAR(self->enc.pending);
    Py_RETURN_NONE;
}

// ---- the type ------------------------------------------------------------------------------

static int encoder_traverse(MultibyteIncrementalEncoderObject *self, visitproc visit,
                            void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    // A nonzero result from a visit means stop, and has to be passed back to the collector
    // unchanged.
    if (int rc = visit_errors(&self->enc.head, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(self->enc.pending), visit, arg);
}

// Unlike the decoder, whose pending bytes are plain data, the encoder holds its pending text as a
// Python string, so there is a second reference to visit and to clear.
static int encoder_clear(MultibyteIncrementalEncoderObject *self) noexcept {
    clear_errors(&self->enc.head);
    ext::clear_refs(std::tie(self->enc.pending));
    return 0;
}

static PyMethodDef encoder_methods[] = {
    glyph_encoder_encode_METHODDEF,
    glyph_encoder_getstate_METHODDEF,
    glyph_encoder_setstate_METHODDEF,
    glyph_encoder_reset_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// stateful_getset and stateful_init are shared with the decoder type; the remaining encoder
// entries are its own or generic.
static PyType_Slot encoder_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<encoder_clear>},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_methods, encoder_methods},
                                      {Py_tp_getset, stateful_getset},
                                      {Py_tp_init, (void *)stateful_init},
                                      {Py_tp_new, (void *)glyph_encoder_new},
                                      {Py_tp_traverse, (void *)encoder_traverse},
                                      {Py_tp_clear, (void *)encoder_clear},
                                      {0, nullptr}};

PyType_Spec encoder_spec = {.name = "_glyphshift.MultibyteIncrementalEncoder",
                            .basicsize = sizeof(MultibyteIncrementalEncoderObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                            .slots = encoder_slots};
