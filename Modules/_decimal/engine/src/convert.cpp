// Integer conversions and base 2^k import/export (u16/u32 digit arrays).
#include "bigops.h"
#include "internal.h"

#include <cmath>

namespace mpdi {

// Decimal digit at position pos, counted from 0 at the least significant end; positions above the
// top word read as 0. With 19-digit words, pos 25 is digit 6 of word 1.
static inline mpd_uint_t digit_at(const mpd_t *a, mpd_ssize_t pos) {
    mpd_ssize_t q = pos / RDIGITS;
    int r = (int)(pos % RDIGITS);
    if (q >= a->len)
        return 0;
    return div_pow10(a->data[q], r) % 10;
}

// |a| as uint64 when a is an integral finite number below 2^64
bool get_abs_u64(const mpd_t *a, uint64_t *out) {
    if (mpd_isspecial(a))
        return false;
    // Zero leaves early whatever its exponent, so the digit count and the scaling loop below never
    // see a zero with a huge exponent.
    if (mpd_iszerocoeff(a)) {
        *out = 0;
        return true;
    }
    if (!is_int(a))
        return false;
    // 2^64 - 1 has 20 digits, so a longer integer cannot fit. This also bounds both loops below to
    // about 20 steps; 20-digit values that are still too large are caught by the overflow checks.
    if (sat_add(a->digits, a->exp) > 20)
        return false;
    // With a negative exponent the lowest -exp digits are zeros, as is_int has established, and
    // are skipped. 1500E-2 has low = 2, so positions 3 and 2 are read and give 15.
    mpd_ssize_t low = a->exp < 0 ? -a->exp : 0;
    uint64_t acc = 0;
    for (mpd_ssize_t pos = a->digits - 1; pos >= low; pos--) {
        if (__builtin_mul_overflow(acc, (uint64_t)10, &acc))
            return false;
        if (__builtin_add_overflow(acc, (uint64_t)digit_at(a, pos), &acc))
            return false;
    }
    for (mpd_ssize_t e = a->exp; e > 0; e--) {
        if (__builtin_mul_overflow(acc, (uint64_t)10, &acc))
            return false;
    }
    *out = acc;
    return true;
}

// Stores sign, v and exp exactly, without rounding to a context. Returns false if the allocation
// fails, and the caller must not finalize then.
bool set_u64(mpd_t *r, uint8_t sign, uint64_t v, mpd_ssize_t exp, uint32_t *status) {
    // Three words cover the 20 digits of the largest uint64 when a word holds 9 digits; with
    // 19-digit words two are used.
    if (!resize(r, 3, status))
        return false;
    mpd_set_flags(r, sign);
    r->exp = exp;
    mpd_ssize_t n = 0;
    // A do loop, so that v = 0 still produces one word holding 0, the form a finite zero has here.
    do {
        r->data[n++] = (mpd_uint_t)(v % RADIX);
        v /= RADIX;
    } while (v);
    r->len = n;
    setdigits(r);
    return true;
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

void mpd_qsset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *, uint32_t *status) {
    // Negating in unsigned arithmetic keeps the most negative value well defined, where -a would
    // overflow.
    uint64_t u = a < 0 ? (uint64_t)0 - (uint64_t)a : (uint64_t)a;
    set_u64(result, a < 0 ? MPD_NEG : MPD_POS, u, 0, status);
}
void mpd_qsset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qsset_ssize(result, a, ctx, status);
}
// The qsset functions ignore the context and keep the integer exact; the qset functions below go
// on to round it to the context.
void mpd_qsset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *, uint32_t *status) {
    set_u64(result, MPD_POS, a, 0, status);
}
void mpd_qsset_u32(mpd_t *result, uint32_t a, const mpd_context_t *, uint32_t *status) {
    set_u64(result, MPD_POS, a, 0, status);
}

void mpd_qset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qsset_ssize(result, a, ctx, status);
    // A NaN here means that the store ran out of memory, since an integer never converts to one;
    // the error is already in status.
    if (!mpd_isnan(result))
        finalize(result, ctx, status);
}
void mpd_qset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_ssize(result, a, ctx, status);
}
void mpd_qset_i64(mpd_t *result, int64_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_ssize(result, a, ctx, status);
}
void mpd_qset_u64(mpd_t *result, uint64_t a, const mpd_context_t *ctx, uint32_t *status) {
    if (set_u64(result, MPD_POS, a, 0, status))
        finalize(result, ctx, status);
}
void mpd_qset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_u64(result, a, ctx, status);
}
void mpd_qset_u32(mpd_t *result, uint32_t a, const mpd_context_t *ctx, uint32_t *status) {
    mpd_qset_u64(result, a, ctx, status);
}

// Magnitude of a, with the sign ignored. Fractions, specials and values that are too large give
// MPD_UINT_MAX plus Invalid_operation. Because MPD_UINT_MAX is also a legal result, callers must
// check status.
mpd_uint_t mpd_qabs_uint(const mpd_t *a, uint32_t *status) {
    uint64_t u;
    if (!get_abs_u64(a, &u) || u > (uint64_t)MPD_UINT_MAX) {
        *status |= MPD_Invalid_operation;
        return MPD_UINT_MAX;
    }
    return (mpd_uint_t)u;
}

mpd_uint_t mpd_qget_uint(const mpd_t *a, uint32_t *status) {
    // Negative zero is let through and converts to 0. Specials skip this test and are rejected in
    // mpd_qabs_uint.
    if (!mpd_isspecial(a) && mpd_isnegative(a) && !mpd_iszerocoeff(a)) {
        *status |= MPD_Invalid_operation;
        return MPD_UINT_MAX;
    }
    return mpd_qabs_uint(a, status);
}

uint64_t mpd_qget_u64(const mpd_t *a, uint32_t *status) {
    uint64_t u;
    // The order matters: get_abs_u64 runs last, so u has been assigned whenever the condition is
    // false.
    if ((!mpd_isspecial(a) && mpd_isnegative(a) && !mpd_iszerocoeff(a)) || !get_abs_u64(a, &u)) {
        *status |= MPD_Invalid_operation;
        return UINT64_MAX;
    }
    return u;
}

int64_t mpd_qget_i64(const mpd_t *a, uint32_t *status) {
    uint64_t u;
    if (!get_abs_u64(a, &u)) {
        *status |= MPD_Invalid_operation;
        return INT64_MAX;
    }
    if (mpd_isnegative(a)) {
        // The negative range reaches one further: a magnitude of 2^63 is accepted for -2^63, while
        // the positive branch stops at 2^63 - 1.
        if (u > (uint64_t)INT64_MAX + 1) {
            *status |= MPD_Invalid_operation;
            return INT64_MAX;
        }
        // Negates as unsigned, because 2^63 has no positive int64 counterpart to negate.
        return (int64_t)((uint64_t)0 - u);
    }
    if (u > (uint64_t)INT64_MAX) {
        *status |= MPD_Invalid_operation;
        return INT64_MAX;
    }
    return (int64_t)u;
}

mpd_ssize_t mpd_qget_ssize(const mpd_t *a, uint32_t *status) {
    uint32_t st = 0;
    int64_t v = mpd_qget_i64(a, &st);
    if (st) {
        *status |= MPD_Invalid_operation;
        return MPD_SSIZE_MAX;
    }
    return v;
}

int32_t mpd_qget_i32(const mpd_t *a, uint32_t *status) {
    // A fresh status is used, because bits the caller had already accumulated would otherwise look
    // like a failure of this conversion.
    uint32_t st = 0;
    int64_t v = mpd_qget_i64(a, &st);
    if (st || v > INT32_MAX || v < INT32_MIN) {
        *status |= MPD_Invalid_operation;
        return INT32_MAX;
    }
    return (int32_t)v;
}

uint32_t mpd_qget_u32(const mpd_t *a, uint32_t *status) {
    uint32_t st = 0;
    uint64_t v = mpd_qget_u64(a, &st);
    if (st || v > UINT32_MAX) {
        *status |= MPD_Invalid_operation;
        return UINT32_MAX;
    }
    return (uint32_t)v;
}

// Number of base-`base` digits needed for the integer a (an upper bound).
size_t mpd_sizeinbase(const mpd_t *a, uint32_t base) {
    if (mpd_isspecial(a) || base < 2)
        return SIZE_MAX;
    if (mpd_iszerocoeff(a))
        return 1;
    // Decimal digits before the point; the saturating sum keeps a huge exponent from overflowing.
    mpd_ssize_t d = sat_add(a->digits, a->exp);
    if (d <= 0)
        return 1;
    // ceil(2711437152599294 / log10(2)) + 4 == 2**53
    if ((uint64_t)d > 2711437152599294ULL)
        return SIZE_MAX;
    // d decimal digits need at most d / log10(base) digits, rounded up. For d = 3 and base 2 this
    // is 9.97, giving 10, which is what 999 needs. An exact quotient yields one spare digit, as
    // base 10 does.
    double x = (double)d / log10((double)base);
    double upper = (double)((1ULL << 53) - 1);
    return (x > upper) ? SIZE_MAX : (size_t)x + 1;
}

} // extern "C"

// --- import: digits of base srcbase, least significant first ---

template <typename T>
static void import_digits(mpd_t *result, const T *src, size_t srclen, uint8_t srcsign,
                          uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status) {
    // An empty digit array is an error, not zero; base 1 and base 0 are refused as well.
    if (srcbase < 2 || srclen == 0) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    // All digits are checked before any work, since the bound v < m on each group below depends on
    // every digit being smaller than the base.
    for (size_t i = 0; i < srclen; i++) {
        if ((uint64_t)src[i] >= srcbase) {
            mpd_seterror(result, MPD_Invalid_operation, status);
            return;
        }
    }
    // words needed: srclen * log10(base) / RDIGITS + 1 (upper bound), plus slack
    double est = (double)srclen * log10((double)srcbase) / RDIGITS + 6;
    // Tested as a double before the cast to mpd_ssize_t, since converting an out-of-range double
    // is undefined.
    if (est > (double)(MPD_SSIZE_MAX / 16)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    mpd_ssize_t cap = (mpd_ssize_t)est;
    // The number is built in temporaries, so result is not written until the value is complete.
    Tmp<8> t, scratch;
    if (!resize(t.get(), cap, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    // A base of RADIX or more can occur only when a word holds 9 digits, as srcbase has 32 bits.
    // Even one source digit may then not fit in a word, which calls for the multi-word branch.
    bool wide = (uint64_t)srcbase >= (uint64_t)RADIX;
    if (wide && !resize(scratch.get(), cap, status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    mpd_uint_t *w = t.d.data;
    mpd_ssize_t len = 1;
    w[0] = 0;
    // Horner from the most significant digit, k source digits at a time
    // (multiplier base^k < RADIX where the base allows it).
    int k = 1;
    uint64_t bk = srcbase;
    // For base 65536 and RADIX 10^19, 65536^3 is about 2.8 * 10^14 and fits, but the fourth power
    // overflows, so k = 3. Small bases stop at 8.
    while (!wide && k < 8) {
        uint64_t nb;
        if (__builtin_mul_overflow(bk, (uint64_t)srcbase, &nb) || nb >= (uint64_t)RADIX)
            break;
        bk = nb;
        k++;
    }
    size_t i = srclen;
    // The odd-sized group comes first, at the most significant end, so that all later groups have
    // exactly k digits. Ten digits with k = 3 are taken as 1, 3, 3, 3.
    size_t take = srclen % (size_t)k;
    if (take == 0)
        take = (size_t)k;
    // Each round computes w = w * m + v, where m is the base to the power take and v the value of
    // the group, read downward from the most significant digit left.
    while (i > 0) {
        uint64_t m = 1, v = 0;
        for (size_t j = 0; j < take; j++) {
            i--;
            v = v * srcbase + src[i];
            m *= srcbase;
        }
        if (!wide) {
            // Multiplies in place and appends the carry as a new top word; the capacity estimate
            // above leaves room for it.
            mpd_uint_t carry = mul_word(w, w, len, (mpd_uint_t)m);
            if (carry)
                w[len++] = carry;
            mpd_uint_t vv[1] = {(mpd_uint_t)v};
            if (add_words(w, w, len, vv, 1))
                w[len++] = 1;
        } else {
            // m, v as base-RADIX words (m >= RADIX, v < m)
            mpd_uint_t mw[3], vw[3];
            int mn = 0, vn = 0;
            for (uint64_t x = m; x; x /= RADIX)
                mw[mn++] = (mpd_uint_t)(x % RADIX);
            for (uint64_t x = v; x; x /= RADIX)
                vw[vn++] = (mpd_uint_t)(x % RADIX);
            if (vn == 0)
                vw[vn++] = 0;
            // mul_schoolbook clears its output before reading the operands, so the product cannot
            // be formed in w directly.
            mpd_uint_t *s = scratch.d.data;
            mul_schoolbook(s, w, len, mw, mn);
            mpd_ssize_t sl = len + mn;
            if (add_words(s, s, sl, vw, vn))
                s[sl++] = 1;
            // Drops the leading zero word the product may have; otherwise len would grow on every
            // round and outrun the buffers.
            sl = real_size(s, sl);
            memcpy(w, s, (size_t)sl * sizeof *w);
            len = sl;
        }
        take = (size_t)k;
    }
    t.d.len = real_size(w, len);
    mpd_set_flags(t.get(), srcsign & MPD_NEG);
    t.d.exp = 0;
    setdigits(t.get());
    // Rounding flags are collected separately and merged only once the value has been moved into
    // result.
    uint32_t st = 0;
    finalize(t.get(), ctx, &st);
    if (!move_into(result, t.get(), status))
        return;
    *status |= st;
}

extern "C" {

void mpd_qimport_u16(mpd_t *result, const uint16_t *srcdata, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status) {
    // 65536 itself is allowed, since its digits run up to 65535 and fit in 16 bits.
    if (srcbase > (1U << 16)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    import_digits(result, srcdata, srclen, srcsign, srcbase, ctx, status);
}

void mpd_qimport_u32(mpd_t *result, const uint32_t *srcdata, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status) {
    // import_u32_pow2 is tried first and returns true when it has dealt with the call; otherwise
    // the general routine runs.
    if (import_u32_pow2(result, srcdata, srclen, srcsign, srcbase, ctx, status))
        return;
    import_digits(result, srcdata, srclen, srcsign, srcbase, ctx, status);
}

} // extern "C"

// --- export: repeated division of the integer by base^k ---

template <typename T>
static size_t export_digits(T **rdata, size_t rlen, uint32_t rbase, const mpd_t *src,
                            uint32_t *status) {
    // The sign of src is never looked at: the digits written are those of its magnitude, least
    // significant first.
    if (rbase < 2 || mpd_isspecial(src) || !is_int(src)) {
        *status |= MPD_Invalid_operation;
        return SIZE_MAX;
    }
    bool alloc = false;
    size_t need = mpd_sizeinbase(src, rbase);
    if (need == SIZE_MAX) {
        *status |= MPD_Invalid_operation;
        return SIZE_MAX;
    }
    // With a null *rdata the array is allocated here and passes to the caller. A supplied array
    // may be reallocated further down, so it must come from the matching allocator, and the caller
    // must read *rdata again afterwards.
    if (*rdata == nullptr) {
        rlen = need;
        *rdata = (T *)mpd_alloc(rlen, sizeof **rdata);
        if (*rdata == nullptr) {
            *status |= MPD_Malloc_error;
            return SIZE_MAX;
        }
        alloc = true;
    }
    if (mpd_iszerocoeff(src)) {
        (*rdata)[0] = 0;
        return 1;
    }
    // integer coefficient
    Tmp<8> t;
    uint32_t st = 0;
    bool ok;
    // Brings the exponent to 0. The right shift drops zeros alone, as is_int was checked above, so
    // its rounding indicator is 0 and MPD_UINT_MAX can only mean a failed allocation.
    if (src->exp >= 0)
        ok = mpd_qshiftl(t.get(), src, src->exp, &st) != 0;
    else
        ok = mpd_qshiftr(t.get(), src, -src->exp, &st) != MPD_UINT_MAX;
    // The work after this jump sits in its own block because a C++ goto may not skip initialised
    // variables that are still in scope at its label.
    if (!ok)
        goto malloc_error;
    {
        mpd_uint_t *w = t.d.data;
        mpd_ssize_t len = t.d.len;
        // divide by base^k with base^k < 2^32 (single-word divisor, base-RADIX words)
        int k = 1;
        uint64_t bk = rbase;
        // Packs as many output digits as possible into one division pass. Base 10 gives 10^9 with
        // k = 9; base 16 stops at 16^7 with k = 7, because 16^8 is 2^32.
        while (bk * rbase <= 0xffffffffULL && k < 32) {
            bk *= rbase;
            k++;
        }
        size_t n = 0;
        while (len > 1 || w[0] != 0) {
            // w = w / bk, rem
            uint64_t rem = 0;
            // Long division from the top word down. As rem < bk, the quotient of rem * RADIX +
            // w[i] by bk stays below RADIX and fits in the word.
            for (mpd_ssize_t i = len - 1; i >= 0; i--) {
#if defined(MPD_CONFIG_64) && defined(MPDI_HAVE_U128)
                unsigned __int128 cur = (unsigned __int128)rem * RADIX + w[i];
                w[i] = (mpd_uint_t)(cur / bk);
                rem = (uint64_t)(cur % bk);
#elif defined(MPD_CONFIG_64)
                // rem < bk < 2^32: split the word into two 32-bit halves
                mpd_uint_t hi, lo;
                mul_words(hi, lo, rem, RADIX);
                lo += w[i];
                // A sum smaller than the addend shows that lo wrapped, so the carry goes into hi.
                hi += (lo < w[i]);
                // (hi, lo) / bk with hi < bk: long division in 32-bit chunks
                uint64_t x = (hi << 32) | (lo >> 32);
                uint64_t q1 = x / bk, r1 = x % bk;
                uint64_t y = (r1 << 32) | (lo & 0xffffffffu);
                uint64_t q0 = y / bk;
                rem = y % bk;
                w[i] = (mpd_uint_t)((q1 << 32) | q0);
#else
                uint64_t cur = rem * RADIX + w[i];
                w[i] = (mpd_uint_t)(cur / bk);
                rem = cur % bk;
#endif
            }
            len = real_size(w, len);
            bool last = (len == 1 && w[0] == 0);
            // Each pass but the final one must emit all k digits, zeros included. In base 10,
            // 1000000005 gives remainder 5, written as 5 and eight zeros, then remainder 1,
            // written as a single 1.
            for (int j = 0; j < k; j++) {
                // In the final pass a remainder that has reached 0 would add nothing but leading
                // zeros.
                if (last && rem == 0)
                    break;
                if (n >= rlen) {
                    uint8_t err = 0;
                    size_t nl = rlen ? rlen * 2 : 1;
                    T *p = (T *)mpd_realloc(*rdata, nl, sizeof **rdata, &err);
                    // The new pointer is stored only after this check, so on failure *rdata still
                    // refers to the old array and can be freed or kept.
                    if (err)
                        goto malloc_error;
                    *rdata = p;
                    rlen = nl;
                }
                (*rdata)[n++] = (T)(rem % rbase);
                rem /= rbase;
            }
        }
        if (n == 0) {
            (*rdata)[0] = 0;
            n = 1;
        }
        return n;
    }
malloc_error:
    // Frees just an array allocated by this call; one supplied by the caller remains with the
    // caller.
    if (alloc) {
        mpd_free(*rdata);
        *rdata = nullptr;
    }
    *status |= MPD_Malloc_error;
    return SIZE_MAX;
}

extern "C" {

size_t mpd_qexport_u16(uint16_t **rdata, size_t rlen, uint32_t base, const mpd_t *src,
                       uint32_t *status) {
    if (base > (1U << 16)) {
        *status |= MPD_Invalid_operation;
        return SIZE_MAX;
    }
    return export_digits(rdata, rlen, base, src, status);
}

size_t mpd_qexport_u32(uint32_t **rdata, size_t rlen, uint32_t base, const mpd_t *src,
                       uint32_t *status) {
    size_t n;
    // export_u32_pow2 returns true when it has handled the request, with the digit count or the
    // error value in n.
    if (export_u32_pow2(&n, rdata, rlen, base, src, status))
        return n;
    return export_digits(rdata, rlen, base, src, status);
}

} // extern "C"
