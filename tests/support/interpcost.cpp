// Prints the interpreter's own resident-memory cost, in bytes, of one isolated and of one
// legacy interpreter made and ended through the C API: the runtime keeps some memory of every
// interpreter it ends, and tests of interpreter churn measure their own growth beyond it.
#include <Python.h>
#include <cstdio>
#include <unistd.h>

static long rss() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        return -1;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

static long cost(bool legacy, int n) {
    PyThreadState *main_state = PyThreadState_Get();
    long before = rss();
    for (int k = 0; k < n; k++) {
        PyInterpreterConfig c = {.use_main_obmalloc = legacy,
                                 .allow_fork = legacy,
                                 .allow_exec = legacy,
                                 .allow_threads = 1,
                                 .allow_daemon_threads = legacy,
                                 .check_multi_interp_extensions = !legacy,
                                 .gil = legacy ? PyInterpreterConfig_SHARED_GIL
                                               : PyInterpreterConfig_OWN_GIL};
        PyThreadState *t = nullptr;
        if (PyStatus_Exception(Py_NewInterpreterFromConfig(&t, &c)) || !t)
            return -1;
        PyRun_SimpleString("pass");
        Py_EndInterpreter(t);
        PyThreadState_Swap(main_state);
    }
    return (rss() - before) / n;
}

int main() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    if (PyStatus_Exception(Py_InitializeFromConfig(&config)))
        return 1;
    cost(false, 20);
    long isolated = cost(false, 200), legacy = cost(true, 200);
    std::printf("%ld %ld\n", isolated, legacy);
    return Py_FinalizeEx() < 0;
}
