// _lzma, private: the module state, the two object records and what their sources share
// (the error translator, the allocator handed to liblzma, filter chains).
#pragma once

#include "ext/codec.h"
#include "ext/ext.h"
#include "ext/outbuf.h"

#include <lzma.h>

#include <tuple>

// Container formats of the compressor and decompressor types (the FORMAT_* constants).
enum class Format : int { Auto = 0, Xz = 1, Alone = 2, Raw = 3 };

struct lzma_state {
    PyTypeObject *compressor_type;   // owned; _lzma.LZMACompressor
    PyTypeObject *decompressor_type; // owned; _lzma.LZMADecompressor
    PyObject *error;                 // owned; _lzma.LZMAError

    auto refs() { return std::tie(compressor_type, decompressor_type, error); }
};

struct CompressorObject {
    PyObject_HEAD
    lzma_stream lzs;         // owned; zero-filled until an encoder is set up, ended by dealloc
    PyThread_type_lock lock; // owned; held for the whole of compress() and flush()
    char flushed;            // flush() was called: no further input, for good
    char failed;             // output was lost after liblzma ran: refuse every later call
};

struct DecompressorObject {
    PyObject_HEAD
    lzma_stream lzs;         // owned; the decoder, ended by dealloc
    PyThread_type_lock lock; // owned; held for the whole of decompress()
    int check;               // the input's integrity check, CHECK_UNKNOWN until liblzma tells
    ext::Decoding decoding;  // held input, eof, needs_input, unused_data (owned)
};

extern PyModuleDef lzma_module;
extern PyType_Spec compressor_spec;
extern PyType_Spec decompressor_spec;

// liblzma allocates through this during lzma_code, without the GIL: the raw allocator.
extern const lzma_allocator lzma_raw_allocator;

// Whether a liblzma result is a failure (anything but OK, STREAM_END, NO_CHECK, GET_CHECK).
bool lzma_failed(lzma_ret rc) noexcept;
// The module's one translator: raises the exception for a failed liblzma result and returns
// nullptr; an exception already set stays.
PyObject *lzma_raise(lzma_state *st, lzma_ret rc) noexcept;
// 0 for a liblzma result that is no failure, else -1 with its exception raised.
int lzma_status(lzma_state *st, lzma_ret rc) noexcept;

// A filter array built from Python mappings, owning each entry's options record (PyMem) until
// it goes out of scope; the entry after the last filter has the unknown id.
struct FilterChain {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];

    FilterChain() noexcept { filters[0] = {LZMA_VLI_UNKNOWN, nullptr}; }
    ~FilterChain() {
        for (lzma_filter *f = filters; f->id != LZMA_VLI_UNKNOWN; ++f)
            PyMem_Free(f->options);
    }
    FilterChain(const FilterChain &) = delete;
    FilterChain &operator=(const FilterChain &) = delete;
};

// Fills `chain` from a sequence of at most four filter mappings.  0, or -1 with an exception.
int lzma_parse_filter_chain(lzma_state *st, FilterChain &chain, PyObject *specs) noexcept;
// Converts one filter mapping into `out` (its options record is the caller's to PyMem_Free).
// 0, or -1 with an exception and `out` untouched.
int lzma_parse_filter(lzma_state *st, PyObject *spec, lzma_filter *out) noexcept;
// A uint32_t option value: any int up to 0xFFFFFFFF.  0, or -1 with an exception.
int lzma_to_uint32(PyObject *value, uint32_t *out, const char *type_name) noexcept;
