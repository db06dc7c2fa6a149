// _decimal: conversions into a Decimal (str, int, float, tuple, Decimal; exact or under a
// context) and out of one (int, float).
#include "alloc.h"

#include "pycore_long.h" // the int's 30-bit digit array

#include <cmath>
#include <cstring>

// Status bits whose appearance in an exact conversion means the value could not be kept.
inline constexpr uint32_t DEC_NOT_EXACT = MPD_Inexact | MPD_Rounded | MPD_Clamped;

// The engine's maximum context, made once: exact conversions only read it.
static const mpd_context_t dec_maxctx = [] {
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    return ctx;
}();

// ---- conversions into a Decimal -----------------------------------------------------------

// Exact filter: what the maximum context could not hold becomes NaN with InvalidOperation;
// only error bits reach the Python context.
static uint32_t exact_filter(mpd_t *result, uint32_t status) noexcept {
    // The test comes before the mask, because the mask removes these three bits. Text with more
    // digits than the maximum precision sets Inexact and Rounded: the value turns into NaN and
    // only the invalid operation is passed on.
    if (status & DEC_NOT_EXACT)
        mpd_seterror(result, MPD_Invalid_operation, &status);
    return status & MPD_Errors;
}

static PyObject *dec_type_from_cstring(decimal_state *st, PyTypeObject *type, const char *s,
                                       PyObject *context) noexcept {
    // The text is parsed under the caller's context, so a coefficient longer than its precision is
    // rounded and the status tells of it.
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    mpd_qset_string(MPD(dec.get()), s, CTX(context), &status);
    return dec_finish(dec, context, status);
}

static inline PyObject *dec_type_from_cstring_exact(decimal_state *st, PyTypeObject *type,
                                                    const char *s, PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // The caller's context has no part in the parsing here; it only receives the filtered status.
    mpd_qset_string(MPD(dec.get()), s, &dec_maxctx, &status);
    return dec_finish(dec, context, exact_filter(MPD(dec.get()), status));
}

// str -> NUL-terminated ASCII in `res` (room for the length plus one); an unmappable
// character makes the whole result empty.
static void numeric_as_ascii(PyObject *u, bool strip_ws, bool ignore_underscores,
                             char *res) noexcept {
    int kind = PyUnicode_KIND(u);
    const void *data = PyUnicode_DATA(u);
    Py_ssize_t j = 0, len = PyUnicode_GET_LENGTH(u);
    if (strip_ws) {
        // The end is trimmed first. A text of blanks alone then has length zero, the loop for
        // leading blanks stops at once and the result is empty.
        while (len > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, len - 1)))
            len--;
        while (j < len && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j)))
            j++;
    }
    // A character yields at most one byte, so the length plus one for the NUL is enough room.
    char *cp = res;
    for (; j < len; j++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, j);
        if (ignore_underscores && ch == '_')
            continue;
        // NUL is kept out of this branch. It is neither a blank nor a digit, so it ends in the
        // failure case below and cannot cut the text short unnoticed.
        if (0 < ch && ch <= 127) {
            *cp++ = static_cast<char>(ch);
            continue;
        }
        // A non-ASCII blank that was not stripped becomes a plain space and is left for the parser
        // to judge.
        if (Py_UNICODE_ISSPACE(ch)) {
            *cp++ = ' ';
            continue;
        }
        // Decimal digits of other scripts are accepted: U+0663, the Arabic-Indic three, has the
        // value 3 and is written as '3'.
        int d = _PyUnicode_ToDecimalDigit(ch);
        if (d < 0) {
            cp = res; // not a number: the empty string fails the syntax check
            break;
        }
        *cp++ = static_cast<char>('0' + d);
    }
    *cp = '\0';
}

// The ASCII form of a numeric str, on the stack when short.
class AsciiNumber {
  public:
    AsciiNumber(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
        // A view points into the str's own storage, so u must outlive this object. The object
        // tests false only when the copy could not be allocated, and then MemoryError is set.
        if (PyUnicode_IS_ASCII(u) && ascii_view(u, strip_ws, ignore_underscores))
            return;
        copy(u, strip_ws, ignore_underscores);
    }
    ~AsciiNumber() {
        if (heap_)
            PyMem_Free(heap_);
    }
    AsciiNumber(const AsciiNumber &) = delete;
    AsciiNumber &operator=(const AsciiNumber &) = delete;
    const char *get() noexcept { return view_ ? view_ : heap_ ? heap_ : small_; }
    explicit operator bool() const noexcept { return ok_; }

  private:
    // The mapped copy, in the inline buffer when it fits.
    [[gnu::noinline]] void copy(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
        size_t need = static_cast<size_t>(PyUnicode_GET_LENGTH(u)) + 1;
        // Text of up to 127 characters needs at most 128 bytes and stays inline; 128 characters
        // need 129 bytes and go to the heap.
        if (need > sizeof small_) {
            heap_ = static_cast<char *>(PyMem_Malloc(need));
            if (!heap_) {
                PyErr_NoMemory();
                return;
            }
        }
        numeric_as_ascii(u, strip_ws, ignore_underscores, heap_ ? heap_ : small_);
        // Set even when the mapping gave an empty string: bad syntax is the parser's to report,
        // not a failure of this class.
        ok_ = true;
    }

    // An ASCII str that needs no change past its leading blanks is used in place: its
    // data ends in NUL.  Trailing blanks, underscores and embedded NULs take the copy.
    bool ascii_view(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
        const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(u));
        auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(u));
        size_t b = 0;
        if (strip_ws) {
            // The parser reads up to the NUL, and a str cannot be cut short in place, so a blank
            // at the end rules the view out. Leading blanks only move the start.
            if (len > 0 && Py_UNICODE_ISSPACE(static_cast<unsigned char>(s[len - 1])))
                return false;
            while (b < len && Py_UNICODE_ISSPACE(static_cast<unsigned char>(s[b])))
                b++;
        }
        if (len - b <= SHORT_TEXT) { // one pass costs less than two library calls here
            // Without underscore handling stop is NUL as well, so the second comparison repeats
            // the first and one loop serves both cases.
            const char stop = ignore_underscores ? '_' : '\0';
            for (size_t i = b; i < len; i++)
                if (s[i] == '\0' || s[i] == stop)
                    return false;
        } else {
            // The parser would take an embedded NUL for the end and read only the digits before
            // it. The copy turns such a text into the empty string instead.
            if (std::memchr(s + b, '\0', len - b))
                return false;
            if (ignore_underscores && std::memchr(s + b, '_', len - b))
                return false;
        }
        view_ = s + b;
        ok_ = true;
        return true;
    }

    static constexpr size_t SHORT_TEXT = 24;
    const char *view_ = nullptr;
    char small_[128];
    char *heap_ = nullptr;
    bool ok_ = false;
};

static PyObject *dec_type_from_unicode(decimal_state *st, PyTypeObject *type, PyObject *u,
                                       PyObject *context) noexcept {
    // Blanks and underscores are kept here, so the parser sees them; the exact variant below
    // removes them first.
    AsciiNumber s(u, false, false);
    if (!s)
        return nullptr;
    return dec_type_from_cstring(st, type, s.get(), context);
}

static inline PyObject *dec_type_from_unicode_exact_ws(decimal_state *st, PyTypeObject *type,
                                                       PyObject *u, PyObject *context) noexcept {
    // Outer blanks and all underscores are removed, so " 1_000 " is parsed as "1000".
    AsciiNumber s(u, true, true);
    if (!s)
        return nullptr;
    return dec_type_from_cstring_exact(st, type, s.get(), context);
}

static PyObject *dec_type_from_ssize(decimal_state *st, PyTypeObject *type, mpd_ssize_t v,
                                     PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // The integer is rounded like any other operand: 12345 at precision 3 becomes 1.23E+4, with
    // Inexact and Rounded in the status.
    mpd_qset_ssize(MPD(dec.get()), v, CTX(context), &status);
    return dec_finish(dec, context, status);
}

static PyObject *dec_type_from_ssize_exact(decimal_state *st, PyTypeObject *type, mpd_ssize_t v,
                                           PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // A machine integer has at most 19 digits, far below the maximum precision, so nothing can be
    // lost and exact_filter is not needed.
    mpd_qset_ssize(MPD(dec.get()), v, &dec_maxctx, &status);
    return dec_finish(dec, context, status);
}

// The int's value under ctx: zero directly, one digit as a triple, else the digit import.
static PyObject *dec_from_long(decimal_state *st, PyTypeObject *type, PyObject *v,
                               const mpd_context_t *ctx, uint32_t *status) noexcept {
    auto *l = reinterpret_cast<PyLongObject *>(v);
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    // Zero has no digits to import and needs no rounding, so it returns with the status untouched.
    if (_PyLong_IsZero(l)) {
        dec_settriple(dec.get(), MPD_POS, 0, 0);
        return dec.release();
    }
    // The digit array holds the magnitude only, so the sign is taken separately and passed along.
    uint8_t sign = _PyLong_IsNegative(l) ? MPD_NEG : MPD_POS;
    Py_ssize_t ndigits = _PyLong_DigitCount(l);
    // A single digit is below 2^30, that is at most 1073741823. This can still exceed a small
    // precision, hence the mpd_qfinalize call, which rounds to ctx.
    if (ndigits == 1) {
        dec_settriple(dec.get(), sign, l->long_value.ob_digit[0], 0);
        mpd_qfinalize(MPD(dec.get()), ctx, status);
        return dec.release();
    }
    // The digit array is handed over as it is, least significant digit first in base 2^30: 2^30 +
    // 5 is stored as {5, 1}. The cast holds only while both types have the same size.
    static_assert(sizeof(digit) == sizeof(uint32_t));
    mpd_qimport_u32(MPD(dec.get()), reinterpret_cast<const uint32_t *>(l->long_value.ob_digit),
                    static_cast<size_t>(ndigits), sign, PyLong_BASE, ctx, status);
    return dec.release();
}

static PyObject *dec_type_from_long(decimal_state *st, PyTypeObject *type, PyObject *v,
                                    PyObject *context) noexcept {
    if (!PyLong_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    uint32_t status = 0;
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, CTX(context), &status));
    if (!dec)
        return nullptr;
    return dec_finish(dec, context, status);
}

PyObject *dec_type_from_long_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                   PyObject *context) noexcept {
    if (!PyLong_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    uint32_t status = 0;
    // Importing under the maximum context keeps all digits of the int. One too large even for that
    // is turned into NaN by exact_filter.
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, &dec_maxctx, &status));
    if (!dec)
        return nullptr;
    return dec_finish(dec, context, exact_filter(MPD(dec.get()), status));
}

// 5^k, exact, by squaring under the maximum context (k < 1100 for any double).
static void pow5_exact(mpd_t *result, mpd_ssize_t k, const mpd_context_t *maxctx,
                       uint32_t *status) noexcept {
    MpdHolder base;
    if (!base) {
        *status |= MPD_Malloc_error;
        return;
    }
    // base runs through 5, 25, 625 and so on, while result collects the powers whose bit is set in
    // k.
    mpd_qset_uint(base.get(), 5, maxctx, status);
    mpd_qset_uint(result, 1, maxctx, status);
    // For k = 6, binary 110, the first pass only squares base to 25. The second sets result to 25
    // and base to 625, and the third gives 25 * 625 = 15625. A failed allocation ends the loop,
    // and the caller finds it in status.
    while (k > 0 && !(*status & MPD_Malloc_error)) {
        if (k & 1)
            mpd_qmul(result, result, base.get(), maxctx, status);
        k >>= 1;
        // The square after the last bit is skipped: it would be the largest product of all and is
        // not used.
        if (k)
            mpd_qmul(base.get(), base.get(), base.get(), maxctx, status);
    }
}

PyObject *dec_type_from_float_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                    PyObject *context) noexcept {
    if (PyLong_Check(v))
        return dec_type_from_long_exact(st, type, v, context);
    if (!PyFloat_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be int or float");
        return nullptr;
    }
    double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    // signbit is used instead of a comparison with zero because -0.0 is not less than zero, yet
    // its sign has to survive.
    uint8_t sign = std::signbit(x) ? MPD_NEG : MPD_POS;
    // Infinities and NaNs have no integer ratio, so they must leave before the ratio is taken.
    if (std::isnan(x) || std::isinf(x)) {
        ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
        if (!dec)
            return nullptr;
        if (std::isnan(x))
            mpd_setspecial(MPD(dec.get()), MPD_POS, MPD_NAN); // a NaN's sign is dropped
        else
            mpd_setspecial(MPD(dec.get()), sign, MPD_INF);
        return dec.release();
    }
    // |x| = n / 2^k, so x = n * 5^k * 10^-k exactly.
    ext::Ref absx = ext::Ref::steal(st->float_abs(v));
    if (!absx)
        return nullptr;
    // The ratio is in lowest terms with a power of two below: 0.75 gives 3 and 4, a whole number
    // such as 8.0 gives 8 and 1.
    ext::Ref n_d = ext::Ref::steal(st->float_as_integer_ratio(absx.get(), nullptr));
    if (!n_d)
        return nullptr;
    PyObject *n = PyTuple_GET_ITEM(n_d.get(), 0);
    PyObject *d = PyTuple_GET_ITEM(n_d.get(), 1);
    ext::Ref bits = ext::Ref::steal(st->long_bit_length(d, nullptr));
    if (!bits)
        return nullptr;
    mpd_ssize_t k = PyLong_AsSsize_t(bits.get());
    if (k == -1 && PyErr_Occurred())
        return nullptr;
    // The denominator 2^k has k + 1 bits. For 0.75 the 4 has three bits, so k = 2, and the result
    // is 3 * 25 = 75 with exponent -2. A denominator of 1 gives k = 0.
    k--;
    // The numerator is converted in the requested type, since this same object is multiplied in
    // place below and returned.
    ext::Ref dec = ext::Ref::steal(dec_type_from_long_exact(st, type, n, context));
    if (!dec)
        return nullptr;
    MpdHolder five_k;
    if (!five_k)
        return PyErr_NoMemory();
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    pow5_exact(five_k.get(), k, &maxctx, &status);
    // The status is passed on before the power is used, so a failed allocation ends the conversion
    // here.
    if (dec_addstatus(context, status))
        return nullptr;
    status = 0;
    mpd_qmul(MPD(dec.get()), MPD(dec.get()), five_k.get(), &maxctx, &status);
    if (dec_addstatus(context, status))
        return nullptr;
    // The ratio came from the absolute value, so the sign is put back last. This also restores
    // -0.0, whose numerator is plain 0.
    mpd_set_sign(MPD(dec.get()), sign);
    // The product is an integer with exponent 0, so storing -k divides it by 10^k without touching
    // the coefficient. k is at most 1074 for a double, well inside the exponent range.
    MPD(dec.get())->exp = -k;
    return dec.release();
}

static PyObject *dec_type_from_float(decimal_state *st, PyTypeObject *type, PyObject *v,
                                     PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(dec_type_from_float_exact(st, type, v, context));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // The exact value is rounded once, at the end. At precision 3 the float 0.1, stored as
    // slightly more than a tenth, becomes 0.100 with Inexact and Rounded.
    mpd_qfinalize(MPD(dec.get()), CTX(context), &status);
    return dec_finish(dec, context, status);
}

// (sign, digits, exponent) -> a numeric string in PyMem memory.
static char *dectuple_as_str(PyObject *dectuple) noexcept {
    if (PyTuple_Size(dectuple) != 3) {
        PyErr_SetString(PyExc_ValueError, "argument must be a sequence of length 3");
        return nullptr;
    }
    PyObject *tmp = PyTuple_GET_ITEM(dectuple, 0);
    if (!PyLong_Check(tmp)) {
        PyErr_SetString(PyExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    // An int too large for a long leaves here with OverflowError; one that fits but is neither 0
    // nor 1 gets the ValueError below.
    long sign = PyLong_AsLong(tmp);
    if (sign == -1 && PyErr_Occurred())
        return nullptr;
    if (sign != 0 && sign != 1) {
        PyErr_SetString(PyExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    const char *special = nullptr; // "Inf", "NaN" or "sNaN"; null for a finite number
    long long exp = 0;
    tmp = PyTuple_GET_ITEM(dectuple, 2);
    if (PyUnicode_Check(tmp)) {
        if (PyUnicode_CompareWithASCIIString(tmp, "F") == 0)
            special = "Inf";
        else if (PyUnicode_CompareWithASCIIString(tmp, "n") == 0)
            special = "NaN";
        else if (PyUnicode_CompareWithASCIIString(tmp, "N") == 0)
            special = "sNaN";
        else {
            PyErr_SetString(PyExc_ValueError,
                            "string argument in the third position must be 'F', 'n' or 'N'");
            return nullptr;
        }
    } else {
        if (!PyLong_Check(tmp)) {
            PyErr_SetString(PyExc_ValueError, "exponent must be an integer");
            return nullptr;
        }
        exp = PyLong_AsLongLong(tmp); // 64-bit exponents; OverflowError beyond
        if (exp == -1 && PyErr_Occurred())
            return nullptr;
    }
    PyObject *coeff = PyTuple_GET_ITEM(dectuple, 1);
    ext::Ref digits;
    // Either way digits owns a tuple. A list is copied into one, so its length cannot change
    // between sizing the buffer and filling it.
    if (PyTuple_Check(coeff))
        digits = ext::Ref::borrow(coeff);
    else if (PyList_Check(coeff))
        digits = ext::Ref::steal(PyList_AsTuple(coeff));
    else {
        PyErr_SetString(PyExc_ValueError, "coefficient must be a tuple of digits");
        return nullptr;
    }
    if (!digits)
        return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(digits.get());
    // sign, "sNaN", digits, "E", a 64-bit exponent with its sign, NUL
    size_t cap = static_cast<size_t>(n) + 1 + 4 + 1 + 21 + 1;
    // Example: (1, (1, 2), -5) has n = 2, reserves 30 bytes and is written as "-12E-5". The
    // longest exponent, -9223372036854775808, takes 20 characters.
    auto *str = static_cast<char *>(PyMem_Malloc(cap));
    if (!str) {
        PyErr_NoMemory();
        return nullptr;
    }
    char *cp = str;
    *cp++ = sign ? '-' : '+';
    if (special) {
        std::strcpy(cp, special);
        cp += std::strlen(special);
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyTuple_GET_ITEM(digits.get(), i);
        // An item that is not an int becomes -1 with no exception set and so falls through to the
        // range check. An int too large for a long keeps its OverflowError.
        long l = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (l == -1 && PyErr_Occurred()) {
            PyMem_Free(str);
            return nullptr;
        }
        if (l < 0 || l > 9) {
            PyErr_SetString(PyExc_ValueError, "coefficient must be a tuple of digits");
            PyMem_Free(str);
            return nullptr;
        }
        // The skip comes after the checks, so a bad digit is an error even for an infinity. A NaN
        // keeps its digits as payload: (0, (1, 2), 'n') is written as "+NaN12".
        if (special && special[0] == 'I')
            continue; // an infinity's digits are dropped
        *cp++ = static_cast<char>('0' + l);
    }
    if (!special) {
        // A finite number needs at least one digit, so an empty coefficient counts as zero: (0,
        // (), 2) gives "+0E2".
        if (n == 0)
            *cp++ = '0';
        int w = std::snprintf(cp, str + cap - cp, "E%lld", exp);
        if (w < 0 || w >= str + cap - cp) {
            PyMem_Free(str);
            PyErr_SetString(PyExc_RuntimeError, "internal error in dec_sequence_as_str");
            return nullptr;
        }
        cp += w;
    }
    *cp = '\0';
    // Ownership passes to the caller, who must release the string with PyMem_Free.
    return str;
}

static PyObject *sequence_as_tuple(PyObject *v) noexcept {
    // Both accepted types give a new reference, so the caller can own the result without knowing
    // which it was.
    if (PyTuple_Check(v))
        return Py_NewRef(v);
    if (PyList_Check(v))
        return PyList_AsTuple(v);
    PyErr_SetString(PyExc_TypeError, "argument must be a tuple or list");
    return nullptr;
}

static PyObject *dec_type_from_sequence(decimal_state *st, PyTypeObject *type, PyObject *v,
                                        PyObject *context, bool exact) noexcept {
    ext::Ref t = ext::Ref::steal(sequence_as_tuple(v));
    if (!t)
        return nullptr;
    char *s = dectuple_as_str(t.get());
    if (!s)
        return nullptr;
    PyObject *dec = exact ? dec_type_from_cstring_exact(st, type, s, context)
                          : dec_type_from_cstring(st, type, s, context);
    // The text is freed whether or not the conversion succeeded; dec may be null here with an
    // exception set.
    PyMem_Free(s);
    return dec;
}

static PyObject *dec_type_from_decimal_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                             PyObject *context) noexcept {
    // A Decimal is immutable, so the same object can be shared. If either side is a subclass, a
    // new object of the requested type is made.
    if (type == st->decimal_type && Py_TYPE(v) == st->decimal_type)
        return Py_NewRef(v);
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // The copy takes coefficient, sign and exponent unrounded, however small the context's
    // precision is.
    mpd_qcopy(MPD(dec.get()), MPD(v), &status);
    return dec_finish(dec, context, status);
}

PyObject *dec_apply(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!dec)
        return nullptr;
    uint32_t status = 0;
    // Rounding works in place, so it is done on a copy and v keeps its value.
    mpd_qcopy(MPD(dec.get()), MPD(v), &status);
    // A failed copy has to be caught here, before mpd_qfinalize works on its result.
    if (dec_addstatus(context, status))
        return nullptr;
    status = 0;
    // At precision 3, 1.2345 becomes 1.23 with Inexact and Rounded; a value that already fits
    // keeps its digits.
    mpd_qfinalize(MPD(dec.get()), CTX(context), &status);
    return dec_finish(dec, context, status);
}

static PyObject *unsupported(PyObject *v) noexcept {
    PyErr_Format(PyExc_TypeError, "conversion from %s to Decimal is not supported",
                 Py_TYPE(v)->tp_name);
    return nullptr;
}

// A str of 1 to 18 ASCII digits and nothing else (a count, an amount in cents) as its value:
// such a text converts exactly and without any status, so the parser is skipped.
static bool short_digits(PyObject *u, uint64_t *value) noexcept {
    if (!PyUnicode_IS_ASCII(u))
        return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(u);
    // Eighteen digits reach at most 999999999999999999, so the sum below cannot overflow 64 bits.
    // A sign, point, blank or underscore sends the text to the parser.
    if (n < 1 || n > 18)
        return false;
    const unsigned char *s = PyUnicode_1BYTE_DATA(u);
    uint64_t v = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        // The subtraction is unsigned, so a character below '0' wraps to a huge number and the
        // single comparison rejects both sides of the digit range.
        const unsigned d = s[i] - unsigned{'0'};
        if (d > 9)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

PyObject *dec_type_from_object_exact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                     PyObject *context) noexcept {
    // A str or an int is never also a Decimal (their layouts exclude each other), so the
    // exact types may be tried before the Decimal test.
    if (v && PyUnicode_CheckExact(v)) {
        uint64_t value;
        // Leading zeros do no harm: "007" has the value 7, the same as the parser would give.
        if (!short_digits(v, &value))
            return dec_type_from_unicode_exact_ws(st, type, v, context);
        PyObject *dec = dec_type_new(st, type);
        if (dec)
            dec_settriple(dec, MPD_POS, value, 0);
        return dec;
    }
    if (v && PyLong_CheckExact(v))
        return dec_type_from_long_exact(st, type, v, context);
    // A null v stands for a missing argument and gives zero.
    if (!v)
        return dec_type_from_ssize_exact(st, type, 0, context);
    if (dec_check(st, v))
        return dec_type_from_decimal_exact(st, type, v, context);
    // Subclasses of str and int arrive here, having failed the exact type tests above.
    if (PyUnicode_Check(v))
        return dec_type_from_unicode_exact_ws(st, type, v, context);
    if (PyLong_Check(v))
        return dec_type_from_long_exact(st, type, v, context);
    if (PyTuple_Check(v) || PyList_Check(v))
        return dec_type_from_sequence(st, type, v, context, true);
    if (PyFloat_Check(v)) {
        // The use of a float is signalled before converting. If the context traps that signal, the
        // exception is raised and no Decimal is made.
        if (dec_addstatus(context, DEC_FloatOperation))
            return nullptr;
        return dec_type_from_float_exact(st, type, v, context);
    }
    return unsupported(v);
}

PyObject *dec_from_object(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    PyTypeObject *type = st->decimal_type;
    if (!v)
        return dec_type_from_ssize(st, type, 0, context);
    // Unlike the exact variant, this function rounds to the context, so even a plain Decimal is
    // passed through dec_apply and not returned as it is.
    if (dec_check(st, v)) {
        const mpd_context_t *ctx = CTX(context);
        // With prec 5 and clamp 1 a payload may have 4 digits. One of 5 digits is signalled as a
        // syntax error and, if that is not trapped, replaced by a positive quiet NaN without
        // payload.
        if (mpd_isnan(MPD(v)) && MPD(v)->digits > ctx->prec - ctx->clamp) {
            // A payload too long for this context: not representable here.
            if (dec_addstatus(context, MPD_Conversion_syntax))
                return nullptr;
            PyObject *dec = dec_type_new(st, type);
            if (dec)
                mpd_setspecial(MPD(dec), MPD_POS, MPD_NAN);
            return dec;
        }
        return dec_apply(st, v, context);
    }
    if (PyUnicode_Check(v))
        return dec_type_from_unicode(st, type, v, context);
    if (PyLong_Check(v))
        return dec_type_from_long(st, type, v, context);
    if (PyTuple_Check(v) || PyList_Check(v))
        return dec_type_from_sequence(st, type, v, context, false);
    if (PyFloat_Check(v)) {
        // As in the exact variant, a trapped signal stops the conversion before any work is done.
        if (dec_addstatus(context, DEC_FloatOperation))
            return nullptr;
        return dec_type_from_float(st, type, v, context);
    }
    return unsupported(v);
}

PyObject *dec_from_float(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    return dec_type_from_float(st, st->decimal_type, v, context);
}

int dec_convert_op_other(decimal_state *st, bool type_err, ext::Ref &out, PyObject *v,
                         PyObject *context) noexcept {
    if (dec_check(st, v)) {
        // On 1, out holds a Decimal. On 0, it is either NotImplemented or empty with an exception
        // set, so a caller can return out as its own result in both cases.
        out = ext::Ref::borrow(v);
        return 1;
    }
    if (PyLong_Check(v)) {
        // The int is converted exactly whatever the context's precision, which leaves rounding to
        // the operation that uses it.
        out = ext::Ref::steal(dec_type_from_long_exact(st, st->decimal_type, v, context));
        return out ? 1 : 0;
    }
    if (type_err) {
        unsupported(v);
        return 0;
    }
    out = ext::Ref::borrow(Py_NotImplemented);
    return 0;
}

// ---- conversions from Decimal -------------------------------------------------------------

PyObject *dec_as_long(decimal_state *st, PyObject *dec, PyObject *context, int round) noexcept {
    (void)st;
    // Neither a NaN nor an infinity has an integer value, so both are refused before rounding,
    // each with its own exception type.
    if (mpd_isspecial(MPD(dec))) {
        if (mpd_isnan(MPD(dec))) {
            PyErr_SetString(PyExc_ValueError, "cannot convert NaN to integer");
        } else {
            PyErr_SetString(PyExc_OverflowError, "cannot convert Infinity to integer");
        }
        return nullptr;
    }
    MpdHolder x;
    if (!x)
        return PyErr_NoMemory();
    // The rounding mode is changed in a copy, so the caller's context keeps its own.
    mpd_context_t workctx = *CTX(context);
    workctx.round = round;
    uint32_t status = 0;
    mpd_qround_to_int(x.get(), MPD(dec), &workctx, &status);
    if (dec_addstatus(context, status))
        return nullptr;
    status = 0;
    // A null pointer with length 0 makes the engine allocate the array itself, which is why it is
    // released with mpd_free below.
    uint32_t *ob_digit = nullptr;
    size_t n = mpd_qexport_u32(&ob_digit, 0, PyLong_BASE, x.get(), &status);
    if (n == SIZE_MAX)
        return PyErr_NoMemory();
    PyObject *result;
    // A single base 2^30 digit fits a long, so the sign can be applied by multiplication: 5 with a
    // negative sign gives 5 * -1. Larger values pass their digits and sign on separately.
    if (n == 1) {
        result = PyLong_FromLong(static_cast<long>(ob_digit[0]) *
                                 (mpd_iszero(x.get()) ? 0 : mpd_arith_sign(x.get())));
    } else {
        result = reinterpret_cast<PyObject *>(
            _PyLong_FromDigits(mpd_isnegative(x.get()), static_cast<Py_ssize_t>(n),
                               reinterpret_cast<digit *>(ob_digit)));
    }
    // The array is no longer needed once the int is built. This also runs when building it failed
    // and result is null.
    mpd_free(ob_digit);
    return result;
}

PyObject *dec_as_float(PyObject *self) noexcept {
    ext::Ref s;
    if (mpd_isnan(MPD(self))) {
        if (mpd_issnan(MPD(self))) {
            PyErr_SetString(PyExc_ValueError, "cannot convert signaling NaN to float");
            return nullptr;
        }
        // A fixed text is used because str would include a NaN's payload digits, which the float
        // parser does not accept. The payload is lost, the sign is kept.
        s = ext::Ref::steal(PyUnicode_FromString(mpd_isnegative(MPD(self)) ? "-nan" : "nan"));
    } else {
        s = ext::Ref::steal(dec_str(self));
    }
    if (!s)
        return nullptr;
    // Going through text leaves the rounding to Python's own float parser, which picks the nearest
    // double; a value beyond its range, such as 1E+400, becomes an infinity.
    return PyFloat_FromString(s.get());
}
