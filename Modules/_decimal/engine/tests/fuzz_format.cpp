// libFuzzer target: bytes into mpd_parse_fmt_str, then mpd_qformat_spec of a number chosen by
// the input.  A refused specification gives 0; an accepted one formats to a NUL-terminated
// string, or NULL with Invalid_operation or Malloc_error; nothing crashes, hangs or leaks.
#include "mpdec_engine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Requests above 1 MiB fail (a width of 10^15, say): the formatter must answer NULL with
// MPD_Malloc_error, and libFuzzer never sees the oversized request.  Every path of the formatter
// is reached well below the cap; a larger one only makes each input slower (a field of 16 MiB
// takes milliseconds under the sanitizers) and the search narrower.
constexpr size_t cap = 1u << 20;
static void *capped_malloc(size_t n) { return n > cap ? nullptr : malloc(n); }
static void *capped_realloc(void *p, size_t n) { return n > cap ? nullptr : realloc(p, n); }

static const char *numbers[] = {
    "0",    "-0",       "1234.5", "-1234567.891", "1E+3",
    "1E-7", "0.125",    "9.999",  "Infinity",     "-Infinity",
    "NaN",  "-sNaN123", "1E+999", "-1E-999",      "123456789012345678901234567890",
    "0E-20"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mpd_mallocfunc = capped_malloc;
    mpd_reallocfunc = capped_realloc;
    if (size < 2)
        return 0;
    const char *num = numbers[data[0] % (sizeof numbers / sizeof *numbers)];
    int round = data[1] % 8, caps = (data[1] >> 3) & 1;
    std::string fmt(reinterpret_cast<const char *>(data) + 2, size - 2);
    fmt = fmt.c_str();
    mpd_context_t ctx;
    mpd_maxcontext(&ctx);
    ctx.prec = 28;
    ctx.emax = 999999;
    ctx.emin = -999999;
    ctx.round = round;
    uint32_t st = 0;
    mpd_t *d = mpd_qnew();
    if (!d)
        return 0;
    mpd_qset_string(d, num, &ctx, &st);
    mpd_spec_t spec;
    if (mpd_parse_fmt_str(&spec, fmt.c_str(), caps)) {
        // keep the field small enough for the cap: the formatter itself checks the limits
        st = 0;
        char *s = mpd_qformat_spec(d, &spec, &ctx, &st);
        if (s) {
            if (strlen(s) > cap)
                abort();
            mpd_free(s);
        } else if (!(st & (MPD_Invalid_operation | MPD_Malloc_error))) {
            abort(); // NULL must come with its reason
        }
    }
    mpd_del(d);
    return 0;
}
