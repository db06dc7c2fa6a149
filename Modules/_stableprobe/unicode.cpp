// _stableprobe: the unicode wrappers: construction, access, wide characters and mutation;
// the codecs; the string operations; and the formatting and wide-character self-tests.
//
// Most string calls read a NULL string's fields (None is refused there); a few read the fields
// of any object as a string's, and those take only a str.  Text and data arguments are pinned
// first (see sp_pin_args), so the pointer the parser hands out stays valid for the call.
#include "_stableprobe.h"
#include "bytes_common.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <type_traits>

// Wraps the string calls of the limited C API as Python functions and runs a few self-tests on
// comparison, formatting and wide characters. A typical wrapper parses its arguments, lets None
// stand for NULL through ext::nullable, refuses what the call could not read, makes the call and
// turns its result or exception into a Python object. Calls that change a string in place work on
// what unicode_copy returns, so a caller's str stays as it was. The format self-test walks
// format_cases, and sp_format_case derives the C argument types from the format itself.
constexpr Null REFUSE = Null::Refuse;

// True for a str; otherwise false with SystemError (NULL) or TypeError: for calls that read a
// non-string's fields as a string's.
static bool sp_str_ok(PyObject *obj) noexcept {
    // The NULL test has to come first: PyUnicode_Check reads the object's type, and the && keeps
    // it from running on NULL.
    return !sp_null(obj) && sp_expect(obj, PyUnicode_Check(obj), "str");
}

// ---- construction, access, wide characters and mutation ------------------------------------

// A fresh string with the text of `unicode`, for the mutation calls to work on: a str is
// encoded and decoded again (a new exact str); any other object is handed on itself.  NULL
// gives NULL without an exception.
static PyObject *unicode_copy(PyObject *unicode) noexcept {
    if (!unicode)
        return nullptr;
    // The flag is set for str and its subclasses alike, so a subclass instance is copied into an
    // exact str. Other objects come back with a reference added, so the caller owns the result in
    // both cases and can release it the same way.
    if (!(PyType_GetFlags(Py_TYPE(unicode)) & Py_TPFLAGS_UNICODE_SUBCLASS))
        return Py_NewRef(unicode);
    // The strict UTF-8 encoder rejects a lone surrogate, so a string that holds one cannot be
    // copied and the wrapper reports the encoding error instead of reaching the call under test.
    ext::Ref utf8 = ext::Ref::steal(PyUnicode_AsUTF8String(unicode));
    if (!utf8)
        return nullptr;
    // The size is passed along with the pointer, so NUL characters inside the text survive the
    // round trip.
    return PyUnicode_DecodeUTF8(PyBytes_AsString(utf8.get()), PyBytes_Size(utf8.get()), nullptr);
}

// Writes `ch` at every index in [start, end) of `str`, a string of our own.
static void unicode_fill(PyObject *str, Py_ssize_t start, Py_ssize_t end, Py_UCS4 ch) noexcept {
    // The bounds are the caller's duty: the asserts check them in debug builds and vanish
    // elsewhere. An empty range, with start equal to end, writes nothing.
    assert(0 <= start);
    assert(end <= PyUnicode_GetLength(str));
    for (Py_ssize_t i = start; i < end; i++) {
        // `res` is read by the assert alone, so it would count as unused where asserts are
        // compiled out.
        [[maybe_unused]] int res = PyUnicode_WriteChar(str, i, ch);
        assert(res == 0);
    }
}

// Returns the pair (string, result). PyUnicode_WriteChar changes the string in place, and strings
// are immutable to Python code, so the write goes to a copy and the caller sees the change only in
// the returned string.
static PyObject *sp_unicode_writechar(PyObject *, PyObject *args) noexcept {
    PyObject *to;
    Py_ssize_t index;
    unsigned int character;
    if (!PyArg_ParseTuple(args, "OnI", &to, &index, &character))
        return nullptr;
    // The call reads a NULL string's fields, also when the copy of None is NULL.
    to = ext::nullable(to);
    if (sp_null(to))
        return nullptr;
    ext::Ref to_copy = ext::Ref::steal(unicode_copy(to));
    if (!to_copy)
        return nullptr;
    int result = PyUnicode_WriteChar(to_copy.get(), index, character);
    // Both conditions are needed for the error path: a -1 without an exception would be returned
    // as an ordinary result, where the Python side can see it.
    if (result == -1 && PyErr_Occurred())
        return nullptr;
    // "N" hands the reference over to the tuple without adding one, which is why the Ref gives it
    // up with release().
    return Py_BuildValue("(Ni)", to_copy.release(), result);
}

// Returns the pair (string, result) after resizing a copy. The call takes the address of the
// pointer, because a string that cannot be resized in place is replaced by another object.
static PyObject *sp_unicode_resize(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "On", &obj, &length))
        return nullptr;
    obj = ext::nullable(obj);
    PyObject *copy = unicode_copy(obj);
    // A NULL copy has two meanings. With `obj` set, the copying failed and its exception is
    // pending; with `obj` NULL, there was nothing to copy and the NULL goes on to the call under
    // test.
    if (!copy && obj)
        return nullptr;
    // The call may replace the copy (and releases it on failure).
    int result = PyUnicode_Resize(&copy, length);
    // Ownership is taken after the call, not before: the Ref would otherwise hold the old pointer,
    // which the call may already have released.
    ext::Ref owned = ext::Ref::steal(copy);
    if (result == -1 && PyErr_Occurred())
        return nullptr;
    // The filling applies to strings alone, and `obj`, which the call did not touch, still has the
    // old length.
    if (obj && (PyType_GetFlags(Py_TYPE(obj)) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_ssize_t old_length = PyUnicode_GetLength(obj);
        // Growing leaves the new characters at the end without defined contents, so they are set
        // to NUL before Python can read them. Resizing "ab" to 4 writes the indexes 2 and 3.
        // Shrinking leaves nothing to fill.
        if (old_length < length)
            unicode_fill(owned.get(), old_length, length, 0);
    }
    return Py_BuildValue("(Ni)", owned.release(), result);
}

// PyUnicode_Append and PyUnicode_AppendAndDel on a copy of `left`: the copy as the call left
// it, the concatenation or NULL.
template <bool AndDel> static PyObject *sp_unicode_append(PyObject *, PyObject *args) noexcept {
    PyObject *left, *right;
    if (!PyArg_ParseTuple(args, "OO", &left, &right))
        return nullptr;
    left = ext::nullable(left);
    right = ext::nullable(right);
    PyObject *left_copy = unicode_copy(left);
    // As in sp_unicode_resize, a NULL copy is an error only if there was something to copy; a NULL
    // `left` goes on to the call.
    if (!left_copy && left)
        return nullptr;
    // The argument tuple only lends `right`, and PyUnicode_AppendAndDel drops one reference to it,
    // so an extra one is made for the call to consume. The X form is needed because `right` may be
    // NULL.
    if (AndDel)
        PyUnicode_AppendAndDel(&left_copy, Py_XNewRef(right)); // releases its second argument
    else
        PyUnicode_Append(&left_copy, right);
    // On failure the call has released the copy and set the pointer to NULL with an exception
    // pending, so the pointer is the right return value either way.
    return left_copy;
}

// Argument parsing and size handling live in the template; this function only picks the
// constructor.
static PyObject *sp_unicode_fromstringandsize(PyObject *m, PyObject *args) noexcept {
    return sp_fromstringandsize<PyUnicode_FromStringAndSize>(m, args);
}

// One text argument ("z#" through PyArg_Parse) to a constructor that reads it up to its NUL.
template <PyObject *(*Make)(const char *)>
static PyObject *sp_unicode_from_text(PyObject *, PyObject *arg) noexcept {
    const char *s;
    Py_ssize_t size;
    // `s` points into the object held by `text`, so `text` must live until Make has returned.
    ext::Ref text = ext::Ref::steal(sp_pin_text(arg));
    if (!text || !PyArg_Parse(text.get(), "z#", &s, &size) || sp_null(s))
        return nullptr;
    // The parsed size is not passed on, as Make finds the end by itself: the five characters
    // "ab\0cd" give "ab".
    return Make(s);
}

static PyObject *sp_unicode_substring(PyObject *, PyObject *args) noexcept {
    PyObject *str;
    Py_ssize_t start, end;
    if (!PyArg_ParseTuple(args, "Onn", &str, &start, &end))
        return nullptr;
    str = ext::nullable(str);
    // The stricter check is used here because PyUnicode_Substring reads the fields of its argument
    // as a string's without looking at the type; a NULL test alone would let an int through.
    if (!sp_str_ok(str))
        return nullptr;
    return PyUnicode_Substring(str, start, end);
}

static PyObject *sp_unicode_readchar(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t index;
    if (!PyArg_ParseTuple(args, "On", &unicode, &index))
        return nullptr;
    unicode = ext::nullable(unicode);
    if (sp_null(unicode))
        return nullptr;
    Py_UCS4 ch = PyUnicode_ReadChar(unicode, index);
    // The error value is 0xFFFFFFFF as an unsigned number. The greatest code point is 0x10FFFF, so
    // it cannot be confused with a character, and there is no need to ask for a pending exception.
    if (ch == static_cast<Py_UCS4>(-1))
        return nullptr;
    return PyLong_FromUnsignedLong(ch);
}

static PyObject *sp_unicode_fromencodedobject(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    const char *encoding, *errors = nullptr;
    // The encoding must be given but may be None, which arrives as NULL; the errors argument may
    // be None or left out, with the same effect.
    if (!PyArg_ParseTuple(args, "Oz|z", &obj, &encoding, &errors))
        return nullptr;
    return PyUnicode_FromEncodedObject(ext::nullable(obj), encoding, errors);
}

static PyObject *sp_unicode_interninplace(PyObject *, PyObject *arg) noexcept {
    // The call may release the string it is given and put an equal, already interned one in its
    // place. It therefore needs a reference that is ours to lose, not the one lent by the caller,
    // and `ref` is returned as the call left it.
    PyObject *ref = Py_XNewRef(ext::nullable(arg));
    PyUnicode_InternInPlace(&ref);
    // NULL is left as it is, with no exception: reported as the NULL argument it was.
    if (!ref && !PyErr_Occurred())
        return ext::null_refused();
    return ref;
}

// A copy of `bytes` bytes of wide characters, aligned and followed by a NUL wide character,
// so that a read up to the NUL stops inside it.
static bool sp_wide_copy(ext::Buffer<wchar_t> &copy, const char *s, Py_ssize_t bytes) noexcept {
    // The byte count is rounded down to whole wide characters: with a wchar_t of 4 bytes, 10 bytes
    // give a count of 2 and the last 2 bytes are dropped. The extra element allocated below is for
    // the NUL.
    size_t count = static_cast<size_t>(bytes) / sizeof(wchar_t);
    if (!copy.resize(count + 1))
        return false;
    // With no whole character to copy, the memcpy is skipped, and the result is just the NUL.
    if (count)
        std::memcpy(copy.data(), s, count * sizeof(wchar_t));
    copy[count] = 0;
    return true;
}

// Sizes come in two units: `bsize` counts the bytes of the data, while `size` and `count` are wide
// characters, the unit the call expects. Data given as None arrives as a NULL `s` and is passed on
// as NULL.
static PyObject *sp_unicode_fromwidechar(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *s;
    Py_ssize_t bsize, size = SIZE_DEFAULT;
    if (!args || !PyArg_ParseTuple(args.get(), "z#|n", &s, &bsize, &size))
        return nullptr;
    // The divisor is cast to the signed type so that the division stays signed. With a wchar_t of
    // 4 bytes, 12 bytes of data give a count of 3.
    Py_ssize_t count = bsize / static_cast<Py_ssize_t>(sizeof(wchar_t));
    if (size == SIZE_DEFAULT) {
        // Without an explicit size the data must consist of whole wide characters, as a rest would
        // be cut off silently by the division above.
        if (bsize % static_cast<Py_ssize_t>(sizeof(wchar_t))) {
            PyErr_SetString(PyExc_AssertionError, "invalid size in unicode_fromwidechar()");
            return nullptr;
        }
        size = count;
    } else if (s && size > count) {
        // The limit keeps the call from reading past the copy, and applies just when there is
        // text. A negative size passes: for -1 the call measures the text itself and stops at the
        // NUL that sp_wide_copy has added.
        PyErr_SetString(PyExc_ValueError, "size exceeds the text");
        return nullptr;
    }
    ext::Buffer<wchar_t> copy;
    // The copy is made only for real text. `copy` is declared outside the condition because its
    // memory must last until the string has been built.
    if (s && !sp_wide_copy(copy, s, bsize))
        return nullptr;
    return PyUnicode_FromWideChar(s ? copy.data() : nullptr, size);
}

// The buffer of the wide-character calls: PyUnicode_AsWideChar's buffer of `buflen` units.
constexpr Py_ssize_t WIDE_BUFLEN_MAX = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(wchar_t));

// Returns the pair (text, size), where the text shows what the call wrote to a buffer of `buflen`
// wide characters and the size is the call's own result, which does not count a NUL.
static PyObject *sp_unicode_aswidechar(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &unicode, &buflen))
        return nullptr;
    // This has to come before the allocation: a negative length would turn into a huge size_t, and
    // one above the limit would overflow when multiplied by the size of wchar_t. Both are reported
    // as MemoryError.
    if (buflen < 0 || buflen > WIDE_BUFLEN_MAX)
        return PyErr_NoMemory();
    ext::Buffer<wchar_t> buffer;
    if (!buffer.resize(static_cast<size_t>(buflen)))
        return nullptr;
    Py_ssize_t size = PyUnicode_AsWideChar(ext::nullable(unicode), buffer.data(), buflen);
    if (size == -1)
        return nullptr;
    // Shorter than the buffer: the call wrote the NUL too, and it is converted back with it.
    Py_ssize_t convert = size < buflen ? size + 1 : size;
    // "abc" with a buffer of 5 gives size 3, so 4 units are converted and the result ends in a
    // NUL. With a buffer of 3 the size is 3 as well, but there was no room for the NUL and just 3
    // units are converted, so nothing unwritten is read.
    PyObject *result = PyUnicode_FromWideChar(buffer.data(), convert);
    if (!result)
        return nullptr;
    return Py_BuildValue("(Nn)", result, size);
}

static PyObject *sp_unicode_aswidechar_null(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &unicode, &buflen))
        return nullptr;
    // Without a buffer the call writes nothing and returns the number of wide characters needed,
    // the NUL included: 4 for "abc". That is why `buflen` needs no limit here, unlike in
    // sp_unicode_aswidechar.
    return sp_size_result(PyUnicode_AsWideChar(ext::nullable(unicode), nullptr, buflen));
}

// The call's PyMem buffer, freed on every path.
using WideString = std::unique_ptr<wchar_t, decltype([](wchar_t *p) { PyMem_Free(p); })>;

static PyObject *sp_unicode_aswidecharstring(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    if (!PyArg_ParseTuple(args, "O", &unicode))
        return nullptr;
    // The marker makes it visible whether the call wrote to `size`; the assert below expects a
    // failed call to have left it alone.
    Py_ssize_t size = UNINITIALIZED_SIZE;
    WideString buffer(PyUnicode_AsWideCharString(ext::nullable(unicode), &size));
    if (!buffer) {
        assert(size == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // The size does not count the NUL at the end, so one more unit is converted to show that the
    // call wrote it: "abc" comes back as four characters with size 3.
    PyObject *result = PyUnicode_FromWideChar(buffer.get(), size + 1);
    if (!result)
        return nullptr;
    return Py_BuildValue("(Nn)", result, size);
}

static PyObject *sp_unicode_aswidecharstring_null(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    if (!PyArg_ParseTuple(args, "O", &unicode))
        return nullptr;
    // With no place to store the length, the call refuses a string that contains a NUL character
    // with ValueError, since the caller could not tell where such a text ends.
    WideString buffer(PyUnicode_AsWideCharString(ext::nullable(unicode), nullptr));
    if (!buffer)
        return nullptr;
    // A size of -1 makes the constructor measure the text up to its NUL, the only length
    // information left in this variant.
    return PyUnicode_FromWideChar(buffer.get(), -1);
}

static PyObject *sp_unicode_fromordinal(PyObject *, PyObject *args) noexcept {
    int ordinal;
    if (!PyArg_ParseTuple(args, "i", &ordinal))
        return nullptr;
    // The range check is left to the call, which raises ValueError for a number that is not a code
    // point.
    return PyUnicode_FromOrdinal(ordinal);
}

// Returns the pair (bytes, size). `buflen` is how many bytes of the UTF-8 buffer the caller wants
// to see, while `size` is the length reported by the call.
static PyObject *sp_unicode_asutf8andsize(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &unicode, &buflen))
        return nullptr;
    unicode = ext::nullable(unicode);
    if (sp_null(unicode))
        return nullptr;
    Py_ssize_t size = UNINITIALIZED_SIZE;
    const char *s = PyUnicode_AsUTF8AndSize(unicode, &size);
    if (!s) {
        // Other than in the wide-character calls, a failure here does write the size: it is set to
        // -1, not left at the marker.
        assert(size == -1);
        return nullptr;
    }
    // "y#" below reads `buflen` bytes from `s` whatever the string's length is, so the number has
    // to be checked against the real size first.
    if (!sp_buflen_fits(buflen, size))
        return nullptr;
    return Py_BuildValue("(y#n)", s, buflen, size);
}

static PyObject *sp_unicode_asutf8andsize_null(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &unicode, &buflen))
        return nullptr;
    unicode = ext::nullable(unicode);
    if (sp_null(unicode))
        return nullptr;
    // This is the call being exercised, with NULL in place of the size. It leaves no way to bound
    // the read of `buflen` bytes, hence the second call below.
    const char *s = PyUnicode_AsUTF8AndSize(unicode, nullptr);
    if (!s)
        return nullptr;
    // The length, for the bound only: the buffer is the one just made.
    Py_ssize_t size;
    // The string keeps its UTF-8 form once it has been made, so this call neither moves nor frees
    // the buffer behind `s`. `size` is read only after the call has succeeded, as the || stops at
    // a failure.
    if (!PyUnicode_AsUTF8AndSize(unicode, &size) || !sp_buflen_fits(buflen, size))
        return nullptr;
    return PyBytes_FromStringAndSize(s, buflen);
}

static PyObject *sp_test_unicode_compare_with_ascii(PyObject *, PyObject *) noexcept {
    // A size of 4 takes in the NUL that ends the C literal, so the string has four characters:
    // 's', 't', 'r' and NUL. The C text compared with it ends after three, so the result must not
    // be 0.
    ext::Ref py_s = ext::Ref::steal(PyUnicode_FromStringAndSize("str", 4));
    if (!py_s)
        return nullptr;
    int result = PyUnicode_CompareWithASCIIString(py_s.get(), "str");
    if (result == 0) {
        PyErr_SetString(PyExc_AssertionError,
                        "Python string ending in NULL should not compare equal to c string.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- codecs ----------------------------------------------------------------------------------

static PyObject *sp_codec_incrementalencoder(PyObject *, PyObject *args) noexcept {
    const char *encoding, *errors = nullptr;
    // The part after the colon is the function name that the parser puts into its error messages.
    if (!PyArg_ParseTuple(args, "s|s:test_incrementalencoder", &encoding, &errors))
        return nullptr;
    return PyCodec_IncrementalEncoder(encoding, errors);
}

static PyObject *sp_codec_incrementaldecoder(PyObject *, PyObject *args) noexcept {
    const char *encoding, *errors = nullptr;
    if (!PyArg_ParseTuple(args, "s|s:test_incrementaldecoder", &encoding, &errors))
        return nullptr;
    // An omitted `errors` goes on as NULL, which leaves the choice of error handling to the codec.
    return PyCodec_IncrementalDecoder(encoding, errors);
}

static PyObject *sp_unicode_getdefaultencoding(PyObject *, PyObject *) noexcept {
    const char *encoding = PyUnicode_GetDefaultEncoding();
    if (!encoding)
        return nullptr;
    // The name belongs to the interpreter and is not ours to free; the bytes object takes a copy
    // of it.
    return PyBytes_FromString(encoding);
}

static PyObject *sp_unicode_decode(PyObject *, PyObject *raw_args) noexcept {
    // The number is the position of the data argument within the tuple: 0 here, and 1 in the
    // decoders that take a byte order first. The pinned tuple must live until the call has
    // returned, because the parsed pointers lead into its items.
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *s, *encoding, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "y#z|z", &s, &size, &encoding, &errors))
        return nullptr;
    return PyUnicode_Decode(s, size, encoding, errors);
}

static PyObject *sp_unicode_asencodedstring(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    const char *encoding, *errors = nullptr;
    if (!PyArg_ParseTuple(args, "Oz|z", &unicode, &encoding, &errors))
        return nullptr;
    unicode = ext::nullable(unicode);
    // Only the string is guarded. A NULL encoding or a NULL `errors` is meaningful to the call and
    // selects its default.
    if (sp_null(unicode))
        return nullptr;
    return PyUnicode_AsEncodedString(unicode, encoding, errors);
}

// The data-and-errors decoders ("y#|z").
template <PyObject *(*Decode)(const char *, Py_ssize_t, const char *)>
static PyObject *sp_decode(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "y#|z", &data, &size, &errors))
        return nullptr;
    // A NULL `errors`, from None or from a missing argument, means strict handling, so bad input
    // raises an exception.
    return Decode(data, size, errors);
}

// A decoder that failed must leave `consumed` as it was.  That is the interpreter's contract,
// checked only in its debug configuration: elsewhere a failure (a memory failure after the
// count was stored, say) is reported as the exception it is.
static void sp_check_consumed_untouched([[maybe_unused]] Py_ssize_t consumed) noexcept {
#ifdef Py_DEBUG
    // Holds because the callers set the count to this marker before they decode; a decoder that
    // stored a count and then failed would trip it.
    assert(consumed == UNINITIALIZED_SIZE);
#endif
}

// The stateful decoders ("y#|z"): (str, consumed).
template <PyObject *(*Decode)(const char *, Py_ssize_t, const char *, Py_ssize_t *)>
static PyObject *sp_decode_stateful(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "y#|z", &data, &size, &errors))
        return nullptr;
    // Starts at the marker that sp_check_consumed_untouched looks for when the decoder fails.
    Py_ssize_t consumed = UNINITIALIZED_SIZE;
    PyObject *result = Decode(data, size, errors, &consumed);
    if (!result) {
        sp_check_consumed_untouched(consumed);
        return nullptr;
    }
    // `consumed` can be smaller than the data, as an incomplete sequence at the end is left for
    // the next round instead of being an error. The bytes b"a\xe2\x82" in UTF-8 give ("a", 1).
    return Py_BuildValue("(Nn)", result, consumed);
}

// The UTF-16 and UTF-32 decoders ("iy#|z"): (byteorder as the call left it, str).
template <PyObject *(*Decode)(const char *, Py_ssize_t, const char *, int *)>
static PyObject *sp_decode_ordered(PyObject *, PyObject *raw_args) noexcept {
    // The data is the second argument here, after the byte order, so position 1 is pinned.
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    int byteorder;
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "iy#|z", &byteorder, &data, &size, &errors))
        return nullptr;
    // `byteorder` goes in and comes out: -1 is little-endian, 1 big-endian, and 0 asks the call to
    // look for a byte order mark. UTF-16 data that starts with the bytes FF FE and is decoded with
    // 0 leaves -1 behind.
    PyObject *result = Decode(data, size, errors, &byteorder);
    if (!result)
        return nullptr;
    // Built after the decoder has returned, as `byteorder` may have been changed by it.
    return Py_BuildValue("(iN)", byteorder, result);
}

// Their stateful forms: (byteorder, str, consumed).
template <PyObject *(*Decode)(const char *, Py_ssize_t, const char *, int *, Py_ssize_t *)>
static PyObject *sp_decode_ordered_stateful(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    int byteorder;
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "iy#|z", &byteorder, &data, &size, &errors))
        return nullptr;
    Py_ssize_t consumed = UNINITIALIZED_SIZE;
    // Two results come back through pointers: the byte order, which had a value on entry, and the
    // count, which had the marker. Both are valid for the tuple only when the decoder succeeded.
    PyObject *result = Decode(data, size, errors, &byteorder, &consumed);
    if (!result) {
        sp_check_consumed_untouched(consumed);
        return nullptr;
    }
    return Py_BuildValue("(iNn)", byteorder, result, consumed);
}

static PyObject *sp_unicode_decodecharmap(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    PyObject *mapping;
    if (!args || !PyArg_ParseTuple(args.get(), "y#O|z", &data, &size, &mapping, &errors))
        return nullptr;
    // NULL is allowed for the mapping and makes the call decode the data as Latin-1, so None is
    // not refused for it.
    return PyUnicode_DecodeCharmap(data, size, ext::nullable(mapping), errors);
}

// The locale and file-system decoders that take the data alone read it up to its NUL; the
// pinned data is a bytes object, which always ends in one.
static PyObject *sp_unicode_decodelocale(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data, *errors = nullptr;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "y#|z", &data, &size, &errors))
        return nullptr;
    // The length is parsed but not passed on: b"ab\0c" is decoded as "ab". The variant with a size
    // goes through sp_decode.
    return PyUnicode_DecodeLocale(data, errors);
}

static PyObject *sp_unicode_encodelocale(PyObject *, PyObject *args) noexcept {
    PyObject *unicode;
    const char *errors = nullptr;
    if (!PyArg_ParseTuple(args, "O|z", &unicode, &errors))
        return nullptr;
    return PyUnicode_EncodeLocale(ext::nullable(unicode), errors);
}

static PyObject *sp_unicode_decodefsdefault(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data;
    Py_ssize_t size;
    if (!args || !PyArg_ParseTuple(args.get(), "y#", &data, &size))
        return nullptr;
    // As with the locale decoder, the text ends at the first NUL and `size` plays no part.
    return PyUnicode_DecodeFSDefault(data);
}

// A size given replaces the data's length; one past the data is refused.
static PyObject *sp_unicode_decodefsdefaultandsize(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *data;
    Py_ssize_t data_size, size = -1;
    if (!args || !PyArg_ParseTuple(args.get(), "y#|n", &data, &data_size, &size))
        return nullptr;
    // The number of arguments decides whether a size was given, not its value, so an explicit -1
    // is not mistaken for a missing one and reaches the call as it is.
    if (PyTuple_Size(args.get()) < 2) {
        size = data_size;
    } else if (size > data_size) {
        // Five bytes of data with size 3 decode the first three; size 6 ends here, before the call
        // could read past the data.
        PyErr_SetString(PyExc_ValueError, "size exceeds the text");
        return nullptr;
    }
    return PyUnicode_DecodeFSDefaultAndSize(data, size);
}

// ---- string operations -----------------------------------------------------------------------

static PyObject *sp_unicode_splitlines(PyObject *, PyObject *args) noexcept {
    PyObject *s;
    int keepends = 0;
    if (!PyArg_ParseTuple(args, "O|i", &s, &keepends))
        return nullptr;
    s = ext::nullable(s);
    if (sp_null(s))
        return nullptr;
    // A nonzero `keepends` keeps the line breaks at the ends of the lines.
    return PyUnicode_Splitlines(s, keepends);
}

// Split and RSplit: a NULL separator splits at whitespace.
template <PyObject *(*Split)(PyObject *, PyObject *, Py_ssize_t)>
static PyObject *sp_unicode_split(PyObject *, PyObject *args) noexcept {
    PyObject *s, *sep;
    Py_ssize_t maxsplit = -1;
    if (!PyArg_ParseTuple(args, "OO|n", &s, &sep, &maxsplit))
        return nullptr;
    s = ext::nullable(s);
    if (sp_null(s))
        return nullptr;
    // The separator is converted but not refused, as NULL has a meaning for it. A negative
    // `maxsplit`, the default, sets no limit on the number of splits.
    return Split(s, ext::nullable(sep), maxsplit);
}

static PyObject *sp_unicode_translate(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *table;
    const char *errors = nullptr;
    if (!PyArg_ParseTuple(args, "OO|z", &obj, &table, &errors))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // Only the string is guarded; a NULL table is passed on to the call.
    return PyUnicode_Translate(obj, ext::nullable(table), errors);
}

static PyObject *sp_unicode_count(PyObject *, PyObject *args) noexcept {
    PyObject *str, *substr;
    Py_ssize_t start, end;
    if (!PyArg_ParseTuple(args, "OOnn", &str, &substr, &start, &end))
        return nullptr;
    str = ext::nullable(str);
    substr = ext::nullable(substr);
    // Both strings are tested before the call, and one NULL among them is enough to refuse.
    if (sp_null(str, substr))
        return nullptr;
    return sp_size_result(PyUnicode_Count(str, substr, start, end));
}

static PyObject *sp_unicode_tailmatch(PyObject *, PyObject *args) noexcept {
    PyObject *str, *substr;
    Py_ssize_t start, end;
    int direction;
    if (!PyArg_ParseTuple(args, "OOnni", &str, &substr, &start, &end, &direction))
        return nullptr;
    str = ext::nullable(str);
    substr = ext::nullable(substr);
    if (sp_null(str, substr))
        return nullptr;
    // `direction` picks the end to test: -1 compares `substr` with the start of the range, 1 with
    // its end. The result is 1 for a match, 0 for none and -1 for an error.
    return sp_size_result(PyUnicode_Tailmatch(str, substr, start, end, direction));
}

// Search result rule: -2 is the error, -1 "not found".
static PyObject *sp_search_result(Py_ssize_t result) noexcept {
    // The searches cannot use the usual -1 for errors, since that is their answer for "not found";
    // a result converter that takes -1 as a failure would be wrong for them.
    if (result == -2) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return PyLong_FromSsize_t(result);
}

static PyObject *sp_unicode_find(PyObject *, PyObject *args) noexcept {
    PyObject *str, *substr;
    Py_ssize_t start, end;
    int direction;
    if (!PyArg_ParseTuple(args, "OOnni", &str, &substr, &start, &end, &direction))
        return nullptr;
    str = ext::nullable(str);
    substr = ext::nullable(substr);
    if (sp_null(str, substr))
        return nullptr;
    // A positive direction searches forward, a negative one backward. In "abcab", with the range 0
    // to 5, "ab" is found at 0 going forward and at 3 going backward.
    return sp_search_result(PyUnicode_Find(str, substr, start, end, direction));
}

// The character search reads any object as a string: only a str is taken.
static PyObject *sp_unicode_findchar(PyObject *, PyObject *args) noexcept {
    PyObject *str;
    unsigned int ch;
    Py_ssize_t start, end;
    int direction;
    // Takes the character as a number, not as a string, so it needs no second object to guard.
    if (!PyArg_ParseTuple(args, "OInni:unicode_findchar", &str, &ch, &start, &end, &direction))
        return nullptr;
    str = ext::nullable(str);
    if (!sp_str_ok(str))
        return nullptr;
    return sp_search_result(PyUnicode_FindChar(str, ch, start, end, direction));
}

static PyObject *sp_unicode_replace(PyObject *, PyObject *args) noexcept {
    PyObject *str, *substr, *replstr;
    Py_ssize_t maxcount = -1;
    if (!PyArg_ParseTuple(args, "OOO|n", &str, &substr, &replstr, &maxcount))
        return nullptr;
    str = ext::nullable(str);
    substr = ext::nullable(substr);
    replstr = ext::nullable(replstr);
    if (sp_null(str, substr, replstr))
        return nullptr;
    // The default `maxcount` of -1 replaces each occurrence; the three strings are required, so
    // all of them were checked above.
    return PyUnicode_Replace(str, substr, replstr, maxcount);
}

// Comparison result: -1 is an error only with an exception set.
static PyObject *sp_compare_result(int result) noexcept {
    // -1 is also the plain answer "less than": "a" against "b" gives -1 with no exception pending,
    // and that must come back as the number -1.
    if (result == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(result);
}

// The stricter form, used for unicode_compare: on top of the -1 rule it asserts that a value does
// not arrive together with a pending exception.
static PyObject *sp_compare_checked(int result) noexcept {
    PyObject *value = sp_compare_result(result);
    assert(!value || !PyErr_Occurred());
    return value;
}

// The comparison reads the text up to its NUL and any object as a string: an omitted (NULL)
// text is refused, and so is anything but a str.
static PyObject *sp_unicode_comparewithasciistring(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    PyObject *left;
    // Starts as nullptr because the text is optional: if it is left out the parser does not touch
    // the variable, and the check below must find NULL there.
    const char *right = nullptr;
    Py_ssize_t right_len;
    if (!args || !PyArg_ParseTuple(args.get(), "O|y#", &left, &right, &right_len))
        return nullptr;
    left = ext::nullable(left);
    if (!sp_str_ok(left) || sp_null(right))
        return nullptr;
    // `right_len` is not used, since the comparison ends the text at its NUL. A str with
    // characters beyond that point therefore compares as greater.
    return sp_compare_result(PyUnicode_CompareWithASCIIString(left, right));
}

// Equality result: the call's int, whatever it is; it sets no exception.  The equality calls
// read any object as a string and a NULL text as one: only a str and a text are taken.
static PyObject *sp_equality_result(int result) noexcept {
    // There is no error value to look for, so the assert is the one check that the call has kept
    // to this.
    assert(!PyErr_Occurred());
    return PyLong_FromLong(result);
}

static PyObject *sp_unicode_equaltoutf8(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    PyObject *left;
    const char *right;
    Py_ssize_t right_len;
    if (!args || !PyArg_ParseTuple(args.get(), "Oz#", &left, &right, &right_len))
        return nullptr;
    left = ext::nullable(left);
    if (!sp_str_ok(left) || sp_null(right))
        return nullptr;
    // 1 means equal and 0 different. The text ends at its first NUL here;
    // sp_unicode_equaltoutf8andsize is the one that can compare beyond it.
    return sp_equality_result(PyUnicode_EqualToUTF8(left, right));
}

// An explicit size may reach past an embedded NUL, not past the text.
static PyObject *sp_unicode_equaltoutf8andsize(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 1));
    PyObject *left;
    const char *right;
    Py_ssize_t right_len, size = SIZE_DEFAULT;
    if (!args || !PyArg_ParseTuple(args.get(), "Oz#|n", &left, &right, &right_len, &size))
        return nullptr;
    left = ext::nullable(left);
    if (!sp_str_ok(left) || sp_null(right))
        return nullptr;
    // Turns the optional size into the number of bytes to compare. A -1 counts as a failure only
    // with an exception set, so both are asked for.
    size = sp_text_size(right, right_len, size);
    if (size == -1 && PyErr_Occurred())
        return nullptr;
    return sp_equality_result(PyUnicode_EqualToUTF8AndSize(left, right, size));
}

static PyObject *sp_unicode_richcompare(PyObject *, PyObject *args) noexcept {
    PyObject *left, *right;
    int op;
    if (!PyArg_ParseTuple(args, "OOi", &left, &right, &op))
        return nullptr;
    left = ext::nullable(left);
    right = ext::nullable(right);
    if (sp_null(left, right))
        return nullptr;
    // `op` is one of the numbers from Py_LT to Py_GE. If one of the objects is not a str, the call
    // returns NotImplemented and raises nothing, so no type check is needed before it.
    return PyUnicode_RichCompare(left, right, op);
}

// The identifier scan reads any object as a string: only a str is taken.
static PyObject *sp_unicode_isidentifier(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (!sp_str_ok(arg))
        return nullptr;
    return sp_int_result(PyUnicode_IsIdentifier(arg));
}

// ---- formatting and wide-character self-tests ------------------------------------------------

// One case of the formatted-string test: the format, its two arguments and the text it must
// give (nullptr: it must fail with SystemError).  The C types of the arguments follow the
// format's conversion and length modifier; a %V case takes an object, or NULL and a text.
struct FormatCase {
    // Auto leaves the arguments to be chosen from the conversion letter. %V alone needs more, as
    // it reads an object and a fallback text: VObject passes a real object, VNull a NULL one so
    // that the text is used.
    enum Arg { Auto, VObject, VNull };
    const char *format;
    // The numbers are held in the widest signed type used here and narrowed or converted to the
    // type of the conversion in sp_format_int. Cases for text and objects leave both at 0.
    long long first, second;
    const char *expected;
    Arg arg = Auto;
};

// clang-format off
static const FormatCase format_cases[] = {
    {"%u %? %u", 1, 2, nullptr}, {"%%", 0, 0, "%"}, {"%0%", 0, 0, nullptr},
    {"%00%", 0, 0, nullptr}, {"%2%", 0, 0, nullptr}, {"%02%", 0, 0, nullptr},
    {"%.0%", 0, 0, nullptr}, {"%.2%", 0, 0, nullptr}, {"%c", 99, 0, "c"}, {"%0c", 99, 0, "c"},
    {"%00c", 99, 0, "c"}, {"%2c", 99, 0, nullptr}, {"%02c", 99, 0, nullptr},
    {"%.0c", 99, 0, nullptr}, {"%.2c", 99, 0, nullptr}, {"%d", 123, 0, "123"},
    {"%i", 123, 0, "123"}, {"%u", 123, 0, "123"}, {"%x", 123, 0, "7b"}, {"%X", 123, 0, "7B"},
    {"%o", 123, 0, "173"}, {"%ld", 123, 0, "123"}, {"%li", 123, 0, "123"},
    {"%lu", 123, 0, "123"}, {"%lx", 123, 0, "7b"}, {"%lX", 123, 0, "7B"},
    {"%lo", 123, 0, "173"}, {"%lld", 123, 0, "123"}, {"%lli", 123, 0, "123"},
    {"%llu", 123, 0, "123"}, {"%llx", 123, 0, "7b"}, {"%llX", 123, 0, "7B"},
    {"%llo", 123, 0, "173"}, {"%zd", 123, 0, "123"}, {"%zi", 123, 0, "123"},
    {"%zu", 123, 0, "123"}, {"%zx", 123, 0, "7b"}, {"%zX", 123, 0, "7B"},
    {"%zo", 123, 0, "173"}, {"%td", 123, 0, "123"}, {"%ti", 123, 0, "123"},
    {"%tu", 123, 0, "123"}, {"%tx", 123, 0, "7b"}, {"%tX", 123, 0, "7B"},
    {"%to", 123, 0, "173"}, {"%jd", 123, 0, "123"}, {"%ji", 123, 0, "123"},
    {"%ju", 123, 0, "123"}, {"%jx", 123, 0, "7b"}, {"%jX", 123, 0, "7B"},
    {"%jo", 123, 0, "173"}, {"%d", -123, 0, "-123"}, {"%i", -123, 0, "-123"},
    {"%ld", -123, 0, "-123"}, {"%li", -123, 0, "-123"}, {"%lld", -123, 0, "-123"},
    {"%lli", -123, 0, "-123"}, {"%zd", -123, 0, "-123"}, {"%zi", -123, 0, "-123"},
    {"%td", -123, 0, "-123"}, {"%ti", -123, 0, "-123"}, {"%jd", -123, 0, "-123"},
    {"%ji", -123, 0, "-123"}, {"%1d", 123, 0, "123"}, {"%1i", 123, 0, "123"},
    {"%1u", 123, 0, "123"}, {"%1ld", 123, 0, "123"}, {"%1li", 123, 0, "123"},
    {"%1lu", 123, 0, "123"}, {"%1lld", 123, 0, "123"}, {"%1lli", 123, 0, "123"},
    {"%1llu", 123, 0, "123"}, {"%1zd", 123, 0, "123"}, {"%1zi", 123, 0, "123"},
    {"%1zu", 123, 0, "123"}, {"%1x", 123, 0, "7b"}, {"%1d", -123, 0, "-123"},
    {"%1i", -123, 0, "-123"}, {"%1ld", -123, 0, "-123"}, {"%1li", -123, 0, "-123"},
    {"%1lld", -123, 0, "-123"}, {"%1lli", -123, 0, "-123"}, {"%1zd", -123, 0, "-123"},
    {"%1zi", -123, 0, "-123"}, {"%5d", 123, 0, "  123"}, {"%5i", 123, 0, "  123"},
    {"%5u", 123, 0, "  123"}, {"%5ld", 123, 0, "  123"}, {"%5li", 123, 0, "  123"},
    {"%5lu", 123, 0, "  123"}, {"%5lld", 123, 0, "  123"}, {"%5lli", 123, 0, "  123"},
    {"%5llu", 123, 0, "  123"}, {"%5zd", 123, 0, "  123"}, {"%5zi", 123, 0, "  123"},
    {"%5zu", 123, 0, "  123"}, {"%5x", 123, 0, "   7b"}, {"%5d", -123, 0, " -123"},
    {"%5i", -123, 0, " -123"}, {"%5ld", -123, 0, " -123"}, {"%5li", -123, 0, " -123"},
    {"%5lld", -123, 0, " -123"}, {"%5lli", -123, 0, " -123"}, {"%5zd", -123, 0, " -123"},
    {"%5zi", -123, 0, " -123"}, {"%05d", 123, 0, "00123"}, {"%05i", 123, 0, "00123"},
    {"%05u", 123, 0, "00123"}, {"%05ld", 123, 0, "00123"}, {"%05li", 123, 0, "00123"},
    {"%05lu", 123, 0, "00123"}, {"%05lld", 123, 0, "00123"}, {"%05lli", 123, 0, "00123"},
    {"%05llu", 123, 0, "00123"}, {"%05zd", 123, 0, "00123"}, {"%05zi", 123, 0, "00123"},
    {"%05zu", 123, 0, "00123"}, {"%05x", 123, 0, "0007b"}, {"%05d", -123, 0, "-0123"},
    {"%05i", -123, 0, "-0123"}, {"%05ld", -123, 0, "-0123"}, {"%05li", -123, 0, "-0123"},
    {"%05lld", -123, 0, "-0123"}, {"%05lli", -123, 0, "-0123"}, {"%05zd", -123, 0, "-0123"},
    {"%05zi", -123, 0, "-0123"}, {"%.1d", 123, 0, "123"}, {"%.1i", 123, 0, "123"},
    {"%.1u", 123, 0, "123"}, {"%.1ld", 123, 0, "123"}, {"%.1li", 123, 0, "123"},
    {"%.1lu", 123, 0, "123"}, {"%.1lld", 123, 0, "123"}, {"%.1lli", 123, 0, "123"},
    {"%.1llu", 123, 0, "123"}, {"%.1zd", 123, 0, "123"}, {"%.1zi", 123, 0, "123"},
    {"%.1zu", 123, 0, "123"}, {"%.1x", 123, 0, "7b"}, {"%.1d", -123, 0, "-123"},
    {"%.1i", -123, 0, "-123"}, {"%.1ld", -123, 0, "-123"}, {"%.1li", -123, 0, "-123"},
    {"%.1lld", -123, 0, "-123"}, {"%.1lli", -123, 0, "-123"}, {"%.1zd", -123, 0, "-123"},
    {"%.1zi", -123, 0, "-123"}, {"%.5d", 123, 0, "00123"}, {"%.5i", 123, 0, "00123"},
    {"%.5u", 123, 0, "00123"}, {"%.5ld", 123, 0, "00123"}, {"%.5li", 123, 0, "00123"},
    {"%.5lu", 123, 0, "00123"}, {"%.5lld", 123, 0, "00123"}, {"%.5lli", 123, 0, "00123"},
    {"%.5llu", 123, 0, "00123"}, {"%.5zd", 123, 0, "00123"}, {"%.5zi", 123, 0, "00123"},
    {"%.5zu", 123, 0, "00123"}, {"%.5x", 123, 0, "0007b"}, {"%.5d", -123, 0, "-00123"},
    {"%.5i", -123, 0, "-00123"}, {"%.5ld", -123, 0, "-00123"}, {"%.5li", -123, 0, "-00123"},
    {"%.5lld", -123, 0, "-00123"}, {"%.5lli", -123, 0, "-00123"}, {"%.5zd", -123, 0, "-00123"},
    {"%.5zi", -123, 0, "-00123"}, {"%7.5d", 123, 0, "  00123"}, {"%7.5i", 123, 0, "  00123"},
    {"%7.5u", 123, 0, "  00123"}, {"%7.5ld", 123, 0, "  00123"}, {"%7.5li", 123, 0, "  00123"},
    {"%7.5lu", 123, 0, "  00123"}, {"%7.5lld", 123, 0, "  00123"},
    {"%7.5lli", 123, 0, "  00123"}, {"%7.5llu", 123, 0, "  00123"},
    {"%7.5zd", 123, 0, "  00123"}, {"%7.5zi", 123, 0, "  00123"},
    {"%7.5zu", 123, 0, "  00123"}, {"%7.5x", 123, 0, "  0007b"}, {"%7.5d", -123, 0, " -00123"},
    {"%7.5i", -123, 0, " -00123"}, {"%7.5ld", -123, 0, " -00123"},
    {"%7.5li", -123, 0, " -00123"}, {"%7.5lld", -123, 0, " -00123"},
    {"%7.5lli", -123, 0, " -00123"}, {"%7.5zd", -123, 0, " -00123"},
    {"%7.5zi", -123, 0, " -00123"}, {"%07.5d", 123, 0, "0000123"},
    {"%07.5i", 123, 0, "0000123"}, {"%07.5u", 123, 0, "0000123"},
    {"%07.5ld", 123, 0, "0000123"}, {"%07.5li", 123, 0, "0000123"},
    {"%07.5lu", 123, 0, "0000123"}, {"%07.5lld", 123, 0, "0000123"},
    {"%07.5lli", 123, 0, "0000123"}, {"%07.5llu", 123, 0, "0000123"},
    {"%07.5zd", 123, 0, "0000123"}, {"%07.5zi", 123, 0, "0000123"},
    {"%07.5zu", 123, 0, "0000123"}, {"%07.5x", 123, 0, "000007b"},
    {"%07.5d", -123, 0, "-000123"}, {"%07.5i", -123, 0, "-000123"},
    {"%07.5ld", -123, 0, "-000123"}, {"%07.5li", -123, 0, "-000123"},
    {"%07.5lld", -123, 0, "-000123"}, {"%07.5lli", -123, 0, "-000123"},
    {"%07.5zd", -123, 0, "-000123"}, {"%07.5zi", -123, 0, "-000123"},
    {"%5.7d", 123, 0, "0000123"}, {"%5.7i", 123, 0, "0000123"}, {"%5.7u", 123, 0, "0000123"},
    {"%5.7ld", 123, 0, "0000123"}, {"%5.7li", 123, 0, "0000123"},
    {"%5.7lu", 123, 0, "0000123"}, {"%5.7lld", 123, 0, "0000123"},
    {"%5.7lli", 123, 0, "0000123"}, {"%5.7llu", 123, 0, "0000123"},
    {"%5.7zd", 123, 0, "0000123"}, {"%5.7zi", 123, 0, "0000123"},
    {"%5.7zu", 123, 0, "0000123"}, {"%5.7x", 123, 0, "000007b"},
    {"%5.7d", -123, 0, "-0000123"}, {"%5.7i", -123, 0, "-0000123"},
    {"%5.7ld", -123, 0, "-0000123"}, {"%5.7li", -123, 0, "-0000123"},
    {"%5.7lld", -123, 0, "-0000123"}, {"%5.7lli", -123, 0, "-0000123"},
    {"%5.7zd", -123, 0, "-0000123"}, {"%5.7zi", -123, 0, "-0000123"},
    {"%05.7d", 123, 0, "0000123"}, {"%05.7i", 123, 0, "0000123"},
    {"%05.7u", 123, 0, "0000123"}, {"%05.7ld", 123, 0, "0000123"},
    {"%05.7li", 123, 0, "0000123"}, {"%05.7lu", 123, 0, "0000123"},
    {"%05.7lld", 123, 0, "0000123"}, {"%05.7lli", 123, 0, "0000123"},
    {"%05.7llu", 123, 0, "0000123"}, {"%05.7zd", 123, 0, "0000123"},
    {"%05.7zi", 123, 0, "0000123"}, {"%05.7zu", 123, 0, "0000123"},
    {"%05.7x", 123, 0, "000007b"}, {"%05.7d", -123, 0, "-0000123"},
    {"%05.7i", -123, 0, "-0000123"}, {"%05.7ld", -123, 0, "-0000123"},
    {"%05.7li", -123, 0, "-0000123"}, {"%05.7lld", -123, 0, "-0000123"},
    {"%05.7lli", -123, 0, "-0000123"}, {"%05.7zd", -123, 0, "-0000123"},
    {"%05.7zi", -123, 0, "-0000123"}, {"%.0d", 0, 0, "0"}, {"%.0i", 0, 0, "0"},
    {"%.0u", 0, 0, "0"}, {"%.0ld", 0, 0, "0"}, {"%.0li", 0, 0, "0"}, {"%.0lu", 0, 0, "0"},
    {"%.0lld", 0, 0, "0"}, {"%.0lli", 0, 0, "0"}, {"%.0llu", 0, 0, "0"}, {"%.0zd", 0, 0, "0"},
    {"%.0zi", 0, 0, "0"}, {"%.0zu", 0, 0, "0"}, {"%.0x", 0, 0, "0"}, {"%s", 0, 0, "None"},
    {"%ls", 0, 0, "None"}, {"%U", 0, 0, "None"}, {"%A", 0, 0, "None"}, {"%S", 0, 0, "None"},
    {"%R", 0, 0, "None"}, {"%V", 0, 0, "None", FormatCase::VObject},
    {"%V", 0, 0, "None", FormatCase::VNull}, {"%lV", 0, 0, "None", FormatCase::VNull},
    {"%1s", 0, 0, "None"}, {"%1ls", 0, 0, "None"}, {"%1U", 0, 0, "None"},
    {"%1A", 0, 0, "None"}, {"%1S", 0, 0, "None"}, {"%1R", 0, 0, "None"},
    {"%1V", 0, 0, "None", FormatCase::VObject}, {"%1V", 0, 0, "None", FormatCase::VNull},
    {"%1lV", 0, 0, "None", FormatCase::VNull}, {"%5s", 0, 0, " None"}, {"%5ls", 0, 0, " None"},
    {"%5U", 0, 0, " None"}, {"%5A", 0, 0, " None"}, {"%5S", 0, 0, " None"},
    {"%5R", 0, 0, " None"}, {"%5V", 0, 0, " None", FormatCase::VObject},
    {"%5V", 0, 0, " None", FormatCase::VNull}, {"%5lV", 0, 0, " None", FormatCase::VNull},
    {"%.1s", 0, 0, "N"}, {"%.1ls", 0, 0, "N"}, {"%.1U", 0, 0, "N"}, {"%.1A", 0, 0, "N"},
    {"%.1S", 0, 0, "N"}, {"%.1R", 0, 0, "N"}, {"%.1V", 0, 0, "N", FormatCase::VObject},
    {"%.1V", 0, 0, "N", FormatCase::VNull}, {"%.1lV", 0, 0, "N", FormatCase::VNull},
    {"%.5s", 0, 0, "None"}, {"%.5ls", 0, 0, "None"}, {"%.5U", 0, 0, "None"},
    {"%.5A", 0, 0, "None"}, {"%.5S", 0, 0, "None"}, {"%.5R", 0, 0, "None"},
    {"%.5V", 0, 0, "None", FormatCase::VObject}, {"%.5V", 0, 0, "None", FormatCase::VNull},
    {"%.5lV", 0, 0, "None", FormatCase::VNull}, {"%5.1s", 0, 0, "    N"},
    {"%5.1ls", 0, 0, "    N"}, {"%5.1U", 0, 0, "    N"}, {"%5.1A", 0, 0, "    N"},
    {"%5.1S", 0, 0, "    N"}, {"%5.1R", 0, 0, "    N"},
    {"%5.1V", 0, 0, "    N", FormatCase::VObject}, {"%5.1V", 0, 0, "    N", FormatCase::VNull},
    {"%5.1lV", 0, 0, "    N", FormatCase::VNull}, {"%1.5s", 0, 0, "None"},
    {"%1.5ls", 0, 0, "None"}, {"%1.5U", 0, 0, "None"}, {"%1.5A", 0, 0, "None"},
    {"%1.5S", 0, 0, "None"}, {"%1.5R", 0, 0, "None"},
    {"%1.5V", 0, 0, "None", FormatCase::VObject}, {"%1.5V", 0, 0, "None", FormatCase::VNull},
    {"%1.5lV", 0, 0, "None", FormatCase::VNull},
};
// clang-format on

// The C type an integer conversion reads, by length modifier and signedness.
enum class IntKind {
    // Signed and unsigned kinds come in pairs, one pair for each length modifier. The exact type
    // matters because a variadic call does not convert its arguments to what the format reads: a
    // wrong width would make the call pick up the wrong bytes.
    Int,
    UInt,
    Long,
    ULong,
    LongLong,
    ULongLong,
    Ssize,
    Size,
    Ptrdiff,
    UPtrdiff,
    Intmax,
    UIntmax
};

static IntKind sp_int_kind(const char *modifier, bool is_signed) noexcept {
    // "ll" must be tested before the switch, where its first letter would pass for a plain 'l'.
    // `modifier` points into the rest of the format, so just two characters are compared: "lld" is
    // LongLong, while "ld" falls through to Long.
    if (!std::strncmp(modifier, "ll", 2))
        return is_signed ? IntKind::LongLong : IntKind::ULongLong;
    switch (modifier[0]) {
    case 'l':
        return is_signed ? IntKind::Long : IntKind::ULong;
    case 'z':
        return is_signed ? IntKind::Ssize : IntKind::Size;
    case 't':
        return is_signed ? IntKind::Ptrdiff : IntKind::UPtrdiff;
    case 'j':
        return is_signed ? IntKind::Intmax : IntKind::UIntmax;
    // Without a modifier the first character is the conversion letter itself, such as 'd' or 'x',
    // and the plain int kinds apply.
    default:
        return is_signed ? IntKind::Int : IntKind::UInt;
    }
}

// The constructor called with an integer first argument of the kind the format reads; the
// second argument is an int (a format that reads it reads the same kind, as "%u %? %u").
static PyObject *sp_format_int(const char *format, IntKind kind, long long a,
                               long long b) noexcept {
    // Most formats read one argument. The second is then left unread, which a variadic call
    // permits.
    int second = static_cast<int>(b);
    switch (kind) {
    case IntKind::Int:
        return PyUnicode_FromFormat(format, static_cast<int>(a), second);
    case IntKind::UInt:
        // The format "%u %? %u" lands here with 1 and 2, so the second argument is made unsigned
        // as well.
        return PyUnicode_FromFormat(format, static_cast<unsigned int>(a),
                                    static_cast<unsigned int>(b));
    case IntKind::Long:
        return PyUnicode_FromFormat(format, static_cast<long>(a), second);
    case IntKind::ULong:
        return PyUnicode_FromFormat(format, static_cast<unsigned long>(a), second);
    case IntKind::LongLong:
        return PyUnicode_FromFormat(format, a, second);
    case IntKind::ULongLong:
        return PyUnicode_FromFormat(format, static_cast<unsigned long long>(a), second);
    case IntKind::Ssize:
        return PyUnicode_FromFormat(format, static_cast<Py_ssize_t>(a), second);
    case IntKind::Size:
        return PyUnicode_FromFormat(format, static_cast<size_t>(a), second);
    case IntKind::Ptrdiff:
        return PyUnicode_FromFormat(format, static_cast<ptrdiff_t>(a), second);
    case IntKind::UPtrdiff:
        // The standard library has no name for the unsigned counterpart of ptrdiff_t, so it is
        // derived from the type.
        return PyUnicode_FromFormat(format, static_cast<std::make_unsigned_t<ptrdiff_t>>(a),
                                    second);
    case IntKind::Intmax:
        return PyUnicode_FromFormat(format, static_cast<intmax_t>(a), second);
    case IntKind::UIntmax:
        return PyUnicode_FromFormat(format, static_cast<uintmax_t>(a), second);
    }
    // Each kind returns from the switch; this covers a value outside the enumeration.
    return nullptr;
}

// One case's call: the conversion is the format's last letter (the first one for "%u %? %u"),
// after the flags, width, precision and length modifier.
static PyObject *sp_format_case(const FormatCase &c, PyObject *unicode) noexcept {
    static const wchar_t wide_none[] = L"None";
    PyObject *none = Py_GetConstantBorrowed(Py_CONSTANT_NONE);
    // Each format in the table starts with '%', which is skipped here. For "%07.5lld" the first
    // loop then passes "07.5", `modifier` is left at "lld", the second loop passes "ll" and `p`
    // stops at 'd'.
    const char *p = c.format + 1;
    // The test of *p is needed because strchr also finds the NUL that ends its own string; without
    // it the loop would run on past the end of the format.
    while (*p && std::strchr("0123456789.", *p))
        p++;
    const char *modifier = p;
    while (*p && std::strchr("lzjt", *p))
        p++;
    // Used for 's' and 'V' only, where an 'l' means that the text consists of wchar_t; the integer
    // conversions read the modifier through sp_int_kind.
    bool wide = *modifier == 'l';
    switch (*p) {
    case 'd':
    case 'i':
        return sp_format_int(c.format, sp_int_kind(modifier, true), c.first, c.second);
    case 'u':
    // The hexadecimal and octal conversions read unsigned values, like 'u'.
    case 'x':
    case 'X':
    case 'o':
        return sp_format_int(c.format, sp_int_kind(modifier, false), c.first, c.second);
    case 's':
        // The argument type must follow the modifier: %ls reads wchar_t and would misread a char
        // text. The 0 after it is not read by the format.
        return wide ? PyUnicode_FromFormat(c.format, wide_none, 0)
                    : PyUnicode_FromFormat(c.format, "None", 0);
    case 'U':
        // %U takes a str object, so it gets the string "None" rather than the None object.
        return PyUnicode_FromFormat(c.format, unicode, 0);
    case 'A':
    case 'S':
    case 'R':
        // These get the None object because its str, repr and ascii forms are the same four
        // letters, which lets the table expect "None" for each of them. A str would come out of %R
        // and %A in quotes.
        return PyUnicode_FromFormat(c.format, none, 0);
    case 'V':
        // With a real object the text must not be used; if "ignored" shows up in the result, the
        // comparison with "None" fails.
        if (c.arg == FormatCase::VObject)
            return PyUnicode_FromFormat(c.format, unicode, "ignored");
        // The NULL is cast to an object pointer so that the variadic call receives the type %V
        // reads. The text after it is the one to be formatted, wide for %lV and narrow otherwise.
        return wide ? PyUnicode_FromFormat(c.format, static_cast<PyObject *>(nullptr), wide_none)
                    : PyUnicode_FromFormat(c.format, static_cast<PyObject *>(nullptr), "None");
    default: // '%', 'c'
        // A character is passed as an int, so 99 gives "c". The '%' forms read no argument, and
        // the formats that must fail, such as "%0%", come through here as well.
        return PyUnicode_FromFormat(c.format, static_cast<int>(c.first),
                                    static_cast<int>(c.second));
    }
}

// 1 when `result` is NULL with SystemError (cleared); 0 with AssertionError when there is a
// result, or with the other exception left in place.
static int check_raised_systemerror(PyObject *result, const char *msg) noexcept {
    // The result is only tested, not released: it stays with the caller.
    if (result) {
        PyErr_Format(PyExc_AssertionError, "SystemError not raised: %s", msg);
        return 0;
    }
    // A NULL result must come with an exception, which is what this call examines.
    if (PyErr_ExceptionMatches(PyExc_SystemError)) {
        // The expected exception has done its job. Left in place, it would still be pending when
        // the next case calls into the interpreter.
        PyErr_Clear();
        return 1;
    }
    return 0;
}

static PyObject *sp_test_string_from_format(PyObject *, PyObject *) noexcept {
    // One string serves the whole table: it is the object for the %U cases and for the %V cases
    // that take an object.
    ext::Ref unicode = ext::Ref::steal(PyUnicode_FromString("None"));
    if (!unicode)
        return nullptr;
    for (const FormatCase &c : format_cases) {
        // The Ref belongs to the loop body, so each result is released before the next case, also
        // on the early returns.
        ext::Ref result = ext::Ref::steal(sp_format_case(c, unicode.get()));
        if (!c.expected) {
            // The format doubles as the message, so a missing SystemError names the case that
            // failed.
            if (!check_raised_systemerror(result.get(), c.format))
                return nullptr;
            continue;
        }
        if (!result)
            return nullptr;
        if (PyUnicode_CompareWithASCIIString(result.get(), c.expected) != 0) {
            // The bytes object must outlive `got`, which points into it and is read by
            // PyErr_Format below.
            ext::Ref utf8 = ext::Ref::steal(PyUnicode_AsUTF8String(result.get()));
            // A result that cannot be encoded shows as "?".
            const char *got = utf8 ? PyBytes_AsString(utf8.get()) : "?";
            // Removes what a failed encoding may have left behind, so that the AssertionError is
            // the exception reported.
            PyErr_Clear();
            PyErr_Format(PyExc_AssertionError,
                         "test_string_from_format: failed at \"%s\" expected \"%s\" got \"%s\"",
                         c.format, c.expected, got ? got : "?");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

static PyObject *sp_test_widechar(PyObject *, PyObject *) noexcept {
    static const wchar_t wtext[2] = {static_cast<wchar_t>(0x10ABCD), 0};
    // The length leaves out the 0 that ends the array.
    const size_t wtextlen = 1;
    // One more than 0x10FFFF, the greatest code point, so no string may contain it.
    static const wchar_t invalid[1] = {static_cast<wchar_t>(0x110000)};
    ext::Ref wide =
        ext::Ref::steal(PyUnicode_FromWideChar(wtext, static_cast<Py_ssize_t>(wtextlen)));
    if (!wide)
        return nullptr;
    // The UTF-8 spelling of the character in `wtext`, so both strings should be one character long
    // and equal.
    ext::Ref utf8 = ext::Ref::steal(PyUnicode_FromString("\xf4\x8a\xaf\x8d"));
    if (!utf8)
        return nullptr;
    // The length is compared first to give a difference in length a message of its own.
    if (PyUnicode_GetLength(wide.get()) != PyUnicode_GetLength(utf8.get())) {
        PyErr_SetString(PyExc_AssertionError,
                        "test_widechar: wide string and utf8 string have different length");
        return nullptr;
    }
    int compared = PyUnicode_Compare(wide.get(), utf8.get());
    // Both strings have served their purpose once the result is stored; assigning an empty Ref
    // releases them before the outcome is looked at.
    wide = ext::Ref();
    utf8 = ext::Ref();
    if (compared != 0) {
        // A nonzero result can also mean that the comparison failed. Its exception is then kept,
        // and the AssertionError is set only if there is none.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_AssertionError,
                            "test_widechar: wide string and utf8 string are different");
        return nullptr;
    }
    ext::Ref refused = ext::Ref::steal(PyUnicode_FromWideChar(invalid, 1));
    // Success is the failure case here: the call was expected to return NULL.
    if (refused) {
        PyErr_SetString(PyExc_AssertionError,
                        "test_widechar: PyUnicode_FromWideChar(L\"\\U00110000\", 1) didn't fail");
        return nullptr;
    }
    // The exception of the refused call is the expected one and has to go, as a method must not
    // return None with an exception pending.
    PyErr_Clear();
    Py_RETURN_NONE;
}

// The flag must match how a function reads its input: METH_O passes the object itself,
// METH_VARARGS a tuple to parse. In the shared templates, each REFUSE stands for an argument that
// may not be NULL. unicode_ascharmapstring refuses NULL for the string but not for the mapping,
// and unicode_join and unicode_format leave both arguments to the call.
static PyMethodDef unicode_methods[] = {
    {"codec_incrementalencoder", sp_codec_incrementalencoder, METH_VARARGS, nullptr},
    {"codec_incrementaldecoder", sp_codec_incrementaldecoder, METH_VARARGS, nullptr},
    {"test_unicode_compare_with_ascii", sp_test_unicode_compare_with_ascii, METH_NOARGS, nullptr},
    {"test_string_from_format", sp_test_string_from_format, METH_NOARGS, nullptr},
    {"test_widechar", sp_test_widechar, METH_NOARGS, nullptr},
    {"unicode_writechar", sp_unicode_writechar, METH_VARARGS, nullptr},
    {"unicode_resize", sp_unicode_resize, METH_VARARGS, nullptr},
    {"unicode_append", sp_unicode_append<false>, METH_VARARGS, nullptr},
    {"unicode_appendanddel", sp_unicode_append<true>, METH_VARARGS, nullptr},
    {"unicode_fromstringandsize", sp_unicode_fromstringandsize, METH_VARARGS, nullptr},
    {"unicode_fromstring", sp_unicode_from_text<PyUnicode_FromString>, METH_O, nullptr},
    {"unicode_substring", sp_unicode_substring, METH_VARARGS, nullptr},
    {"unicode_getlength", sp_size_of<PyUnicode_GetLength, REFUSE>, METH_O, nullptr},
    {"unicode_readchar", sp_unicode_readchar, METH_VARARGS, nullptr},
    {"unicode_fromencodedobject", sp_unicode_fromencodedobject, METH_VARARGS, nullptr},
    {"unicode_fromobject", sp_object_of<PyUnicode_FromObject, REFUSE>, METH_O, nullptr},
    {"unicode_interninplace", sp_unicode_interninplace, METH_O, nullptr},
    {"unicode_internfromstring", sp_unicode_from_text<PyUnicode_InternFromString>, METH_O, nullptr},
    {"unicode_fromwidechar", sp_unicode_fromwidechar, METH_VARARGS, nullptr},
    {"unicode_aswidechar", sp_unicode_aswidechar, METH_VARARGS, nullptr},
    {"unicode_aswidechar_null", sp_unicode_aswidechar_null, METH_VARARGS, nullptr},
    {"unicode_aswidecharstring", sp_unicode_aswidecharstring, METH_VARARGS, nullptr},
    {"unicode_aswidecharstring_null", sp_unicode_aswidecharstring_null, METH_VARARGS, nullptr},
    {"unicode_fromordinal", sp_unicode_fromordinal, METH_VARARGS, nullptr},
    {"unicode_asutf8andsize", sp_unicode_asutf8andsize, METH_VARARGS, nullptr},
    {"unicode_asutf8andsize_null", sp_unicode_asutf8andsize_null, METH_VARARGS, nullptr},
    {"unicode_getdefaultencoding", sp_unicode_getdefaultencoding, METH_NOARGS, nullptr},
    {"unicode_decode", sp_unicode_decode, METH_VARARGS, nullptr},
    {"unicode_asencodedstring", sp_unicode_asencodedstring, METH_VARARGS, nullptr},
    {"unicode_buildencodingmap", sp_object_of<PyUnicode_BuildEncodingMap, REFUSE>, METH_O, nullptr},
    {"unicode_decodeutf7", sp_decode<PyUnicode_DecodeUTF7>, METH_VARARGS, nullptr},
    {"unicode_decodeutf7stateful", sp_decode_stateful<PyUnicode_DecodeUTF7Stateful>, METH_VARARGS,
     nullptr},
    {"unicode_decodeutf8", sp_decode<PyUnicode_DecodeUTF8>, METH_VARARGS, nullptr},
    {"unicode_decodeutf8stateful", sp_decode_stateful<PyUnicode_DecodeUTF8Stateful>, METH_VARARGS,
     nullptr},
    {"unicode_asutf8string", sp_object_of<PyUnicode_AsUTF8String, REFUSE>, METH_O, nullptr},
    {"unicode_decodeutf16", sp_decode_ordered<PyUnicode_DecodeUTF16>, METH_VARARGS, nullptr},
    {"unicode_decodeutf16stateful", sp_decode_ordered_stateful<PyUnicode_DecodeUTF16Stateful>,
     METH_VARARGS, nullptr},
    {"unicode_asutf16string", sp_object_of<PyUnicode_AsUTF16String, REFUSE>, METH_O, nullptr},
    {"unicode_decodeutf32", sp_decode_ordered<PyUnicode_DecodeUTF32>, METH_VARARGS, nullptr},
    {"unicode_decodeutf32stateful", sp_decode_ordered_stateful<PyUnicode_DecodeUTF32Stateful>,
     METH_VARARGS, nullptr},
    {"unicode_asutf32string", sp_object_of<PyUnicode_AsUTF32String, REFUSE>, METH_O, nullptr},
    {"unicode_decodeunicodeescape", sp_decode<PyUnicode_DecodeUnicodeEscape>, METH_VARARGS,
     nullptr},
    {"unicode_asunicodeescapestring", sp_object_of<PyUnicode_AsUnicodeEscapeString, REFUSE>, METH_O,
     nullptr},
    {"unicode_decoderawunicodeescape", sp_decode<PyUnicode_DecodeRawUnicodeEscape>, METH_VARARGS,
     nullptr},
    {"unicode_asrawunicodeescapestring", sp_object_of<PyUnicode_AsRawUnicodeEscapeString, REFUSE>,
     METH_O, nullptr},
    {"unicode_decodelatin1", sp_decode<PyUnicode_DecodeLatin1>, METH_VARARGS, nullptr},
    {"unicode_aslatin1string", sp_object_of<PyUnicode_AsLatin1String, REFUSE>, METH_O, nullptr},
    {"unicode_decodeascii", sp_decode<PyUnicode_DecodeASCII>, METH_VARARGS, nullptr},
    {"unicode_asasciistring", sp_object_of<PyUnicode_AsASCIIString, REFUSE>, METH_O, nullptr},
    {"unicode_decodecharmap", sp_unicode_decodecharmap, METH_VARARGS, nullptr},
    {"unicode_ascharmapstring", sp_call_oo<PyUnicode_AsCharmapString, sp_object_result, REFUSE>,
     METH_VARARGS, nullptr},
    {"unicode_decodelocaleandsize", sp_decode<PyUnicode_DecodeLocaleAndSize>, METH_VARARGS,
     nullptr},
    {"unicode_decodelocale", sp_unicode_decodelocale, METH_VARARGS, nullptr},
    {"unicode_encodelocale", sp_unicode_encodelocale, METH_VARARGS, nullptr},
    {"unicode_decodefsdefault", sp_unicode_decodefsdefault, METH_VARARGS, nullptr},
    {"unicode_decodefsdefaultandsize", sp_unicode_decodefsdefaultandsize, METH_VARARGS, nullptr},
    {"unicode_encodefsdefault", sp_object_of<PyUnicode_EncodeFSDefault, REFUSE>, METH_O, nullptr},
    {"unicode_concat", sp_call_oo<PyUnicode_Concat, sp_object_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"unicode_splitlines", sp_unicode_splitlines, METH_VARARGS, nullptr},
    {"unicode_split", sp_unicode_split<PyUnicode_Split>, METH_VARARGS, nullptr},
    {"unicode_rsplit", sp_unicode_split<PyUnicode_RSplit>, METH_VARARGS, nullptr},
    {"unicode_partition", sp_call_oo<PyUnicode_Partition, sp_object_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"unicode_rpartition", sp_call_oo<PyUnicode_RPartition, sp_object_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"unicode_translate", sp_unicode_translate, METH_VARARGS, nullptr},
    {"unicode_join", sp_call_oo<PyUnicode_Join, sp_object_result>, METH_VARARGS, nullptr},
    {"unicode_count", sp_unicode_count, METH_VARARGS, nullptr},
    {"unicode_tailmatch", sp_unicode_tailmatch, METH_VARARGS, nullptr},
    {"unicode_find", sp_unicode_find, METH_VARARGS, nullptr},
    {"unicode_findchar", sp_unicode_findchar, METH_VARARGS, nullptr},
    {"unicode_replace", sp_unicode_replace, METH_VARARGS, nullptr},
    {"unicode_compare", sp_call_oo<PyUnicode_Compare, sp_compare_checked, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"unicode_comparewithasciistring", sp_unicode_comparewithasciistring, METH_VARARGS, nullptr},
    {"unicode_equaltoutf8", sp_unicode_equaltoutf8, METH_VARARGS, nullptr},
    {"unicode_equaltoutf8andsize", sp_unicode_equaltoutf8andsize, METH_VARARGS, nullptr},
    {"unicode_richcompare", sp_unicode_richcompare, METH_VARARGS, nullptr},
    {"unicode_format", sp_call_oo<PyUnicode_Format, sp_object_result>, METH_VARARGS, nullptr},
    {"unicode_contains", sp_call_oo<PyUnicode_Contains, sp_int_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"unicode_isidentifier", sp_unicode_isidentifier, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Adds the functions to the module `m`. On failure it returns -1 with the exception set, which
// makes the module's init function give up.
int sp_init_unicode(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, unicode_methods) < 0 ? -1 : 0;
}
