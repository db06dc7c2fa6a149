// Decimal engine: division family (divide, divide-integer, remainder, remainder-near, divmod) on
// one integer-division core.
//
// The core divides coefficients: one word by a word, two words in 128-bit arithmetic, and
// normalised long division in radix MPD_RADIX above (Knuth's algorithm D, with the quotient
// digit estimated from the top two words and refined with the third).
#include "bigops.h"
#include "natural.h"

namespace mpdi {

namespace {

// (q, r) = (u1 * RADIX + u0) divmod v, with u1 < v (so q < RADIX)
inline void div_2by1(mpd_uint_t &q, mpd_uint_t &r, mpd_uint_t u1, mpd_uint_t u0, mpd_uint_t v) {
#if defined(MPD_CONFIG_64)
#if defined(MPDI_HAVE_U128) && defined(__x86_64__)
    // the quotient fits one word (u1 < v): a single hardware division
    unsigned __int128 n = (unsigned __int128)u1 * RADIX + u0;
    uint64_t hi = (uint64_t)(n >> 64), lo = (uint64_t)n;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(v) : "cc");
#elif defined(MPDI_HAVE_U128)
    unsigned __int128 n = (unsigned __int128)u1 * RADIX + u0;
    q = (mpd_uint_t)(n / v);
    r = (mpd_uint_t)(n - (unsigned __int128)q * v);
#else
    mpd_uint_t hi, lo;
    mul_words(hi, lo, u1, RADIX);
    lo += u0;
    hi += (lo < u0);
    // 128/64 division of (hi, lo) by v, hi < v (two 32-bit quotient halves)
    const uint64_t b = 1ULL << 32;
    int s = __builtin_clzll(v);
    uint64_t vs = v << s;
    uint64_t vn1 = vs >> 32, vn0 = vs & 0xffffffffu;
    uint64_t un32 = s ? (hi << s) | (lo >> (64 - s)) : hi;
    uint64_t un10 = lo << s;
    uint64_t un1 = un10 >> 32, un0 = un10 & 0xffffffffu;
    uint64_t q1 = un32 / vn1, rhat = un32 - q1 * vn1;
    while (q1 >= b || q1 * vn0 > b * rhat + un1) {
        q1--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    uint64_t un21 = un32 * b + un1 - q1 * vs;
    uint64_t q0 = un21 / vn1;
    rhat = un21 - q0 * vn1;
    while (q0 >= b || q0 * vn0 > b * rhat + un0) {
        q0--;
        rhat += vn1;
        if (rhat >= b)
            break;
    }
    r = (un21 * b + un0 - q0 * vs) >> s;
    q = q1 * b + q0;
#endif
#else
    uint64_t n = (uint64_t)u1 * RADIX + u0;
    q = (mpd_uint_t)(n / v);
    r = (mpd_uint_t)(n - (uint64_t)q * v);
#endif
}

// w[0..n) /= d in place, returns the remainder
inline mpd_uint_t divword(mpd_uint_t *q, const mpd_uint_t *w, mpd_ssize_t n, mpd_uint_t d) {
    mpd_uint_t rem = 0;
    for (mpd_ssize_t i = n - 1; i >= 0; i--)
        div_2by1(q[i], rem, rem, w[i], d);
    return rem;
}

// Long division: u has m + n + 1 words (the top one may be 0), v has n >= 2 words, both
// normalised (v[n-1] >= RADIX / 2).  q receives m + 1 words; u ends as the remainder.
void long_div(mpd_uint_t *q, mpd_uint_t *u, mpd_ssize_t m, const mpd_uint_t *v, mpd_ssize_t n) {
    const mpd_uint_t v1 = v[n - 1], v2 = v[n - 2];
    for (mpd_ssize_t j = m; j >= 0; j--) {
        mpd_uint_t u2 = u[j + n], u1w = u[j + n - 1], u0w = u[j + n - 2];
        mpd_uint_t qhat, rhat;
        bool rhat_big = false; // rhat >= RADIX: no further refinement needed
        if (u2 >= v1) {        // u2 == v1 (the window is below v * RADIX)
            qhat = RADIX - 1;
            // rhat = u2 * RADIX + u1 - qhat * v1 = u1 + v1
            mpd_uint_t k;
            rhat = add_mod_radix(u1w, v1, k);
            rhat_big = k != 0;
        } else {
            div_2by1(qhat, rhat, u2, u1w, v1);
        }
        while (!rhat_big) {
            // qhat * v2 > rhat * RADIX + u0 ?
            mpd_uint_t ph, pl;
            mul_split(ph, pl, qhat, v2);
            if (ph > rhat || (ph == rhat && pl > u0w)) {
                qhat--;
                mpd_uint_t k;
                rhat = add_mod_radix(rhat, v1, k);
                rhat_big = k != 0;
            } else
                break;
        }
        // u[j..j+n] -= qhat * v
        mpd_uint_t carry = 0, borrow = 0;
        for (mpd_ssize_t i = 0; i < n; i++) {
            mpd_uint_t hi, lo, k;
            mul_split(hi, lo, qhat, v[i]);
            lo = add_mod_radix(lo, carry, k);
            carry = hi + k;
            mpd_uint_t s = lo + borrow; // <= RADIX
            mpd_uint_t &w = u[j + i];
            if (w >= s) {
                w -= s;
                borrow = 0;
            } else {
                w = w + (RADIX - s);
                borrow = 1;
            }
        }
        mpd_uint_t need = carry + borrow;
        if (u[j + n] >= need) {
            u[j + n] -= need;
        } else {
            // qhat was one too large: add v back
            qhat--;
            mpd_uint_t c = 0;
            for (mpd_ssize_t i = 0; i < n; i++)
                u[j + i] = add_mod_radix(u[j + i], v[i] + c, c);
            u[j + n] = 0;
        }
        q[j] = qhat;
    }
}

void set_nat(mpd_t *r, mpd_ssize_t len) {
    mpd_set_flags(r, MPD_POS);
    r->exp = 0;
    r->len = real_size(r->data, len);
    setdigits(r);
}

} // namespace

bool nat_set_word(mpd_t *r, mpd_uint_t w, uint32_t *status) {
    return set_small(r, MPD_POS, w, 0, 0, status);
}

bool nat_divmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status,
                bool *rem_zero) {
    if (rem_zero && r == nullptr) {
        // the remainder is needed only as "zero or not": the long division leaves it in place
        const mpd_ssize_t an = real_size(a->data, a->len), bn = real_size(b->data, b->len);
        if (q && bn >= 2 && an <= 63 - bn && !use_newton_division(an, bn) &&
            cmp_words(a->data, an, b->data, bn) >= 0
#if defined(MPDI_HAVE_U128)
            && an > 2
#endif
        ) {
            const mpd_ssize_t m = an - bn;
            const mpd_uint_t f = RADIX / (b->data[bn - 1] + 1);
            mpd_uint_t buf[64];
            mpd_uint_t *u = buf, *v = buf + an + 1;
            if (f == 1) {
                memcpy(u, a->data, (size_t)an * sizeof *u);
                u[an] = 0;
                memcpy(v, b->data, (size_t)bn * sizeof *v);
            } else {
                u[an] = mul_word(u, a->data, an, f);
                mul_word(v, b->data, bn, f);
            }
            if (!resize(q, m + 1, status))
                return false;
            long_div(q->data, u, m, v, bn);
            set_nat(q, m + 1);
            *rem_zero = all_zero(u, bn);
            return true;
        }
        Tmp<8> t;
        if (!nat_divmod(q, t.get(), a, b, status))
            return false;
        *rem_zero = mpd_iszerocoeff(t.get());
        return true;
    }
    const mpd_ssize_t an = real_size(a->data, a->len), bn = real_size(b->data, b->len);
    if (cmp_words(a->data, an, b->data, bn) < 0) {
        if (q && !nat_set_word(q, 0, status))
            return false;
        if (r) {
            if (!resize(r, an, status))
                return false;
            memcpy(r->data, a->data, (size_t)an * sizeof *r->data);
            set_nat(r, an);
        }
        return true;
    }
    if (bn == 1) {
        mpd_uint_t d = b->data[0];
        mpd_uint_t rem;
        if (q) {
            if (!resize(q, an, status))
                return false;
            rem = divword(q->data, a->data, an, d);
            set_nat(q, an);
        } else {
            rem = 0;
            for (mpd_ssize_t i = an - 1; i >= 0; i--) {
                mpd_uint_t t;
                div_2by1(t, rem, rem, a->data[i], d);
            }
        }
        if (r && !nat_set_word(r, rem, status))
            return false;
        return true;
    }
#if defined(MPDI_HAVE_U128)
    if (an == 2) {
        using u128 = unsigned __int128;
        u128 x = (u128)a->data[1] * RADIX + a->data[0];
        u128 y = (u128)b->data[1] * RADIX + b->data[0];
        u128 qq = x / y, rr = x - qq * y; // qq < RADIX: one word
        if (q && !nat_set_word(q, (mpd_uint_t)qq, status))
            return false;
        if (r) {
            mpd_uint_t hi = (mpd_uint_t)(rr / RADIX), lo = (mpd_uint_t)(rr - (u128)hi * RADIX);
            if (!set_small(r, MPD_POS, lo, hi, 0, status))
                return false;
        }
        return true;
    }
#endif
    if (use_newton_division(an, bn))
        return newton_divmod(q, r, a, b, status);
    // normalise: f * b has its top word >= RADIX / 2
    const mpd_ssize_t m = an - bn;
    const mpd_uint_t f = RADIX / (b->data[bn - 1] + 1);
    const mpd_ssize_t need = (an + 1) + bn;
    mpd_uint_t stackbuf[64];
    mpd_uint_t *buf = stackbuf;
    if (need > 64) {
        buf = (mpd_uint_t *)mpd_alloc((mpd_size_t)need, sizeof *buf);
        if (buf == nullptr) {
            if (q)
                mpd_seterror(q, MPD_Malloc_error, status);
            if (r)
                mpd_seterror(r, MPD_Malloc_error, status);
            if (!q && !r)
                *status |= MPD_Malloc_error;
            return false;
        }
    }
    mpd_uint_t *u = buf, *v = buf + an + 1;
    if (f == 1) {
        memcpy(u, a->data, (size_t)an * sizeof *u);
        u[an] = 0;
        memcpy(v, b->data, (size_t)bn * sizeof *v);
    } else {
        u[an] = mul_word(u, a->data, an, f);
        mul_word(v, b->data, bn, f); // no carry: f * b < RADIX^bn
    }
    bool ok = true;
    if (q) {
        ok = resize(q, m + 1, status);
        if (ok) {
            long_div(q->data, u, m, v, bn);
            set_nat(q, m + 1);
        }
    } else {
        mpd_uint_t qs[64];
        mpd_uint_t *qb = qs;
        if (m + 1 > 64) {
            qb = (mpd_uint_t *)mpd_alloc((mpd_size_t)(m + 1), sizeof *qb);
            if (qb == nullptr) {
                ok = false;
                *status |= MPD_Malloc_error;
            }
        }
        if (ok)
            long_div(qb, u, m, v, bn);
        if (qb != qs && qb != nullptr)
            mpd_free(qb);
    }
    if (ok && r) {
        ok = resize(r, bn, status);
        if (ok) {
            if (f == 1)
                memcpy(r->data, u, (size_t)bn * sizeof *u);
            else
                divword(r->data, u, bn, f);
            set_nat(r, bn);
        }
    }
    if (buf != stackbuf)
        mpd_free(buf);
    if (!ok) {
        if (q)
            mpd_seterror(q, MPD_Malloc_error, status);
        if (r)
            mpd_seterror(r, MPD_Malloc_error, status);
    }
    return ok;
}

mpd_uint_t nat_divword_inplace(mpd_t *a, mpd_uint_t d) {
    mpd_uint_t rem = divword(a->data, a->data, a->len, d);
    a->len = real_size(a->data, a->len);
    setdigits(a);
    return rem;
}

bool nat_addword_inplace(mpd_t *a, mpd_uint_t w, uint32_t *status) {
    mpd_uint_t c;
    a->data[0] = add_mod_radix(a->data[0], w, c);
    if (c && incr_words(a->data + 1, a->len - 1)) {
        if (!resize(a, a->len + 1, status))
            return false;
        a->data[a->len++] = 1;
    } else if (c && a->len == 1) {
        if (!resize(a, 2, status))
            return false;
        a->data[1] = 1;
        a->len = 2;
    }
    setdigits(a);
    return true;
}

bool nat_shiftl(mpd_t *r, const mpd_t *a, mpd_ssize_t n, uint32_t *status) {
    if (!mpd_qshiftl(r, a, n, status))
        return false;
    return true;
}

bool nat_mul(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    mpd_t aa = *a, bb = *b;
    aa.flags = MPD_STATIC | MPD_CONST_DATA;
    bb.flags = MPD_STATIC | MPD_CONST_DATA;
    aa.exp = bb.exp = 0;
    if (r == a || r == b) {
        Tmp<8> t;
        mul_exact(t.get(), &aa, &bb, status);
        if (mpd_isnan(t.get())) {
            mpd_seterror(r, 0, status);
            return false;
        }
        return move_into(r, t.get(), status);
    }
    mul_exact(r, &aa, &bb, status);
    return !mpd_isnan(r);
}

bool nat_add(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    const mpd_t *x = a, *y = b;
    if (x->len < y->len) {
        const mpd_t *t = x;
        x = y;
        y = t;
    }
    mpd_ssize_t xl = x->len, yl = y->len;
    if (r == y && r != x) {
        // r = x + r: copy r first
        Tmp<8> t;
        if (!mpd_qcopy(t.get(), y, status))
            return false;
        return nat_add(r, x, t.get(), status);
    }
    if (!resize(r, xl + 1, status))
        return false;
    mpd_uint_t carry = add_words(r->data, x->data, xl, y->data, yl);
    r->data[xl] = carry;
    set_nat(r, xl + 1);
    return true;
}

bool nat_sub(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    mpd_ssize_t al = a->len, bl = b->len;
    if (r == b && r != a) {
        Tmp<8> t;
        if (!mpd_qcopy(t.get(), b, status))
            return false;
        return nat_sub(r, a, t.get(), status);
    }
    if (!resize(r, al, status))
        return false;
    sub_words(r->data, a->data, al, b->data, bl);
    set_nat(r, al);
    return true;
}

void reduce_to_ideal(mpd_t *r, mpd_ssize_t ideal) {
    if (mpd_isspecial(r))
        return;
    if (mpd_iszerocoeff(r)) {
        if (r->exp < ideal)
            r->exp = ideal;
        return;
    }
    if (r->exp >= ideal)
        return;
    mpd_ssize_t tz = mpd_trail_zeros(r);
    mpd_ssize_t room = ideal - r->exp; // exponents lie within the saturation range
    mpd_ssize_t n = tz < room ? tz : room;
    if (n > 0) {
        mpd_qshiftr_inplace(r, n);
        r->exp += n;
    }
}

} // namespace mpdi

using namespace mpdi;

namespace {

// shift amount at which an exact quotient is surely found: a terminating a/b needs at most
// max(v2(b), v5(b)) < 3.33 * digits(b) fraction digits
inline mpd_ssize_t exact_shift_cap(const mpd_t *b) { return sat_add(4 * b->digits, 2); }

#if defined(MPDI_HAVE_U128)
using u128 = unsigned __int128;

// (q, r) = (hi * 2^64 + lo) divmod d, hi < d
inline void div_bin_2by1(uint64_t &q, uint64_t &r, uint64_t hi, uint64_t lo, uint64_t d) {
#if defined(__x86_64__)
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
#else
    u128 n = ((u128)hi << 64) | lo;
    q = (uint64_t)(n / d);
    r = (uint64_t)(n - (u128)q * d);
#endif
}

// c * 10^shift (below 10^76) divided by v (10^19 <= v < 10^38) in binary: Knuth's division
// with the 64-bit words of the normalised divisor, where each quotient word comes out exact.
// The quotient (below 10^57) goes to w in radix words, exact tells whether the remainder is 0;
// returns the length.
inline int div_bin(mpd_uint_t *w, bool &exact, u128 c, mpd_ssize_t shift, u128 v) {
    uint64_t u[5], q[3];
    scale_bin(u, c, (int)shift); // u[3] < 2^61 < v
    const uint64_t vh = (uint64_t)(v >> 64);
    if (vh == 0) {
        const uint64_t d = (uint64_t)v;
        uint64_t r = u[3];
        for (int i = 2; i >= 0; i--)
            div_bin_2by1(q[i], r, r, u[i], d);
        exact = r == 0;
    } else {
        const int sh = __builtin_clzll(vh); // >= 1: v < 2^127
        const u128 vn = v << sh;
        const uint64_t v1 = (uint64_t)(vn >> 64), v0 = (uint64_t)vn;
        u[4] = u[3] >> (64 - sh);
        for (int i = 3; i > 0; i--)
            u[i] = (u[i] << sh) | (u[i - 1] >> (64 - sh));
        u[0] <<= sh;
        // the remainder so far is (u[j+2], u[j+1]) < vn
        u128 rem = ((u128)u[4] << 64) | u[3];
        for (int j = 2; j >= 0; j--) {
            const uint64_t n2 = (uint64_t)(rem >> 64), n1 = (uint64_t)rem, n0 = u[j];
            uint64_t qh, rh;
            bool big = false; // rhat >= 2^64: qh * v0 < rhat * 2^64 surely
            if (n2 >= v1) {   // n2 == v1
                qh = ~(uint64_t)0;
                rh = n1 + v1;
                big = rh < n1;
            } else {
                div_bin_2by1(qh, rh, n2, n1, v1);
            }
            // qh * vn > (n2, n1, n0)?  Decrements at most twice; then qh is the quotient word
            while (!big && (u128)qh * v0 > (((u128)rh << 64) | n0)) {
                qh--;
                rh += v1;
                big = rh < v1;
            }
            // the new remainder is below vn, so 128 bits hold it
            rem = ((((u128)n1 << 64) | n0)) - ((u128)qh * v0 + ((u128)(qh * v1) << 64));
            q[j] = qh;
        }
        exact = rem == 0;
    }
    // to radix words: q < 10^57, so q[2] < 2^62 and (q / RADIX) >> 64 < RADIX
    if (q[2] == 0 && (((u128)q[1] << 64) | q[0]) < pow10_u128(38)) {
        div_words_radix(w[1], w[0], q[1], q[0]);
        return w[1] ? 2 : 1;
    }
    mpd_uint_t t1, t0, r;
    div_words_radix(t1, r, q[2], q[1]);
    div_words_radix(t0, w[0], r, q[0]);
    div_words_radix(w[2], w[1], t1, t0);
    return w[2] ? 3 : (w[1] ? 2 : 1);
}

// Nonzero finite coefficients of at most two words each, when the dividend scaled to prec + 1
// quotient digits fits four words: the quotient in registers (the remainder only decides the
// sticky digit) and the short finishing routine.  False, result untouched, when the general
// path must run.
inline bool div_short(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                      uint32_t *status) {
    mpd_ssize_t shift = b->digits - a->digits + ctx->prec + 1; // no overflow: prec <= MPD_MAX_PREC
    const u128 x = a->len == 2 ? (u128)a->data[1] * RADIX + a->data[0] : (u128)a->data[0];
    const u128 y = b->len == 2 ? (u128)b->data[1] * RADIX + b->data[0] : (u128)b->data[0];
    if (shift > 0) {
        // the quotient would have prec + 2 digits when a's leading digits are at least b's:
        // one digit less makes it prec + 1 (the remainder still decides the sticky digit)
        const int d = (int)(b->digits - a->digits);
        if (d >= 0 ? x * pow10_u128(d) >= y : x >= y * pow10_u128(-d))
            shift--;
    } else {
        shift = 0;
    }
    if (a->digits + shift > 4 * RDIGITS)
        return false;
    mpd_uint_t w[4];
    int len;
    bool exact;
    if (b->len == 1) {
        // u = a * 10^shift in radix words, then one hardware division per word
        mpd_uint_t u[6] = {0, 0, 0, 0, 0, 0};
        const int q = (int)(shift / RDIGITS);
        const mpd_uint_t p = pow10[shift % RDIGITS];
        const mpd_uint_t a0 = a->data[0], a1 = a->len == 2 ? a->data[1] : 0;
        mpd_uint_t h0, l0, h1, l1, k;
        mul_split(h0, l0, a0, p);
        mul_split(h1, l1, a1, p);
        u[q] = l0;
        u[q + 1] = add_mod_radix(l1, h0, k);
        u[q + 2] = h1 + k; // below RADIX: a * p < RADIX^3
        len = (int)words_for(a->digits + shift);
        const mpd_uint_t d = b->data[0];
        mpd_uint_t rem = 0;
        for (int i = len - 1; i >= 0; i--)
            div_2by1(w[i], rem, rem, u[i], d);
        exact = rem == 0;
    } else {
        len = div_bin(w, exact, x, shift, y);
    }
    while (len > 1 && w[len - 1] == 0)
        len--;
    const mpd_ssize_t ideal = clamp_exp(sat_sub(a->exp, b->exp));
    mpd_ssize_t exp = clamp_exp(sat_sub(ideal, shift));
    if (!exact) {
        mpd_uint_t d = w[0] % 10;
        if (d == 0 || d == 5)
            w[0] += 1;
    } else if (exp < ideal) {
        // reduce toward the ideal exponent: strip trailing zeros (w is nonzero)
        mpd_ssize_t tz = 0;
        int i = 0;
        while (w[i] == 0) {
            tz += RDIGITS;
            i++;
        }
        for (mpd_uint_t t = w[i]; t % 10 == 0; t /= 10)
            tz++;
        mpd_ssize_t n = tz < ideal - exp ? tz : ideal - exp;
        if (n > 0) {
            shr_short(w, len, n);
            exp += n;
        }
    }
    return finish_short(result, mpd_sign(a) ^ mpd_sign(b), w, len, exp, ctx, status);
}
#endif

// A long quotient from an estimate with a guard word (see drop_guard_word): q = floor(a *
// 10^shift / b), the remainder known to be nonzero, without computing it.  False when the
// operands are below Newton's sizes or the guard does not decide, and the exact division
// runs; true also on memory failure (MPD_Malloc_error in st).
static bool quotient_guarded(mpd_t *q, const mpd_t *a, mpd_ssize_t shift, const mpd_t *b,
                             uint32_t *st) {
    if (!use_newton_division(words_for(sat_add(a->digits, shift)) + 1, b->len))
        return false;
    Tmp<8> num;
    if (!nat_shiftl(num.get(), a, shift + RDIGITS, st) ||
        !quotient_estimate_big(q, num.get(), b, st))
        return true;
    return drop_guard_word(q);
}

// division of finite numbers (b nonzero), quotient rounded under ctx
void div_finite(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                uint32_t *status) {
    const uint8_t sign = mpd_sign(a) ^ mpd_sign(b);
    const mpd_ssize_t ideal = clamp_exp(sat_sub(a->exp, b->exp));
    if (mpd_iszerocoeff(a)) {
        if (!set_zero(result, sign, ideal, status))
            return;
        finalize(result, ctx, status);
        return;
    }
    // quotient with at least prec + 1 digits
    mpd_ssize_t full = sat_add(sat_sub(b->digits, a->digits), sat_add(ctx->prec, 1));
    if (full < 0)
        full = 0;
    mpd_ssize_t shift = full;
    mpd_ssize_t cap = exact_shift_cap(b);
    bool trial = full > cap; // try for an exact quotient with a short shift first
    if (trial)
        shift = cap;
    Tmp<8> q, sa;
    uint32_t st = 0;
    bool exact = false;
    for (;;) {
        if (!trial && quotient_guarded(q.get(), a, shift, b, &st)) {
            if (!(st & MPD_Malloc_error))
                set_sticky(q.get());
            break;
        }
        const mpd_t *num = a;
        if (shift > 0) {
            if (!nat_shiftl(sa.get(), a, shift, &st))
                break;
            num = sa.get();
        }
        if (!nat_divmod(q.get(), nullptr, num, b, &st, &exact))
            break;
        if (!exact) {
            if (trial) {
                trial = false;
                shift = full;
                continue;
            }
            set_sticky(q.get());
        }
        break;
    }
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    mpd_t *qq = q.get();
    mpd_set_sign(qq, sign);
    qq->exp = clamp_exp(sat_sub(ideal, shift));
    if (exact)
        reduce_to_ideal(qq, ideal);
    finalize(qq, ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, qq, status))
        return;
    *status |= st;
}

// Truncated integer division of finite numbers, b nonzero: q = trunc(a/b) (exponent 0,
// sign a^b), r = a - q*b (exponent min(ea, eb), sign of a).  Returns false with
// Division_impossible when q needs more than prec digits (q and r untouched), or on a
// memory failure (MPD_Malloc_error in st).
bool divint_finite(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                   uint32_t *st) {
    const uint8_t qsign = mpd_sign(a) ^ mpd_sign(b);
    const mpd_ssize_t emin = a->exp < b->exp ? a->exp : b->exp;
    if (mpd_iszerocoeff(a) || mpd_adjexp(a) < mpd_adjexp(b)) {
        // |a| < |b| (or a zero): q = 0, r = a at the smaller exponent
        if (q && !set_zero(q, qsign, 0, st))
            return false;
        if (r) {
            if (mpd_iszerocoeff(a)) {
                if (!set_zero(r, mpd_sign(a), emin, st))
                    return false;
            } else {
                if (!nat_shiftl(r, a, a->exp - emin, st))
                    return false;
                mpd_set_flags(r, mpd_sign(a));
                r->exp = emin;
            }
        }
        return true;
    }
    // |a/b| < 10^(diff+1); it needs more than prec digits when diff - 1 >= prec
    mpd_ssize_t diff = mpd_adjexp(a) - mpd_adjexp(b);
    if (diff > ctx->prec) {
        *st |= MPD_Division_impossible;
        return false;
    }
    Tmp<8> sa, sb, qq, rr;
    const mpd_t *x = a, *y = b;
    if (a->exp > emin) {
        if (!nat_shiftl(sa.get(), a, a->exp - emin, st))
            return false;
        x = sa.get();
    }
    if (b->exp > emin) {
        if (!nat_shiftl(sb.get(), b, b->exp - emin, st))
            return false;
        y = sb.get();
    }
    if (!nat_divmod(qq.get(), rr.get(), x, y, st))
        return false;
    if (qq.get()->digits > ctx->prec) {
        *st |= MPD_Division_impossible;
        return false;
    }
    if (q) {
        mpd_set_sign(qq.get(), qsign);
        if (!move_into(q, qq.get(), st))
            return false;
    }
    if (r) {
        rr.get()->exp = emin;
        mpd_set_sign(rr.get(), mpd_sign(a));
        if (!move_into(r, rr.get(), st))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

void mpd_qdiv(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(q, a, b, ctx, status))
            return;
        if (mpd_isinfinite(a)) {
            if (mpd_isinfinite(b))
                mpd_seterror(q, MPD_Invalid_operation, status);
            else
                mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            return;
        }
        // b infinite: a zero at Etiny
        if (!set_zero(q, mpd_sign(a) ^ mpd_sign(b), mpd_etiny(ctx), status))
            return;
        *status |= MPD_Clamped;
        return;
    }
    if (mpd_iszerocoeff(b)) {
        if (mpd_iszerocoeff(a))
            mpd_seterror(q, MPD_Division_undefined, status);
        else {
            mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            *status |= MPD_Division_by_zero;
        }
        return;
    }
#if defined(MPDI_HAVE_U128)
    if (a->len <= 2 && b->len <= 2 && !mpd_iszerocoeff(a) && div_short(q, a, b, ctx, status))
        return;
#endif
    div_finite(q, a, b, ctx, status);
}

void mpd_qdivmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(q, a, b, ctx, status)) {
            mpd_qcopy(r, q, status);
            return;
        }
        if (mpd_isinfinite(a)) {
            if (mpd_isinfinite(b))
                mpd_seterror(q, MPD_Invalid_operation, status);
            else
                mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            mpd_seterror(r, MPD_Invalid_operation, status);
            return;
        }
        // b infinite: q = 0, r = a
        if (!set_zero(q, mpd_sign(a) ^ mpd_sign(b), 0, status))
            return;
        if (!mpd_qcopy(r, a, status))
            return;
        finalize(r, ctx, status);
        return;
    }
    if (mpd_iszerocoeff(b)) {
        if (mpd_iszerocoeff(a)) {
            mpd_seterror(q, MPD_Division_undefined, status);
            mpd_seterror(r, MPD_Division_undefined, status);
        } else {
            mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            mpd_seterror(r, MPD_Invalid_operation, status);
            *status |= MPD_Division_by_zero;
        }
        return;
    }
    Tmp<4> tq, tr;
    uint32_t st = 0;
    if (!divint_finite(tq.get(), tr.get(), a, b, ctx, &st)) {
        if (st & MPD_Malloc_error) {
            mpd_seterror(q, MPD_Malloc_error, status);
            mpd_seterror(r, MPD_Malloc_error, status);
        } else {
            mpd_seterror(q, st, status);
            mpd_seterror(r, st, status);
        }
        return;
    }
    finalize(tr.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(q, MPD_Malloc_error, status);
        mpd_seterror(r, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(q, tq.get(), status)) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(r, tr.get(), status)) {
        mpd_seterror(q, MPD_Malloc_error, status);
        return;
    }
    *status |= st;
}

void mpd_qdivint(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(q, a, b, ctx, status))
            return;
        if (mpd_isinfinite(a)) {
            if (mpd_isinfinite(b))
                mpd_seterror(q, MPD_Invalid_operation, status);
            else
                mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            return;
        }
        set_zero(q, mpd_sign(a) ^ mpd_sign(b), 0, status);
        return;
    }
    if (mpd_iszerocoeff(b)) {
        if (mpd_iszerocoeff(a))
            mpd_seterror(q, MPD_Division_undefined, status);
        else {
            mpd_setspecial(q, mpd_sign(a) ^ mpd_sign(b), MPD_INF);
            *status |= MPD_Division_by_zero;
        }
        return;
    }
    Tmp<4> tq;
    uint32_t st = 0;
    if (!divint_finite(tq.get(), nullptr, a, b, ctx, &st)) {
        mpd_seterror(q, (st & MPD_Malloc_error) ? MPD_Malloc_error : st, status);
        return;
    }
    if (!move_into(q, tq.get(), status))
        return;
    *status |= st;
}

// The cases remainder and remainder-near share: NaNs, infinities and a zero divisor.
// Returns true when r holds the result.
static bool remainder_special(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                              uint32_t *status) {
    if (mpd_isspecial(a) || mpd_isspecial(b)) {
        if (check_nans(r, a, b, ctx, status))
            return true;
        if (mpd_isinfinite(a)) {
            mpd_seterror(r, MPD_Invalid_operation, status);
            return true;
        }
        if (mpd_qcopy(r, a, status))
            finalize(r, ctx, status);
        return true;
    }
    if (mpd_iszerocoeff(b)) {
        mpd_seterror(r, mpd_iszerocoeff(a) ? MPD_Division_undefined : MPD_Invalid_operation,
                     status);
        return true;
    }
    return false;
}

void mpd_qrem(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status) {
    if (remainder_special(r, a, b, ctx, status))
        return;
    Tmp<4> tr;
    uint32_t st = 0;
    if (!divint_finite(nullptr, tr.get(), a, b, ctx, &st)) {
        mpd_seterror(r, (st & MPD_Malloc_error) ? MPD_Malloc_error : st, status);
        return;
    }
    finalize(tr.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(r, tr.get(), status))
        return;
    *status |= st;
}

void mpd_qrem_near(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                   uint32_t *status) {
    if (remainder_special(r, a, b, ctx, status))
        return;
    Tmp<4> tq, tr;
    uint32_t st = 0;
    if (!divint_finite(tq.get(), tr.get(), a, b, ctx, &st)) {
        mpd_seterror(r, (st & MPD_Malloc_error) ? MPD_Malloc_error : st, status);
        return;
    }
    mpd_t *rr = tr.get();
    if (!mpd_iszerocoeff(rr)) {
        // compare 2|r| with |b| (both at exponent emin)
        // (compared as decimals: b is aligned to emin only when it is used, and then
        // |b| <= 2|r| keeps the alignment as short as the operands)
        const mpd_ssize_t emin = rr->exp;
        Tmp<8> twice, bb;
        const mpd_t *bv = b;
        if (!nat_add(twice.get(), rr, rr, &st))
            goto fail;
        twice.get()->exp = emin;
        int c = cmp_abs(twice.get(), b);
        if (c > 0 || (c == 0 && (tq.get()->data[0] & 1))) {
            if (b->exp > emin) {
                if (!nat_shiftl(bb.get(), b, b->exp - emin, &st))
                    goto fail;
                bv = bb.get();
            }
            // n = q + 1: r = |b| - |r| with the other sign
            if (tq.get()->digits >= ctx->prec) {
                // q + 1 might need prec + 1 digits
                Tmp<4> q1;
                if (!mpd_qcopy(q1.get(), tq.get(), &st) || !nat_addword_inplace(q1.get(), 1, &st))
                    goto fail;
                if (q1.get()->digits > ctx->prec) {
                    mpd_seterror(r, MPD_Division_impossible, status);
                    return;
                }
            }
            Tmp<8> diff;
            if (!nat_sub(diff.get(), bv, rr, &st))
                goto fail;
            diff.get()->exp = emin;
            mpd_set_sign(diff.get(), mpd_sign(a) ^ MPD_NEG);
            if (!move_into(rr, diff.get(), &st))
                goto fail;
        }
    }
    finalize(rr, ctx, &st);
    if (st & MPD_Malloc_error)
        goto fail;
    if (!move_into(r, rr, status))
        return;
    *status |= st;
    return;
fail:
    mpd_seterror(r, MPD_Malloc_error, status);
}

} // extern "C"
