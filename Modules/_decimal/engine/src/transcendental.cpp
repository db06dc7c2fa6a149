// Decimal engine: exp, ln, log10 and non-integral powers through MPFR in a widening loop.
//
// The operands are enclosed with directed rounding, the monotone function is evaluated at both
// ends of the enclosure (MPFR_RNDD, MPFR_RNDU) and scaled to one digit below the result's last
// digit.  When both ends give the same digits, those digits and a sticky bit go to the
// finishing routine; otherwise the working precision grows and the loop repeats.  Exact and
// special cases are settled before the loop (it would never end on them), and cheap range
// checks keep absurd exponents away from MPFR.
//
// exp, powers: e^x and e^(y ln x) directly while the result is a normal number with room
// to spare.  Otherwise the result is 10^t with t = x / ln 10 or t = y * log10(x); t's integer
// part becomes the decimal exponent, so MPFR only ever sees numbers near 10^prec.
// ln, log10: ln x directly (log1p near 1); for exponents beyond MPFR's range and for log10,
// ln x = ln m + a ln 10 with x = m * 10^a, 1 <= m < 10, and log10 x = ln m / ln 10 + a;
// ln 10 is computed once per thread and precision.
//
// Short precisions draw their working numbers from a per-thread pool, and operands and
// results of up to two words cross over as exact 128-bit integers (one correctly rounded
// operation, its ternary value giving the enclosure).
//
// Operands enter MPFR through their leading words only (enough for the working precision), so
// the working set of a round depends on the precision alone: one reservation per round
// covers it (est_round).
#include "bigops.h"
#include "natural.h"

#include <climits>
#include <cmath>
#include <gmp.h>
#include <mpfr.h>

namespace mpdi {

namespace {

// MPFR's exponent range is thread-local state: widest for our calls, restored afterwards
struct MpfrRange {
    mpfr_exp_t emin, emax;
    MpfrRange() : emin(mpfr_get_emin()), emax(mpfr_get_emax()) {
        mpfr_set_emin(mpfr_get_emin_min());
        mpfr_set_emax(mpfr_get_emax_max());
    }
    ~MpfrRange() {
        mpfr_set_emin(emin);
        mpfr_set_emax(emax);
    }
};

// Working numbers of short precisions come from a per-thread pool: at 28 digits an
// mpfr_init2 / mpfr_clear pair costs as much as a multiplication, and a call makes dozens.
// Slots may trade limbs with other numbers (mpfr_swap); one that comes back wider than the
// pool's size is replaced, so the pool keeps POOL_SLOTS * POOL_PREC bits at most.
constexpr mpfr_prec_t POOL_PREC = 512;
constexpr int POOL_SLOTS = 32;
struct FrPool {
    mpfr_t v[POOL_SLOTS];
    uint32_t ready = 0, busy = 0; // bit i: slot i initialised, in use
    ~FrPool() {
        for (int i = 0; i < POOL_SLOTS; i++)
            if (ready & (1u << i))
                mpfr_clear(v[i]);
    }
};
thread_local FrPool fr_pool;

struct Fr {
    mpfr_ptr v;
    int slot = -1;
    mpfr_t own;
    explicit Fr(mpfr_prec_t p) {
        FrPool &pool = fr_pool;
        if (p <= POOL_PREC && pool.busy != ~0u) {
            slot = __builtin_ctz(~pool.busy);
            pool.busy |= 1u << slot;
            v = pool.v[slot];
            if (!(pool.ready & (1u << slot))) {
                mpfr_init2(v, POOL_PREC);
                pool.ready |= 1u << slot;
            }
            mpfr_set_prec(v, p);
        } else {
            mpfr_init2(own, p);
            v = own;
        }
    }
    ~Fr() {
        if (slot < 0) {
            mpfr_clear(own);
            return;
        }
        if (mpfr_get_prec(v) > POOL_PREC) {
            mpfr_clear(v);
            mpfr_init2(v, POOL_PREC);
        }
        fr_pool.busy &= ~(1u << slot);
    }
    Fr(const Fr &) = delete;
    Fr &operator=(const Fr &) = delete;
    operator mpfr_ptr() { return v; }
    mpfr_ptr operator->() { return v; }
};

struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z &) = delete;
    Z &operator=(const Z &) = delete;
    operator mpz_ptr() { return v; }
    mpz_ptr operator->() { return v; }
};

#if defined(MPDI_HAVE_U128) && GMP_NUMB_BITS == 64 && ULONG_MAX > 0xffffffffUL
#define TR_SHORT 1
using u128 = unsigned __int128;

// a read-only GMP integer over two limbs that hold v (no allocation)
struct ZView {
    mp_limb_t limb[2];
    mpz_t z;
    explicit ZView(u128 v) {
        limb[0] = (mp_limb_t)v;
        limb[1] = (mp_limb_t)(v >> 64);
        mpz_roinit_n(z, limb, limb[1] ? 2 : limb[0] ? 1 : 0);
    }
    mpz_srcptr get() const { return z; }
};
#endif

// the two integers of finish_value: per thread for short precisions (no allocation per call)
struct ZCache {
    mpz_t lo, hi;
    bool ready = false;
    ~ZCache() {
        if (ready) {
            mpz_clear(lo);
            mpz_clear(hi);
        }
    }
};
thread_local ZCache z_cache;

// Every MPFR number of a round at working precision p has at most p + ROUND_EXTRA bits (the
// guard bits of the power loop are the most, 288), except the ln 10 cache (below).
constexpr mpfr_prec_t ROUND_EXTRA = 512;

// The GMP heap of one round at working precision p bits.  Alive at once, counted in the
// code: at most 26 numbers of p + ROUND_EXTRA bits (the power round: result and operand
// enclosures, ln 10 and its cache of 9/8 the size, MPFR's cached pi and log 2, the scaled
// results and their integers); estimated as 32.  Plus the scratch of the one large call
// running, at most an mpfr_log of 9/8 n limbs (ln 10; est_mpfr_fn also bounds exp, log1p,
// division, powers of ten and the conversions).  Saturating: a precision near the limits
// fails the reservation.
Est est_round(mpfr_prec_t p) {
    const Est n = Est::of((mpd_ssize_t)(p / 64)) + Est((size_t)(ROUND_EXTRA / 64 + 2));
    return limbs_bytes(n * Est(32)) + est_mpfr_fn(n + Est(n.v / 8 + 1));
}

// bits for prec decimal digits plus a margin that makes widening rare
mpfr_prec_t bits_for(mpd_ssize_t digits) {
    double b = (double)digits * 3.3219280948873623 + 24;
    if (b > (double)(MPFR_PREC_MAX / 2))
        return MPFR_PREC_MAX / 2;
    return (mpfr_prec_t)b;
}

// thread-local enclosure of ln 10 (immutable per precision)
struct Ln10Cache {
    mpfr_t lo, hi;
    bool ready = false;
    ~Ln10Cache() {
        if (ready) {
            mpfr_clear(lo);
            mpfr_clear(hi);
        }
        mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE); // MPFR's own constants of this thread
    }
};
thread_local Ln10Cache ln10_cache;

void ln10_interval(mpfr_t lo, mpfr_t hi) {
    mpfr_prec_t p = mpfr_get_prec(lo) > mpfr_get_prec(hi) ? mpfr_get_prec(lo) : mpfr_get_prec(hi);
    Ln10Cache &c = ln10_cache;
    if (!c.ready || mpfr_get_prec(c.lo) < p) {
        // headroom: one operation asks for precisions up to a few hundred bits apart
        mpfr_prec_t q = p + p / 8 + 256;
        if (!c.ready) {
            mpfr_init2(c.lo, q);
            mpfr_init2(c.hi, q);
            c.ready = true;
        } else {
            mpfr_set_prec(c.lo, q);
            mpfr_set_prec(c.hi, q);
        }
        // one evaluation: ln 10 is irrational, so rounded up it is the next number above
        mpfr_set_ui(c.hi, 10, MPFR_RNDN);
        mpfr_log(c.lo, c.hi, MPFR_RNDD);
        mpfr_set(c.hi, c.lo, MPFR_RNDN);
        mpfr_nextabove(c.hi);
    }
    mpfr_set(lo, c.lo, MPFR_RNDD);
    mpfr_set(hi, c.hi, MPFR_RNDU);
}

// 10^e rounded down and up at the precision of pd and pu (the same), from one evaluation
void pow10_interval(mpfr_ptr pd, mpfr_ptr pu, unsigned long e) {
    if (mpfr_ui_pow_ui(pd, 10, e, MPFR_RNDD) == 0)
        mpfr_set(pu, pd, MPFR_RNDU);
    else {
        mpfr_set(pu, pd, MPFR_RNDU);
        mpfr_nextabove(pu);
    }
}

#if defined(TR_SHORT)
// r = x * 10^k or x / 10^k, k <= 38, rounded in rnd; the ternary value.  The power is
// exact: up to 10^19 a machine word, above it an exact 128-bit number.
int scale_pow10(mpfr_ptr r, mpfr_srcptr x, int k, bool divide, mpfr_rnd_t rnd) {
    if (k <= 19)
        return divide ? mpfr_div_ui(r, x, (unsigned long)pow10[k], rnd)
                      : mpfr_mul_ui(r, x, (unsigned long)pow10[k], rnd);
    Fr t(128);
    mpfr_set_z(t, ZView(pow10_u128(k)).get(), MPFR_RNDN);
    return divide ? mpfr_div(r, x, t, rnd) : mpfr_mul(r, x, t, rnd);
}
#endif

// z = floor(x) for x > 0, without the temporaries of mpfr_get_z (short precisions)
void floor_z(mpz_ptr z, mpfr_srcptr x) {
    const mpfr_exp_t e = mpfr_get_z_2exp(z, x);
    if (e < 0)
        mpz_fdiv_q_2exp(z, z, (mp_bitcnt_t)-e);
    else
        mpz_mul_2exp(z, z, (mp_bitcnt_t)e);
}

// [lo, hi] / [c, d] with 0 < c <= d
void div_pos(mpfr_ptr lo, mpfr_ptr hi, mpfr_srcptr a, mpfr_srcptr b, mpfr_srcptr c, mpfr_srcptr d) {
    mpfr_div(lo, a, mpfr_sgn(a) >= 0 ? d : c, MPFR_RNDD);
    mpfr_div(hi, b, mpfr_sgn(b) >= 0 ? c : d, MPFR_RNDU);
}

// [lo, hi] = [a, b] * [c, d], general signs
void mul_iv(mpfr_ptr lo, mpfr_ptr hi, mpfr_srcptr a, mpfr_srcptr b, mpfr_srcptr c, mpfr_srcptr d) {
    mpfr_prec_t p = mpfr_get_prec(lo);
    Fr t(p), u(p);
    mpfr_srcptr x[2] = {a, b}, y[2] = {c, d};
    bool first = true;
    for (auto xi : x)
        for (auto yi : y) {
            mpfr_mul(t, xi, yi, MPFR_RNDD);
            mpfr_mul(u, xi, yi, MPFR_RNDU);
            if (first || mpfr_less_p(t, lo))
                mpfr_set(lo, t, MPFR_RNDD);
            if (first || mpfr_greater_p(u, hi))
                mpfr_set(hi, u, MPFR_RNDU);
            first = false;
        }
}

// Enclosure of a finite decimal at the precision of lo and hi.  A long coefficient enters
// through its leading words (at least p + 64 bits of them); any nonzero word below widens the
// upper end by one unit of the last word kept.  False when the conversion runs out of memory.
bool dec_interval(mpfr_t lo, mpfr_t hi, const mpd_t *a) {
    const mpfr_prec_t p =
        mpfr_get_prec(lo) > mpfr_get_prec(hi) ? mpfr_get_prec(lo) : mpfr_get_prec(hi);
    // a word holds more than 3 * RDIGITS bits
    const mpd_ssize_t keep = (mpd_ssize_t)((p + 64) / (3 * RDIGITS) + 2);
    mpd_t view = *a;
    bool below = false;
    if (a->len > keep) {
        const mpd_ssize_t drop = a->len - keep;
        view.data = a->data + drop;
        view.len = keep;
        view.digits = a->digits - drop * RDIGITS;
        view.exp = sat_add(a->exp, drop * RDIGITS);
        for (mpd_ssize_t i = 0; i < drop && !below; i++)
            below = a->data[i] != 0;
    }
#if defined(TR_SHORT)
    // up to two words times 10^e, |e| <= 38: one correctly rounded operation on exact
    // integers encloses the value, its ternary telling whether it is exact
    if (view.len <= 2 && view.exp >= -38 && view.exp <= 38 && p >= 128 && !below &&
        mpfr_get_prec(lo) == mpfr_get_prec(hi)) {
        const int k = (int)(view.exp < 0 ? -view.exp : view.exp);
        Fr cf(128);
        // exact: below 10^38 < 2^127
        if (view.len == 1)
            mpfr_set_ui(cf, (unsigned long)view.data[0], MPFR_RNDN);
        else
            mpfr_set_z(cf, ZView((u128)view.data[1] * RADIX + view.data[0]).get(), MPFR_RNDN);
        const int t =
            k == 0 ? mpfr_set(lo, cf, MPFR_RNDD) : scale_pow10(lo, cf, k, view.exp < 0, MPFR_RNDD);
        mpfr_set(hi, lo, MPFR_RNDU);
        if (t != 0)
            mpfr_nextabove(hi);
        if (mpd_isnegative(a)) {
            mpfr_neg(lo, lo, MPFR_RNDD);
            mpfr_neg(hi, hi, MPFR_RNDU);
            mpfr_swap(lo, hi);
        }
        return true;
    }
#endif
    Z c;
    if (!coeff_to_mpz(c, &view))
        return false;
    if (below) {
        mpfr_set_z(lo, c, MPFR_RNDD);
        mpz_add_ui(c, c, 1);
        mpfr_set_z(hi, c, MPFR_RNDU);
    } else if (mpfr_set_z(lo, c, MPFR_RNDD) == 0)
        mpfr_set(hi, lo, MPFR_RNDU);
    else
        mpfr_set_z(hi, c, MPFR_RNDU);
    if (view.exp != 0 && !mpd_iszerocoeff(a)) {
        Fr pd(p + 8), pu(p + 8);
        pow10_interval(pd, pu, (unsigned long)(view.exp < 0 ? -view.exp : view.exp));
        if (view.exp > 0) {
            mpfr_mul(lo, lo, pd, MPFR_RNDD);
            mpfr_mul(hi, hi, pu, MPFR_RNDU);
        } else {
            mpfr_div(lo, lo, pu, MPFR_RNDD);
            mpfr_div(hi, hi, pd, MPFR_RNDU);
        }
    }
    if (mpd_isnegative(a)) {
        mpfr_neg(lo, lo, MPFR_RNDD);
        mpfr_neg(hi, hi, MPFR_RNDU);
        mpfr_swap(lo, hi);
    }
    return true;
}

// ---------------------------------------------------------------------------
// log10 of a positive finite decimal x != 1, as an enclosure (also ln with want_ln)
// ---------------------------------------------------------------------------

struct LogArg {
    const mpd_t *x;
    bool want_ln;
    // bits beyond the caller's precision: the powers scale ln x by y, so they want more
    mpfr_prec_t guard;
    // near 1: d = x - 1 exactly; otherwise m = x * 10^-a in [1, 10), or m = x and a = 0
    // (ln, moderate exponents)
    mpd_t *d;
    mpd_t m;
    mpd_ssize_t a;
};

// ln of x with a moderate exponent: MPFR takes x whole (its binary exponent stays far inside
// MPFR's range), no ln 10
void ln_whole(LogArg &la) {
    la.want_ln = true;
    if (la.d == nullptr && la.a > -1000000000000000 && la.a < 1000000000000000) {
        la.m.exp = la.x->exp;
        la.a = 0;
    }
}

bool log_prepare(LogArg &la, const mpd_t *x, bool want_ln, mpd_t *dstore, uint32_t *status) {
    la.x = x;
    la.want_ln = want_ln;
    la.guard = 72;
    la.d = nullptr;
    la.a = mpd_adjexp(x);
    la.m = *x;
    la.m.flags = (uint8_t)(MPD_STATIC | MPD_CONST_DATA);
    la.m.exp = -(x->digits - 1);
    // For 0.5 < x < 2: x - 1 exactly, then log1p.  For ln alone, 0.9 <= x < 1.1 (the leading
    // digits 9 or 10): elsewhere |ln x| > 0.09 and the plain logarithm, cheaper, loses 4 bits
    // at most.
    if (la.a == 0 || la.a == -1) {
        const mpd_uint_t top = x->data[x->len - 1];
        const int td = word_digits(top);
        mpd_uint_t lead2 = top / pow10[td >= 2 ? td - 2 : 0]; // the leading two digits
        if (td < 2)
            lead2 = x->len > 1 ? top * 10 + x->data[x->len - 2] / pow10[RDIGITS - 1] : top * 10;
        const mpd_uint_t lead = lead2 / 10;
        bool near =
            la.a == 0 ? (want_ln ? lead2 == 10 : lead == 1) : (want_ln ? lead == 9 : lead >= 5);
        if (near) {
            mpd_context_t maxctx;
            mpd_maxcontext(&maxctx);
            MPD_NEW_CONST(one, 0, 0, 1, 1, 1, 1);
            uint32_t st = 0;
            mpd_qsub(dstore, x, &one, &maxctx, &st);
            if (st & MPD_Errors) {
                *status |= MPD_Malloc_error;
                return false;
            }
            la.d = dstore;
        }
    }
    if (want_ln)
        ln_whole(la);
    return true;
}

// ln or log1p enclosed from one evaluation at the lower end: the upper end is the next
// number above it plus a bound of the growth over [xlo, xhi] (the derivative at xlo bounds
// it, the functions being concave).
void log_iv(mpfr_ptr lo, mpfr_ptr hi, mpfr_srcptr xlo, mpfr_srcptr xhi, bool log1p) {
    mpfr_prec_t p = mpfr_get_prec(lo);
    Fr diff(p), den(p);
    if (log1p)
        mpfr_log1p(lo, xlo, MPFR_RNDD);
    else
        mpfr_log(lo, xlo, MPFR_RNDD);
    mpfr_set(hi, lo, MPFR_RNDU);
    mpfr_nextabove(hi);
    if (!mpfr_equal_p(xlo, xhi)) {
        mpfr_sub(diff, xhi, xlo, MPFR_RNDU);
        if (log1p)
            mpfr_add_ui(den, xlo, 1, MPFR_RNDD);
        else
            mpfr_set(den, xlo, MPFR_RNDD);
        mpfr_div(diff, diff, den, MPFR_RNDU);
        mpfr_add(hi, hi, diff, MPFR_RNDU);
    }
}

bool log_eval(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg) {
    const LogArg &la = *(const LogArg *)arg;
    mpfr_prec_t pt = p + la.guard;
    mpfr_set_prec(lo, pt);
    mpfr_set_prec(hi, pt);
    const mpd_ssize_t scale = la.d ? 0 : la.a; // near 1, x itself goes in
    const bool need_l10 = scale != 0 || !la.want_ln;
    Fr l10lo(pt), l10hi(pt);
    // ln 10 first: it asks for the most bits, so MPFR's pi and log 2 are computed once
    if (need_l10)
        ln10_interval(l10lo, l10hi);
    {
        Fr xlo(pt), xhi(pt);
        if (!dec_interval(xlo, xhi, la.d ? la.d : &la.m))
            return false;
        log_iv(lo, hi, xlo, xhi, la.d != nullptr);
    }
    if (!need_l10)
        return true;
    if (la.want_ln) {
        Fr alo(pt), ahi(pt);
        mpfr_mul_si(alo, scale > 0 ? l10lo : l10hi, (long)scale, MPFR_RNDD);
        mpfr_mul_si(ahi, scale > 0 ? l10hi : l10lo, (long)scale, MPFR_RNDU);
        mpfr_add(lo, lo, alo, MPFR_RNDD);
        mpfr_add(hi, hi, ahi, MPFR_RNDU);
        return true;
    }
    // log10 = ln / ln 10, plus a when x was scaled
    Fr a(pt), b(pt);
    mpfr_swap(a, lo);
    mpfr_swap(b, hi);
    div_pos(lo, hi, a, b, l10lo, l10hi);
    if (scale != 0) {
        mpfr_add_si(lo, lo, (long)scale, MPFR_RNDD);
        mpfr_add_si(hi, hi, (long)scale, MPFR_RNDU);
    }
    return true;
}

using EvalFn = bool (*)(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg);

// Result = value enclosed by eval, rounded under ctx; the value is known to be nonzero and
// not representable exactly.
void finish_value(mpd_t *result, EvalFn eval, const void *arg, const mpd_context_t *ctx,
                  uint32_t *status) {
    const mpd_ssize_t prec = ctx->prec;
    mpfr_prec_t p = bits_for(prec + 1);
    Z zlo_own, zhi_own;
    mpz_ptr zlo = zlo_own, zhi = zhi_own;
    if (p <= POOL_PREC) {
        ZCache &zc = z_cache;
        if (!zc.ready) {
            mpz_init2(zc.lo, 256);
            mpz_init2(zc.hi, 256);
            zc.ready = true;
        }
        zlo = zc.lo;
        zhi = zc.hi;
    }
    for (int round = 0;; round++) {
        if (round > 40 || !reserve(est_round(p))) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        Fr lo(p), hi(p);
        if (!eval(lo, hi, p, arg)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        bool ok = mpfr_number_p(lo) && mpfr_number_p(hi) && mpfr_sgn(lo) != 0 &&
                  mpfr_sgn(hi) != 0 && (mpfr_sgn(lo) > 0) == (mpfr_sgn(hi) > 0);
        if (ok) {
            bool neg = mpfr_sgn(lo) < 0;
            mpfr_prec_t q = mpfr_get_prec(lo) + 8;
            Fr alo(q), ahi(q);
            if (neg) {
                mpfr_neg(alo, hi, MPFR_RNDD);
                mpfr_neg(ahi, lo, MPFR_RNDU);
            } else {
                mpfr_set(alo, lo, MPFR_RNDD);
                mpfr_set(ahi, hi, MPFR_RNDU);
            }
            long ex;
            double mant = mpfr_get_d_2exp(&ex, alo, MPFR_RNDN);
            double l10 = std::log10(mant) + (double)ex * 0.30102999566398119521;
            mpd_ssize_t k = prec - (mpd_ssize_t)std::floor(l10);
            for (int adj = 0; adj < 4; adj++) {
                Fr slo(q), shi(q);
#if defined(TR_SHORT)
                if (k >= 0 && k <= 38) {
                    scale_pow10(slo, alo, (int)k, false, MPFR_RNDD);
                    scale_pow10(shi, ahi, (int)k, false, MPFR_RNDU);
                } else
#endif
                {
                    Fr pd(q), pu(q);
                    pow10_interval(pd, pu, (unsigned long)(k < 0 ? -k : k));
                    if (k >= 0) {
                        mpfr_mul(slo, alo, pd, MPFR_RNDD);
                        mpfr_mul(shi, ahi, pu, MPFR_RNDU);
                    } else {
                        mpfr_div(slo, alo, pu, MPFR_RNDD);
                        mpfr_div(shi, ahi, pd, MPFR_RNDU);
                    }
                }
                if (p <= POOL_PREC) {
                    floor_z(zlo, slo);
                    floor_z(zhi, shi);
                } else {
                    mpfr_get_z(zlo, slo, MPFR_RNDD);
                    mpfr_get_z(zhi, shi, MPFR_RNDD);
                }
                mpd_ssize_t nd = (mpd_ssize_t)mpz_sizeinbase(zlo, 10);
                if (nd <= prec + 1) {
                    // sizeinbase may be one too large: check against 10^prec exactly
#if defined(TR_SHORT)
                    if (prec <= 38) {
                        if (mpz_cmp(zlo, ZView(pow10_u128((int)prec)).get()) < 0) {
                            k += 1;
                            continue;
                        }
                        break;
                    }
#endif
                    Z tp;
                    mpz_ui_pow_ui(tp, 10, (unsigned long)prec);
                    if (mpz_cmp(zlo, tp) < 0) {
                        k += 1;
                        continue;
                    }
                }
                break;
            }
            if (mpz_cmp(zlo, zhi) == 0) {
                Tmp<8> r;
                uint32_t st = 0;
#if defined(TR_SHORT)
                if (mpz_size(zlo) <= 2 && prec + 2 <= 38) {
                    // at most prec + 2 digits: below 10^38, two words
                    const u128 v = (u128)mpz_getlimbn(zlo, 1) << 64 | mpz_getlimbn(zlo, 0);
                    if (!set_small(r.get(), MPD_POS, (mpd_uint_t)(v % RADIX),
                                   (mpd_uint_t)(v / RADIX), 0, &st)) {
                        mpd_seterror(result, MPD_Malloc_error, status);
                        return;
                    }
                } else
#endif
                    if (!mpz_to_coeff(r.get(), zlo, &st)) {
                    mpd_seterror(result, MPD_Malloc_error, status);
                    return;
                }
                set_sticky(r.get());
                mpd_set_sign(r.get(), neg ? MPD_NEG : MPD_POS);
                r.get()->exp = clamp_exp(-k);
                finalize(r.get(), ctx, &st);
                if (st & MPD_Malloc_error) {
                    mpd_seterror(result, MPD_Malloc_error, status);
                    return;
                }
                if (!move_into(result, r.get(), status))
                    return;
                *status |= st;
                return;
            }
        }
        mpfr_prec_t grow = p / 2 > 64 ? p / 2 : 64;
        p += grow;
    }
}

// [e^xlo, e^xhi] at the precision of lo and hi, from one evaluation at the lower end
void exp_iv(mpfr_ptr lo, mpfr_ptr hi, mpfr_srcptr xlo, mpfr_srcptr xhi) {
    Fr d(mpfr_get_prec(hi));
    mpfr_exp(lo, xlo, MPFR_RNDD);
    // e^xhi <= next(e^xlo) * (1 + 2 (xhi - xlo)) while xhi - xlo < 1
    mpfr_sub(d, xhi, xlo, MPFR_RNDU);
    if (mpfr_cmp_ui_2exp(d, 1, -2) < 0) {
        mpfr_set(hi, lo, MPFR_RNDU);
        mpfr_nextabove(hi);
        mpfr_mul_2ui(d, d, 1, MPFR_RNDU);
        mpfr_add_ui(d, d, 1, MPFR_RNDU);
        mpfr_mul(hi, hi, d, MPFR_RNDU);
    } else {
        mpfr_exp(hi, xhi, MPFR_RNDU);
    }
}

// Result = sign * 10^t with t enclosed by eval, rounded under ctx; 10^t is not a decimal of
// prec + 1 digits (no exact or tie case).
void finish_pow10(mpd_t *result, uint8_t sign, EvalFn eval, const void *arg,
                  const mpd_context_t *ctx, uint32_t *status) {
    const mpd_ssize_t prec = ctx->prec;
    uint32_t st = 0;
    Tmp<8> r;
    {
        mpfr_prec_t p = bits_for(prec + 1);
        Z zlo, zhi;
        for (int round = 0;; round++) {
            if (round > 40 || !reserve(est_round(p))) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            Fr lo(p), hi(p);
            if (!eval(lo, hi, p, arg)) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            if (round == 0) {
                // range checks on the first enclosure
                const mpd_ssize_t emax = ctx->emax, etiny = mpd_etiny(ctx);
                double tiny_exp = -((double)prec * 3.3219280948873623 + 12);
                if (mpfr_cmp_si(lo, (long)(emax < LONG_MAX - 2 ? emax + 2 : emax)) > 0) {
                    // 10^t > 10^(emax+1): overflow as the mode says
                    set_word(r.get(), sign, 1, clamp_exp(sat_add(emax, 1)), &st);
                    break;
                }
                if (mpfr_cmp_si(hi, (long)(etiny - 3)) < 0) {
                    // 10^t < 10^(etiny-2): underflow as the mode says
                    set_word(r.get(), sign, 1, etiny - 2, &st);
                    break;
                }
                if (mpfr_sgn(lo) == mpfr_sgn(hi) && mpfr_sgn(lo) != 0 &&
                    (double)mpfr_get_exp(lo) < tiny_exp && (double)mpfr_get_exp(hi) < tiny_exp) {
                    // |t| below a hundredth of the last digit: 1 + tiny or 1 - tiny
                    if (mpfr_sgn(lo) > 0) {
                        set_word(r.get(), sign, 1, -prec, &st);
                        if (nat_shiftl(r.get(), r.get(), prec, &st))
                            nat_addword_inplace(r.get(), 1, &st);
                    } else {
                        mpd_context_t c = *ctx;
                        c.prec = prec + 1;
                        mpd_qmaxcoeff(r.get(), &c, &st);
                        mpd_set_sign(r.get(), sign);
                        r.get()->exp = -(prec + 1);
                    }
                    break;
                }
            }
            mpfr_prec_t q = mpfr_get_prec(lo) + 72;
            long n = mpfr_get_si(lo, MPFR_RNDD);
            // w = (t - n) ln 10 in [0, ln 10 + tiny); E = e^w * 10^prec
            Fr ulo(q), uhi(q), llo(q), lhi(q), wlo(p), whi(p), elo(p), ehi(p), pw(p);
            mpfr_sub_si(ulo, lo, n, MPFR_RNDD);
            mpfr_sub_si(uhi, hi, n, MPFR_RNDU);
            ln10_interval(llo, lhi);
            mpfr_mul(wlo, ulo, mpfr_sgn(ulo) >= 0 ? llo : lhi, MPFR_RNDD);
            mpfr_mul(whi, uhi, mpfr_sgn(uhi) >= 0 ? lhi : llo, MPFR_RNDU);
            exp_iv(elo, ehi, wlo, whi);
            mpfr_ui_pow_ui(pw, 10, (unsigned long)prec, MPFR_RNDN); // exact in p bits
            mpfr_mul(elo, elo, pw, MPFR_RNDD);
            mpfr_mul(ehi, ehi, pw, MPFR_RNDU);
            mpfr_get_z(zlo, elo, MPFR_RNDD);
            mpfr_get_z(zhi, ehi, MPFR_RNDD);
            if (mpz_cmp(zlo, zhi) == 0) {
                if (!mpz_to_coeff(r.get(), zlo, &st))
                    break;
                set_sticky(r.get());
                mpd_set_sign(r.get(), sign);
                r.get()->exp = clamp_exp(sat_sub((mpd_ssize_t)n, prec));
                break;
            }
            mpfr_prec_t grow = p / 2 > 64 ? p / 2 : 64;
            p += grow;
        }
    }
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    finalize(r.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, r.get(), status))
        return;
    *status |= st;
}

// exp in range: e^x itself.  The error of x's conversion becomes the relative error of e^x,
// so x gets as many bits more as its integer part has (|x| < 10^14 < 2^47).
bool exp_direct_eval(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg) {
    const mpd_t *x = (const mpd_t *)arg;
    const mpd_ssize_t adj = mpd_adjexp(x);
    const mpfr_prec_t ibits =
        adj < 0 ? 0 : (mpfr_prec_t)((adj + 1) * 3322 / 1000 + 1); // > log2 |x|
    mpfr_prec_t pt = p + 8 + ibits;
    mpfr_set_prec(lo, p + 8);
    mpfr_set_prec(hi, p + 8);
    Fr xlo(pt), xhi(pt);
    if (!dec_interval(xlo, xhi, x))
        return false;
    exp_iv(lo, hi, xlo, xhi);
    return true;
}

// whether e^x is a normal number under ctx with room to spare (|x| < 10^14 besides): then
// exp_direct_eval serves, without ln 10.  x is finite, nonzero, with adjusted exponent < 20.
bool exp_in_range(const mpd_t *x, const mpd_context_t *ctx) {
    const mpd_ssize_t adj = mpd_adjexp(x);
    if (adj >= 14)
        return false;
    if (adj < -20)
        return true;
    // x to a few digits: the leading two words
    double v = (double)x->data[x->len - 1];
    mpd_ssize_t e = x->exp + (x->len - 1) * RDIGITS;
    if (x->len > 1) {
        v = v * (double)RADIX + (double)x->data[x->len - 2];
        e -= RDIGITS;
    }
    v *= std::pow(10.0, (double)e);
    if (mpd_isnegative(x))
        v = -v;
    const double ln10 = 2.302585092994046;
    return v > ((double)ctx->emin + 10) * ln10 && v < ((double)ctx->emax - 10) * ln10;
}

// exp: t = x / ln 10
bool exp_eval(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg) {
    const mpd_t *x = (const mpd_t *)arg;
    mpfr_prec_t pt = p + 72;
    mpfr_set_prec(lo, pt);
    mpfr_set_prec(hi, pt);
    Fr xlo(pt), xhi(pt), llo(pt), lhi(pt);
    if (!dec_interval(xlo, xhi, x))
        return false;
    ln10_interval(llo, lhi);
    div_pos(lo, hi, xlo, xhi, llo, lhi);
    return true;
}

// power: t = y * log10(x)
struct PowArg {
    LogArg lx, lnx; // log10 x, and ln x for the direct path
    const mpd_t *y;
    bool neg; // the direct path's sign
};

// power in range: e^w with w = y ln x (|w| < 10^14 < 2^50, as for exp_direct_eval)
bool pow_direct_eval(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg) {
    const PowArg &pa = *(const PowArg *)arg;
    const mpfr_prec_t pw = p + 72;
    Fr llo(pw), lhi(pw), ylo(pw), yhi(pw), wlo(pw), whi(pw);
    if (!log_eval(llo, lhi, p, &pa.lnx) || !dec_interval(ylo, yhi, pa.y))
        return false;
    mul_iv(wlo, whi, llo, lhi, ylo, yhi);
    mpfr_set_prec(lo, p + 16);
    mpfr_set_prec(hi, p + 16);
    exp_iv(lo, hi, wlo, whi);
    if (pa.neg) {
        mpfr_neg(lo, lo, MPFR_RNDD);
        mpfr_neg(hi, hi, MPFR_RNDU);
        mpfr_swap(lo, hi);
    }
    return true;
}

bool pow_eval(mpfr_t lo, mpfr_t hi, mpfr_prec_t p, const void *arg) {
    const PowArg &pa = *(const PowArg *)arg;
    // |t| may reach 2^64: the integer part needs its own bits
    mpfr_prec_t pt = p + 144;
    Fr llo(pt), lhi(pt), ylo(pt), yhi(pt);
    if (!log_eval(llo, lhi, pt, &pa.lx) || !dec_interval(ylo, yhi, pa.y))
        return false;
    mpfr_set_prec(lo, pt + 72);
    mpfr_set_prec(hi, pt + 72);
    mul_iv(lo, hi, llo, lhi, ylo, yhi);
    return true;
}

} // namespace

// sign * x^y for positive finite x != 1 and finite nonzero y, rounded under ctx in its own
// mode; the caller has excluded exact results.  Also serves integral y with long results.
void pow_mpfr(mpd_t *result, const mpd_t *x, const mpd_t *y, uint8_t sign, const mpd_context_t *ctx,
              uint32_t *status) {
    MpfrRange range;
    Tmp<4> dstore;
    PowArg pa;
    if (!log_prepare(pa.lx, x, false, dstore.get(), status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    pa.y = y;
    // |t| = |y| * |log10 x|: decide overflow, underflow and 1 +- tiny before converting y,
    // whose exponent may lie beyond MPFR's range
    Fr llo(64), lhi(64);
    {
        if (!log_eval(llo, lhi, 64, &pa.lx)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        double ex = (double)mpfr_get_exp(mpfr_cmp_abs(llo, lhi) < 0 ? llo : lhi);
        double lg_lo = (ex - 1) + (double)mpd_adjexp(y) * 3.3219280948873623; // log2 |t| >= this
        double lg_hi = ex + (double)(mpd_adjexp(y) + 1) * 3.3219280948873623; // log2 |t| < this
        bool tpos = (mpfr_sgn(llo) > 0) == mpd_ispositive(y);
        uint32_t st = 0;
        Tmp<4> r;
        bool decided = false;
        if (lg_lo > 70) {
            if (tpos)
                set_word(r.get(), sign, 1, clamp_exp(sat_add(ctx->emax, 1)), &st);
            else
                set_word(r.get(), sign, 1, mpd_etiny(ctx) - 2, &st);
            decided = true;
        } else if (lg_hi < -((double)ctx->prec * 3.3219280948873623 + 12)) {
            if (tpos) {
                set_word(r.get(), sign, 1, -ctx->prec, &st);
                if (nat_shiftl(r.get(), r.get(), ctx->prec, &st))
                    nat_addword_inplace(r.get(), 1, &st);
            } else {
                mpd_context_t c = *ctx;
                c.prec = ctx->prec + 1;
                mpd_qmaxcoeff(r.get(), &c, &st);
                mpd_set_sign(r.get(), sign);
                r.get()->exp = -(ctx->prec + 1);
            }
            decided = true;
        }
        if (decided) {
            if (!(st & MPD_Malloc_error))
                finalize(r.get(), ctx, &st);
            if (st & MPD_Malloc_error) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            if (!move_into(result, r.get(), status))
                return;
            *status |= st;
            return;
        }
    }
    {
        // 10^t a normal number with room to spare and |t| < 4 * 10^13: e^(y ln x), no ln 10
        Fr ylo(64), yhi(64), tlo(64), thi(64);
        if (!dec_interval(ylo, yhi, y)) {
            mpd_seterror(result, MPD_Malloc_error, status);
            return;
        }
        mul_iv(tlo, thi, llo, lhi, ylo, yhi);
        const double a = mpfr_get_d(tlo, MPFR_RNDD), b = mpfr_get_d(thi, MPFR_RNDU);
        if (a > (double)ctx->emin + 10 && b < (double)ctx->emax - 10 && a > -4e13 && b < 4e13) {
            pa.lnx = pa.lx;
            ln_whole(pa.lnx);
            pa.neg = sign == MPD_NEG;
            finish_value(result, pow_direct_eval, &pa, ctx, status);
            return;
        }
    }
    finish_pow10(result, sign, pow_eval, &pa, ctx, status);
}

} // namespace mpdi

using namespace mpdi;

extern "C" {

void mpd_qexp(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        if (mpd_isnegative(a))
            set_zero(result, MPD_POS, 0, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (mpd_iszerocoeff(a)) {
        set_word(result, MPD_POS, 1, 0, status);
        return;
    }
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    uint32_t st = 0;
    Tmp<4> r;
    const mpd_ssize_t adj = mpd_adjexp(a);
    if (adj >= 20) {
        // |x| >= 10^20 > (Emax + 1) ln 10 for every context
        if (mpd_ispositive(a))
            set_word(r.get(), MPD_POS, 1, clamp_exp(sat_add(ctx->emax, 1)), &st);
        else
            set_word(r.get(), MPD_POS, 1, mpd_etiny(ctx) - 2, &st);
    } else if (adj <= -(ctx->prec + 2)) {
        // |x| < 10^-(prec+1): 1 + x lies within a tenth of the last digit's half
        if (mpd_ispositive(a)) {
            set_word(r.get(), MPD_POS, 1, -ctx->prec, &st);
            if (nat_shiftl(r.get(), r.get(), ctx->prec, &st))
                nat_addword_inplace(r.get(), 1, &st);
        } else {
            mpd_context_t c = *ctx;
            c.prec = ctx->prec + 1;
            mpd_qmaxcoeff(r.get(), &c, &st);
            r.get()->exp = -(ctx->prec + 1);
            mpd_set_flags(r.get(), MPD_POS);
        }
    } else {
        MpfrRange range;
        if (exp_in_range(a, &work))
            finish_value(result, exp_direct_eval, a, &work, status);
        else
            finish_pow10(result, MPD_POS, exp_eval, a, &work, status);
        return;
    }
    if (!(st & MPD_Malloc_error))
        finalize(r.get(), &work, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    if (!move_into(result, r.get(), status))
        return;
    *status |= st;
}

static void log_common(mpd_t *result, const mpd_t *a, bool want_ln, const mpd_context_t *ctx,
                       uint32_t *status) {
    if (mpd_isspecial(a)) {
        if (check_nan(result, a, ctx, status))
            return;
        if (mpd_isnegative(a))
            mpd_seterror(result, MPD_Invalid_operation, status);
        else
            mpd_setspecial(result, MPD_POS, MPD_INF);
        return;
    }
    if (mpd_iszerocoeff(a)) {
        mpd_setspecial(result, MPD_NEG, MPD_INF);
        return;
    }
    if (mpd_isnegative(a)) {
        mpd_seterror(result, MPD_Invalid_operation, status);
        return;
    }
    mpd_context_t work = *ctx;
    work.round = MPD_ROUND_HALF_EVEN;
    // exact cases: ln 1 = 0; log10 10^k = k
    mpd_ssize_t tz = mpd_trail_zeros(a);
    if (tz == a->digits - 1 && mpd_msd(a->data[a->len - 1]) == 1) {
        // coefficient is 10^tz: x = 10^(e + tz)
        mpd_ssize_t k = sat_add(a->exp, tz);
        if (k == 0 || !want_ln) {
            uint32_t st = 0;
            Tmp<4> r;
            mpd_qset_ssize(r.get(), want_ln ? 0 : k, &work, &st);
            if (st & MPD_Malloc_error) {
                mpd_seterror(result, MPD_Malloc_error, status);
                return;
            }
            if (!move_into(result, r.get(), status))
                return;
            *status |= st;
            return;
        }
    }
    MpfrRange range;
    Tmp<4> dstore;
    LogArg la;
    if (!log_prepare(la, a, want_ln, dstore.get(), status)) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return;
    }
    // the result's relative width is that of the evaluation times at most 11 (|ln x| > 0.09
    // away from 1): a few bits suffice
    la.guard = 8;
    finish_value(result, log_eval, &la, &work, status);
}

void mpd_qln(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    log_common(result, a, true, ctx, status);
}

void mpd_qlog10(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status) {
    log_common(result, a, false, ctx, status);
}

} // extern "C"
