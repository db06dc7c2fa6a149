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
struct glyphs_state;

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
// Decodes what is left at the end of the input, where nothing follows: as mbdecode_func, but
// a sequence that more bytes could still complete is decided on the bytes at hand.
using mbdecodeflush_func = mbdecode_func;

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
    glyphs_state *modstate; // the owning module's state; never read by the framework
    // Optional: run on the bytes a decode left as incomplete when no more input follows
    // (whole-string decode, final incremental decode, a stream reader at its stream's end).
    mbdecodeflush_func decflush;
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

// ---- decoding straight into the writer's buffer ---------------------------------------------

// The writer's buffer seen as units of one width, for a decode loop compiled for that width.
// The loop keeps `pos` in a register and stores it back when it ends.
template <typename Unit> struct GlyphUnits {
    Unit *data;
    Py_ssize_t pos;
    Py_UCS4 maxchar; // the widest character the buffer holds as it is

    bool fits(Py_UCS4 ch) const noexcept {
        if constexpr (sizeof(Unit) == 4)
            return true;
        else
            return ch <= maxchar;
    }
    // The caller has checked fits(ch); room is made before the run.
    void put(Py_UCS4 ch) noexcept { data[pos++] = static_cast<Unit>(ch); }
};

// Returned by a run when a character does not fit the buffer's width; it is left unconsumed
// and the run is made again over a buffer widened for it.  Never leaves glyph_decode_run.
constexpr Py_ssize_t CODEC_WIDEN = -100;

template <typename Unit, typename Run>
static inline Py_ssize_t glyph_run_units(_PyUnicodeWriter *writer, Run &run,
                                         Py_UCS4 *wide) noexcept {
    GlyphUnits<Unit> units{static_cast<Unit *>(writer->data), writer->pos, writer->maxchar};
    Py_ssize_t r = run(units, wide);
    writer->pos = units.pos;
    return r;
}

// Runs `run(units, &wide)` with `units` over the writer's buffer at the width it has, after
// making room for `left()` more characters: a run writes at most one character per input byte
// it consumes.  When the run returns CODEC_WIDEN with the character in `wide`, the buffer is
// widened and the run made again.  The run's result, or CODEC_RAISED with an exception set.
template <typename Left, typename Run>
static inline Py_ssize_t glyph_decode_run(_PyUnicodeWriter *writer, Left &&left,
                                          Run &&run) noexcept {
    Py_UCS4 wide = 0;
    for (;;) {
        Py_ssize_t room = left();
        if (room > 0 && _PyUnicodeWriter_Prepare(writer, room, wide) < 0)
            return CODEC_RAISED;
        Py_ssize_t r;
        switch (writer->kind) {
        case PyUnicode_1BYTE_KIND:
            r = glyph_run_units<Py_UCS1>(writer, run, &wide);
            break;
        case PyUnicode_2BYTE_KIND:
            r = glyph_run_units<Py_UCS2>(writer, run, &wide);
            break;
        default:
            r = glyph_run_units<Py_UCS4>(writer, run, &wide);
            break;
        }
        if (r != CODEC_WIDEN)
            return r;
    }
}
