// _tzcore: POSIX TZ rule strings (the extended form of RFC 8536) and their yearly evaluation.
#include "_tzcore.h"

#include <algorithm>
#include <utility>

// ---- calendar -------------------------------------------------------------------------------

static const int DAYS_IN_MONTH[] = {-1, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static const int DAYS_BEFORE_MONTH[] = {-1, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_leap_year(int year) noexcept {
    const unsigned int ayear = static_cast<unsigned int>(year);
    return ayear % 4 == 0 && (ayear % 100 != 0 || ayear % 400 == 0);
}

// Floor division: the rules of year 0 (the year before datetime's first) count back from it.
static int64_t floor_div(int64_t a, int64_t b) noexcept { return a / b - (a % b < 0); }

int64_t ymd_to_ord(int64_t year, int month, int day) noexcept {
    int64_t y = year - 1;
    int64_t days_before_year = y * 365 + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
    int64_t days_before_month = DAYS_BEFORE_MONTH[month];
    if (month > 2 && is_leap_year(static_cast<int>(year)))
        days_before_month += 1;
    return days_before_year + days_before_month + day;
}

static int64_t calendarrule_year_to_timestamp(const TransitionRuleType *base_self,
                                              int year) noexcept {
    auto *self = reinterpret_cast<const CalendarRule *>(base_self);
    // The weekday of the month's first day, 0 = Monday.
    int first_day = static_cast<int>(((ymd_to_ord(year, self->month, 1) + 6) % 7 + 7) % 7);
    int days_in_month = DAYS_IN_MONTH[self->month];
    if (self->month == 2 && is_leap_year(year))
        days_in_month += 1;
    // The rule's weekday counts from Sunday = 0, which is 7 in the Monday-based count.
    int month_day = ((self->day - (first_day + 1)) % 7 + 7) % 7 + 1;
    month_day += (self->week - 1) * 7;
    if (month_day > days_in_month) // week 5: the last occurrence
        month_day -= 7;
    int64_t ordinal = ymd_to_ord(year, self->month, month_day) - EPOCHORDINAL;
    return ordinal * 86400 + self->hour * 3600 + self->minute * 60 + self->second;
}

static int64_t dayrule_year_to_timestamp(const TransitionRuleType *base_self, int year) noexcept {
    auto *self = reinterpret_cast<const DayRule *>(base_self);
    int64_t days_before = self->day;
    if (self->julian) { // February 29 is never counted
        days_before -= 1;
        if (self->day >= 60 && is_leap_year(year))
            days_before += 1;
    }
    int64_t ordinal = ymd_to_ord(year, 1, 1) - EPOCHORDINAL + days_before;
    return ordinal * 86400 + self->hour * 3600 + self->minute * 60 + self->second;
}

static int check_rule_hour(int hour) noexcept {
    if (hour < -167 || hour > 167) {
        PyErr_Format(PyExc_ValueError, "Hour must be in [-167, 167], not: %d", hour);
        return -1;
    }
    return 0;
}

static int calendarrule_new(int month, int week, int day, int hour, int minute, int second,
                            TransitionRuleType **out) noexcept {
    if (month < 1 || month > 12) {
        PyErr_SetString(PyExc_ValueError, "Month must be in [1, 12]");
        return -1;
    }
    if (week < 1 || week > 5) {
        PyErr_SetString(PyExc_ValueError, "Week must be in [1, 5]");
        return -1;
    }
    if (day < 0 || day > 6) {
        PyErr_SetString(PyExc_ValueError, "Day must be in [0, 6]");
        return -1;
    }
    if (check_rule_hour(hour) < 0)
        return -1;
    auto *rule = static_cast<CalendarRule *>(PyMem_Calloc(1, sizeof(CalendarRule)));
    if (!rule) {
        PyErr_NoMemory();
        return -1;
    }
    rule->base.year_to_timestamp = calendarrule_year_to_timestamp;
    rule->month = static_cast<uint8_t>(month);
    rule->week = static_cast<uint8_t>(week);
    rule->day = static_cast<uint8_t>(day);
    rule->hour = static_cast<int16_t>(hour);
    rule->minute = static_cast<int8_t>(minute);
    rule->second = static_cast<int8_t>(second);
    *out = &rule->base;
    return 0;
}

static int dayrule_new(int julian, int day, int hour, int minute, int second,
                       TransitionRuleType **out) noexcept {
    int lower = julian ? 1 : 0;
    if (day < lower || day > 365) {
        PyErr_Format(PyExc_ValueError, "day must be in [%d, 365], not: %d", lower, day);
        return -1;
    }
    if (check_rule_hour(hour) < 0)
        return -1;
    auto *rule = static_cast<DayRule *>(PyMem_Calloc(1, sizeof(DayRule)));
    if (!rule) {
        PyErr_NoMemory();
        return -1;
    }
    rule->base.year_to_timestamp = dayrule_year_to_timestamp;
    rule->julian = static_cast<uint8_t>(julian);
    rule->day = static_cast<uint16_t>(day);
    rule->hour = static_cast<int16_t>(hour);
    rule->minute = static_cast<int8_t>(minute);
    rule->second = static_cast<int8_t>(second);
    *out = &rule->base;
    return 0;
}

// ---- parsing --------------------------------------------------------------------------------

static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
static bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads `min` to `max` (at most 3) digits; a digit after the max-th is left in place.
static int parse_digits(const char **p, int min, int max, int *value) noexcept {
    int v = 0, i = 0;
    for (; i < max && is_digit(**p); ++i, ++*p)
        v = v * 10 + (**p - '0');
    if (i < min)
        return -1;
    *value = v;
    return 0;
}

// -1 without an exception for a malformed abbreviation; -1 with one when the str failed.
static int parse_abbr(const char **p, PyObject **abbr) noexcept {
    const char *s = *p, *start, *stop;
    if (*s == '<') {
        start = ++s;
        while (*s != '>') {
            if (!(is_alpha(*s) || is_digit(*s) || *s == '+' || *s == '-'))
                return -1; // includes the end of the string
            ++s;
        }
        stop = s++;
    } else {
        start = s;
        while (is_alpha(*s))
            ++s;
        stop = s;
        if (stop == start)
            return -1;
    }
    *abbr = PyUnicode_FromStringAndSize(start, stop - start);
    if (!*abbr)
        return -1;
    *p = s;
    return 0;
}

// [+-]hh[:mm[:ss]] with 1 to 3 digits of hours; the sign applies to all three parts.
static int parse_transition_time(const char **p, int *hour, int *minute, int *second) noexcept {
    const char *s = *p;
    int sign = 1;
    if (*s == '+' || *s == '-') {
        sign = *s == '-' ? -1 : 1;
        ++s;
    }
    int h = 0, m = 0, sec = 0;
    if (parse_digits(&s, 1, 3, &h) < 0)
        return -1;
    if (*s == ':') {
        ++s;
        if (parse_digits(&s, 2, 2, &m) < 0)
            return -1;
        if (*s == ':') {
            ++s;
            if (parse_digits(&s, 2, 2, &sec) < 0)
                return -1;
        }
    }
    *hour = sign * h;
    *minute = sign * m;
    *second = sign * sec;
    *p = s;
    return 0;
}

// An offset: the amount to add to local time to reach UTC, so the UTC offset is its negation.
static int parse_tz_delta(const char **p, long *seconds) noexcept {
    int hour, minute, second;
    const char *s = *p;
    if (parse_transition_time(&s, &hour, &minute, &second) < 0)
        return -1;
    long offset = -(hour * 3600L + minute * 60L + second);
    if (!is_utc_offset(offset))
        return -1;
    *seconds = offset;
    *p = s;
    return 0;
}

// -1, with or without an exception; the caller reports every failure as a malformed rule.
static int parse_transition_rule(const char **p, TransitionRuleType **out) noexcept {
    const char *s = *p;
    int hour = 2, minute = 0, second = 0;
    if (*s == 'M') {
        ++s;
        int month, week, day;
        if (parse_digits(&s, 1, 2, &month) < 0 || *s++ != '.')
            return -1;
        if (parse_digits(&s, 1, 1, &week) < 0 || *s++ != '.')
            return -1;
        if (parse_digits(&s, 1, 1, &day) < 0)
            return -1;
        if (*s == '/' && (++s, parse_transition_time(&s, &hour, &minute, &second) < 0))
            return -1;
        if (calendarrule_new(month, week, day, hour, minute, second, out) < 0)
            return -1;
    } else {
        int julian = 0, day;
        if (*s == 'J') {
            julian = 1;
            ++s;
        }
        if (parse_digits(&s, 1, 3, &day) < 0)
            return -1;
        if (*s == '/' && (++s, parse_transition_time(&s, &hour, &minute, &second) < 0))
            return -1;
        if (dayrule_new(julian, day, hour, minute, second, out) < 0)
            return -1;
    }
    *p = s;
    return 0;
}

static int tz_str_error(const char *format, PyObject *tz_str_obj) noexcept {
    PyErr_Format(PyExc_ValueError, format, tz_str_obj);
    return -1;
}

int parse_tz_str(tzcore_state *state, PyObject *tz_str_obj, _tzrule *out) noexcept {
    const char *p = PyBytes_AsString(tz_str_obj);
    if (!p)
        return -1;
    ext::Ref std_abbr, dst_abbr;
    PyObject *abbr = nullptr;
    long std_offset = 0, dst_offset = 0;
    TransitionRuleType *start = nullptr, *end = nullptr;
    auto fail = [&](const char *format) noexcept {
        PyMem_Free(start);
        PyMem_Free(end);
        return format ? tz_str_error(format, tz_str_obj) : -1;
    };

    if (parse_abbr(&p, &abbr) < 0)
        return fail(PyErr_Occurred() ? nullptr : "Invalid STD format in %R");
    std_abbr = ext::Ref::steal(abbr);
    if (parse_tz_delta(&p, &std_offset) < 0)
        return fail("Invalid STD offset in %R");
    if (*p == '\0')
        return build_tzrule(state, std_abbr.get(), nullptr, std_offset, 0, nullptr, nullptr, out);

    abbr = nullptr;
    if (parse_abbr(&p, &abbr) < 0)
        return fail(PyErr_Occurred() ? nullptr : "Invalid DST format in %R");
    dst_abbr = ext::Ref::steal(abbr);
    if (*p == ',')
        dst_offset = std_offset + 3600;
    else if (parse_tz_delta(&p, &dst_offset) < 0)
        return fail("Invalid DST offset in %R");
    if (!is_utc_offset(dst_offset))
        return fail("Invalid DST offset in %R");

    for (TransitionRuleType **rule : {&start, &end}) {
        if (*p != ',')
            return fail("Missing transition rules in TZ string: %R");
        ++p;
        if (parse_transition_rule(&p, rule) < 0) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError))
                return fail(nullptr); // no fault of the string's
            PyErr_Clear();
            return fail("Malformed transition rule in TZ string: %R");
        }
    }
    if (*p != '\0')
        return fail("Extraneous characters at end of TZ string: %R");
    if (build_tzrule(state, std_abbr.get(), dst_abbr.get(), std_offset, dst_offset, start, end,
                     out) < 0)
        return fail(nullptr);
    return 0;
}

int build_tzrule(tzcore_state *state, PyObject *std_abbr, PyObject *dst_abbr, long std_offset,
                 long dst_offset, TransitionRuleType *start, TransitionRuleType *end,
                 _tzrule *out) noexcept {
    _tzrule rv{};
    rv.start = start;
    rv.end = end;
    if (build_ttinfo(state, std_offset, 0, std_abbr, &rv.std) < 0) {
        xdecref_ttinfo(&rv.std);
        return -1;
    }
    if (dst_abbr) {
        // Both offsets come from the TZ string, each within a day of UTC.
        rv.dst_diff = static_cast<int>(dst_offset - std_offset);
        if (build_ttinfo(state, dst_offset, rv.dst_diff, dst_abbr, &rv.dst) < 0) {
            xdecref_ttinfo(&rv.std);
            xdecref_ttinfo(&rv.dst);
            return -1;
        }
    } else {
        rv.std_only = 1;
    }
    *out = rv;
    return 0;
}

void free_tzrule(_tzrule *rule) noexcept {
    xdecref_ttinfo(&rule->std);
    if (!rule->std_only)
        xdecref_ttinfo(&rule->dst);
    PyMem_Free(std::exchange(rule->start, nullptr));
    PyMem_Free(std::exchange(rule->end, nullptr));
}

// ---- evaluation -----------------------------------------------------------------------------

void tzrule_transitions(const _tzrule *rule, int year, int64_t *start, int64_t *end) noexcept {
    *start = rule->start->year_to_timestamp(rule->start, year);
    *end = rule->end->year_to_timestamp(rule->end, year);
}

// One change of a rule in UTC: the instant and whether it goes into DST.
struct RuleChange {
    int64_t at;
    bool to_dst;
};

// Appends the two changes of local year `year` in UTC, the earlier first; at a tie the change
// out of DST comes first, so that DST holds on (a rule whose DST lasts all year).
static RuleChange *year_changes(const _tzrule *rule, int year, RuleChange *out) noexcept {
    int64_t start, end;
    tzrule_transitions(rule, year, &start, &end);
    RuleChange into{sat_sub(start, rule->std.utcoff_seconds), true};
    RuleChange out_of{sat_sub(end, rule->dst.utcoff_seconds), false};
    *out++ = into.at < out_of.at ? into : out_of;
    *out++ = into.at < out_of.at ? out_of : into;
    return out;
}

// UTC midnight at the start of `year`.
static int64_t new_year_at(int64_t year) noexcept {
    return (ymd_to_ord(year, 1, 1) - EPOCHORDINAL) * 86400;
}

// How far a year's changes can fall into its neighbours, in UTC: a day past its end (day 365
// of a common year), 167 hours either way (a rule's hour), and less than a day of offset.
constexpr int64_t RULE_REACH = (1 + 7 + 1) * 86400;

// The type in force at the UTC instant `ts`, a function of the instant alone: the latest change
// at or before it.  A year's changes come after the same rule's changes of the year before, so
// that latest change is one of the instant's UTC year or of the year before (whose last change
// may fall days into this one, and then stands for all of it); near the ends of the year, of
// the year before that or of the year after.  `year` is the local year of `ts` or its UTC year.
// *fold: the local time repeats an earlier one.
static const _ttinfo *rule_at_utc(const _tzrule *rule, int64_t ts, int year,
                                  unsigned char *fold) noexcept {
    int64_t new_year = new_year_at(year), next_year = new_year_at(int64_t{year} + 1);
    if (ts < new_year) { // the UTC year is the one before
        year -= 1;
        next_year = std::exchange(new_year, new_year_at(year));
    } else if (ts >= next_year) {
        year += 1;
        new_year = std::exchange(next_year, new_year_at(int64_t{year} + 1));
    }
    RuleChange own[2], changes[8], *last = changes;
    year_changes(rule, year, own);
    // A rule's change comes 364 days or more after its change of the year before, so when the
    // year's two changes lie less apart, those of the years before come before its first: past
    // that first, and past the span its clocks may repeat after it (under two days: each offset
    // is under one), they neither stand nor tell what the first change left.
    bool own_suffice = own[1].at - own[0].at < 364 * 86400 && ts - own[0].at >= 2 * 86400;
    if (!own_suffice) {
        if (ts < new_year + RULE_REACH)
            last = year_changes(rule, year - 2, last);
        last = year_changes(rule, year - 1, last);
    }
    *last++ = own[0];
    *last++ = own[1];
    if (ts >= next_year - RULE_REACH)
        last = year_changes(rule, year + 1, last);
    // A stable sort by instant: at a tie the later year's change comes last and wins.
    size_t count = static_cast<size_t>(last - changes);
    for (size_t i = 1; i < count; i++)
        for (size_t j = i; j > 0 && changes[j].at < changes[j - 1].at; j--)
            std::swap(changes[j], changes[j - 1]);
    size_t i = count; // past the latest change at or before ts
    while (i > 0 && changes[i - 1].at > ts)
        i--;
    if (i == 0) { // before them all: the state the first one changes
        *fold = 0;
        return changes[0].to_dst ? &rule->std : &rule->dst;
    }
    const _ttinfo *now = changes[i - 1].to_dst ? &rule->dst : &rule->std;
    bool was_dst = i >= 2 ? changes[i - 2].to_dst : !changes[i - 1].to_dst;
    const _ttinfo *before = was_dst ? &rule->dst : &rule->std;
    // Local times repeat for as long as the clocks went back.
    *fold = sat_sub(before->utcoff_seconds, now->utcoff_seconds) > sat_sub(ts, changes[i - 1].at);
    return now;
}

// A local time is read as the earlier of its two possible instants with fold 0 and as the
// later with fold 1: in a gap the type before it, then the type after; in a repeated span the
// first occurrence, then the second.
const _ttinfo *find_tzrule_ttinfo(const _tzrule *rule, int64_t ts, unsigned char fold,
                                  int year) noexcept {
    if (rule->std_only)
        return &rule->std;
    int64_t as_std = sat_sub(ts, rule->std.utcoff_seconds);
    int64_t as_dst = sat_sub(ts, rule->dst.utcoff_seconds);
    unsigned char repeats;
    return rule_at_utc(rule, fold ? std::max(as_std, as_dst) : std::min(as_std, as_dst), year,
                       &repeats);
}

const _ttinfo *find_tzrule_ttinfo_fromutc(const _tzrule *rule, int64_t ts, int year,
                                          unsigned char *fold) noexcept {
    *fold = 0;
    if (rule->std_only)
        return &rule->std;
    return rule_at_utc(rule, ts, year, fold);
}
