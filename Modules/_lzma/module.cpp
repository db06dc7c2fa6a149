// _lzma: the module state and exec steps, the liblzma error translator and allocator, filter
// mappings turned into liblzma filters and back, and the module-level functions.
#include "_lzma.h"

#include <climits>
#include <cstdlib>

/*@signet
module _lzma
prefix lzma_
@end*/

// ---- liblzma results and memory -----------------------------------------------------------

struct LzmaErrorRow {
    lzma_ret code;
    const char *message; // null: MemoryError without a message
};

// Maps each known failure code to the text of the exception that lzma_raise sets. The four results
// that lzma_failed accepts have no row, and a failure without a row still raises, with its number
// in the message.
static constexpr LzmaErrorRow lzma_errors[] = {
    {LZMA_UNSUPPORTED_CHECK, "Unsupported integrity check"},
    {LZMA_MEM_ERROR, nullptr},
    {LZMA_MEMLIMIT_ERROR, "Memory usage limit exceeded"},
    {LZMA_FORMAT_ERROR, "Input format not supported by decoder"},
    {LZMA_OPTIONS_ERROR, "Invalid or unsupported options"},
    {LZMA_DATA_ERROR, "Corrupt input data"},
    {LZMA_BUF_ERROR, "Insufficient buffer space"},
    {LZMA_PROG_ERROR, "Internal error"},
};

// LZMA_BUF_ERROR counts as a failure here, although liblzma also returns it when a call merely had
// nothing to do. The coding loops therefore turn the harmless cases into LZMA_OK before they ask.
bool lzma_failed(lzma_ret rc) noexcept {
    return rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_NO_CHECK && rc != LZMA_GET_CHECK;
}

PyObject *lzma_raise(lzma_state *st, lzma_ret rc) noexcept {
    // Keeps the first cause: a pending exception is not replaced by the more general liblzma
    // message.
    if (PyErr_Occurred())
        return nullptr;
    for (const LzmaErrorRow &row : lzma_errors) {
        if (row.code != rc)
            continue;
        // The allocator hook runs without the GIL and sets no exception when it fails, so the
        // MemoryError for it is created here.
        if (!row.message)
            return PyErr_NoMemory();
        PyErr_SetString(st->error, row.message);
        return nullptr;
    }
    PyErr_Format(st->error, "Unrecognized error from liblzma: %d", static_cast<int>(rc));
    return nullptr;
}

// The int form of lzma_raise, for callers that return 0 or -1: LZMA_OK gives 0, while
// LZMA_OPTIONS_ERROR sets LZMAError and gives -1.
int lzma_status(lzma_state *st, lzma_ret rc) noexcept {
    if (!lzma_failed(rc))
        return 0;
    lzma_raise(st, rc);
    return -1;
}

// Run by liblzma inside lzma_code, without the GIL.
static void *lzma_hook_alloc(void *, size_t items, size_t size) noexcept {
    // Tests the product by division, so the test itself cannot overflow; the size != 0 part keeps
    // it from dividing by zero. With a 64-bit Py_ssize_t and size 16 the quotient is 2^59 - 1, so
    // 2^59 items, which would need 2^63 bytes, are refused.
    if (size != 0 && items > static_cast<size_t>(PY_SSIZE_T_MAX) / size)
        return nullptr; // comes back from liblzma as its memory error
    // The raw allocator is the PyMem family that may be called without the GIL; PyMem_Malloc here
    // would break that rule.
    return PyMem_RawMalloc(items * size);
}

// Must stay paired with PyMem_RawMalloc above. A null pointer is accepted and does nothing.
static void lzma_hook_free(void *, void *ptr) noexcept { PyMem_RawFree(ptr); }

// The last member is the opaque pointer that liblzma passes to both hooks as their first argument;
// neither uses it. Streams keep a pointer to this object until lzma_end, so it needs static
// lifetime.
const lzma_allocator lzma_raw_allocator = {lzma_hook_alloc, lzma_hook_free, nullptr};

// ---- filter mappings -> liblzma filters ---------------------------------------------------

int lzma_to_uint32(PyObject *value, uint32_t *out, const char *type_name) noexcept {
    // Returns the all-ones value on error, with TypeError for a non-int and OverflowError for a
    // negative or too large int. 2^64 - 1 is also a legal result, so only PyErr_Occurred tells the
    // two apart.
    unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return -1;
    // 4294967295 passes and 4294967296 is refused. A genuine 2^64 - 1 gets past the error test
    // above and is stopped here.
    if (v > UINT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "Value too large for %s type", type_name);
        return -1;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

// How read_options treats a key. Ignored means the key is allowed but its value is not stored
// through the table; the other three are all stored as 32-bit values and differ only in the type
// name shown when a value is too large.
enum class OptionKind { Ignored, Uint32, Mode, MatchFinder };

// One key a filter mapping may hold, and where its value goes in the options record.
struct FilterOption {
    const char *name;
    OptionKind kind;
    size_t offset;
};

// read_options copies a uint32_t over the mode and mf enum fields too. If their sizes differed,
// the copy would fill them only partly or spill into the next field.
static_assert(sizeof(lzma_mode) == sizeof(uint32_t) &&
              sizeof(lzma_match_finder) == sizeof(uint32_t));

// Serves both LZMA1 and LZMA2. The "id" and "preset" values are read before the table is used, but
// they need rows because read_options rejects a key it cannot find.
static constexpr FilterOption lzma_filter_options[] = {
    {"id", OptionKind::Ignored, 0},
    {"preset", OptionKind::Ignored, 0},
    {"dict_size", OptionKind::Uint32, offsetof(lzma_options_lzma, dict_size)},
    {"lc", OptionKind::Uint32, offsetof(lzma_options_lzma, lc)},
    {"lp", OptionKind::Uint32, offsetof(lzma_options_lzma, lp)},
    {"pb", OptionKind::Uint32, offsetof(lzma_options_lzma, pb)},
    {"mode", OptionKind::Mode, offsetof(lzma_options_lzma, mode)},
    {"nice_len", OptionKind::Uint32, offsetof(lzma_options_lzma, nice_len)},
    {"mf", OptionKind::MatchFinder, offsetof(lzma_options_lzma, mf)},
    {"depth", OptionKind::Uint32, offsetof(lzma_options_lzma, depth)},
};
static constexpr FilterOption delta_filter_options[] = {
    {"id", OptionKind::Ignored, 0},
    {"dist", OptionKind::Uint32, offsetof(lzma_options_delta, dist)},
};
static constexpr FilterOption bcj_filter_options[] = {
    {"id", OptionKind::Ignored, 0},
    {"start_offset", OptionKind::Uint32, offsetof(lzma_options_bcj, start_offset)},
};

// Stores every entry of the mapping `spec` into `record` through `table`; -1 on any unknown
// key or unfit value (the caller raises its own ValueError in place of what was set).
template <size_t N>
static int read_options(PyObject *spec, const FilterOption (&table)[N], void *record) noexcept {
    // For a mapping that is not a dict this calls its items() method, so the entries can be
    // objects of any shape and are checked before the unchecked tuple macros touch them.
    ext::Ref items = ext::Ref::steal(PyMapping_Items(spec)); // a new list of our own
    if (!items)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            return -1;
        PyObject *key = PyTuple_GET_ITEM(item, 0);
        // PyUnicode_EqualToUTF8 below requires a str, so other key types are turned away first.
        if (!PyUnicode_Check(key))
            return -1;
        const FilterOption *row = nullptr;
        // The scan runs on after a match; names are unique within each table, so at most one row
        // is ever found.
        for (const FilterOption &r : table)
            if (PyUnicode_EqualToUTF8(key, r.name))
                row = &r;
        if (!row)
            return -1;
        if (row->kind == OptionKind::Ignored)
            continue;
        const char *type_name = row->kind == OptionKind::Mode          ? "lzma_mode"
                                : row->kind == OptionKind::MatchFinder ? "lzma_match_finder"
                                                                       : "uint32_t";
        uint32_t value;
        // Only the 32-bit range is checked. Whether a value such as lc or mode makes sense is left
        // to liblzma when the filter is used.
        if (lzma_to_uint32(PyTuple_GET_ITEM(item, 1), &value, type_name) < 0)
            return -1;
        // Writes at the field's byte offset. Fields whose keys are absent keep whatever defaults
        // the caller put into the record.
        std::memcpy(static_cast<char *>(record) + row->offset, &value, sizeof value);
    }
    return 0;
}

// A PyMem copy of a parsed options record, or nullptr with MemoryError.
template <typename T> static void *options_copy(const T &options) noexcept {
    // Must come from PyMem because FilterChain's destructor releases it with PyMem_Free. The
    // parsers work on a stack record and copy it last, so their earlier failures have nothing to
    // free.
    void *p = PyMem_Calloc(1, sizeof(T));
    if (!p)
        return PyErr_NoMemory();
    std::memcpy(p, &options, sizeof(T));
    return p;
}

static void *parse_lzma_options(lzma_state *st, PyObject *spec) noexcept {
    uint32_t preset = LZMA_PRESET_DEFAULT;
    PyObject *value = nullptr;
    // Gives 1 with a new reference, 0 when the key is missing, or -1 with an exception. A missing
    // key is no error and leaves the default preset.
    int found = PyMapping_GetOptionalItemString(spec, "preset", &value);
    if (found < 0)
        return nullptr;
    if (found) {
        int rc = lzma_to_uint32(value, &preset, "uint32_t");
        // Released before rc is tested, so both outcomes drop the reference.
        Py_DECREF(value);
        if (rc < 0)
            return nullptr;
    }
    lzma_options_lzma options = {};
    // Returns true on failure. It fills the whole record and so must run before read_options,
    // which lets single keys override the preset: with preset 6 and dict_size 65536, the preset's
    // 8 MiB dictionary is replaced by 64 KiB.
    if (lzma_lzma_preset(&options, preset)) {
        PyErr_Format(st->error, "Invalid compression preset: %u", preset);
        return nullptr;
    }
    if (read_options(spec, lzma_filter_options, &options) < 0) {
        // Replaces whatever read_options left set, so an lc of 2^32 is reported as this ValueError
        // and not as OverflowError.
        PyErr_SetString(PyExc_ValueError, "Invalid filter specifier for LZMA filter");
        return nullptr;
    }
    return options_copy(options);
}

static void *parse_delta_options(PyObject *spec) noexcept {
    lzma_options_delta options = {};
    options.type = LZMA_DELTA_TYPE_BYTE;
    // A mapping with only an "id" thus gets distance 1, the difference from the byte just before.
    options.dist = 1;
    if (read_options(spec, delta_filter_options, &options) < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid filter specifier for delta filter");
        return nullptr;
    }
    return options_copy(options);
}

static void *parse_bcj_options(PyObject *spec) noexcept {
    // Zero-filling gives start_offset 0 when the key is absent.
    lzma_options_bcj options = {};
    if (read_options(spec, bcj_filter_options, &options) < 0) {
        PyErr_SetString(PyExc_ValueError, "Invalid filter specifier for BCJ filter");
        return nullptr;
    }
    return options_copy(options);
}

// These filters share the lzma_options_bcj record. Parsing and building both ask this function, so
// an id added here is accepted in both directions, while a BCJ id not listed ends in "Invalid
// filter ID".
static bool is_bcj_filter(lzma_vli id) noexcept {
    return id == LZMA_FILTER_X86 || id == LZMA_FILTER_POWERPC || id == LZMA_FILTER_IA64 ||
           id == LZMA_FILTER_ARM || id == LZMA_FILTER_ARMTHUMB || id == LZMA_FILTER_SPARC;
}

int lzma_parse_filter(lzma_state *st, PyObject *spec, lzma_filter *out) noexcept {
    // Lists and tuples pass the mapping check but have no keys.
    if (!PyMapping_Check(spec) || PyList_Check(spec) || PyTuple_Check(spec)) {
        PyErr_SetString(PyExc_TypeError, "Filter specifier must be a dict or dict-like object");
        return -1;
    }
    PyObject *value = nullptr;
    int found = PyMapping_GetOptionalItemString(spec, "id", &value);
    // A lookup that raised is passed on as it is; only a key that is really absent gets the
    // message below.
    if (found < 0)
        return -1;
    if (!found) {
        PyErr_SetString(PyExc_ValueError, "Filter specifier must have an \"id\" entry");
        return -1;
    }
    unsigned long long id = PyLong_AsUnsignedLongLong(value);
    Py_DECREF(value);
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return -1;
    void *options;
    if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2)
        options = parse_lzma_options(st, spec);
    else if (id == LZMA_FILTER_DELTA)
        options = parse_delta_options(spec);
    else if (is_bcj_filter(id))
        options = parse_bcj_options(spec);
    else {
        PyErr_Format(PyExc_ValueError, "Invalid filter ID: %llu", id);
        return -1;
    }
    // The parser that returned null has already set its exception.
    if (!options)
        return -1;
    *out = {id, options};
    return 0;
}

int lzma_parse_filter_chain(lzma_state *st, FilterChain &chain, PyObject *specs) noexcept {
    Py_ssize_t n = PySequence_Size(specs);
    if (n < 0)
        return -1;
    // The array has one entry more than this limit, so with n at the maximum the terminator
    // written at index n still fits. An empty sequence passes too and leaves the chain with only
    // its terminator.
    if (n > LZMA_FILTERS_MAX) {
        PyErr_Format(PyExc_ValueError, "Too many filters - liblzma supports a maximum of %d",
                     LZMA_FILTERS_MAX);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The length was read once, before the loop. Should the sequence shrink meanwhile, this
        // lookup fails with an exception and the chain built so far is released.
        ext::Ref spec = ext::Ref::steal(PySequence_GetItem(specs, i));
        if (!spec || lzma_parse_filter(st, spec.get(), &chain.filters[i]) < 0)
            return -1; // entry i still ends the chain: the destructor frees 0..i-1
        // Entry i has just overwritten the old terminator, so the next one must be written before
        // anything can fail; otherwise the destructor would walk into uninitialised entries.
        chain.filters[i + 1] = {LZMA_VLI_UNKNOWN, nullptr};
    }
    return 0;
}

// ---- liblzma filters -> filter mappings ---------------------------------------------------

static int spec_add(PyObject *dict, const char *key, uint64_t value) noexcept {
    ext::Ref name = ext::Ref::steal(PyUnicode_InternFromString(key));
    ext::Ref number = ext::Ref::steal(PyLong_FromUnsignedLongLong(value));
    if (!name || !number)
        return -1;
    // The dict takes its own references; the two Ref holders drop theirs on return.
    return PyDict_SetItem(dict, name.get(), number.get());
}

// Reports only what the encoded properties can carry, so mode, nice_len, mf and depth do not
// survive a round trip through encoding and decoding. The filter and its options stay the
// caller's.
static PyObject *build_filter_spec(const lzma_filter *f) noexcept {
    ext::Ref spec = ext::Ref::steal(PyDict_New());
    if (!spec || spec_add(spec.get(), "id", f->id) < 0)
        return nullptr;
    PyObject *d = spec.get();
    if (f->id == LZMA_FILTER_LZMA1) {
        auto *o = static_cast<const lzma_options_lzma *>(f->options);
        if (spec_add(d, "lc", o->lc) < 0 || spec_add(d, "lp", o->lp) < 0 ||
            spec_add(d, "pb", o->pb) < 0 || spec_add(d, "dict_size", o->dict_size) < 0)
            return nullptr;
    } else if (f->id == LZMA_FILTER_LZMA2) {
        // LZMA2 properties hold nothing but the dictionary size; lc, lp and pb are stored in the
        // compressed data itself.
        auto *o = static_cast<const lzma_options_lzma *>(f->options);
        if (spec_add(d, "dict_size", o->dict_size) < 0)
            return nullptr;
    } else if (f->id == LZMA_FILTER_DELTA) {
        auto *o = static_cast<const lzma_options_delta *>(f->options);
        if (spec_add(d, "dist", o->dist) < 0)
            return nullptr;
    } else if (is_bcj_filter(f->id)) {
        auto *o = static_cast<const lzma_options_bcj *>(f->options);
        if (o && spec_add(d, "start_offset", o->start_offset) < 0) // empty properties: none
            return nullptr;
    } else {
        // The cast matches %llu, since lzma_vli is a uint64_t and may be a different type from
        // unsigned long long.
        PyErr_Format(PyExc_ValueError, "Invalid filter ID: %llu",
                     static_cast<unsigned long long>(f->id));
        return nullptr;
    }
    return spec.release();
}

// ---- module functions ---------------------------------------------------------------------

static int lzma_vli_converter(PyObject *obj, void *out) noexcept {
    // Follows the argument converter convention, 1 for success and 0 with an exception, unlike the
    // 0 and -1 used elsewhere. No check against known ids is made here; an unknown one is refused
    // later, during decoding or when the dict is built.
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return 0;
    *static_cast<lzma_vli *>(out) = v;
    return 1;
}

#include "signet/module.h"

/*@signet
def is_check_supported(module, check_id: int, /) -> bool:
    """Test whether the given integrity check is supported.

    Always returns True for CHECK_NONE and CHECK_CRC32."""
@end*/
static int lzma_is_check_supported_impl(PyObject *, int check_id) noexcept {
    // Ids past CHECK_ID_MAX are no lzma_check value; liblzma would say no to them as well.
    if (check_id < 0 || check_id > LZMA_CHECK_ID_MAX)
        return 0;
    return lzma_check_is_supported(static_cast<lzma_check>(check_id)) ? 1 : 0;
}

/*@signet
def _encode_filter_properties(module, filter: object, /):
    """Return a bytes object encoding the options (properties) of the filter specified by *filter* (a dict).

    The result does not include the filter ID itself, only the options."""
@end*/
static PyObject *lzma__encode_filter_properties_impl(PyObject *module, PyObject *filter) noexcept {
    auto *st = ext::module_state<lzma_state>(module);
    FilterChain chain;
    // On failure entry 0 is untouched and still the terminator, so the chain's destructor frees
    // nothing.
    if (lzma_parse_filter(st, filter, &chain.filters[0]) < 0)
        return nullptr;
    // Closes the one-filter chain so that the destructor frees entry 0 and stops there, on every
    // return below.
    chain.filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    uint32_t size = 0;
    // The size is asked for first so that the bytes object can be made exactly that long. It is 5
    // for LZMA1, and 0 for a BCJ filter whose start_offset is 0, which gives b''.
    lzma_ret rc = lzma_properties_size(&size, &chain.filters[0]);
    if (lzma_failed(rc))
        return lzma_raise(st, rc);
    ext::Ref out = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!out)
        return nullptr;
    // Writing into the bytes object is allowed only because it is new and nothing else has seen it
    // yet.
    rc = lzma_properties_encode(&chain.filters[0],
                                reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get())));
    if (lzma_failed(rc))
        return lzma_raise(st, rc);
    return out.release();
}

/*@signet
def _decode_filter_properties(module, filter_id: object(converter="lzma_vli_converter", type="lzma_vli"), encoded_props: Py_buffer, /):
    """Return a dict describing a filter with ID *filter_id*, and options (properties) decoded from the bytes object *encoded_props*."""
@end*/
static PyObject *lzma__decode_filter_properties_impl(PyObject *module, lzma_vli filter_id,
                                                     Py_buffer *encoded_props) noexcept {
    auto *st = ext::module_state<lzma_state>(module);
    // Not a FilterChain: liblzma allocates these options with its default allocator, and the
    // chain's destructor would hand them to PyMem_Free.
    lzma_filter filter = {filter_id, nullptr};
    lzma_ret rc =
        lzma_properties_decode(&filter, nullptr, static_cast<const uint8_t *>(encoded_props->buf),
                               static_cast<size_t>(encoded_props->len));
    // liblzma leaves the options pointer null when decoding fails, so this return leaks nothing.
    if (lzma_failed(rc))
        return lzma_raise(st, rc);
    // The dict holds its own int objects, not pointers into the options, so the record can be
    // freed at once, whether or not building succeeded.
    PyObject *spec = build_filter_spec(&filter);
    std::free(filter.options); // liblzma's default allocator made it
    return spec;
}

static PyMethodDef lzma_methods[] = {
    lzma_is_check_supported_METHODDEF,
    lzma__encode_filter_properties_METHODDEF,
    lzma__decode_filter_properties_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- module -------------------------------------------------------------------------------

static const ext::IntConstant lzma_constants[] = {
    {"FORMAT_AUTO", static_cast<int>(Format::Auto)},
    {"FORMAT_XZ", static_cast<int>(Format::Xz)},
    {"FORMAT_ALONE", static_cast<int>(Format::Alone)},
    {"FORMAT_RAW", static_cast<int>(Format::Raw)},
    {"CHECK_NONE", LZMA_CHECK_NONE},
    {"CHECK_CRC32", LZMA_CHECK_CRC32},
    {"CHECK_CRC64", LZMA_CHECK_CRC64},
    {"CHECK_SHA256", LZMA_CHECK_SHA256},
    {"CHECK_ID_MAX", LZMA_CHECK_ID_MAX},
    {"CHECK_UNKNOWN", LZMA_CHECK_ID_MAX + 1},
    {"FILTER_LZMA1", static_cast<long long>(LZMA_FILTER_LZMA1)},
    {"FILTER_LZMA2", static_cast<long long>(LZMA_FILTER_LZMA2)},
    {"FILTER_DELTA", static_cast<long long>(LZMA_FILTER_DELTA)},
    {"FILTER_X86", static_cast<long long>(LZMA_FILTER_X86)},
    {"FILTER_IA64", static_cast<long long>(LZMA_FILTER_IA64)},
    {"FILTER_ARM", static_cast<long long>(LZMA_FILTER_ARM)},
    {"FILTER_ARMTHUMB", static_cast<long long>(LZMA_FILTER_ARMTHUMB)},
    {"FILTER_SPARC", static_cast<long long>(LZMA_FILTER_SPARC)},
    {"FILTER_POWERPC", static_cast<long long>(LZMA_FILTER_POWERPC)},
    {"MF_HC3", LZMA_MF_HC3},
    {"MF_HC4", LZMA_MF_HC4},
    {"MF_BT2", LZMA_MF_BT2},
    {"MF_BT3", LZMA_MF_BT3},
    {"MF_BT4", LZMA_MF_BT4},
    {"MODE_FAST", LZMA_MODE_FAST},
    {"MODE_NORMAL", LZMA_MODE_NORMAL},
    {"PRESET_DEFAULT", LZMA_PRESET_DEFAULT},
    {"PRESET_EXTREME", LZMA_PRESET_EXTREME},
};

static int lzma_exec_constants(PyObject *m) noexcept {
    return ext::add_int_constants(m, lzma_constants);
}

static int lzma_exec_error(PyObject *m) noexcept {
    auto *st = ext::module_state<lzma_state>(m);
    // The state keeps this reference because lzma_raise and the preset checks raise through
    // st->error.
    st->error = ext::add_exception(m, "_lzma.LZMAError", nullptr, "Call to liblzma failed.");
    return st->error ? 0 : -1;
}

// If the second type fails, the first is already stored in the state, which owns it.
static int lzma_exec_types(PyObject *m) noexcept {
    auto *st = ext::module_state<lzma_state>(m);
    if (!(st->compressor_type = ext::add_type(m, &compressor_spec)))
        return -1;
    if (!(st->decompressor_type = ext::add_type(m, &decompressor_spec)))
        return -1;
    return 0;
}

// The exec steps run in this order, and a failing one ends the import. State lives in each module
// instance, which is what lets interpreters with their own GIL load the module; on free-threaded
// builds the objects rely on their own locks.
static PyModuleDef_Slot lzma_slots[] = {
    {Py_mod_exec, (void *)lzma_exec_constants},
    {Py_mod_exec, (void *)lzma_exec_error},
    {Py_mod_exec, (void *)lzma_exec_types},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Its address also serves as the key by which the two constructors look up the module state from a
// type.
PyModuleDef lzma_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_lzma",
    .m_doc = nullptr,
    .m_size = sizeof(lzma_state),
    .m_methods = lzma_methods,
    .m_slots = lzma_slots,
    .m_traverse = ext::module_traverse<lzma_state>,
    .m_clear = ext::module_clear<lzma_state>,
    .m_free = ext::module_free<lzma_state>,
};

// Multi-phase initialisation: only the definition is returned here, and the import system then
// creates the module and runs the exec slots.
PyMODINIT_FUNC PyInit__lzma() { return PyModuleDef_Init(&lzma_module); }
