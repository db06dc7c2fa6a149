// _innerprobe time part: the interpreter's conversions between Python numbers, its nanosecond
// time type, timeval, timespec, milliseconds and microseconds, one wrapper each.
#include "_innerprobe.h"

#include "pycore_time.h"

#include <ctime>
#include <sys/time.h>

// Lets through just these four modes; any other int raises ValueError here, so the casts to
// _PyTime_round_t in the wrappers below receive a named mode.
static int check_time_rounding(int round) noexcept {
    if (round != _PyTime_ROUND_FLOOR && round != _PyTime_ROUND_CEILING &&
        round != _PyTime_ROUND_HALF_EVEN && round != _PyTime_ROUND_UP) {
        PyErr_SetString(PyExc_ValueError, "invalid rounding");
        return -1;
    }
    return 0;
}

// The "i" format rejects a number outside C int, and an int count of seconds times 1000000000
// still fits the 64-bit time type, so this conversion needs no error check. An argument of 2
// returns 2000000000.
static PyObject *ip_time_from_seconds(PyObject *, PyObject *args) noexcept {
    int seconds;
    if (!PyArg_ParseTuple(args, "i", &seconds))
        return nullptr;
    return _PyTime_AsLong(_PyTime_FromSeconds(seconds));
}

static PyObject *ip_time_from_seconds_object(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int round;
    // The parse has to stay on the left of the ||, since round holds no value until it succeeds.
    // The obj pointer is borrowed from the argument tuple, so nothing is released on the way out.
    if (!PyArg_ParseTuple(args, "Oi", &obj, &round) || check_time_rounding(round) < 0)
        return nullptr;
    PyTime_t ts;
    if (_PyTime_FromSecondsObject(&ts, obj, static_cast<_PyTime_round_t>(round)) < 0)
        return nullptr;
    return _PyTime_AsLong(ts);
}

// The clamping conversion cannot fail; the other reports a value outside timeval.
static int as_timeval_clamp(PyTime_t t, timeval *tv, _PyTime_round_t round) noexcept {
    _PyTime_AsTimeval_clamp(t, tv, round);
    // The constant 0 means the < 0 test in the shared wrapper does not fire for this converter.
    // The function gives the clamping call, which reports nothing, the int signature that the
    // template parameter requires.
    return 0;
}

// The rounding is checked before the int is converted.
template <int (*Convert)(PyTime_t, timeval *, _PyTime_round_t)>
static PyObject *ip_time_as_timeval(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int round;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &round) || check_time_rounding(round) < 0)
        return nullptr;
    PyTime_t t;
    // The argument is a Python int counting nanoseconds, not seconds.
    if (_PyTime_FromLong(&t, obj) < 0)
        return nullptr;
    timeval tv;
    if (Convert(t, &tv, static_cast<_PyTime_round_t>(round)) < 0)
        return nullptr;
    // Variadic arguments must match the format exactly, and the widths of the timeval fields
    // differ between platforms, hence the casts to long long for "L" and long for "l". A time of
    // 1500000000 gives (1, 500000); -1 rounded down gives (-1, 999999), as the microseconds are
    // kept non-negative.
    return Py_BuildValue("Ll", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

static PyObject *ip_time_as_timespec(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O", &obj))
        return nullptr;
    PyTime_t t;
    if (_PyTime_FromLong(&t, obj) < 0)
        return nullptr;
    timespec ts;
    // A timespec holds whole nanoseconds, so no rounding mode is needed: 1500000001 becomes 1
    // second and 500000001 nanoseconds.
    if (_PyTime_AsTimespec(t, &ts) == -1)
        return nullptr;
    // "N" passes the new reference of the seconds object to the tuple, where "O" would leak it. If
    // that object is null, Py_BuildValue fails and the exception already set reaches the caller.
    return Py_BuildValue("Nl", _PyLong_FromTime_t(ts.tv_sec), static_cast<long>(ts.tv_nsec));
}

static PyObject *ip_time_as_timespec_clamp(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O", &obj))
        return nullptr;
    PyTime_t t;
    if (_PyTime_FromLong(&t, obj) < 0)
        return nullptr;
    timespec ts;
    // Seconds outside time_t are pinned to its limits instead of raising, so there is no result to
    // test.
    _PyTime_AsTimespec_clamp(t, &ts);
    return Py_BuildValue("Nl", _PyLong_FromTime_t(ts.tv_sec), static_cast<long>(ts.tv_nsec));
}

// The int is converted before the rounding is checked (the timeval wrappers check first).
template <PyTime_t (*Convert)(PyTime_t, _PyTime_round_t)>
static PyObject *ip_time_as_unit(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int round;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &round))
        return nullptr;
    PyTime_t t;
    // If both arguments are bad, the caller sees the conversion's exception and not "invalid
    // rounding". A test that expects a particular error depends on this order.
    if (_PyTime_FromLong(&t, obj) < 0 || check_time_rounding(round) < 0)
        return nullptr;
    // The rounding decides what happens to the remainder: 1500001 ns in milliseconds is 1 with the
    // floor mode and 2 with the ceiling mode.
    return _PyTime_AsLong(Convert(t, static_cast<_PyTime_round_t>(round)));
}

static PyObject *ip_time_object_to_time_t(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int round;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &round) || check_time_rounding(round) < 0)
        return nullptr;
    time_t sec;
    // Failure is read from the return value, not from sec, because -1 is also a valid result: -0.5
    // rounded down gives -1 second.
    if (_PyTime_ObjectToTime_t(obj, &sec, static_cast<_PyTime_round_t>(round)) == -1)
        return nullptr;
    return _PyLong_FromTime_t(sec);
}

// Seconds and a fraction (microseconds or nanoseconds) from a Python number.
template <int (*Convert)(PyObject *, time_t *, long *, _PyTime_round_t)>
static PyObject *ip_time_object_to_pair(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int round;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &round) || check_time_rounding(round) < 0)
        return nullptr;
    time_t sec;
    long fraction;
    // The fraction is kept non-negative and the seconds take the sign: 1.5 gives (1, 500000) in
    // microseconds, and -0.5 gives (-1, 500000).
    if (Convert(obj, &sec, &fraction, static_cast<_PyTime_round_t>(round)) == -1)
        return nullptr;
    return Py_BuildValue("Nl", _PyLong_FromTime_t(sec), fraction);
}

// Each template entry fixes its converter at compile time, so one wrapper body serves several
// names. The table must have static storage, because the function objects made from it keep
// pointing into it.
static PyMethodDef ip_pytime_methods[] = {
    {"_PyTime_AsMicroseconds", ip_time_as_unit<_PyTime_AsMicroseconds>, METH_VARARGS, nullptr},
    {"_PyTime_AsMilliseconds", ip_time_as_unit<_PyTime_AsMilliseconds>, METH_VARARGS, nullptr},
    {"_PyTime_AsTimespec", ip_time_as_timespec, METH_VARARGS, nullptr},
    {"_PyTime_AsTimespec_clamp", ip_time_as_timespec_clamp, METH_VARARGS, nullptr},
    {"_PyTime_AsTimeval", ip_time_as_timeval<_PyTime_AsTimeval>, METH_VARARGS, nullptr},
    {"_PyTime_AsTimeval_clamp", ip_time_as_timeval<as_timeval_clamp>, METH_VARARGS, nullptr},
    {"_PyTime_FromSeconds", ip_time_from_seconds, METH_VARARGS, nullptr},
    {"_PyTime_FromSecondsObject", ip_time_from_seconds_object, METH_VARARGS, nullptr},
    {"_PyTime_ObjectToTime_t", ip_time_object_to_time_t, METH_VARARGS, nullptr},
    {"_PyTime_ObjectToTimespec", ip_time_object_to_pair<_PyTime_ObjectToTimespec>, METH_VARARGS,
     nullptr},
    {"_PyTime_ObjectToTimeval", ip_time_object_to_pair<_PyTime_ObjectToTimeval>, METH_VARARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int ip_init_pytime(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_pytime_methods) < 0 ? -1 : 0;
}
