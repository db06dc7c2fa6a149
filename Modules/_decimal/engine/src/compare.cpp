// Comparisons, total order, min/max, same_quantum, next_minus/plus/toward.
#include "internal.h"

#include <climits>

namespace mpdi {

// word i of w * 10^shift (w of length n), without materialising the product
static inline mpd_uint_t aligned_word(const mpd_uint_t *w, mpd_ssize_t n, mpd_ssize_t q, int r,
                                      mpd_ssize_t i) {
    // Word i of the product draws on word j = i - q and its lower neighbour j - 1, where the shift
    // is q * RDIGITS + r. Indexes outside the coefficient read as zero, so callers may ask for
    // words beyond either end.
    mpd_ssize_t j = i - q;
    if (r == 0)
        return (j >= 0 && j < n) ? w[j] : 0;
    // Dropping the top r digits before multiplying keeps hi below RADIX; those digits reappear as
    // lo of the next word up. With RDIGITS 19 and r = 2, hi is the low 17 digits of w[j] times 100
    // and lo is the top two digits of w[j - 1].
    mpd_uint_t hi = (j >= 0 && j < n) ? mod_pow10(w[j], RDIGITS - r) * pow10[r] : 0;
    mpd_uint_t lo = (j - 1 >= 0 && j - 1 < n) ? div_pow10(w[j - 1], RDIGITS - r) : 0;
    return hi + lo;
}

// compare coefficients of finite non-zero numbers with equal adjusted exponents
static int cmp_coeff_aligned(const mpd_t *a, const mpd_t *b) {
    // align both to the smaller exponent: shift the other by the difference
    mpd_ssize_t sa = 0, sb = 0;
    // 12E+3 against 12000E+0 gives sa = 3, so 12 * 10^3 is compared with 12000.
    if (a->exp > b->exp)
        sa = a->exp - b->exp;
    else
        sb = b->exp - a->exp;
    // Equal adjusted exponents make the exponent gap equal to the difference in digit counts, so
    // the padded length never exceeds the longer coefficient, however large the exponents are.
    mpd_ssize_t na = words_for(a->digits + sa), nb = words_for(b->digits + sb);
    mpd_ssize_t n = na > nb ? na : nb;
    mpd_ssize_t qa = sa / RDIGITS, qb = sb / RDIGITS;
    int ra = (int)(sa % RDIGITS), rb = (int)(sb % RDIGITS);
    for (mpd_ssize_t i = n - 1; i >= 0; i--) {
        mpd_uint_t x = aligned_word(a->data, a->len, qa, ra, i);
        mpd_uint_t y = aligned_word(b->data, b->len, qb, rb, i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Orders magnitudes and ignores signs. NaNs must be ruled out by the caller, since they would be
// compared here like finite numbers. Two infinities are equal, and so are two zeros whatever their
// exponents.
int cmp_abs(const mpd_t *a, const mpd_t *b) {
    if (mpd_isinfinite(a))
        return mpd_isinfinite(b) ? 0 : 1;
    if (mpd_isinfinite(b))
        return -1;
    bool za = mpd_iszerocoeff(a), zb = mpd_iszerocoeff(b);
    if (za)
        return zb ? 0 : -1;
    if (zb)
        return 1;
    // The adjusted exponent is the place of the leading digit, which settles the order only for
    // non-zero coefficients, hence the zero tests above. For example, 99 (adjusted 1) is below
    // 1E+2 (adjusted 2).
    mpd_ssize_t ea = mpd_adjexp(a), eb = mpd_adjexp(b);
    if (ea != eb)
        return ea < eb ? -1 : 1;
    if (a->exp == b->exp)
        return cmp_words(a->data, a->len, b->data, b->len);
    return cmp_coeff_aligned(a, b);
}

// finite operands with equal exponents: the signs, the digit counts, then the words decide
static inline int cmp_equal_exp(const mpd_t *a, const mpd_t *b) {
    bool za = mpd_iszerocoeff(a), zb = mpd_iszerocoeff(b);
    if (za && zb)
        return 0;
    // With different signs the sign of a is the whole answer, even when one side is zero. From
    // here on the signs agree, and sa flips the magnitude order for negatives.
    int sa = mpd_arith_sign(a);
    if (mpd_sign(a) != mpd_sign(b))
        return sa;
    if (za)
        return -sa;
    if (zb)
        return sa;
    // Equal exponents let the digit count decide: -123 against -45 has more digits, so the result
    // is sa = -1. Past this test both lengths agree, which lets the loop index b by the length of
    // a.
    if (a->digits != b->digits)
        return a->digits < b->digits ? -sa : sa;
    for (mpd_ssize_t i = a->len - 1; i >= 0; i--) {
        if (a->data[i] != b->data[i])
            return a->data[i] < b->data[i] ? -sa : sa;
    }
    return 0;
}

int cmp(const mpd_t *a, const mpd_t *b) {
    if (!((a->flags | b->flags) & MPD_SPECIAL) && a->exp == b->exp)
        return cmp_equal_exp(a, b);
    return cmp_general(a, b);
}

// The identity shortcut also returns 0 for a NaN compared with itself, so callers must filter NaNs
// first. Zeros are paired off before the sign test so that -0 equals +0.
int cmp_general(const mpd_t *a, const mpd_t *b) {
    if (a == b)
        return 0;
    bool za = !mpd_isspecial(a) && mpd_iszerocoeff(a);
    bool zb = !mpd_isspecial(b) && mpd_iszerocoeff(b);
    if (za && zb)
        return 0;
    if (mpd_sign(a) != mpd_sign(b))
        return mpd_isnegative(a) ? -1 : 1;
    int c = cmp_abs(a, b);
    return mpd_isnegative(a) ? -c : c;
}

// order of numerically equal numbers (max, min)
static int cmp_numequal(const mpd_t *a, const mpd_t *b) {
    // Positive ranks above negative, which separates +0 from -0 and, for the magnitude variants, 2
    // from -2. With equal signs, the smaller exponent ranks lower for positives and higher for
    // negatives: 1.0 (exponent -1) comes below 1.
    if (mpd_sign(a) != mpd_sign(b))
        return mpd_sign(b) - mpd_sign(a);
    if (mpd_isinfinite(a))
        return 0;
    int c = (a->exp < b->exp) ? -1 : (a->exp > b->exp ? 1 : 0);
    return c * mpd_arith_sign(a);
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

// Any NaN, quiet ones included, yields INT_MAX with MPD_Invalid_operation, so callers must check
// for it before using the sign of the return value.
int mpd_qcmp(const mpd_t *a, const mpd_t *b, uint32_t *status) {
    if (!((a->flags | b->flags) & MPD_SPECIAL) && a->exp == b->exp)
        return cmp_equal_exp(a, b);
    if (mpd_isnan(a) || mpd_isnan(b)) {
        *status |= MPD_Invalid_operation;
        return INT_MAX;
    }
    return mpdi::cmp(a, b);
}

int mpd_qcompare(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(result, a, b, ctx, status))
            return INT_MAX;
    }
    // The order is settled before result is written, so result may be the same object as a or b.
    int c = mpdi::cmp(a, b);
    set_triple_int(result, c, status);
    return c;
}

int mpd_qcompare_signal(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                        uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        // Unlike mpd_qcompare, a quiet NaN raises MPD_Invalid_operation here too.
        if (check_nans(result, a, b, ctx, status)) {
            *status |= MPD_Invalid_operation;
            return INT_MAX;
        }
    }
    int c = mpdi::cmp(a, b);
    set_triple_int(result, c, status);
    return c;
}

// Works out c as if both operands were positive, then multiplies by their common sign. Positive
// operands rank as finite numbers, infinity, signaling NaN, quiet NaN; for negatives this is
// reversed.
int mpd_cmp_total(const mpd_t *a, const mpd_t *b) {
    if (mpd_sign(a) != mpd_sign(b))
        return mpd_sign(b) - mpd_sign(a);
    int c;
    if (mpd_isnan(a)) {
        c = 1;
        if (mpd_isnan(b)) {
            int nan_a = mpd_isqnan(a) ? 1 : 0, nan_b = mpd_isqnan(b) ? 1 : 0;
            if (nan_a == nan_b) {
                // A zero length means the NaN has no payload, and it ranks below one that has.
                if (a->len > 0 && b->len > 0)
                    c = cmp_words(a->data, a->len, b->data, b->len);
                else
                    c = (a->len > 0) - (b->len > 0);
            } else {
                c = nan_a - nan_b;
            }
        }
    } else if (mpd_isnan(b)) {
        c = -1;
    } else {
        c = cmp_abs(a, b);
        if (c == 0 && a->exp != b->exp)
            c = (a->exp < b->exp) ? -1 : 1;
    }
    return c * mpd_arith_sign(a);
}

int mpd_cmp_total_mag(const mpd_t *a, const mpd_t *b) {
    // The copies share the coefficient words with a and b; only their own flag bytes change, so
    // the const operands stay intact.
    mpd_t aa = *a, bb = *b; // shallow views with the sign cleared
    aa.flags &= (uint8_t)~MPD_NEG;
    bb.flags &= (uint8_t)~MPD_NEG;
    return mpd_cmp_total(&aa, &bb);
}

int mpd_compare_total(mpd_t *result, const mpd_t *a, const mpd_t *b) {
    int c = mpd_cmp_total(a, b);
    uint32_t dummy = 0;
    set_triple_int(result, c, &dummy);
    return c;
}

int mpd_compare_total_mag(mpd_t *result, const mpd_t *a, const mpd_t *b) {
    int c = mpd_cmp_total_mag(a, b);
    uint32_t dummy = 0;
    set_triple_int(result, c, &dummy);
    return c;
}

int mpd_same_quantum(const mpd_t *a, const mpd_t *b) {
    // A quiet and a signaling NaN count as the same quantum.
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        return (mpd_isnan(a) && mpd_isnan(b)) || (mpd_isinfinite(a) && mpd_isinfinite(b));
    }
    return a->exp == b->exp;
}

enum class MinMax { Max, Min, MaxMag, MinMag };

static void minmax(MinMax kind, mpd_t *result, const mpd_t *a, const mpd_t *b,
                   const mpd_context_t *ctx, uint32_t *status) {
    // A single quiet NaN loses to a number. If the other operand is a NaN of either kind,
    // check_nans decides instead.
    if (mpd_isqnan(a) && !mpd_isnan(b)) {
        if (!mpd_qcopy(result, b, status))
            return;
    } else if (mpd_isqnan(b) && !mpd_isnan(a)) {
        if (!mpd_qcopy(result, a, status))
            return;
    } else if (check_nans(result, a, b, ctx, status)) {
        return;
    } else {
        int c = (kind == MinMax::Max || kind == MinMax::Min) ? mpdi::cmp(a, b) : cmp_abs(a, b);
        // 2 and -2 tie under cmp_abs, and the tie-break then makes MaxMag pick 2 and MinMag pick
        // -2.
        if (c == 0)
            c = cmp_numequal(a, b);
        const mpd_t *choice;
        if (kind == MinMax::Max || kind == MinMax::MaxMag)
            choice = (c < 0) ? b : a;
        else
            choice = (c < 0) ? a : b;
        if (!mpd_qcopy(result, choice, status))
            return;
    }
    // The chosen operand is still rounded to the context, so the result can differ from both
    // inputs.
    finalize(result, ctx, status);
}

void mpd_qmax(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    minmax(MinMax::Max, result, a, b, ctx, status);
}
void mpd_qmin(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    minmax(MinMax::Min, result, a, b, ctx, status);
}
void mpd_qmax_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                  uint32_t *status) {
    minmax(MinMax::MaxMag, result, a, b, ctx, status);
}
void mpd_qmin_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                  uint32_t *status) {
    minmax(MinMax::MinMag, result, a, b, ctx, status);
}

// Rounds a in the wanted direction first. If that is inexact, the rounded value is already the
// neighbour: at precision 3, 1.234 going up becomes 1.24. If it is exact, a tiny amount is added
// or subtracted and the directed rounding makes the step.
static void next_step(mpd_t *result, const mpd_t *a, bool up, const mpd_context_t *ctx,
                      uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        // infinity
        if (mpd_isnegative(a) != up) { // -Inf going down, +Inf going up: unchanged
            mpd_qcopy(result, a, status);
            return;
        }
        mpd_clear_flags(result);
        // Stepping inward from an infinity lands on the finite number of largest magnitude, with
        // the infinity's sign.
        mpd_qmaxcoeff(result, ctx, status);
        if (mpd_isnan(result))
            return;
        mpd_set_flags(result, up ? MPD_NEG : MPD_POS);
        result->exp = mpd_etop(ctx);
        return;
    }
    mpd_context_t workctx = *ctx;
    workctx.round = up ? MPD_ROUND_CEILING : MPD_ROUND_FLOOR;
    // Rounding flags collect in a private status; only the MPD_Errors bits are passed on to the
    // caller.
    workctx.status = 0;

    Tmp<4> aa; // a may alias result
    if (!mpd_qcopy(aa.get(), a, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!mpd_qcopy(result, a, status))
        return;
    finalize(result, &workctx, &workctx.status);
    if (workctx.status & (MPD_Inexact | MPD_Errors)) {
        *status |= (workctx.status & MPD_Errors);
        return;
    }
    // One unit below the exponent of the smallest subnormal, so it cannot skip a representable
    // value: at precision 3, 1.23 plus tiny under ceiling gives 1.24. The coefficient lives on the
    // stack, hence the static and const flags.
    mpd_uint_t tiny_data[1] = {1};
    mpd_t tiny = {MPD_STATIC | MPD_CONST_DATA, sat_sub(mpd_etiny(ctx), 1), 1, 1, 1, tiny_data};
    workctx.status = 0;
    if (up)
        mpd_qadd(result, aa.get(), &tiny, &workctx, &workctx.status);
    else
        mpd_qsub(result, aa.get(), &tiny, &workctx, &workctx.status);
    *status |= (workctx.status & MPD_Errors);
}

void mpd_qnext_minus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    next_step(result, a, false, ctx, status);
}

void mpd_qnext_plus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    next_step(result, a, true, ctx, status);
}

void mpd_qnext_toward(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                      uint32_t *status) {
    if (check_nans(result, a, b, ctx, status))
        return;
    int c = mpdi::cmp(a, b);
    if (c == 0) {
        // Equal operands keep the value of a but take the sign of b, so 0 toward -0 gives -0.
        mpd_qcopy_sign(result, a, b, status);
        return;
    }
    uint32_t st = 0;
    if (c < 0)
        mpd_qnext_plus(result, a, ctx, &st);
    else
        mpd_qnext_minus(result, a, ctx, &st);
    *status |= st;
    if (st & MPD_Malloc_error)
        return;
    // next_step withholds non-error conditions, so they are raised here according to where the
    // step landed: overflow for an infinity, underflow for a result below emin.
    if (mpd_isinfinite(result)) {
        *status |= MPD_Overflow | MPD_Rounded | MPD_Inexact;
    } else if (!mpd_isnan(result) && mpd_adjexp(result) < ctx->emin) {
        *status |= MPD_Underflow | MPD_Subnormal | MPD_Rounded | MPD_Inexact;
        if (mpd_iszero(result))
            *status |= MPD_Clamped;
    }
}

} // extern "C"
