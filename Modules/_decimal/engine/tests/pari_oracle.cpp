// exp, ln, log10 and non-integral powers of random operands at precisions 1-300, and of
// operands of up to 3000 digits at precisions up to 3000, against PARI/GP: one `gp -q` process per
// batch works at prec + 30 digits; the test rounds its digits (half-even for exp, ln and log10, the
// context's mode for power) and compares.  A case whose guard digits lie too near a rounding
// boundary is redone 80 digits wider.
//
//   decimal_engine_pari [GP-PROGRAM]
#include "mpdec_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
    std::string op, x, y; // y only for power
    long prec;
    int round;
    std::string gp_result;
    long guard = 25; // digits past prec that must decide the rounding
};

std::mt19937_64 rng(6);

std::string rand_num(int maxdigits, long emin, long emax, bool allow_neg) {
    int n = 1 + (int)(rng() % (uint64_t)maxdigits);
    std::string s;
    if (allow_neg && (rng() & 1))
        s += "-";
    s += (char)('1' + rng() % 9);
    for (int i = 1; i < n; i++)
        s += (char)('0' + rng() % 10);
    long e = emin + (long)(rng() % (uint64_t)(emax - emin + 1));
    return s + "E" + std::to_string(e);
}

std::string gp_expr(const Case &c) {
    if (c.op == "exp")
        return "exp(" + c.x + ")";
    if (c.op == "ln")
        return "log(" + c.x + ")";
    if (c.op == "log10")
        return "log(" + c.x + ")/log(10)";
    return "(" + c.x + ")^(" + c.y + ")";
}

// run one batch through gp at prec + extra digits
bool run_gp(const char *gp, std::vector<Case *> &batch, long extra) {
    char path[] = "/tmp/decimal_engine_pari_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    FILE *f = fdopen(fd, "w");
    for (Case *c : batch) {
        long digits = (long)c->x.size() + (long)c->y.size();
        long p = (c->prec > digits ? c->prec : digits) + extra;
        fprintf(f, "default(realprecision, %ld); print(%s)\n", p, gp_expr(*c).c_str());
    }
    fprintf(f, "quit\n");
    fclose(f);
    std::string cmd = std::string(gp) + " -q --default parisize=64000000 < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        unlink(path);
        return false;
    }
    char line[65536];
    size_t i = 0;
    while (fgets(line, sizeof line, p) && i < batch.size()) {
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        batch[i++]->gp_result = line;
    }
    int rc = pclose(p);
    unlink(path);
    return rc == 0 && i == batch.size();
}

// Round gp's decimal text to prec digits; "" when it lies too near a rounding boundary.
std::string expected(const Case &c, long guard) {
    std::string s = c.gp_result;
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s = s.substr(1);
    }
    long exp10 = 0;
    size_t epos = s.find(" E");
    if (epos != std::string::npos) {
        exp10 = std::strtol(s.c_str() + epos + 2, nullptr, 10);
        s = s.substr(0, epos);
    }
    // digits and the position of the point
    std::string digits;
    long point = -1;
    for (char ch : s) {
        if (ch == '.')
            point = (long)digits.size();
        else if (ch >= '0' && ch <= '9')
            digits += ch;
        else
            return "";
    }
    if (point < 0)
        point = (long)digits.size();
    size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos)
        return "";
    digits = digits.substr(lead);
    point -= (long)lead;
    // value = 0.digits * 10^(point + exp10)
    if ((long)digits.size() < c.prec + guard)
        return "";
    std::string head = digits.substr(0, (size_t)c.prec),
                g = digits.substr((size_t)c.prec, (size_t)guard);
    if (g.find_first_not_of('0') == std::string::npos ||
        g.find_first_not_of('9') == std::string::npos)
        return "";
    if ((g[0] == '4' && g.find_first_not_of('9', 1) == std::string::npos) ||
        (g[0] == '5' && g.find_first_not_of('0', 1) == std::string::npos))
        return "";
    bool above_half = g[0] >= '5';
    int last = head.back() - '0';
    bool incr = false;
    switch (c.round) {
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
    case MPD_ROUND_HALF_DOWN:
    case MPD_ROUND_HALF_EVEN:
        incr = above_half;
        break;
    case MPD_ROUND_05UP:
        incr = last == 0 || last == 5;
        break;
    }
    long e = point + exp10 - c.prec;
    std::string r = (neg ? "-" : "") + head + "E" + std::to_string(e);
    if (incr) {
        // add one unit in the last place
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t st = 0;
        mpd_t *a = mpd_qnew(), *u = mpd_qnew(), *z = mpd_qnew();
        mpd_qset_string(a, r.c_str(), &m, &st);
        mpd_qset_string(u, ((neg ? "-1E" : "1E") + std::to_string(e)).c_str(), &m, &st);
        mpd_qadd(z, a, u, &m, &st);
        char *t = mpd_to_sci(z, 1);
        r = t;
        mpd_free(t);
        mpd_del(a);
        mpd_del(u);
        mpd_del(z);
    }
    return r;
}

} // namespace

int main(int argc, char **argv) {
    const char *gp = argc > 1 ? argv[1] : "gp";
    const int modes[] = {MPD_ROUND_UP,        MPD_ROUND_DOWN,    MPD_ROUND_CEILING,
                         MPD_ROUND_FLOOR,     MPD_ROUND_HALF_UP, MPD_ROUND_HALF_DOWN,
                         MPD_ROUND_HALF_EVEN, MPD_ROUND_05UP};
    std::vector<Case> cases;
    for (int i = 0; i < 1600; i++) {
        Case c;
        c.prec = 1 + (long)(rng() % (i % 8 == 0 ? 300 : 50));
        c.round = modes[rng() % 8];
        switch (i % 4) {
        case 0:
            c.op = "exp";
            c.x = rand_num(20, -25, -16, true);
            break; // |x| < 1e4
        case 1:
            c.op = "ln";
            c.x = rand_num(25, -60, 40, false);
            break;
        case 2:
            c.op = "log10";
            c.x = rand_num(25, -60, 40, false);
            break;
        default:
            c.op = "power";
            c.x = rand_num(15, -20, 0, false);
            c.y = rand_num(8, -8, -5, true); // |y| < 1000, never integral
            break;
        }
        // exp operands as x * 10^e with 1..20 digits: keep |x| below 10^4
        if (c.op == "exp") {
            std::string d = c.x.substr(0, c.x.find('E'));
            long e = std::strtol(c.x.c_str() + c.x.find('E') + 1, nullptr, 10);
            long digits = (long)d.size() - (d[0] == '-');
            if (digits + e > 4)
                e = 4 - digits;
            c.x = d + "E" + std::to_string(e);
        }
        cases.push_back(c);
    }
    // Long operands at short precisions (only their leading words enter MPFR) and long
    // precisions with operands as long (the subquadratic conversions both ways)
    std::mt19937_64 lg(7);
    // the exponent limit of the checks below: 999999999, or the configuration's maximum
    const long lim = MPD_MAX_EMAX < 999999999 ? (long)MPD_MAX_EMAX : 999999999;
    auto long_num = [&](long n, long adj_lo, long adj_hi, bool allow_neg) {
        std::string s = allow_neg && (lg() & 1) ? "-" : "";
        s += (char)('1' + lg() % 9);
        for (long i = 1; i < n; i++)
            s += (char)('0' + lg() % 10);
        if (n > 1)
            s.back() = (char)('1' + lg() % 9);
        long adj = adj_lo + (long)(lg() % (uint64_t)(adj_hi - adj_lo + 1));
        return s + "E" + std::to_string(adj - (n - 1));
    };
    for (int i = 0; i < 96; i++) {
        Case c;
        const bool long_prec = i >= 48;
        c.prec = long_prec ? 600 + (long)(lg() % 2400) : 1 + (long)(lg() % 60);
        const long n = long_prec ? c.prec + (long)(lg() % 40) : 200 + (long)(lg() % 2800);
        c.round = modes[lg() % 8];
        switch (i % 4) {
        case 0:
            c.op = "exp";
            c.x = long_num(n, -3, 3, true);
            break;
        case 1:
            c.op = "ln";
            c.x = long_num(n, -30, 30, false);
            break;
        case 2:
            c.op = "log10";
            c.x = long_num(n, -30, 30, false);
            break;
        default:
            c.op = "power";
            c.x = long_num(n, -5, 5, false);
            c.y =
                long_num(long_prec ? 40 : n, -3, 1, true); // non-integral: the last digit is not 0
            break;
        }
        cases.push_back(c);
    }
    // exp near Emax and Emin (|x| close to lim ln 10): through t = x / ln 10
    const long near_base = (long)std::floor((double)(lim + 1) * 2.302585092994046) - 27;
    for (int i = 0; i < 24; i++) {
        Case c;
        c.op = "exp";
        c.prec = 1 + (long)(lg() % 60);
        c.round = modes[lg() % 8];
        c.x = (i & 1 ? "-" : "") + std::to_string(near_base + (long)(lg() % 23)) + ".";
        for (long k = 1 + (long)(lg() % 40); k > 0; k--)
            c.x += (char)('0' + lg() % 10);
        c.x += "1";
        cases.push_back(c);
    }
    // powers near Emax and Emin (|y log10 x| close to lim - 4): through t, with ln 10
    for (int i = 0; i < 16; i++) {
        Case c;
        c.op = "power";
        c.prec = 1 + (long)(lg() % 60);
        c.round = modes[lg() % 8];
        c.x = long_num(2 + (long)(lg() % 12), 0, 1, false);
        const double t = (i & 1 ? -1.0 : 1.0) * (double)(lim - 7 + (long)(lg() % 6));
        char buf[64];
        snprintf(buf, sizeof buf, "%.17e", t / std::log10(std::strtod(c.x.c_str(), nullptr)));
        std::string y = buf;
        if (y[y.find('e') - 1] == '0')
            y[y.find('e') - 1] = '7'; // never integral
        c.y = y;
        cases.push_back(c);
    }
    // ln and log10 of x * 10^(+-10^15..10^17): beyond the exponents MPFR takes whole
    // (exponents the 64-bit configuration allows)
    for (int i = 0; i < (MPD_MAX_EMAX >= 100000000000000000LL ? 16 : 0); i++) {
        Case c;
        c.op = i % 4 < 2 ? "ln" : "log10";
        c.prec = 1 + (long)(lg() % 60);
        c.round = modes[lg() % 8];
        long e = 1000000000000000L + (long)(lg() % 99000000000000000UL);
        std::string x = long_num(1 + (long)(lg() % 20), 0, 0, false);
        c.x = x.substr(0, x.find('E')) + "E" + std::to_string(i & 1 ? -e : e);
        cases.push_back(c);
    }
    // Results extremely near a rounding boundary: a target y of prec digits, or half-way
    // between two (a 5 at digit prec + 1), and x = exp(y) for ln or ln(y) for exp, to 36
    // digits (two words) or 50, so the result lies within about 10^-36 or 10^-50 of the
    // boundary (relative).  ln's targets put x on both sides of 1, near it and away from it.
    // The last few at precisions 144 and 145 with x to 200 digits: the working precision
    // crosses the size of the pool of working numbers while the loop widens.  Each operand in
    // all eight modes.
    {
        std::vector<Case> seeds;
        std::vector<Case> finals;
        for (int i = 0; i < 56; i++) {
            Case s, f;
            f.op = i % 2 ? "exp" : "ln";
            f.prec = i >= 48 ? 144 + (i / 2) % 2 : i % 3 == 0 ? 9 : i % 3 == 1 ? 16 : 28;
            std::string y = f.op == "ln" && (lg() & 1) ? "-" : "";
            y += (char)('1' + lg() % 9);
            for (long k = 1; k < f.prec; k++)
                y += (char)('0' + lg() % 10);
            if ((i / 6) % 2)
                y += "5";
            const long ndig = (long)y.size() - (y[0] == '-');
            const long adj = f.op == "ln" ? -2 + (long)(lg() % 3) : -1 + (long)(lg() % 3);
            s.op = f.op == "ln" ? "exp" : "ln";
            s.x = y + "E" + std::to_string(adj - (ndig - 1));
            s.prec = i >= 48 ? 200 : (i / 12) % 2 ? 50 : 36;
            s.round = MPD_ROUND_HALF_EVEN;
            seeds.push_back(s);
            finals.push_back(f);
        }
        std::vector<Case *> sb;
        for (auto &s : seeds)
            sb.push_back(&s);
        if (!run_gp(gp, sb, 30)) {
            fprintf(stderr, "pari: gp failed (operands)\n");
            return 2;
        }
        for (size_t i = 0; i < seeds.size(); i++) {
            const std::string x = expected(seeds[i], 25);
            if (x.empty())
                continue;
            for (int m : modes) {
                Case c = finals[i];
                c.x = x;
                c.round = m;
                c.guard = 60; // the wider run's digits, past the operands' last
                cases.push_back(c);
            }
        }
    }
    std::vector<Case *> batch;
    for (auto &c : cases)
        batch.push_back(&c);
    if (!run_gp(gp, batch, 30)) {
        fprintf(stderr, "pari: gp failed\n");
        return 2;
    }
    std::vector<Case *> redo;
    for (auto &c : cases)
        if (expected(c, c.guard).empty())
            redo.push_back(&c);
    if (!redo.empty() && !run_gp(gp, redo, 110)) {
        fprintf(stderr, "pari: gp failed (wider)\n");
        return 2;
    }
    int failures = 0, skipped = 0, checked = 0;
    for (auto &c : cases) {
        std::string want = expected(c, c.guard);
        if (want.empty()) {
            skipped++;
            continue;
        }
        mpd_context_t ctx;
        mpd_maxcontext(&ctx);
        ctx.prec = c.prec;
        ctx.emax = lim;
        ctx.emin = -lim;
        ctx.round = c.round;
        if (c.op != "power") {
            // exp, ln and log10 are rounded half-even whatever the context says
            Case h = c;
            h.round = MPD_ROUND_HALF_EVEN;
            want = expected(h, h.guard);
        }
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t st = 0, dummy = 0;
        mpd_t *x = mpd_qnew(), *y = mpd_qnew(), *r = mpd_qnew(), *w = mpd_qnew();
        mpd_qset_string(x, c.x.c_str(), &m, &dummy);
        if (!c.y.empty())
            mpd_qset_string(y, c.y.c_str(), &m, &dummy);
        mpd_qset_string(w, want.c_str(), &m, &dummy);
        if (c.op == "exp")
            mpd_qexp(r, x, &ctx, &st);
        else if (c.op == "ln")
            mpd_qln(r, x, &ctx, &st);
        else if (c.op == "log10")
            mpd_qlog10(r, x, &ctx, &st);
        else
            mpd_qpow(r, x, y, &ctx, &st);
        uint32_t cst = 0;
        bool ok = mpd_qcmp(r, w, &cst) == 0 && cst == 0 && r->digits == c.prec &&
                  st == (MPD_Inexact | MPD_Rounded);
        checked++;
        if (!ok) {
            failures++;
            char *s = mpd_to_sci(r, 1);
            fprintf(stderr, "pari: %s %s %s prec %ld round %d: got %s 0x%x, want %s (gp %s)\n",
                    c.op.c_str(), c.x.c_str(), c.y.c_str(), c.prec, c.round, s, st, want.c_str(),
                    c.gp_result.c_str());
            mpd_free(s);
        }
        mpd_del(x);
        mpd_del(y);
        mpd_del(r);
        mpd_del(w);
    }
    printf("pari: %d checked, %d mismatches, %d too near a boundary\n", checked, failures, skipped);
    return failures ? 1 : 0;
}
