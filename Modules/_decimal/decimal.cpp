// _decimal: the Decimal type: record and allocation, every conversion into a Decimal, text
// output, comparison, hashing and the number slots.
#include "_decimal.h"

#include "pycore_long.h"   // the int's 30-bit digit array

#include <cmath>
#include <cstring>

/*@signet
module _decimal
@end*/

// Status bits whose appearance in an exact conversion means the value could not be kept.
inline constexpr uint32_t DEC_NOT_EXACT = MPD_Inexact | MPD_Rounded | MPD_Clamped;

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

PyObject *PyDecType_New(decimal_state *st, PyTypeObject *type) noexcept {
    PyDecObject *dec;
    if (type == st->PyDec_Type)
        dec = PyObject_GC_New(PyDecObject, type);
    else
        dec = reinterpret_cast<PyDecObject *>(type->tp_alloc(type, 0));
    if (!dec) return nullptr;
    dec->hash = -1;
    // Static record over the inline words: the engine never frees either of them.
    dec->dec.flags = MPD_STATIC | MPD_STATIC_DATA;
    dec->dec.exp = 0;
    dec->dec.digits = 0;
    dec->dec.len = 0;
    dec->dec.alloc = DEC_MINALLOC;
    dec->dec.data = dec->data;
    if (type == st->PyDec_Type) PyObject_GC_Track(dec);
    return reinterpret_cast<PyObject *>(dec);
}

static int dec_clear(PyObject *self) noexcept {
    mpd_del(MPD(self));   // frees a dynamic coefficient only
    return 0;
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

static PyObject *PyDecType_FromCStringExact(decimal_state *st, PyTypeObject *type,
                                            const char *s, PyObject *context) noexcept {
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
    if (!dec) return nullptr;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    mpd_qset_string(MPD(dec.get()), s, &maxctx, &status);
    return finish(dec, context, exact_filter(MPD(dec.get()), status));
}

// str -> NUL-terminated ASCII; an unmappable character makes the whole result empty.
static char *numeric_as_ascii(PyObject *u, bool strip_ws, bool ignore_underscores) noexcept {
    int kind = PyUnicode_KIND(u);
    const void *data = PyUnicode_DATA(u);
    Py_ssize_t j = 0, len = PyUnicode_GET_LENGTH(u);
    auto *res = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(len) + 1));
    if (!res) {
        PyErr_NoMemory();
        return nullptr;
    }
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
    return res;
}

static PyObject *PyDecType_FromUnicode(decimal_state *st, PyTypeObject *type, PyObject *u,
                                       PyObject *context) noexcept {
    char *s = numeric_as_ascii(u, false, false);
    if (!s) return nullptr;
    PyObject *dec = PyDecType_FromCString(st, type, s, context);
    PyMem_Free(s);
    return dec;
}

static PyObject *PyDecType_FromUnicodeExactWS(decimal_state *st, PyTypeObject *type,
                                              PyObject *u, PyObject *context) noexcept {
    char *s = numeric_as_ascii(u, true, true);
    if (!s) return nullptr;
    PyObject *dec = PyDecType_FromCStringExact(st, type, s, context);
    PyMem_Free(s);
    return dec;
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
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    mpd_qset_ssize(MPD(dec.get()), v, &maxctx, &status);
    return finish(dec, context, status);
}

// The int's value under ctx: zero directly, one digit as a triple, else the digit import.
static PyObject *dec_from_long(decimal_state *st, PyTypeObject *type, PyObject *v,
                               const mpd_context_t *ctx, uint32_t *status) noexcept {
    auto *l = reinterpret_cast<PyLongObject *>(v);
    ext::Ref dec = ext::Ref::steal(PyDecType_New(st, type));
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
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, CTX(context), &status));
    if (!dec) return nullptr;
    return finish(dec, context, status);
}

static PyObject *PyDecType_FromLongExact(decimal_state *st, PyTypeObject *type, PyObject *v,
                                         PyObject *context) noexcept {
    if (!PyLong_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "argument must be an integer");
        return nullptr;
    }
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    ext::Ref dec = ext::Ref::steal(dec_from_long(st, type, v, &maxctx, &status));
    if (!dec) return nullptr;
    return finish(dec, context, exact_filter(MPD(dec.get()), status));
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

static PyObject *dec_apply(decimal_state *st, PyObject *v, PyObject *context) noexcept {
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
                                           PyObject *context) noexcept {
    if (!v) return PyDecType_FromSsizeExact(st, type, 0, context);
    if (PyDec_Check(st, v)) return PyDecType_FromDecimalExact(st, type, v, context);
    if (PyUnicode_Check(v)) return PyDecType_FromUnicodeExactWS(st, type, v, context);
    if (PyLong_Check(v)) return PyDecType_FromLongExact(st, type, v, context);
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

int convert_op(decimal_state *st, bool type_err, ext::Ref &out, PyObject *v,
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

static PyObject *dec_richcompare(PyObject *v, PyObject *w, int op) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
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
    bool res = false;
    switch (op) {
    case Py_EQ: res = r == 0; break;
    case Py_NE: res = r != 0; break;
    case Py_LE: res = r <= 0; break;
    case Py_GE: res = r >= 0; break;
    case Py_LT: res = r == -1; break;
    case Py_GT: res = r == 1; break;
    }
    return PyBool_FromLong(res);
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

using BinaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *,
                          uint32_t *);
using UnaryOp = void (*)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);

// The context is held for the whole call: the result's allocation may run a collection whose
// finalizers install another context.
template <BinaryOp Op> static PyObject *nm_binary(PyObject *v, PyObject *w) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref a, b;
    if (!convert_op(st, false, a, v, context.get())) return a.release();
    if (!convert_op(st, false, b, w, context.get())) return b.release();
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(a.get()), MPD(b.get()), CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

template <UnaryOp Op> static PyObject *nm_unary(PyObject *v) noexcept {
    decimal_state *st = get_module_state_by_def(Py_TYPE(v));
    if (!st) return nullptr;
    ext::Ref context = ext::Ref::steal(current_context(st));
    if (!context) return nullptr;
    ext::Ref result = ext::Ref::steal(PyDecType_New(st, st->PyDec_Type));
    if (!result) return nullptr;
    uint32_t status = 0;
    Op(MPD(result.get()), MPD(v), CTX(context.get()), &status);
    return finish(result, context.get(), status);
}

static int nm_nonzero(PyObject *v) noexcept { return !mpd_iszero(MPD(v)); }

// ---- construction -------------------------------------------------------------------------

#include "signet/decimal.h"

// The context argument rule: None means the current context (a new reference).
static PyObject *context_or_current(decimal_state *st, PyObject *context) noexcept {
    if (context == Py_None) return current_context(st);
    if (!PyDecContext_Check(st, context)) {
        PyErr_SetString(PyExc_TypeError, "optional argument must be a context");
        return nullptr;
    }
    return Py_NewRef(context);
}

/*@signet
class Decimal(name="decimal.Decimal", c_prefix="dec"):
    def __new__(type, value: object(c_default="NULL") = "0", context=None): ...
@end*/
static PyObject *dec_new_impl(PyTypeObject *type, PyObject *value, PyObject *context) noexcept {
    decimal_state *st = get_module_state_by_def(type);
    if (!st) return nullptr;
    ext::Ref ctx = ext::Ref::steal(context_or_current(st, context));
    if (!ctx) return nullptr;
    return PyDecType_FromObjectExact(st, type, value, ctx.get());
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

static PyMethodDef dec_methods[] = {dec_from_float_METHODDEF{nullptr, nullptr, 0, nullptr}};

static PyType_Slot dec_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<dec_clear>},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)dec_traverse},
    {Py_tp_repr, (void *)dec_repr},
    {Py_tp_hash, (void *)dec_hash},
    {Py_tp_str, (void *)dec_str},
    {Py_tp_doc, (void *)dec_doc},
    {Py_tp_richcompare, (void *)dec_richcompare},
    {Py_tp_methods, dec_methods},
    {Py_tp_new, (void *)dec_new},
    {Py_nb_add, (void *)nm_binary<mpd_qadd>},
    {Py_nb_subtract, (void *)nm_binary<mpd_qsub>},
    {Py_nb_multiply, (void *)nm_binary<mpd_qmul>},
    {Py_nb_negative, (void *)nm_unary<mpd_qminus>},
    {Py_nb_positive, (void *)nm_unary<mpd_qplus>},
    {Py_nb_absolute, (void *)nm_unary<mpd_qabs>},
    {Py_nb_bool, (void *)nm_nonzero},
    {0, nullptr}};

PyType_Spec dec_spec = {
    .name = "decimal.Decimal",
    .basicsize = sizeof(PyDecObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dec_slots,
};
