// Differential-test driver: reads lines "prec emax emin round clamp op operand..." from stdin and
// prints "result status" per line (status in hex).  tests/pycheck.py feeds it random cases and
// compares with the Python decimal module of the interpreter that runs it.
#include "mpdec_engine.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Replays decimal operations from standard input so that another implementation can be compared
// line by line. A line is split into a context and up to three operands, op picks the engine call,
// and the result text goes out with the status bits that call raised. Operands are read under the
// widest context, so rounding and flags come from the operation under the line's own context.
// Apart from the unchanging maxctx, nothing is carried from one line to the next.
int main() {
    std::string line;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
#if defined(MPD_CONFIG_32)
    // operands beyond the 32-bit limits: exponents are 64-bit in both configurations
    maxctx.prec = 999999999999999999LL;
    // With these bounds an operand far outside the line's own emax and emin still arrives
    // unrounded, which leaves overflow and underflow to the tested call.
    maxctx.emax = 999999999999999999LL;
    maxctx.emin = -999999999999999999LL;
#endif
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        long long prec, emax, emin;
        int round, clamp;
        std::string op;
        in >> prec >> emax >> emin >> round >> clamp >> op;
        std::vector<std::string> args;
        std::string a;
        while (in >> a) args.push_back(a);
        mpd_context_t ctx = maxctx;
        // Traps are cleared so that conditions show up as bits in st.
        ctx.prec = prec; ctx.emax = emax; ctx.emin = emin; ctx.round = round; ctx.clamp = clamp; ctx.traps = 0;
        mpd_t *x[3], *r = mpd_qnew();
        // dummy absorbs the flags from reading the operands, so st holds what the operation itself
        // raised.
        uint32_t st = 0, dummy = 0;
        // All three slots are allocated whatever the operand count, because the loop at the end
        // deletes all of x.
        for (size_t i = 0; i < 3; i++) {
            x[i] = mpd_qnew();
            if (i < args.size()) mpd_qset_string(x[i], args[i].c_str(), &maxctx, &dummy);
        }
        std::string out;
        bool eng = false;
        // apply and toeng convert the text directly under ctx, because the conversion is the step
        // being tested; both need at least one operand on the line.
        if (op == "apply") mpd_qset_string(r, args[0].c_str(), &ctx, &st);
        else if (op == "toeng") { mpd_qset_string(r, args[0].c_str(), &ctx, &st); eng = true; }
        else if (op == "add") mpd_qadd(r, x[0], x[1], &ctx, &st);
        else if (op == "subtract") mpd_qsub(r, x[0], x[1], &ctx, &st);
        else if (op == "multiply") mpd_qmul(r, x[0], x[1], &ctx, &st);
        else if (op == "fma") mpd_qfma(r, x[0], x[1], x[2], &ctx, &st);
        else if (op == "quantize") mpd_qquantize(r, x[0], x[1], &ctx, &st);
        else if (op == "plus") mpd_qplus(r, x[0], &ctx, &st);
        else if (op == "minus") mpd_qminus(r, x[0], &ctx, &st);
        else if (op == "abs") mpd_qabs(r, x[0], &ctx, &st);
        else if (op == "compare") mpd_qcompare(r, x[0], x[1], &ctx, &st);
        else if (op == "compare_signal") mpd_qcompare_signal(r, x[0], x[1], &ctx, &st);
        else if (op == "compare_total") mpd_compare_total(r, x[0], x[1]);
        else if (op == "compare_total_mag") mpd_compare_total_mag(r, x[0], x[1]);
        else if (op == "max") mpd_qmax(r, x[0], x[1], &ctx, &st);
        else if (op == "min") mpd_qmin(r, x[0], x[1], &ctx, &st);
        else if (op == "max_mag") mpd_qmax_mag(r, x[0], x[1], &ctx, &st);
        else if (op == "min_mag") mpd_qmin_mag(r, x[0], x[1], &ctx, &st);
        else if (op == "next_minus") mpd_qnext_minus(r, x[0], &ctx, &st);
        else if (op == "next_plus") mpd_qnext_plus(r, x[0], &ctx, &st);
        else if (op == "next_toward") mpd_qnext_toward(r, x[0], x[1], &ctx, &st);
        else if (op == "normalize") mpd_qreduce(r, x[0], &ctx, &st);
        else if (op == "to_integral_value") mpd_qround_to_int(r, x[0], &ctx, &st);
        else if (op == "to_integral_exact") mpd_qround_to_intx(r, x[0], &ctx, &st);
        else if (op == "logb") mpd_qlogb(r, x[0], &ctx, &st);
        else if (op == "scaleb") mpd_qscaleb(r, x[0], x[1], &ctx, &st);
        else if (op == "logical_and") mpd_qand(r, x[0], x[1], &ctx, &st);
        else if (op == "logical_or") mpd_qor(r, x[0], x[1], &ctx, &st);
        else if (op == "logical_xor") mpd_qxor(r, x[0], x[1], &ctx, &st);
        else if (op == "logical_invert") mpd_qinvert(r, x[0], &ctx, &st);
        else if (op == "shift") mpd_qshift(r, x[0], x[1], &ctx, &st);
        else if (op == "rotate") mpd_qrotate(r, x[0], x[1], &ctx, &st);
        else if (op == "same_quantum") out = mpd_same_quantum(x[0], x[1]) ? "True" : "False";
        else if (op == "number_class") out = mpd_class(x[0], &ctx);
        else out = "?op";
        // An empty out means the result is in r. same_quantum, number_class and an unknown op have
        // already set their text and leave r unused.
        if (out.empty()) {
            char *s = eng ? mpd_to_eng(r, 1) : mpd_to_sci(r, 1);
            out = s;
            // The formatted buffer belongs to the caller and goes back through the engine's own
            // free hook once it has been copied.
            mpd_free(s);
        }
        printf("%s %x\n", out.c_str(), st);
        for (auto *p : x) mpd_del(p);
        mpd_del(r);
    }
    return 0;
}
