// Decimal engine: format specifications (parsing, locale checks, formatting).
//
//   [[fill]align][sign][0][width][,][.precision][type]
//
// fill is one UTF-8 character; types eEfFgGnN%, or none (to-sci style, the exponent letter
// chosen by caps).  n and N take the separators and grouping from localeconv().  Anything
// else is refused, so that the caller can fall back to another formatter.
#include "internal.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace mpdi;

// length of the UTF-8 sequence starting with byte c (0: not a lead byte)
int utf8_len(unsigned char c) {
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        return 2;
    if (c >= 0xe0 && c <= 0xef)
        return 3;
    if (c >= 0xf0 && c <= 0xf4)
        return 4;
    return 0;
}

// s is exactly one well-formed UTF-8 character
bool one_utf8_char(const char *s) {
    int n = utf8_len((unsigned char)s[0]);
    if (n == 0 || s[0] == '\0')
        return false;
    for (int i = 1; i < n; i++)
        if (((unsigned char)s[i] & 0xc0) != 0x80)
            return false;
    return s[n] == '\0';
}

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// characters (code points) of a NUL-terminated string: bytes that are not continuations
mpd_ssize_t nchars(const char *s) {
    mpd_ssize_t n = 0;
    for (; *s; s++)
        if (((unsigned char)*s & 0xc0) != 0x80)
            n++;
    return n;
}

// output buffer through the engine's allocation hooks
struct Buf {
    char *p = nullptr;
    size_t len = 0, cap = 0;
    bool failed = false;
    ~Buf() {
        if (p)
            mpd_free(p);
    }
    bool reserve(size_t extra) {
        if (failed)
            return false;
        size_t need;
        if (__builtin_add_overflow(len, extra + 1, &need)) {
            failed = true;
            return false;
        }
        if (need <= cap)
            return true;
        size_t ncap = cap ? cap : 64;
        while (ncap < need) {
            if (ncap > SIZE_MAX / 2) {
                ncap = need;
                break;
            }
            ncap *= 2;
        }
        char *q = (char *)mpd_reallocfunc(p, ncap);
        if (q == nullptr) {
            failed = true;
            return false;
        }
        p = q;
        cap = ncap;
        return true;
    }
    void put(const char *s, size_t n) {
        if (!reserve(n))
            return;
        memcpy(p + len, s, n);
        len += n;
        p[len] = '\0';
    }
    void puts(const char *s) { put(s, strlen(s)); }
    void putc(char c) { put(&c, 1); }
    void repeat(const char *s, mpd_ssize_t times) {
        size_t n = strlen(s);
        size_t total;
        if (times <= 0)
            return;
        if (__builtin_mul_overflow(n, (size_t)times, &total) || !reserve(total)) {
            failed = true;
            return;
        }
        if (total == 0)
            return;
        // one copy of s, then the copies made so far doubled: a fill of a million characters
        // is some twenty copies, not a million appends
        char *start = p + len;
        memcpy(start, s, n);
        for (size_t done = n; done < total;) {
            size_t step = done < total - done ? done : total - done;
            memcpy(start + done, start, step);
            done += step;
        }
        len += total;
        p[len] = '\0';
    }
    char *take() {
        if (failed)
            return nullptr;
        if (!p && !reserve(0))
            return nullptr;
        if (len == 0)
            p[0] = '\0';
        char *r = p;
        p = nullptr;
        return r;
    }
};

// digits of a coefficient (no sign, no exponent) as text
char *coeff_string(const mpd_t *dec) {
    mpd_t t = *dec;
    t.flags = MPD_STATIC | MPD_CONST_DATA;
    t.exp = 0;
    return mpd_to_sci(&t, 0);
}

// integer digits with separators every group (localeconv grouping) and, with zero padding,
// leading zeros until the whole field reaches `target` characters
void put_grouped(Buf &out, const char *digits, size_t nd, const char *sep, const char *grouping,
                 mpd_ssize_t target) {
    mpd_ssize_t seplen = nchars(sep);
    // The field is at least `target` bytes: allocate it first, so that an absurd width fails
    // at once instead of being walked digit by digit.
    if (target > 0 && !out.reserve((size_t)target))
        return;
    if (seplen == 0 || grouping == nullptr || grouping[0] == '\0' || grouping[0] == CHAR_MAX) {
        if (target > (mpd_ssize_t)nd)
            out.repeat("0", target - (mpd_ssize_t)nd);
        out.put(digits, nd);
        return;
    }
    // group sizes from the right; the last size repeats, CHAR_MAX ends grouping
    // count the total digits N (>= nd) whose grouped length reaches target
    const size_t glen = strlen(grouping);
    auto group_at = [&](size_t gi, bool &last_open) -> mpd_ssize_t {
        size_t idx = gi < glen ? gi : glen - 1;
        char g = grouping[idx];
        if (g == CHAR_MAX || g <= 0) {
            last_open = true;
            return 0;
        }
        return g;
    };
    // walk groups, building positions lazily: produce the digit sequence right to left
    mpd_ssize_t N = (mpd_ssize_t)nd;
    {
        // grouped length for N digits
        // the grouping's last size repeats: those groups are counted, not walked
        const size_t explicit_groups = glen;
        auto glen_of = [&](mpd_ssize_t n) -> mpd_ssize_t {
            mpd_ssize_t len = 0, left = n;
            for (size_t gi = 0; left > 0; gi++) {
                bool open = false;
                mpd_ssize_t g = group_at(gi, open);
                if (open || g >= left) {
                    len += left;
                    break;
                }
                if (gi + 1 >= explicit_groups) {
                    mpd_ssize_t k = (left - 1) / g; // full groups followed by a separator
                    len += k * (g + seplen) + (left - k * g);
                    break;
                }
                len += g + seplen;
                left -= g;
            }
            return len;
        };
        if (target > 0 && glen_of(N) < target) {
            // the least N whose grouped length reaches target (glen_of grows with N)
            mpd_ssize_t lo = N, hi = target; // glen_of(lo) < target <= glen_of(hi)
            while (hi - lo > 1) {
                mpd_ssize_t mid = lo + (hi - lo) / 2;
                if (glen_of(mid) < target)
                    lo = mid;
                else
                    hi = mid;
            }
            N = hi;
        }
    }
    // emit: digits (with N - nd leading zeros) from the left; compute group boundaries first
    // as counts from the right
    mpd_ssize_t total = N;
    // boundaries: after how many digits from the right a separator follows
    // emit left to right by computing the size of the leftmost group
    // walk the groups from the right: ng full groups, the rest is the leftmost chunk
    mpd_ssize_t ng = 0, left = total, rest_open = 0;
    for (size_t gi = 0; left > 0; gi++) {
        bool open = false;
        mpd_ssize_t g = group_at(gi, open);
        if (open || g >= left) {
            rest_open = left;
            break;
        }
        ng++;
        left -= g;
    }
    // leftmost chunk first
    mpd_ssize_t pos = 0; // index in the padded digit string
    const mpd_ssize_t zeros = total - (mpd_ssize_t)nd;
    auto emit = [&](mpd_ssize_t count) {
        // the padding zeros of the chunk, then its digits, each as one run
        mpd_ssize_t z = pos < zeros ? (zeros - pos < count ? zeros - pos : count) : 0;
        out.repeat("0", z);
        if (count > z)
            out.put(digits + (pos + z - zeros), (size_t)(count - z));
        pos += count;
    };
    emit(rest_open);
    for (mpd_ssize_t gi = ng - 1; gi >= 0; gi--) {
        bool open = false;
        out.puts(sep);
        emit(group_at((size_t)gi, open));
    }
}

} // namespace

extern "C" {

int mpd_parse_fmt_str(mpd_spec_t *spec, const char *fmt, int caps) {
    const char *cp = fmt;
    spec->min_width = 0;
    spec->prec = -1;
    spec->type = caps ? 'G' : 'g';
    spec->align = '>';
    spec->sign = '-';
    spec->dot = ".";
    spec->sep = "";
    spec->grouping = "";
    spec->fill[0] = ' ';
    spec->fill[1] = '\0';
    for (int i = 2; i < 5; i++)
        spec->fill[i] = '\0';

    // [[fill]align]
    bool have_fill = false, have_align = false;
    int n = utf8_len((unsigned char)cp[0]);
    if (n > 0 && cp[0] != '\0') {
        bool ok = true;
        for (int i = 1; i < n; i++)
            if (((unsigned char)cp[i] & 0xc0) != 0x80)
                ok = false;
        if (ok && is_align(cp[n])) {
            memcpy(spec->fill, cp, (size_t)n);
            spec->fill[n] = '\0';
            spec->align = cp[n];
            cp += n + 1;
            have_fill = have_align = true;
        }
    }
    if (!have_align && is_align(*cp)) {
        spec->align = *cp++;
        have_align = true;
    }
    // [sign]
    if (*cp == '+' || *cp == '-' || *cp == ' ')
        spec->sign = *cp++;
    // [0]: zero fill, sign-aware unless an alignment is given
    if (*cp == '0') {
        if (!have_fill) {
            spec->fill[0] = '0';
            spec->fill[1] = '\0';
        }
        if (!have_align)
            spec->align = '=';
        cp++;
    }
    // [width]
    if (*cp >= '0' && *cp <= '9') {
        mpd_ssize_t w = 0;
        while (*cp >= '0' && *cp <= '9') {
            if (__builtin_mul_overflow(w, (mpd_ssize_t)10, &w) ||
                __builtin_add_overflow(w, (mpd_ssize_t)(*cp - '0'), &w))
                return 0;
            cp++;
        }
        spec->min_width = w;
    }
    // [,]
    bool comma = false;
    if (*cp == ',') {
        comma = true;
        spec->sep = ",";
        spec->grouping = "\003";
        cp++;
    }
    // [.precision]
    if (*cp == '.') {
        cp++;
        if (!(*cp >= '0' && *cp <= '9'))
            return 0;
        mpd_ssize_t p = 0;
        while (*cp >= '0' && *cp <= '9') {
            if (__builtin_mul_overflow(p, (mpd_ssize_t)10, &p) ||
                __builtin_add_overflow(p, (mpd_ssize_t)(*cp - '0'), &p))
                return 0;
            cp++;
        }
        spec->prec = p;
    }
    // [type]
    if (*cp != '\0') {
        switch (*cp) {
        case 'E':
        case 'e':
        case 'F':
        case 'f':
        case 'G':
        case 'g':
        case '%':
            spec->type = *cp++;
            break;
        case 'N':
        case 'n': {
            if (comma)
                return 0; // the locale gives the separators
            spec->type = *cp++;
            struct lconv *lc = localeconv();
            spec->dot = lc->decimal_point;
            spec->sep = lc->thousands_sep;
            spec->grouping = lc->grouping;
            if (mpd_validate_lconv(spec) < 0)
                return 0;
            break;
        }
        default:
            return 0;
        }
    }
    if (*cp != '\0')
        return 0;
    return 1;
}

int mpd_validate_lconv(mpd_spec_t *spec) {
    if (spec->dot == nullptr || !one_utf8_char(spec->dot))
        return -1;
    if (spec->sep == nullptr || (spec->sep[0] != '\0' && !one_utf8_char(spec->sep)))
        return -1;
    if (spec->grouping == nullptr)
        return -1;
    for (const char *g = spec->grouping; *g; g++) {
        if (*g == CHAR_MAX)
            break;
        if (*g < 0)
            return -1;
    }
    return 0;
}

char *mpd_qformat_spec(const mpd_t *dec, const mpd_spec_t *spec, const mpd_context_t *ctx,
                       uint32_t *status) {
    if (spec->min_width > MPD_MAX_PREC || spec->prec > MPD_MAX_PREC) {
        *status |= MPD_Invalid_operation;
        return nullptr;
    }
    char type = spec->type;
    bool upper = (type == 'E' || type == 'F' || type == 'G' || type == 'N');
    char lt = (char)(type | 0x20); // lower-case type ('%' stays)
    if (lt == 'n')
        lt = 'g';
    const char *dot = (spec->dot && spec->dot[0]) ? spec->dot : ".";
    const char *sep = spec->sep ? spec->sep : "";
    const char *grouping = spec->grouping ? spec->grouping : "";

    mpd_context_t work;
    mpd_maxcontext(&work);
    work.round = ctx->round;
    uint32_t st = 0;
    Tmp<8> t;
    Buf body;          // digits part without sign
    Buf intpart, rest; // integer digits (grouped later) and what follows them
    bool special = mpd_isspecial(dec);
    if (!mpd_qcopy(t.get(), dec, &st)) {
        *status |= MPD_Malloc_error;
        return nullptr;
    }
    mpd_t *x = t.get();
    bool negative = mpd_isnegative(dec);
    if (special) {
        char *s = mpd_to_sci(x, upper);
        if (!s) {
            *status |= MPD_Malloc_error;
            return nullptr;
        }
        const char *q = (s[0] == '-') ? s + 1 : s;
        rest.puts(q);
        mpd_free(s);
        if (type == '%')
            rest.putc('%');
    } else {
        if (type == '%')
            x->exp = clamp_exp(sat_add(x->exp, 2));
        bool exp_form = false;
        mpd_ssize_t zero_digits = 0; // extra zero digits shown for a zero in e format
        if (lt == 'e') {
            exp_form = true;
            if (spec->prec >= 0) {
                if (mpd_iszerocoeff(x))
                    zero_digits = spec->prec;
                else {
                    work.prec = spec->prec + 1;
                    finalize(x, &work, &st);
                    // fewer digits than asked: pad with zeros
                    if (!(st & MPD_Malloc_error) && x->digits < work.prec) {
                        mpd_ssize_t sh = work.prec - x->digits;
                        if (mpd_qshiftl(x, x, sh, &st))
                            x->exp -= sh;
                    }
                }
            }
        } else if (lt == 'f' || type == '%') {
            if (spec->prec >= 0) {
                MPD_NEW_CONST(q, 0, 0, 1, 1, 1, 1);
                q.exp = -spec->prec;
                Tmp<8> r;
                work.prec = MPD_MAX_PREC;
                mpd_qquantize(r.get(), x, &q, &work, &st);
                if (!move_into(x, r.get(), &st)) {
                }
            }
        } else { // g, G, n, N
            if (spec->prec >= 0) {
                work.prec = spec->prec == 0 ? 1 : spec->prec;
                finalize(x, &work, &st);
            }
        }
        if (st & (MPD_Malloc_error | MPD_Invalid_operation)) {
            *status |= (st & MPD_Malloc_error) ? MPD_Malloc_error : MPD_Invalid_operation;
            return nullptr;
        }
        // layout: integer digits, fraction digits, exponent
        char *ds = coeff_string(x);
        if (!ds) {
            *status |= MPD_Malloc_error;
            return nullptr;
        }
        mpd_ssize_t nd = (mpd_ssize_t)strlen(ds);
        mpd_ssize_t adj = x->exp + nd - 1;
        if (!exp_form && (lt == 'g') && (x->exp > 0 || adj < -6))
            exp_form = true;
        if (exp_form) {
            // d.ddd e+adj
            intpart.putc(ds[0]);
            if (nd > 1 || zero_digits > 0) {
                rest.puts(dot);
                rest.put(ds + 1, (size_t)(nd - 1));
                rest.repeat("0", zero_digits);
            }
            char ebuf[32];
            snprintf(ebuf, sizeof ebuf, "%c%+lld", upper ? 'E' : 'e',
                     (long long)(adj + zero_digits));
            rest.puts(ebuf);
        } else if (x->exp >= 0) {
            intpart.put(ds, (size_t)nd);
            if (!mpd_iszerocoeff(x))
                intpart.repeat("0", x->exp);
        } else {
            mpd_ssize_t frac = -x->exp;
            if (frac >= nd) {
                intpart.putc('0');
                rest.puts(dot);
                rest.repeat("0", frac - nd);
                rest.put(ds, (size_t)nd);
            } else {
                intpart.put(ds, (size_t)(nd - frac));
                rest.puts(dot);
                rest.put(ds + nd - frac, (size_t)frac);
            }
        }
        mpd_free(ds);
        if (type == '%')
            rest.putc('%');
    }

    // sign
    const char *signstr = "";
    if (negative)
        signstr = "-";
    else if (spec->sign == '+')
        signstr = "+";
    else if (spec->sign == ' ')
        signstr = " ";
    const char *fill = spec->fill[0] ? spec->fill : " ";

    Buf out;
    mpd_ssize_t restlen = rest.p ? nchars(rest.p) : 0;
    mpd_ssize_t signlen = (mpd_ssize_t)strlen(signstr);
    Buf num; // grouped integer part
    bool zero_pad =
        spec->align == '=' && fill[0] == '0' && fill[1] == '\0' && sep[0] != '\0' && !special;
    if (intpart.p) {
        mpd_ssize_t target = zero_pad ? spec->min_width - signlen - restlen : 0;
        put_grouped(num, intpart.p, intpart.len, sep, grouping, target);
    }
    mpd_ssize_t len = signlen + (num.p ? nchars(num.p) : 0) + restlen;
    mpd_ssize_t pad = spec->min_width > len ? spec->min_width - len : 0;
    auto put_num = [&]() {
        if (num.p)
            out.puts(num.p);
        if (rest.p)
            out.puts(rest.p);
    };
    switch (spec->align) {
    case '<':
        out.puts(signstr);
        put_num();
        out.repeat(fill, pad);
        break;
    case '^': {
        mpd_ssize_t l = pad / 2;
        out.repeat(fill, l);
        out.puts(signstr);
        put_num();
        out.repeat(fill, pad - l);
        break;
    }
    case '=':
        out.puts(signstr);
        out.repeat(fill, pad);
        put_num();
        break;
    default:
        out.repeat(fill, pad);
        out.puts(signstr);
        put_num();
        break;
    }
    if (num.failed || intpart.failed || rest.failed)
        out.failed = true;
    char *res = out.take();
    if (!res)
        *status |= MPD_Malloc_error;
    return res;
}

char *mpd_qformat(const mpd_t *dec, const char *fmt, const mpd_context_t *ctx, uint32_t *status) {
    mpd_spec_t spec;
    if (!mpd_parse_fmt_str(&spec, fmt, 1)) {
        *status |= MPD_Invalid_operation;
        return nullptr;
    }
    return mpd_qformat_spec(dec, &spec, ctx, status);
}

} // extern "C"
