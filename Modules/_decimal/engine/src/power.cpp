// Decimal engine: integral powers and modular exponentiation.
//
// x^n for integral n: the trailing zeros of x's coefficient go to the exponent; the power is
// computed exactly by repeated squaring when it is short (exact results and ties occur only
// there), and 1 / c^|n| by the division for n < 0.  Long results, and non-integral powers, go
// through the MPFR loop of transcendental.cpp; exact non-integral powers (x a perfect d-th
// power for y = n/d) are found with mpz_root first.
#include "bigops.h"
#include "natural.h"

#include <cmath>

namespace mpdi {

namespace {

inline mpd_ssize_t sat_mul(mpd_ssize_t a, mpd_ssize_t b) {
    mpd_ssize_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? MPD_SSIZE_MIN : MPD_SSIZE_MAX;
    return r;
}

// c = the coefficient of a without its trailing zeros (exponent 0, positive)
bool strip_zeros(mpd_t *c, const mpd_t *a, mpd_ssize_t *tz, uint32_t *st) {
    *tz = mpd_trail_zeros(a);
    if (mpd_qshiftr(c, a, *tz, st) == MPD_UINT_MAX)
        return false;
    c->exp = 0;
    mpd_set_flags(c, MPD_POS);
    return true;
}

bool is_one(const mpd_t *c) { return c->len == 1 && c->data[0] == 1; }

// log10 of a coefficient, to a few digits
double log10_coeff(const mpd_t *c) {
    double top = (double)c->data[c->len - 1];
    if (c->len > 1)
        top = top + (double)c->data[c->len - 2] / (double)RADIX;
    return std::log10(top) + (double)(c->len - 1) * RDIGITS;
}

// r = c^n exactly (n >= 1)
bool nat_pow(mpd_t *r, const mpd_t *c, uint64_t n, uint32_t *st) {
    Tmp<8> base, acc;
    if (!mpd_qcopy(base.get(), c, st) || !nat_set_word(acc.get(), 1, st))
        return false;
    while (n) {
        if (n & 1) {
            if (!nat_mul(acc.get(), acc.get(), base.get(), st))
                return false;
        }
        n >>= 1;
        if (n && !nat_mul(base.get(), base.get(), base.get(), st))
            return false;
    }
    return move_into(r, acc.get(), st);
}

void set_result(mpd_t *result, mpd_t *r, const mpd_context_t *ctx, uint32_t st, uint32_t *status) {
    if (!(st & MPD_Malloc_error))
        finalize(r, ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, r, status))
        return;
    *status |= st;
}

// x^y for finite nonzero x and integral finite nonzero y
void pow_int(mpd_t *result, const mpd_t *x, const mpd_t *y, const mpd_context_t *ctx,
             uint32_t *status) {
    const uint8_t sign = (mpd_isnegative(x) && mpd_isodd(y)) ? MPD_NEG : MPD_POS;
    uint32_t st = 0;
    Tmp<8> c, r;
    mpd_ssize_t tz;
    if (!strip_zeros(c.get(), x, &tz, &st)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    const mpd_ssize_t e1 = x->exp + tz; // x = +-c * 10^e1
    uint32_t gst = 0;
    mpd_ssize_t n = mpd_qget_ssize(y, &gst);
    const bool big = gst != 0;
    if (big)
        n = mpd_ispositive(y) ? MPD_SSIZE_MAX : MPD_SSIZE_MIN;
    if (is_one(c.get()) ||
        (!big && std::fabs((double)n) * log10_coeff(c.get()) <= 2.0 * (double)ctx->prec + 64)) {
        if (n > 0) {
            // c^n * 10^(e1*n), written with as many of its tz*n zeros as prec allows
            if (is_one(c.get()))
                nat_set_word(r.get(), 1, &st);
            else
                nat_pow(r.get(), c.get(), (uint64_t)n, &st);
            if (st & MPD_Malloc_error) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            mpd_ssize_t zeros = sat_mul(tz, n);
            mpd_ssize_t room = ctx->prec - r.get()->digits;
            mpd_ssize_t shift = room <= 0 ? 0 : (zeros < room ? zeros : room);
            if (shift > 0 && !nat_shiftl(r.get(), r.get(), shift, &st)) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            if (shift < zeros)
                st |= MPD_Rounded;
            r.get()->exp = clamp_exp(sat_sub(sat_mul(e1, n), shift));
            mpd_set_sign(r.get(), sign);
            set_result(result, r.get(), ctx, st, status);
            return;
        }
        // 1 / (c^|n| * 10^(e1*|n|))
        mpd_ssize_t an = n == MPD_SSIZE_MIN ? MPD_SSIZE_MAX : -n;
        if (is_one(c.get()))
            nat_set_word(r.get(), 1, &st);
        else
            nat_pow(r.get(), c.get(), (uint64_t)an, &st);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        r.get()->exp = clamp_exp(sat_mul(e1, an));
        MPD_NEW_CONST(one, 0, 0, 1, 1, 1, 1);
        one.flags = (uint8_t)(one.flags | sign);
        Tmp<8> q;
        mpd_qdiv(q.get(), &one, r.get(), ctx, &st);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        if (!move_into(result, q.get(), status))
            return;
        *status |= st;
        return;
    }
    Tmp<4> ax;
    if (!mpd_qcopy_abs(ax.get(), x, &st)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    pow_mpfr(result, ax.get(), y, sign, ctx, status);
}

// pad an exact result to prec digits (not below Etiny)
bool pad_to_prec(mpd_t *r, const mpd_context_t *ctx, uint32_t *st) {
    if (mpd_isspecial(r) || mpd_iszerocoeff(r) || r->digits >= ctx->prec)
        return true;
    mpd_ssize_t shift = ctx->prec - r->digits;
    mpd_ssize_t room = r->exp - mpd_etiny(ctx);
    if (room < shift)
        shift = room < 0 ? 0 : room;
    if (shift <= 0)
        return true;
    if (!nat_shiftl(r, r, shift, st))
        return false;
    r->exp -= shift;
    return true;
}

// x^y for positive finite x and non-integral finite y
void pow_frac(mpd_t *result, const mpd_t *x, const mpd_t *y, const mpd_context_t *ctx,
              uint32_t *status) {
    uint32_t st = 0;
    Tmp<8> c, cy;
    mpd_ssize_t tz, tzy;
    if (!strip_zeros(c.get(), x, &tz, &st) || !strip_zeros(cy.get(), y, &tzy, &st)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    const mpd_ssize_t e1 = x->exp + tz;
    const mpd_ssize_t k = -(y->exp + tzy); // y = cy / 10^k, k >= 1
    // y = num / d in lowest terms, d = 10^k / gcd(cy, 10^k); x^y is exact only when d | e1 and
    // c is a perfect d-th power (c has no factor 10, so no power of ten can help)
    bool exact = false;
    Tmp<8> base; // x^(1/d) when exact
    Tmp<8> num;
    if (is_one(c.get()) && e1 == 0) {
        exact = true; // x = 1
        nat_set_word(base.get(), 1, &st);
        if (!mpd_qcopy(num.get(), y, &st)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
    } else if (k <= 18) {
        uint64_t p10 = 1;
        for (mpd_ssize_t i = 0; i < k; i++)
            p10 *= 10;
        mpz_t zc, zy, zd, zg, zr;
        mpz_inits(zc, zy, zd, zg, zr, nullptr);
        if (!coeff_to_mpz(zy, cy.get())) {
            mpz_clears(zc, zy, zd, zg, zr, nullptr);
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        mpz_set_ui(zd, (unsigned long)p10);
        mpz_gcd(zg, zy, zd);
        mpz_divexact(zd, zd, zg);
        mpz_divexact(zy, zy, zg);
        uint64_t d = mpz_get_ui(zd);
        if (e1 % (mpd_ssize_t)d == 0 &&
            (is_one(c.get()) || (uint64_t)c.get()->digits * 3 + 3 >= d)) {
            // GMP works on the coefficient and its root
            if (!reserve(limbs_bytes(Est(8) * (Est::of(c.get()->len) + Est(16)))) ||
                !coeff_to_mpz(zc, c.get())) {
                mpz_clears(zc, zy, zd, zg, zr, nullptr);
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            if (mpz_root(zr, zc, (unsigned long)d) != 0) {
                exact = true;
                mpz_to_coeff(base.get(), zr, &st);
                base.get()->exp = e1 / (mpd_ssize_t)d;
                mpz_to_coeff(num.get(), zy, &st);
                mpd_set_sign(num.get(), mpd_sign(y));
            }
        }
        mpz_clears(zc, zy, zd, zg, zr, nullptr);
        if (st & MPD_Malloc_error) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
    }
    if (!exact) {
        pow_mpfr(result, x, y, MPD_POS, ctx, status);
        return;
    }
    // x^y = base^num, an integral power, rounded directly; always Inexact and Rounded
    Tmp<8> r;
    uint32_t st2 = 0;
    if (is_one(base.get()) && base.get()->exp == 0)
        nat_set_word(r.get(), 1, &st2);
    else
        pow_int(r.get(), base.get(), num.get(), ctx, &st2);
    if (st2 & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!pad_to_prec(r.get(), ctx, &st2)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    finalize(r.get(), ctx, &st2);
    if (st2 & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    st2 |= MPD_Inexact | MPD_Rounded;
    if (st2 & MPD_Subnormal)
        st2 |= MPD_Underflow;
    if (!move_into(result, r.get(), status))
        return;
    *status |= st2;
}

} // namespace

} // namespace mpdi

using namespace mpdi;

extern "C" {

void mpd_qpow(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx,
              uint32_t *status) {
    if (mpd_isspecial(base) || mpd_isspecial(exp)) {
        if (check_nans(result, base, exp, ctx, status))
            return;
    }
    if (!mpd_isspecial(exp) && mpd_iszerocoeff(exp)) {
        if (!mpd_isspecial(base) && mpd_iszerocoeff(base))
            mpd_seterror(result, MPD_Invalid_operation, status);
        else
            set_word(result, MPD_POS, 1, 0, status);
        return;
    }
    const bool yint = is_int(exp);
    const bool yodd = yint && mpd_isodd(exp);
    const uint8_t rsign = (mpd_isnegative(base) && yodd) ? MPD_NEG : MPD_POS;
    if (mpd_isnegative(base) && !yint && !(mpd_isfinite(base) && mpd_iszerocoeff(base))) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    if (mpd_isinfinite(base)) {
        if (mpd_isnegative(exp))
            set_zero(result, rsign, 0, status);
        else
            mpd_setspecial(result, rsign, MPD_INF);
        return;
    }
    if (mpd_iszerocoeff(base)) {
        if (mpd_isnegative(exp))
            mpd_setspecial(result, rsign, MPD_INF);
        else
            set_zero(result, rsign, 0, status);
        return;
    }
    if (mpd_isinfinite(exp)) {
        // |x| < 1, = 1, > 1
        MPD_NEW_CONST(one, 0, 0, 1, 1, 1, 1);
        int c = cmp_abs(base, &one);
        if (c == 0) {
            Tmp<4> r;
            uint32_t st = 0;
            set_word(r.get(), MPD_POS, 1, 0, &st);
            pad_to_prec(r.get(), ctx, &st);
            set_result(result, r.get(), ctx, st | MPD_Inexact | MPD_Rounded, status);
        } else if ((c < 0) == mpd_ispositive(exp))
            set_zero(result, MPD_POS, 0, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (yint)
        pow_int(result, base, exp, ctx, status);
    else
        pow_frac(result, base, exp, ctx, status);
}

void mpd_qpowmod(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_t *mod,
                 const mpd_context_t *ctx, uint32_t *status) {
    if ((base->flags | exp->flags | mod->flags) & (MPD_NAN | MPD_SNAN)) {
        const mpd_t *ops[3] = {base, exp, mod};
        const mpd_t *choice = nullptr;
        for (auto o : ops)
            if (!choice && mpd_issnan(o))
                choice = o;
        if (choice)
            *status |= MPD_Invalid_operation;
        for (auto o : ops)
            if (!choice && mpd_isqnan(o))
                choice = o;
        if (!mpd_qcopy(result, choice, status))
            return;
        mpd_set_qnan(result);
        fix_nan(result, ctx);
        return;
    }
    if (mpd_isinfinite(base) || mpd_isinfinite(exp) || mpd_isinfinite(mod) || !is_int(base) ||
        !is_int(exp) || !is_int(mod) || mpd_isnegative(exp) || mpd_iszerocoeff(mod) ||
        (mpd_iszerocoeff(base) && mpd_iszerocoeff(exp))) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    // the modulus as an integer: at most prec digits
    if (sat_add(mod->digits, mod->exp) > ctx->prec) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    const uint8_t sign = (mpd_isnegative(base) && mpd_isodd(exp)) ? MPD_NEG : MPD_POS;
    uint32_t st = 0;
    Tmp<4> r;
#if defined(MPDI_HAVE_U128)
    {
        uint32_t g = 0;
        mpd_t ab = *base, am = *mod;
        ab.flags = am.flags = MPD_STATIC | MPD_CONST_DATA;
        uint64_t b = mpd_qget_u64(&ab, &g), e = mpd_qget_u64(exp, &g), m = mpd_qget_u64(&am, &g);
        if (g == 0) {
            using u128 = unsigned __int128;
            uint64_t acc = 1 % m, x = b % m;
            while (e) {
                if (e & 1)
                    acc = (uint64_t)((u128)acc * x % m);
                e >>= 1;
                if (e)
                    x = (uint64_t)((u128)x * x % m);
            }
            set_small(r.get(), sign, acc % RADIX, acc / RADIX, 0, &st);
            set_result(result, r.get(), ctx, st, status);
            return;
        }
    }
#endif
    // general case in GMP: b = c_b * 10^e_b mod m, e = c_e * 10^e_e
    {
        Tmp<4> cb, ce, cm;
        mpd_ssize_t tzb, tze, tzm;
        if (!strip_zeros(cb.get(), base, &tzb, &st) || !strip_zeros(ce.get(), exp, &tze, &st) ||
            !strip_zeros(cm.get(), mod, &tzm, &st)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        mpd_ssize_t eb = base->exp + tzb, ee = exp->exp + tze, em = mod->exp + tzm; // all >= 0
        // GMP's working set, bounded before the first GMP call (limbs from digits: 19 digits
        // fill more than a limb).  The base is converted and reduced: 8 limbs of conversion
        // scratch per limb plus the division's 2.  The exponent c_e * 10^e_e is built in full:
        // the factors and the product's scratch, 14 per limb.  mpz_powm's window table holds
        // 2^(w-1) residues for a w-bit window, w growing with the exponent's bits b: on
        // GMP 6.2, 2^(w-1) <= 2 sqrt(b) + 1 up to 512 residues for b > 28161;
        // 4 sqrt(b) + 4, capped at 1024, bounds it.  Another 12 residues cover the operands,
        // the result and the reduction's scratch.
        const mpd_ssize_t edigits = sat_add(ce.get()->digits, ee),
                          mdigits = sat_add(cm.get()->digits, em);
        const Est bl = Est::of(cb.get()->digits / 19 + 2), el = Est::of(edigits / 19 + 2),
                  ml = Est::of(mdigits / 19 + 2);
        const double wb = 4 * std::sqrt((double)(el * Est(64)).v) + 4;
        const Est window = Est(wb < 1024 ? (size_t)wb : 1024);
        if (!reserve(
                limbs_bytes(Est(10) * bl + Est(14) * el + (window + Est(12)) * ml + Est(8192)))) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        mpz_t zb, ze, zm, t;
        mpz_inits(zb, ze, zm, t, nullptr);
        bool ok = coeff_to_mpz(zm, cm.get());
        if (ok) {
            mpz_ui_pow_ui(t, 10, (unsigned long)em);
            mpz_mul(zm, zm, t);
            ok = coeff_to_mpz(zb, cb.get());
        }
        if (ok) {
            mpz_mod(zb, zb, zm);
            mpz_set_ui(t, 10);
            mpz_set_ui(ze, (unsigned long)eb);
            mpz_powm(t, t, ze, zm);
            mpz_mul(zb, zb, t);
            mpz_mod(zb, zb, zm);
            ok = coeff_to_mpz(ze, ce.get());
        }
        if (!ok) {
            mpz_clears(zb, ze, zm, t, nullptr);
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        mpz_ui_pow_ui(t, 10, (unsigned long)ee);
        mpz_mul(ze, ze, t);
        mpz_powm(t, zb, ze, zm);
        mpz_to_coeff(r.get(), t, &st);
        mpz_clears(zb, ze, zm, t, nullptr);
        mpd_set_sign(r.get(), sign);
        set_result(result, r.get(), ctx, st, status);
    }
}

} // extern "C"
