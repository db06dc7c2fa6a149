// Runs Python snippets in own-GIL subinterpreters, one thread each, all at once:
//     subinterp [--path DIR]... [--threads N] CODE...
// Every thread makes its own subinterpreter, sets `interp_index` (0..N-1) in its __main__ and
// runs the snippets in order.  sys.path is exactly the --path directories.  Exits 1 when any
// snippet raises or an interpreter cannot be made, 2 on bad usage.
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Filled by main before any thread starts and only read afterwards, so the threads share it
// without a lock.
static std::vector<std::string> snippets;
// Atomic because the threads hold different GILs, so no one lock covers the increments.
static std::atomic<int> failures{0};

static void run_one(int index) {
    // Gives this new thread a state in the main interpreter and takes its GIL, both needed to
    // create a subinterpreter.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState *main_state = PyThreadState_Get();
    // An own GIL is accepted only with a separate object allocator, which in turn requires the
    // multi-interpreter extension check.
    PyInterpreterConfig config = {
        .use_main_obmalloc = 0,
        .allow_fork = 0,
        .allow_exec = 0,
        .allow_threads = 1,
        .allow_daemon_threads = 0,
        .check_multi_interp_extensions = 1,
        .gil = PyInterpreterConfig_OWN_GIL,
    };
    PyThreadState *state = nullptr;
    // On success the new state is current with its own GIL held and the main GIL is released, so
    // other threads can proceed.
    PyStatus status = Py_NewInterpreterFromConfig(&state, &config);
    if (PyStatus_Exception(status) || !state) {
        std::fprintf(stderr, "thread %d: cannot create a subinterpreter: %s\n", index,
                     status.err_msg ? status.err_msg : "?");
        failures++;
        // PyGILState_Release expects the state that PyGILState_Ensure set up to be the current
        // one.
        PyThreadState_Swap(main_state);
        PyGILState_Release(gil);
        return;
    }
    std::string prefix = "interp_index = " + std::to_string(index) + "\n";
    if (PyRun_SimpleString(prefix.c_str()) != 0)
        failures++;
    // The snippets share one __main__, so later ones see names set by earlier ones. A failure ends
    // this thread's run but not the others'.
    for (const std::string &code : snippets) {
        if (PyRun_SimpleString(code.c_str()) != 0) {
            std::fprintf(stderr, "thread %d: snippet failed\n", index);
            failures++;
            break;
        }
    }
    // Leaves no current thread state, so main_state must be swapped back in before the release.
    Py_EndInterpreter(state);
    PyThreadState_Swap(main_state);
    PyGILState_Release(gil);
}

int main(int argc, char **argv) {
    std::vector<std::string> paths;
    int threads = 2;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--path") && i + 1 < argc)
            paths.emplace_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else
            snippets.emplace_back(argv[i]);
    }
    // atoi gives 0 for text that is not a number, which is rejected here too.
    if (threads < 1 || snippets.empty()) {
        std::fprintf(stderr, "usage: %s [--path DIR]... [--threads N] CODE...\n", argv[0]);
        return 2;
    }

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    // Marks the list as final even when empty, so Python computes no default paths.
    config.module_search_paths_set = 1;
    for (const std::string &path : paths) {
        std::wstring wide(path.begin(), path.end());
        PyStatus st = PyWideStringList_Append(&config.module_search_paths, wide.c_str());
        if (PyStatus_Exception(st))
            Py_ExitStatusException(st);
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);

    // Lets go of the main GIL; otherwise the workers would block in PyGILState_Ensure and the
    // joins would never return.
    PyThreadState *main_state = PyEval_SaveThread();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; i++)
        workers.emplace_back(run_one, i);
    for (std::thread &t : workers)
        t.join();
    // Finalization needs the main thread state back, and comes after the joins so that every
    // subinterpreter has ended.
    PyEval_RestoreThread(main_state);
    if (Py_FinalizeEx() < 0)
        failures++;
    return failures ? 1 : 0;
}
