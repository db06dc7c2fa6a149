// _glyphs_nippon: the Japanese codecs shift_jis, cp932, euc_jp and the JIS X 0213 family
// (euc_jis_2004, shift_jis_2004 and their 2000 variants euc_jisx0213, shift_jisx0213).  All are
// stateless coders over the JIS X 0208, JIS X 0212 and JIS X 0213 tables and the CP932
// extension table.
#include "glyphmaps.h"

#include "maps_nippon.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

// ---- shared pieces --------------------------------------------------------------------------

// A plane-1 JIS code (row and cell 0x21..0x7E) written as its two Shift_JIS bytes.  Without
// branches: row parity and the byte ranges are random in real text.
static inline void put_sjis(unsigned char **outbuf, unsigned row, unsigned cell) noexcept {
    unsigned t = row - 0x21, u = cell - 0x21 + (t & 1) * 0x5E;
    unsigned s = t >> 1;
    glyph_put2(outbuf, s + 0x81 + (s >= 0x1F) * 0x40, u + 0x40 + (u >= 0x3F));
}

// The Shift_JIS bytes c1 c2 as (2 × s + plane-1 row offset, cell): r counts rows from 0 over
// both planes of JIS X 0213, so r < 0x5E is plane-1 row r + 0x21.
static inline void sjis_split(unsigned char c1, unsigned char c2, unsigned *r,
                              unsigned *cell) noexcept {
    unsigned s = c1 - 0x81 - (c1 >= 0xE0) * 0x40;
    unsigned u = c2 - 0x40 - (c2 >= 0x80);
    unsigned second = u >= 0x5E;
    *r = 2 * s + second;
    *cell = u + 0x21 - second * 0x5E;
}

// A grid cell that the lookups through the tables decide: see jis_grid.
constexpr ucs2_t GRID_ELSEWHERE = 0xD800;

// The character of 7-bit code (row, cell) in a 94 x 94 grid of the common codes, or
// GRID_ELSEWHERE for a code the tables decide (also every code outside the grid).
static inline ucs2_t jis_grid(const ucs2_t *grid, unsigned row, unsigned cell) noexcept {
    unsigned r = row - 0x21, k = cell - 0x21;
    return r < 94 && k < 94 ? grid[r * 94 + k] : GRID_ELSEWHERE;
}

static inline bool halfwidth_kana(Py_UCS4 c) noexcept { return c >= 0xFF61 && c <= 0xFF9F; }

// Appends `ch`; 0, or CODEC_RAISED.
static inline Py_ssize_t put_char(_PyUnicodeWriter *writer, Py_UCS4 ch) noexcept {
    return glyph_write_char(writer, ch) < 0 ? CODEC_RAISED : 0;
}

// The decode writer's buffer held in locals for one decode call: a character stored through
// the buffer may alias the writer, which would reload its fields after every character.  The
// writer is behind by the characters put since the last sync(); sync() before anything else
// uses the writer, reload() after.
struct DecodeSink {
    _PyUnicodeWriter *writer; // borrowed for the call
    void *data;
    Py_ssize_t pos, size;
    Py_UCS4 maxchar;
    int kind;

    explicit DecodeSink(_PyUnicodeWriter *w) noexcept : writer(w) { reload(); }
    void reload() noexcept {
        data = writer->data;
        pos = writer->pos;
        // A read-only buffer is shared: every character goes through the writer.
        size = writer->readonly ? pos : writer->size;
        maxchar = writer->maxchar;
        kind = writer->kind;
    }
    void sync() const noexcept { writer->pos = pos; }
    // 0, or CODEC_RAISED.  Kind: the buffer's storage kind where the caller knows it, else 0.
    template <int Kind = 0> [[gnu::always_inline]] Py_ssize_t put(Py_UCS4 ch) noexcept {
        if (pos < size && ch <= maxchar) [[likely]] {
            PyUnicode_WRITE(Kind ? Kind : kind, data, pos, ch);
            pos++;
            return 0;
        }
        sync();
        Py_ssize_t r = put_char(writer, ch);
        reload();
        return r;
    }
};

// Shift_JIS lead byte to s, the pair of JIS rows from 0 it leads, or 0xFF; trail byte to u,
// its place among the 188 trail bytes, or 0xFF.  Code (s, u) is cell u - 94 * (u >= 94) of row
// 2 * s + (u >= 94), so 188 * s + u indexes a 94 x 94 grid directly.
constexpr unsigned char SJIS_NONE = 0xFF;
static constexpr auto sjis_lead_table = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = c >= 0x81 && c <= 0x9F ? c - 0x81 : c >= 0xE0 && c <= 0xFC ? c - 0xC1 : SJIS_NONE;
    return t;
}();
static constexpr auto sjis_trail_table = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = c >= 0x40 && c <= 0x7E ? c - 0x40 : c >= 0x80 && c <= 0xFC ? c - 0x41 : SJIS_NONE;
    return t;
}();

// The place of the trail byte of the code at `in` in sjis_trail_table: 0, CODEC_INPUT_SHORT, or
// 1 for a byte that trails no code.
static inline Py_ssize_t sjis_trail_at(const unsigned char *in, const unsigned char *end,
                                       unsigned *t) noexcept {
    if (end - in < 2)
        return CODEC_INPUT_SHORT;
    *t = sjis_trail_table[in[1]];
    return *t == SJIS_NONE ? 1 : 0;
}

// ---- shift_jis, cp932, euc_jp -----------------------------------------------------------------

// An encode call's input position and output pointer held in locals: a byte stored through
// the output pointer may alias anything, which would reload them after every byte.  done()
// writes them back and returns the call's result.
struct EncodeCursor {
    Py_ssize_t *inpos_at;
    unsigned char **outbuf_at;
    Py_ssize_t pos;
    unsigned char *out, *end;

    EncodeCursor(Py_ssize_t *inpos, unsigned char **outbuf, Py_ssize_t outleft) noexcept
        : inpos_at(inpos), outbuf_at(outbuf), pos(*inpos), out(*outbuf), end(*outbuf + outleft) {}
    Py_ssize_t room() const noexcept { return end - out; }
    Py_ssize_t done(Py_ssize_t res) const noexcept {
        *inpos_at = pos;
        *outbuf_at = out;
        return res;
    }
};

// The encode loop of the Shift_JIS-style codecs.  `single(c)` is the one-byte code of c or -1;
// otherwise, with room for two bytes, `twobyte(units, pos, out)` writes c's two-byte code and
// returns the characters it stands for, or returns 0 (unencodable) or a negative result.
template <typename Unit, typename Single, typename Double>
static inline Py_ssize_t sjis_style_encode(const Unit *units, Py_ssize_t *inpos, Py_ssize_t inlen,
                                           unsigned char **outbuf, Py_ssize_t outleft,
                                           Single single, Double twobyte) noexcept {
    EncodeCursor at(inpos, outbuf, outleft);
    while (at.pos < inlen) {
        int b = single(Py_UCS4(units[at.pos]));
        if (b >= 0) {
            if (at.room() < 1)
                return at.done(CODEC_OUTPUT_FULL);
            *at.out++ = static_cast<unsigned char>(b);
            at.pos++;
            continue;
        }
        if (at.room() < 2)
            return at.done(CODEC_OUTPUT_FULL);
        Py_ssize_t used = twobyte(units, at.pos, &at.out);
        if (used <= 0)
            return at.done(used == 0 ? 1 : used);
        at.pos += used;
    }
    return at.done(0);
}

static Py_ssize_t shift_jis_encode(GlyphShift_State *, const GlyphShift *, int kind,
                                   const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                   unsigned char **outbuf, Py_ssize_t outleft, int) noexcept {
    auto single = [](Py_UCS4 c) {
        return c < 0x80            ? int(c)
               : c == 0xA5         ? 0x5C
               : c == 0x203E       ? 0x7E
               : halfwidth_kana(c) ? int(c - 0xFEC0)
                                   : -1;
    };
    auto twobyte = [](const auto *units, Py_ssize_t pos, unsigned char **out) -> Py_ssize_t {
        Py_UCS4 c = units[pos];
        DBCHAR code;
        if (c > 0xFFFF)
            return 0;
        if (encode_lookup(jisxcommon_encmap, c, &code)) {
            if (code & 0x8000)
                return 0;
        } else if (c == 0xFF3C) {
            code = 0x2140;
        } else {
            return 0;
        }
        put_sjis(out, code >> 8, code & 0xFF);
        return 1;
    };
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return sjis_style_encode(units, inpos, inlen, outbuf, outleft, single, twobyte);
    });
}

static Py_ssize_t shift_jis_decode(GlyphShift_State *, const GlyphShift *,
                                   const unsigned char **inbuf, Py_ssize_t inleft,
                                   _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *const end = in + inleft;
    DecodeSink out(writer);
    Py_ssize_t res = 0;
    while (in < end) {
        unsigned char c = in[0];
        Py_UCS4 u;
        Py_ssize_t used = 1;
        unsigned s = sjis_lead_table[c];
        if (c < 0x80) {
            u = c;
        } else if (c >= 0xA1 && c <= 0xDF) {
            u = 0xFEC0 + c;
        } else if (s < 0x2A) { // leads 0x81..0x9F, 0xE0..0xEA
            unsigned t;
            if ((res = sjis_trail_at(in, end, &t)))
                break;
            ucs2_t v = jisx0208_grid[188 * s + t];
            if (v == GRID_ELSEWHERE) {
                unsigned r, cell;
                sjis_split(c, in[1], &r, &cell);
                if (r == 0 && cell == 0x40) {
                    v = 0xFF3C;
                } else if (!decode_lookup(jisx0208_decmap, r + 0x21, cell, &v)) {
                    res = 1;
                    break;
                }
            }
            u = v;
            used = 2;
        } else {
            res = 1;
            break;
        }
        if ((res = out.put(u)))
            break;
        in += used;
    }
    out.sync();
    *inbuf = in;
    return res;
}

static Py_ssize_t cp932_encode(GlyphShift_State *, const GlyphShift *, int kind, const void *data,
                               Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                               Py_ssize_t outleft, int) noexcept {
    auto single = [](Py_UCS4 c) {
        return c <= 0x80                      ? int(c)
               : halfwidth_kana(c)            ? int(c - 0xFEC0)
               : c == 0xF8F0                  ? 0xA0
               : (c >= 0xF8F1 && c <= 0xF8F3) ? int(c - 0xF7F4)
                                              : -1;
    };
    auto twobyte = [](const auto *units, Py_ssize_t pos, unsigned char **out) -> Py_ssize_t {
        Py_UCS4 c = units[pos];
        if (c > 0xFFFF)
            return 0;
        // The extension table first, as CP932 has it; it holds no character that has a
        // JIS X 0208 code, so such a code is taken at once.
        DBCHAR code, ext;
        bool common = encode_lookup(jisxcommon_encmap, c, &code);
        if (common && !(code & 0x8000)) {
            put_sjis(out, code >> 8, code & 0xFF);
        } else if (encode_lookup(cp932ext_encmap, c, &ext)) {
            glyph_put2(out, ext >> 8, ext & 0xFF);
        } else if (!common && c >= 0xE000 && c <= 0xE757) {
            unsigned d = c - 0xE000, t = d % 188;
            glyph_put2(out, 0xF0 + d / 188, t < 0x3F ? t + 0x40 : t + 0x41);
        } else {
            return 0;
        }
        return 1;
    };
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return sjis_style_encode(units, inpos, inlen, outbuf, outleft, single, twobyte);
    });
}

static Py_ssize_t cp932_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                               Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *const end = in + inleft;
    DecodeSink out(writer);
    Py_ssize_t res = 0;
    while (in < end) {
        unsigned char c = in[0];
        Py_UCS4 u;
        Py_ssize_t used = 1;
        if (c <= 0x80) {
            u = c;
        } else if (c == 0xA0) {
            u = 0xF8F0;
        } else if (c >= 0xA1 && c <= 0xDF) {
            u = 0xFEC0 + c;
        } else if (c >= 0xFD) {
            u = c + 0xF7F4;
        } else {
            if (end - in < 2) {
                res = CODEC_INPUT_SHORT;
                break;
            }
            unsigned char c2 = in[1];
            unsigned s = sjis_lead_table[c], t = sjis_trail_table[c2];
            ucs2_t v;
            if (decode_lookup(cp932ext_decmap, c, c2, &v)) {
                u = v;
            } else if (s < 0x2A) { // leads 0x81..0x9F, 0xE0..0xEA
                if (t == SJIS_NONE) {
                    res = 1;
                    break;
                }
                v = jisx0208_grid[188 * s + t];
                if (v == GRID_ELSEWHERE) {
                    unsigned r, cell;
                    sjis_split(c, c2, &r, &cell);
                    if (!decode_lookup(jisx0208_decmap, r + 0x21, cell, &v)) {
                        res = 1;
                        break;
                    }
                }
                u = v;
            } else if (c >= 0xF0 && c <= 0xF9 && t != SJIS_NONE) {
                u = 0xE000 + 188 * (c - 0xF0) + t;
            } else {
                res = 1;
                break;
            }
            used = 2;
        }
        if ((res = out.put(u)))
            break;
        in += used;
    }
    out.sync();
    *inbuf = in;
    return res;
}

// The EUC form of a 7-bit code, with 0x8F before a code carrying bit 15 (JIS X 0212 or
// JIS X 0213 plane 2); CODEC_OUTPUT_FULL without room, else its length.
static inline Py_ssize_t put_euc(unsigned char **outbuf, Py_ssize_t outleft, DBCHAR code) noexcept {
    Py_ssize_t need = code & 0x8000 ? 3 : 2;
    if (outleft < need)
        return CODEC_OUTPUT_FULL;
    if (need == 3)
        *(*outbuf)++ = 0x8F;
    glyph_put2(outbuf, (code >> 8) | 0x80, (code & 0xFF) | 0x80);
    return need;
}

// Writes one byte, or CODEC_OUTPUT_FULL.
static inline Py_ssize_t put_byte(unsigned char **outbuf, Py_ssize_t outleft, unsigned b) noexcept {
    if (outleft < 1)
        return CODEC_OUTPUT_FULL;
    *(*outbuf)++ = static_cast<unsigned char>(b);
    return 1;
}

// Half-width katakana in EUC: 0x8E and the JIS X 0201 byte.
static inline Py_ssize_t put_euc_kana(unsigned char **outbuf, Py_ssize_t outleft,
                                      Py_UCS4 c) noexcept {
    if (outleft < 2)
        return CODEC_OUTPUT_FULL;
    glyph_put2(outbuf, 0x8E, c - 0xFEC0);
    return 2;
}

static Py_ssize_t euc_jp_encode(GlyphShift_State *, const GlyphShift *, int kind, const void *data,
                                Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                                Py_ssize_t outleft, int) noexcept {
    return glyph_each_kind(kind, data, [&](const auto *units) -> Py_ssize_t {
        for (; *inpos < inlen; (*inpos)++) {
            Py_UCS4 c = units[*inpos];
            DBCHAR code;
            Py_ssize_t n;
            if (c < 0x80)
                n = put_byte(outbuf, outleft, c);
            else if (c > 0xFFFF)
                return 1;
            else if (encode_lookup(jisxcommon_encmap, c, &code))
                n = put_euc(outbuf, outleft, code);
            else if (halfwidth_kana(c))
                n = put_euc_kana(outbuf, outleft, c);
            else if (c == 0xFF3C)
                n = put_euc(outbuf, outleft, 0x2140);
            else if (c == 0xA5)
                n = put_byte(outbuf, outleft, 0x5C);
            else if (c == 0x203E)
                n = put_byte(outbuf, outleft, 0x7E);
            else
                return 1;
            if (n < 0)
                return n;
            outleft -= n;
        }
        return 0;
    });
}

// 0x8E and a half-width katakana byte: the character, or 0 when the second byte is not one.
static inline Py_UCS4 euc_kana(unsigned char c2) noexcept {
    return c2 >= 0xA1 && c2 <= 0xDF ? 0xFEC0 + c2 : 0;
}

static Py_ssize_t euc_jp_decode(GlyphShift_State *, const GlyphShift *, const unsigned char **inbuf,
                                Py_ssize_t inleft, _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *const end = in + inleft;
    DecodeSink out(writer);
    auto finish = [&](Py_ssize_t res) {
        out.sync();
        *inbuf = in;
        return res;
    };
    while (in < end) {
        Py_UCS4 u;
        ucs2_t v;
        Py_ssize_t used;
        if (in[0] < 0x80) {
            u = in[0];
            used = 1;
        } else if (in[0] == 0x8E) {
            if (end - in < 2)
                return finish(CODEC_INPUT_SHORT);
            if (!(u = euc_kana(in[1])))
                return finish(1);
            used = 2;
        } else if (in[0] == 0x8F) {
            if (end - in < 3)
                return finish(CODEC_INPUT_SHORT);
            if (!decode_lookup(jisx0212_decmap, in[1] ^ 0x80, in[2] ^ 0x80, &v))
                return finish(1);
            u = v;
            used = 3;
        } else {
            if (end - in < 2)
                return finish(CODEC_INPUT_SHORT);
            unsigned char row = in[0] ^ 0x80, cell = in[1] ^ 0x80;
            v = jis_grid(jisx0208_grid, row, cell);
            if (v == GRID_ELSEWHERE) {
                if (row == 0x21 && cell == 0x40)
                    v = 0xFF3C;
                else if (!decode_lookup(jisx0208_decmap, row, cell, &v))
                    return finish(1);
            }
            u = v;
            used = 2;
        }
        if (out.put(u))
            return finish(CODEC_RAISED);
        in += used;
    }
    return finish(0);
}

// ---- the JIS X 0213 family ------------------------------------------------------------------

static inline bool y2000(const GlyphShift *codec) noexcept {
    return reinterpret_cast<uintptr_t>(codec->config) == 2000;
}

// The plane-1 codes JIS X 0213:2000 leaves unassigned; their characters, and the character of
// plane-2 0x7D3B, are those JIS X 0213:2004 added.
static inline bool y2000_plane1_gap(unsigned row, unsigned cell) noexcept {
    switch (row) {
    case 0x2E:
        return cell == 0x21;
    case 0x2F:
    case 0x4F:
        return cell == 0x7E || (row == 0x4F && cell == 0x54);
    case 0x74:
        return cell == 0x27;
    case 0x7E:
        return cell >= 0x7A && cell <= 0x7E;
    default:
        return false;
    }
}

// Whether a JIS X 0213:2004 table code is one that JIS X 0213:2000 lacks (with bit 15 for
// plane 2): the code of U+4FF1, U+525D, U+541E, U+5653, U+59F8, U+5C5B, U+5E77, U+7626,
// U+7E6B, U+9B1C or U+20B9F.
static inline bool y2000_added(DBCHAR code) noexcept {
    // The rows of these codes first, from a table: the encoders ask this of every code.
    static constexpr auto rows = [] {
        std::array<bool, 256> t{};
        for (unsigned row : {0x2E, 0x2F, 0x4F, 0x74, 0x7E, 0xFD})
            t[row] = true;
        return t;
    }();
    if (!rows[code >> 8])
        return false;
    return code == 0xFD3B || (!(code & 0x8000) && y2000_plane1_gap(code >> 8, code & 0xFF));
}

constexpr int32_t JIS_NONE = -1; // no code: the character is unencodable
// Bit 7 of a code found marks one of JIS X 0212, which only the EUC form carries.
constexpr int32_t JISX0212_MARK = 0x80;

// The code of pair starter units[pos]: the pair's code when the next character completes a
// pair, else the starter's own.  A starter that ends the input is coded alone at once, final
// or not: the text layer never makes a final call, so a starter held back would be lost.
template <typename Unit>
[[gnu::noinline]] static int32_t jisx0213_pair(const Unit *units, Py_ssize_t pos, Py_ssize_t inlen,
                                               Py_ssize_t *used) noexcept {
    Py_UCS4 c = units[pos];
    // A character above the BMP never completes a pair: the starter is coded alone.
    Py_UCS4 next = pos + 1 < inlen ? Py_UCS4(units[pos + 1]) : 0;
    DBCHAR code;
    if (next && next <= 0xFFFF) {
        code = find_pairencmap(ucs2_t(c), ucs2_t(next), jisx0213_pair_encmap,
                               int(std::size(jisx0213_pair_encmap)));
        if (code != PAIR_NONE) {
            *used = 2;
            return code;
        }
    }
    code =
        find_pairencmap(ucs2_t(c), 0, jisx0213_pair_encmap, int(std::size(jisx0213_pair_encmap)));
    return code == PAIR_NONE ? JIS_NONE : code;
}

// What the code look-up of the JIS X 0213 encoders found for the character at `pos`: a code
// (bit 15 for plane 2 or JIS X 0212, JISX0212_MARK on a JIS X 0212 one) or JIS_NONE.
// `*used` is the characters the code stands for.
template <bool Y2000, typename Unit>
[[gnu::always_inline]] static inline int32_t
jisx0213_code(const Unit *units, Py_ssize_t pos, Py_ssize_t inlen, Py_ssize_t *used) noexcept {
    Py_UCS4 c = units[pos];
    DBCHAR code;
    *used = 1;
    // The 2000 points are tested on the codes found: the characters JIS X 0213:2000 lacks are
    // exactly those the 2004 tables give one of its unassigned codes.
    if (c > 0xFFFF) {
        if (c < 0x20000 || c > 0x2FFFF || !encode_lookup(jisx0213_emp_encmap, c & 0xFFFF, &code))
            return JIS_NONE;
        return Y2000 && y2000_added(code) ? JIS_NONE : code;
    }
    // One table holds the JIS X 0213 code, or else the JIS X 0208 or JIS X 0212 one.
    if (!encode_lookup(jisx0213_whole_encmap, c, &code))
        return Y2000 && c == 0x9B1D ? 0xFD3B : JIS_NONE;
    if (code == ENCODE_PAIR_START) [[unlikely]]
        return jisx0213_pair(units, pos, inlen, used);
    return Y2000 && y2000_added(code) ? JIS_NONE : code;
}

template <bool Y2000, typename Unit>
static Py_ssize_t euc_jis_2004_loop(const Unit *units, Py_ssize_t *inpos, Py_ssize_t inlen,
                                    unsigned char **outbuf, Py_ssize_t outleft) noexcept {
    EncodeCursor at(inpos, outbuf, outleft);
    while (at.pos < inlen) {
        Py_UCS4 c = units[at.pos];
        if (c < 0x80) {
            if (at.room() < 1)
                return at.done(CODEC_OUTPUT_FULL);
            *at.out++ = static_cast<unsigned char>(c);
            at.pos++;
            continue;
        }
        Py_ssize_t used;
        int32_t code = jisx0213_code<Y2000>(units, at.pos, inlen, &used);
        if (code < 0) [[unlikely]] {
            if (halfwidth_kana(c)) {
                if (at.room() < 2)
                    return at.done(CODEC_OUTPUT_FULL);
                glyph_put2(&at.out, 0x8E, c - 0xFEC0);
                at.pos++;
                continue;
            }
            if (c == 0xFF3C)
                code = 0x2140;
            else if (c == 0xFF5E)
                code = 0x2232;
            else
                return at.done(1);
        }
        // The EUC bytes set bit 7 anyway, so a JIS X 0212 mark needs no clearing.
        if (at.room() < (code & 0x8000 ? 3 : 2))
            return at.done(CODEC_OUTPUT_FULL);
        if (code & 0x8000)
            *at.out++ = 0x8F;
        glyph_put2(&at.out, (code >> 8) | 0x80, (code & 0xFF) | 0x80);
        at.pos += used;
    }
    return at.done(0);
}

static Py_ssize_t euc_jis_2004_encode(GlyphShift_State *, const GlyphShift *codec, int kind,
                                      const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                      unsigned char **outbuf, Py_ssize_t outleft, int) noexcept {
    bool y = y2000(codec);
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return y ? euc_jis_2004_loop<true>(units, inpos, inlen, outbuf, outleft)
                 : euc_jis_2004_loop<false>(units, inpos, inlen, outbuf, outleft);
    });
}

// The Shift_JIS form of a JIS X 0213 code: its row byte (bit 7 for plane 2) gives the lead
// byte, with the row's place in its pair of rows in bit 8; that place and the cell give the
// trail byte.  Cells of bytes that are no row are never read.
static constexpr auto sjis_row_table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0x21; b < 0x100; b++) {
        unsigned r = !(b & 0x80)                ? b - 0x21
                     : b >= 0xEE                ? b - 0x87
                     : (b >= 0xAC || b == 0xA8) ? b - 0x49
                                                : b - 0x43;
        unsigned s = r >> 1;
        t[b] = uint16_t(((r & 1) << 8) | ((s + 0x81 + (s >= 0x1F) * 0x40) & 0xFF));
    }
    return t;
}();
static constexpr auto sjis_cell_table = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned second = 0; second < 2; second++)
        for (unsigned cell = 0x21; cell < 0x7F; cell++) {
            unsigned k = cell - 0x21 + second * 0x5E;
            t[(second << 7) | cell] = static_cast<unsigned char>(k + 0x40 + (k >= 0x3F));
        }
    return t;
}();

template <bool Y2000, typename Unit>
static Py_ssize_t shift_jis_2004_loop(const Unit *units, Py_ssize_t *inpos, Py_ssize_t inlen,
                                      unsigned char **outbuf, Py_ssize_t outleft) noexcept {
    auto single = [](Py_UCS4 c) {
        return (c < 0x80 && c != 0x5C && c != 0x7E) ? int(c)
               : c == 0xA5                          ? 0x5C
               : c == 0x203E                        ? 0x7E
               : halfwidth_kana(c)                  ? int(c - 0xFEC0)
                                                    : -1;
    };
    auto twobyte = [&](const Unit *in, Py_ssize_t pos, unsigned char **out) -> Py_ssize_t {
        Py_ssize_t used;
        int32_t code = jisx0213_code<Y2000>(in, pos, inlen, &used);
        // JIS_NONE carries the mark bit too.
        if (code & JISX0212_MARK) [[unlikely]]
            return 0;
        unsigned lead = sjis_row_table[unsigned(code) >> 8];
        glyph_put2(out, lead & 0xFF, sjis_cell_table[(lead >> 8 << 7) | (code & 0x7F)]);
        return used;
    };
    return sjis_style_encode(units, inpos, inlen, outbuf, outleft, single, twobyte);
}

static Py_ssize_t shift_jis_2004_encode(GlyphShift_State *, const GlyphShift *codec, int kind,
                                        const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                        unsigned char **outbuf, Py_ssize_t outleft, int) noexcept {
    bool y = y2000(codec);
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return y ? shift_jis_2004_loop<true>(units, inpos, inlen, outbuf, outleft)
                 : shift_jis_2004_loop<false>(units, inpos, inlen, outbuf, outleft);
    });
}

// Appends what plane-1 code (row, cell) decodes to: 0, an illegal length (2 for a gap of
// JIS X 0213:2000, else 1), or CODEC_RAISED.  `euc` adds the EUC decoder's fixed readings of
// 0x2140 and 0x2232.
[[gnu::always_inline]] static inline Py_ssize_t jisx0213_plane1(const GlyphShift *codec,
                                                                unsigned char row,
                                                                unsigned char cell, bool euc,
                                                                _PyUnicodeWriter *writer) noexcept {
    ucs2_t v;
    Py_UCS4 pair;
    if (y2000(codec) && y2000_plane1_gap(row, cell))
        return 2;
    if (euc && row == 0x21 && cell == 0x40)
        return put_char(writer, 0xFF3C);
    if (euc && row == 0x22 && cell == 0x32)
        return put_char(writer, 0xFF5E);
    if (decode_lookup(jisx0208_decmap, row, cell, &v) ||
        decode_lookup(jisx0213_1_bmp_decmap, row, cell, &v))
        return put_char(writer, v);
    if (decode_lookup(jisx0213_1_emp_decmap, row, cell, &v))
        return put_char(writer, 0x20000 + v);
    if (decode_lookup(jisx0213_pair_decmap, row, cell, &pair)) {
        Py_UCS4 a = pair >> 16, b = pair & 0xFFFF;
        if (_PyUnicodeWriter_Prepare(writer, 2, std::max(a, b)) < 0)
            return CODEC_RAISED;
        return put_char(writer, a) ? CODEC_RAISED : put_char(writer, b);
    }
    return 1;
}

// The same for plane 2; `jisx0212` adds the EUC decoder's JIS X 0212 fall-back.
[[gnu::always_inline]] static inline Py_ssize_t jisx0213_plane2(const GlyphShift *codec,
                                                                unsigned char row,
                                                                unsigned char cell, bool jisx0212,
                                                                _PyUnicodeWriter *writer) noexcept {
    ucs2_t v;
    if (y2000(codec) && row == 0x7D && cell == 0x3B)
        return put_char(writer, 0x9B1D);
    if (decode_lookup(jisx0213_2_bmp_decmap, row, cell, &v))
        return put_char(writer, v);
    if (decode_lookup(jisx0213_2_emp_decmap, row, cell, &v))
        return put_char(writer, 0x20000 + v);
    if (jisx0212 && decode_lookup(jisx0212_decmap, row, cell, &v))
        return put_char(writer, v);
    return 1;
}

// Appends the EUC decoders' reading of (row, cell) of plane 1 or 2, whose grid cell is `v`.
template <bool Plane2, int Kind>
[[gnu::always_inline]] static inline Py_ssize_t
jisx0213_put(const GlyphShift *codec, DecodeSink &out, ucs2_t v, unsigned char row,
             unsigned char cell) noexcept {
    if (v != GRID_ELSEWHERE)
        return out.template put<Kind>(v);
    out.sync();
    Py_ssize_t r = Plane2 ? jisx0213_plane2(codec, row, cell, true, out.writer)
                          : jisx0213_plane1(codec, row, cell, true, out.writer);
    out.reload();
    return r;
}

// What a decode run returns when a character changed the storage kind of the writer's buffer.
constexpr Py_ssize_t KIND_CHANGED = -100;

// Decodes from *inbuf while the writer's buffer has storage kind Kind (0: none yet), so that
// each character is one store; 0, a decoder result, or KIND_CHANGED.
template <int Kind>
static Py_ssize_t euc_jis_2004_run(const GlyphShift *codec, const unsigned char **inbuf,
                                   const unsigned char *end, DecodeSink &sink) noexcept {
    // A copy no store through the buffer can alias.
    DecodeSink out = sink;
    const unsigned char *in = *inbuf;
    Py_ssize_t res = 0;
    while (in < end) {
        if (out.kind != Kind) {
            res = KIND_CHANGED;
            break;
        }
        Py_ssize_t used;
        if (in[0] < 0x80) {
            res = out.put<Kind>(in[0]);
            used = 1;
        } else if (in[0] == 0x8E) {
            if (end - in < 2) {
                res = CODEC_INPUT_SHORT;
                break;
            }
            Py_UCS4 u = euc_kana(in[1]);
            res = u ? out.put<Kind>(u) : 1;
            used = 2;
        } else if (in[0] == 0x8F) {
            if (end - in < 3) {
                res = CODEC_INPUT_SHORT;
                break;
            }
            unsigned char row = in[1] ^ 0x80, cell = in[2] ^ 0x80;
            res = jisx0213_put<true, Kind>(codec, out, jis_grid(jisx0213_2_grid, row, cell), row,
                                           cell);
            used = 3;
        } else {
            if (end - in < 2) {
                res = CODEC_INPUT_SHORT;
                break;
            }
            unsigned char row = in[0] ^ 0x80, cell = in[1] ^ 0x80;
            res = jisx0213_put<false, Kind>(codec, out, jis_grid(jisx0213_1_grid, row, cell), row,
                                            cell);
            used = 2;
        }
        if (res)
            break;
        in += used;
    }
    *inbuf = in;
    sink = out;
    return res;
}

static Py_ssize_t euc_jis_2004_decode(GlyphShift_State *, const GlyphShift *codec,
                                      const unsigned char **inbuf, Py_ssize_t inleft,
                                      _PyUnicodeWriter *writer) noexcept {
    const unsigned char *const end = *inbuf + inleft;
    DecodeSink out(writer);
    Py_ssize_t res;
    do {
        switch (out.kind) {
        case PyUnicode_1BYTE_KIND:
            res = euc_jis_2004_run<PyUnicode_1BYTE_KIND>(codec, inbuf, end, out);
            break;
        case PyUnicode_2BYTE_KIND:
            res = euc_jis_2004_run<PyUnicode_2BYTE_KIND>(codec, inbuf, end, out);
            break;
        case PyUnicode_4BYTE_KIND:
            res = euc_jis_2004_run<PyUnicode_4BYTE_KIND>(codec, inbuf, end, out);
            break;
        default:
            res = euc_jis_2004_run<0>(codec, inbuf, end, out);
        }
    } while (res == KIND_CHANGED);
    out.sync();
    return res;
}

static Py_ssize_t shift_jis_2004_decode(GlyphShift_State *, const GlyphShift *codec,
                                        const unsigned char **inbuf, Py_ssize_t inleft,
                                        _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *const end = in + inleft;
    DecodeSink out(writer);
    Py_ssize_t res = 0;
    while (in < end) {
        unsigned char c = in[0];
        Py_ssize_t used = 1;
        unsigned s = sjis_lead_table[c];
        if (c < 0x80) {
            res = out.put(c == 0x5C ? 0xA5 : c == 0x7E ? 0x203E : c);
        } else if (c >= 0xA1 && c <= 0xDF) {
            res = out.put(0xFEC0 + c);
        } else if (s != SJIS_NONE) {
            unsigned t;
            if ((res = sjis_trail_at(in, end, &t)))
                break;
            // Rows 0x21..0x7E of plane 1 are s < 47; plane 2 follows.
            ucs2_t v = s < 47 ? jisx0213_1_grid[188 * s + t] : GRID_ELSEWHERE;
            if (v != GRID_ELSEWHERE) {
                res = out.put(v);
            } else {
                unsigned r, cell;
                sjis_split(c, in[1], &r, &cell);
                out.sync();
                if (r < 0x5E) {
                    res = jisx0213_plane1(codec, r + 0x21, cell, false, writer);
                } else {
                    unsigned row = r >= 0x67                  ? r + 0x07
                                   : (r >= 0x63 || r == 0x5F) ? r - 0x37
                                                              : r - 0x3D;
                    v = jisx0213_2_grid[(row - 0x21) * 94 + cell - 0x21];
                    res = v != GRID_ELSEWHERE ? put_char(writer, v)
                                              : jisx0213_plane2(codec, row, cell, false, writer);
                }
                out.reload();
            }
            used = 2;
        } else {
            res = 1;
        }
        if (res)
            break;
        in += used;
    }
    out.sync();
    *inbuf = in;
    return res;
}

// ---- the module -----------------------------------------------------------------------------

static const dbcs_map nippon_mappings[] = {
    {"jisx0208", nullptr, jisx0208_decmap},
    {"jisx0212", nullptr, jisx0212_decmap},
    {"jisxcommon", jisxcommon_encmap, nullptr},
    {"jisx0213_1_bmp", nullptr, jisx0213_1_bmp_decmap},
    {"jisx0213_2_bmp", nullptr, jisx0213_2_bmp_decmap},
    {"jisx0213_bmp", jisx0213_bmp_encmap, nullptr},
    {"jisx0213_1_emp", nullptr, jisx0213_1_emp_decmap},
    {"jisx0213_2_emp", nullptr, jisx0213_2_emp_decmap},
    {"jisx0213_emp", jisx0213_emp_encmap, nullptr},
    {"jisx0213_pair", jisx0213_pair_encmap, jisx0213_pair_decmap},
    {"cp932ext", cp932ext_encmap, cp932ext_decmap},
};

// JIS X 0213:2000 in the config field.
static const void *const Y2000 = reinterpret_cast<const void *>(uintptr_t(2000));

static const GlyphShift nippon_codecs[] = {
    {.encoding = "shift_jis", .encode = shift_jis_encode, .decode = shift_jis_decode},
    {.encoding = "cp932", .encode = cp932_encode, .decode = cp932_decode},
    {.encoding = "euc_jp", .encode = euc_jp_encode, .decode = euc_jp_decode},
    {.encoding = "shift_jis_2004",
     .encode = shift_jis_2004_encode,
     .decode = shift_jis_2004_decode},
    {.encoding = "euc_jis_2004", .encode = euc_jis_2004_encode, .decode = euc_jis_2004_decode},
    {.encoding = "euc_jisx0213",
     .config = Y2000,
     .encode = euc_jis_2004_encode,
     .decode = euc_jis_2004_decode},
    {.encoding = "shift_jisx0213",
     .config = Y2000,
     .encode = shift_jis_2004_encode,
     .decode = shift_jis_2004_decode},
};

static cjk_module_def nippon_module =
    glyphmaps_module("_glyphs_nippon", sizeof(glyphs_state), nippon_mappings, nippon_codecs);

PyMODINIT_FUNC PyInit__glyphs_nippon() { return PyModuleDef_Init(&nippon_module.def); }
