// The driver of every fuzz harness: an embedded interpreter with our modules compiled in (and
// instrumented) as built-in modules, and a check that each input goes through: either native,
// a source of its own over check.h, or written in Python, tests/fuzz/<script>.py, whose check
// raises on a finding.  On a finding the driver prints it and aborts.
//
// Build-time settings: FUZZ_MODULES, a list X(name)... of the modules compiled in; FUZZ_ARG,
// the text the check's setup takes (a codec module's name, say); for a Python check,
// FUZZ_SCRIPT, its module name, and FUZZ_DIR, the directory of the check scripts.
#include "check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#define X(name) extern "C" PyObject *PyInit_##name();
FUZZ_MODULES
#undef X

namespace {

void start_interpreter(const char *program) noexcept {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC; // every block seen by AddressSanitizer
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
#define X(name) PyImport_AppendInittab(#name, PyInit_##name);
    FUZZ_MODULES
#undef X
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.write_bytecode = 0;
    // the ._pth beside the executable makes the import path; the executable comes from argv[0]
    status = PyConfig_SetBytesString(&config, &config.program_name, program);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
}

} // namespace

namespace fuzz {

void finding(const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
    abort();
}

void python_finding() noexcept {
    PyErr_Print();
    fflush(stderr);
    abort();
}

std::string repr(PyObject *object) noexcept {
    if (!object)
        return "<null>";
    PyObject *exc = PyErr_GetRaisedException();
    std::string out = "<repr failed>";
    if (PyObject *text = PyObject_Repr(object)) {
        if (PyObject *utf8 = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace")) {
            out.assign(PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8)));
            Py_DECREF(utf8);
        }
        Py_DECREF(text);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return out;
}

std::string bytes_repr(const void *data, size_t size) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *bytes =
        PyBytes_FromStringAndSize(static_cast<const char *>(data), static_cast<Py_ssize_t>(size));
    PyErr_Clear();
    std::string out = repr(bytes);
    Py_XDECREF(bytes);
    PyErr_SetRaisedException(exc);
    return out;
}

#ifdef FUZZ_SCRIPT
// The Python form: setup() and check() of the script.  Process-wide: the driver is
// single-threaded and the object lives until the process ends.
static PyObject *check_one; // owned: the callable the script's setup() returned

void setup(const char *arg) noexcept {
    PyObject *path = PySys_GetObject("path"); // borrowed
    PyObject *dir = PyUnicode_FromString(FUZZ_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) < 0)
        python_finding();
    Py_DECREF(dir);
    PyObject *script = PyImport_ImportModule(FUZZ_SCRIPT);
    if (!script)
        python_finding();
    check_one = PyObject_CallMethod(script, "setup", "s", arg);
    Py_DECREF(script);
    if (!check_one)
        python_finding();
}

void check(const uint8_t *data, size_t size) noexcept {
    PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                static_cast<Py_ssize_t>(size));
    if (!input)
        python_finding();
    PyObject *result = PyObject_CallOneArg(check_one, input);
    Py_DECREF(input);
    if (!result)
        python_finding();
    Py_DECREF(result);
}
#endif

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    start_interpreter((*argv)[0]);
    fuzz::setup(FUZZ_ARG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::check(data, size);
    if (PyErr_Occurred())
        fuzz::python_finding(); // a check must not leave an exception behind
    return 0;
}

// The interpreter keeps what it allocates until it ends; leaks are the allocation-failure
// walks' concern (tests/support/failalloc.py), not the fuzzers'.
extern "C" int __lsan_is_turned_off() { return 1; }
