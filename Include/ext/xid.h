// Cross-interpreter helpers of the subinterpreter modules: class registration with the
// interpreter's cross-interpreter data registry, owner ids, unbound-item policies, and the
// release of data in the interpreter that owns it.  Needs the interpreter's internal headers
// (an INTERNAL module).
#pragma once

#include "ext/ext.h"

#include "pycore_ceval.h"
#include "pycore_crossinterp.h"
#include "pycore_interp.h"
#include "pycore_lock.h"
#include "pycore_pystate.h"

#include <sched.h>

#include <atomic>
#include <cstdint>

namespace ext {

// ---- registry and ids ---------------------------------------------------------------------

// Registers `cls` with the cross-interpreter data registry; 0, or -1 with an exception set.
inline int ensure_xid_class(PyTypeObject *cls, crossinterpdatafunc getdata) noexcept {
    return _PyCrossInterpreterData_RegisterClass(cls, getdata);
}

// Unregisters `cls`; callers ignore the result.
inline int clear_xid_class(PyTypeObject *cls) noexcept {
    return _PyCrossInterpreterData_UnregisterClass(cls);
}

// The interpreter that owns `data`, or the current one when there is no record.
inline int64_t get_interpid(_PyCrossInterpreterData *data) noexcept {
    if (data)
        return _PyCrossInterpreterData_INTERPID(data);
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// Unbound-item policies: 1 removes the item when its interpreter goes, 2 and 3 keep it
// without its data.
inline constexpr int UNBOUND_REMOVE = 1;
inline bool check_unbound(int unboundop) noexcept { return unboundop >= 1 && unboundop <= 3; }

// ---- locks taken with the GIL held --------------------------------------------------------

// Takes `m` without blocking while the GIL is held when it is free; else waits for it with
// the GIL released, so that a holder waiting for our GIL cannot deadlock with us.  Returns
// with the GIL held.  Only for locks under which no GIL is ever waited for.
inline void lock_unblocked(PyMutex *m) noexcept {
    uint8_t expected = _Py_UNLOCKED;
    if (_Py_atomic_compare_exchange_uint8(&m->_bits, &expected, _Py_LOCKED))
        return;
    GilReleased unlocked;
    PyMutex_Lock(m);
}

// lock_unblocked for a lock held only for a few instructions at a time: a contended one is
// usually free again sooner than the GIL could be given up and taken back, so spin briefly
// before waiting with the GIL released.
inline void lock_unblocked_spinning(PyMutex *m) noexcept {
    for (int k = 0; k < 100; k++) {
        uint8_t expected = _Py_UNLOCKED;
        if (_Py_atomic_load_uint8_relaxed(&m->_bits) == _Py_UNLOCKED &&
            _Py_atomic_compare_exchange_uint8(&m->_bits, &expected, _Py_LOCKED))
            return;
        __builtin_ia32_pause();
    }
    lock_unblocked(m);
}

// Runs `f` (plain C: no Python object, no GIL needed, no wait for any lock) holding the
// runtime's interpreter-list lock.  The runtime takes that lock without releasing its GIL, so
// when it is busy we wait for it, and run `f`, with our GIL released and never take the GIL
// back while holding it.
template <typename F> auto with_interpreter_list(F &&f) noexcept {
    PyMutex *m = &_PyRuntime.interpreters.mutex;
    uint8_t expected = _Py_UNLOCKED;
    if (_Py_atomic_compare_exchange_uint8(&m->_bits, &expected, _Py_LOCKED)) {
        auto r = f();
        PyMutex_Unlock(m);
        return r;
    }
    GilReleased unlocked;
    PyMutex_Lock(m);
    auto r = f();
    PyMutex_Unlock(m);
    return r;
}

// The live interpreter with id `id`, or nullptr; call only holding the interpreter-list lock.
inline PyInterpreterState *find_interpreter_locked(int64_t id) noexcept {
    for (PyInterpreterState *i = PyInterpreterState_Head(); i; i = PyInterpreterState_Next(i))
        if (i->id == id)
            return i;
    return nullptr;
}

// ---- releases in the owning interpreter ---------------------------------------------------

// Releases one payload; runs in the payload's owning interpreter with its GIL held and must
// leave no exception set.
using ReleaseFunc = void (*)(void *payload);

// A release waiting for its owner: raw memory, never holds a Python object.
struct HandBack {
    HandBack *next;
    int64_t owner; // id of the interpreter the release must run in
    ReleaseFunc release;
    void *payload; // owned until `release` or, once the owner is gone, a raw free
};

// Releases whose owner's pending-call queue was full, waiting for the owner to drain them (in
// our pending calls, at each module function's start and at its exit).  Process-wide: one list
// per module deliverable (hidden, so the loader never merges the copies); `mutex` guards
// `head`; `count` lets the common empty case skip the lock.
struct HandBackList {
    PyMutex mutex;
    HandBack *head;
    std::atomic<Py_ssize_t> count;
};
__attribute__((visibility("hidden"))) inline HandBackList hand_backs{};

// Runs the releases parked for the current interpreter.  GIL held.
inline void drain_hand_backs() noexcept {
    if (hand_backs.count.load(std::memory_order_acquire) == 0)
        return;
    int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    HandBack *mine = nullptr;
    lock_unblocked(&hand_backs.mutex);
    for (HandBack **link = &hand_backs.head; *link;) {
        HandBack *node = *link;
        if (node->owner == self) {
            *link = node->next;
            node->next = mine;
            mine = node;
            hand_backs.count.fetch_sub(1, std::memory_order_release);
        } else {
            link = &node->next;
        }
    }
    PyMutex_Unlock(&hand_backs.mutex);
    while (HandBack *node = mine) {
        mine = node->next;
        node->release(node->payload);
        PyMem_RawFree(node);
    }
}

// The pending call queued in the owner: its own release, then whatever else waits for it.
inline int run_hand_back(void *arg) noexcept {
    auto *node = static_cast<HandBack *>(arg);
    node->release(node->payload);
    PyMem_RawFree(node);
    drain_hand_backs();
    return 0;
}

// Interpreters that take releases from others: each one that runs a module of this deliverable
// (or shares a record whose release must run in it) is listed from then until its exit hook.
// A release for a listed interpreter is queued there by pinning its entry, with no runtime lock
// held: the runtime takes its interpreter-list lock while holding a GIL, and the owner's
// pending-call lock may be held by a thread of the owner that is taking the owner's GIL back,
// so queueing under the list lock could close a cycle of three waits.
struct Receiver {
    Receiver *next;
    int64_t id;
    PyInterpreterState *interp;   // borrowed: valid while listed, and while `pins` is above 0
    std::atomic<Py_ssize_t> pins; // queuers using `interp` with `mutex` dropped
};

// Process-wide, one per deliverable like the hand-backs; `mutex` guards `head` and is held for
// short walks only, never while waiting for anything else.
struct ReceiverList {
    PyMutex mutex;
    Receiver *head; // owned list
};
__attribute__((visibility("hidden"))) inline ReceiverList receivers{};

// The listed entry for `id` with a pin taken, or nullptr.  GIL held.
inline Receiver *pin_receiver(int64_t id) noexcept {
    lock_unblocked_spinning(&receivers.mutex); // held for a short walk
    Receiver *r = receivers.head;
    while (r && r->id != id)
        r = r->next;
    if (r)
        r->pins.fetch_add(1);
    PyMutex_Unlock(&receivers.mutex);
    return r;
}

// An interpreter's exit hook: unlists it, waits (with the GIL released) for the queuers still
// using it, and runs what waits for it.  Releases for it from now on are only raw-freed.
inline void drain_hand_backs_at_exit(void *) noexcept {
    int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    Receiver *mine = nullptr;
    lock_unblocked_spinning(&receivers.mutex);
    for (Receiver **link = &receivers.head; *link; link = &(*link)->next) {
        if ((*link)->id == self) {
            mine = *link;
            *link = mine->next;
            break;
        }
    }
    PyMutex_Unlock(&receivers.mutex);
    if (mine && mine->pins.load() > 0) {
        GilReleased unlocked;
        while (mine->pins.load() > 0)
            sched_yield();
    }
    PyMem_RawFree(mine);
    drain_hand_backs();
}

// Lists `interp` (the current one, GIL held) to take releases, once; its exit hook unlists it.
// 0, or -1 with an exception set.
inline int receive_hand_backs(PyInterpreterState *interp) noexcept {
    int64_t id = PyInterpreterState_GetID(interp);
    if (Receiver *r = pin_receiver(id)) {
        r->pins.fetch_sub(1);
        return 0;
    }
    auto *r = static_cast<Receiver *>(PyMem_RawCalloc(1, sizeof(Receiver)));
    if (!r) {
        PyErr_NoMemory();
        return -1;
    }
    r->id = id;
    r->interp = interp;
    if (PyUnstable_AtExit(interp, drain_hand_backs_at_exit, nullptr) < 0) {
        PyMem_RawFree(r);
        return -1;
    }
    lock_unblocked_spinning(&receivers.mutex);
    r->next = receivers.head;
    receivers.head = r;
    PyMutex_Unlock(&receivers.mutex);
    return 0;
}

// Releases `payload` in interpreter `owner`: at once when that is the current one; else as a
// pending call there, or on the hand-back list when its queue is full.  `payload` is raw
// memory: when its owner is gone or no longer listed (it is finalizing past the point where it
// runs pending calls), it is only raw-freed, for the objects it refers to are not ours to
// touch.  GIL held; leaves no exception set.
inline void owner_release(int64_t owner, ReleaseFunc release, void *payload) noexcept {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) == owner) {
        release(payload);
        return;
    }
    auto *node = static_cast<HandBack *>(PyMem_RawMalloc(sizeof(HandBack)));
    if (!node)
        return; // out of memory: the payload leaks rather than being released in the wrong place
    *node = HandBack{nullptr, owner, release, payload};
    enum class Outcome { Queued, Full, Gone };
    Outcome outcome = Outcome::Gone;
    if (Receiver *r = pin_receiver(owner)) {
        // The pin keeps the owner alive; the runtime's list confirms it was not ended without
        // its exit hooks.
        bool live = with_interpreter_list([&] {
            return find_interpreter_locked(owner) == r->interp &&
                   !_PyInterpreterState_GetFinalizing(r->interp);
        });
        if (live) {
            // With the GIL released: the owner's pending-call lock may park, and must not take
            // our GIL back while held.
            GilReleased unlocked;
            outcome =
                _PyEval_AddPendingCall(r->interp, run_hand_back, node, 0) == _Py_ADD_PENDING_SUCCESS
                    ? Outcome::Queued
                    : Outcome::Full;
        }
        r->pins.fetch_sub(1);
    }
    if (outcome == Outcome::Gone) {
        PyMem_RawFree(payload);
        PyMem_RawFree(node);
    } else if (outcome == Outcome::Full) {
        lock_unblocked(&hand_backs.mutex);
        node->next = hand_backs.head;
        hand_backs.head = node;
        hand_backs.count.fetch_add(1, std::memory_order_release);
        PyMutex_Unlock(&hand_backs.mutex);
    }
}

// ---- cross-interpreter data records -------------------------------------------------------

inline constexpr int XID_KEEP_EXCEPTION = 1; // take a pending exception aside, absorb failures
inline constexpr int XID_RAW_FREE = 2;       // also free the record with the raw allocator

// Makes `obj`'s cross-interpreter data in a new raw record, with a raw block for the `Item`
// that will carry it (left for the caller to fill).  The item, with *data set; or nullptr with
// an exception set and nothing left allocated.
template <typename Item>
inline Item *new_xid_item(PyObject *obj, _PyCrossInterpreterData **data) noexcept {
    auto *record =
        static_cast<_PyCrossInterpreterData *>(PyMem_RawCalloc(1, sizeof(_PyCrossInterpreterData)));
    auto *item = static_cast<Item *>(PyMem_RawMalloc(sizeof(Item)));
    if (!record || !item) {
        PyMem_RawFree(record);
        PyMem_RawFree(item);
        PyErr_NoMemory();
        return nullptr;
    }
    if (_PyObject_GetCrossInterpreterData(obj, record) != 0) {
        PyMem_RawFree(record);
        PyMem_RawFree(item);
        // The interpreter's sharing of bytes and str fails its allocation without saying so.
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    *data = record;
    return item;
}

// Runs in the owner: releases a raw record and frees it.
inline void release_xid_in_owner(void *payload) noexcept {
    auto *data = static_cast<_PyCrossInterpreterData *>(payload);
    PyObject *exc = PyErr_GetRaisedException();
    if (_PyCrossInterpreterData_ReleaseAndRawFree(data) < 0)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

// Releases a record made by _PyObject_GetCrossInterpreterData, in its owner (see
// owner_release).  Without XID_RAW_FREE the caller frees the record: when the release has to
// wait for another interpreter it goes on with a raw copy and the caller's record is emptied.
// A record without an object whose free function is `anywhere` (one that touches no object of
// the owner) is released at once in any interpreter, also once its owner is gone.  Returns the
// release's result, negative on failure (its exception set unless XID_KEEP_EXCEPTION).
inline int release_xid_data(_PyCrossInterpreterData *data, int flags,
                            xid_freefunc anywhere = nullptr) noexcept {
    PyObject *saved = (flags & XID_KEEP_EXCEPTION) ? PyErr_GetRaisedException() : nullptr;
    int rc = 0;
    bool nothing = (!data->data || !data->free) && !data->obj;
    if (!data->obj && data->data && anywhere && data->free == anywhere) {
        anywhere(std::exchange(data->data, nullptr));
        if (flags & XID_RAW_FREE)
            PyMem_RawFree(data);
    } else if (nothing || get_interpid(nullptr) == data->interpid) {
        rc = (flags & XID_RAW_FREE) ? _PyCrossInterpreterData_ReleaseAndRawFree(data)
                                    : _PyCrossInterpreterData_Release(data);
    } else {
        _PyCrossInterpreterData *record = data;
        if (!(flags & XID_RAW_FREE)) {
            record = _PyCrossInterpreterData_New();
            if (record) {
                *record = *data;
                data->data = nullptr;
                data->obj = nullptr;
            } else {
                rc = -1;
            }
        }
        if (record)
            owner_release(record->interpid, release_xid_in_owner, record);
    }
    if (flags & XID_KEEP_EXCEPTION) {
        if (rc < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(saved);
    }
    return rc;
}

} // namespace ext
