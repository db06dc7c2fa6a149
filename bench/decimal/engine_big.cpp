// Benchmark: the decimal engine on million-digit operands against GMP measured in the same run.
//
//   multiply, 10^6 digits                 <= 2.5x mpz_mul of integers with the same digits
//   divide 2*10^6 by 10^6 digits to 10^6 <= 3x mpz_tdiv_q
//   square root at precision 10^6         <= 3x mpz_sqrt of a 2*10^6-digit integer
//   import, 10^6 digits in 30-bit digits  <= 2x mpz_import + mpz_get_str
//   export, 10^6 digits in 30-bit digits  <= 2x mpz_set_str + mpz_export
//   to-sci, 10^6 digits                   <= 0.1x mpz_get_str
//   exp, ln at precision 10^5             <= 2.5x mpfr_exp / mpfr_log at the same bits
//                                            (operands of 10^5 digits)
//
// Prints one line per operation with both times and the ratio range, and a closing verdict.
//   decimal_engine_big            the table above
//   decimal_engine_big --tune     schoolbook, Karatsuba and Kronecker times around the thresholds
//   decimal_engine_big --exp-ln   only exp and ln
#include "bigops.h"
#include "engine_timing.h"

#include <gmp.h>
#include <mpfr.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace mpdi;
using namespace engine_timing;

namespace {

double seconds(const std::function<void()> &f) {
    using clk = std::chrono::steady_clock;
    double best = 1e30;
    int reps = 0;
    double total = 0;
    while (reps < 3 || (total < 0.3 && reps < 200)) {
        auto t0 = clk::now();
        f();
        double dt = std::chrono::duration<double>(clk::now() - t0).count();
        if (dt < best)
            best = dt;
        total += dt;
        reps++;
    }
    return best;
}

// Million-digit operations take milliseconds a call: a few long rounds.
Timing paired(const std::function<void()> &f, const std::function<void()> &g) {
    return measure(f, g, 0.6, 9);
}

bool verdict = true;

void check(const char *what, const Timing &t, double limit) {
    verdict = report(what, t, limit) && verdict;
}

std::string random_digits(size_t n, std::mt19937_64 &g) {
    std::string s(n, '0');
    for (auto &c : s)
        c = (char)('0' + g() % 10);
    s[0] = '8';
    return s;
}

void tune() {
    std::mt19937_64 g(1);
    printf("%8s %14s %14s %14s %14s\n", "words", "schoolbook us", "karatsuba us", "kronecker us",
           "pair us");
    for (mpd_ssize_t n : {2,  3,   4,   6,   8,   10,  12,  16,   24,   32,   40,   48,   64,
                          96, 128, 256, 512, 640, 768, 896, 1000, 1250, 1500, 2000, 3000, 5000}) {
        std::vector<mpd_uint_t> a(n), b(n), r(2 * n);
        for (auto &w : a)
            w = g() % RADIX;
        for (auto &w : b)
            w = g() % RADIX;
        double t[4];
        int i = 0;
        for (MulTier tier :
             {MulTier::Schoolbook, MulTier::Karatsuba, MulTier::Kronecker, MulTier::KroneckerPair})
            t[i++] = seconds([&] { mul_words_tiered(r.data(), a.data(), n, b.data(), n, tier); });
        printf("%8ld %14.2f %14.2f %14.2f %14.2f\n", (long)n, t[0] * 1e6, t[1] * 1e6, t[2] * 1e6,
               t[3] * 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--tune") == 0) {
        tune();
        return 0;
    }
    const bool only_exp_ln = argc > 1 && strcmp(argv[1], "--exp-ln") == 0;
    std::mt19937_64 g(2);
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    const size_t N = 1000000;
    std::string xs = random_digits(N, g), ys = random_digits(N, g);
    mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
    uint32_t st = 0;
    mpd_qset_string(a, xs.c_str(), &ctx, &st);
    mpd_qset_string(b, ys.c_str(), &ctx, &st);
    mpz_t za, zb, zr;
    mpz_init_set_str(za, xs.c_str(), 10);
    mpz_init_set_str(zb, ys.c_str(), 10);
    mpz_init(zr);

    double ours, gmp;
    Timing t;
    if (!only_exp_ln) {
        t = paired(
            [&] {
                uint32_t s = 0;
                mpd_qmul(r, a, b, &ctx, &s);
            },
            [&] { mpz_mul(zr, za, zb); });
        check("multiply 10^6 x 10^6 digits", t, 2.5);

        {
            std::string ws = random_digits(2 * N, g);
            mpd_t *w = mpd_qnew();
            mpd_qset_string(w, ws.c_str(), &ctx, &st);
            mpz_t zw;
            mpz_init_set_str(zw, ws.c_str(), 10);
            mpd_context_t c6 = ctx;
            c6.prec = (mpd_ssize_t)N;
            t = paired(
                [&] {
                    uint32_t s = 0;
                    mpd_qdiv(r, w, b, &c6, &s);
                },
                [&] { mpz_tdiv_q(zr, zw, zb); });
            check("divide 2*10^6 / 10^6 digits, prec 10^6", t, 3.0);
            t = paired(
                [&] {
                    uint32_t s = 0;
                    mpd_qsqrt(r, a, &c6, &s);
                },
                [&] { mpz_sqrt(zr, zw); });
            check("sqrt at prec 10^6", t, 3.0);
            mpz_clear(zw);
            mpd_del(w);
        }

        // 30-bit digits of a
        size_t nd = 0;
        std::vector<uint32_t> digs((mpz_sizeinbase(za, 2) + 29) / 30 + 1);
        mpz_export(digs.data(), &nd, -1, sizeof(uint32_t), 0, 2, za);
        std::vector<char> buf(N + 2);
        t = paired(
            [&] {
                uint32_t s = 0;
                mpd_qimport_u32(r, digs.data(), nd, MPD_POS, 1U << 30, &ctx, &s);
            },
            [&] {
                mpz_import(zr, nd, -1, sizeof(uint32_t), 0, 2, digs.data());
                mpz_get_str(buf.data(), 10, zr);
            });
        check("import 10^6 digits (30-bit digits)", t, 2.0);

        std::vector<uint32_t> out(nd + 2);
        t = paired(
            [&] {
                uint32_t s = 0;
                uint32_t *p = out.data();
                mpd_qexport_u32(&p, out.size(), 1U << 30, a, &s);
            },
            [&] {
                size_t m;
                mpz_set_str(zr, xs.c_str(), 10);
                mpz_export(out.data(), &m, -1, sizeof(uint32_t), 0, 2, zr);
            });
        check("export 10^6 digits (30-bit digits)", t, 2.0);

        t = paired(
            [&] {
                char *s = mpd_to_sci(a, 1);
                mpd_free(s);
            },
            [&] { mpz_get_str(buf.data(), 10, za); });
        check("to-sci 10^6 digits", t, 0.1);
    }

    {
        // exp and ln of 10^5-digit operands at precision 10^5; MPFR gets the same values at
        // the same bits (the decimal result needs that many for its digits)
        const mpd_ssize_t P = 100000;
        mpd_context_t cp = ctx;
        cp.prec = P;
        const mpfr_prec_t bits = (mpfr_prec_t)((double)P * 3.3219280948873623) + 1;
        std::string es = random_digits((size_t)P, g), ls = random_digits((size_t)P, g);
        es[0] = '2';
        mpd_t *x = mpd_qnew(), *y = mpd_qnew();
        mpd_qset_string(x, ("0." + es + "E+1").c_str(), &ctx, &st); // 2.xxx
        mpd_qset_string(y, ("0." + ls + "E+3").c_str(), &ctx, &st); // 8xx.xxx
        mpfr_t fx, fy, fr;
        mpfr_inits2(bits, fx, fy, fr, nullptr);
        mpfr_set_str(fx, ("0." + es + "e1").c_str(), 10, MPFR_RNDN);
        mpfr_set_str(fy, ("0." + ls + "e3").c_str(), 10, MPFR_RNDN);
        t = paired(
            [&] {
                uint32_t s = 0;
                mpd_qexp(r, x, &cp, &s);
            },
            [&] { mpfr_exp(fr, fx, MPFR_RNDN); });
        check("exp at prec 10^5", t, 2.5);
        t = paired(
            [&] {
                uint32_t s = 0;
                mpd_qln(r, y, &cp, &s);
            },
            [&] { mpfr_log(fr, fy, MPFR_RNDN); });
        check("ln at prec 10^5", t, 2.5);
        // first calls, each on a new thread: MPFR's constants and the engine's ln 10 are
        // thread-local, so both sides compute them (not held to a limit)
        auto cold = [&](const std::function<void()> &f) {
            return seconds([&] { std::thread(f).join(); });
        };
        ours = cold([&] {
            uint32_t s = 0;
            mpd_qexp(r, x, &cp, &s);
        });
        gmp = cold([&] { mpfr_exp(fr, fx, MPFR_RNDN); });
        printf("%-40s %10.3f ms  mpfr %9.3f ms  ratio %5.2f\n", "exp at prec 10^5, first call",
               ours * 1e3, gmp * 1e3, ours / gmp);
        ours = cold([&] {
            uint32_t s = 0;
            mpd_qln(r, y, &cp, &s);
        });
        gmp = cold([&] { mpfr_log(fr, fy, MPFR_RNDN); });
        printf("%-40s %10.3f ms  mpfr %9.3f ms  ratio %5.2f\n", "ln at prec 10^5, first call",
               ours * 1e3, gmp * 1e3, ours / gmp);
        mpfr_clears(fx, fy, fr, nullptr);
        mpd_del(x);
        mpd_del(y);
    }

    printf("%s\n", verdict ? "all within limits" : "SOME ABOVE LIMITS");
    mpz_clears(za, zb, zr, nullptr);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    return 0;
}
