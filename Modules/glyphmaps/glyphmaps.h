// The glue every codec module is built from: the mapping-table shapes and their lookups, the
// module state head, getcodec, the "__map_" capsules and importmap.  A codec module supplies its
// coders, its tables and two lists (mapping records, descriptors) and defines its module with
// glyphmaps_module().
#pragma once

#include "codec.h"

#include <cstring>

/*@signet
module _glyphs
prefix glyphmaps_
@end*/

using DBCHAR = uint16_t; // a multibyte code as stored in an encode table
using ucs2_t = uint16_t; // a code unit as stored in a decode table

// Reserved cell values; they never occur as real codes or characters.
constexpr DBCHAR ENCODE_NONE = 0xFFFF;
constexpr DBCHAR ENCODE_PAIR_START = 0xFFFE;
constexpr ucs2_t DECODE_NONE = 0xFFFE;
constexpr DBCHAR PAIR_NONE = 0xFFFD;

// One row of a decode table, indexed by the first byte; cells cover bottom..top inclusive.
struct dbcs_index {
    const ucs2_t *map; // null: no code starts with this byte
    unsigned char bottom, top;
};
// The same for the pair decode table, whose cells hold (first << 16) | second.
struct widedbcs_index {
    const Py_UCS4 *map;
    unsigned char bottom, top;
};
// One row of an encode table, indexed by bits 8..15 of the code point.
struct unim_index {
    const DBCHAR *map; // null: no code point of this 256-block is mapped
    unsigned char bottom, top;
};
struct pair_encodemap {
    Py_UCS4 uniseq; // (first << 16) | second, strictly ascending
    DBCHAR code;
};

// A published table: static strings and static tables, the record itself in mapping_list.
struct dbcs_map {
    const char *charset;
    const void *encmap; // unim_index[256], or the sorted pair_encodemap array; may be null
    const void *decmap; // dbcs_index[256], or widedbcs_index[256] for the pair table; may be null
};

// The head of every codec module's state; the interpreter zero-fills it.  Holds no Python
// objects, so the module has no traverse or clear.
struct glyphs_state {
    int num_mappings;
    int num_codecs;
    dbcs_map *mapping_list; // owned (PyMem)
    GlyphShift *codec_list; // owned (PyMem); the descriptors codec objects point into
};
using glyphmaps_module_state = glyphs_state;

// ---- lookups ------------------------------------------------------------------------------

// `c` below 0x10000 (plane-2 tables take c & 0xFFFF).  A pair-start cell counts as a hit.
static inline bool encode_lookup(const unim_index *table, Py_UCS4 c, DBCHAR *code) noexcept {
    const unim_index &row = table[(c >> 8) & 0xFF];
    unsigned lo = c & 0xFF;
    if (!row.map || lo < row.bottom || lo > row.top)
        return false;
    DBCHAR v = row.map[lo - row.bottom];
    if (v == ENCODE_NONE)
        return false;
    *code = v;
    return true;
}

template <typename Index, typename Cell>
static inline bool decode_lookup(const Index *table, unsigned char b1, unsigned char b2,
                                 Cell *out) noexcept {
    const Index &row = table[b1];
    if (!row.map || b2 < row.bottom || b2 > row.top)
        return false;
    auto v = row.map[b2 - row.bottom];
    if (v == DECODE_NONE)
        return false;
    *out = v;
    return true;
}

[[maybe_unused]] static DBCHAR find_pairencmap(ucs2_t body, ucs2_t modifier,
                                               const pair_encodemap *haystack,
                                               int haystacksize) noexcept {
    Py_UCS4 value = (Py_UCS4(body) << 16) | modifier;
    int min = 0, max = haystacksize, pos = haystacksize >> 1;
    while (min != max) {
        if (value < haystack[pos].uniseq) {
            if (max == pos)
                break;
            max = pos;
        } else if (value > haystack[pos].uniseq) {
            if (min == pos)
                break;
            min = pos;
        } else {
            break;
        }
        pos = (min + max) >> 1;
    }
    return haystacksize > 0 && value == haystack[pos].uniseq ? haystack[pos].code : PAIR_NONE;
}

// ---- coder helpers ------------------------------------------------------------------------

// Runs `loop` on the encoder's input as stored: loop(const Unit *) with Unit the storage width
// of `kind`, so one generic lambda serves the three widths.
template <typename Loop>
static inline Py_ssize_t glyph_each_kind(int kind, const void *data, Loop &&loop) noexcept {
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        return loop(static_cast<const Py_UCS1 *>(data));
    case PyUnicode_2BYTE_KIND:
        return loop(static_cast<const Py_UCS2 *>(data));
    default:
        return loop(static_cast<const Py_UCS4 *>(data));
    }
}

// Writes a code stored as its two bytes; the caller has checked the room.
static inline void glyph_put2(unsigned char **outbuf, unsigned hi, unsigned lo) noexcept {
    (*outbuf)[0] = static_cast<unsigned char>(hi);
    (*outbuf)[1] = static_cast<unsigned char>(lo);
    *outbuf += 2;
}

// ---- stateless coder loops ------------------------------------------------------------------

// The encode loop of a stateless codec: a code point below 0x80 is its own byte, every other one
// goes to `coder(c, &outbuf, &outleft)`, which writes its code and returns 0 or returns the
// result that ends the call without consuming c.  A coder that takes the characters after c
// as well advances *inpos past all but the last of them.
template <typename Unit, typename Coder>
static inline Py_ssize_t ascii_encode_loop(const Unit *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                           unsigned char **outbuf, Py_ssize_t outleft,
                                           Coder &&coder) noexcept {
    for (; *inpos < inlen; (*inpos)++) {
        Py_UCS4 c = data[*inpos];
        if (c >= 0x80) {
            if (Py_ssize_t r = coder(c, outbuf, &outleft))
                return r;
            continue;
        }
        if (outleft < 1)
            return CODEC_OUTPUT_FULL;
        *(*outbuf)++ = static_cast<unsigned char>(c);
        outleft--;
    }
    return 0;
}

template <auto Coder>
static Py_ssize_t stateless_encode(int kind, const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                   unsigned char **outbuf, Py_ssize_t outleft) noexcept {
    return glyph_each_kind(kind, data, [&](const auto *units) {
        return ascii_encode_loop(
            units, inpos, inlen, outbuf, outleft,
            [](Py_UCS4 c, unsigned char **out, Py_ssize_t *left) { return Coder(c, out, left); });
    });
}

// The decode loop of a stateless codec: a byte below 0x80 is its own character, at any other
// `step(in, inleft, &ch, &used)` returns 0 with the character and the bytes it takes, or the
// result that ends the call.  A step writes nothing itself and is made again on the same bytes
// when the buffer has to widen for its character.
template <typename StepFn>
static inline Py_ssize_t ascii_decode_loop(const unsigned char **inbuf, Py_ssize_t inleft,
                                           _PyUnicodeWriter *writer, StepFn &&step) noexcept {
    const unsigned char *in = *inbuf, *end = in + inleft;
    Py_ssize_t r = glyph_decode_run(
        writer, [&] { return end - in; },
        [&](auto &out, Py_UCS4 *wide) -> Py_ssize_t {
            while (in < end) {
                Py_UCS4 ch = in[0];
                if (ch < 0x80) {
                    out.put(ch);
                    in++;
                    continue;
                }
                Py_ssize_t used = 1;
                if (Py_ssize_t r = step(in, end - in, &ch, &used))
                    return r;
                if (!out.fits(ch)) {
                    *wide = ch;
                    return CODEC_WIDEN;
                }
                out.put(ch);
                in += used;
            }
            return 0;
        });
    *inbuf = in;
    return r;
}

template <auto Step>
static Py_ssize_t stateless_decode(const unsigned char **inbuf, Py_ssize_t inleft,
                                   _PyUnicodeWriter *writer) noexcept {
    return ascii_decode_loop(inbuf, inleft, writer,
                             [](const unsigned char *in, Py_ssize_t left, Py_UCS4 *ch,
                                Py_ssize_t *used) { return Step(in, left, ch, used); });
}

// The descriptor operations of a stateless codec over its coder and its decode step.
template <auto Coder>
static Py_ssize_t stateless_encode_op(GlyphShift_State *, const GlyphShift *, int kind,
                                      const void *data, Py_ssize_t *inpos, Py_ssize_t inlen,
                                      unsigned char **outbuf, Py_ssize_t outleft, int) noexcept {
    return stateless_encode<Coder>(kind, data, inpos, inlen, outbuf, outleft);
}

template <auto Step>
static Py_ssize_t stateless_decode_op(GlyphShift_State *, const GlyphShift *,
                                      const unsigned char **inbuf, Py_ssize_t inleft,
                                      _PyUnicodeWriter *writer) noexcept {
    return stateless_decode<Step>(inbuf, inleft, writer);
}

// A decode step over `Rule(b1, b2, &ch)`, for codes of two bytes: incomplete with fewer, and
// an unknown code reports its first byte.
template <auto Rule>
static Py_ssize_t two_byte_step(const unsigned char *in, Py_ssize_t inleft, Py_UCS4 *ch,
                                Py_ssize_t *used) noexcept {
    if (inleft < 2)
        return CODEC_INPUT_SHORT;
    if (!Rule(in[0], in[1], ch))
        return 1;
    *used = 2;
    return 0;
}

// The rule of a 94 x 94 set carried in EUC form: its 7-bit table at (b1 ^ 0x80, b2 ^ 0x80).
template <const dbcs_index *Table>
static inline bool euc_rule(unsigned char b1, unsigned char b2, Py_UCS4 *ch) noexcept {
    ucs2_t u;
    if (!decode_lookup(Table, b1 ^ 0x80, b2 ^ 0x80, &u))
        return false;
    *ch = u;
    return true;
}

// ---- the module ---------------------------------------------------------------------------

// A codec module's definition with the lists its exec step copies into the state.  The
// definition comes first, so the exec step finds the lists through PyModule_GetDef.
struct cjk_module_def {
    PyModuleDef def;
    const dbcs_map *mappings; // static, in publication order
    int num_mappings;
    const GlyphShift *codecs; // static, in getcodec's search order; modstate is filled in
    int num_codecs;
};

static glyphs_state *get_module_state(PyObject *module) noexcept {
    return ext::module_state<glyphs_state>(module);
}

static const cjk_module_def *cjk_def_of(PyObject *module) noexcept {
    return reinterpret_cast<const cjk_module_def *>(PyModule_GetDef(module));
}

static int add_mappings(glyphs_state *st, const cjk_module_def *def) noexcept {
    st->num_mappings = def->num_mappings;
    auto *list = static_cast<dbcs_map *>(
        PyMem_Calloc(def->num_mappings ? def->num_mappings : 1, sizeof(dbcs_map)));
    if (!list) {
        PyErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < def->num_mappings; i++)
        list[i] = def->mappings[i];
    st->mapping_list = list;
    return 0;
}

static int add_codecs(glyphs_state *st, const cjk_module_def *def) noexcept {
    st->num_codecs = def->num_codecs;
    auto *list = static_cast<GlyphShift *>(
        PyMem_Calloc(def->num_codecs ? def->num_codecs : 1, sizeof(GlyphShift)));
    if (!list) {
        PyErr_NoMemory();
        return -1;
    }
    for (int i = 0; i < def->num_codecs; i++) {
        list[i] = def->codecs[i];
        list[i].modstate = st;
    }
    st->codec_list = list;
    return 0;
}

static int register_maps(PyObject *module) noexcept {
    glyphs_state *st = get_module_state(module);
    const cjk_module_def *def = cjk_def_of(module);
    if (add_mappings(st, def) < 0 || add_codecs(st, def) < 0)
        return -1;
    for (int i = 0; i < st->num_mappings; i++) {
        dbcs_map *record = &st->mapping_list[i];
        char name[256];
        PyOS_snprintf(name, sizeof name, "__map_%s", record->charset);
        // The capsule points into the state: no destructor; PyModule_Add takes the reference.
        if (PyModule_Add(module, name, PyCapsule_New(record, MAP_CAPSULE, nullptr)) < 0)
            return -1;
    }
    return 0;
}

static int _cjk_exec(PyObject *module) noexcept { return register_maps(module); }

static void _cjk_free(void *module) noexcept {
    glyphs_state *st = get_module_state(static_cast<PyObject *>(module));
    if (!st)
        return;
    PyMem_Free(std::exchange(st->mapping_list, nullptr));
    PyMem_Free(std::exchange(st->codec_list, nullptr));
}

static void destroy_codec_capsule(PyObject *capsule) noexcept {
    auto *data = static_cast<codec_capsule *>(PyCapsule_GetPointer(capsule, CODEC_CAPSULE));
    if (!data)
        return;
    Py_XDECREF(data->cjk_module);
    PyMem_Free(data);
}

static codec_capsule *capsulate_codec(PyObject *module, const GlyphShift *codec) noexcept {
    auto *data = static_cast<codec_capsule *>(PyMem_Malloc(sizeof(codec_capsule)));
    if (!data) {
        PyErr_NoMemory();
        return nullptr;
    }
    data->codec = codec;
    data->cjk_module = Py_NewRef(module);
    return data;
}

// A new reference to _glyphshift.__create_codec, imported afresh on every call.
static PyObject *getglyphshift() noexcept {
    ext::Ref framework = ext::Ref::steal(PyImport_ImportModule("_glyphshift"));
    if (!framework)
        return nullptr;
    return PyObject_GetAttrString(framework.get(), "__create_codec");
}

static PyObject *_getcodec(PyObject *module, const GlyphShift *codec) noexcept {
    ext::Ref create = ext::Ref::steal(getglyphshift());
    if (!create)
        return nullptr;
    codec_capsule *data = capsulate_codec(module, codec);
    if (!data)
        return nullptr;
    ext::Ref capsule = ext::Ref::steal(PyCapsule_New(data, CODEC_CAPSULE, destroy_codec_capsule));
    if (!capsule) {
        Py_DECREF(data->cjk_module);
        PyMem_Free(data);
        return nullptr;
    }
    // The capsule lives only for the call; its destructor drops the module reference.
    return PyObject_CallOneArg(create.get(), capsule.get());
}

#include "signet/glyphmaps.h"

/*@signet
def getcodec(module, encoding: object, /):
    ...
@end*/
static PyObject *glyphmaps_getcodec_impl(PyObject *module, PyObject *encoding) noexcept {
    if (!PyUnicode_Check(encoding)) {
        PyErr_SetString(PyExc_TypeError, "encoding name must be a string.");
        return nullptr;
    }
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(encoding, &size);
    if (!name)
        return nullptr;
    glyphs_state *st = get_module_state(module);
    for (int i = 0; i < st->num_codecs; i++) {
        const GlyphShift *codec = &st->codec_list[i];
        // Length and bytes: a name with an embedded NUL matches nothing.
        if (std::strlen(codec->encoding) == size_t(size) &&
            std::memcmp(codec->encoding, name, size) == 0)
            return _getcodec(module, codec);
    }
    PyErr_SetString(PyExc_LookupError, "no such codec is supported.");
    return nullptr;
}

// Borrows two map pointers from the "__map_" capsule `symbol` of sibling module `modname`;
// either out-pointer may be null.  A requested map that the record lacks fails as a wrong
// capsule does: the attribute may have been replaced by another table's.  0, or -1 with an
// exception set.
[[maybe_unused]] static int importmap(const char *modname, const char *symbol, const void **encmap,
                                      const void **decmap) noexcept {
    ext::Ref mod = ext::Ref::steal(PyImport_ImportModule(modname));
    if (!mod)
        return -1;
    ext::Ref o = ext::Ref::steal(PyObject_GetAttrString(mod.get(), symbol));
    if (!o)
        return -1;
    if (!PyCapsule_IsValid(o.get(), MAP_CAPSULE)) {
        PyErr_SetString(PyExc_ValueError, "map data must be a Capsule.");
        return -1;
    }
    auto *map = static_cast<const dbcs_map *>(PyCapsule_GetPointer(o.get(), MAP_CAPSULE));
    if ((encmap && !map->encmap) || (decmap && !map->decmap)) {
        PyErr_SetString(PyExc_ValueError, "map data must be a Capsule.");
        return -1;
    }
    if (encmap)
        *encmap = map->encmap;
    if (decmap)
        *decmap = map->decmap;
    return 0;
}

static PyMethodDef _cjk_methods[] = {
    glyphmaps_getcodec_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot _cjk_slots[] = {
    {Py_mod_exec, (void *)_cjk_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// The definition of codec module `name` over its two static lists; `state_size` is the size of
// the module's own state record, which starts with glyphs_state.
constexpr cjk_module_def glyphmaps_module_over(const char *name, Py_ssize_t state_size,
                                               const dbcs_map *mappings, int num_mappings,
                                               const GlyphShift *codecs, int num_codecs) noexcept {
    return {.def = {.m_base = PyModuleDef_HEAD_INIT,
                    .m_name = name,
                    .m_doc = nullptr,
                    .m_size = state_size,
                    .m_methods = _cjk_methods,
                    .m_slots = _cjk_slots,
                    .m_traverse = nullptr,
                    .m_clear = nullptr,
                    .m_free = _cjk_free},
            .mappings = mappings,
            .num_mappings = num_mappings,
            .codecs = codecs,
            .num_codecs = num_codecs};
}

template <size_t M, size_t C>
constexpr cjk_module_def glyphmaps_module(const char *name, Py_ssize_t state_size,
                                          const dbcs_map (&mappings)[M],
                                          const GlyphShift (&codecs)[C]) noexcept {
    return glyphmaps_module_over(name, state_size, mappings, int(M), codecs, int(C));
}

// The same for a module that publishes no tables.
template <size_t C>
constexpr cjk_module_def glyphmaps_module(const char *name, Py_ssize_t state_size, std::nullptr_t,
                                          const GlyphShift (&codecs)[C]) noexcept {
    return glyphmaps_module_over(name, state_size, nullptr, 0, codecs, int(C));
}
