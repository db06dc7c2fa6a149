/*
 * mpdec_engine.h -- the project's decimal engine.
 *
 * A C++20 implementation of the libmpdec 2.5.1 C interface (the `mpd_` and
 * `MPD_` names) that the `_decimal` module calls.  Everything here has C
 * linkage.  Only the quiet (`mpd_q...`) forms of the operations exist: the
 * engine never raises a signal, and `mpd_traphandler` is stored, never called.
 *
 * Word type: by default `mpd_uint_t` is a 64-bit word holding 19 decimal digits
 * (MPD_RADIX 10^19).  Defining MPD_CONFIG_32 (CMake option DECIMAL_ENGINE_WORD32)
 * selects 32-bit words holding 9 digits (MPD_RADIX 10^9).  `mpd_ssize_t` is a
 * 64-bit signed integer in both configurations; the published limits follow
 * the word size.
 *
 * Layout of this header: configuration, types and constants, then the
 * the arithmetic, comparison and conversion functions, then division, square
 * root, powers, logarithms and formatting.
 */
#ifndef MPDEC_ENGINE_H
#define MPDEC_ENGINE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPDEC_ENGINE 1

/* ------------------------------------------------------------------------- */
/*                               Version                                     */
/* ------------------------------------------------------------------------- */

#define MPD_MAJOR_VERSION 2
#define MPD_MINOR_VERSION 5
#define MPD_MICRO_VERSION 1
#define MPD_VERSION "2.5.1"
/* Packs one component per byte with the low byte left zero, so versions compare as plain integers:
   2.5.1 gives 0x02050100. */
#define MPD_VERSION_HEX                                                                            \
    ((MPD_MAJOR_VERSION << 24) | (MPD_MINOR_VERSION << 16) | (MPD_MICRO_VERSION << 8))

const char *mpd_version(void);

/* ------------------------------------------------------------------------- */
/*                        Configuration and limits                           */
/* ------------------------------------------------------------------------- */

typedef size_t mpd_size_t;
/* Signed, because exponents and intermediate differences go below zero. On a 32-bit platform it is
   wider than size_t, so a word count needs a range check before it is cast to a size for memcpy or
   an allocation. */
typedef int64_t mpd_ssize_t;
#define MPD_SIZE_MAX SIZE_MAX
#define MPD_SSIZE_MAX INT64_MAX
#define MPD_SSIZE_MIN INT64_MIN

#if defined(MPD_CONFIG_32)
#define MPD_CONFIG_NAME "32"
/* Two words plus a carry reach at most 1999999999 here, which fits in 32 bits. The 64-bit word has
   no such headroom, so shared code must detect wrap-around as well as a sum at or above MPD_RADIX. */
typedef uint32_t mpd_uint_t; /* one coefficient word: 9 decimal digits */
typedef int32_t mpd_sint_t;
typedef uint64_t mpd_uuint_t; /* double word */
#define MPD_UINT_MAX UINT32_MAX
#define MPD_BITS_PER_UINT 32
#define MPD_RADIX 1000000000UL
#define MPD_RDIGITS 9
#define MPD_MAX_POW10 9
#define MPD_EXPDIGITS 19 /* exponents are 64-bit in both configurations */
#define MPD_MAX_PREC 425000000LL
#define MPD_MAX_PREC_LOG2 32
/* One above MPD_MAX_EMAX, so it serves as an exclusive bound. */
#define MPD_ELIMIT 425000001LL
#define MPD_MAX_EMAX 425000000LL
#define MPD_MIN_EMIN (-425000000LL)
#else
#define MPD_CONFIG_64 1
#define MPD_CONFIG_NAME "64"
/* Two full words can add up to 19999999999999999998, which is more than 2^64 - 1. Additions
   therefore have to test for a wrapped sum as well as for one that reached MPD_RADIX. */
typedef uint64_t mpd_uint_t; /* one coefficient word: 19 decimal digits */
typedef int64_t mpd_sint_t;
#define MPD_UINT_MAX UINT64_MAX
#define MPD_BITS_PER_UINT 64
/* The largest power of ten that fits in 64 bits. It exceeds INT64_MAX, so a coefficient word must
   not be passed through mpd_sint_t, and the constant needs its unsigned suffix. */
#define MPD_RADIX 10000000000000000000ULL
#define MPD_RDIGITS 19
#define MPD_MAX_POW10 19
#define MPD_EXPDIGITS 19
#define MPD_MAX_PREC 999999999999999999LL
#define MPD_MAX_PREC_LOG2 64
#define MPD_ELIMIT 1000000000000000000LL
#define MPD_MAX_EMAX 999999999999999999LL
#define MPD_MIN_EMIN (-999999999999999999LL)
#endif

/* The lowest exponent a subnormal result can have, reached with the smallest emin and the largest
   precision. With 64-bit words this is -999999999999999999 - 999999999999999998 =
   -1999999999999999997, well inside mpd_ssize_t. */
#define MPD_MIN_ETINY (MPD_MIN_EMIN - (MPD_MAX_PREC - 1))
/* Exponent saturation bounds used by the engine for values that are certain to
 * overflow or underflow in every context. */
#define MPD_EXP_INF 4000000000000000000LL
/* The magnitude is chosen so that two clamped exponents can be subtracted without overflow: the
   largest difference is 8 * 10^18, below INT64_MAX at about 9.22 * 10^18. add_exact depends on
   this when it computes its alignment shift. */
#define MPD_EXP_CLAMP (-4000000000000000000LL)

/* Minimum coefficient allocation (words): set once per process. */
#define MPD_MINALLOC_MIN 2
/* Also the fixed buffer size of MPD_NEW_STATIC, so raising it enlarges each such number on the
   stack. With 64-bit words 64 words are 512 bytes and hold 1216 digits. */
#define MPD_MINALLOC_MAX 64
extern mpd_ssize_t mpd_minalloc_value_; /* read through MPD_MINALLOC */
/* A relaxed atomic load prevents a data race with a concurrent atomic store of the setting. It
   orders no other memory accesses, so nothing else may be inferred from having seen a new value. */
static inline mpd_ssize_t mpd_get_minalloc_(void) {
    return __atomic_load_n(&mpd_minalloc_value_, __ATOMIC_RELAXED);
}
#define MPD_MINALLOC (mpd_get_minalloc_())

/* ------------------------------------------------------------------------- */
/*                                Context                                    */
/* ------------------------------------------------------------------------- */

enum {
    /* The enumerators count up from 0 and MPD_ROUND_GUARD gives the size of mpd_round_string. A
       new mode goes before the guard and needs a matching string, or the table and the values
       drift apart. */
    MPD_ROUND_UP,        /* round away from 0               */
    MPD_ROUND_DOWN,      /* round toward 0 (truncate)       */
    MPD_ROUND_CEILING,   /* round toward +infinity          */
    MPD_ROUND_FLOOR,     /* round toward -infinity          */
    MPD_ROUND_HALF_UP,   /* 0.5 is rounded up               */
    MPD_ROUND_HALF_DOWN, /* 0.5 is rounded down             */
    MPD_ROUND_HALF_EVEN, /* 0.5 is rounded to even          */
    /* Truncates first, then steps away from zero if the last kept digit is 0 or 5. To two digits,
       1.01 becomes 1.1 while 1.21 stays 1.2. */
    MPD_ROUND_05UP,      /* round zero or five away from 0  */
    MPD_ROUND_TRUNC,     /* truncate, but set infinity      */
    MPD_ROUND_GUARD
};

/* MPD_CLAMP_DEFAULT is 0, so code can test ctx->clamp as a truth value. When it is nonzero, the
   exponent itself is also held to mpd_etop, besides the limit on the adjusted exponent. */
enum { MPD_CLAMP_DEFAULT, MPD_CLAMP_IEEE_754, MPD_CLAMP_GUARD };

extern const char *mpd_round_string[MPD_ROUND_GUARD];
extern const char *mpd_clamp_string[MPD_CLAMP_GUARD];

/* The operations take the context as const and report conditions through their separate status
   argument. A caller that wants the flags to accumulate in the context has to merge them itself,
   for example with mpd_addstatus_raise. */
typedef struct mpd_context_t {
    mpd_ssize_t prec; /* precision */
    /* Limits the adjusted exponent (see mpd_adjexp), not the exp field of a number. */
    mpd_ssize_t emax; /* max positive exp */
    /* A nonzero result whose adjusted exponent is below this is subnormal; its exponent can still
       go down to mpd_etiny. */
    mpd_ssize_t emin; /* min negative exp */
    uint32_t traps;   /* status events that should be trapped */
    uint32_t status;  /* status flags */
    uint32_t newtrap; /* set by mpd_addstatus_raise() */
    int round;        /* rounding mode */
    int clamp;        /* clamp mode */
    int allcr;        /* all functions correctly rounded */
} mpd_context_t;

/* Status flags */
#define MPD_Clamped 0x00000001U
#define MPD_Conversion_syntax 0x00000002U
#define MPD_Division_by_zero 0x00000004U
#define MPD_Division_impossible 0x00000008U
#define MPD_Division_undefined 0x00000010U
#define MPD_Fpu_error 0x00000020U
/* Digits other than zero were discarded. This comes together with MPD_Rounded, but not the other
   way round: cutting 1230 to three digits loses a zero and sets MPD_Rounded alone. */
#define MPD_Inexact 0x00000040U
#define MPD_Invalid_context 0x00000080U
#define MPD_Invalid_operation 0x00000100U
#define MPD_Malloc_error 0x00000200U
#define MPD_Not_implemented 0x00000400U
#define MPD_Overflow 0x00000800U
#define MPD_Rounded 0x00001000U
#define MPD_Subnormal 0x00002000U
#define MPD_Underflow 0x00004000U
/* 0x7FFF, the union of the fifteen status bits. A new flag would need this mask and MPD_NUM_FLAGS
   to change together with the string tables. */
#define MPD_Max_status (0x00008000U - 1U)

/* Conditions that result in an IEEE 754 exception */
#define MPD_IEEE_Invalid_operation                                                                 \
    (MPD_Conversion_syntax | MPD_Division_impossible | MPD_Division_undefined | MPD_Fpu_error |    \
     MPD_Invalid_context | MPD_Invalid_operation | MPD_Malloc_error)

/* Errors that require the result of an operation to be set to NaN */
#define MPD_Errors (MPD_IEEE_Invalid_operation | MPD_Division_by_zero)

/* Default traps */
#define MPD_Traps (MPD_IEEE_Invalid_operation | MPD_Division_by_zero | MPD_Overflow | MPD_Underflow)

/* Official name */
#define MPD_Insufficient_storage MPD_Malloc_error

/* IEEE 754 interchange format contexts */
#define MPD_IEEE_CONTEXT_MAX_BITS 512 /* 16*(log2(MPD_MAX_EMAX / 3)-3) */
#define MPD_DECIMAL32 32
#define MPD_DECIMAL64 64
#define MPD_DECIMAL128 128

/* Two words, enough for 38 digits with 64-bit words and 18 digits with 32-bit words. */
#define MPD_MINALLOC_DEFAULT MPD_MINALLOC_MIN

extern void (*mpd_traphandler)(mpd_context_t *); /* stored, never called */
void mpd_dflt_traphandler(mpd_context_t *);

void mpd_setminalloc(mpd_ssize_t n);
void mpd_init(mpd_context_t *ctx, mpd_ssize_t prec);

/* Used where a value must be taken over without rounding to the caller's precision, as in the
   integer-operand forms of add, subtract and multiply. */
void mpd_maxcontext(mpd_context_t *ctx);
void mpd_defaultcontext(mpd_context_t *ctx);
void mpd_basiccontext(mpd_context_t *ctx);
int mpd_ieee_context(mpd_context_t *ctx, int bits);

mpd_ssize_t mpd_getprec(const mpd_context_t *ctx);
mpd_ssize_t mpd_getemax(const mpd_context_t *ctx);
mpd_ssize_t mpd_getemin(const mpd_context_t *ctx);
int mpd_getround(const mpd_context_t *ctx);
uint32_t mpd_gettraps(const mpd_context_t *ctx);
uint32_t mpd_getstatus(const mpd_context_t *ctx);
int mpd_getclamp(const mpd_context_t *ctx);
int mpd_getcr(const mpd_context_t *ctx);

int mpd_qsetprec(mpd_context_t *ctx, mpd_ssize_t prec);
int mpd_qsetemax(mpd_context_t *ctx, mpd_ssize_t emax);
int mpd_qsetemin(mpd_context_t *ctx, mpd_ssize_t emin);
int mpd_qsetround(mpd_context_t *ctx, int newround);
int mpd_qsettraps(mpd_context_t *ctx, uint32_t flags);
int mpd_qsetstatus(mpd_context_t *ctx, uint32_t flags);
int mpd_qsetclamp(mpd_context_t *ctx, int c);
int mpd_qsetcr(mpd_context_t *ctx, int c);
/* ORs flags into ctx->status; never calls the trap handler. */
void mpd_addstatus_raise(mpd_context_t *ctx, uint32_t flags);

/* ------------------------------------------------------------------------- */
/*                           Decimal arithmetic                              */
/* ------------------------------------------------------------------------- */

/* mpd_t flags */
#define MPD_POS ((uint8_t)0)
/* The value 1 matters: signs are combined with XOR for products and mpd_arith_sign computes with
   the bit directly. Moving it to another position would break both. */
#define MPD_NEG ((uint8_t)1)
#define MPD_INF ((uint8_t)2)
#define MPD_NAN ((uint8_t)4)
#define MPD_SNAN ((uint8_t)8)
/* At most one of these three bits should be set. The mpd_set_infinity, mpd_set_qnan and
   mpd_set_snan helpers clear the other two for that reason. */
#define MPD_SPECIAL (MPD_INF | MPD_NAN | MPD_SNAN)
/* Describes where the mpd_t struct itself lives. Ownership of the coefficient words is a separate
   matter, recorded by the three data flags below, so a static struct may still own heap data. */
#define MPD_STATIC ((uint8_t)16)
#define MPD_STATIC_DATA ((uint8_t)32)
#define MPD_SHARED_DATA ((uint8_t)64)
#define MPD_CONST_DATA ((uint8_t)128)
/* If none of these bits is set, the coefficient is dynamic data. Together with MPD_STATIC they
   fill the upper half of the flags byte (0xF0), while sign and specials fill the lower half. */
#define MPD_DATAFLAGS (MPD_STATIC_DATA | MPD_SHARED_DATA | MPD_CONST_DATA)

/* mpd_t */
typedef struct mpd_t {
    /* Holds the number flags in the low four bits and the storage flags in the high four. An
       assignment to the whole byte can lose track of who owns the memory, so use the helpers
       below. The MPD_NEW_ macros initialize this struct by position, so the order of the fields
       must not change without them. */
    uint8_t flags;
    /* The value is coefficient * 10^exp: 123.45 is stored as coefficient 12345 with exp -2. */
    mpd_ssize_t exp;    /* exponent of the least significant digit */
    /* Must agree with data and len whenever a number is handed on, since precision checks and
       mpd_adjexp use it without looking at the words. A zero coefficient counts as one digit. */
    mpd_ssize_t digits; /* number of decimal digits of the coefficient */
    /* At least 1 for a finite number, and the top word is nonzero unless the whole coefficient is
       zero. The zero tests read just that top word, so leading zero words must be trimmed after a
       subtraction or multiplication. */
    mpd_ssize_t len;    /* words in use */
    mpd_ssize_t alloc;  /* words allocated */
    /* Each word is below MPD_RADIX. With 32-bit words 12345678901 is stored as {345678901, 12};
       with 64-bit words 10^19 is {0, 1}, which shows that a zero low word does not mean a zero
       value. */
    mpd_uint_t *data;   /* coefficient words, least significant first */
} mpd_t;

typedef unsigned char uchar;

/* Format specification (used by the formatter) */
typedef struct mpd_spec_t {
    mpd_ssize_t min_width; /* minimum field width */
    mpd_ssize_t prec;      /* fraction digits or significant digits */
    char type;             /* conversion specifier */
    char align;            /* alignment */
    char sign;             /* sign printing/alignment */
    /* A string rather than a single char, so that a multi-byte UTF-8 character of up to four bytes
       fits with its terminator. */
    char fill[5];          /* fill character */
    /* This and the next two members are bare pointers, so the strings must outlive the spec. */
    const char *dot;       /* decimal point */
    const char *sep;       /* thousands separator */
    const char *grouping;  /* grouping of digits */
} mpd_spec_t;

/* Output flags of the string conversions */
#define MPD_FMT_LOWER 0x00000000
/* The lower-case choice is the value 0 and cannot be tested with a mask; lower case is the absence
   of this bit. */
#define MPD_FMT_UPPER 0x00000001
#define MPD_FMT_TOSCI 0x00000002
#define MPD_FMT_TOENG 0x00000004
#define MPD_FMT_EXP 0x00000008
#define MPD_FMT_FIXED 0x00000010
#define MPD_FMT_PERCENT 0x00000020
#define MPD_FMT_SIGN_SPACE 0x00000040
#define MPD_FMT_SIGN_PLUS 0x00000080

/* Signal lists */
#define MPD_NUM_FLAGS 15
#define MPD_MAX_FLAG_STRING 208
#define MPD_MAX_FLAG_LIST (MPD_MAX_FLAG_STRING + 18)
#define MPD_MAX_SIGNAL_LIST 121
extern const char *mpd_flag_string[MPD_NUM_FLAGS];
extern const char *mpd_signal_string[MPD_NUM_FLAGS];
int mpd_snprint_flags(char *dest, int nmemb, uint32_t flags);
int mpd_lsnprint_flags(char *dest, int nmemb, uint32_t flags, const char *flag_string[]);
int mpd_lsnprint_signals(char *dest, int nmemb, uint32_t flags, const char *signal_string[]);

/* Memory hooks: every allocation of the engine goes through these. */
extern void *(*mpd_mallocfunc)(size_t size);
/* These are variables holding function pointers. Replace them as a matching set and before numbers
   exist, because a block must be released by the counterpart of the function that allocated it. */
extern void *(*mpd_callocfunc)(size_t nmemb, size_t size);
extern void *(*mpd_reallocfunc)(void *ptr, size_t size);
extern void (*mpd_free)(void *ptr);
/* calloc emulated over mpd_mallocfunc; checks nmemb*size for overflow */
void *mpd_callocfunc_em(size_t nmemb, size_t size);

void *mpd_alloc(mpd_size_t nmemb, mpd_size_t size);
void *mpd_calloc(mpd_size_t nmemb, mpd_size_t size);
void *mpd_realloc(void *ptr, mpd_size_t nmemb, mpd_size_t size, uint8_t *err);
void *mpd_sh_alloc(mpd_size_t struct_size, mpd_size_t nmemb, mpd_size_t size);

mpd_t *mpd_qnew(void);
mpd_t *mpd_qnew_size(mpd_ssize_t nwords);
void mpd_del(mpd_t *dec);
void mpd_uint_zero(mpd_uint_t *dest, mpd_size_t len);
int mpd_qresize(mpd_t *result, mpd_ssize_t nwords, uint32_t *status);
int mpd_qresize_zero(mpd_t *result, mpd_ssize_t nwords, uint32_t *status);
void mpd_minalloc(mpd_t *result);

/* --- flag and field helpers --- */
static inline int mpd_isnan(const mpd_t *dec) { return (dec->flags & (MPD_NAN | MPD_SNAN)) != 0; }
static inline int mpd_isinfinite(const mpd_t *dec) { return (dec->flags & MPD_INF) != 0; }
/* True when infinity, quiet NaN and signaling NaN are all absent, so zeros and subnormals count as
   finite. */
static inline int mpd_isfinite(const mpd_t *dec) { return !(dec->flags & MPD_SPECIAL); }
static inline int mpd_isqnan(const mpd_t *dec) { return (dec->flags & MPD_NAN) != 0; }
static inline int mpd_issnan(const mpd_t *dec) { return (dec->flags & MPD_SNAN) != 0; }
static inline int mpd_isspecial(const mpd_t *dec) { return (dec->flags & MPD_SPECIAL) != 0; }
static inline int mpd_isnegative(const mpd_t *dec) { return dec->flags & MPD_NEG; }
static inline int mpd_ispositive(const mpd_t *dec) { return !(dec->flags & MPD_NEG); }
static inline int mpd_issigned(const mpd_t *dec) { return dec->flags & MPD_NEG; }
static inline int mpd_iscanonical(const mpd_t *dec) {
    (void)dec;
    return 1;
}
static inline uint8_t mpd_sign(const mpd_t *dec) { return dec->flags & MPD_NEG; }
/* Gives 1 for a clear sign bit and 1 - 2 = -1 for a set one. It looks at the sign alone, so a
   positive zero also yields 1. */
static inline int mpd_arith_sign(const mpd_t *dec) { return 1 - 2 * (dec->flags & MPD_NEG); }
static inline long mpd_radix(void) { return 10; }
static inline int mpd_isdynamic(const mpd_t *dec) { return !(dec->flags & MPD_STATIC); }
static inline int mpd_isstatic(const mpd_t *dec) { return dec->flags & MPD_STATIC; }
static inline int mpd_isdynamic_data(const mpd_t *dec) { return !(dec->flags & MPD_DATAFLAGS); }
/* Returns the raw flag bit (32 here, 64 and 128 in the next two) and not 1. Use the result as a
   truth value and do not compare it with 1. */
static inline int mpd_isstatic_data(const mpd_t *dec) { return dec->flags & MPD_STATIC_DATA; }
static inline int mpd_isshared_data(const mpd_t *dec) { return dec->flags & MPD_SHARED_DATA; }
static inline int mpd_isconst_data(const mpd_t *dec) { return dec->flags & MPD_CONST_DATA; }
/* Needs len >= 1, since len 0 would read data[-1]. Callers rule out infinities and NaNs first, as
   mpd_iszero does. */
static inline mpd_uint_t mpd_msword(const mpd_t *dec) { return dec->data[dec->len - 1]; }
/* The exponent of the leading digit, as in scientific notation: 12345 with exp -2 gives -2 + 5 - 1
   = 2, for 1.2345E+2. Range checks against emax and emin use this number. */
static inline mpd_ssize_t mpd_adjexp(const mpd_t *dec) { return (dec->exp + dec->digits) - 1; }
/* The exponent of the last digit that a subnormal can keep. With emin -383 and prec 16 it is -383
   - 15 = -398. */
static inline mpd_ssize_t mpd_etiny(const mpd_context_t *ctx) {
    return ctx->emin - (ctx->prec - 1);
}
/* The highest exponent that still leaves room for a full coefficient under emax; with emax 384 and
   prec 16 it is 369. Clamping compares a number's exp with it. */
static inline mpd_ssize_t mpd_etop(const mpd_context_t *ctx) { return ctx->emax - (ctx->prec - 1); }
/* Looking at one word is enough because the top word is nonzero for a nonzero coefficient.
   Specials are not excluded here, so use mpd_iszero when the operand may be one. */
static inline int mpd_iszerocoeff(const mpd_t *dec) { return dec->data[dec->len - 1] == 0; }
static inline int mpd_iszero(const mpd_t *dec) {
    /* The order matters: the coefficient is read after specials have been ruled out. */
    return !mpd_isspecial(dec) && mpd_msword(dec) == 0;
}

/* The sign argument must be 0 or MPD_NEG. It is ORed in unmasked, so another bit would turn the
   number into a special or alter its storage flags. */
static inline void mpd_set_sign(mpd_t *result, uint8_t sign) {
    result->flags &= ~MPD_NEG;
    result->flags |= sign;
}
static inline void mpd_signcpy(mpd_t *result, const mpd_t *a) { mpd_set_sign(result, mpd_sign(a)); }
static inline void mpd_set_negative(mpd_t *result) { result->flags |= MPD_NEG; }
static inline void mpd_set_positive(mpd_t *result) { result->flags &= ~MPD_NEG; }
static inline void mpd_set_infinity(mpd_t *result) {
    /* Clears the NaN bits so that one special bit remains. The sign stays, and so do the
       coefficient fields, which carry no meaning for an infinity. */
    result->flags &= ~(MPD_NAN | MPD_SNAN);
    result->flags |= MPD_INF;
}
static inline void mpd_set_qnan(mpd_t *result) {
    result->flags &= ~(MPD_INF | MPD_SNAN);
    result->flags |= MPD_NAN;
}
static inline void mpd_set_snan(mpd_t *result) {
    result->flags &= ~(MPD_INF | MPD_NAN);
    result->flags |= MPD_SNAN;
}
static inline void mpd_set_dynamic(mpd_t *result) { result->flags &= ~MPD_STATIC; }
static inline void mpd_set_static(mpd_t *result) { result->flags |= MPD_STATIC; }
/* Changes the flag and nothing else: no memory is allocated or moved. The caller must make sure
   that data really is a heap block owned by this number. */
static inline void mpd_set_dynamic_data(mpd_t *result) { result->flags &= ~MPD_DATAFLAGS; }
static inline void mpd_set_static_data(mpd_t *result) {
    /* The old storage bit is removed first, so the number ends up with one kind of data ownership. */
    result->flags &= ~MPD_DATAFLAGS;
    result->flags |= MPD_STATIC_DATA;
}
static inline void mpd_set_shared_data(mpd_t *result) {
    result->flags &= ~MPD_DATAFLAGS;
    result->flags |= MPD_SHARED_DATA;
}
static inline void mpd_set_const_data(mpd_t *result) {
    result->flags &= ~MPD_DATAFLAGS;
    result->flags |= MPD_CONST_DATA;
}
/* clear the number flags (sign, specials), keep the storage flags */
static inline void mpd_clear_flags(mpd_t *result) { result->flags &= (MPD_STATIC | MPD_DATAFLAGS); }
/* set the number flags (sign, specials), keep the storage flags */
static inline void mpd_set_flags(mpd_t *result, uint8_t flags) {
    result->flags &= (MPD_STATIC | MPD_DATAFLAGS);
    result->flags |= flags;
}
static inline void mpd_copy_flags(mpd_t *result, const mpd_t *a) {
    /* Read before result is modified. With result == a, the next statement would otherwise erase
       the sign and special bits that are about to be copied. */
    uint8_t aflags = a->flags;
    result->flags &= (MPD_STATIC | MPD_DATAFLAGS);
    /* The storage bits of a are masked out, because they describe a's memory and not that of
       result. */
    result->flags |= (aflags & ~(MPD_STATIC | MPD_DATAFLAGS));
}

int mpd_word_digits(mpd_uint_t word);
int mpd_exp_digits(mpd_ssize_t exp);
mpd_uint_t mpd_msd(mpd_uint_t word);
mpd_uint_t mpd_lsd(mpd_uint_t word);
mpd_ssize_t mpd_digits_to_size(mpd_ssize_t digits);
int mpd_isinteger(const mpd_t *dec);
int mpd_isodd(const mpd_t *dec);
int mpd_iseven(const mpd_t *dec);
int mpd_isoddcoeff(const mpd_t *dec);
int mpd_isoddword(mpd_uint_t word);
int mpd_isnormal(const mpd_t *dec, const mpd_context_t *ctx);
int mpd_issubnormal(const mpd_t *dec, const mpd_context_t *ctx);
mpd_ssize_t mpd_trail_zeros(const mpd_t *dec);
/* To be called after data and len have changed, since digits is a cached count. */
void mpd_setdigits(mpd_t *result);
/* Sets sign and kind of special in one call; type is one of MPD_INF, MPD_NAN or MPD_SNAN. */
void mpd_setspecial(mpd_t *result, uint8_t sign, uint8_t type);
void mpd_zerocoeff(mpd_t *result);
void mpd_qmaxcoeff(mpd_t *result, const mpd_context_t *ctx, uint32_t *status);
/* result = NaN, status |= flags */
void mpd_seterror(mpd_t *result, uint32_t flags, uint32_t *status);
const char *mpd_class(const mpd_t *a, const mpd_context_t *ctx);

/* --- copies --- */
int mpd_qcopy(mpd_t *result, const mpd_t *a, uint32_t *status);
mpd_t *mpd_qncopy(const mpd_t *a);
/* Returns 0 when the copy could not be made, with the reason in status. The callers in mpd_qminus
   and mpd_qplus stop there instead of finalizing. */
int mpd_qcopy_abs(mpd_t *result, const mpd_t *a, uint32_t *status);
int mpd_qcopy_negate(mpd_t *result, const mpd_t *a, uint32_t *status);
int mpd_qcopy_sign(mpd_t *result, const mpd_t *a, const mpd_t *b, uint32_t *status);

/* --- text --- */
void mpd_qset_string(mpd_t *dec, const char *s, const mpd_context_t *ctx, uint32_t *status);
/* Takes no context: the text is to be represented exactly instead of being rounded to a precision. */
void mpd_qset_string_exact(mpd_t *dec, const char *s, uint32_t *status);
/* The returned string comes from the memory hooks, so the caller releases it with mpd_free. */
char *mpd_to_sci(const mpd_t *dec, int fmt);
char *mpd_to_eng(const mpd_t *dec, int fmt);
mpd_ssize_t mpd_to_sci_size(char **res, const mpd_t *dec, int fmt);
mpd_ssize_t mpd_to_eng_size(char **res, const mpd_t *dec, int fmt);

/* --- integers --- */
void mpd_qset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_i64(mpd_t *result, int64_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_u32(mpd_t *result, uint32_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qset_u64(mpd_t *result, uint64_t a, const mpd_context_t *ctx, uint32_t *status);
/* set a static decimal (no finalize; result must be large enough: MPD_MINALLOC words) */
void mpd_qsset_ssize(mpd_t *result, mpd_ssize_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsset_i32(mpd_t *result, int32_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsset_uint(mpd_t *result, mpd_uint_t a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qsset_u32(mpd_t *result, uint32_t a, const mpd_context_t *ctx, uint32_t *status);
/* The return value alone cannot tell a failed conversion from a real result, so the caller has to
   look at status after this and the related getters. */
mpd_ssize_t mpd_qget_ssize(const mpd_t *dec, uint32_t *status);
mpd_uint_t mpd_qget_uint(const mpd_t *dec, uint32_t *status);
mpd_uint_t mpd_qabs_uint(const mpd_t *dec, uint32_t *status);
int32_t mpd_qget_i32(const mpd_t *dec, uint32_t *status);
uint32_t mpd_qget_u32(const mpd_t *dec, uint32_t *status);
int64_t mpd_qget_i64(const mpd_t *dec, uint32_t *status);
uint64_t mpd_qget_u64(const mpd_t *dec, uint32_t *status);

size_t mpd_sizeinbase(const mpd_t *a, uint32_t base);
void mpd_qimport_u16(mpd_t *result, const uint16_t *srcdata, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status);
void mpd_qimport_u32(mpd_t *result, const uint32_t *srcdata, size_t srclen, uint8_t srcsign,
                     uint32_t srcbase, const mpd_context_t *ctx, uint32_t *status);
size_t mpd_qexport_u16(uint16_t **rdata, size_t rlen, uint32_t base, const mpd_t *src,
                       uint32_t *status);
size_t mpd_qexport_u32(uint32_t **rdata, size_t rlen, uint32_t base, const mpd_t *src,
                       uint32_t *status);

/* --- finishing routine: every operation ends here --- */
void mpd_qfinalize(mpd_t *result, const mpd_context_t *ctx, uint32_t *status);

/* --- coefficient shifts (exponent unchanged) --- */
int mpd_qshiftl(mpd_t *result, const mpd_t *a, mpd_ssize_t n, uint32_t *status);
mpd_uint_t mpd_qshiftr(mpd_t *result, const mpd_t *a, mpd_ssize_t n, uint32_t *status);
mpd_uint_t mpd_qshiftr_inplace(mpd_t *result, mpd_ssize_t n);

/* --- arithmetic --- */
void mpd_qadd(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
/* Runs the addition code with the sign of b flipped, so both share their rounding and zero-sign
   rules. */
void mpd_qsub(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qmul(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
/* Rounds once, after the addition. At two digits, 1.1 * 1.1 - 1.2 gives 0.01, whereas a
   multiplication rounded first to 1.2 would leave zero. */
void mpd_qfma(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_t *c,
              const mpd_context_t *ctx, uint32_t *status);
/* In these integer forms b is converted under the maximum context and the operation then rounds to
   ctx, so b takes part with its full value. */
void mpd_qadd_ssize(mpd_t *result, const mpd_t *a, mpd_ssize_t b, const mpd_context_t *ctx,
                    uint32_t *status);
void mpd_qadd_uint(mpd_t *result, const mpd_t *a, mpd_uint_t b, const mpd_context_t *ctx,
                   uint32_t *status);
void mpd_qsub_ssize(mpd_t *result, const mpd_t *a, mpd_ssize_t b, const mpd_context_t *ctx,
                    uint32_t *status);
void mpd_qsub_uint(mpd_t *result, const mpd_t *a, mpd_uint_t b, const mpd_context_t *ctx,
                   uint32_t *status);
void mpd_qmul_ssize(mpd_t *result, const mpd_t *a, mpd_ssize_t b, const mpd_context_t *ctx,
                    uint32_t *status);
void mpd_qmul_uint(mpd_t *result, const mpd_t *a, mpd_uint_t b, const mpd_context_t *ctx,
                   uint32_t *status);
/* Not a plain copy: the result is rounded to ctx, and a negative zero becomes positive unless
   rounding is toward -infinity. */
void mpd_qplus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qminus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qabs(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);

/* --- comparison --- */
int mpd_qcmp(const mpd_t *a, const mpd_t *b, uint32_t *status); /* INT_MAX on NaN */
int mpd_qcompare(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);
int mpd_qcompare_signal(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                        uint32_t *status);
int mpd_cmp_total(const mpd_t *a, const mpd_t *b);
int mpd_cmp_total_mag(const mpd_t *a, const mpd_t *b);
int mpd_compare_total(mpd_t *result, const mpd_t *a, const mpd_t *b);
int mpd_compare_total_mag(mpd_t *result, const mpd_t *a, const mpd_t *b);
int mpd_same_quantum(const mpd_t *a, const mpd_t *b);
void mpd_qmax(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qmax_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                  uint32_t *status);
void mpd_qmin(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qmin_mag(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                  uint32_t *status);

/* --- exponent and coefficient operations --- */
void mpd_qquantize(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                   uint32_t *status);
void mpd_qround_to_int(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
/* Differs from mpd_qround_to_int in its flags: this form reports MPD_Rounded and MPD_Inexact when
   digits are lost, the other one keeps quiet about them. */
void mpd_qround_to_intx(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qtrunc(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qfloor(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qceil(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
/* Removes trailing zeros of the coefficient by raising the exponent, so 1.200 becomes 1.2 with the
   same value. */
void mpd_qreduce(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qnext_minus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qnext_plus(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qnext_toward(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                      uint32_t *status);
/* Yields the adjusted exponent of a as a decimal, for example 2 for 123.45. */
void mpd_qlogb(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qscaleb(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);
/* Works digit by digit on operands whose digits are 0 or 1: 1101 and 1011 give 1001. The same
   restriction holds for the or, xor and invert operations. */
void mpd_qand(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
             uint32_t *status);
void mpd_qxor(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qinvert(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
/* Moves the coefficient digits, to the left for positive b and to the right for negative b, within
   the precision and without touching the exponent. */
void mpd_qshift(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                uint32_t *status);
void mpd_qshiftn(mpd_t *result, const mpd_t *a, mpd_ssize_t n, const mpd_context_t *ctx,
                 uint32_t *status);
void mpd_qrotate(mpd_t *result, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);

/* ------------------------------------------------------------------------- */
/*          Division, square root, powers, logarithms, formatting           */
/* ------------------------------------------------------------------------- */

void mpd_qdiv(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
void mpd_qdivint(mpd_t *q, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);
void mpd_qrem(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx, uint32_t *status);
/* Uses the quotient rounded to nearest, so the remainder can have the opposite sign to a: 8 and 3
   give 8 - 9 = -1, where mpd_qrem gives 2. */
void mpd_qrem_near(mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                   uint32_t *status);
/* Delivers quotient and remainder of one division, so q and r must be two different objects. */
void mpd_qdivmod(mpd_t *q, mpd_t *r, const mpd_t *a, const mpd_t *b, const mpd_context_t *ctx,
                 uint32_t *status);
void mpd_qsqrt(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qinvroot(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qpow(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_context_t *ctx,
              uint32_t *status);
void mpd_qpowmod(mpd_t *result, const mpd_t *base, const mpd_t *exp, const mpd_t *mod,
                 const mpd_context_t *ctx, uint32_t *status);
void mpd_qexp(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qln(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
void mpd_qlog10(mpd_t *result, const mpd_t *a, const mpd_context_t *ctx, uint32_t *status);
int mpd_parse_fmt_str(mpd_spec_t *spec, const char *fmt, int caps);
int mpd_validate_lconv(mpd_spec_t *spec);
char *mpd_qformat_spec(const mpd_t *dec, const mpd_spec_t *spec, const mpd_context_t *ctx,
                       uint32_t *status);
/* Takes the format as text, while mpd_qformat_spec takes an already parsed mpd_spec_t. Either
   string is released with mpd_free. */
char *mpd_qformat(const mpd_t *dec, const char *fmt, const mpd_context_t *ctx, uint32_t *status);

/* ------------------------------------------------------------------------- */
/*                       Static-number helper macros                         */
/* ------------------------------------------------------------------------- */

#define MPD_NEW_STATIC(name, flags, exp, digits, len)                                              \
    mpd_uint_t name##_data[MPD_MINALLOC_MAX];                                                      \
    mpd_t name = {                                                                                 \
        flags | MPD_STATIC | MPD_STATIC_DATA, exp, digits, len, MPD_MINALLOC_MAX, name##_data}

/* initval fills word 0 and the language zeroes the rest. The macro expands to two declarations, so
   it cannot follow an if without braces, and name must not outlive the scope that holds its words. */
#define MPD_NEW_CONST(name, flags, exp, digits, len, alloc, initval)                               \
    mpd_uint_t name##_data[alloc] = {initval};                                                     \
    mpd_t name = {flags | MPD_STATIC | MPD_CONST_DATA, exp, digits, len, alloc, name##_data}

/* A second header over the same words, useful for changing sign or exponent without a copy. The
   fields are a snapshot: if a is resized or freed later, this view still points at the old block. */
#define MPD_NEW_SHARED(name, a)                                                                    \
    mpd_t name = {(a->flags & ~MPD_DATAFLAGS) | MPD_STATIC | MPD_SHARED_DATA,                      \
                  a->exp,                                                                          \
                  a->digits,                                                                       \
                  a->len,                                                                          \
                  a->alloc,                                                                        \
                  a->data}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MPDEC_ENGINE_H */
