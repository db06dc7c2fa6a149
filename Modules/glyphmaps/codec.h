// The contract between the framework _glyphshift and the codec modules: the codec descriptor,
// the per-stream codec state, the flags and result codes of the operations, the codec capsule.
#pragma once

#include "ext/ext.h"

#include <cstdint>

// Result codes of the operations; a positive n is an illegal sequence of n input units.
constexpr Py_ssize_t CODEC_OUTPUT_FULL = -1;
constexpr Py_ssize_t CODEC_INPUT_SHORT = -2;
constexpr Py_ssize_t CODEC_INTERNAL_FAULT = -3;
constexpr Py_ssize_t CODEC_RAISED = -4;

// Encode flags.
constexpr int ENCODE_FLUSH = 1; // no more input follows
constexpr int ENCODE_RESET = 2; // after the input, return the output to its initial state

// 8 bytes that belong to one stream being coded; opaque to the framework.
struct GlyphShift_State {
    unsigned char c[8];
};

struct _multibyte_codec;
using GlyphShift = _multibyte_codec;
struct _cjk_mod_state;

using mbcodec_init = int (*)(const GlyphShift *codec);
using mbencode_func = Py_ssize_t (*)(GlyphShift_State *state, const GlyphShift *codec, int kind,
                                     const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                     unsigned char **outbuf, Py_ssize_t outleft, int flags);
using mbencodeinit_func = int (*)(GlyphShift_State *state, const GlyphShift *codec);
using mbencodereset_func = Py_ssize_t (*)(GlyphShift_State *state, const GlyphShift *codec,
                                          unsigned char **outbuf, Py_ssize_t outleft);
using mbdecode_func = Py_ssize_t (*)(GlyphShift_State *state, const GlyphShift *codec,
                                     const unsigned char **inbuf, Py_ssize_t inleft,
                                     _PyUnicodeWriter *writer);
using mbdecodeinit_func = int (*)(GlyphShift_State *state, const GlyphShift *codec);
using mbdecodereset_func = Py_ssize_t (*)(GlyphShift_State *state, const GlyphShift *codec);

// One codec: filled by its module's exec step, read-only afterwards.  Absent optional
// operations are null and the framework skips them.
struct _multibyte_codec {
    const char *encoding; // static; the encoding of every Unicode error the framework builds
    const void *config;   // codec-specific, opaque to the framework
    mbcodec_init codecinit;
    mbencode_func encode; // required
    mbencodeinit_func encinit;
    mbencodereset_func encreset;
    mbdecode_func decode; // required
    mbdecodeinit_func decinit;
    mbdecodereset_func decreset;
    _cjk_mod_state *modstate; // the owning module's state; never read by the framework
};

// The payload of a "glyphshift.codec" capsule.
struct codec_capsule {
    const GlyphShift *codec; // not owned: lives in the module's codec list
    PyObject *cjk_module;    // owned: keeps the descriptor's module alive
};

inline constexpr char CODEC_CAPSULE[] = "glyphshift.codec";
inline constexpr char MAP_CAPSULE[] = "glyphshift.map";

// Appends one character to the decode writer: inline while the prepared buffer has room and
// width, else through the interpreter.  0, or -1 with an exception set.
static inline int glyph_write_char(_PyUnicodeWriter *writer, Py_UCS4 ch) noexcept {
    if (writer->pos < writer->size && ch <= writer->maxchar && !writer->readonly) {
        PyUnicode_WRITE(writer->kind, writer->data, writer->pos, ch);
        writer->pos++;
        return 0;
    }
    return _PyUnicodeWriter_WriteChar(writer, ch);
}
