// _decimal: Decimal comparison (with int, float, complex and Rational operands) and the
// numeric hash shared with int, float and Fraction.
#include "alloc.h"

#include <climits>

// ---- comparison ---------------------------------------------------------------------------

static void or_status(PyObject *context, uint32_t bits) noexcept {
    // Only records the flag: unlike dec_addstatus, it never looks at the traps, so no exception
    // can come from here.
    std::atomic_ref<uint32_t>(CTX(context)->status).fetch_or(bits, std::memory_order_relaxed);
}

static PyObject *numerator_as_decimal(decimal_state *st, PyObject *r, PyObject *context) noexcept {
    ext::Ref num = ext::Ref::steal(PyObject_GetAttrString(r, "numerator"));
    if (!num)
        return nullptr;
    return dec_type_from_long_exact(st, st->decimal_type, num.get(), context);
}

// Scales v instead of dividing the fraction, because a quotient such as 1/3 has no finite decimal
// form. Comparing v * denominator with the numerator gives the same order as long as the
// denominator is positive.
static PyObject *multiply_by_denominator(decimal_state *st, PyObject *v, PyObject *r,
                                         PyObject *context) noexcept {
    ext::Ref den = ext::Ref::steal(PyObject_GetAttrString(r, "denominator"));
    if (!den)
        return nullptr;
    ext::Ref denom =
        ext::Ref::steal(dec_type_from_long_exact(st, st->decimal_type, den.get(), context));
    if (!denom)
        return nullptr;
    // Works on a copy because the exponent is changed below, and v is the caller's immutable
    // object.
    MpdHolder vv(mpd_qncopy(MPD(v)));
    if (!vv)
        return PyErr_NoMemory();
    ext::Ref result = ext::Ref::steal(dec_type_new(st, st->decimal_type));
    if (!result)
        return nullptr;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t status = 0;
    mpd_ssize_t exp = vv.get()->exp;
    // With the exponent set aside, a very large or small v cannot overflow or underflow in the
    // product. For 1.5 and denominator 2, 15 * 2 gives 30, and the restored exponent -1 makes it
    // 3.0.
    vv.get()->exp = 0;
    mpd_qmul(MPD(result.get()), vv.get(), MPD(denom.get()), &maxctx, &status);
    MPD(result.get())->exp = exp;
    // Even a rounded or inexact product is refused, since it could turn an unequal pair into an
    // equal one.
    if (status) {
        PyErr_SetString(PyExc_ValueError, "exact conversion for comparison failed");
        return nullptr;
    }
    return result.release();
}

// 1 with both converted; 0 with wcmp NotImplemented, or empty with an exception set.
static int convert_op_cmp(decimal_state *st, ext::Ref &vcmp, ext::Ref &wcmp, PyObject *v,
                          PyObject *w, int op, PyObject *context) noexcept {
    if (dec_check(st, w)) {
        wcmp = ext::Ref::borrow(w);
    } else if (PyLong_Check(w)) {
        wcmp = ext::Ref::steal(dec_type_from_long_exact(st, st->decimal_type, w, context));
    } else if (PyFloat_Check(w)) {
        // An ordering against a float raises if FloatOperation is trapped; == and != only set the
        // flag and go on.
        if (op != Py_EQ && op != Py_NE && dec_addstatus(context, DEC_FloatOperation))
            return 0;
        or_status(context, DEC_FloatOperation);
        wcmp = ext::Ref::steal(dec_type_from_float_exact(st, st->decimal_type, w, context));
    } else if (PyComplex_Check(w) && (op == Py_EQ || op == Py_NE)) {
        Py_complex c = PyComplex_AsCComplex(w);
        // -1.0 is also a legal real part, so only a pending exception marks a failure.
        if (c.real == -1.0 && PyErr_Occurred())
            return 0;
        // A complex number can equal a Decimal only without an imaginary part; its real part is
        // then compared like a float.
        if (c.imag == 0.0) {
            ext::Ref tmp = ext::Ref::steal(PyFloat_FromDouble(c.real));
            if (!tmp)
                return 0;
            or_status(context, DEC_FloatOperation);
            wcmp = ext::Ref::steal(
                dec_type_from_float_exact(st, st->decimal_type, tmp.get(), context));
        } else {
            wcmp = ext::Ref::borrow(Py_NotImplemented);
        }
    } else {
        int r = PyObject_IsInstance(w, st->rational);
        if (r < 0)
            return 0;
        if (r) {
            wcmp = ext::Ref::steal(numerator_as_decimal(st, w, context));
            // Infinities and NaNs stay unscaled: a finite positive factor would not change how
            // they compare.
            if (wcmp && !mpd_isspecial(MPD(v))) {
                vcmp = ext::Ref::steal(multiply_by_denominator(st, v, w, context));
                // Emptying wcmp tells the caller that an exception is set; a leftover numerator
                // would be returned as the comparison's result.
                if (!vcmp)
                    wcmp.reset();
            }
        } else {
            wcmp = ext::Ref::borrow(Py_NotImplemented);
        }
    }
    if (!wcmp || wcmp.get() == Py_NotImplemented)
        return 0;
    if (!vcmp)
        vcmp = ext::Ref::borrow(v);
    return 1;
}

// Expects r to be -1, 0 or 1. The unordered INT_MAX must be handled before the call, as it would
// pass for true under >=.
static inline PyObject *cmp_result(int r, int op) noexcept {
    bool res = false;
    switch (op) {
    case Py_EQ:
        res = r == 0;
        break;
    case Py_NE:
        res = r != 0;
        break;
    case Py_LE:
        res = r <= 0;
        break;
    case Py_GE:
        res = r >= 0;
        break;
    case Py_LT:
        res = r == -1;
        break;
    case Py_GT:
        res = r == 1;
        break;
    }
    return Py_NewRef(res ? Py_True : Py_False);
}

PyObject *dec_richcompare(PyObject *v, PyObject *w, int op) noexcept {
    decimal_state *st = dec_binary_state(v, w);
    if (!st)
        return nullptr;
    // Two Decimals without a NaN compare with no status and no conversion: the current
    // context would have nothing to do.
    if (dec_check(st, v) && dec_check(st, w) && !mpd_isnan(MPD(v)) && !mpd_isnan(MPD(w))) {
        uint32_t status = 0;
        return cmp_result(mpd_qcmp(MPD(v), MPD(w), &status), op);
    }
    ext::Ref context = ext::Ref::steal(dec_current_context(st));
    if (!context)
        return nullptr;
    ext::Ref a, b;
    // On failure b holds either NotImplemented or nothing, so releasing it returns the right value
    // in both cases.
    if (!convert_op_cmp(st, a, b, v, w, op, context.get()))
        return b.release();
    bool a_issnan = mpd_issnan(MPD(a.get()));
    bool b_issnan = mpd_issnan(MPD(b.get()));
    uint32_t status = 0;
    int r = mpd_qcmp(MPD(a.get()), MPD(b.get()), &status);
    if (r == INT_MAX) {
        // Unordered: quiet NaNs compare silently for == and !=.
        if (a_issnan || b_issnan || (op != Py_EQ && op != Py_NE)) {
            if (dec_addstatus(context.get(), status))
                return nullptr;
        }
        // Reached when no trap fired: a NaN is unequal to everything, so only != is true.
        return PyBool_FromLong(op == Py_NE);
    }
    return cmp_result(r, op);
}

// ---- hash ---------------------------------------------------------------------------------

// The interpreter's numeric hash: modulus 2^61 - 1 (sys.hash_info), computed on the engine's
// words with 128-bit steps, so it equals hash() of an equal int, float or Fraction.
inline constexpr uint64_t HASH_P = PyHASH_MODULUS;

static uint64_t mulmod(uint64_t a, uint64_t b) noexcept {
    // Both factors are below 2^61 here, so the product fits in 128 bits before the reduction.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % HASH_P);
}

// Square-and-multiply over the bits of e: for e = 5 (binary 101) the result collects b and b^4. An
// exponent of 0 gives 1.
static constexpr uint64_t powmod_c(uint64_t b, uint64_t e) noexcept {
    unsigned __int128 r = 1, x = b % HASH_P;
    while (e) {
        if (e & 1)
            r = r * x % HASH_P;
        x = x * x % HASH_P;
        e >>= 1;
    }
    return static_cast<uint64_t>(r);
}

inline constexpr uint64_t HASH_INV10 = powmod_c(10, HASH_P - 2); // Fermat: p is prime
static_assert(HASH_INV10 * (unsigned __int128)10 % HASH_P == 1);

static Py_hash_t dec_hash_value(PyObject *v) noexcept {
    const mpd_t *m = MPD(v);
    if (mpd_isspecial(m)) {
        if (mpd_issnan(m)) {
            PyErr_SetString(PyExc_TypeError, "Cannot hash a signaling NaN value");
            return -1;
        }
        // A quiet NaN equals nothing, itself included, so it takes the generic object hash instead
        // of a numeric one.
        if (mpd_isnan(m))
            return PyObject_GenericHash(v);
        return mpd_isnegative(m) ? -PyHASH_INF : PyHASH_INF;
    }
    uint64_t c = 0; // |coefficient| mod p, most significant word first
    // Horner's scheme: two words give data[1] * MPD_RADIX + data[0]. Reducing at each step keeps
    // the intermediate value within 128 bits.
    for (mpd_ssize_t i = m->len; i-- > 0;)
        c = static_cast<uint64_t>((static_cast<unsigned __int128>(c) * MPD_RADIX + m->data[i]) %
                                  HASH_P);
    // 10^e mod p, or (10^-1)^|e| mod p; |e| may exceed 64 bits only in magnitude sign.
    uint64_t e =
        m->exp >= 0 ? static_cast<uint64_t>(m->exp) : static_cast<uint64_t>(-(m->exp + 1)) + 1;
    // For 0.5 the coefficient 5 times the inverse of 10 gives the inverse of 2, which is 2^60, the
    // same as hash(0.5). Trailing zeros do not matter: 0.50 hashes alike.
    uint64_t exp_hash = powmod_c(m->exp >= 0 ? 10 : HASH_INV10, e);
    auto h = static_cast<Py_hash_t>(mulmod(c, exp_hash));
    if (mpd_isnegative(m))
        h = -h;
    // -1 is the error return of a hash slot, so that value is moved to -2, as int does for
    // hash(-1).
    return h == -1 ? -2 : h;
}

Py_hash_t dec_hash(PyObject *self) noexcept {
    DecimalObject *d = DEC_OBJ(self);
    // A failed computation leaves -1 in the field, so hashing a signaling NaN raises again on each
    // call.
    if (d->hash == -1)
        d->hash = dec_hash_value(self);
    return d->hash;
}
