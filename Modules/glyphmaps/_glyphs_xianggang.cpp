// _glyphs_xianggang: the codec big5hkscs, Big5 with the Hong Kong supplementary characters
// (HKSCS-2004), plane 2 and the four codes that stand for a letter and a combining mark
// included.  Its own tables hold the HKSCS part; the Big5 tables are borrowed from
// _glyphs_formosa by every codec creation.  Stateless.
#include "glyphmaps.h"

#include "maps_xianggang.h"

namespace {

// The module state: the glue's head, then the borrowed Big5 maps (static tables of
// _glyphs_formosa, null until the first codec-init).
struct xianggang_state {
    _cjk_mod_state head;
    const unim_index *big5_encmap;
    const dbcs_index *big5_decmap;
};

xianggang_state *state_of(const GlyphShift *codec) noexcept {
    return reinterpret_cast<xianggang_state *>(codec->modstate);
}

// The codes of a base letter and a combining mark, by ((c >> 4) | (c2 >> 3)) & 3.
constexpr DBCHAR big5hkscs_pairenc_table[4] = {0x8862, 0x8864, 0x88A3, 0x88A5};

// One hint area: its bitmap, its first position and its number of positions.
struct HintArea {
    const unsigned char *bits;
    int start, size;
};
constexpr HintArea hint_areas[] = {{big5hkscs_phint_0, 0, 4966},
                                   {big5hkscs_phint_12130, 12130, 476},
                                   {big5hkscs_phint_21924, 21924, 996}};

int big5hkscs_codec_init(const GlyphShift *codec) noexcept {
    const void *encmap, *decmap;
    if (importmap("_glyphs_formosa", "__map_big5", &encmap, &decmap) < 0)
        return -1;
    // Written under this interpreter's GIL; every codec-init stores the same values.
    xianggang_state *st = state_of(codec);
    st->big5_encmap = static_cast<const unim_index *>(encmap);
    st->big5_decmap = static_cast<const dbcs_index *>(decmap);
    return 0;
}

// The code of the character at `pos` and the characters it stands for in `*used`; 0 when it
// has none, CODEC_INPUT_SHORT when a base letter ends the input without ENCODE_FLUSH.
template <typename Unit>
int32_t hkscs_code(const xianggang_state *st, const Unit *units, Py_ssize_t pos, Py_ssize_t inlen,
                   int flags, Py_ssize_t *used) noexcept {
    Py_UCS4 c = units[pos];
    DBCHAR code;
    *used = 1;
    if (c > 0xFFFF) {
        if (c < 0x20000 || c > 0x2FFFF ||
            !encode_lookup(big5hkscs_nonbmp_encmap, c & 0xFFFF, &code))
            return 0;
        return code;
    }
    if (encode_lookup(big5hkscs_bmp_encmap, c, &code)) {
        if (code != ENCODE_PAIR_START)
            return code;
        if (pos + 1 < inlen) {
            Py_UCS4 c2 = units[pos + 1];
            if ((c & 0xFFDF) == 0xCA && (c2 == 0x0304 || c2 == 0x030C)) {
                *used = 2;
                return big5hkscs_pairenc_table[((c >> 4) | (c2 >> 3)) & 3];
            }
        } else if (!(flags & ENCODE_FLUSH)) {
            return int32_t(CODEC_INPUT_SHORT);
        }
        return c == 0xCA ? 0x8866 : 0x88A7;
    }
    return encode_lookup(st->big5_encmap, c, &code) ? code : 0;
}

Py_ssize_t big5hkscs_encode(GlyphShift_State *, const GlyphShift *codec, int kind, const void *data,
                            Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                            Py_ssize_t outleft, int flags) noexcept {
    const xianggang_state *st = state_of(codec);
    return glyph_each_kind(kind, data, [&](const auto *units) {
        auto coder = [&](Py_UCS4, unsigned char **out, Py_ssize_t *left) -> Py_ssize_t {
            if (*left < 2)
                return CODEC_OUTPUT_FULL;
            Py_ssize_t used;
            int32_t code = hkscs_code(st, units, *inpos, inlen, flags, &used);
            if (code == CODEC_INPUT_SHORT)
                return CODEC_INPUT_SHORT;
            if (code == 0)
                return 1;
            glyph_put2(out, unsigned(code) >> 8, code & 0xFF);
            *left -= 2;
            *inpos += used - 1;
            return 0;
        };
        return ascii_encode_loop(units, inpos, inlen, outbuf, outleft, coder);
    });
}

// The character of a two-byte code (`in` holds at least one byte): 0 with the character and
// the bytes it takes, or the result that ends the call.  A base-and-mark code writes its base
// letter itself and returns the mark.
Py_ssize_t hkscs_step(const dbcs_index *big5, const unsigned char *in, Py_ssize_t inleft,
                      Py_UCS4 *ch, Py_ssize_t *used, _PyUnicodeWriter *writer) noexcept {
    if (inleft < 2)
        return CODEC_INPUT_SHORT;
    unsigned char b1 = in[0], b2 = in[1];
    ucs2_t u;
    *used = 2;
    // C6A1..C8FE are HKSCS codes even where Big5 tables carry them.
    bool hkscs_only = b1 == 0xC7 || b1 == 0xC8 || (b1 == 0xC6 && b2 >= 0xA1);
    if (!hkscs_only && decode_lookup(big5, b1, b2, &u)) {
        *ch = u;
        return 0;
    }
    if (decode_lookup(big5hkscs_decmap, b1, b2, &u)) {
        int p = (b1 - 0x87) * 191 + (b2 - 0x40);
        for (const HintArea &area : hint_areas) {
            int s = p - area.start;
            if (s < 0 || s >= area.size)
                continue;
            // Without a branch: the hint bit is as good as random in running text.
            *ch = u + (Py_UCS4((area.bits[s >> 3] >> (s & 7)) & 1) << 17);
            return 0;
        }
        return CODEC_INTERNAL_FAULT; // the generator places every cell in an area
    }
    unsigned code = unsigned(b1) << 8 | b2;
    for (int i = 0; i < 4; i++) {
        if (big5hkscs_pairenc_table[i] != code)
            continue;
        if (glyph_write_char(writer, i < 2 ? 0xCA : 0xEA) < 0)
            return CODEC_RAISED;
        *ch = i & 1 ? 0x030C : 0x0304;
        return 0;
    }
    return 1;
}

Py_ssize_t big5hkscs_decode(GlyphShift_State *, const GlyphShift *codec,
                            const unsigned char **inbuf, Py_ssize_t inleft,
                            _PyUnicodeWriter *writer) noexcept {
    const dbcs_index *big5 = state_of(codec)->big5_decmap;
    return ascii_decode_loop(
        inbuf, inleft, writer,
        [&](const unsigned char *in, Py_ssize_t left, Py_UCS4 *ch, Py_ssize_t *used) {
            return hkscs_step(big5, in, left, ch, used, writer);
        });
}

const dbcs_map xianggang_mappings[] = {
    {"big5hkscs", nullptr, big5hkscs_decmap},
    {"big5hkscs_bmp", big5hkscs_bmp_encmap, nullptr},
    {"big5hkscs_nonbmp", big5hkscs_nonbmp_encmap, nullptr},
};

const GlyphShift xianggang_codecs[] = {
    {.encoding = "big5hkscs",
     .codecinit = big5hkscs_codec_init,
     .encode = big5hkscs_encode,
     .decode = big5hkscs_decode},
};

cjk_module_def xianggang_module = glyphmaps_module("_glyphs_xianggang", sizeof(xianggang_state),
                                                   xianggang_mappings, xianggang_codecs);

} // namespace

PyMODINIT_FUNC PyInit__glyphs_xianggang() { return PyModuleDef_Init(&xianggang_module.def); }
