// Addition, subtraction, multiplication, fused multiply-add, plus, minus, abs.
#include "bigops.h"
#include "internal.h"

namespace mpdi {

// out must not alias a or b.
void add_exact(mpd_t *out, const mpd_t *a, const mpd_t *b, uint8_t sign_b, const mpd_context_t *ctx,
               uint32_t *status) {
    // big and small refer to the exponents, not to the magnitudes. The operand with the higher
    // exponent is the one that must be scaled up, and it may well be the smaller number.
    const mpd_t *big = a, *small = b;
    // The sign of b comes in as a parameter so that subtraction can flip it without copying or
    // changing b.
    uint8_t sign_big = mpd_sign(a), sign_small = sign_b;
    if (a->exp < b->exp) {
        big = b;
        small = a;
        sign_big = sign_b;
        sign_small = mpd_sign(a);
    }

    // Lives in this frame and stands in for small when that operand is too far below big to matter
    // digit by digit.
    mpd_uint_t tiny_data[2] = {0, 0};
    mpd_t tiny;
    mpd_ssize_t shift = big->exp - small->exp; // exponents lie within +-MPD_EXP_INF
    if (mpd_iszerocoeff(big)) {
        shift = 0; // 0 * 10^shift is 0: the result is small at small's exponent
    } else if (shift > 0) {
        // Substitute for a small operand that lies wholly below the rounding
        // position a value that rounds the same: at most prec + 2 digits of work.
        mpd_ssize_t lim = big->exp - 1;
        // With prec 5 and big = 12E10, lim is 9 + (2 - 5 - 1) = 5, so big is padded to 1200000E5,
        // seven digits. A small operand such as 7E3 lies below that and becomes 1E5, leaving a
        // nonzero trace behind the five kept digits, which is what rounding needs to see.
        if (big->digits <= ctx->prec)
            lim = sat_add(lim, big->digits - ctx->prec - 1);
        if (mpd_adjexp(small) < lim) {
            tiny.flags = (uint8_t)(MPD_STATIC | MPD_CONST_DATA | sign_small);
            tiny.exp = lim;
            tiny.digits = 1;
            tiny.len = 1;
            tiny.alloc = 2;
            tiny.data = tiny_data;
            // A zero operand has to stay zero. A 1 here would make an exact sum look inexact.
            tiny_data[0] = mpd_iszerocoeff(small) ? 0 : 1;
            small = &tiny;
            // Recomputed because the lower exponent has changed; the result will also take tiny's
            // exponent.
            shift = big->exp - lim;
        }
    }

#if defined(MPDI_HAVE_U128)
    // Inline path: both coefficients and the aligned big one fit in 128 bits.
    if (shift > 0 && big->len <= 2 && small->len <= 2 && big->digits + shift <= 38) {
        using u128 = unsigned __int128;
        static const u128 p19 = (u128)RADIX;
        // Rebuilds the plain integer from base-RADIX words. Both values are below 10^38, so their
        // sum stays below 2 * 10^38 and fits under 2^128, about 3.4 * 10^38.
        u128 x = (u128)big->data[0] + (big->len == 2 ? (u128)big->data[1] * p19 : 0);
        u128 y = (u128)small->data[0] + (small->len == 2 ? (u128)small->data[1] * p19 : 0);
        for (mpd_ssize_t s = shift; s > 0;) {
            // A single table factor covers at most 10^19, so a shift of 25 multiplies by 10^19 and
            // then by 10^6.
            int k = s > 19 ? 19 : (int)s;
            x *= pow10[k];
            s -= k;
        }
        u128 z;
        uint8_t rsign;
        if (sign_big == sign_small) {
            z = x + y;
            rsign = sign_big;
        } else if (x > y) {
            z = x - y;
            rsign = sign_big;
        } else if (x < y) {
            z = y - x;
            rsign = sign_small;
        } else {
            z = 0;
            // An exact zero from operands of opposite sign is positive except when rounding toward
            // -infinity. Two zeros of equal sign take the first branch and keep that sign.
            rsign = (ctx->round == MPD_ROUND_FLOOR) ? MPD_NEG : MPD_POS;
        }
        // z < 2*10^38: up to three words
        mpd_uint_t w0, w1, w2, q;
        mpd_uint_t hi = (mpd_uint_t)(z >> 64), lo = (mpd_uint_t)z;
        // div_words_radix delivers a one-word quotient, which requires hi < RADIX. Then q is below
        // 2^64 and may still exceed RADIX, hence the second split into w1 and w2. Sums from about
        // 1.84 * 10^38 upward fail the test and need the full 128-bit division.
        if (hi < RADIX) {
            div_words_radix(q, w0, hi, lo);
            w1 = q % RADIX;
            w2 = q / RADIX;
        } else {
            u128 zq = z / p19;
            w0 = (mpd_uint_t)(z - zq * p19);
            w1 = (mpd_uint_t)(zq % p19);
            w2 = (mpd_uint_t)(zq / p19);
        }
        // A failed resize shows up in status; this function returns nothing, so its callers test
        // for MPD_Malloc_error.
        if (!resize(out, 3, status))
            return;
        out->data[0] = w0;
        out->data[1] = w1;
        out->data[2] = w2;
        out->len = w2 ? 3 : (w1 ? 2 : 1);
        mpd_set_flags(out, rsign);
        // The lower of the two exponents, at which both operands are whole numbers, so no digit
        // has been lost.
        out->exp = small->exp;
        setdigits(out);
        return;
    }
#endif

    mpd_ssize_t bd = sat_add(big->digits, shift);
    mpd_ssize_t blen = words_for(bd);
    // One word more than the longer aligned operand, to take the carry out of the top.
    mpd_ssize_t n = (blen > small->len ? blen : small->len) + 1;
    if (!resize(out, n, status))
        return;
    mpd_uint_t *t = out->data;
    mpd_ssize_t L;
    uint8_t rsign;
    if (shift == 0) {
        if (big->len <= 2 && small->len <= 2 && sign_big == sign_small) {
            // equal exponents, at most two words each: add in place
            mpd_uint_t x0 = big->data[0], x1 = big->len == 2 ? big->data[1] : 0;
            mpd_uint_t y0 = small->data[0], y1 = small->len == 2 ? small->data[1] : 0;
            // The first test catches a wrapped 64-bit sum, the second an unwrapped one at or above
            // RADIX. For 10^19 - 1 twice, the sum wraps to 1553255926290448382, a carry is seen,
            // and subtracting RADIX wraps back to the right word, 9999999999999999998.
            mpd_uint_t s0 = x0 + y0, c = (s0 < x0) || (s0 >= RADIX);
            if (c)
                s0 -= RADIX;
            // x1 + c is at most RADIX and cannot wrap, so the wrap test is needed for the addition
            // of y1 alone.
            mpd_uint_t s1 = x1 + c, s1b = s1 + y1;
            c = (s1b < s1) || (s1b >= RADIX);
            if (c)
                s1b -= RADIX;
            t[0] = s0;
            if (n >= 2)
                t[1] = s1b; // n = max(len) + 1 words are there
            if (c)
                t[2] = 1; // only when both had two words: n == 3
            out->len = c ? 3 : (s1b ? 2 : 1);
            mpd_set_flags(out, sign_big);
            out->exp = small->exp;
            setdigits(out);
            return;
        }
        // out now holds big and acts as the accumulator; this is why out must be distinct from
        // both operands.
        memcpy(t, big->data, (size_t)big->len * sizeof *t);
        L = big->len;
    } else {
        L = shiftl_words(t, big->data, big->len, shift);
    }
    if (sign_big == sign_small) {
        mpd_uint_t carry;
        // add_words takes the longer operand first. In the other case the sum is as long as small,
        // so L follows it.
        if (L >= small->len)
            carry = add_words(t, t, L, small->data, small->len);
        else {
            carry = add_words(t, small->data, small->len, t, L);
            L = small->len;
        }
        if (carry)
            t[L++] = 1;
        rsign = sign_big;
    } else {
        // Magnitudes are compared after alignment, since a higher exponent says nothing about
        // which value is larger. The subtraction must run from larger to smaller to end without a
        // borrow.
        int c = cmp_words(t, L, small->data, small->len);
        if (c > 0) {
            sub_words(t, t, L, small->data, small->len);
            rsign = sign_big;
        } else if (c < 0) {
            if (L < small->len)
                for (mpd_ssize_t i = L; i < small->len; i++)
                    t[i] = 0;
            mpd_ssize_t sl = small->len;
            sub_words(t, small->data, sl, t, sl);
            L = sl;
            rsign = sign_small;
        } else {
            t[0] = 0;
            L = 1;
            rsign = (ctx->round == MPD_ROUND_FLOOR) ? MPD_NEG : MPD_POS;
        }
    }
    // A subtraction can cancel leading words: {0, 1} minus {1} is {RADIX - 1, 0}, which has length
    // 1. Without trimming, the zero tests and the digit count would go wrong.
    out->len = real_size(t, L);
    mpd_set_flags(out, rsign);
    out->exp = small->exp;
    setdigits(out);
}

// r[0..4) = x * y for two-word factors (x[1], y[1] != 0); returns the length (3 or 4)
__attribute__((always_inline)) static inline int mul_2x2(mpd_uint_t *r, const mpd_uint_t *x,
                                                         const mpd_uint_t *y) {
#if defined(MPDI_HAVE_U128)
    // column sums in 128 bits (each product < 10^38 < 2^126.3), each column divided by RADIX
    // on its own so that the three divisions overlap; the carries are added to the remainders
    // afterwards
    using u128 = unsigned __int128;
    u128 p00 = (u128)x[0] * y[0], p01 = (u128)x[0] * y[1], p10 = (u128)x[1] * y[0];
    u128 p11 = (u128)x[1] * y[1];
    u128 col1 = p01 + p10; // < 2*10^38 < 2^128
    mpd_uint_t c0, q1, r1, q2, r2;
    // The high half is below 10^38 / 2^64, about 5.4 * 10^18, so it meets the requirement hi <
    // RADIX. The same holds for p11, but not for the sum of two products in col1.
    div_words_radix(c0, r[0], (mpd_uint_t)(p00 >> 64), (mpd_uint_t)p00);
    mpd_uint_t h1 = (mpd_uint_t)(col1 >> 64);
    u128 k1 = 0;
    if (h1 >= RADIX) { // quotient >= 2^64: take 2^64 * RADIX out first
        h1 -= RADIX;
        k1 = (u128)1 << 64;
    }
    div_words_radix(q1, r1, h1, (mpd_uint_t)col1);
    div_words_radix(q2, r2, (mpd_uint_t)(p11 >> 64), (mpd_uint_t)p11);
    // word 1: r1 + c0 < 2 RADIX, which may exceed 2^64
    if (r1 >= RADIX - c0) {
        // Computes r1 + c0 - RADIX without forming the sum. For r1 = 7 * 10^18 and c0 = 5 * 10^18
        // it subtracts 5 * 10^18, leaves 2 * 10^18 and carries 1 into word 2.
        r1 -= RADIX - c0;
        k1 += 1;
    } else {
        r1 += c0;
    }
    r[1] = r1;
    // word 2: r2 + the column's quotient k1 + q1 < 3 RADIX + 1
    u128 t2 = (u128)r2 + q1 + k1;
    mpd_uint_t w3 = q2;
    // Two subtractions suffice: the column quotient is below 2 RADIX - 3, the carry adds at most 1
    // and r2 is below RADIX, so t2 stays under 3 RADIX.
    if (t2 >= (u128)RADIX) {
        t2 -= RADIX;
        w3 += 1;
        if (t2 >= (u128)RADIX) {
            t2 -= RADIX;
            w3 += 1;
        }
    }
    mpd_uint_t w2 = (mpd_uint_t)t2;
#else
    // four independent products, then modular additions
    mpd_uint_t h00, l00, h01, l01, h10, l10, h11, l11, k1, k2, k3, k4, k5;
    mul_split(h00, l00, x[0], y[0]);
    mul_split(h01, l01, x[0], y[1]);
    mul_split(h10, l10, x[1], y[0]);
    mul_split(h11, l11, x[1], y[1]);
    r[0] = l00;
    // Word 1 collects the high half of the lowest product and the low halves of the two middle
    // ones. Its carries k1 and k2 belong to word 2 and are added there together.
    mpd_uint_t s1 = add_mod_radix(h00, l01, k1);
    r[1] = add_mod_radix(s1, l10, k2);
    mpd_uint_t s2 = add_mod_radix(h01, h10, k3);
    s2 = add_mod_radix(s2, l11, k4);
    mpd_uint_t w2 = add_mod_radix(s2, k1 + k2, k5);
    mpd_uint_t w3 = h11 + k3 + k4 + k5; // the product is below RADIX^4
#endif
    r[2] = w2;
    r[3] = w3;
    // Both factors are at least RADIX, so the product is at least RADIX^2 and word 2 or word 3 is
    // nonzero. Three is therefore the shortest possible length.
    return w3 ? 4 : 3;
}

// product of coefficients of at most two words each, one of them two, into r[0..4); returns
// the length
static inline int mul_short(mpd_uint_t *r, const mpd_t *a, const mpd_t *b) {
    if (a->len == 2 && b->len == 2)
        return mul_2x2(r, a->data, b->data);
    const mpd_t *l = a->len == 2 ? a : b, *s = a->len == 2 ? b : a;
    r[2] = mul_word(r, l->data, 2, s->data[0]);
    // r[3] is not written on this path, so a reader must go by the returned length. The one-word
    // factor may be zero, in which case the length comes out as 1.
    return r[2] ? 3 : (r[1] ? 2 : 1);
}

// out must not alias a or b.
void mul_exact(mpd_t *out, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    uint8_t sign = mpd_sign(a) ^ mpd_sign(b);
    // Saturating and then clamping keeps the exponent in the range that add_exact assumes, which
    // matters because mpd_qfma passes this unrounded product straight to it.
    mpd_ssize_t exp = clamp_exp(sat_add(a->exp, b->exp));
    // A zero product needs the one-word form but keeps its sign and exponent: -0 * 5 is -0.
    if (mpd_iszerocoeff(a) || mpd_iszerocoeff(b)) {
        set_zero(out, sign, exp, status);
        return;
    }
    mpd_ssize_t n = a->len + b->len;
    if (!resize(out, n, status))
        return;
    if (a->len == 1 && b->len == 1) {
        mpd_uint_t hi, lo;
        mul_words(hi, lo, a->data[0], b->data[0]);
        div_words_radix(out->data[1], out->data[0], hi, lo);
    } else if (a->len == 2 && b->len == 2) {
        // both factors are >= RADIX, so the product has three or four words
        out->len = mul_2x2(out->data, a->data, b->data);
        out->digits = digits_of(out->data, out->len);
        mpd_set_flags(out, sign);
        out->exp = exp;
        return;
    } else if (b->len == 1) {
        // mul_word writes a->len words and returns the carry, which is the top word of the
        // product.
        out->data[a->len] = mul_word(out->data, a->data, a->len, b->data[0]);
    } else if (a->len == 1) {
        out->data[b->len] = mul_word(out->data, b->data, b->len, a->data[0]);
    } else if (!mul_words_tiered(out->data, a->data, a->len, b->data, b->len)) {
        // The function returned false, which is treated as lack of working memory; out is turned
        // into a NaN so that no partial product is left in it.
        mpd_seterror(out, MPD_Malloc_error, status);
        return;
    }
    // A product has n or n - 1 words: 2 * 3 leaves the upper of two words zero.
    out->len = real_size(out->data, n);
    mpd_set_flags(out, sign);
    out->exp = exp;
    setdigits(out);
}

// Equal exponents, finite operands of at most two words each: the exact result in
// registers and the short finishing routine; false when the general path must run.
__attribute__((always_inline)) static inline bool addsub_short(mpd_t *result, const mpd_t *a,
                                                               const mpd_t *b, uint8_t sign_b,
                                                               const mpd_context_t *ctx,
                                                               uint32_t *status) {
    // The operands are loaded into locals before anything is stored, so result may be the same
    // object as a or b.
    mpd_uint_t x0 = a->data[0], x1 = a->len == 2 ? a->data[1] : 0;
    mpd_uint_t y0 = b->data[0], y1 = b->len == 2 ? b->data[1] : 0;
    mpd_uint_t w0, w1, w2 = 0;
    int len;
    uint8_t rsign;
    if (mpd_sign(a) == sign_b) {
        mpd_uint_t k0;
        w0 = add_mod_radix(x0, y0, k0);
        w1 = add_mod_radix(y1, x1 + k0, w2); // x1 + k0 <= RADIX
        len = w2 ? 3 : (w1 ? 2 : 1);
        rsign = sign_b;
    } else {
        // Swaps the operands if needed so that x >= y in magnitude. The result takes the sign of
        // the larger one, and the borrow below cannot run out of the top word.
        if (x1 < y1 || (x1 == y1 && x0 < y0)) {
            mpd_uint_t t = x0;
            x0 = y0;
            y0 = t;
            t = x1;
            x1 = y1;
            y1 = t;
            rsign = sign_b;
        } else {
            rsign = mpd_sign(a);
        }
        mpd_uint_t borrow = x0 < y0;
        // RADIX - y0 is formed first so that the value stays below RADIX without wrapping. For
        // 10^19 - 1 with 64-bit words, x is {0, 1} and y is {1, 0}: w0 becomes 9999999999999999999
        // and w1 is 1 - 0 - 1 = 0.
        w0 = borrow ? x0 + (RADIX - y0) : x0 - y0;
        w1 = x1 - y1 - borrow; // x >= y
        len = w1 ? 2 : 1;
        if (len == 1 && w0 == 0)
            rsign = (ctx->round == MPD_ROUND_FLOOR) ? MPD_NEG : MPD_POS;
    }
    // exact results and the one-digit rounding of a carried sum are finished here, any other
    // rounding out of line
    mpd_ssize_t digits =
        (mpd_ssize_t)(len - 1) * RDIGITS + word_digits(len == 1 ? w0 : (len == 2 ? w1 : w2));
    mpd_ssize_t exp = a->exp, adjexp = exp + digits - 1;
    const mpd_ssize_t prec = ctx->prec;
    uint32_t st = 0;
    if (digits > prec) {
        // Dropping more than one digit, a three-word sum and subnormal results go to the shared
        // routine. A plain carry, such as 600 + 700 at prec 3, is handled here.
        if (digits != prec + 1 || len > 2 || adjexp < ctx->emin) {
            mpd_uint_t w[4] = {w0, w1, w2, 0};
            return finish_short_call(result, rsign, w, len, exp, ctx, status);
        }
        // prec < 2 * RDIGITS: drop one digit; only 10^prec - 1 carries into a further digit
        mpd_uint_t rnd = w0 % 10;
        // Divides the two-word number by ten: the last digit of w1 moves to the top of word 0.
        // With 64-bit words, w1 = 12 and w0 = 345 give t0 = 2 * 10^18 + 34 and t1 = 1.
        mpd_uint_t t0 = w0 / 10 + (w1 % 10) * (RADIX / 10), t1 = w1 / 10;
        if (rnd_incr_short(rnd, rsign, t0, ctx)) {
            if (++t0 == RADIX) { // t1 < RADIX / 10
                t0 = 0;
                t1++;
            }
            // At prec 3, 9999 is cut to 999 and rounds up to 1000, one digit too many. The
            // unrounded words, still intact in w0 to w2, are then handed over so that rounding
            // starts afresh.
            if (prec < RDIGITS ? t0 == pow10[prec] : (t0 == 0 && t1 == pow10[prec - RDIGITS])) {
                mpd_uint_t w[4] = {w0, w1, w2, 0};
                return finish_short_call(result, rsign, w, len, exp, ctx, status); // 10^prec
            }
        }
        w0 = t0;
        w1 = t1;
        len = t1 ? 2 : 1;
        digits = prec;
        // The exponent grows by one while the digit count shrinks by one, so adjexp computed
        // before rounding remains correct for the range check below.
        exp += 1;
        st = rnd ? (MPD_Rounded | MPD_Inexact) : MPD_Rounded;
    }
    // Tested before the first store to result. On false, the operands are still intact even if
    // result is one of them, and the general path can start from the beginning.
    if (adjexp < ctx->emin || adjexp > ctx->emax || (ctx->clamp && exp > mpd_etop(ctx)) ||
        !has_room(result, len))
        return false;
    result->data[0] = w0;
    if (len > 1) {
        result->data[1] = w1;
        if (len > 2)
            result->data[2] = w2;
    }
    mpd_set_flags(result, rsign);
    result->exp = exp;
    result->digits = digits;
    result->len = len;
    *status |= st;
    return true;
}

// Equal exponents, finite one-word operands: as addsub_short, with the sum or difference
// in one register.
__attribute__((always_inline)) static inline bool addsub_word(mpd_t *result, const mpd_t *a,
                                                              const mpd_t *b, uint8_t sign_b,
                                                              const mpd_context_t *ctx,
                                                              uint32_t *status) {
    mpd_uint_t x = a->data[0], y = b->data[0];
    if (mpd_sign(a) == sign_b) {
        mpd_uint_t k, s = add_mod_radix(x, y, k);
        // A carry out of one-word operands is exactly 1, so the sum is the two-word number {s, 1}.
        if (k) {
            mpd_uint_t w[4] = {s, 1, 0, 0};
            return finish_short_call(result, sign_b, w, 2, a->exp, ctx, status);
        }
        return finish_word(result, sign_b, s, a->exp, ctx, status);
    }
    uint8_t rsign = mpd_sign(a);
    // Wraps when x < y; the branch below then replaces it with the reversed difference.
    mpd_uint_t d = x - y;
    if (x < y) {
        d = y - x;
        rsign = sign_b;
    } else if (d == 0)
        rsign = (ctx->round == MPD_ROUND_FLOOR) ? MPD_NEG : MPD_POS;
    return finish_word(result, rsign, d, a->exp, ctx, status);
}

// the short paths of add and subtract; false when the general path must run
__attribute__((always_inline)) static inline bool addsub_fast(mpd_t *result, const mpd_t *a,
                                                              const mpd_t *b, uint8_t sign_b,
                                                              const mpd_context_t *ctx,
                                                              uint32_t *status) {
    if (((a->flags | b->flags) & MPD_SPECIAL) || a->exp != b->exp)
        return false;
    // Lengths are at least 1, so the OR equals 1 exactly when both are 1.
    if ((a->len | b->len) == 1)
        return addsub_word(result, a, b, sign_b, ctx, status);
    return a->len <= 2 && b->len <= 2 && addsub_short(result, a, b, sign_b, ctx, status);
}

__attribute__((noinline)) void addsub(mpd_t *result, const mpd_t *a, const mpd_t *b, uint8_t sign_b,
                                      const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        // NaNs come before infinities, because a NaN operand decides the result even if the other
        // operand is infinite.
        if (check_nans(result, a, b, ctx, status))
            return;
        if (mpd_isinfinite(a)) {
            // Infinities of opposite effective sign have no defined sum. With equal signs, or a
            // finite b, the infinity a wins.
            if (mpd_sign(a) != sign_b && mpd_isinfinite(b))
                mpd_seterror(result, MPD_Invalid_operation, status);
            else
                mpd_setspecial(result, mpd_sign(a), MPD_INF);
            return;
        }
        mpd_setspecial(result, sign_b, MPD_INF);
        return;
    }
    // Flags are gathered locally and merged on success, so a failed allocation reports
    // MPD_Malloc_error without stray rounding flags.
    uint32_t st = 0;
    // Equal exponents are required because the exact sum then needs at most one word more than the
    // longer operand, a bound known before the work starts. Alignment would make the size depend
    // on the shift.
    if (result != a && result != b && a->exp == b->exp &&
        has_room(result, (a->len > b->len ? a->len : b->len) + 1)) {
        // no aliasing and room for the exact sum: work in the result itself
        add_exact(result, a, b, sign_b, ctx, &st);
        finalize(result, ctx, &st);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        *status |= st;
        return;
    }
    // The exact sum is built in scratch space, since result may alias an operand or lack room.
    // result is not overwritten until the operands are no longer needed.
    Tmp<8> t;
    add_exact(t.get(), a, b, sign_b, ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    finalize(t.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, t.get(), status))
        return;
    *status |= st;
}

// exact product with the special cases; returns false when result is final
static bool mul_special(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                        uint32_t *status) {
    if (check_nans(result, a, b, ctx, status))
        return true;
    uint8_t sign = mpd_sign(a) ^ mpd_sign(b);
    if (mpd_isinfinite(a)) {
        // Infinity times zero is invalid. mpd_iszero is false for an infinite b, so infinity times
        // infinity goes on to yield a signed infinity.
        if (mpd_iszero(b))
            mpd_seterror(result, MPD_Invalid_operation, status);
        else
            mpd_setspecial(result, sign, MPD_INF);
        return true;
    }
    // b infinite
    if (mpd_iszero(a))
        mpd_seterror(result, MPD_Invalid_operation, status);
    else
        mpd_setspecial(result, sign, MPD_INF);
    return true;
}

__attribute__((noinline)) void mul_general(mpd_t *result, const mpd_t *a, const mpd_t *b,
                                           const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        mul_special(result, a, b, ctx, status);
        return;
    }
    uint32_t st = 0;
    // Unlike addition, the size of a product does not depend on the exponents, so room for the sum
    // of the two lengths is sufficient here.
    if (result != a && result != b && has_room(result, a->len + b->len)) {
        mul_exact(result, a, b, &st);
        finalize(result, ctx, &st);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        *status |= st;
        return;
    }
    Tmp<8> t;
    mul_exact(t.get(), a, b, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    finalize(t.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, t.get(), status))
        return;
    *status |= st;
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

void mpd_qadd(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    // A false return means that the short path did not produce the result, and the general routine
    // then computes it from the untouched operands.
    if (addsub_fast(result, a, b, mpd_sign(b), ctx, status))
        return;
    addsub(result, a, b, mpd_sign(b), ctx, status);
}

void mpd_qsub(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    // The flipped sign travels as an argument, so b is not modified and a NaN in b is handled with
    // its own sign.
    if (addsub_fast(result, a, b, mpd_sign(b) ^ MPD_NEG, ctx, status))
        return;
    addsub(result, a, b, mpd_sign(b) ^ MPD_NEG, ctx, status);
}

void mpd_qmul(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    if (!((a->flags | b->flags) & MPD_SPECIAL)) {
        if ((a->len | b->len) == 1) {
            uint8_t sign = mpd_sign(a) ^ mpd_sign(b);
            mpd_ssize_t exp = clamp_exp(sat_add(a->exp, b->exp));
            // a product below RADIX (the common case) needs no reduction
            mpd_uint_t hi, lo;
            mul_words(hi, lo, a->data[0], b->data[0]);
            if (hi == 0 && lo < RADIX) {
                if (finish_word(result, sign, lo, exp, ctx, status))
                    return;
            } else {
                mpd_uint_t w[4];
                // Both factors are below RADIX, so hi is below RADIX as well and the quotient fits
                // in w[1].
                div_words_radix(w[1], w[0], hi, lo);
                if (finish_short_call(result, sign, w, 2, exp, ctx, status))
                    return;
            }
        } else if (a->len <= 2 && b->len <= 2) {
            mpd_uint_t w[4];
            int len = mul_short(w, a, b);
            if (finish_short(result, mpd_sign(a) ^ mpd_sign(b), w, len,
                             clamp_exp(sat_add(a->exp, b->exp)), ctx, status))
                return;
        }
    }
    mul_general(result, a, b, ctx, status);
}

void mpd_qfma(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c,
              const mpd_context_t *ctx, uint32_t *status) {
    Tmp<8> p;
    uint32_t st = 0;
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        mul_special(p.get(), a, b, ctx, &st);
        // An invalid product, such as infinity times zero or a signaling NaN, is final and c is
        // not consulted. A quiet NaN sets no flag here and goes on to the addition, where c can
        // still signal.
        if (st & (MPD_Invalid_operation | MPD_Malloc_error)) {
            if (!move_into(result, p.get(), status))
                return;
            *status |= st;
            return;
        }
    } else {
        mul_exact(p.get(), a, b, &st);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
    }
    // p = a*b exact (or a NaN/infinity); result = p + c
    if (mpd_isspecial(p.get()) || mpd_isspecial(c)) {
        // A separate temporary, because result may be the same object as c. Flags from the product
        // and the sum are kept apart and merged at the end.
        Tmp<4> r;
        uint32_t st2 = 0;
        addsub(r.get(), p.get(), c, mpd_sign(c), ctx, &st2);
        if (!move_into(result, r.get(), status))
            return;
        *status |= st | st2;
        return;
    }
    Tmp<8> s;
    add_exact(s.get(), p.get(), c, mpd_sign(c), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    // The one rounding of the operation: product and sum up to this point carry the information
    // needed to round correctly.
    finalize(s.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, s.get(), status))
        return;
    *status |= st;
}

void mpd_qminus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
    }
    // Behaves like 0 - a: a zero of either sign gives +0, except under MPD_ROUND_FLOOR, where the
    // sign is flipped and +0 gives -0. Infinities are not zero and take the negating branch.
    if (mpd_iszero(a) && ctx->round != MPD_ROUND_FLOOR) {
        if (!mpd_qcopy_abs(result, a, status))
            return;
    } else {
        if (!mpd_qcopy_negate(result, a, status))
            return;
    }
    // The copy has a's full length, so it still has to be rounded and range-checked for ctx.
    finalize(result, ctx, status);
}

void mpd_qplus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
    }
    // Behaves like 0 + a, so -0 turns into +0 unless rounding is toward -infinity, where it keeps
    // its sign.
    if (mpd_iszero(a) && ctx->round != MPD_ROUND_FLOOR) {
        if (!mpd_qcopy_abs(result, a, status))
            return;
    } else {
        if (!mpd_qcopy(result, a, status))
            return;
    }
    finalize(result, ctx, status);
}

void mpd_qabs(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    // Checked before the sign is looked at, so a NaN is passed on as a NaN and its sign does not
    // select a branch.
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
    }
    if (mpd_isnegative(a))
        mpd_qminus(result, a, ctx, status);
    else
        mpd_qplus(result, a, ctx, status);
}

// --- convenience forms with a machine integer operand ---

#define MPDI_INT_OP(NAME, OP, TYPE, SETTER)                                                        \
    void NAME(mpd_t *result, const mpd_t *a, TYPE b, const mpd_context_t *ctx, uint32_t *status) { \
        mpd_context_t maxctx;                                                                      \
        mpd_maxcontext(&maxctx);                                                                   \
        Tmp<4> bb;                                                                                 \
        SETTER(bb.get(), b, &maxctx, status);                                                      \
        OP(result, a, bb.get(), ctx, status);                                                      \
    }

// The maximum context stops the integer from being rounded early: at prec 3, adding 12345 uses
// 12345 and not 12300, and just the final result is rounded. The setter must match the signedness
// of the operand type, or large unsigned values would change.
MPDI_INT_OP(mpd_qadd_ssize, mpd_qadd, mpd_ssize_t, mpd_qsset_ssize)
MPDI_INT_OP(mpd_qadd_uint, mpd_qadd, mpd_uint_t, mpd_qsset_uint)
MPDI_INT_OP(mpd_qsub_ssize, mpd_qsub, mpd_ssize_t, mpd_qsset_ssize)
MPDI_INT_OP(mpd_qsub_uint, mpd_qsub, mpd_uint_t, mpd_qsset_uint)
MPDI_INT_OP(mpd_qmul_ssize, mpd_qmul, mpd_ssize_t, mpd_qsset_ssize)
MPDI_INT_OP(mpd_qmul_uint, mpd_qmul, mpd_uint_t, mpd_qsset_uint)

} // extern "C"
