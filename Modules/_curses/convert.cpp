// _curses: the converters from Python characters and strings to curses input, each the only
// place its shape is turned into library input, and the argument-count forms of the window
// methods that take a tuple.
#include "_curses.h"

// The result is nullptr on every path; the converters below drop it and return their own failure
// value. A str reports its length, since a wrong length is what brings it here; anything else, a
// bytes of the wrong length included, reports its type name.
static PyObject *wrong_character(const char *expect, PyObject *obj) noexcept {
    if (PyUnicode_Check(obj))
        PyErr_Format(PyExc_TypeError, "expect %s, got a str of length %zi", expect,
                     PyUnicode_GET_LENGTH(obj));
    else
        PyErr_Format(PyExc_TypeError, "expect %s, got %s", expect, Py_TYPE(obj)->tp_name);
    return nullptr;
}

constexpr const char *CHARACTER = "bytes or str of length 1, or int";

// `*ch` is written only on success. The int tests are exact, so True falls through to the
// TypeError at the end.
bool curses_convert_chtype(WindowObject *win, PyObject *obj, chtype *ch) noexcept {
    // A small int, the common case, first (the three kinds are disjoint, so the order decides
    // nothing else).
    if (PyLong_CheckExact(obj) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(obj))) {
        *ch = static_cast<chtype>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(obj)));
        return true;
    }
    // A bytes of another length matches no later branch and ends in wrong_character(). The cast to
    // unsigned char prevents sign extension: b"\xe9" becomes 233 and sets no bits above the low
    // eight.
    if (PyBytes_Check(obj) && PyBytes_GET_SIZE(obj) == 1) {
        *ch = static_cast<unsigned char>(PyBytes_AS_STRING(obj)[0]);
        return true;
    }
    if (PyUnicode_Check(obj)) {
        if (PyUnicode_GET_LENGTH(obj) != 1) {
            wrong_character(CHARACTER, obj);
            return false;
        }
        Py_UCS4 code = PyUnicode_READ_CHAR(obj, 0);
        if (code <= 128) {
            *ch = code;
            return true;
        }
        // Encoding falls back from the window's to the first screen's, and to UTF-8 when the
        // chosen one is NULL. The error mode is strict, so a character the encoding lacks raises
        // there.
        const char *encoding = win ? win->encoding : curses_screen_encoding;
        ext::Ref bytes =
            ext::Ref::steal(PyUnicode_AsEncodedString(obj, encoding ? encoding : "utf-8", nullptr));
        if (!bytes)
            return false;
        // One character may encode to several bytes, but a chtype takes just one: U+00E9 is the
        // single byte E9 in Latin-1, yet C3 A9 in UTF-8, which is refused here.
        if (PyBytes_GET_SIZE(bytes.get()) != 1) {
            PyErr_SetString(PyExc_OverflowError, "byte doesn't fit in chtype");
            return false;
        }
        *ch = static_cast<unsigned char>(PyBytes_AS_STRING(bytes.get())[0]);
        return true;
    }
    // Only ints too large for the compact form get this far.
    if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(obj, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "byte doesn't fit in chtype");
            return false;
        }
        if (value == -1 && PyErr_Occurred())
            return false;
        *ch = static_cast<chtype>(value); // a negative value keeps its bits
        return true;
    }
    wrong_character(CHARACTER, obj);
    return false;
}

// An exact int as a C long; false with OverflowError "int doesn't fit in long".
static bool character_code(PyObject *obj, long *value) noexcept {
    int overflow = 0;
    *value = PyLong_AsLongAndOverflow(obj, &overflow);
    // PyLong_AsLongAndOverflow() reports overflow through the flag alone, without an exception, so
    // one is raised here.
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "int doesn't fit in long");
        return false;
    }
    // -1 is also a legitimate value; it means failure only with an exception pending.
    return !(*value == -1 && PyErr_Occurred());
}

// One wide character from a str, or -1 when it holds another count (no exception set).
// wchar_t holds a whole code point here, so a str of length 1 is exactly one wide character.
static_assert(sizeof(wchar_t) == 4);
// A result of 0 means an exception is already set, so callers raise their own error only for -1.
static int single_wide(PyObject *obj, wchar_t *wch) noexcept {
    if (PyUnicode_GET_LENGTH(obj) == 1) {
        *wch = static_cast<wchar_t>(PyUnicode_READ_CHAR(obj, 0));
        return 1;
    }
    // Two slots are enough to tell one character from more: "ab" fills both and gives 2, an empty
    // str gives 0, and both end as -1.
    wchar_t buffer[2];
    Py_ssize_t n = PyUnicode_AsWideChar(obj, buffer, 2);
    if (n < 0)
        return 0;
    if (n != 1)
        return -1;
    *wch = buffer[0];
    return 1;
}

// The kind returned says which output was written: Wide fills `*wch`, Narrow fills `*ch`, and the
// other is left untouched. Unlike curses_convert_chtype(), a str is not encoded here.
CharKind curses_convert_cchar(PyObject *obj, chtype *ch, wchar_t *wch) noexcept {
    if (PyUnicode_Check(obj)) {
        int got = single_wide(obj, wch);
        if (got > 0)
            return CharKind::Wide;
        if (got < 0)
            wrong_character(CHARACTER, obj);
        return CharKind::Failed;
    }
    if (PyBytes_Check(obj) && PyBytes_GET_SIZE(obj) == 1) {
        *ch = static_cast<unsigned char>(PyBytes_AS_STRING(obj)[0]);
        return CharKind::Narrow;
    }
    if (PyLong_CheckExact(obj)) {
        long value;
        if (!character_code(obj, &value))
            return CharKind::Failed;
        *ch = static_cast<chtype>(value);
        return CharKind::Narrow;
    }
    wrong_character(CHARACTER, obj);
    return CharKind::Failed;
}

// Both kinds write `*wch`: "A" and 65 each leave 65 there, and only the returned kind tells them
// apart.
CharKind curses_convert_wchar(PyObject *obj, wchar_t *wch) noexcept {
    constexpr const char *expect = "str of length 1 or int";
    if (PyUnicode_Check(obj)) {
        int got = single_wide(obj, wch);
        if (got > 0)
            return CharKind::Wide;
        if (got < 0)
            wrong_character(expect, obj);
        return CharKind::Failed;
    }
    if (PyLong_CheckExact(obj)) {
        long value;
        if (!character_code(obj, &value))
            return CharKind::Failed;
        *wch = static_cast<wchar_t>(value);
        return CharKind::Narrow;
    }
    wrong_character(expect, obj);
    return CharKind::Failed;
}

// Call it once per object: it stores its results without releasing earlier ones. After a failure
// the members are still null, so the destructor has nothing to release.
bool CursesText::convert(PyObject *obj) noexcept {
    if (PyUnicode_Check(obj)) {
        wide = PyUnicode_AsWideCharString(obj, nullptr); // NUL inside: ValueError
        return wide != nullptr;
    }
    if (PyBytes_Check(obj)) {
        char *text;
        if (PyBytes_AsStringAndSize(obj, &text, nullptr) < 0) // NUL inside: ValueError
            return false;
        // `narrow` points into the bytes object's own buffer, so this reference must last as long
        // as the pointer is used.
        bytes = Py_NewRef(obj);
        narrow = text;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "expect bytes or str, got %s", Py_TYPE(obj)->tp_name);
    return false;
}

// Both calls accept null, so an unconverted object is fine. `narrow` is not freed because its
// storage belongs to `bytes`.
CursesText::~CursesText() {
    PyMem_Free(wide);
    Py_XDECREF(bytes);
}

// ---- argument-count forms ----------------------------------------------------------------

int curses_parse_forms(PyObject *args, const ArgForms &forms, long *out) noexcept {
    // `args` must be a tuple, as the size macro does not check. Forms are matched by count alone,
    // the first match winning.
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (int f = 0; f < forms.count; ++f) {
        const ArgForm &form = forms.forms[f];
        if (form.count != count)
            continue;
        for (int i = 0; i < form.count; ++i) {
            // With slots {2, 3}, two arguments go to out[2] and out[3]. Slots the form doesn't
            // name keep what the caller put there, so defaults must be set beforehand. A failure
            // on a later argument leaves the earlier ones already stored.
            int slot = form.slots[i];
            long value = PyLong_AsLong(PyTuple_GET_ITEM(args, i));
            if (value == -1 && PyErr_Occurred())
                return -1;
            // `out` holds longs, so an 'i' slot is range-checked here to let the caller narrow it
            // without loss: 2147483648 is refused for 'i', but kept for 'l' where long has 64
            // bits.
            if (forms.kinds[slot] == 'i' && (value > INT_MAX || value < INT_MIN)) {
                PyErr_SetString(PyExc_OverflowError, value > INT_MAX
                                                         ? "signed integer is greater than maximum"
                                                         : "signed integer is less than minimum");
                return -1;
            }
            out[slot] = value;
        }
        return f;
    }
    PyErr_SetString(PyExc_TypeError, forms.wrong_count);
    return -1;
}
