// Division of long coefficients through a Newton reciprocal on the fast
// multiply, and the integer square root of long coefficients by precision
// doubling.  Every result is checked and corrected exactly against the
// operands (0 <= r < b for a quotient, x^2 <= a < (x+1)^2 for a root), so the
// estimates only have to be close; an estimate that is off by more than a
// few units falls back to the long division / Newton loop of the core.
#include "bigops.h"
#include "natural.h"

namespace mpdi {

namespace {

const mpd_uint_t zero_word = 0;

// set while a fallback runs the core's long division on operands above the threshold
thread_local int newton_off = 0;
struct LongDivision {
    LongDivision() { newton_off++; }
    ~LongDivision() { newton_off--; }
    LongDivision(const LongDivision &) = delete;
};
bool long_divmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    LongDivision guard;
    return nat_divmod(q, r, a, b, st);
}

// words [off, off+len) of x (clipped) as a constant natural number; no copy
mpd_t view(const mpd_t *x, mpd_ssize_t off, mpd_ssize_t len) {
    mpd_t v;
    v.flags = MPD_STATIC | MPD_CONST_DATA;
    v.exp = 0;
    if (off >= x->len || len <= 0) {
        v.data = const_cast<mpd_uint_t *>(&zero_word);
        v.len = v.alloc = v.digits = 1;
        return v;
    }
    if (off + len > x->len)
        len = x->len - off;
    v.data = x->data + off;
    v.alloc = len;
    v.len = real_size(v.data, len);
    setdigits(&v);
    return v;
}

// r = x * RADIX^t; r must not alias x
bool shift_words(mpd_t *r, const mpd_t *x, mpd_ssize_t t, uint32_t *st) {
    if (mpd_iszerocoeff(x))
        return nat_set_word(r, 0, st);
    if (!resize(r, x->len + t, st))
        return false;
    for (mpd_ssize_t i = 0; i < t; i++)
        r->data[i] = 0;
    memcpy(r->data + t, x->data, (size_t)x->len * sizeof *x->data);
    mpd_set_flags(r, MPD_POS);
    r->exp = 0;
    r->len = x->len + t;
    setdigits(r);
    return true;
}

// r = RADIX^n
bool power_of_radix(mpd_t *r, mpd_ssize_t n, uint32_t *st) {
    if (!resize(r, n + 1, st))
        return false;
    for (mpd_ssize_t i = 0; i < n; i++)
        r->data[i] = 0;
    r->data[n] = 1;
    mpd_set_flags(r, MPD_POS);
    r->exp = 0;
    r->len = n + 1;
    setdigits(r);
    return true;
}

bool decr(mpd_t *x, uint32_t *st) {
    Tmp<1> one;
    one.d.data[0] = 1;
    return nat_sub(x, x, one.get(), st);
}

constexpr int MAX_CORRECTIONS = 8;

// x = the natural number w[0..n)
bool set_words(mpd_t *x, const mpd_uint_t *w, mpd_ssize_t n, uint32_t *st) {
    n = real_size(w, n);
    if (!resize(x, n, st))
        return false;
    memcpy(x->data, w, (size_t)n * sizeof *w);
    mpd_set_flags(x, MPD_POS);
    x->exp = 0;
    x->len = n;
    setdigits(x);
    return true;
}

// Word buffer through the engine's hooks
struct Words {
    mpd_uint_t *p;
    explicit Words(mpd_ssize_t n)
        : p((mpd_uint_t *)mpd_alloc((mpd_size_t)(n > 0 ? n : 1), sizeof(mpd_uint_t))) {}
    ~Words() { mpd_free(p); }
    Words(const Words &) = delete;
};

// w = RADIX^L - 1 - w: the negated residue
void negate_mod(mpd_uint_t *w, mpd_ssize_t L) {
    for (mpd_ssize_t i = 0; i < L; i++)
        w[i] = RADIX - 1 - w[i];
}

// A residue d of x modulo RADIX^L - 1 where |x| < RADIX^(L-1): sets |x| (as words of d) and
// returns whether x < 0 (then d is RADIX^L - 1 - |x|, its top word RADIX - 1).
bool signed_residue(mpd_uint_t *d, mpd_ssize_t L) {
    if (d[L - 1] < RADIX / 2)
        return false;
    negate_mod(d, L);
    return true;
}

int correct_quotient_full(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st);

// Exact quotient correction: given q close to floor(a / b), make it exact and
// leave r = a - q*b.  Returns 0 on success, 1 when q was too far off, -1 on memory failure.
// For q within MAX_CORRECTIONS of the quotient |a - q*b| < (MAX_CORRECTIONS + 1) * b, far
// below RADIX^(len(b) + 1): a - q*b follows from its residue modulo RADIX^L - 1 for
// L >= len(b) + 2, which needs only the wrapped product.
int correct_quotient(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    const mpd_ssize_t L = mulmod_length(b->len + 2);
    if (L < MULMOD_THRESHOLD || q->len > L || a->len > 2 * L)
        return correct_quotient_full(q, r, a, b, st);
    Words w(L), x(L);
    if (w.p == nullptr || x.p == nullptr)
        return -1;
    if (!mulmod_words(w.p, L, q->data, q->len, b->data, b->len))
        return -1;
    fold_words(x.p, L, a->data, a->len);
    negate_mod(w.p, L); // -q*b
    mpd_uint_t c = add_words(w.p, w.p, L, x.p, L);
    while (c) { // end-around carry
        mpd_uint_t one = 1;
        c = add_words(w.p, w.p, L, &one, 1);
    }
    const bool negative = signed_residue(w.p, L);
    if (!set_words(r, w.p, L, st))
        return -1;
    int n = 0;
    if (negative) { // r holds q*b - a > 0: step q down until q*b <= a
        while (!mpd_iszerocoeff(r)) {
            if (++n > MAX_CORRECTIONS || mpd_iszerocoeff(q))
                return 1;
            if (!decr(q, st))
                return -1;
            if (nat_cmp(r, b) <= 0) {
                if (!nat_sub(r, b, r, st))
                    return -1;
                break;
            }
            if (!nat_sub(r, r, b, st))
                return -1;
        }
    }
    while (nat_cmp(r, b) >= 0) {
        if (++n > MAX_CORRECTIONS)
            return 1;
        if (!nat_addword_inplace(q, 1, st) || !nat_sub(r, r, b, st))
            return -1;
    }
    return 0;
}

int correct_quotient_full(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    Tmp<8> p;
    if (!nat_mul(p.get(), q, b, st))
        return -1;
    int n = 0;
    while (nat_cmp(p.get(), a) > 0) {
        if (++n > MAX_CORRECTIONS || mpd_iszerocoeff(q))
            return 1;
        if (!decr(q, st) || !nat_sub(p.get(), p.get(), b, st))
            return -1;
    }
    if (!nat_sub(r, a, p.get(), st))
        return -1;
    while (nat_cmp(r, b) >= 0) {
        if (++n > MAX_CORRECTIONS)
            return 1;
        if (!nat_addword_inplace(q, 1, st) || !nat_sub(r, r, b, st))
            return -1;
    }
    return 0;
}

// v ~ floor(RADIX^(2n) / d) within a few units, d of exactly n words with its top word >= RADIX/2
bool reciprocal(mpd_t *v, const mpd_t *d, mpd_ssize_t n, uint32_t *st) {
    Tmp<8> p;
    if (!power_of_radix(p.get(), 2 * n, st))
        return false;
    if (n < NEWTON_DIV_THRESHOLD)
        return nat_divmod(v, nullptr, p.get(), d, st); // long division
    // reciprocal of the top h words, scaled: x0 ~ RADIX^(2n) / d
    const mpd_ssize_t h = (n + 1) / 2 + 1;
    mpd_t dh = view(d, n - h, h);
    Tmp<8> vh, x, t, ts, e, u;
    if (!reciprocal(vh.get(), &dh, h, st) || !shift_words(x.get(), vh.get(), n - h, st))
        return false;
    // one Newton step: x1 = x0 + x0 * (RADIX^(2n) - d*x0) / RADIX^(2n), where x0 = vh * RADIX^(n-h)
    // has h + 1 significant words: both products take vh, then shift
    // e = RADIX^(2n) - d*x0 = RADIX^(n-h) * (RADIX^(n+h) - d*vh), and |RADIX^(n+h) - d*vh| is
    // below RADIX^(n+2): the residue of d*vh modulo RADIX^L - 1, L >= n + 3, gives it
    const mpd_ssize_t L = mulmod_length(n + 3);
    bool below;
    mpd_ssize_t cut; // words of e / RADIX^(n-h) dropped below
    if (L >= MULMOD_THRESHOLD && d->len <= L && vh.d.len <= L && n + h < 2 * L) {
        Words w(L);
        if (w.p == nullptr || !mulmod_words(w.p, L, d->data, d->len, vh.d.data, vh.d.len))
            return false;
        negate_mod(w.p, L); // -d*vh, plus RADIX^(n+h) = RADIX^(n+h-L) modulo RADIX^L - 1
        const mpd_ssize_t j = n + h >= L ? n + h - L : n + h;
        mpd_uint_t one = 1;
        mpd_uint_t c = add_words(w.p + j, w.p + j, L - j, &one, 1);
        while (c)
            c = add_words(w.p, w.p, L, &one, 1);
        below = !signed_residue(w.p, L);
        if (!set_words(e.get(), w.p, L, st))
            return false;
        cut = h - 2;
    } else {
        if (!nat_mul(ts.get(), d, vh.get(), st) || !shift_words(t.get(), ts.get(), n - h, st))
            return false;
        below = nat_cmp(t.get(), p.get()) <= 0;
        if (!(below ? nat_sub(e.get(), p.get(), t.get(), st)
                    : nat_sub(e.get(), t.get(), p.get(), st)))
            return false;
        cut = n - 2;
    }
    // x0 * e / RADIX^(2n) = vh * e / RADIX^(n+h); the words of e below RADIX^(n-2) change
    // that by less than vh * RADIX^(n-2) / RADIX^(n+h) < 1/RADIX: drop them
    mpd_t et = view(e.get(), cut, e.d.len);
    if (!nat_mul(u.get(), vh.get(), &et, st))
        return false;
    mpd_t us = view(u.get(), h + 2, u.d.len);
    if (below) {
        if (!nat_add(x.get(), x.get(), &us, st))
            return false;
    } else {
        if (nat_cmp(&us, x.get()) >= 0)
            return long_divmod(v, nullptr, p.get(), d, st);
        if (!nat_sub(x.get(), x.get(), &us, st) || !decr(x.get(), st))
            return false;
    }
    // x is within a few units of floor(RADIX^(2n) / d); the quotients built on it are
    // corrected exactly, so it is not corrected here
    return move_into(v, x.get(), st);
}

// Quotient chunks of c words from a reciprocal v of the top k = c + 2 words of b (or of b
// padded with zero words when k > len(b)).  For cur < b * RADIX^c, the top c + 2 words of
// cur times v give floor(cur / b) within a few units: cutting b to k words moves the exact
// quotient by less than RADIX^c * RADIX^(n-k) / RADIX^(n-1) < 1/RADIX, cutting cur to its
// top words and v's own error by a few units more.  correct_quotient makes it exact.
int divrem_chunk(mpd_t *q, mpd_t *r, const mpd_t *cur, const mpd_t *b, const mpd_t *v,
                 mpd_ssize_t k, uint32_t *st) {
    const mpd_ssize_t n = b->len;
    mpd_t ct = view(cur, n - 2, cur->len);
    Tmp<8> t;
    if (!nat_mul(t.get(), &ct, v, st))
        return -1;
    mpd_t qe = view(t.get(), k + 2, t.d.len);
    if (!mpd_qcopy(q, &qe, st))
        return -1;
    return r == nullptr ? 0 : correct_quotient(q, r, cur, b, st);
}

// a, b normalised (top word of b >= RADIX/2), a quotient of Newton size.  A quotient of up to
// 2 len(b) words is made in two chunks from a reciprocal of about half its length (the
// second chunk is the last Newton step, taken on the quotient); a longer one in chunks of
// len(b) words from the reciprocal of b.
// With r null the last chunk is left as estimated: q is then floor(a / b) within a few units.
bool divmod_normalised(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    const mpd_ssize_t n = b->len, an = a->len;
    const mpd_ssize_t qn = an - n + 1; // quotient words, at most
    const mpd_ssize_t c = qn > 2 * n ? n : qn >= 2 * NEWTON_DIV_THRESHOLD ? (qn + 1) / 2 : qn;
    const mpd_ssize_t k = c + 2;
    Tmp<8> v, rem, cur, qi, bs;
    mpd_t bk;
    const mpd_t *BK = &bk;
    if (k <= n)
        bk = view(b, n - k, k);
    else {
        if (!shift_words(bs.get(), b, k - n, st))
            return false;
        BK = bs.get();
    }
    if (!reciprocal(v.get(), BK, k, st))
        return false;
    const mpd_ssize_t chunks = (qn + c - 1) / c;
    if (!resize(q, chunks * c, st))
        return false;
    for (mpd_ssize_t i = 0; i < chunks * c; i++)
        q->data[i] = 0;
    // the words above the chunks are below b
    mpd_t top = view(a, chunks * c, an);
    if (!mpd_qcopy(rem.get(), &top, st))
        return false;
    for (mpd_ssize_t i = chunks - 1; i >= 0; i--) {
        // cur = rem * RADIX^c + chunk i of a   (rem < b, so cur < b * RADIX^c)
        mpd_t blk = view(a, i * c, c);
        if (!shift_words(cur.get(), rem.get(), c, st) || !nat_add(cur.get(), cur.get(), &blk, st))
            return false;
        if (nat_cmp(cur.get(), b) < 0) { // quotient chunk 0
            if (!move_into(rem.get(), cur.get(), st))
                return false;
            continue;
        }
        int e = divrem_chunk(qi.get(), r == nullptr && i == 0 ? nullptr : rem.get(), cur.get(), b,
                             v.get(), k, st);
        if (e < 0)
            return false;
        if (e > 0 && !long_divmod(qi.get(), rem.get(), cur.get(), b, st))
            return false;
        memcpy(q->data + i * c, qi.d.data, (size_t)qi.d.len * sizeof *q->data);
    }
    mpd_set_flags(q, MPD_POS);
    q->exp = 0;
    q->len = real_size(q->data, chunks * c);
    setdigits(q);
    return r == nullptr || move_into(r, rem.get(), st);
}

} // namespace

LongDivisionOnly::LongDivisionOnly() { newton_off++; }
LongDivisionOnly::~LongDivisionOnly() { newton_off--; }

bool use_newton_division(mpd_ssize_t an, mpd_ssize_t bn) {
    return !newton_off && bn >= NEWTON_DIV_THRESHOLD && an - bn + 1 >= NEWTON_DIV_THRESHOLD;
}

bool newton_divmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    uint32_t st = 0;
    Tmp<8> an, bn, qq, rr;
    bool ok = true;
    // normalise: f * b has its top word >= RADIX / 2
    const mpd_uint_t f = RADIX / (b->data[b->len - 1] + 1);
    const mpd_t *A = a, *B = b;
    if (f > 1) {
        Tmp<1> fw;
        fw.d.data[0] = f;
        ok = nat_mul(an.get(), a, fw.get(), &st) && nat_mul(bn.get(), b, fw.get(), &st);
        A = an.get();
        B = bn.get();
    }
    if (ok) {
        ok = divmod_normalised(qq.get(), rr.get(), A, B, &st);
    }
    if (ok && f > 1 && r) {
        mpd_uint_t rem = nat_divword_inplace(rr.get(), f);
        (void)rem; // f * (a mod b) is divisible by f
    }
    if (ok && q)
        ok = move_into(q, qq.get(), &st);
    if (ok && r)
        ok = move_into(r, rr.get(), &st);
    if (!ok) {
        if (q)
            mpd_seterror(q, MPD_Malloc_error, status);
        if (r)
            mpd_seterror(r, MPD_Malloc_error, status);
        *status |= MPD_Malloc_error;
        return false;
    }
    return true;
}

namespace {

bool isqrt_newton(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *st);

// q = floor(a / b) within a few units (exact below the Newton sizes)
bool quotient_estimate(mpd_t *q, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    if (!use_newton_division(a->len, b->len))
        return nat_divmod(q, nullptr, a, b, st);
    Tmp<8> an, bn;
    const mpd_uint_t f = RADIX / (b->data[b->len - 1] + 1);
    if (f == 1)
        return divmod_normalised(q, nullptr, a, b, st);
    Tmp<1> fw;
    fw.d.data[0] = f;
    return nat_mul(an.get(), a, fw.get(), st) && nat_mul(bn.get(), b, fw.get(), st) &&
           divmod_normalised(q, nullptr, an.get(), bn.get(), st);
}

// x = a - s^2 as magnitude and sign; |a - s^2| < RADIX^(len(s) + 1) lets a wrapped square do
bool root_residual(mpd_t *x, bool *negative, const mpd_t *a, const mpd_t *s, uint32_t *st) {
    const mpd_ssize_t L = mulmod_length(s->len + 3);
    if (L >= MULMOD_THRESHOLD && s->len <= L && a->len <= 2 * L) {
        Words w(L), y(L);
        if (w.p == nullptr || y.p == nullptr ||
            !mulmod_words(w.p, L, s->data, s->len, s->data, s->len))
            return false;
        fold_words(y.p, L, a->data, a->len);
        negate_mod(w.p, L);
        mpd_uint_t c = add_words(w.p, w.p, L, y.p, L);
        while (c) {
            mpd_uint_t one = 1;
            c = add_words(w.p, w.p, L, &one, 1);
        }
        *negative = signed_residue(w.p, L);
        return set_words(x, w.p, L, st);
    }
    Tmp<8> sq;
    if (!nat_mul(sq.get(), s, s, st))
        return false;
    *negative = nat_cmp(sq.get(), a) > 0;
    return *negative ? nat_sub(x, sq.get(), a, st) : nat_sub(x, a, sq.get(), st);
}

// s ~ floor(sqrt(a)) by halves, for a of NEWTON_SQRT_THRESHOLD words and more: with
// a = top * RADIX^(2k) + a1 * RADIX^k + a0 and (s1, r1) the root and remainder of top,
// q = (r1 * RADIX^k + a1) div 2 s1 gives the root s = s1 * RADIX^k + q up to a unit or two (top
// keeps more than half of a's words, so s1 > RADIX^(k+1)).  The quotient is only estimated
// (within a few units, no remainder), so s is within a few units of the root.  Returns 0, 1
// when the root of top was too far off (the caller falls back), -1 on memory failure.
int sqrtrem_halves(mpd_t *s, mpd_t *rem, const mpd_t *a, uint32_t *st);
int root_by_halves(mpd_t *s, const mpd_t *a, uint32_t *st) {
    const mpd_ssize_t k = (a->len - 1) / 4 - 1;
    mpd_t top = view(a, 2 * k, a->len), a1 = view(a, k, k);
    Tmp<8> s1, r1, num, d, q, t;
    int c = sqrtrem_halves(s1.get(), r1.get(), &top, st);
    if (c)
        return c;
    if (!shift_words(num.get(), r1.get(), k, st) || !nat_add(num.get(), num.get(), &a1, st) ||
        !nat_add(d.get(), s1.get(), s1.get(), st) ||
        !quotient_estimate(q.get(), num.get(), d.get(), st))
        return -1;
    if (!shift_words(t.get(), s1.get(), k, st) || !nat_add(s, t.get(), q.get(), st))
        return -1;
    return 0;
}

// s = floor(sqrt(a)), rem = a - s^2: the estimate by halves, then a - s^2, small, from a
// wrapped square; the steps below make s exact (0 <= rem <= 2s).  Returns as root_by_halves.
int sqrtrem_halves(mpd_t *s, mpd_t *rem, const mpd_t *a, uint32_t *st) {
    if (a->len < NEWTON_SQRT_THRESHOLD) {
        bool ex;
        Tmp<8> sq;
        if (!nat_isqrt(s, a, &ex, st) || !nat_mul(sq.get(), s, s, st) ||
            !nat_sub(rem, a, sq.get(), st))
            return -1;
        return 0;
    }
    if (int c = root_by_halves(s, a, st))
        return c;
    Tmp<8> t, sq;
    // q is close to the exact quotient, so s to the root: a - s^2 is small
    bool negative;
    if (!root_residual(sq.get(), &negative, a, s, st))
        return -1;
    int n = 0;
    if (!negative) {
        if (!move_into(rem, sq.get(), st))
            return -1;
    } else {
        // deficit a - s^2 < 0: each step down adds 2s + 1 (with the new s)
        for (;;) {
            if (++n > MAX_CORRECTIONS || mpd_iszerocoeff(s))
                return 1;
            if (!decr(s, st) || !nat_add(t.get(), s, s, st) || !nat_addword_inplace(t.get(), 1, st))
                return -1;
            if (nat_cmp(t.get(), sq.get()) >= 0) {
                if (!nat_sub(rem, t.get(), sq.get(), st))
                    return -1;
                break;
            }
            if (!nat_sub(sq.get(), sq.get(), t.get(), st))
                return -1;
        }
    }
    // rem > 2s: the root is larger
    for (;;) {
        if (!nat_add(t.get(), s, s, st))
            return -1;
        if (nat_cmp(rem, t.get()) <= 0)
            break;
        if (++n > MAX_CORRECTIONS)
            return 1;
        if (!nat_addword_inplace(t.get(), 1, st) || !nat_sub(rem, rem, t.get(), st) ||
            !nat_addword_inplace(s, 1, st))
            return -1;
    }
    return 0;
}

} // namespace

// floor(sqrt(a)) for long a, by halves (one division of half the length and one square of a
// quarter per level); should that be off after all, by Newton's iteration.
bool isqrt_big(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status) {
    uint32_t st = 0;
    Tmp<8> s, rem;
    int c = sqrtrem_halves(s.get(), rem.get(), a, &st);
    bool ok = c >= 0;
    if (c == 0) {
        *exact = mpd_iszerocoeff(rem.get());
        ok = move_into(r, s.get(), &st);
    } else if (c > 0) {
        ok = isqrt_newton(r, a, exact, &st);
    }
    if (!ok) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return false;
    }
    return true;
}

bool quotient_estimate_big(mpd_t *q, const mpd_t *a, const mpd_t *b, uint32_t *status) {
    uint32_t st = 0;
    if (!quotient_estimate(q, a, b, &st)) {
        mpd_seterror(q, MPD_Malloc_error, status);
        return false;
    }
    return true;
}

bool isqrt_estimate_big(mpd_t *r, const mpd_t *a, uint32_t *status) {
    if (a->len < NEWTON_SQRT_THRESHOLD) {
        bool exact;
        return nat_isqrt(r, a, &exact, status);
    }
    uint32_t st = 0;
    int c = root_by_halves(r, a, &st);
    bool ok = c >= 0;
    if (c > 0) { // the exact root is an estimate too
        bool exact;
        ok = isqrt_newton(r, a, &exact, &st);
    }
    if (!ok) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return false;
    }
    return true;
}

namespace {

// The root of the top half of a, scaled, is an estimate from above with half
// the digits right; Newton's iteration on the fast division then decreases
// monotonically to the root in two or three steps.
bool isqrt_newton(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status) {
    uint32_t st = 0;
    // x0 - sqrt(a) < RADIX^k, so one step leaves an error below RADIX^(2k) / sqrt(a)
    // <= RADIX^(2k - (len-1)/2) < 1 for k < (len-1)/4
    const mpd_ssize_t k = (a->len - 1) / 4 - 1;
    mpd_t top = view(a, 2 * k, a->len);
    Tmp<8> s, x, y, qt, sq;
    bool sub_exact;
    bool ok = nat_isqrt(s.get(), &top, &sub_exact, &st) && nat_addword_inplace(s.get(), 1, &st) &&
              shift_words(x.get(), s.get(), k, &st);
    // one step from above lands a few units above the root: step down while x^2 > a
    ok = ok && nat_divmod(qt.get(), nullptr, a, x.get(), &st) &&
         nat_add(y.get(), x.get(), qt.get(), &st);
    if (ok) {
        nat_divword_inplace(y.get(), 2);
        if (nat_cmp(y.get(), x.get()) < 0)
            ok = move_into(x.get(), y.get(), &st);
    }
    ok = ok && nat_mul(sq.get(), x.get(), x.get(), &st);
    int steps = 0;
    while (ok && nat_cmp(sq.get(), a) > 0) {
        if (++steps > MAX_CORRECTIONS) {
            // far off after all: Newton's iteration to the end
            while (ok) {
                ok = nat_divmod(qt.get(), nullptr, a, x.get(), &st) &&
                     nat_add(y.get(), x.get(), qt.get(), &st);
                if (!ok)
                    break;
                nat_divword_inplace(y.get(), 2);
                if (nat_cmp(y.get(), x.get()) >= 0)
                    break;
                ok = move_into(x.get(), y.get(), &st);
            }
            ok = ok && nat_mul(sq.get(), x.get(), x.get(), &st);
            break;
        }
        // (x-1)^2 = x^2 - 2x + 1
        ok = nat_sub(sq.get(), sq.get(), x.get(), &st) && decr(x.get(), &st) &&
             nat_sub(sq.get(), sq.get(), x.get(), &st);
    }
    if (ok)
        *exact = nat_cmp(sq.get(), a) == 0;
    ok = ok && move_into(r, x.get(), &st);
    *status |= st;
    return ok;
}

} // namespace

} // namespace mpdi
