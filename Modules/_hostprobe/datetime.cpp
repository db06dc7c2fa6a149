// _hostprobe: the datetime C API of the interpreter's datetime capsule, offered by _hostprobe and
// by the second module of this deliverable, _hostprobe_datetime.  The header keeps the capsule
// table in a static of each file that includes it, so both modules live in this file and share
// the one process-wide pointer.  It is loaded once, under a lock (_hostprobe_datetime runs in
// interpreters with their own GIL), and never reset; every function but the loader refuses to
// run while it is NULL.
#include "_hostprobe.h"

#include <datetime.h>

// Exposes the datetime C API to Python by two routes, the header's macros and direct calls through
// the capsule's table. Control starts in test_datetime_capi, which imports the capsule and
// publishes its table in PyDateTimeAPI; the other Python-callable functions fetch that pointer
// through loaded_capi and fail with its RuntimeError until it is there. Accessors then check their
// argument's type and read its fields, the type checks share check_type, and most constructors
// take a macro flag that picks the route. Importing _hostprobe_datetime runs the loader by itself,
// while hp_init_datetime only adds the functions.
static PyMutex capi_lock; // guards the load of PyDateTimeAPI and the counter
static int capi_imports;  // imports of the capsule made by test_datetime_capi

// The table once loaded, else nullptr with RuntimeError set.
static PyDateTime_CAPI *loaded_capi() noexcept {
    // Pairs with the release store in test_datetime_capi: a thread that sees the pointer also sees
    // everything written before it was stored, so readers need no lock.
    PyDateTime_CAPI *capi = __atomic_load_n(&PyDateTimeAPI, __ATOMIC_ACQUIRE);
    if (!capi)
        PyErr_SetString(PyExc_RuntimeError,
                        "datetime C API not loaded; call test_datetime_capi() first");
    return capi;
}

// Loads the table on the first successful call; later calls find it set and change nothing. The
// lock is held across the import, so two first calls cannot import at the same time. A failed
// import leaves the pointer NULL and its exception set, and the next call tries again.
static PyObject *test_datetime_capi(PyObject *, PyObject *) noexcept {
    PyMutex_Lock(&capi_lock);
    int rc = 0;
    // A plain read is enough here, because the store below is made under the same lock.
    if (PyDateTimeAPI) {
        // A set pointer with a count of zero did not come from this loader, so it is refused.
        // After a normal load the count is at least 1 and a repeated call passes.
        if (capi_imports == 0) {
            PyErr_SetString(PyExc_AssertionError, "PyDateTime_CAPI somehow initialized");
            rc = -1;
        }
    } else {
        // Counted before the outcome is known: one failed import followed by a good one leaves 2.
        capi_imports++;
        auto *capi = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
        if (capi) {
            // The five types are the interpreter's static types.
            assert(!(capi->DateType->tp_flags & Py_TPFLAGS_HEAPTYPE));
            assert(!(capi->DateTimeType->tp_flags & Py_TPFLAGS_HEAPTYPE));
            assert(!(capi->TimeType->tp_flags & Py_TPFLAGS_HEAPTYPE));
            assert(!(capi->DeltaType->tp_flags & Py_TPFLAGS_HEAPTYPE));
            assert(!(capi->TZInfoType->tp_flags & Py_TPFLAGS_HEAPTYPE));
            // Published last, after the type assertions, since other threads may use the table as
            // soon as the pointer is visible.
            __atomic_store_n(&PyDateTimeAPI, capi, __ATOMIC_RELEASE);
        } else {
            rc = -1;
        }
    }
    PyMutex_Unlock(&capi_lock);
    if (rc < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- field accessors ------------------------------------------------------------------------

// The field macros read the object record as it is: each accessor checks the type first.
static bool expect(bool ok, const char *what) noexcept {
    if (!ok)
        PyErr_Format(PyExc_TypeError, "expected a %s", what);
    return ok;
}

static PyObject *hp_datetime_date_get(PyObject *, PyObject *obj) noexcept {
    // The order matters: PyDateTime_Check takes its type from PyDateTimeAPI, so it may be
    // evaluated only after loaded_capi has succeeded, which the short-circuit ensures. The other
    // accessors rely on the same order.
    if (!loaded_capi() || !expect(PyDateTime_Check(obj), "datetime"))
        return nullptr;
    // The tzinfo macro gives a borrowed reference, None for a naive object; the "O" format takes
    // the tuple's own reference to it.
    return Py_BuildValue("(iiiiO)", PyDateTime_DATE_GET_HOUR(obj), PyDateTime_DATE_GET_MINUTE(obj),
                         PyDateTime_DATE_GET_SECOND(obj), PyDateTime_DATE_GET_MICROSECOND(obj),
                         PyDateTime_DATE_GET_TZINFO(obj));
}

static PyObject *hp_datetime_delta_get(PyObject *, PyObject *obj) noexcept {
    if (!loaded_capi() || !expect(PyDelta_Check(obj), "timedelta"))
        return nullptr;
    // The fields are the normalised ones, where only the days can be negative: a delta of minus
    // one second reads as (-1, 86399, 0).
    return Py_BuildValue("(iii)", PyDateTime_DELTA_GET_DAYS(obj), PyDateTime_DELTA_GET_SECONDS(obj),
                         PyDateTime_DELTA_GET_MICROSECONDS(obj));
}

static PyObject *hp_datetime_get(PyObject *, PyObject *obj) noexcept {
    // A datetime passes as well, since its type derives from date; its time of day is simply not
    // reported.
    if (!loaded_capi() || !expect(PyDate_Check(obj), "date"))
        return nullptr;
    return Py_BuildValue("(iii)", PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj),
                         PyDateTime_GET_DAY(obj));
}

static PyObject *hp_datetime_time_get(PyObject *, PyObject *obj) noexcept {
    // A datetime is refused although it has the same fields: its type does not derive from time,
    // and its record is laid out differently, which is why the TIME macros are separate from the
    // DATE ones.
    if (!loaded_capi() || !expect(PyTime_Check(obj), "time"))
        return nullptr;
    return Py_BuildValue("(iiiiO)", PyDateTime_TIME_GET_HOUR(obj), PyDateTime_TIME_GET_MINUTE(obj),
                         PyDateTime_TIME_GET_SECOND(obj), PyDateTime_TIME_GET_MICROSECOND(obj),
                         PyDateTime_TIME_GET_TZINFO(obj));
}

// ---- type checks ----------------------------------------------------------------------------

// "O|p": the object and whether the type must be exactly the capsule's.
static PyObject *check_type(PyObject *args, PyTypeObject *PyDateTime_CAPI::*member) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    PyObject *obj;
    // Stays 0 when the optional argument is left out, so subclasses are accepted by default.
    int exact = 0;
    if (!capi || !PyArg_ParseTuple(args, "O|p", &obj, &exact))
        return nullptr;
    // The member pointer selects one of the table's types, which lets the five functions below
    // share this body. A datetime tested against DateType gives True, but False when exact is set.
    PyTypeObject *type = capi->*member;
    return PyBool_FromLong(exact ? Py_IS_TYPE(obj, type) : PyObject_TypeCheck(obj, type));
}

static PyObject *datetime_check_date(PyObject *, PyObject *args) noexcept {
    return check_type(args, &PyDateTime_CAPI::DateType);
}

static PyObject *datetime_check_datetime(PyObject *, PyObject *args) noexcept {
    // A plain date gives False in either mode, because datetime derives from date and not the
    // other way round.
    return check_type(args, &PyDateTime_CAPI::DateTimeType);
}

static PyObject *datetime_check_delta(PyObject *, PyObject *args) noexcept {
    return check_type(args, &PyDateTime_CAPI::DeltaType);
}

static PyObject *datetime_check_time(PyObject *, PyObject *args) noexcept {
    return check_type(args, &PyDateTime_CAPI::TimeType);
}

static PyObject *datetime_check_tzinfo(PyObject *, PyObject *args) noexcept {
    // The timezone class derives from tzinfo, so its instances pass here only when exact is not
    // set.
    return check_type(args, &PyDateTime_CAPI::TZInfoType);
}

// ---- constructors: the header's macro or the table's function, the same call ---------------

static PyObject *get_date_fromdate(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, year, month, day;
    // The table is tested before the arguments are parsed, so an unloaded table is reported even
    // when the arguments are wrong too.
    if (!capi || !PyArg_ParseTuple(args, "piii", &macro, &year, &month, &day))
        return nullptr;
    // The macro goes through the same table entry with the same type. Neither route has its ranges
    // checked here; the call does that, so month 13 raises ValueError on both.
    if (macro)
        return PyDate_FromDate(year, month, day);
    return capi->Date_FromDate(year, month, day, capi->DateType);
}

static PyObject *get_datetime_fromdateandtime(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, year, month, day, hour, minute, second, usecond;
    if (!capi || !PyArg_ParseTuple(args, "piiiiiii", &macro, &year, &month, &day, &hour, &minute,
                                   &second, &usecond))
        return nullptr;
    if (macro)
        return PyDateTime_FromDateAndTime(year, month, day, hour, minute, second, usecond);
    // None as the time zone makes the result naive; the macro passes it by itself.
    return capi->DateTime_FromDateAndTime(year, month, day, hour, minute, second, usecond, Py_None,
                                          capi->DateTimeType);
}

static PyObject *get_datetime_fromdateandtimeandfold(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, year, month, day, hour, minute, second, usecond, fold;
    if (!capi || !PyArg_ParseTuple(args, "piiiiiiii", &macro, &year, &month, &day, &hour, &minute,
                                   &second, &usecond, &fold))
        return nullptr;
    if (macro)
        return PyDateTime_FromDateAndTimeAndFold(year, month, day, hour, minute, second, usecond,
                                                 fold);
    // The table's function takes fold between the time zone and the type, while the macro takes it
    // last. A fold other than 0 or 1 raises ValueError.
    return capi->DateTime_FromDateAndTimeAndFold(year, month, day, hour, minute, second, usecond,
                                                 Py_None, fold, capi->DateTimeType);
}

static PyObject *get_time_fromtime(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, hour, minute, second, usecond;
    if (!capi || !PyArg_ParseTuple(args, "piiii", &macro, &hour, &minute, &second, &usecond))
        return nullptr;
    if (macro)
        return PyTime_FromTime(hour, minute, second, usecond);
    // The result is a naive time with fold 0; use the next function to set the fold.
    return capi->Time_FromTime(hour, minute, second, usecond, Py_None, capi->TimeType);
}

static PyObject *get_time_fromtimeandfold(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, hour, minute, second, usecond, fold;
    if (!capi ||
        !PyArg_ParseTuple(args, "piiiii", &macro, &hour, &minute, &second, &usecond, &fold))
        return nullptr;
    if (macro)
        return PyTime_FromTimeAndFold(hour, minute, second, usecond, fold);
    // As with the datetime variant, fold comes after the time zone here and not directly after the
    // microseconds.
    return capi->Time_FromTimeAndFold(hour, minute, second, usecond, Py_None, fold, capi->TimeType);
}

static PyObject *get_delta_fromdsu(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro, days, seconds, useconds;
    if (!capi || !PyArg_ParseTuple(args, "piii", &macro, &days, &seconds, &useconds))
        return nullptr;
    if (macro)
        return PyDelta_FromDSU(days, seconds, useconds);
    // The 1 asks for normalisation, as the macro does: 0 days and 86400 seconds come out as 1 day
    // and 0 seconds.
    return capi->Delta_FromDelta(days, seconds, useconds, 1, capi->DeltaType);
}

static PyObject *get_timezone_utc_capi(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    int macro = 0;
    if (!capi || !PyArg_ParseTuple(args, "|p", &macro))
        return nullptr;
    // Both routes name the same UTC singleton, which is borrowed from the table, so the caller is
    // given a new reference.
    return Py_NewRef(macro ? PyDateTime_TimeZone_UTC : capi->TimeZone_UTC);
}

// Three zones of one offset: through the table, and through the two header macros.
static PyObject *three_zones(PyDateTime_CAPI *capi, int seconds, const char *name,
                             bool offset_only_first) noexcept {
    // Normalised like any delta, so a negative number of seconds is carried into the days.
    ext::Ref offset = ext::Ref::steal(capi->Delta_FromDelta(0, seconds, 0, 1, capi->DeltaType));
    ext::Ref text = ext::Ref::steal(PyUnicode_FromString(name));
    if (!offset || !text)
        return nullptr;
    ext::Ref a, b, c;
    // The flag sets both the order and the routes. When true, the tuple holds an unnamed zone by
    // macro, an unnamed one through the table and a named one by macro; when false, a named one
    // through the table, a named one by macro and an unnamed one by macro.
    if (offset_only_first) {
        a = ext::Ref::steal(PyTimeZone_FromOffset(offset.get()));
        // A null name means no name, which is also what PyTimeZone_FromOffset passes.
        b = ext::Ref::steal(capi->TimeZone_FromTimeZone(offset.get(), nullptr));
        c = ext::Ref::steal(PyTimeZone_FromOffsetAndName(offset.get(), text.get()));
    } else {
        a = ext::Ref::steal(capi->TimeZone_FromTimeZone(offset.get(), text.get()));
        b = ext::Ref::steal(PyTimeZone_FromOffsetAndName(offset.get(), text.get()));
        c = ext::Ref::steal(PyTimeZone_FromOffset(offset.get()));
    }
    if (!a || !b || !c)
        return nullptr;
    // The tuple takes its own references; a, b and c drop theirs on return.
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

static PyObject *make_timezones_capi(PyObject *, PyObject *) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    // -18000 seconds is five hours behind UTC, held by the delta as -1 day and 68400 seconds.
    return capi ? three_zones(capi, -18000, "EST", false) : nullptr;
}

static PyObject *get_timezones_offset_zero(PyObject *, PyObject *) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    // For a zero offset without a name the API returns the UTC singleton, so the first two entries
    // are the same object, while the named third is a separate zone.
    return capi ? three_zones(capi, 0, "", true) : nullptr;
}

static PyObject *get_date_fromtimestamp(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    PyObject *timestamp;
    int macro = 0;
    if (!capi || !PyArg_ParseTuple(args, "O|p", &timestamp, &macro))
        return nullptr;
    // The call takes a tuple of positional arguments, as the Python-level fromtimestamp would
    // receive them, and not the bare timestamp.
    ext::Ref tsargs = ext::Ref::steal(PyTuple_Pack(1, timestamp));
    if (!tsargs)
        return nullptr;
    if (macro)
        return PyDate_FromTimestamp(tsargs.get());
    return capi->Date_FromTimestamp(reinterpret_cast<PyObject *>(capi->DateType), tsargs.get());
}

static PyObject *get_datetime_fromtimestamp(PyObject *, PyObject *args) noexcept {
    PyDateTime_CAPI *capi = loaded_capi();
    PyObject *timestamp, *tzinfo;
    int usetz = 0, macro = 0;
    if (!capi || !PyArg_ParseTuple(args, "OO|pp", &timestamp, &tzinfo, &usetz, &macro))
        return nullptr;
    // tzinfo must be given but is used only when usetz is true. Otherwise it is ignored and the
    // result is a naive datetime in local time.
    ext::Ref tsargs =
        ext::Ref::steal(usetz ? PyTuple_Pack(2, timestamp, tzinfo) : PyTuple_Pack(1, timestamp));
    if (!tsargs)
        return nullptr;
    if (macro)
        return PyDateTime_FromTimestamp(tsargs.get());
    // The last argument is for keywords; there are none, as the zone travels in the tuple.
    return capi->DateTime_FromTimestamp(reinterpret_cast<PyObject *>(capi->DateTimeType),
                                        tsargs.get(), nullptr);
}

// One table for both modules.
static PyMethodDef datetime_methods[] = {
    {"PyDateTime_DATE_GET", hp_datetime_date_get, METH_O, nullptr},
    {"PyDateTime_DELTA_GET", hp_datetime_delta_get, METH_O, nullptr},
    {"PyDateTime_GET", hp_datetime_get, METH_O, nullptr},
    {"PyDateTime_TIME_GET", hp_datetime_time_get, METH_O, nullptr},
    {"datetime_check_date", datetime_check_date, METH_VARARGS, nullptr},
    {"datetime_check_datetime", datetime_check_datetime, METH_VARARGS, nullptr},
    {"datetime_check_delta", datetime_check_delta, METH_VARARGS, nullptr},
    {"datetime_check_time", datetime_check_time, METH_VARARGS, nullptr},
    {"datetime_check_tzinfo", datetime_check_tzinfo, METH_VARARGS, nullptr},
    {"get_date_fromdate", get_date_fromdate, METH_VARARGS, nullptr},
    {"get_date_fromtimestamp", get_date_fromtimestamp, METH_VARARGS, nullptr},
    {"get_datetime_fromdateandtime", get_datetime_fromdateandtime, METH_VARARGS, nullptr},
    {"get_datetime_fromdateandtimeandfold", get_datetime_fromdateandtimeandfold, METH_VARARGS,
     nullptr},
    {"get_datetime_fromtimestamp", get_datetime_fromtimestamp, METH_VARARGS, nullptr},
    {"get_delta_fromdsu", get_delta_fromdsu, METH_VARARGS, nullptr},
    {"get_time_fromtime", get_time_fromtime, METH_VARARGS, nullptr},
    {"get_time_fromtimeandfold", get_time_fromtimeandfold, METH_VARARGS, nullptr},
    {"get_timezone_utc_capi", get_timezone_utc_capi, METH_VARARGS, nullptr},
    {"get_timezones_offset_zero", get_timezones_offset_zero, METH_NOARGS, nullptr},
    {"make_timezones_capi", make_timezones_capi, METH_NOARGS, nullptr},
    {"test_datetime_capi", test_datetime_capi, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_datetime(PyObject *m) noexcept { return PyModule_AddFunctions(m, datetime_methods); }

// ---- _hostprobe_datetime --------------------------------------------------------------------

static int hostprobe_datetime_exec(PyObject *) noexcept {
    // The loader uses neither parameter, so both can be null. An import in a second interpreter
    // finds the table already set and succeeds; if loading fails, the module's import fails with
    // the loader's exception.
    ext::Ref done = ext::Ref::steal(test_datetime_capi(nullptr, nullptr));
    return done ? 0 : -1;
}

// Declares that the module works with a GIL per interpreter and with no GIL at all. This rests on
// capi_lock and the atomic pointer accesses, so any further process-wide state needs similar
// protection.
static PyModuleDef_Slot hostprobe_datetime_slots[] = {
    {Py_mod_exec, (void *)hostprobe_datetime_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The size is 0 because there is no per-module state: the pointer and the counter are statics
// shared by all interpreters.
static PyModuleDef hostprobe_datetime_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_hostprobe_datetime",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = datetime_methods,
    .m_slots = hostprobe_datetime_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Returns only the definition; the import system creates the module from it and then runs the exec
// slot.
PyMODINIT_FUNC PyInit__hostprobe_datetime() { return PyModuleDef_Init(&hostprobe_datetime_module); }
