// _decimal: Decimal text: str, repr, scientific and engineering strings, and __format__ over
// the engine's formatter (the pure-language module takes what the engine's parser refuses).
#include "_decimal.h"

#include "pycore_import.h" // _PyImport_GetModuleAttrString (the format fallback)

#include <cstdlib>
#include <cstring>
#include <memory>

// ---- text ---------------------------------------------------------------------------------

static PyObject *unicode_fromascii(const char *s, Py_ssize_t size) noexcept {
    // A maximum character of 127 gives one byte per character, so the engine's ASCII output can be
    // copied in unchanged. PyUnicode_New also writes the terminator, which is why only size bytes
    // are copied.
    PyObject *res = PyUnicode_New(size, 127);
    if (!res)
        return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(res), s, static_cast<size_t>(size));
    return res;
}

// The current context supplies only the case of the exponent letter, as in 1E+3 or 1e+3. Its
// precision is not applied, so all the digits appear.
PyObject *dec_str(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    char *cp = nullptr;
    mpd_ssize_t size = mpd_to_sci_size(&cp, MPD(self), CTX_OBJ(context.get())->capitals);
    if (size < 0)
        return PyErr_NoMemory();
    PyObject *res = unicode_fromascii(cp, size);
    // The engine allocated the text, so mpd_free releases it, also when res is null and its error
    // is on the way to the caller.
    mpd_free(cp);
    return res;
}

// The quoted text goes through a "%s" format that reads up to the NUL, so no length is needed
// here.
PyObject *dec_repr(PyObject *self) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    char *cp = mpd_to_sci(MPD(self), CTX_OBJ(context.get())->capitals);
    if (!cp)
        return PyErr_NoMemory();
    PyObject *res = PyUnicode_FromFormat("Decimal('%s')", cp);
    mpd_free(cp);
    return res;
}

// The caller passes capitals, so there is no context lookup. With eng set the exponent is a
// multiple of three: 123E+2 gives 12.3E+3, where the scientific form is 1.23E+4.
PyObject *dec_as_text(PyObject *v, int capitals, bool eng) noexcept {
    char *s = nullptr;
    mpd_ssize_t size =
        eng ? mpd_to_eng_size(&s, MPD(v), capitals) : mpd_to_sci_size(&s, MPD(v), capitals);
    if (size < 0)
        return PyErr_NoMemory();
    PyObject *res = unicode_fromascii(s, size);
    mpd_free(s);
    return res;
}

// ---- formatting ---------------------------------------------------------------------------

// The pure-language module formats what the engine's parser refuses.
static PyObject *fallback_format(decimal_state *st, PyObject *dec, PyObject *context,
                                 PyObject *fmtarg) noexcept {
    // Imported on first use and then kept in the module state. A failed import leaves the field
    // null, so the next call tries again.
    if (!st->pure_decimal) {
        st->pure_decimal = _PyImport_GetModuleAttrString("_pydecimal", "Decimal");
        if (!st->pure_decimal)
            return nullptr;
    }
    // The value crosses over as text, which keeps its sign, digits and exponent without rounding.
    ext::Ref u = ext::Ref::steal(dec_as_text(dec, CTX_OBJ(context)->capitals, false));
    if (!u)
        return nullptr;
    ext::Ref pydec = ext::Ref::steal(PyObject_CallOneArg(st->pure_decimal, u.get()));
    if (!pydec)
        return nullptr;
    // The context is passed explicitly because the pure-language module keeps a current context of
    // its own.
    PyObject *result = PyObject_CallMethod(pydec.get(), "__format__", "(OO)", fmtarg, context);
    // Only a ValueError gets the uniform message; other exceptions reach the caller unchanged.
    if (!result && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "invalid format string");
    }
    return result;
}

// A locale's decimal point or separator as UTF-8 bytes: exactly one wide character.
static PyObject *dotsep_as_utf8(const char *s) noexcept {
    // Room for two wide characters tells one from several: a single character returns 1, a longer
    // string 2, an empty one 0 and an undecodable one (size_t)-1. Only 1 is accepted.
    wchar_t buf[2];
    size_t n = std::mbstowcs(buf, s, 2);
    if (n != 1) {
        PyErr_SetString(PyExc_ValueError, "invalid decimal point or unsupported combination "
                                          "of LC_CTYPE and LC_NUMERIC");
        return nullptr;
    }
    ext::Ref tmp = ext::Ref::steal(PyUnicode_FromWideChar(buf, static_cast<Py_ssize_t>(n)));
    if (!tmp)
        return nullptr;
    return PyUnicode_AsUTF8String(tmp.get());
}

// A present str value of the override becomes UTF-8 bytes in `out`.
static int dict_get_item_string(PyObject *dict, const char *key, ext::Ref &out,
                                const char **valuestr) noexcept {
    PyObject *value = nullptr;
    int r = PyDict_GetItemStringRef(dict, key, &value);
    // A missing key returns 0 and leaves *valuestr as the parser set it, so an override may hold
    // just some of the keys.
    if (r <= 0)
        return r;
    ext::Ref held = ext::Ref::steal(value);
    // *valuestr will point into this bytes object, so out must live as long as the specification
    // is in use.
    out = ext::Ref::steal(PyUnicode_AsUTF8String(value));
    if (!out)
        return -1;
    *valuestr = PyBytes_AS_STRING(out.get());
    return 0;
}

// The byte 0xFF never occurs in UTF-8, so each one found is a fill mark and not part of another
// character.
static void dec_replace_fillchar(char *s, size_t size) noexcept {
    for (size_t i = 0; i < size; i++)
        if (static_cast<unsigned char>(s[i]) == 0xFF)
            s[i] = '\0';
}

// False for an empty string or a single ASCII byte, which are already valid UTF-8. Testing s[0]
// first keeps s[1] from being read past the terminator.
static bool is_multibyte_or_high(const char *s) noexcept {
    return s[0] && (s[1] || (static_cast<unsigned char>(s[0]) & 0x80));
}

PyObject *dec_format_spec(PyObject *self, PyObject *fmtarg, PyObject *override) noexcept {
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    if (!PyUnicode_Check(fmtarg)) {
        PyErr_SetString(PyExc_TypeError, "format arg must be str");
        return nullptr;
    }
    Py_ssize_t size;
    // fmt points into a buffer owned by fmtarg, and size counts UTF-8 bytes, not characters.
    const char *fmt = PyUnicode_AsUTF8AndSize(fmtarg, &size);
    if (!fmt)
        return nullptr;
    // A negative result means that the warning filters turned the warning into an exception.
    if (size > 0 && fmt[size - 1] == 'N' &&
        PyErr_WarnEx(PyExc_DeprecationWarning, "Format specifier 'N' is deprecated", 1) < 0)
        return nullptr;
    // The engine's parser sees a C string: a NUL past the first byte would cut the
    // specification short, so such a specification goes to the fallback, which refuses it.
    if (size > 1 && std::memchr(fmt + 1, '\0', static_cast<size_t>(size - 1)))
        return fallback_format(st, self, context.get(), fmtarg);
    std::unique_ptr<char, decltype(&PyMem_Free)> copy(nullptr, PyMem_Free);
    bool replace_fillchar = false;
    if (size > 0 && fmt[0] == '\0') {
        // A NUL fill: the parser gets "_" in its place, the output 0xFF marks.
        copy.reset(static_cast<char *>(PyMem_Malloc(static_cast<size_t>(size) + 1)));
        if (!copy)
            return PyErr_NoMemory();
        // The extra byte copies the terminator, which the parser needs.
        std::memcpy(copy.get(), fmt, static_cast<size_t>(size) + 1);
        copy.get()[0] = '_';
        fmt = copy.get();
        replace_fillchar = true;
    }
    mpd_spec_t spec;
    // The fallback receives the original fmtarg, so a NUL fill reaches it intact and not as "_".
    if (!mpd_parse_fmt_str(&spec, fmt, CTX_OBJ(context.get())->capitals))
        return fallback_format(st, self, context.get(), fmtarg);
    if (replace_fillchar) {
        spec.fill[0] = '\xff';
        spec.fill[1] = '\0';
    }
    ext::Ref dot, sep, grouping; // UTF-8 bytes the record points into
    if (!override) {
        if (is_multibyte_or_high(spec.dot)) {
            if (!(dot = ext::Ref::steal(dotsep_as_utf8(spec.dot))))
                return nullptr;
            spec.dot = PyBytes_AS_STRING(dot.get());
        }
        if (is_multibyte_or_high(spec.sep)) {
            if (!(sep = ext::Ref::steal(dotsep_as_utf8(spec.sep))))
                return nullptr;
            spec.sep = PyBytes_AS_STRING(sep.get());
        }
    } else {
        if (!PyDict_Check(override)) {
            PyErr_SetString(PyExc_TypeError, "optional argument must be a dict");
            return nullptr;
        }
        // The three holders are declared outside this branch because spec keeps pointing into them
        // until the formatter has run.
        if (dict_get_item_string(override, "decimal_point", dot, &spec.dot) < 0 ||
            dict_get_item_string(override, "thousands_sep", sep, &spec.sep) < 0 ||
            dict_get_item_string(override, "grouping", grouping, &spec.grouping) < 0)
            return nullptr;
        // These strings replaced the parser's own after parsing, so they are checked before the
        // formatter uses them.
        if (mpd_validate_lconv(&spec) < 0) {
            PyErr_SetString(PyExc_ValueError, "invalid override dict");
            return nullptr;
        }
    }
    // A local status keeps the conditions raised while formatting out of the context's flags.
    uint32_t status = 0;
    char *decstring = mpd_qformat_spec(MPD(self), &spec, CTX(context.get()), &status);
    if (!decstring) {
        if (status & MPD_Malloc_error)
            return PyErr_NoMemory();
        PyErr_SetString(PyExc_ValueError,
                        "format specification exceeds internal limits of _decimal");
        return nullptr;
    }
    // The length must be taken before the marks become NULs, since strlen would stop at the first
    // one. With a NUL fill, right alignment and width 5, 1.5 comes back as two marks and three
    // characters: n is 5, and the decoder below gets all five.
    size_t n = std::strlen(decstring);
    if (replace_fillchar)
        dec_replace_fillchar(decstring, n);
    PyObject *result = PyUnicode_DecodeUTF8(decstring, static_cast<Py_ssize_t>(n), "strict");
    mpd_free(decstring);
    return result;
}
