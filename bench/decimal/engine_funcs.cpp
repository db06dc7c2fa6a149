// Benchmark: the decimal engine's divide, square root, exp and ln against GMP and MPFR in the
// same run.  Prints each ratio (engine time / baseline time, the median over short alternating
// rounds, with its range) and the target it should meet.
//
//   decimal_engine_funcs [seconds-per-measurement]
#include "engine_timing.h"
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

using namespace engine_timing;

namespace {

// Seconds handed to measure for each comparison; main replaces it from the first argument before
// anything is timed.
double budget = 0.3;

// Builds a random decimal string of n digits. The first is drawn from 1 to 9, so no leading zero
// shortens the number and it really has n significant digits; an n below 1 still yields one digit.
std::string digits(std::mt19937_64 &rng, int n) {
    std::string s(1, (char)('1' + rng() % 9));
    for (int i = 1; i < n; i++)
        s += (char)('0' + rng() % 10);
    return s;
}

// Counts the checks whose ratio was over the limit. It feeds only the closing line, as the exit
// status is 0 either way.
int worse = 0;

Timing timed(const std::function<void()> &engine, const std::function<void()> &base) {
    return measure(engine, base, budget);
}

void check(const char *what, const Timing &t, double limit) {
    if (!report(what, t, limit))
        worse++;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        budget = std::atof(argv[1]);
    std::mt19937_64 rng(42);
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    // mpd_maxcontext fills in the whole context, so these narrower settings have to come after it.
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
    // Integers have no fraction digits, so the dividend is twice as long: 56 digits over 28 leave
    // a quotient of 28 or 29, about the engine's precision. The root of a 56-digit integer
    // likewise has 28 digits.
    mpz_set_str(za, digits(rng, 56).c_str(), 10);
    mpz_set_str(zb, digits(rng, 28).c_str(), 10);

    check("divide, 28 digits / mpz_tdiv_q 56/28",
          timed([&] { mpd_qdiv(r, a, b, &ctx, &st); }, [&] { mpz_tdiv_q(zq, za, zb); }), 4.0);
    check("sqrt, 28 digits / mpz_sqrt 56 digits",
          timed([&] { mpd_qsqrt(r, a, &ctx, &st); }, [&] { mpz_sqrt(zq, za); }), 4.0);

    for (int prec : {28, 1000}) {
        // A decimal digit takes about 3.32 bits, so 28 digits need 94 bits and 1000 need 3322;
        // both choices lie slightly above.
        mpfr_prec_t bits = prec == 28 ? 96 : 3330;
        ctx.prec = prec;
        // The digit after the point is never 0, so the operand lies between 1.1 and 2 and its
        // logarithm stays clear of zero.
        std::string sx = "1." + digits(rng, prec - 1);
        mpd_qset_string(a, sx.c_str(), &ctx, &st);
        mpfr_t x, y;
        mpfr_init2(x, bits);
        mpfr_init2(y, bits);
        mpfr_set_str(x, sx.c_str(), 10, MPFR_RNDN);
        double limit = prec == 28 ? 4.0 : 2.5;
        char name[64];
        snprintf(name, sizeof name, "exp, %d digits / mpfr_exp %ld bits", prec, (long)bits);
        check(name, timed([&] { mpd_qexp(r, a, &ctx, &st); }, [&] { mpfr_exp(y, x, MPFR_RNDN); }),
              limit);
        snprintf(name, sizeof name, "ln, %d digits / mpfr_log %ld bits", prec, (long)bits);
        check(name, timed([&] { mpd_qln(r, a, &ctx, &st); }, [&] { mpfr_log(y, x, MPFR_RNDN); }),
              limit);
        mpfr_clears(x, y, nullptr);
    }
    mpz_clears(za, zb, zq, nullptr);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    // The 6 is fixed text: divide and sqrt, then exp and ln at each of two precisions. Adding a
    // check means changing it.
    printf("%d of 6 targets missed\n", worse);
    return 0;
}
