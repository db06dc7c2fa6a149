// The fair floors of bench/resource/resource_uuid.py: C loops making the same calls as the
// modules and building the same result objects (a tuple of two ints, a struct_rusage, a tuple
// of 16 bytes and an int), each dropped before the next call.  Each returns seconds per call.
#include "ext/ext.h"

#include <ctime>
#include <iterator>
#include <sys/resource.h>
#include <uuid/uuid.h>

// Times three C calls from Python and returns the mean cost of one round as a float. Each loop
// function checks its arguments through long_args, reads the monotonic clock just before its loop
// and passes that start and the count to per_call, so argument handling stays out of the figure.
// An object made in a round is released in the same round, so memory does not grow with n. A
// failing system call ends the loop with OSError and no timing. The module keeps no state between
// calls.
static double now() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The first `count` arguments as non-negative longs; false with TypeError or ValueError set.
static bool long_args(const char *usage, PyObject *const *args, Py_ssize_t nargs, Py_ssize_t count,
                      long *out) noexcept {
    // Only a minimum is tested, so extra arguments pass; getrusage_loop tests the exact number
    // itself.
    if (nargs < count) {
        PyErr_SetString(PyExc_TypeError, usage);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        out[i] = PyLong_AsLong(args[i]);
        // -1 is also what a failed conversion returns, so the pending exception tells them apart.
        // A genuine -1 goes on to the sign test and ends as ValueError.
        if (out[i] == -1 && PyErr_Occurred())
            return false;
        if (out[i] < 0) {
            PyErr_SetString(PyExc_ValueError, usage);
            return false;
        }
    }
    return true;
}

// A count of 0 gives 0.0 instead of a division by zero; 0.5 s over 1000 rounds gives 0.0005. The
// clock is read before the float object is made.
static PyObject *per_call(double start, long n) noexcept {
    return PyFloat_FromDouble(n ? (now() - start) / static_cast<double>(n) : 0.0);
}

static PyObject *resourcebench_getrlimit_loop(PyObject *, PyObject *const *args,
                                              Py_ssize_t nargs) noexcept {
    long a[2]; // n, resource
    if (!long_args("getrlimit_loop(n, resource)", args, nargs, 2, a))
        return nullptr;
    double start = now();
    for (long i = 0; i < a[0]; i++) {
        rlimit rl;
        // The C++ declaration takes an enum, hence the cast. The number itself is not checked
        // here: an unknown resource makes the call fail and surfaces as OSError.
        if (getrlimit(static_cast<__rlimit_resource>(a[1]), &rl) == -1)
            return PyErr_SetFromErrno(PyExc_OSError);
        PyObject *result = PyTuple_New(2);
        if (!result)
            return nullptr;
        // SET_ITEM takes over the new int's reference, so dropping the tuple below also drops both
        // ints. An unlimited value, all bits set on 64-bit Linux, becomes -1 through the signed
        // cast.
        PyTuple_SET_ITEM(result, 0, PyLong_FromLongLong(static_cast<long long>(rl.rlim_cur)));
        PyTuple_SET_ITEM(result, 1, PyLong_FromLongLong(static_cast<long long>(rl.rlim_max)));
        Py_DECREF(result);
    }
    return per_call(start, a[0]);
}

// 2 s and 500000 microseconds give 2.5.
static double seconds(const timeval &tv) noexcept {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// The integer fields of struct_rusage after the two times, in its order.
static long rusage::*const rusage_counters[] = {
    &rusage::ru_maxrss,  &rusage::ru_ixrss,  &rusage::ru_idrss,  &rusage::ru_isrss,
    &rusage::ru_minflt,  &rusage::ru_majflt, &rusage::ru_nswap,  &rusage::ru_inblock,
    &rusage::ru_oublock, &rusage::ru_msgsnd, &rusage::ru_msgrcv, &rusage::ru_nsignals,
    &rusage::ru_nvcsw,   &rusage::ru_nivcsw};

// getrusage_loop(n, who, struct_rusage): the sequence type is the module's own (any tuple
// type is taken: its items are what is filled).
static PyObject *resourcebench_getrusage_loop(PyObject *, PyObject *const *args,
                                              Py_ssize_t nargs) noexcept {
    static const char usage[] = "getrusage_loop(n, who, struct_rusage)";
    long a[2]; // n, who
    if (!long_args(usage, args, nargs, 2, a))
        return nullptr;
    // PyType_Check has to come first, because the cast and the subtype test are valid only for a
    // type object.
    if (nargs != 3 || !PyType_Check(args[2]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(args[2]), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, usage);
        return nullptr;
    }
    // A borrowed pointer: the caller's argument keeps the type alive for the whole loop.
    auto *type = reinterpret_cast<PyTypeObject *>(args[2]);
    double start = now();
    for (long i = 0; i < a[0]; i++) {
        rusage ru;
        if (getrusage(static_cast<__rusage_who>(a[1]), &ru) == -1)
            return PyErr_SetFromErrno(PyExc_OSError);
        // The type's allocator, as the module builds it: every field is visible.
        PyObject *result = type->tp_alloc(type, 16);
        if (!result)
            return nullptr;
        PyStructSequence_SET_ITEM(result, 0, PyFloat_FromDouble(seconds(ru.ru_utime)));
        PyStructSequence_SET_ITEM(result, 1, PyFloat_FromDouble(seconds(ru.ru_stime)));
        // Slots 0 and 1 hold the two times, so the 14 counters fill 2 to 15. The table's length
        // and the 16 given to the allocator must change together.
        Py_ssize_t field = 2;
        for (long rusage::*counter : rusage_counters)
            PyStructSequence_SET_ITEM(result, field++, PyLong_FromLong(ru.*counter));
        Py_DECREF(result);
    }
    return per_call(start, a[0]);
}

static PyObject *resourcebench_generate_time_safe_loop(PyObject *, PyObject *const *args,
                                                       Py_ssize_t nargs) noexcept {
    long n;
    if (!long_args("generate_time_safe_loop(n)", args, nargs, 1, &n))
        return nullptr;
    double start = now();
    for (long i = 0; i < n; i++) {
        uuid_t out;
        // The status is 0 or -1 and says whether the UUID was made in a synchronized way. It is
        // part of the result, not an error, so the loop goes on either way.
        int safe = uuid_generate_time_safe(out);
        PyObject *result = PyTuple_New(2);
        if (!result)
            return nullptr;
        // The bytes object copies the 16 bytes, so the buffer can be overwritten in the next
        // round.
        PyTuple_SET_ITEM(result, 0,
                         PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out),
                                                   static_cast<Py_ssize_t>(sizeof out)));
        PyTuple_SET_ITEM(result, 1, PyLong_FromLong(safe));
        Py_DECREF(result);
    }
    return per_call(start, n);
}

// METH_FASTCALL matches the (args, nargs) signatures above; the flag and the signature must change
// together.
static PyMethodDef resourcebench_methods[] = {
    {"getrlimit_loop", _PyCFunction_CAST(resourcebench_getrlimit_loop), METH_FASTCALL,
     "getrlimit_loop(n, resource): seconds per getrlimit call and result tuple."},
    {"getrusage_loop", _PyCFunction_CAST(resourcebench_getrusage_loop), METH_FASTCALL,
     "getrusage_loop(n, who, struct_rusage): seconds per getrusage call and result."},
    {"generate_time_safe_loop", _PyCFunction_CAST(resourcebench_generate_time_safe_loop),
     METH_FASTCALL, "generate_time_safe_loop(n): seconds per uuid and result tuple."},
    {nullptr, nullptr, 0, nullptr}};

// There is no exec slot because nothing has to be set up when the module is created.
static PyModuleDef_Slot resourcebench_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef resourcebench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_resourcebench",
    .m_doc = "C loops for the resource benchmark that also build the modules' results.",
    .m_size = 0,
    .m_methods = resourcebench_methods,
    .m_slots = resourcebench_slots,
};

// Multi-phase initialization: only the definition is returned, and the import system creates the
// module from it.
PyMODINIT_FUNC PyInit__resourcebench() { return PyModuleDef_Init(&resourcebench_module); }
