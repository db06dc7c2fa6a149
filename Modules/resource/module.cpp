// resource: process resource limits (getrlimit, setrlimit, prlimit) and usage (getrusage).
// Limited API only; every call is a short system call made with the GIL held.
#include "ext/ext.h"

#include <iterator>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

struct resource_state {
    PyTypeObject *struct_rusage_type; // owned; the struct-sequence type made by the exec step
    allocfunc struct_rusage_alloc;    // that type's allocator, looked up once
    auto refs() { return std::tie(struct_rusage_type); }
};

/*@signet
module resource
prefix resource_
limited
@end*/
#include "signet/module.h"

// ---- struct_rusage ------------------------------------------------------------------------

constexpr Py_ssize_t rusage_fields = 16; // all of them in the tuple part

static PyStructSequence_Field struct_rusage_fields[] = {
    {"ru_utime", "user time used"},
    {"ru_stime", "system time used"},
    {"ru_maxrss", "max. resident set size"},
    {"ru_ixrss", "shared memory size"},
    {"ru_idrss", "unshared data size"},
    {"ru_isrss", "unshared stack size"},
    {"ru_minflt", "page faults not requiring I/O"},
    {"ru_majflt", "page faults requiring I/O"},
    {"ru_nswap", "number of swap outs"},
    {"ru_inblock", "block input operations"},
    {"ru_oublock", "block output operations"},
    {"ru_msgsnd", "IPC messages sent"},
    {"ru_msgrcv", "IPC messages received"},
    {"ru_nsignals", "signals received"},
    {"ru_nvcsw", "voluntary context switches"},
    {"ru_nivcsw", "involuntary context switches"},
    {nullptr, nullptr}};
static_assert(std::size(struct_rusage_fields) == rusage_fields + 1);

// The type keeps pointers into this description, so it lives as long as the process.
static PyStructSequence_Desc struct_rusage_desc = {
    "resource.struct_rusage",
    "struct_rusage: Result from getrusage.\n\n"
    "This object may be accessed either as a tuple of\n"
    "    (utime,stime,maxrss,ixrss,idrss,isrss,minflt,majflt,\n"
    "    nswap,inblock,oublock,msgsnd,msgrcv,nsignals,nvcsw,nivcsw)\n"
    "or via the attributes ru_utime, ru_stime, ru_maxrss, and so on.",
    struct_rusage_fields, rusage_fields};

static double seconds(const timeval &tv) noexcept {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// ---- limits -------------------------------------------------------------------------------

// Refuses a resource number outside the kernel's table, before any audit event or system call.
static bool resource_in_range(int resource) noexcept {
    if (resource < 0 || resource >= RLIM_NLIMITS) {
        PyErr_SetString(PyExc_ValueError, "invalid resource specified");
        return false;
    }
    return true;
}

// Any iterable of two ints; -1 stands for RLIM_INFINITY (the cast wraps it).
static bool limits_from_object(PyObject *limits, rlimit *out) noexcept {
    ext::Ref pair = ext::Ref::steal(PySequence_Tuple(limits));
    if (!pair)
        return false;
    if (PyTuple_Size(pair.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "expected a tuple of 2 integers");
        return false;
    }
    long long soft = PyLong_AsLongLong(PyTuple_GetItem(pair.get(), 0)); // borrowed item
    if (soft == -1 && PyErr_Occurred())
        return false;
    long long hard = PyLong_AsLongLong(PyTuple_GetItem(pair.get(), 1));
    if (hard == -1 && PyErr_Occurred())
        return false;
    out->rlim_cur = static_cast<rlim_t>(soft);
    out->rlim_max = static_cast<rlim_t>(hard);
    return true;
}

static PyObject *limits_to_object(const rlimit &rl) noexcept {
    return ext::steal_tuple(PyLong_FromLongLong(static_cast<long long>(rl.rlim_cur)),
                            PyLong_FromLongLong(static_cast<long long>(rl.rlim_max)));
}

// The one place errno from a limit change becomes an exception.  setrlimit reports a refused
// raise of the hard limit as ValueError, prlimit as OSError: callers rely on both.
static PyObject *limit_change_error(int err, bool eperm_is_value_error) noexcept {
    if (err == EINVAL) {
        PyErr_SetString(PyExc_ValueError, "current limit exceeds maximum limit");
        return nullptr;
    }
    if (err == EPERM && eperm_is_value_error) {
        PyErr_SetString(PyExc_ValueError, "not allowed to raise maximum limit");
        return nullptr;
    }
    return ext::raise_os_error(err);
}

/*@signet
def getrusage(module, who: int, /): ...
@end*/
static PyObject *resource_getrusage_impl(PyObject *module, int who) noexcept {
    rusage ru;
    if (getrusage(who, &ru) == -1) {
        if (errno == EINVAL) {
            PyErr_SetString(PyExc_ValueError, "invalid who parameter");
            return nullptr;
        }
        return ext::raise_os_error(errno);
    }
    auto *st = ext::module_state<resource_state>(module);
    // Every field is visible, so the type's own allocator makes the same empty sequence as
    // PyStructSequence_New without looking up its field counts on each call.
    ext::Ref result =
        ext::Ref::steal(st->struct_rusage_alloc(st->struct_rusage_type, rusage_fields));
    if (!result)
        return nullptr;
    const long counters[] = {ru.ru_maxrss,  ru.ru_ixrss,  ru.ru_idrss,  ru.ru_isrss,
                             ru.ru_minflt,  ru.ru_majflt, ru.ru_nswap,  ru.ru_inblock,
                             ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals,
                             ru.ru_nvcsw,   ru.ru_nivcsw};
    PyObject *values[rusage_fields] = {PyFloat_FromDouble(seconds(ru.ru_utime)),
                                       PyFloat_FromDouble(seconds(ru.ru_stime))};
    for (size_t i = 0; i < std::size(counters); i++)
        values[i + 2] = PyLong_FromLong(counters[i]);
    // SetItem steals each value, a NULL one included; the sequence then goes with its items.
    bool failed = false;
    for (Py_ssize_t i = 0; i < rusage_fields; i++) {
        failed = failed || !values[i];
        PyStructSequence_SetItem(result.get(), i, values[i]);
    }
    return failed ? nullptr : result.release();
}

/*@signet
def getrlimit(module, resource: int, /): ...
@end*/
static PyObject *resource_getrlimit_impl(PyObject *, int resource) noexcept {
    if (!resource_in_range(resource))
        return nullptr;
    rlimit rl;
    if (getrlimit(resource, &rl) == -1)
        return ext::raise_os_error(errno);
    return limits_to_object(rl);
}

/*@signet
def setrlimit(module, resource: int, limits, /): ...
@end*/
static PyObject *resource_setrlimit_impl(PyObject *, int resource, PyObject *limits) noexcept {
    if (!resource_in_range(resource))
        return nullptr;
    // The event comes before the conversion, so hooks see malformed limits too.
    if (PySys_Audit("resource.setrlimit", "iO", resource, limits) < 0)
        return nullptr;
    rlimit rl;
    if (!limits_from_object(limits, &rl))
        return nullptr;
    if (setrlimit(resource, &rl) == -1)
        return limit_change_error(errno, true);
    return Py_NewRef(Py_None);
}

/*@signet
def prlimit(module, pid: int, resource: int, limits=None, /): ...
@end*/
static PyObject *resource_prlimit_impl(PyObject *, int pid, int resource,
                                       PyObject *limits) noexcept {
    if (!resource_in_range(resource))
        return nullptr;
    if (PySys_Audit("resource.prlimit", "iiO", pid, resource, limits) < 0)
        return nullptr;
    rlimit new_limits, old_limits;
    bool setting = limits != Py_None;
    if (setting && !limits_from_object(limits, &new_limits))
        return nullptr;
    if (prlimit(pid, static_cast<__rlimit_resource>(resource), setting ? &new_limits : nullptr,
                &old_limits) == -1)
        return limit_change_error(errno, false);
    return limits_to_object(old_limits);
}

/*@signet
def getpagesize(module, /) -> int: ...
@end*/
static int resource_getpagesize_impl(PyObject *) noexcept { return getpagesize(); }

static PyMethodDef resource_methods[] = {
    resource_getrusage_METHODDEF,
    resource_getrlimit_METHODDEF,
    resource_setrlimit_METHODDEF,
    resource_prlimit_METHODDEF,
    resource_getpagesize_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- module -------------------------------------------------------------------------------

static const ext::IntConstant resource_constants[] = {
    {"RLIMIT_CPU", RLIMIT_CPU},         {"RLIMIT_FSIZE", RLIMIT_FSIZE},
    {"RLIMIT_DATA", RLIMIT_DATA},       {"RLIMIT_STACK", RLIMIT_STACK},
    {"RLIMIT_CORE", RLIMIT_CORE},       {"RLIMIT_NOFILE", RLIMIT_NOFILE},
    {"RLIMIT_OFILE", RLIMIT_OFILE},     {"RLIMIT_AS", RLIMIT_AS},
    {"RLIMIT_RSS", RLIMIT_RSS},         {"RLIMIT_NPROC", RLIMIT_NPROC},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK}, {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE},
    {"RLIMIT_NICE", RLIMIT_NICE},       {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
    {"RLIMIT_RTTIME", RLIMIT_RTTIME},   {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
    {"RUSAGE_SELF", RUSAGE_SELF},       {"RUSAGE_CHILDREN", RUSAGE_CHILDREN},
    {"RUSAGE_THREAD", RUSAGE_THREAD},   {"RLIM_INFINITY", static_cast<long long>(RLIM_INFINITY)},
};

static int resource_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<resource_state>(m);
    if (PyModule_AddObjectRef(m, "error", PyExc_OSError) < 0)
        return -1;
    if (!(st->struct_rusage_type = PyStructSequence_NewType(&struct_rusage_desc)))
        return -1;
    st->struct_rusage_alloc =
        reinterpret_cast<allocfunc>(PyType_GetSlot(st->struct_rusage_type, Py_tp_alloc));
    if (!st->struct_rusage_alloc)
        return -1;
    if (ext::publish_type(m, st->struct_rusage_type) < 0)
        return -1;
    return ext::add_int_constants(m, resource_constants);
}

static PyModuleDef_Slot resource_slots[] = {
    {Py_mod_exec, (void *)resource_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef resource_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "resource",
    .m_doc = nullptr,
    .m_size = sizeof(resource_state),
    .m_methods = resource_methods,
    .m_slots = resource_slots,
    .m_traverse = ext::module_traverse<resource_state>,
    .m_clear = ext::module_clear<resource_state>,
    .m_free = ext::module_free<resource_state>,
};

PyMODINIT_FUNC PyInit_resource() { return PyModuleDef_Init(&resource_module); }
