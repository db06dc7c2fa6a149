// _tzcore: IANA time zones as datetime.tzinfo objects, from the TZif data that the tzcore
// package reads, with the POSIX TZ rule of the file's footer for times after its last
// transition.
#pragma once

#include "ext/ext.h"

// Without this the header defines a static PyDateTimeAPI in every file; the API record lives
// in the module state instead.
#define _PY_DATETIME_IMPL
#include "datetime.h"

#include <cstdint>
#include <limits>

// ---- records --------------------------------------------------------------------------------

// One local-time type: an offset with its DST part and abbreviation.  Embedded in other records,
// never allocated alone; whoever holds one releases it with xdecref_ttinfo().
struct _ttinfo {
    PyObject *utcoff; // owned timedelta, shared through the state's TIMEDELTA_CACHE
    PyObject *dstoff; // owned timedelta, from the same cache
    PyObject *tzname; // owned abbreviation (a str from the package; stored as it comes)
    long utcoff_seconds;
};

// The head of a transition-rule record: the local timestamp of the rule's transition in a year.
struct TransitionRuleType {
    int64_t (*year_to_timestamp)(const TransitionRuleType *rule, int year);
};

// Mm.w.d: the w-th (5: last) weekday d (0 = Sunday) of month m.
struct CalendarRule {
    TransitionRuleType base;
    uint8_t month;
    uint8_t week;
    uint8_t day;
    int16_t hour;
    int8_t minute;
    int8_t second;
};

// Jn (julian 1: 1..365, February 29 never counted) or n (julian 0: 0..365, counted).
struct DayRule {
    TransitionRuleType base;
    uint8_t julian;
    uint16_t day;
    int16_t hour;
    int8_t minute;
    int8_t second;
};

// The POSIX TZ rule that applies after a zone's last transition.  Owns its two types and its two
// rule records (PyMem).
struct _tzrule {
    _ttinfo std;
    _ttinfo dst; // unset when std_only
    int dst_diff;
    TransitionRuleType *start; // owned; nullptr when std_only
    TransitionRuleType *end;   // owned; nullptr when std_only
    unsigned char std_only;
};

enum : unsigned char { SOURCE_NOCACHE = 0, SOURCE_CACHE = 1, SOURCE_FILE = 2 };

// A zone.  Filled once by tzcore_load_data() and read-only afterwards.
struct TzCoreObject {
    PyDateTime_TZInfo base;
    PyObject *key;       // owned; None for a file without a key
    PyObject *file_repr; // owned repr of the source file object; nullptr unless from_file
    PyObject *weakreflist;
    size_t num_transitions;
    size_t num_ttinfos;
    int64_t *trans_list_utc;     // owned (PyMem), num_transitions values
    int64_t *trans_list_wall[2]; // owned (PyMem), per fold; nullptr when no transitions
    _ttinfo **trans_ttinfos;     // owned array (PyMem) of pointers into _ttinfos
    _ttinfo *ttinfo_before;      // borrowed: into _ttinfos; nullptr without types
    _tzrule tzrule_after;
    _ttinfo *_ttinfos; // owned (PyMem), num_ttinfos records
    unsigned char fixed_offset;
    unsigned char source;
};

// One entry of the strong LRU cache (PyMem); the first node is the most recently used.
struct StrongCacheNode {
    StrongCacheNode *next;
    StrongCacheNode *prev;
    PyObject *key;  // owned
    PyObject *zone; // owned TzCoreObject
};

constexpr int TZCORE_STRONG_CACHE_MAX_SIZE = 8;

struct tzcore_state {
    PyTypeObject *TzCoreType;
    PyObject *io_open;
    PyObject *_tzpath_find_tzfile;
    PyObject *_common_mod;
    PyObject *TIMEDELTA_CACHE;            // dict: int seconds -> timedelta
    PyObject *TZCORE_WEAK_CACHE;          // weakref.WeakValueDictionary of the base class
    PyObject *datetime_capsule;           // owned: keeps the API record below alive
    PyDateTime_CAPI *datetime_api;        // borrowed from datetime_capsule
    StrongCacheNode *TZCORE_STRONG_CACHE; // owned list (module clear frees it)
    _ttinfo NO_TTINFO;                    // three owned Nones
    // Interned method names, owned: the calls with one argument pass it as it is (a format
    // string would spread a tuple into several arguments).
    PyObject *str_get, *str_load_data, *str_load_tzdata;
    auto refs() {
        return std::tie(TzCoreType, io_open, _tzpath_find_tzfile, _common_mod, TIMEDELTA_CACHE,
                        TZCORE_WEAK_CACHE, datetime_capsule);
    }
    auto names() { return std::tie(str_get, str_load_data, str_load_tzdata); }
};

extern PyModuleDef tzcore_module;
extern PyType_Spec tzcore_spec;

// ---- module.cpp -------------------------------------------------------------------------------

tzcore_state *tzcore_get_state(PyObject *module) noexcept;
tzcore_state *tzcore_get_state_by_cls(PyTypeObject *cls) noexcept;
tzcore_state *tzcore_get_state_by_self(PyTypeObject *type) noexcept;
PyObject *load_timedelta(tzcore_state *state, long seconds) noexcept;
int build_ttinfo(tzcore_state *state, long utcoffset, long dstoffset, PyObject *tzname,
                 _ttinfo *out) noexcept;
int ttinfo_eq(const _ttinfo *a, const _ttinfo *b) noexcept;
void xdecref_ttinfo(_ttinfo *ttinfo) noexcept;
PyObject *new_weak_cache() noexcept;
void free_strong_cache(StrongCacheNode *node) noexcept;

// ---- tzrule.cpp -------------------------------------------------------------------------------

constexpr int64_t EPOCHORDINAL = 719163;

bool is_leap_year(int year) noexcept;
int64_t ymd_to_ord(int64_t year, int month, int day) noexcept;
int parse_tz_str(tzcore_state *state, PyObject *tz_str_obj, _tzrule *out) noexcept;
int build_tzrule(tzcore_state *state, PyObject *std_abbr, PyObject *dst_abbr, long std_offset,
                 long dst_offset, TransitionRuleType *start, TransitionRuleType *end,
                 _tzrule *out) noexcept;
void free_tzrule(_tzrule *rule) noexcept;
// datetime takes a UTC offset only strictly within a day either way.
inline bool is_utc_offset(long seconds) noexcept { return seconds > -86400 && seconds < 86400; }
void tzrule_transitions(const _tzrule *rule, int year, int64_t *start, int64_t *end) noexcept;
const _ttinfo *find_tzrule_ttinfo(const _tzrule *rule, int64_t ts, unsigned char fold,
                                  int year) noexcept;
const _ttinfo *find_tzrule_ttinfo_fromutc(const _tzrule *rule, int64_t ts, int year,
                                          unsigned char *fold) noexcept;

// ---- saturating 64-bit arithmetic -------------------------------------------------------------

// Transitions may be any int64 and offsets any long: sums saturate at the int64 limits instead
// of wrapping.
inline int64_t sat_add(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
inline int64_t sat_mul(int64_t a, int64_t b) noexcept {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    return r;
}
