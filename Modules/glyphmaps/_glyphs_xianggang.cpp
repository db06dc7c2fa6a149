// _glyphs_xianggang: the codec big5hkscs, Big5 with the Hong Kong supplementary characters
// (HKSCS-2004), plane 2 and the four codes that stand for a letter and a combining mark
// included.  Its own tables hold the HKSCS part; the Big5 tables are borrowed from
// _glyphs_formosa by every codec creation.  Stateless.
#include "glyphmaps.h"

#include "maps_xianggang.h"

namespace {

// The decode table: one cell per code with a lead byte >= 0x80, at ((b1 & 0x7F) << 8) | b2,
// holding the character, or one of the values below.
constexpr size_t DECODE_CELLS = 128 * 256;
constexpr uint32_t CELL_NONE = 0xFFFFFFFF;  // no character: illegal
constexpr uint32_t CELL_FAULT = 0xFFFFFFFE; // an HKSCS cell outside every hint area
constexpr uint32_t CELL_PAIR = 0x80000000;  // | base letter << 16 | combining mark

// The module state: the glue's head, then the borrowed Big5 maps (static tables of
// _glyphs_formosa, null until the first codec-init) and the decode table made from them.
struct xianggang_state {
    glyphs_state head;
    const unim_index *big5_encmap;
    const dbcs_index *big5_decmap;
    uint32_t *decode_cells;          // owned (PyMem): DECODE_CELLS cells, or null
    const dbcs_index *decode_source; // the Big5 map decode_cells was made from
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

// The cell of code b1 b2 (b1 >= 0x80) over the Big5 map `big5` and the HKSCS tables.
uint32_t hkscs_cell(const dbcs_index *big5, unsigned char b1, unsigned char b2) noexcept {
    ucs2_t u;
    // C6A1..C8FE are HKSCS codes even where Big5 tables carry them.
    bool hkscs_only = b1 == 0xC7 || b1 == 0xC8 || (b1 == 0xC6 && b2 >= 0xA1);
    if (!hkscs_only && decode_lookup(big5, b1, b2, &u))
        return u;
    if (decode_lookup(big5hkscs_decmap, b1, b2, &u)) {
        int p = (b1 - 0x87) * 191 + (b2 - 0x40);
        for (const HintArea &area : hint_areas) {
            int s = p - area.start;
            if (s >= 0 && s < area.size)
                return u + (uint32_t((area.bits[s >> 3] >> (s & 7)) & 1) << 17);
        }
        return CELL_FAULT; // the generator places every cell in an area
    }
    unsigned code = unsigned(b1) << 8 | b2;
    for (int i = 0; i < 4; i++) {
        if (big5hkscs_pairenc_table[i] == code)
            return CELL_PAIR | uint32_t(i < 2 ? 0xCA : 0xEA) << 16 | (i & 1 ? 0x030C : 0x0304);
    }
    return CELL_NONE;
}

int big5hkscs_codec_init(const GlyphShift *codec) noexcept {
    const void *encmap, *decmap;
    if (importmap("_glyphs_formosa", "__map_big5", &encmap, &decmap) < 0)
        return -1;
    // Written under this interpreter's GIL; every codec-init stores the same values.  No
    // decode runs meanwhile: a decode call holds the GIL and calls no Python code.
    xianggang_state *st = state_of(codec);
    st->big5_encmap = static_cast<const unim_index *>(encmap);
    st->big5_decmap = static_cast<const dbcs_index *>(decmap);
    if (st->decode_cells && st->decode_source == st->big5_decmap)
        return 0;
    if (!st->decode_cells) {
        st->decode_cells = static_cast<uint32_t *>(PyMem_Malloc(DECODE_CELLS * sizeof(uint32_t)));
        if (!st->decode_cells) {
            PyErr_NoMemory();
            return -1;
        }
    }
    for (size_t i = 0; i < DECODE_CELLS; i++)
        st->decode_cells[i] = hkscs_cell(st->big5_decmap, static_cast<unsigned char>(0x80 | i >> 8),
                                         static_cast<unsigned char>(i & 0xFF));
    st->decode_source = st->big5_decmap;
    return 0;
}

void xianggang_free(void *module) noexcept {
    auto *st = ext::module_state<xianggang_state>(static_cast<PyObject *>(module));
    if (st)
        PyMem_Free(std::exchange(st->decode_cells, nullptr));
    _cjk_free(module);
}

// The code of the character at `pos` and the characters it stands for in `*used`; 0 when it
// has none.  A base letter that ends the input is coded alone at once, final or not: the text
// layer never makes a final call, so a letter held back would be lost.
template <typename Unit>
int32_t hkscs_code(const xianggang_state *st, const Unit *units, Py_ssize_t pos, Py_ssize_t inlen,
                   Py_ssize_t *used) noexcept {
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
        }
        return c == 0xCA ? 0x8866 : 0x88A7;
    }
    return encode_lookup(st->big5_encmap, c, &code) ? code : 0;
}

Py_ssize_t big5hkscs_encode(GlyphShift_State *, const GlyphShift *codec, int kind, const void *data,
                            Py_ssize_t *inpos, Py_ssize_t inlen, unsigned char **outbuf,
                            Py_ssize_t outleft, int) noexcept {
    const xianggang_state *st = state_of(codec);
    return glyph_each_kind(kind, data, [&](const auto *units) {
        auto coder = [&](Py_UCS4, unsigned char **out, Py_ssize_t *left) -> Py_ssize_t {
            if (*left < 2)
                return CODEC_OUTPUT_FULL;
            Py_ssize_t used;
            int32_t code = hkscs_code(st, units, *inpos, inlen, &used);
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

// One table look-up per two-byte code; a base-and-mark code writes both characters.
Py_ssize_t big5hkscs_decode(GlyphShift_State *, const GlyphShift *codec,
                            const unsigned char **inbuf, Py_ssize_t inleft,
                            _PyUnicodeWriter *writer) noexcept {
    const uint32_t *cells = state_of(codec)->decode_cells;
    const unsigned char *in = *inbuf, *end = in + inleft;
    Py_ssize_t r = glyph_decode_run(
        writer, [&] { return end - in; },
        [&](auto &out, Py_UCS4 *wide) -> Py_ssize_t {
            while (in < end) {
                unsigned char b1 = in[0];
                if (b1 < 0x80) {
                    out.put(b1);
                    in++;
                    continue;
                }
                if (end - in < 2)
                    return CODEC_INPUT_SHORT;
                uint32_t cell = cells[(b1 & 0x7F) << 8 | in[1]];
                if (cell < CELL_PAIR) [[likely]] {
                    if (!out.fits(cell)) {
                        *wide = cell;
                        return CODEC_WIDEN;
                    }
                    out.put(cell);
                } else if (cell == CELL_NONE) {
                    return 1;
                } else if (cell == CELL_FAULT) {
                    return CODEC_INTERNAL_FAULT;
                } else {
                    Py_UCS4 mark = cell & 0xFFFF; // wider than its base letter
                    if (!out.fits(mark)) {
                        *wide = mark;
                        return CODEC_WIDEN;
                    }
                    out.put((cell >> 16) & 0xFF);
                    out.put(mark);
                }
                in += 2;
            }
            return 0;
        });
    *inbuf = in;
    return r;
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

cjk_module_def xianggang_module = [] {
    cjk_module_def def = glyphmaps_module("_glyphs_xianggang", sizeof(xianggang_state),
                                          xianggang_mappings, xianggang_codecs);
    def.def.m_free = xianggang_free;
    return def;
}();

} // namespace

PyMODINIT_FUNC PyInit__glyphs_xianggang() { return PyModuleDef_Init(&xianggang_module.def); }
