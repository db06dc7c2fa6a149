// Base 2^k import and export of long integers, and coefficients to and from
// GMP integers, through GMP's subquadratic radix conversion: the 2^k digits
// are packed into limbs bit by bit (what mpz_import with 32-k nail bits does),
// mpn_get_str / mpn_set_str convert to and from decimal digits, and the digits
// map linearly onto radix words.
#include "bigops.h"
#include "natural.h"

#include <gmp.h>

namespace mpdi {

// Gives k for base = 2^k and 0 for everything else. Clearing the lowest set bit must leave
// nothing: 16 & 15 is 0, so 16 gives 4, while 12 & 11 is 8, so 12 gives 0. Bases 0 and 1 are
// turned away first, so a nonzero result is at least 1.
static int pow2_exponent(uint32_t base) {
    if (base < 2 || (base & (base - 1)))
        return 0;
    return __builtin_ctz(base);
}

// t = the decimal digits dg[0..len) (values 0-9, most significant first, len >= 1)
static bool words_from_digits(mpd_t *t, const unsigned char *dg, size_t len, uint32_t *status) {
    // The bound lead + 1 < len always keeps one digit, so an all-zero string becomes the single
    // digit 0 and not an empty one.
    size_t lead = 0;
    while (lead + 1 < len && dg[lead] == 0)
        lead++;
    dg += lead;
    len -= lead;
    const mpd_ssize_t words = words_for((mpd_ssize_t)len);
    if (!resize(t, words, status))
        return false;
    // word i holds the digits [len - (i+1)*RDIGITS, len - i*RDIGITS)
    mpd_uint_t *w = t->data;
    for (mpd_ssize_t i = 0; i < words; i++) {
        // Words are cut from the tail of the string. With len = RDIGITS + 3, word 0 takes digits 3
        // onwards and word 1 the first three, its begin clamped to 0.
        mpd_ssize_t end = (mpd_ssize_t)len - i * RDIGITS;
        mpd_ssize_t begin = end - RDIGITS < 0 ? 0 : end - RDIGITS;
        mpd_uint_t v = 0;
        for (mpd_ssize_t j = begin; j < end; j++)
            v = v * 10 + dg[j];
        w[i] = v;
    }
    t->len = real_size(w, words);
    return true;
}

// str[0..c->digits) = the digits of c's coefficient, most significant first
static void digits_from_words(unsigned char *str, const mpd_t *c) {
    // Filling runs backwards from the end, so c->digits must be exact: too small and the writes
    // start before str, too large and the first bytes stay unset.
    unsigned char *p = str + c->digits;
    for (mpd_ssize_t i = 0; i < c->len; i++) {
        mpd_uint_t w = c->data[i];
        // Lower words give all RDIGITS digits, inner zeros included. The top word gives just its
        // significant ones.
        int nd = i + 1 < c->len ? RDIGITS : word_digits(w);
        for (int j = 0; j < nd; j++) {
            *--p = (unsigned char)(w % 10);
            w /= 10;
        }
    }
}

// limbs for ndig decimal digits: ndig*log2(10)/64 + 2 (3402/1024 > log2 10), plus mpn_set_str's
// extra one
static mpd_ssize_t limbs_for_digits(mpd_ssize_t ndig) {
    // For 1000 digits: 1000 * 3402 / 1024 = 3322 bits, / 64 = 51, + 3 = 54 limbs, where the value
    // itself needs at most 52.
    return (mpd_ssize_t)(((uint64_t)ndig * 3402 / 1024) / 64 + 3);
}

// Sets z to the coefficient alone; the sign and exponent of a are not read. Short operands go
// through Horner's scheme, longer ones through a digit string. On false, z has not been written.
bool coeff_to_mpz(mpz_t z, const mpd_t *a) {
    if (a->len < CONVERT_GMP_WORDS) {
        mpz_set_ui(z, 0);
        // From the top word down: data {7, 5} gives 5, then 5 * RADIX + 7.
        for (mpd_ssize_t i = a->len - 1; i >= 0; i--) {
            mpz_mul_ui(z, z, (unsigned long)RADIX);
            mpz_add_ui(z, z, (unsigned long)a->data[i]);
        }
        return true;
    }
    const mpd_ssize_t ndig = a->digits, rn_max = limbs_for_digits(ndig);
    // the limbs of z are GMP's and counted in; mpz_limbs_write may reallocate them
    if (!reserve(est_mpn_set_str(rn_max) + limbs_bytes(Est::of(rn_max))))
        return false;
    unsigned char *str = (unsigned char *)mpd_alloc((mpd_size_t)ndig, 1);
    if (str == nullptr)
        return false;
    digits_from_words(str, a);
    mp_limb_t *rp = mpz_limbs_write(z, rn_max);
    mp_size_t rn = mpn_set_str(rp, str, (size_t)ndig, 10);
    while (rn > 0 && rp[rn - 1] == 0)
        rn--;
    mpz_limbs_finish(z, rn);
    mpd_free(str);
    return true;
}

// Stores the magnitude of z in r as a positive integer with exponent 0, so a caller that needs the
// sign must apply it afterwards.
bool mpz_to_coeff(mpd_t *r, const mpz_t z, uint32_t *status) {
    const mpd_ssize_t n = (mpd_ssize_t)mpz_size(z);
    if (n < CONVERT_GMP_WORDS) {
        // mpz_sizeinbase in base 10 is exact or one too big, so this many words always suffices. A
        // spare top word is dropped by real_size.
        const mpd_ssize_t words = (mpd_ssize_t)(mpz_sizeinbase(z, 10) / RDIGITS + 1);
        if (!resize(r, words, status))
            return false;
        mpz_t t;
        mpz_init(t);
        mpz_abs(t, z);
        mpd_ssize_t i = 0;
        // Each division by RADIX leaves the next word as remainder, least significant first.
        while (mpz_sgn(t) != 0 && i < words)
            r->data[i++] = (mpd_uint_t)mpz_tdiv_q_ui(t, t, (unsigned long)RADIX);
        mpz_clear(t);
        // Zero yields no remainders, yet a coefficient needs at least one word.
        if (i == 0)
            r->data[i++] = 0;
        r->len = real_size(r->data, i);
    } else {
        // mpn_get_str clobbers its operand: a copy in the engine's memory
        const size_t cap = mpz_sizeinbase(z, 10) + 1;
        mp_limb_t *limbs = (mp_limb_t *)mpd_alloc((mpd_size_t)n, sizeof *limbs);
        unsigned char *str = limbs ? (unsigned char *)mpd_alloc(cap, 1) : nullptr;
        bool ok = str != nullptr && reserve(est_mpn_get_str(n));
        if (ok) {
            memcpy(limbs, mpz_limbs_read(z), (size_t)n * sizeof *limbs);
            size_t len = mpn_get_str(str, 10, limbs, n);
            ok = words_from_digits(r, str, len, status);
        }
        if (str)
            mpd_free(str);
        if (limbs)
            mpd_free(limbs);
        if (!ok) {
            mpd_seterror(r, MPD_Malloc_error, status);
            return false;
        }
    }
    mpd_set_flags(r, MPD_POS);
    r->exp = 0;
    setdigits(r);
    return true;
}

// True means the request was dealt with, errors included, and the outcome is in result and status.
// False means nothing was touched and the caller must convert another way. Digits in src are least
// significant first.
bool import_u32_pow2(mpd_t *result, const uint32_t *src, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status) {
    const int k = pow2_exponent(srcbase);
    if (k == 0 || srclen < CONVERT_GMP_DIGITS)
        return false;
    // Digits are checked before packing because one of srcbase or more would spill bits into its
    // neighbour.
    for (size_t i = 0; i < srclen; i++) {
        if (src[i] >= srcbase) {
            mpd_seterror(result, MPD_Invalid_operation, status);
            return true;
        }
    }
    // pack, least significant digit first
    Est bits = Est(srclen) * Est((size_t)k);
    if (bits.v == SIZE_MAX || bits.v / 64 > (size_t)MPD_SSIZE_MAX / 32) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return true;
    }
    // Rounded up to whole limbs: 1000 digits of 30 bits are 30000 bits, hence 469 limbs, and cap
    // comes to 9044 decimal digits.
    mpd_ssize_t n = (mpd_ssize_t)((bits.v + 63) / 64);
    // limbs, then the decimal digits: at most n*64*log10(2) + 2 of them (1234/4096 > log10 2)
    const mpd_ssize_t cap = (mpd_ssize_t)(((uint64_t)n * 64 * 1234) / 4096 + 2);
    mp_limb_t *limbs = (mp_limb_t *)mpd_alloc((mpd_size_t)n, sizeof *limbs);
    unsigned char *str = limbs ? (unsigned char *)mpd_alloc((mpd_size_t)cap, 1) : nullptr;
    if (str == nullptr) {
        if (limbs)
            mpd_free(limbs);
        mpd_seterror(result, MPD_Malloc_error, status);
        return true;
    }
    // Packing ORs bits in, so the limbs must start at zero.
    for (mpd_ssize_t i = 0; i < n; i++)
        limbs[i] = 0;
    uint64_t off = 0;
    for (size_t i = 0; i < srclen; i++, off += (uint64_t)k) {
        uint64_t li = off / 64;
        int sh = (int)(off % 64);
        uint64_t d = src[i];
        // A digit may straddle two limbs. With k = 30, digit 2 starts at bit 60: its low 4 bits go
        // into limb 0 and the other 26 into limb 1. The test sh + k > 64 also implies sh > 0,
        // which keeps the shift by 64 - sh below 64.
        limbs[li] |= d << sh;
        if (sh + k > 64)
            limbs[li + 1] |= d >> (64 - sh);
    }
    // mpn_get_str requires a nonzero top limb, and leading zero digits in src can leave empty
    // ones. If none remain the value is zero, which is set directly below.
    while (n > 0 && limbs[n - 1] == 0)
        n--;
    Tmp<8> t;
    bool ok = true;
    size_t len = 0;
    if (n == 0) {
        t.d.data[0] = 0;
        t.d.len = 1;
    } else if (!reserve(est_mpn_get_str(n)))
        ok = false;
    else {
        len = mpn_get_str(str, 10, limbs, n);
        ok = words_from_digits(t.get(), str, len, status);
    }
    mpd_free(str);
    mpd_free(limbs);
    if (!ok) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return true;
    }
    mpd_set_flags(t.get(), srcsign & MPD_NEG);
    t.d.exp = 0;
    setdigits(t.get());
    // Conditions from finalize are collected apart and merged into status only once the result has
    // been moved into place.
    uint32_t st = 0;
    finalize(t.get(), ctx, &st);
    if (st & MPD_Malloc_error) {
        mpd_seterror(result, MPD_Malloc_error, status);
        return true;
    }
    if (!move_into(result, t.get(), status))
        return true;
    *status |= st;
    return true;
}

// False leaves ret, rdata and status untouched for another path. True means handled: *ret is the
// digit count, or SIZE_MAX with MPD_Malloc_error on failure. Only the magnitude is exported; the
// sign is left to the caller.
bool export_u32_pow2(size_t *ret, uint32_t **rdata, size_t rlen, uint32_t rbase, const mpd_t *src,
                     uint32_t *status) {
    const int k = pow2_exponent(rbase);
    if (k == 0 || mpd_isspecial(src) || mpd_iszerocoeff(src) || !is_int(src))
        return false;
    // Both tests are needed: a one-word coefficient with a large positive exponent is still a long
    // integer once shifted.
    if (src->len < CONVERT_GMP_WORDS &&
        sat_add(src->digits, src->exp) < CONVERT_GMP_WORDS * RDIGITS)
        return false;
    const size_t need = mpd_sizeinbase(src, rbase);
    if (need == SIZE_MAX)
        return false; // the generic path reports it

    *ret = SIZE_MAX;
    // the integer coefficient
    Tmp<8> t;
    const mpd_t *c = src;
    if (src->exp != 0) {
        uint32_t st = 0;
        // Scales to exponent 0. For a negative exponent the digits shifted out are all zeros,
        // since src is known to be an integer, so the right shift is exact.
        bool ok = src->exp > 0 ? mpd_qshiftl(t.get(), src, src->exp, &st) != 0
                               : mpd_qshiftr(t.get(), src, -src->exp, &st) != MPD_UINT_MAX;
        if (!ok) {
            *status |= MPD_Malloc_error;
            return true;
        }
        c = t.get();
    }
    const mpd_ssize_t ndig = c->digits;
    const mpd_ssize_t rn_max = limbs_for_digits(ndig);
    unsigned char *str = (unsigned char *)mpd_alloc((mpd_size_t)ndig, 1);
    mp_limb_t *limbs = str ? (mp_limb_t *)mpd_alloc((mpd_size_t)rn_max, sizeof *limbs) : nullptr;
    if (limbs == nullptr) {
        if (str)
            mpd_free(str);
        *status |= MPD_Malloc_error;
        return true;
    }
    digits_from_words(str, c);
    bool ok = reserve(est_mpn_set_str(rn_max));
    size_t n = 0;
    if (ok) {
        mp_size_t rn = mpn_set_str(limbs, str, (size_t)ndig, 10);
        // The top limb must be nonzero for the bit count below, as __builtin_clzll is undefined
        // for 0.
        while (rn > 0 && limbs[rn - 1] == 0)
            rn--;
        uint64_t bits =
            rn == 0 ? 1 : (uint64_t)(rn - 1) * 64 + (uint64_t)(64 - __builtin_clzll(limbs[rn - 1]));
        // Rounds up to whole digits: 3 limbs with top limb 5 have 128 + 3 = 131 bits, which takes
        // 5 digits at k = 30.
        n = (size_t)((bits + (uint64_t)k - 1) / (uint64_t)k);
        // A null *rdata gets a new block that the caller then owns. Otherwise it holds rlen digits
        // and must come from the mpd allocator, since it may be reallocated; if that fails, *rdata
        // keeps the old block.
        if (*rdata == nullptr) {
            size_t sz = n > need ? n : need;
            *rdata = (uint32_t *)mpd_alloc(sz, sizeof **rdata);
            ok = *rdata != nullptr;
        } else if (rlen < n) {
            uint8_t err = 0;
            uint32_t *p = (uint32_t *)mpd_realloc(*rdata, n, sizeof **rdata, &err);
            if (err)
                ok = false;
            else
                *rdata = p;
        }
        if (ok) {
            const uint64_t mask = ((uint64_t)1 << k) - 1;
            uint64_t off = 0;
            // Reverses the packing done on import, least significant digit first. The mask cuts
            // off bits of the following digits, and the comparisons with rn stop reads past the
            // top limb.
            for (size_t i = 0; i < n; i++, off += (uint64_t)k) {
                uint64_t li = off / 64;
                int sh = (int)(off % 64);
                uint64_t d = (mp_size_t)li < rn ? limbs[li] >> sh : 0;
                if (sh + k > 64 && (mp_size_t)(li + 1) < rn)
                    d |= limbs[li + 1] << (64 - sh);
                (*rdata)[i] = (uint32_t)(d & mask);
            }
        }
    }
    mpd_free(limbs);
    mpd_free(str);
    if (!ok) {
        *status |= MPD_Malloc_error;
        return true;
    }
    *ret = n;
    return true;
}

} // namespace mpdi
