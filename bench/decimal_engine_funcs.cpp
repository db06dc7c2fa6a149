// Benchmark: the decimal engine's divide, square root, exp and ln against GMP and MPFR in the
// same run.  Prints each ratio (engine time / baseline time, the median over short alternating
// rounds, with its range) and the target it should meet.
//
//   decimal_engine_funcs [seconds-per-measurement]
#include "mpdec_engine.h"

#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

double budget = 0.3;

struct Timing {
    double engine, base;  // median time per call of each side
    double ratio, lo, hi; // median, least and largest per-round ratio
};

// Calls per round for about `slice` seconds of fn.
long calibrate(const std::function<void()> &fn, double slice) {
    using clk = std::chrono::steady_clock;
    long n = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < n; i++)
            fn();
        if (std::chrono::duration<double>(clk::now() - t0).count() > slice)
            return n;
        n *= 2;
    }
}

double per_call_once(const std::function<void()> &fn, long n) {
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    for (long i = 0; i < n; i++)
        fn();
    return std::chrono::duration<double>(clk::now() - t0).count() / (double)n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The two sides alternate in many short rounds (the order swapping every round), so a burst
// of machine load hits both alike; the ratio is the median of the per-round ratios.
Timing measure(const std::function<void()> &engine, const std::function<void()> &base) {
    constexpr int ROUNDS = 41;
    const double slice = budget / (2 * ROUNDS);
    const long ne = calibrate(engine, slice), nb = calibrate(base, slice);
    std::vector<double> te, tb, ratio;
    for (int r = 0; r < ROUNDS; r++) {
        double e, b;
        if (r % 2) {
            b = per_call_once(base, nb);
            e = per_call_once(engine, ne);
        } else {
            e = per_call_once(engine, ne);
            b = per_call_once(base, nb);
        }
        te.push_back(e);
        tb.push_back(b);
        ratio.push_back(e / b);
    }
    return {median(te), median(tb), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end())};
}

std::string digits(std::mt19937_64 &rng, int n) {
    std::string s(1, (char)('1' + rng() % 9));
    for (int i = 1; i < n; i++)
        s += (char)('0' + rng() % 10);
    return s;
}

int worse = 0;

void report(const char *what, const Timing &t, double limit) {
    printf("%-44s engine %10.1f ns  baseline %10.1f ns  ratio %5.2f  [%.2f-%.2f]  (target <= "
           "%.1f)%s\n",
           what, t.engine * 1e9, t.base * 1e9, t.ratio, t.lo, t.hi, limit,
           t.ratio <= limit ? "" : "  MISSED");
    if (t.ratio > limit)
        worse++;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        budget = std::atof(argv[1]);
    std::mt19937_64 rng(42);
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    ctx.prec = 28;
    ctx.emax = 999999;
    ctx.emin = -999999;
    ctx.round = MPD_ROUND_HALF_EVEN;
    uint32_t st = 0;
    mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
    std::string sa = digits(rng, 28), sb = digits(rng, 28);
    mpd_qset_string(a, (sa.substr(0, 5) + "." + sa.substr(5)).c_str(), &ctx, &st);
    mpd_qset_string(b, (sb.substr(0, 3) + "." + sb.substr(3)).c_str(), &ctx, &st);

    mpz_t za, zb, zq;
    mpz_inits(za, zb, zq, nullptr);
    mpz_set_str(za, digits(rng, 56).c_str(), 10);
    mpz_set_str(zb, digits(rng, 28).c_str(), 10);

    report("divide, 28 digits / mpz_tdiv_q 56/28",
           measure([&] { mpd_qdiv(r, a, b, &ctx, &st); }, [&] { mpz_tdiv_q(zq, za, zb); }), 4.0);
    report("sqrt, 28 digits / mpz_sqrt 56 digits",
           measure([&] { mpd_qsqrt(r, a, &ctx, &st); }, [&] { mpz_sqrt(zq, za); }), 4.0);

    for (int prec : {28, 1000}) {
        mpfr_prec_t bits = prec == 28 ? 96 : 3330;
        ctx.prec = prec;
        std::string sx = "1." + digits(rng, prec - 1);
        mpd_qset_string(a, sx.c_str(), &ctx, &st);
        mpfr_t x, y;
        mpfr_init2(x, bits);
        mpfr_init2(y, bits);
        mpfr_set_str(x, sx.c_str(), 10, MPFR_RNDN);
        double limit = prec == 28 ? 4.0 : 2.5;
        char name[64];
        snprintf(name, sizeof name, "exp, %d digits / mpfr_exp %ld bits", prec, (long)bits);
        report(name,
               measure([&] { mpd_qexp(r, a, &ctx, &st); }, [&] { mpfr_exp(y, x, MPFR_RNDN); }),
               limit);
        snprintf(name, sizeof name, "ln, %d digits / mpfr_log %ld bits", prec, (long)bits);
        report(name, measure([&] { mpd_qln(r, a, &ctx, &st); }, [&] { mpfr_log(y, x, MPFR_RNDN); }),
               limit);
        mpfr_clears(x, y, nullptr);
    }
    mpz_clears(za, zb, zq, nullptr);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    printf("%d of 6 targets missed\n", worse);
    return 0;
}
