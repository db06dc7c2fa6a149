// _tclbridge: the regions between the GIL, the Tcl lock and the thread slot; the hand-over of
// calls to the interpreter's thread; the pending callback exception and tracing.
#include "_tclbridge.h"

#include <sys/select.h>

// Tcl keeps the slot for the thread's lifetime, so each thread looks it up once.
PyThreadState **tcl_state_slot() noexcept {
    static thread_local PyThreadState **slot;
    if (!slot)
        slot =
            static_cast<PyThreadState **>(Tcl_GetThreadData(&state_key, sizeof(PyThreadState *)));
    return slot;
}

// ---- Tcl region -------------------------------------------------------------------------------

TclRegion::TclRegion() noexcept : slot_(tcl_state_slot()) {
    gil_.emplace();
    if (tcl_lock)
        PyThread_acquire_lock(tcl_lock, WAIT_LOCK);
    *slot_ = gil_->thread_state();
}

void TclRegion::leave_tcl() noexcept {
    if (!in_tcl_)
        return;
    in_tcl_ = false;
    *slot_ = nullptr;
    if (tcl_lock)
        PyThread_release_lock(tcl_lock);
}

// The GIL comes back before the Tcl lock goes: the one moment a thread holds both.
void TclRegion::overlap() noexcept { gil_.reset(); }

void TclRegion::pause() noexcept { leave_tcl(); }

TclRegion::~TclRegion() {
    leave_tcl();
    gil_.reset();
}

// ---- Python region ----------------------------------------------------------------------------

CallbackRegion::CallbackRegion() noexcept : slot_(tcl_state_slot()) {
    tstate_ = *slot_;
    *slot_ = nullptr;
    if (tcl_lock)
        PyThread_release_lock(tcl_lock);
    if (tstate_)
        restored_.emplace(tstate_);
    else
        acquired_.emplace();
}

CallbackRegion::~CallbackRegion() {
    restored_.reset();
    acquired_.reset();
    if (tcl_lock)
        PyThread_acquire_lock(tcl_lock, WAIT_LOCK);
    *slot_ = tstate_;
}

// ---- threads ----------------------------------------------------------------------------------

void tcl_sleep(int milli) noexcept {
    struct timeval t;
    t.tv_sec = milli / 1000;
    t.tv_usec = (milli % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &t); // an interrupted sleep is not resumed
}

int tkapp_check_apartment(TkappObject *self) noexcept {
    if (tkapp_foreign_thread(self)) {
        PyErr_SetString(PyExc_RuntimeError, "Calling Tcl from different apartment");
        return -1;
    }
    return 0;
}

int tkapp_wait_for_mainloop(TkappObject *self) noexcept {
    for (int i = 0; i < 10; i++) {
        if (self->dispatching)
            return 1;
        ext::GilReleased unlocked;
        tcl_sleep(100);
    }
    if (self->dispatching)
        return 1;
    PyErr_SetString(PyExc_RuntimeError, "main thread is not in main loop");
    return 0;
}

// The waiter holds `mutex` from before queueing until it waits, so the notification of the
// event procedure (which takes the same mutex) cannot come first.
void tkapp_thread_send(TkappObject *self, Tcl_Event *ev, Tcl_Condition *cond,
                       Tcl_Mutex *mutex) noexcept {
    Tcl_ThreadId target = self->thread_id;
    ext::GilReleased unlocked;
    Tcl_MutexLock(mutex);
    Tcl_ThreadQueueEvent(target, ev, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(target);
    Tcl_ConditionWait(cond, mutex, nullptr);
    Tcl_MutexUnlock(mutex);
}

PyObject *tkapp_handed_back(PyObject *res, PyObject *exc) noexcept {
    if (!res) {
        if (exc)
            PyErr_SetRaisedException(exc);
        else
            PyErr_SetNone(Tclbridge_TclError);
    }
    return res;
}

// ---- pending callback exception and tracing ---------------------------------------------------

void tcl_store_callback_error() noexcept {
    errorInCmd = 1;
    PyObject *old = excInCmd;
    excInCmd = PyErr_GetRaisedException();
    Py_XDECREF(old);
}

int tkapp_trace(TkappObject *self, PyObject *args) noexcept {
    ext::Ref record = ext::Ref::steal(args);
    if (!record)
        return -1;
    if (!self->trace)
        return 0;
    ext::Ref func = ext::Ref::borrow(self->trace); // the tracer may replace itself
    ext::Ref r = ext::Ref::steal(PyObject_CallOneArg(func.get(), record.get()));
    return r ? 0 : -1;
}
