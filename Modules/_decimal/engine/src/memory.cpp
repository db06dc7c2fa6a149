// Allocation hooks, storage of mpd_t numbers, minimum allocation.
#include "internal.h"

#include <atomic>
#include <cstdlib>

extern "C" {

// Supplies the engine's memory through replaceable hooks and manages the word buffers behind mpd_t
// numbers. The array helpers check their size products for overflow before calling a hook. Flag
// bits on each number record whether its data and its struct are heap blocks, and freeing,
// resizing and moving all branch on them. mpdi::resize_slow grows, shrinks or replaces a buffer,
// and mpdi::move_into hands a finished temporary to a result by taking over its block or copying
// its words. A failed resize is reported as NaN with MPD_Malloc_error.
void *(*mpd_mallocfunc)(size_t size) = malloc;
void *(*mpd_reallocfunc)(void *ptr, size_t size) = realloc;
void *(*mpd_callocfunc)(size_t nmemb, size_t size) = calloc;
void (*mpd_free)(void *ptr) = free;

mpd_ssize_t mpd_minalloc_value_ = MPD_MINALLOC_MIN;

// Has the same signature as mpd_callocfunc but builds zeroed memory from mpd_mallocfunc, so a
// custom malloc hook serves both kinds of request.
void *mpd_callocfunc_em(size_t nmemb, size_t size) {
    size_t req;
    if (__builtin_mul_overflow(nmemb, size, &req))
        return nullptr;
    void *ptr = mpd_mallocfunc(req);
    if (ptr == nullptr)
        return nullptr;
    memset(ptr, 0, req);
    return ptr;
}

void *mpd_alloc(mpd_size_t nmemb, mpd_size_t size) {
    size_t req;
    if (__builtin_mul_overflow(nmemb, size, &req))
        return nullptr;
    return mpd_mallocfunc(req);
}

void *mpd_calloc(mpd_size_t nmemb, mpd_size_t size) {
    size_t req;
    if (__builtin_mul_overflow(nmemb, size, &req))
        return nullptr;
    return mpd_callocfunc(nmemb, size);
}

// On overflow or hook failure *err becomes 1 and the old pointer comes back, still valid and still
// owned by the caller; the result alone doesn't reveal failure.
void *mpd_realloc(void *ptr, mpd_size_t nmemb, mpd_size_t size, uint8_t *err) {
    size_t req;
    *err = 0;
    if (__builtin_mul_overflow(nmemb, size, &req)) {
        *err = 1;
        return ptr;
    }
    void *p = mpd_reallocfunc(ptr, req);
    if (p == nullptr) {
        *err = 1;
        return ptr;
    }
    return p;
}

// One block for a header plus an array: struct_size 16 with 3 items of 8 bytes asks for 40. The
// product and the sum can each overflow, so both are checked.
void *mpd_sh_alloc(mpd_size_t struct_size, mpd_size_t nmemb, mpd_size_t size) {
    size_t req, total;
    if (__builtin_mul_overflow(nmemb, size, &req))
        return nullptr;
    if (__builtin_add_overflow(req, struct_size, &total))
        return nullptr;
    return mpd_mallocfunc(total);
}

// Set once per process; later calls are ignored silently.  Thread-safe.
void mpd_setminalloc(mpd_ssize_t n) {
    static std::atomic<int> minalloc_is_set{0};
    int expected = 0;
    // The slot is claimed before n is clamped, so a first call with an out-of-range value still
    // uses up the only chance and stores the nearest limit.
    if (!minalloc_is_set.compare_exchange_strong(expected, 1))
        return;
    if (n < MPD_MINALLOC_MIN)
        n = MPD_MINALLOC_MIN;
    if (n > MPD_MINALLOC_MAX)
        n = MPD_MINALLOC_MAX;
    __atomic_store_n(&mpd_minalloc_value_, n, __ATOMIC_RELAXED);
}

mpd_t *mpd_qnew_size(mpd_ssize_t nwords) {
    if (nwords < MPD_MINALLOC)
        nwords = MPD_MINALLOC;
    mpd_t *r = (mpd_t *)mpd_alloc(1, sizeof *r);
    if (r == nullptr)
        return nullptr;
    r->data = (mpd_uint_t *)mpd_alloc((mpd_size_t)nwords, sizeof *r->data);
    if (r->data == nullptr) {
        mpd_free(r);
        return nullptr;
    }
    // Zero flags mean heap struct and heap data, so mpd_del frees both. With len and digits 0 this
    // isn't a usable number until the caller fills in a coefficient.
    r->flags = 0;
    r->exp = 0;
    r->digits = 0;
    r->len = 0;
    r->alloc = nwords;
    return r;
}

mpd_t *mpd_qnew(void) { return mpd_qnew_size(MPD_MINALLOC); }

// Data and struct are judged separately: a static struct may own heap data, and a heap struct may
// point at borrowed data.
void mpd_del(mpd_t *dec) {
    if (!(dec->flags & MPD_DATAFLAGS))
        mpd_free(dec->data);
    if (!(dec->flags & MPD_STATIC))
        mpd_free(dec);
}

void mpd_uint_zero(mpd_uint_t *dest, mpd_size_t len) {
    for (mpd_size_t i = 0; i < len; i++)
        dest[i] = 0;
}

int mpd_qresize(mpd_t *result, mpd_ssize_t nwords, uint32_t *status) {
    return mpdi::resize(result, nwords, status) ? 1 : 0;
}

int mpd_qresize_zero(mpd_t *result, mpd_ssize_t nwords, uint32_t *status) {
    if (!mpdi::resize(result, nwords, status))
        return 0;
    // Clears the requested words, at least one, and not the whole allocation, which may be larger.
    mpd_uint_zero(result->data, (mpd_size_t)(nwords < 1 ? 1 : nwords));
    return 1;
}

// Shrink to the minimum allocation if possible (never fails).
void mpd_minalloc(mpd_t *result) {
    // len isn't consulted, so the coefficient must already fit in the minimum allocation or its
    // upper words are lost.
    if (mpd_isdynamic_data(result) && result->alloc > MPD_MINALLOC) {
        uint8_t err = 0;
        mpd_uint_t *p =
            (mpd_uint_t *)mpd_realloc(result->data, (mpd_size_t)MPD_MINALLOC, sizeof *p, &err);
        if (!err) {
            result->data = p;
            result->alloc = MPD_MINALLOC;
        }
    }
}

} // extern "C"

namespace mpdi {

bool resize_slow(mpd_t *r, mpd_ssize_t nwords, uint32_t *status) {
    mpd_ssize_t minalloc = MPD_MINALLOC;
    if (nwords < minalloc)
        nwords = minalloc;
    // Keeps the byte count within the signed size range.
    if (nwords > MPD_SSIZE_MAX / (mpd_ssize_t)sizeof(mpd_uint_t))
        goto fail;

    if (mpd_isdynamic_data(r)) {
        // Shrinks only below a quarter of the block, to avoid repeated reallocations: with 100
        // words allocated, a request for 30 keeps the block and one for 20 reduces it.
        if (nwords > r->alloc || (nwords < r->alloc / 4 && r->alloc > minalloc)) {
            uint8_t err = 0;
            mpd_uint_t *p = (mpd_uint_t *)mpd_realloc(r->data, (mpd_size_t)nwords, sizeof *p, &err);
            if (err) {
                if (nwords < r->alloc)
                    return true; // shrinking failed: keep the old block
                goto fail;
            }
            r->data = p;
            r->alloc = nwords;
        }
        return true;
    }
    if (mpd_isstatic_data(r) && nwords <= r->alloc)
        return true;

    {
        // static data that is too small, or shared/const data: new dynamic block
        mpd_uint_t *p = (mpd_uint_t *)mpd_alloc((mpd_size_t)nwords, sizeof *p);
        if (p == nullptr)
            goto fail;
        // The old words are copied so the coefficient survives the switch; the old buffer isn't
        // freed, because r doesn't own it.
        mpd_ssize_t keep = r->len < nwords ? r->len : nwords;
        if (keep > 0 && r->data != nullptr)
            memcpy(p, r->data, (size_t)keep * sizeof *p);
        r->data = p;
        r->alloc = nwords;
        mpd_set_dynamic_data(r);
        return true;
    }

fail:
    mpd_seterror(r, MPD_Malloc_error, status);
    return false;
}

bool move_into(mpd_t *result, mpd_t *tmp, uint32_t *status) {
    if (result == tmp)
        return true;
    // Read up front because stealing resets tmp->len. The storage bits are masked out so that
    // result keeps its own ownership flags.
    const mpd_ssize_t exp = tmp->exp, digits = tmp->digits, len = tmp->len;
    const uint8_t numflags = tmp->flags & (uint8_t) ~(MPD_STATIC | MPD_DATAFLAGS);
    // Takes over tmp's heap block unless result's static buffer is large enough, or its heap
    // buffer is and at most 8 words need copying, which is cheaper than a free.
    bool steal = mpd_isdynamic_data(tmp) &&
                 !(mpd_isstatic_data(result) && result->alloc >= tmp->len) &&
                 !(mpd_isdynamic_data(result) && result->alloc >= tmp->len && tmp->len <= 8);
    if (steal) {
        if (mpd_isdynamic_data(result))
            mpd_free(result->data);
        result->data = tmp->data;
        result->alloc = tmp->alloc;
        mpd_set_dynamic_data(result);
        // shrink grossly over-allocated blocks
        if (result->alloc > 4 * tmp->len + MPD_MINALLOC) {
            uint8_t err = 0;
            mpd_ssize_t n = tmp->len < MPD_MINALLOC ? MPD_MINALLOC : tmp->len;
            mpd_uint_t *p = (mpd_uint_t *)mpd_realloc(result->data, (mpd_size_t)n, sizeof *p, &err);
            if (!err) {
                result->data = p;
                result->alloc = n;
            }
        }
        // give tmp an empty static-free state: it no longer owns the block
        tmp->data = nullptr;
        tmp->alloc = 0;
        tmp->len = 0;
        tmp->flags = (uint8_t)((tmp->flags & ~MPD_DATAFLAGS) | MPD_CONST_DATA);
    } else {
        if (!resize(result, tmp->len, status))
            return false;
        if (tmp->len > 0)
            memcpy(result->data, tmp->data, (size_t)tmp->len * sizeof *tmp->data);
    }
    mpd_set_flags(result, numflags);
    result->exp = exp;
    result->digits = digits;
    result->len = len;
    return true;
}

} // namespace mpdi
