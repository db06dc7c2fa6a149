// Contexts, rounding-mode names and signal lists.
#include "internal.h"

#include <cstdio>

extern "C" {

// Indexed by the rounding-mode number, so the strings must stay in the order of the mode
// constants. mpd_qsetround accepts just 0 to MPD_ROUND_GUARD - 1, which keeps any mode it stores
// inside this table.
const char *mpd_round_string[MPD_ROUND_GUARD] = {
    "ROUND_UP",        "ROUND_DOWN",      "ROUND_CEILING", "ROUND_FLOOR", "ROUND_HALF_UP",
    "ROUND_HALF_DOWN", "ROUND_HALF_EVEN", "ROUND_05UP",    "ROUND_TRUNC",
};

const char *mpd_clamp_string[MPD_CLAMP_GUARD] = {"CLAMP_DEFAULT", "CLAMP_IEEE_754"};

// Entry j names the status bit 1U << j, so the order is tied to the bit layout: the printing
// functions below walk j upward and use it as the index here.
const char *mpd_flag_string[MPD_NUM_FLAGS] = {
    "Clamped",
    "Conversion_syntax",
    "Division_by_zero",
    "Division_impossible",
    "Division_undefined",
    "Fpu_error",
    "Inexact",
    "Invalid_context",
    "Invalid_operation",
    "Malloc_error",
    "Not_implemented",
    "Overflow",
    "Rounded",
    "Subnormal",
    "Underflow",
};

// Parallel to mpd_flag_string, one entry per bit, but several conditions share one signal name.
// mpd_lsnprint_signals relies on this sharing and has to suppress the repeats.
const char *mpd_signal_string[MPD_NUM_FLAGS] = {
    "Clamped",
    "IEEE_Invalid_operation",
    "Division_by_zero",
    "IEEE_Invalid_operation",
    "IEEE_Invalid_operation",
    "IEEE_Invalid_operation",
    "Inexact",
    "IEEE_Invalid_operation",
    "IEEE_Invalid_operation",
    "IEEE_Invalid_operation",
    "Not_implemented",
    "Overflow",
    "Rounded",
    "Subnormal",
    "Underflow",
};

static void dflt_traphandler_impl(mpd_context_t *) {}
void mpd_dflt_traphandler(mpd_context_t *ctx) { dflt_traphandler_impl(ctx); }
void (*mpd_traphandler)(mpd_context_t *) = mpd_dflt_traphandler;

// Status bits accumulate across calls, while newtrap is overwritten with the trapped bits of this
// call alone. When no raised flag is trapped, newtrap keeps its earlier value, so a caller that
// tests it must reset it first.
void mpd_addstatus_raise(mpd_context_t *ctx, uint32_t flags) {
    ctx->status |= flags;
    if (flags & ctx->traps)
        ctx->newtrap = (flags & ctx->traps); // the handler is never called
}

// The default context with the given precision (an invalid precision keeps the default;
// the engine never reports Invalid_context).
void mpd_init(mpd_context_t *ctx, mpd_ssize_t prec) {
    // Fills every field first, because mpd_qsetprec writes prec alone and leaves it untouched when
    // it rejects the value.
    mpd_defaultcontext(ctx);
    mpd_qsetprec(ctx, prec);
}

void mpd_maxcontext(mpd_context_t *ctx) {
    ctx->prec = MPD_MAX_PREC;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_EVEN;
    ctx->traps = MPD_Traps;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

void mpd_defaultcontext(mpd_context_t *ctx) {
    // Two full coefficient words: 38 digits with 19-digit words, 18 with 9-digit words.
    ctx->prec = 2 * MPD_RDIGITS;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_UP;
    ctx->traps = MPD_Traps;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

void mpd_basiccontext(mpd_context_t *ctx) {
    ctx->prec = 9;
    ctx->emax = MPD_MAX_EMAX;
    ctx->emin = MPD_MIN_EMIN;
    ctx->round = MPD_ROUND_HALF_UP;
    // Adds Clamped to the usual trap set, so here an adjusted exponent is trapped as well.
    ctx->traps = MPD_Traps | MPD_Clamped;
    ctx->status = 0;
    ctx->newtrap = 0;
    ctx->clamp = 0;
    ctx->allcr = 1;
}

// Accepts positive multiples of 32 up to the maximum; for other widths it returns -1 before any
// field of ctx is written.
int mpd_ieee_context(mpd_context_t *ctx, int bits) {
    if (bits <= 0 || bits > MPD_IEEE_CONTEXT_MAX_BITS || bits % 32)
        return -1;
    // For bits = 64 this gives 9 * 2 - 2 = 16 digits, emax = 3 * 2^(4 + 3) = 384 and emin = -383.
    // For bits = 32 the same formulas give 7, 96 and -95.
    ctx->prec = 9 * (bits / 32) - 2;
    ctx->emax = 3 * ((mpd_ssize_t)1 << (bits / 16 + 3));
    ctx->emin = 1 - ctx->emax;
    ctx->round = MPD_ROUND_HALF_EVEN;
    ctx->traps = 0;
    ctx->status = 0;
    ctx->newtrap = 0;
    // With clamp set, check_exp in core.cpp pads the coefficient with zeros when the exponent is
    // too large for a full-precision coefficient.
    ctx->clamp = 1;
    ctx->allcr = 1;
    return 0;
}

mpd_ssize_t mpd_getprec(const mpd_context_t *ctx) { return ctx->prec; }
mpd_ssize_t mpd_getemax(const mpd_context_t *ctx) { return ctx->emax; }
mpd_ssize_t mpd_getemin(const mpd_context_t *ctx) { return ctx->emin; }
int mpd_getround(const mpd_context_t *ctx) { return ctx->round; }
uint32_t mpd_gettraps(const mpd_context_t *ctx) { return ctx->traps; }
uint32_t mpd_getstatus(const mpd_context_t *ctx) { return ctx->status; }
int mpd_getclamp(const mpd_context_t *ctx) { return ctx->clamp; }
int mpd_getcr(const mpd_context_t *ctx) { return ctx->allcr; }

// The setters share one convention: 1 after storing, 0 for a value out of range, in which case the
// old setting stays in force.
int mpd_qsetprec(mpd_context_t *ctx, mpd_ssize_t prec) {
    if (prec <= 0 || prec > MPD_MAX_PREC)
        return 0;
    ctx->prec = prec;
    return 1;
}

int mpd_qsetemax(mpd_context_t *ctx, mpd_ssize_t emax) {
    if (emax < 0 || emax > MPD_MAX_EMAX)
        return 0;
    ctx->emax = emax;
    return 1;
}

int mpd_qsetemin(mpd_context_t *ctx, mpd_ssize_t emin) {
    if (emin > 0 || emin < MPD_MIN_EMIN)
        return 0;
    ctx->emin = emin;
    return 1;
}

int mpd_qsetround(mpd_context_t *ctx, int newround) {
    if (!(0 <= newround && newround < MPD_ROUND_GUARD))
        return 0;
    ctx->round = newround;
    return 1;
}

// The test is numeric, so any combination of bits up to MPD_Max_status passes. Neither status nor
// newtrap is re-evaluated against the new traps.
int mpd_qsettraps(mpd_context_t *ctx, uint32_t flags) {
    if (flags > MPD_Max_status)
        return 0;
    ctx->traps = flags;
    return 1;
}

int mpd_qsetstatus(mpd_context_t *ctx, uint32_t flags) {
    if (flags > MPD_Max_status)
        return 0;
    ctx->status = flags;
    return 1;
}

int mpd_qsetclamp(mpd_context_t *ctx, int c) {
    if (c != 0 && c != 1)
        return 0;
    ctx->clamp = c;
    return 1;
}

int mpd_qsetcr(mpd_context_t *ctx, int c) {
    if (c != 0 && c != 1)
        return 0;
    ctx->allcr = c;
    return 1;
}

// Writes the signal names as a bracketed list and returns its length without the terminator, or -1
// if dest is too small. After a -1 from the loop dest may hold a cut-off list. A null
// signal_string selects the built-in table.
int mpd_lsnprint_signals(char *dest, int nmemb, uint32_t flags, const char *signal_string[]) {
    if (dest == nullptr || nmemb < 2)
        return -1;
    if (signal_string == nullptr)
        signal_string = mpd_signal_string;
    char *cp = dest;
    *cp++ = '[';
    *cp = '\0';
    // Counts the bytes from cp to the end of the buffer, including room for the terminator; cp and
    // left must move together.
    int left = nmemb - 1;
    bool invalid_done = false;
    for (int j = 0; j < MPD_NUM_FLAGS; j++) {
        uint32_t f = flags & (1U << j);
        if (!f)
            continue;
        // All the invalid-operation conditions map to one signal, so the first one set prints the
        // name and the later ones are skipped.
        if (f & MPD_IEEE_Invalid_operation) {
            if (invalid_done)
                continue;
            invalid_done = true;
        }
        int n = snprintf(cp, (size_t)left, "%s, ", signal_string[j]);
        // snprintf returns the length it wanted to write, so n equal to left already means that
        // the text was cut to make room for the terminator.
        if (n < 0 || n >= left)
            return -1;
        cp += n;
        left -= n;
    }
    if (cp != dest + 1)
        cp -= 2; // erase the last ", "
    // The two bytes given back by erasing the separator are not added to left. "[Clamped]"
    // occupies 10 bytes with its terminator, yet needs nmemb of at least 12.
    if (left < 2)
        return -1;
    *cp++ = ']';
    *cp = '\0';
    return (int)(cp - dest);
}

// Same layout and size rules as mpd_lsnprint_signals, but without merging: each condition bit that
// is set prints its own name.
int mpd_lsnprint_flags(char *dest, int nmemb, uint32_t flags, const char *flag_string[]) {
    if (dest == nullptr || nmemb < 2)
        return -1;
    if (flag_string == nullptr)
        flag_string = mpd_flag_string;
    char *cp = dest;
    *cp++ = '[';
    *cp = '\0';
    int left = nmemb - 1;
    for (int j = 0; j < MPD_NUM_FLAGS; j++) {
        if (flags & (1U << j)) {
            int n = snprintf(cp, (size_t)left, "%s, ", flag_string[j]);
            if (n < 0 || n >= left)
                return -1;
            cp += n;
            left -= n;
        }
    }
    if (cp != dest + 1)
        cp -= 2;
    if (left < 2)
        return -1;
    *cp++ = ']';
    *cp = '\0';
    return (int)(cp - dest);
}

// Plain variant, separated by spaces and without brackets. With no flags set it yields an empty
// string and returns 0, so a one-byte buffer is enough in that case.
int mpd_snprint_flags(char *dest, int nmemb, uint32_t flags) {
    if (dest == nullptr || nmemb < 1)
        return -1;
    char *cp = dest;
    *cp = '\0';
    int left = nmemb;
    for (int j = 0; j < MPD_NUM_FLAGS; j++) {
        if (flags & (1U << j)) {
            int n = snprintf(cp, (size_t)left, "%s ", mpd_flag_string[j]);
            if (n < 0 || n >= left)
                return -1;
            cp += n;
            left -= n;
        }
    }
    if (cp != dest)
        *(--cp) = '\0'; // erase the last space
    return (int)(cp - dest);
}

} // extern "C"
