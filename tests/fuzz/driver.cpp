// The driver of every fuzz harness: an embedded interpreter with our modules compiled in (and
// instrumented) as built-in modules, and a check written in Python, tests/fuzz/<script>.py, that
// each input goes through.  The check raises on a finding: the driver prints it and aborts.
//
// Build-time settings: FUZZ_MODULES, a list X(name)... of the modules compiled in; FUZZ_SCRIPT,
// the check's module name; FUZZ_ARG, the text its setup() takes (a codec module's name, say);
// FUZZ_DIR, the directory of the check scripts.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#define X(name) extern "C" PyObject *PyInit_##name();
FUZZ_MODULES
#undef X

namespace {

// Process-wide: the driver is single-threaded and the object lives until the process ends.
PyObject *check_one; // owned: the callable setup() returned, called with each input's bytes

[[noreturn]] void finding() noexcept {
    PyErr_Print();
    fflush(stderr);
    abort();
}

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

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    start_interpreter((*argv)[0]);
    PyObject *path = PySys_GetObject("path"); // borrowed
    PyObject *dir = PyUnicode_FromString(FUZZ_DIR);
    if (!path || !dir || PyList_Insert(path, 0, dir) < 0)
        finding();
    Py_DECREF(dir);
    PyObject *script = PyImport_ImportModule(FUZZ_SCRIPT);
    if (!script)
        finding();
    check_one = PyObject_CallMethod(script, "setup", "s", FUZZ_ARG);
    Py_DECREF(script);
    if (!check_one)
        finding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PyObject *input = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                static_cast<Py_ssize_t>(size));
    if (!input)
        finding();
    PyObject *result = PyObject_CallOneArg(check_one, input);
    Py_DECREF(input);
    if (!result)
        finding();
    Py_DECREF(result);
    return 0;
}

// The interpreter keeps what it allocates until it ends; leaks are the allocation-failure
// walks' concern (tests/support/failalloc.py), not the fuzzers'.
extern "C" int __lsan_is_turned_off() { return 1; }
