// _tzcore: the TzCore type: loading the data tuple, the look-ups and fromutc, construction and
// the class interface.
#include "_tzcore.h"

#include <cstddef>

/*@signet
module _tzcore
@end*/

static TzCoreObject *as_tzcore(PyObject *op) noexcept {
    return reinterpret_cast<TzCoreObject *>(op);
}

// ---- loading --------------------------------------------------------------------------------

// The arrays of a zone; freed (and set back to nullptr) on a failed load and by dealloc.
static void free_transition_data(TzCoreObject *self) noexcept {
    PyMem_Free(std::exchange(self->trans_list_utc, nullptr));
    PyMem_Free(std::exchange(self->trans_list_wall[0], nullptr));
    PyMem_Free(std::exchange(self->trans_list_wall[1], nullptr));
    PyMem_Free(std::exchange(self->trans_ttinfos, nullptr));
    if (_ttinfo *types = std::exchange(self->_ttinfos, nullptr)) {
        for (size_t i = 0; i < self->num_ttinfos; ++i)
            xdecref_ttinfo(&types[i]);
        PyMem_Free(types);
    }
    self->ttinfo_before = nullptr;
}

// The DST part of each DST type, which TZif does not store: the offset difference to an adjacent
// standard type, else one hour.
static void utcoff_to_dstoff(const size_t *trans_idx, const long *utcoffs, long *dstoffs,
                             const unsigned char *isdsts, size_t n, size_t m) noexcept {
    for (size_t i = 1; i < n; ++i) {
        size_t idx = trans_idx[i];
        if (!isdsts[idx] || dstoffs[idx] != 0)
            continue;
        size_t prev = trans_idx[i - 1];
        int64_t candidate = isdsts[prev] ? 0 : sat_sub(utcoffs[idx], utcoffs[prev]);
        if (candidate == 0 && idx < m - 1 && i + 1 < n) {
            size_t next = trans_idx[i + 1];
            if (isdsts[next])
                continue; // may be resolved at a later transition
            candidate = sat_sub(utcoffs[idx], utcoffs[next]);
        }
        if (candidate != 0)
            dstoffs[idx] = static_cast<long>(candidate);
    }
    for (size_t j = 0; j < m; ++j)
        if (isdsts[j] && dstoffs[j] == 0)
            dstoffs[j] = 3600;
}

// The transitions as local timestamps: fold 0 at the later of the two wall times around each
// transition, fold 1 at the earlier.  Before the first transition the offset is that of the
// type fromutc uses there (`first`, the first standard-time type), so the two agree.
static void ts_to_local(const size_t *trans_idx, const int64_t *trans_utc, const long *utcoffs,
                        int64_t *trans_local[2], size_t first, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        long before, after;
        if (i == 0) {
            before = utcoffs[first];
            after = utcoffs[trans_idx[0]];
        } else {
            before = utcoffs[trans_idx[i - 1]];
            after = utcoffs[trans_idx[i]];
        }
        trans_local[0][i] = sat_add(trans_utc[i], before > after ? before : after);
        trans_local[1][i] = sat_add(trans_utc[i], before < after ? before : after);
    }
}

template <typename T> static T *alloc_array(size_t n, bool zero = false) noexcept {
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
        PyErr_NoMemory();
        return nullptr;
    }
    size_t count = n ? n : 1;
    void *p = zero ? PyMem_Calloc(count, sizeof(T)) : PyMem_Malloc(count * sizeof(T));
    if (!p)
        PyErr_NoMemory();
    return static_cast<T *>(p);
}

// Temporary arrays of one load, freed whatever happens.
struct LoadScratch {
    size_t *trans_idx = nullptr;
    long *utcoff = nullptr;
    long *dstoff = nullptr;
    unsigned char *isdst = nullptr;
    ~LoadScratch() {
        PyMem_Free(trans_idx);
        PyMem_Free(utcoff);
        PyMem_Free(dstoff);
        PyMem_Free(isdst);
    }
};

static int load_data_tuple(tzcore_state *state, TzCoreObject *self, PyObject *data) noexcept {
    if (!PyTuple_CheckExact(data)) {
        PyErr_Format(PyExc_TypeError, "Invalid data result type: %R", data);
        return -1;
    }
    PyObject *items[6]; // borrowed from data
    for (Py_ssize_t k = 0; k < 6; ++k)
        if (!(items[k] = PyTuple_GetItem(data, k)))
            return -1;
    PyObject *trans_idx = items[0], *trans_utc = items[1], *utcoff = items[2];
    PyObject *isdst = items[3], *abbr = items[4], *tz_str = items[5];
    for (Py_ssize_t k = 0; k < 5; ++k) {
        if (!PyTuple_CheckExact(items[k])) {
            PyErr_Format(PyExc_TypeError, "Invalid data result type: %R", data);
            return -1;
        }
    }
    size_t n = PyTuple_GET_SIZE(trans_utc), m = PyTuple_GET_SIZE(utcoff);
    if (static_cast<size_t>(PyTuple_GET_SIZE(trans_idx)) < n ||
        static_cast<size_t>(PyTuple_GET_SIZE(isdst)) < m ||
        static_cast<size_t>(PyTuple_GET_SIZE(abbr)) < m) {
        PyErr_Format(PyExc_ValueError, "Invalid data result lengths: %R", data);
        return -1;
    }
    self->num_transitions = n;
    self->num_ttinfos = m;

    LoadScratch tmp;
    if (!(self->trans_list_utc = alloc_array<int64_t>(n)) ||
        !(tmp.trans_idx = alloc_array<size_t>(n)))
        return -1;
    for (size_t i = 0; i < n; ++i) {
        long long ts = PyLong_AsLongLong(PyTuple_GET_ITEM(trans_utc, i));
        if (ts == -1 && PyErr_Occurred())
            return -1;
        self->trans_list_utc[i] = ts;
        Py_ssize_t idx = PyLong_AsSsize_t(PyTuple_GET_ITEM(trans_idx, i));
        if (idx == -1 && PyErr_Occurred())
            return -1;
        if (idx < 0 || static_cast<size_t>(idx) >= m) {
            PyErr_Format(PyExc_ValueError, "Invalid transition index found while reading TZif: %zd",
                         idx);
            return -1;
        }
        tmp.trans_idx[i] = static_cast<size_t>(idx);
    }

    if (!(tmp.utcoff = alloc_array<long>(m)) || !(tmp.isdst = alloc_array<unsigned char>(m)))
        return -1;
    for (size_t j = 0; j < m; ++j) {
        long off = PyLong_AsLong(PyTuple_GET_ITEM(utcoff, j));
        if (off == -1 && PyErr_Occurred())
            return -1;
        // A type datetime cannot carry would fail every look-up that reaches it.
        if (!is_utc_offset(off)) {
            PyErr_Format(PyExc_ValueError, "Invalid UTC offset found while reading TZif: %ld", off);
            return -1;
        }
        tmp.utcoff[j] = off;
        int flag = PyObject_IsTrue(PyTuple_GET_ITEM(isdst, j));
        if (flag < 0)
            return -1;
        tmp.isdst[j] = static_cast<unsigned char>(flag);
    }

    if (!(tmp.dstoff = alloc_array<long>(m, true)))
        return -1;
    utcoff_to_dstoff(tmp.trans_idx, tmp.utcoff, tmp.dstoff, tmp.isdst, n, m);

    if (n > 0) {
        if (!(self->trans_list_wall[0] = alloc_array<int64_t>(n)) ||
            !(self->trans_list_wall[1] = alloc_array<int64_t>(n)))
            return -1;
        size_t first = 0; // the type of ttinfo_before, below
        while (first < m && tmp.isdst[first])
            ++first;
        ts_to_local(tmp.trans_idx, self->trans_list_utc, tmp.utcoff, self->trans_list_wall,
                    first < m ? first : 0, n);
    }

    if (!(self->_ttinfos = alloc_array<_ttinfo>(m, true)))
        return -1;
    for (size_t j = 0; j < m; ++j)
        if (build_ttinfo(state, tmp.utcoff[j], tmp.dstoff[j], PyTuple_GET_ITEM(abbr, j),
                         &self->_ttinfos[j]) < 0)
            return -1;

    if (!(self->trans_ttinfos = alloc_array<_ttinfo *>(n, true)))
        return -1;
    for (size_t i = 0; i < n; ++i)
        self->trans_ttinfos[i] = &self->_ttinfos[tmp.trans_idx[i]];

    self->ttinfo_before = m > 0 ? &self->_ttinfos[0] : nullptr;
    for (size_t j = 0; j < m; ++j) {
        if (!tmp.isdst[j]) {
            self->ttinfo_before = &self->_ttinfos[j];
            break;
        }
    }

    int truth = tz_str == Py_None ? 0 : PyObject_IsTrue(tz_str);
    if (truth < 0)
        return -1;
    if (truth) {
        if (parse_tz_str(state, tz_str, &self->tzrule_after) < 0)
            return -1;
    } else {
        if (m == 0) {
            PyErr_SetString(PyExc_ValueError, "No time zone information found.");
            return -1;
        }
        _ttinfo *last = n > 0 ? self->trans_ttinfos[n - 1] : &self->_ttinfos[m - 1];
        if (build_tzrule(state, last->tzname, nullptr, last->utcoff_seconds, 0, nullptr, nullptr,
                         &self->tzrule_after) < 0)
            return -1;
        int dst_set = PyObject_IsTrue(last->dstoff);
        if (dst_set < 0)
            return -1;
        if (dst_set)
            Py_SETREF(self->tzrule_after.std.dstoff, Py_NewRef(last->dstoff));
    }

    if (m > 1 || !self->tzrule_after.std_only) {
        self->fixed_offset = 0;
    } else if (m == 0) {
        self->fixed_offset = 1;
    } else {
        int eq = ttinfo_eq(&self->_ttinfos[0], &self->tzrule_after.std);
        if (eq < 0)
            return -1;
        self->fixed_offset = static_cast<unsigned char>(eq);
    }
    return 0;
}

// Fills a freshly allocated zone from the package's reader; on failure the zone keeps no arrays
// (a rule already stored stays for dealloc).
static int tzcore_load_data(tzcore_state *state, TzCoreObject *self, PyObject *file_obj) noexcept {
    Py_CLEAR(self->file_repr);
    ext::Ref data = ext::Ref::steal(
        PyObject_CallMethodOneArg(state->_common_mod, state->str_load_data, file_obj));
    if (!data)
        return -1;
    if (load_data_tuple(state, self, data.get()) < 0) {
        free_transition_data(self);
        return -1;
    }
    return 0;
}

// ---- look-ups -------------------------------------------------------------------------------

static int64_t as_int64(PyObject *obj) noexcept {
    if (!obj)
        return -1;
    long long v = PyLong_AsLongLong(obj);
    Py_DECREF(obj);
    return v;
}

// The datetime's wall time in seconds since 1970-01-01 00:00 of the same clock; -1 with an
// exception set on failure (check PyErr_Occurred).
static int get_local_timestamp(tzcore_state *state, PyObject *dt, int64_t *ts) noexcept {
    int64_t ordinal, hour, minute, second;
    if (Py_IS_TYPE(dt, state->datetime_api->DateTimeType)) {
        ordinal =
            ymd_to_ord(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
        hour = PyDateTime_DATE_GET_HOUR(dt);
        minute = PyDateTime_DATE_GET_MINUTE(dt);
        second = PyDateTime_DATE_GET_SECOND(dt);
    } else {
        // A subclass may answer anything: read what it says and saturate the sums.
        ordinal = as_int64(PyObject_CallMethod(dt, "toordinal", nullptr));
        if (ordinal == -1 && PyErr_Occurred())
            return -1;
        hour = as_int64(PyObject_GetAttrString(dt, "hour"));
        if (hour == -1 && PyErr_Occurred())
            return -1;
        minute = as_int64(PyObject_GetAttrString(dt, "minute"));
        if (minute == -1 && PyErr_Occurred())
            return -1;
        second = as_int64(PyObject_GetAttrString(dt, "second"));
        if (second == -1 && PyErr_Occurred())
            return -1;
    }
    int64_t t = sat_mul(sat_sub(ordinal, EPOCHORDINAL), 86400);
    t = sat_add(t, sat_mul(hour, 3600));
    t = sat_add(t, sat_mul(minute, 60));
    *ts = sat_add(t, second);
    return 0;
}

// The first element greater than `value`.
static size_t _bisect(int64_t value, const int64_t *arr, size_t size) noexcept {
    size_t lo = 0, hi = size;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (value < arr[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return hi;
}

// `dt` is None or a datetime (the methods check).
static const _ttinfo *find_ttinfo(tzcore_state *state, TzCoreObject *self, PyObject *dt) noexcept {
    if (dt == Py_None)
        return self->fixed_offset ? &self->tzrule_after.std : &state->NO_TTINFO;
    int64_t ts;
    if (get_local_timestamp(state, dt, &ts) < 0)
        return nullptr;
    unsigned char fold = PyDateTime_DATE_GET_FOLD(dt);
    size_t n = self->num_transitions;
    if (n > 0) {
        const int64_t *wall = self->trans_list_wall[fold];
        if (ts < wall[0])
            return self->ttinfo_before;
        if (ts <= wall[n - 1])
            return self->trans_ttinfos[_bisect(ts, wall, n) - 1];
    }
    return find_tzrule_ttinfo(&self->tzrule_after, ts, fold, PyDateTime_GET_YEAR(dt));
}

// The look-ups accept None or a datetime; anything else has no fields to read.
static const _ttinfo *lookup(tzcore_state *state, TzCoreObject *self, PyObject *dt,
                             const char *method) noexcept {
    if (dt != Py_None && !PyObject_TypeCheck(dt, state->datetime_api->DateTimeType)) {
        PyErr_Format(PyExc_TypeError, "%s(dt) argument must be a datetime instance or None, not %T",
                     method, dt);
        return nullptr;
    }
    return find_ttinfo(state, self, dt);
}

#include "signet/tzcore.h"

/*@signet
class TzCore(name="tzcore.TzCore", c_prefix="tzcore"):
    def utcoffset(self: TzCoreObject, cls: defining_class, dt: object, /):
        "Retrieve a timedelta representing the UTC offset in a zone at the given datetime."
@end*/
static PyObject *tzcore_utcoffset_impl(TzCoreObject *self, PyTypeObject *cls,
                                       PyObject *dt) noexcept {
    const _ttinfo *tti = lookup(tzcore_get_state_by_cls(cls), self, dt, "utcoffset");
    return tti ? Py_NewRef(tti->utcoff) : nullptr;
}

/*@signet
class TzCore:
    def dst(self: TzCoreObject, cls: defining_class, dt: object, /):
        "Retrieve a timedelta representing the amount of DST applied in a zone at the given datetime."
@end*/
static PyObject *tzcore_dst_impl(TzCoreObject *self, PyTypeObject *cls, PyObject *dt) noexcept {
    const _ttinfo *tti = lookup(tzcore_get_state_by_cls(cls), self, dt, "dst");
    return tti ? Py_NewRef(tti->dstoff) : nullptr;
}

/*@signet
class TzCore:
    def tzname(self: TzCoreObject, cls: defining_class, dt: object, /):
        "Retrieve a string containing the abbreviation for the time zone that applies in a zone at a given datetime."
@end*/
static PyObject *tzcore_tzname_impl(TzCoreObject *self, PyTypeObject *cls, PyObject *dt) noexcept {
    const _ttinfo *tti = lookup(tzcore_get_state_by_cls(cls), self, dt, "tzname");
    return tti ? Py_NewRef(tti->tzname) : nullptr;
}

static PyObject *tzcore_fromutc(PyObject *op, PyObject *dt) noexcept {
    TzCoreObject *self = as_tzcore(op);
    tzcore_state *state = tzcore_get_state_by_self(Py_TYPE(op));
    if (!state)
        return nullptr;
    if (!PyObject_TypeCheck(dt, state->datetime_api->DateTimeType)) {
        PyErr_SetString(PyExc_TypeError, "fromutc: argument must be a datetime");
        return nullptr;
    }
    if (PyDateTime_DATE_GET_TZINFO(dt) != op) {
        PyErr_SetString(PyExc_ValueError, "fromutc: dt.tzinfo is not self");
        return nullptr;
    }
    int64_t ts;
    if (get_local_timestamp(state, dt, &ts) < 0)
        return nullptr;

    size_t n = self->num_transitions;
    const int64_t *utc = self->trans_list_utc;
    const _ttinfo *tti;
    unsigned char fold = 0;
    if (n >= 1 && ts < utc[0]) {
        tti = self->ttinfo_before;
    } else if (n == 0 || ts > utc[n - 1]) {
        tti = find_tzrule_ttinfo_fromutc(&self->tzrule_after, ts, PyDateTime_GET_YEAR(dt), &fold);
        if (n >= 1) {
            // The repeated span right after the last explicit transition.
            const _ttinfo *prev = n == 1 ? self->ttinfo_before : self->trans_ttinfos[n - 2];
            int64_t diff = sat_sub(prev->utcoff_seconds, tti->utcoff_seconds);
            if (diff > 0 && ts < sat_add(utc[n - 1], diff))
                fold = 1;
        }
    } else {
        size_t idx = _bisect(ts, utc, n);
        tti = self->trans_ttinfos[idx - 1];
        const _ttinfo *prev = idx < 2 ? self->ttinfo_before : self->trans_ttinfos[idx - 2];
        int64_t diff = sat_sub(prev->utcoff_seconds, tti->utcoff_seconds);
        fold = diff > sat_sub(ts, utc[idx - 1]);
    }

    ext::Ref result = ext::Ref::steal(PyNumber_Add(dt, tti->utcoff));
    if (!result)
        return nullptr;
    if (fold) {
        if (Py_IS_TYPE(result.get(), state->datetime_api->DateTimeType)) {
            reinterpret_cast<PyDateTime_DateTime *>(result.get())->fold = 1;
        } else {
            ext::Ref replace = ext::Ref::steal(PyObject_GetAttrString(result.get(), "replace"));
            if (!replace)
                return nullptr;
            ext::Ref args = ext::Ref::steal(PyTuple_New(0));
            ext::Ref kwargs = ext::Ref::steal(Py_BuildValue("{s:i}", "fold", 1));
            if (!args || !kwargs)
                return nullptr;
            return PyObject_Call(replace.get(), args.get(), kwargs.get());
        }
    }
    return result.release();
}

// ---- construction ---------------------------------------------------------------------------

static TzCoreObject *tzcore_alloc(PyTypeObject *type) noexcept {
    auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return reinterpret_cast<TzCoreObject *>(tp_alloc(type, 0));
}

// Calls file_obj.close() after a failure, chaining: a failing close() becomes the error, with
// the pending one as its context.
static void close_after_failure(PyObject *file_obj) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    ext::Ref r = ext::Ref::steal(PyObject_CallMethod(file_obj, "close", nullptr));
    if (r) {
        PyErr_SetRaisedException(exc);
        return;
    }
    PyObject *close_exc = PyErr_GetRaisedException();
    PyException_SetContext(close_exc, exc); // steals exc
    PyErr_SetRaisedException(close_exc);
}

// A new, uncached zone for `key`: from the search path, else from the package's fallback.
static PyObject *tzcore_new_instance(tzcore_state *state, PyTypeObject *type,
                                     PyObject *key) noexcept {
    ext::Ref file_path = ext::Ref::steal(PyObject_CallOneArg(state->_tzpath_find_tzfile, key));
    if (!file_path)
        return nullptr;
    ext::Ref file_obj;
    if (file_path.get() == Py_None) {
        file_obj = ext::Ref::steal(
            PyObject_CallMethodOneArg(state->_common_mod, state->str_load_tzdata, key));
        if (!file_obj)
            return nullptr;
    }
    ext::Ref self = ext::Ref::steal(reinterpret_cast<PyObject *>(tzcore_alloc(type)));
    if (!self) {
        if (file_obj)
            close_after_failure(file_obj.get());
        return nullptr;
    }
    if (!file_obj) {
        file_obj =
            ext::Ref::steal(PyObject_CallFunction(state->io_open, "Os", file_path.get(), "rb"));
        if (!file_obj)
            return nullptr;
    }
    if (tzcore_load_data(state, as_tzcore(self.get()), file_obj.get()) < 0) {
        close_after_failure(file_obj.get());
        return nullptr;
    }
    ext::Ref closed = ext::Ref::steal(PyObject_CallMethod(file_obj.get(), "close", nullptr));
    if (!closed)
        return nullptr;
    as_tzcore(self.get())->key = Py_NewRef(key);
    return self.release();
}

/*@signet
class TzCore:
    @classmethod
    def no_cache(type, cls: defining_class, key: object):
        "Get a new instance of TzCore, bypassing the cache."
@end*/
static PyObject *tzcore_no_cache_impl(PyTypeObject *type, PyTypeObject *cls,
                                      PyObject *key) noexcept {
    PyObject *out = tzcore_new_instance(tzcore_get_state_by_cls(cls), type, key);
    if (out)
        as_tzcore(out)->source = SOURCE_NOCACHE;
    return out;
}

/*@signet
class TzCore:
    @classmethod
    def from_file(type, cls: defining_class, file_obj: object, /, key: object = None):
        "Create a TzCore file from a file object."
@end*/
static PyObject *tzcore_from_file_impl(PyTypeObject *type, PyTypeObject *cls, PyObject *file_obj,
                                       PyObject *key) noexcept {
    tzcore_state *state = tzcore_get_state_by_cls(cls);
    ext::Ref self = ext::Ref::steal(reinterpret_cast<PyObject *>(tzcore_alloc(type)));
    if (!self)
        return nullptr;
    ext::Ref file_repr = ext::Ref::steal(PyObject_Repr(file_obj));
    if (!file_repr)
        return nullptr;
    if (tzcore_load_data(state, as_tzcore(self.get()), file_obj) < 0)
        return nullptr;
    TzCoreObject *zone = as_tzcore(self.get());
    zone->source = SOURCE_FILE;
    zone->file_repr = file_repr.release();
    zone->key = Py_NewRef(key);
    return self.release();
}

// ---- caches ---------------------------------------------------------------------------------

// The strong cache serves the module's own class only; subclasses have their weak cache alone.
static bool has_strong_cache(tzcore_state *state, PyTypeObject *type) noexcept {
    return type == state->TzCoreType;
}

// Python code may run inside a key comparison (a str subclass's __eq__) and re-enter the cache,
// moving or freeing nodes.  Walks therefore compare against a copy of the (key, zone) pairs,
// each held by a reference of its own, and touch the list again only by pointer identity.
struct StrongCacheCopy {
    ext::Ref keys[TZCORE_STRONG_CACHE_MAX_SIZE];
    ext::Ref zones[TZCORE_STRONG_CACHE_MAX_SIZE];
    int size = 0;
    explicit StrongCacheCopy(const StrongCacheNode *node) noexcept {
        for (; node && size < TZCORE_STRONG_CACHE_MAX_SIZE; node = node->next, ++size) {
            keys[size] = ext::Ref::borrow(node->key);
            zones[size] = ext::Ref::borrow(node->zone);
        }
    }
    // The index of the first pair whose key equals `key`; -1 for none, -2 on a comparison
    // error.  Exact str keys compare without running Python code.
    int find(PyObject *key) const noexcept {
        bool exact = PyUnicode_CheckExact(key);
        for (int i = 0; i < size; ++i) {
            PyObject *k = keys[i].get();
            int eq;
            if (k == key)
                eq = 1;
            else if (exact && PyUnicode_CheckExact(k))
                eq = PyUnicode_Compare(key, k) == 0;
            else
                eq = PyObject_RichCompareBool(key, k, Py_EQ);
            if (eq < 0)
                return -2;
            if (eq)
                return i;
        }
        return -1;
    }
};

static StrongCacheNode *find_node_by_zone(tzcore_state *state, PyObject *zone) noexcept {
    for (StrongCacheNode *node = state->TZCORE_STRONG_CACHE; node; node = node->next)
        if (node->zone == zone)
            return node;
    return nullptr;
}

static void unlink_node(tzcore_state *state, StrongCacheNode *node) noexcept {
    if (node->prev)
        node->prev->next = node->next;
    else
        state->TZCORE_STRONG_CACHE = node->next;
    if (node->next)
        node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

static void push_front(tzcore_state *state, StrongCacheNode *node) noexcept {
    node->prev = nullptr;
    node->next = state->TZCORE_STRONG_CACHE;
    if (node->next)
        node->next->prev = node;
    state->TZCORE_STRONG_CACHE = node;
}

// The cached zone as a new reference; nullptr without an error on a miss, with one when a key
// comparison failed.
static PyObject *zone_from_strong_cache(tzcore_state *state, PyTypeObject *type,
                                        PyObject *key) noexcept {
    if (!has_strong_cache(state, type))
        return nullptr;
    StrongCacheCopy copy(state->TZCORE_STRONG_CACHE);
    int i = copy.find(key);
    if (i < 0)
        return nullptr;
    if (StrongCacheNode *node = find_node_by_zone(state, copy.zones[i].get())) {
        unlink_node(state, node);
        push_front(state, node);
    }
    return copy.zones[i].clone().release();
}

// Puts (key, zone) at the front and frees the nodes past the eighth.  A node that cannot be
// allocated leaves the zone uncached, and no error.
static void update_strong_cache(tzcore_state *state, PyTypeObject *type, PyObject *key,
                                PyObject *zone) noexcept {
    if (!has_strong_cache(state, type))
        return;
    auto *node = static_cast<StrongCacheNode *>(PyMem_Malloc(sizeof(StrongCacheNode)));
    if (!node)
        return;
    node->key = Py_NewRef(key);
    node->zone = Py_NewRef(zone);
    push_front(state, node);
    StrongCacheNode *last = node;
    for (int i = 1; i < TZCORE_STRONG_CACHE_MAX_SIZE && last->next; ++i)
        last = last->next;
    // Detached before any reference goes, so that code run by a zone's death sees a whole list.
    if (StrongCacheNode *rest = std::exchange(last->next, nullptr)) {
        rest->prev = nullptr;
        free_strong_cache(rest);
    }
}

static int eject_from_strong_cache(tzcore_state *state, PyTypeObject *type,
                                   PyObject *key) noexcept {
    if (!has_strong_cache(state, type))
        return 0;
    StrongCacheCopy copy(state->TZCORE_STRONG_CACHE);
    int i = copy.find(key);
    if (i == -2)
        return -1;
    if (i >= 0)
        if (StrongCacheNode *node = find_node_by_zone(state, copy.zones[i].get())) {
            unlink_node(state, node);
            free_strong_cache(node);
        }
    return 0;
}

static void clear_strong_cache(tzcore_state *state, PyTypeObject *type) noexcept {
    if (has_strong_cache(state, type))
        free_strong_cache(std::exchange(state->TZCORE_STRONG_CACHE, nullptr));
}

// The class's weak cache, as a reference of the caller's own: a subclass's attribute may be
// replaced by code that runs while the caller uses it.
static ext::Ref get_weak_cache(tzcore_state *state, PyTypeObject *type) noexcept {
    if (type == state->TzCoreType)
        return ext::Ref::borrow(state->TZCORE_WEAK_CACHE);
    return ext::Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "_weak_cache"));
}

static PyObject *tzcore_cached(tzcore_state *state, PyTypeObject *type, PyObject *key) noexcept {
    if (PyObject *hit = zone_from_strong_cache(state, type, key))
        return hit;
    if (PyErr_Occurred())
        return nullptr;
    ext::Ref weak_cache = get_weak_cache(state, type);
    if (!weak_cache)
        return nullptr;
    ext::Ref zone =
        ext::Ref::steal(PyObject_CallMethodOneArg(weak_cache.get(), state->str_get, key));
    if (!zone)
        return nullptr;
    if (zone.get() == Py_None) {
        ext::Ref fresh = ext::Ref::steal(tzcore_new_instance(state, type, key));
        if (!fresh)
            return nullptr;
        zone = ext::Ref::steal(
            PyObject_CallMethod(weak_cache.get(), "setdefault", "OO", key, fresh.get()));
        if (!zone)
            return nullptr;
        // A subclass's cache is a plain attribute: what comes back may be anything.
        if (PyObject_TypeCheck(zone.get(), state->TzCoreType))
            as_tzcore(zone.get())->source = SOURCE_CACHE;
    }
    update_strong_cache(state, type, key, zone.get());
    return zone.release();
}

/*@signet
class TzCore:
    @c_name("tzcore_TzCore")
    def __new__(type, key: object): ...
@end*/
static PyObject *tzcore_TzCore_impl(PyTypeObject *type, PyObject *key) noexcept {
    tzcore_state *state = tzcore_get_state_by_self(type);
    if (!state)
        return nullptr;
    return tzcore_cached(state, type, key);
}

/*@signet
class TzCore:
    @classmethod
    def clear_cache(type, cls: defining_class, *, only_keys: object = None):
        "Clear the TzCore cache."
@end*/
static PyObject *tzcore_clear_cache_impl(PyTypeObject *type, PyTypeObject *cls,
                                         PyObject *only_keys) noexcept {
    tzcore_state *state = tzcore_get_state_by_cls(cls);
    ext::Ref weak_cache = get_weak_cache(state, type);
    if (!weak_cache)
        return nullptr;
    if (only_keys == Py_None) {
        ext::Ref r = ext::Ref::steal(PyObject_CallMethod(weak_cache.get(), "clear", nullptr));
        // The strong cache goes all the same; zones dying meanwhile must not see the error.
        PyObject *exc = PyErr_GetRaisedException();
        clear_strong_cache(state, type);
        PyErr_SetRaisedException(exc);
        if (!r)
            return nullptr;
        Py_RETURN_NONE;
    }
    ext::Ref iter = ext::Ref::steal(PyObject_GetIter(only_keys));
    if (!iter)
        return nullptr;
    while (ext::Ref key = ext::Ref::steal(PyIter_Next(iter.get()))) {
        if (eject_from_strong_cache(state, type, key.get()) < 0)
            return nullptr;
        ext::Ref r =
            ext::Ref::steal(PyObject_CallMethod(weak_cache.get(), "pop", "OO", key.get(), Py_None));
        if (!r)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class TzCore:
    @classmethod
    def _unpickle(type, cls: defining_class, key: object,
                  from_cache: unsigned_char(bitwise=True), /):
        "Private method used in unpickling."
@end*/
static PyObject *tzcore__unpickle_impl(PyTypeObject *type, PyTypeObject *cls, PyObject *key,
                                       unsigned char from_cache) noexcept {
    tzcore_state *state = tzcore_get_state_by_cls(cls);
    if (from_cache)
        return tzcore_cached(state, type, key);
    return tzcore_new_instance(state, type, key); // source stays SOURCE_NOCACHE
}

static PyObject *tzcore_reduce(PyObject *op, PyObject *) noexcept {
    TzCoreObject *self = as_tzcore(op);
    if (self->source == SOURCE_FILE) {
        ext::Ref pickle = ext::Ref::steal(PyImport_ImportModule("pickle"));
        if (!pickle)
            return nullptr;
        ext::Ref error = ext::Ref::steal(PyObject_GetAttrString(pickle.get(), "PicklingError"));
        if (!error)
            return nullptr;
        PyErr_SetString(error.get(), "Cannot pickle a TzCore file from a file stream.");
        return nullptr;
    }
    ext::Ref unpickle = ext::Ref::steal(PyObject_GetAttrString(op, "_unpickle"));
    if (!unpickle)
        return nullptr;
    unsigned char from_cache = self->source == SOURCE_CACHE;
    return Py_BuildValue("O(OB)", unpickle.get(), self->key ? self->key : Py_None, from_cache);
}

// Every subclass gets a weak cache of its own; the base class's __init_subclass__ is not
// called.
static PyObject *tzcore_init_subclass(PyObject *cls, PyObject *, PyObject *) noexcept {
    ext::Ref weak_cache = ext::Ref::steal(new_weak_cache());
    if (!weak_cache || PyObject_SetAttrString(cls, "_weak_cache", weak_cache.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- slots ----------------------------------------------------------------------------------

static PyObject *tzcore_repr(PyObject *op) noexcept {
    TzCoreObject *self = as_tzcore(op);
    const char *type_name = Py_TYPE(op)->tp_name;
    if (self->key && self->key != Py_None)
        return PyUnicode_FromFormat("%s(key=%R)", type_name, self->key);
    if (self->file_repr)
        return PyUnicode_FromFormat("%s.from_file(%U)", type_name, self->file_repr);
    return PyUnicode_FromFormat("%s(key=None)", type_name);
}

static PyObject *tzcore_str(PyObject *op) noexcept {
    TzCoreObject *self = as_tzcore(op);
    if (self->key && self->key != Py_None)
        return Py_NewRef(self->key);
    return tzcore_repr(op);
}

static int tzcore_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(as_tzcore(op)->key), visit, arg);
}

static int tzcore_clear(PyObject *op) noexcept {
    TzCoreObject *self = as_tzcore(op);
    ext::clear_refs(std::tie(self->key, self->file_repr));
    return 0;
}

static void tzcore_dealloc(PyObject *op) noexcept {
    TzCoreObject *self = as_tzcore(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (self->weakreflist)
        PyObject_ClearWeakRefs(op);
    free_transition_data(self);
    free_tzrule(&self->tzrule_after);
    tzcore_clear(op);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(op);
    Py_DECREF(type);
}

// ---- tables ---------------------------------------------------------------------------------

static PyMemberDef tzcore_members[] = {
    {"key", Py_T_OBJECT_EX, offsetof(TzCoreObject, key), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(TzCoreObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef tzcore_methods[] = {
    tzcore_clear_cache_METHODDEF,
    tzcore_no_cache_METHODDEF,
    tzcore_from_file_METHODDEF,
    tzcore_utcoffset_METHODDEF,
    tzcore_dst_METHODDEF,
    tzcore_tzname_METHODDEF,
    {"fromutc", tzcore_fromutc, METH_O,
     PyDoc_STR("Given a datetime with local time in UTC, retrieve an adjusted datetime in local "
               "time.")},
    {"__reduce__", tzcore_reduce, METH_NOARGS,
     PyDoc_STR("Function for serialization with the pickle protocol.")},
    tzcore__unpickle_METHODDEF,
    {"__init_subclass__", _PyCFunction_CAST(tzcore_init_subclass),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, PyDoc_STR("Function to initialize subclasses.")},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot tzcore_slots[] = {{Py_tp_repr, (void *)tzcore_repr},
                                     {Py_tp_str, (void *)tzcore_str},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_methods, tzcore_methods},
                                     {Py_tp_members, tzcore_members},
                                     {Py_tp_new, (void *)tzcore_TzCore},
                                     {Py_tp_dealloc, (void *)tzcore_dealloc},
                                     {Py_tp_traverse, (void *)tzcore_traverse},
                                     {Py_tp_clear, (void *)tzcore_clear},
                                     {0, nullptr}};

PyType_Spec tzcore_spec = {
    .name = "tzcore.TzCore",
    .basicsize = sizeof(TzCoreObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = tzcore_slots,
};
