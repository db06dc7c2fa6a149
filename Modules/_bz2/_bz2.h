// _bz2, private: the module state, the two object records and the libbz2 error translator.
#pragma once

#include "ext/codec.h"
#include "ext/ext.h"
#include "ext/outbuf.h"

#include <bzlib.h>

#include <climits>
#include <tuple>

struct bz2_state {
    PyTypeObject *compressor_type;   // owned; _bz2.BZ2Compressor
    PyTypeObject *decompressor_type; // owned; _bz2.BZ2Decompressor

    auto refs() { return std::tie(compressor_type, decompressor_type); }
};

struct CompressorObject {
    PyObject_HEAD
    bz_stream bzs;           // owned; set up by the constructor, ended by dealloc
    PyThread_type_lock lock; // owned; held for the whole of compress() and flush()
    char flushed;            // flush() was called: no further input, for good
    char failed;             // output was lost after libbz2 ran: refuse every later call
};

struct DecompressorObject {
    PyObject_HEAD
    bz_stream bzs;           // owned; libbz2's default allocator, ended by dealloc
    PyThread_type_lock lock; // owned; held for the whole of decompress()
    ext::Decoding decoding;  // held input, eof, needs_input, unused_data (owned); `failed`
                             // also once libbz2 refused the input
};

extern PyModuleDef bz2_module;
extern PyType_Spec compressor_spec;
extern PyType_Spec decompressor_spec;

// Whether a libbz2 result is a failure (anything but OK, RUN_OK, FLUSH_OK, FINISH_OK and
// STREAM_END).
bool bz2_failed(int code) noexcept;
// The module's one translator: raises the exception for a failed libbz2 result and returns
// nullptr; an exception already set stays.
PyObject *bz2_raise(int code) noexcept;

// The most libbz2 takes or gives in one call: its counts are unsigned int.
inline unsigned int bz2_chunk(size_t n) noexcept {
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n);
}
