// _glyphs_escape: the ISO-2022 codecs iso2022_kr, iso2022_jp, iso2022_jp_1, iso2022_jp_2,
// iso2022_jp_2004, iso2022_jp_3 and iso2022_jp_ext.  One encoder and one decoder over a list
// of designations per codec; the character sets' maps are borrowed from _glyphs_nippon,
// _glyphs_huaxia and _glyphs_hanguk by every codec creation, so the module has none of its own.
#include "glyphmaps.h"

#include <atomic>
#include <initializer_list>

namespace {

constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F, LF = 0x0A;

// Configuration flags.
constexpr int CONFIG_SHIFTS_LITERAL = 1;          // SO and SI are characters, not shifts
constexpr int CONFIG_G2_SINGLE_SHIFT = 2;         // ESC . F designates G2, ESC N shifts to it
constexpr int CONFIG_JISX0208_1990_ANNOUNCER = 4; // ESC & @ may open ESC $ B

// The codec state: the registers G0 and G1, the flags, then G2 (which the encoder never
// designates); the rest stays 0.  A register holds 0 for ASCII or 1 + the index of its set in
// the codec's designation list, so the state stays far below 2^31: the text layer keeps a
// decoder's getstate() int in a C int, and an encoder's (the state shifted by a byte) fits too.
constexpr int STATE_G0 = 0, STATE_G1 = 1, STATE_FLAGS = 2, STATE_G2 = 3;
constexpr unsigned char FLAG_SHIFTED_OUT = 1, FLAG_ESCAPE_PASSTHROUGH = 2;
constexpr unsigned char REG_ASCII = 0;

constexpr unsigned char ASCII = 'B';
constexpr unsigned char DOUBLE = 0x80; // added to the final byte of a set designated with '$'
constexpr Py_UCS4 NO_CHAR = 0xFFFF;    // a charset decoder's miss

// The module state: the glue's head, then the borrowed maps (static tables of the sibling
// deliverables), null until a codec-init that needs them has run.  Written under this
// interpreter's GIL; every codec-init stores the same values.
struct escape_state {
    glyphs_state head;
    const unim_index *cp949_encmap;
    const dbcs_index *ksx1001_decmap;
    const unim_index *jisxcommon_encmap;
    const dbcs_index *jisx0208_decmap;
    const dbcs_index *jisx0212_decmap;
    const unim_index *jisx0213_bmp_encmap;
    const dbcs_index *jisx0213_1_bmp_decmap;
    const dbcs_index *jisx0213_2_bmp_decmap;
    const unim_index *jisx0213_emp_encmap;
    const dbcs_index *jisx0213_1_emp_decmap;
    const dbcs_index *jisx0213_2_emp_decmap;
    const unim_index *gbcommon_encmap;
    const dbcs_index *gb2312_decmap;
};

// The JIS X 0213 pair tables, shared by every interpreter of the process: codec-inits in
// interpreters with their own GILs may store them at the same time (always the same values),
// hence atomics; relaxed is enough, as the tables they point to are static data.
std::atomic<const pair_encodemap *> jisx0213_pair_encmap{nullptr};
std::atomic<const widedbcs_index *> jisx0213_pair_decmap{nullptr};
constexpr int JISX0213_ENCPAIRS = 46; // the entries of _glyphs_nippon's pair table

const escape_state *state_of(const GlyphShift *codec) noexcept {
    return reinterpret_cast<const escape_state *>(codec->modstate);
}

escape_state *mutable_state_of(const GlyphShift *codec) noexcept {
    return reinterpret_cast<escape_state *>(codec->modstate);
}

using iso2022_init_func = int (*)(const GlyphShift *codec);
using iso2022_decode_func = Py_UCS4 (*)(const GlyphShift *codec, const unsigned char *data);
using iso2022_encode_func = DBCHAR (*)(const GlyphShift *codec, const Py_UCS4 *data,
                                       Py_ssize_t *length);

struct iso2022_designation {
    unsigned char mark;  // final byte, plus DOUBLE for a '$' set; 0 ends a list
    unsigned char plane; // 0, 1 or 2: G0, G1 or G2
    unsigned char width; // bytes per character
    iso2022_init_func initializer;
    iso2022_decode_func decoder;
    iso2022_encode_func encoder;
};

struct iso2022_config {
    int flags;
    const iso2022_designation *designations;
};

const iso2022_config *config_of(const GlyphShift *codec) noexcept {
    return static_cast<const iso2022_config *>(codec->config);
}

// ---- initializers -------------------------------------------------------------------------

template <typename Enc, typename Dec>
int borrow(const char *module, const char *encname, Enc *enc, const char *decname,
           Dec *dec) noexcept {
    const void *e, *d;
    if (importmap(module, encname, &e, nullptr) < 0 || importmap(module, decname, nullptr, &d) < 0)
        return -1;
    *enc = static_cast<Enc>(e);
    *dec = static_cast<Dec>(d);
    return 0;
}

int ksx1001_init(const GlyphShift *codec) noexcept {
    escape_state *st = mutable_state_of(codec);
    return borrow("_glyphs_hanguk", "__map_cp949", &st->cp949_encmap, "__map_ksx1001",
                  &st->ksx1001_decmap);
}

int jisx0208_init(const GlyphShift *codec) noexcept {
    escape_state *st = mutable_state_of(codec);
    return borrow("_glyphs_nippon", "__map_jisxcommon", &st->jisxcommon_encmap, "__map_jisx0208",
                  &st->jisx0208_decmap);
}

int jisx0212_init(const GlyphShift *codec) noexcept {
    escape_state *st = mutable_state_of(codec);
    return borrow("_glyphs_nippon", "__map_jisxcommon", &st->jisxcommon_encmap, "__map_jisx0212",
                  &st->jisx0212_decmap);
}

int jisx0213_init(const GlyphShift *codec) noexcept {
    escape_state *st = mutable_state_of(codec);
    const char *nippon = "_glyphs_nippon";
    const void *e, *d;
    if (jisx0208_init(codec) < 0 ||
        borrow(nippon, "__map_jisx0213_bmp", &st->jisx0213_bmp_encmap, "__map_jisx0213_1_bmp",
               &st->jisx0213_1_bmp_decmap) < 0 ||
        importmap(nippon, "__map_jisx0213_2_bmp", nullptr, &d) < 0)
        return -1;
    st->jisx0213_2_bmp_decmap = static_cast<const dbcs_index *>(d);
    if (borrow(nippon, "__map_jisx0213_emp", &st->jisx0213_emp_encmap, "__map_jisx0213_1_emp",
               &st->jisx0213_1_emp_decmap) < 0 ||
        importmap(nippon, "__map_jisx0213_2_emp", nullptr, &d) < 0)
        return -1;
    st->jisx0213_2_emp_decmap = static_cast<const dbcs_index *>(d);
    if (importmap(nippon, "__map_jisx0213_pair", &e, &d) < 0)
        return -1;
    jisx0213_pair_encmap.store(static_cast<const pair_encodemap *>(e), std::memory_order_relaxed);
    jisx0213_pair_decmap.store(static_cast<const widedbcs_index *>(d), std::memory_order_relaxed);
    return 0;
}

int gb2312_init(const GlyphShift *codec) noexcept {
    escape_state *st = mutable_state_of(codec);
    return borrow("_glyphs_huaxia", "__map_gbcommon", &st->gbcommon_encmap, "__map_gb2312",
                  &st->gb2312_decmap);
}

// ---- simple coders --------------------------------------------------------------------------

// A 94 x 94 set's decoder over the decode table at member `Map` of the state.
template <const dbcs_index *escape_state::*Map>
Py_UCS4 table_decoder(const GlyphShift *codec, const unsigned char *data) noexcept {
    ucs2_t u;
    return decode_lookup(state_of(codec)->*Map, data[0], data[1], &u) ? u : NO_CHAR;
}

// A 94 x 94 set's encoder over the encode table at member `Map`: BMP only, cells whose bit 15
// is `Bit15` (returned without it).
template <const unim_index *escape_state::*Map, bool Bit15>
DBCHAR table_encoder(const GlyphShift *codec, const Py_UCS4 *data, Py_ssize_t *length) noexcept {
    DBCHAR code;
    if (*length != 1 || data[0] > 0xFFFF || !encode_lookup(state_of(codec)->*Map, data[0], &code) ||
        bool(code & 0x8000) != Bit15)
        return ENCODE_NONE;
    return code & 0x7FFF;
}

Py_UCS4 jisx0208_decoder(const GlyphShift *codec, const unsigned char *data) noexcept {
    if (data[0] == 0x21 && data[1] == 0x40)
        return 0xFF3C;
    return table_decoder<&escape_state::jisx0208_decmap>(codec, data);
}

DBCHAR jisx0208_encoder(const GlyphShift *codec, const Py_UCS4 *data, Py_ssize_t *length) noexcept {
    if (*length == 1 && data[0] == 0xFF3C)
        return 0x2140;
    return table_encoder<&escape_state::jisxcommon_encmap, false>(codec, data, length);
}

Py_UCS4 jisx0201_r_decoder(const GlyphShift *, const unsigned char *data) noexcept {
    unsigned char c = data[0];
    return c == 0x5C ? 0xA5 : c == 0x7E ? 0x203E : c < 0x80 ? c : NO_CHAR;
}

DBCHAR jisx0201_r_encoder(const GlyphShift *, const Py_UCS4 *data, Py_ssize_t *length) noexcept {
    Py_UCS4 c = data[0];
    if (*length != 1)
        return ENCODE_NONE;
    if (c == 0xA5)
        return 0x5C;
    if (c == 0x203E)
        return 0x7E;
    return c < 0x80 && c != 0x5C && c != 0x7E ? DBCHAR(c) : ENCODE_NONE;
}

Py_UCS4 jisx0201_k_decoder(const GlyphShift *, const unsigned char *data) noexcept {
    unsigned char c = data[0];
    return c >= 0x21 && c <= 0x5F ? c - 0x21 + 0xFF61 : NO_CHAR;
}

DBCHAR jisx0201_k_encoder(const GlyphShift *, const Py_UCS4 *data, Py_ssize_t *length) noexcept {
    Py_UCS4 c = data[0];
    return *length == 1 && c >= 0xFF61 && c <= 0xFF9F ? DBCHAR(c - 0xFF61 + 0x21) : ENCODE_NONE;
}

// The G2 sets: decoded by the single shift alone, never chosen by the encoder.
Py_UCS4 dummy_decoder(const GlyphShift *, const unsigned char *) noexcept { return NO_CHAR; }

DBCHAR dummy_encoder(const GlyphShift *, const Py_UCS4 *, Py_ssize_t *) noexcept {
    return ENCODE_NONE;
}

// ---- JIS X 0213 -----------------------------------------------------------------------------

enum class Jis { y2000, y2004 };

// The plane-1 codes JIS X 0213:2004 added.
constexpr DBCHAR jisx0213_2004_plane1_added[] = {0x2E21, 0x2F7E, 0x4F54, 0x4F7E, 0x7427,
                                                 0x7E7A, 0x7E7B, 0x7E7C, 0x7E7D, 0x7E7E};
// The characters JIS X 0213:2004 added to the BMP.
constexpr Py_UCS4 jisx0213_2004_bmp_added[] = {0x4FF1, 0x525D, 0x541E, 0x5653, 0x59F8,
                                               0x5C5B, 0x5E77, 0x7626, 0x7E6B, 0x9B1C};

template <Jis V>
Py_UCS4 jisx0213_1_decoder(const GlyphShift *codec, const unsigned char *data) noexcept {
    const escape_state *st = state_of(codec);
    unsigned char b1 = data[0], b2 = data[1];
    if constexpr (V == Jis::y2000) {
        for (DBCHAR code : jisx0213_2004_plane1_added)
            if (code == (b1 << 8 | b2))
                return NO_CHAR;
    }
    if (b1 == 0x21 && b2 == 0x40)
        return 0xFF3C;
    ucs2_t u;
    if (decode_lookup(st->jisx0208_decmap, b1, b2, &u) ||
        decode_lookup(st->jisx0213_1_bmp_decmap, b1, b2, &u))
        return u;
    if (decode_lookup(st->jisx0213_1_emp_decmap, b1, b2, &u))
        return u + 0x20000;
    Py_UCS4 pair;
    if (decode_lookup(jisx0213_pair_decmap.load(std::memory_order_relaxed), b1, b2, &pair))
        return pair;
    return NO_CHAR;
}

template <Jis V>
Py_UCS4 jisx0213_2_decoder(const GlyphShift *codec, const unsigned char *data) noexcept {
    const escape_state *st = state_of(codec);
    unsigned char b1 = data[0], b2 = data[1];
    // 7D3B is U+9B1D in JIS X 0213:2000, which is what its encoder writes there.
    if (V == Jis::y2000 && b1 == 0x7D && b2 == 0x3B)
        return 0x9B1D;
    ucs2_t u;
    if (decode_lookup(st->jisx0213_2_bmp_decmap, b1, b2, &u))
        return u;
    if (decode_lookup(st->jisx0213_2_emp_decmap, b1, b2, &u))
        return u + 0x20000;
    return NO_CHAR;
}

DBCHAR pair_code(Py_UCS4 body, Py_UCS4 modifier) noexcept {
    return find_pairencmap(ucs2_t(body), ucs2_t(modifier),
                           jisx0213_pair_encmap.load(std::memory_order_relaxed), JISX0213_ENCPAIRS);
}

// The code of data[0] (and data[1] with *length 2) in either plane, bit 15 for plane 2.
template <Jis V>
DBCHAR jisx0213_encoder(const GlyphShift *codec, const Py_UCS4 *data, Py_ssize_t *length) noexcept {
    const escape_state *st = state_of(codec);
    Py_UCS4 c = data[0];
    DBCHAR code;
    switch (*length) {
    case 1:
        if (c >= 0x10000) {
            if (c >> 16 != 2 || (V == Jis::y2000 && c == 0x20B9F))
                return ENCODE_NONE;
            return encode_lookup(st->jisx0213_emp_encmap, c & 0xFFFF, &code) ? code : ENCODE_NONE;
        }
        if constexpr (V == Jis::y2000) {
            for (Py_UCS4 added : jisx0213_2004_bmp_added)
                if (c == added)
                    return ENCODE_NONE;
            if (c == 0x9B1D)
                return 0xFD3B;
        }
        if (encode_lookup(st->jisx0213_bmp_encmap, c, &code))
            return code;
        if (encode_lookup(st->jisxcommon_encmap, c, &code))
            return code & 0x8000 ? ENCODE_NONE : code;
        return ENCODE_NONE;
    case 2:
        // A next character above the BMP never completes a pair, nor does U+0000, the key
        // of the starter's own code in the pair table.
        if (data[1] != 0 && data[1] <= 0xFFFF) {
            code = pair_code(c, data[1]);
            if (code != PAIR_NONE)
                return code;
        }
        [[fallthrough]];
    case -1:
        *length = 1;
        code = pair_code(c, 0);
        return code == PAIR_NONE ? ENCODE_NONE : code;
    default:
        return ENCODE_NONE;
    }
}

template <Jis V>
DBCHAR jisx0213_1_encoder(const GlyphShift *codec, const Py_UCS4 *data,
                          Py_ssize_t *length) noexcept {
    DBCHAR r = jisx0213_encoder<V>(codec, data, length);
    if (r == ENCODE_NONE || r == ENCODE_PAIR_START)
        return r;
    return r & 0x8000 ? ENCODE_NONE : r;
}

template <Jis V>
DBCHAR jisx0213_2_encoder(const GlyphShift *codec, const Py_UCS4 *data,
                          Py_ssize_t *length) noexcept {
    DBCHAR r = jisx0213_encoder<V>(codec, data, length);
    if (r == ENCODE_NONE || r == ENCODE_PAIR_START)
        return r;
    return r & 0x8000 ? r & 0x7FFF : ENCODE_NONE;
}

// Plane 1, combining sequences only: a possible starter, then a real pair.
template <Jis V>
DBCHAR jisx0213_1_encoder_paironly(const GlyphShift *codec, const Py_UCS4 *data,
                                   Py_ssize_t *length) noexcept {
    Py_ssize_t asked = *length;
    DBCHAR r = jisx0213_encoder<V>(codec, data, length);
    if (asked == 1)
        return r == ENCODE_PAIR_START ? r : ENCODE_NONE;
    if (asked == 2)
        return *length == 2 ? r : ENCODE_NONE;
    return ENCODE_NONE;
}

// ---- designations and configurations -------------------------------------------------------

constexpr iso2022_designation KSX1001 = {'C' + DOUBLE,
                                         1,
                                         2,
                                         ksx1001_init,
                                         table_decoder<&escape_state::ksx1001_decmap>,
                                         table_encoder<&escape_state::cp949_encmap, false>};
constexpr iso2022_designation JISX0208 = {'B' + DOUBLE,    0, 2, jisx0208_init, jisx0208_decoder,
                                          jisx0208_encoder};
constexpr iso2022_designation JISX0208_1978 = {
    '@' + DOUBLE, 0, 2, jisx0208_init, jisx0208_decoder, jisx0208_encoder};
constexpr iso2022_designation JISX0212 = {'D' + DOUBLE,
                                          0,
                                          2,
                                          jisx0212_init,
                                          table_decoder<&escape_state::jisx0212_decmap>,
                                          table_encoder<&escape_state::jisxcommon_encmap, true>};
constexpr iso2022_designation KSX1001_G0 = {'C' + DOUBLE,
                                            0,
                                            2,
                                            ksx1001_init,
                                            table_decoder<&escape_state::ksx1001_decmap>,
                                            table_encoder<&escape_state::cp949_encmap, false>};
constexpr iso2022_designation GB2312 = {'A' + DOUBLE,
                                        0,
                                        2,
                                        gb2312_init,
                                        table_decoder<&escape_state::gb2312_decmap>,
                                        table_encoder<&escape_state::gbcommon_encmap, false>};
constexpr iso2022_designation JISX0201_R = {
    'J', 0, 1, nullptr, jisx0201_r_decoder, jisx0201_r_encoder};
constexpr iso2022_designation JISX0201_K = {
    'I', 0, 1, nullptr, jisx0201_k_decoder, jisx0201_k_encoder};
constexpr iso2022_designation ISO8859_1 = {'A', 2, 1, nullptr, dummy_decoder, dummy_encoder};
constexpr iso2022_designation ISO8859_7 = {'F', 2, 1, nullptr, dummy_decoder, dummy_encoder};
template <Jis V, unsigned char Mark>
constexpr iso2022_designation JISX0213_PAIRS = {
    Mark + DOUBLE, 0, 2, jisx0213_init, jisx0213_1_decoder<V>, jisx0213_1_encoder_paironly<V>};
template <Jis V, unsigned char Mark>
constexpr iso2022_designation JISX0213_1 = {
    Mark + DOUBLE, 0, 2, jisx0213_init, jisx0213_1_decoder<V>, jisx0213_1_encoder<V>};
template <Jis V>
constexpr iso2022_designation JISX0213_2 = {
    'P' + DOUBLE, 0, 2, jisx0213_init, jisx0213_2_decoder<V>, jisx0213_2_encoder<V>};
constexpr iso2022_designation END = {};

const iso2022_designation iso2022_kr_designations[] = {KSX1001, END};
const iso2022_designation iso2022_jp_designations[] = {JISX0208, JISX0201_R, JISX0208_1978, END};
const iso2022_designation iso2022_jp_1_designations[] = {JISX0208, JISX0212, JISX0201_R,
                                                         JISX0208_1978, END};
const iso2022_designation iso2022_jp_2_designations[] = {
    JISX0208, JISX0212, KSX1001_G0, GB2312, JISX0201_R, JISX0208_1978, ISO8859_1, ISO8859_7, END};
const iso2022_designation iso2022_jp_2004_designations[] = {JISX0213_PAIRS<Jis::y2004, 'Q'>,
                                                            JISX0208, JISX0213_1<Jis::y2004, 'Q'>,
                                                            JISX0213_2<Jis::y2004>, END};
const iso2022_designation iso2022_jp_3_designations[] = {JISX0213_PAIRS<Jis::y2000, 'O'>, JISX0208,
                                                         JISX0213_1<Jis::y2000, 'O'>,
                                                         JISX0213_2<Jis::y2000>, END};
const iso2022_designation iso2022_jp_ext_designations[] = {JISX0208,   JISX0212,      JISX0201_R,
                                                           JISX0201_K, JISX0208_1978, END};

constexpr int JP_FLAGS = CONFIG_SHIFTS_LITERAL | CONFIG_JISX0208_1990_ANNOUNCER;
const iso2022_config iso2022_kr_config = {0, iso2022_kr_designations};
const iso2022_config iso2022_jp_config = {JP_FLAGS, iso2022_jp_designations};
const iso2022_config iso2022_jp_1_config = {JP_FLAGS, iso2022_jp_1_designations};
const iso2022_config iso2022_jp_2_config = {JP_FLAGS | CONFIG_G2_SINGLE_SHIFT,
                                            iso2022_jp_2_designations};
const iso2022_config iso2022_jp_2004_config = {JP_FLAGS, iso2022_jp_2004_designations};
const iso2022_config iso2022_jp_3_config = {JP_FLAGS, iso2022_jp_3_designations};
const iso2022_config iso2022_jp_ext_config = {JP_FLAGS, iso2022_jp_ext_designations};

// The register value of the set with `mark`: REG_ASCII for ASCII, else 1 + the index of the
// first designation with that mark (two JIS X 0213 designations share theirs); -1 when the
// list has none.
int register_of(const iso2022_config *config, unsigned char mark) noexcept {
    if (mark == ASCII)
        return REG_ASCII;
    for (const iso2022_designation *d = config->designations; d->mark; d++)
        if (d->mark == mark)
            return int(d - config->designations) + 1;
    return -1;
}

// The designation a register value stands for, or null for ASCII and for a value no
// designation has (setstate takes any byte).
const iso2022_designation *designation_at(const iso2022_config *config,
                                          unsigned char reg) noexcept {
    if (reg == REG_ASCII)
        return nullptr;
    for (const iso2022_designation *d = config->designations; d->mark; d++)
        if (--reg == 0)
            return d;
    return nullptr;
}

// ---- codec operations -----------------------------------------------------------------------

int iso2022_codec_init(const GlyphShift *codec) noexcept {
    for (const iso2022_designation *d = config_of(codec)->designations; d->mark; d++)
        if (d->initializer && d->initializer(codec) != 0)
            return -1;
    return 0;
}

// ASCII in every register, not shifted out: the zero state.
int iso2022_encode_init(GlyphShift_State *state, const GlyphShift *) noexcept {
    *state = {};
    return 0;
}

int iso2022_decode_init(GlyphShift_State *state, const GlyphShift *) noexcept {
    *state = {};
    return 0;
}

Py_ssize_t iso2022_decode_reset(GlyphShift_State *state, const GlyphShift *) noexcept {
    state->c[STATE_G0] = REG_ASCII;
    state->c[STATE_FLAGS] &= ~FLAG_SHIFTED_OUT;
    return 0;
}

// Writes `n` bytes if they fit: 0, or CODEC_OUTPUT_FULL with nothing written.
Py_ssize_t put(unsigned char **outbuf, Py_ssize_t *outleft,
               std::initializer_list<unsigned char> bytes) noexcept {
    if (*outleft < Py_ssize_t(bytes.size()))
        return CODEC_OUTPUT_FULL;
    for (unsigned char b : bytes)
        *(*outbuf)++ = b;
    *outleft -= Py_ssize_t(bytes.size());
    return 0;
}

// SI, if shifted out.
Py_ssize_t shift_in(GlyphShift_State *state, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    unsigned char &flags = state->c[STATE_FLAGS];
    if (flags & FLAG_SHIFTED_OUT) {
        if (put(outbuf, outleft, {SI}))
            return CODEC_OUTPUT_FULL;
        flags &= ~FLAG_SHIFTED_OUT;
    }
    return 0;
}

// ESC ( B, unless ASCII is in G0.
Py_ssize_t ascii_g0(GlyphShift_State *state, unsigned char **outbuf, Py_ssize_t *outleft) noexcept {
    if (state->c[STATE_G0] != REG_ASCII) {
        if (put(outbuf, outleft, {ESC, '(', 'B'}))
            return CODEC_OUTPUT_FULL;
        state->c[STATE_G0] = REG_ASCII;
    }
    return 0;
}

Py_ssize_t iso2022_encode_reset(GlyphShift_State *state, const GlyphShift *, unsigned char **outbuf,
                                Py_ssize_t outleft) noexcept {
    if (shift_in(state, outbuf, &outleft) || ascii_g0(state, outbuf, &outleft))
        return CODEC_OUTPUT_FULL;
    return 0;
}

// Designates `d`, register value `reg` of `config`, for the code about to be written.
Py_ssize_t designate(GlyphShift_State *state, const iso2022_config *config,
                     const iso2022_designation *d, unsigned char reg, unsigned char **outbuf,
                     Py_ssize_t *outleft) noexcept {
    unsigned char &flags = state->c[STATE_FLAGS];
    unsigned char final = d->mark & 0x7F;
    // Two JIS X 0213 designations share a mark: a register holding either holds the set.
    auto holds = [config, d, reg](unsigned char value) {
        if (value == reg)
            return true;
        const iso2022_designation *held = designation_at(config, value);
        return held && held->mark == d->mark;
    };
    if (d->plane == 0) {
        if (shift_in(state, outbuf, outleft))
            return CODEC_OUTPUT_FULL;
        if (!holds(state->c[STATE_G0])) {
            Py_ssize_t r = d->width == 1             ? put(outbuf, outleft, {ESC, '(', final})
                           : d->mark == 'B' + DOUBLE ? put(outbuf, outleft, {ESC, '$', 'B'})
                                                     : put(outbuf, outleft, {ESC, '$', '(', final});
            if (r)
                return r;
            state->c[STATE_G0] = reg;
        }
        return 0;
    }
    if (d->plane == 1) {
        if (!holds(state->c[STATE_G1])) {
            Py_ssize_t r = d->width == 1 ? put(outbuf, outleft, {ESC, ')', final})
                                         : put(outbuf, outleft, {ESC, '$', ')', final});
            if (r)
                return r;
            state->c[STATE_G1] = reg;
        }
        if (!(flags & FLAG_SHIFTED_OUT)) {
            if (put(outbuf, outleft, {SO}))
                return CODEC_OUTPUT_FULL;
            flags |= FLAG_SHIFTED_OUT;
        }
        return 0;
    }
    return CODEC_INTERNAL_FAULT;
}

Py_ssize_t iso2022_encode(GlyphShift_State *state, const GlyphShift *codec, int kind,
                          const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                          unsigned char **outbuf, Py_ssize_t outleft, int) noexcept {
    const iso2022_config *config = config_of(codec);
    // Where SO and SI are shifts, they would vanish on the way back: they are refused.
    const bool refuse_shifts = !(config->flags & CONFIG_SHIFTS_LITERAL);
    return glyph_each_kind(kind, data, [&](const auto *units) -> Py_ssize_t {
        while (*inpos < inlen) {
            Py_UCS4 c = units[*inpos];
            if (c < 0x80) {
                if (c <= SI && (c | 1) == SI && refuse_shifts) // SO or SI
                    return 1;
                if (ascii_g0(state, outbuf, &outleft) || shift_in(state, outbuf, &outleft) ||
                    outleft < 1)
                    return CODEC_OUTPUT_FULL;
                *(*outbuf)++ = static_cast<unsigned char>(c);
                outleft--;
                (*inpos)++;
                continue;
            }
            const iso2022_designation *d = config->designations;
            DBCHAR code = ENCODE_NONE;
            Py_ssize_t used = 1;
            unsigned char reg = 1; // d's register value
            for (; d->mark; d++, reg++) {
                Py_UCS4 pair[2] = {c, 0};
                Py_ssize_t length = 1;
                code = d->encoder(codec, pair, &length);
                if (code == ENCODE_PAIR_START) {
                    // A starter that ends the input is coded alone, final or not: the text
                    // layer never makes a final call, so one held back would be lost.
                    if (*inpos + 1 < inlen) {
                        pair[1] = units[*inpos + 1];
                        length = 2;
                    } else {
                        length = -1;
                    }
                    code = d->encoder(codec, pair, &length);
                }
                if (code != ENCODE_NONE) {
                    used = length;
                    break;
                }
            }
            if (!d->mark)
                return 1;
            if (Py_ssize_t r = designate(state, config, d, reg, outbuf, &outleft))
                return r;
            if (d->width == 1) {
                if (put(outbuf, &outleft, {static_cast<unsigned char>(code & 0xFF)}))
                    return CODEC_OUTPUT_FULL;
            } else if (put(outbuf, &outleft,
                           {static_cast<unsigned char>(code >> 8),
                            static_cast<unsigned char>(code & 0xFF)})) {
                return CODEC_OUTPUT_FULL;
            }
            *inpos += used;
        }
        return 0;
    });
}

// The escape sequence at `in` (ESC, then one of $ & ( ) .): 0 with the register changed and
// the input advanced, or the result that ends the call.
Py_ssize_t iso2022processesc(const iso2022_config *config, GlyphShift_State *state,
                             const unsigned char **inbuf, Py_ssize_t inleft) noexcept {
    const unsigned char *in = *inbuf;
    Py_ssize_t esclen = 0;
    for (Py_ssize_t i = 1; i < 16;) {
        if (i >= inleft)
            return CODEC_INPUT_SHORT;
        if (in[i] >= 0x40 && in[i] <= 0x5A) {
            esclen = i + 1;
            break;
        }
        if ((config->flags & CONFIG_JISX0208_1990_ANNOUNCER) && in[i] == '&' && i + 1 < inleft &&
            in[i + 1] == '@')
            i += 3;
        else
            i++;
    }
    if (!esclen)
        return 1;
    unsigned char set = 0;
    int reg = 0;
    switch (esclen) {
    case 3:
        if (in[1] == '$') {
            set = in[2] | DOUBLE;
        } else if (in[1] == '(') {
            set = in[2];
        } else if (in[1] == ')') {
            set = in[2];
            reg = 1;
        } else if (in[1] == '.' && (config->flags & CONFIG_G2_SINGLE_SHIFT)) {
            set = in[2];
            reg = 2;
        } else {
            return 3;
        }
        break;
    case 4:
        if (in[1] != '$' || (in[2] != '(' && in[2] != ')'))
            return 4;
        set = in[3] | DOUBLE;
        reg = in[2] == ')';
        break;
    case 6:
        if (!(config->flags & CONFIG_JISX0208_1990_ANNOUNCER) || in[3] != ESC || in[4] != '$' ||
            in[5] != 'B')
            return 6;
        set = 'B' | DOUBLE;
        break;
    default:
        return esclen;
    }
    int value = register_of(config, set);
    if (value < 0)
        return esclen;
    // Only a single-shift set (or ASCII) goes to G2: ESC N decodes no other.
    if (reg == 2 && value != REG_ASCII && designation_at(config, value)->plane != 2)
        return esclen;
    state->c[reg == 2 ? STATE_G2 : STATE_G0 + reg] = static_cast<unsigned char>(value);
    *inbuf += esclen;
    return 0;
}

// The G2 character of ESC N x: 0 with it written, or the result that ends the call.
Py_ssize_t iso2022processg2(const iso2022_config *config, const GlyphShift_State *state,
                            const unsigned char *in, _PyUnicodeWriter *writer) noexcept {
    unsigned char x = in[2];
    Py_UCS4 ch;
    unsigned char g2 = state->c[STATE_G2];
    const iso2022_designation *d = designation_at(config, g2);
    switch (g2 == REG_ASCII ? ASCII : d ? d->mark : 0) {
    case 'A': // ISO 8859-1, upper half
        if (x >= 0x80)
            return 3;
        ch = x + 0x80;
        break;
    case 'F': { // ISO 8859-7:1987, upper half
        unsigned y = x ^ 0x80;
        auto among = [y](std::initializer_list<unsigned> set) {
            for (unsigned v : set)
                if (v == y)
                    return true;
            return false;
        };
        if (y < 0xA0 || among({0xA0, 0xA3, 0xA6, 0xA7, 0xA8, 0xA9, 0xAB, 0xAC, 0xAD, 0xB0, 0xB1,
                               0xB2, 0xB3, 0xB7, 0xBB, 0xBD}))
            ch = y;
        else if (y >= 0xB4 && y <= 0xFE &&
                 (y >= 0xD4 || (y >= 0xC0 && y <= 0xD1) ||
                  among({0xB4, 0xB5, 0xB6, 0xB8, 0xB9, 0xBA, 0xBC, 0xBE, 0xBF, 0xD3})))
            ch = y + 0x2D0;
        else if (y == 0xA1)
            ch = 0x2018;
        else if (y == 0xA2)
            ch = 0x2019;
        else if (y == 0xAF)
            ch = 0x2015;
        else
            return 3;
        break;
    }
    case ASCII:
        if (x >= 0x80)
            return 3;
        ch = x;
        break;
    default:
        return CODEC_INTERNAL_FAULT;
    }
    return glyph_write_char(writer, ch) < 0 ? CODEC_RAISED : 0;
}

// The designation a decode looked up last, and its register value.
struct LastSet {
    const iso2022_designation *designation = nullptr;
    unsigned char reg = REG_ASCII;
};

// Decodes the characters of the set in register value `set` from the bytes 0x20 to 0x7F at
// *inbuf (at least one), up to the first other byte: 0, or the result that ends the call.
// `*last` is kept for the next run.
Py_ssize_t decode_run(const GlyphShift *codec, unsigned char set, LastSet *last,
                      const unsigned char **inbuf, Py_ssize_t *inleft,
                      _PyUnicodeWriter *writer) noexcept {
    const unsigned char *in = *inbuf, *end = in + *inleft;
    auto text = [](unsigned char b) { return b >= 0x20 && b < 0x80; };
    Py_ssize_t r = 0;
    if (set == REG_ASCII) {
        for (; in < end && text(*in); in++) {
            if (glyph_write_char(writer, *in) < 0) {
                r = CODEC_RAISED;
                break;
            }
        }
    } else if (last->reg != set) {
        // Any byte may stand here after setstate: one beyond the list is no set.
        last->designation = designation_at(config_of(codec), set);
        if (!last->designation)
            return CODEC_INTERNAL_FAULT;
        last->reg = set;
    }
    if (set != REG_ASCII) {
        const iso2022_designation *d = last->designation;
        Py_ssize_t width = d->width;
        auto run = [&](auto decoder) {
            for (; in < end && text(*in); in += width) {
                if (end - in < width)
                    return CODEC_INPUT_SHORT;
                Py_UCS4 ch = decoder(codec, in);
                if (ch == NO_CHAR)
                    return width;
                if (ch < 0x30000 ? glyph_write_char(writer, ch) < 0
                                 : glyph_write_char(writer, ch >> 16) < 0 ||
                                       glyph_write_char(writer, ch & 0xFFFF) < 0)
                    return CODEC_RAISED;
            }
            return Py_ssize_t(0);
        };
        // The common sets inline; the rest through the designation.
        if (d->decoder == jisx0208_decoder)
            r = run(jisx0208_decoder);
        else if (d->decoder == table_decoder<&escape_state::ksx1001_decmap>)
            r = run(table_decoder<&escape_state::ksx1001_decmap>);
        else
            r = run(d->decoder);
    }
    *inleft -= in - *inbuf;
    *inbuf = in;
    return r;
}

Py_ssize_t iso2022_decode(GlyphShift_State *state, const GlyphShift *codec,
                          const unsigned char **inbuf, Py_ssize_t inleft,
                          _PyUnicodeWriter *writer) noexcept {
    const iso2022_config *config = config_of(codec);
    unsigned char &flags = state->c[STATE_FLAGS];
    LastSet last;
    while (inleft > 0) {
        const unsigned char *in = *inbuf;
        unsigned char c = in[0];
        Py_ssize_t used = 1;
        if (flags & FLAG_ESCAPE_PASSTHROUGH) {
            // Up to a final byte (0x40 to 0x7E, as a control sequence's); an ESC before one
            // starts a new escape.
            if (c == ESC) {
                flags &= ~FLAG_ESCAPE_PASSTHROUGH;
                continue;
            }
            if (glyph_write_char(writer, c) < 0)
                return CODEC_RAISED;
            if (c >= 0x40 && c <= 0x7E)
                flags &= ~FLAG_ESCAPE_PASSTHROUGH;
        } else if (c == ESC) {
            if (inleft < 2)
                return CODEC_INPUT_SHORT;
            unsigned char c2 = in[1];
            if (c2 == '$' || c2 == '&' || c2 == '(' || c2 == ')' || c2 == '.') {
                Py_ssize_t r = iso2022processesc(config, state, inbuf, inleft);
                if (r)
                    return r;
                inleft -= *inbuf - in;
                continue;
            }
            if ((config->flags & CONFIG_G2_SINGLE_SHIFT) && c2 == 'N') {
                if (inleft < 3)
                    return CODEC_INPUT_SHORT;
                if (Py_ssize_t r = iso2022processg2(config, state, in, writer))
                    return r;
                used = 3;
            } else {
                // An escape that designates nothing passes through as text.  The '[' of a
                // control sequence introduces its parameters, so the final byte comes later.
                if (glyph_write_char(writer, ESC) < 0 ||
                    (c2 == '[' && glyph_write_char(writer, c2) < 0))
                    return CODEC_RAISED;
                if (c2 == '[')
                    used = 2;
                flags |= FLAG_ESCAPE_PASSTHROUGH;
            }
        } else if ((c == SI || c == SO) && !(config->flags & CONFIG_SHIFTS_LITERAL)) {
            flags = c == SO ? flags | FLAG_SHIFTED_OUT : flags & ~FLAG_SHIFTED_OUT;
        } else if (c < 0x20) {
            if (c == LF)
                flags &= ~FLAG_SHIFTED_OUT;
            if (glyph_write_char(writer, c) < 0)
                return CODEC_RAISED;
        } else if (c >= 0x80) {
            return 1;
        } else {
            unsigned char set = state->c[flags & FLAG_SHIFTED_OUT ? STATE_G1 : STATE_G0];
            if (Py_ssize_t r = decode_run(codec, set, &last, inbuf, &inleft, writer))
                return r;
            continue;
        }
        *inbuf += used;
        inleft -= used;
    }
    return 0;
}

// ---- the module -----------------------------------------------------------------------------

constexpr GlyphShift iso2022_codec(const char *name, const iso2022_config *config) noexcept {
    return {.encoding = name,
            .config = config,
            .codecinit = iso2022_codec_init,
            .encode = iso2022_encode,
            .encinit = iso2022_encode_init,
            .encreset = iso2022_encode_reset,
            .decode = iso2022_decode,
            .decinit = iso2022_decode_init,
            .decreset = iso2022_decode_reset};
}

const GlyphShift escape_codecs[] = {
    iso2022_codec("iso2022_kr", &iso2022_kr_config),
    iso2022_codec("iso2022_jp", &iso2022_jp_config),
    iso2022_codec("iso2022_jp_1", &iso2022_jp_1_config),
    iso2022_codec("iso2022_jp_2", &iso2022_jp_2_config),
    iso2022_codec("iso2022_jp_2004", &iso2022_jp_2004_config),
    iso2022_codec("iso2022_jp_3", &iso2022_jp_3_config),
    iso2022_codec("iso2022_jp_ext", &iso2022_jp_ext_config),
};

cjk_module_def escape_module =
    glyphmaps_module("_glyphs_escape", sizeof(escape_state), nullptr, escape_codecs);

} // namespace

PyMODINIT_FUNC PyInit__glyphs_escape() { return PyModuleDef_Init(&escape_module.def); }
