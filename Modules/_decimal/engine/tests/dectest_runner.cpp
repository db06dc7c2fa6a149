// decTest runner for the decimal engine.
//
//   decimal_engine_dectest [--all] [--ops op,op,...] [--skiplist FILE] [--verbose] DIR|FILE...
//
// Runs the published General Decimal Arithmetic test cases.  Operands are converted exactly
// under mpd_maxcontext (status discarded); for toSci, toEng and apply the conversion under the
// line's context is the operation.  Results are compared as to-sci strings (to-eng for toEng),
// conditions as exact status bits; no status may hold 0x400, 0x20 or 0x80.
//
// Every operation the engine implements runs (--all is accepted and the same); --ops limits the
// run to the listed ones.  Skipped, with the reason printed: lines with a '#' token
// (encodings, null operands), trim and rescale (not in the interface), and the lines of the
// reviewed skip list (one "id reason" per line).  Closing line:
//   dectest: P passed, F failed, S skipped
#include "mpdec_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Works on its own copy and returns it. Operation names, condition names, test ids and results all
// pass through here before a lookup or comparison, so case never decides a match. The cast to
// unsigned char matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (auto &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

// arithmetic, comparison, sign, digit-wise and conversion operations
const std::set<std::string> basic_ops = {
    "abs",        "add",         "and",        "apply",        "canonical",
    "class",      "compare",     "comparesig", "comparetotal", "comparetotmag",
    "copy",       "copyabs",     "copynegate", "copysign",     "fma",
    "invert",     "logb",        "max",        "maxmag",       "min",
    "minmag",     "minus",       "multiply",   "nextminus",    "nextplus",
    "nexttoward", "or",          "plus",       "quantize",     "reduce",
    "rotate",     "samequantum", "scaleb",     "shift",        "subtract",
    "toeng",      "tosci",       "tointegral", "tointegralx",  "xor"};

// division, remainders, powers, roots and logarithms
const std::set<std::string> function_ops = {"divide",        "divideint", "remainder",
                                            "remaindernear", "power",     "squareroot",
                                            "exp",           "ln",        "log10"};

// Keys are lower case because the lookup lowers the name first. A condition absent from this table
// makes its line fail as "cannot run", so a new condition name must be added here. lost_digits
// maps to 0: it is accepted in a test line but adds no bit to the expected status.
const std::map<std::string, uint32_t> condition_bits = {
    {"clamped", MPD_Clamped},
    {"conversion_syntax", MPD_Conversion_syntax},
    {"division_by_zero", MPD_Division_by_zero},
    {"division_impossible", MPD_Division_impossible},
    {"division_undefined", MPD_Division_undefined},
    {"inexact", MPD_Inexact},
    {"invalid_context", MPD_Invalid_context},
    {"invalid_operation", MPD_Invalid_operation},
    {"insufficient_storage", MPD_Malloc_error},
    {"overflow", MPD_Overflow},
    {"rounded", MPD_Rounded},
    {"subnormal", MPD_Subnormal},
    {"underflow", MPD_Underflow},
    {"lost_digits", 0},
};

// Values of the "rounding:" directive, matched after lowering. A name not found here counts as a
// failure and leaves the previous mode in force.
const std::map<std::string, int> rounding_modes = {{"ceiling", MPD_ROUND_CEILING},
                                                   {"down", MPD_ROUND_DOWN},
                                                   {"floor", MPD_ROUND_FLOOR},
                                                   {"half_down", MPD_ROUND_HALF_DOWN},
                                                   {"half_even", MPD_ROUND_HALF_EVEN},
                                                   {"half_up", MPD_ROUND_HALF_UP},
                                                   {"up", MPD_ROUND_UP},
                                                   {"05up", MPD_ROUND_05UP}};

// Split a line into tokens: whitespace separated, '...' or "..." quoted with doubled quotes,
// comments from "--" outside quotes.
std::vector<std::string> tokenize(const std::string &line) {
    // Quotes are stripped from the tokens, so callers cannot tell '1' from 1. For example, add1
    // add '1' 2 -> 3 gives add1, add, 1, 2, -> and 3. A carriage return at the end of a line is
    // whitespace to isspace and so never reaches a token.
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && std::isspace((unsigned char)line[i]))
            i++;
        if (i >= n)
            break;
        // Tested only where a token would start. A "--" inside an unquoted token, as in a--b,
        // stays part of that token.
        if (line.compare(i, 2, "--") == 0)
            break;
        std::string tok;
        if (line[i] == '\'' || line[i] == '"') {
            char q = line[i++];
            while (i < n) {
                // A doubled quote stands for one literal quote and the token goes on; a single one
                // closes it. So 'it''s' becomes it's. A quote that is never closed runs to the end
                // of the line.
                if (line[i] == q) {
                    if (i + 1 < n && line[i + 1] == q) {
                        tok += q;
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                tok += line[i++];
            }
            // Pushed even when nothing stood between the quotes, so an empty operand keeps its
            // position and still counts toward the arity check in execute. Text directly after the
            // closing quote starts a new token.
            out.push_back(tok);
            continue;
        }
        while (i < n && !std::isspace((unsigned char)line[i]))
            tok += line[i++];
        out.push_back(tok);
    }
    return out;
}

// Owns one mpd_t for the length of a scope, so the early returns in execute cannot leak.
// Allocation failure ends the process with status 2, hence users of d need no null check. Copying
// is deleted because two owners would free the same number twice.
struct Num {
    mpd_t *d;
    Num() : d(mpd_qnew()) {
        if (!d) {
            fprintf(stderr, "dectest: out of memory\n");
            exit(2);
        }
    }
    ~Num() { mpd_del(d); }
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
};

// The library allocates the string, so it is copied and then released with mpd_free. A failed
// conversion yields a text that no numeric result equals, which makes the test fail rather than
// crash. The argument 1 asks for a capital E in the exponent; the later comparison ignores case
// anyway.
std::string sci(const mpd_t *d) {
    char *s = mpd_to_sci(d, 1);
    if (!s)
        return "<malloc failed>";
    std::string r(s);
    mpd_free(s);
    return r;
}

// Same ownership handling as sci, but in engineering notation, where the exponent is a multiple of
// three. Used for toeng alone.
std::string eng(const mpd_t *d) {
    char *s = mpd_to_eng(d, 1);
    if (!s)
        return "<malloc failed>";
    std::string r(s);
    mpd_free(s);
    return r;
}

// Holds the options set by main and the totals gathered over all files. main must fill ops_filter
// and skiplist before the first run_file call, since each line is judged against them as it is
// read.
struct Runner {
    bool all = false;
    bool verbose = false;
    // Read once when the Runner is built. Any value of the variable, even an empty one, turns
    // tracing on.
    bool trace = getenv("DECTEST_TRACE") != nullptr;
    std::set<std::string> ops_filter;
    std::map<std::string, std::string> skiplist; // id -> reason
    // A line that reaches the operation filter ends up in exactly one of these counters. Lines
    // that are blank, directives or not shaped like a test are in none, so the sum can be less
    // than the number of lines read.
    long passed = 0, failed = 0, skipped = 0, filtered = 0;
    std::map<std::string, std::vector<std::string>> skipped_by_reason;
    // One text per failed test line. It can be shorter than the failed count, because an unopened
    // file or an unknown rounding name raises failed and reports to stderr only.
    std::vector<std::string> failures;

    // A non-empty filter replaces the built-in sets instead of narrowing them. A name given with
    // --ops that execute does not know therefore gets through here and its lines are reported as
    // "cannot run", while without a filter such lines are merely counted as filtered.
    bool wanted(const std::string &op) const {
        if (!ops_filter.empty())
            return ops_filter.count(op) > 0;
        return basic_ops.count(op) > 0 || function_ops.count(op) > 0;
    }

    // Keeps the total and the per-reason lists in step; the closing report prints from both, so
    // skips should be recorded only through this method.
    void skip(const std::string &id, const std::string &reason) {
        skipped++;
        skipped_by_reason[reason].push_back(id);
    }

    // Run one test; returns the produced result text and status.
    bool execute(const std::string &op, const std::vector<std::string> &operands,
                 mpd_context_t &ctx, std::string &res, uint32_t &status) {
        // Separate from ctx so that operands keep all their digits. With precision 3, the operand
        // 12345 must reach add as 12345; converting it under ctx would round it to 1.23E+4 before
        // the operation under test began.
        mpd_context_t maxctx;
        mpd_maxcontext(&maxctx);
#if defined(MPD_CONFIG_32)
        // The 32-bit limits (425000000) are narrower than the published operands (up to
        // 1E+999999999); exponents are 64-bit in both configurations, so widen them.
        maxctx.prec = 999999999999999999LL;
        maxctx.emax = 999999999999999999LL;
        maxctx.emin = -999999999999999999LL;
#endif
        Num a, b, c, r;
        uint32_t dummy = 0;
        // Guards the indexing in conv, which does no bounds check of its own. A wrong operand
        // count returns false, and run_file reports the line as one that cannot run.
        auto need = [&](size_t k) { return operands.size() == k; };
        auto conv = [&](size_t k, mpd_t *x) {
            mpd_qset_string(x, operands[k].c_str(), &maxctx, &dummy);
        };
        // Cleared first because the engine calls add their condition bits to status instead of
        // overwriting it. Conversion of the operands goes to dummy, so only the operation itself
        // shows up here.
        status = 0;
        if (op == "tosci" || op == "toeng" || op == "apply") {
            if (!need(1))
                return false;
            // Here rounding during conversion is the expected behaviour, so ctx and the real
            // status are used. At precision 3, apply on 12345 under half_up gives 1.23E+4 with
            // inexact and rounded set.
            mpd_qset_string(r.d, operands[0].c_str(), &ctx, &status);
            res = (op == "toeng") ? eng(r.d) : sci(r.d);
            return true;
        }
        // Operations default to one operand. A new two-operand operation has to be listed in
        // binary below as well as in one of the name sets at the top and in the dispatch chain;
        // otherwise its lines fail on the operand count.
        size_t arity = 1;
        static const std::set<std::string> binary = {
            "add",        "subtract", "multiply",   "and",          "or",
            "xor",        "compare",  "comparesig", "comparetotal", "comparetotmag",
            "copysign",   "max",      "maxmag",     "min",          "minmag",
            "nexttoward", "quantize", "rotate",     "samequantum",  "scaleb",
            "shift",      "divide",   "divideint",  "remainder",    "remaindernear",
            "power"};
        if (binary.count(op))
            arity = 2;
        if (op == "fma")
            arity = 3;
        if (!need(arity))
            return false;
        // Conversion follows the arity check, so each index exists. b and c stay unset for
        // operations that take fewer operands and must not be read by those branches.
        conv(0, a.d);
        if (arity >= 2)
            conv(1, b.d);
        if (arity >= 3)
            conv(2, c.d);

        // Each branch writes its number to r and leaves the text to the shared sci call at the
        // end. comparetotal and comparetotmag take no context or status, so their status stays 0
        // and a line that expects a condition bit from them fails.
        if (op == "abs")
            mpd_qabs(r.d, a.d, &ctx, &status);
        else if (op == "add")
            mpd_qadd(r.d, a.d, b.d, &ctx, &status);
        else if (op == "subtract")
            mpd_qsub(r.d, a.d, b.d, &ctx, &status);
        else if (op == "multiply")
            mpd_qmul(r.d, a.d, b.d, &ctx, &status);
        else if (op == "fma")
            mpd_qfma(r.d, a.d, b.d, c.d, &ctx, &status);
        else if (op == "and")
            mpd_qand(r.d, a.d, b.d, &ctx, &status);
        else if (op == "or")
            mpd_qor(r.d, a.d, b.d, &ctx, &status);
        else if (op == "xor")
            mpd_qxor(r.d, a.d, b.d, &ctx, &status);
        else if (op == "invert")
            mpd_qinvert(r.d, a.d, &ctx, &status);
        else if (op == "canonical")
            mpd_qcopy(r.d, a.d, &status);
        else if (op == "class") {
            // The result is a class name rather than a number, so it bypasses r and sci. ctx is
            // passed because the boundary between normal and subnormal depends on emin.
            res = mpd_class(a.d, &ctx);
            return true;
        } else if (op == "compare")
            mpd_qcompare(r.d, a.d, b.d, &ctx, &status);
        else if (op == "comparesig")
            mpd_qcompare_signal(r.d, a.d, b.d, &ctx, &status);
        else if (op == "comparetotal")
            mpd_compare_total(r.d, a.d, b.d);
        else if (op == "comparetotmag")
            mpd_compare_total_mag(r.d, a.d, b.d);
        else if (op == "copy")
            mpd_qcopy(r.d, a.d, &status);
        else if (op == "copyabs")
            mpd_qcopy_abs(r.d, a.d, &status);
        else if (op == "copynegate")
            mpd_qcopy_negate(r.d, a.d, &status);
        else if (op == "copysign")
            mpd_qcopy_sign(r.d, a.d, b.d, &status);
        else if (op == "logb")
            mpd_qlogb(r.d, a.d, &ctx, &status);
        else if (op == "max")
            mpd_qmax(r.d, a.d, b.d, &ctx, &status);
        else if (op == "maxmag")
            mpd_qmax_mag(r.d, a.d, b.d, &ctx, &status);
        else if (op == "min")
            mpd_qmin(r.d, a.d, b.d, &ctx, &status);
        else if (op == "minmag")
            mpd_qmin_mag(r.d, a.d, b.d, &ctx, &status);
        else if (op == "minus")
            mpd_qminus(r.d, a.d, &ctx, &status);
        else if (op == "plus")
            mpd_qplus(r.d, a.d, &ctx, &status);
        else if (op == "nextminus")
            mpd_qnext_minus(r.d, a.d, &ctx, &status);
        else if (op == "nextplus")
            mpd_qnext_plus(r.d, a.d, &ctx, &status);
        else if (op == "nexttoward")
            mpd_qnext_toward(r.d, a.d, b.d, &ctx, &status);
        else if (op == "quantize")
            mpd_qquantize(r.d, a.d, b.d, &ctx, &status);
        else if (op == "reduce")
            mpd_qreduce(r.d, a.d, &ctx, &status);
        else if (op == "rotate")
            mpd_qrotate(r.d, a.d, b.d, &ctx, &status);
        else if (op == "samequantum") {
            // The predicate's answer is turned into the text the test files use for true and
            // false. It returns early because r was never assigned.
            res = mpd_same_quantum(a.d, b.d) ? "1" : "0";
            return true;
        } else if (op == "scaleb")
            mpd_qscaleb(r.d, a.d, b.d, &ctx, &status);
        else if (op == "shift")
            mpd_qshift(r.d, a.d, b.d, &ctx, &status);
        else if (op == "tointegral")
            mpd_qround_to_int(r.d, a.d, &ctx, &status);
        else if (op == "tointegralx")
            mpd_qround_to_intx(r.d, a.d, &ctx, &status);
        else if (op == "divide")
            mpd_qdiv(r.d, a.d, b.d, &ctx, &status);
        else if (op == "divideint")
            mpd_qdivint(r.d, a.d, b.d, &ctx, &status);
        else if (op == "remainder")
            mpd_qrem(r.d, a.d, b.d, &ctx, &status);
        else if (op == "remaindernear")
            mpd_qrem_near(r.d, a.d, b.d, &ctx, &status);
        else if (op == "power")
            mpd_qpow(r.d, a.d, b.d, &ctx, &status);
        else if (op == "squareroot")
            mpd_qsqrt(r.d, a.d, &ctx, &status);
        else if (op == "exp")
            mpd_qexp(r.d, a.d, &ctx, &status);
        else if (op == "ln")
            mpd_qln(r.d, a.d, &ctx, &status);
        else if (op == "log10")
            mpd_qlog10(r.d, a.d, &ctx, &status);
        else
            return false;
        res = sci(r.d);
        return true;
    }

    // Directives change ctx for the lines after them, so lines must be handled in file order. ctx
    // is local, which keeps one file's settings from leaking into the next. Every test line goes
    // through the skip and filter checks, then execute, then the comparison.
    void run_file(const std::string &path) {
        std::ifstream in(path);
        if (!in) {
            fprintf(stderr, "dectest: cannot open %s\n", path.c_str());
            // Counted as a failure so that a mistyped path cannot end in a successful exit.
            failed++;
            return;
        }
        mpd_context_t ctx;
        // Fills every field of the context first; the assignments after it then set the starting
        // values that hold until a directive changes them.
        mpd_maxcontext(&ctx);
        ctx.prec = 9;
        ctx.emax = 999;
        ctx.emin = -999;
        ctx.round = MPD_ROUND_HALF_UP;
        ctx.clamp = 0;
        // No condition may trap: conditions are gathered in status and compared afterwards,
        // including those a test expects.
        ctx.traps = 0;
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> t = tokenize(line);
            if (t.empty())
                continue;
            std::string first = lower(t[0]);
            // A first token ending in a colon marks a directive, as in "precision: 9". The size
            // test keeps a lone colon from counting as one with an empty key.
            if (first.size() > 1 && first.back() == ':') {
                std::string key = first.substr(0, first.size() - 1);
                std::string val = t.size() > 1 ? lower(t[1]) : "";
                if (key == "precision")
                    ctx.prec = std::strtoll(val.c_str(), nullptr, 10);
                else if (key == "maxexponent")
                    ctx.emax = std::strtoll(val.c_str(), nullptr, 10);
                else if (key == "minexponent")
                    ctx.emin = std::strtoll(val.c_str(), nullptr, 10);
                else if (key == "clamp")
                    ctx.clamp = (int)std::strtol(val.c_str(), nullptr, 10);
                else if (key == "rounding") {
                    auto it = rounding_modes.find(val);
                    if (it == rounding_modes.end()) {
                        fprintf(stderr, "%s: unknown rounding %s\n", path.c_str(), val.c_str());
                        failed++;
                    } else
                        ctx.round = it->second;
                }
                continue; // version, extended, dectest (each file is run on its own)
            }
            // a test line: id op operands -> result conditions
            auto arrow = std::find(t.begin(), t.end(), std::string("->"));
            // Lines without an arrow or with too few tokens are passed over without touching any
            // counter.
            if (arrow == t.end() || t.size() < 3)
                continue;
            std::string id = t[0];
            std::string op = lower(t[1]);
            // For "add1 add 1 2 -> 3 Inexact Rounded" this yields operands 1 and 2, and rest holds
            // 3, Inexact and Rounded. The first entry of rest is the expected result and the
            // remainder are conditions.
            std::vector<std::string> operands(t.begin() + 2, arrow);
            std::vector<std::string> rest(arrow + 1, t.end());
            if (rest.empty())
                continue;
            std::string expected = rest[0];
            std::vector<std::string> conds(rest.begin() + 1, rest.end());

            // Checked ahead of the filter, so these lines appear as skipped whatever --ops says.
            if (op == "trim" || op == "rescale") {
                skip(id, "trim/rescale: not in the interface");
                continue;
            }
            // Comes before the '#' and skip-list checks, so lines outside the filter do not
            // inflate the skip totals.
            if (!wanted(op)) {
                filtered++;
                continue;
            }
            bool hash = false;
            for (auto &s : operands)
                if (s.find('#') != std::string::npos)
                    hash = true;
            if (expected.find('#') != std::string::npos)
                hash = true;
            if (hash) {
                skip(id, "'#' token: encoding or null operand");
                continue;
            }
            // Looked up with a lowered id because main stores the keys that way. An id whose line
            // also has a '#' token has already been skipped under that reason.
            auto sk = skiplist.find(lower(id));
            if (sk != skiplist.end()) {
                skip(id, "reviewed list: " + sk->second);
                continue;
            }

            // The expected conditions are combined by OR, so their order and any repeats make no
            // difference.
            uint32_t want = 0;
            bool badcond = false;
            for (auto &cnd : conds) {
                auto it = condition_bits.find(lower(cnd));
                if (it == condition_bits.end()) {
                    badcond = true;
                    break;
                }
                want |= it->second;
            }
            std::string res;
            uint32_t status = 0;
            // Printed before the operation runs, so if the engine hangs or crashes the last line
            // on stderr names the test responsible.
            if (trace)
                fprintf(stderr, "%s\n", line.c_str());
            // An unknown condition short-circuits, so execute is not called for that line. Both
            // cases count as failures, not skips, so an unsupported line cannot go unnoticed.
            if (badcond || !execute(op, operands, ctx, res, status)) {
                failed++;
                failures.push_back(id + " (" + path + "): cannot run: " + line);
                continue;
            }
            // The text must match apart from case, so 1.0 does not equal 1 even though the values
            // do. Status must match in full: an extra bit fails the line just as a missing one
            // does. The last test rejects its three bits even if the expected conditions agree.
            bool ok = (lower(res) == lower(expected)) && status == want &&
                      !(status & (MPD_Not_implemented | MPD_Fpu_error | MPD_Invalid_context));
            if (ok) {
                passed++;
            } else {
                failed++;
                char buf[160];
                // The suffix is limited to 159 characters by buf. The id and the test line are
                // joined outside it and are kept whole.
                snprintf(buf, sizeof buf, " | got %s status 0x%x, want status 0x%x", res.c_str(),
                         status, want);
                failures.push_back(id + ": " + line + buf);
            }
        }
    }
};

// The length check comes first because subtracting from a shorter size would wrap around. The
// match is case-sensitive.
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// Exit status is 0 when nothing failed, 1 after a failure and 2 for a usage or skip-list error.
// Options are read completely before any file runs, so their position among the paths does not
// matter.
int main(int argc, char **argv) {
    Runner run;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--all")
            run.all = true;
        else if (a == "--verbose")
            run.verbose = true;
        else if (a == "--ops" && i + 1 < argc) {
            // Splits on commas without trimming spaces, so the list must be written as add,divide.
            // Giving --ops again adds to the filter.
            std::stringstream ss(argv[++i]);
            std::string op;
            while (std::getline(ss, op, ','))
                run.ops_filter.insert(lower(op));
        } else if (a == "--skiplist" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            std::string line;
            while (std::getline(in, line)) {
                // The same tokenizer is used as for tests, so "--" comments work here too. Lines
                // whose first token begins with '#' are also ignored.
                auto t = tokenize(line);
                if (t.empty() || t[0][0] == '#')
                    continue;
                // The tokens after the id are joined with single spaces; "add1 not supported"
                // gives the reason "not supported". It later becomes part of the heading under
                // which the id is reported.
                std::string reason;
                for (size_t k = 1; k < t.size(); k++)
                    reason += (k > 1 ? " " : "") + t[k];
                // A reason is mandatory: stopping the run here prevents tests from being excluded
                // without an explanation.
                if (reason.empty()) {
                    fprintf(stderr, "dectest: skip-list entry %s has no reason\n", t[0].c_str());
                    return 2;
                }
                // A later entry for the same id replaces the earlier one.
                run.skiplist[lower(t[0])] = reason;
            }
        } else
            inputs.push_back(a);
    }
    std::vector<std::string> files;
    for (auto &in : inputs) {
        // Opening succeeds only for a directory. Anything else is taken as a file, and a path that
        // does not exist is then reported by run_file.
        DIR *d = opendir(in.c_str());
        if (d) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                // Only direct entries are considered; subdirectories are not searched.
                // testall.decTest is left out of a directory scan but can still be named
                // explicitly.
                if (ends_with(n, ".decTest") && n != "testall.decTest")
                    names.push_back(in + "/" + n);
            }
            closedir(d);
            // readdir gives no defined order, so sorting makes the run and its report repeatable.
            // Each directory is sorted by itself, and the order of the arguments is kept.
            std::sort(names.begin(), names.end());
            files.insert(files.end(), names.begin(), names.end());
        } else {
            files.push_back(in);
        }
    }
    if (files.empty()) {
        fprintf(stderr, "usage: %s [--all] [--ops a,b] [--skiplist F] DIR|FILE...\n", argv[0]);
        return 2;
    }
    for (auto &f : files)
        run.run_file(f);

    // Reasons come out in alphabetical order from the map, and ids within a reason in the order
    // they were met.
    for (auto &[reason, ids] : run.skipped_by_reason) {
        printf("skipped %zu (%s):", ids.size(), reason.c_str());
        size_t shown = 0;
        for (auto &id : ids) {
            // Without --verbose twelve ids are printed, and the dots appear only if a thirteenth
            // exists.
            if (!run.verbose && shown == 12) {
                printf(" ...");
                break;
            }
            printf(" %s", id.c_str());
            shown++;
        }
        printf("\n");
    }
    size_t shown = 0;
    for (auto &f : run.failures) {
        // The post-increment makes the test true on the 201st failure, after 200 have been
        // printed. With 250 failures the line reads "... 50 more failures"; with exactly 200 it
        // does not appear.
        if (!run.verbose && shown++ == 200) {
            printf("... %zu more failures\n", run.failures.size() - 200);
            break;
        }
        printf("FAIL %s\n", f.c_str());
    }
    printf("filtered: %ld lines of operations outside the filter\n", run.filtered);
    printf("dectest: %ld passed, %ld failed, %ld skipped\n", run.passed, run.failed, run.skipped);
    // Skipped and filtered lines do not affect the exit status.
    return run.failed ? 1 : 0;
}
