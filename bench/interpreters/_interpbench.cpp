// _interpbench: the baselines of bench/interp_lifecycle.py, the runtime's own calls in C loops
// (making and ending an interpreter, entering one to run "pass"), and of
// bench/mailslots_roundtrip.py, hand-offs between two threads over pipes and condition
// variables.
#include "ext/ext.h"

#include "pycore_crossinterp.h"
#include "pycore_interp.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// create_destroy(n): n isolated interpreters made and ended.
static PyObject *bench_create_destroy(PyObject *, PyObject *arg) noexcept {
    long n = PyLong_AsLong(arg);
    // -1 is also a valid argument, so only a pending exception marks a failed conversion; a real
    // -1 runs no iterations and returns None.
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    for (long k = 0; k < n; k++) {
        // The fields depend on each other: an interpreter with its own GIL can't share the main
        // allocator, and with its own allocator it must refuse extensions that lack
        // multi-interpreter support.
        PyInterpreterConfig config = {.use_main_obmalloc = 0,
                                      .allow_fork = 0,
                                      .allow_exec = 0,
                                      .allow_threads = 1,
                                      .allow_daemon_threads = 0,
                                      .check_multi_interp_extensions = 1,
                                      .gil = PyInterpreterConfig_OWN_GIL};
        long whence = _PyInterpreterState_WHENCE_STDLIB;
        PyInterpreterState *interp = _PyXI_NewInterpreter(&config, &whence, nullptr, nullptr);
        if (!interp)
            return nullptr;
        // Ended inside the same iteration, so at most one extra interpreter from this loop is
        // alive and an early return leaves none behind.
        _PyXI_EndInterpreter(interp, nullptr, nullptr);
    }
    Py_RETURN_NONE;
}

// exec_pass(id, n): n sessions in interpreter `id`, each running "pass".
static PyObject *bench_exec_pass(PyObject *, PyObject *args) noexcept {
    PyObject *id;
    long n;
    if (!PyArg_ParseTuple(args, "Ol", &id, &n))
        return nullptr;
    // Looked up once before the loop, so its cost is spread over the n sessions.
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(id);
    if (!interp)
        return nullptr;
    for (long k = 0; k < n; k++) {
        _PyXI_session session = {};
        if (_PyXI_Enter(&session, interp, nullptr) < 0) {
            // A failed enter may leave no exception set, and returning nullptr without one is an
            // error in CPython, so a general one is supplied then.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "enter failed");
            return nullptr;
        }
        ext::Ref r = ext::Ref::steal(
            PyRun_StringFlags("pass", Py_file_input, session.main_ns, session.main_ns, nullptr));
        // The session is left before the result is tested: the failing path ends it too, and the
        // RuntimeError below is raised in the calling interpreter.
        _PyXI_Exit(&session);
        if (!r) {
            PyErr_SetString(PyExc_RuntimeError, "pass failed");
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// ---- hand-offs between two threads, for bench/mailslots_roundtrip.py ------------------------

// Reads or writes exactly `size` bytes; false on a broken pipe.
static bool bench_full_io(int fd, char *buf, size_t size, bool write_side) noexcept {
    // A pipe may move less than was asked. If 100000 bytes are wanted and the first call moves
    // 65536, the next asks for 34464 at offset 65536.
    size_t done = 0;
    while (done < size) {
        ssize_t n =
            write_side ? write(fd, buf + done, size - done) : read(fd, buf + done, size - done);
        // Zero from read means end of file; going on would loop forever without progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// pipe_roundtrips(n, size): seconds for n round trips of a size-byte message between two
// threads over two pipes.  Runs with the GIL released.
static PyObject *bench_pipe_roundtrips(PyObject *, PyObject *args) noexcept {
    long n, size;
    if (!PyArg_ParseTuple(args, "ll", &n, &size) || size < 1)
        return nullptr;
    int there[2], back[2];
    if (pipe(there) < 0 || pipe(back) < 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    double seconds;
    {
        // No Python object is touched in this block. The GIL is held again once it ends, before
        // the float is built.
        ext::GilReleased unlocked;
        // The echo reads a whole message before it answers, so the two sides don't block writing
        // to each other even when a message exceeds a pipe's capacity. Capturing by reference
        // works because the thread is joined within this block.
        std::thread echo([&] {
            std::vector<char> buf(static_cast<size_t>(size));
            for (long k = 0; k < n; k++)
                if (!bench_full_io(there[0], buf.data(), buf.size(), false) ||
                    !bench_full_io(back[1], buf.data(), buf.size(), true))
                    return;
        });
        std::vector<char> buf(static_cast<size_t>(size), 'x');
        auto t0 = std::chrono::steady_clock::now();
        for (long k = 0; k < n; k++)
            if (!bench_full_io(there[1], buf.data(), buf.size(), true) ||
                !bench_full_io(back[0], buf.data(), buf.size(), false))
                break;
        // The clock is read before the join, which keeps the thread's ending out of the figure.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        echo.join();
    }
    // Closed only after the join, when the echo thread no longer uses them.
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    return PyFloat_FromDouble(seconds);
}

// condvar_roundtrips(n, size): the same with a mutex and a condition variable per direction,
// the message copied each way.
static PyObject *bench_condvar_roundtrips(PyObject *, PyObject *args) noexcept {
    long n, size;
    if (!PyArg_ParseTuple(args, "ll", &n, &size) || size < 1)
        return nullptr;
    // A mailbox for one message: `full` says whether `data` waits to be taken, and both change
    // only under `m`.
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        bool full = false;
        std::vector<char> data;
    };
    double seconds;
    {
        ext::GilReleased unlocked;
        Slot there, back;
        // One condition variable serves both waits, for empty and for full. A slot has one putter
        // and one taker, and they can't both be waiting, so notify_one reaches the right thread.
        auto put = [](Slot &s, const std::vector<char> &from) {
            std::unique_lock lock(s.m);
            s.cv.wait(lock, [&] { return !s.full; });
            s.data = from;
            s.full = true;
            s.cv.notify_one();
        };
        auto take = [](Slot &s, std::vector<char> &into) {
            std::unique_lock lock(s.m);
            s.cv.wait(lock, [&] { return s.full; });
            // Copied rather than moved, so the slot keeps its storage for the next put. A round
            // trip therefore makes four copies, two in each direction.
            into = s.data;
            s.full = false;
            s.cv.notify_one();
        };
        // Both threads loop exactly n times; a differing count would leave one waiting forever and
        // the join would not return.
        std::thread echo([&] {
            std::vector<char> buf;
            for (long k = 0; k < n; k++) {
                take(there, buf);
                put(back, buf);
            }
        });
        std::vector<char> buf(static_cast<size_t>(size), 'x');
        auto t0 = std::chrono::steady_clock::now();
        for (long k = 0; k < n; k++) {
            put(there, buf);
            take(back, buf);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        echo.join();
    }
    return PyFloat_FromDouble(seconds);
}

static PyMethodDef bench_methods[] = {
    {"create_destroy", bench_create_destroy, METH_O, nullptr},
    {"exec_pass", bench_exec_pass, METH_VARARGS, nullptr},
    {"pipe_roundtrips", bench_pipe_roundtrips, METH_VARARGS, nullptr},
    {"condvar_roundtrips", bench_condvar_roundtrips, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no state of its own, so it can be loaded under a per-interpreter GIL, and a
// free-threaded build need not turn the GIL on for it.
static PyModuleDef_Slot bench_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef bench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_interpbench",
    .m_size = 0,
    .m_methods = bench_methods,
    .m_slots = bench_slots,
};

// Returns only the definition; the import system then creates the module from it and applies the
// slots (multi-phase initialisation).
PyMODINIT_FUNC PyInit__interpbench() { return PyModuleDef_Init(&bench_module); }
