// _glyphs_formosa: the Traditional Chinese codecs big5 and cp950.  Stateless coders over the
// big5 table and the cp950 extension table, which holds the codes CP950 adds or maps otherwise.
#include "glyphmaps.h"

#include "maps_formosa.h"

// The encode loop of both codecs over one storage width: `Ext` is looked up before big5 when
// it is given.
template <const unim_index *Ext, typename Unit>
static Py_ssize_t formosa_encode_units(const Unit *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                       unsigned char **outbuf, Py_ssize_t outleft) noexcept {
    // *inpos moves only after a character's bytes are stored, so any early return leaves it at the
    // character that stopped the loop, with everything before it already written.
    while (*inpos < inlen) {
        Py_UCS4 c = data[*inpos];
        if (c < 0x80) {
            if (outleft < 1)
                return CODEC_OUTPUT_FULL;
            *(*outbuf)++ = static_cast<unsigned char>(c);
            // outleft is a by-value copy while *outbuf is shared with the caller, so both have to
            // be moved together for the room checks to stay true.
            outleft--;
            (*inpos)++;
            continue;
        }
        // Characters beyond the Basic Multilingual Plane are refused before the table lookups.
        if (c > 0xFFFF)
            return 1;
        // Room is checked before the lookup, so with fewer than two bytes left even a character
        // without a code reports a full output first.
        if (outleft < 2)
            return CODEC_OUTPUT_FULL;
        DBCHAR code;
        // A hit in Ext wins, and big5 is asked only after a miss. With a null Ext the first half
        // is false without any lookup.
        if (!(Ext && encode_lookup(Ext, c, &code)) && !encode_lookup(big5_encmap, c, &code))
            return 1;
        // The lead byte goes first: code 0xA440 is passed as A4 and 40.
        glyph_put2(outbuf, code >> 8, code & 0xFF);
        outleft -= 2;
        (*inpos)++;
    }
    return 0;
}

template <const unim_index *Ext>
static Py_ssize_t formosa_encode(const void *data, int kind, Py_ssize_t *inpos, Py_ssize_t inlen,
                                 unsigned char **outbuf, Py_ssize_t outleft) noexcept {
    // The generic lambda is instantiated for each unit type it is called with, and its
    // by-reference captures let the loop update the caller's inpos and outbuf directly.
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return formosa_encode_units<Ext>(units, inpos, inlen, outbuf, outleft);
    });
}

template <const dbcs_index *Ext>
static Py_ssize_t formosa_decode(const unsigned char **inbuf, Py_ssize_t inleft,
                                 _PyUnicodeWriter *writer) noexcept {
    return ascii_decode_loop(
        inbuf, inleft, writer,
        [](const unsigned char *in, Py_ssize_t left, Py_UCS4 *ch, Py_ssize_t *used) -> Py_ssize_t {
            // A lone byte at the end of the input cannot be judged yet, so it is reported as short
            // rather than as an error.
            if (left < 2)
                return CODEC_INPUT_SHORT;
            ucs2_t u;
            // Same precedence as in encoding, extension before big5. On a miss in both, *ch and
            // *used stay unset.
            if (!(Ext && decode_lookup(Ext, in[0], in[1], &u)) &&
                !decode_lookup(big5_decmap, in[0], in[1], &u))
                return 1;
            *ch = u;
            *used = 2;
            return 0;
        });
}

static Py_ssize_t big5_encode(GlyphShift_State *, const GlyphShift *, int kind, const void *data,
                              Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                              Py_ssize_t outleft, int) noexcept {
    return formosa_encode<nullptr>(data, kind, inpos, inlen, outbuf, outleft);
}

static Py_ssize_t cp950_encode(GlyphShift_State *, const GlyphShift *, int kind, const void *data,
                               Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                               Py_ssize_t outleft, int) noexcept {
    return formosa_encode<cp950ext_encmap>(data, kind, inpos, inlen, outbuf, outleft);
}

static Py_ssize_t big5_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                              Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    return formosa_decode<nullptr>(inbuf, inleft, writer);
}

static Py_ssize_t cp950_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                               Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    return formosa_decode<cp950ext_decmap>(inbuf, inleft, writer);
}

static const dbcs_map formosa_mappings[] = {
    {"big5", big5_encmap, big5_decmap},
    {"cp950ext", cp950ext_encmap, cp950ext_decmap},
};

// Neither codec sets a decflush, since no decode step here needs to know that the input has ended.
static const GlyphShift formosa_codecs[] = {
    {.encoding = "big5", .encode = big5_encode, .decode = big5_decode},
    {.encoding = "cp950", .encode = cp950_encode, .decode = cp950_decode},
};

static cjk_module_def formosa_module =
    glyphmaps_module("_glyphs_formosa", sizeof(glyphs_state), formosa_mappings, formosa_codecs);

// This is multi-phase initialisation: only the definition is returned, and the import system
// creates the module from it. The function name must stay PyInit_ plus the module name.
PyMODINIT_FUNC PyInit__glyphs_formosa() { return PyModuleDef_Init(&formosa_module.def); }
