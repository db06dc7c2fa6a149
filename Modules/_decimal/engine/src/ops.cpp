// quantize, round_to_int(x), reduce, logb, scaleb, logical operations,
// shift and rotate.
#include "internal.h"

namespace mpdi {

// Implements operations that rearrange or select decimal digits: quantize, rounding to an integer,
// reduce, logb, scaleb, digit-wise logic, shift and rotate. Special operands are settled first,
// with NaNs going through check_nan or check_nans, except in the logical operations, which reject
// them as invalid. Quantize tries a register-only path and falls back to a general one, while the
// integer roundings share round_to_integral under different modes. Logic, shift and rotate build
// their answer in a Tmp and pass it on with move_into, so an operand may also be the result.
bool get_abs_u64(const mpd_t *a, uint64_t *out);

// keep only the lowest k digits of a finite coefficient (k may be <= 0)
static void keep_low_digits(mpd_t *d, mpd_ssize_t k) {
    // A coefficient that is already short enough stays untouched, so d->digits must be correct on
    // entry.
    if (d->digits <= k)
        return;
    if (k <= 0) {
        d->data[0] = 0;
        d->len = 1;
        d->digits = 1;
        return;
    }
    // Finds the words that hold k digits and trims the top one: k = RDIGITS + 2 gives len 2 and r
    // 2, so the second word is taken modulo 100.
    mpd_ssize_t len = k / RDIGITS, r = k % RDIGITS;
    len = (r == 0) ? len : len + 1;
    if (r != 0)
        d->data[len - 1] %= pow10[r];
    // The cut can expose leading zeros, as when 1005 is cut to two digits and leaves 5, so both
    // the length and the digit count are recomputed.
    d->len = real_size(d->data, len);
    setdigits(d);
}

// b as a signed 64-bit integer with exponent 0 (shift, rotate, scaleb)
static bool get_shift_arg(const mpd_t *b, int64_t *n) {
    // The exponent must be exactly 0: 1E+1 is refused although its value is the integer 10.
    if (mpd_isspecial(b) || b->exp != 0)
        return false;
    uint64_t u;
    if (!get_abs_u64(b, &u))
        return false;
    // Capping the magnitude at INT64_MAX lets it be negated without overflow.
    if (u > (uint64_t)INT64_MAX)
        return false;
    *n = mpd_isnegative(b) ? -(int64_t)u : (int64_t)u;
    return true;
}

enum class ToInt { Silent, Exact, Value };

static void round_to_integral(ToInt action, mpd_t *result, const mpd_t *a, const mpd_context_t *ctx,
                              uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        mpd_qcopy(result, a, status);
        return;
    }
    // Already an integer, so it is copied with its exponent: 12E+3 isn't expanded to 12000.
    if (a->exp >= 0) {
        mpd_qcopy(result, a, status);
        return;
    }
    if (mpd_iszerocoeff(a)) {
        set_zero(result, mpd_sign(a), 0, status);
        return;
    }
    mpd_uint_t rnd = mpd_qshiftr(result, a, sat_sub(0, a->exp), status);
    // MPD_UINT_MAX is the failure return of the shift, not a rounding indicator.
    if (rnd == MPD_UINT_MAX)
        return;
    result->exp = 0;
    if (action == ToInt::Exact || action == ToInt::Silent) {
        apply_round_excess(result, rnd, ctx, status);
        if (mpd_isnan(result))
            return;
        // Exact raises Rounded whenever fractional digits were removed, even zeros: 2.00 gives 2
        // with Rounded alone, while 2.01 adds Inexact.
        if (action == ToInt::Exact) {
            *status |= MPD_Rounded;
            if (rnd)
                *status |= MPD_Inexact;
        }
    }
}

enum class Logic { And, Or, Xor };

static inline bool word_logical(mpd_uint_t w) {
    while (w) {
        if (w % 10 > 1)
            return false;
        w /= 10;
    }
    return true;
}

// A logical operand is a finite, nonnegative number with exponent 0 and only the digits 0 and 1;
// 1012 fails on its last digit.
static bool is_logical(const mpd_t *a) {
    if (mpd_isspecial(a) || mpd_isnegative(a) || a->exp != 0)
        return false;
    for (mpd_ssize_t i = 0; i < a->len; i++)
        if (!word_logical(a->data[i]))
            return false;
    return true;
}

static void logical_op(Logic op, mpd_t *result, const mpd_t *a, const mpd_t *b,
                       const mpd_context_t *ctx, uint32_t *status) {
    if (!is_logical(a) || !is_logical(b)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    mpd_ssize_t n = a->len > b->len ? a->len : b->len;
    Tmp<8> t;
    // A failed resize marks the temporary, not result, so the error has to be set on result as
    // well.
    if (!resize(t.get(), n, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    for (mpd_ssize_t i = 0; i < n; i++) {
        mpd_uint_t x = i < a->len ? a->data[i] : 0, y = i < b->len ? b->data[i] : 0, z = 0;
        // Works digit by digit from the low end and stops once both words are used up, since 0
        // with 0 gives 0 for all three operations. 1100 and 1010 give 1000 for And, 1110 for Or
        // and 110 for Xor.
        for (int k = 0; k < RDIGITS && (x | y); k++) {
            mpd_uint_t xb = x % 10, yb = y % 10;
            x /= 10;
            y /= 10;
            mpd_uint_t bit = op == Logic::And ? (xb & yb) : op == Logic::Or ? (xb | yb) : (xb ^ yb);
            if (bit)
                z += pow10[k];
        }
        t.d.data[i] = z;
    }
    // And and Xor can clear the top words, so the length is measured again before the digits are
    // counted.
    t.d.len = real_size(t.d.data, n);
    mpd_set_flags(t.get(), MPD_POS);
    t.d.exp = 0;
    setdigits(t.get());
    cap(t.get(), ctx);
    move_into(result, t.get(), status);
}

// Finite operands of at most two words whose result stays in the normal range: the result
// in registers, stored when it needs no more checks; false when the general path must run.
static inline bool quantize_short(mpd_t *result, const mpd_t *a, const mpd_t *b,
                                  const mpd_context_t *ctx, uint32_t *status) {
    mpd_ssize_t b_exp = b->exp;
    if (a->len > 2 || b_exp > ctx->emax || b_exp < mpd_etiny(ctx) ||
        (ctx->clamp && b_exp > mpd_etop(ctx)))
        return false;
    mpd_uint_t w0 = a->data[0], w1 = a->len == 2 ? a->data[1] : 0;
    if ((w0 | w1) == 0)
        return false; // zeros: the general path
    // ed is the distance between the exponents: negative drops digits, positive appends zeros.
    mpd_ssize_t ed = sat_sub(a->exp, b_exp), digits;
    uint32_t st = 0;
    if (ed < 0) {
        // fewer than RDIGITS digits go: one constant-divisor split per word, and the
        // rounding indicator from the remainder against one half
        if (ed <= -RDIGITS)
            return false;
        int s = (int)-ed;
        mpd_uint_t r0, h1, l1;
        divmod_pow10(w0, r0, w0, s);
        // The low digits of the upper word move into the top of the lower word, which the split
        // has just freed by s digits.
        if (w1) {
            divmod_pow10(h1, l1, w1, s);
            w0 += l1 * pow10[RDIGITS - s];
            w1 = h1;
        }
        // Classifies the dropped part against one half: 0 for nothing, 1 below, 5 exactly half, 6
        // above. Taking 123.45 to exponent 0 has s = 2, so 12345 splits into 123 and 45; half is
        // 50 and rnd is 1.
        mpd_uint_t half = 5 * pow10[s - 1];
        mpd_uint_t rnd = r0 == 0 ? 0 : (r0 < half ? 1 : (r0 == half ? 5 : 6));
        if (rnd_incr_short(rnd, mpd_sign(a), w0, ctx) && ++w0 == RADIX) { // w1 < RADIX / 10
            w0 = 0;
            w1++;
        }
        digits = w1 ? RDIGITS + word_digits(w1) : word_digits(w0);
        st = rnd ? (MPD_Rounded | MPD_Inexact) : MPD_Rounded;
    } else {
        digits = a->digits;
        if (ed > 0) {
            // The scaled coefficient must stay inside one word. 5E+2 at exponent 0 has ed 2 and
            // becomes 500 with 3 digits.
            if (w1 || ed >= RDIGITS - digits)
                return false;
            w0 *= pow10[ed];
            digits += ed;
        }
    }
    mpd_ssize_t adjexp = b_exp + digits - 1;
    int len = w1 ? 2 : 1;
    // Last exit to the general path. Neither result nor *status has been written so far, so that
    // path starts from intact operands even when result is also a or b.
    if (digits > ctx->prec || adjexp < ctx->emin || adjexp > ctx->emax || !has_room(result, len))
        return false;
    result->data[0] = w0;
    if (w1)
        result->data[1] = w1;
    mpd_set_flags(result, mpd_sign(a));
    result->exp = b_exp;
    result->digits = digits;
    result->len = len;
    *status |= st;
    return true;
}

void quantize_general(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                      uint32_t *status) {
    uint32_t workstatus = 0;
    mpd_ssize_t b_exp = b->exp;

    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(result, a, b, ctx, status))
            return;
        // Two infinities give a's infinity; one infinity with a finite operand is invalid.
        if (mpd_isinfinite(a) && mpd_isinfinite(b)) {
            mpd_qcopy(result, a, status);
            return;
        }
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (b_exp > ctx->emax || b_exp < mpd_etiny(ctx)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (mpd_iszerocoeff(a)) {
        if (!set_zero(result, mpd_sign(a), b_exp, status))
            return;
        finalize(result, ctx, status);
        return;
    }
    mpd_ssize_t expdiff = sat_sub(a->exp, b_exp);
    // The expected digit count is digits plus expdiff: 1.5 at exponent -9 has 2 + 8 = 10 digits
    // and is refused at precision 9. Without the early check a distant exponent could demand a
    // huge coefficient.
    if (sat_add(a->digits, expdiff) > ctx->prec) { // checked before any allocation
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (expdiff >= 0) {
        if (!mpd_qshiftl(result, a, expdiff, status))
            return;
        result->exp = b_exp;
    } else {
        mpd_uint_t rnd = mpd_qshiftr(result, a, -expdiff, status);
        if (rnd == MPD_UINT_MAX)
            return;
        result->exp = b_exp;
        // Rounding up can add a digit after the check above has passed: 99.9 at exponent 0 counts
        // 2 digits but may round to 100. A false return ends the operation before Rounded or
        // Inexact is recorded.
        if (!apply_round_fit(result, rnd, ctx, status))
            return;
        workstatus |= MPD_Rounded;
        if (rnd)
            workstatus |= MPD_Inexact;
    }
    if (mpd_adjexp(result) > ctx->emax || mpd_adjexp(result) < mpd_etiny(ctx)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    *status |= workstatus;
    // the exponent is within [Etiny, Emax]: this only folds down (clamp) and flags Subnormal
    finalize(result, ctx, status);
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

void mpd_qquantize(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                   uint32_t *status) {
    // The short path reads data words directly, so infinities and NaNs must be kept away from it.
    if (!((a->flags | b->flags) & MPD_SPECIAL) && quantize_short(result, a, b, ctx, status))
        return;
    quantize_general(result, a, b, ctx, status);
}

void mpd_qround_to_intx(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_to_integral(ToInt::Exact, result, a, ctx, status);
}

void mpd_qround_to_int(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_to_integral(ToInt::Silent, result, a, ctx, status);
}

static void round_mode(int mode, mpd_t *result, const mpd_t *a, const mpd_context_t *ctx,
                       uint32_t *status) {
    // The context is copied so that the caller's rounding mode stays as it was.
    mpd_context_t workctx = *ctx;
    workctx.round = mode;
    round_to_integral(ToInt::Silent, result, a, &workctx, status);
}

void mpd_qtrunc(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_mode(MPD_ROUND_DOWN, result, a, ctx, status);
}
void mpd_qfloor(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_mode(MPD_ROUND_FLOOR, result, a, ctx, status);
}
void mpd_qceil(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    round_mode(MPD_ROUND_CEILING, result, a, ctx, status);
}

void mpd_qreduce(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    uint8_t sign_a = mpd_sign(a);
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        mpd_qcopy(result, a, status);
        return;
    }
    if (!mpd_qcopy(result, a, status))
        return;
    // Rounding comes before stripping, because it can create new trailing zeros: 1299.9 rounded
    // half-even to 4 digits is 1300, which then reduces to 13E+2.
    finalize(result, ctx, status);
    if (mpd_isspecial(result))
        return;
    // A zero, including one produced by rounding, loses its exponent but keeps the operand's sign.
    if (mpd_iszero(result)) {
        set_zero(result, sign_a, 0, status);
        return;
    }
    mpd_ssize_t shift = mpd_trail_zeros(result);
    // Each zero removed raises the exponent by one (1200 becomes 12E+2), so the shift is limited
    // to what the largest permitted exponent leaves room for.
    mpd_ssize_t maxexp = ctx->clamp ? mpd_etop(ctx) : ctx->emax;
    mpd_ssize_t maxshift = sat_sub(maxexp, result->exp);
    if (shift > maxshift)
        shift = maxshift;
    if (shift > 0) {
        mpd_qshiftr_inplace(result, shift);
        result->exp += shift;
    }
}

void mpd_qlogb(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        mpd_setspecial(result, MPD_POS, MPD_INF);
    } else if (mpd_iszerocoeff(a)) {
        mpd_setspecial(result, MPD_NEG, MPD_INF);
        *status |= MPD_Division_by_zero;
    } else {
        // The result is the exponent of the leading digit, so 250 gives 2; mpd_qset_ssize receives
        // ctx for storing it.
        mpd_qset_ssize(result, mpd_adjexp(a), ctx, status);
    }
}

void mpd_qscaleb(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(result, a, b, ctx, status))
            return;
    }
    int64_t n;
    if (!get_shift_arg(b, &n)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    // scaleb accepts only |n| <= 2 * (Emax + prec)
    uint64_t maxjump = 2 * ((uint64_t)ctx->emax + (uint64_t)ctx->prec);
    uint64_t an = n < 0 ? (uint64_t)0 - (uint64_t)n : (uint64_t)n;
    // With Emax 999 and precision 9 the limit is 2016. The test runs before the infinity case, so
    // an unsuitable b is invalid even when a is infinite.
    if (an > maxjump) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    // Only the exponent changes here; the saturating sum is clamped, and finalize then applies the
    // context to the copied number.
    mpd_ssize_t exp = clamp_exp(sat_add(a->exp, n));
    if (!mpd_qcopy(result, a, status))
        return;
    result->exp = exp;
    finalize(result, ctx, status);
}

void mpd_qand(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    logical_op(Logic::And, result, a, b, ctx, status);
}
void mpd_qor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
             uint32_t *status) {
    logical_op(Logic::Or, result, a, b, ctx, status);
}
void mpd_qxor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    logical_op(Logic::Xor, result, a, b, ctx, status);
}

void mpd_qinvert(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (!is_logical(a)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    // Covers at least prec digits, because the zeros implied above a's leading digit must turn
    // into ones: at precision 5, 101 becomes 11010.
    mpd_ssize_t digits = a->digits < ctx->prec ? ctx->prec : a->digits;
    mpd_ssize_t len = words_for(digits);
    Tmp<8> t;
    if (!resize(t.get(), len, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    for (mpd_ssize_t i = 0; i < len; i++) {
        mpd_uint_t x = i < a->len ? a->data[i] : 0, z = 0;
        // Runs over all RDIGITS positions without stopping early, since a zero digit yields a one
        // here.
        for (int k = 0; k < RDIGITS; k++) {
            if (x % 10 == 0)
                z += pow10[k];
            x /= 10;
        }
        t.d.data[i] = z;
    }
    t.d.len = len;
    mpd_set_flags(t.get(), MPD_POS);
    t.d.exp = 0;
    // only 'digits' digits count
    keep_low_digits(&t.d, digits);
    t.d.len = real_size(t.d.data, t.d.len);
    setdigits(t.get());
    cap(t.get(), ctx);
    move_into(result, t.get(), status);
}

void mpd_qshiftn(mpd_t *result, const mpd_t *a, mpd_ssize_t n, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        mpd_qcopy(result, a, status);
        return;
    }
    if (n > ctx->prec || n < -ctx->prec) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    Tmp<8> t;
    if (!mpd_qcopy(t.get(), a, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    // Digits that would leave the prec-wide window are removed before shifting. At precision 5,
    // 12345 shifted by 2 keeps 345 and becomes 34500; with n equal to prec nothing is kept and the
    // result is zero.
    if (n >= 0) {
        // the digits that survive the cap, then the shift: the size is the result's
        keep_low_digits(&t.d, ctx->prec - n);
        if (!mpd_iszerocoeff(&t.d) && n > 0) {
            if (!mpd_qshiftl(t.get(), t.get(), n, status)) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
        }
    } else {
        // A right shift first cuts to the low prec digits and then drops -n of them, without
        // rounding: 12345 shifted by -2 gives 123.
        keep_low_digits(&t.d, ctx->prec);
        mpd_qshiftr_inplace(t.get(), -n);
    }
    move_into(result, t.get(), status);
}

void mpd_qshift(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(result, a, b, ctx, status))
            return;
    }
    int64_t n;
    // Limiting n to the precision here also guarantees that the 64-bit value fits the narrower
    // argument passed to mpd_qshiftn.
    if (!get_shift_arg(b, &n) || n > ctx->prec || n < -ctx->prec) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    mpd_qshiftn(result, a, n, ctx, status);
}

void mpd_qrotate(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(result, a, b, ctx, status))
            return;
    }
    int64_t n;
    if (!get_shift_arg(b, &n) || n > ctx->prec || n < -ctx->prec) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (mpd_isinfinite(a)) {
        mpd_qcopy(result, a, status);
        return;
    }
    // Either direction becomes one left and one right shift whose amounts add up to prec. At
    // precision 5, n = 2 gives 2 and 3, while n = -2 gives 3 and 2.
    mpd_ssize_t lshift, rshift;
    if (n >= 0) {
        lshift = n;
        rshift = ctx->prec - n;
    } else {
        lshift = ctx->prec + n;
        rshift = -n;
    }

    // A = a capped to prec digits; result = (A mod 10^(prec-lshift)) * 10^lshift + A div 10^rshift
    Tmp<8> big, small;
    // Intermediate steps collect their status privately; only a memory failure is passed on to the
    // caller.
    uint32_t st = 0;
    if (!mpd_qcopy(big.get(), a, &st)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    keep_low_digits(&big.d, ctx->prec);
    if (!mpd_qcopy(small.get(), big.get(), &st)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    // big holds the digits that move up and small those that wrap to the bottom. For 12345 rotated
    // by 2 at precision 5, big is 345 and then 34500, small is 12, and the sum is 34512.
    keep_low_digits(&big.d, ctx->prec - lshift);
    if (!mpd_iszerocoeff(&big.d) && lshift > 0) {
        if (!mpd_qshiftl(big.get(), big.get(), lshift, &st)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
    }
    mpd_qshiftr_inplace(small.get(), rshift);
    Tmp<8> sum;
    add_exact(sum.get(), big.get(), small.get(), mpd_sign(a), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    mpd_set_sign(sum.get(), mpd_sign(a));
    move_into(result, sum.get(), status);
}

} // extern "C"
