// Word arithmetic, number helpers, coefficient shifts, copies and the one
// finishing routine every operation ends in (mpd_qfinalize).
#include "internal.h"

#include <array>
#include <utility>

namespace mpdi {

bool finish_short_call(mpd_t *r, uint8_t sign, mpd_uint_t *w, int len, mpd_ssize_t exp,
                       const mpd_context_t *ctx, uint32_t *status) {
    return finish_short(r, sign, w, len, exp, ctx, status);
}

// Entry i is 10^i, and the last entry equals RADIX. 10^19 still fits in an unsigned 64-bit word,
// whose maximum is about 1.8 * 10^19.
const mpd_uint_t pow10[MPD_RDIGITS + 1] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
#if defined(MPD_CONFIG_64)
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL
#endif
};

// Returns -1, 0 or 1. Leading zero words are trimmed first, so operands of different stored length
// compare by value, and the longer one is then the larger.
int cmp_words(const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b, mpd_ssize_t bn) {
    an = real_size(a, an);
    bn = real_size(b, bn);
    if (an != bn)
        return an < bn ? -1 : 1;
    for (mpd_ssize_t i = an - 1; i >= 0; i--) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Requires an >= bn. Words are stored least significant first, and r may be a itself. The returned
// carry of 0 or 1 is not stored; the caller appends it as a new top word.
mpd_uint_t add_words(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                     mpd_ssize_t bn) {
    mpd_uint_t carry = 0;
    mpd_ssize_t i = 0;
    for (; i < bn; i++) {
        mpd_uint_t s = a[i] + carry; // <= RADIX
        mpd_uint_t t = s + b[i];     // < 2*RADIX, may wrap around 2^64 when RADIX = 10^19
        // t < s catches the wrap around 2^64. Subtracting RADIX is right in that case too, since
        // it wraps back: two words of 10^19 - 1 give 10^19 - 2 and a carry.
        carry = (t < s) || (t >= RADIX);
        r[i] = carry ? t - RADIX : t;
    }
    // Runs to the end even once the carry is gone, because r may be a different array and needs
    // the remaining words copied.
    for (; i < an; i++) {
        mpd_uint_t s = a[i] + carry;
        carry = (s == RADIX);
        r[i] = carry ? 0 : s;
    }
    return carry;
}

// Requires a >= b and an >= bn. A borrow out of the top word is not reported, so the caller must
// order the operands beforehand.
void sub_words(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
               mpd_ssize_t bn) {
    mpd_uint_t borrow = 0;
    mpd_ssize_t i = 0;
    for (; i < bn; i++) {
        mpd_uint_t s = b[i] + borrow;
        if (a[i] >= s) {
            r[i] = a[i] - s;
            borrow = 0;
        } else {
            // Adds RADIX - s rather than a[i] + RADIX, which could overflow the word. For a[i] = 5
            // and s = 7 the result is RADIX - 2 with a borrow.
            r[i] = a[i] + (RADIX - s);
            borrow = 1;
        }
    }
    for (; i < an; i++) {
        if (a[i] >= borrow) {
            r[i] = a[i] - borrow;
            borrow = 0;
        } else {
            r[i] = RADIX - 1;
            borrow = 1;
        }
    }
}

// The products are split at RADIX independently of each other (no carry chain through the
// divisions); only the cheap modular additions carry from word to word.
mpd_uint_t mul_word(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t n, mpd_uint_t m) {
    mpd_uint_t carry = 0;
    for (mpd_ssize_t i = 0; i < n; i++) {
        mpd_uint_t hi, lo, k;
        mul_split(hi, lo, a[i], m);
        r[i] = add_mod_radix(lo, carry, k);
        carry = hi + k; // hi <= RADIX - 2
    }
    return carry;
}

// r[0..n] += a * m, returns the carry word out of r[n-1]
static inline mpd_uint_t addmul_word(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t n,
                                     mpd_uint_t m) {
    mpd_uint_t carry = 0;
    for (mpd_ssize_t i = 0; i < n; i++) {
        mpd_uint_t hi, lo, k1, k2;
        mul_split(hi, lo, a[i], m);
        mpd_uint_t s = add_mod_radix(r[i], lo, k1);
        r[i] = add_mod_radix(s, carry, k2);
        carry = hi + k1 + k2; // <= RADIX
    }
    return carry;
}

// r needs an + bn words and must not overlap a or b, since it is cleared before they are read. The
// result may have a leading zero word, which the caller trims.
void mul_schoolbook(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                    mpd_ssize_t bn) {
    // Swaps the operands so that the longer one runs in the inner loop and fewer passes are made.
    if (an < bn) {
        const mpd_uint_t *t = a;
        a = b;
        b = t;
        mpd_ssize_t tn = an;
        an = bn;
        bn = tn;
    }
    for (mpd_ssize_t i = 0; i < an + bn; i++)
        r[i] = 0;
    for (mpd_ssize_t j = 0; j < bn; j++) {
        mpd_uint_t m = b[j];
        // A zero multiplier word contributes nothing, and r[j + an] already holds the 0 it needs.
        if (m == 0)
            continue;
        mpd_uint_t c = addmul_word(r + j, a, an, m);
        // c <= RADIX; r[j+an] is still 0 here
        if (c == RADIX) {
            r[j + an] = 0;
            r[j + an + 1] += 1;
        } else
            r[j + an] = c;
    }
}

// Returns 1 when every word was RADIX - 1. The words are then all zero, and the caller has to
// append a top word of 1 to complete the value.
mpd_uint_t incr_words(mpd_uint_t *w, mpd_ssize_t n) {
    for (mpd_ssize_t i = 0; i < n; i++) {
        if (w[i] != RADIX - 1) {
            w[i]++;
            return 0;
        }
        w[i] = 0;
    }
    return 1;
}

// Multiplies by 10^n and returns the new word count. It works from the top word down, so dst may
// equal src, as in mpd_qshiftl. dst must have room for words_for(digits + n) words.
mpd_ssize_t shiftl_words(mpd_uint_t *dst, const mpd_uint_t *src, mpd_ssize_t slen, mpd_ssize_t n) {
    mpd_ssize_t sdigits = digits_of(src, slen);
    mpd_ssize_t dlen = words_for(sdigits + n);
    // q whole words and r single digits: with 19-digit words a shift of 20 is one word plus one
    // digit.
    mpd_ssize_t q = n / RDIGITS;
    int r = (int)(n % RDIGITS);
    if (r == 0) {
        for (mpd_ssize_t i = slen - 1; i >= 0; i--)
            dst[i + q] = src[i];
        for (mpd_ssize_t i = slen + q; i < dlen; i++)
            dst[i] = 0; // (none)
    } else {
        // dst[i+q] = (src[i] mod 10^(RD-r)) * 10^r + src[i-1] div 10^(RD-r)
        int rr = RDIGITS - r;
        mpd_uint_t m = pow10[r];
        mpd_ssize_t top = dlen - 1;
        // the word above src's top
        mpd_uint_t hi, lo;
        divmod_pow10(hi, lo, src[slen - 1], rr);
        // The digits pushed out of src's top word are stored only if the result really has that
        // extra word. Otherwise hi is 0 and the write would fall outside a buffer of exactly dlen
        // words.
        if (top >= slen + q)
            dst[slen + q] = hi;
        for (mpd_ssize_t i = slen - 1; i > 0; i--) {
            mpd_uint_t h2, l2;
            // src[i - 1] is split before dst[i + q] is written, and its low part is carried in lo
            // to the next step; this is what makes the in-place shift work.
            divmod_pow10(h2, l2, src[i - 1], rr);
            dst[i + q] = lo * m + h2;
            lo = l2;
        }
        dst[q] = lo * m;
    }
    // Must come last: when shifting in place, these low words still hold source digits until the
    // loops above have moved them.
    for (mpd_ssize_t i = 0; i < q; i++)
        dst[i] = 0;
    return dlen;
}

// ---------------------------------------------------------------------------

bool set_small(mpd_t *r, uint8_t sign, mpd_uint_t lo, mpd_uint_t hi, mpd_ssize_t exp,
               uint32_t *status) {
    if (!resize(r, 2, status))
        return false;
    mpd_set_flags(r, sign);
    r->exp = exp;
    r->data[0] = lo;
    r->data[1] = hi;
    r->len = hi ? 2 : 1;
    setdigits(r);
    return true;
}

// Turns the outcome of a comparison into the decimal -1, 0 or 1; any nonzero c counts by its sign
// alone, and 0 gets a positive sign.
bool set_triple_int(mpd_t *r, int c, uint32_t *status) {
    return set_small(r, c < 0 ? MPD_NEG : MPD_POS, c != 0 ? 1 : 0, 0, 0, status);
}

bool is_int(const mpd_t *dec) {
    if (mpd_isspecial(dec))
        return false;
    if (mpd_iszerocoeff(dec))
        return true;
    if (dec->exp >= 0)
        return true;
    // A negative exponent still allows an integer if enough trailing zeros cover it: 1500E-2 is
    // the integer 15, while 1500E-3 is not integral.
    return mpd_trail_zeros(dec) >= -dec->exp;
}

// Shortens a NaN payload to prec - clamp digits, keeping the low-order ones. With prec 9 and clamp
// 1, payload 1234567890 becomes 34567890. A len of 0 stands for no payload at all.
void fix_nan(mpd_t *result, const mpd_context_t *ctx) {
    mpd_ssize_t prec = ctx->prec - ctx->clamp;
    if (result->len > 0 && result->digits > prec) {
        if (prec <= 0) {
            result->len = result->digits = 0;
            mpd_minalloc(result);
            return;
        }
        mpd_ssize_t len = prec / RDIGITS, r = prec % RDIGITS;
        len = (r == 0) ? len : len + 1;
        // Just the top remaining word is cut, by a remainder; if r is 0 the limit falls on a word
        // boundary and dropping the words above is enough.
        if (r != 0)
            result->data[len - 1] %= pow10[r];
        len = real_size(result->data, len);
        result->len = len;
        setdigits(result);
        // If the digits kept are all zero the payload is removed, so a NaN never carries a zero
        // payload from here.
        if (mpd_iszerocoeff(result))
            result->len = result->digits = 0;
        uint32_t dummy = 0;
        resize(result, len, &dummy);
    }
}

// Reduces the coefficient modulo 10^prec, dropping high digits without any rounding or status
// flag; the exponent is left alone.
void cap(mpd_t *result, const mpd_context_t *ctx) {
    if (result->len > 0 && result->digits > ctx->prec) {
        mpd_ssize_t len = ctx->prec / RDIGITS, r = ctx->prec % RDIGITS;
        len = (r == 0) ? len : len + 1;
        if (r != 0)
            result->data[len - 1] %= pow10[r];
        len = real_size(result->data, len);
        result->len = len;
        setdigits(result);
        uint32_t dummy = 0;
        resize(result, len, &dummy);
    }
    // Brings a zero, including one produced by the cut, back to its regular form of one word and
    // one digit.
    if (mpd_iszero(result)) {
        result->len = 1;
        result->data[0] = 0;
        result->digits = 1;
    }
}

// True means that result is settled and the operation must stop, which includes a failed copy. A
// signaling NaN raises Invalid_operation and is passed on as a quiet one with its payload.
bool check_nan(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (!mpd_isnan(a))
        return false;
    if (mpd_issnan(a))
        *status |= MPD_Invalid_operation;
    if (!mpd_qcopy(result, a, status))
        return true;
    mpd_set_qnan(result);
    fix_nan(result, ctx);
    return true;
}

bool check_nans(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                uint32_t *status) {
    if (!((a->flags | b->flags) & (MPD_NAN | MPD_SNAN)))
        return false;
    const mpd_t *choice = b;
    // Precedence is signaling a, signaling b, quiet a, quiet b. Both operands are examined before
    // result is written, as result may be one of them.
    if (mpd_issnan(a)) {
        choice = a;
        *status |= MPD_Invalid_operation;
    } else if (mpd_issnan(b)) {
        *status |= MPD_Invalid_operation;
    } else if (mpd_isqnan(a)) {
        choice = a;
    }
    if (!mpd_qcopy(result, choice, status))
        return true;
    mpd_set_qnan(result);
    fix_nan(result, ctx);
    return true;
}

// increment the coefficient by one; it may gain a digit
static bool coeff_incr(mpd_t *dec, uint32_t *status) {
    // A carry out means that all words are now zero, so a new top word of 1 gives the right power
    // of ten.
    if (incr_words(dec->data, dec->len)) {
        if (!resize(dec, dec->len + 1, status))
            return false;
        dec->data[dec->len] = 1;
        dec->len += 1;
    }
    setdigits(dec);
    return true;
}

// Rounds up without looking at ctx->prec, so a digit gained through the carry stays in the
// coefficient. The return value is dropped because callers detect a failed allocation by the NaN
// in dec.
void apply_round_excess(mpd_t *dec, mpd_uint_t rnd, const mpd_context_t *ctx, uint32_t *status) {
    if (rnd_incr(dec, rnd, ctx))
        coeff_incr(dec, status);
}

// For results that must fit in prec digits as they are. With prec 3, rounding 999 up gives 1000,
// which becomes a NaN with Invalid_operation instead of being shifted back.
bool apply_round_fit(mpd_t *dec, mpd_uint_t rnd, const mpd_context_t *ctx, uint32_t *status) {
    if (rnd_incr(dec, rnd, ctx)) {
        if (!coeff_incr(dec, status))
            return false;
        if (dec->digits > ctx->prec) {
            mpd_seterror(dec, MPD_Invalid_operation, status);
            return false;
        }
    }
    return true;
}

// Declared ahead because apply_round has to check the exponent again after a carry.
static void check_exp(mpd_t *dec, const mpd_context_t *ctx, uint32_t *status);

// increment after a right shift to exactly prec digits; a carry into a new
// digit is folded back (exponent + 1) and the exponent checked again
static void apply_round(mpd_t *dec, mpd_uint_t rnd, const mpd_context_t *ctx, uint32_t *status) {
    if (rnd_incr(dec, rnd, ctx)) {
        if (!coeff_incr(dec, status))
            return;
        // With prec 3, 999 becomes 1000 and is folded to 100 with the exponent one higher. The
        // digit dropped is 0, so no second rounding arises, but the larger exponent may now
        // overflow.
        if (dec->digits > ctx->prec) {
            mpd_qshiftr_inplace(dec, 1);
            dec->exp += 1;
            check_exp(dec, ctx, status);
        }
    }
}

// Brings the exponent into range by the adjusted exponent, that of the leading digit. Too large
// becomes infinity or the largest finite number, too small is shifted to the subnormal limit. dec
// can come out as infinity or, after a failed allocation, as a NaN.
static void check_exp(mpd_t *dec, const mpd_context_t *ctx, uint32_t *status) {
    mpd_ssize_t adjexp = mpd_adjexp(dec);
    if (adjexp > ctx->emax) {
        // A zero cannot overflow: its exponent is lowered to the limit and just Clamped is
        // reported.
        if (mpd_iszerocoeff(dec)) {
            dec->exp = ctx->emax;
            if (ctx->clamp)
                dec->exp -= (ctx->prec - 1);
            mpd_zerocoeff(dec);
            *status |= MPD_Clamped;
            return;
        }
        switch (ctx->round) {
        case MPD_ROUND_HALF_UP:
        case MPD_ROUND_HALF_EVEN:
        case MPD_ROUND_HALF_DOWN:
        case MPD_ROUND_UP:
        case MPD_ROUND_TRUNC:
            mpd_setspecial(dec, mpd_sign(dec), MPD_INF);
            break;
        // These modes never round away from zero on overflow, so the result is the largest finite
        // number. With prec 3 and emax 9, 1E+10 becomes 999E+7. mpd_qmaxcoeff leaves the sign as
        // it was.
        case MPD_ROUND_DOWN:
        case MPD_ROUND_05UP:
            mpd_qmaxcoeff(dec, ctx, status);
            dec->exp = mpd_etop(ctx);
            break;
        // Rounding toward plus infinity: a positive overflow goes to infinity, a negative one
        // stops at the largest finite magnitude. The floor case mirrors this.
        case MPD_ROUND_CEILING:
            if (mpd_isnegative(dec)) {
                mpd_qmaxcoeff(dec, ctx, status);
                dec->exp = mpd_etop(ctx);
            } else
                mpd_setspecial(dec, MPD_POS, MPD_INF);
            break;
        case MPD_ROUND_FLOOR:
        default:
            if (mpd_ispositive(dec)) {
                mpd_qmaxcoeff(dec, ctx, status);
                dec->exp = mpd_etop(ctx);
            } else
                mpd_setspecial(dec, MPD_NEG, MPD_INF);
            break;
        }
        if (mpd_isnan(dec))
            return; // allocation failure in maxcoeff
        *status |= MPD_Overflow | MPD_Inexact | MPD_Rounded;
    } else if (ctx->clamp && dec->exp > mpd_etop(ctx)) {
        // fold down: adjexp <= emax, so digits + shift <= prec
        mpd_ssize_t shift = dec->exp - mpd_etop(ctx);
        if (!mpd_iszerocoeff(dec)) {
            if (!mpd_qshiftl(dec, dec, shift, status))
                return;
        }
        dec->exp -= shift;
        *status |= MPD_Clamped;
        // The adjusted exponent computed at the top is still valid, since adding shift digits and
        // lowering the exponent by shift cancel out.
        if (!mpd_iszerocoeff(dec) && adjexp < ctx->emin)
            *status |= MPD_Subnormal;
    } else if (adjexp < ctx->emin) {
        mpd_ssize_t etiny = mpd_etiny(ctx);
        if (mpd_iszerocoeff(dec)) {
            // A subnormal zero loses nothing: its exponent is raised to the smallest one permitted
            // and reported as Clamped.
            if (dec->exp < etiny) {
                dec->exp = etiny;
                mpd_zerocoeff(dec);
                *status |= MPD_Clamped;
            }
            return;
        }
        *status |= MPD_Subnormal;
        if (dec->exp < etiny) {
            // Digits below etiny are cut off. With prec 7 and emin -95, etiny is -101, so 123E-103
            // is shifted by 2 to 1E-101 with indicator 2.
            mpd_ssize_t shift = etiny - dec->exp;
            mpd_uint_t rnd = mpd_qshiftr_inplace(dec, shift);
            dec->exp = etiny;
            apply_round_excess(dec, rnd, ctx, status);
            if (mpd_isnan(dec))
                return;
            *status |= MPD_Rounded;
            // Underflow needs an actual loss: if the digits shifted out were all zero, Subnormal
            // and Rounded are raised but neither Inexact nor Underflow.
            if (rnd) {
                *status |= MPD_Inexact | MPD_Underflow;
                if (mpd_iszerocoeff(dec)) {
                    mpd_zerocoeff(dec);
                    *status |= MPD_Clamped;
                }
            }
        }
    }
}

// Cuts the coefficient to prec digits. With prec 4, 123456 is shifted by 2 to 1234 with the
// exponent raised by 2, and the indicator 6 for the lost digits 56 then decides on an increment.
static void check_round(mpd_t *dec, const mpd_context_t *ctx, uint32_t *status) {
    if (dec->digits > ctx->prec) {
        mpd_ssize_t shift = dec->digits - ctx->prec;
        mpd_uint_t rnd = mpd_qshiftr_inplace(dec, shift);
        dec->exp += shift;
        apply_round(dec, rnd, ctx, status);
        if (mpd_isnan(dec))
            return;
        *status |= MPD_Rounded;
        if (rnd)
            *status |= MPD_Inexact;
    }
}

// Right shift by q words and S digits (0 < S < RDIGITS, constant), returning the rounding
// indicator; all divisions are by constants.
template <int S> static mpd_uint_t shr_round(mpd_uint_t *w, mpd_ssize_t &len, mpd_ssize_t q) {
    constexpr mpd_uint_t P = [] {
        mpd_uint_t p = 1;
        for (int i = 0; i < S; i++)
            p *= 10;
        return p;
    }();
    constexpr mpd_uint_t P1 = P / 10;
    constexpr mpd_uint_t Q = [] {
        mpd_uint_t p = 1;
        for (int i = 0; i < RDIGITS - S; i++)
            p *= 10;
        return p;
    }();
    // P is 10^S, the divisor; P1 isolates the first digit dropped from the remaining ones; Q moves
    // the low digits of the next word into the top of this one.
    mpd_uint_t low = w[q] % P;
    mpd_uint_t digit = low / P1;
    bool rest = (low % P1) != 0;
    // Looks for nonzero digits in the words dropped whole. It must run before the shift below,
    // which overwrites them.
    for (mpd_ssize_t i = 0; i < q && !rest; i++)
        rest = w[i] != 0;
    // The indicator is the first dropped digit, raised by one if it is 0 or 5 and more nonzero
    // digits follow. So 0 means exact and 5 exactly half; dropping 50 gives 5, 51 gives 6 and 01
    // gives 1.
    mpd_uint_t rnd = digit + (rest && (digit == 0 || digit == 5));
    mpd_ssize_t n = len - q;
    // Ascending order makes the in-place shift work, because each word is written only after it
    // has been read.
    for (mpd_ssize_t i = 0; i + 1 < n; i++)
        w[i] = w[q + i] / P + (w[q + i + 1] % P) * Q;
    w[n - 1] = w[q + n - 1] / P;
    len = real_size(w, n);
    return rnd;
}

using shr_round_fn = mpd_uint_t (*)(mpd_uint_t *, mpd_ssize_t &, mpd_ssize_t);
template <int... I> static constexpr auto make_shr_table(std::integer_sequence<int, I...>) {
    return std::array<shr_round_fn, sizeof...(I)>{&shr_round<I + 1>...};
}
static constexpr auto shr_table = make_shr_table(std::make_integer_sequence<int, RDIGITS - 1>{});

// Unlike the table above, this one includes a shift of 0, so the digit count is the index itself.
template <int... I> static constexpr auto make_shr_short_table(std::integer_sequence<int, I...>) {
    return std::array<shr_short_fn, sizeof...(I)>{&shr_short_t<I>...};
}
const std::array<shr_short_fn, RDIGITS> shr_short_table =
    make_shr_short_table(std::make_integer_sequence<int, RDIGITS>{});

void finalize_slow(mpd_t *result, const mpd_context_t *ctx, uint32_t *status) {
    // Fast path: a finite number in the normal range that only needs rounding to prec digits,
    // where even a carry into a new digit stays below Emax: no exponent checks are needed.
    if (!(result->flags & MPD_SPECIAL) && result->digits > ctx->prec && result->len <= 8) {
        mpd_ssize_t adjexp = result->exp + result->digits - 1;
        // Strictly below emax, so that a carry raising the adjusted exponent by one still lands
        // within range. Being at or above emin rules out subnormals, and after rounding to prec
        // digits no fold-down for clamp can be due either.
        if (adjexp >= ctx->emin && adjexp < ctx->emax) {
            mpd_ssize_t shift = result->digits - ctx->prec;
            mpd_uint_t *w = result->data;
            mpd_uint_t rnd;
            int r = (int)(shift % RDIGITS);
            if (r != 0) {
                rnd = shr_table[r - 1](w, result->len, shift / RDIGITS);
            } else {
                // Whole-word shifts have no table entry. The indicator has to be taken first, as
                // shiftr_words overwrites the digits it depends on.
                rnd = round_digit(w, result->len, result->digits, shift);
                result->len = shiftr_words(w, w, result->len, shift);
            }
            // Digits and exponent are brought up to date before rnd_incr and setdigits work on
            // result.
            result->digits = ctx->prec;
            result->exp += shift;
            if (rnd_incr(result, rnd, ctx)) {
                if (incr_words(w, result->len))
                    w[result->len++] = 1; // len <= 8 < alloc
                setdigits(result);
                if (result->digits > ctx->prec) { // 10^prec: one digit more
                    result->len = shiftr_words(w, w, result->len, 1);
                    result->digits = ctx->prec;
                    result->exp += 1;
                }
            }
            *status |= rnd ? (MPD_Rounded | MPD_Inexact) : MPD_Rounded;
            return;
        }
    }
    if (mpd_isspecial(result)) {
        if (mpd_isnan(result))
            fix_nan(result, ctx);
        return;
    }
    // The exponent check can come before rounding because shifting to prec digits leaves the
    // adjusted exponent unchanged; the one exception, a carry into a new digit, is checked again
    // in apply_round.
    check_exp(result, ctx, status);
    // check_exp may have produced an infinity or an allocation NaN, which have no coefficient to
    // round.
    if (mpd_isspecial(result))
        return;
    check_round(result, ctx, status);
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

const char *mpd_version(void) { return MPD_VERSION; }

int mpd_word_digits(mpd_uint_t word) { return mpdi::word_digits(word); }

int mpd_exp_digits(mpd_ssize_t exp) {
    // Unsigned negation covers the most negative exponent. The sign is not counted, and 0 has one
    // digit.
    uint64_t x = exp < 0 ? (uint64_t)0 - (uint64_t)exp : (uint64_t)exp;
    int n = 1;
    while (x >= 10) {
        x /= 10;
        n++;
    }
    return n;
}

// Leading digit: 4096 has 4 digits, so it is divided by 10^3 to give 4.
mpd_uint_t mpd_msd(mpd_uint_t word) {
    int n = word_digits(word);
    return word / pow10[n - 1];
}

mpd_uint_t mpd_lsd(mpd_uint_t word) { return word % 10; }

mpd_ssize_t mpd_digits_to_size(mpd_ssize_t digits) { return words_for(digits); }

int mpd_isinteger(const mpd_t *dec) { return is_int(dec) ? 1 : 0; }

int mpd_isoddword(mpd_uint_t word) { return word & 1; }
int mpd_isoddcoeff(const mpd_t *dec) { return dec->data[0] & 1; }

int mpd_isodd(const mpd_t *dec) {
    if (!is_int(dec) || mpd_iszerocoeff(dec))
        return 0;
    // A positive exponent makes the integer a multiple of ten, hence even.
    if (dec->exp > 0)
        return 0;
    if (dec->exp == 0)
        return (int)(dec->data[0] & 1);
    // digit at position -exp
    mpd_ssize_t n = -dec->exp;
    mpd_ssize_t q = n / RDIGITS;
    int r = (int)(n % RDIGITS);
    if (q >= dec->len)
        return 0;
    // Parity of the units digit, which sits at position -exp: for 1500E-2 that is digit 2, a 5, so
    // the number is odd.
    return (int)(div_pow10(dec->data[q], r) & 1);
}

// Zero counts as even. Fractions, infinities and NaNs are neither odd nor even, so a false result
// from one function does not imply the other.
int mpd_iseven(const mpd_t *dec) { return is_int(dec) && !mpd_isodd(dec); }

int mpd_isnormal(const mpd_t *dec, const mpd_context_t *ctx) {
    if (mpd_isspecial(dec))
        return 0;
    if (mpd_iszerocoeff(dec))
        return 0;
    return mpd_adjexp(dec) >= ctx->emin;
}

int mpd_issubnormal(const mpd_t *dec, const mpd_context_t *ctx) {
    if (mpd_isspecial(dec))
        return 0;
    if (mpd_iszerocoeff(dec))
        return 0;
    return mpd_adjexp(dec) < ctx->emin;
}

mpd_ssize_t mpd_trail_zeros(const mpd_t *dec) {
    if (mpd_isspecial(dec) || mpd_iszerocoeff(dec))
        return 0;
    mpd_ssize_t i = 0, tz = 0;
    // Both loops need no bounds check, because zero coefficients and specials have already
    // returned and a nonzero digit must turn up.
    while (dec->data[i] == 0) {
        i++;
        tz += RDIGITS;
    }
    mpd_uint_t w = dec->data[i];
    while (w % 10 == 0) {
        w /= 10;
        tz++;
    }
    return tz;
}

void mpd_setdigits(mpd_t *result) { result->digits = digits_of(result->data, result->len); }

// Drops the coefficient entirely, so len and digits are 0. For a NaN that means no payload.
void mpd_setspecial(mpd_t *result, uint8_t sign, uint8_t type) {
    mpd_minalloc(result);
    mpd_set_flags(result, (uint8_t)(sign | type));
    result->exp = result->digits = result->len = 0;
}

// The standard way to fail: result becomes a positive quiet NaN without payload and flags are
// added to the status already collected.
void mpd_seterror(mpd_t *result, uint32_t flags, uint32_t *status) {
    mpd_minalloc(result);
    mpd_set_flags(result, MPD_NAN);
    result->exp = result->digits = result->len = 0;
    *status |= flags;
}

// Sign and exponent are left as they are, so callers can produce signed zeros with a chosen
// exponent.
void mpd_zerocoeff(mpd_t *result) {
    mpd_minalloc(result);
    result->digits = 1;
    result->len = 1;
    result->data[0] = 0;
}

// Sets the coefficient to prec nines, leaving sign and exponent to the caller. For prec 20 with
// 19-digit words the low word is all nines and the top word is 10^1 - 1 = 9.
void mpd_qmaxcoeff(mpd_t *result, const mpd_context_t *ctx, uint32_t *status) {
    mpd_ssize_t len = ctx->prec / RDIGITS, r = ctx->prec % RDIGITS;
    len = (r == 0) ? len : len + 1;
    if (!resize(result, len, status))
        return;
    for (mpd_ssize_t i = 0; i < len; i++)
        result->data[i] = RADIX - 1;
    if (r > 0)
        result->data[len - 1] = pow10[r] - 1;
    result->len = len;
    result->digits = ctx->prec;
}

const char *mpd_class(const mpd_t *a, const mpd_context_t *ctx) {
    if (mpd_isnan(a))
        return mpd_isqnan(a) ? "NaN" : "sNaN";
    if (mpd_ispositive(a)) {
        if (mpd_isinfinite(a))
            return "+Infinity";
        // Zero has to be tested before normality: mpd_isnormal returns 0 for it, and it would
        // otherwise be classed as subnormal.
        if (mpd_iszero(a))
            return "+Zero";
        if (mpd_isnormal(a, ctx))
            return "+Normal";
        return "+Subnormal";
    }
    if (mpd_isinfinite(a))
        return "-Infinity";
    if (mpd_iszero(a))
        return "-Zero";
    if (mpd_isnormal(a, ctx))
        return "-Normal";
    return "-Subnormal";
}

// Exact copy, with no rounding to a context. Storage is enlarged before any field changes, and
// copying onto itself succeeds at once.
int mpd_qcopy(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (result == a)
        return 1;
    if (!resize(result, a->len, status))
        return 0;
    mpd_copy_flags(result, a);
    result->exp = a->exp;
    result->digits = a->digits;
    result->len = a->len;
    if (a->len > 0)
        memcpy(result->data, a->data, (size_t)a->len * sizeof *a->data);
    return 1;
}

// The new number is created with room for the whole coefficient, so the copy has no need to grow
// it. The caller owns the result; null means out of memory.
mpd_t *mpd_qncopy(const mpd_t *a) {
    mpd_t *r = mpd_qnew_size(a->len);
    if (r == nullptr)
        return nullptr;
    uint32_t status = 0;
    mpd_qcopy(r, a, &status);
    return r;
}

int mpd_qcopy_abs(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (!mpd_qcopy(result, a, status))
        return 0;
    mpd_set_positive(result);
    return 1;
}

int mpd_qcopy_negate(mpd_t *result, const mpd_t *a, uint32_t *status) {
    if (!mpd_qcopy(result, a, status))
        return 0;
    // Flips the sign bit whatever the value, so zeros and NaNs are negated as well.
    result->flags ^= MPD_NEG;
    return 1;
}

int mpd_qcopy_sign(mpd_t *result, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    uint8_t sign_b = mpd_sign(b); // b may alias result
    if (!mpd_qcopy(result, a, status))
        return 0;
    mpd_set_sign(result, sign_b);
    return 1;
}

// Appends n zeros to the coefficient while the exponent stays, so the value grows by 10^n unless
// the caller lowers the exponent, as check_exp does. Returns 0 on a failed allocation.
int mpd_qshiftl(mpd_t *result, const mpd_t *a, mpd_ssize_t n, uint32_t *status) {
    if (mpd_iszerocoeff(a) || n == 0)
        return mpd_qcopy(result, a, status);
    mpd_ssize_t newdigits = sat_add(a->digits, n);
    mpd_ssize_t size = words_for(newdigits);
    mpd_ssize_t alen = a->len;
    // 'a' may alias result: resize keeps the old content
    if (result != a) {
        if (!resize(result, size, status))
            return 0;
        shiftl_words(result->data, a->data, alen, n);
        mpd_copy_flags(result, a);
        result->exp = a->exp;
    } else {
        if (!resize(result, size, status))
            return 0;
        shiftl_words(result->data, result->data, alen, n);
    }
    result->digits = newdigits;
    result->len = size;
    return 1;
}

// Drops the n lowest digits and returns the rounding indicator for them. Sign and exponent are
// untouched; raising the exponent and applying the rounding are the caller's part.
mpd_uint_t mpd_qshiftr_inplace(mpd_t *result, mpd_ssize_t n) {
    if (mpd_iszerocoeff(result) || n == 0)
        return 0;
    mpd_uint_t rnd = round_digit(result->data, result->len, result->digits, n);
    // When every digit is shifted out the coefficient becomes 0, but the indicator taken above
    // still tells how large the lost part was.
    if (n >= result->digits) {
        result->data[0] = 0;
        result->len = 1;
        result->digits = 1;
    } else {
        result->len = shiftr_words(result->data, result->data, result->len, n);
        result->digits -= n;
    }
    uint32_t dummy = 0;
    resize(result, result->len, &dummy); // shrinking never fails
    return rnd;
}

// Like the in-place version, but it can run out of memory, reported as MPD_UINT_MAX. That cannot
// be confused with an indicator, which is a single digit.
mpd_uint_t mpd_qshiftr(mpd_t *result, const mpd_t *a, mpd_ssize_t n, uint32_t *status) {
    if (result == a)
        return mpd_qshiftr_inplace(result, n);
    if (mpd_iszerocoeff(a) || n == 0) {
        if (!mpd_qcopy(result, a, status))
            return MPD_UINT_MAX;
        return 0;
    }
    mpd_uint_t rnd = round_digit(a->data, a->len, a->digits, n);
    if (n >= a->digits) {
        if (!resize(result, 1, status))
            return MPD_UINT_MAX;
        result->data[0] = 0;
        result->len = 1;
        result->digits = 1;
    } else {
        // shiftr_words writes a->len - n / RDIGITS words before trimming the top one
        mpd_ssize_t size = a->len - n / MPD_RDIGITS;
        if (!resize(result, size, status))
            return MPD_UINT_MAX;
        result->len = shiftr_words(result->data, a->data, a->len, n);
        result->digits = a->digits - n;
        uint32_t dummy = 0;
        resize(result, result->len, &dummy); // shrinking never fails
    }
    mpd_copy_flags(result, a);
    result->exp = a->exp;
    return rnd;
}

void mpd_qfinalize(mpd_t *result, const mpd_context_t *ctx, uint32_t *status) {
    mpdi::finalize(result, ctx, status);
}

} // extern "C"
