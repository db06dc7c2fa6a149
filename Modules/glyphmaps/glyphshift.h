// _glyphshift, the codec framework: its state, the records of its five types and the coding
// machinery the type files share.
#pragma once

#include "codec.h"

#include <cstdint>

struct glyphshift_state {
    PyTypeObject *encoder_type;    // owned; the four stateful types are published
    PyTypeObject *decoder_type;    // owned
    PyTypeObject *reader_type;     // owned
    PyTypeObject *writer_type;     // owned
    PyTypeObject *glyphshift_type; // owned; not published
    PyObject *str_write;           // owned: interned "write", the stream writer's method name
    auto refs() {
        return std::tie(glyphshift_type, encoder_type, decoder_type, reader_type, writer_type);
    }
    auto names() { return std::tie(str_write); }
};

extern PyModuleDef glyphshift_module;

static inline glyphshift_state *get_glyphshift_state(PyObject *module) noexcept {
    return ext::module_state<glyphshift_state>(module);
}

// The state of the _glyphshift instance that `type` (or the first of its bases from this
// module) was made by.
static inline glyphshift_state *find_state_by_def(PyTypeObject *type) noexcept {
    return ext::type_state<glyphshift_state>(type, &glyphshift_module);
}

// ---- error handling --------------------------------------------------------------------------

// An error-handler value: one of three markers (never reference-counted) or an owned str.
inline PyObject *const HANDLE_STRICT = reinterpret_cast<PyObject *>(1);
inline PyObject *const HANDLE_IGNORE = reinterpret_cast<PyObject *>(2);
inline PyObject *const HANDLE_REPLACE = reinterpret_cast<PyObject *>(3);

static inline bool errors_is_str(PyObject *errors) noexcept {
    return reinterpret_cast<uintptr_t>(errors) > 3;
}

// The handler value for an errors name (null: strict); nullptr with an exception set.
PyObject *internal_error_callback(const char *errors) noexcept;

// Owns one handler value: a marker, or a reference to a str.
class ErrorsRef {
  public:
    ErrorsRef() noexcept = default;
    explicit ErrorsRef(PyObject *value) noexcept : value_(value) {}
    static ErrorsRef borrow(PyObject *value) noexcept {
        if (errors_is_str(value))
            Py_INCREF(value);
        return ErrorsRef(value);
    }
    ~ErrorsRef() {
        if (errors_is_str(value_))
            Py_DECREF(value_);
    }
    ErrorsRef(const ErrorsRef &) = delete;
    ErrorsRef &operator=(const ErrorsRef &) = delete;
    PyObject *get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

  private:
    PyObject *value_ = nullptr;
};

// A new reference to `input` if it is a str, else to str(input); TypeError `message` when
// str() gives something else.
PyObject *convert_to_str(PyObject *input, const char *message) noexcept;

// Raises `exc` (a new reference, or null when making it failed) as `type`; returns null.
PyObject *raise_error_object(PyObject *type, PyObject *exc) noexcept;

// The final position is stored in `inpos` when given.  A new bytes object or nullptr.
PyObject *glyphshift_encode(const GlyphShift *codec, GlyphShift_State *state, PyObject *text,
                            Py_ssize_t *inpos, PyObject *errors, int flags) noexcept;

// One decode call or read chunk.
struct MultibyteDecodeBuffer {
    const unsigned char *inbuf;     // read position
    const unsigned char *inbuf_top; // start of the working bytes
    const unsigned char *inbuf_end;
    PyObject *excobj; // owned: the UnicodeDecodeError reused by every error of the call
    _PyUnicodeWriter writer;
};

int glyphshift_decerror(const GlyphShift *codec, GlyphShift_State *state,
                        MultibyteDecodeBuffer *buf, PyObject *errors, Py_ssize_t e) noexcept;

// ---- the types ---------------------------------------------------------------------------

struct GlyphShiftObject {
    PyObject_HEAD
    const GlyphShift *codec; // not owned; lives in cjk_module's state
    PyObject *cjk_module;    // owned: keeps the descriptor and its tables alive
};

extern PyType_Spec glyphshift_spec;
extern PyType_Spec encoder_spec;
extern PyType_Spec decoder_spec;
extern PyType_Spec reader_spec;
extern PyType_Spec writer_spec;

// The head of the four stateful objects.
struct StatefulHead {
    const GlyphShift *codec; // not owned: the class's codec object keeps it alive
    GlyphShift_State state;
    PyObject *errors; // a handler value: a marker, or an owned str
};

struct EncoderFields {
    StatefulHead head;
    PyObject *pending; // owned str of characters not yet encoded, or null
};

constexpr Py_ssize_t ENCODE_PENDING_LIMIT = 2;
// The most bytes a decoder may hold back: an ISO-2022 escape is looked for over 16 bytes, so
// an unterminated one waits for up to 15 wherever the input is cut.
constexpr Py_ssize_t DECODE_PENDING_LIMIT = 16;

struct DecoderFields {
    StatefulHead head;
    unsigned char pending[DECODE_PENDING_LIMIT]; // bytes of an unfinished sequence so far
    Py_ssize_t pendingsize;                      // 0..DECODE_PENDING_LIMIT
};

struct StatefulObject {
    PyObject_HEAD
    StatefulHead head;
};

struct MultibyteIncrementalEncoderObject {
    PyObject_HEAD
    EncoderFields enc;
};

struct MultibyteIncrementalDecoderObject {
    PyObject_HEAD
    DecoderFields dec;
};

struct MultibyteStreamReaderObject {
    PyObject_HEAD
    DecoderFields dec;
    PyObject *stream; // owned; never closed by us
};

struct MultibyteStreamWriterObject {
    PyObject_HEAD
    EncoderFields enc;
    PyObject *stream; // owned; never closed by us
};

// Releases the handler value of a stateful object's head.
static inline void clear_errors(StatefulHead *head) noexcept {
    PyObject *old = std::exchange(head->errors, nullptr);
    if (errors_is_str(old))
        Py_DECREF(old);
}

static inline int visit_errors(StatefulHead *head, visitproc visit, void *arg) noexcept {
    return errors_is_str(head->errors) ? visit(head->errors, arg) : 0;
}

// The `errors` attribute of all four stateful types.
extern PyGetSetDef stateful_getset[];

// Fills a new stateful object's head from its class's `codec` and runs the codec's encinit
// (encoder) or decinit; 0, or -1 with an exception set.
int stateful_setup(PyObject *self, const char *errors, bool encoder) noexcept;

// Encodes `input` after the pending characters; what the codec holds back becomes pending.
PyObject *encoder_encode_stateful(EncoderFields *ctx, PyObject *input, int final) noexcept;

// Points `buf` at `data` and adds its size to the writer's minimum length.
void decoder_prepare_buffer(MultibyteDecodeBuffer *buf, const unsigned char *data,
                            Py_ssize_t size) noexcept;
// Decodes until the input ends or stops short; 0, or -1 after a failed error handling.
int decoder_feed_buffer(DecoderFields *ctx, MultibyteDecodeBuffer *buf, PyObject *errors) noexcept;
// Decodes the bytes left in `buf` where the input ends: through the codec's decflush, and
// what stays incomplete through the error handler; 0, or -1 after a failed error handling.
int decoder_finish_buffer(const GlyphShift *codec, GlyphShift_State *state,
                          MultibyteDecodeBuffer *buf, PyObject *errors) noexcept;
// Keeps the bytes left in `buf` as pending; -1 beyond DECODE_PENDING_LIMIT.
int decoder_append_pending(DecoderFields *ctx, MultibyteDecodeBuffer *buf) noexcept;
// The codec's decreset, then no pending bytes.
int decoder_reset(DecoderFields *ctx) noexcept;
// The init slot of the four types: accepts anything and does nothing (the constructor did it),
// so a subclass's other bases never run an __init__ of their own over these objects.
int stateful_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept;
