// The compression modules' output buffer: one bytes object grown in place (its allocation is
// resized, which for large sizes remaps pages rather than copying them) and cut to the length
// written, behind a scope that drops it unless it was handed out.  The library sees the free
// room as windows of at most 256 MiB, so any unsigned int count holds one.
#pragma once

#include "ext/ext.h"

#include <algorithm>

namespace ext {

class OutputBuffer {
  public:
    OutputBuffer() noexcept = default;
    ~OutputBuffer() { Py_XDECREF(bytes_); }
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    // Makes the buffer (min(32 KiB, max_length), 32 KiB without a limit; a negative
    // max_length is none) and points a stream's output fields at it.  0, or -1 with
    // MemoryError set.
    template <typename Ptr, typename Avail>
    int start(Py_ssize_t max_length, Ptr &next_out, Avail &avail_out) noexcept {
        max_length_ = max_length < 0 ? -1 : max_length;
        Py_ssize_t size = max_length_ < 0 ? kFirst : std::min(kFirst, max_length_);
        bytes_ = PyBytes_FromStringAndSize(nullptr, size);
        if (!bytes_)
            return allocation_failed();
        window_start_ = 0;
        window_len_ = std::min(size, kWindow);
        point(next_out, avail_out);
        return 0;
    }

    // Opens the next window once the last one is full (never past the limit: check reached()
    // first), growing the buffer when it is used up, and points the stream at it.  0, or -1
    // with MemoryError "Unable to allocate output buffer." set.
    template <typename Ptr, typename Avail> int grow(Ptr &next_out, Avail &avail_out) noexcept {
        Py_ssize_t used = produced(static_cast<size_t>(avail_out));
        Py_ssize_t capacity = PyBytes_GET_SIZE(bytes_);
        if (used == capacity) {
            Py_ssize_t more = std::min(capacity, kWindow);
            if (max_length_ >= 0)
                more = std::min(more, max_length_ - capacity);
            if (more <= 0 || capacity > PY_SSIZE_T_MAX - more ||
                _PyBytes_Resize(&bytes_, capacity + more) < 0)
                return allocation_failed();
            capacity += more;
        }
        window_start_ = used;
        window_len_ = std::min(capacity - used, kWindow);
        point(next_out, avail_out);
        return 0;
    }

    // Bytes written so far, given what is left of the current window.
    Py_ssize_t produced(size_t avail_out) const noexcept {
        return window_start_ + window_len_ - static_cast<Py_ssize_t>(avail_out);
    }
    // Whether the output has reached the limit that start() was given.
    bool reached(size_t avail_out) const noexcept { return produced(avail_out) == max_length_; }

    // The bytes written, as one bytes object cut to their length.  A new reference, or nullptr
    // with MemoryError set.
    PyObject *finish(size_t avail_out) noexcept {
        Py_ssize_t size = produced(avail_out);
        if (size != PyBytes_GET_SIZE(bytes_) && _PyBytes_Resize(&bytes_, size) < 0)
            return nullptr;
        PyObject *out = bytes_;
        bytes_ = nullptr;
        return out;
    }

  private:
    static constexpr Py_ssize_t kFirst = 32 * 1024;
    static constexpr Py_ssize_t kWindow = 256 * 1024 * 1024;

    template <typename Ptr, typename Avail> void point(Ptr &next_out, Avail &avail_out) noexcept {
        next_out = reinterpret_cast<Ptr>(PyBytes_AS_STRING(bytes_) + window_start_);
        avail_out = static_cast<Avail>(window_len_);
    }

    int allocation_failed() noexcept {
        Py_CLEAR(bytes_);
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate output buffer.");
        return -1;
    }

    PyObject *bytes_ = nullptr;
    Py_ssize_t max_length_ = -1;
    Py_ssize_t window_start_ = 0, window_len_ = 0;
};

} // namespace ext
