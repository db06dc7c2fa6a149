// The codec harnesses' check: one codec module's codecs, the codec chosen by the input's first
// byte, called through the codec objects and their incremental classes (C all the way down).
//
// An input is [codec][mode][cut count][cuts...][payload].  Modes 0 and 1 (the mode byte's low two
// bits) decode the payload whole and in pieces cut at the input's points: the two must agree
// (both fail alike, or give the same text).  Modes 2 and 3 encode a text (code points from the
// payload's byte pairs, or the payload decoded by the codec under replace) whole and in pieces
// likewise, and whatever strict encoding accepts must decode back to the text, but for the
// one-way mappings of `one_way`.  Bit 2 of the mode byte picks the errors handling: strict when
// clear, else replace, which must never fail.
#include "check.h"

#include "ext/ext.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ext::Ref;
using fuzz::attr;
using fuzz::interned;

// Characters that encode to bytes decoding to another character.
struct OneWay {
    std::string_view codec;
    Py_UCS4 from, to;
};
constexpr OneWay one_way[] = {
    {"shift_jis", 0xa5, '\\'}, {"shift_jis", 0x203e, '~'}, {"euc_jp", 0xa5, '\\'},
    {"euc_jp", 0x203e, '~'},   {"cp932", 0xa2, 0xffe0},    {"cp932", 0xa3, 0xffe1},
    {"cp932", 0xac, 0xffe2},   {"cp932", 0x2016, 0x2225},  {"cp932", 0x2212, 0xff0d},
    {"cp932", 0x301c, 0xff5e}, {"cp950", 0xa2, 0xffe0},    {"cp950", 0xa3, 0xffe1},
    {"cp950", 0xa5, 0xffe5},   {"cp950", 0x2022, 0x2027},  {"cp950", 0x203e, 0xaf},
    {"cp950", 0x223c, 0xff5e}, {"cp950", 0x2609, 0x2299},  {"cp950", 0x2641, 0x2295},
    {"cp950", 0xff64, 0xfe51},
};

// JIS X 0213 and HKSCS characters that the next character may join into one code: an encoder
// holds such a character back at the end of a piece.
constexpr Py_UCS4 pair_starters[] = {0xe6,   0x254,  0x259,  0x25a,  0x28c,  0x2e5,  0x2e9,  0x304b,
                                     0x304d, 0x304f, 0x3051, 0x3053, 0x30ab, 0x30ad, 0x30af, 0x30b1,
                                     0x30b3, 0x30bb, 0x30c4, 0x30c8, 0x31f7, 0xca,   0xea};
constexpr std::string_view pair_codecs[] = {"euc_jis_2004",   "shift_jis_2004",  "euc_jisx0213",
                                            "shift_jisx0213", "iso2022_jp_2004", "iso2022_jp_3",
                                            "big5hkscs"};

struct Codec {
    std::string name;
    Ref encode, decode;                 // the codec object's methods
    Ref encoder, decoder;               // the incremental classes
    Ref encoder_encode, decoder_decode; // their methods, looked up once
    std::vector<OneWay> one_way;
    bool pairs = false;   // its encoder holds back a pair starter
    bool escapes = false; // an escape codec: an ESC in the text is read back as an escape
};

// Process-wide: the driver is single-threaded and these live until the process ends.
std::vector<Codec> codecs;
Ref str_strict, str_replace, empty_bytes, empty_str;

// What a call gave: its result, or the UnicodeError it raised.
struct Outcome {
    Ref value; // the result, or null
    Ref error; // the UnicodeError, when value is null
};

// The caller's context of a finding: the codec and the text or bytes it was given.
struct Context {
    const Codec &codec;
    PyObject *input;
};

// A call's result as an Outcome; an exception other than a UnicodeError is a finding.
Outcome attempt(PyObject *result, const Context &cx, const char *what) noexcept {
    if (result)
        return {Ref::steal(result), Ref()};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        fprintf(stderr, "%s: %s of %s raises\n", cx.codec.name.c_str(), what,
                fuzz::repr(cx.input).c_str());
        fuzz::python_finding();
    }
    return {Ref(), Ref::steal(PyErr_GetRaisedException())};
}

// As the check's messages show an outcome: (True, value) or (False, error).
std::string show(const Outcome &o) noexcept {
    return o.value ? "(True, " + fuzz::repr(o.value.get()) + ")"
                   : "(False, " + fuzz::repr(o.error.get()) + ")";
}

bool equal(PyObject *a, PyObject *b) noexcept {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0)
        fuzz::python_finding();
    return r == 1;
}

// Both give equal values, or both raise the same type of error.
bool same(const Outcome &a, const Outcome &b) noexcept {
    if (a.value && b.value)
        return equal(a.value.get(), b.value.get());
    return !a.value && !b.value && Py_TYPE(a.error.get()) == Py_TYPE(b.error.get());
}

// The first item of a whole-string call's (result, length).
PyObject *first_of(PyObject *pair) noexcept {
    if (!pair)
        return nullptr;
    PyObject *item = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
    Py_DECREF(pair);
    return item;
}

PyObject *call_whole(PyObject *method, PyObject *input, PyObject *errors) noexcept {
    PyObject *args[] = {input, errors};
    return first_of(PyObject_Vectorcall(method, args, 2, nullptr));
}

// The pieces of `seq` (bytes or str) between the sorted cut positions.
Ref cut(PyObject *seq, const std::vector<Py_ssize_t> &at) noexcept {
    Py_ssize_t n = PyObject_Length(seq);
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts)
        fuzz::python_finding();
    Py_ssize_t start = 0;
    for (size_t i = 0; i <= at.size(); i++) {
        Py_ssize_t end = i < at.size() ? at[i] : n;
        Ref part = Ref::steal(PySequence_GetSlice(seq, start, end));
        if (!part || PyList_Append(parts.get(), part.get()) < 0)
            fuzz::python_finding();
        start = end;
    }
    return parts;
}

// The pieces coded one by one by a fresh incremental coder (`cls`, its coding method `method`),
// then the final empty call, joined.  `empty` is the empty input of the coder's kind, `joiner`
// the empty output.
PyObject *call_pieces(PyObject *cls, PyObject *method, PyObject *parts, PyObject *errors,
                      PyObject *empty, PyObject *joiner) noexcept {
    Ref coder = Ref::steal(PyObject_CallOneArg(cls, errors));
    Ref out = Ref::steal(PyList_New(0));
    if (!coder || !out)
        return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(parts);
    for (Py_ssize_t i = 0; i <= n; i++) {
        PyObject *args[] = {coder.get(), i < n ? PyList_GET_ITEM(parts, i) : empty, Py_True};
        size_t nargs = i < n ? 2 : 3; // the last call is final
        Ref piece = Ref::steal(PyObject_Vectorcall(method, args, nargs, nullptr));
        if (!piece || PyList_Append(out.get(), piece.get()) < 0)
            return nullptr;
    }
    if (PyUnicode_Check(joiner))
        return PyUnicode_Join(joiner, out.get());
    return PyObject_CallMethod(joiner, "join", "O", out.get());
}

// Codes `input` whole and in pieces cut at `at`, encoding or decoding, under strict or replace:
// a finding unless the two agree (or differ as `tolerated`), and whenever replace fails.
Outcome whole_and_pieces(const Codec &codec, bool encode, PyObject *input,
                         const std::vector<Py_ssize_t> &at, bool replace, bool tolerated) noexcept {
    Context cx{codec, input};
    Ref parts = cut(input, at);
    PyObject *errors = replace ? str_replace.get() : str_strict.get();
    const char *op = encode ? "encode" : "decode";
    Outcome whole = attempt(
        call_whole(encode ? codec.encode.get() : codec.decode.get(), input, errors), cx, op);
    Outcome pieces =
        encode ? attempt(call_pieces(codec.encoder.get(), codec.encoder_encode.get(), parts.get(),
                                     errors, empty_str.get(), empty_bytes.get()),
                         cx, "encode in pieces")
               : attempt(call_pieces(codec.decoder.get(), codec.decoder_decode.get(), parts.get(),
                                     errors, empty_bytes.get(), empty_str.get()),
                         cx, "decode in pieces");
    if (replace && (!whole.value || !pieces.value))
        fuzz::finding("%s: replace %s of %s fails: whole %s, in pieces %s %s", codec.name.c_str(),
                      op, fuzz::repr(input).c_str(), show(whole).c_str(),
                      fuzz::repr(parts.get()).c_str(), show(pieces).c_str());
    if (!same(whole, pieces) && !tolerated)
        fuzz::finding("%s: %s %s of %s whole gives %s, in pieces %s %s", codec.name.c_str(),
                      replace ? "replace" : "strict", op, fuzz::repr(input).c_str(),
                      show(whole).c_str(), fuzz::repr(parts.get()).c_str(), show(pieces).c_str());
    return whole;
}

bool has_char(PyObject *text, Py_UCS4 ch) noexcept {
    return PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

// By design: a non-final encode that ends with a pair starter writes the starter alone, so a
// cut right after one may code the pair apart.
bool tolerated_encode(const Codec &codec, PyObject *text,
                      const std::vector<Py_ssize_t> &at) noexcept {
    if (!codec.pairs)
        return false;
    for (Py_ssize_t p : at)
        if (p > 0 && std::ranges::find(pair_starters, PyUnicode_READ_CHAR(text, p - 1)) !=
                         std::end(pair_starters))
            return true;
    return false;
}

bool tolerated_round_trip(const Codec &codec, PyObject *text) noexcept {
    if (codec.name == "euc_kr" && has_char(text, 0x3164))
        return true; // by design: U+3164 (A4 D4) may start a composed syllable's sequence
    if (codec.escapes && has_char(text, 0x1b))
        return true; // by design: an ESC in the text is read back as an escape
    return false;
}

// `text` with the codec's one-way characters replaced by what they decode to.
Ref expected_back(const Codec &codec, PyObject *text) noexcept {
    if (codec.one_way.empty())
        return Ref::borrow(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::vector<Py_UCS4> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        for (const OneWay &w : codec.one_way)
            if (w.from == ch)
                ch = w.to;
        out[static_cast<size_t>(i)] = ch;
    }
    Ref want = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
    if (!want)
        fuzz::python_finding();
    return want;
}

void check_encode(const Codec &codec, PyObject *text, const std::vector<Py_ssize_t> &at,
                  bool replace) noexcept {
    Outcome whole =
        whole_and_pieces(codec, true, text, at, replace, tolerated_encode(codec, text, at));
    if (replace || !whole.value)
        return;
    Outcome back = attempt(call_whole(codec.decode.get(), whole.value.get(), str_strict.get()),
                           Context{codec, whole.value.get()}, "strict decode");
    Ref want = expected_back(codec, text);
    if (!(back.value && equal(back.value.get(), want.get())) && !tolerated_round_trip(codec, text))
        fuzz::finding("%s: %s encodes to %s, which decodes to %s", codec.name.c_str(),
                      fuzz::repr(text).c_str(), fuzz::repr(whole.value.get()).c_str(),
                      show(back).c_str());
}

// Code points from byte pairs, low byte first; a high byte of 0xD8-0xDF, which would make a
// surrogate, picks a character of the plane above instead.
Ref text_of(const uint8_t *data, size_t size) noexcept {
    std::vector<Py_UCS4> out;
    for (size_t i = 0; i + 1 < size; i += 2) {
        Py_UCS4 hi = data[i + 1], cp = data[i] | hi << 8;
        if (hi >= 0xd8 && hi <= 0xdf)
            cp += 0x10000 + 0x8000;
        out.push_back(cp);
    }
    Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                    static_cast<Py_ssize_t>(out.size())));
    if (!text)
        fuzz::python_finding();
    return text;
}

} // namespace

// `module` names the codec module whose codecs this harness drives, in glyphcodecs.MODULES'
// order (the first byte of an input picks one).
void fuzz::setup(const char *module) noexcept {
    str_strict = interned("strict");
    str_replace = interned("replace");
    empty_str = interned("");
    empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref glyphcodecs = Ref::steal(PyImport_ImportModule("glyphcodecs"));
    if (!empty_bytes || !glyphcodecs)
        python_finding();
    Ref modules = attr(glyphcodecs.get(), "MODULES");
    Ref search = attr(glyphcodecs.get(), "search");
    PyObject *key, *value; // borrowed
    Py_ssize_t pos = 0;
    bool escape_module = std::string_view(module) == "_glyphs_escape";
    while (PyDict_Next(modules.get(), &pos, &key, &value)) {
        if (!PyUnicode_Check(value) || !PyUnicode_EqualToUTF8(value, module))
            continue;
        Ref info = Ref::steal(PyObject_CallOneArg(search.get(), key));
        if (!info)
            python_finding();
        Codec codec{.name = PyUnicode_AsUTF8(key),
                    .encode = attr(info.get(), "encode"),
                    .decode = attr(info.get(), "decode"),
                    .encoder = attr(info.get(), "incrementalencoder"),
                    .decoder = attr(info.get(), "incrementaldecoder"),
                    .escapes = escape_module};
        codec.encoder_encode = attr(codec.encoder.get(), "encode");
        codec.decoder_decode = attr(codec.decoder.get(), "decode");
        for (const OneWay &w : one_way)
            if (w.codec == codec.name)
                codec.one_way.push_back(w);
        codec.pairs = std::ranges::find(pair_codecs, codec.name) != std::end(pair_codecs);
        codecs.push_back(std::move(codec));
    }
    if (codecs.empty())
        finding("no codecs of module %s", module);
}

void fuzz::check(const uint8_t *data, size_t size) noexcept {
    if (size < 3)
        return;
    const Codec &codec = codecs[data[0] % codecs.size()];
    int mode = data[1] & 3;
    bool replace = data[1] & 4;
    size_t count = std::min<size_t>(data[2] & 7, size - 3);
    const uint8_t *payload = data + 3 + count;
    size_t payload_size = size - 3 - count;
    Ref seq;
    if (mode < 2)
        seq = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(payload),
                                                   static_cast<Py_ssize_t>(payload_size)));
    else if (mode == 2)
        seq = text_of(payload, payload_size);
    else
        seq = Ref::steal(
            call_whole(codec.decode.get(),
                       Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(payload),
                                                            static_cast<Py_ssize_t>(payload_size)))
                           .get(),
                       str_replace.get()));
    if (!seq)
        python_finding();
    std::vector<Py_ssize_t> at;
    Py_ssize_t n = PyObject_Length(seq.get());
    for (size_t i = 0; i < count; i++)
        at.push_back(data[3 + i] % (n + 1));
    std::ranges::sort(at);
    if (mode < 2)
        whole_and_pieces(codec, false, seq.get(), at, replace, false);
    else
        check_encode(codec, seq.get(), at, replace);
}
