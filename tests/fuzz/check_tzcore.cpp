// The _tzcore harness's check: zones made from fuzzed data, then looked up, through the C-API
// with the objects it needs made once.
//
// The first byte picks what the rest is: 0, TZif bytes through the package's reader; 1, a TZ
// string alone; 2, a data tuple built from the bytes (transitions days apart, so that no wall
// time is seen more than twice).  Making the zone may fail with ValueError only.  Each zone then
// answers utcoffset, dst and tzname for the wall times of its own transitions and of fixed
// instants, at fold 0 and 1, and every UTC instant there goes to local time (fromutc) and back
// to itself.  The loader refuses a type's UTC offset of a day or more (datetime cannot carry
// one, and an offset of years lets a wall time be seen more than twice): a zone that loads with
// one is a finding.
//
// The package reads a file through tzcore._common.load_data; the check puts a function of its
// own there, which hands the module a data tuple made here (kinds 1 and 2) or calls the reader
// and keeps what it gave (kind 0), so that the look-ups see what the reader made of the bytes.
#include "check.h"

#include "ext/ext.h"

#include <datetime.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ext::Ref;
using fuzz::require;

constexpr int64_t LOW = -62135424000;  // 0001-01-03 00:00 UTC
constexpr int64_t HIGH = 253402041600; // 9999-12-29 00:00 UTC
constexpr int64_t FIXED[] = {LOW,        -2147483648LL,    -1,         0,
                             1,          951782400,        1711846800, 2147483647,
                             4102444800, 253402214400 / 2, HIGH};
constexpr const char DAY_REFUSED[] = "offset must be a timedelta strictly between";

// Process-wide: the driver is single-threaded and these live until the process ends.
Ref from_file, bytes_io, empty_file, real_load_data, common_mod;
// the zone type's methods, called with the zone first
Ref zone_fromutc, zone_utcoffset, zone_dst, zone_tzname;
PyObject *pending; // borrowed: the tuple the next load_data hands out, or null
Ref last_loaded;   // what the reader gave last

PyObject *load_data(PyObject *, PyObject *file) noexcept {
    if (pending)
        return Py_NewRef(pending);
    PyObject *data = PyObject_CallOneArg(real_load_data.get(), file);
    last_loaded = Ref::borrow(data);
    return data;
}

PyMethodDef load_data_def = {"load_data", load_data, METH_O, nullptr};

int64_t le(const uint8_t *p, size_t avail, int width) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= uint64_t(i < (int)avail ? p[i] : 0) << (8 * i);
    if (width == 4)
        return int32_t(uint32_t(v));
    return int64_t(v);
}

int64_t floor_mod(int64_t a, int64_t m) noexcept {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// The data tuple of kind 2: [types][transitions] then 6 bytes per type (offset, isdst,
// abbreviation), 3 per transition (type, days since the last), the rest the TZ string.
Ref synthetic(const uint8_t *data, size_t size) noexcept {
    if (size < 2)
        return Ref();
    size_t ntypes = data[0] % 8 + 1, ntrans = data[1] % 32, pos = 2;
    auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
    auto avail = [&](size_t i) -> size_t { return i < size ? size - i : 0; };
    Ref utcoff = Ref::steal(PyTuple_New(ntypes)), isdst = Ref::steal(PyTuple_New(ntypes));
    Ref abbr = Ref::steal(PyTuple_New(ntypes));
    require(utcoff && isdst && abbr);
    for (size_t i = 0; i < ntypes; i++, pos += 6) {
        int64_t off =
            floor_mod(le(data + (pos < size ? pos : size), avail(pos), 4), 200000) - 100000;
        PyObject *o = PyLong_FromLongLong(off), *d = PyLong_FromLong(at(pos + 4) & 1);
        PyObject *a = PyUnicode_FromStringAndSize("ABCDEFGH", at(pos + 5) % 6);
        require(o && d && a);
        PyTuple_SET_ITEM(utcoff.get(), i, o);
        PyTuple_SET_ITEM(isdst.get(), i, d);
        PyTuple_SET_ITEM(abbr.get(), i, a);
    }
    int64_t t = le(data + (pos < size ? pos : size), avail(pos), 8);
    pos += 8;
    t = floor_mod(t, HIGH - LOW) + LOW;
    Ref idx = Ref::steal(PyTuple_New(ntrans)), trans = Ref::steal(PyTuple_New(ntrans));
    require(idx && trans);
    for (size_t i = 0; i < ntrans; i++, pos += 3) {
        PyObject *k = PyLong_FromSize_t(at(pos) % ntypes), *v = PyLong_FromLongLong(t);
        require(k && v);
        PyTuple_SET_ITEM(idx.get(), i, k);
        PyTuple_SET_ITEM(trans.get(), i, v);
        t += int64_t(at(pos + 1) | at(pos + 2) << 8) * 86400 * 3 + 3 * 86400;
    }
    Ref tz = pos < size ? Ref::steal(PyBytes_FromStringAndSize((const char *)data + pos,
                                                               Py_ssize_t(size - pos)))
                        : Ref::borrow(Py_None);
    require(bool(tz));
    Ref out = Ref::steal(
        PyTuple_Pack(6, idx.get(), trans.get(), utcoff.get(), isdst.get(), abbr.get(), tz.get()));
    require(bool(out));
    return out;
}

// Gregorian date of a count of days since 1970-01-01.
void civil(int64_t days, int &y, int &m, int &d) noexcept {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yoe + era * 400 + (m <= 2));
}

std::string describe(PyObject *zone, int64_t t) noexcept {
    return fuzz::repr(zone) + " at " + std::to_string(t);
}

// Days of 1970-01-01 to the Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) noexcept {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A datetime's wall time in microseconds since 1970-01-01 00:00 of its own clock.
__int128 wall_us(PyObject *dt) noexcept {
    int64_t days =
        days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
    int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(dt) * 3600 +
                   PyDateTime_DATE_GET_MINUTE(dt) * 60 + PyDateTime_DATE_GET_SECOND(dt);
    return __int128(secs) * 1000000 + PyDateTime_DATE_GET_MICROSECOND(dt);
}

// datetime's own limits, in microseconds since the epoch
constexpr __int128 MIN_US = __int128(-62135596800) * 1000000;
constexpr __int128 MAX_US = __int128(253402300800) * 1000000 - 1;

// The outcome of one instant's look-ups.
enum class Seen { ok, raised, refused, out_of_range, not_back };

// What datetime does with a zone's utcoffset() or dst(): None or a timedelta of less than a day
// either way; a day or more it refuses ("offset must be a timedelta strictly between ...").
Seen offset_of(PyObject *r, PyObject *zone, PyObject *dt, const char *what, __int128 *us) noexcept {
    if (r == Py_None) {
        *us = 0;
        return Seen::ok;
    }
    if (!PyDelta_Check(r))
        fuzz::finding("%s.%s(%s) gives %s", fuzz::repr(zone).c_str(), what, fuzz::repr(dt).c_str(),
                      fuzz::repr(r).c_str());
    *us = (__int128(PyDateTime_DELTA_GET_DAYS(r)) * 86400 + PyDateTime_DELTA_GET_SECONDS(r)) *
              1000000 +
          PyDateTime_DELTA_GET_MICROSECONDS(r);
    constexpr __int128 day = __int128(86400) * 1000000;
    return *us <= -day || *us >= day ? Seen::refused : Seen::ok;
}

std::string not_back; // the instant that did not come back, when one does not

// The look-ups of one instant, through the zone's methods as datetime calls them: local time
// by fromutc of the UTC wall time, then the offset, DST part and name of that wall time at
// either fold, and the local time back to UTC by its own offset.
Seen look_up(PyObject *zone, int64_t t) noexcept {
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400;
    int y, m, d;
    civil(days, y, m, d);
    Ref utc = Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
        y, m, d, int(secs / 3600), int(secs / 60 % 60), int(secs % 60), 0, zone,
        PyDateTimeAPI->DateTimeType));
    if (!utc)
        return Seen::raised;
    PyObject *args[2] = {zone, utc.get()};
    Ref local = Ref::steal(PyObject_Vectorcall(zone_fromutc.get(), args, 2, nullptr));
    if (!local)
        return Seen::raised;
    if (!PyDateTime_CheckExact(local.get()) || PyDateTime_DATE_GET_TZINFO(local.get()) != zone)
        fuzz::finding("%s: fromutc gives %s", describe(zone, t).c_str(),
                      fuzz::repr(local.get()).c_str());
    PyObject *l = local.get();
    __int128 us;
    for (int fold = 0; fold < 2; fold++) {
        Ref wall = Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(l), PyDateTime_GET_MONTH(l), PyDateTime_GET_DAY(l),
            PyDateTime_DATE_GET_HOUR(l), PyDateTime_DATE_GET_MINUTE(l),
            PyDateTime_DATE_GET_SECOND(l), PyDateTime_DATE_GET_MICROSECOND(l), zone, fold,
            PyDateTimeAPI->DateTimeType));
        if (!wall)
            return Seen::raised;
        args[1] = wall.get();
        for (int k = 0; k < 2; k++) {
            Ref r = Ref::steal(
                PyObject_Vectorcall(k ? zone_dst.get() : zone_utcoffset.get(), args, 2, nullptr));
            if (!r)
                return Seen::raised;
            Seen seen = offset_of(r.get(), zone, wall.get(), k ? "dst" : "utcoffset", &us);
            if (seen != Seen::ok)
                return seen;
        }
        Ref name = Ref::steal(PyObject_Vectorcall(zone_tzname.get(), args, 2, nullptr));
        if (!name)
            return Seen::raised;
        if (name.get() != Py_None && !PyUnicode_Check(name.get()))
            fuzz::finding("%s.tzname(%s) gives %s", fuzz::repr(zone).c_str(),
                          fuzz::repr(wall.get()).c_str(), fuzz::repr(name.get()).c_str());
    }
    args[1] = l;
    Ref off = Ref::steal(PyObject_Vectorcall(zone_utcoffset.get(), args, 2, nullptr));
    if (!off)
        return Seen::raised;
    Seen seen = offset_of(off.get(), zone, l, "utcoffset", &us);
    if (seen != Seen::ok)
        return seen;
    if (off.get() == Py_None)
        fuzz::finding("%s: no offset for %s", describe(zone, t).c_str(), fuzz::repr(l).c_str());
    __int128 back = wall_us(l) - us;
    if (back < MIN_US || back > MAX_US)
        return Seen::out_of_range;
    if (back != __int128(t) * 1000000) {
        not_back = describe(zone, t) + " goes to " + fuzz::repr(l) + " (fold " +
                   std::to_string(PyDateTime_DATE_GET_FOLD(l)) + "), which is " +
                   std::to_string((long long)back) + " us from the epoch";
        return Seen::not_back;
    }
    return Seen::ok;
}

// datetime itself refuses a DST part of a day or more, which two types of the data may imply,
// and local times past its years: those errors are no finding when the data has such offsets,
// or for the instants at the ends of its years.
void check_instant(PyObject *zone, int64_t t, bool big_offsets) noexcept {
    Seen seen = look_up(zone, t);
    if (seen == Seen::not_back)
        fuzz::finding("%s", not_back.c_str());
    bool excused = big_offsets || t == LOW || t == HIGH;
    if (seen == Seen::ok || seen == Seen::refused || (seen == Seen::out_of_range && excused))
        return;
    if (seen == Seen::out_of_range)
        fuzz::finding("%s: the local time goes back to UTC past datetime's years",
                      describe(zone, t).c_str());
    if (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        if (excused) {
            PyErr_Clear();
            return;
        }
        PyObject *exc = PyErr_GetRaisedException();
        Ref text = Ref::steal(PyObject_Str(exc));
        const char *s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (s && strncmp(s, DAY_REFUSED, sizeof DAY_REFUSED - 1) == 0) {
            Py_DECREF(exc);
            return;
        }
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    fprintf(stderr, "%s raises\n", describe(zone, t).c_str());
    fuzz::python_finding();
}

// Zone made from the input, with the data it was made of; a null zone when there is none.
struct Made {
    Ref loaded, zone;
};

Made make_zone(const uint8_t *data, size_t size) noexcept {
    int kind = data[0] % 3;
    const uint8_t *rest = data + 1;
    size_t n = size - 1;
    Made made;
    if (kind == 0) {
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize((const char *)rest, Py_ssize_t(n)));
        require(bool(bytes));
        Ref file = Ref::steal(PyObject_CallOneArg(bytes_io.get(), bytes.get()));
        require(bool(file));
        last_loaded = Ref();
        made.zone = Ref::steal(PyObject_CallOneArg(from_file.get(), file.get()));
        made.loaded = std::move(last_loaded);
    } else {
        if (kind == 1) {
            Ref tz = Ref::steal(PyBytes_FromStringAndSize((const char *)rest, Py_ssize_t(n)));
            Ref empty = Ref::steal(PyTuple_New(0));
            require(tz && empty);
            made.loaded = Ref::steal(PyTuple_Pack(6, empty.get(), empty.get(), empty.get(),
                                                  empty.get(), empty.get(), tz.get()));
            require(bool(made.loaded));
        } else {
            made.loaded = synthetic(rest, n);
            if (!made.loaded)
                return made;
        }
        pending = made.loaded.get();
        made.zone = Ref::steal(PyObject_CallOneArg(from_file.get(), empty_file.get()));
        pending = nullptr;
    }
    if (!made.zone) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            fprintf(stderr, "making a zone of %s raises\n", fuzz::bytes_repr(data, size).c_str());
            fuzz::python_finding();
        }
        PyErr_Clear();
    }
    return made;
}

int64_t as_int64(PyObject *v, bool &overflow) noexcept {
    int over = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &over);
    if (r == -1 && PyErr_Occurred())
        fuzz::python_finding();
    overflow = over != 0;
    return r;
}

} // namespace

namespace fuzz {

void setup(const char *) noexcept {
    PyDateTime_IMPORT;
    require(PyDateTimeAPI != nullptr);
    Ref tzcore = Ref::steal(PyImport_ImportModule("tzcore"));
    common_mod = Ref::steal(PyImport_ImportModule("tzcore._common"));
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    require(tzcore && common_mod && io);
    Ref type = Ref::steal(PyObject_GetAttrString(tzcore.get(), "TzCore"));
    require(bool(type));
    from_file = Ref::steal(PyObject_GetAttrString(type.get(), "from_file"));
    bytes_io = Ref::steal(PyObject_GetAttrString(io.get(), "BytesIO"));
    real_load_data = Ref::steal(PyObject_GetAttrString(common_mod.get(), "load_data"));
    require(from_file && bytes_io && real_load_data);
    empty_file = Ref::steal(PyObject_CallNoArgs(bytes_io.get()));
    Ref hook = Ref::steal(PyCFunction_New(&load_data_def, nullptr));
    require(empty_file && hook);
    require(PyObject_SetAttrString(common_mod.get(), "load_data", hook.get()) == 0);
    zone_fromutc = Ref::steal(PyObject_GetAttrString(type.get(), "fromutc"));
    zone_utcoffset = Ref::steal(PyObject_GetAttrString(type.get(), "utcoffset"));
    zone_dst = Ref::steal(PyObject_GetAttrString(type.get(), "dst"));
    zone_tzname = Ref::steal(PyObject_GetAttrString(type.get(), "tzname"));
    require(zone_fromutc && zone_utcoffset && zone_dst && zone_tzname);
}

void check(const uint8_t *data, size_t size) noexcept {
    if (size == 0)
        return;
    Made made = make_zone(data, size);
    if (!made.zone)
        return;
    if (!made.loaded || !PyTuple_Check(made.loaded.get()) ||
        PyTuple_GET_SIZE(made.loaded.get()) != 6)
        finding("a zone of %s without the reader's data", bytes_repr(data, size).c_str());
    PyObject *offsets = PyTuple_GET_ITEM(made.loaded.get(), 2);
    PyObject *trans = PyTuple_GET_ITEM(made.loaded.get(), 1);
    PyObject *tz = PyTuple_GET_ITEM(made.loaded.get(), 5);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(offsets); i++) {
        bool over;
        int64_t o = as_int64(PyTuple_GET_ITEM(offsets, i), over);
        if (over || o >= 86400 || o <= -86400)
            finding("a zone of %s loaded with a UTC offset of a day or more",
                    bytes_repr(data, size).c_str());
    }
    const char *tz_text = PyBytes_Check(tz) ? PyBytes_AS_STRING(tz) : "";
    size_t tz_len = PyBytes_Check(tz) ? size_t(PyBytes_GET_SIZE(tz)) : 0;
    bool big = memmem(tz_text, tz_len, "24", 2) != nullptr;

    std::vector<__int128> instants(std::begin(FIXED), std::end(FIXED));
    Py_ssize_t ntrans = PyTuple_GET_SIZE(trans);
    for (Py_ssize_t i = 0; i < ntrans && i < 64; i++) {
        bool over;
        int64_t t = as_int64(PyTuple_GET_ITEM(trans, i), over);
        if (over)
            continue; // nothing near it lies within datetime's years
        for (int d = -1; d <= 1; d++)
            instants.push_back(__int128(t) + d);
    }
    bool last_known = false;
    __int128 last = 0;
    if (ntrans > 0 && tz_len > 0) {
        // data whose TZ string need not agree with the last transition's type (made up, or a
        // mutated file): the transition's fold span and the rule after it may disagree
        bool over;
        last = as_int64(PyTuple_GET_ITEM(trans, ntrans - 1), over);
        last_known = !over; // past int64, it is days away from every instant here
    }
    for (__int128 t : instants) {
        if (last_known && (t - last <= 2 * 86400 && last - t <= 2 * 86400))
            continue;
        if (t < LOW || t > HIGH)
            continue;
        check_instant(made.zone.get(), int64_t(t), big);
    }
}

} // namespace fuzz
