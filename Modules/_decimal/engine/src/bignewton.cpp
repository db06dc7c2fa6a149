// Division of long coefficients through a Newton reciprocal on the fast
// multiply, and the integer square root of long coefficients by precision
// doubling.  Every result is checked and corrected exactly against the
// operands (0 <= r < b for a quotient, x^2 <= a < (x+1)^2 for a root), so the
// estimates only have to be close; an estimate that is off by more than a
// few units falls back to the long division / Newton loop of the core.
#include "bigops.h"
#include "engine2.h"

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
    if (off + len > x->len) len = x->len - off;
    v.data = x->data + off;
    v.alloc = len;
    v.len = real_size(v.data, len);
    setdigits(&v);
    return v;
}

// r = x * RADIX^t; r must not alias x
bool shift_words(mpd_t *r, const mpd_t *x, mpd_ssize_t t, uint32_t *st) {
    if (mpd_iszerocoeff(x)) return nat_set_word(r, 0, st);
    if (!resize(r, x->len + t, st)) return false;
    for (mpd_ssize_t i = 0; i < t; i++) r->data[i] = 0;
    memcpy(r->data + t, x->data, (size_t)x->len * sizeof *x->data);
    mpd_set_flags(r, MPD_POS);
    r->exp = 0;
    r->len = x->len + t;
    setdigits(r);
    return true;
}

// r = RADIX^n
bool power_of_radix(mpd_t *r, mpd_ssize_t n, uint32_t *st) {
    if (!resize(r, n + 1, st)) return false;
    for (mpd_ssize_t i = 0; i < n; i++) r->data[i] = 0;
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

// Exact quotient correction: given q close to floor(a / b), make it exact and
// leave r = a - q*b.  Returns 0 on success, 1 when q was too far off, -1 on memory failure.
int correct_quotient(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    Tmp<8> p;
    if (!nat_mul(p.get(), q, b, st)) return -1;
    int n = 0;
    while (nat_cmp(p.get(), a) > 0) {
        if (++n > MAX_CORRECTIONS || mpd_iszerocoeff(q)) return 1;
        if (!decr(q, st) || !nat_sub(p.get(), p.get(), b, st)) return -1;
    }
    if (!nat_sub(r, a, p.get(), st)) return -1;
    while (nat_cmp(r, b) >= 0) {
        if (++n > MAX_CORRECTIONS) return 1;
        if (!nat_addword_inplace(q, 1, st) || !nat_sub(r, r, b, st)) return -1;
    }
    return 0;
}

// v ~ floor(RADIX^(2n) / d) within a few units, d of exactly n words with its top word >= RADIX/2
bool reciprocal(mpd_t *v, const mpd_t *d, mpd_ssize_t n, uint32_t *st) {
    Tmp<8> p;
    if (!power_of_radix(p.get(), 2 * n, st)) return false;
    if (n < NEWTON_DIV_THRESHOLD) return nat_divmod(v, nullptr, p.get(), d, st);   // long division
    // reciprocal of the top h words, scaled: x0 ~ RADIX^(2n) / d
    const mpd_ssize_t h = (n + 1) / 2 + 1;
    mpd_t dh = view(d, n - h, h);
    Tmp<8> vh, x, t, ts, e, u;
    if (!reciprocal(vh.get(), &dh, h, st) || !shift_words(x.get(), vh.get(), n - h, st)) return false;
    // one Newton step: x1 = x0 + x0 * (RADIX^(2n) - d*x0) / RADIX^(2n), where x0 = vh * RADIX^(n-h)
    // has h + 1 significant words: both products take vh, then shift
    if (!nat_mul(ts.get(), d, vh.get(), st) || !shift_words(t.get(), ts.get(), n - h, st)) return false;
    const bool below = nat_cmp(t.get(), p.get()) <= 0;
    if (!(below ? nat_sub(e.get(), p.get(), t.get(), st) : nat_sub(e.get(), t.get(), p.get(), st)))
        return false;
    // x0 * e / RADIX^(2n) = vh * e / RADIX^(n+h); the words of e below RADIX^(n-2) change
    // that by less than vh * RADIX^(n-2) / RADIX^(n+h) < 1/RADIX: drop them
    mpd_t et = view(e.get(), n - 2, e.d.len);
    if (!nat_mul(u.get(), vh.get(), &et, st)) return false;
    mpd_t us = view(u.get(), h + 2, u.d.len);
    if (below) {
        if (!nat_add(x.get(), x.get(), &us, st)) return false;
    }
    else {
        if (nat_cmp(&us, x.get()) >= 0) return long_divmod(v, nullptr, p.get(), d, st);
        if (!nat_sub(x.get(), x.get(), &us, st) || !decr(x.get(), st)) return false;
    }
    // x is within a few units of floor(RADIX^(2n) / d); the quotients built on it are
    // corrected exactly, so it is not corrected here
    return move_into(v, x.get(), st);
}

// (q, r) = a divmod b for a < b * RADIX^n, b of n words (normalised), v its reciprocal
int divrem_block(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_t *v, mpd_ssize_t n,
                 uint32_t *st) {
    mpd_t ah = view(a, n - 1, n + 2);
    Tmp<8> t;
    if (!nat_mul(t.get(), &ah, v, st)) return -1;
    mpd_t qe = view(t.get(), n + 1, t.d.len);
    if (!mpd_qcopy(q, &qe, st)) return -1;
    return correct_quotient(q, r, a, b, st);
}

// a, b normalised (top word of b >= RADIX/2), quotient of at least n - 1 words
bool divmod_normalised(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *st) {
    const mpd_ssize_t n = b->len, an = a->len;
    Tmp<8> v, rem, cur, qi, ri;
    if (!reciprocal(v.get(), b, n, st)) return false;
    const mpd_ssize_t blocks = (an + n - 1) / n;
    if (!resize(q, blocks * n, st)) return false;
    for (mpd_ssize_t i = 0; i < blocks * n; i++) q->data[i] = 0;
    if (!nat_set_word(rem.get(), 0, st)) return false;
    for (mpd_ssize_t i = blocks - 1; i >= 0; i--) {
        // cur = rem * RADIX^n + block i of a   (rem < b, so cur < b * RADIX^n)
        mpd_t blk = view(a, i * n, n);
        if (!shift_words(cur.get(), rem.get(), n, st) || !nat_add(cur.get(), cur.get(), &blk, st)) return false;
        if (nat_cmp(cur.get(), b) < 0) {   // a partial top block: quotient word block 0
            if (!move_into(rem.get(), cur.get(), st)) return false;
            continue;
        }
        int c = divrem_block(qi.get(), rem.get(), cur.get(), b, v.get(), n, st);
        if (c < 0) return false;
        if (c > 0 && !long_divmod(qi.get(), rem.get(), cur.get(), b, st)) return false;
        memcpy(q->data + i * n, qi.d.data, (size_t)qi.d.len * sizeof *q->data);
    }
    mpd_set_flags(q, MPD_POS);
    q->exp = 0;
    q->len = real_size(q->data, blocks * n);
    setdigits(q);
    return move_into(r, rem.get(), st);
}

}  // namespace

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
        const mpd_ssize_t n = B->len, m = A->len - B->len;
        if (m + 2 < n) {
            // a short quotient depends on the top words only: divide those, then correct
            const mpd_ssize_t t = n - m - 2;
            mpd_t at = view(A, t, A->len), bt = view(B, t, B->len);
            ok = divmod_normalised(qq.get(), rr.get(), &at, &bt, &st);
            if (ok) {
                int c = correct_quotient(qq.get(), rr.get(), A, B, &st);
                ok = c >= 0;
                if (c > 0) ok = long_divmod(qq.get(), rr.get(), A, B, &st);
            }
        }
        else {
            ok = divmod_normalised(qq.get(), rr.get(), A, B, &st);
        }
    }
    if (ok && f > 1 && r) {
        mpd_uint_t rem = nat_divword_inplace(rr.get(), f);
        (void)rem;   // f * (a mod b) is divisible by f
    }
    if (ok && q) ok = move_into(q, qq.get(), &st);
    if (ok && r) ok = move_into(r, rr.get(), &st);
    if (!ok) {
        if (q) mpd_seterror(q, MPD_Malloc_error, status);
        if (r) mpd_seterror(r, MPD_Malloc_error, status);
        *status |= MPD_Malloc_error;
        return false;
    }
    return true;
}

// floor(sqrt(a)) for long a: the root of the top half of a, scaled, is an
// estimate from above with half the digits right; Newton's iteration on the
// fast division then decreases monotonically to the root in two or three steps.
bool isqrt_big(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status) {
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
    ok = ok && nat_divmod(qt.get(), nullptr, a, x.get(), &st) && nat_add(y.get(), x.get(), qt.get(), &st);
    if (ok) {
        nat_divword_inplace(y.get(), 2);
        if (nat_cmp(y.get(), x.get()) < 0) ok = move_into(x.get(), y.get(), &st);
    }
    ok = ok && nat_mul(sq.get(), x.get(), x.get(), &st);
    int steps = 0;
    while (ok && nat_cmp(sq.get(), a) > 0) {
        if (++steps > MAX_CORRECTIONS) {
            // far off after all: Newton's iteration to the end
            while (ok) {
                ok = nat_divmod(qt.get(), nullptr, a, x.get(), &st) && nat_add(y.get(), x.get(), qt.get(), &st);
                if (!ok) break;
                nat_divword_inplace(y.get(), 2);
                if (nat_cmp(y.get(), x.get()) >= 0) break;
                ok = move_into(x.get(), y.get(), &st);
            }
            ok = ok && nat_mul(sq.get(), x.get(), x.get(), &st);
            break;
        }
        // (x-1)^2 = x^2 - 2x + 1
        ok = nat_sub(sq.get(), sq.get(), x.get(), &st) && decr(x.get(), &st) && nat_sub(sq.get(), sq.get(), x.get(), &st);
    }
    if (ok) *exact = nat_cmp(sq.get(), a) == 0;
    ok = ok && move_into(r, x.get(), &st);
    if (!ok) {
        mpd_seterror(r, MPD_Malloc_error, status);
        return false;
    }
    return true;
}

}  // namespace mpdi
