// _hostprobe: the interpreter's clocks.  The plain readers run with the GIL held; the Raw ones
// are the variants callable without it, so they are called with it released.
#include "_hostprobe.h"

static PyObject *hp_time_assecondsdouble(PyObject *, PyObject *args) noexcept {
    PyObject *obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &obj))
        return nullptr;
    if (!PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expect int, got %s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    long long ns = PyLong_AsLongLong(obj);
    if (ns == -1 && PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(PyTime_AsSecondsDouble(static_cast<PyTime_t>(ns)));
}

// A reading with the GIL held: the clock's own exception on failure.
template <int (*Clock)(PyTime_t *)> PyObject *hp_clock(PyObject *, PyObject *) noexcept {
    PyTime_t t = 0;
    int res = Clock(&t);
    if (res < 0) {
        assert(t == 0);
        return nullptr;
    }
    assert(res == 0);
    return PyFloat_FromDouble(PyTime_AsSecondsDouble(t));
}

// A reading with the GIL released; a failure sets no exception, so it is reported here.
template <int (*Clock)(PyTime_t *), const char *Failed>
PyObject *hp_clock_raw(PyObject *, PyObject *) noexcept {
    PyTime_t t = 0;
    int res;
    {
        ext::GilReleased unlocked;
        res = Clock(&t);
    }
    if (res < 0) {
        assert(t == 0);
        PyErr_SetString(PyExc_RuntimeError, Failed);
        return nullptr;
    }
    assert(res == 0);
    return PyFloat_FromDouble(PyTime_AsSecondsDouble(t));
}

static constexpr char monotonic_raw_failed[] = "PyTime_MonotonicRaw() failed";
static constexpr char perf_counter_raw_failed[] = "PyTime_PerfCounterRaw() failed";
static constexpr char time_raw_failed[] = "PyTime_TimeRaw() failed";

static PyMethodDef time_functions[] = {
    {"PyTime_AsSecondsDouble", hp_time_assecondsdouble, METH_VARARGS, nullptr},
    {"PyTime_Monotonic", hp_clock<PyTime_Monotonic>, METH_NOARGS, nullptr},
    {"PyTime_MonotonicRaw", hp_clock_raw<PyTime_MonotonicRaw, monotonic_raw_failed>, METH_NOARGS,
     nullptr},
    {"PyTime_PerfCounter", hp_clock<PyTime_PerfCounter>, METH_NOARGS, nullptr},
    {"PyTime_PerfCounterRaw", hp_clock_raw<PyTime_PerfCounterRaw, perf_counter_raw_failed>,
     METH_NOARGS, nullptr},
    {"PyTime_Time", hp_clock<PyTime_Time>, METH_NOARGS, nullptr},
    {"PyTime_TimeRaw", hp_clock_raw<PyTime_TimeRaw, time_raw_failed>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_time(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, time_functions) < 0)
        return -1;
    // PyModule_AddObject steals only on success.
    PyObject *min = PyLong_FromLongLong(PyTime_MIN);
    if (!min || PyModule_AddObject(m, "PyTime_MIN", min) < 0) {
        Py_XDECREF(min);
        return -1;
    }
    PyObject *max = PyLong_FromLongLong(PyTime_MAX);
    if (!max || PyModule_AddObject(m, "PyTime_MAX", max) < 0) {
        Py_XDECREF(max);
        return -1;
    }
    return 0;
}
