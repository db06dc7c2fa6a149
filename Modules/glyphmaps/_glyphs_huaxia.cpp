// _glyphs_huaxia: the Simplified Chinese codecs gb2312 (EUC-CN), gbk, gb18030 and hz.  The first
// three are stateless; hz keeps its mode (ASCII or GB) in state byte 0, where any non-zero value
// is GB mode.
#include "glyphmaps.h"

#include <array>
#include <iterator>

// One run of consecutive BMP code points that GB18030 codes in four bytes; `base` is the
// four-byte linear index of `first`.
struct _gb18030_to_unibmp_ranges {
    Py_UCS4 first, last;
    DBCHAR base;
};

#include "maps_huaxia.h"

namespace {

constexpr size_t RANGE_ROWS = std::size(gb18030_to_unibmp_ranges) - 1; // without the sentinel
constexpr Py_UCS4 FOUR_BYTE_BMP_CODES = 39420;                         // indexes 0..39419
constexpr Py_UCS4 SUPPLEMENTARY_BASE = 189000; // linear index of 90 30 81 30, U+10000

// Where the four-byte searches start: per 256-block of code points, the first row that ends in
// or after it; per 256-block of indexes, the last row that begins at or before it.
constexpr auto ENCODE_START = [] {
    std::array<uint8_t, 256> start{};
    size_t r = 0;
    for (Py_UCS4 k = 0; k < 256; k++) {
        while (r + 1 < RANGE_ROWS && gb18030_to_unibmp_ranges[r].last < (k << 8))
            r++;
        start[k] = static_cast<uint8_t>(r);
    }
    return start;
}();
constexpr auto DECODE_START = [] {
    std::array<uint8_t, (FOUR_BYTE_BMP_CODES >> 8) + 1> start{};
    size_t r = 0;
    for (Py_UCS4 k = 0; k < start.size(); k++) {
        while (r + 1 < RANGE_ROWS && gb18030_to_unibmp_ranges[r + 1].base <= (k << 8))
            r++;
        start[k] = static_cast<uint8_t>(r);
    }
    return start;
}();
static_assert(RANGE_ROWS < 256 && gb18030_to_unibmp_ranges[RANGE_ROWS - 1].last == 0xFFFF &&
              gb18030_to_unibmp_ranges[RANGE_ROWS].base == FOUR_BYTE_BMP_CODES);

// Writes a two-byte GB code: bit 15 set stores the second byte as it is, clear in 7-bit form.
inline void put_gb(unsigned char **outbuf, Py_ssize_t *outleft, DBCHAR code) noexcept {
    (*outbuf)[0] = static_cast<unsigned char>((code >> 8) | 0x80);
    (*outbuf)[1] = static_cast<unsigned char>((code & 0xFF) | (((code >> 8) & 0x80) ^ 0x80));
    *outbuf += 2;
    *outleft -= 2;
}

// Writes the four bytes of linear index `t`, whose first byte counts from `lead`.
inline void put_four(unsigned char **outbuf, Py_ssize_t *outleft, Py_UCS4 t,
                     unsigned char lead) noexcept {
    unsigned char *out = *outbuf;
    out[3] = static_cast<unsigned char>(t % 10 + 0x30);
    t /= 10;
    out[2] = static_cast<unsigned char>(t % 126 + 0x81);
    t /= 126;
    out[1] = static_cast<unsigned char>(t % 10 + 0x30);
    t /= 10;
    out[0] = static_cast<unsigned char>(t + lead);
    *outbuf += 4;
    *outleft -= 4;
}

// The GBK encode rules: U+2014, U+2015 and U+00B7 to A1 AA, A8 44 and A1 A4, U+30FB to
// nothing, else gbcommon.  gbcommon holds U+2014 and U+00B7 at those codes already, and U+2015
// and U+30FB at 0x212A and 0x2124: only a hit on one of those two codes needs a second look.
inline bool gbk_encode_rules(Py_UCS4 c, DBCHAR *code) noexcept {
    if (!encode_lookup(gbcommon_encmap, c, code))
        return false;
    if (*code == 0x212A || *code == 0x2124) [[unlikely]] {
        if (c == 0x30FB) // GBK has no code for it
            return false;
        if (c == 0x2015)
            *code = 0xA844;
    }
    return true;
}

// The GBK decode rules: A1 AA, A8 44 and A1 A4 first, then gb2312, then gbkext.  gb2312 holds
// no code whose second byte is below 0xA1, and gbkext holds A8 44 as U+2015, so such a code goes
// to gbkext at once.  The decoders read these rules through the tables made below.
inline bool gbk_decode_rules(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept {
    if (b1 == 0xA1 && (b2 == 0xAA || b2 == 0xA4)) {
        *ch = b2 == 0xAA ? 0x2014 : 0x00B7;
        return true;
    }
    bool low = b2 < 0xA1;
    const dbcs_index *table = low ? gbkext_decmap : gb2312_decmap;
    unsigned char flip = low ? 0 : 0x80;
    ucs2_t u;
    if (!decode_lookup(table, b1 ^ flip, b2 ^ flip, &u) &&
        (low || !decode_lookup(gbkext_decmap, b1, b2, &u)))
        return false;
    *ch = u;
    return true;
}

// ---- per-character coders of the stateless codecs (c >= 0x80, a byte >= 0x80) ---------------

Py_ssize_t gb2312_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c > 0xFFFF)
        return 1;
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    if (!encode_lookup(gbcommon_encmap, c, &code) || (code & 0x8000))
        return 1;
    put_gb(outbuf, outleft, code);
    return 0;
}

Py_ssize_t gbk_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c > 0xFFFF)
        return 1;
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    if (!gbk_encode_rules(c, &code))
        return 1;
    put_gb(outbuf, outleft, code);
    return 0;
}

Py_ssize_t gb18030_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c >= 0x10000) {
        if (*outleft < 4)
            return CODEC_OUTPUT_FULL;
        put_four(outbuf, outleft, c - 0x10000, 0x90);
        return 0;
    }
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    if (gbk_encode_rules(c, &code) || encode_lookup(gb18030ext_encmap, c, &code)) {
        put_gb(outbuf, outleft, code);
        return 0;
    }
    if (*outleft < 4)
        return CODEC_OUTPUT_FULL;
    // The first row that ends at or after c, from the first one that reaches c's 256-block:
    // the row a scan from the top finds, if any holds c.
    const auto *row = gb18030_to_unibmp_ranges + ENCODE_START[c >> 8];
    while (row->last < c)
        row++;
    if (c < row->first)
        return 1;
    put_four(outbuf, outleft, c - row->first + row->base, 0x81);
    return 0;
}

// A four-byte code b1 b2 b3 b4 (b2 already a digit): the character, or the result.
Py_ssize_t gb18030_four(const unsigned char *in, Py_UCS4 *ch) noexcept {
    unsigned char b1 = in[0], b2 = in[1], b3 = in[2], b4 = in[3];
    if (b1 < 0x81 || b1 > 0xFE || b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39)
        return 1;
    Py_UCS4 index = (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30);
    if (b1 <= 0x84) {
        if (index >= FOUR_BYTE_BMP_CODES)
            return 1;
        // The scan from the first row, started at the last row that begins at or before the index's
        // 256-block: it moves on while the next row's base is at most the index.
        const auto *row = gb18030_to_unibmp_ranges + DECODE_START[index >> 8];
        while (row[1].base <= index)
            row++;
        *ch = row->first + (index - row->base);
        return 0;
    }
    if (b1 < 0x90)
        return 1;
    Py_UCS4 c = 0x10000 + index - SUPPLEMENTARY_BASE;
    if (c > 0x10FFFF)
        return 1;
    *ch = c;
    return 0;
}

// The two-byte codes of gbk, and of gb18030 with `Ext`, in one table each at
// ((b1 & 0x7F) << 8) | b2: the character or DECODE_NONE.  Made once per process from the static
// tables, read-only afterwards.
using TwoByteCells = std::array<ucs2_t, 128 * 256>;

template <bool Ext> const TwoByteCells &two_byte_cells() noexcept {
    static const TwoByteCells cells = [] {
        TwoByteCells t;
        for (size_t i = 0; i < t.size(); i++) {
            auto b1 = static_cast<unsigned char>(0x80 | i >> 8);
            auto b2 = static_cast<unsigned char>(i & 0xFF);
            Py_UCS4 ch;
            ucs2_t u;
            if (gbk_decode_rules(b1, b2, &ch))
                t[i] = static_cast<ucs2_t>(ch);
            else if (Ext && decode_lookup(gb18030ext_decmap, b1, b2, &u))
                t[i] = u;
            else
                t[i] = DECODE_NONE;
        }
        return t;
    }();
    return cells;
}

// A two-byte code (b1 >= 0x80) through `cells`: 0 with the character, or 1.
inline Py_ssize_t two_byte_cell(const ucs2_t *cells, const unsigned char *in, Py_UCS4 *ch,
                                Py_ssize_t *used) noexcept {
    ucs2_t u = cells[(in[0] & 0x7F) << 8 | in[1]];
    if (u == DECODE_NONE)
        return 1;
    *ch = u;
    *used = 2;
    return 0;
}

Py_ssize_t gbk_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                      Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    const ucs2_t *cells = two_byte_cells<false>().data();
    return ascii_decode_loop(
        inbuf, inleft, writer,
        [cells](const unsigned char *in, Py_ssize_t left, Py_UCS4 *ch, Py_ssize_t *used) {
            return left < 2 ? CODEC_INPUT_SHORT : two_byte_cell(cells, in, ch, used);
        });
}

Py_ssize_t gb18030_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                          Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    const ucs2_t *cells = two_byte_cells<true>().data();
    return ascii_decode_loop(inbuf, inleft, writer,
                             [cells](const unsigned char *in, Py_ssize_t left, Py_UCS4 *ch,
                                     Py_ssize_t *used) -> Py_ssize_t {
                                 if (left < 2)
                                     return CODEC_INPUT_SHORT;
                                 if (in[1] < 0x30 || in[1] > 0x39)
                                     return two_byte_cell(cells, in, ch, used);
                                 if (left < 4)
                                     return CODEC_INPUT_SHORT;
                                 if (Py_ssize_t r = gb18030_four(in, ch))
                                     return r;
                                 *used = 4;
                                 return 0;
                             });
}

// ---- hz ---------------------------------------------------------------------------------------

inline bool hz_gb_mode(const GlyphShift_State *state) noexcept { return state->c[0] != 0; }

inline void put_two(unsigned char **outbuf, Py_ssize_t *outleft, char a, char b) noexcept {
    (*outbuf)[0] = static_cast<unsigned char>(a);
    (*outbuf)[1] = static_cast<unsigned char>(b);
    *outbuf += 2;
    *outleft -= 2;
}

int hz_init(GlyphShift_State *state, const GlyphShift *) noexcept {
    state->c[0] = 0;
    return 0;
}

Py_ssize_t hz_decode_reset(GlyphShift_State *state, const GlyphShift *) noexcept {
    state->c[0] = 0;
    return 0;
}

Py_ssize_t hz_encode_reset(GlyphShift_State *state, const GlyphShift *, unsigned char **outbuf,
                           Py_ssize_t outleft) noexcept {
    if (hz_gb_mode(state)) {
        if (outleft < 2)
            return CODEC_OUTPUT_FULL;
        put_two(outbuf, &outleft, '~', '}');
        state->c[0] = 0;
    }
    return 0;
}

Py_ssize_t hz_encode(GlyphShift_State *state, const GlyphShift *, int kind, const void *data,
                     Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                     Py_ssize_t outleft, int) noexcept {
    for (; *inpos < inlen; (*inpos)++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, *inpos);
        if (c < 0x80) {
            if (hz_gb_mode(state)) {
                if (outleft < 2)
                    return CODEC_OUTPUT_FULL;
                put_two(outbuf, &outleft, '~', '}');
                state->c[0] = 0;
            }
            if (c == '~') {
                if (outleft < 2)
                    return CODEC_OUTPUT_FULL;
                put_two(outbuf, &outleft, '~', '~');
            } else {
                if (outleft < 1)
                    return CODEC_OUTPUT_FULL;
                *(*outbuf)++ = static_cast<unsigned char>(c);
                outleft--;
            }
            continue;
        }
        if (c >= 0x10000)
            return 1;
        DBCHAR code;
        if (!encode_lookup(gbcommon_encmap, c, &code) || (code & 0x8000))
            return 1;
        if (!hz_gb_mode(state)) {
            if (outleft < 4)
                return CODEC_OUTPUT_FULL;
            put_two(outbuf, &outleft, '~', '{');
            state->c[0] = 1;
        } else if (outleft < 2) {
            return CODEC_OUTPUT_FULL;
        }
        put_two(outbuf, &outleft, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF));
    }
    return 0;
}

Py_ssize_t hz_decode(GlyphShift_State *state, const GlyphShift *, const unsigned char **inbuf,
                     Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *end = in + inleft;
    Py_ssize_t r = glyph_decode_run(
        writer, [&] { return end - in; },
        [&](auto &out, Py_UCS4 *wide) -> Py_ssize_t {
            bool gb = hz_gb_mode(state); // stored back at each change
            while (in < end) {
                unsigned char b1 = in[0];
                if (b1 == '~') {
                    if (end - in < 2)
                        return CODEC_INPUT_SHORT;
                    unsigned char c2 = in[1];
                    if ((c2 == '{' && !gb) || (c2 == '}' && gb)) {
                        gb = !gb;
                        state->c[0] = gb;
                    } else if (!((c2 == '~' || c2 == '\n') && !gb)) {
                        return 1;
                    }
                    if (c2 == '~')
                        out.put('~');
                    in += 2;
                    continue;
                }
                if (b1 >= 0x80)
                    return 1;
                if (!gb) {
                    out.put(b1);
                    in++;
                    continue;
                }
                if (end - in < 2)
                    return CODEC_INPUT_SHORT;
                ucs2_t u;
                if (!decode_lookup(gb2312_decmap, b1, in[1], &u))
                    return 1;
                if (!out.fits(u)) {
                    *wide = u;
                    return CODEC_WIDEN;
                }
                out.put(u);
                in += 2;
            }
            return 0;
        });
    *inbuf = in;
    return r;
}

const dbcs_map huaxia_mappings[] = {
    {"gb2312", nullptr, gb2312_decmap},
    {"gbkext", nullptr, gbkext_decmap},
    {"gbcommon", gbcommon_encmap, nullptr},
    {"gb18030ext", gb18030ext_encmap, gb18030ext_decmap},
};

const GlyphShift huaxia_codecs[] = {
    {.encoding = "gb2312",
     .encode = stateless_encode_op<gb2312_char>,
     .decode = stateless_decode_op<two_byte_step<euc_rule<gb2312_decmap>>>},
    {.encoding = "gbk", .encode = stateless_encode_op<gbk_char>, .decode = gbk_decode},
    {.encoding = "gb18030", .encode = stateless_encode_op<gb18030_char>, .decode = gb18030_decode},
    {.encoding = "hz",
     .encode = hz_encode,
     .encinit = hz_init,
     .encreset = hz_encode_reset,
     .decode = hz_decode,
     .decinit = hz_init,
     .decreset = hz_decode_reset},
};

cjk_module_def huaxia_module =
    glyphmaps_module("_glyphs_huaxia", sizeof(glyphs_state), huaxia_mappings, huaxia_codecs);

} // namespace

PyMODINIT_FUNC PyInit__glyphs_huaxia() { return PyModuleDef_Init(&huaxia_module.def); }
