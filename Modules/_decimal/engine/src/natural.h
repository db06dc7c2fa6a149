// Helpers shared by the division, square root, power and logarithm files: natural-number
// arithmetic on coefficients (exponent and sign ignored) and small utilities.
#pragma once

#include "internal.h"

#include <gmp.h>

namespace mpdi {

// q = a div b, r = a mod b on the coefficients (b nonzero); q or r may be null.  q and r must
// not alias a, b or each other.  Both are set with exponent 0 and positive sign.  Returns
// false (NaN with MPD_Malloc_error in q or r, status set) when memory fails.
// With r null and rem_zero given, *rem_zero tells whether the remainder is zero.
bool nat_divmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status,
                bool *rem_zero = nullptr);
// r = a * 10^n on the coefficient (exponent kept); r may equal a
bool nat_shiftl(mpd_t *r, const mpd_t *a, mpd_ssize_t n, uint32_t *status);
// r = a * b on the coefficients, exponent 0, positive
bool nat_mul(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status);
// r = a + b, r = a - b (a >= b) on the coefficients, exponent 0, positive
bool nat_add(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status);
bool nat_sub(mpd_t *r, const mpd_t *a, const mpd_t *b, uint32_t *status);
// divide the coefficient by a word in place, returns the remainder
mpd_uint_t nat_divword_inplace(mpd_t *a, mpd_uint_t d);
// add a word in place
bool nat_addword_inplace(mpd_t *a, mpd_uint_t w, uint32_t *status);
// compare coefficients
inline int nat_cmp(const mpd_t *a, const mpd_t *b) {
    return cmp_words(a->data, a->len, b->data, b->len);
}
// set a natural number from a word
bool nat_set_word(mpd_t *r, mpd_uint_t w, uint32_t *status);
// integer square root of the coefficient: r = floor(sqrt(a)); exact tells whether r*r == a
bool nat_isqrt(mpd_t *r, const mpd_t *a, bool *exact, uint32_t *status);

// After a division or root: a nonzero remainder is folded into the lowest digit (which lies
// below the rounding position) as a sticky digit, so rounding sees it.
inline void set_sticky(mpd_t *q) {
    mpd_uint_t d = q->data[0] % 10;
    if (d == 0 || d == 5)
        q->data[0] += 1;
}

// Strip trailing zeros of an exact finite result while its exponent is below ideal.
void reduce_to_ideal(mpd_t *r, mpd_ssize_t ideal);

// the value 1 with n trailing zeros removed or the like: a finite number from one word
inline void set_word(mpd_t *r, uint8_t sign, mpd_uint_t w, mpd_ssize_t exp, uint32_t *status) {
    set_small(r, sign, w, 0, exp, status);
}

// coefficient <-> GMP integer (sign and exponent ignored; mpz_to_coeff sets exponent 0, +),
// subquadratic (bigconv.cpp); false when memory or a reservation fails (r NaN, status set)
bool coeff_to_mpz(mpz_t z, const mpd_t *a);
bool mpz_to_coeff(mpd_t *r, const mpz_t z, uint32_t *status);

// sign * x^y for positive finite x != 1 and finite nonzero y through MPFR, rounded under ctx
// in its own mode; the caller has excluded exact results
void pow_mpfr(mpd_t *result, const mpd_t *x, const mpd_t *y, uint8_t sign, const mpd_context_t *ctx,
              uint32_t *status);

} // namespace mpdi
