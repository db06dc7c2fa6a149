// Decimal engine: square root (integer root of the scaled coefficient).
//
// sqrt(c * 10^e): the exponent is made even (c * 10 when e is odd), the coefficient scaled by
// 10^(2k) so that its integer root has prec + 1 digits; the remainder decides exactness.
// Exact roots move toward the ideal exponent floor(e / 2).  The rounding is half-even
// whatever the context says.
#include "bigops.h"
#include "natural.h"

#include <cmath>

namespace mpdi {

bool nat_isqrt(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status) {
    if (mpd_iszerocoeff(a)) {
        *exact = true;
        return nat_set_word(r, 0, status);
    }
#if defined(MPDI_HAVE_U128)
    if (a->len <= 2) {
        using u128 = unsigned __int128;
        u128 x = a->len == 2 ? (u128)a->data[1] * RADIX + a->data[0] : (u128)a->data[0];
        uint64_t s = (uint64_t)sqrtl((long double)x);
        // correct the estimate: s*s <= x < (s+1)^2 (x < 10^38, so s < 10^19)
        while ((u128)s * s > x)
            s--;
        while ((u128)(s + 1) * (s + 1) <= x)
            s++;
        *exact = (u128)s * s == x;
        return set_small(r, MPD_POS, s % RADIX, s / RADIX, 0, status);
    }
#endif
    if (a->len >= NEWTON_SQRT_THRESHOLD)
        return isqrt_big(r, a, exact, status);
    // seed from the top digits (normally an estimate from above, about 18 correct digits), then
    // Newton's iteration, which decreases monotonically toward floor(sqrt(a)); once a step
    // moves by at most one, the square decides the last unit
    mpd_ssize_t shift = a->digits > 34 ? a->digits - 34 : 0;
    if (shift & 1)
        shift++;
    Tmp<4> top, x, y, qt;
    if (mpd_qshiftr(top.get(), a, shift, status) == MPD_UINT_MAX)
        return false;
    long double t = 0;
    for (mpd_ssize_t i = top.get()->len - 1; i >= 0; i--)
        t = t * (long double)RADIX + (long double)top.get()->data[i];
    uint64_t s = (uint64_t)sqrtl(t + 1.0L) + 2;
    if (!set_small(x.get(), MPD_POS, (mpd_uint_t)(s % RADIX), (mpd_uint_t)(s / RADIX), 0, status))
        return false;
    if (!nat_shiftl(x.get(), x.get(), shift / 2, status))
        return false;
    // The seed's accuracy depends on the floating-point unit (a long double may be a double,
    // under emulators as well): one step is always taken, after which x >= floor(sqrt(a))
    // holds whatever the seed was (the arithmetic-geometric mean inequality).
    {
        for (bool first = true;; first = false) {
            if (!nat_divmod(qt.get(), nullptr, a, x.get(), status))
                return false;
            if (!nat_add(y.get(), x.get(), qt.get(), status))
                return false;
            nat_divword_inplace(y.get(), 2);
            int c = nat_cmp(y.get(), x.get());
            if (c >= 0) {
                if (first && c > 0) { // the seed was low: continue from above
                    if (!move_into(x.get(), y.get(), status))
                        return false;
                    continue;
                }
                break;
            }
            // x - y <= 1: y is floor(sqrt(a)) or one above it
            Tmp<4> d;
            if (!nat_sub(d.get(), x.get(), y.get(), status))
                return false;
            // the next error is about d^2 / 2y: below one unit once 2 digits(d) < digits(y)
            bool small = (d.get()->len == 1 && d.get()->data[0] <= 1) ||
                         2 * d.get()->digits < y.get()->digits;
            if (!move_into(x.get(), y.get(), status))
                return false;
            if (small)
                break;
        }
    }
    // x >= floor(sqrt(a)) and within a few units: step down while x*x > a
    Tmp<8> sq;
    for (;;) {
        if (!nat_mul(sq.get(), x.get(), x.get(), status))
            return false;
        int c = nat_cmp(sq.get(), a);
        if (c <= 0) {
            *exact = c == 0;
            break;
        }
        // x - 1
        Tmp<4> one;
        nat_set_word(one.get(), 1, status);
        if (!nat_sub(x.get(), x.get(), one.get(), status))
            return false;
    }
    return move_into(r, x.get(), status);
}

} // namespace mpdi

using namespace mpdi;

namespace {

#if defined(MPDI_HAVE_U128)
using u128 = unsigned __int128;

inline double to_double(const uint64_t *n) {
    return (double)n[3] * 0x1p192 + (double)n[2] * 0x1p128 + (double)n[1] * 0x1p64 + (double)n[0];
}
inline double to_double(u128 x) {
    return (double)(uint64_t)(x >> 64) * 0x1p64 + (double)(uint64_t)x;
}
// floor(d) for 0 <= d < 2^128 (both parts convert exactly), without the library's conversion
inline u128 from_double(double d) {
    const uint64_t hi = (uint64_t)(d * 0x1p-64);
    return ((u128)hi << 64) + (uint64_t)(d - (double)hi * 0x1p64);
}

// floor(sqrt(n)) for n < 2^253: a double seed, Newton steps on the exact residual n - s^2
// (each gains about 50 bits), then the residual decides the last unit.  False if it does not
// settle (a broken floating-point unit), and the caller takes the general path.
inline bool isqrt_bin(u128 &root, bool &exact, const uint64_t *n) {
    u128 s = from_double(std::sqrt(to_double(n)));
    for (int it = 0; it < 8; it++) {
        if (s >> 127)
            return false; // keeps 2 s0 s1 and 2s + 1 within 128 bits
        const uint64_t s0 = (uint64_t)s, s1 = (uint64_t)(s >> 64);
        const u128 lo = (u128)s0 * s0, mid = ((u128)s0 * s1) << 1, hi = (u128)s1 * s1;
        // r = n - s^2 over 256 bits
        uint64_t sq[4], r[4];
        sq[0] = (uint64_t)lo;
        u128 t = (lo >> 64) + (uint64_t)mid;
        sq[1] = (uint64_t)t;
        t = (t >> 64) + (mid >> 64) + (uint64_t)hi;
        sq[2] = (uint64_t)t;
        sq[3] = (uint64_t)(t >> 64) + (uint64_t)(hi >> 64);
        uint64_t borrow = 0;
        for (int i = 0; i < 4; i++) {
            u128 d = (u128)n[i] - sq[i] - borrow;
            r[i] = (uint64_t)d;
            borrow = (uint64_t)(d >> 64) & 1;
        }
        if (!borrow && (r[2] | r[3]) == 0) {
            u128 rr = ((u128)r[1] << 64) | r[0];
            if (rr <= 2 * s) {
                root = s;
                exact = rr == 0;
                return true;
            }
        }
        if (borrow) { // |r| for the step size
            uint64_t c = 1;
            for (int i = 0; i < 4; i++) {
                u128 x = (u128)(uint64_t)~r[i] + c;
                r[i] = (uint64_t)x;
                c = (uint64_t)(x >> 64);
            }
        }
        double step = std::floor(to_double(r) / (2.0 * to_double(s)) + 0.5);
        u128 k = step < 1.0 ? 1 : from_double(step);
        s = borrow ? s - k : s + k;
    }
    return false;
}

// Positive coefficient of at most two words and prec <= 37, so that the scaled coefficient
// (2 prec + 2 digits at most) is below 2^253: the root in registers and the short finishing
// routine, half-even.  False, result untouched, when the general path must run.
inline bool sqrt_short(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    const int odd = (int)(a->exp & 1);
    const mpd_ssize_t e = a->exp - odd; // even
    mpd_ssize_t k2 = 2 * ctx->prec + 1 - (a->digits + odd);
    if (k2 < 0)
        k2 = 0;
    k2 += k2 & 1;
    const int k = (int)(k2 / 2);
    const u128 c = a->len == 2 ? (u128)a->data[1] * RADIX + a->data[0] : (u128)a->data[0];
    uint64_t n[4];
    scale_bin(n, c, 2 * k + odd);
    u128 s;
    bool exact;
    if (!isqrt_bin(s, exact, n))
        return false;
    mpd_uint_t w[4];
    div_words_radix(w[1], w[0], (mpd_uint_t)(s >> 64), (mpd_uint_t)s); // s < 10^38
    int len = w[1] ? 2 : 1;
    mpd_ssize_t exp = e / 2 - k;
    if (!exact) {
        mpd_uint_t d = w[0] % 10;
        if (d == 0 || d == 5)
            w[0] += 1;
    } else if (k > 0) {
        // s = sqrt(c') * 10^k: back to the ideal exponent e / 2
        shr_short(w, len, k);
        exp += k;
    }
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    return finish_short(result, MPD_POS, w, len, exp, &work, status);
}
#endif

} // namespace

extern "C" {

// A long root from an estimate with a guard word (see drop_guard_word): root =
// floor(sqrt(c * 10^(2k))), known to be inexact, without the remainder.  False when the
// radicand is below Newton's size or the guard does not decide, and the exact root runs; true
// also on memory failure (MPD_Malloc_error in st).
static bool isqrt_guarded(mpd_t *root, const mpd_t *c, mpd_ssize_t k, uint32_t *st) {
    if (words_for(sat_add(c->digits, 2 * k)) < NEWTON_SQRT_THRESHOLD)
        return false;
    Tmp<8> n;
    if (!nat_shiftl(n.get(), c, 2 * k + 2 * RDIGITS, st) || !isqrt_estimate_big(root, n.get(), st))
        return true;
    return drop_guard_word(root);
}

void mpd_qsqrt(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        if (mpd_isnegative(a))
            mpd_seterror(result, MPD_Invalid_operation, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    // floor(e / 2)
    const mpd_ssize_t ideal = (a->exp >= 0) ? a->exp / 2 : -((-a->exp + 1) / 2);
    if (mpd_iszerocoeff(a)) {
        if (!set_zero(result, mpd_sign(a), ideal, status))
            return;
        finalize(result, ctx, status);
        return;
    }
    if (mpd_isnegative(a)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
#if defined(MPDI_HAVE_U128)
    if (a->len <= 2 && ctx->prec <= 37 && sqrt_short(result, a, ctx, status))
        return;
#endif
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    uint32_t st = 0;
    Tmp<8> c, n, root;
    mpd_ssize_t e = a->exp;
    const mpd_t *cv = a;
    if (e & 1) {
        if (!nat_shiftl(c.get(), a, 1, &st))
            goto fail;
        cv = c.get();
        e -= 1;
    }
    {
        // 2 (prec + 1) - 1 digits give a root of prec + 1 digits
        mpd_ssize_t k2 = sat_sub(sat_add(sat_add(ctx->prec, 1), ctx->prec), cv->digits);
        if (k2 < 0)
            k2 = 0;
        if (k2 & 1)
            k2++;
        mpd_ssize_t k = k2 / 2;
        bool exact = false;
        if (k > cv->digits + 40) {
            // a perfect square needs no scaling: try the unscaled root first
            if (!nat_isqrt(root.get(), cv, &exact, &st))
                goto fail;
            if (exact)
                k = 0;
        }
        if (!exact && isqrt_guarded(root.get(), cv, k, &st)) {
            if (st & MPD_Malloc_error)
                goto fail;
        } else if (!exact) {
            const mpd_t *nv = cv;
            if (k > 0) {
                if (!nat_shiftl(n.get(), cv, 2 * k, &st))
                    goto fail;
                nv = n.get();
            }
            if (!nat_isqrt(root.get(), nv, &exact, &st))
                goto fail;
        }
        mpd_t *r = root.get();
        r->exp = e / 2 - k;
        if (exact)
            reduce_to_ideal(r, ideal);
        else
            set_sticky(r);
        finalize(r, &work, &st);
        if (st & MPD_Malloc_error)
            goto fail;
        if (!move_into(result, r, status))
            return;
        *status |= st;
        return;
    }
fail:
    mpd_seterror(result, MPD_Malloc_error, status);
}

// 1 / sqrt(x): with x = c * 10^e (e even), floor(10^K / sqrt(c)) = floor(sqrt(floor(10^2K / c)))
// for K large enough to give prec + 1 digits; exact when the division and the root are.
void mpd_qinvroot(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        if (mpd_isnegative(a))
            mpd_seterror(result, MPD_Invalid_operation, status);
        else
            set_zero(result, MPD_POS, mpd_etiny(ctx), status);
        return;
    }
    if (mpd_iszerocoeff(a)) {
        mpd_setspecial(result, mpd_sign(a), MPD_INF);
        *status |= MPD_Division_by_zero;
        return;
    }
    if (mpd_isnegative(a)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    uint32_t st = 0;
    Tmp<8> c, num, y, root;
    mpd_ssize_t e = a->exp;
    const mpd_t *cv = a;
    if (e & 1) {
        if (!nat_shiftl(c.get(), a, 1, &st))
            goto fail;
        cv = c.get();
        e -= 1;
    }
    {
        const mpd_ssize_t k = sat_add(sat_add(ctx->prec, 2), (cv->digits + 1) / 2);
        bool exact = false, rem_zero = false;
        if (!nat_set_word(num.get(), 1, &st) ||
            !nat_shiftl(num.get(), num.get(), sat_add(k, k), &st))
            goto fail;
        mpd_t cc = *cv;
        cc.flags = MPD_STATIC | MPD_CONST_DATA;
        cc.exp = 0;
        if (!nat_divmod(y.get(), nullptr, num.get(), &cc, &st, &rem_zero))
            goto fail;
        if (!nat_isqrt(root.get(), y.get(), &exact, &st))
            goto fail;
        mpd_t *r = root.get();
        r->exp = clamp_exp(sat_sub(-k, e / 2));
        if (!(exact && rem_zero))
            set_sticky(r);
        else
            reduce_to_ideal(r, clamp_exp(-(e / 2)));
        finalize(r, &work, &st);
        if (st & MPD_Malloc_error)
            goto fail;
        if (!move_into(result, r, status))
            return;
        *status |= st;
        return;
    }
fail:
    mpd_seterror(result, MPD_Malloc_error, status);
}

} // extern "C"
