// Unit tests of the decimal engine: limits and special values, contexts, text, storage, integer
// conversions and allocation failure (a failing allocator, with leak accounting).
#include "../src/internal.h" // the general paths that the short ones are compared with
#include "mpdec_engine.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the decimal engine through its public calls and, for short operands, compares those
// calls with the general routines behind them. The check macros count into the two totals here and
// carry on after a failure, so one run reports as much as it can, and main turns the totals into
// the exit code. Allocation tests install a HookScope, which routes the engine's memory through
// counting functions that share the global A and can be told to fail. The counters and A are plain
// globals, so checks and hooks belong on the main thread. Dec owns a number for the length of a
// scope, and sci and eng turn results into text for comparison.
int passed = 0, failed = 0;

// The do/while(0) wrapper makes the macro a single statement, so it can be the body of an unbraced
// loop, as at the end of test_threads. A failure is printed with the source text of the condition.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (cond)                                                                                  \
            passed++;                                                                              \
        else {                                                                                     \
            failed++;                                                                              \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);               \
        }                                                                                          \
    } while (0)

// Both arguments are evaluated once and copied into strings, so a temporary returned by sci()
// stays alive for the comparison and for the message.
#define CHECK_EQ_STR(a, b)                                                                         \
    do {                                                                                           \
        std::string _a = (a), _b = (b);                                                            \
        if (_a == _b)                                                                              \
            passed++;                                                                              \
        else {                                                                                     \
            failed++;                                                                              \
            fprintf(stderr, "%s:%d: '%s' != '%s'\n", __FILE__, __LINE__, _a.c_str(), _b.c_str());  \
        }                                                                                          \
    } while (0)

// The comparison is exact: an extra flag fails the check just as a missing one does.
#define CHECK_STATUS(st, want)                                                                     \
    do {                                                                                           \
        uint32_t _s = (st), _w = (want);                                                           \
        if (_s == _w)                                                                              \
            passed++;                                                                              \
        else {                                                                                     \
            failed++;                                                                              \
            fprintf(stderr, "%s:%d: status 0x%x, want 0x%x\n", __FILE__, __LINE__, _s, _w);        \
        }                                                                                          \
    } while (0)

// ---- counting allocator with an optional failure point ----

struct AllocState {
    // Goes up on a successful malloc or calloc and down on free. A realloc swaps one block for
    // another and leaves it alone, so returning to an earlier value means that nothing leaked.
    long live = 0;         // outstanding blocks
    // Calls that are made to fail are counted too, so the value is also the index of the next
    // call.
    long calls = 0;        // allocation calls (malloc, calloc, growing realloc)
    // Calls from this index onwards all fail until the field is set back to -1, so an operation
    // cannot recover by simply asking again.
    long fail_after = -1;  // fail the call with this index (-1: never)
    // Lets a test refuse huge requests while the small ones that hold the operands still succeed.
    size_t fail_above = 0; // fail requests above this size (0: never)
    // Requested size by address, which t_realloc needs to tell growth from shrinking. The map gets
    // its nodes from operator new, not from the hooks, so keeping the books does not disturb the
    // counts.
    std::map<void *, size_t> blocks;
};
// Shared by all the t_ functions without a lock, so hooks must not be installed while several
// threads use the engine.
AllocState A;

// Takes the next call index before deciding. With fail_after = 3, the calls with index 0, 1 and 2
// pass this test and index 3 is the first refused.
bool should_fail(size_t size) {
    long idx = A.calls++;
    if (A.fail_after >= 0 && idx >= A.fail_after)
        return true;
    if (A.fail_above && size > A.fail_above)
        return true;
    return false;
}
void *t_malloc(size_t size) {
    if (should_fail(size))
        return nullptr;
    // A request for zero bytes becomes one byte, because malloc(0) may return null and the engine
    // would take that for a failure.
    void *p = malloc(size ? size : 1);
    if (p) {
        A.live++;
        A.blocks[p] = size;
    }
    return p;
}
void *t_calloc(size_t n, size_t size) {
    if (should_fail(n * size))
        return nullptr;
    void *p = calloc(n ? n : 1, size ? size : 1);
    if (p) {
        A.live++;
        A.blocks[p] = n * size;
    }
    return p;
}
// Follows the realloc contract: on failure the old block stays valid and stays recorded, so the
// caller still has to free it.
void *t_realloc(void *ptr, size_t size) {
    if (ptr == nullptr)
        return t_malloc(size);
    // An address that was not allocated under the current A is entered with size 0, so a resize to
    // a nonzero size then counts as growth.
    size_t old = A.blocks[ptr];
    // Shrinking is neither counted nor made to fail; the short-circuit keeps should_fail from
    // using up a call index.
    if (size > old && should_fail(size))
        return nullptr;
    void *p = realloc(ptr, size ? size : 1);
    if (p) {
        // The old address serves purely as a map key here. Erasing before inserting also covers a
        // block that was resized in place, where both keys are the same.
        A.blocks.erase(ptr);
        A.blocks[p] = size;
    }
    return p;
}
// Null returns early so that live is not lowered for a block that never existed.
void t_free(void *ptr) {
    if (!ptr)
        return;
    A.live--;
    A.blocks.erase(ptr);
    free(ptr);
}
// Swaps the engine's four allocation hooks for the life of a scope. Numbers created inside must be
// deleted before the scope ends, or live will not return to zero. Scopes do not nest, since the
// destructor goes straight back to the C library functions.
struct HookScope {
    HookScope() {
        // A fresh state per scope clears the counts and failure settings that an earlier test left
        // behind.
        A = AllocState();
        mpd_mallocfunc = t_malloc;
        mpd_callocfunc = t_calloc;
        mpd_reallocfunc = t_realloc;
        mpd_free = t_free;
    }
    ~HookScope() {
        mpd_mallocfunc = malloc;
        mpd_callocfunc = calloc;
        mpd_reallocfunc = realloc;
        mpd_free = free;
    }
};

// ---- helpers ----

struct Dec {
    mpd_t *d;
    // Aborts when allocation fails, so tests that make small allocations fail work with raw
    // mpd_qnew pointers and check them by hand.
    Dec() : d(mpd_qnew()) {
        if (!d)
            abort();
    }
    // Delegating to Dec() allocates the number first; the text is then converted into it.
    explicit Dec(const char *s) : Dec() {
        mpd_context_t m;
        mpd_maxcontext(&m);
        // exponents are 64-bit in both word configurations: convert beyond the 32-bit limits
        m.prec = 999999999999999999LL;
        m.emax = 999999999999999999LL;
        m.emin = -999999999999999999LL;
        // The conversion status is dropped, so a malformed literal shows up as a NaN operand and
        // not as a failed check.
        uint32_t st = 0;
        mpd_qset_string(d, s, &m, &st);
    }
    ~Dec() { mpd_del(d); }
    // The destructor deletes d, so a copy would lead to deleting the same number twice.
    Dec(const Dec &) = delete;
    Dec &operator=(const Dec &) = delete;
};

// A failed text buffer gives the marker "<malloc>" in place of a crash, and alloc_sweep looks for
// exactly this string. caps selects between E and e in the exponent.
std::string sci(const mpd_t *d, int caps = 1) {
    char *s = nullptr;
    mpd_ssize_t n = mpd_to_sci_size(&s, d, caps);
    if (n < 0)
        return "<malloc>";
    std::string r(s, (size_t)n);
    mpd_free(s);
    return r;
}
std::string eng(const mpd_t *d, int caps = 1) {
    char *s = nullptr;
    mpd_ssize_t n = mpd_to_eng_size(&s, d, caps);
    if (n < 0)
        return "<malloc>";
    std::string r(s, (size_t)n);
    mpd_free(s);
    return r;
}

// The context most tests start from. Its derived limits recur in the expected values: Etiny =
// -999999 - 27 = -1000026 and Etop = 999999 - 27 = 999972.
mpd_context_t c28() {
    mpd_context_t c;
    mpd_maxcontext(&c);
    c.prec = 28;
    c.emax = 999999;
    c.emin = -999999;
    c.round = MPD_ROUND_HALF_EVEN;
    c.traps = 0;
    return c;
}

// The index is the bit position of the status flag. Status 0x1840 has bits 6, 11 and 12 set, which
// reads as Inexact, Overflow and Rounded; this table is the key to the hexadecimal values in the
// checks.
const char *dec_signal_string[MPD_NUM_FLAGS] = {
    "Clamped",          "InvalidOperation", "DivisionByZero", "InvalidOperation",
    "InvalidOperation", "InvalidOperation", "Inexact",        "InvalidOperation",
    "InvalidOperation", "InvalidOperation", "FloatOperation", "Overflow",
    "Rounded",          "Subnormal",        "Underflow"};

// ---- tests ----

void test_limits_and_syntax() {
    mpd_context_t c = c28(), m;
    mpd_maxcontext(&m);
    {
        Dec r;
        uint32_t st = 0;
        // The exponent has twenty digits and does not fit in 64 bits, so the parser has to
        // saturate it. The outcome must still be an ordinary overflow.
        mpd_qset_string(r.d, "1E+99999999999999999999", &c, &st);
        CHECK_EQ_STR(sci(r.d), "Infinity");
        CHECK_STATUS(st, 0x1840);
    }
    {
        Dec r;
        uint32_t st = 0;
        // The mirror case underflows to a zero that carries the smallest exponent of c, Etiny =
        // -1000026. Status 0x7041 is Clamped, Inexact, Rounded, Subnormal and Underflow.
        mpd_qset_string(r.d, "1E-99999999999999999999", &c, &st);
        CHECK_EQ_STR(sci(r.d), "0E-1000026");
        CHECK_STATUS(st, 0x7041);
    }
    // Surrounding spaces, underscores, a non-ASCII digit, doubled signs and unfinished exponents
    // are all refused. A layer that wants to accept some of them has to strip them first.
    for (const char *bad :
         {" 1",    "1_0",  "1 ",   "",       "+",      "-",     ".", "e5",      "1e",  "1e+",
          "1.2.3", "0x10", "Inf1", "NaN1.5", "sNaN-1", "1e1.5", "١", "Infinit", "--1", "+-1"}) {
        Dec r;
        uint32_t st = 0;
        mpd_qset_string(r.d, bad, &c, &st);
        // len == 0 means that the NaN carries no payload: no part of the rejected text remains in
        // the result.
        CHECK(mpd_isqnan(r.d) && r.d->len == 0);
        CHECK_STATUS(st, 0x2);
    }
#if defined(MPD_CONFIG_64)
    {
        // The exact product has exponent -1999999999999999998, one below Etiny of the maximum
        // context, so its single digit is rounded away and zero remains.
        Dec a("1E-999999999999999999"), r;
        uint32_t st = 0;
        mpd_qmul(r.d, a.d, a.d, &m, &st);
        CHECK_EQ_STR(sci(r.d), "0E-1999999999999999997");
        CHECK_STATUS(st, 0x7041);
    }
    {
        // Multiplying by 10 moves the leading digit to exponent 10^18, one past emax.
        Dec a("1E+999999999999999999"), t("10"), r;
        uint32_t st = 0;
        mpd_qmul(r.d, a.d, t.d, &m, &st);
        CHECK_EQ_STR(sci(r.d), "Infinity");
        CHECK_STATUS(st, 0x1840);
    }
#endif
    {
        // The result would need 400000001 digits where prec allows 28, so the request must be
        // refused before any storage is sized for it.
        Dec a("1"), q("1E-400000000"), r;
        // Declared after the numbers, so it is destroyed first and they are freed by the same C
        // library functions that allocated them.
        HookScope hooks;
        uint32_t st = 0;
        long before = A.calls;
        mpd_qquantize(r.d, a.d, q.d, &c, &st);
        CHECK(A.calls == before); // no allocation
        CHECK(mpd_isqnan(r.d));
        CHECK_STATUS(st, 0x100);
    }
    {
        // Here the numbers are created and deleted under the hooks, so the final count must be
        // zero.
        HookScope hooks;
        mpd_context_t p200 = c;
        // The exact sum of 1E+100 and 1 has 101 digits. A precision of 200 makes the engine keep
        // all of them, and so ask for a larger coefficient.
        p200.prec = 200;
        mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
        uint32_t st = 0;
        mpd_qset_string(a, "1E+100", &m, &st);
        mpd_qset_string(b, "1", &m, &st);
        long live = A.live;
        // Set after the operands are built, so the first allocation to fail is one made by the
        // addition itself.
        A.fail_after = A.calls; // every allocation from now on fails
        st = 0;
        mpd_qadd(r, a, b, &p200, &st);
        CHECK(mpd_isqnan(r));
        CHECK_STATUS(st, 0x200);
        // The failed addition must have released its temporaries; the three numbers are still
        // alive at this point.
        CHECK(A.live == live);
        A.fail_after = -1;
        mpd_del(a);
        mpd_del(b);
        mpd_del(r);
        CHECK(A.live == 0);
    }
    {
        // Engineering notation needs an exponent divisible by three, so a zero with exponent 1
        // gains fraction digits: 0.00E+3 still has exponent 3 - 2 = 1.
        Dec z("0E+1"), x("123E-10");
        CHECK_EQ_STR(eng(z.d), "0.00E+3");
        CHECK_EQ_STR(sci(x.d, 0), "1.23e-8");
    }
    // The expected value holds for 19-digit words; the second half of the condition lets the build
    // with 9-digit words pass.
    CHECK(mpd_etiny(&m) == -1999999999999999997LL || MPD_RDIGITS == 9);
    CHECK(mpd_etop(&m) == 1);
    char buf[MPD_MAX_SIGNAL_LIST];
    // Several flag bits share the name InvalidOperation, and the list must show that name once
    // even though all fifteen bits are set.
    int n = mpd_lsnprint_signals(buf, MPD_MAX_SIGNAL_LIST, 0x7FFF, dec_signal_string);
    CHECK_EQ_STR(buf,
                 "[Clamped, InvalidOperation, DivisionByZero, Inexact, FloatOperation, Overflow, "
                 "Rounded, Subnormal, Underflow]");
    CHECK(n == (int)strlen(buf) && n < MPD_MAX_SIGNAL_LIST);
    n = mpd_lsnprint_signals(buf, MPD_MAX_SIGNAL_LIST, 0, dec_signal_string);
    CHECK_EQ_STR(buf, "[]");
    // 3006 sets bits 1, 2, 3, 4, 5, 7, 8, 9 and 11. Seven of them are named InvalidOperation, so
    // three names remain.
    n = mpd_lsnprint_signals(buf, MPD_MAX_SIGNAL_LIST, 3006, dec_signal_string);
    CHECK_EQ_STR(buf, "[InvalidOperation, DivisionByZero, Overflow]");
}

void test_limits_and_context() {
    mpd_context_t m;
    mpd_maxcontext(&m);
#if defined(MPD_CONFIG_64)
    CHECK(MPD_MAX_PREC == 999999999999999999LL);
    CHECK(MPD_MAX_EMAX == 999999999999999999LL);
    CHECK(MPD_MIN_EMIN == -999999999999999999LL);
    CHECK(MPD_MIN_ETINY == -1999999999999999997LL);
    CHECK(MPD_RDIGITS == 19);
#else
    CHECK(MPD_MAX_PREC == 425000000);
    CHECK(MPD_MIN_ETINY == -849999999);
    CHECK(MPD_RDIGITS == 9);
#endif
    CHECK(m.prec == MPD_MAX_PREC && m.emax == MPD_MAX_EMAX && m.emin == MPD_MIN_EMIN);
    CHECK(m.round == MPD_ROUND_HALF_EVEN && m.clamp == 0 && m.allcr == 1);
    CHECK_EQ_STR(mpd_version(), "2.5.1");
    CHECK(MPD_MAX_SIGNAL_LIST == 121);
    CHECK_EQ_STR(mpd_round_string[MPD_ROUND_HALF_EVEN], "ROUND_HALF_EVEN");
    CHECK_EQ_STR(mpd_round_string[MPD_ROUND_05UP], "ROUND_05UP");
    CHECK_EQ_STR(mpd_round_string[MPD_ROUND_TRUNC], "ROUND_TRUNC");

    mpd_context_t c = m;
    CHECK(mpd_qsetprec(&c, 28) == 1 && c.prec == 28);
    // A rejected value has to return 0 and leave the field as it was, which is why the old value
    // is checked as well.
    CHECK(mpd_qsetprec(&c, 0) == 0 && c.prec == 28);
    CHECK(mpd_qsetprec(&c, MPD_MAX_PREC + 1) == 0 && c.prec == 28);
    CHECK(mpd_qsetemax(&c, -1) == 0 && c.emax == MPD_MAX_EMAX);
    CHECK(mpd_qsetemax(&c, 999999) == 1 && c.emax == 999999);
    CHECK(mpd_qsetemin(&c, 1) == 0 && c.emin == MPD_MIN_EMIN);
    CHECK(mpd_qsetemin(&c, -999999) == 1 && c.emin == -999999);
    CHECK(mpd_qsetround(&c, 9) == 0 && mpd_qsetround(&c, -1) == 0 &&
          c.round == MPD_ROUND_HALF_EVEN);
    CHECK(mpd_qsetround(&c, MPD_ROUND_TRUNC) == 1 && c.round == MPD_ROUND_TRUNC);
    CHECK(mpd_qsetclamp(&c, 2) == 0 && mpd_qsetclamp(&c, 1) == 1 && c.clamp == 1);
    // Valid traps use the fifteen bits up to 0x7fff, so 0x8000 is the first value beyond them.
    CHECK(mpd_qsettraps(&c, 0x8000) == 0 && mpd_qsettraps(&c, 3006) == 1 && c.traps == 3006);
    CHECK(mpd_qsetstatus(&c, 0x10000) == 0 && mpd_qsetstatus(&c, 0x7fff) == 1 &&
          c.status == 0x7fff);
    CHECK(mpd_qsetcr(&c, 3) == 0 && mpd_qsetcr(&c, 0) == 1 && c.allcr == 0);
    mpd_context_t d = c28();
    CHECK(mpd_etiny(&d) == -1000026);
    CHECK(mpd_etop(&d) == 999972);
    // the bounds the module's _unsafe_set* methods allow
    d.prec = 1070000000;
    // These values are written straight into the fields, as the setters could refuse them. Etiny
    // becomes -1070000000 - 1069999999 = -2139999999.
    d.emax = 1070000000;
    d.emin = -1070000000;
    CHECK(mpd_etiny(&d) == -2139999999LL);
    {
        Dec a("9.99E+1069999999"), r;
        uint32_t st = 0;
        mpd_qplus(r.d, a.d, &d, &st);
        CHECK_EQ_STR(sci(r.d), "9.99E+1069999999");
        CHECK_STATUS(st, 0);
        mpd_qmul(r.d, a.d, a.d, &d, &st);
        CHECK_EQ_STR(sci(r.d), "Infinity");
        CHECK_STATUS(st, 0x1840);
        // This operand sits exactly at Etiny, so it is subnormal but loses no digit, and Subnormal
        // is the one flag raised.
        Dec t("1E-2139999999");
        st = 0;
        mpd_qplus(r.d, t.d, &d, &st);
        CHECK_EQ_STR(sci(r.d), "1E-2139999999");
        CHECK_STATUS(st, 0x2000);
        st = 0;
        // Squaring it lands far below Etiny, so the result is a zero held at Etiny with the full
        // set of underflow flags.
        mpd_qmul(r.d, t.d, t.d, &d, &st);
        CHECK_EQ_STR(sci(r.d), "0E-2139999999");
        CHECK_STATUS(st, 0x7041);
    }
    // The setting belongs to the whole process and the first call wins. This test must therefore
    // be the first caller and can run once; tests that follow it work with a minimum of 4 words.
    mpd_setminalloc(4);
    CHECK(MPD_MINALLOC == 4);
    mpd_setminalloc(8); // acts once per process, silently
    CHECK(MPD_MINALLOC == 4);
}

void test_text() {
    mpd_context_t m;
    mpd_maxcontext(&m);
    struct {
        const char *in, *sci, *eng;
    } cases[] = {
        {"0", "0", "0"},
        {"-0", "-0", "-0"},
        {"0.00", "0.00", "0.00"},
        {"0E-7", "0E-7", "0.0E-6"},
        {"123", "123", "123"},
        {"-123.45", "-123.45", "-123.45"},
        {"1E+3", "1E+3", "1E+3"},
        {"1E+4", "1E+4", "10E+3"},
        {"12E+5", "1.2E+6", "1.2E+6"},
        {"0.000001", "0.000001", "0.000001"},
        {"0.0000001", "1E-7", "100E-9"},
        {"inf", "Infinity", "Infinity"},
        {"-INFINITY", "-Infinity", "-Infinity"},
        {"nAn", "NaN", "NaN"},
        {"-snan0012", "-sNaN12", "-sNaN12"},
        {"NaN000", "NaN", "NaN"},
        {"1.000000000000000000000000000000000000000001",
         "1.000000000000000000000000000000000000000001",
         "1.000000000000000000000000000000000000000001"},
        {"00000000000000000000000000012345678901234567890123456789e-30",
         "0.012345678901234567890123456789", "0.012345678901234567890123456789"},
        {"12345678901234567890123456789e-36", "1.2345678901234567890123456789E-8",
         "12.345678901234567890123456789E-9"},
    };
    // The table covers the switch between notations: 0.000001 has adjusted exponent -6 and stays
    // plain, while 0.0000001 has -7 and becomes 1E-7, or 100E-9 in engineering form.
    for (auto &t : cases) {
        Dec d(t.in);
        CHECK_EQ_STR(sci(d.d), t.sci);
        CHECK_EQ_STR(eng(d.d), t.eng);
    }
    // NaN payload longer than prec - clamp
    mpd_context_t c = c28();
    {
        Dec r;
        uint32_t st = 0;
        mpd_qset_string(r.d, "NaN1234567890123456789012345678", &c, &st); // 28 digits: fits
        CHECK_STATUS(st, 0);
        // Clamping costs one payload digit, so text that was just accepted is now a conversion
        // error under the same precision.
        c.clamp = 1;
        mpd_qset_string(r.d, "NaN1234567890123456789012345678", &c, &st); // 28 > 27
        CHECK_STATUS(st, 0x2);
        CHECK(mpd_isqnan(r.d));
    }
    // an exponent of any length saturates
    std::string big = "1E+" + std::string(5000, '9');
    Dec r;
    uint32_t st = 0;
    mpd_qset_string(r.d, big.c_str(), &m, &st);
    CHECK_EQ_STR(sci(r.d), "Infinity");
    CHECK_STATUS(st, 0x1840);
    std::string small = "0E-" + std::string(5000, '9');
    st = 0;
    mpd_qset_string(r.d, small.c_str(), &m, &st);
    CHECK_STATUS(st, MPD_Clamped);
    CHECK(mpd_iszero(r.d) && r.d->exp == mpd_etiny(&m));
    // the fraction length is part of the exponent
    std::string frac = "0." + std::string(300, '0') + "1E+301";
    mpd_qset_string(r.d, frac.c_str(), &m, &st);
    CHECK_EQ_STR(sci(r.d), "1");
}

void test_storage() {
    // a Decimal-like number: 4 inline words, flags MPD_STATIC|MPD_STATIC_DATA
    mpd_uint_t data[4];
    mpd_t x = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, data};
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t st = 0;
    // Twenty digits take two 19-digit words or three 9-digit words, so they fit in the four inline
    // words and data must still point at the array.
    mpd_qset_string(&x, "12345678901234567890", &m, &st);
    CHECK(x.data == data && mpd_isstatic_data(&x));
    // Two hundred digits do not fit in four words in either configuration, so the coefficient has
    // to move to the heap while the mpd_t itself stays static.
    std::string big(200, '7');
    mpd_qset_string(&x, big.c_str(), &m, &st);
    CHECK(x.data != data && mpd_isdynamic_data(&x));
    CHECK_EQ_STR(sci(&x), big);
    CHECK(mpd_isstatic(&x));
    mpd_del(&x); // frees only the dynamic coefficient
    // in-place operations on aliased operands
    Dec a("123456789012345678901234567890"), b("987654321");
    // The result is also both operands, so the engine must not overwrite the coefficient while it
    // is still reading it.
    mpd_qmul(a.d, a.d, a.d, &m, &st);
    CHECK_EQ_STR(sci(a.d), "15241578753238836750495351562536198787501905199875019052100");
    mpd_qadd(b.d, a.d, b.d, &m, &st);
    CHECK_EQ_STR(sci(b.d), "15241578753238836750495351562536198787501905199876006706421");
    mpd_qfma(b.d, b.d, b.d, b.d, &m, &st);
    // Subtracting a number from itself in place has to give a plain positive zero.
    mpd_qsub(a.d, a.d, a.d, &m, &st);
    CHECK_EQ_STR(sci(a.d), "0");
    // const operands (as round() builds them: coefficient 1, exponent -n)
    mpd_uint_t one[1] = {1};
    // MPD_CONST_DATA marks words the engine must not resize or free. The initializer gives
    // exponent -2, one digit, one word used and one allocated.
    mpd_t q = {MPD_STATIC | MPD_CONST_DATA, -2, 1, 1, 1, one};
    Dec v("2.675"), r;
    mpd_context_t c = c28();
    st = 0;
    // Going from 2.675 to two decimals is an exact tie. Half-even looks at the 7 before it, which
    // is odd, and rounds up to 2.68.
    mpd_qquantize(r.d, v.d, &q, &c, &st);
    CHECK_EQ_STR(sci(r.d), "2.68");
    CHECK_STATUS(st, 0x1040);
    // callocfunc_em checks nmemb * size overflow
    CHECK(mpd_callocfunc_em(SIZE_MAX / 2, 4) == nullptr);
    void *p = mpd_callocfunc_em(16, 8);
    // 16 * 8 = 128 bytes, so index 127 is the last one; the first and last bytes stand for the
    // whole zeroed block.
    CHECK(p && ((char *)p)[0] == 0 && ((char *)p)[127] == 0);
    mpd_free(p);
    CHECK(mpd_alloc(SIZE_MAX, 16) == nullptr);
}

void test_integers() {
    mpd_context_t m, c = c28();
    mpd_maxcontext(&m);
    Dec r;
    uint32_t st = 0;
    // The magnitude of INT64_MIN is one larger than INT64_MAX, so both conversions must cope with
    // a value that cannot simply be negated in 64 bits.
    mpd_qset_ssize(r.d, INT64_MIN, &m, &st);
    CHECK_EQ_STR(sci(r.d), "-9223372036854775808");
    CHECK(mpd_qget_ssize(r.d, &st) == INT64_MIN && st == 0);
    mpd_qset_ssize(r.d, INT64_MAX, &m, &st);
    CHECK(mpd_qget_ssize(r.d, &st) == INT64_MAX && st == 0);
    mpd_qset_uint(r.d, MPD_UINT_MAX, &m, &st);
    CHECK(mpd_qget_uint(r.d, &st) == MPD_UINT_MAX && st == 0);
    // big is 2^63, the first value above INT64_MAX.
    Dec big("9223372036854775808"), frac("1.5"), ok("12.000"), e("12E+2"), neg("-1");
    st = 0;
    mpd_qget_ssize(big.d, &st);
    CHECK_STATUS(st, MPD_Invalid_operation);
    st = 0;
    mpd_qget_ssize(frac.d, &st);
    CHECK_STATUS(st, MPD_Invalid_operation);
    st = 0;
    // Zeros after the point do not make a number fractional: 12.000 is read as 12. A positive
    // exponent is multiplied out, so 12E+2 is read as 1200.
    CHECK(mpd_qget_ssize(ok.d, &st) == 12 && st == 0);
    CHECK(mpd_qget_ssize(e.d, &st) == 1200 && st == 0);
    mpd_qget_uint(neg.d, &st);
    CHECK_STATUS(st, MPD_Invalid_operation);
    st = 0;
    mpd_qset_ssize(r.d, 123456789012345LL, &c, &st);
    CHECK_STATUS(st, 0);
    mpd_context_t p3 = c;
    p3.prec = 3;
    // The context passed in matters for integer input too: with three digits, 123456 is rounded to
    // 1.23E+5 and flagged Inexact and Rounded.
    mpd_qset_ssize(r.d, 123456, &p3, &st);
    CHECK_EQ_STR(sci(r.d), "1.23E+5");
    CHECK_STATUS(st, 0x1040);
    // 30-bit digits, least significant first
    uint32_t digits[3] = {5, 0, 1}; // 1*2^60 + 5
    st = 0;
    mpd_qimport_u32(r.d, digits, 3, MPD_NEG, 1U << 30, &m, &st);
    CHECK_EQ_STR(sci(r.d), "-1152921504606846981");
    // A null pointer with length 0 makes the export allocate the array itself, and the caller then
    // returns it through mpd_free.
    uint32_t *out = nullptr;
    size_t n = mpd_qexport_u32(&out, 0, 1U << 30, r.d, &st);
    CHECK(n == 3 && out[0] == 5 && out[1] == 0 && out[2] == 1 && st == 0);
    mpd_free(out);
    out = nullptr;
    Dec z("0"), f("1.5"), inf("Inf"), ez("1.000E+3");
    // Zero exports as one digit 0, not as an empty array, so callers can read out[0].
    n = mpd_qexport_u32(&out, 0, 1U << 30, z.d, &st);
    CHECK(n == 1 && out[0] == 0);
    mpd_free(out);
    out = nullptr;
    n = mpd_qexport_u32(&out, 0, 1U << 30, ez.d, &st);
    CHECK(n == 1 && out[0] == 1000 && st == 0);
    mpd_free(out);
    out = nullptr;
    n = mpd_qexport_u32(&out, 0, 1U << 30, f.d, &st);
    // Failure is reported as SIZE_MAX, since 0 would look like a length. out stays null, so there
    // is nothing to free.
    CHECK(n == SIZE_MAX && (st & MPD_Invalid_operation) && out == nullptr);
    st = 0;
    n = mpd_qexport_u32(&out, 0, 1U << 30, inf.d, &st);
    CHECK(n == SIZE_MAX && st == MPD_Invalid_operation);
    // import under a context rounds
    uint32_t d2[2] = {0, 1}; // 2^30 = 1073741824
    st = 0;
    mpd_qimport_u32(r.d, d2, 2, MPD_POS, 1U << 30, &p3, &st);
    CHECK_EQ_STR(sci(r.d), "1.07E+9");
    CHECK_STATUS(st, 0x1040);
    CHECK(mpd_sizeinbase(z.d, 1U << 30) == 1);
}

// quantize ends in the finishing routine: under clamp 1 an exponent above Etop folds down
// (Clamped), and a subnormal result is flagged Subnormal
void test_quantize_finish() {
    mpd_context_t c = c28();
    c.prec = 34;
    c.emax = 9;
    c.emin = -9;
    c.clamp = 1; // Etop = -24
    Dec a("100E+7"), q("1E-2"), r;
    uint32_t st = 0;
    // 1E+9 at exponent -2 has 12 digits and exceeds Etop = -24, so 22 zeros are appended. The
    // coefficient then fills all 34 digits and the value is unchanged.
    mpd_qquantize(r.d, a.d, q.d, &c, &st);
    CHECK_EQ_STR(sci(r.d), "1000000000.000000000000000000000000");
    CHECK_STATUS(st, MPD_Clamped);
    Dec z("-1E-39"), q7("1E+7");
    c.prec = 28; // Etop = -18
    st = 0;
    // The value is far below half of 1E+7, so it rounds to a zero that keeps its sign. Its
    // exponent 7 lies above Etop and is brought down to -18.
    mpd_qquantize(r.d, z.d, q7.d, &c, &st);
    CHECK_EQ_STR(sci(r.d), "-0E-18");
    CHECK_STATUS(st, MPD_Clamped | MPD_Inexact | MPD_Rounded);
    mpd_context_t d = c28();
    d.prec = 16;
    d.emax = 384;
    d.emin = -383;
    Dec s("0.1E-383"), e("2E-384");
    st = 0;
    // The result 1E-384 lies below 10^-383 but above Etiny = -383 - 15 = -398. It is subnormal and
    // exact, so Underflow must stay clear.
    mpd_qquantize(r.d, s.d, e.d, &d, &st);
    CHECK_EQ_STR(sci(r.d), "1E-384");
    CHECK_STATUS(st, MPD_Subnormal);
    // a short product below 10^emin that rounds up to it is still subnormal (and underflows)
    mpd_context_t u = c28();
    u.prec = 2;
    u.emax = 9;
    u.emin = -9;
    // The square is 9.9856E-10. With Etiny = -10 it rounds to 10E-10, shown as 1.0E-9, which
    // equals 10^emin. Subnormality is judged on the value before rounding.
    Dec m("3.16E-5");
    st = 0;
    mpd_qmul(r.d, m.d, m.d, &u, &st);
    CHECK_EQ_STR(sci(r.d), "1.0E-9");
    CHECK_STATUS(st, MPD_Underflow | MPD_Subnormal | MPD_Inexact | MPD_Rounded);
}

void test_compare() {
    mpd_context_t c = c28();
    Dec a("1"), b("1.0"), n("NaN"), s("sNaN"), r;
    uint32_t st = 0;
    CHECK(mpd_qcmp(a.d, b.d, &st) == 0 && st == 0);
    // INT_MAX stands for an unordered result, because -1, 0 and 1 are taken by the real orderings.
    CHECK(mpd_qcmp(a.d, n.d, &st) == INT_MAX);
    CHECK_STATUS(st, MPD_Invalid_operation);
    st = 0;
    // Unlike mpd_qcmp, mpd_qcompare passes a quiet NaN through without a flag; a signaling NaN
    // raises Invalid_operation in the line after.
    CHECK(mpd_qcompare(r.d, a.d, n.d, &c, &st) == INT_MAX && st == 0 && mpd_isqnan(r.d));
    CHECK(mpd_qcompare(r.d, a.d, s.d, &c, &st) == INT_MAX && st == MPD_Invalid_operation);
    // The total order separates numbers of equal value by their exponent: 1 ranks above 1.0,
    // although mpd_qcmp called them equal.
    CHECK(mpd_compare_total(r.d, a.d, b.d) == 1);
    CHECK_EQ_STR(sci(r.d), "1");
    CHECK(mpd_cmp_total(b.d, a.d) == -1);
    CHECK_EQ_STR(mpd_class(a.d, &c), "+Normal");
    // One below emin = -999999 and still above Etiny = -1000026, so it is representable but
    // subnormal.
    Dec sub("1E-1000000");
    CHECK_EQ_STR(mpd_class(sub.d, &c), "+Subnormal");
    CHECK(mpd_issubnormal(sub.d, &c) && !mpd_isnormal(sub.d, &c));
    CHECK(mpd_adjexp(sub.d) == -1000000);
}

// Run an operation with the k-th allocation failing, for every k, checking that the result is
// either correct or NaN with MPD_Malloc_error and that nothing leaks.
template <typename F> void alloc_sweep(const char *name, F op, const std::string &expect) {
    int failures_seen = 0;
    // The bound of 64 is a backstop; the loop normally ends at the break, once k has passed the
    // last allocation that op makes.
    for (long k = 0; k < 64; k++) {
        // A new scope for each k restarts the call index at 0, so k counts from the first
        // allocation of op.
        HookScope hooks;
        std::string got;
        uint32_t st = 0;
        A.fail_after = k;
        bool complete = op(got, st);
        // Failures are switched off again once op has returned; by then got already holds its
        // final text.
        A.fail_after = -1;
        // The two signs of failure are separate because a refused text buffer is reported by sci
        // alone and leaves no bit in st.
        if ((st & MPD_Malloc_error) || got == "<malloc>") { // engine or to-sci buffer
            failures_seen++;
            CHECK(got == "NaN" || got == "<malloc>");
        } else {
            if (got != expect)
                fprintf(stderr, "%s: k=%ld got %s\n", name, k, got.c_str());
            CHECK(got == expect);
        }
        CHECK(A.live == 0);
        if (A.live != 0)
            fprintf(stderr, "%s: k=%ld leaked %ld blocks\n", name, k, A.live);
        // complete is false when op could not even create its numbers. The sweep ends at the first
        // run that finished without Malloc_error in its status.
        if (!(st & MPD_Malloc_error) && complete)
            break;
    }
    // Without this check the sweep would pass even if the hooks were not in effect and no failure
    // had been provoked.
    CHECK(failures_seen > 0);
}

void test_allocation_failure() {
    mpd_context_t m;
    mpd_maxcontext(&m);
    std::string x(120, '3'), y(95, '8');
    std::string sum = "33333333333333333333333333" + std::string(94, '3');
    auto binop =
        [&](void (*fn)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *),
            const std::string &s1, const std::string &s2) {
            // The strings and the function pointer are captured by value because binop's
            // parameters are gone when the lambda runs. m is captured by reference and has to
            // outlive it.
            return [=, &m](std::string &got, uint32_t &st) {
                mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
                // A failure may hit any of the three, so those that were created are deleted one
                // by one; otherwise the leak check after the run would fail.
                if (!a || !b || !r) {
                    if (a)
                        mpd_del(a);
                    if (b)
                        mpd_del(b);
                    if (r)
                        mpd_del(r);
                    st |= MPD_Malloc_error;
                    got = "NaN";
                    return false;
                }
                // All steps share st. An operand that could not be stored becomes a NaN, which the
                // operation passes on, so the result still reads NaN with the error recorded.
                mpd_qset_string(a, s1.c_str(), &m, &st);
                mpd_qset_string(b, s2.c_str(), &m, &st);
                fn(r, a, b, &m, &st);
                got = sci(r);
                mpd_del(a);
                mpd_del(b);
                mpd_del(r);
                return true;
            };
        };
    // reference results with the normal allocator
    auto reference = [&](auto op) {
        // Runs before alloc_sweep is entered and so outside any HookScope, which gives the text
        // that later runs are compared with.
        std::string got;
        uint32_t st = 0;
        op(got, st);
        return got;
    };
    auto add = binop(mpd_qadd, x, y);
    alloc_sweep("add", add, reference(add));
    auto mul = binop(mpd_qmul, x, y);
    alloc_sweep("mul", mul, reference(mul));
    // Aligning x with an operand of exponent -300 appends 300 zeros to its 120 digits, which
    // forces a coefficient far larger than either input.
    auto sub = binop(mpd_qsub, y + "E-300", x);
    alloc_sweep("sub", sub, reference(sub));
    // The quantized coefficient has 120 + 100 = 220 digits, so the result must grow beyond its
    // operand.
    auto quant = binop(mpd_qquantize, x, "1E-100");
    alloc_sweep("quantize", quant, reference(quant));
    auto shift = binop(mpd_qshift, x, "-50");
    alloc_sweep("shift", shift, reference(shift));
    auto rot = binop(mpd_qrotate, "1" + std::string(60, '0'), "-7");
    mpd_context_t p100 = m;
    // Rotation works on a coefficient padded to the full precision, so the maximum context would
    // need an enormous buffer. A precision of 100 keeps the sweep on ordinary allocation sizes.
    p100.prec = 100;
    auto rot100 = [&](std::string &got, uint32_t &st) {
        mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
        if (!a || !b || !r) {
            if (a)
                mpd_del(a);
            if (b)
                mpd_del(b);
            if (r)
                mpd_del(r);
            st |= MPD_Malloc_error;
            got = "NaN";
            return false;
        }
        mpd_qset_string(a, x.c_str(), &m, &st);
        mpd_qset_string(b, "-7", &m, &st);
        mpd_qrotate(r, a, b, &p100, &st);
        got = sci(r);
        mpd_del(a);
        mpd_del(b);
        mpd_del(r);
        return true;
    };
    (void)rot;
    alloc_sweep("rotate", rot100, reference(rot100));
    auto parse = [&](std::string &got, uint32_t &st) {
        mpd_t *a = mpd_qnew();
        if (!a) {
            st |= MPD_Malloc_error;
            got = "NaN";
            return false;
        }
        mpd_qset_string(a, x.c_str(), &m, &st);
        got = sci(a);
        mpd_del(a);
        return true;
    };
    alloc_sweep("parse", parse, x);
    auto expo = [&](std::string &got, uint32_t &st) {
        mpd_t *a = mpd_qnew();
        if (!a) {
            st |= MPD_Malloc_error;
            got = "NaN";
            return false;
        }
        mpd_qset_string(a, x.c_str(), &m, &st);
        uint32_t *out = nullptr;
        // The 120 digits become 14 digits of 30 bits, and importing them has to restore the
        // original text, so x itself is the expected result.
        size_t n = mpd_qexport_u32(&out, 0, 1U << 30, a, &st);
        if (n != SIZE_MAX) {
            mpd_qimport_u32(a, out, n, MPD_POS, 1U << 30, &m, &st);
            mpd_free(out);
        }
        // When the export fails, a still holds its input, and printing it would look like success.
        // The status decides first for that reason.
        got = (st & MPD_Malloc_error) ? "NaN" : sci(a);
        mpd_del(a);
        return true;
    };
    alloc_sweep("export/import", expo, x);
    // huge requests fail cleanly: prec-size results that cannot be allocated
    {
        HookScope hooks;
        // Requests above 1 MiB are refused here, so the outcome does not depend on how much memory
        // the machine offers.
        A.fail_above = 1 << 20;
        Dec a("1"), r;
        uint32_t st = 0;
        mpd_context_t big = m;
        mpd_qinvert(r.d, a.d, &big, &st); // 10^18 digits
        CHECK(mpd_isqnan(r.d) && (st & MPD_Malloc_error));
        st = 0;
        Dec n1("-1");
        // Rotating needs the padded coefficient even though the operand is a single digit, so this
        // small input also asks for storage of precision size.
        mpd_qrotate(r.d, a.d, n1.d, &big, &st);
        CHECK(mpd_isqnan(r.d) && st == MPD_Malloc_error);
#if defined(MPD_CONFIG_64)
        st = 0;
        Dec s("100000000000000000");
        mpd_qshift(r.d, a.d, s.d, &big, &st);
        CHECK(mpd_isqnan(r.d) && st == MPD_Malloc_error);
        st = 0;
        // The result needs 10^11 + 1 digits, which the precision allows. This quantize therefore
        // gets as far as the allocation and reports Malloc_error, unlike the one refused for its
        // precision in test_limits_and_syntax.
        Dec q("1E-100000000000");
        mpd_qquantize(r.d, a.d, q.d, &big, &st);
        CHECK(mpd_isqnan(r.d) && st == MPD_Malloc_error);
        // overflow in ROUND_DOWN makes the largest number: prec nines
        mpd_context_t down = m;
        down.round = MPD_ROUND_DOWN;
        Dec h("9E+999999999999999999"), ten("10");
        st = 0;
        mpd_qmul(r.d, h.d, ten.d, &down, &st);
        CHECK(mpd_isqnan(r.d) && (st & MPD_Malloc_error));
#endif
        // the shifts that stay small do not allocate prec-size storage
        st = 0;
        // Shifting 1 right by one place drops its single digit and leaves 0, so the limit must not
        // be hit.
        mpd_qshift(r.d, a.d, n1.d, &big, &st);
        CHECK_EQ_STR(sci(r.d), "0");
        CHECK_STATUS(st, 0);
        Dec one19("1E+19");
        mpd_qrotate(r.d, a.d, one19.d, &big, &st); // needs 10^19 + 1 digits... of zeros: fails
        CHECK(mpd_isqnan(r.d));
    }
}

void test_threads() {
    // operations from several threads at once (no shared mutable state)
    std::vector<std::thread> ts;
    // One slot per thread. The threads write here and not through CHECK, because passed and failed
    // are plain integers.
    int bad[8] = {0};
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([t, &bad] {
            mpd_context_t c = c28();
            for (int i = 0; i < 2000; i++) {
                Dec a("1.234567890123456789012345678901234567"), b("3"), r;
                uint32_t st = 0;
                mpd_qmul(r.d, a.d, b.d, &c, &st);
                // The exact product goes on with ...0367 after the 27th decimal place is reached
                // at 6, so half-even rounds that 6 up to 7.
                if (sci(r.d) != "3.703703670370370367037037037")
                    bad[t]++;
            }
        });
    }
    // Joining first makes the threads' writes visible, so the slots can be read without locks.
    for (auto &t : ts)
        t.join();
    for (int t = 0; t < 8; t++)
        CHECK(bad[t] == 0);
}

// ---- short paths against the general ones ----
// Random operands of one or two words (tie, all-nines and power-of-ten patterns), exponents
// equal or near, placed near Emin, Etiny, Emax and Etop; all rounding modes, precisions near
// the operand lengths, clamp on and off; results into inline storage like the module's and
// into a one-word one.  Value, exponent, sign, digit count and status must all agree.

struct ShortCase {
    // The fixed seed makes repeated runs of one build use the same cases, so a reported failure
    // can be reproduced.
    std::mt19937_64 g{20261221};
    mpd_context_t ctx;
    // n must not be zero. The slight bias of the remainder does not matter for choosing test
    // cases.
    uint64_t pick(uint64_t n) { return g() % n; }

    // Gives 1 to maxd digits. Three of the eight kinds stay fully random; the others aim at
    // rounding. At precision 1, 75000 is an exact tie, 74999 falls just short of one, and 99999
    // carries into a new digit.
    std::string coeff(int maxd) {
        int n = 1 + (int)pick((uint64_t)maxd);
        int kind = (int)pick(8);
        std::string s;
        for (int i = 0; i < n; i++) {
            char c = (char)('0' + pick(10));
            if (kind == 0)
                c = '9';
            else if (kind == 1)
                c = i ? '0' : '1';
            else if (kind == 2)
                c = i == 0 ? (char)('0' + pick(10)) : (i == 1 ? '5' : '0'); // ties
            else if (kind == 3)
                c = i == 0 ? (char)('0' + pick(10)) : (i == 1 ? '4' : '9');
            else if (kind == 4 && i == 0)
                c = '0'; // zero
            s += c;
        }
        return s;
    }
    void context() {
        mpd_maxcontext(&ctx);
        ctx.traps = 0;
        // The range is 1 to 2 * RDIGITS + 3, so it runs from heavy rounding of a two-word operand
        // to a few digits more than such an operand has.
        ctx.prec = 1 + (mpd_ssize_t)pick(2 * MPD_RDIGITS + 3);
        static const mpd_ssize_t emaxes[] = {9, 99, 384, 999999};
        ctx.emax = emaxes[pick(4)];
        // Both relations between the limits occur: a symmetric range, and one where emin is 1 -
        // emax.
        ctx.emin = pick(2) ? -ctx.emax : 1 - ctx.emax;
        ctx.round = (int)pick(MPD_ROUND_GUARD);
        ctx.clamp = (int)pick(2);
    }
    // an exponent near a limit of the context (or near zero)
    mpd_ssize_t exponent(mpd_ssize_t digits) {
        // An offset from -4 to 4 puts the exponent on either side of the chosen limit as well as
        // right on it.
        mpd_ssize_t d = (mpd_ssize_t)pick(9) - 4;
        switch (pick(6)) {
        case 0:
            return mpd_etiny(&ctx) + d;
        case 1:
            // Subtracting digits - 1 places the leading digit, not the last one, at emin + d. That
            // is the position which decides whether a number is subnormal.
            return ctx.emin - digits + 1 + d;
        case 2:
            return ctx.emax - digits + 1 + d;
        case 3:
            return mpd_etop(&ctx) + d;
        default:
            return d;
        }
    }
    // When exp is given, the new exponent is within one of it, which yields operands that are
    // aligned or nearly so.
    void operand(mpd_t *x, int maxd, const mpd_ssize_t *exp = nullptr) {
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t st = 0;
        std::string c = (pick(2) ? "-" : "") + coeff(maxd);
        mpd_qset_string(x, c.c_str(), &m, &st);
        // Written after the conversion, so the operand can lie outside the limits of ctx without
        // having been rounded to them.
        x->exp = exp ? *exp + (mpd_ssize_t)pick(3) - 1 : exponent(x->digits);
    }
};

// the text of d, marked when its words, length or digit count are malformed
std::string describe(const mpd_t *d) {
    if (mpd_isspecial(d))
        return sci(d);
    // The top word may be zero when it is the sole word, which is how zero is stored. Otherwise it
    // must be nonzero, and the stored digit count must match a fresh count.
    bool ok = d->len >= 1 && (d->len == 1 || d->data[d->len - 1] != 0) &&
              d->digits == mpdi::digits_of(d->data, d->len);
    for (mpd_ssize_t i = 0; i < d->len; i++)
        ok = ok && d->data[i] < MPD_RADIX;
    // The suffix makes a malformed number differ from a well-formed one of equal value, so the
    // text comparison also covers the storage.
    return sci(d) + (ok ? "" : " (bad len/digits)");
}

int short_failures = 0;
void short_check(const char *op, const ShortCase &t, const std::string &args, const mpd_t *fast,
                 uint32_t sf, const mpd_t *general, uint32_t sg) {
    std::string f = describe(fast), w = describe(general);
    if (f == w && sf == sg) {
        passed++;
        return;
    }
    failed++;
    // Details are printed for the first ten mismatches, since a broken path could otherwise print
    // many thousands; failed still counts them all.
    if (++short_failures <= 10)
        fprintf(stderr,
                "short %s(%s) prec=%lld emax=%lld emin=%lld round=%d clamp=%d:\n  short   %s 0x%x\n"
                "  general %s 0x%x\n",
                op, args.c_str(), (long long)t.ctx.prec, (long long)t.ctx.emax,
                (long long)t.ctx.emin, t.ctx.round, t.ctx.clamp, f.c_str(), sf, w.c_str(), sg);
}

void test_short_paths() {
    ShortCase t;
    Dec a, b, rg;
    mpd_uint_t inline_words[4], one_word[1];
    for (int iter = 0; iter < 60000; iter++) {
        t.context();
        int maxd = (int)t.pick(2) ? MPD_RDIGITS : 2 * MPD_RDIGITS;
        t.operand(a.d, maxd);
        mpd_ssize_t e = a.d->exp;
        // Three times in four b takes an exponent near that of a, because independent exponents
        // would seldom line up.
        t.operand(b.d, (int)t.pick(2) ? MPD_RDIGITS : 2 * MPD_RDIGITS, t.pick(4) ? &e : nullptr);
        if (t.pick(2))
            b.d->exp = a.d->exp;
        mpd_t inl = {MPD_STATIC | MPD_STATIC_DATA, 0, 1, 1, 4, inline_words};
        // With a single word, a longer result has to move to the heap, which tests growth out of
        // static storage.
        mpd_t one = {MPD_STATIC | MPD_STATIC_DATA, 0, 1, 1, 1, one_word};
        inline_words[0] = one_word[0] = 0;
        mpd_t *r = t.pick(4) ? &inl : &one;
        std::string args = sci(a.d) + ", " + sci(b.d);
        uint32_t sf = 0, sg = 0;

        mpd_qadd(r, a.d, b.d, &t.ctx, &sf);
        // The general routine takes the sign of b as an argument, so addition and subtraction
        // share it; the subtraction further down flips that sign with MPD_NEG.
        mpdi::addsub(rg.d, a.d, b.d, mpd_sign(b.d), &t.ctx, &sg);
        short_check("add", t, args, r, sf, rg.d, sg);
        // Flags accumulate in the status words, so both are cleared between operations to keep a
        // mismatch tied to one call.
        sf = sg = 0;
        mpd_qsub(r, a.d, b.d, &t.ctx, &sf);
        mpdi::addsub(rg.d, a.d, b.d, mpd_sign(b.d) ^ MPD_NEG, &t.ctx, &sg);
        short_check("sub", t, args, r, sf, rg.d, sg);
        sf = sg = 0;
        mpd_qmul(r, a.d, b.d, &t.ctx, &sf);
        mpdi::mul_general(rg.d, a.d, b.d, &t.ctx, &sg);
        short_check("mul", t, args, r, sf, rg.d, sg);
        sf = sg = 0;
        mpd_qquantize(r, a.d, b.d, &t.ctx, &sf);
        mpdi::quantize_general(rg.d, a.d, b.d, &t.ctx, &sg);
        short_check("quantize", t, args, r, sf, rg.d, sg);
        sf = sg = 0;
        // The operands are finite, so the comparison must not raise any flag.
        int cf = mpd_qcmp(a.d, b.d, &sf), cg = mpdi::cmp_general(a.d, b.d);
        if (cf == cg && sf == 0)
            passed++;
        else {
            failed++;
            fprintf(stderr, "short cmp(%s): %d, general %d\n", args.c_str(), cf, cg);
        }

        // the same digits as text, with a point somewhere (or none), under the same context
        std::string text = (t.pick(3) ? "" : (t.pick(2) ? "-" : "+")) +
                           std::string(t.pick(3), '0') + t.coeff(maxd + 2);
        // The position can be one past the end of the text, meaning no point at all. Position 0
        // gives a leading point and the end gives a trailing one; signed text is left without a
        // point.
        size_t point = t.pick(text.size() + 2);
        if (point <= text.size() && text[0] != '-' && text[0] != '+')
            text.insert(point, ".");
        // One text in sixteen gets an exponent or an invalid letter, so both readers also have to
        // agree on these less common forms and on errors.
        if (t.pick(16) == 0)
            text += t.pick(2) ? "e-3" : "x";
        sf = sg = 0;
        mpd_qset_string(r, text.c_str(), &t.ctx, &sf);
        mpdi::set_string_general(rg.d, text.c_str(), &t.ctx, &sg);
        short_check("set_string", t, text, r, sf, rg.d, sg);
        // Frees a coefficient that moved to the heap. Both structs are built anew on the next
        // pass, so the pointer would otherwise be lost.
        mpd_del(&inl);
        mpd_del(&one);
    }
    // one-word factors whose product is RADIX - 1, RADIX or just above: the product's second word
    {
        // 5^RDIGITS times 2^RDIGITS is exactly 10^RDIGITS = RADIX, the smallest product whose
        // second word is not zero.
        uint64_t p5 = 1, p2 = 1;
        for (int i = 0; i < MPD_RDIGITS; i++) {
            p5 *= 5;
            p2 *= 2;
        }
        const std::pair<uint64_t, uint64_t> factors[] = {
            {p5, p2}, {p5 + 1, p2}, {3, (p5 * p2 - 1) / 3}};
        for (auto &f : factors)
            for (mpd_ssize_t prec : {(mpd_ssize_t)MPD_RDIGITS, (mpd_ssize_t)MPD_RDIGITS + 1}) {
                // RADIX has RDIGITS + 1 digits, so the lower precision must drop one digit and the
                // higher one keeps them all.
                mpd_context_t c = c28();
                c.prec = prec;
                Dec x(std::to_string(f.first).c_str()), y(std::to_string(f.second).c_str()), r1, r2;
                uint32_t s1 = 0, s2 = 0;
                mpd_qmul(r1.d, x.d, y.d, &c, &s1);
                mpdi::mul_general(r2.d, x.d, y.d, &c, &s2);
                CHECK_EQ_STR(describe(r1.d), describe(r2.d));
                CHECK_STATUS(s1, s2);
            }
    }
    // two-word factors whose product keeps one or two of its three words: every shift of
    // RDIGITS + 1 .. 2 RDIGITS - 1 digits, with nines (carries up to 10^prec), ties and
    // exact cuts, in every rounding mode
    {
        const char *factors[][2] = {
            {"99999999999999999999", "99999999999999999999"},
            {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
            {"12345678901234567890123456789", "50000000000000000000000000000"},
            {"25000000000000000000", "20000000000000000000000"},
            {"10000000000000000000", "10000000000000000001"},
            {"31622776601683793319", "31622776601683793320"},
            {"15000000000000000000000000000000000005", "10000000000000000000000000000000000003"}};
        for (auto &f : factors)
            for (mpd_ssize_t prec = 1; prec <= 3 * MPD_RDIGITS; prec++)
                for (int round = 0; round < MPD_ROUND_GUARD; round++) {
                    // The exponent limits of c28 are far away from these products, so rounding
                    // alone is being compared.
                    mpd_context_t c = c28();
                    c.prec = prec;
                    c.round = round;
                    // At precision 1, half-even, the square of twenty nines (10^40 - 2*10^20 + 1)
                    // rounds up to 1E+40, so the carry has to produce a new leading digit.
                    Dec x(f[0]), y(f[1]), r1, r2;
                    uint32_t s1 = 0, s2 = 0;
                    mpd_qmul(r1.d, x.d, y.d, &c, &s1);
                    mpdi::mul_general(r2.d, x.d, y.d, &c, &s2);
                    CHECK_EQ_STR(describe(r1.d), describe(r2.d));
                    CHECK_STATUS(s1, s2);
                }
    }
#if defined(MPD_CONFIG_64) && defined(MPDI_HAVE_U128)
    // the table division by 10^r against the hardware's, at the multiples of 10^r and the ends
    {
        std::mt19937_64 g(99);
        for (int r = 1; r < MPD_RDIGITS; r++) {
            const uint64_t p = mpdi::pow10[r];
            std::vector<uint64_t> xs = {0,
                                        1,
                                        p - 1,
                                        p,
                                        p + 1,
                                        ~(uint64_t)0,
                                        ~(uint64_t)0 - 1,
                                        (uint64_t)MPD_RADIX - 1,
                                        (uint64_t)MPD_RADIX};
            for (int i = 0; i < 2000; i++) {
                // The bound on k keeps k * p within 64 bits.
                uint64_t k = g() % (~(uint64_t)0 / p);
                xs.push_back(k * p);
                // One below a multiple is where a quotient that is slightly too large would show.
                // For k = 0 this wraps to the largest 64-bit value, which is also a valid input.
                xs.push_back(k * p - 1);
                // The random shift spreads the values over all bit lengths, where plain random
                // numbers would nearly all be large.
                xs.push_back(g() >> (g() % 64));
            }
            bool ok = true;
            for (uint64_t x : xs)
                ok = ok && mpdi::div_pow10_table(x, r) == x / p;
            // Counts as one check per power, so the thousands of divisions do not swamp the
            // totals.
            if (ok)
                passed++;
            else {
                failed++;
                fprintf(stderr, "div_pow10_table(x, %d) differs from x / 10^%d\n", r, r);
            }
        }
    }
#endif
    // an operand that is also the result
    mpd_context_t c = c28();
    // The sum is 124.00, whose two decimals are kept. Its square therefore has four, giving
    // 15376.0000 exactly and with no flags.
    Dec x("123.45"), y("0.55");
    uint32_t st = 0;
    mpd_qadd(x.d, x.d, y.d, &c, &st);
    mpd_qmul(x.d, x.d, x.d, &c, &st);
    CHECK_EQ_STR(sci(x.d), "15376.0000");
    CHECK_STATUS(st, 0);
}

} // namespace

// The short-path comparison runs before test_limits_and_context changes the process-wide minimum
// allocation. The exit code is 1 if any check failed, so a calling script need not read the
// totals.
int main() {
    test_short_paths();
    test_limits_and_syntax();
    test_limits_and_context();
    test_text();
    test_storage();
    test_integers();
    test_compare();
    test_quantize_finish();
    test_allocation_failure();
    test_threads();
    printf("unit: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
