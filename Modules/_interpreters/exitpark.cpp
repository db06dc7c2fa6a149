// At the main interpreter's exit: threads still running code in other interpreters (daemon
// threads inside exec) are parked for good before the runtime tears those interpreters down.
// The runtime clears and frees every remaining interpreter and its thread states; a thread
// still running in one would go on with freed state.  Parked, it never touches them again.
#include "_interpreters.h"

#include "pycore_ceval.h"
#include "pycore_interp.h"
#include "pycore_runtime.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// What the exit hook asked of one running interpreter.
struct ParkRequest {
    int64_t id;
    bool queued; // a pending call is queued and has not run yet
    bool parked; // its runner has parked
};

// Process-wide: the exit hook's requests, written by the hook and by the pending calls and trace
// functions on the running threads; guarded by `requests_lock`.
std::mutex requests_lock;
ParkRequest requests[256];
size_t request_count;
std::atomic<bool> hook_registered; // the hook is registered once per process
std::atomic<bool> exiting;         // set by the hook: no thread creates or enters any more
std::atomic<int> gate_users;       // threads creating, destroying or entering an interpreter

// Releases the GIL this thread holds and waits for the process to end.
[[noreturn]] void release_and_park() noexcept {
    PyEval_SaveThread();
    ext::park_forever();
}

ParkRequest *find_request(int64_t id) noexcept { // requests_lock held
    for (size_t i = 0; i < request_count; i++)
        if (requests[i].id == id)
            return &requests[i];
    return nullptr;
}

// The runner's trace function: at its next line or call it parks, outside any of the
// interpreter's own bookkeeping (a pending call in progress would block the runtime's).
int park_at_next_event(PyObject *, PyFrameObject *, int, PyObject *) noexcept {
    {
        std::lock_guard<std::mutex> held(requests_lock);
        if (ParkRequest *r = find_request(PyInterpreterState_GetID(PyInterpreterState_Get())))
            r->parked = true;
    }
    release_and_park();
}

// A pending call in the running interpreter: on the thread that runs its __main__ (never the
// main thread, which runs what is left queued when it finalizes the interpreter itself), sets
// the parking trace function; on another thread it only marks the request done, and the hook
// asks again.
int park_runner(void *) noexcept {
    PyThreadState *tstate = PyThreadState_Get();
    {
        std::lock_guard<std::mutex> held(requests_lock);
        if (ParkRequest *r = find_request(PyInterpreterState_GetID(tstate->interp)))
            r->queued = false;
    }
    if (tstate->interp->threads.main == tstate && !ext::on_main_thread())
        PyEval_SetTrace(park_at_next_event, nullptr);
    return 0;
}

// Lists the interpreters other than this one that run __main__ code now as requests.
void list_running_interpreters() noexcept {
    PyInterpreterState *self = PyInterpreterState_Get();
    std::lock_guard<std::mutex> held(requests_lock);
    PyMutex_Lock(&_PyRuntime.interpreters.mutex);
    for (PyInterpreterState *i = _PyRuntime.interpreters.head;
         i && request_count < std::size(requests); i = i->next)
        if (i != self && _PyInterpreterState_IsRunningMain(i))
            requests[request_count++] = {PyInterpreterState_GetID(i), false, false};
    PyMutex_Unlock(&_PyRuntime.interpreters.mutex);
}

// One round over the requests: queues a park call where none is queued; the number of
// interpreters still running unparked.
size_t ask_runners() noexcept {
    size_t waiting = 0;
    for (size_t k = 0; k < request_count; k++) {
        ParkRequest r;
        {
            std::lock_guard<std::mutex> held(requests_lock);
            r = requests[k];
        }
        PyInterpreterState *interp = _PyInterpreterState_LookUpID(r.id);
        if (!interp) {
            PyErr_Clear();
            continue;
        }
        if (r.parked || !_PyInterpreterState_IsRunningMain(interp))
            continue;
        waiting++;
        if (r.queued)
            continue;
        std::lock_guard<std::mutex> held(requests_lock);
        requests[k].queued =
            _PyEval_AddPendingCall(interp, park_runner, nullptr, 0) == _Py_ADD_PENDING_SUCCESS;
    }
    return waiting;
}

// The hook: stops new entries, then parks each interpreter's runner, until all have parked
// or stopped running; a runner blocked outside the interpreter's loop for longer than the
// grace period is left to the runtime.
PyObject *park_runners(PyObject *, PyObject *) noexcept {
    exiting = true;
    for (int round = 0; gate_users.load() && round < 2000; round++) { // up to 2 s
        ext::GilReleased unlocked;
        usleep(1000);
    }
    list_running_interpreters();
    for (int round = 0; round < 200 && ask_runners(); round++) { // up to 1 s
        ext::GilReleased unlocked;
        usleep(5000);
    }
    Py_RETURN_NONE;
}

PyMethodDef park_runners_def = {"_park_runners_at_exit", park_runners, METH_NOARGS, nullptr};

} // namespace

ExitGate::ExitGate() noexcept {
    gate_users++;
    if (exiting && !ext::on_main_thread()) {
        gate_users--;
        release_and_park();
    }
}

ExitGate::~ExitGate() { gate_users--; }

int interp_register_exit_park() noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || hook_registered.exchange(true))
        return 0;
    ext::Ref atexit = ext::Ref::steal(PyImport_ImportModule("atexit"));
    ext::Ref hook = ext::Ref::steal(PyCFunction_New(&park_runners_def, nullptr));
    if (!atexit || !hook) {
        hook_registered = false;
        return -1;
    }
    ext::Ref done = ext::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done)
        hook_registered = false;
    return done ? 0 : -1;
}
