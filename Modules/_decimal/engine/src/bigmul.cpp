// Multiplication above schoolbook: Karatsuba on radix words, and Kronecker
// substitution onto GMP's mpn multiply for long operands.
#include "bigops.h"

#include <gmp.h>

#include <utility>

static_assert(sizeof(mp_limb_t) == sizeof(unsigned long) && GMP_NUMB_BITS == 64,
              "the packing below assumes 64-bit GMP limbs without nails");

namespace mpdi {

// ---------------------------------------------------------------------------
// Karatsuba.  a*b = z2 B^2m + ((a0+a1)(b0+b1) - z0 - z2) B^m + z0 on base
// RADIX word arrays; everything stays non-negative.
// ---------------------------------------------------------------------------

// scratch words kara() needs for n-word operands
static mpd_ssize_t kara_scratch(mpd_ssize_t n) {
    mpd_ssize_t total = 0;
    while (n >= KARATSUBA_THRESHOLD) {
        mpd_ssize_t m = (n + 1) / 2;
        total += 4 * (m + 1);
        n = m + 1;
    }
    return total;
}

// r[0..2n) = a[0..n) * b[0..n); w has kara_scratch(n) words
static void kara(mpd_uint_t *r, const mpd_uint_t *a, const mpd_uint_t *b, mpd_ssize_t n,
                 mpd_uint_t *w) {
    if (n < KARATSUBA_THRESHOLD) {
        mul_schoolbook(r, a, n, b, n);
        return;
    }
    const mpd_ssize_t m = (n + 1) / 2, h = n - m; // low halves m words, high halves h <= m
    mpd_uint_t *sa = w, *sb = w + (m + 1), *t = w + 2 * (m + 1), *next = w + 4 * (m + 1);
    kara(r, a, b, m, next); // z0 in r[0..2m)
    // z2 = a1*b1 in r[2m..2n): h words each, equal length, no scratch overlap with z0
    kara(r + 2 * m, a + m, b + m, h, next);
    sa[m] = add_words(sa, a, m, a + m, h);
    sb[m] = add_words(sb, b, m, b + m, h);
    kara(t, sa, sb, m + 1, next); // 2m+2 words
    // t -= z0 + z2 (the difference is a0*b1 + a1*b0 >= 0)
    sub_words(t, t, 2 * m + 2, r, 2 * m);
    sub_words(t, t, 2 * m + 2, r + 2 * m, 2 * h);
    mpd_ssize_t tl = real_size(t, 2 * m + 2);
    // r[m..2n) += t; the full product fits in 2n words, so no carry leaves r
    add_words(r + m, r + m, 2 * n - m, t, tl);
}

// scratch for karatsuba_mul(an, bn), an >= bn
static mpd_ssize_t general_scratch(mpd_ssize_t an, mpd_ssize_t bn) {
    if (an == bn)
        return kara_scratch(bn);
    mpd_ssize_t c = an % bn; // last chunk
    mpd_ssize_t s = 2 * bn + kara_scratch(bn);
    if (c >= KARATSUBA_THRESHOLD) {
        mpd_ssize_t s2 = 2 * bn + general_scratch(bn, c);
        if (s2 > s)
            s = s2;
    }
    return s;
}

// r[0..an+bn) = a*b with an >= bn >= KARATSUBA_THRESHOLD; w has general_scratch(an, bn) words
static void karatsuba_mul(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                          mpd_ssize_t bn, mpd_uint_t *w) {
    if (an == bn) {
        kara(r, a, b, bn, w);
        return;
    }
    // chunks of bn words of a, each a balanced product, added in at its offset
    for (mpd_ssize_t i = 0; i < an + bn; i++)
        r[i] = 0;
    mpd_uint_t *t = w, *next = w + 2 * bn;
    for (mpd_ssize_t off = 0; off < an; off += bn) {
        mpd_ssize_t c = an - off < bn ? an - off : bn;
        if (c == bn)
            kara(t, a + off, b, bn, next);
        else if (c >= KARATSUBA_THRESHOLD)
            karatsuba_mul(t, b, bn, a + off, c, next);
        else
            mul_schoolbook(t, b, bn, a + off, c);
        mpd_ssize_t tl = real_size(t, bn + c);
        // r[off..an+bn) += t: never carries out of the product
        add_words(r + off, r + off, an + bn - off, t, tl);
    }
}

// ---------------------------------------------------------------------------
// Kronecker substitution.  Each radix word goes into a bit slot of `s` bits,
// wide enough for any convolution sum: min(an,bn) products below RADIX^2.
// GMP multiplies the packed integers once; slot k of the product is then the
// k-th convolution coefficient, carried in radix RADIX.
// ---------------------------------------------------------------------------

static int ceil_log2(uint64_t x) { return x <= 1 ? 0 : 64 - __builtin_clzll(x - 1); }

#if defined(MPD_CONFIG_64)
constexpr int PRODUCT_BITS = 127; // (10^19 - 1)^2 < 2^127
#else
constexpr int PRODUCT_BITS = 60; // (10^9 - 1)^2 < 2^60
#endif

static mpd_ssize_t packed_limbs(mpd_ssize_t n, int s) {
    // the top word starts at (n-1)*s and needs at most 64 bits
    return (mpd_ssize_t)(((uint64_t)(n - 1) * (uint64_t)s + 64 + 63) / 64);
}

// a[first], a[first + step], ... into slots of s bits at their own index (the others stay 0)
static void pack(mp_limb_t *p, mpd_ssize_t plen, const mpd_uint_t *a, mpd_ssize_t n, int s,
                 mpd_ssize_t first = 0, mpd_ssize_t step = 1) {
    for (mpd_ssize_t i = 0; i < plen; i++)
        p[i] = 0;
    for (mpd_ssize_t k = first; k < n; k += step) {
        const uint64_t off = (uint64_t)k * (uint64_t)s;
        uint64_t li = off / 64;
        int sh = (int)(off % 64);
        uint64_t w = a[k];
        p[li] |= w << sh;
        if (sh)
            p[li + 1] |= w >> (64 - sh);
    }
}

// (x2,x1,x0) /= RADIX, returns the remainder; x2 < RADIX
static inline mpd_uint_t div3_radix(uint64_t &x2, uint64_t &x1, uint64_t &x0) {
#if defined(MPD_CONFIG_64)
    mpd_uint_t q2 = 0, q1, q0, r = x2;
    div_words_radix(q1, r, r, x1);
    div_words_radix(q0, r, r, x0);
    x2 = q2;
    x1 = q1;
    x0 = q0;
    return r;
#else
    // 32-bit halves, divisor 10^9 < 2^32
    uint64_t r = 0;
    uint64_t *xs[3] = {&x2, &x1, &x0};
    for (uint64_t *x : xs) {
        uint64_t hi = (r << 32) | (*x >> 32);
        uint64_t qh = hi / RADIX;
        r = hi % RADIX;
        uint64_t lo = (r << 32) | (*x & 0xffffffffu);
        uint64_t ql = lo / RADIX;
        r = lo % RADIX;
        *x = (qh << 32) | ql;
    }
    return (mpd_uint_t)r;
#endif
}

// Reads the convolution coefficients out of a packed product and carries them into radix words:
// coefficient k is the `s`-bit field at bit k * s of p[0], or with `pair` (the even and the odd
// coefficients in arrays of their own, as the two-point forms below leave them) the field at
// bit base[k % 2] + (k / 2) * s of p[k % 2].
struct Slots {
    const mp_limb_t *p[2];
    mpd_ssize_t plen; // limbs of each array
    int s;            // bits of a coefficient
    bool pair;
    uint64_t base[2];
    uint64_t offset(mpd_ssize_t k) const {
        return pair ? base[k & 1] + (uint64_t)(k >> 1) * (uint64_t)s : (uint64_t)k * (uint64_t)s;
    }
    const mp_limb_t *array(mpd_ssize_t k) const { return p[pair ? (k & 1) : 0]; }
};

static void unpack_carry(mpd_uint_t *r, mpd_ssize_t rn, const Slots &sl, mpd_ssize_t nslots) {
    // carry < 2^(s - log2 RADIX) + 1: two limbs; slot + carry: three limbs
    const int s = sl.s;
    const mpd_ssize_t plen = sl.plen;
    uint64_t c0 = 0, c1 = 0;
    const int s_top = s - 128; // bits of the slot in its third limb (s > 128 for 64-bit words)
    mpd_ssize_t k = 0;
#if defined(MPD_CONFIG_64) && defined(MPDI_HAVE_U128)
    // the slots whose four limbs all lie inside p, without bounds tests or cases: the slot is
    // 128 < s < 192 bits wide (two products and the bits of their count), its carry two limbs
    if (s > 128 && s < 192) {
        using u128 = unsigned __int128;
        const uint64_t top_mask = (1ULL << s_top) - 1;
        for (; k < nslots; k++) {
            const uint64_t off = sl.offset(k), li = off / 64;
            if ((mpd_ssize_t)li + 3 >= plen)
                break;
            const int sh = (int)(off % 64);
            const mp_limb_t *w = sl.array(k) + li;
            u128 t = ((((u128)w[1] << 64) | w[0]) >> sh) & ~(uint64_t)0;
            t |= (((((u128)w[2] << 64) | w[1]) >> sh) & ~(uint64_t)0) << 64;
            uint64_t x2 = (uint64_t)((((u128)w[3] << 64) | w[2]) >> sh) & top_mask;
            const u128 c = ((u128)c1 << 64) | c0;
            t += c;
            x2 += t < c;
            uint64_t x1 = (uint64_t)(t >> 64), x0 = (uint64_t)t;
            r[k] = div3_radix(x2, x1, x0);
            c0 = x0;
            c1 = x1;
        }
    }
#endif
    for (; k < nslots; k++) {
        const uint64_t off = sl.offset(k), li = off / 64;
        const mp_limb_t *p = sl.array(k);
        int sh = (int)(off % 64);
        uint64_t w[4];
        for (int j = 0; j < 4; j++)
            w[j] = (mpd_ssize_t)(li + j) < plen ? p[li + j] : 0;
        uint64_t x0, x1, x2;
        if (sh) {
            x0 = (w[0] >> sh) | (w[1] << (64 - sh));
            x1 = (w[1] >> sh) | (w[2] << (64 - sh));
            x2 = (w[2] >> sh) | (w[3] << (64 - sh));
        } else {
            x0 = w[0];
            x1 = w[1];
            x2 = w[2];
        }
        // keep the slot's s bits
        if (s < 64) {
            x0 &= (1ULL << s) - 1;
            x1 = 0;
            x2 = 0;
        } else if (s < 128) {
            if (s > 64)
                x1 &= (1ULL << (s - 64)) - 1;
            else
                x1 = 0;
            x2 = 0;
        } else if (s_top < 64)
            x2 &= (1ULL << s_top) - 1;
        // add the carry
        x0 += c0;
        uint64_t k0 = x0 < c0;
        x1 += k0;
        uint64_t k1 = x1 < k0;
        x1 += c1;
        k1 += x1 < c1;
        x2 += k1;
        r[k] = div3_radix(x2, x1, x0);
        c0 = x0;
        c1 = x1; // x2 is 0 now: the quotient fits two limbs
    }
    // the remaining carry fills the top words
    for (; k < rn; k++) {
        uint64_t x2 = 0, x1 = c1, x0 = c0;
        r[k] = div3_radix(x2, x1, x0);
        c0 = x0;
        c1 = x1;
    }
}

static void unpack_carry(mpd_uint_t *r, mpd_ssize_t rn, const mp_limb_t *p, mpd_ssize_t plen,
                         mpd_ssize_t nslots, int s) {
    unpack_carry(r, rn, Slots{{p, p}, plen, s, false, {0, 0}}, nslots);
}

// Kronecker substitution at the two points 2^h and -2^h with half slots, h = s/2.  Writing
// A(x) = Ae(x^2) + x Ao(x^2) for each factor, the two products C(2^h) = A(2^h) B(2^h) and
// C(-2^h) = A(-2^h) B(-2^h) give
//     C(2^h) + C(-2^h) = 2 Ce(2^s)   and   C(2^h) - C(-2^h) = 2^(h+1) Co(2^s),
// the even and the odd coefficients of the product, each in slots of s bits.  GMP multiplies
// two integers of half the length instead of one whole, which costs less in all its ranges.

// p = |e - o| on n limbs (p may be e); true when e < o
static bool sub_abs(mp_limb_t *p, const mp_limb_t *e, const mp_limb_t *o, mpd_ssize_t n) {
    if (mpn_cmp(e, o, n) >= 0) {
        mpn_sub_n(p, e, o, n);
        return false;
    }
    mpn_sub_n(p, o, e, n);
    return true;
}

// plus = A(2^h), minus = |A(-2^h)|; t is scratch of n limbs; true when A(-2^h) < 0
static bool pack_pair(mp_limb_t *plus, mp_limb_t *minus, mp_limb_t *t, mpd_ssize_t plen,
                      const mpd_uint_t *a, mpd_ssize_t n, int h) {
    pack(minus, plen, a, n, h, 0, 2);
    pack(t, plen, a, n, h, 1, 2);
    mpn_add_n(plus, minus, t, plen); // disjoint slots: no carry
    return sub_abs(minus, minus, t, plen);
}

static bool kronecker_pair_mul(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an,
                               const mpd_uint_t *b, mpd_ssize_t bn) {
    const bool square = (a == b && an == bn);
    if (an < bn) {
        std::swap(a, b);
        std::swap(an, bn);
    }
    int s = PRODUCT_BITS + ceil_log2((uint64_t)bn) + 1;
    s += s & 1;
    const int h = s / 2;
    const mpd_ssize_t ua = packed_limbs(an, h), ub = packed_limbs(bn, h); // ua >= ub
    const mpd_ssize_t pn = ua + ub;
    // A(2^h), |A(-2^h)|, the same of B, packing scratch; the two products with a carry limb
    const mpd_size_t total = 2 * (mpd_size_t)pn + (mpd_size_t)ua + 2 * ((mpd_size_t)pn + 1);
    mp_limb_t *buf = (mp_limb_t *)mpd_alloc(total, sizeof(mp_limb_t));
    if (buf == nullptr)
        return false;
    mp_limb_t *ap = buf, *am = ap + ua, *bp = am + ua, *bm = bp + ub, *t = bm + ub;
    mp_limb_t *pp = t + ua, *pm = pp + pn + 1;
    bool neg = pack_pair(ap, am, t, ua, a, an, h);
    if (!square)
        neg ^= pack_pair(bp, bm, t, ub, b, bn, h);
    if (pn >= MUL_RESERVE_LIMBS && !reserve(est_mpn_mul(ua, ub))) {
        mpd_free(buf);
        return false;
    }
    if (square) {
        mpn_sqr(pp, ap, ua);
        mpn_sqr(pm, am, ua);
        neg = false;
    } else {
        mpn_mul(pp, ap, ua, bp, ub);
        mpn_mul(pm, am, ua, bm, ub);
    }
    pp[pn] = pm[pn] = 0;
    // the sum into pp, the difference over the packed operands (2 pn >= pn + 1 limbs); neither
    // is negative nor leaves pn + 1 limbs
    mp_limb_t *pd = buf;
    if (neg) {
        mpn_add_n(pd, pp, pm, pn + 1);
        mpn_sub_n(pp, pp, pm, pn + 1);
    } else {
        mpn_sub_n(pd, pp, pm, pn + 1);
        mpn_add_n(pp, pp, pm, pn + 1);
    }
    unpack_carry(r, an + bn, Slots{{pp, pd}, pn + 1, s, true, {1, 1 + (uint64_t)h}}, an + bn - 1);
    mpd_free(buf);
    return true;
}

static bool kronecker_mul(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                          mpd_ssize_t bn) {
    const bool square = (a == b && an == bn);
    const mpd_ssize_t m = an < bn ? an : bn;
    const int s = PRODUCT_BITS + ceil_log2((uint64_t)m) + 1;
    const mpd_ssize_t ua = packed_limbs(an, s), ub = square ? 0 : packed_limbs(bn, s);
    const mpd_ssize_t pn = square ? 2 * ua : ua + ub;
    // packed operands and product through the engine's hooks
    mpd_size_t total = (mpd_size_t)ua + (mpd_size_t)ub + (mpd_size_t)pn;
    mp_limb_t *buf = (mp_limb_t *)mpd_alloc(total, sizeof(mp_limb_t));
    if (buf == nullptr)
        return false;
    mp_limb_t *pa = buf, *pb = buf + ua, *pp = buf + ua + ub;
    pack(pa, ua, a, an, s);
    if (!square)
        pack(pb, ub, b, bn, s);
    // GMP's own scratch (its FFT): reserve the estimate first
    if (ua + (square ? ua : ub) >= MUL_RESERVE_LIMBS &&
        !reserve(est_mpn_mul(ua, square ? ua : ub))) {
        mpd_free(buf);
        return false;
    }
    if (square)
        mpn_sqr(pp, pa, ua);
    else if (ua >= ub)
        mpn_mul(pp, pa, ua, pb, ub);
    else
        mpn_mul(pp, pb, ub, pa, ua);
    unpack_carry(r, an + bn, pp, pn, an + bn - 1, s);
    mpd_free(buf);
    return true;
}

// ---------------------------------------------------------------------------
// Products modulo RADIX^L - 1 (wrap-around products).  When the caller knows
// a product up to a multiple of RADIX^L - 1 (its high words, or a bound on a
// difference it feeds), the wrapped product is all it needs, at about half the
// cost of the whole one.  With L a multiple of 4 and slots of s = 16t bits,
// L slots fill exactly 64tL/4 limbs, and GMP's product modulo 2^(64 rn) - 1
// is then the cyclic convolution of the slots.
// ---------------------------------------------------------------------------

extern "C" {
// GMP's products modulo B^rn - 1 (exported by libgmp, declared in its internal header only)
void __gmpn_mulmod_bnm1(mp_ptr rp, mp_size_t rn, mp_srcptr ap, mp_size_t an, mp_srcptr bp,
                        mp_size_t bn, mp_ptr tp);
mp_size_t __gmpn_mulmod_bnm1_next_size(mp_size_t n);
void __gmpn_sqrmod_bnm1(mp_ptr rp, mp_size_t rn, mp_srcptr ap, mp_size_t an, mp_ptr tp);
}

// r[0..L) += x[0..xn) modulo RADIX^L - 1, xn <= L
static void fold_add(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *x, mpd_ssize_t xn) {
    mpd_uint_t c = add_words(r, r, L, x, xn);
    while (c) {
        mpd_uint_t one = c;
        c = add_words(r, r, L, &one, 1);
    }
}

// RADIX^L - 1 itself (every word RADIX - 1) is the residue 0
static void canonical_mod(mpd_uint_t *r, mpd_ssize_t L) {
    for (mpd_ssize_t i = 0; i < L; i++)
        if (r[i] != RADIX - 1)
            return;
    for (mpd_ssize_t i = 0; i < L; i++)
        r[i] = 0;
}

void fold_words(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *x, mpd_ssize_t xn) {
    for (mpd_ssize_t i = 0; i < L; i++)
        r[i] = 0;
    for (mpd_ssize_t off = 0; off < xn; off += L)
        fold_add(r, L, x + off, xn - off < L ? xn - off : L);
    canonical_mod(r, L);
}

// r[0..L) = the carried slots w[0..L+2) modulo RADIX^L - 1, canonical
[[maybe_unused]] static void fold_slots(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *w) {
    for (mpd_ssize_t i = 0; i < L; i++)
        r[i] = w[i];
    fold_add(r, L, w + L, 2);
    canonical_mod(r, L);
}

#if defined(MPD_CONFIG_64)
static int slot_bits(mpd_ssize_t m) { return PRODUCT_BITS + ceil_log2((uint64_t)m) + 1; }
#endif

#if defined(MPD_CONFIG_64)
// Arithmetic modulo 2^(64 n) - 1 on n limbs, operands and results in [0, 2^(64 n) - 1]
static void add_mod_ones(mp_limb_t *r, const mp_limb_t *x, const mp_limb_t *y, mpd_ssize_t n) {
    if (mpn_add_n(r, x, y, n))
        mpn_add_1(r, r, n, 1); // 2^(64 n) = 1: no further carry, the sum is at most 2 M
}
static void sub_mod_ones(mp_limb_t *r, const mp_limb_t *x, const mp_limb_t *y, mpd_ssize_t n) {
    if (mpn_sub_n(r, x, y, n))
        mpn_sub_1(r, r, n, 1); // x - y + 2^(64 n) >= 1
}
// all ones, the other representative of the residue 0, becomes 0
static void canonical_ones(mp_limb_t *x, mpd_ssize_t n) {
    for (mpd_ssize_t i = 0; i < n; i++)
        if (x[i] != ~(mp_limb_t)0)
            return;
    for (mpd_ssize_t i = 0; i < n; i++)
        x[i] = 0;
}
// r = x * 2^-k modulo 2^(64 n) - 1: x rotated right by k bits (0 <= k < 64 n, r apart from x)
static void rotr_ones(mp_limb_t *r, const mp_limb_t *x, mpd_ssize_t n, uint64_t k) {
    const mpd_ssize_t q = (mpd_ssize_t)(k / 64);
    const int b = (int)(k % 64);
    for (mpd_ssize_t i = 0; i < n; i++) {
        mpd_ssize_t j = i + q < n ? i + q : i + q - n;
        mpd_ssize_t j1 = j + 1 < n ? j + 1 : 0;
        r[i] = b ? (x[j] >> b) | (x[j1] << (64 - b)) : x[j];
    }
}

// The wrapped product by the two points 2^h and -2^h, as kronecker_pair_mul: with L even,
// (-2^h)^L = 2^(hL), so both evaluations live modulo M = 2^(hL) - 1, where halving and the
// factor 2^-h are rotations.  The even coefficients modulo x^L - 1 come out of
// (C(2^h) + C(-2^h)) / 2, the odd ones out of (C(2^h) - C(-2^h)) / 2^(h+1), each below
// 2^(s-1) in its s-bit slot, so each half is below M.  w gets L + 2 words; false when the
// form does not apply (then nothing is written) or on memory failure (*failed).
static bool mulmod_pair(mpd_uint_t *w, mpd_ssize_t L, const mpd_uint_t *a, mpd_ssize_t an,
                        const mpd_uint_t *b, mpd_ssize_t bn, int s, bool *failed) {
    const bool square = a == b && an == bn;
    const int h = s / 2;
    if (((uint64_t)L * (uint64_t)h) % 64 != 0)
        return false;
    const mpd_ssize_t rn = (mpd_ssize_t)((uint64_t)L * (uint64_t)h / 64);
    const mpd_ssize_t ua = packed_limbs(an, h), ub = packed_limbs(bn, h);
    if (ua > rn || (square ? ua <= rn / 2 : ua + ub <= rn / 2))
        return false;
    // A(2^h), |A(-2^h)|, the same of B, scratch, the two wrapped products, GMP's scratch
    const mpd_size_t total = 9 * (mpd_size_t)rn + 8;
    mp_limb_t *buf = (mp_limb_t *)mpd_alloc(total, sizeof(mp_limb_t));
    if (buf == nullptr) {
        *failed = true;
        return false;
    }
    mp_limb_t *ap = buf, *am = ap + rn, *bp = am + rn, *bm = bp + rn, *t = bm + rn;
    mp_limb_t *pp = t + rn, *pm = pp + rn, *tp = pm + rn;
    bool neg = pack_pair(ap, am, t, ua, a, an, h);
    if (!square)
        neg ^= pack_pair(bp, bm, t, ub, b, bn, h);
    if (ua + ub >= MUL_RESERVE_LIMBS && !reserve(est_mpn_mul(rn, rn))) {
        mpd_free(buf);
        *failed = true;
        return false;
    }
    if (square) {
        __gmpn_sqrmod_bnm1(pp, rn, ap, ua, tp);
        __gmpn_sqrmod_bnm1(pm, rn, am, ua, tp);
        neg = false;
    } else {
        __gmpn_mulmod_bnm1(pp, rn, ap, ua, bp, ub, tp);
        __gmpn_mulmod_bnm1(pm, rn, am, ua, bm, ub, tp);
    }
    // products that did not wrap leave their top limbs unwritten
    for (mpd_ssize_t i = ua + ub; i < rn; i++)
        pp[i] = pm[i] = 0;
    // the sum into ap, the difference into am, then each divided by its power of two
    if (neg) {
        sub_mod_ones(ap, pp, pm, rn);
        add_mod_ones(am, pp, pm, rn);
    } else {
        add_mod_ones(ap, pp, pm, rn);
        sub_mod_ones(am, pp, pm, rn);
    }
    rotr_ones(bp, ap, rn, 1);
    rotr_ones(bm, am, rn, (uint64_t)h + 1);
    canonical_ones(bp, rn);
    canonical_ones(bm, rn);
    unpack_carry(w, L + 2, Slots{{bp, bm}, rn, s, true, {0, 0}}, L);
    mpd_free(buf);
    return true;
}
#endif

mpd_ssize_t mulmod_length(mpd_ssize_t lmin) {
#if defined(MPD_CONFIG_64)
    if (lmin >= MULMOD_THRESHOLD)
        return 4 * (mpd_ssize_t)__gmpn_mulmod_bnm1_next_size((lmin + 3) / 4);
#endif
    return lmin;
}

bool mulmod_words(mpd_uint_t *r, mpd_ssize_t L, const mpd_uint_t *a, mpd_ssize_t an,
                  const mpd_uint_t *b, mpd_ssize_t bn, MulTier tier) {
    [[maybe_unused]] const bool square = a == b && an == bn;
    if (an < bn) {
        const mpd_uint_t *t = a;
        a = b;
        b = t;
        mpd_ssize_t tn = an;
        an = bn;
        bn = tn;
    }
#if defined(MPD_CONFIG_64)
    if (tier != MulTier::Schoolbook && L % 4 == 0 && L >= MULMOD_THRESHOLD && an <= L &&
        bn >= KRONECKER_THRESHOLD) {
        const int s = (slot_bits(bn) + 15) / 16 * 16;
        if (tier != MulTier::Kronecker && bn >= KRONECKER_PAIR_THRESHOLD) {
            mpd_uint_t *w = (mpd_uint_t *)mpd_alloc((mpd_size_t)L + 2, sizeof(mpd_uint_t));
            if (w == nullptr)
                return false;
            bool failed = false;
            if (mulmod_pair(w, L, a, an, b, bn, s, &failed)) {
                fold_slots(r, L, w);
                mpd_free(w);
                return true;
            }
            mpd_free(w);
            if (failed)
                return false;
        }
        const mpd_ssize_t rn = (mpd_ssize_t)((uint64_t)L * (uint64_t)s / 64);
        const mpd_ssize_t ua = packed_limbs(an, s), ub = packed_limbs(bn, s);
        if (square ? ua > rn / 2 : ua + ub > rn / 2) {
            // packed operands, the wrapped product, GMP's scratch, the unpacked slots
            const mpd_size_t total = (mpd_size_t)ua + (mpd_size_t)ub + 3 * (mpd_size_t)rn + 8;
            mp_limb_t *buf = (mp_limb_t *)mpd_alloc(total, sizeof(mp_limb_t));
            if (buf == nullptr)
                return false;
            mpd_uint_t *w = (mpd_uint_t *)mpd_alloc((mpd_size_t)L + 2, sizeof(mpd_uint_t));
            if (w == nullptr) {
                mpd_free(buf);
                return false;
            }
            mp_limb_t *pa = buf, *pb = buf + ua, *pp = pb + ub, *tp = pp + rn;
            pack(pa, ua, a, an, s);
            if (!square)
                pack(pb, ub, b, bn, s);
            if (ua + ub >= MUL_RESERVE_LIMBS && !reserve(est_mpn_mul(rn, rn))) {
                mpd_free(w);
                mpd_free(buf);
                return false;
            }
            if (square)
                __gmpn_sqrmod_bnm1(pp, rn, pa, ua, tp);
            else if (ua >= ub)
                __gmpn_mulmod_bnm1(pp, rn, pa, ua, pb, ub, tp);
            else
                __gmpn_mulmod_bnm1(pp, rn, pb, ub, pa, ua, tp);
            for (mpd_ssize_t i = ua + ub; i < rn; i++)
                pp[i] = 0; // a product that did not wrap
            canonical_ones(pp, rn);
            unpack_carry(w, L + 2, pp, rn, L, s);
            fold_slots(r, L, w);
            mpd_free(w);
            mpd_free(buf);
            return true;
        }
    }
#endif
    mpd_uint_t *t = (mpd_uint_t *)mpd_alloc((mpd_size_t)(an + bn), sizeof(mpd_uint_t));
    if (t == nullptr)
        return false;
    bool ok = mul_words_tiered(t, a, an, b, bn, tier);
    if (ok)
        fold_words(r, L, t, an + bn);
    mpd_free(t);
    return ok;
}

bool mul_words_tiered(mpd_uint_t *r, const mpd_uint_t *a, mpd_ssize_t an, const mpd_uint_t *b,
                      mpd_ssize_t bn, MulTier tier) {
    if (an < bn) {
        const mpd_uint_t *t = a;
        a = b;
        b = t;
        mpd_ssize_t tn = an;
        an = bn;
        bn = tn;
    }
    if (tier == MulTier::Auto) {
        tier = bn >= KRONECKER_PAIR_THRESHOLD ? MulTier::KroneckerPair
               : bn >= KRONECKER_THRESHOLD    ? MulTier::Kronecker
               : bn >= KARATSUBA_THRESHOLD    ? MulTier::Karatsuba
                                              : MulTier::Schoolbook;
    }
    if (tier == MulTier::KroneckerPair)
        return kronecker_pair_mul(r, a, an, b, bn);
    if (tier == MulTier::Kronecker)
        return kronecker_mul(r, a, an, b, bn);
    if (tier == MulTier::Karatsuba && bn >= KARATSUBA_THRESHOLD) {
        mpd_ssize_t ws = general_scratch(an, bn);
        mpd_uint_t *w = (mpd_uint_t *)mpd_alloc((mpd_size_t)(ws ? ws : 1), sizeof *w);
        if (w == nullptr)
            return false;
        karatsuba_mul(r, a, an, b, bn, w);
        mpd_free(w);
        return true;
    }
    mul_schoolbook(r, a, an, b, bn);
    return true;
}

} // namespace mpdi
