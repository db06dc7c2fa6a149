// Large operands: the multiplication tiers against GMP and against each other
// at every threshold, base 2^30 import/export against mpz_import/mpz_export,
// refused allocations (NaN with Malloc_error, nothing leaked).
//
//   decimal_engine_big               the in-process tests
//   decimal_engine_big --oom-mul     one 10^8-digit multiply, meant to run under `ulimit -v`
#include "bigops.h"
#include "natural.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace mpdi;

namespace {

// Only check() changes these two. main prints both and turns a nonzero failed into exit status 1,
// so a comparison that bypasses check() has no effect on the outcome.
int passed = 0, failed = 0;

// Counts a mismatch and carries on instead of aborting, so one run reports all of them. Only
// failures are printed, to stderr, and the text in what is therefore the sole clue to the
// operands: callers put sizes, kind and status into it.
void check(bool ok, const std::string &what) {
    if (ok) {
        passed++;
        return;
    }
    failed++;
    fprintf(stderr, "FAIL %s\n", what.c_str());
}

// mpd_to_sci allocates its string through the library's hooks, so it goes back through mpd_free
// and not free. A failed allocation becomes a text that equals no digit string, and the comparison
// with GMP fails instead of reading a null pointer.
std::string sci(const mpd_t *d) {
    char *s = mpd_to_sci(d, 1);
    std::string r = s ? s : "<malloc>";
    mpd_free(s);
    return r;
}

std::string mpz_str(const mpz_t z) {
    // mpz_sizeinbase in base 10 is exact or one too large and ignores the sign, hence 2 extra
    // bytes for a minus sign and the terminator. For -99 the buffer has 4 or 5 bytes, and the
    // resize below cuts it to the 3 characters written.
    std::string r(mpz_sizeinbase(z, 10) + 2, '\0');
    mpz_get_str(r.data(), 10, z);
    r.resize(strlen(r.c_str()));
    return r;
}

// digit strings: random, all nines, a power of ten
std::string digits(std::mt19937_64 &g, size_t n, int kind) {
    // n must be at least 1, since kinds 0 and 2 write s[0]. The string starts as n zeros, which
    // kind 2 keeps as the tail of its power of ten.
    std::string s(n, '0');
    if (kind == 1) {
        s.assign(n, '9');
        return s;
    }
    // The result is 10^(n-1), which has n digits: n = 4 gives 1000.
    if (kind == 2) {
        s[0] = '1';
        return s;
    }
    for (auto &c : s)
        c = (char)('0' + g() % 10);
    // A leading zero would make the number shorter than n digits, and the callers derive word
    // counts and scale factors from n.
    if (s[0] == '0')
        s[0] = '7';
    return s;
}

// Owns one mpd_t. Copying is deleted because two owners would free the same number. The destructor
// frees through whatever mpd_free is installed at that moment, so a Dec must end its life under
// the same hooks it was created with; test_refusals depends on this.
struct Dec {
    mpd_t *d = mpd_qnew();
    ~Dec() { mpd_del(d); }
    Dec() = default;
    Dec(const Dec &) = delete;
};

// The largest precision and exponent range, so that integer operands and results here are exact
// and a status of 0 proves that nothing was rounded. It is returned by value, and callers lower
// prec on their own copy.
mpd_context_t maxctx() {
    mpd_context_t c;
    mpd_maxcontext(&c);
    return c;
}

// --- products against mpz_mul --------------------------------------------------

void product_vs_gmp(const std::string &x, const std::string &y, const std::string &label) {
    mpd_context_t ctx = maxctx();
    Dec a, b, r;
    uint32_t st = 0;
    mpd_qset_string(a.d, x.c_str(), &ctx, &st);
    mpd_qset_string(b.d, y.c_str(), &ctx, &st);
    mpd_qmul(r.d, a.d, b.d, &ctx, &st);
    mpz_t za, zb, zr;
    mpz_init_set_str(za, x.c_str(), 10);
    mpz_init_set_str(zb, y.c_str(), 10);
    mpz_init(zr);
    mpz_mul(zr, za, zb);
    // Comparing strings is enough: both operands are integers with exponent 0, so the product has
    // exponent 0 too and prints as plain digits, the form mpz_get_str gives.
    std::string got = sci(r.d), want = mpz_str(zr);
    check(st == 0 && got == want, "product " + label + " (" + std::to_string(x.size()) + " x " +
                                      std::to_string(y.size()) + " digits, status " +
                                      std::to_string(st) + ")");
    // mpz_clears takes a variable argument list, and the trailing null pointer ends it.
    mpz_clears(za, zb, zr, nullptr);
}

void test_products_vs_gmp() {
    // A fixed seed and a generator defined by the C++ standard give the same operands in each run,
    // so a failure can be reproduced.
    std::mt19937_64 g(7);
    for (size_t n : {10000, 100000, 1000000}) {
        for (int kind = 0; kind < 3; kind++) {
            // The second operand is about a third shorter, for example 10000 by 6667 digits, so
            // this is neither a square nor a strongly unbalanced product.
            std::string x = digits(g, n, kind), y = digits(g, n - n / 3, kind);
            product_vs_gmp(x, y, "kind " + std::to_string(kind));
            if (kind == 0) {
                product_vs_gmp("-" + x, x, "square"); // the squaring path, negative sign
                product_vs_gmp(x, digits(g, n / 50, 0), "unbalanced");
            }
        }
    }
    // every tier threshold +-1 word, through mpd_qmul
    for (mpd_ssize_t t : {KARATSUBA_THRESHOLD, KRONECKER_THRESHOLD, KRONECKER_PAIR_THRESHOLD}) {
        for (mpd_ssize_t w = t - 1; w <= t + 1; w++) {
            for (int kind = 0; kind < 2; kind++) {
                // n digits fill exactly w words, and the 5 extra digits of the second operand
                // spill into one more. The product is therefore w by w + 1 words, with the shorter
                // side just below, on and just above the threshold.
                size_t n = (size_t)(w * RDIGITS);
                product_vs_gmp(digits(g, n, kind), digits(g, n + 5, kind),
                               "threshold " + std::to_string(w));
            }
        }
    }
}

// --- division and square root against mpz_tdiv_qr / mpz_sqrt -------------------------------

void divmod_vs_gmp(const std::string &x, const std::string &y, const std::string &label) {
    mpd_context_t ctx = maxctx();
    Dec a, b, q, r, q2, r2;
    // The library adds flags to a status and does not clear it, so each of the two computations
    // needs its own variable for the comparison below.
    uint32_t st = 0, st2 = 0;
    mpd_qset_string(a.d, x.c_str(), &ctx, &st);
    mpd_qset_string(b.d, y.c_str(), &ctx, &st);
    mpd_qdivmod(q.d, r.d, a.d, b.d, &ctx, &st);
    mpz_t za, zb, zq, zr;
    mpz_init_set_str(za, x.c_str(), 10);
    mpz_init_set_str(zb, y.c_str(), 10);
    mpz_inits(zq, zr, nullptr);
    mpz_tdiv_qr(zq, zr, za, zb);
    std::string what = "divmod " + label + " (" + std::to_string(x.size()) + " / " +
                       std::to_string(y.size()) + " digits)";
    // Quotient and remainder are both checked, since a quotient that is one too small with a
    // remainder that is too large by the divisor still satisfies a = q * b + r. With integer
    // operands both results have exponent 0 and print as plain digits.
    check(st == 0 && sci(q.d) == mpz_str(zq) && sci(r.d) == mpz_str(zr), what);
    // the long division gives the same digits and status
    if (x.size() <= 300000) {
        // The object lives only to the end of this block, so q and r above come from the normal
        // choice of algorithm and only q2 and r2 from long division. The size limit keeps the slow
        // method out of the largest case, a dividend of 2000000 digits. mpd_cmp_total also tells
        // apart equal values with different exponents.
        LongDivisionOnly longdiv;
        mpd_qdivmod(q2.d, r2.d, a.d, b.d, &ctx, &st2);
        check(st2 == st && mpd_cmp_total(q.d, q2.d) == 0 && mpd_cmp_total(r.d, r2.d) == 0,
              what + " = long division");
    }
    mpz_clears(za, zb, zq, zr, nullptr);
}

// A rounded quotient has no direct counterpart in GMP's integer division, so the reference is the
// engine's own long division on the same operands, with the status compared as well.
void quotient_same(const std::string &x, const std::string &y, mpd_ssize_t prec, int round) {
    mpd_context_t ctx = maxctx();
    ctx.prec = prec;
    ctx.round = round;
    Dec a, b, q, q2;
    uint32_t st = 0, st2 = 0;
    mpd_qset_string(a.d, x.c_str(), &ctx, &st);
    mpd_qset_string(b.d, y.c_str(), &ctx, &st);
    // The operands were read under the lowered precision: a 30000-digit dividend at prec 20000 is
    // rounded to 20000 digits and leaves its flags in st. They are dropped here because st2 starts
    // from 0 and must match.
    st = 0;
    mpd_qdiv(q.d, a.d, b.d, &ctx, &st);
    {
        LongDivisionOnly longdiv;
        mpd_qdiv(q2.d, a.d, b.d, &ctx, &st2);
    }
    check(st == st2 && sci(q.d) == sci(q2.d),
          "divide at prec " + std::to_string(prec) + " = long division");
}

void isqrt_vs_gmp(const std::string &x, const std::string &label) {
    mpd_context_t ctx = maxctx();
    Dec a, r;
    uint32_t st = 0;
    mpd_qset_string(a.d, x.c_str(), &ctx, &st);
    bool exact = false;
    bool ok = nat_isqrt(r.d, a.d, &exact, &st);
    mpz_t za, zr, zs;
    mpz_init_set_str(za, x.c_str(), 10);
    mpz_inits(zr, zs, nullptr);
    mpz_sqrtrem(zr, zs, za);
    // GMP leaves the root rounded down and the remainder x - root^2, which is 0 just for perfect
    // squares; the engine's exact flag has to agree. For 15 that is root 3, remainder 6, not
    // exact; for 16 it is 4, 0, exact.
    check(ok && st == 0 && sci(r.d) == mpz_str(zr) && exact == (mpz_sgn(zs) == 0),
          "isqrt " + label + " (" + std::to_string(x.size()) + " digits)");
    mpz_clears(za, zr, zs, nullptr);
}

void test_division_sqrt() {
    std::mt19937_64 g(17);
    for (size_t n : {10000, 100000, 1000000}) {
        for (int kind = 0; kind < 3; kind++) {
            // Kind 2 divides a power of ten by a random number, as a power of ten over another
            // would give a quotient of 1 followed by zeros.
            std::string x = digits(g, 2 * n, kind), y = digits(g, n, kind == 2 ? 0 : kind);
            divmod_vs_gmp(x, y, "kind " + std::to_string(kind));
        }
    }
    // thresholds +-1 word for the divisor and for the quotient, short quotients, long ones
    const mpd_ssize_t T = NEWTON_DIV_THRESHOLD;
    for (mpd_ssize_t bw = T - 1; bw <= T + 1; bw++) {
        for (mpd_ssize_t qw = T - 1; qw <= T + 1; qw++) {
            // The sizes place both lengths precisely. With 19-digit words, bw = 2 and qw = 3 give
            // bd = 35 and ad = 87 digits; the quotient then has 52 or 53 digits, which is 3 words.
            // Subtracting 3 and 5 leaves room, so the possible extra quotient digit cannot start
            // another word.
            size_t bd = (size_t)(bw * RDIGITS) - 3, ad = bd + (size_t)(qw * RDIGITS) - 5;
            divmod_vs_gmp(digits(g, ad, 0), digits(g, bd, 0),
                          "threshold " + std::to_string(bw) + "/" + std::to_string(qw));
        }
    }
    // quotients in two chunks from a half-length reciprocal, and in chunks of the divisor's length
    for (auto [bw, qw] : std::vector<std::pair<mpd_ssize_t, mpd_ssize_t>>{{600, 2 * T - 1},
                                                                          {600, 2 * T},
                                                                          {600, 2 * T + 1},
                                                                          {T + 20, 2 * T + 39},
                                                                          {T + 20, 2 * T + 40},
                                                                          {T + 20, 2 * T + 41},
                                                                          {T + 20, 2 * T + 42}}) {
        // The sizes follow the same scheme as in the threshold loop. For a divisor of T + 20
        // words, 2 * T + 40 is exactly two divisor lengths, so the last four rows run from one
        // word short of two full chunks to two words beyond them.
        size_t bd = (size_t)(bw * RDIGITS) - 3, ad = bd + (size_t)(qw * RDIGITS) - 5;
        divmod_vs_gmp(digits(g, ad, 0), digits(g, bd, 0),
                      "chunks " + std::to_string(bw) + "/" + std::to_string(qw));
        divmod_vs_gmp(digits(g, ad, 1), digits(g, bd, 0),
                      "chunks nines " + std::to_string(bw) + "/" + std::to_string(qw));
    }
    // The quotient has about 15000 digits, a third of the divisor's length.
    divmod_vs_gmp(digits(g, 60000, 0), digits(g, 45000, 0), "short quotient");
    // Here the quotient has about 188000 digits, more than 15 times the divisor's length.
    divmod_vs_gmp(digits(g, 200000, 0), digits(g, 12000, 0), "long quotient");
    // The divisor is 10^19999, so the expected result is known by hand: a quotient of 20001 nines
    // and a remainder of 19999 nines.
    divmod_vs_gmp(digits(g, 40000, 1), digits(g, 20000, 2), "nines by a power of ten");
    // an exact quotient: (b * c) / b
    {
        std::string b = digits(g, 20000, 0), c = digits(g, 20000, 0);
        mpz_t zb, zc;
        mpz_init_set_str(zb, b.c_str(), 10);
        mpz_init_set_str(zc, c.c_str(), 10);
        // GMP allows the result to overlap an operand, so zc becomes b * c. Dividing it by b must
        // give a remainder that prints as 0, where an estimate slightly too low would leave b
        // itself.
        mpz_mul(zc, zc, zb);
        divmod_vs_gmp(mpz_str(zc), b, "exact");
        mpz_clears(zb, zc, nullptr);
    }
    for (int round : {MPD_ROUND_HALF_EVEN, MPD_ROUND_DOWN, MPD_ROUND_CEILING})
        quotient_same(digits(g, 30000, 0), digits(g, 15000, 0), 20000, round);
    // The dividend is a single digit, far shorter than the divisor, so all the digits of the
    // quotient lie behind the decimal point.
    quotient_same("1", digits(g, 12000, 0), 12000, MPD_ROUND_HALF_UP);
    // integer square roots
    for (mpd_ssize_t w :
         {NEWTON_SQRT_THRESHOLD - 1, NEWTON_SQRT_THRESHOLD, NEWTON_SQRT_THRESHOLD + 1}) {
        // With 19-digit words, w * 19 - 2 is odd for odd w and even for even w. Three neighbouring
        // values of w therefore cover radicands with odd and with even digit counts.
        isqrt_vs_gmp(digits(g, (size_t)(w * RDIGITS) - 2, 0), "threshold " + std::to_string(w));
        isqrt_vs_gmp(digits(g, (size_t)(w * RDIGITS) - 2, 1), "nines " + std::to_string(w));
    }
    {
        // a perfect square and its neighbour below
        std::string s = digits(g, 30000, 0);
        mpz_t z;
        mpz_init_set_str(z, s.c_str(), 10);
        mpz_mul(z, z, z);
        isqrt_vs_gmp(mpz_str(z), "perfect square");
        // s^2 - 1 has the root s - 1 and the remainder 2(s - 1), the largest remainder a root can
        // have. A root that is too high by one would show here: 15 must give 3 and not 4.
        mpz_sub_ui(z, z, 1);
        isqrt_vs_gmp(mpz_str(z), "perfect square - 1");
        mpz_clear(z);
    }
    isqrt_vs_gmp(digits(g, 2000000, 0), "2*10^6 digits");
}

// A rounded square root against GMP: sqrt(x) for an integer x of an even digit count at
// precision prec is floor(sqrt(x * 10^(2k))) (prec + 1 digits) rounded half-even, the remainder
// breaking ties.
void sqrt_vs_gmp(const std::string &x, mpd_ssize_t prec, const std::string &label) {
    mpd_context_t ctx = maxctx();
    Dec a, r, want;
    uint32_t st = 0;
    mpd_qset_string(a.d, x.c_str(), &ctx, &st); // exact
    // The precision is lowered only after x has been read, so the radicand keeps all its digits
    // and only the root is rounded.
    ctx.prec = prec;
    st = 0;
    mpd_qsqrt(r.d, a.d, &ctx, &st);
    // x has 2m digits and its root m digits before the point, so scaling the root by 10^k gives m
    // + k = prec + 1 digits. For x = 20 and prec = 3, k is 3: the root of 20000000 is 4472. prec +
    // 1 must be at least m, because a negative k would turn into a huge unsigned exponent below.
    const long k = (long)prec + 1 - (long)x.size() / 2;
    mpz_t z, root, rem, q;
    mpz_init_set_str(z, x.c_str(), 10);
    mpz_inits(root, rem, q, nullptr);
    mpz_ui_pow_ui(q, 10, (unsigned long)(2 * k));
    mpz_mul(z, z, q);
    mpz_sqrtrem(root, rem, z);
    const bool exact = mpz_sgn(rem) == 0;
    // q held the power of ten until now; it is reused for the root without its last digit, and the
    // call returns that digit. 4472 splits into q = 447 and d = 2.
    const unsigned long d = mpz_fdiv_q_ui(q, root, 10);
    // A dropped 5 is a tie only if the square root came out exact; any remainder puts the value
    // above the middle. In a true tie an odd q goes up and an even one stays: 4475 gives 448, 4465
    // gives 446.
    if (d > 5 || (d == 5 && (!exact || mpz_odd_p(q))))
        mpz_add_ui(q, q, 1);
    uint32_t wst = 0;
    // Dropping one digit leaves a scale of 10^(k-1), hence the exponent 1 - k: 447E-2 is 4.47. If
    // the increment carries from 999 to 1000, reading it at prec 3 only removes a zero, and the
    // value is unchanged.
    mpd_qset_string(want.d, (mpz_str(q) + "E" + std::to_string(1 - k)).c_str(), &ctx, &wst);
    // The result is exact only if the root left no remainder and the dropped digit was 0. Either
    // one alone must raise Inexact.
    const bool inexact = !(exact && d == 0);
    uint32_t cst = 0;
    // The comparison is by value because an exact root may carry another exponent than the
    // reference, as 4 and 4.00 do.
    check(mpd_qcmp(r.d, want.d, &cst) == 0 && ((st & MPD_Inexact) != 0) == inexact,
          "sqrt " + label + " at prec " + std::to_string(prec) + " = GMP");
    mpz_clears(z, root, rem, q, nullptr);
}

// the digits of z + delta, |delta| <= 1
std::string plus(const mpz_t z, int delta) {
    // The GMP functions take unsigned long, so the sign of delta selects addition or subtraction.
    // The sum goes into a copy because the callers use z again for the next delta.
    mpz_t t;
    mpz_init(t);
    if (delta >= 0)
        mpz_add_ui(t, z, (unsigned long)delta);
    else
        mpz_sub_ui(t, z, (unsigned long)-delta);
    std::string s = mpz_str(t);
    mpz_clear(t);
    return s;
}

// Long quotients and roots are decided from an estimate with a guard word; exact results and
// results next to exact ones leave the guard undecided and take the exact path.
void test_guarded_estimates() {
    std::mt19937_64 g(23);
    std::string b = digits(g, 20000, 0), c = digits(g, 20000, 0);
    // c^2 then lies between 64 and 81 times 10^39998 and has 40000 digits. With a first digit of 3
    // or less it could have 39999, and the digit count in sqrt_vs_gmp would be off by one.
    c[0] = '8'; // c^2 has an even number of digits
    mpz_t zb, zc, z;
    mpz_init_set_str(zb, b.c_str(), 10);
    mpz_init_set_str(zc, c.c_str(), 10);
    mpz_init(z);
    mpz_mul(z, zb, zc);
    // The quotient is c, or c plus or minus 1/b. As 1/b is near 10^-20000, the digits behind the
    // point are a run of about 20000 zeros or nines, and no precision used here reaches the end of
    // that run.
    for (int delta : {0, 1, -1}) {
        mpd_context_t max = maxctx();
        Dec x, y, q, q2;
        uint32_t st = 0;
        mpd_qset_string(x.d, plus(z, delta).c_str(), &max, &st);
        mpd_qset_string(y.d, b.c_str(), &max, &st);
        // c has 20000 digits: the first precision just holds it, and the others go 10 and 10000
        // digits into the fraction.
        for (mpd_ssize_t prec : {20000, 20010, 30000}) {
            mpd_context_t ctx = max;
            ctx.prec = prec;
            uint32_t st1 = 0, st2 = 0;
            mpd_qdiv(q.d, x.d, y.d, &ctx, &st1);
            {
                LongDivisionOnly longdiv;
                mpd_qdiv(q2.d, x.d, y.d, &ctx, &st2);
            }
            // The rounded digits may be those of c for all three values of delta, so Inexact is
            // what tells them apart: it must be set exactly when delta is not 0.
            check(st1 == st2 && sci(q.d) == sci(q2.d) && ((st1 & MPD_Inexact) != 0) == (delta != 0),
                  "(b * c + " + std::to_string(delta) + ") / b at prec " + std::to_string(prec) +
                      " = long division");
        }
    }
    // squares, their neighbours, and random radicands
    mpz_mul(z, zc, zc);
    // z now holds c^2, whose neighbours have roots that differ from c by about 1/(2c). That again
    // leaves roughly 20000 zeros or nines behind the point. At prec 20000 the reference uses k =
    // 1, a single digit more than the result.
    for (int delta : {0, 1, -1})
        for (mpd_ssize_t prec : {20000, 20010, 30000})
            sqrt_vs_gmp(plus(z, delta), prec, "square " + std::to_string(delta));
    // Kind 2 is 10^19999, an odd power of ten, so its root is inexact even though the radicand is
    // nearly all zeros.
    for (int kind = 0; kind < 3; kind++)
        sqrt_vs_gmp(digits(g, 20000, kind), 20000, "kind " + std::to_string(kind));
    sqrt_vs_gmp(digits(g, 100000, 0), 100000, "100000 digits");
    mpz_clears(zb, zc, z, nullptr);
}

// --- the tiers against schoolbook --------------------------------------------------

void tiers_agree(mpd_ssize_t an, mpd_ssize_t bn, bool nines, std::mt19937_64 &g) {
    // Words are stored least significant first, and the product of an by bn words takes at most an
    // + bn words, the size of both result vectors. The size list in test_tiers has an >= bn
    // throughout.
    std::vector<mpd_uint_t> a(an), b(bn), want(an + bn), got(an + bn);
    for (auto &w : a)
        w = nines ? RADIX - 1 : g() % RADIX;
    for (auto &w : b)
        w = nines ? RADIX - 1 : g() % RADIX;
    // Keeps the top word from being 0, so the operand really has the stated length. The word stays
    // in range: RADIX is even, so an even word is at most RADIX - 2 and can take the 1, and RADIX
    // - 1 is odd already.
    a[an - 1] |= 1;
    b[bn - 1] |= 1;
    mul_schoolbook(want.data(), a.data(), an, b.data(), bn);
    for (MulTier tier :
         {MulTier::Karatsuba, MulTier::Kronecker, MulTier::KroneckerPair, MulTier::Auto}) {
        // Overwrites the previous tier's result, which is normally correct. A word that the next
        // tier fails to write then shows up as a mismatch.
        std::fill(got.begin(), got.end(), (mpd_uint_t)12345);
        bool ok = mul_words_tiered(got.data(), a.data(), an, b.data(), bn, tier);
        check(ok && got == want, "tier " + std::to_string((int)tier) + " " + std::to_string(an) +
                                     "x" + std::to_string(bn) + (nines ? " nines" : ""));
    }
    // squaring
    if (an == bn) {
        // The same pointer is passed for both operands, so that code which recognises a square by
        // its address is reached too; two equal vectors would not do that. The lengths are equal,
        // so want and got have the right size.
        mul_schoolbook(want.data(), a.data(), an, a.data(), an);
        for (MulTier tier : {MulTier::Kronecker, MulTier::KroneckerPair}) {
            bool ok = mul_words_tiered(got.data(), a.data(), an, a.data(), an, tier);
            check(ok && got == want,
                  "kronecker square " + std::to_string(an) + " tier " + std::to_string((int)tier));
        }
    }
}

// the natural number w[0..n) as an mpz
void words_mpz(mpz_t z, const mpd_uint_t *w, mpd_ssize_t n) {
    // Works down from the top word, multiplying by RADIX and adding the next word: the words {5,
    // 2} give 2 * RADIX + 5. Leading zero words do no harm, which matters for wrapped products, as
    // these have a fixed length of L words.
    mpz_set_ui(z, 0);
    for (mpd_ssize_t i = n - 1; i >= 0; i--) {
        mpz_mul_ui(z, z, (unsigned long)RADIX);
        mpz_add_ui(z, z, (unsigned long)w[i]);
    }
}

// wrap-around products against GMP: a * b mod (RADIX^L - 1), canonical
void mulmod_vs_gmp(mpd_ssize_t L, mpd_ssize_t an, mpd_ssize_t bn, int kind, std::mt19937_64 &g,
                   MulTier tier) {
    // Kind 0 takes two random operands, kind 1 two of all nines, kind 2 a random one and nines,
    // kind 3 the square of a random one. r starts with a filler so that unwritten words are
    // noticed.
    std::vector<mpd_uint_t> a(an), b(bn), r(L, 12345);
    for (auto &w : a)
        w = kind == 1 ? RADIX - 1 : g() % RADIX;
    for (auto &w : b)
        w = kind >= 1 ? RADIX - 1 : g() % RADIX;
    // The engine gets a twice below; b is set only so that GMP multiplies the same numbers. Kind 3
    // therefore needs an == bn, which its callers ensure.
    if (kind == 3)
        b = a; // a square
    bool ok = kind == 3 ? mulmod_words(r.data(), L, a.data(), an, a.data(), an, tier)
                        : mulmod_words(r.data(), L, a.data(), an, b.data(), bn, tier);
    mpz_t za, zb, zm, zr;
    mpz_inits(za, zb, zm, zr, nullptr);
    words_mpz(za, a.data(), an);
    words_mpz(zb, b.data(), bn);
    // RADIX^L leaves the remainder 1, so product words from position L upward are added onto the
    // words from position 0. In radix 10 with L = 2 the modulus is 99: 57 * 68 = 3876 folds to 38
    // + 76 = 114 and then to 1 + 14 = 15.
    mpz_ui_pow_ui(zm, (unsigned long)RADIX, (unsigned long)L);
    mpz_sub_ui(zm, zm, 1);
    mpz_mul(za, za, zb);
    mpz_mod(za, za, zm);
    words_mpz(zr, r.data(), L);
    // mpz_mod yields a value from 0 to RADIX^L - 2. All nines in r stand for the same residue as 0
    // but would fail here, so this also checks that the engine returns the canonical form.
    check(ok && mpz_cmp(za, zr) == 0, "wrapped product L=" + std::to_string(L) + " " +
                                          std::to_string(an) + "x" + std::to_string(bn) + " kind " +
                                          std::to_string(kind) + " tier " +
                                          std::to_string((int)tier));
    mpz_clears(za, zb, zm, zr, nullptr);
}

void test_mulmod() {
    std::mt19937_64 g(23);
    for (mpd_ssize_t lmin :
         {MULMOD_THRESHOLD - 1, MULMOD_THRESHOLD, MULMOD_THRESHOLD + 1, (mpd_ssize_t)3001}) {
        const mpd_ssize_t L = mulmod_length(lmin);
        check(L >= lmin, "wrap length " + std::to_string(lmin));
        // The combined lengths run from about 7/12 of L, where nothing wraps, through about L,
        // where the wrap just begins, to 2L, where the whole upper half wraps. L comes from
        // mulmod_length and may exceed lmin, so most sizes are derived from L.
        std::vector<std::pair<mpd_ssize_t, mpd_ssize_t>> sizes = {{L, L},
                                                                  {L, L - 1},
                                                                  {L - 2, (L + 1) / 2},
                                                                  {L, KRONECKER_THRESHOLD},
                                                                  {L, KRONECKER_THRESHOLD - 1},
                                                                  {(L + 1) / 2, (L + 1) / 2},
                                                                  {L / 3, L / 4},
                                                                  {lmin - 2, 5}};
        for (auto [an, bn] : sizes) {
            for (int kind = 0; kind < 3; kind++)
                mulmod_vs_gmp(L, an, bn, kind, g, MulTier::Auto);
            if (an == bn)
                mulmod_vs_gmp(L, an, an, 3, g, MulTier::Auto);
            mulmod_vs_gmp(L, an, bn, 0, g, MulTier::Schoolbook);
            mulmod_vs_gmp(L, an, bn, 1, g, MulTier::Kronecker); // one point, as when L % 8 = 4
        }
    }
    // the residue 0: (RADIX^L - 1) * b
    const mpd_ssize_t L = mulmod_length(MULMOD_THRESHOLD);
    // The L nines of a are the modulus itself, so the result has to be L zero words and not L
    // nines.
    mulmod_vs_gmp(L, L, L / 2, 1, g, MulTier::Auto);
    mulmod_vs_gmp(L, L, L, 2, g, MulTier::Auto);
    // Two squares: one of 2L - 6 words, where almost the whole upper half wraps, and one of about
    // L + 16 words, where only a few words do.
    mulmod_vs_gmp(L, L - 3, L - 3, 3, g, MulTier::Auto);
    mulmod_vs_gmp(L, L / 2 + 8, L / 2 + 8, 3, g, MulTier::Auto);
}

void test_tiers() {
    std::mt19937_64 g(11);
    std::vector<std::pair<mpd_ssize_t, mpd_ssize_t>> sizes = {
        {1, 1}, {2, 1}, {5, 3}, {39, 39}, {100, 2}, {1001, 1000}, {2048, 2047}, {3000, 1501}};
    // 2 * KARATSUBA_THRESHOLD is where the halves of a Karatsuba step are themselves near the
    // threshold, so recursion begins around there.
    for (mpd_ssize_t t : {KARATSUBA_THRESHOLD, 2 * KARATSUBA_THRESHOLD, KRONECKER_THRESHOLD,
                          KRONECKER_PAIR_THRESHOLD}) {
        for (mpd_ssize_t w = t - 1; w <= t + 1; w++) {
            sizes.push_back({w, w});
            sizes.push_back({3 * w + 7, w}); // unbalanced: chunks and a short last chunk
            sizes.push_back({w + 1, w});
        }
    }
    // Words of RADIX - 1 give the largest column sums and the longest carries, which random words
    // practically never reach.
    for (auto [an, bn] : sizes) {
        tiers_agree(an, bn, false, g);
        tiers_agree(an, bn, true, g);
    }
}

// --- base 2^30 conversions against mpz_import / mpz_export --------------------------

void test_conversions() {
    std::mt19937_64 g(13);
    mpd_context_t ctx = maxctx();
    const uint32_t base = 1U << 30;
    for (size_t n : {1, 2, 63, 64, 65, 200, 3000, 33220 /* 10^6 digits */}) {
        for (int kind = 0; kind < 2; kind++) {
            std::vector<uint32_t> src(n);
            for (auto &d : src)
                d = kind ? base - 1 : (uint32_t)(g() % base);
            // A top digit of 0 would make the number shorter than n digits, and the exported
            // length could no longer be n.
            src[n - 1] |= 1;
            Dec r;
            uint32_t st = 0;
            mpd_qimport_u32(r.d, src.data(), n, MPD_NEG, base, &ctx, &st);
            mpz_t z;
            mpz_init(z);
            // The arguments mean least significant digit first (-1), native byte order (0) and 2
            // unused high bits in each 32-bit word, which leaves the 30 bits of one digit.
            // mpz_import reads only a magnitude, so the sign is applied afterwards to match
            // MPD_NEG.
            mpz_import(z, n, -1, sizeof(uint32_t), 0, 2, src.data());
            mpz_neg(z, z);
            std::string label = std::to_string(n) + " digits" + (kind ? " max" : "");
            check(st == 0 && sci(r.d) == mpz_str(z), "import " + label);

            // export from a number with the same value, also with a positive exponent
            uint32_t *out = nullptr;
            st = 0;
            size_t m = mpd_qexport_u32(&out, 0, base, r.d, &st);
            size_t zn = 0;
            // Room for the bit length divided by 30, rounded up, plus one spare: a single digit of
            // 30 bits gives 2 entries. mpz_export reports the real count in zn, and the vector is
            // cut to it. It ignores the sign, as the engine's export is expected to do for the
            // negative r.
            std::vector<uint32_t> want((mpz_sizeinbase(z, 2) + 29) / 30 + 1);
            mpz_export(want.data(), &zn, -1, sizeof(uint32_t), 0, 2, z);
            want.resize(zn);
            check(st == 0 && m == zn && out && std::equal(want.begin(), want.end(), out),
                  "export " + label);
            mpd_free(out);

            // caller's buffer too short: grown through the allocation hooks
            out = (uint32_t *)mpd_alloc(1, sizeof *out);
            st = 0;
            m = mpd_qexport_u32(&out, 1, base, r.d, &st);
            check(st == 0 && m == zn && std::equal(want.begin(), want.end(), out),
                  "export short buffer " + label);
            mpd_free(out);
            mpz_clear(z);
        }
    }
    // integral values with non-zero exponents export their integer value
    for (const char *s :
         {"123456789012345678901234567890E+700", "4.0000000000000000000000000000000000000000E+100",
          "10000000000000000000000000000000000000000000000000000000000000000000000000000"
          "00000000000000000000000000000000000000000000000000000000000000000000000000000"
          "000000000000000000000000000000000000000000000000000000000000000000000000E-220"}) {
        // The last of the three strings has a negative exponent and is an integer only through the
        // zeros at the end of its coefficient, so the export has to remove digits there instead of
        // adding them.
        Dec d;
        uint32_t st = 0;
        mpd_qset_string(d.d, s, &ctx, &st);
        uint32_t *out = nullptr;
        size_t m = mpd_qexport_u32(&out, 0, base, d.d, &st);
        Dec back;
        // SIZE_MAX is the export's error result and not a length, so it must not reach the import.
        if (m != SIZE_MAX)
            mpd_qimport_u32(back.d, out, m, MPD_POS, base, &ctx, &st);
        // Compared by value, since the imported number has a different exponent from the original.
        check(m != SIZE_MAX && st == 0 && mpd_qcmp(back.d, d.d, &st) == 0,
              std::string("export/import round trip ") + s + " status " + std::to_string(st));
        mpd_free(out);
    }
    // coefficients to and from GMP integers (the transcendental functions' bridge) on both
    // sides of the subquadratic threshold
    const mpd_ssize_t t = CONVERT_GMP_WORDS; // also the limb threshold of the way back
    for (mpd_ssize_t words : {mpd_ssize_t{1}, mpd_ssize_t{2}, t - 1, t, t + 1, 2 * t + 5,
                              mpd_ssize_t{200}, mpd_ssize_t{5000}}) {
        for (int kind = 0; kind < 3; kind++) {
            // Kinds 0 and 1 fill all the words but for 3 digits. Kind 2 has (words - 1) * RDIGITS
            // + 1 digits, a top word of 1 above words of 0: with 19-digit words, words = 2 gives
            // 20 digits, which is 10^19.
            std::string ds =
                digits(g, (size_t)(words * RDIGITS - (kind == 2 ? RDIGITS - 1 : 3)), kind);
            Dec d, back;
            uint32_t st = 0;
            // The sign and the exponent are there to be ignored: only the coefficient may reach z,
            // and want is built from the bare digits.
            mpd_qset_string(d.d, ("-" + ds + "E-5").c_str(), &ctx, &st);
            mpz_t z, want;
            mpz_inits(z, want, nullptr);
            mpz_set_str(want, ds.c_str(), 10);
            bool ok = coeff_to_mpz(z, d.d) && mpz_cmp(z, want) == 0;
            // The number that comes back must be positive with exponent 0 to print as ds. The
            // second comparison requires that mpz_to_coeff leaves its source z unchanged.
            ok = ok && mpz_to_coeff(back.d, z, &st) && st == 0 && sci(back.d) == ds &&
                 mpz_cmp(z, want) == 0;
            check(ok, "coefficient <-> mpz, " + std::to_string(words) + " words, kind " +
                          std::to_string(kind));
            mpz_clears(z, want, nullptr);
        }
    }
    // the small-base and non-power-of-two paths are untouched: 10^k digits
    {
        uint32_t src[100];
        // One hundred digits of 999999999 in base 10^9 are 10^900 - 1, hence the 900 nines
        // expected below.
        for (int i = 0; i < 100; i++)
            src[i] = 999999999u;
        Dec r;
        uint32_t st = 0;
        mpd_qimport_u32(r.d, src, 100, MPD_POS, 1000000000u, &ctx, &st);
        check(st == 0 && sci(r.d) == std::string(900, '9'), "import base 10^9");
    }
}

// --- refused allocations -------------------------------------------------------------

std::atomic<size_t> refuse_above{SIZE_MAX};
// Blocks handed out by the hooks and not yet freed. It returns to 0 only if each number made under
// the hooks is also destroyed under them.
std::atomic<long> live{0};
// The largest size asked of hook_malloc since the last reset, refused requests included. Requests
// to hook_realloc and hook_calloc are not recorded.
std::atomic<size_t> largest{0};

void *hook_malloc(size_t n) {
    size_t l = largest.load();
    // A failed exchange loads the current maximum into l, so the loop body can be empty: it ends
    // once n is stored or another value at least as large is there.
    while (n > l && !largest.compare_exchange_weak(l, n)) {
    }
    if (n > refuse_above.load())
        return nullptr;
    void *p = malloc(n);
    if (p)
        live++;
    return p;
}
// A refusal leaves the old block valid, as realloc does, so live stays as it is. A resized block
// still counts once; only a call with a null p creates a new one.
void *hook_realloc(void *p, size_t n) {
    if (n > refuse_above.load())
        return nullptr;
    void *q = realloc(p, n);
    if (q && !p)
        live++;
    return q;
}
// The product is checked for overflow first, because a wrapped size could pass the limit.
void *hook_calloc(size_t m, size_t n) {
    size_t t;
    if (__builtin_mul_overflow(m, n, &t) || t > refuse_above.load())
        return nullptr;
    void *p = calloc(m, n);
    if (p)
        live++;
    return p;
}
void hook_free(void *p) {
    if (p)
        live--;
    free(p);
}

// a number of `words` coefficient words, filled directly
bool fill(mpd_t *d, mpd_ssize_t words, mpd_uint_t w) {
    // Writing the words directly avoids building and parsing a string of many millions of digits.
    // w must be below RADIX and not 0, as the top word of a coefficient may not be 0.
    uint32_t st = 0;
    if (!mpd_qresize(d, words, &st))
        return false;
    for (mpd_ssize_t i = 0; i < words; i++)
        d->data[i] = w;
    // The length has to be set before setdigits, which derives the digit count from the top word
    // and the number of words. Setting the flags also clears a NaN left by an earlier refused
    // operation.
    d->len = words;
    d->exp = 0;
    mpd_set_flags(d, MPD_POS);
    setdigits(d);
    return true;
}

void test_refusals() {
    // The hooks go in before the first number is made, and all numbers live in the inner blocks.
    // They are thus freed through hook_free before live is checked and before the hooks are taken
    // out again.
    mpd_mallocfunc = hook_malloc;
    mpd_reallocfunc = hook_realloc;
    mpd_callocfunc = hook_calloc;
    mpd_free = hook_free;
    mpd_context_t ctx = maxctx();
    {
        // 10^7 digits: the operands and the product fit below 16 MiB, the packed operands do not
        Dec a, b, r;
        // With 19-digit words this is 526316 words, about 4.2 MB per operand and 8.4 MB for the
        // product, all below the limit of 16777216 bytes set next.
        const mpd_ssize_t words = 10000000 / RDIGITS + 1;
        bool ok = fill(a.d, words, RADIX - 1) && fill(b.d, words, RADIX / 3);
        refuse_above = 16u << 20;
        uint32_t st = 0;
        mpd_qmul(r.d, a.d, b.d, &ctx, &st);
        check(ok && mpd_isnan(r.d) && st == MPD_Malloc_error,
              "10^7-digit multiply refused: status " + std::to_string(st));
        st = 0;
        mpd_qmul(a.d, a.d, b.d, &ctx, &st); // in place: the operand becomes NaN, nothing else
        check(mpd_isnan(a.d) && st == MPD_Malloc_error, "10^7-digit in-place multiply refused");
        refuse_above = SIZE_MAX;
        // division and square root: the Newton steps' products are refused
        Dec q, rem, c;
        // a is a NaN after the refused in-place multiply, so it is filled again, and this needs
        // the limit lifted.
        ok = fill(a.d, words, RADIX - 1) && fill(c.d, words / 2, RADIX / 3);
        refuse_above = 16u << 20;
        st = 0;
        mpd_qdivmod(q.d, rem.d, a.d, c.d, &ctx, &st);
        check(ok && mpd_isnan(q.d) && mpd_isnan(rem.d) && st == MPD_Malloc_error,
              "10^7-digit divmod refused: status " + std::to_string(st));
        st = 0;
        mpd_qdiv(q.d, a.d, c.d, &ctx, &st);
        check(mpd_isnan(q.d) && st == MPD_Malloc_error,
              "10^7-digit divide refused: status " + std::to_string(st));
        mpd_context_t c7 = ctx;
        c7.prec = 10000000;
        st = 0;
        mpd_qsqrt(q.d, a.d, &c7, &st);
        check(mpd_isnan(q.d) && st == MPD_Malloc_error,
              "10^7-digit square root refused: status " + std::to_string(st));
        // within 16 MiB per request, a 10^6-digit root still works
        Dec s6;
        // The limit is still in force, so success here shows that the refusals above depend on the
        // size of the request and that an earlier failure does not spoil later calls.
        fill(s6.d, 1000000 / RDIGITS, RADIX - 2);
        mpd_context_t c6 = ctx;
        c6.prec = 1000000;
        st = 0;
        mpd_qsqrt(q.d, s6.d, &c6, &st);
        check(!mpd_isnan(q.d) && st == (MPD_Inexact | MPD_Rounded),
              "10^6-digit square root under the hook");
        refuse_above = SIZE_MAX;
    }
    {
        // only GMP's scratch is refused: the reservation, the largest request, fails
        Dec a, b, r;
        const mpd_ssize_t words = 1000000 / RDIGITS;
        fill(a.d, words, RADIX - 1);
        fill(b.d, words, 12345);
        // Reset after the operands are filled, so that only requests made by the multiply count.
        largest = 0;
        uint32_t st = 0;
        mpd_qmul(r.d, a.d, b.d, &ctx, &st);
        size_t peak = largest.load();
        check(st == 0 && !mpd_isnan(r.d), "10^6-digit multiply");
        // Refuses requests of peak bytes or more and grants all smaller ones. The multiply must
        // therefore report the failure of its largest request alone, with the rest of its memory
        // available.
        refuse_above = peak - 1;
        st = 0;
        mpd_qmul(r.d, a.d, b.d, &ctx, &st);
        check(mpd_isnan(r.d) && st == MPD_Malloc_error, "reservation refused");
        refuse_above = SIZE_MAX;
        // conversions: refused reservation and buffers
        uint32_t *out = nullptr;
        fill(a.d, words, RADIX - 1);
        for (size_t lim : {(size_t)100000, (size_t)1000, (size_t)10}) {
            refuse_above = lim;
            st = 0;
            size_t m = mpd_qexport_u32(&out, 0, 1U << 30, a.d, &st);
            check(m == SIZE_MAX && st == MPD_Malloc_error && out == nullptr,
                  "export refused " + std::to_string(lim));
            refuse_above = SIZE_MAX;
        }
        // The value has 1200000 bits, about 361000 decimal digits or 152 KB in 19-digit words. The
        // first limit of 200000 bytes would let a coefficient of that size through, so what it
        // refuses is larger; the second also stops the coefficient.
        std::vector<uint32_t> src(40000, (1U << 30) - 1);
        for (size_t lim : {(size_t)200000, (size_t)1000}) {
            refuse_above = lim;
            st = 0;
            mpd_qimport_u32(r.d, src.data(), src.size(), MPD_POS, 1U << 30, &ctx, &st);
            check(mpd_isnan(r.d) && st == MPD_Malloc_error,
                  "import refused " + std::to_string(lim));
            refuse_above = SIZE_MAX;
        }
    }
    {
        // exp, ln, log10 and power at precision 2*10^4: the round's reservation is the largest
        // request; refusing it, or the conversions' buffers, gives NaN and Malloc_error
        mpd_context_t cp = ctx;
        cp.prec = 20000;
        Dec x, y, want, r;
        std::mt19937_64 g(21);
        uint32_t st = 0;
        mpd_qset_string(x.d, ("3." + digits(g, 20000, 0)).c_str(), &ctx, &st);
        mpd_qset_string(y.d, ("0." + digits(g, 20000, 0)).c_str(), &ctx, &st);
        using Op = std::function<void(mpd_t *, uint32_t *)>;
        // The lambdas hold x, y and cp by reference and take only the result and the status, so
        // the same loop can run each function with and without a limit.
        const std::pair<const char *, Op> ops[] = {
            {"exp", [&](mpd_t *res, uint32_t *s) { mpd_qexp(res, x.d, &cp, s); }},
            {"ln", [&](mpd_t *res, uint32_t *s) { mpd_qln(res, x.d, &cp, s); }},
            {"log10", [&](mpd_t *res, uint32_t *s) { mpd_qlog10(res, x.d, &cp, s); }},
            {"power", [&](mpd_t *res, uint32_t *s) { mpd_qpow(res, x.d, y.d, &cp, s); }}};
        for (auto &[name, op] : ops) {
            largest = 0;
            st = 0;
            op(want.d, &st);
            // Read right after the unrestricted run. The first limit in the list below is one byte
            // less, so it refuses just the largest request; the other two also stop smaller
            // buffers.
            const size_t reservation = largest.load();
            check(st == (MPD_Inexact | MPD_Rounded) && want.d->digits == cp.prec,
                  std::string(name) + " under the hook");
            for (size_t lim : {reservation - 1, (size_t)100000, (size_t)1000}) {
                refuse_above = lim;
                st = 0;
                op(r.d, &st);
                refuse_above = SIZE_MAX;
                check(mpd_isnan(r.d) && st == MPD_Malloc_error,
                      std::string(name) + " refused above " + std::to_string(lim) + ": status " +
                          std::to_string(st));
            }
            st = 0;
            // The same call must succeed again with the same value, so a refused run may not leave
            // behind half-finished state, such as a cached constant, that later calls would use.
            op(r.d, &st);
            check(mpd_qcmp(r.d, want.d, &st) == 0, std::string(name) + " after refusals");
        }
    }
    check(live.load() == 0, "no allocation outlives its numbers: " + std::to_string(live.load()));
    // saturating estimates fail the reservation instead of wrapping
    check(!reserve(Est(SIZE_MAX / 3) * Est(5)) && !reserve(est_mpn_mul(MPD_SSIZE_MAX, 2)) &&
              reserve(Est(100)),
          "saturating reservations");
    // Restored only after all numbers made under the hooks are gone. The tests that follow in main
    // then allocate without counting or limits.
    mpd_mallocfunc = malloc;
    mpd_reallocfunc = realloc;
    mpd_callocfunc = calloc;
    mpd_free = free;
}

// --- under `ulimit -v`: one 10^8-digit multiply ------------------------------------------

int oom_mul() {
    // The clock starts before the operands are built, so the 5 seconds checked at the end cover
    // filling them as well as the multiply.
    auto t0 = std::chrono::steady_clock::now();
    mpd_context_t ctx = maxctx();
    mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
    // With 19-digit words that is 5263158 words, about 42 MB for each operand. If even these do
    // not fit, the exit status is 2, which keeps a too tight memory limit apart from a slow run.
    const mpd_ssize_t words = 100000000 / RDIGITS + 1;
    if (!a || !b || !r || !fill(a, words, RADIX - 1) || !fill(b, words, RADIX / 7)) {
        printf("operands do not fit\n");
        return 2;
    }
    uint32_t st = 0;
    mpd_qmul(r, a, b, &ctx, &st);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%s 0x%x %.2fs\n", mpd_isnan(r) ? "NaN" : "number", st, secs);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    // NaN and a number both count as success here; which one came out is only printed with the
    // status. The exit status is 3 if the run took longer than 5 seconds.
    return secs <= 5.0 ? 0 : 3;
}

// exp(1.5) at precision 10^8
int oom_exp() {
    // The operand has two digits, so the cost comes from the precision alone. Output and exit
    // status follow oom_mul: 0 within 5 seconds, otherwise 3.
    auto t0 = std::chrono::steady_clock::now();
    mpd_context_t ctx = maxctx();
    ctx.prec = 100000000;
    mpd_t *a = mpd_qnew(), *r = mpd_qnew();
    uint32_t st = 0;
    mpd_qset_string(a, "1.5", &ctx, &st);
    mpd_qexp(r, a, &ctx, &st);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%s 0x%x %.2fs\n", mpd_isnan(r) ? "NaN" : "number", st, secs);
    mpd_del(a);
    mpd_del(r);
    return secs <= 5.0 ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
    // The two special modes return before any other test runs, so that the memory limit and the
    // time apply to a single operation. They do not use the counters.
    if (argc > 1 && std::string(argv[1]) == "--oom-mul")
        return oom_mul();
    if (argc > 1 && std::string(argv[1]) == "--oom-exp")
        return oom_exp();
    // Each test seeds its own generator, so its operands do not depend on which tests ran before
    // it. test_refusals changes global hooks and the limit but resets both before it returns.
    test_tiers();
    test_mulmod();
    test_conversions();
    test_refusals();
    test_products_vs_gmp();
    test_division_sqrt();
    test_guarded_estimates();
    printf("big: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
