// _hostprobe: thread states and the GIL seen from threads the interpreter did not start,
// pending calls, thread-specific storage keys, subinterpreters made and ended from C, and
// per-interpreter exit callbacks.  The lock records below are process-wide; each allows one
// use at a time, and the GIL guards every change of the pointers themselves.
#include "_hostprobe.h"

#include "pycore_pystate.h"

#include <algorithm>
#include <chrono>
#include <thread>

// ---- _test_thread_state ---------------------------------------------------------------------

// Released by each thread _test_thread_state starts when it is done; set only during a call.
static PyThread_type_lock thread_done = nullptr;

static int make_call(PyObject *callable) noexcept {
    PyGILState_STATE s = PyGILState_Ensure();
    PyObject *rc = PyObject_CallNoArgs(callable);
    int success = rc != nullptr;
    Py_XDECREF(rc);
    PyGILState_Release(s);
    return success;
}

static void make_call_from_thread(void *callable) noexcept {
    make_call(static_cast<PyObject *>(callable));
    PyThread_release_lock(thread_done);
}

// The first exception of a failed call in the calling thread is kept aside while the later
// calls run, and set again at the end.
static void keep_first_error(int ok, ext::Ref &first) noexcept {
    if (ok)
        return;
    PyObject *exc = PyErr_GetRaisedException();
    if (!first)
        first.reset(exc);
    else
        Py_XDECREF(exc);
}

// Starts make_call_from_thread with the GIL released; false when the thread did not start.
static bool start_caller(PyObject *callable) noexcept {
    unsigned long ident;
    {
        ext::GilReleased unlocked;
        ident = PyThread_start_new_thread(make_call_from_thread, callable);
    }
    return ident != PYTHREAD_INVALID_THREAD_ID;
}

static PyObject *hp_test_thread_state(PyObject *, PyObject *args) noexcept {
    PyObject *fn;
    if (!PyArg_ParseTuple(args, "O:test_thread_state", &fn))
        return nullptr;
    if (!PyCallable_Check(fn)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not callable", Py_TYPE(fn)->tp_name);
        return nullptr;
    }
    // The GIL is released while the threads run, so a second caller could arrive meanwhile.
    if (thread_done) {
        PyErr_SetString(PyExc_RuntimeError, "a thread-state test is already running");
        return nullptr;
    }
    thread_done = PyThread_allocate_lock();
    if (!thread_done)
        return PyErr_NoMemory();
    PyThread_type_lock lock = thread_done;
    PyThread_acquire_lock(lock, 1);
    ext::Ref first_error;
    int success = 1;
    bool started =
        PyThread_start_new_thread(make_call_from_thread, fn) != PYTHREAD_INVALID_THREAD_ID;
    if (started) {
        int ok = make_call(fn);
        success &= ok;
        keep_first_error(ok, first_error);
        {
            ext::GilReleased unlocked;
            ok = make_call(fn);
            PyThread_acquire_lock(lock, 1);
        }
        success &= ok;
        keep_first_error(ok, first_error);
        started = start_caller(fn);
    }
    if (started) {
        int ok;
        {
            ext::GilReleased unlocked;
            ok = make_call(fn);
            PyThread_acquire_lock(lock, 1);
        }
        success &= ok;
        keep_first_error(ok, first_error);
    }
    thread_done = nullptr;
    PyThread_release_lock(lock);
    PyThread_free_lock(lock);
    if (!started) {
        PyErr_SetString(PyExc_RuntimeError, "unable to start the thread");
        return nullptr;
    }
    if (!success) {
        PyErr_SetRaisedException(first_error.release());
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *hp_gilstate_ensure_release(PyObject *, PyObject *) noexcept {
    PyGILState_STATE s = PyGILState_Ensure();
    PyGILState_Release(s);
    Py_RETURN_NONE;
}

// ---- the pthread waiter ---------------------------------------------------------------------

// The waiter's lock, held by the caller's side until _end_spawned_pthread; the waiter owns and
// frees the lock it was started with, so ending it only clears this pointer.
static PyThread_type_lock wait_done = nullptr;

static void wait_for_lock(void *arg) noexcept {
    auto lock = static_cast<PyThread_type_lock>(arg);
    PyThread_acquire_lock(lock, 1);
    PyThread_release_lock(lock);
    PyThread_free_lock(lock);
}

static PyObject *hp_spawn_pthread_waiter(PyObject *, PyObject *) noexcept {
    if (wait_done) {
        PyErr_SetString(PyExc_RuntimeError, "thread already running");
        return nullptr;
    }
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock)
        return PyErr_NoMemory();
    PyThread_acquire_lock(lock, 1);
    if (PyThread_start_new_thread(wait_for_lock, lock) == PYTHREAD_INVALID_THREAD_ID) {
        PyThread_release_lock(lock);
        PyThread_free_lock(lock);
        PyErr_SetString(PyExc_RuntimeError, "unable to start the thread");
        return nullptr;
    }
    wait_done = lock;
    Py_RETURN_NONE;
}

static PyObject *hp_end_spawned_pthread(PyObject *, PyObject *) noexcept {
    PyThread_type_lock lock = std::exchange(wait_done, nullptr);
    if (!lock) {
        PyErr_SetString(PyExc_RuntimeError, "call _spawn_pthread_waiter 1st");
        return nullptr;
    }
    PyThread_release_lock(lock);
    Py_RETURN_NONE;
}

// ---- pending calls --------------------------------------------------------------------------

static int pending_callback(void *arg) noexcept {
    auto callable = static_cast<PyObject *>(arg);
    PyObject *r = PyObject_CallNoArgs(callable);
    Py_DECREF(callable);
    if (!r)
        return -1;
    Py_DECREF(r);
    return 0;
}

enum class Added { all, stopped, raised, stalled };

struct PendingRequest {
    PyObject *callback;     // borrowed from the caller; one reference taken per call to add
    unsigned int num;       // calls to add
    bool ensure_added;      // retry refused additions
    bool drains_here;       // this thread runs the main thread's queue
    PyThreadState *saved;   // the caller's thread state while the GIL is released, else NULL
    unsigned int added = 0; // calls the queue accepted
    unsigned int held = 0;  // references taken: the added calls' and those still to add
};

// References are taken a batch at a time, with the GIL, as the calls are added: a count far
// beyond what the queue takes costs no work and leaves the callback's count as it was.
constexpr unsigned int PENDING_BATCH = 64;

static void take_references(PendingRequest &req) noexcept {
    unsigned int n = std::min(PENDING_BATCH, req.num - req.held);
    auto take = [&]() noexcept {
        for (unsigned int i = 0; i < n; i++)
            Py_INCREF(req.callback);
    };
    if (req.saved) {
        ext::GilRestored locked(req.saved);
        take();
    } else {
        take();
    }
    req.held += n;
}

// Only the main thread of the main interpreter runs the queue: there a full queue is emptied
// in place; elsewhere the caller waits for it to drain, and gives up after 10 s of no progress.
static Added add_pending_calls(PendingRequest &req) noexcept {
    using clock = std::chrono::steady_clock;
    auto last_progress = clock::now();
    while (req.added < req.num) {
        if (req.added == req.held)
            take_references(req);
        if (Py_AddPendingCall(pending_callback, req.callback) == 0) {
            req.added++;
            last_progress = clock::now();
            continue;
        }
        if (!req.ensure_added)
            return Added::stopped;
        if (req.drains_here) {
            int rc;
            if (req.saved) {
                ext::GilRestored locked(req.saved);
                rc = Py_MakePendingCalls();
            } else {
                rc = Py_MakePendingCalls();
            }
            if (rc < 0)
                return Added::raised;
            continue;
        }
        if (clock::now() - last_progress > std::chrono::seconds(10))
            return Added::stalled;
        if (req.saved) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            // The GIL is let go while waiting: the main thread needs it to run the queue.
            ext::GilReleased unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return Added::all;
}

static PyObject *hp_pending_threadfunc(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"callback", "num", "blocking", "ensure_added", nullptr};
    PyObject *callback;
    Py_ssize_t num = 1;
    int blocking = 0, ensure_added = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n$pp:_pending_threadfunc",
                                     const_cast<char **>(keywords), &callback, &num, &blocking,
                                     &ensure_added) ||
        !ext::unsigned_int_count(num, "num"))
        return nullptr;
    PendingRequest req{callback, static_cast<unsigned int>(num), ensure_added != 0,
                       _Py_IsMainThread() && _Py_IsMainInterpreter(PyInterpreterState_Get()),
                       nullptr};
    Added outcome;
    if (blocking) {
        outcome = add_pending_calls(req);
    } else {
        ext::GilReleased unlocked;
        req.saved = unlocked.thread_state();
        outcome = add_pending_calls(req);
    }
    for (unsigned int i = req.added; i < req.held; i++)
        Py_DECREF(callback);
    if (outcome == Added::raised)
        return nullptr;
    if (outcome == Added::stalled) {
        PyErr_SetString(PyExc_RuntimeError, "pending-call queue stayed full");
        return nullptr;
    }
    return PyLong_FromUnsignedLong(req.added);
}

// ---- the temporary C thread -----------------------------------------------------------------

struct test_c_thread_t {
    PyThread_type_lock start_event; // released by the thread as soon as it runs
    PyThread_type_lock exit_event;  // released by the thread when it has finished
    PyObject *callback;             // owned; cleared by the thread once called
};

// Holds its locks from call_in_temporary_c_thread until the thread is joined.
static test_c_thread_t test_c_thread;

static void temporary_c_thread(void *data) noexcept {
    auto *test = static_cast<test_c_thread_t *>(data);
    PyThread_release_lock(test->start_event);
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject *res = PyObject_CallNoArgs(test->callback);
    Py_CLEAR(test->callback);
    if (!res)
        PyErr_Print();
    else
        Py_DECREF(res);
    PyGILState_Release(state);
    PyThread_release_lock(test->exit_event);
}

static void temporary_c_thread_clear() noexcept {
    Py_CLEAR(test_c_thread.callback);
    if (test_c_thread.start_event) {
        PyThread_free_lock(test_c_thread.start_event);
        test_c_thread.start_event = nullptr;
    }
    if (test_c_thread.exit_event) {
        PyThread_free_lock(test_c_thread.exit_event);
        test_c_thread.exit_event = nullptr;
    }
}

static void wait_exit_event() noexcept {
    ext::GilReleased unlocked;
    PyThread_acquire_lock(test_c_thread.exit_event, 1);
    PyThread_release_lock(test_c_thread.exit_event);
}

static PyObject *hp_call_in_temporary_c_thread(PyObject *, PyObject *args) noexcept {
    PyObject *callback;
    int wait = 1;
    if (!PyArg_ParseTuple(args, "O|i", &callback, &wait))
        return nullptr;
    // A thread started without waiting owns the record until it is joined.
    if (test_c_thread.exit_event || test_c_thread.start_event) {
        PyErr_SetString(PyExc_RuntimeError, "a temporary C thread is still pending");
        return nullptr;
    }
    test_c_thread.start_event = PyThread_allocate_lock();
    test_c_thread.exit_event = PyThread_allocate_lock();
    test_c_thread.callback = nullptr;
    if (!test_c_thread.start_event || !test_c_thread.exit_event) {
        PyErr_SetString(PyExc_RuntimeError, "could not allocate lock");
        temporary_c_thread_clear();
        return nullptr;
    }
    test_c_thread.callback = Py_NewRef(callback);
    PyThread_acquire_lock(test_c_thread.start_event, 1);
    PyThread_acquire_lock(test_c_thread.exit_event, 1);
    if (PyThread_start_new_thread(temporary_c_thread, &test_c_thread) ==
        PYTHREAD_INVALID_THREAD_ID) {
        PyErr_SetString(PyExc_RuntimeError, "unable to start the thread");
        PyThread_release_lock(test_c_thread.start_event);
        PyThread_release_lock(test_c_thread.exit_event);
        temporary_c_thread_clear();
        return nullptr;
    }
    // The thread releases start_event before it asks for the GIL: this wait is short.
    PyThread_acquire_lock(test_c_thread.start_event, 1);
    PyThread_release_lock(test_c_thread.start_event);
    if (!wait)
        Py_RETURN_NONE;
    wait_exit_event();
    temporary_c_thread_clear();
    Py_RETURN_NONE;
}

static PyObject *hp_join_temporary_c_thread(PyObject *, PyObject *) noexcept {
    if (!test_c_thread.exit_event)
        Py_RETURN_NONE;
    wait_exit_event();
    temporary_c_thread_clear();
    Py_RETURN_NONE;
}

// ---- thread-state consistency and subinterpreters -------------------------------------------

static PyObject *hp_test_current_tstate_matches(PyObject *, PyObject *) noexcept {
    PyThreadState *orig = PyThreadState_Get();
    if (orig != PyGILState_GetThisThreadState()) {
        PyErr_SetString(PyExc_RuntimeError, "current thread state doesn't match GILState");
        return nullptr;
    }
    const char *err = nullptr;
    PyThreadState_Swap(nullptr);
    PyThreadState *substate = Py_NewInterpreter();
    if (!substate) {
        PyThreadState_Swap(orig);
        PyErr_SetString(PyExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    if (PyThreadState_Get() != substate)
        err = "subinterpreter thread state not current";
    else if (substate != PyGILState_GetThisThreadState())
        err = "subinterpreter thread state doesn't match GILState";
    Py_EndInterpreter(substate);
    PyThreadState_Swap(orig);
    if (err) {
        PyErr_SetString(PyExc_RuntimeError, err);
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *hp_test_tstate_capi(PyObject *, PyObject *) noexcept {
    PyThreadState *tstate = PyThreadState_Get();
    assert(tstate != nullptr);
    assert(PyThreadState_Get() == tstate);
    assert(PyThreadState_GetUnchecked() == tstate);
    PyThreadState_EnterTracing(tstate);
    PyThreadState_LeaveTracing(tstate);
    // The dict and the frame object are made on first use: NULL there is a memory failure
    // (the calls set no exception for it), not a failed check.
    PyObject *dict = PyThreadState_GetDict();
    if (!dict)
        return PyErr_NoMemory();
    assert(PyDict_Check(dict));
    assert(PyThreadState_GetInterpreter(tstate) != nullptr);
    PyFrameObject *frame = PyThreadState_GetFrame(tstate);
    if (!frame)
        return PyErr_NoMemory();
    assert(PyFrame_Check(frame));
    Py_DECREF(frame);
    assert(PyThreadState_GetID(tstate) >= 1);
    (void)dict;
    Py_RETURN_NONE;
}

static PyObject *hp_test_pythread_tss_key_state(PyObject *self, PyObject *) noexcept {
    static const char name[] = "test_pythread_tss_key_state";
    Py_tss_t tss_key = Py_tss_NEEDS_INIT;
    if (PyThread_tss_is_created(&tss_key))
        return raiseTestError(self, name, "TSS key not in an uninitialized state at creation time");
    if (PyThread_tss_create(&tss_key) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "PyThread_tss_create failed");
        return nullptr;
    }
    if (!PyThread_tss_is_created(&tss_key))
        return raiseTestError(
            self, name,
            "PyThread_tss_create succeeded, but with TSS key in an uninitialized state");
    if (PyThread_tss_create(&tss_key) != 0)
        return raiseTestError(self, name,
                              "PyThread_tss_create unsuccessful with an already initialized key");
    PyThread_tss_set(&tss_key, nullptr);
    if (!PyThread_tss_is_created(&tss_key))
        return raiseTestError(self, name,
                              "TSS key initialization state was not preserved after calling "
                              "PyThread_tss_set(&tss_key, NULL)");
    PyThread_tss_get(&tss_key);
    if (!PyThread_tss_is_created(&tss_key))
        return raiseTestError(self, name,
                              "TSS key initialization state was not preserved after calling "
                              "PyThread_tss_get(&tss_key)");
    PyThread_tss_delete(&tss_key);
    if (PyThread_tss_is_created(&tss_key))
        return raiseTestError(
            self, name,
            "PyThread_tss_delete called, but did not set the key state to uninitialized");
    Py_tss_t *ptr_key = PyThread_tss_alloc();
    if (!ptr_key) {
        PyErr_SetString(PyExc_RuntimeError, "PyThread_tss_alloc failed");
        return nullptr;
    }
    bool created = PyThread_tss_is_created(ptr_key);
    PyThread_tss_free(ptr_key);
    if (created)
        return raiseTestError(self, name,
                              "TSS key not in an uninitialized state at allocation time");
    Py_RETURN_NONE;
}

static PyObject *hp_run_in_subinterp(PyObject *, PyObject *args) noexcept {
    const char *code;
    if (!PyArg_ParseTuple(args, "s:run_in_subinterp", &code))
        return nullptr;
    PyThreadState *mainstate = PyThreadState_Swap(nullptr);
    PyThreadState *substate = Py_NewInterpreter();
    if (!substate) {
        PyThreadState_Swap(mainstate);
        PyErr_SetString(PyExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    PyCompilerFlags cflags = {0, 0};
    int r = PyRun_SimpleStringFlags(code, &cflags);
    Py_EndInterpreter(substate);
    PyThreadState_Swap(mainstate);
    return PyLong_FromLong(r);
}

struct atexit_data {
    int called;                 // times the exit callback ran
    PyThreadState *tstate;      // the subinterpreter's thread state, borrowed
    PyInterpreterState *interp; // the subinterpreter, borrowed
};

static void on_subinterp_exit(void *data) noexcept {
    auto *d = static_cast<atexit_data *>(data);
    assert(PyThreadState_Get() == d->tstate);
    assert(PyInterpreterState_Get() == d->interp);
    d->called++;
}

static PyObject *hp_test_atexit(PyObject *, PyObject *) noexcept {
    PyThreadState *oldts = PyThreadState_Swap(nullptr);
    PyThreadState *tstate = Py_NewInterpreter();
    if (!tstate) {
        PyThreadState_Swap(oldts);
        PyErr_SetString(PyExc_RuntimeError, "sub-interpreter creation failed");
        return nullptr;
    }
    atexit_data data = {0, PyThreadState_Get(), PyInterpreterState_Get()};
    for (int i = 0; i < 10; i++) {
        if (PyUnstable_AtExit(tstate->interp, on_subinterp_exit, &data) < 0) {
            Py_EndInterpreter(tstate);
            PyThreadState_Swap(oldts);
            PyErr_SetString(PyExc_RuntimeError, "atexit callback failed");
            return nullptr;
        }
    }
    Py_EndInterpreter(tstate);
    PyThreadState_Swap(oldts);
    if (data.called != 10) {
        PyErr_SetString(PyExc_RuntimeError, "atexit callback not called");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- provokers of the interpreter's checks --------------------------------------------------

// Asks for the thread state with none current: the interpreter ends the process.
static PyObject *hp_crash_no_current_thread(PyObject *, PyObject *) noexcept {
    ext::GilReleased unlocked;
    (void)PyThreadState_Get();
    return nullptr;
}

// The interpreter's header declares these two without C linkage; bind them to the exported
// symbols by name.
extern "C" int hp_trace_track(unsigned int, uintptr_t, size_t) noexcept
    __asm__("PyTraceMalloc_Track");
extern "C" int hp_trace_untrack(unsigned int, uintptr_t) noexcept __asm__("PyTraceMalloc_Untrack");

// Each racer tracks and untracks its own blocks while the caller stops tracing under it.
struct TrackRacer {
    PyThread_type_lock done; // released by the racer when it ends
    uintptr_t base;          // first fake block address of this racer
};

static void track_racer(void *arg) noexcept {
    auto *racer = static_cast<TrackRacer *>(arg);
    for (uintptr_t i = 0; i < 2000; i++) {
        uintptr_t ptr = racer->base + i * 16;
        hp_trace_track(5, ptr, 16);
        hp_trace_untrack(5, ptr);
    }
    PyThread_release_lock(racer->done);
}

static PyObject *call_tracemalloc(const char *method) noexcept {
    ext::Ref mod = ext::Ref::steal(PyImport_ImportModule("tracemalloc"));
    if (!mod)
        return nullptr;
    return PyObject_CallMethod(mod.get(), method, nullptr);
}

static PyObject *hp_tracemalloc_track_race(PyObject *, PyObject *) noexcept {
    constexpr int nracers = 4;
    TrackRacer racers[nracers] = {};
    ext::Ref started = ext::Ref::steal(call_tracemalloc("start"));
    if (!started)
        return nullptr;
    int running = 0;
    for (; running < nracers; running++) {
        TrackRacer &r = racers[running];
        r.base = 0x1000000 * (uintptr_t)(running + 1);
        r.done = PyThread_allocate_lock();
        if (!r.done)
            break;
        PyThread_acquire_lock(r.done, 1);
        if (PyThread_start_new_thread(track_racer, &r) == PYTHREAD_INVALID_THREAD_ID) {
            PyThread_release_lock(r.done);
            PyThread_free_lock(r.done);
            break;
        }
    }
    // Interpreters before 3.13.2 check the tracing flag outside their table lock, so a stop
    // under a running tracker frees what it is about to use: there the racers are awaited
    // first, and only their own tracking races.
    bool stop_under_racers = Py_Version >= 0x030D0200;
    ext::Ref stopped;
    if (stop_under_racers) {
        {
            ext::GilReleased unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopped = ext::Ref::steal(call_tracemalloc("stop"));
    }
    for (int i = 0; i < running; i++) {
        {
            ext::GilReleased unlocked;
            PyThread_acquire_lock(racers[i].done, 1);
        }
        PyThread_free_lock(racers[i].done);
    }
    if (!stop_under_racers)
        stopped = ext::Ref::steal(call_tracemalloc("stop"));
    if (!stopped)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef hp_thread_methods[] = {
    {"_test_thread_state", hp_test_thread_state, METH_VARARGS, nullptr},
    {"gilstate_ensure_release", hp_gilstate_ensure_release, METH_NOARGS, nullptr},
    {"_spawn_pthread_waiter", hp_spawn_pthread_waiter, METH_NOARGS, nullptr},
    {"_end_spawned_pthread", hp_end_spawned_pthread, METH_NOARGS, nullptr},
    {"_pending_threadfunc", hp_cfunc(hp_pending_threadfunc), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"crash_no_current_thread", hp_crash_no_current_thread, METH_NOARGS, nullptr},
    {"test_current_tstate_matches", hp_test_current_tstate_matches, METH_NOARGS, nullptr},
    {"run_in_subinterp", hp_run_in_subinterp, METH_VARARGS, nullptr},
    {"call_in_temporary_c_thread", hp_call_in_temporary_c_thread, METH_VARARGS, nullptr},
    {"join_temporary_c_thread", hp_join_temporary_c_thread, METH_NOARGS, nullptr},
    {"test_pythread_tss_key_state", hp_test_pythread_tss_key_state, METH_VARARGS, nullptr},
    {"test_tstate_capi", hp_test_tstate_capi, METH_NOARGS, nullptr},
    {"test_atexit", hp_test_atexit, METH_NOARGS, nullptr},
    {"tracemalloc_track_race", hp_tracemalloc_track_race, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
