// _glyphs_hanguk: the Korean codecs euc_kr (KS X 1001, with the eight-byte make-up sequences for
// the syllables it lacks), cp949 (Unified Hangul Code) and johab.  All three are stateless.
#include "glyphmaps.h"

#include "maps_hanguk.h"

namespace {

// It lies above every real index (the largest is 27), so it cannot be mistaken for one.
constexpr unsigned char NONE = 127; // no jamo of that kind
// FILL marks a Johab field that is validly empty, NO_FIELD a field value that is not assigned.
// Both lie above every index and jamo byte in the tables below.
constexpr unsigned char FILL = 0xFD, NO_FIELD = 0xFF;

// The make-up sequences: KS X 1001 jamo (second byte after A4) by syllable index, and back.
constexpr unsigned char u2cgk_choseong[19] = {0xA1, 0xA2, 0xA4, 0xA7, 0xA8, 0xA9, 0xB1,
                                              0xB2, 0xB3, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9,
                                              0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
// The vowels run without a gap from BF to D3, so decoding subtracts 0xBF and needs no reverse
// table.
constexpr unsigned char u2cgk_jungseong[21] = {0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,
                                               0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC,
                                               0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3};
// Index 0 means no final and is written as the filler D4. A8, B3 and B9 are absent because those
// jamo occur only as initials.
constexpr unsigned char u2cgk_jongseong[28] = {
    0xD4, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
    0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE};
// Indexed by the byte minus 0xA1. For example A4 is slot 3 and gives initial 2, while A3 is NONE
// because that cluster can only be a final.
constexpr unsigned char cgk2u_choseong[30] = {0,    1,    NONE, 2,    NONE, NONE, 3,  4,  5,  NONE,
                                              NONE, NONE, NONE, NONE, NONE, NONE, 6,  7,  8,  NONE,
                                              9,    10,   11,   12,   13,   14,   15, 16, 17, 18};
// Indexed the same way, but values start at 1 because final 0, no final, is the filler and is
// handled apart.
constexpr unsigned char cgk2u_jongseong[30] = {1,  2,  3,  4,  5,    6,  7,  NONE, 8,    9,
                                               10, 11, 12, 13, 14,   15, 16, 17,   NONE, 18,
                                               19, 20, 21, 22, NONE, 23, 24, 25,   26,   27};

// Johab: syllable index (or fill, or none) by 5-bit field, jamo (low byte of U+31xx) by field.
constexpr unsigned char johabidx_choseong[32] = {
    0xFF, 0xFD, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
    0x0E, 0x0F, 0x10, 0x11, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The assigned vowel fields have gaps, such as 8 and 9, so the mapping cannot be done by
// subtraction.
constexpr unsigned char johabidx_jungseong[32] = {
    0xFF, 0xFF, 0xFD, 0x00, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
    0xFF, 0xFF, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xFF, 0xFF, 0x11, 0x12, 0x13, 0x14, 0xFF, 0xFF};
// Field 1 is the fill and field 0x12 is unassigned. The other assigned fields give the final's
// index from 1 to 27 directly.
constexpr unsigned char johabidx_jongseong[32] = {
    0xFF, 0xFD, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0xFF, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0xFF, 0xFF};
constexpr unsigned char johabjamo_choseong[32] = {
    0xFF, 0xFD, 0x31, 0x32, 0x34, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char johabjamo_jungseong[32] = {
    0xFF, 0xFF, 0xFD, 0x4F, 0x50, 0x51, 0x52, 0x53, 0xFF, 0xFF, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0xFF, 0xFF, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0xFF, 0xFF, 0x60, 0x61, 0x62, 0x63, 0xFF, 0xFF};
constexpr unsigned char johabjamo_jongseong[32] = {
    0xFF, 0xFD, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0xFF, 0x42, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0xFF, 0xFF};
constexpr unsigned char u2johabidx_choseong[19] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                                   0x10, 0x11, 0x12, 0x13, 0x14};
constexpr unsigned char u2johabidx_jungseong[21] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B,
                                                    0x0C, 0x0D, 0x0E, 0x0F, 0x12, 0x13, 0x14,
                                                    0x15, 0x16, 0x17, 0x1A, 0x1B, 0x1C, 0x1D};
// Index 0, no final, becomes field 1, the fill. The step from 0x11 to 0x13 skips the unassigned
// field 0x12.
constexpr unsigned char u2johabidx_jongseong[28] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0x11, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D};
// Codes for U+3131 to U+3163 in order, each with one real field and the other two filled. A
// consonant that can be an initial is stored as one: 0x8841 is fields 2, 2, 1. One that is only a
// final uses the last field, as 0x8444 does for U+3133.
constexpr DBCHAR u2johabjamo[51] = {
    0x8841, 0x8C41, 0x8444, 0x9041, 0x8446, 0x8447, 0x9441, 0x9841, 0x9C41, 0x844A, 0x844B,
    0x844C, 0x844D, 0x844E, 0x844F, 0x8450, 0xA041, 0xA441, 0xA841, 0x8454, 0xAC41, 0xB041,
    0xB441, 0xB841, 0xBC41, 0xC041, 0xC441, 0xC841, 0xCC41, 0xD041, 0x8461, 0x8481, 0x84A1,
    0x84C1, 0x84E1, 0x8541, 0x8561, 0x8581, 0x85A1, 0x85C1, 0x85E1, 0x8641, 0x8661, 0x8681,
    0x86A1, 0x86C1, 0x86E1, 0x8741, 0x8761, 0x8781, 0x87A1};

// A syllable is SYLLABLE_FIRST + initial * 588 + vowel * 28 + final, where 588 is 21 vowels times
// 28 finals. The 19 initials give 11172 syllables, which is exactly this range.
constexpr Py_UCS4 SYLLABLE_FIRST = 0xAC00, SYLLABLE_LAST = 0xD7A3;

// Does no bounds check: the caller must have made sure that two bytes are free.
inline void put_bytes(unsigned char **outbuf, Py_ssize_t *outleft, unsigned char a,
                      unsigned char b) noexcept {
    (*outbuf)[0] = a;
    (*outbuf)[1] = b;
    *outbuf += 2;
    *outleft -= 2;
}

// A cp949 cell: bit 15 set stores the second byte as it is, clear in 7-bit form.
inline void put_cp949(unsigned char **outbuf, Py_ssize_t *outleft, DBCHAR code) noexcept {
    // Code 0x3021 becomes B0 A1, as both bytes gain the high bit. Code 0x8141 stays 81 41, since
    // the XOR then yields zero.
    put_bytes(outbuf, outleft, static_cast<unsigned char>((code >> 8) | 0x80),
              static_cast<unsigned char>((code & 0xFF) | (((code >> 8) & 0x80) ^ 0x80)));
}

Py_ssize_t euc_kr_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c > 0xFFFF)
        return 1;
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    if (!encode_lookup(cp949_encmap, c, &code))
        return 1;
    // With bit 15 clear the cell belongs to KS X 1001 and takes two bytes. With it set, the
    // character exists only in the cp949 extension and has to be spelled out below.
    if (!(code & 0x8000)) {
        put_cp949(outbuf, outleft, code);
        return 0;
    }
    // The full eight bytes are checked before the first is written, so a full output never leaves
    // part of a sequence behind.
    if (*outleft < 8)
        return CODEC_OUTPUT_FULL;
    // The table indexes below stay in range only if c is a Hangul syllable, so this relies on the
    // map setting bit 15 for syllables alone.
    Py_UCS4 s = c - SYLLABLE_FIRST;
    put_bytes(outbuf, outleft, 0xA4, 0xD4);
    // U+AC02 has s = 2, so initial 0, vowel 0 and final 2, and the whole sequence is A4 D4 A4 A1
    // A4 BF A4 A2.
    put_bytes(outbuf, outleft, 0xA4, u2cgk_choseong[s / 588]);
    put_bytes(outbuf, outleft, 0xA4, u2cgk_jungseong[(s / 28) % 21]);
    put_bytes(outbuf, outleft, 0xA4, u2cgk_jongseong[s % 28]);
    return 0;
}

Py_ssize_t cp949_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c > 0xFFFF)
        return 1;
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    if (!encode_lookup(cp949_encmap, c, &code))
        return 1;
    // Unlike euc_kr_char, both kinds of cell fit in two bytes here, so bit 15 needs no separate
    // branch.
    put_cp949(outbuf, outleft, code);
    return 0;
}

Py_ssize_t johab_char(Py_UCS4 c, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (c > 0xFFFF)
        return 1;
    if (*outleft < 2)
        return CODEC_OUTPUT_FULL;
    DBCHAR code;
    // Syllables are computed from their index, without a table lookup, so all 11172 of them have a
    // code.
    if (c >= SYLLABLE_FIRST && c <= SYLLABLE_LAST) {
        Py_UCS4 s = c - SYLLABLE_FIRST;
        // Bit 15 is set, followed by three 5-bit fields. U+AC00 has fields 2, 3 and 1, which gives
        // 0x8861.
        code = static_cast<DBCHAR>(0x8000 | u2johabidx_choseong[s / 588] << 10 |
                                   u2johabidx_jungseong[(s / 28) % 21] << 5 |
                                   u2johabidx_jongseong[s % 28]);
    } else if (c >= 0x3131 && c <= 0x3163) {
        // Jamo must be caught before the table lookup. Their KS X 1001 cells would convert to DA
        // A1 up to DA D3, which johab_ksx1001 refuses.
        code = u2johabjamo[c - 0x3131];
    } else {
        if (!encode_lookup(cp949_encmap, c, &code))
            return 1;
        unsigned c1 = code >> 8, c2 = code & 0xFF;
        // Only the symbol rows 21 to 2C and the Hanja rows 4A to 7D have a Johab place. Extension
        // cells, with bit 15 set, fail here too because c1 is then at least 0x80.
        if (!((c1 >= 0x21 && c1 <= 0x2C) || (c1 >= 0x4A && c1 <= 0x7D)) || c2 < 0x21 || c2 > 0x7E)
            return 1;
        // Two rows share one lead byte, and the low bit of t1 tells which half is meant. Row 21
        // gives 0x1B2 and lead D9, row 22 gives 0x1B3 and also D9, and row 4A gives 0x1C0 and lead
        // E0.
        unsigned t1 = c1 < 0x4A ? c1 + 0x191 : c1 + 0x176;
        unsigned t2 = (t1 & 1) ? c2 - 0x21 + 0x5E : c2 - 0x21;
        // Trail bytes run from 31 to 7E and then from 91 to FE, so offsets from 0x4E on jump the
        // gap. Cell 2121 becomes D9 31 and cell 2221 becomes D9 A1.
        put_bytes(outbuf, outleft, static_cast<unsigned char>(t1 >> 1),
                  static_cast<unsigned char>(t2 < 0x4E ? t2 + 0x31 : t2 + 0x43));
        return 0;
    }
    put_bytes(outbuf, outleft, static_cast<unsigned char>(code >> 8),
              static_cast<unsigned char>(code & 0xFF));
    return 0;
}

// Whether byte `i` (2 to 7) of a make-up sequence A4 D4 A4 x A4 y A4 z may be `b`.
bool makeup_byte(int i, unsigned char b) noexcept {
    switch (i) {
    case 3: // the initial
        // The range test comes first and keeps the index inside the 30 entries.
        return b >= 0xA1 && b <= 0xBE && cgk2u_choseong[b - 0xA1] != NONE;
    case 5: // the vowel
        return b >= 0xBF && b <= 0xD3;
    case 7: // the final, or the filler for none
        return b == 0xD4 || (b >= 0xA1 && b <= 0xBE && cgk2u_jongseong[b - 0xA1] != NONE);
    default:
        return b == 0xA4;
    }
}

// The bytes A4 D4 at `in` open a make-up sequence where one can follow; anywhere else they are
// U+3164 alone, and so they are where the input ends before the sequence is complete
// (`Final`).  A decode step's result.
template <bool Final>
[[gnu::noinline]] Py_ssize_t filler_step(const unsigned char *in, Py_ssize_t inleft, Py_UCS4 *ch,
                                         Py_ssize_t *used) noexcept {
    // Only the bytes at hand are examined, at most eight. The result is preset to the lone filler,
    // so the early returns below consume just two bytes.
    Py_ssize_t n = inleft < 8 ? inleft : 8;
    *used = 2;
    *ch = 0x3164;
    // One byte that does not fit settles the matter even when fewer than eight have arrived. The
    // bytes after the filler are left for later steps.
    for (int i = 2; i < n; i++)
        if (!makeup_byte(i, in[i]))
            return 0;
    // All bytes so far fit but some are lacking: more input may complete the sequence, unless this
    // is the final call.
    if (n < 8)
        return Final ? 0 : CODEC_INPUT_SHORT;
    // The loop has already vetted every byte, so no lookup can yield NONE. A4 D4 A4 A1 A4 BF A4 A2
    // gives 0, 0 and 2, hence U+AC02.
    unsigned initial = cgk2u_choseong[in[3] - 0xA1], vowel = in[5] - 0xBF;
    unsigned final = in[7] == 0xD4 ? 0 : cgk2u_jongseong[in[7] - 0xA1];
    *ch = SYLLABLE_FIRST + initial * 588 + vowel * 28 + final;
    *used = 8;
    return 0;
}

// Final affects only an unfinished make-up sequence. A single leftover byte is reported as short
// either way.
template <bool Final>
Py_ssize_t euc_kr_step(const unsigned char *in, Py_ssize_t inleft, Py_UCS4 *ch,
                       Py_ssize_t *used) noexcept {
    if (inleft < 2)
        return CODEC_INPUT_SHORT;
    // This test has to precede the plain two-byte lookup, which would not look at the six bytes
    // that may follow.
    if (in[0] == 0xA4 && in[1] == 0xD4) [[unlikely]]
        return filler_step<Final>(in, inleft, ch, used);
    if (!euc_rule<ksx1001_decmap>(in[0], in[1], ch))
        return 1;
    *used = 2;
    return 0;
}

Py_ssize_t cp949_step(const unsigned char *in, Py_ssize_t inleft, Py_UCS4 *ch,
                      Py_ssize_t *used) noexcept {
    if (inleft < 2)
        return CODEC_INPUT_SHORT;
    // KS X 1001 is tried first and the extension only on a miss. A4 D4 gets no special treatment,
    // because cp949 has no make-up sequences.
    if (!euc_rule<ksx1001_decmap>(in[0], in[1], ch)) {
        ucs2_t u;
        if (!decode_lookup(cp949ext_decmap, in[0], in[1], &u))
            return 1;
        *ch = u;
    }
    *used = 2;
    return 0;
}

// A Johab code: Hangul below lead D8, symbols and Hanja from there.
bool johab_hangul(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept;
bool johab_ksx1001(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept;
inline bool johab_rule(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept {
    return b1 < 0xD8 ? johab_hangul(b1, b2, ch) : johab_ksx1001(b1, b2, ch);
}

// A Johab Hangul code (lead below D8): the character of its three fields, or none.
bool johab_hangul(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept {
    // The middle field straddles the bytes: two low bits of b1 and three high bits of b2. The
    // masks drop the marker bit. 88 61 splits into 2, 3 and 1, which is initial 0, vowel 0 and no
    // final, hence U+AC00.
    unsigned f1 = b1 >> 2 & 0x1F, f2 = ((b1 << 3) | (b2 >> 5)) & 0x1F, f3 = b2 & 0x1F;
    unsigned i1 = johabidx_choseong[f1], i2 = johabidx_jungseong[f2], i3 = johabidx_jongseong[f3];
    if (i1 == NO_FIELD || i2 == NO_FIELD || i3 == NO_FIELD)
        return false;
    // Without an initial, only a lone vowel or a lone final is a character, and all three fields
    // filled (84 41) is the ideographic space. A vowel with a final but no initial is refused.
    if (i1 == FILL) {
        if (i2 == FILL)
            *ch = i3 == FILL ? 0x3000 : 0x3100 + johabjamo_jongseong[f3];
        else if (i3 == FILL)
            *ch = 0x3100 + johabjamo_jungseong[f2];
        else
            return false;
    } else if (i2 == FILL) {
        // An initial without a vowel stands for the single jamo, and adding a final to it is
        // refused.
        if (i3 != FILL)
            return false;
        *ch = 0x3100 + johabjamo_choseong[f1];
    } else {
        *ch = SYLLABLE_FIRST + i1 * 588 + i2 * 28 + (i3 == FILL ? 0 : i3);
    }
    return true;
}

// A Johab symbol or Hanja code (lead D8 or above): its KS X 1001 character, or none.
bool johab_ksx1001(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept {
    // Refuses the unassigned leads DF and above F9, trail bytes outside 31 to 7E and 91 to FE, and
    // DA A1 to DA D3, the jamo cells, which have their own codes below lead D8.
    if (b1 == 0xDF || b1 > 0xF9 || b2 < 0x31 || (b2 >= 0x80 && b2 <= 0x90) || (b2 & 0x7F) == 0x7F ||
        (b1 == 0xDA && b2 >= 0xA1 && b2 <= 0xD3))
        return false;
    // Undoes the row pairing of johab_char: D9 gives 0 and E0 gives 0x29, the offsets of rows 21
    // and 4A. Lead D8 wraps to FE and ends up as row 1F or 20, below the first KS X 1001 row, so
    // the lookup has to turn it down.
    unsigned char t1 = static_cast<unsigned char>(b1 < 0xE0 ? 2 * (b1 - 0xD9) : 2 * b1 - 0x197);
    unsigned char t2 = static_cast<unsigned char>(b2 < 0x91 ? b2 - 0x31 : b2 - 0x43);
    // An offset of 0x5E or more belongs to the second row of the pair. D9 A1 has t2 = 0x5E, which
    // gives row 22, column 21.
    unsigned char row = static_cast<unsigned char>(t1 + 0x21 + (t2 >= 0x5E));
    unsigned char col = static_cast<unsigned char>(t2 >= 0x5E ? t2 + 0x21 - 0x5E : t2 + 0x21);
    ucs2_t u;
    if (!decode_lookup(ksx1001_decmap, row, col, &u))
        return false;
    *ch = u;
    return true;
}

// A null marks a direction with no table. All three encoders look up cp949_encmap, so the other
// two sets serve decoding only.
const dbcs_map hanguk_mappings[] = {
    {"ksx1001", nullptr, ksx1001_decmap},
    {"cp949", cp949_encmap, nullptr},
    {"cp949ext", nullptr, cp949ext_decmap},
};

// Only euc_kr needs a decflush: at the end of input, an unfinished make-up sequence must turn into
// U+3164 and separately decoded pairs instead of waiting for more bytes.
const GlyphShift hanguk_codecs[] = {
    {.encoding = "euc_kr",
     .encode = stateless_encode_op<euc_kr_char>,
     .decode = stateless_decode_op<euc_kr_step<false>>,
     .decflush = stateless_decode_op<euc_kr_step<true>>},
    {.encoding = "cp949",
     .encode = stateless_encode_op<cp949_char>,
     .decode = stateless_decode_op<cp949_step>},
    {.encoding = "johab",
     .encode = stateless_encode_op<johab_char>,
     .decode = stateless_decode_op<two_byte_step<johab_rule>>},
};

cjk_module_def hanguk_module =
    glyphmaps_module("_glyphs_hanguk", sizeof(glyphs_state), hanguk_mappings, hanguk_codecs);

} // namespace

// It stands outside the anonymous namespace because the import system must find the symbol by
// name.
PyMODINIT_FUNC PyInit__glyphs_hanguk() { return PyModuleDef_Init(&hanguk_module.def); }
