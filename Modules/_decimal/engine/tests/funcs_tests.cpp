// Tests of the decimal engine's division, square root, powers, logarithms and formatter:
// the table of fixed cases, the formatter's cases and refusals, a refusing allocator, and a
// differential test against GMP integers (the test rounds the exact mpz quotient, remainder,
// root or power itself and compares values and the Inexact condition).
#include "mpdec_engine.h"

#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Tests add to this count and carry on, so one run reports as many mismatches as it finds. main
// turns a non-zero count into exit code 1.
int failures = 0;

// The do/while(0) wrapper makes the macro a single statement, so it can stand in an unbraced if. A
// failed check does not leave the function, so the code after it must still cope, for instance
// with a null string.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            failures++;                                                                            \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

// Owns one heap-allocated mpd_t for the length of a scope. Copying is deleted because two owners
// would both pass the same pointer to mpd_del.
struct Dec {
    mpd_t *d;
    Dec() : d(mpd_qnew()) {}
    // Parses under the maximum context rather than the context under test, so that an operand
    // longer than the tested precision reaches the operation unrounded. The parse status is
    // dropped: a malformed literal shows up later as a wrong result, not as an error here.
    explicit Dec(const char *s) : d(mpd_qnew()) {
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t st = 0;
        mpd_qset_string(d, s, &m, &st);
    }
    ~Dec() { mpd_del(d); }
    Dec(const Dec &) = delete;
    Dec &operator=(const Dec &) = delete;
};

// Copies the library's text into a std::string and gives the buffer back with mpd_free, which
// matches the allocator it came from. A null return becomes "<null>", so a failed conversion
// appears as a mismatch instead of a crash.
std::string sci(const mpd_t *d) {
    char *s = mpd_to_sci(d, 1);
    std::string r = s ? s : "<null>";
    if (s)
        mpd_free(s);
    return r;
}

// mpd_maxcontext fills every field first, and the assignments then narrow it to 28 digits and
// exponents of +-999999. Callers adjust prec or round on the returned copy, so a change made in
// one case does not reach the next.
mpd_context_t c28(int round = MPD_ROUND_HALF_EVEN) {
    mpd_context_t c;
    mpd_maxcontext(&c);
    c.prec = 28;
    c.emax = 999999;
    c.emin = -999999;
    c.round = round;
    c.traps = 0;
    c.status = 0;
    c.clamp = 0;
    return c;
}

// Compares text, not value, so exponent and trailing zeros count: "3" and "3.0" would differ. The
// status word must match exactly too, so an extra condition fails the case just as a missing one
// does.
void expect(const char *what, const mpd_t *r, uint32_t st, const char *want, uint32_t want_st) {
    std::string got = sci(r);
    if (got != want || st != want_st) {
        failures++;
        fprintf(stderr, "%s: got %s 0x%x, want %s 0x%x\n", what, got.c_str(), st, want, want_st);
    }
}

// ---------------------------------------------------------------------------

void test_table() {
    {
        mpd_context_t c = c28();
        Dec a("1"), b("3"), r;
        uint32_t st = 0;
        mpd_qdiv(r.d, a.d, b.d, &c, &st);
        expect("1 / 3", r.d, st, "0.3333333333333333333333333333", 0x1040);
    }
    {
        mpd_context_t c = c28();
        Dec a("1E+30"), b("3"), r;
        uint32_t st = 0;
        // The integer quotient 333...3 has 30 digits and the context holds 28. An integer division
        // may not round its quotient, so NaN is wanted rather than a shortened number.
        mpd_qdivint(r.d, a.d, b.d, &c, &st);
        expect("1E+30 divint 3", r.d, st, "NaN", 0x8);
    }
    {
        mpd_context_t c = c28();
        Dec a("1"), b("0"), q, r;
        uint32_t st = 0;
        // Both results share one status word. For 1 / 0 the quotient is infinite while the
        // remainder is undefined; for 0 / 0 below both are NaN.
        mpd_qdivmod(q.d, r.d, a.d, b.d, &c, &st);
        expect("divmod 1 0 (q)", q.d, st, "Infinity", 0x104);
        expect("divmod 1 0 (r)", r.d, st, "NaN", 0x104);
        // The library ORs conditions into the status and does not clear it, so it is reset before
        // each further call. Without this the second expectation would also see the conditions of
        // 1 / 0.
        st = 0;
        Dec z("0");
        mpd_qdivmod(q.d, r.d, z.d, b.d, &c, &st);
        expect("divmod 0 0 (q)", q.d, st, "NaN", 0x10);
        expect("divmod 0 0 (r)", r.d, st, "NaN", 0x10);
    }
    {
        mpd_context_t c = c28(MPD_ROUND_HALF_UP);
        c.prec = 1;
        // The root of 6.25 is exactly 2.5, a tie at one digit. Half-up would give 3, so the wanted
        // 2 shows that the context's mode is not used.
        Dec a("6.25"), r;
        uint32_t st = 0;
        mpd_qsqrt(r.d, a.d, &c, &st);
        expect("sqrt 6.25 prec 1 half-up", r.d, st, "2", 0x1040); // half-even, whatever the mode
    }
    {
        const int modes[] = {MPD_ROUND_HALF_EVEN, MPD_ROUND_HALF_DOWN, MPD_ROUND_HALF_UP,
                             MPD_ROUND_FLOOR, MPD_ROUND_CEILING};
        // The exact power is 1.5, again a tie at one digit, but here the context's mode decides:
        // half-even goes from odd 1 to 2, half-down and floor stay at 1, half-up and ceiling go to
        // 2. The entries pair with modes by index.
        const char *want[] = {"2", "1", "2", "1", "2"};
        for (int i = 0; i < 5; i++) {
            mpd_context_t c = c28(modes[i]);
            c.prec = 1;
            Dec a("2.25"), b("0.5"), r;
            uint32_t st = 0;
            mpd_qpow(r.d, a.d, b.d, &c, &st);
            expect("2.25 ** 0.5 prec 1", r.d, st, want[i], 0x1040);
        }
    }
    {
        // ln 10 continues ...991454684, so a true floor would end in 454. The wanted 455 is the
        // nearest value, which shows that ln rounds to nearest even under a floor context.
        mpd_context_t c = c28(MPD_ROUND_FLOOR);
        Dec a("10"), r;
        uint32_t st = 0;
        mpd_qln(r.d, a.d, &c, &st);
        expect("ln 10 floor", r.d, st, "2.302585092994045684017991455", 0x1040);
    }
    {
        // exp 10 continues ...7900645, so truncation would end in 064. The wanted 065 is the
        // nearest value, although the context asks for rounding down.
        mpd_context_t c = c28(MPD_ROUND_DOWN);
        Dec a("10"), r;
        uint32_t st = 0;
        mpd_qexp(r.d, a.d, &c, &st);
        expect("exp 10 down", r.d, st, "22026.46579480671651695790065", 0x1040);
    }
    {
        mpd_context_t c = c28();
        // An exact power of ten must come back as the plain integer with no condition raised, not
        // as a rounded approximation that happens to print as 3.
        Dec a("1000"), r;
        uint32_t st = 0;
        mpd_qlog10(r.d, a.d, &c, &st);
        expect("log10 1000", r.d, st, "3", 0);
    }
    {
        mpd_context_t c = c28();
        // The result overflows by so much that it has to be recognised from the operand's size.
        // The time limit below fails an implementation that starts computing the series first. The
        // operand's exponent exceeds the context's emax, which works because Dec parses under the
        // maximum context.
        Dec a("1E+1000000"), r;
        uint32_t st = 0;
        auto t0 = std::chrono::steady_clock::now();
        mpd_qexp(r.d, a.d, &c, &st);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        expect("exp 1E+1000000", r.d, st, "Infinity", 0x1840);
        CHECK(secs < 0.05);
    }
    {
        mpd_context_t c = c28();
        // (-2)^3 is -8, and the result keeps that sign: -8 mod 5 gives -3, not the non-negative
        // residue 2.
        Dec a("-2"), b("3"), m("5"), r;
        uint32_t st = 0;
        mpd_qpowmod(r.d, a.d, b.d, m.d, &c, &st);
        expect("powmod -2 3 5", r.d, st, "-3", 0);
        // the general (GMP) path: a modulus above 2^64, exponents in the operands
        Dec a2("12345678901234567890123"), b2("1E+2"), m2("98765432109876543210987"),
            m3("9876543210987654321098.7");
        st = 0;
        mpd_qpowmod(r.d, a2.d, b2.d, m2.d, &c, &st);
        mpz_t x, y, z;
        mpz_inits(x, y, z, nullptr);
        mpz_set_str(x, "12345678901234567890123", 10);
        mpz_set_str(z, "98765432109876543210987", 10);
        // b2 is written as 1E+2, so the library has to expand the exponent, while GMP gets the
        // plain 100.
        mpz_set_ui(y, 100);
        mpz_powm(x, x, y, z);
        // With a null buffer mpz_get_str allocates through GMP's own allocator, malloc by default,
        // so the text is released with free and not with mpd_free.
        char *s = mpz_get_str(nullptr, 10, x);
        expect("powmod big", r.d, st, s, 0);
        free(s);
        mpz_clears(x, y, z, nullptr);
        st = 0;
        mpd_qpowmod(r.d, a2.d, b2.d, m3.d, &c, &st); // modulus not integral
        expect("powmod non-integral modulus", r.d, st, "NaN", 0x100);
        Dec big("1E+28");
        st = 0;
        mpd_qpowmod(r.d, a.d, b.d, big.d, &c, &st); // modulus of 29 digits > prec
        expect("powmod long modulus", r.d, st, "NaN", 0x100);
        Dec zero("0"), neg("-1");
        st = 0;
        mpd_qpowmod(r.d, zero.d, zero.d, m.d, &c, &st);
        expect("powmod 0 0", r.d, st, "NaN", 0x100);
        st = 0;
        mpd_qpowmod(r.d, a.d, neg.d, m.d, &c, &st);
        expect("powmod negative exponent", r.d, st, "NaN", 0x100);
        st = 0;
        mpd_qpowmod(r.d, a.d, b.d, zero.d, &c, &st);
        expect("powmod modulus 0", r.d, st, "NaN", 0x100);
        // the hash's use: 10^e mod 2^61 - 1
        Dec ten("10"), e("123456789"), p("2305843009213693951");
        st = 0;
        mpd_qpowmod(r.d, ten.d, e.d, p.d, &c, &st);
        // The three integers were cleared after the previous comparison and must be initialised
        // again before use.
        mpz_inits(x, y, z, nullptr);
        mpz_set_ui(x, 10);
        mpz_set_ui(y, 123456789);
        mpz_set_str(z, "2305843009213693951", 10);
        mpz_powm(x, x, y, z);
        s = mpz_get_str(nullptr, 10, x);
        expect("powmod hash", r.d, st, s, 0);
        free(s);
        mpz_clears(x, y, z, nullptr);
    }
    {
        // 1 / sqrt(x): digits from PARI/GP, exact cases reduced
        mpd_context_t c = c28();
        // Columns are operand, wanted text and wanted status. The status is kept as hex text so
        // that the whole table can be an array of strings; strtoul converts it below.
        const char *cases[][3] = {{"2", "0.7071067811865475244008443621", "0x1040"},
                                  {"1E-7", "3162.277660168379331998893544", "0x1040"},
                                  {"4", "0.5", "0x0"},
                                  {"0", "Infinity", "0x4"},
                                  {"-1", "NaN", "0x100"}};
        for (auto &k : cases) {
            Dec a(k[0]), r;
            uint32_t st = 0;
            mpd_qinvroot(r.d, a.d, &c, &st);
            expect("invroot", r.d, st, k[1], (uint32_t)strtoul(k[2], nullptr, 16));
        }
    }
    {
        // aliasing: result the same object as an operand
        mpd_context_t c = c28();
        Dec a("355"), b("113");
        uint32_t st = 0;
        mpd_qdiv(a.d, a.d, b.d, &c, &st);
        expect("a = a / b", a.d, st, "3.141592920353982300884955752", 0x1040);
        Dec x("2");
        st = 0;
        mpd_qsqrt(x.d, x.d, &c, &st);
        expect("x = sqrt x", x.d, st, "1.414213562373095048801688724", 0x1040);
        Dec q("7"), r("2");
        st = 0;
        // Both results overwrite both operands: 7 divmod 2 must give 3 and 1. Storing the quotient
        // into q before the remainder is finished would destroy the 7 that is still needed.
        mpd_qdivmod(q.d, r.d, q.d, r.d, &c, &st);
        expect("divmod aliased q", q.d, st, "3", 0);
        expect("divmod aliased r", r.d, st, "1", 0);
    }
}

// ---------------------------------------------------------------------------

void test_format() {
    // caps chooses between E and e in the output, as the two 1E+3 rows with an empty format show.
    // round goes into the context for that row alone.
    struct Case {
        const char *num, *fmt;
        int caps, round;
        const char *want;
    };
    // Zero padding takes part in grouping: 1234 with "010," becomes 00,001,234, ten characters
    // with the separators counted. An explicit alignment turns the zero into an ordinary fill, so
    // "<08" pads 12.5 on the right. Width counts characters, not bytes: the two-byte fill
    // character appears twice before 1.5 to make a width of 5.
    const Case cases[] = {
        {"1234.5", ",.2f", 1, MPD_ROUND_HALF_EVEN, "1,234.50"},
        {"0.125", ".1%", 1, MPD_ROUND_HALF_EVEN, "12.5%"},
        {"5", "*^7", 1, MPD_ROUND_HALF_EVEN, "***5***"},
        {"1234.5", ".3e", 1, MPD_ROUND_HALF_EVEN, "1.234e+3"},
        {"2.5", ".0f", 1, MPD_ROUND_HALF_EVEN, "2"},
        {"2.5", ".0f", 1, MPD_ROUND_HALF_UP, "3"},
        {"1E+3", "", 1, MPD_ROUND_HALF_EVEN, "1E+3"},
        {"1E+3", "", 0, MPD_ROUND_HALF_EVEN, "1e+3"},
        {"1234", "010,", 1, MPD_ROUND_HALF_EVEN, "00,001,234"},
        {"1234567.891", ",", 1, MPD_ROUND_HALF_EVEN, "1,234,567.891"},
        {"-1.5", "+10.3f", 1, MPD_ROUND_HALF_EVEN, "    -1.500"},
        {"1.5", "+", 1, MPD_ROUND_HALF_EVEN, "+1.5"},
        {"-12.5", "08", 1, MPD_ROUND_HALF_EVEN, "-00012.5"},
        {"12.5", "<08", 1, MPD_ROUND_HALF_EVEN, "12.50000"},
        {"-0", "f", 1, MPD_ROUND_HALF_EVEN, "-0"},
        {"1", ".3e", 1, MPD_ROUND_HALF_EVEN, "1.000e+0"},
        {"-Inf", "10", 1, MPD_ROUND_HALF_EVEN, " -Infinity"},
        {"NaN12", "", 1, MPD_ROUND_HALF_EVEN, "NaN12"},
        {"1234.5", ".2", 1, MPD_ROUND_HALF_EVEN, "1.2E+3"},
        {"0.0001234", ".2g", 1, MPD_ROUND_HALF_EVEN, "0.00012"},
        {"1E+3", "f", 1, MPD_ROUND_HALF_EVEN, "1000"},
        {"1.5", "\xc3\xa9>5", 1, MPD_ROUND_HALF_EVEN,
         "\xc3\xa9\xc3\xa9"
         "1.5"},
        {"123456", ".3G", 1, MPD_ROUND_HALF_EVEN, "1.23E+5"},
        {"-1.25", ".1f", 1, MPD_ROUND_FLOOR, "-1.3"},
        {"1234", "09,", 1, MPD_ROUND_HALF_EVEN, "0,001,234"},
        {"1234", "012,.1f", 1, MPD_ROUND_HALF_EVEN, "00,001,234.0"},
    };
    mpd_context_t c = c28();
    for (const Case &k : cases) {
        Dec d(k.num);
        mpd_spec_t spec;
        // After a refused format the spec cannot be relied on, so the row is counted as failed and
        // skipped instead of being formatted.
        if (!mpd_parse_fmt_str(&spec, k.fmt, k.caps)) {
            failures++;
            fprintf(stderr, "format: '%s' refused\n", k.fmt);
            continue;
        }
        // One context serves all rows, so the mode must be set every time. The blocks after the
        // loop reuse c and therefore inherit the mode of the last row.
        c.round = k.round;
        uint32_t st = 0;
        char *s = mpd_qformat_spec(d.d, &spec, &c, &st);
        if (!s || strcmp(s, k.want) != 0) {
            failures++;
            fprintf(stderr, "format %s '%s': got '%s', want '%s'\n", k.num, k.fmt, s ? s : "<null>",
                    k.want);
        }
        if (s)
            mpd_free(s);
    }
    {
        // every group of a long integer part is separated
        Dec d("1E+500");
        mpd_spec_t spec;
        mpd_parse_fmt_str(&spec, ",f", 1);
        uint32_t st = 0;
        char *s = mpd_qformat_spec(d.d, &spec, &c, &st);
        // 10^500 has 501 digits, which make 167 groups of three and so 166 separators. The null
        // test comes first because CHECK evaluates its condition before anything else can stop a
        // failed call.
        CHECK(s && strlen(s) == 501 + 166 && strncmp(s, "100,000,", 8) == 0);
        if (s)
            mpd_free(s);
    }
    // These have to be turned down by the parser itself, before any number is involved. The long
    // run of nines is a width that does not fit in 64 bits, and "." is a precision without digits.
    for (const char *bad :
         {"z.2f", "#.2f", "_", ".2d", ".2fx", "99999999999999999999", ".", ",n", "q"}) {
        mpd_spec_t spec;
        CHECK(!mpd_parse_fmt_str(&spec, bad, 1));
    }
    {
        Dec d("1");
        mpd_spec_t spec;
        // The oversized precision is accepted by the parser and refused at formatting time: the
        // formatter must return null and set exactly one condition. With no string returned there
        // is nothing to free.
        CHECK(mpd_parse_fmt_str(&spec, ".1000000000000000000f", 1)); // MAX_PREC + 1
        uint32_t st = 0;
        char *s = mpd_qformat_spec(d.d, &spec, &c, &st);
        CHECK(s == nullptr);
        CHECK(st == MPD_Invalid_operation);
    }
    {
        mpd_spec_t spec;
        mpd_parse_fmt_str(&spec, "f", 1);
        // Changes one field of a valid spec at a time. The decimal point may not be empty, and a
        // separator must be a single character: "ab" is refused, while the two-byte no-break space
        // is accepted.
        CHECK(mpd_validate_lconv(&spec) == 0);
        spec.dot = "";
        CHECK(mpd_validate_lconv(&spec) < 0);
        spec.dot = "\xd9\xab"; // one two-byte character
        spec.sep = "ab";
        CHECK(mpd_validate_lconv(&spec) < 0);
        spec.sep = "\xc2\xa0";
        // A single group size of 3 repeats to the left, as in the C library's lconv, so 1234567
        // splits into 1, 234 and 567.
        spec.grouping = "\003";
        CHECK(mpd_validate_lconv(&spec) == 0);
        Dec d("1234567.5");
        mpd_context_t cc = c28();
        uint32_t st = 0;
        char *s = mpd_qformat_spec(d.d, &spec, &cc, &st);
        CHECK(s && strcmp(s, "1\xc2\xa0"
                             "234\xc2\xa0"
                             "567\xd9\xab"
                             "5") == 0);
        if (s)
            mpd_free(s);
    }
}

// ---------------------------------------------------------------------------
// allocation hook refusing requests above a limit

size_t refuse_above = 0;
// The original hooks, to which the limited versions forward. Both must be saved before the limited
// versions are installed, or the first small request would call through a null pointer.
void *(*real_malloc)(size_t) = nullptr;
void *(*real_realloc)(void *, size_t) = nullptr;
// The limit applies to each request separately, not to the total in use. A refusal looks like an
// ordinary failed malloc.
void *limited_malloc(size_t n) { return n > refuse_above ? nullptr : real_malloc(n); }
// On refusal the old block is left untouched, as with realloc, so the caller still owns p and must
// free it.
void *limited_realloc(void *p, size_t n) { return n > refuse_above ? nullptr : real_realloc(p, n); }

// Installs the limited hooks, checks that large computations end in an error result within a time
// limit, then restores the originals. The free hook needs no change, since every block handed out
// comes from the original functions.
void test_refused_allocation() {
    real_malloc = mpd_mallocfunc;
    real_realloc = mpd_reallocfunc;
    // With 19 digits in a 64-bit word, a coefficient of 10^6 digits takes about 420 kB and fits
    // under this limit, so exp and ln have to run into it with their larger working storage.
    refuse_above = 1 << 20;
    mpd_mallocfunc = limited_malloc;
    mpd_reallocfunc = limited_realloc;
    {
        mpd_context_t c = c28();
        c.prec = 1000000;
        Dec a("2"), r;
        uint32_t st = 0;
        auto t0 = std::chrono::steady_clock::now();
        mpd_qexp(r.d, a.d, &c, &st);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        expect("exp at prec 10^6, 1 MiB allocator", r.d, st, "NaN", 0x200);
        // The refusal has to surface early. A long computation that notices the failed allocation
        // at the end would return the right NaN and still fail here.
        CHECK(secs < 1.0);
        st = 0;
        mpd_qln(r.d, a.d, &c, &st);
        expect("ln at prec 10^6, 1 MiB allocator", r.d, st, "NaN", 0x200);
        // a quotient and a root of 10^7 digits need more than the allocator gives
        c.prec = 10000000;
        Dec b("3");
        st = 0;
        // At 10^7 digits the coefficient itself needs about 4.2 MB, four times the limit, so even
        // storing the result is impossible.
        mpd_qdiv(r.d, a.d, b.d, &c, &st);
        expect("2 / 3 at prec 10^7, 1 MiB allocator", r.d, st, "NaN", 0x200);
        st = 0;
        mpd_qsqrt(r.d, a.d, &c, &st);
        expect("sqrt 2 at prec 10^7, 1 MiB allocator", r.d, st, "NaN", 0x200);
        // the widest width allowed, with grouping and zero padding, fails at once, not digit
        // by digit
        mpd_spec_t spec;
        char widest[64];
        // Builds a format of zero flag, width, comma and type f. The cast makes the argument match
        // %lld whatever integer type the constant has.
        snprintf(widest, sizeof widest, "0%lld,f", (long long)MPD_MAX_PREC);
        CHECK(mpd_parse_fmt_str(&spec, widest, 1));
        // c still carries a precision of 10^7, so a fresh context is used to make the width the
        // sole cause of the failure.
        mpd_context_t c28ctx = c28();
        st = 0;
        t0 = std::chrono::steady_clock::now();
        char *s = mpd_qformat_spec(a.d, &spec, &c28ctx, &st);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        CHECK(s == nullptr);
        CHECK(st == MPD_Malloc_error);
        CHECK(secs < 1.0);
        if (s)
            mpd_free(s);
    }
    // Must happen before the function returns: the later tests use the same global hooks and would
    // otherwise run under the limit.
    mpd_mallocfunc = real_malloc;
    mpd_reallocfunc = real_realloc;
    // the process goes on: a normal computation afterwards
    mpd_context_t c = c28();
    Dec a("2"), r;
    uint32_t st = 0;
    mpd_qexp(r.d, a.d, &c, &st);
    expect("exp 2 afterwards", r.d, st, "7.389056098930650227230427461", 0x1040);
}

// ---------------------------------------------------------------------------
// GMP differential

std::mt19937_64 rng(20261221);

// Returns 1 to maxlen digits. One draw in six gives all nines, which make carries run through the
// whole number, and one in six a power of ten, the length boundary. The generator has a fixed seed
// and is shared by both random tests, so an extra draw anywhere shifts all later cases.
std::string rand_digits(int maxlen) {
    int n = 1 + (int)(rng() % (uint64_t)maxlen);
    std::string s;
    switch (rng() % 6) {
    case 0:
        s.assign(n, '9');
        break; // all nines
    case 1:
        s = "1" + std::string(n - 1, '0');
        break; // a power of ten
    default:
        for (int i = 0; i < n; i++)
            s += (char)('0' + rng() % 10);
        // Replacing a leading zero keeps the chosen length and makes the number non-zero, so it
        // can serve as a divisor without a check.
        if (s[0] == '0')
            s[0] = '1';
    }
    return s;
}

// Callers pick an entry with rng() % 8, so a change in the number of modes has to be made there as
// well.
const int all_modes[] = {MPD_ROUND_UP,        MPD_ROUND_DOWN,    MPD_ROUND_CEILING,
                         MPD_ROUND_FLOOR,     MPD_ROUND_HALF_UP, MPD_ROUND_HALF_DOWN,
                         MPD_ROUND_HALF_EVEN, MPD_ROUND_05UP};

// Round sign * n/d * 10^e (n, d > 0) to prec digits under mode; returns "coefficient E exponent"
// text and whether the result is inexact.
std::string round_rational(int neg, const mpz_t n, const mpz_t d, long e, long prec, int mode,
                           bool *inexact) {
    mpz_t q, r, num, den, t;
    mpz_inits(q, r, num, den, t, nullptr);
    mpz_set(num, n);
    mpz_set(den, d);
    // scale so that the quotient has exactly prec digits
    long k = prec - ((long)mpz_sizeinbase(num, 10) - (long)mpz_sizeinbase(den, 10)) + 1;
    // The first k is an estimate, since mpz_sizeinbase may be one too high in base 10. For 1/3 at
    // 3 digits k starts at 4, giving 3333, which is too long; k = 3 gives 333 and the text 333E-3.
    // One step down from a quotient of at least 10^prec still leaves at least 10^(prec-1), so the
    // search cannot bounce.
    for (;;) {
        mpz_set(num, n);
        mpz_set(den, d);
        if (k >= 0) {
            mpz_ui_pow_ui(t, 10, (unsigned long)k);
            mpz_mul(num, num, t);
        } else {
            // For a negative k the denominator grows instead of digits being cut from the
            // numerator, so whatever is dropped stays in the remainder. 1234 at 2 digits becomes
            // 1234/100: quotient 12, remainder 34.
            mpz_ui_pow_ui(t, 10, (unsigned long)-k);
            mpz_mul(den, den, t);
        }
        mpz_tdiv_qr(q, r, num, den);
        mpz_ui_pow_ui(t, 10, (unsigned long)prec);
        if (mpz_cmp(q, t) >= 0) {
            k--;
            continue;
        }
        mpz_ui_pow_ui(t, 10, (unsigned long)(prec - 1));
        if (mpz_cmp(q, t) < 0) {
            k++;
            continue;
        }
        break;
    }
    *inexact = mpz_sgn(r) != 0;
    int c = 0; // compare 2r with den
    // Doubling the remainder avoids halving an odd denominator. A positive c means the dropped
    // part is above one half, zero means an exact tie.
    mpz_mul_ui(t, r, 2);
    c = mpz_cmp(t, den);
    bool incr = false;
    unsigned long last = mpz_fdiv_ui(q, 10);
    // An exact quotient is left alone in every mode; without this test the up and ceiling modes
    // would increment it.
    if (*inexact)
        switch (mode) {
        case MPD_ROUND_UP:
            incr = true;
            break;
        case MPD_ROUND_DOWN:
            break;
        case MPD_ROUND_CEILING:
            incr = !neg;
            break;
        case MPD_ROUND_FLOOR:
            incr = neg;
            break;
        case MPD_ROUND_HALF_UP:
            incr = c >= 0;
            break;
        case MPD_ROUND_HALF_DOWN:
            incr = c > 0;
            break;
        case MPD_ROUND_HALF_EVEN:
            incr = c > 0 || (c == 0 && (last & 1));
            break;
        case MPD_ROUND_05UP:
            // Rounds away from zero just when the last kept digit is 0 or 5, otherwise truncates.
            incr = last == 0 || last == 5;
            break;
        }
    // The carry may add a digit, as when 999 becomes 1000. The text then has prec + 1 digits but
    // the right value, which suffices because same_value compares numbers and not digits.
    if (incr)
        mpz_add_ui(q, q, 1);
    char *s = mpz_get_str(nullptr, 10, q);
    std::string out = std::string(neg ? "-" : "") + s + "E" + std::to_string(e - k);
    free(s);
    mpz_clears(q, r, num, den, t, nullptr);
    return out;
}

// Compares numerically, so 0.5 matches 5E-1 and the reference need not predict the result's
// exponent. A NaN raises a condition in the comparison and therefore does not match.
bool same_value(const mpd_t *r, const std::string &want) {
    Dec w(want.c_str());
    uint32_t st = 0;
    return mpd_qcmp(r, w.d, &st) == 0 && st == 0;
}

void report(const char *op, const std::string &a, const std::string &b, long prec, int mode,
            const mpd_t *r, uint32_t st, const std::string &want, bool inexact) {
    failures++;
    fprintf(stderr, "gmp %s %s %s prec %ld mode %d: got %s 0x%x, want %s%s\n", op, a.c_str(),
            b.c_str(), prec, mode, sci(r).c_str(), st, want.c_str(), inexact ? " inexact" : "");
}

void test_gmp_differential() {
    mpz_t za, zb, q, r, one, t;
    mpz_inits(za, zb, q, r, one, t, nullptr);
    mpz_set_ui(one, 1);
    int cases = 0;
    for (int iter = 0; iter < 3000; iter++) {
        // Every tenth round uses operands of up to 1000 digits, the others stay short, so that
        // long coefficients are covered without slowing the whole run.
        int maxlen = iter % 10 == 0 ? 1000 : 60;
        std::string sa = rand_digits(maxlen), sb = rand_digits(iter % 3 == 0 ? maxlen : 40);
        int nega = rng() & 1, negb = rng() & 1;
        long ea = (long)(rng() % 41) - 20, eb = (long)(rng() % 41) - 20;
        long prec = 1 + (long)(rng() % (iter % 7 == 0 ? 400 : 60));
        int mode = all_modes[rng() % 8];
        mpd_context_t c;
        mpd_maxcontext(&c);
        c.prec = prec;
        // The exponent range is far wider than anything these operands can reach, so overflow and
        // underflow stay out of play and Inexact depends on the precision alone.
        c.emax = 999999999;
        c.emin = -999999999;
        c.round = mode;
        std::string ta = (nega ? "-" : "") + sa + "E" + std::to_string(ea);
        std::string tb = (negb ? "-" : "") + sb + "E" + std::to_string(eb);
        Dec a(ta.c_str()), b(tb.c_str()), res;
        // za and zb hold magnitudes without sign or exponent; those are passed to the reference
        // separately.
        mpz_set_str(za, sa.c_str(), 10);
        mpz_set_str(zb, sb.c_str(), 10);
        // divide: sa/sb * 10^(ea-eb)
        {
            uint32_t st = 0;
            mpd_qdiv(res.d, a.d, b.d, &c, &st);
            bool inexact;
            std::string want = round_rational(nega ^ negb, za, zb, ea - eb, prec, mode, &inexact);
            if (!same_value(res.d, want) || ((st & MPD_Inexact) != 0) != inexact)
                report("divide", ta, tb, prec, mode, res.d, st, want, inexact);
            cases++;
        }
        // divide-integer and remainder on the aligned integers
        {
            // Brings both operands to the smaller exponent so that plain integer division applies.
            // 12E+3 and 5E+1 become 1200 and 5 at exponent 1, with quotient 240 and remainder 0.
            long emin = ea < eb ? ea : eb;
            mpz_t x, y;
            mpz_inits(x, y, nullptr);
            mpz_ui_pow_ui(t, 10, (unsigned long)(ea - emin));
            mpz_mul(x, za, t);
            mpz_ui_pow_ui(t, 10, (unsigned long)(eb - emin));
            mpz_mul(y, zb, t);
            mpz_tdiv_qr(q, r, x, y);
            uint32_t st = 0;
            mpd_qdivint(res.d, a.d, b.d, &c, &st);
            mpz_ui_pow_ui(t, 10, (unsigned long)prec);
            // At precision 2 a quotient of 99 is allowed and 100 is not. The same flag governs the
            // remainder below, which must be refused whenever the quotient does not fit.
            bool impossible = mpz_cmpabs(q, t) >= 0; // q needs more than prec digits
            char *s = mpz_get_str(nullptr, 10, q);
            std::string want = std::string((nega ^ negb) ? "-" : "") + s;
            free(s);
            if (impossible) {
                if (!(mpd_isqnan(res.d) && st == MPD_Division_impossible))
                    report("divideint", ta, tb, prec, mode, res.d, st, "NaN", false);
            } else if (!same_value(res.d, want) || st != 0)
                report("divideint", ta, tb, prec, mode, res.d, st, want, false);
            st = 0;
            mpd_qrem(res.d, a.d, b.d, &c, &st);
            s = mpz_get_str(nullptr, 10, r);
            // Truncating division gives the remainder the sign of the dividend, and its unit is
            // the common exponent emin.
            want = std::string(nega ? "-" : "") + s + "E" + std::to_string(emin);
            free(s);
            // t must still hold 10^prec here. A remainder with more digits than the precision gets
            // rounded by the library, so the exact text is compared just for those that fit.
            if (impossible) {
                if (!(mpd_isqnan(res.d) && st == MPD_Division_impossible))
                    report("remainder", ta, tb, prec, mode, res.d, st, "NaN", false);
            } else if (mpz_cmpabs(r, t) < 0 && (!same_value(res.d, want) || (st & MPD_Inexact)))
                report("remainder", ta, tb, prec, mode, res.d, st, want, false);
            mpz_clears(x, y, nullptr);
            cases += 2;
        }
        // square root of |a|, half-even whatever the mode
        {
            Dec pa(((sa + "E") + std::to_string(ea)).c_str());
            uint32_t st = 0;
            mpd_qsqrt(res.d, pa.d, &c, &st);
            // sqrt(Z * 10^E) with E even, = sqrt(Z * 10^k2) * 10^(E/2 - k2/2) for even k2
            mpz_t n, head, low, p10, lhs, rhs;
            mpz_inits(n, head, low, p10, lhs, rhs, nullptr);
            mpz_set(n, za);
            long E = ea;
            // The exponent must be even to be halved. One factor of ten moves into the coefficient
            // and E goes down, also for negatives: n * 10^-3 becomes 10n * 10^-4.
            if (E & 1) {
                mpz_mul_ui(n, n, 10);
                E -= 1;
            }
            // Pads the radicand so that its integer root has at least two digits more than the
            // precision. For 2 at one digit k2 is 7, made even as 8: the root of 2 * 10^8 is
            // 14142, four digits are dropped and the head is 1.
            long k2 = 2 * (prec + 2) + 2 - (long)mpz_sizeinbase(n, 10);
            if (k2 < 0)
                k2 = 0;
            if (k2 & 1)
                k2++;
            mpz_ui_pow_ui(t, 10, (unsigned long)k2);
            mpz_mul(n, n, t);
            // Leaves n = q^2 + r, so a non-zero r means that the true root goes on beyond q. The
            // result is exact just when r and the dropped digits are both zero.
            mpz_sqrtrem(q, r, n);
            char *qs = mpz_get_str(nullptr, 10, q);
            long drop = (long)strlen(qs) - prec; // >= 2
            free(qs);
            mpz_ui_pow_ui(p10, 10, (unsigned long)drop);
            mpz_tdiv_qr(head, low, q, p10);
            bool inexact = mpz_sgn(r) != 0 || mpz_sgn(low) != 0;
            // root against (head + 1/2) * 10^drop: 4N against (2 head + 1)^2 10^(2 drop)
            mpz_mul_ui(lhs, head, 2);
            mpz_add_ui(lhs, lhs, 1);
            mpz_mul(lhs, lhs, lhs);
            mpz_mul(lhs, lhs, p10);
            mpz_mul(lhs, lhs, p10);
            mpz_mul_ui(rhs, n, 4);
            // Works with squares of the full radicand, so the part of the root lost in r still
            // counts. For 2 at one digit it compares 8 * 10^8 with 9 * 10^8: the root lies below
            // 1.5 and the head stays 1.
            int cmpv = mpz_cmp(rhs, lhs);
            if (cmpv > 0 || (cmpv == 0 && mpz_odd_p(head)))
                mpz_add_ui(head, head, 1);
            char *s = mpz_get_str(nullptr, 10, head);
            std::string want = std::string(s) + "E" + std::to_string(drop + E / 2 - k2 / 2);
            free(s);
            mpz_clears(n, head, low, p10, lhs, rhs, nullptr);
            if (!same_value(res.d, want) || ((st & MPD_Inexact) != 0) != inexact)
                report("sqrt", sa + "E" + std::to_string(ea), "", prec, mode, res.d, st, want,
                       inexact);
            cases++;
        }
        // integral power: a^n and a^-n for small a
        {
            // Overwrites za, zb's partner from the top of the round, and q. That is harmless as
            // the last block, because the next round sets za again; a block added after this one
            // would not see the original operand.
            std::string sx = rand_digits(25);
            long n = 1 + (long)(rng() % 40);
            // The C++ remainder keeps the sign of ea, so the exponent runs from -4 to 4.
            std::string tx = (nega ? "-" : "") + sx + "E" + std::to_string(ea % 5);
            Dec x(tx.c_str()), y(std::to_string(n).c_str()), ny(std::to_string(-n).c_str());
            mpz_set_str(za, sx.c_str(), 10);
            mpz_pow_ui(q, za, (unsigned long)n);
            uint32_t st = 0;
            mpd_qpow(res.d, x.d, y.d, &c, &st);
            bool inexact;
            // A negative base gives a negative power just for odd n; the magnitude is computed
            // without sign.
            int neg = nega && (n & 1);
            std::string want = round_rational(neg, q, one, (ea % 5) * n, prec, mode, &inexact);
            if (!same_value(res.d, want) || ((st & MPD_Inexact) != 0) != inexact)
                report("power", tx, std::to_string(n), prec, mode, res.d, st, want, inexact);
            st = 0;
            mpd_qpow(res.d, x.d, ny.d, &c, &st);
            // The negative power swaps numerator and denominator of the same exact q, so the
            // reference is rounded once from the true rational and not from a rounded a^n.
            want = round_rational(neg, one, q, -(ea % 5) * n, prec, mode, &inexact);
            if (!same_value(res.d, want) || ((st & MPD_Inexact) != 0) != inexact)
                report("power", tx, std::to_string(-n), prec, mode, res.d, st, want, inexact);
            cases += 2;
        }
    }
    mpz_clears(za, zb, q, r, one, t, nullptr);
    // Each round counts six cases: one division, two for divide-integer and remainder, one root
    // and two powers. 3000 rounds make 18000.
    printf("gmp differential: %d cases\n", cases);
}

// ---------------------------------------------------------------------------
// Short divide and square root against the general path
//
// Coefficients of one and two words, exponents placed so that results land near Emin, Etiny,
// Emax and Etop (subnormal, underflow, overflow, clamp), exact and inexact quotients and
// roots, all rounding modes, precisions 1..40.  The reference is the same call into a result
// with read-only storage: the short paths store only into room a result already has, so that
// call takes the general path.  Text (value, exponent, digits) and status must agree, and an
// in-place call must agree too.

mpd_uint_t readonly_word[1];

// op(result, status) with a result the short paths refuse
template <class F> std::string general_path(F op, uint32_t *st) {
    // The fields are flags, exponent, digits, length, allocation and data, describing a valid zero
    // in a one-word array. The flags say that neither the header nor the word belongs to the heap.
    mpd_t g = {MPD_STATIC | MPD_CONST_DATA, 0, 1, 1, 1, readonly_word};
    op(&g, st);
    std::string s = sci(&g);
    // Releases any data storage the operation attached to g. The header is on the stack, and
    // MPD_STATIC keeps mpd_del from freeing it.
    mpd_del(&g);
    return s;
}

// one or two words: random, all nines, 10^k, just above 10^19 (below 2^64), ties
std::string short_coeff(int maxd = 38) {
    int n = 1 + (int)(rng() % (uint64_t)maxd);
    std::string s;
    switch (rng() % 8) {
    case 0:
        s.assign(n, '9');
        break;
    case 1:
        s = "1" + std::string(n - 1, '0');
        break;
    case 2:
        // Gives a 1 and 19 more digits, the first of them 0 to 7, so the value stays below 1.8 *
        // 10^19 and fits in 64 bits although it has 20 digits. This case ignores maxd, so callers
        // asking for 19 digits can still get 20.
        s = "1";
        for (int i = 0; i < 19; i++)
            s += (char)('0' + (i == 0 ? rng() % 8 : rng() % 10));
        break;
    case 3:
        // A digit, a 5 and then zeros, such as 35000, is a tie when cut to one digit.
        s = std::to_string(1 + rng() % 9) + (n > 1 ? "5" + std::string(n - 2, '0') : "");
        break;
    default:
        for (int i = 0; i < n; i++)
            s += (char)('0' + rng() % 10);
        if (s[0] == '0')
            s[0] = '1';
    }
    return s;
}

std::string mpz_text(const mpz_t z) {
    char *c = mpz_get_str(nullptr, 10, z);
    std::string s = c;
    free(c);
    return s;
}

// an adjusted exponent near a limit of the context
mpd_ssize_t near_limit(const mpd_context_t &c) {
    // Etiny is emin - (prec - 1) and Etop is emax - (prec - 1). With emin -9, emax 9 and precision
    // 3 they are -11 and 7. The offset of -2 to 2 puts results on both sides of each limit.
    const mpd_ssize_t t[] = {c.emin, mpd_etiny(&c), c.emax, mpd_etop(&c), 0, c.emin - 1};
    return t[rng() % 6] + (mpd_ssize_t)(rng() % 5) - 2;
}

void test_short_paths() {
    int cases = 0, bad = 0;
    mpz_t x, y, z;
    mpz_inits(x, y, z, nullptr);
    // Computes the root three ways: into a fresh result, through general_path and in place over
    // the operand. v stays unchanged, so the first two calls see the same input.
    auto check_sqrt = [&](const std::string &tr, const mpd_context_t &c) {
        Dec v(tr.c_str()), w(tr.c_str()), r;
        uint32_t st = 0, gst = 0, tst = 0;
        mpd_qsqrt(r.d, v.d, &c, &st);
        std::string want =
            general_path([&](mpd_t *g, uint32_t *s) { mpd_qsqrt(g, v.d, &c, s); }, &gst);
        mpd_qsqrt(w.d, w.d, &c, &tst);
        if (sci(r.d) != want || st != gst || sci(w.d) != want || tst != gst) {
            // Prints the first 20 mismatches but counts them all; the divide check below shares
            // the same counter.
            if (bad++ < 20)
                fprintf(stderr,
                        "short sqrt %s prec %ld emax %ld emin %ld clamp %d: got %s 0x%x (in place "
                        "%s 0x%x), "
                        "general %s 0x%x\n",
                        tr.c_str(), (long)c.prec, (long)c.emax, (long)c.emin, c.clamp,
                        sci(r.d).c_str(), st, sci(w.d).c_str(), tst, want.c_str(), gst);
        }
        cases++;
    };
    // perfect squares whose double seed lies one below the scaled root, so the residual
    // 2s + 1 must step up to it (an exact root, not an inexact one)
    for (const char *root :
         {"484631747318", "115080059585311", "439935300331988", "88663666726025323"}) {
        mpz_set_str(x, root, 10);
        mpz_mul(z, x, x);
        for (mpd_ssize_t prec = 28; prec <= 37; prec++) {
            mpd_context_t c = c28();
            c.prec = prec;
            check_sqrt(mpz_text(z), c);
        }
    }
    for (int iter = 0; iter < 60000; iter++) {
        mpd_context_t c;
        mpd_maxcontext(&c);
        c.prec = 1 + (mpd_ssize_t)(rng() % 40);
        const mpd_ssize_t emaxes[] = {9, 99, 384, 999999};
        c.emax = emaxes[rng() % 4];
        // Emin is either the mirror of emax or one above it, so both symmetric and IEEE-style
        // ranges occur.
        c.emin = rng() % 2 ? -c.emax : 1 - c.emax;
        c.round = all_modes[rng() % 8];
        c.clamp = (int)(rng() % 2);
        c.traps = 0;
        // divide: a / b, a third of them exact (a = q * b)
        std::string sb = short_coeff(), sa;
        // Builds the dividend as q * b, so the division comes out even. Rounding can still occur
        // when q has more digits than the precision.
        if (iter % 3 == 0) {
            std::string sq = short_coeff(19), sb19 = short_coeff(19);
            mpz_set_str(x, sq.c_str(), 10);
            mpz_set_str(y, sb19.c_str(), 10);
            mpz_mul(z, x, y);
            sa = mpz_text(z);
            sb = sb19;
        } else {
            sa = short_coeff();
        }
        mpd_ssize_t eb = (mpd_ssize_t)(rng() % 11) - 5;
        // Chooses ea so that the adjusted exponents of a and b differ by the value from
        // near_limit. The quotient's adjusted exponent is then that value or one less, depending
        // on whether a's digits start below b's.
        mpd_ssize_t ea = near_limit(c) + eb - (mpd_ssize_t)sa.size() + (mpd_ssize_t)sb.size();
        std::string ta = (rng() % 2 ? "-" : "") + sa + "E" + std::to_string(ea);
        std::string tb = (rng() % 2 ? "-" : "") + sb + "E" + std::to_string(eb);
        Dec a(ta.c_str()), b(tb.c_str()), r, t(ta.c_str()), u(tb.c_str());
        uint32_t st = 0, gst = 0, tst = 0, ust = 0;
        mpd_qdiv(r.d, a.d, b.d, &c, &st);
        std::string want =
            general_path([&](mpd_t *g, uint32_t *s) { mpd_qdiv(g, a.d, b.d, &c, s); }, &gst);
        mpd_qdiv(t.d, t.d, b.d, &c, &tst); // in place of the dividend
        // u was parsed from the same text as b, so here the divisor is overwritten while b stays
        // intact for the other calls.
        mpd_qdiv(u.d, a.d, u.d, &c, &ust); // and of the divisor
        if (sci(r.d) != want || st != gst || sci(t.d) != want || tst != gst || sci(u.d) != want ||
            ust != gst) {
            if (bad++ < 20)
                fprintf(stderr,
                        "short divide %s / %s prec %ld emax %ld emin %ld round %d clamp %d: got %s "
                        "0x%x "
                        "(in place %s 0x%x, %s 0x%x), general %s 0x%x\n",
                        ta.c_str(), tb.c_str(), (long)c.prec, (long)c.emax, (long)c.emin, c.round,
                        c.clamp, sci(r.d).c_str(), st, sci(t.d).c_str(), tst, sci(u.d).c_str(), ust,
                        want.c_str(), gst);
        }
        cases++;
        // square root, a third of them perfect squares
        std::string sr;
        // Uses a different third of the rounds from the exact divisions, so the two special cases
        // do not coincide.
        if (iter % 3 == 1) {
            mpz_set_str(x, short_coeff(19).c_str(), 10);
            mpz_mul(z, x, x);
            sr = mpz_text(z);
        } else {
            sr = short_coeff();
        }
        mpd_ssize_t er =
            2 * near_limit(c) - (mpd_ssize_t)sr.size() + 1 + (mpd_ssize_t)(rng() % 3) - 1;
        // The operand's adjusted exponent is twice the limit, give or take one, because the root
        // halves it. The small shift also varies the parity of the exponent.
        check_sqrt(sr + "E" + std::to_string(er), c);
    }
    mpz_clears(x, y, z, nullptr);
    // Adds the mismatches in one step, including those beyond the 20 that were printed.
    failures += bad;
    printf("short paths against the general path: %d cases, %d differ\n", cases, bad);
}

} // namespace

// The tests run in sequence within one process and share the allocator hooks, the generator and
// the failure count. The two random tests draw from the same generator, so swapping them changes
// the cases of both.
int main() {
    test_table();
    test_format();
    test_refused_allocation();
    test_gmp_differential();
    test_short_paths();
    if (failures) {
        printf("function tests: %d failures\n", failures);
        return 1;
    }
    printf("function tests: all passed\n");
    return 0;
}
