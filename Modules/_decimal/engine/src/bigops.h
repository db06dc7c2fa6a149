// Large operands: the multiplication tiers above schoolbook, the subquadratic
// base 2^k conversions, and the reservation guard in front of GMP calls.
#pragma once

#include "internal.h"

#include <cstddef>

namespace mpdi {

// ---------------------------------------------------------------------------
// Tier thresholds (words of the shorter operand), tuned on the build host
// with `bench/decimal_engine_big --tune`.  The schoolbook loop reduces every
// word product modulo RADIX, so GMP's multiply on the packed operands
// overtakes it early: on the x86_64 host Kronecker substitution is faster
// than both schoolbook and Karatsuba from 12 words up, its two-product form
// (KroneckerPair) from 10 words up and at every larger size, and the Karatsuba
// tier is reached only when a caller asks for it (the recursion still
// bottoms out in schoolbook below KARATSUBA_THRESHOLD, where that is faster).
// ---------------------------------------------------------------------------
#if defined(MPD_CONFIG_64)
constexpr mpd_ssize_t KARATSUBA_THRESHOLD = 40;
constexpr mpd_ssize_t KRONECKER_THRESHOLD = 12;
constexpr mpd_ssize_t KRONECKER_PAIR_THRESHOLD = 10;
#else
constexpr mpd_ssize_t KARATSUBA_THRESHOLD = 40;
constexpr mpd_ssize_t KRONECKER_THRESHOLD = 14;
constexpr mpd_ssize_t KRONECKER_PAIR_THRESHOLD = 14;
#endif
// GMP's multiply works on the stack below this many limbs (un + vn): no reservation there
constexpr mpd_ssize_t MUL_RESERVE_LIMBS = 1024;
// base 2^k import/export through GMP from this many source digits / coefficient words
constexpr size_t CONVERT_GMP_DIGITS = 64;
constexpr mpd_ssize_t CONVERT_GMP_WORDS = 30;

// Which multiplication tier mul_words_tiered() uses; tests force one to compare them.
// Kronecker packs the words into one integer for one GMP product, KroneckerPair into two of
// half the length (the evaluations at 2^h and -2^h).
enum class MulTier { Auto, Schoolbook, Karatsuba, Kronecker, KroneckerPair };

// r[0..an+bn) = a * b, r must not overlap a or b.  Picks the tier by the
// shorter operand's length.  Returns false (r undefined) when an allocation
// or a reservation fails; the caller sets MPD_Malloc_error.
bool mul_words_tiered(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                      mpd_ssize_t bn, MulTier tier = MulTier::Auto);

// Wrap-around products: r[0..L) = a * b modulo RADIX^L - 1, canonical (below
// RADIX^L - 1).  Requires an, bn <= L.  L should come from mulmod_length(lmin),
// the smallest length >= lmin the fast path takes; any L works through the
// whole product.  Returns false on memory failure.
constexpr mpd_ssize_t MULMOD_THRESHOLD = 256; // words of L
mpd_ssize_t mulmod_length(mpd_ssize_t lmin);
bool mulmod_words(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *a, mpd_ssize_t an,
                  const mpd_uint_t *b, mpd_ssize_t bn, MulTier tier = MulTier::Auto);
// r[0..L) = x[0..xn) modulo RADIX^L - 1, canonical
void fold_words(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *x, mpd_ssize_t xn);

// ---------------------------------------------------------------------------
// Reservations.  GMP aborts the process when its own allocation fails.  Before
// a GMP or MPFR call with a large working set the engine allocates and frees
// an upper estimate of the call's peak through its allocation hooks; when that
// fails, the operation ends with NaN and MPD_Malloc_error instead.
// Estimates are computed in saturating arithmetic: an absurd size saturates
// at SIZE_MAX and fails the reservation instead of wrapping.
// ---------------------------------------------------------------------------
struct Est {
    size_t v;
    constexpr explicit Est(size_t x = 0) : v(x) {}
    static constexpr Est of(mpd_ssize_t x) { return Est(x < 0 ? SIZE_MAX : (size_t)x); }
    friend constexpr Est operator+(Est a, Est b) {
        size_t r;
        return Est(__builtin_add_overflow(a.v, b.v, &r) ? SIZE_MAX : r);
    }
    friend constexpr Est operator*(Est a, Est b) {
        size_t r;
        return Est(__builtin_mul_overflow(a.v, b.v, &r) ? SIZE_MAX : r);
    }
};
inline constexpr Est limbs_bytes(Est limbs) { return limbs * Est(sizeof(unsigned long)); }

// allocate and free `bytes` through mpd_mallocfunc; false when refused or saturated
bool reserve(Est bytes);

// Upper estimates of GMP's own peak allocation (bytes) for the mpn calls the
// engine makes, measured on GMP 6.2 with the memory functions wrapped: every
// observed peak lies below the factor given here.
inline Est est_mpn_mul(mpd_ssize_t un, mpd_ssize_t vn) { // observed <= 3.9 (un+vn) limbs
    return limbs_bytes(Est(5) * (Est::of(un) + Est::of(vn)) + Est(8192));
}
inline Est est_mpn_get_str(mpd_ssize_t n) { // observed <= 6.2 n limbs
    return limbs_bytes(Est(8) * Est::of(n) + Est(8192));
}
inline Est est_mpn_set_str(mpd_ssize_t rn) { // observed <= 5.2 rn limbs
    return limbs_bytes(Est(7) * Est::of(rn) + Est(8192));
}

// MPFR's own peak inside one mpfr_exp, mpfr_log or mpfr_log1p on n limbs, measured on MPFR 4.2
// over GMP 6.2 with the memory functions wrapped and cold caches (the constants pi and log 2
// are computed and kept inside the call).  Peak / n at 10^3, 10^4, 10^5, 10^6 digits
// (n = 54, 521, 5188, 52031):  exp 28.6 47.4 64.0 72.4,  log 29.2 35.2 64.2 75.1,
// log1p 30.2 36.2 65.2 76.1.  It grows by about 3.7 per doubling of n; with bit_width(n) >=
// log2 n the estimate 6 bit_width(n) + 30 stays at 1.6 to 2.2 times the peak there, and its
// lead widens above.  Division, powers of ten and conversions at the same size use less
// (9 n at most).
inline Est est_mpfr_fn(Est n) {
    const size_t lg = n.v == 0 ? 1 : (size_t)(64 - __builtin_clzll((unsigned long long)n.v));
    return limbs_bytes(n * Est(6 * lg + 30) + Est(2048));
}

// ---------------------------------------------------------------------------
// Newton division and square root (bignewton.cpp), on top of the fast multiply.
// ---------------------------------------------------------------------------
constexpr mpd_ssize_t NEWTON_DIV_THRESHOLD = 250;  // words of divisor and of quotient
constexpr mpd_ssize_t NEWTON_SQRT_THRESHOLD = 400; // words of the radicand

// whether the integer-division core hands a / b (an and bn words) to newton_divmod
bool use_newton_division(mpd_ssize_t an, mpd_ssize_t bn);
// nat_divmod's contract: q = a div b, r = a mod b (either may be null, no aliasing),
// false with NaN and MPD_Malloc_error on memory failure
bool newton_divmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status);
// while one exists, this thread's divisions use the core's long division (tests compare both)
struct LongDivisionOnly {
    LongDivisionOnly();
    ~LongDivisionOnly();
    LongDivisionOnly(const LongDivisionOnly &) = delete;
};
// nat_isqrt's contract for radicands of NEWTON_SQRT_THRESHOLD words and more
bool isqrt_big(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status);

// Estimates without the remainder that makes a quotient or a root exact: within a few units of
// floor(a / b), of floor(sqrt(a)) (a of NEWTON_SQRT_THRESHOLD words and more).  False with NaN
// and MPD_Malloc_error on memory failure.
bool quotient_estimate_big(mpd_t *q, const mpd_t *a, const mpd_t *b, uint32_t *status);
bool isqrt_estimate_big(mpd_t *r, const mpd_t *a, uint32_t *status);

// An estimate x of a natural number X with |x - X| <= ESTIMATE_ERROR (far above the few units
// of the estimates above) whose lowest word is a guard: when that word lies more than
// ESTIMATE_ERROR away from a multiple of RADIX, floor(X / RADIX) = floor(x / RADIX) and X is no
// multiple of RADIX.  Then x becomes floor(x / RADIX) and the result is true; otherwise x is
// left as it is.  A division or root thus learns that it is inexact, and its digits, without
// the exact remainder.
#if defined(MPD_CONFIG_64)
constexpr mpd_uint_t ESTIMATE_ERROR = 1000000;
#else
constexpr mpd_uint_t ESTIMATE_ERROR = 1000;
#endif
inline bool drop_guard_word(mpd_t *x) {
    if (x->len < 2 || x->data[0] <= ESTIMATE_ERROR || x->data[0] >= RADIX - ESTIMATE_ERROR)
        return false;
    memmove(x->data, x->data + 1, (size_t)(x->len - 1) * sizeof *x->data);
    x->len -= 1;
    setdigits(x);
    return true;
}

// Conversions (bigconv.cpp).  Each returns false when it does not apply
// (base not a power of two, operand below the threshold) and the generic
// path runs; true when it handled the call, including its errors.
bool import_u32_pow2(mpd_t *result, const uint32_t *src, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status);
bool export_u32_pow2(size_t *ret, uint32_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src,
                     uint32_t *status);

} // namespace mpdi
