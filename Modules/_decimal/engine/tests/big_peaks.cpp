// The reservation in front of each large GMP call is an upper bound of what GMP
// itself allocates during that call.
//
// GMP's default memory functions allocate with malloc, so this test binary
// interposes malloc, calloc, realloc and free (over glibc's __libc_* entry
// points) and records the peak of the bytes allocated while a call runs.  The
// engine's own hooks go straight to glibc, so only GMP's allocations count.
// The largest request the engine makes during each call is its reservation
// (the packed operands, limbs and digit strings are each smaller); it must be
// at least the recorded peak.  Release builds only: sanitizers own malloc.
// Calls through MPFR run on a new thread each, so that MPFR's constants and the engine's
// ln 10, all thread-local, are computed and kept inside the measured call.
#include "mpdec_engine.h"

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
bool counting = false;
long long cur = 0, peak = 0;
size_t largest_engine_request = 0;

void note(long long delta) {
    if (!counting)
        return;
    cur += delta;
    if (cur > peak)
        peak = cur;
}
} // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    if (p)
        note((long long)malloc_usable_size(p));
    return p;
}
void *calloc(size_t m, size_t n) {
    void *p = __libc_calloc(m, n);
    if (p)
        note((long long)malloc_usable_size(p));
    return p;
}
void *realloc(void *p, size_t n) {
    long long old = p ? (long long)malloc_usable_size(p) : 0;
    void *q = __libc_realloc(p, n);
    if (q)
        note((long long)malloc_usable_size(q) - old);
    return q;
}
void free(void *p) {
    if (p)
        note(-(long long)malloc_usable_size(p));
    __libc_free(p);
}
}

namespace {

void *engine_malloc(size_t n) {
    if (counting && n > largest_engine_request)
        largest_engine_request = n;
    return __libc_malloc(n);
}
void *engine_realloc(void *p, size_t n) { return __libc_realloc(p, n); }
void *engine_calloc(size_t m, size_t n) { return __libc_calloc(m, n); }
void engine_free(void *p) { __libc_free(p); }

int failed = 0, passed = 0;

template <class F> void measure(const std::string &what, F &&call) {
    cur = peak = 0;
    largest_engine_request = 0;
    counting = true;
    call();
    counting = false;
    bool ok = (long long)largest_engine_request >= peak;
    if (ok)
        passed++;
    else
        failed++;
    printf("%-44s GMP peak %11lld bytes, reserved %11zu %s\n", what.c_str(), peak,
           largest_engine_request, ok ? "ok" : "FAIL");
}

// the call on a thread of its own: cold thread-local caches, freed when it ends
template <class F> void measure_cold(const std::string &what, F &&call) {
    measure(what, [&] { std::thread(call).join(); });
}

mpd_t *number(size_t digits, std::mt19937_64 &g, const mpd_context_t *ctx) {
    std::string s(digits, '0');
    for (auto &c : s)
        c = (char)('0' + g() % 10);
    s[0] = '9';
    mpd_t *d = mpd_qnew();
    uint32_t st = 0;
    mpd_qset_string(d, s.c_str(), ctx, &st);
    return d;
}

} // namespace

int main() {
    mpd_mallocfunc = engine_malloc;
    mpd_reallocfunc = engine_realloc;
    mpd_callocfunc = engine_calloc;
    mpd_free = engine_free;
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    std::mt19937_64 g(3);
    for (size_t n : {30000, 100000, 1000000, 3000000}) {
        mpd_t *a = number(n, g, &ctx), *b = number(n, g, &ctx), *c = number(n / 2, g, &ctx),
              *d = number(n / 10, g, &ctx), *r = mpd_qnew();
        uint32_t st = 0;
        std::string sz = std::to_string(n);
        measure("multiply " + sz + " x " + sz, [&] { mpd_qmul(r, a, b, &ctx, &st); });
        measure("multiply " + sz + " x " + std::to_string(n / 2),
                [&] { mpd_qmul(r, a, c, &ctx, &st); });
        measure("multiply " + sz + " x " + std::to_string(n / 10),
                [&] { mpd_qmul(r, a, d, &ctx, &st); });
        measure("square " + sz, [&] { mpd_qmul(r, a, a, &ctx, &st); });
        if (n <= 1000000) {
            // Newton division and roots: wrapped products inside, the peak of each GMP call counts
            mpd_context_t cp = ctx;
            cp.prec = (mpd_ssize_t)n;
            measure("divide " + sz + " / " + std::to_string(n / 2) + ", prec " + sz,
                    [&] { mpd_qdiv(r, a, c, &cp, &st); });
            measure("square root " + sz + ", prec " + sz, [&] { mpd_qsqrt(r, a, &cp, &st); });
            st = 0;
        }
        uint32_t *out = nullptr;
        size_t m = 0;
        measure("export " + sz + " digits, base 2^30",
                [&] { m = mpd_qexport_u32(&out, 0, 1U << 30, a, &st); });
        measure("import " + sz + " digits, base 2^30",
                [&] { mpd_qimport_u32(r, out, m, MPD_POS, 1U << 30, &ctx, &st); });
        if (st != 0 || mpd_qcmp(r, a, &st) != 0) {
            printf("round trip of %zu digits FAILED\n", n);
            failed++;
        }
        mpd_free(out);
        for (mpd_t *x : {a, b, c, d, r})
            mpd_del(x);
    }
    // exp, ln, log10 and a non-integral power through MPFR: operands with as many digits as
    // the precision (their conversions count)
    for (mpd_ssize_t p : {1000, 10000, 100000, 300000}) {
        mpd_context_t cp;
        mpd_maxcontext(&cp);
        cp.prec = p;
        mpd_t *x = number((size_t)p, g, &ctx), *y = number((size_t)p, g, &ctx), *r = mpd_qnew();
        x->exp = -(p - 1); // 9.xxx: exp near 10^4, logs of a number near 10
        y->exp = -p;       // 0.9xxx, non-integral
        mpd_t *big = number((size_t)p, g, &ctx);
        big->exp = 12345; // ln of a number with a large exponent
        mpd_t *near1 = number((size_t)p, g, &ctx);
        near1->data[near1->len - 1] = 1; // 1.xxx: log1p of x - 1
        mpd_setdigits(near1);
        near1->exp = -(near1->digits - 1);
        uint32_t st = 0;
        std::string sz = std::to_string(p);
        measure_cold("exp, prec " + sz, [&] { mpd_qexp(r, x, &cp, &st); });
        {
            // near the overflow threshold exp goes through t = x / ln 10
            mpd_context_t ce = cp;
            ce.emax = 100000;
            ce.emin = -100000;
            mpd_t *xe = number((size_t)p, g, &ctx);
            xe->data[xe->len - 1] = 230250;
            mpd_setdigits(xe);
            xe->exp = -(xe->digits - 6);
            measure_cold("exp near Emax 10^5, prec " + sz, [&] { mpd_qexp(r, xe, &ce, &st); });
            if (!mpd_isfinite(r) || mpd_adjexp(r) != 99996) {
                printf("exp near Emax FAILED\n");
                failed++;
            }
            mpd_del(xe);
        }
        measure_cold("ln, prec " + sz, [&] { mpd_qln(r, x, &cp, &st); });
        measure_cold("ln of x * 10^12345, prec " + sz, [&] { mpd_qln(r, big, &cp, &st); });
        measure_cold("ln near 1, prec " + sz, [&] { mpd_qln(r, near1, &cp, &st); });
        measure_cold("log10, prec " + sz, [&] { mpd_qlog10(r, x, &cp, &st); });
        measure_cold("power 9.x ** 0.9x, prec " + sz, [&] { mpd_qpow(r, x, y, &cp, &st); });
        {
            // near Emax through t = y log10 x and ln 10
            mpd_context_t ce = cp;
            ce.emax = 10480;
            char *xs = mpd_to_sci(x, 0);
            char ys[64];
            snprintf(ys, sizeof ys, "%.17e", 10475.5 / std::log10(std::strtod(xs, nullptr)));
            mpd_free(xs);
            mpd_t *yt = mpd_qnew();
            mpd_qset_string(yt, ys, &ctx, &st);
            measure_cold("power near Emax 10480, prec " + sz,
                         [&] { mpd_qpow(r, x, yt, &ce, &st); });
            if (!mpd_isfinite(r) || mpd_adjexp(r) != 10475) {
                printf("power near Emax FAILED\n");
                failed++;
            }
            mpd_del(yt);
        }
        if (st & MPD_Errors) {
            printf("transcendental status 0x%x at prec %s FAILED\n", st, sz.c_str());
            failed++;
        }
        for (mpd_t *v : {x, y, r, big, near1})
            mpd_del(v);
    }
    {
        // exp at a million digits (about 4 s)
        mpd_context_t cp;
        mpd_maxcontext(&cp);
        cp.prec = 1000000;
        mpd_t *x = number(1000000, g, &ctx), *r = mpd_qnew();
        x->exp = -999999;
        uint32_t st = 0;
        measure_cold("exp, prec 1000000", [&] { mpd_qexp(r, x, &cp, &st); });
        if (st != (MPD_Inexact | MPD_Rounded)) {
            printf("exp status 0x%x FAILED\n", st);
            failed++;
        }
        mpd_del(x);
        mpd_del(r);
    }
    {
        // exact powers found with mpz_root, and powmod with long operands
        mpd_context_t cp;
        mpd_maxcontext(&cp);
        cp.prec = 200000;
        mpd_t *c = number(50000, g, &ctx), *sq = mpd_qnew(), *half = mpd_qnew(), *r = mpd_qnew();
        uint32_t st = 0;
        mpd_qmul(sq, c, c, &ctx, &st);
        mpd_qset_string(half, "0.5", &ctx, &st);
        measure_cold("power (10^5-digit square) ** 0.5", [&] { mpd_qpow(r, sq, half, &cp, &st); });
        if (mpd_qcmp(r, c, &st) != 0) {
            printf("exact root FAILED\n");
            failed++;
        }
        sq->data[0] |= 1; // not a square: the root test fails, MPFR follows
        cp.prec = 10000;
        measure_cold("power (10^5 digits, no square) ** 0.5, prec 10^4",
                     [&] { mpd_qpow(r, sq, half, &cp, &st); });
        for (auto [bd, ed, md] :
             {std::tuple{100000, 10000, 3000}, {100000, 30, 100000}, {3000, 3000, 10000}}) {
            mpd_t *b = number((size_t)bd, g, &ctx), *e = number((size_t)ed, g, &ctx),
                  *m = number((size_t)md, g, &ctx);
            cp.prec = md;
            measure("powmod " + std::to_string(bd) + "-digit base, " + std::to_string(ed) +
                        "-digit exponent, " + std::to_string(md) + "-digit modulus",
                    [&] { mpd_qpowmod(r, b, e, m, &cp, &st); });
            for (mpd_t *v : {b, e, m})
                mpd_del(v);
        }
        if (st & MPD_Errors) {
            printf("power status 0x%x FAILED\n", st);
            failed++;
        }
        for (mpd_t *v : {c, sq, half, r})
            mpd_del(v);
    }
    printf("peaks: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
