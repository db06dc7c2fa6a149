// _decimal: the Decimal type: record and allocation, every conversion into a Decimal, text
// output, comparison, hashing and the number slots.
#include "_decimal.h"

#include "pycore_call.h"     // _PyObject_MakeTpCall (the constructor's general path)
#include "pycore_import.h"   // _PyImport_GetModuleAttrString (the format fallback)
#include "pycore_long.h"     // the int's 30-bit digit array
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"   // the header's no-op helpers
#include "pycore_object.h"   // _PyObject_Init and the inline GC tracking of the free list
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

/*@signet
module _decimal
@end*/

// Status bits whose appearance in an exact conversion means the value could not be kept.
inline constexpr uint32_t DEC_NOT_EXACT = MPD_Inexact | MPD_Rounded | MPD_Clamped;

// The engine's maximum context, made once: exact conversions only read it.
static const mpd_context_t dec_maxctx = [] {
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    return ctx;
}();

// An engine number owned by this scope (temporaries of conversions and comparisons).
class MpdHolder {
  public:
    MpdHolder() noexcept : p_(mpd_qnew()) {}
    explicit MpdHolder(mpd_t *p) noexcept : p_(p) {}
    ~MpdHolder() {
        if (p_) mpd_del(p_);
    }
    MpdHolder(const MpdHolder &) = delete;
    MpdHolder &operator=(const MpdHolder &) = delete;
    mpd_t *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    mpd_t *p_;
};

// ---- allocation ---------------------------------------------------------------------------

// The free list serves only the exact Decimal type, and only where the GIL serialises every
// use of the module state.  Under AddressSanitizer a kept object is poisoned, so a use after
// release still reports.
#if defined(Py_GIL_DISABLED)
inline constexpr int DEC_FREE_LIST_SIZE = 0;
#else
inline constexpr int DEC_FREE_LIST_SIZE = std::extent_v<decltype(decimal_state::free_list)>;
#endif

static void free_list_poison(PyDecObject *dec, bool poison) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    if (poison)
        ASAN_POISON_MEMORY_REGION(dec, sizeof(PyDecObject));
    else
        ASAN_UNPOISON_MEMORY_REGION(dec, sizeof(PyDecObject));
#else
    (void)dec, (void)poison;
#endif
}

// Static record over the inline words: the engine never frees either of them.
static void dec_init_record(PyDecObject *dec) noexcept {
    dec->hash = -1;
    dec->dec.flags = MPD_STATIC | MPD_STATIC_DATA;
    dec->dec.exp = 0;
    dec->dec.digits = 0;
    dec->dec.len = 0;
    dec->dec.alloc = DEC_MINALLOC;
    dec->dec.data = dec->data;
}

// _PyObject_GC_TRACK with the thread state that the caller has already fetched.
static void gc_track(PyObject *op, PyThreadState *ts) noexcept {
#if defined(Py_GIL_DISABLED)
    (void)ts;
    _PyObject_GC_TRACK(op);
#else
    PyGC_Head *gc = _Py_AS_GC(op);
    PyGC_Head *generation0 = ts->interp->gc.generation0;
    auto *last = reinterpret_cast<PyGC_Head *>(generation0->_gc_prev);
    _PyGCHead_SET_NEXT(last, gc);
    _PyGCHead_SET_PREV(gc, last);
    _PyGCHead_SET_NEXT(gc, generation0);
    generation0->_gc_prev = reinterpret_cast<uintptr_t>(gc);
#endif
}

// A new exact Decimal, from the free list when it has one; ts is the current thread state.
static PyObject *dec_alloc(decimal_state *st, PyThreadState *ts) noexcept {
    PyTypeObject *type = st->PyDec_Type;
    PyDecObject *dec;
    if (DEC_FREE_LIST_SIZE && st->free_count > 0) {
        dec = st->free_list[--st->free_count];
        free_list_poison(dec, false);
        _PyObject_Init(reinterpret_cast<PyObject *>(dec), type);   // takes the type
    } else {
        dec = PyObject_GC_New(PyDecObject, type);
        if (!dec) return nullptr;
    }
    dec_init_record(dec);
    gc_track(reinterpret_cast<PyObject *>(dec), ts);
    return reinterpret_cast<PyObject *>(dec);
}

static PyObject *PyDecType_New(decimal_state *st, PyTypeObject *type, PyThreadState *ts) noexcept {
    if (type == st->PyDec_Type) return dec_alloc(st, ts);
    auto *dec = reinterpret_cast<PyDecObject *>(type->tp_alloc(type, 0));   // tracked
    if (!dec) return nullptr;
    dec_init_record(dec);
    return reinterpret_cast<PyObject *>(dec);
}

PyObject *PyDecType_New(decimal_state *st, PyTypeObject *type) noexcept {
    return PyDecType_New(st, type, _PyThreadState_GET());
}

void dec_free_list_clear(decimal_state *st) noexcept {
    while (st->free_count > 0) {
        PyDecObject *dec = st->free_list[--st->free_count];
        free_list_poison(dec, false);
        PyObject_GC_Del(dec);
    }
}

// Untracks, frees a dynamic coefficient and then keeps an exact Decimal on its module's free
// list, or frees it.  A subclass type has no module of its own; after the module's clear
// step PyDec_Type is null and nothing is kept any more.
static void dec_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (_PyObject_GC_IS_TRACKED(self)) _PyObject_GC_UNTRACK(self);
    if (mpd_isdynamic_data(MPD(self))) mpd_del(MPD(self));   // the record itself is static
    if constexpr (DEC_FREE_LIST_SIZE > 0) {
        if (decimal_state *st = own_type_state(type)) {
            if (st->PyDec_Type == type && st->free_count < DEC_FREE_LIST_SIZE) {
                auto *dec = DEC_OBJ(self);
                st->free_list[st->free_count++] = dec;
                free_list_poison(dec, true);
                Py_DECREF(type);
                return;
            }
        }
    }
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

static int dec_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

// Sets a coefficient of at most two words from v, split by the engine's radix.
static void _dec_settriple(PyObject *dec, uint8_t sign, uint64_t v, mpd_ssize_t exp) noexcept {
    mpd_t *m = MPD(dec);
    mpd_set_flags(m, sign);
    m->exp = exp;
    m->data[0] = static_cast<mpd_uint_t>(v % MPD_RADIX);
    m->data[1] = static_cast<mpd_uint_t>(v / MPD_RADIX);
    m->len = m->data[1] ? 2 : 1;
    mpd_setdigits(m);
}

// ---- conversions into a Decimal -----------------------------------------------------------

// Exact filter: what the maximum context could not hold becomes NaN with InvalidOperation;
// only error bits reach the Python context.
static uint32_t exact_filter(mpd_t *result, uint32_t status) noexcept {
    if (status & DEC_NOT_EXACT) mpd_seterror(result, MPD_Invalid_operation, &status);
    return status & MPD_Errors;
}

static PyObject *finish(ext::Ref &dec, PyObject *context, uint32_t status) noexcept {
    if (dec_addstatus(context, status)) return nullptr;
    return dec.release();
}

static PyObject *PyDecType_FromCString(decimal_state *st, PyTypeObject *type, const char *s,
                                       PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qset_string(MPD(dec.get()), s, CTX(context), &status);
    return finish(dec, context, status);
}

static inline PyObject *PyDecType_FromCStringExact(decimal_state *st, PyTypeObject *type,
                                            const char *s, PyObject *context,
                                            PyThreadState *ts) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type, ts));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qset_string(MPD(dec.get()), s, &dec_maxctx, &status);
    return finish(dec, context, exact_filter(MPD(dec.get()), status));
}
static PyObject *PyDecType_FromCStringExact(decimal_state *st, PyTypeObject *type,
                                            const char *s, PyObject *context) noexcept {
    return PyDecType_FromCStringExact(st, type, s, context, _PyThreadState_GET());
}

// str -> NUL-terminated ASCII in `res` (room for the length plus one); an unmappable
// character makes the whole result empty.
static void numeric_as_ascii(PyObject *u, bool strip_ws, bool ignore_underscores,
                             char *res) noexcept {
    int kind = PyUnicode_KIND(u);
    const void *data = PyUnicode_DATA(u);
    Py_ssize_t j = 0, len = PyUnicode_GET_LENGTH(u);
    if (strip_ws) {
        while (len > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, len - 1))) len--;
        while (j < len && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, j))) j++;
    }
    char *cp = res;
    for (; j < len; j++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, j);
        if (ignore_underscores && ch == '_') continue;
        if (0 < ch && ch <= 127) {
            *cp++ = static_cast<char>(ch);
            continue;
        }
        if (Py_UNICODE_ISSPACE(ch)) {
            *cp++ = ' ';
            continue;
        }
        int d = _PyUnicode_ToDecimalDigit(ch);
        if (d < 0) {
            cp = res;   // not a number: the empty string fails the syntax check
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
        if (PyUnicode_IS_ASCII(u) && ascii_view(u, strip_ws, ignore_underscores)) return;
        copy(u, strip_ws, ignore_underscores);
    }
    ~AsciiNumber() {
        if (heap_) PyMem_Free(heap_);
    }
    AsciiNumber(const AsciiNumber &) = delete;
    AsciiNumber &operator=(const AsciiNumber &) = delete;
    const char *get() noexcept { return view_ ? view_ : heap_ ? heap_ : small_; }
    explicit operator bool() const noexcept { return ok_; }

  private:
    // The mapped copy, in the inline buffer when it fits.
    [[gnu::noinline]] void copy(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
        size_t need = static_cast<size_t>(PyUnicode_GET_LENGTH(u)) + 1;
        if (need > sizeof small_) {
            heap_ = static_cast<char *>(PyMem_Malloc(need));
            if (!heap_) {
                PyErr_NoMemory();
                return;
            }
        }
        numeric_as_ascii(u, strip_ws, ignore_underscores, heap_ ? heap_ : small_);
        ok_ = true;
    }

    // An ASCII str that needs no change past its leading blanks is used in place: its
    // data ends in NUL.  Trailing blanks, underscores and embedded NULs take the copy.
    bool ascii_view(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
        const char *s = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(u));
        auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(u));
        size_t b = 0;
        if (strip_ws) {
            if (len > 0 && Py_UNICODE_ISSPACE(static_cast<unsigned char>(s[len - 1])))
                return false;
            while (b < len && Py_UNICODE_ISSPACE(static_cast<unsigned char>(s[b]))) b++;
        }
        if (len - b <= SHORT_TEXT) {   // one pass costs less than two library calls here
            const char stop = ignore_underscores ? '_' : '\0';
            for (size_t i = b; i < len; i++)
                if (s[i] == '\0' || s[i] == stop) return false;
        } else {
            if (std::memchr(s + b, '\0', len - b)) return false;
            if (ignore_underscores && std::memchr(s + b, '_', len - b)) return false;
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

static PyObject *PyDecType_FromUnicode(decimal_state *st, PyTypeObject *type, PyObject *u,
                                       PyObject *context) noexcept {
    AsciiNumber s(u, false, false);
    if (!s) return nullptr;
    return PyDecType_FromCString(st, type, s.get(), context);
}

static inline PyObject *PyDecType_FromUnicodeExactWS(decimal_state *st, PyTypeObject *type,
                                              PyObject *u, PyObject *context,
                                              PyThreadState *ts) noexcept {
    AsciiNumber s(u, true, true);
    if (!s) return nullptr;
    return PyDecType_FromCStringExact(st, type, s.get(), context, ts);
}

static PyObject *PyDecType_FromSsize(decimal_state *st, PyTypeObject *type, mpd_ssize_t v,
                                     PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qset_ssize(MPD(dec.get()), v, CTX(context), &status);
    return finish(dec, context, status);
}

static PyObject *PyDecType_FromSsizeExact(decimal_state *st, PyTypeObject *type, mpd_ssize_t v,
                                          PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qset_ssize(MPD(dec.get()), v, &dec_maxctx, &status);
    return finish(dec, context, status);
}

// The int's value under ctx: zero directly, one digit as a triple, else the digit import.
static PyObject *dec_from_long(decimal_state *st, PyTypeObject *type, PyObject *v,
                               const mpd_context_t *ctx, uint32_t *status,
                               PyThreadState *ts) noexcept {
    auto *l = reinterpret_cast<PyLongObject *>(v);
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type, ts));
    if (!dec) return nullptr;
    if (_PyLong_IsZero(l)) {
        _dec_settriple(dec.get(), MPD_POS, 0, 0);
        return dec.release();
    }
    uint8_t sign = _PyLong_IsNegative(l) ? MPD_NEG : MPD_POS;
    Py_ssize_t ndigits = _PyLong_DigitCount(l);
    if (ndigits == 1) {
        _dec_settriple(dec.get(), sign, l->long_value.ob_digit[0], 0);
        mpd_qfinalize(MPD(dec.get()), ctx, status);
        return dec.release();
    }
    static_assert(sizeof(digit) == sizeof(uint32_t));
    mpd_qimport_u32(MPD(dec.get()), reinterpret_cast<const uint32_t *>(l->long_value.ob_digit),
                    static_cast<size_t>(ndigits), sign, PyLong_BASE, ctx, status);
    return dec.release();
}

static PyObject *PyDecType_FromLong(decimal_state *st, PyTypeObject *type, PyObject *v,
                                    PyObject *context) noexcept {
    if (!PyLong_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    uint32_t status = 0;
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, CTX(context), &status,
                                                 _PyThreadState_GET()));
    if (!dec) return nullptr;
    return finish(dec, context, status);
}

static PyObject *PyDecType_FromLongExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                         PyObject *context, PyThreadState *ts) noexcept {
    if (!PyLong_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    uint32_t status = 0;
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, &dec_maxctx, &status, ts));
    if (!dec) return nullptr;
    return finish(dec, context, exact_filter(MPD(dec.get()), status));
}
static PyObject *PyDecType_FromLongExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                         PyObject *context) noexcept {
    return PyDecType_FromLongExact(st, type, v, context, _PyThreadState_GET());
}

// 5^k, exact, by squaring under the maximum context (k < 1100 for any double).
static void pow5_exact(mpd_t *result, mpd_ssize_t k, const mpd_context_t *maxctx,
                       uint32_t *status) noexcept {
    MpdHolder base;
    if (!base) {
        *status |= MPD_Malloc_error;
        return;
    }
    mpd_qset_uint(base.get(), 5, maxctx, status);
    mpd_qset_uint(result, 1, maxctx, status);
    while (k > 0 && !(*status & MPD_Malloc_error)) {
        if (k & 1) mpd_qmul(result, result, base.get(), maxctx, status);
        k >>= 1;
        if (k) mpd_qmul(base.get(), base.get(), base.get(), maxctx, status);
    }
}

PyObject *PyDecType_FromFloatExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                   PyObject *context) noexcept {
    if (PyLong_Check(v)) return PyDecType_FromLongExact(st, type, v, context);
    if (!PyFloat_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be int or float");
        return nullptr;
    }
    double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    uint8_t sign = std::signbit(x) ? MPD_NEG : MPD_POS;
    if (std::isnan(x) || std::isinf(x)) {
        ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
        if (!dec) return nullptr;
        if (std::isnan(x))
            mpd_setspecial(MPD(dec.get()), MPD_POS, MPD_NAN);   // a NaN's sign is dropped
        else
            mpd_setspecial(MPD(dec.get()), sign, MPD_INF);
        return dec.release();
    }
    // |x| = n / 2^k, so x = n * 5^k * 10^-k exactly.
    ext::Ref absx = ext::Ref::steal(st->_py_float_abs(v));
    if (!absx) return nullptr;
    ext::Ref n_d = ext::Ref::steal(st->_py_float_as_integer_ratio(absx.get(), nullptr));
    if (!n_d) return nullptr;
    PyObject *n = PyTuple_GET_ITEM(n_d.get(), 0);
    PyObject *d = PyTuple_GET_ITEM(n_d.get(), 1);
    ext::Ref bits = ext::Ref::steal(st->_py_long_bit_length(d, nullptr));
    if (!bits) return nullptr;
    mpd_ssize_t k = PyLong_AsSsize_t(bits.get());
    if (k == -1 && PyErr_Occurred()) return nullptr;
    k--;
    ext::Ref dec = ext::Ref::steal(PyDecType_FromLongExact(st, type, n, context));
    if (!dec) return nullptr;
    MpdHolder five_k;
    if (!five_k) return PyErr_NoMemory();
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    pow5_exact(five_k.get(), k, &maxctx, &status);
    if (dec_addstatus(context, status)) return nullptr;
    status = 0;
    mpd_qmul(MPD(dec.get()), MPD(dec.get()), five_k.get(), &maxctx, &status);
    if (dec_addstatus(context, status)) return nullptr;
    mpd_set_sign(MPD(dec.get()), sign);
    MPD(dec.get())->exp = -k;
    return dec.release();
}

static PyObject *PyDecType_FromFloat(decimal_state *st, PyTypeObject *type, PyObject *v,
                                     PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_FromFloatExact(st, type, v, context));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qfinalize(MPD(dec.get()), CTX(context), &status);
    return finish(dec, context, status);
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
    long sign = PyLong_AsLong(tmp);
    if (sign == -1 && PyErr_Occurred()) return nullptr;
    if (sign != 0 && sign != 1) {
        PyErr_SetString(PyExc_ValueError, "sign must be an integer with the value 0 or 1");
        return nullptr;
    }
    const char *special = nullptr;   // "Inf", "NaN" or "sNaN"; null for a finite number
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
        exp = PyLong_AsLongLong(tmp);   // 64-bit exponents; OverflowError beyond
        if (exp == -1 && PyErr_Occurred()) return nullptr;
    }
    PyObject *coeff = PyTuple_GET_ITEM(dectuple, 1);
    ext::Ref digits;
    if (PyTuple_Check(coeff))
        digits = ext::Ref::borrow(coeff);
    else if (PyList_Check(coeff))
        digits = ext::Ref::steal(PyList_AsTuple(coeff));
    else {
        PyErr_SetString(PyExc_ValueError, "coefficient must be a tuple of digits");
        return nullptr;
    }
    if (!digits) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(digits.get());
    // sign, "sNaN", digits, "E", a 64-bit exponent with its sign, NUL
    size_t cap = static_cast<size_t>(n) + 1 + 4 + 1 + 21 + 1;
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
        if (special && special[0] == 'I') continue;   // an infinity's digits are dropped
        *cp++ = static_cast<char>('0' + l);
    }
    if (!special) {
        if (n == 0) *cp++ = '0';
        int w = std::snprintf(cp, str + cap - cp, "E%lld", exp);
        if (w < 0 || w >= str + cap - cp) {
            PyMem_Free(str);
            PyErr_SetString(PyExc_RuntimeError, "internal error in dec_sequence_as_str");
            return nullptr;
        }
        cp += w;
    }
    *cp = '\0';
    return str;
}

static PyObject *sequence_as_tuple(PyObject *v) noexcept {
    if (PyTuple_Check(v)) return Py_NewRef(v);
    if (PyList_Check(v)) return PyList_AsTuple(v);
    PyErr_SetString(PyExc_TypeError, "argument must be a tuple or list");
    return nullptr;
}

static PyObject *PyDecType_FromSequence(decimal_state *st, PyTypeObject *type, PyObject *v,
                                        PyObject *context, bool exact) noexcept {
    ext::Ref t = ext::Ref::steal(sequence_as_tuple(v));
    if (!t) return nullptr;
    char *s = dectuple_as_str(t.get());
    if (!s) return nullptr;
    PyObject *dec = exact ? PyDecType_FromCStringExact(st, type, s, context)
                          : PyDecType_FromCString(st, type, s, context);
    PyMem_Free(s);
    return dec;
}

static PyObject *PyDecType_FromDecimalExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                            PyObject *context) noexcept {
    if (type == st->PyDec_Type && Py_TYPE(v) == st->PyDec_Type) return Py_NewRef(v);
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qcopy(MPD(dec.get()), MPD(v), &status);
    return finish(dec, context, status);
}

PyObject *dec_apply(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!dec) return nullptr;
    uint32_t status = 0;
    mpd_qcopy(MPD(dec.get()), MPD(v), &status);
    if (dec_addstatus(context, status)) return nullptr;
    status = 0;
    mpd_qfinalize(MPD(dec.get()), CTX(context), &status);
    return finish(dec, context, status);
}

static PyObject *unsupported(PyObject *v) noexcept {
    PyErr_Format(PyExc_TypeError, "conversion from %s to Decimal is not supported",
                 Py_TYPE(v)->tp_name);
    return nullptr;
}

static PyObject *PyDecType_FromObjectExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                           PyObject *context, PyThreadState *ts) noexcept {
    // A str or an int is never also a Decimal (their layouts exclude each other), so the
    // exact types may be tried before the Decimal test.
    if (v && PyUnicode_CheckExact(v)) return PyDecType_FromUnicodeExactWS(st, type, v, context, ts);
    if (v && PyLong_CheckExact(v)) return PyDecType_FromLongExact(st, type, v, context, ts);
    if (!v) return PyDecType_FromSsizeExact(st, type, 0, context);
    if (PyDec_Check(st, v)) return PyDecType_FromDecimalExact(st, type, v, context);
    if (PyUnicode_Check(v)) return PyDecType_FromUnicodeExactWS(st, type, v, context, ts);
    if (PyLong_Check(v)) return PyDecType_FromLongExact(st, type, v, context, ts);
    if (PyTuple_Check(v) || PyList_Check(v))
        return PyDecType_FromSequence(st, type, v, context, true);
    if (PyFloat_Check(v)) {
        if (dec_addstatus(context, DEC_FloatOperation)) return nullptr;
        return PyDecType_FromFloatExact(st, type, v, context);
    }
    return unsupported(v);
}

PyObject *PyDec_FromObject(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    PyTypeObject *type = st->PyDec_Type;
    if (!v) return PyDecType_FromSsize(st, type, 0, context);
    if (PyDec_Check(st, v)) {
        const mpd_context_t *ctx = CTX(context);
        if (mpd_isnan(MPD(v)) && MPD(v)->digits > ctx->prec - ctx->clamp) {
            // A payload too long for this context: not representable here.
            if (dec_addstatus(context, MPD_Conversion_syntax)) return nullptr;
            PyObject *dec = PyDecType_New(st, type);
            if (dec) mpd_setspecial(MPD(dec), MPD_POS, MPD_NAN);
            return dec;
        }
        return dec_apply(st, v, context);
    }
    if (PyUnicode_Check(v)) return PyDecType_FromUnicode(st, type, v, context);
    if (PyLong_Check(v)) return PyDecType_FromLong(st, type, v, context);
    if (PyTuple_Check(v) || PyList_Check(v))
        return PyDecType_FromSequence(st, type, v, context, false);
    if (PyFloat_Check(v)) {
        if (dec_addstatus(context, DEC_FloatOperation)) return nullptr;
        return PyDecType_FromFloat(st, type, v, context);
    }
    return unsupported(v);
}

PyObject *PyDec_FromFloat(decimal_state *st, PyObject *v, PyObject *context) noexcept {
    return PyDecType_FromFloat(st, st->PyDec_Type, v, context);
}

int convert_op_other(decimal_state *st, bool type_err, ext::Ref &out, PyObject *v,
                     PyObject *context) noexcept {
    if (PyDec_Check(st, v)) {
        out = ext::Ref::borrow(v);
        return 1;
    }
    if (PyLong_Check(v)) {
        out = ext::Ref::steal(PyDecType_FromLongExact(st, st->PyDec_Type, v, context));
        return out ? 1 : 0;
    }
    if (type_err) {
        unsupported(v);
        return 0;
    }
    out = ext::Ref::borrow(Py_NotImplemented);
    return 0;
}

// An operand as a Decimal: v itself when it is an exact Decimal (the caller holds it for the
// call), else what convert_op makes of it, held in `held`.  Null when that fails, with
// NotImplemented in `held` or an exception set, as convert_op says.
static PyObject *operand(decimal_state *st, bool type_err, ext::Ref &held, PyObject *v,
                         PyObject *context) noexcept {
    if (Py_IS_TYPE(v, st->PyDec_Type)) return v;
    if (!convert_op_other(st, type_err, held, v, context)) return nullptr;
    return held.get();
}

// ---- text ---------------------------------------------------------------------------------

static PyObject *unicode_fromascii(const char *s, Py_ssize_t size) noexcept {
    PyObject *res = PyUnicode_New(size, 127);
    if (!res) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(res), s, static_cast<size_t>(size));
    return res;
}

static PyObject *dec_str(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    char *cp = nullptr;
    mpd_ssize_t size = mpd_to_sci_size(&cp, MPD(self), CTX_OBJ(context.get())->capitals);
    if (size < 0) return PyErr_NoMemory();
    PyObject *res = unicode_fromascii(cp, size);
    mpd_free(cp);
    return res;
}

static PyObject *dec_repr(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    char *cp = mpd_to_sci(MPD(self), CTX_OBJ(context.get())->capitals);
    if (!cp) return PyErr_NoMemory();
    PyObject *res = PyUnicode_FromFormat("Decimal('%s')", cp);
    mpd_free(cp);
    return res;
}

// ---- comparison ---------------------------------------------------------------------------

static void or_status(PyObject *context, uint32_t bits) noexcept {
    std::atomic_ref<uint32_t>(CTX(context)->status).fetch_or(bits, std::memory_order_relaxed);
}

static PyObject *numerator_as_decimal(decimal_state *st, PyObject *r, PyObject *context) noexcept {
    ext::Ref num = ext::Ref::steal(PyObject_GetAttrString(r, "numerator"));
    if (!num) return nullptr;
    return PyDecType_FromLongExact(st, st->PyDec_Type, num.get(), context);
}

static PyObject *multiply_by_denominator(decimal_state *st, PyObject *v, PyObject *r,
                                         PyObject *context) noexcept {
    ext::Ref den = ext::Ref::steal(PyObject_GetAttrString(r, "denominator"));
    if (!den) return nullptr;
    ext::Ref denom = ext::Ref::steal(PyDecType_FromLongExact(st, st->PyDec_Type, den.get(),
                                                             context));
    if (!denom) return nullptr;
    MpdHolder vv(mpd_qncopy(MPD(v)));
    if (!vv) return PyErr_NoMemory();
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    mpd_ssize_t exp = vv.get()->exp;
    vv.get()->exp = 0;
    mpd_qmul(MPD(result.get()), vv.get(), MPD(denom.get()), &maxctx, &status);
    MPD(result.get())->exp = exp;
    if (status) {
        PyErr_SetString(PyExc_ValueError, "exact conversion for comparison failed");
        return nullptr;
    }
    return result.release();
}

// 1 with both converted; 0 with wcmp NotImplemented, or empty with an exception set.
static int convert_op_cmp(decimal_state *st, ext::Ref &vcmp, ext::Ref &wcmp, PyObject *v,
                          PyObject *w, int op, PyObject *context) noexcept {
    if (PyDec_Check(st, w)) {
        wcmp = ext::Ref::borrow(w);
    } else if (PyLong_Check(w)) {
        wcmp = ext::Ref::steal(PyDecType_FromLongExact(st, st->PyDec_Type, w, context));
    } else if (PyFloat_Check(w)) {
        if (op != Py_EQ && op != Py_NE && dec_addstatus(context, DEC_FloatOperation)) return 0;
        or_status(context, DEC_FloatOperation);
        wcmp = ext::Ref::steal(PyDecType_FromFloatExact(st, st->PyDec_Type, w, context));
    } else if (PyComplex_Check(w) && (op == Py_EQ || op == Py_NE)) {
        Py_complex c = PyComplex_AsCComplex(w);
        if (c.real == -1.0 && PyErr_Occurred()) return 0;
        if (c.imag == 0.0) {
            ext::Ref tmp = ext::Ref::steal(PyFloat_FromDouble(c.real));
            if (!tmp) return 0;
            or_status(context, DEC_FloatOperation);
            wcmp = ext::Ref::steal(PyDecType_FromFloatExact(st, st->PyDec_Type, tmp.get(),
                                                            context));
        } else {
            wcmp = ext::Ref::borrow(Py_NotImplemented);
        }
    } else {
        int r = PyObject_IsInstance(w, st->Rational);
        if (r < 0) return 0;
        if (r) {
            wcmp = ext::Ref::steal(numerator_as_decimal(st, w, context));
            if (wcmp && !mpd_isspecial(MPD(v))) {
                vcmp = ext::Ref::steal(multiply_by_denominator(st, v, w, context));
                if (!vcmp) wcmp.reset();
            }
        } else {
            wcmp = ext::Ref::borrow(Py_NotImplemented);
        }
    }
    if (!wcmp || wcmp.get() == Py_NotImplemented) return 0;
    if (!vcmp) vcmp = ext::Ref::borrow(v);
    return 1;
}

static inline PyObject *cmp_result(int r, int op) noexcept {
    bool res = false;
    switch (op) {
    case Py_EQ: res = r == 0; break;
    case Py_NE: res = r != 0; break;
    case Py_LE: res = r <= 0; break;
    case Py_GE: res = r >= 0; break;
    case Py_LT: res = r == -1; break;
    case Py_GT: res = r == 1; break;
    }
    return Py_NewRef(res ? Py_True : Py_False);
}

static PyObject *dec_richcompare(PyObject *v, PyObject *w, int op) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    // Two Decimals without a NaN compare with no status and no conversion: the current
    // context would have nothing to do.
    if (PyDec_Check(st, v) && PyDec_Check(st, w) && !mpd_isnan(MPD(v)) && !mpd_isnan(MPD(w))) {
        uint32_t status = 0;
        return cmp_result(mpd_qcmp(MPD(v), MPD(w), &status), op);
    }
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b;
    if (!convert_op_cmp(st, a, b, v, w, op, context.get())) return b.release();
    bool a_issnan = mpd_issnan(MPD(a.get()));
    bool b_issnan = mpd_issnan(MPD(b.get()));
    uint32_t status = 0;
    int r = mpd_qcmp(MPD(a.get()), MPD(b.get()), &status);
    if (r == INT_MAX) {
        // Unordered: quiet NaNs compare silently for == and !=.
        if (a_issnan || b_issnan || (op != Py_EQ && op != Py_NE)) {
            if (dec_addstatus(context.get(), status)) return nullptr;
        }
        return PyBool_FromLong(op == Py_NE);
    }
    return cmp_result(r, op);
}

// ---- hash ---------------------------------------------------------------------------------

// The interpreter's numeric hash: modulus 2^61 - 1 (sys.hash_info), computed on the engine's
// words with 128-bit steps, so it equals hash() of an equal int, float or Fraction.
inline constexpr uint64_t HASH_P = PyHASH_MODULUS;

static uint64_t mulmod(uint64_t a, uint64_t b) noexcept {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % HASH_P);
}

static constexpr uint64_t powmod_c(uint64_t b, uint64_t e) noexcept {
    unsigned __int128 r = 1, x = b % HASH_P;
    while (e) {
        if (e & 1) r = r * x % HASH_P;
        x = x * x % HASH_P;
        e >>= 1;
    }
    return static_cast<uint64_t>(r);
}

inline constexpr uint64_t HASH_INV10 = powmod_c(10, HASH_P - 2);   // Fermat: p is prime
static_assert(HASH_INV10 * (unsigned __int128)10 % HASH_P == 1);

static Py_hash_t _dec_hash(PyObject *v) noexcept {
    const mpd_t *m = MPD(v);
    if (mpd_isspecial(m)) {
        if (mpd_issnan(m)) {
            PyErr_SetString(PyExc_TypeError, "Cannot hash a signaling NaN value");
            return -1;
        }
        if (mpd_isnan(m)) return PyObject_GenericHash(v);
        return mpd_isnegative(m) ? -PyHASH_INF : PyHASH_INF;
    }
    uint64_t c = 0;   // |coefficient| mod p, most significant word first
    for (mpd_ssize_t i = m->len; i-- > 0;)
        c = static_cast<uint64_t>(
            (static_cast<unsigned __int128>(c) * MPD_RADIX + m->data[i]) % HASH_P);
    // 10^e mod p, or (10^-1)^|e| mod p; |e| may exceed 64 bits only in magnitude sign.
    uint64_t e = m->exp >= 0 ? static_cast<uint64_t>(m->exp)
                             : static_cast<uint64_t>(-(m->exp + 1)) + 1;
    uint64_t exp_hash = powmod_c(m->exp >= 0 ? 10 : HASH_INV10, e);
    auto h = static_cast<Py_hash_t>(mulmod(c, exp_hash));
    if (mpd_isnegative(m)) h = -h;
    return h == -1 ? -2 : h;
}

static Py_hash_t dec_hash(PyObject *self) noexcept {
    PyDecObject *d = DEC_OBJ(self);
    if (d->hash == -1) d->hash = _dec_hash(self);
    return d->hash;
}

// ---- number protocol ----------------------------------------------------------------------

// divmod and power, shared by the slots and the Context methods.
PyObject *dec_divmod(decimal_state *st, PyObject *a, PyObject *b, PyObject *context) noexcept {
#if !DEC_HAVE_ENGINE2
    (void)st, (void)a, (void)b, (void)context;
    return engine_pending();
#else
    {
        ext::Ref q = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
        if (!q) return nullptr;
        ext::Ref r = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
        if (!r) return nullptr;
        uint32_t status = 0;
        mpd_qdivmod(MPD(q.get()), MPD(r.get()), MPD(a), MPD(b), CTX(context), &status);
        if (dec_addstatus(context, status)) return nullptr;
        return PyTuple_Pack(2, q.get(), r.get());
    }
#endif
}

PyObject *dec_power(decimal_state *st, PyObject *a, PyObject *b, PyObject *mod,
                    PyObject *context) noexcept {
#if !DEC_HAVE_ENGINE2
    (void)st, (void)a, (void)b, (void)mod, (void)context;
    return engine_pending();
#else
    {
        ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
        if (!result) return nullptr;
        uint32_t status = 0;
        if (mod)
            mpd_qpowmod(MPD(result.get()), MPD(a), MPD(b), MPD(mod), CTX(context), &status);
        else
            mpd_qpow(MPD(result.get()), MPD(a), MPD(b), CTX(context), &status);
        return finish(result, context, status);
    }
#endif
}

// The context is held for the whole call: the result's allocation may run a collection whose
// finalizers install another context.
// The operands are the caller's for the whole call: only a converted int is held here.
template <auto Op> static PyObject *nm_binary(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref context = ext::Ref::steal(current_context(st, ts));
    if (!context) return nullptr;
    ext::Ref a, b;   // converted operands
    PyObject *x = operand(st, false, a, v, context.get());
    if (!x) return a.release();
    PyObject *y = operand(st, false, b, w, context.get());
    if (!y) return b.release();
    if constexpr (dec_op_missing<Op>) {
        return engine_pending();
    } else {
        ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
        if (!result) return nullptr;
        uint32_t status = 0;
        Op(MPD(result.get()), MPD(x), MPD(y), CTX(context.get()), &status);
        return finish(result, context.get(), status);
    }
}

// divmod(): quotient and remainder from one engine call.
static PyObject *nm_mpd_qdivmod(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, false, a, v, context.get())) return a.release();
    if (!convert_op(st, false, b, w, context.get())) return b.release();
    return dec_divmod(st, a.get(), b.get(), context.get());
}

// Power with an optional modulus; the state comes from the first operand of ours.
static PyObject *nm_mpd_qpow(PyObject *base, PyObject *exp, PyObject *mod) noexcept {
    decimal_state *st = find_state_ternary(base, exp, mod);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b, c;
    if (!convert_op(st, false, a, base, context.get())) return a.release();
    if (!convert_op(st, false, b, exp, context.get())) return b.release();
    if (mod != Py_None && !convert_op(st, false, c, mod, context.get())) return c.release();
    return dec_power(st, a.get(), b.get(), c.get(), context.get());
}

template <auto Op> static PyObject *nm_unary(PyObject *v) noexcept {
    if constexpr (dec_op_missing<Op>) {
        return engine_pending();
    } else {
        decimal_state *st = get_module_state_by_def(Py_TYPE(v));
        if (!st) return nullptr;
        PyThreadState *ts = _PyThreadState_GET();
        ext::Ref context = ext::Ref::steal(current_context(st, ts));
        if (!context) return nullptr;
        ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
        if (!result) return nullptr;
        uint32_t status = 0;
        Op(MPD(result.get()), MPD(v), CTX(context.get()), &status);
        return finish(result, context.get(), status);
    }
}

static int nm_nonzero(PyObject *v) noexcept { return !mpd_iszero(MPD(v)); }

#include "signet/decimal.h"

// The context argument rule: None means the current context (a new reference); ts is the
// current thread state.
static PyObject *context_or_current(decimal_state *st, PyThreadState *ts,
                                    PyObject *context) noexcept {
    if (context == Py_None) return current_context(st, ts);
    if (!PyDecContext_Check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return Py_NewRef(context);
}
static PyObject *context_or_current(decimal_state *st, PyObject *context) noexcept {
    return context_or_current(st, _PyThreadState_GET(), context);
}

// ---- operation methods --------------------------------------------------------------------

// Each method shape is written once; the members differ only in the engine operation.
// The chosen context is held for the call (see nm_binary).

using PredicateOp = int (*)(const mpd_t *);
using PredicateCtxOp = int (*)(const mpd_t *, const mpd_context_t *);
using TotalOp = int (*)(mpd_t *, const mpd_t *, const mpd_t *);

template <auto Op> static PyObject *dec_unary(PyObject *self, PyObject *context) noexcept {
    if constexpr (dec_op_missing<Op>) {
        return engine_pending();
    } else {
        decimal_state *st = get_module_state_by_def(Py_TYPE(self));
        if (!st) return nullptr;
        PyThreadState *ts = _PyThreadState_GET();
        ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
        if (!ctx) return nullptr;
        ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
        if (!result) return nullptr;
        uint32_t status = 0;
        Op(MPD(result.get()), MPD(self), CTX(ctx.get()), &status);
        return finish(result, ctx.get(), status);
    }
}

template <auto Op>
static PyObject *dec_binary(PyObject *self, PyObject *other, PyObject *context) noexcept {
    if constexpr (dec_op_missing<Op>) {
        return engine_pending();
    } else {
        decimal_state *st = get_module_state_by_def(Py_TYPE(self));
        if (!st) return nullptr;
        PyThreadState *ts = _PyThreadState_GET();
        ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
        if (!ctx) return nullptr;
        ext::Ref a, b;   // converted operands
        PyObject *x = operand(st, true, a, self, ctx.get());
        PyObject *y = x ? operand(st, true, b, other, ctx.get()) : nullptr;
        if (!y) return nullptr;
        ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
        if (!result) return nullptr;
        uint32_t status = 0;
        Op(MPD(result.get()), MPD(x), MPD(y), CTX(ctx.get()), &status);
        return finish(result, ctx.get(), status);
    }
}

template <TotalOp Op>
static PyObject *dec_binary_nostatus(PyObject *self, PyObject *other, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()));
    return result.release();
}

template <PredicateCtxOp Op>
static PyObject *dec_predicate_ctx(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return PyBool_FromLong(Op(MPD(self), CTX(ctx.get())));
}

/*@signet
class Decimal(name="decimal.Decimal", c_prefix="dec"):
    @c_name("dec_mpd_qfma")
    def fma(self, /, other, third, context=None):
        "Fused multiply-add.  Return self*other+third with no rounding of the\nintermediate product self*other."
@end*/
static PyObject *dec_mpd_qfma_impl(PyObject *self, PyObject *other, PyObject *third,
                                   PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b, c;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()) ||
        !convert_op(st, true, c, third, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qfma(MPD(result.get()), MPD(a.get()), MPD(b.get()), MPD(c.get()), CTX(ctx.get()),
             &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qquantize")
    def quantize(self, /, exp, rounding=None, context=None):
        "Return a value equal to the first operand after rounding and having the\nexponent of the second operand."
@end*/
static PyObject *dec_mpd_qquantize_impl(PyObject *self, PyObject *exp, PyObject *rounding,
                                        PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    // A rounding argument computes under a copy: the chosen context itself never changes.
    mpd_context_t workctx;
    const mpd_context_t *use = CTX(ctx.get());
    if (rounding != Py_None) {
        int round = getround(st, rounding);
        if (round < 0) return nullptr;
        workctx = *use;
        if (!mpd_qsetround(&workctx, round))
            return runtime_error_ptr("internal error in dec_mpd_qquantize");
        use = &workctx;
    }
    ext::Ref a, b;   // converted operands
    PyObject *x = operand(st, true, a, self, ctx.get());
    PyObject *y = x ? operand(st, true, b, exp, ctx.get()) : nullptr;
    if (!y) return nullptr;
    ext::Ref result = ext::Ref::steal(dec_alloc(st, ts));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(x), MPD(y), use, &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_sign")
    def copy_sign(self, /, other, context=None):
        "Return a copy of the first operand with the sign set to be the same as the\nsign of the second operand."
@end*/
static PyObject *dec_mpd_qcopy_sign_impl(PyObject *self, PyObject *other,
                                         PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    mpd_qcopy_sign(MPD(result.get()), MPD(a.get()), MPD(b.get()), &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_same_quantum")
    def same_quantum(self, /, other, context=None):
        "Test whether self and other have the same exponent or whether both are NaN."
@end*/
static PyObject *dec_mpd_same_quantum_impl(PyObject *self, PyObject *other,
                                           PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, true, a, self, ctx.get()) || !convert_op(st, true, b, other, ctx.get()))
        return nullptr;
    return PyBool_FromLong(mpd_same_quantum(MPD(a.get()), MPD(b.get())));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_class")
    def number_class(self, /, context=None):
        "Return a string describing the class of the operand."
@end*/
static PyObject *dec_mpd_class_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return PyUnicode_FromString(mpd_class(MPD(self), CTX(ctx.get())));
}

PyObject *dec_as_text(PyObject *v, int capitals, bool eng) noexcept {
    char *s = nullptr;
    mpd_ssize_t size = eng ? mpd_to_eng_size(&s, MPD(v), capitals)
                           : mpd_to_sci_size(&s, MPD(v), capitals);
    if (size < 0) return PyErr_NoMemory();
    PyObject *res = unicode_fromascii(s, size);
    mpd_free(s);
    return res;
}

/*@signet
class Decimal:
    @c_name("dec_mpd_to_eng")
    def to_eng_string(self, /, context=None):
        "Convert to an engineering-type string.  Engineering notation has an exponent\nthat is a multiple of 3, so there are up to 3 digits left of the decimal place."
@end*/
static PyObject *dec_mpd_to_eng_impl(PyObject *self, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return dec_as_text(self, CTX_OBJ(ctx.get())->capitals, true);
}

template <int (*Op)(mpd_t *, const mpd_t *, uint32_t *)>
static PyObject *dec_copy_op(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &status);
    if (status & MPD_Malloc_error) return PyErr_NoMemory();   // no context is touched
    return result.release();
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_abs")
    def copy_abs(self, /):
        "Return the absolute value of the argument.  This operation is unaffected by\ncontext and is quiet: no flags are changed and no rounding is performed."
@end*/
static PyObject *dec_mpd_qcopy_abs_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_abs>(self);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcopy_negate")
    def copy_negate(self, /):
        "Return the negation of the argument.  This operation is unaffected by context\nand is quiet: no flags are changed and no rounding is performed."
@end*/
static PyObject *dec_mpd_qcopy_negate_impl(PyObject *self) noexcept {
    return dec_copy_op<mpd_qcopy_negate>(self);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_adjexp")
    def adjusted(self, /):
        "Return the adjusted exponent of the number.  Defined as exp + digits - 1."
@end*/
static PyObject *dec_mpd_adjexp_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self))) return PyLong_FromLong(0);
    return PyLong_FromSsize_t(mpd_adjexp(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_canonical")
    def canonical(self, /):
        "Return the canonical encoding of the argument.  Currently, the encoding\nof a Decimal instance is always canonical, so this operation returns its\nargument unchanged."
@end*/
static PyObject *dec_canonical_impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    @c_name("dec_conjugate")
    def conjugate(self, /):
        "Return self."
@end*/
static PyObject *dec_conjugate_impl(PyObject *self) noexcept { return Py_NewRef(self); }

PyObject *dec_mpd_radix(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyObject *result = PyDecType_New(st, st->PyDec_Type);
    if (result) _dec_settriple(result, MPD_POS, 10, 0);
    return result;
}

/*@signet
class Decimal:
    @c_name("dec_radix")
    def radix(self, /):
        "Return Decimal(10), the radix (base) in which the Decimal class does\nall its arithmetic. Included for compatibility with the specification."
@end*/
static PyObject *dec_radix_impl(PyObject *self) noexcept { return dec_mpd_radix(self); }

// ---- formatting ---------------------------------------------------------------------------

// The pure-language module formats what the engine's parser refuses.
static PyObject *pydec_format(decimal_state *st, PyObject *dec, PyObject *context,
                              PyObject *fmtarg) noexcept {
    if (!st->PyDecimal) {
        st->PyDecimal = _PyImport_GetModuleAttrString("_pydecimal", "Decimal");
        if (!st->PyDecimal) return nullptr;
    }
    ext::Ref u = ext::Ref::steal(dec_as_text(dec, CTX_OBJ(context)->capitals, false));
    if (!u) return nullptr;
    ext::Ref pydec = ext::Ref::steal(PyObject_CallOneArg(st->PyDecimal, u.get()));
    if (!pydec) return nullptr;
    PyObject *result = PyObject_CallMethod(pydec.get(), "__format__", "(OO)", fmtarg, context);
    if (!result && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "invalid format string");
    }
    return result;
}

#if DEC_HAVE_ENGINE2
// A locale's decimal point or separator as UTF-8 bytes: exactly one wide character.
static PyObject *dotsep_as_utf8(const char *s) noexcept {
    wchar_t buf[2];
    size_t n = std::mbstowcs(buf, s, 2);
    if (n != 1) {
        PyErr_SetString(PyExc_ValueError, "invalid decimal point or unsupported combination "
                                          "of LC_CTYPE and LC_NUMERIC");
        return nullptr;
    }
    ext::Ref tmp = ext::Ref::steal(PyUnicode_FromWideChar(buf, static_cast<Py_ssize_t>(n)));
    if (!tmp) return nullptr;
    return PyUnicode_AsUTF8String(tmp.get());
}

// A present str value of the override becomes UTF-8 bytes in `out`.
static int dict_get_item_string(PyObject *dict, const char *key, ext::Ref &out,
                                const char **valuestr) noexcept {
    PyObject *value = nullptr;
    int r = PyDict_GetItemStringRef(dict, key, &value);
    if (r <= 0) return r;
    ext::Ref held = ext::Ref::steal(value);
    out = ext::Ref::steal(PyUnicode_AsUTF8String(value));
    if (!out) return -1;
    *valuestr = PyBytes_AS_STRING(out.get());
    return 0;
}

static void dec_replace_fillchar(char *s, size_t size) noexcept {
    for (size_t i = 0; i < size; i++)
        if (static_cast<unsigned char>(s[i]) == 0xFF) s[i] = '\0';
}

static bool is_multibyte_or_high(const char *s) noexcept {
    return s[0] && (s[1] || (static_cast<unsigned char>(s[0]) & 0x80));
}
#endif

/*@signet
class Decimal:
    @c_name("dec_format")
    def __format__(self, fmtarg, override: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *dec_format_impl(PyObject *self, PyObject *fmtarg, PyObject *override) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    if (!PyUnicode_Check(fmtarg)) {
        PyErr_SetString(PyExc_TypeError, "format arg must be str");
        return nullptr;
    }
    Py_ssize_t size;
    const char *fmt = PyUnicode_AsUTF8AndSize(fmtarg, &size);
    if (!fmt) return nullptr;
    if (size > 0 && fmt[size - 1] == 'N' &&
        PyErr_WarnEx(PyExc_DeprecationWarning, "Format specifier 'N' is deprecated", 1) < 0)
        return nullptr;
    // The engine's parser sees a C string: a NUL past the first byte would cut the
    // specification short, so such a specification goes to the fallback, which refuses it.
    if (size > 1 && std::memchr(fmt + 1, '\0', static_cast<size_t>(size - 1)))
        return pydec_format(st, self, context.get(), fmtarg);
#if !DEC_HAVE_ENGINE2
    // Without the engine's formatter every specification takes the fallback, which cannot
    // honour an override dictionary.
    if (override) return engine_pending();
    return pydec_format(st, self, context.get(), fmtarg);
#else
    std::unique_ptr<char, decltype(&PyMem_Free)> copy(nullptr, PyMem_Free);
    bool replace_fillchar = false;
    if (size > 0 && fmt[0] == '\0') {
        // A NUL fill: the parser gets "_" in its place, the output 0xFF marks.
        copy.reset(static_cast<char *>(PyMem_Malloc(static_cast<size_t>(size) + 1)));
        if (!copy) return PyErr_NoMemory();
        std::memcpy(copy.get(), fmt, static_cast<size_t>(size) + 1);
        copy.get()[0] = '_';
        fmt = copy.get();
        replace_fillchar = true;
    }
    mpd_spec_t spec;
    if (!mpd_parse_fmt_str(&spec, fmt, CTX_OBJ(context.get())->capitals))
        return pydec_format(st, self, context.get(), fmtarg);
    if (replace_fillchar) {
        spec.fill[0] = '\xff';
        spec.fill[1] = '\0';
    }
    ext::Ref dot, sep, grouping;   // UTF-8 bytes the record points into
    if (!override) {
        if (is_multibyte_or_high(spec.dot)) {
            if (!(dot = ext::Ref::steal(dotsep_as_utf8(spec.dot)))) return nullptr;
            spec.dot = PyBytes_AS_STRING(dot.get());
        }
        if (is_multibyte_or_high(spec.sep)) {
            if (!(sep = ext::Ref::steal(dotsep_as_utf8(spec.sep)))) return nullptr;
            spec.sep = PyBytes_AS_STRING(sep.get());
        }
    } else {
        if (!PyDict_Check(override)) {
            PyErr_SetString(PyExc_TypeError, "optional argument must be a dict");
            return nullptr;
        }
        if (dict_get_item_string(override, "decimal_point", dot, &spec.dot) < 0 ||
            dict_get_item_string(override, "thousands_sep", sep, &spec.sep) < 0 ||
            dict_get_item_string(override, "grouping", grouping, &spec.grouping) < 0)
            return nullptr;
        if (mpd_validate_lconv(&spec) < 0) {
            PyErr_SetString(PyExc_ValueError, "invalid override dict");
            return nullptr;
        }
    }
    uint32_t status = 0;
    char *decstring = mpd_qformat_spec(MPD(self), &spec, CTX(context.get()), &status);
    if (!decstring) {
        if (status & MPD_Malloc_error) return PyErr_NoMemory();
        PyErr_SetString(PyExc_ValueError,
                        "format specification exceeds internal limits of _decimal");
        return nullptr;
    }
    size_t n = std::strlen(decstring);
    if (replace_fillchar) dec_replace_fillchar(decstring, n);
    PyObject *result = PyUnicode_DecodeUTF8(decstring, static_cast<Py_ssize_t>(n), "strict");
    mpd_free(decstring);
    return result;
#endif
}

// ---- conversions from Decimal -------------------------------------------------------------

static PyObject *dec_as_long(decimal_state *st, PyObject *dec, PyObject *context,
                             int round) noexcept {
    (void)st;
    if (mpd_isspecial(MPD(dec))) {
        if (mpd_isnan(MPD(dec))) {
            PyErr_SetString(PyExc_ValueError, "cannot convert NaN to integer");
        } else {
            PyErr_SetString(PyExc_OverflowError, "cannot convert Infinity to integer");
        }
        return nullptr;
    }
    MpdHolder x;
    if (!x) return PyErr_NoMemory();
    mpd_context_t workctx = *CTX(context);
    workctx.round = round;
    uint32_t status = 0;
    mpd_qround_to_int(x.get(), MPD(dec), &workctx, &status);
    if (dec_addstatus(context, status)) return nullptr;
    status = 0;
    uint32_t *ob_digit = nullptr;
    size_t n = mpd_qexport_u32(&ob_digit, 0, PyLong_BASE, x.get(), &status);
    if (n == SIZE_MAX) return PyErr_NoMemory();
    PyObject *result;
    if (n == 1) {
        result = PyLong_FromLong(static_cast<long>(ob_digit[0]) *
                                 (mpd_iszero(x.get()) ? 0 : mpd_arith_sign(x.get())));
    } else {
        result = reinterpret_cast<PyObject *>(_PyLong_FromDigits(
            mpd_isnegative(x.get()), static_cast<Py_ssize_t>(n),
            reinterpret_cast<digit *>(ob_digit)));
    }
    mpd_free(ob_digit);
    return result;
}

// int(), math.trunc/floor/ceil and round(): the current context with a chosen rounding.
static PyObject *dec_to_int(PyObject *self, int round) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    return dec_as_long(st, self, context.get(), round);
}

static PyObject *nm_dec_as_long(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_DOWN);
}

static PyObject *PyDec_AsFloat(PyObject *self) noexcept {
    ext::Ref s;
    if (mpd_isnan(MPD(self))) {
        if (mpd_issnan(MPD(self))) {
            PyErr_SetString(PyExc_ValueError, "cannot convert signaling NaN to float");
            return nullptr;
        }
        s = ext::Ref::steal(PyUnicode_FromString(mpd_isnegative(MPD(self)) ? "-nan" : "nan"));
    } else {
        s = ext::Ref::steal(dec_str(self));
    }
    if (!s) return nullptr;
    return PyFloat_FromString(s.get());
}

/*@signet
class Decimal:
    @c_name("dec_trunc")
    def __trunc__(self, /): ...
@end*/
static PyObject *dec_trunc_impl(PyObject *self) noexcept { return dec_to_int(self, MPD_ROUND_DOWN); }

/*@signet
class Decimal:
    @c_name("dec_floor")
    def __floor__(self, /): ...
@end*/
static PyObject *dec_floor_impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_FLOOR);
}

/*@signet
class Decimal:
    @c_name("dec_ceil")
    def __ceil__(self, /): ...
@end*/
static PyObject *dec_ceil_impl(PyObject *self) noexcept {
    return dec_to_int(self, MPD_ROUND_CEILING);
}

/*@signet
class Decimal:
    @c_name("PyDec_Round")
    def __round__(self, x: object(c_default="NULL") = None, /): ...
@end*/
static PyObject *PyDec_Round_impl(PyObject *self, PyObject *x) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    if (!x) return dec_as_long(st, self, context.get(), MPD_ROUND_HALF_EVEN);
    if (!PyLong_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "optional arg must be an integer");
        return nullptr;
    }
    // 64-bit exponents here: ndigits is read as mpd_ssize_t (OverflowError beyond).
    Py_ssize_t y = PyLong_AsSsize_t(x);
    if (y == -1 && PyErr_Occurred()) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    mpd_uint_t one = 1;
    mpd_t q = {MPD_STATIC | MPD_CONST_DATA, y == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -y, 1, 1, 1,
               &one};
    uint32_t status = 0;
    mpd_qquantize(MPD(result.get()), MPD(self), &q, CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

template <void (*Op)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *)>
static PyObject *dec_to_integral(PyObject *self, PyObject *rounding, PyObject *context,
                                 const char *err) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    mpd_context_t workctx = *CTX(ctx.get());
    if (rounding != Py_None) {
        int round = getround(st, rounding);
        if (round < 0) return nullptr;
        if (!mpd_qsetround(&workctx, round)) return runtime_error_ptr(err);
    }
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(self), &workctx, &status);
    return finish(result, ctx.get(), status);
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegralValue")
    def to_integral_value(self, /, rounding=None, context=None):
        "Round to the nearest integer without signaling Inexact or Rounded.  The\nrounding mode is determined by the rounding parameter if given, else by\nthe given context. If neither parameter is given, then the rounding mode\nof the current default context is used."
@end*/
static PyObject *PyDec_ToIntegralValue_impl(PyObject *self, PyObject *rounding,
                                            PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_int>(self, rounding, context,
                                              "internal error in PyDec_ToIntegralValue");
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegral")
    def to_integral(self, /, rounding=None, context=None):
        "Identical to the to_integral_value() method.  The to_integral() name has been\nkept for compatibility with older versions."
@end*/
static PyObject *PyDec_ToIntegral_impl(PyObject *self, PyObject *rounding,
                                       PyObject *context) noexcept {
    return PyDec_ToIntegralValue_impl(self, rounding, context);
}

/*@signet
class Decimal:
    @c_name("PyDec_ToIntegralExact")
    def to_integral_exact(self, /, rounding=None, context=None):
        "Round to the nearest integer, signaling Inexact or Rounded as appropriate if\nrounding occurs.  The rounding mode is determined by the rounding parameter\nif given, else by the given context. If neither parameter is given, then the\nrounding mode of the current default context is used."
@end*/
static PyObject *PyDec_ToIntegralExact_impl(PyObject *self, PyObject *rounding,
                                            PyObject *context) noexcept {
    return dec_to_integral<mpd_qround_to_intx>(self, rounding, context,
                                               "internal error in PyDec_ToIntegralExact");
}

/*@signet
class Decimal:
    @c_name("PyDec_AsTuple")
    def as_tuple(self, /):
        "Return a tuple representation of the number."
@end*/
static PyObject *PyDec_AsTuple_impl(PyObject *self) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    MpdHolder x(mpd_qncopy(MPD(self)));
    if (!x) return PyErr_NoMemory();
    long sign = mpd_sign(x.get());
    ext::Ref expt, coeff;
    if (mpd_isinfinite(x.get())) {
        expt = ext::Ref::steal(PyUnicode_FromString("F"));
        if (!expt) return nullptr;
        coeff = ext::Ref::steal(Py_BuildValue("(i)", 0));
        if (!coeff) return nullptr;
    } else {
        if (mpd_isnan(x.get()))
            expt = ext::Ref::steal(PyUnicode_FromString(mpd_isqnan(x.get()) ? "n" : "N"));
        else
            expt = ext::Ref::steal(PyLong_FromSsize_t(x.get()->exp));
        if (!expt) return nullptr;
        if (x.get()->len > 0) {
            // The plain digit string of the coefficient alone.
            x.get()->exp = 0;
            mpd_clear_flags(x.get());
            char *s = mpd_to_sci(x.get(), 1);
            if (!s) return PyErr_NoMemory();
            size_t n = std::strlen(s);
            coeff = ext::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
            for (size_t i = 0; coeff && i < n; i++) {
                PyObject *digit = PyLong_FromLong(s[i] - '0');
                if (!digit) coeff.reset();
                else PyTuple_SET_ITEM(coeff.get(), static_cast<Py_ssize_t>(i), digit);
            }
            mpd_free(s);
            if (!coeff) return nullptr;
        } else {
            coeff = ext::Ref::steal(PyTuple_New(0));
            if (!coeff) return nullptr;
        }
    }
    return PyObject_CallFunction(st->DecimalTuple, "lOO", sign, coeff.get(), expt.get());
}

/*@signet
class Decimal:
    @c_name("dec_as_integer_ratio")
    def as_integer_ratio(self, /):
        "Decimal.as_integer_ratio() -> (int, int)\n\nReturn a pair of integers, whose ratio is exactly equal to the original\nDecimal and with a positive denominator. The ratio is in lowest terms.\nRaise OverflowError on infinities and a ValueError on NaNs."
@end*/
static PyObject *dec_as_integer_ratio_impl(PyObject *self) noexcept {
    if (mpd_isspecial(MPD(self))) {
        if (mpd_isnan(MPD(self)))
            PyErr_SetString(PyExc_ValueError, "cannot convert NaN to integer ratio");
        else
            PyErr_SetString(PyExc_OverflowError, "cannot convert Infinity to integer ratio");
        return nullptr;
    }
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref tmp = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!tmp) return nullptr;
    uint32_t status = 0;
    if (!mpd_qcopy(MPD(tmp.get()), MPD(self), &status)) return PyErr_NoMemory();
    mpd_ssize_t exp = mpd_iszero(MPD(tmp.get())) ? 0 : MPD(tmp.get())->exp;
    MPD(tmp.get())->exp = 0;
    ext::Ref n = ext::Ref::steal(dec_as_long(st, tmp.get(), context.get(), MPD_ROUND_FLOOR));
    if (!n) return nullptr;
    ext::Ref ten = ext::Ref::steal(PyLong_FromLong(10));
    if (!ten) return nullptr;
    ext::Ref e = ext::Ref::steal(PyLong_FromSsize_t(exp < 0 ? -exp : exp));
    if (!e) return nullptr;
    ext::Ref t = ext::Ref::steal(st->_py_long_power(ten.get(), e.get(), Py_None));
    if (!t) return nullptr;
    ext::Ref num, den;
    if (exp >= 0) {
        num = ext::Ref::steal(st->_py_long_multiply(n.get(), t.get()));
        den = ext::Ref::steal(PyLong_FromLong(1));
    } else {
        ext::Ref g = ext::Ref::steal(_PyLong_GCD(n.get(), t.get()));
        if (!g) return nullptr;
        num = ext::Ref::steal(st->_py_long_floor_divide(n.get(), g.get()));
        if (!num) return nullptr;
        den = ext::Ref::steal(st->_py_long_floor_divide(t.get(), g.get()));
    }
    if (!num || !den) return nullptr;
    return PyTuple_Pack(2, num.get(), den.get());
}

/*@signet
class Decimal:
    @c_name("dec_complex")
    def __complex__(self, /): ...
@end*/
static PyObject *dec_complex_impl(PyObject *self) noexcept {
    ext::Ref f = ext::Ref::steal(PyDec_AsFloat(self));
    if (!f) return nullptr;
    double x = PyFloat_AsDouble(f.get());
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    return PyComplex_FromDoubles(x, 0);
}

/*@signet
class Decimal:
    @c_name("dec_sizeof")
    def __sizeof__(self, /): ...
@end*/
static PyObject *dec_sizeof_impl(PyObject *self) noexcept {
    size_t res = static_cast<size_t>(Py_TYPE(self)->tp_basicsize);
    if (mpd_isdynamic_data(MPD(self)))
        res += static_cast<size_t>(MPD(self)->alloc) * sizeof(mpd_uint_t);
    return PyLong_FromSize_t(res);
}

/*@signet
class Decimal:
    @c_name("dec_reduce")
    def __reduce__(self, /): ...
@end*/
static PyObject *dec_reduce_impl(PyObject *self) noexcept {
    ext::Ref s = ext::Ref::steal(dec_str(self));
    if (!s) return nullptr;
    return Py_BuildValue("O(O)", Py_TYPE(self), s.get());
}

/*@signet
class Decimal:
    @c_name("dec_copy")
    def __copy__(self, /): ...
@end*/
static PyObject *dec_copy_impl(PyObject *self) noexcept { return Py_NewRef(self); }

/*@signet
class Decimal:
    @c_name("dec_deepcopy")
    def __deepcopy__(self, memo, /): ...
@end*/
static PyObject *dec_deepcopy_impl(PyObject *self, PyObject *) noexcept { return Py_NewRef(self); }

static PyObject *dec_real(PyObject *self, void *) noexcept { return Py_NewRef(self); }

static PyObject *dec_imag(PyObject *self, void *) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    PyObject *result = PyDecType_New(st, st->PyDec_Type);
    if (result) _dec_settriple(result, MPD_POS, 0, 0);
    return result;
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qexp")
    def exp(self, /, context=None):
        "Return the value of the (natural) exponential function e**x at the given\nnumber.  The function always uses the ROUND_HALF_EVEN mode and the result\nis correctly rounded."
@end*/
static PyObject *dec_mpd_qexp_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<DEC_ENGINE2(mpd_qexp)>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qln")
    def ln(self, /, context=None):
        "Return the natural (base e) logarithm of the operand. The function always\nuses the ROUND_HALF_EVEN mode and the result is correctly rounded."
@end*/
static PyObject *dec_mpd_qln_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<DEC_ENGINE2(mpd_qln)>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qlog10")
    def log10(self, /, context=None):
        "Return the base ten logarithm of the operand. The function always uses the\nROUND_HALF_EVEN mode and the result is correctly rounded."
@end*/
static PyObject *dec_mpd_qlog10_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<DEC_ENGINE2(mpd_qlog10)>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qsqrt")
    def sqrt(self, /, context=None):
        "Return the square root of the argument to full precision. The result is\ncorrectly rounded using the ROUND_HALF_EVEN rounding mode."
@end*/
static PyObject *dec_mpd_qsqrt_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<DEC_ENGINE2(mpd_qsqrt)>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qrem_near")
    def remainder_near(self, /, other, context=None):
        "Return the remainder from dividing self by other.  This differs from\nself % other in that the sign of the remainder is chosen so as to minimize\nits absolute value."
@end*/
static PyObject *dec_mpd_qrem_near_impl(PyObject *self, PyObject *other,
                                        PyObject *context) noexcept {
    return dec_binary<DEC_ENGINE2(mpd_qrem_near)>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_minus")
    def next_minus(self, /, context=None):
        "Return the largest number representable in the given context (or in the\ncurrent default context if no context is given) that is smaller than the given operand."
@end*/
static PyObject *dec_mpd_qnext_minus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_minus>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_plus")
    def next_plus(self, /, context=None):
        "Return the smallest number representable in the given context (or in the\ncurrent default context if no context is given) that is larger than the given operand."
@end*/
static PyObject *dec_mpd_qnext_plus_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qnext_plus>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qreduce")
    def normalize(self, /, context=None):
        "Normalize the number by stripping the rightmost trailing zeros and converting\nany result equal to Decimal('0') to Decimal('0e0')."
@end*/
static PyObject *dec_mpd_qreduce_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qreduce>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qlogb")
    def logb(self, /, context=None):
        "For a non-zero number, return the adjusted exponent of the operand as a\nDecimal instance."
@end*/
static PyObject *dec_mpd_qlogb_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qlogb>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qinvert")
    def logical_invert(self, /, context=None):
        "Return the digit-wise inversion of the (logical) operand."
@end*/
static PyObject *dec_mpd_qinvert_impl(PyObject *self, PyObject *context) noexcept {
    return dec_unary<mpd_qinvert>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcompare")
    def compare(self, /, other, context=None):
        "Compare self to other.  Return a decimal value:\n\n    a or b is a NaN ==> Decimal('NaN')\n    a < b           ==> Decimal('-1')\n    a == b          ==> Decimal('0')\n    a > b           ==> Decimal('1')"
@end*/
static PyObject *dec_mpd_qcompare_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qcompare>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qcompare_signal")
    def compare_signal(self, /, other, context=None):
        "Identical to compare, except that all NaNs signal."
@end*/
static PyObject *dec_mpd_qcompare_signal_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qcompare_signal>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmax")
    def max(self, /, other, context=None):
        "Maximum of self and other.  If one operand is a quiet NaN and the other is\nnumeric, the numeric operand is returned."
@end*/
static PyObject *dec_mpd_qmax_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmax>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmax_mag")
    def max_mag(self, /, other, context=None):
        "Similar to the max() method, but the comparison is done using the absolute\nvalues of the operands."
@end*/
static PyObject *dec_mpd_qmax_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmax_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmin")
    def min(self, /, other, context=None):
        "Minimum of self and other. If one operand is a quiet NaN and the other is\nnumeric, the numeric operand is returned."
@end*/
static PyObject *dec_mpd_qmin_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmin>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qmin_mag")
    def min_mag(self, /, other, context=None):
        "Similar to the min() method, but the comparison is done using the absolute\nvalues of the operands."
@end*/
static PyObject *dec_mpd_qmin_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qmin_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qnext_toward")
    def next_toward(self, /, other, context=None):
        "If the two operands are unequal, return the number closest to the first\noperand in the direction of the second operand.  If both operands are\nnumerically equal, return a copy of the first operand with the sign set\nto be the same as the sign of the second operand."
@end*/
static PyObject *dec_mpd_qnext_toward_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qnext_toward>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qand")
    def logical_and(self, /, other, context=None):
        "Return the digit-wise 'and' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qand_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qand>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qor")
    def logical_or(self, /, other, context=None):
        "Return the digit-wise 'or' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qor_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qor>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qxor")
    def logical_xor(self, /, other, context=None):
        "Return the digit-wise 'exclusive or' of the two (logical) operands."
@end*/
static PyObject *dec_mpd_qxor_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qxor>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qrotate")
    def rotate(self, /, other, context=None):
        "Return the result of rotating the digits of the first operand by an amount\nspecified by the second operand."
@end*/
static PyObject *dec_mpd_qrotate_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qrotate>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qscaleb")
    def scaleb(self, /, other, context=None):
        "Return the first operand with the exponent adjusted the second."
@end*/
static PyObject *dec_mpd_qscaleb_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qscaleb>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_qshift")
    def shift(self, /, other, context=None):
        "Return the result of shifting the digits of the first operand by an amount\nspecified by the second operand."
@end*/
static PyObject *dec_mpd_qshift_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary<mpd_qshift>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isnormal")
    def is_normal(self, /, context=None):
        "Return True if the argument is a normal finite non-zero number with an\nadjusted exponent greater than or equal to Emin. Return False if the\nargument is zero, subnormal, infinite or a NaN."
@end*/
static PyObject *dec_mpd_isnormal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_isnormal>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issubnormal")
    def is_subnormal(self, /, context=None):
        "Return True if the argument is subnormal, and False otherwise. A number is\nsubnormal if it is non-zero, finite, and has an adjusted exponent less\nthan Emin."
@end*/
static PyObject *dec_mpd_issubnormal_impl(PyObject *self, PyObject *context) noexcept {
    return dec_predicate_ctx<mpd_issubnormal>(self, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_compare_total")
    def compare_total(self, /, other, context=None):
        "Compare two operands using their abstract representation rather than their\nnumerical value."
@end*/
static PyObject *dec_mpd_compare_total_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_compare_total_mag")
    def compare_total_mag(self, /, other, context=None):
        "Compare two operands using their abstract representation rather than their\nvalue as in compare_total(), but ignoring the sign of each operand."
@end*/
static PyObject *dec_mpd_compare_total_mag_impl(PyObject *self, PyObject *other, PyObject *context) noexcept {
    return dec_binary_nostatus<mpd_compare_total_mag>(self, other, context);
}

/*@signet
class Decimal:
    @c_name("dec_mpd_iscanonical")
    def is_canonical(self, /):
        "Return True if the argument is canonical and False otherwise."
@end*/
static PyObject *dec_mpd_iscanonical_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iscanonical(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isfinite")
    def is_finite(self, /):
        "Return True if the argument is a finite number, and False if the argument\nis infinite or a NaN."
@end*/
static PyObject *dec_mpd_isfinite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isfinite(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isinfinite")
    def is_infinite(self, /):
        "Return True if the argument is either positive or negative infinity and\nFalse otherwise."
@end*/
static PyObject *dec_mpd_isinfinite_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isinfinite(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isnan")
    def is_nan(self, /):
        "Return True if the argument is a (quiet or signaling) NaN and False otherwise."
@end*/
static PyObject *dec_mpd_isnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_isqnan")
    def is_qnan(self, /):
        "Return True if the argument is a quiet NaN, and False otherwise."
@end*/
static PyObject *dec_mpd_isqnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_isqnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issnan")
    def is_snan(self, /):
        "Return True if the argument is a signaling NaN and False otherwise."
@end*/
static PyObject *dec_mpd_issnan_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issnan(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_issigned")
    def is_signed(self, /):
        "Return True if the argument has a negative sign and False otherwise."
@end*/
static PyObject *dec_mpd_issigned_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_issigned(MPD(self)));
}

/*@signet
class Decimal:
    @c_name("dec_mpd_iszero")
    def is_zero(self, /):
        "Return True if the argument is a (positive or negative) zero and False\notherwise."
@end*/
static PyObject *dec_mpd_iszero_impl(PyObject *self) noexcept {
    return PyBool_FromLong(mpd_iszero(MPD(self)));
}

// ---- construction -------------------------------------------------------------------------

/*@signet
class Decimal:
    def __new__(type, value: object(c_default="NULL") = "0", context=None): ...
@end*/
static PyObject *dec_new_impl(PyTypeObject *type, PyObject *value, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(type);
    if (!st) return nullptr;
    PyThreadState *ts = _PyThreadState_GET();
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, ts, context));
    if (!ctx) return nullptr;
    return PyDecType_FromObjectExact(st, type, value, ctx.get(), ts);
}

// Calls of the exact type with one or two positional arguments skip the generic type call
// (argument tuple, tp_new, tp_init); everything else takes it and the generated parser.
PyObject *dec_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && (nargs == 1 || nargs == 2))
        return dec_new_impl(reinterpret_cast<PyTypeObject *>(type), args[0],
                            nargs == 2 ? args[1] : Py_None);
    return _PyObject_MakeTpCall(PyThreadState_Get(), type, args, nargs, kwnames);
}

/*@signet
class Decimal:
    @classmethod
    def from_float(type, f, /):
        """Class method that converts a float to a decimal number, exactly.
Since 0.1 is not exactly representable in binary floating point,
Decimal.from_float(0.1) is not the same as Decimal('0.1')."""
@end*/
static PyObject *dec_from_float_impl(PyTypeObject *type, PyObject *f) noexcept {
    decimal_state *st = get_module_state_by_def(type);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_FromFloatExact(st, st->PyDec_Type, f,
                                                               context.get()));
    if (!result || type == st->PyDec_Type) return result.release();
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), result.get());
}

PyDoc_STRVAR(dec_doc, "Decimal(value=\"0\", context=None)\n--\n\n"
                      "Construct a new Decimal object. 'value' can be an integer, string, tuple,\n"
                      "or another Decimal object. If no value is given, return Decimal('0'). The\n"
                      "context does not affect the conversion and is only passed to determine if\n"
                      "the InvalidOperation trap is active.\n\n");

static PyGetSetDef dec_getset[] = {{"real", dec_real, nullptr, nullptr, nullptr},
                                   {"imag", dec_imag, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

// In the documented order.
static PyMethodDef dec_methods[] = {
    dec_mpd_qexp_METHODDEF
    dec_mpd_qln_METHODDEF
    dec_mpd_qlog10_METHODDEF
    dec_mpd_qnext_minus_METHODDEF
    dec_mpd_qnext_plus_METHODDEF
    dec_mpd_qreduce_METHODDEF
    PyDec_ToIntegral_METHODDEF
    PyDec_ToIntegralExact_METHODDEF
    PyDec_ToIntegralValue_METHODDEF
    dec_mpd_qsqrt_METHODDEF
    dec_mpd_qcompare_METHODDEF
    dec_mpd_qcompare_signal_METHODDEF
    dec_mpd_qmax_METHODDEF
    dec_mpd_qmax_mag_METHODDEF
    dec_mpd_qmin_METHODDEF
    dec_mpd_qmin_mag_METHODDEF
    dec_mpd_qnext_toward_METHODDEF
    dec_mpd_qquantize_METHODDEF
    dec_mpd_qrem_near_METHODDEF
    dec_mpd_qfma_METHODDEF
    dec_mpd_iscanonical_METHODDEF
    dec_mpd_isfinite_METHODDEF
    dec_mpd_isinfinite_METHODDEF
    dec_mpd_isnan_METHODDEF
    dec_mpd_isqnan_METHODDEF
    dec_mpd_issnan_METHODDEF
    dec_mpd_issigned_METHODDEF
    dec_mpd_iszero_METHODDEF
    dec_mpd_isnormal_METHODDEF
    dec_mpd_issubnormal_METHODDEF
    dec_mpd_adjexp_METHODDEF
    dec_canonical_METHODDEF
    dec_conjugate_METHODDEF
    dec_radix_METHODDEF
    dec_mpd_qcopy_abs_METHODDEF
    dec_mpd_qcopy_negate_METHODDEF
    dec_mpd_qlogb_METHODDEF
    dec_mpd_qinvert_METHODDEF
    dec_mpd_class_METHODDEF
    dec_mpd_to_eng_METHODDEF
    dec_mpd_compare_total_METHODDEF
    dec_mpd_compare_total_mag_METHODDEF
    dec_mpd_qcopy_sign_METHODDEF
    dec_mpd_same_quantum_METHODDEF
    dec_mpd_qand_METHODDEF
    dec_mpd_qor_METHODDEF
    dec_mpd_qxor_METHODDEF
    dec_mpd_qrotate_METHODDEF
    dec_mpd_qscaleb_METHODDEF
    dec_mpd_qshift_METHODDEF
    dec_from_float_METHODDEF
    PyDec_AsTuple_METHODDEF
    dec_as_integer_ratio_METHODDEF
    dec_copy_METHODDEF
    dec_deepcopy_METHODDEF
    dec_format_METHODDEF
    dec_reduce_METHODDEF
    PyDec_Round_METHODDEF
    dec_ceil_METHODDEF
    dec_floor_METHODDEF
    dec_trunc_METHODDEF
    dec_complex_METHODDEF
    dec_sizeof_METHODDEF
    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot dec_slots[] = {
    {Py_tp_dealloc, (void *)dec_dealloc},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)dec_traverse},
    {Py_tp_repr, (void *)dec_repr},
    {Py_tp_hash, (void *)dec_hash},
    {Py_tp_str, (void *)dec_str},
    {Py_tp_doc, (void *)dec_doc},
    {Py_tp_richcompare, (void *)dec_richcompare},
    {Py_tp_methods, dec_methods},
    {Py_tp_getset, dec_getset},
    {Py_tp_new, (void *)dec_new},
    {Py_nb_add, (void *)nm_binary<mpd_qadd>},
    {Py_nb_subtract, (void *)nm_binary<mpd_qsub>},
    {Py_nb_multiply, (void *)nm_binary<mpd_qmul>},
    {Py_nb_remainder, (void *)nm_binary<DEC_ENGINE2(mpd_qrem)>},
    {Py_nb_divmod, (void *)nm_mpd_qdivmod},
    {Py_nb_power, (void *)nm_mpd_qpow},
    {Py_nb_negative, (void *)nm_unary<mpd_qminus>},
    {Py_nb_positive, (void *)nm_unary<mpd_qplus>},
    {Py_nb_absolute, (void *)nm_unary<mpd_qabs>},
    {Py_nb_bool, (void *)nm_nonzero},
    {Py_nb_int, (void *)nm_dec_as_long},
    {Py_nb_float, (void *)PyDec_AsFloat},
    {Py_nb_floor_divide, (void *)nm_binary<DEC_ENGINE2(mpd_qdivint)>},
    {Py_nb_true_divide, (void *)nm_binary<DEC_ENGINE2(mpd_qdiv)>},
    {0, nullptr}};

PyType_Spec dec_spec = {
    .name = "decimal.Decimal",
    .basicsize = sizeof(PyDecObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dec_slots,
};
