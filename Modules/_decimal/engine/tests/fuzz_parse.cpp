// libFuzzer target: any bytes into mpd_qset_string.  The to-sci string of the result parses back
// to the identical number (same sign, coefficient, exponent, kind), the to-eng string to an
// equal one; bad input gets NaN with Conversion_syntax; nothing crashes or leaks.
#include "mpdec_engine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static bool identical(const mpd_t *a, const mpd_t *b) {
    if ((a->flags & ~(MPD_STATIC | MPD_DATAFLAGS)) != (b->flags & ~(MPD_STATIC | MPD_DATAFLAGS)))
        return false;
    if (mpd_isinfinite(a))
        return true;
    if (a->len != b->len)
        return false;
    if (mpd_isnan(a))
        return a->len == 0 ||
               (a->digits == b->digits && memcmp(a->data, b->data, a->len * sizeof *a->data) == 0);
    return a->exp == b->exp && a->digits == b->digits &&
           memcmp(a->data, b->data, (size_t)a->len * sizeof *a->data) == 0;
}

// Requests above 64 MiB fail (a result of prec = 10^18 nines, say): the engine must answer
// with NaN and MPD_Malloc_error, and libFuzzer never sees the oversized request.
static void *capped_malloc(size_t n) { return n > (64u << 20) ? nullptr : malloc(n); }
static void *capped_realloc(void *p, size_t n) { return n > (64u << 20) ? nullptr : realloc(p, n); }
static void *capped_calloc(size_t k, size_t n) {
    size_t t;
    if (__builtin_mul_overflow(k, n, &t) || t > (64u << 20))
        return nullptr;
    return calloc(k, n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mpd_mallocfunc = capped_malloc;
    mpd_reallocfunc = capped_realloc;
    mpd_callocfunc = capped_calloc;
    if (size < 1)
        return 0;
    // first byte chooses the context; the rest is the string
    std::string s(reinterpret_cast<const char *>(data) + 1, size - 1);
    s = s.c_str(); // stop at an embedded NUL, as a C string does
    mpd_context_t ctx, maxctx;
    mpd_maxcontext(&maxctx);
    mpd_maxcontext(&ctx);
    uint8_t sel = data[0];
    if (sel & 1) {
        ctx.prec = 1 + (sel >> 1) % 40;
        ctx.emax = (sel & 0x40) ? 99 : 999999;
        ctx.emin = -ctx.emax;
        ctx.clamp = (sel >> 7) & 1;
    }
    ctx.round = (sel >> 2) % 8;
    mpd_t *a = mpd_qnew(), *b = mpd_qnew();
    if (!a || !b)
        abort();
    uint32_t st = 0;
    mpd_qset_string(a, s.c_str(), &ctx, &st);
    if (st & (MPD_Not_implemented | MPD_Fpu_error | MPD_Invalid_context | MPD_Invalid_operation))
        abort();
    if (st & MPD_Malloc_error) {
        if (!(mpd_isqnan(a) && a->len == 0))
            abort();
        mpd_del(a);
        mpd_del(b);
        return 0;
    }
    if ((st & MPD_Conversion_syntax) && !(mpd_isqnan(a) && a->len == 0))
        abort();
    if (!mpd_isspecial(a)) {
        if (a->digits > ctx.prec)
            abort();
        if (a->len < 1 || a->data[a->len - 1] == 0 && a->len > 1)
            abort();
    }
    char *sci = mpd_to_sci(a, sel & 2);
    char *eng = mpd_to_eng(a, 1);
    if (!sci || !eng)
        abort();
    uint32_t st2 = 0;
    mpd_qset_string(b, sci, &maxctx, &st2);
    if ((st2 & ~MPD_Subnormal) != 0 || !identical(a, b))
        abort(); // exact: at most Subnormal
    st2 = 0;
    // to-eng may write up to two zeros below Etiny (-1E-1999999999999999997 is
    // -10E-1999999999999999998): read it back with Emin three lower
    mpd_context_t wide = maxctx;
    wide.emin -= 3;
    mpd_qset_string(b, eng, &wide, &st2);
    if ((st2 & ~MPD_Subnormal) != 0)
        abort();
    if (mpd_isnan(a)) {
        if (!mpd_isnan(b) || mpd_cmp_total(a, b) != 0)
            abort();
    } else {
        uint32_t st3 = 0;
        if (mpd_qcmp(a, b, &st3) != 0 || mpd_sign(a) != mpd_sign(b))
            abort();
    }
    mpd_free(sci);
    mpd_free(eng);
    mpd_del(a);
    mpd_del(b);
    return 0;
}
