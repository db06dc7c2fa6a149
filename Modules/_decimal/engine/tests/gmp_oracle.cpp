// GMP as oracle: random exact sums, differences and products of integers of up to 200 digits
// (and products of up to two words) equal mpz_get_str of the mpz result; 30-bit export then import round-trips and agrees with
// mpz_export/mpz_import (2 nail bits).
#include "mpdec_engine.h"

#include <gmp.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

int passed = 0, failed = 0;

std::string random_int(std::mt19937_64 &g, int maxdigits) {
    int n = 1 + (int)(g() % (uint64_t)maxdigits);
    std::string s;
    int kind = (int)(g() % 8);
    for (int i = 0; i < n; i++) {
        char c;
        if (kind == 0)
            c = '9'; // all nines
        else if (kind == 1)
            c = (i == 0) ? '1' : '0'; // powers of ten
        else
            c = (char)('0' + g() % 10);
        s += c;
    }
    if (g() % 2)
        s = "-" + s;
    return s;
}

std::string sci(const mpd_t *d) {
    char *s = mpd_to_sci(d, 1);
    std::string r = s ? s : "<malloc>";
    mpd_free(s);
    return r;
}

std::string mpz_str(const mpz_t z) {
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, r.size() + 1);
    return r;
}

void check(bool ok, const char *what, const std::string &a, const std::string &b,
           const std::string &got, const std::string &want) {
    if (ok) {
        passed++;
        return;
    }
    failed++;
    if (failed < 20)
        fprintf(stderr, "FAIL %s: a=%s b=%s\n  got  %s\n  want %s\n", what, a.c_str(), b.c_str(),
                got.c_str(), want.c_str());
}

} // namespace

int main() {
    std::mt19937_64 g(20240605);
    mpd_context_t m;
    mpd_maxcontext(&m);
    mpd_t *a = mpd_qnew(), *b = mpd_qnew(), *r = mpd_qnew();
    mpz_t za, zb, zr;
    mpz_inits(za, zb, zr, nullptr);
    for (int iter = 0; iter < 20000; iter++) {
        std::string sa = random_int(g, 200), sb = random_int(g, 200);
        uint32_t st = 0;
        mpd_qset_string(a, sa.c_str(), &m, &st);
        mpd_qset_string(b, sb.c_str(), &m, &st);
        mpz_set_str(za, sa.c_str(), 10);
        mpz_set_str(zb, sb.c_str(), 10);
        struct {
            const char *name;
            void (*op)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
            void (*zop)(mpz_ptr, mpz_srcptr, mpz_srcptr);
        } ops[] = {
            {"add", mpd_qadd, mpz_add}, {"sub", mpd_qsub, mpz_sub}, {"mul", mpd_qmul, mpz_mul}};
        for (auto &o : ops) {
            st = 0;
            o.op(r, a, b, &m, &st);
            o.zop(zr, za, zb);
            std::string got = sci(r), want = mpz_str(zr);
            // a zero result from x - x is +0; -0 only from (-0) + (-0), which mpz has not
            if (got == "-0")
                got = "0";
            check(got == want && st == 0, o.name, sa, sb, got, want);
        }
        // 30-bit digits: export, compare with mpz_export (2 nail bits), import back
        st = 0;
        uint32_t *digits = nullptr;
        size_t n = mpd_qexport_u32(&digits, 0, 1U << 30, a, &st);
        size_t zn = 0;
        mpz_abs(zr, za);
        std::vector<uint32_t> zd((mpz_sizeinbase(zr, 2) + 29) / 30 + 1);
        mpz_export(zd.data(), &zn, -1, sizeof(uint32_t), 0, 2, zr);
        if (zn == 0) {
            zd[0] = 0;
            zn = 1;
        }
        bool same = (n == zn);
        for (size_t i = 0; same && i < n; i++)
            same = digits[i] == zd[i];
        check(same && st == 0, "export_u32", sa, "", std::to_string(n), std::to_string(zn));
        st = 0;
        mpd_qimport_u32(r, digits, n, mpd_sign(a), 1U << 30, &m, &st);
        std::string got = sci(r);
        check(got == sci(a) && st == 0, "import_u32", sa, "", got, sci(a));
        // import of mpz's own digits
        mpd_qimport_u32(r, zd.data(), zn, mpz_sgn(za) < 0 ? MPD_NEG : MPD_POS, 1U << 30, &m, &st);
        std::string want = mpz_str(za);
        got = sci(r);
        if (got == "-0")
            got = "0";
        check(got == want, "import_u32(mpz)", sa, "", got, want);
        mpd_free(digits);
    }
    // products of factors of up to two words (the short product's column carries), nines and
    // powers of ten among them
    for (int iter = 0; iter < 20000; iter++) {
        std::string sa = random_int(g, 2 * MPD_RDIGITS), sb = random_int(g, 2 * MPD_RDIGITS);
        uint32_t st = 0;
        mpd_qset_string(a, sa.c_str(), &m, &st);
        mpd_qset_string(b, sb.c_str(), &m, &st);
        mpz_set_str(za, sa.c_str(), 10);
        mpz_set_str(zb, sb.c_str(), 10);
        mpd_qmul(r, a, b, &m, &st);
        mpz_mul(zr, za, zb);
        std::string got = sci(r), want = mpz_str(zr);
        if (got == "-0")
            got = "0";
        check(got == want && st == 0, "short mul", sa, sb, got, want);
    }
    mpz_clears(za, zb, zr, nullptr);
    mpd_del(a);
    mpd_del(b);
    mpd_del(r);
    printf("gmp: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
