// Numeric strings: mpd_qset_string, mpd_to_sci, mpd_to_eng and the _size forms.
#include "internal.h"

namespace mpdi {}

using namespace mpdi;

namespace {

// Converts between numeric strings and decimal numbers. Parsing first tries set_string_short, one
// pass for plain digits that need no rounding; when it declines, it leaves the number untouched,
// and set_string_general rescans the text from its first character, covering NaN, infinity,
// exponents and rounding through finalize. Formatting goes through to_string, which writes into
// one buffer obtained from mpd_alloc and hands it to the caller. Coefficient words are stored
// least significant first, so the parser cuts words from the end of the text and the formatter
// starts at the top word.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

// case-insensitive prefix test
bool ci_prefix(const char *s, const char *word) {
    // The terminator of s matches no letter, so a short s ends the loop before anything past it is
    // read. The word must be given in lower case, since only s is folded.
    for (; *word; s++, word++)
        if (lower(*s) != *word)
            return false;
    return true;
}
bool ci_equal(const char *s, const char *word) {
    for (; *word; s++, word++)
        if (lower(*s) != *word)
            return false;
    return *s == '\0';
}

// 8 ASCII digits (first = most significant) to their value (little-endian load)
inline uint32_t parse8(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    v -= 0x3030303030303030ULL;
    // Joins neighbouring digits: bytes 0, 2, 4 and 6 now hold two-digit values, 12, 34, 56 and 78
    // for "12345678". Each is at most 99, so nothing carries into the next byte; the odd bytes are
    // leftovers that the masks below drop.
    v = (v * 10) + (v >> 8);
    // Both products collect their result in the upper 32 bits: 12 * 1000000 + 56 * 100 from the
    // first and 34 * 10000 + 78 from the second, which add up to 12345678.
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    return (uint32_t)v;
}

inline bool all_digits8(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    // The first test admits bytes 0x30 to 0x3F. Adding 6 pushes 0x3A to 0x3F up to 0x40 and
    // beyond, so the second test leaves just '0' to '9'. No addition can carry between bytes once
    // the first test has passed.
    return ((v & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL) &&
           (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL);
}

inline const char *skip_digits(const char *p, const char *end) {
    // The eight-byte load needs eight bytes before end, so the tail of the run is checked one
    // character at a time.
    while (end - p >= 8 && all_digits8(p))
        p += 8;
    while (p < end && is_digit(*p))
        p++;
    return p;
}

// value of k <= 19 contiguous digits
inline mpd_uint_t digits_value(const char *p, mpd_ssize_t k) {
    mpd_uint_t v = 0;
#if defined(MPD_CONFIG_64)
    // Nineteen digits take two blocks of eight and three single steps; the largest value, 10^19 -
    // 1, still fits 64 bits.
    while (k >= 8) {
        v = v * 100000000ULL + parse8(p);
        p += 8;
        k -= 8;
    }
#endif
    while (k-- > 0)
        v = v * 10 + (mpd_uint_t)(*p++ - '0');
    return v;
}

// words from n contiguous digits, least significant word first
void words_from_digits(mpd_uint_t *w, mpd_ssize_t nwords, const char *p, mpd_ssize_t n) {
    mpd_ssize_t pos = n;
    for (mpd_ssize_t i = 0; i < nwords; i++) {
        // Each word takes RDIGITS digits off the end of the text and the top word gets what is
        // left. With 19 digits per word and n = 25, word 0 takes digits 6 to 24 and word 1 digits
        // 0 to 5.
        mpd_ssize_t lo = pos - RDIGITS;
        if (lo < 0)
            lo = 0;
        w[i] = digits_value(p + lo, pos - lo);
        pos = lo;
    }
}

// Fill words from a run of digit characters given in most-significant-first
// order, possibly split in two pieces (integer and fraction parts).
void fill_words(mpd_uint_t *w, mpd_ssize_t nwords, const char *p1, mpd_ssize_t n1, const char *p2,
                mpd_ssize_t n2) {
    // iterate backwards over the concatenation p1[0..n1) p2[0..n2)
    mpd_ssize_t total = n1 + n2;
    mpd_ssize_t pos = total; // one past the digit being read
    for (mpd_ssize_t i = 0; i < nwords; i++) {
        mpd_ssize_t lo = pos - RDIGITS;
        if (lo < 0)
            lo = 0;
        mpd_uint_t v = 0;
        for (mpd_ssize_t j = lo; j < pos; j++) {
            // j indexes the joined text, so a word may straddle the point; p2 is not touched when
            // n2 is 0.
            char c = (j < n1) ? p1[j] : p2[j - n1];
            v = v * 10 + (mpd_uint_t)(c - '0');
        }
        w[i] = v;
        pos = lo;
    }
}

const char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// write exactly n digits of w (n <= RDIGITS), most significant first
inline char *put_word(char *out, mpd_uint_t w, int n) {
    char *end = out + n;
    char *p = end;
    // Works from right to left for a fixed count of digits, so leading zeros are kept: w = 7 with
    // n = 3 gives "007". Digits of w above the n-th would be lost.
    while (n >= 2) {
        mpd_uint_t q = w / 100;
        unsigned r = (unsigned)(w - q * 100);
        p -= 2;
        p[0] = two_digits[2 * r];
        p[1] = two_digits[2 * r + 1];
        w = q;
        n -= 2;
    }
    if (n == 1)
        *--p = (char)('0' + w % 10);
    return end;
}

// all coefficient digits
char *put_coeff(char *out, const mpd_t *dec) {
    mpd_ssize_t i = dec->len - 1;
    // Only the top word is written without leading zeros. The lower ones need their full RDIGITS
    // digits, or zeros inside the number would vanish.
    out = put_word(out, dec->data[i], word_digits(dec->data[i]));
    for (i--; i >= 0; i--)
        out = put_word(out, dec->data[i], RDIGITS);
    return out;
}

char *put_exp(char *out, mpd_ssize_t e) {
    uint64_t u;
    if (e < 0) {
        *out++ = '-';
        // Negating in unsigned arithmetic is defined even for the most negative value.
        u = (uint64_t)0 - (uint64_t)e;
    } else {
        *out++ = '+';
        u = (uint64_t)e;
    }
    char buf[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse; the do loop makes zero print
    // one digit.
    do {
        buf[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n)
        *out++ = buf[--n];
    return out;
}

inline mpd_ssize_t mod3(mpd_ssize_t x) {
    // The remainder takes the sign of x, so -1 % 3 is -1 and has to become 2.
    mpd_ssize_t r = x % 3;
    return r < 0 ? r + 3 : r;
}

mpd_ssize_t to_string(char **result, const mpd_t *dec, int flags) {
    *result = nullptr;
    // A special value has digits to print only when it carries a payload, which len > 0 signals.
    mpd_ssize_t digits = mpd_isspecial(dec) ? (dec->len > 0 ? dec->digits : 0) : dec->digits;
    mpd_ssize_t size;
    // The 40 extra characters cover the sign, the point, padding zeros, the words NaN and
    // Infinity, the exponent and the terminator. On overflow or failed allocation the function
    // returns -1 and the result stays null.
    if (__builtin_add_overflow(digits, (mpd_ssize_t)40, &size))
        return -1;
    char *buf = (char *)mpd_alloc((mpd_size_t)size, 1);
    if (buf == nullptr)
        return -1;
    char *cp = buf;
    if (mpd_isnegative(dec))
        *cp++ = '-';

    if (mpd_isspecial(dec)) {
        if (mpd_isnan(dec)) {
            if (mpd_issnan(dec))
                *cp++ = 's';
            memcpy(cp, "NaN", 3);
            cp += 3;
            if (dec->len > 0)
                cp = put_coeff(cp, dec);
        } else {
            memcpy(cp, "Infinity", 8);
            cp += 8;
        }
    } else {
        mpd_ssize_t ldigits = dec->digits + dec->exp; // digits before the point
        mpd_ssize_t dplace = 1;
        // Plain notation, used when the exponent is not positive and the leading digit is no lower
        // than 10^-6. 5E-6 has ldigits = -5 and prints 0.000005; 5E-7 has -6 and keeps its
        // exponent.
        if (dec->exp <= 0 && ldigits > -6) {
            dplace = ldigits;
        } else if (flags & MPD_FMT_TOENG) {
            // Places the point so that the printed exponent, ldigits - dplace, is a multiple of 3.
            // A zero with exponent 1 gets dplace = -1 and prints 0.00e+3; 12 with exponent 3 gets
            // dplace = 2 and prints 12e+3.
            if (mpd_iszerocoeff(dec))
                dplace = -1 + mod3(dec->exp + 2);
            else
                dplace += mod3(ldigits - 1);
        }
        if (dplace <= 0) {
            *cp++ = '0';
            *cp++ = '.';
            for (mpd_ssize_t i = 0; i < -dplace; i++)
                *cp++ = '0';
            cp = put_coeff(cp, dec);
        } else if (dplace >= dec->digits) {
            cp = put_coeff(cp, dec);
            // Padding arises in engineering notation: 1 with exponent 2 has dplace = 3 and prints
            // 100.
            for (mpd_ssize_t i = 0; i < dplace - dec->digits; i++)
                *cp++ = '0';
        } else {
            char *start = cp;
            cp = put_coeff(cp, dec);
            // insert the point after dplace digits
            memmove(start + dplace + 1, start + dplace, (size_t)(cp - start - dplace));
            start[dplace] = '.';
            cp++;
        }
        // An exponent is needed only when the point was not put at its natural place.
        if (dplace != ldigits) {
            *cp++ = (flags & MPD_FMT_UPPER) ? 'E' : 'e';
            cp = put_exp(cp, ldigits - dplace);
        }
    }
    *cp = '\0';
    *result = buf;
    return (mpd_ssize_t)(cp - buf);
}

} // namespace

namespace mpdi {

void set_string_general(mpd_t *dec, const char *s, const mpd_context_t *ctx, uint32_t *status) {
    const char *p = s;
    uint8_t sign = MPD_POS;
    if (*p == '+')
        p++;
    else if (*p == '-') {
        sign = MPD_NEG;
        p++;
    }

    if (ci_prefix(p, "nan") || ci_prefix(p, "snan")) {
        bool snan = lower(*p) == 's';
        p += snan ? 4 : 3;
        const char *d = p;
        while (is_digit(*d))
            d++;
        if (*d != '\0')
            goto conversion_error;
        // Stops at the terminator at the latest, so a payload of zeros alone leaves n = 0 and
        // gives a NaN without payload.
        while (*p == '0')
            p++; // leading zeros of the payload
        mpd_ssize_t n = (mpd_ssize_t)(d - p);
        if (n == 0) {
            mpd_setspecial(dec, sign, snan ? MPD_SNAN : MPD_NAN);
            return;
        }
        // A payload that is too long is a syntax error here; it is not cut down.
        if (n > ctx->prec - ctx->clamp)
            goto conversion_error;
        mpd_ssize_t nw = words_for(n);
        if (!resize(dec, nw, status))
            return;
        fill_words(dec->data, nw, p, n, nullptr, 0);
        mpd_set_flags(dec, (uint8_t)(sign | (snan ? MPD_SNAN : MPD_NAN)));
        dec->exp = 0;
        dec->len = real_size(dec->data, nw);
        setdigits(dec);
        return;
    }
    if (ci_equal(p, "inf") || ci_equal(p, "infinity")) {
        mpd_setspecial(dec, sign, MPD_INF);
        return;
    }

    {
        // digits [ '.' digits ] [ e [sign] digits ]
        const char *end = p + strlen(p);
        const char *ip = p;
        p = skip_digits(p, end);
        mpd_ssize_t ni = (mpd_ssize_t)(p - ip);
        const char *fp = p;
        mpd_ssize_t nf = 0;
        if (*p == '.') {
            p++;
            fp = p;
            p = skip_digits(p, end);
            nf = (mpd_ssize_t)(p - fp);
        }
        // Either side of the point may be empty, but not both: "1." and ".5" pass, "." and "e5"
        // fail.
        if (ni + nf == 0)
            goto conversion_error;
        mpd_ssize_t exp = 0;
        if (*p == 'e' || *p == 'E') {
            p++;
            bool eneg = false;
            if (*p == '+')
                p++;
            else if (*p == '-') {
                eneg = true;
                p++;
            }
            if (!is_digit(*p))
                goto conversion_error;
            uint64_t v = 0;
            for (; is_digit(*p); p++) {
                if (v < (uint64_t)MPD_EXP_INF)
                    v = v * 10 + (uint64_t)(*p - '0'); // saturates
            }
            if (v > (uint64_t)MPD_EXP_INF)
                v = (uint64_t)MPD_EXP_INF;
            exp = eneg ? -(mpd_ssize_t)v : (mpd_ssize_t)v;
        }
        if (p != end)
            goto conversion_error;

        // "1.23e5" becomes coefficient 123 with exponent 5 - 2 = 3. This has to precede the
        // stripping of zeros, which lowers nf without changing the value's exponent.
        exp = clamp_exp(sat_sub(exp, nf));
        // strip leading zeros (keep one digit)
        while (ni > 0 && *ip == '0') {
            ip++;
            ni--;
        }
        if (ni == 0) {
            // For "000" the loop above has consumed everything, so one step back restores a single
            // zero. For "0.00" the other branch keeps one fraction digit, and exponent -2
            // survives.
            if (nf == 0) {
                ip--;
                ni = 1;
            } // all zeros: keep one
            else
                while (nf > 1 && *fp == '0') {
                    fp++;
                    nf--;
                }
        }
        mpd_ssize_t n = ni + nf;
        mpd_ssize_t nw = words_for(n);
        if (!resize(dec, nw, status))
            return;
        // One contiguous run can use the eight-digit conversion directly. Two pieces are joined in
        // a stack buffer when they fit its 64 characters; longer ones are read digit by digit.
        if (nf == 0) {
            words_from_digits(dec->data, nw, ip, ni);
        } else if (ni == 0) {
            words_from_digits(dec->data, nw, fp, nf);
        } else if (n <= 64) {
            char buf[64];
            memcpy(buf, ip, (size_t)ni);
            memcpy(buf + ni, fp, (size_t)nf);
            words_from_digits(dec->data, nw, buf, n);
        } else {
            fill_words(dec->data, nw, ip, ni, fp, nf);
        }
        mpd_set_flags(dec, sign);
        dec->exp = exp;
        dec->len = real_size(dec->data, nw);
        setdigits(dec);
        // Runs last because it decides on rounding and range from the digits and exp set just
        // above.
        finalize(dec, ctx, status);
        return;
    }

conversion_error:
    mpd_seterror(dec, MPD_Conversion_syntax, status);
}

} // namespace mpdi

namespace {

// Digits [ '.' digits ] with at most 2 * RDIGITS significant digits and a value that needs
// no rounding, in one pass: the digits after the first RDIGITS significant ones go to a
// second word.  False (dec untouched) when the general parser must run.
inline bool set_string_short(mpd_t *dec, const char *s, const mpd_context_t *ctx,
                             uint32_t *status) {
    const char *p = s;
    uint8_t sign = MPD_POS;
    if (*p == '-') {
        sign = MPD_NEG;
        p++;
    } else if (*p == '+')
        p++;
    const char *start = p;
    while (*p == '0')
        p++; // leading zeros
    mpd_uint_t cur = 0, hi = 0;
    int room = RDIGITS;       // digits cur can still take
    bool two = false;         // hi holds the first RDIGITS significant digits
    const char *fp = nullptr; // the first character after the point
    for (;;) {
        const char *q = p;
        uintptr_t lim = (uintptr_t)p + (uintptr_t)room; // an address, never dereferenced
        unsigned c;
        // The limit keeps cur at RDIGITS digits at most, hence below RADIX. Characters below '0',
        // the terminator included, wrap to large unsigned values and end the loop.
        while ((uintptr_t)q < lim && (c = (unsigned)(unsigned char)*q - '0') < 10) {
            cur = cur * 10 + c;
            q++;
        }
        room -= (int)(q - p);
        p = q;
        // A digit here means the loop stopped because cur was full. When the second word is full
        // too, the number is too long for this path.
        if ((unsigned)(unsigned char)*p - '0' < 10) {
            if (two)
                return false;
            two = true; // cur is full: the next digits go to a second word
            hi = cur;
            cur = 0;
            room = RDIGITS;
            continue;
        }
        if (*p != '.' || fp)
            break;
        fp = ++p;
        if (room == RDIGITS && !two)
            while (*p == '0')
                p++; // zeros before the first significant digit
    }
    // Zeros skipped after the point count as well: "0.0012" gives nf = 4, cur = 12 and exponent
    // -4.
    mpd_ssize_t nf = fp ? (mpd_ssize_t)(p - fp) : 0;
    // Rejects unread characters such as an exponent or a second point, and text with no digit at
    // all, empty or a lone point.
    if (*p != '\0' || (mpd_ssize_t)(p - start) == (fp ? 1 : 0))
        return false;
    mpd_ssize_t exp = -nf;
    mpd_ssize_t digits = (two ? RDIGITS : 0) + (RDIGITS - room);
    if (digits == 0)
        digits = 1;
    mpd_ssize_t adjexp = exp + digits - 1;
    if (digits > ctx->prec || adjexp < ctx->emin || adjexp > ctx->emax ||
        (ctx->clamp && exp > mpd_etop(ctx)))
        return false;
    int len = 1;
    if (two) {
        // hi * 10^n + cur in two words, n = RDIGITS - room digits in cur
        int n = RDIGITS - room;
        mpd_uint_t q, r;
        // With 19 digits per word and 21 digits read, hi holds the first 19, cur the last 2 and
        // room is 17. Here q takes the top 2 digits, and the other 17, times 100, fill cur up to
        // 19 digits.
        divmod_pow10(q, r, hi, room);
        cur += r * pow10[n];
        hi = q;
        len = 2; // hi had RDIGITS digits, so q >= 1
    }
    // True means handled: resize has already reported the failure, so the general parser must not
    // run.
    if (!resize(dec, len, status))
        return true;
    dec->data[0] = cur;
    if (len == 2)
        dec->data[1] = hi;
    mpd_set_flags(dec, sign);
    dec->exp = exp;
    dec->digits = digits;
    dec->len = len;
    return true;
}

} // namespace

extern "C" {

void mpd_qset_string(mpd_t *dec, const char *s, const mpd_context_t *ctx, uint32_t *status) {
    if (!set_string_short(dec, s, ctx, status))
        set_string_general(dec, s, ctx, status);
}

void mpd_qset_string_exact(mpd_t *dec, const char *s, uint32_t *status) {
    mpd_context_t maxctx;
    // Flags are gathered locally, so that when the value could not be kept exactly the caller sees
    // Invalid_operation in place of the rounding flags. Other conditions, such as a syntax error,
    // are passed on below.
    uint32_t st = 0;
    mpd_maxcontext(&maxctx);
    mpd_qset_string(dec, s, &maxctx, &st);
    if (st & (MPD_Inexact | MPD_Rounded | MPD_Clamped)) {
        mpd_seterror(dec, MPD_Invalid_operation, status);
        return;
    }
    *status |= st;
}

// Returns the length without the terminator, or -1 on failure. A nonzero fmt changes only the
// exponent letter to upper case.
mpd_ssize_t mpd_to_sci_size(char **res, const mpd_t *dec, int fmt) {
    return to_string(res, dec, (fmt ? MPD_FMT_UPPER : MPD_FMT_LOWER) | MPD_FMT_TOSCI);
}

mpd_ssize_t mpd_to_eng_size(char **res, const mpd_t *dec, int fmt) {
    return to_string(res, dec, (fmt ? MPD_FMT_UPPER : MPD_FMT_LOWER) | MPD_FMT_TOENG);
}

char *mpd_to_sci(const mpd_t *dec, int fmt) {
    char *res;
    // The length is dropped, so failure shows as a null return: to_string clears res before
    // anything can fail. The caller owns the buffer.
    to_string(&res, dec, (fmt ? MPD_FMT_UPPER : MPD_FMT_LOWER) | MPD_FMT_TOSCI);
    return res;
}

char *mpd_to_eng(const mpd_t *dec, int fmt) {
    char *res;
    to_string(&res, dec, (fmt ? MPD_FMT_UPPER : MPD_FMT_LOWER) | MPD_FMT_TOENG);
    return res;
}

} // extern "C"
