// Pieces the compression modules share: the object lock that serialises the calls on one
// library stream, and the incremental decompression core (held input, end of stream, refusal
// after a failure).  Needs the interpreter's internal headers, as outbuf.h does.
#pragma once

#include "ext/ext.h"
#include "ext/outbuf.h"

#include <pythread.h>

namespace ext {

// Holds a codec object's own lock for the scope.  A thread that finds it taken waits with the
// GIL released, so the holder (which releases the GIL around each library step) can finish.
class LockHeld {
  public:
    explicit LockHeld(PyThread_type_lock lock) noexcept : lock_(lock) {
        if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            GilReleased unlocked;
            PyThread_acquire_lock(lock_, WAIT_LOCK);
        }
    }
    ~LockHeld() { PyThread_release_lock(lock_); }
    LockHeld(const LockHeld &) = delete;
    LockHeld &operator=(const LockHeld &) = delete;

  private:
    PyThread_type_lock lock_;
};

// Refuses a call on a compressor that lost output (for good) or was flushed (ValueError
// `flushed_message`); true with the exception set.
inline bool compressor_refused(bool failed, bool flushed, const char *flushed_message) noexcept {
    const char *message = failed    ? "Compressor is unusable after a previous error"
                          : flushed ? flushed_message
                                    : nullptr;
    if (message)
        PyErr_SetString(PyExc_ValueError, message);
    return message != nullptr;
}

// How a decompressor's output loop ended.
enum class Outcome {
    Done,         // the output is returned
    Untouched,    // failed before the library ran: nothing consumed, the call may be retried
    LibraryError, // the library refused the input (its exception is set)
    Lost,         // failed after the library ran: output or input is gone for good
};

// The state of one incremental decompression, embedded in a zero-filled decompressor record
// and touched only under the object's lock.  Between calls `next` is null or points into
// `buffer`; during a call it may point into the caller's pinned data.
struct Decoding {
    PyObject *unused_data;     // owned bytes: what followed the end of the stream
    const unsigned char *next; // unconsumed input, or null when none is held
    size_t avail;              // bytes at `next`
    unsigned char *buffer;     // owned (PyMem): leftovers kept for the next call, or null
    size_t buffer_size;        // capacity of `buffer`
    char eof;                  // the end of the stream has been decoded
    char needs_input;          // all input given so far has been decompressed and returned
    char failed;               // a call lost data (or the library failed for good): refuse

    // For a new record: needs input, empty unused_data.  0, or -1 with an exception set.
    int init() noexcept {
        needs_input = 1;
        unused_data = PyBytes_FromStringAndSize(nullptr, 0);
        return unused_data ? 0 : -1;
    }
    void release() noexcept {
        PyMem_Free(std::exchange(buffer, nullptr));
        buffer_size = 0;
        Py_CLEAR(unused_data);
    }

    // Raises and returns true when the object takes no more input: at the end of the stream
    // (EOFError `eof_message`) or after a failure.
    bool refused(const char *eof_message) const noexcept {
        if (eof) {
            PyErr_SetString(PyExc_EOFError, eof_message);
            return true;
        }
        if (failed) {
            PyErr_SetString(PyExc_ValueError, "Decompressor is unusable after a previous error");
            return true;
        }
        return false;
    }

    // One decompress() call over `len` bytes at `data` (pinned for the call).  `loop(how,
    // last_block_full)` runs the library from `next`/`avail`, moves them on as it consumes,
    // sets `eof`, and returns the joined output (a new reference) or nullptr with an exception
    // and `how` saying what was lost.  With `full_block_pends`, a call that used up its input
    // exactly as the last output block filled leaves needs_input false: the library may hold
    // more output.
    template <typename Loop>
    PyObject *call(const void *data, size_t len, bool full_block_pends, Loop &&loop) noexcept {
        size_t held_before = avail;
        bool buffered = next != nullptr;
        if (buffered) {
            if (append(static_cast<const unsigned char *>(data), len) < 0)
                return nullptr; // the held input is as it was
        } else {
            next = static_cast<const unsigned char *>(data);
            avail = len;
        }
        Outcome how = Outcome::Done;
        bool last_block_full = false;
        Ref result = Ref::steal(loop(how, last_block_full));
        if (!result) {
            if (how == Outcome::Untouched) {
                avail = held_before; // the appended bytes are the caller's again
                if (!buffered)
                    next = nullptr;
            } else if (how == Outcome::LibraryError) {
                next = nullptr; // the held input goes with the refused call
                avail = 0;
            } else {
                lose();
            }
            return nullptr;
        }
        if (eof) {
            needs_input = 0;
            if (avail > 0) {
                PyObject *tail = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(next),
                                                           static_cast<Py_ssize_t>(avail));
                if (!tail)
                    return lose();
                Py_SETREF(unused_data, tail);
            }
        } else if (avail == 0) {
            next = nullptr;
            needs_input = !(full_block_pends && last_block_full);
        } else {
            needs_input = 0;
            if (!buffered && keep_leftovers() < 0)
                return lose();
        }
        return result.release();
    }

  private:
    // Appends new input behind the held bytes, growing `buffer` by exactly the missing amount
    // or moving the held bytes to its front.  0, or -1 with MemoryError and nothing changed.
    int append(const unsigned char *data, size_t len) noexcept {
        size_t offset = static_cast<size_t>(next - buffer);
        size_t tail_space = buffer_size - (offset + avail);
        if (buffer_size - avail < len) {
            if (len > static_cast<size_t>(PY_SSIZE_T_MAX) - (offset + avail)) {
                PyErr_NoMemory();
                return -1;
            }
            size_t new_size = buffer_size + (len - tail_space);
            auto *p = static_cast<unsigned char *>(PyMem_Realloc(buffer, new_size));
            if (!p) {
                PyErr_NoMemory();
                return -1;
            }
            buffer = p;
            buffer_size = new_size;
            next = buffer + offset;
        } else if (tail_space < len) {
            std::memmove(buffer, next, avail);
            next = buffer;
        }
        std::memcpy(buffer + (next - buffer) + avail, data, len);
        avail += len;
        return 0;
    }

    // Copies the leftovers of the caller's data into `buffer`.  0, or -1 with MemoryError.
    int keep_leftovers() noexcept {
        if (buffer && buffer_size < avail) {
            PyMem_Free(std::exchange(buffer, nullptr));
            buffer_size = 0;
        }
        if (!buffer) {
            buffer = static_cast<unsigned char *>(PyMem_Malloc(avail));
            if (!buffer) {
                PyErr_NoMemory();
                return -1;
            }
            buffer_size = avail;
        }
        std::memmove(buffer, next, avail);
        next = buffer;
        return 0;
    }

    // Data has been lost: the object refuses every later call.  Returns nullptr.
    PyObject *lose() noexcept {
        failed = 1;
        eof = 0;
        needs_input = 0;
        next = nullptr;
        avail = 0;
        return nullptr;
    }
};

// The read-only attributes of a Decoding held at `offset` in a decompressor record.
constexpr PyMemberDef decoding_eof(Py_ssize_t offset) noexcept {
    return {"eof", Py_T_BOOL, offset + static_cast<Py_ssize_t>(offsetof(Decoding, eof)),
            Py_READONLY, "True if the end-of-stream marker has been reached."};
}
constexpr PyMemberDef decoding_needs_input(Py_ssize_t offset) noexcept {
    return {"needs_input", Py_T_BOOL,
            offset + static_cast<Py_ssize_t>(offsetof(Decoding, needs_input)), Py_READONLY,
            "True if more input is needed before more decompressed data can be produced."};
}
constexpr PyMemberDef decoding_unused_data(Py_ssize_t offset) noexcept {
    return {"unused_data", Py_T_OBJECT_EX,
            offset + static_cast<Py_ssize_t>(offsetof(Decoding, unused_data)), Py_READONLY,
            "Data found after the end of the compressed stream."};
}

} // namespace ext
