// _decimal: allocation of Decimal records, inline for the constructors and the operators: the
// per-module free list of exact Decimals and the GC tracking with a known thread state.
#pragma once

#include "_decimal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter" // the header's no-op helpers
#include "pycore_object.h" // _PyObject_Init and the inline GC tracking of the free list
#pragma GCC diagnostic pop

#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// The free list serves only the exact Decimal type, and only where the GIL serialises every
// use of the module state.  Under AddressSanitizer a kept object is poisoned, so a use after
// release still reports.
#if defined(Py_GIL_DISABLED)
inline constexpr int DEC_FREE_LIST_SIZE = 0;
#else
inline constexpr int DEC_FREE_LIST_SIZE = std::extent_v<decltype(decimal_state::free_list)>;
#endif

inline void free_list_poison(DecimalObject *dec, bool poison) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    if (poison)
        ASAN_POISON_MEMORY_REGION(dec, sizeof(DecimalObject));
    else
        ASAN_UNPOISON_MEMORY_REGION(dec, sizeof(DecimalObject));
#else
    (void)dec, (void)poison;
#endif
}

// Static record over the inline words: the engine never frees either of them.
inline void dec_init_record(DecimalObject *dec) noexcept {
    dec->hash = -1;
    dec->dec.flags = MPD_STATIC | MPD_STATIC_DATA;
    dec->dec.exp = 0;
    dec->dec.digits = 0;
    dec->dec.len = 0;
    dec->dec.alloc = DEC_MINALLOC;
    dec->dec.data = dec->data;
}

// _PyObject_GC_TRACK into the youngest generation of the module's interpreter, and
// _PyObject_GC_UNTRACK of a tracked object: the same list operations, without the checks of
// the interpreter's inline versions, which run on every operation and release here.
inline void gc_track(decimal_state *st, PyObject *op) noexcept {
#if defined(Py_GIL_DISABLED)
    (void)st;
    _PyObject_GC_TRACK(op);
#else
    PyGC_Head *gc = _Py_AS_GC(op);
    PyGC_Head *generation0 = st->gc_generation0;
    auto *last = reinterpret_cast<PyGC_Head *>(generation0->_gc_prev);
    last->_gc_next = reinterpret_cast<uintptr_t>(gc);
    gc->_gc_prev = (gc->_gc_prev & ~_PyGC_PREV_MASK) | reinterpret_cast<uintptr_t>(last);
    gc->_gc_next = reinterpret_cast<uintptr_t>(generation0);
    generation0->_gc_prev = reinterpret_cast<uintptr_t>(gc);
#endif
}
inline void gc_untrack(PyObject *op) noexcept {
#if defined(Py_GIL_DISABLED)
    _PyObject_GC_UNTRACK(op);
#else
    PyGC_Head *gc = _Py_AS_GC(op);
    auto *prev = reinterpret_cast<PyGC_Head *>(gc->_gc_prev & _PyGC_PREV_MASK);
    auto *next = reinterpret_cast<PyGC_Head *>(gc->_gc_next);
    prev->_gc_next = gc->_gc_next;
    next->_gc_prev = (next->_gc_prev & ~_PyGC_PREV_MASK) | reinterpret_cast<uintptr_t>(prev);
    gc->_gc_next = 0;
    gc->_gc_prev &= _PyGC_PREV_MASK_FINALIZED;
#endif
}

// A new exact Decimal, from the free list when it has one.
inline PyObject *dec_alloc(decimal_state *st) noexcept {
    PyTypeObject *type = st->decimal_type;
    DecimalObject *dec;
    if (DEC_FREE_LIST_SIZE && st->free_count > 0) {
        dec = st->free_list[--st->free_count];
        free_list_poison(dec, false);
        Py_SET_TYPE(dec, type); // _PyObject_Init without its checks: takes the type
        Py_INCREF(type);
        _Py_NewReference(reinterpret_cast<PyObject *>(dec));
    } else {
        dec = PyObject_GC_New(DecimalObject, type);
        if (!dec)
            return nullptr;
    }
    dec_init_record(dec);
    gc_track(st, reinterpret_cast<PyObject *>(dec));
    return reinterpret_cast<PyObject *>(dec);
}

// A new Decimal of `type` (the exact type or a subclass).
inline PyObject *dec_type_new(decimal_state *st, PyTypeObject *type) noexcept {
    if (type == st->decimal_type)
        return dec_alloc(st);
    auto *dec = reinterpret_cast<DecimalObject *>(type->tp_alloc(type, 0)); // tracked
    if (!dec)
        return nullptr;
    dec_init_record(dec);
    return reinterpret_cast<PyObject *>(dec);
}
