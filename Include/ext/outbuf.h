// The compression modules' output buffer: the interpreter's blocks output buffer (bytes blocks
// of growing size, joined once) behind a scope that drops the blocks unless they were joined.
// Needs the interpreter's internal headers (INTERNAL in ext_module()).
#pragma once

#include "ext/ext.h"

#include "pycore_blocks_output_buffer.h"

namespace ext {

class OutputBuffer {
  public:
    OutputBuffer() noexcept = default;
    ~OutputBuffer() { _BlocksOutputBuffer_OnError(&buf_); }
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    // Makes the first block (min(32 KiB, max_length), 32 KiB without a limit; a negative
    // max_length is none) and points a stream's output fields at it.  0, or -1 with
    // MemoryError set.
    template <typename Ptr, typename Avail>
    int start(Py_ssize_t max_length, Ptr &next_out, Avail &avail_out) noexcept {
        void *p = nullptr;
        Py_ssize_t n = _BlocksOutputBuffer_InitAndGrow(&buf_, max_length, &p);
        if (n < 0)
            return -1;
        next_out = static_cast<Ptr>(p);
        avail_out = static_cast<Avail>(n);
        return 0;
    }

    // Adds the next block once the last one is full (never past the limit: check reached()
    // first) and points the stream at it.  0, or -1 with MemoryError "Unable to allocate
    // output buffer." set.  Blocks are at most 256 MiB, so any unsigned int count holds one.
    template <typename Ptr, typename Avail> int grow(Ptr &next_out, Avail &avail_out) noexcept {
        void *p = nullptr;
        Py_ssize_t n = _BlocksOutputBuffer_Grow(&buf_, &p, static_cast<Py_ssize_t>(avail_out));
        if (n < 0)
            return -1;
        next_out = static_cast<Ptr>(p);
        avail_out = static_cast<Avail>(n);
        return 0;
    }

    // Bytes written so far, given what is left of the last block.
    Py_ssize_t produced(size_t avail_out) const noexcept {
        return buf_.allocated - static_cast<Py_ssize_t>(avail_out);
    }
    // Whether the output has reached the limit that start() was given.
    bool reached(size_t avail_out) const noexcept { return produced(avail_out) == buf_.max_length; }

    // Joins the blocks into one bytes object (a single full block is handed back as it is).
    // A new reference, or nullptr with MemoryError set.
    PyObject *finish(size_t avail_out) noexcept {
        return _BlocksOutputBuffer_Finish(&buf_, static_cast<Py_ssize_t>(avail_out));
    }

  private:
    _BlocksOutputBuffer buf_ = {.list = nullptr, .allocated = 0, .max_length = -1};
};

} // namespace ext
