// Benchmark: the decimal engine on 28-digit operands against GMP measured in the same run.
//
//   add, multiply         <= 4x mpz_add / mpz_mul on integers of equal digits
//   quantize to 0.01      <= 4x mpz_tdiv_q_ui
//   parse, to-sci         <= 1x mpz_set_str / mpz_get_str (base 10)
// and, under the same limits, the shapes of a priced call record: subtract, a one-word
// multiply and quantize, a four-digit parse.
//
// Prints one line per operation with both times and the ratio, and a closing verdict.
// Usage: decimal_engine_small [seconds-per-measurement, default 0.2]
#include "engine_timing.h"
#include "mpdec_engine.h"

#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace engine_timing;

namespace {

double budget = 0.2;
// Volatile, so the store in each timed lambda must be carried out and the compiler can't drop the
// result it reads.
volatile uint64_t sink;

// One finished measurement. Rows are kept until the end, so reporting happens after all the timing
// is done; name is a bare pointer, which suits the string literals passed in.
struct Row {
    const char *name;
    Timing timing;
    double limit;
};

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        budget = atof(argv[1]);
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    ctx.prec = 28;
    ctx.emax = 999999;
    ctx.emin = -999999;
    ctx.round = MPD_ROUND_HALF_EVEN;
    ctx.traps = 0;

    // operands: 28 significant digits; results in Decimal-like numbers (4 inline words)
    const char *xs = "1234567890123456789012345678";
    const char *ys = "9876543210987654321098765432";
    const char *qx = "12345678901234567890.12345678"; // 28 digits, quantized to 0.01
    // Room for four words per number. With 64-bit words of 19 digits, a 28-digit operand takes two
    // and a 56-digit product three. The flags mark both the struct and its buffer as static, so
    // the library doesn't free them.
    mpd_uint_t xd[4], yd[4], rd[4], qd[4], hd[4];
    mpd_t x = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, xd};
    mpd_t y = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, yd};
    mpd_t r = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, rd};
    mpd_t q = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, qd};
    mpd_t hundredth = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, hd};
    uint32_t st = 0;
    mpd_qset_string(&x, xs, &ctx, &st);
    mpd_qset_string(&y, ys, &ctx, &st);
    mpd_qset_string(&q, qx, &ctx, &st);
    mpd_qset_string(&hundredth, "0.01", &ctx, &st);

    mpz_t zx, zy, zr, zq;
    mpz_inits(zx, zy, zr, zq, nullptr);
    mpz_set_str(zx, xs, 10);
    mpz_set_str(zy, ys, 10);
    // The digits of qx without the point, so that GMP divides the same number.
    mpz_set_str(zq, "1234567890123456789012345678", 10);
    mpz_mul(zr, zx, zy); // room for the product

    // a second addend whose sum with x keeps 28 digits (no rounding)
    mpd_uint_t y2d[4];
    mpd_t y2 = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, y2d};
    // The leading digits 1 and 1 add up to 2, so nothing carries into a 29th digit. With y
    // instead, 1.23 + 9.88 gives 11.11 and the sum has to be cut back to 28.
    const char *y2s = "1111111111111111111111111111";
    mpd_qset_string(&y2, y2s, &ctx, &st);
    mpz_t zy2;
    mpz_init_set_str(zy2, y2s, 10);

    // warm up: let the clock settle before anything is measured
    {
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < 0.3) {
            uint32_t s0 = 0;
            mpd_qadd(&r, &x, &y, &ctx, &s0);
            mpz_add(zr, zx, zy);
        }
    }

    std::vector<Row> rows;
    // Measures at once, in 21 rounds, and stores the result. The lambdas capture by reference but
    // are finished with when pair returns, so operands need to live only until then.
    auto pair = [&](const char *name, double limit, const std::function<void()> &a,
                    const std::function<void()> &b) {
        rows.push_back({name, measure(a, b, budget, 21), limit});
    };
    pair(
        "add (28 digits)", 4.0,
        [&] {
            // Status flags accumulate, so each call starts from its own zeroed word.
            uint32_t s = 0;
            mpd_qadd(&r, &x, &y2, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_add(zr, zx, zy2);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "add, rounded (29 -> 28)", 4.0,
        [&] {
            uint32_t s = 0;
            mpd_qadd(&r, &x, &y, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_add(zr, zx, zy);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "multiply (28 digits)", 4.0,
        [&] {
            uint32_t s = 0;
            // The exact product has 56 digits, so the engine's time includes rounding to 28, while
            // GMP keeps the whole product.
            mpd_qmul(&r, &x, &y, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_mul(zr, zx, zy);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "quantize to 0.01", 4.0,
        [&] {
            uint32_t s = 0;
            mpd_qquantize(&r, &q, &hundredth, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            // Going from 8 decimal places to 2 drops 6 digits, hence the division by 10^6. GMP
            // truncates where the engine rounds half to even.
            mpz_tdiv_q_ui(zr, zq, 1000000UL);
            sink = mpz_getlimbn(zr, 0);
        });
    // the shapes of a priced call record: one-word operands, short text
    mpd_uint_t sd[4], rtd[4], prd[4];
    mpd_t secs = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, sd};
    mpd_t rate = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, rtd};
    mpd_t price = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, prd};
    // 4321 x 0.00894 = 38.62974, the price quantized below; GMP multiplies the bare coefficients,
    // 4321 x 894 = 3862974.
    mpd_qset_string(&secs, "4321", &ctx, &st);
    mpd_qset_string(&rate, "0.00894", &ctx, &st);
    mpd_qset_string(&price, "38.62974", &ctx, &st);
    mpz_t zs, zrt;
    mpz_init_set_ui(zs, 4321);
    mpz_init_set_ui(zrt, 894);
    pair(
        "subtract (28 digits)", 4.0,
        [&] {
            uint32_t s = 0;
            // x is smaller than y, so the result is negative, about -8.64 x 10^27. It still has 28
            // digits and needs no rounding.
            mpd_qsub(&r, &x, &y, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_sub(zr, zx, zy);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "multiply (one word)", 4.0,
        [&] {
            uint32_t s = 0;
            mpd_qmul(&r, &rate, &secs, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_mul(zr, zrt, zs);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "quantize (one word)", 4.0,
        [&] {
            uint32_t s = 0;
            mpd_qquantize(&r, &price, &hundredth, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            // Five decimal places down to two drop 3 digits, hence 1000. The dividend is the
            // four-digit 4321, not the price's coefficient, but either fits one limb.
            mpz_tdiv_q_ui(zr, zs, 1000UL);
            sink = mpz_getlimbn(zr, 0);
        });
    pair(
        "parse (4 digits)", 1.0,
        [&] {
            uint32_t s = 0;
            mpd_qset_string(&r, "4321", &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_set_str(zr, "4321", 10);
            sink = mpz_getlimbn(zr, 0);
        });
    // The measurements that use these two have already run inside pair, so they can go before the
    // remaining rows.
    mpz_clears(zs, zrt, nullptr);
    pair(
        "parse (28 digits)", 1.0,
        [&] {
            uint32_t s = 0;
            mpd_qset_string(&r, xs, &ctx, &s);
            sink = r.data[0];
        },
        [&] {
            mpz_set_str(zr, xs, 10);
            sink = mpz_getlimbn(zr, 0);
        });
    void (*gmp_free)(void *, size_t);
    // Given a null buffer, mpz_get_str allocates through GMP's own allocator. Its matching free
    // function is fetched here, outside the timed code, and wants the block size, which is the
    // string length plus its terminator.
    mp_get_memory_functions(nullptr, nullptr, &gmp_free);
    pair(
        "to-sci (28 digits)", 1.0,
        [&] {
            char *s = nullptr;
            mpd_ssize_t n = mpd_to_sci_size(&s, &x, 1);
            // Mixing the length with the first character makes both outputs of the conversion
            // count as used.
            sink = (uint64_t)n + (uint8_t)s[0];
            mpd_free(s);
        },
        [&] {
            char *s = mpz_get_str(nullptr, 10, zx);
            sink = (uint8_t)s[0];
            gmp_free(s, strlen(s) + 1);
        });

    // sanity: the engine's answers
    st = 0;
    // r still holds whatever the last measurement left, so the product is computed again; st was
    // cleared so that the printed status belongs to this call alone. Digits are lost in rounding
    // 56 to 28, so the status isn't zero.
    mpd_qmul(&r, &x, &y, &ctx, &st);
    char *s = mpd_to_sci(&r, 1);
    printf("check: %s x %s = %s (status 0x%x)\n", xs, ys, s, st);
    mpd_free(s);
    st = 0;
    // The expected answer is 12345678901234567890.12, since the dropped 345678 is less than half a
    // unit.
    mpd_qquantize(&r, &q, &hundredth, &ctx, &st);
    s = mpd_to_sci(&r, 1);
    printf("check: quantize(%s, 0.01) = %s (status 0x%x)\n", qx, s, st);
    mpd_free(s);

    int over = 0;
    for (auto &row : rows)
        over += !report(row.name, row.timing, row.limit);
    printf("decimal_engine_small: %zu measured, %d over the limit\n", rows.size(), over);
    mpz_clears(zx, zy, zy2, zr, zq, nullptr);
    mpd_del(&x);
    mpd_del(&y);
    mpd_del(&r);
    mpd_del(&q);
    mpd_del(&hundredth);
    // Unlike a plain printout, the exit status tells a calling script whether some row was over
    // its limit.
    return over ? 1 : 0;
}
