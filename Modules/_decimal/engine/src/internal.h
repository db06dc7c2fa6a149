// Internal helpers of the decimal engine: word arithmetic, digit tables,
// temporaries and the routines shared between the translation units.
#pragma once

#include "mpdec_engine.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(MPD_CONFIG_64) && defined(__SIZEOF_INT128__) && !defined(MPD_NO_INT128)
#define MPDI_HAVE_U128 1
#endif

namespace mpdi {

constexpr mpd_uint_t RADIX = MPD_RADIX;
constexpr int RDIGITS = MPD_RDIGITS;

extern const mpd_uint_t pow10[MPD_RDIGITS + 1];

// ---------------------------------------------------------------------------
// Double-word arithmetic
// ---------------------------------------------------------------------------

#if defined(MPD_CONFIG_64)
inline void mul_words(mpd_uint_t &hi, mpd_uint_t &lo, mpd_uint_t a, mpd_uint_t b) {
#if defined(MPDI_HAVE_U128)
    unsigned __int128 p = (unsigned __int128)a * b;
    hi = (mpd_uint_t)(p >> 64);
    lo = (mpd_uint_t)p;
#else
    uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    lo = (mid << 32) | (p00 & 0xffffffffu);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
#endif
}

// (q, r) = (hi * 2^64 + lo) divmod 10^19, requires hi < 10^19.  Division by
// the invariant, normalised divisor 10^19 through its precomputed reciprocal
// (Moller and Granlund, "Improved division by invariant integers", alg. 4).
inline void div_words_radix(mpd_uint_t &q, mpd_uint_t &r, mpd_uint_t hi, mpd_uint_t lo) {
    constexpr uint64_t d = 10000000000000000000ULL;
    constexpr uint64_t v = 15581492618384294730ULL; // floor((2^128-1)/d) - 2^64
    uint64_t q1, q0;
    mul_words(q1, q0, v, hi);
    q0 += lo;
    q1 += hi + (q0 < lo);
    q1 += 1;
    uint64_t rr = lo - q1 * d;
    if (rr > q0) {
        q1 -= 1;
        rr += d;
    }
    if (rr >= d) {
        q1 += 1;
        rr -= d;
    }
    q = q1;
    r = rr;
}
#else
inline void mul_words(mpd_uint_t &hi, mpd_uint_t &lo, mpd_uint_t a, mpd_uint_t b) {
    uint64_t p = (uint64_t)a * b;
    hi = (mpd_uint_t)(p >> 32);
    lo = (mpd_uint_t)p;
}
inline void div_words_radix(mpd_uint_t &q, mpd_uint_t &r, mpd_uint_t hi, mpd_uint_t lo) {
    uint64_t n = ((uint64_t)hi << 32) | lo;
    q = (mpd_uint_t)(n / 1000000000u);
    r = (mpd_uint_t)(n - (uint64_t)q * 1000000000u);
}
#endif

#if defined(MPDI_HAVE_U128)
// 10^k, k <= 38
inline unsigned __int128 pow10_u128(int k) {
    return k <= RDIGITS ? (unsigned __int128)pow10[k]
                        : (unsigned __int128)pow10[k - RDIGITS] * RADIX;
}
// n[0..4) = c * 10^m in binary (64-bit limbs, least significant first) when the product is
// below 10^76 (the short division and square root): c * 10^(m-38) fits 128 bits, then one
// 128 by 128-bit product
inline void scale_bin(uint64_t *n, unsigned __int128 c, int m) {
    using u128 = unsigned __int128;
    if (m > 38) {
        c *= pow10_u128(m - 38);
        m = 38;
    }
    const u128 p = pow10_u128(m);
    const uint64_t x0 = (uint64_t)c, x1 = (uint64_t)(c >> 64), y0 = (uint64_t)p,
                   y1 = (uint64_t)(p >> 64);
    const u128 p00 = (u128)x0 * y0, p01 = (u128)x0 * y1, p10 = (u128)x1 * y0, p11 = (u128)x1 * y1;
    u128 t = (p00 >> 64) + (uint64_t)p01 + (uint64_t)p10;
    n[0] = (uint64_t)p00;
    n[1] = (uint64_t)t;
    t = (t >> 64) + (p01 >> 64) + (p10 >> 64) + (uint64_t)p11;
    n[2] = (uint64_t)t;
    n[3] = (uint64_t)(t >> 64) + (uint64_t)(p11 >> 64);
}
#endif

// (hi,lo) = a*b + c + d with a,b,c,d < RADIX; then split at RADIX.
inline void muladd_split(mpd_uint_t &carry, mpd_uint_t &word, mpd_uint_t a, mpd_uint_t b,
                         mpd_uint_t c, mpd_uint_t d) {
    mpd_uint_t hi, lo;
    mul_words(hi, lo, a, b);
    lo += c;
    hi += (lo < c);
    lo += d;
    hi += (lo < d);
    div_words_radix(carry, word, hi, lo);
}

// a + b modulo RADIX with carry k (a < RADIX, b <= RADIX); no 64-bit wrap-around is lost
inline mpd_uint_t add_mod_radix(mpd_uint_t a, mpd_uint_t b, mpd_uint_t &k) {
    mpd_uint_t s = a + b;
    k = (s < a) | (s >= RADIX);
    return k ? s - RADIX : s;
}

// product split at RADIX: a*b = hi*RADIX + lo
inline void mul_split(mpd_uint_t &hi, mpd_uint_t &lo, mpd_uint_t a, mpd_uint_t b) {
    mpd_uint_t h, l;
    mul_words(h, l, a, b);
    div_words_radix(hi, lo, h, l);
}

// ---------------------------------------------------------------------------
// Division of a word by a power of ten: constant divisors, so the compiler
// turns each case into a reciprocal multiplication.
// ---------------------------------------------------------------------------

// clang-format off
#define MPDI_POW10_CASES(X)                                                                        \
    X(1, 10ULL) X(2, 100ULL) X(3, 1000ULL) X(4, 10000ULL) X(5, 100000ULL) X(6, 1000000ULL)         \
    X(7, 10000000ULL) X(8, 100000000ULL) X(9, 1000000000ULL)
#define MPDI_POW10_CASES64(X)                                                                      \
    X(10, 10000000000ULL) X(11, 100000000000ULL) X(12, 1000000000000ULL)                           \
    X(13, 10000000000000ULL) X(14, 100000000000000ULL) X(15, 1000000000000000ULL)                  \
    X(16, 10000000000000000ULL) X(17, 100000000000000000ULL) X(18, 1000000000000000000ULL)         \
    X(19, 10000000000000000000ULL)
// clang-format on

__attribute__((always_inline)) inline void divmod_pow10(mpd_uint_t &q, mpd_uint_t &r, mpd_uint_t w,
                                                        int k) {
    switch (k) {
    case 0:
        q = w;
        r = 0;
        return;
#define MPDI_CASE(K, P)                                                                            \
    case K:                                                                                        \
        q = w / (mpd_uint_t)P;                                                                     \
        r = w - q * (mpd_uint_t)P;                                                                 \
        return;
        MPDI_POW10_CASES(MPDI_CASE)
#if defined(MPD_CONFIG_64)
        MPDI_POW10_CASES64(MPDI_CASE)
#endif
#undef MPDI_CASE
    default:
        q = 0;
        r = w;
        return;
    }
}
inline mpd_uint_t div_pow10(mpd_uint_t w, int k) {
    mpd_uint_t q, r;
    divmod_pow10(q, r, w, k);
    return q;
}
inline mpd_uint_t mod_pow10(mpd_uint_t w, int k) {
    mpd_uint_t q, r;
    divmod_pow10(q, r, w, k);
    return r;
}

inline int word_digits(mpd_uint_t w) {
#if defined(MPD_CONFIG_64)
    int bits = 64 - __builtin_clzll((unsigned long long)(w | 1));
#else
    int bits = 32 - __builtin_clz((unsigned)(w | 1));
#endif
    int t = (bits * 1233) >> 12;
    return t - ((w | 1) < pow10[t]) + 1;
}

// ---------------------------------------------------------------------------
// Word arrays (least significant word first, base RADIX)
// ---------------------------------------------------------------------------

inline void setdigits(mpd_t *r);

inline mpd_ssize_t real_size(const mpd_uint_t *w, mpd_ssize_t n) {
    while (n > 1 && w[n - 1] == 0)
        n--;
    return n;
}
inline mpd_ssize_t digits_of(const mpd_uint_t *w, mpd_ssize_t n) {
    return (n - 1) * RDIGITS + word_digits(w[n - 1]);
}
inline bool all_zero(const mpd_uint_t *w, mpd_ssize_t n) {
    for (mpd_ssize_t i = 0; i < n; i++)
        if (w[i])
            return false;
    return true;
}
// words needed for a number of digits
inline mpd_ssize_t words_for(mpd_ssize_t digits) {
    return digits / RDIGITS + (digits % RDIGITS != 0);
}

int cmp_words(const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b, mpd_ssize_t bn);
// r[0..an] = a + b, an >= bn; returns carry (r has room for an words)
mpd_uint_t add_words(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                     mpd_ssize_t bn);
// r = a - b, a >= b, an >= bn
void sub_words(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
               mpd_ssize_t bn);
// r[0..n] = a * m (m < RADIX); returns carry word
mpd_uint_t mul_word(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t n, mpd_uint_t m);
// r[0..an+bn) = a * b (schoolbook), r must not overlap a or b
void mul_schoolbook(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                    mpd_ssize_t bn);
// add 1 in place, returns carry
mpd_uint_t incr_words(mpd_uint_t *w, mpd_ssize_t n);
// dst = src * 10^n; dst has room for words_for(digits(src)+n) words; dst may equal src.
// Returns the length written.
mpd_ssize_t shiftl_words(mpd_uint_t *dst, const mpd_uint_t *src, mpd_ssize_t slen, mpd_ssize_t n);

// ---------------------------------------------------------------------------
// Checked / saturating exponent arithmetic
// ---------------------------------------------------------------------------

inline mpd_ssize_t sat_add(mpd_ssize_t a, mpd_ssize_t b) {
    mpd_ssize_t r;
    if (__builtin_add_overflow(a, b, &r))
        return (b > 0) ? MPD_SSIZE_MAX : MPD_SSIZE_MIN;
    return r;
}
inline mpd_ssize_t sat_sub(mpd_ssize_t a, mpd_ssize_t b) {
    mpd_ssize_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return (b < 0) ? MPD_SSIZE_MAX : MPD_SSIZE_MIN;
    return r;
}
// clamp an exponent into the engine's saturation range
inline mpd_ssize_t clamp_exp(mpd_ssize_t e) {
    return e > MPD_EXP_INF ? MPD_EXP_INF : (e < MPD_EXP_CLAMP ? MPD_EXP_CLAMP : e);
}

// ---------------------------------------------------------------------------
// Temporaries: an mpd_t with N words on the stack that grows into dynamic
// storage through the allocation hooks.
// ---------------------------------------------------------------------------

template <int N> struct Tmp {
    mpd_uint_t buf[N];
    mpd_t d;
    Tmp() {
        d.flags = MPD_STATIC | MPD_STATIC_DATA;
        d.exp = 0;
        d.digits = 1;
        d.len = 1;
        d.alloc = N;
        d.data = buf;
        buf[0] = 0;
    }
    Tmp(const Tmp &) = delete;
    Tmp &operator=(const Tmp &) = delete;
    ~Tmp() { mpd_del(&d); }
    mpd_t *get() { return &d; }
};

// resize that accepts any storage kind (static, dynamic, shared, const)
bool resize_slow(mpd_t *r, mpd_ssize_t nwords, uint32_t *status);
inline bool resize(mpd_t *r, mpd_ssize_t nwords, uint32_t *status) {
    // common case: the storage is writable and large enough, and no shrink is due
    if (!(r->flags & (MPD_SHARED_DATA | MPD_CONST_DATA)) && nwords <= r->alloc &&
        ((r->flags & MPD_STATIC_DATA) || nwords >= r->alloc / 4 || r->alloc <= MPD_MINALLOC))
        return true;
    return resize_slow(r, nwords, status);
}
// room for nwords without any allocation
inline bool has_room(const mpd_t *r, mpd_ssize_t nwords) {
    return !(r->flags & (MPD_SHARED_DATA | MPD_CONST_DATA)) && nwords <= r->alloc;
}
// like resize, but never reports: on failure, r is set to NaN and
// MPD_Malloc_error is added.
inline bool ensure(mpd_t *r, mpd_ssize_t nwords, uint32_t *status) {
    return resize(r, nwords, status);
}
// move the value of tmp into result (stealing dynamic storage when useful)
bool move_into(mpd_t *result, mpd_t *tmp, uint32_t *status);
// set a finite value from at most two words (no finalize)
bool set_small(mpd_t *r, uint8_t sign, mpd_uint_t lo, mpd_uint_t hi, mpd_ssize_t exp,
               uint32_t *status);
inline bool set_zero(mpd_t *r, uint8_t sign, mpd_ssize_t exp, uint32_t *status) {
    return set_small(r, sign, 0, 0, exp, status);
}
// the value -1, 0 or 1 (exp 0)
bool set_triple_int(mpd_t *r, int c, uint32_t *status);

// NaN handling shared by the operations; return true when the result is set.
bool check_nan(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
bool check_nans(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                uint32_t *status);
void fix_nan(mpd_t *result, const mpd_context_t *ctx);
// keep only the lowest prec digits (logical operations, shift, rotate)
void cap(mpd_t *result, const mpd_context_t *ctx);

// rounding: does the rounding indicator rnd increment the coefficient?
__attribute__((always_inline)) inline bool rnd_incr(const mpd_t *dec, mpd_uint_t rnd,
                                                    const mpd_context_t *ctx) {
    switch (ctx->round) {
    case MPD_ROUND_DOWN:
    case MPD_ROUND_TRUNC:
        return false;
    case MPD_ROUND_HALF_UP:
        return rnd >= 5;
    case MPD_ROUND_HALF_EVEN:
        return rnd > 5 || (rnd == 5 && (dec->data[0] & 1));
    case MPD_ROUND_CEILING:
        return !(rnd == 0 || mpd_isnegative(dec));
    case MPD_ROUND_FLOOR:
        return !(rnd == 0 || mpd_ispositive(dec));
    case MPD_ROUND_HALF_DOWN:
        return rnd > 5;
    case MPD_ROUND_UP:
        return rnd != 0;
    case MPD_ROUND_05UP: {
        mpd_uint_t ld = dec->data[0] % 10;
        return rnd != 0 && (ld == 0 || ld == 5);
    }
    default:
        return false;
    }
}

// apply the increment allowing one extra digit
void apply_round_excess(mpd_t *dec, mpd_uint_t rnd, const mpd_context_t *ctx, uint32_t *status);
// apply the increment; fail with Invalid_operation if it no longer fits prec
bool apply_round_fit(mpd_t *dec, mpd_uint_t rnd, const mpd_context_t *ctx, uint32_t *status);

// comparisons
int cmp_abs(const mpd_t *a, const mpd_t *b); // finite or infinite, no NaN
int cmp(const mpd_t *a, const mpd_t *b);     // numeric, no NaN

// exact sum/difference/product without rounding (finite operands);
// tiny substitution keeps the work bounded by the result.
void add_exact(mpd_t *result, const mpd_t *a, const mpd_t *b, uint8_t sign_b,
               const mpd_context_t *ctx, uint32_t *status);
void mul_exact(mpd_t *result, const mpd_t *a, const mpd_t *b, uint32_t *status);

// integer helpers
bool is_int(const mpd_t *dec); // finite with no fractional digits

inline void setdigits(mpd_t *r) { r->digits = digits_of(r->data, r->len); }

// dst = src / 10^n (n < digits of src); dst may equal src; returns length written
inline mpd_ssize_t shiftr_words(mpd_uint_t *dst, const mpd_uint_t *src, mpd_ssize_t slen,
                                mpd_ssize_t n) {
    mpd_ssize_t q = n / RDIGITS;
    int r = (int)(n % RDIGITS);
    mpd_ssize_t dlen = slen - q;
    if (r == 0) {
        for (mpd_ssize_t i = 0; i < dlen; i++)
            dst[i] = src[i + q];
    } else {
        mpd_uint_t m = pow10[RDIGITS - r];
        mpd_uint_t h, l;
        divmod_pow10(h, l, src[q], r);
        for (mpd_ssize_t i = 0; i + 1 < dlen; i++) {
            mpd_uint_t h2, l2;
            divmod_pow10(h2, l2, src[q + i + 1], r);
            dst[i] = h + l2 * m;
            h = h2;
        }
        dst[dlen - 1] = h;
    }
    return real_size(dst, dlen);
}

// rounding indicator of discarding the lowest n digits (n >= 1): 0 exact, 1-4 below half,
// 5 half, 6-9 above half
inline mpd_uint_t round_digit(const mpd_uint_t *w, mpd_ssize_t len, mpd_ssize_t digits,
                              mpd_ssize_t n) {
    if (n <= 0)
        return 0;
    if (n > digits)
        return all_zero(w, len) ? 0 : 1;
    mpd_ssize_t q = (n - 1) / RDIGITS;
    int r = (int)((n - 1) % RDIGITS);
    mpd_uint_t hi, lo;
    divmod_pow10(hi, lo, w[q], r);
    mpd_uint_t digit = hi % 10;
    bool rest = lo != 0 || !all_zero(w, q);
    if (rest && (digit == 0 || digit == 5))
        digit++;
    return digit;
}

// Right shift of a short coefficient w[0..len) (len <= 4) by q words and R digits
// (q * RDIGITS + R >= 1, at most len * RDIGITS digits); returns the rounding indicator
// (as round_digit) and updates len.  All divisions are by constants.
template <int R> inline mpd_uint_t shr_short_t(mpd_uint_t *w, int &len, int q) {
    constexpr mpd_uint_t P = [] {
        mpd_uint_t p = 1;
        for (int i = 0; i < R; i++)
            p *= 10;
        return p;
    }();
    constexpr mpd_uint_t M = [] {
        mpd_uint_t p = 1;
        for (int i = 0; i < RDIGITS - R; i++)
            p *= 10;
        return p;
    }();
    mpd_uint_t digit;
    bool rest;
    int pq;
    if constexpr (R == 0) { // the digit below is the top digit of word q - 1
        constexpr mpd_uint_t T = RADIX / 10;
        pq = q - 1;
        digit = w[pq] / T;
        rest = (w[pq] % T) != 0;
    } else {
        constexpr mpd_uint_t T = P / 10;
        pq = q;
        mpd_uint_t low = w[q] % P;
        digit = low / T;
        rest = (low % T) != 0;
    }
    for (int i = 0; i < pq && !rest; i++)
        rest = w[i] != 0;
    mpd_uint_t rnd = digit + (rest && (digit == 0 || digit == 5));
    int n = len - q;
    if (n <= 0) {
        w[0] = 0;
        len = 1;
        return rnd;
    }
    if constexpr (R == 0) {
        for (int i = 0; i < n; i++)
            w[i] = w[i + q];
    } else {
        for (int i = 0; i + 1 < n; i++)
            w[i] = w[q + i] / P + (w[q + i + 1] % P) * M;
        w[n - 1] = w[q + n - 1] / P;
    }
    while (n > 1 && w[n - 1] == 0)
        n--;
    len = n;
    return rnd;
}

using shr_short_fn = mpd_uint_t (*)(mpd_uint_t *, int &, int);
extern const std::array<shr_short_fn, RDIGITS> shr_short_table;

// Right shift of w[0..len) (len <= 4) by s >= 1 digits in place, as above
inline mpd_uint_t shr_short(mpd_uint_t *w, int &len, mpd_ssize_t s) {
    if (s > (mpd_ssize_t)len * RDIGITS) {
        bool nz = !all_zero(w, len);
        w[0] = 0;
        len = 1;
        return nz ? 1 : 0;
    }
    return shr_short_table[s % RDIGITS](w, len, (int)(s / RDIGITS));
}

// does the rounding indicator rnd increment a coefficient with lowest word w0 and this sign?
__attribute__((always_inline)) inline bool rnd_incr_short(mpd_uint_t rnd, uint8_t sign,
                                                          mpd_uint_t w0, const mpd_context_t *ctx) {
    switch (ctx->round) {
    case MPD_ROUND_DOWN:
    case MPD_ROUND_TRUNC:
        return false;
    case MPD_ROUND_HALF_UP:
        return rnd >= 5;
    case MPD_ROUND_HALF_EVEN:
        return rnd > 5 || (rnd == 5 && (w0 & 1));
    case MPD_ROUND_CEILING:
        return rnd != 0 && !sign;
    case MPD_ROUND_FLOOR:
        return rnd != 0 && sign;
    case MPD_ROUND_HALF_DOWN:
        return rnd > 5;
    case MPD_ROUND_UP:
        return rnd != 0;
    case MPD_ROUND_05UP: {
        mpd_uint_t ld = w0 % 10;
        return rnd != 0 && (ld == 0 || ld == 5);
    }
    default:
        return false;
    }
}

#if defined(MPD_CONFIG_64) && defined(MPDI_HAVE_U128)
// floor(x / 10^r) for 1 <= r < RDIGITS and any 64-bit x with one product and a table instead
// of a constant divisor: x / 10^r = (x >> r) / 5^r, and x >> r has N = 64 - r bits, so with
// l = bit_width(5^r) the multiplier m = ceil(2^(N+l) / 5^r) < 2^(N+1) fits 64 bits and
// floor(x / 10^r) = floor((x >> r) * m / 2^(N+l)).
struct Pow10Div {
    uint64_t m;
    int sh; // N + l - 64
};
inline constexpr std::array<Pow10Div, RDIGITS> pow10_div = [] {
    std::array<Pow10Div, RDIGITS> t{};
    unsigned __int128 d = 1;
    for (int r = 1; r < RDIGITS; r++) {
        d *= 5;
        int l = 0;
        while (((unsigned __int128)1 << l) <= d)
            l++;
        const int n = 64 - r;
        const unsigned __int128 p = (unsigned __int128)1 << (n + l);
        t[r] = {(uint64_t)((p + d - 1) / d), n + l - 64};
    }
    return t;
}();
__attribute__((always_inline)) inline uint64_t div_pow10_table(uint64_t x, int r) {
    return (uint64_t)(((unsigned __int128)(x >> r) * pow10_div[r].m) >> 64) >> pow10_div[r].sh;
}

// A common rounding of a short result, three words cut to one or two (a product of two
// two-word coefficients rounded to 38 digits or fewer): a shift by RDIGITS + R digits,
// 1 <= R < RDIGITS, without a call or a case per R.  Returns the rounding indicator, as
// shr_short.
__attribute__((always_inline)) inline mpd_uint_t shr_three_words(mpd_uint_t *w, int &len, int R) {
    const mpd_uint_t P = pow10[R], M = pow10[RDIGITS - R];
    const mpd_uint_t h2 = div_pow10_table(w[2], R), l2 = w[2] - h2 * P;
    const mpd_uint_t h1 = div_pow10_table(w[1], R), l1 = w[1] - h1 * P;
    const mpd_uint_t digit = R > 1 ? div_pow10_table(l1, R - 1) : l1;
    const bool rest = (l1 - digit * pow10[R - 1]) != 0 || w[0] != 0;
    w[0] = h1 + l2 * M;
    w[1] = h2;
    len = h2 ? 2 : 1;
    return digit + (rest && (digit == 0 || digit == 5));
}
#endif

// Finishing a short result held in registers: coefficient w[0..len) (len <= 4, no zero top
// word unless len is 1), sign and exponent.  Rounds to prec and stores into r when the
// result stays in the normal range, needs no clamp fold-down and r has room for it without
// allocating; returns false (r untouched) otherwise, and the caller takes the general path.
__attribute__((always_inline)) inline bool finish_short(mpd_t *r, uint8_t sign, mpd_uint_t *w,
                                                        int len, mpd_ssize_t exp,
                                                        const mpd_context_t *ctx,
                                                        uint32_t *status) {
    mpd_ssize_t digits = (mpd_ssize_t)(len - 1) * RDIGITS + word_digits(w[len - 1]);
    const mpd_ssize_t prec = ctx->prec;
    // subnormal is decided before rounding: a carry up to 10^emin still underflows
    if (exp + digits - 1 < ctx->emin)
        return false;
    uint32_t st = 0;
    if (digits > prec) {
        mpd_ssize_t s = digits - prec; // < 4 * RDIGITS
        // one digit too many (a sum that carried) is the common case, a product of two words
        // by two cut to one or two words the next
#if defined(MPD_CONFIG_64) && defined(MPDI_HAVE_U128)
        mpd_uint_t rnd = s == 1 ? shr_short_t<1>(w, len, 0)
                         : len == 3 && s > RDIGITS && s < 2 * RDIGITS
                             ? shr_three_words(w, len, (int)(s - RDIGITS))
                             : shr_short(w, len, s);
#else
        mpd_uint_t rnd = s == 1 ? shr_short_t<1>(w, len, 0) : shr_short(w, len, s);
#endif
        exp += s; // exponents lie within +-MPD_EXP_INF
        digits = prec;
        bool incr = rnd_incr_short(rnd, sign, w[0], ctx);
        if (incr) {
            int i = 0;
            while (i < len && w[i] == RADIX - 1)
                w[i++] = 0;
            if (i < len)
                w[i]++;
            if (i == len || (i == len - 1 &&
                             (mpd_ssize_t)(len - 1) * RDIGITS + word_digits(w[len - 1]) > prec)) {
                // the coefficient became 10^prec: one digit fewer, exponent + 1
                int q = (int)((prec - 1) / RDIGITS);
                for (int k = 0; k < q; k++)
                    w[k] = 0;
                w[q] = pow10[(prec - 1) % RDIGITS];
                len = q + 1;
                exp += 1;
            }
        }
        st = rnd ? (MPD_Rounded | MPD_Inexact) : MPD_Rounded;
    }
    mpd_ssize_t adjexp = exp + digits - 1;
    if (adjexp > ctx->emax || (ctx->clamp && exp > mpd_etop(ctx)))
        return false;
    if (!has_room(r, len))
        return false;
    for (int k = 0; k < len; k++)
        r->data[k] = w[k];
    mpd_set_flags(r, sign);
    r->exp = exp;
    r->digits = digits;
    r->len = len;
    *status |= st;
    return true;
}

// finish_short out of line, for the callers' rare paths
bool finish_short_call(mpd_t *r, uint8_t sign, mpd_uint_t *w, int len, mpd_ssize_t exp,
                       const mpd_context_t *ctx, uint32_t *status);

// A one-word result w (< RADIX) that is exact: stored as it is when it fits prec and the normal
// range (no clamp fold-down, room in r), rounded by finish_short when it has more digits than
// prec; false (r untouched) as there.
__attribute__((always_inline)) inline bool finish_word(mpd_t *r, uint8_t sign, mpd_uint_t w,
                                                       mpd_ssize_t exp, const mpd_context_t *ctx,
                                                       uint32_t *status) {
    mpd_ssize_t digits = word_digits(w);
    if (digits > ctx->prec) {
        mpd_uint_t t[4] = {w, 0, 0, 0};
        return finish_short_call(r, sign, t, 1, exp, ctx, status);
    }
    mpd_ssize_t adjexp = exp + digits - 1;
    if (adjexp < ctx->emin || adjexp > ctx->emax || (ctx->clamp && exp > mpd_etop(ctx)) ||
        !has_room(r, 1))
        return false;
    r->data[0] = w;
    mpd_set_flags(r, sign);
    r->exp = exp;
    r->digits = digits;
    r->len = 1;
    return true;
}

// The general paths of operations that also have short ones (the unit tests compare the two).
void addsub(mpd_t *result, const mpd_t *a, const mpd_t *b, uint8_t sign_b, const mpd_context_t *ctx,
            uint32_t *status);
void mul_general(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);
void quantize_general(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                      uint32_t *status);
void set_string_general(mpd_t *dec, const char *s, const mpd_context_t *ctx, uint32_t *status);
int cmp_general(const mpd_t *a, const mpd_t *b);

// The finishing routine: rounding to prec, overflow, subnormal range, clamp, NaN payloads.
void finalize_slow(mpd_t *result, const mpd_context_t *ctx, uint32_t *status);
inline void finalize(mpd_t *result, const mpd_context_t *ctx, uint32_t *status) {
    if (!(result->flags & MPD_SPECIAL) && result->digits <= ctx->prec) {
        mpd_ssize_t adjexp = result->exp + result->digits - 1;
        if (adjexp <= ctx->emax && adjexp >= ctx->emin &&
            (!ctx->clamp || result->exp <= mpd_etop(ctx)))
            return; // representable as it is
    }
    finalize_slow(result, ctx, status);
}

} // namespace mpdi
