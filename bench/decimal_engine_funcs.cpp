// Benchmark: the decimal engine's divide, square root, exp and ln against GMP and MPFR in the
// same run.  Prints each ratio (engine time / baseline time) and the target it should meet.
//
//   decimal_engine_funcs [seconds-per-measurement]
#include "mpdec_engine.h"

#include <gmp.h>
#include <mpfr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

namespace {

double budget = 0.3;

// best time per call over a few runs of a calibrated loop
double per_call(const std::function<void()> &fn) {
    using clk = std::chrono::steady_clock;
    long n = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < n; i++) fn();
        double s = std::chrono::duration<double>(clk::now() - t0).count();
        if (s > budget / 10) break;
        n *= 2;
    }
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        auto t0 = clk::now();
        for (long i = 0; i < n; i++) fn();
        double s = std::chrono::duration<double>(clk::now() - t0).count() / (double)n;
        if (s < best) best = s;
    }
    return best;
}

std::string digits(std::mt19937_64 &rng, int n) {
    std::string s(1, (char)('1' + rng() % 9));
    for (int i = 1; i < n; i++) s += (char)('0' + rng() % 10);
    return s;
}

int worse = 0;

void report(const char *what, double engine, double base, double limit) {
    double ratio = engine / base;
    printf("%-44s engine %10.1f ns  baseline %10.1f ns  ratio %5.2f  (target <= %.1f)%s\n", what, engine * 1e9,
           base * 1e9, ratio, limit, ratio <= limit ? "" : "  MISSED");
    if (ratio > limit) worse++;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) budget = std::atof(argv[1]);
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

    double e = per_call([&] { mpd_qdiv(r, a, b, &ctx, &st); });
    double g = per_call([&] { mpz_tdiv_q(zq, za, zb); });
    report("divide, 28 digits / mpz_tdiv_q 56/28", e, g, 4.0);

    e = per_call([&] { mpd_qsqrt(r, a, &ctx, &st); });
    g = per_call([&] { mpz_sqrt(zq, za); });
    report("sqrt, 28 digits / mpz_sqrt 56 digits", e, g, 4.0);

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
        e = per_call([&] { mpd_qexp(r, a, &ctx, &st); });
        g = per_call([&] { mpfr_exp(y, x, MPFR_RNDN); });
        snprintf(name, sizeof name, "exp, %d digits / mpfr_exp %ld bits", prec, (long)bits);
        report(name, e, g, limit);
        e = per_call([&] { mpd_qln(r, a, &ctx, &st); });
        g = per_call([&] { mpfr_log(y, x, MPFR_RNDN); });
        snprintf(name, sizeof name, "ln, %d digits / mpfr_log %ld bits", prec, (long)bits);
        report(name, e, g, limit);
        mpfr_clears(x, y, nullptr);
    }
    mpz_clears(za, zb, zq, nullptr);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    printf("%d of 6 targets missed\n", worse);
    return 0;
}
