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

// How current_module finds the module.
enum class ModuleLookup {
    Find,   // only among the interpreter's imported modules
    Import, // importing it there when it is missing
};

// The module of definition `def` in the interpreter that runs the caller (cross-interpreter
// data is rebuilt there, with no module at hand), or nullptr with an exception set:
// RuntimeError "<name> module not imported yet" when the name is missing or is not ours.
inline Ref current_module(PyModuleDef *def, ModuleLookup how = ModuleLookup::Find) noexcept {
    Ref module;
    if (how == ModuleLookup::Import) {
        module = Ref::steal(PyImport_ImportModule(def->m_name));
        if (!module)
            return module;
    } else {
        Ref name = Ref::steal(PyUnicode_FromString(def->m_name));
        if (!name)
            return name;
        module = Ref::steal(PyImport_GetModule(name.get()));
        if (!module && PyErr_Occurred())
            return module;
    }
    if (!module || !PyModule_Check(module.get()) || PyModule_GetDef(module.get()) != def) {
        PyErr_Format(PyExc_RuntimeError, "%s module not imported yet", def->m_name);
        return Ref();
    }
    return module;
}

// ---- conversion -----------------------------------------------------------------------------

// The first object of `obj` (itself, or within a tuple, as the interpreter's conversion walks
// it) whose type has no conversion registered; nullptr when every one has one.
inline PyObject *find_unshareable(PyObject *obj) noexcept {
    if (!_PyCrossInterpreterData_Lookup(obj))
        return obj;
    if (!PyTuple_CheckExact(obj) || Py_EnterRecursiveCall(" in find_unshareable"))
        return nullptr;
    PyObject *found = nullptr;
    for (Py_ssize_t k = 0; !found && k < PyTuple_GET_SIZE(obj); k++)
        found = find_unshareable(PyTuple_GET_ITEM(obj, k));
    Py_LeaveRecursiveCall();
    return found;
}

// Converts `obj` into the zero-filled `*data`; 0, or -1 with an exception set and `*data` empty.
// The interpreter's sharing of bytes and str fails its allocation without saying so, and keeps
// its reference to the object in the record: both are made good here.
inline int get_xid(PyObject *obj, _PyCrossInterpreterData *data) noexcept {
    if (_PyObject_GetCrossInterpreterData(obj, data) == 0)
        return 0;
    Py_CLEAR(data->obj);
    if (!PyErr_Occurred())
        PyErr_NoMemory();
    return -1;
}

// After a conversion of `obj` (of each value, for a dict of values to share) failed: the
// interpreter's NotShareableError "... does not support cross-interpreter data" names the
// object by its str; this names it by its repr.  Any other exception is left as it is.
inline void explain_not_shareable(PyObject *obj, bool values = false) noexcept {
    PyObject *cls =
        _PyInterpreterState_GetXIState(PyInterpreterState_Get())->PyExc_NotShareableError;
    if (!cls || !PyErr_ExceptionMatches(cls))
        return;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    PyObject *bad = nullptr;
    if (!values) {
        bad = find_unshareable(obj);
    } else if (PyDict_Check(obj)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (!bad && PyDict_Next(obj, &pos, &key, &value))
            bad = find_unshareable(value);
    }
    Ref said = Ref::steal(PyObject_Str(exc.get()));
    Ref meant = Ref::steal(
        bad ? PyUnicode_FromFormat("%S does not support cross-interpreter data", bad) : nullptr);
    PyErr_Clear(); // a failure here keeps the interpreter's own exception
    if (said && meant && PyUnicode_Compare(said.get(), meant.get()) == 0) {
        Ref worded =
            Ref::steal(PyUnicode_FromFormat("%R does not support cross-interpreter data", bad));
        if (worded) {
            Ref better = Ref::steal(PyObject_CallOneArg(cls, worded.get()));
            if (better)
                exc = std::move(better);
        }
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc.release());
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

// ---- the exit hook of an interpreter -----------------------------------------------------

// Of the callbacks registered with PyUnstable_AtExit, this interpreter build runs only the
// first and the last of an interpreter, so the modules of every deliverable share one hook per
// interpreter: the first to come registers it, and each adds its steps to the interpreter's
// list.  The list is raw memory, found through a capsule in the interpreter's dict (the one
// place that every deliverable, each with its own copy of these helpers, finds in common).
// The interpreter runs the hook late, after it has finalized its modules and cleared that
// dict.
enum class ExitStep : int {
    ChannelItems, // the channel items the interpreter sent
    QueueItems,   // the queue items it put
    HandBacks,    // the releases that wait for it, once no module of it makes more
};
using ExitFunc = void (*)() noexcept;

struct ExitSteps {
    static constexpr int capacity = 16;
    int owners; // the capsule and the registered hook; the last of the two frees the list
    bool ran;   // the hook has run: steps added later never run
    int count;
    struct {
        ExitStep step;
        ExitFunc func;
    } steps[capacity]; // in the order they run: by step, then as added
};

// The capsule's name and the dict key; a new layout of ExitSteps takes a new number.
inline constexpr const char *exit_steps_name = "ext.xid.exit_steps.1";

inline void drop_exit_steps(ExitSteps *steps) noexcept {
    if (--steps->owners == 0)
        PyMem_RawFree(steps);
}

// The hook: runs in the exiting interpreter, GIL held.
inline void run_exit_steps(void *arg) noexcept {
    auto *steps = static_cast<ExitSteps *>(arg);
    steps->ran = true;
    for (int k = 0; k < steps->count; k++)
        steps->steps[k].func();
    drop_exit_steps(steps);
}

inline void free_exit_steps(PyObject *capsule) noexcept {
    drop_exit_steps(static_cast<ExitSteps *>(PyCapsule_GetPointer(capsule, exit_steps_name)));
}

// The current interpreter's step list, made (and its hook registered) on first use; nullptr
// with an exception set.  GIL held.
inline ExitSteps *interpreter_exit_steps() noexcept {
    PyInterpreterState *interp = PyInterpreterState_Get();
    PyObject *dict = PyInterpreterState_GetDict(interp); // borrowed
    if (!dict) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(dict, exit_steps_name, &found) < 0)
        return nullptr;
    if (found) {
        Ref capsule = Ref::steal(found);
        return static_cast<ExitSteps *>(PyCapsule_GetPointer(capsule.get(), exit_steps_name));
    }
    auto *steps = static_cast<ExitSteps *>(PyMem_RawCalloc(1, sizeof(ExitSteps)));
    if (!steps) {
        PyErr_NoMemory();
        return nullptr;
    }
    steps->owners = 1;
    Ref capsule = Ref::steal(PyCapsule_New(steps, exit_steps_name, free_exit_steps));
    if (!capsule) {
        PyMem_RawFree(steps);
        return nullptr;
    }
    if (PyDict_SetItemString(dict, exit_steps_name, capsule.get()) < 0)
        return nullptr; // dropping the capsule frees the list
    if (PyUnstable_AtExit(interp, run_exit_steps, steps) < 0) {
        PyObject *exc = PyErr_GetRaisedException();
        if (PyDict_DelItemString(dict, exit_steps_name) < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    steps->owners++;
    return steps;
}

// Runs `func` at the current interpreter's exit, in `step`'s place; a function added before
// is not added again.  0; 1 when the interpreter's hook has already run (nothing will run);
// or -1 with an exception set.  GIL held.
inline int at_interpreter_exit(ExitStep step, ExitFunc func) noexcept {
    ExitSteps *steps = interpreter_exit_steps();
    if (!steps)
        return -1;
    if (steps->ran)
        return 1;
    int at = steps->count;
    for (int k = 0; k < steps->count; k++) {
        if (steps->steps[k].func == func)
            return 0;
        if (steps->steps[k].step > step && at == steps->count)
            at = k;
    }
    if (steps->count == ExitSteps::capacity) {
        PyErr_SetString(PyExc_RuntimeError, "too many interpreter exit steps");
        return -1;
    }
    for (int k = steps->count; k > at; k--)
        steps->steps[k] = steps->steps[k - 1];
    steps->steps[at] = {step, func};
    steps->count++;
    return 0;
}

// ---- releases in the owning interpreter ---------------------------------------------------

// Releases one payload; runs in the payload's owning interpreter with its GIL held and must
// leave no exception set.
using ReleaseFunc = void (*)(void *payload);

// A release waiting for its owner: raw memory, never holds a Python object.
struct HandBack {
    HandBack *next;
    ReleaseFunc release;
    void *payload; // owned until `release` or, once the owner is gone, a raw free
};

// Interpreters that take releases from others: each one that runs a module of this deliverable
// (or shares a record whose release must run in it) is listed from then until its exit hook.
// A release for a listed interpreter is queued there by pinning its entry, with no runtime lock
// held: the runtime takes its interpreter-list lock while holding a GIL, and the owner's
// pending-call lock may be held by a thread of the owner that is taking the owner's GIL back,
// so queueing under the list lock could close a cycle of three waits.  A release that finds
// the owner's pending-call queue full is parked on the entry, for the owner to run (in its
// pending calls, at each module function's start, and at its exit).
struct Receiver {
    Receiver *next;
    int64_t id;
    PyInterpreterState *interp;   // borrowed: valid while listed, and while `pins` is above 0
    std::atomic<Py_ssize_t> pins; // queuers using `interp` with the list's mutex dropped
    HandBack *parked;             // owned chain; guarded by the list's mutex
    Py_ssize_t nparked;           // the chain's length; guarded by the list's mutex
};

// Process-wide, one per deliverable (hidden, so the loader never merges the copies); `mutex`
// guards `head` and every entry's parked chain, and is held for short walks only, never while
// waiting for anything else.  `parked` counts the parked releases by owner id modulo its size,
// so that an interpreter with none of its own finds that out without the lock; `total` counts
// them all, for the common case of none at all.
struct ReceiverList {
    static constexpr size_t buckets = 64;
    PyMutex mutex;
    Receiver *head; // owned list
    std::atomic<Py_ssize_t> total;
    std::atomic<Py_ssize_t> parked[buckets];
};
__attribute__((visibility("hidden"))) inline ReceiverList receivers{};

inline std::atomic<Py_ssize_t> &parked_bucket(int64_t id) noexcept {
    return receivers.parked[static_cast<uint64_t>(id) % ReceiverList::buckets];
}

// Detaches an entry's parked chain; call holding the list's mutex.
inline HandBack *take_parked_locked(Receiver *r) noexcept {
    Py_ssize_t n = std::exchange(r->nparked, 0);
    parked_bucket(r->id).fetch_sub(n, std::memory_order_release);
    receivers.total.fetch_sub(n, std::memory_order_release);
    return std::exchange(r->parked, nullptr);
}

inline void run_hand_backs(HandBack *chain) noexcept {
    while (HandBack *node = chain) {
        chain = node->next;
        node->release(node->payload);
        PyMem_RawFree(node);
    }
}

// Runs the releases parked for the current interpreter; without any, costs a load or two.
// GIL held.
inline void drain_hand_backs() noexcept {
    if (receivers.total.load(std::memory_order_acquire) == 0)
        return;
    int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (parked_bucket(self).load(std::memory_order_acquire) == 0)
        return;
    HandBack *mine = nullptr;
    lock_unblocked_spinning(&receivers.mutex); // held for a short walk
    for (Receiver *r = receivers.head; r; r = r->next) {
        if (r->id == self) {
            mine = take_parked_locked(r);
            break;
        }
    }
    PyMutex_Unlock(&receivers.mutex);
    run_hand_backs(mine);
}

// The pending call queued in the owner: its own release, then whatever else waits for it.
inline int run_hand_back(void *arg) noexcept {
    auto *node = static_cast<HandBack *>(arg);
    node->release(node->payload);
    PyMem_RawFree(node);
    drain_hand_backs();
    return 0;
}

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

// The interpreter's exit step: unlists it, waits (with the GIL released) for the queuers still
// using it, and runs what waits for it.  Releases for it from now on are only raw-freed.
inline void drain_hand_backs_at_exit() noexcept {
    int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    Receiver *mine = nullptr;
    HandBack *chain = nullptr;
    lock_unblocked_spinning(&receivers.mutex);
    for (Receiver **link = &receivers.head; *link; link = &(*link)->next) {
        if ((*link)->id == self) {
            mine = *link;
            *link = mine->next;
            chain = take_parked_locked(mine);
            break;
        }
    }
    PyMutex_Unlock(&receivers.mutex);
    if (!mine)
        return;
    run_hand_backs(chain);
    if (mine->pins.load() > 0) {
        GilReleased unlocked;
        while (mine->pins.load() > 0)
            sched_yield();
    }
    // Queuers that had pinned the entry before it left the list may have parked more.
    lock_unblocked_spinning(&receivers.mutex);
    chain = take_parked_locked(mine);
    PyMutex_Unlock(&receivers.mutex);
    PyMem_RawFree(mine);
    run_hand_backs(chain);
}

// Lists the current interpreter (GIL held) to take releases, once; its exit step unlists it.
// 0, or -1 with an exception set.
inline int receive_hand_backs() noexcept {
    PyInterpreterState *interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (Receiver *r = pin_receiver(id)) {
        r->pins.fetch_sub(1);
        return 0;
    }
    int rc = at_interpreter_exit(ExitStep::HandBacks, drain_hand_backs_at_exit);
    if (rc != 0)
        return rc < 0 ? -1 : 0; // past its exit: releases for it are raw-freed
    auto *r = static_cast<Receiver *>(PyMem_RawCalloc(1, sizeof(Receiver)));
    if (!r) {
        PyErr_NoMemory();
        return -1;
    }
    r->id = id;
    r->interp = interp;
    lock_unblocked_spinning(&receivers.mutex);
    r->next = receivers.head;
    receivers.head = r;
    PyMutex_Unlock(&receivers.mutex);
    return 0;
}

// Releases `payload` in interpreter `owner`: at once when that is the current one; else as a
// pending call there, or parked for it when its queue is full.  `payload` is raw memory: when its owner is gone or no longer listed (it is finalizing past
// the point where it runs pending calls), it is only raw-freed, for the objects it refers to
// are not ours to touch.  GIL held; leaves no exception set.
inline void owner_release(int64_t owner, ReleaseFunc release, void *payload) noexcept {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) == owner) {
        release(payload);
        return;
    }
    auto *node = static_cast<HandBack *>(PyMem_RawMalloc(sizeof(HandBack)));
    if (!node)
        return; // out of memory: the payload leaks rather than being released in the wrong place
    *node = HandBack{nullptr, release, payload};
    Receiver *r = pin_receiver(owner);
    if (!r) {
        PyMem_RawFree(payload);
        PyMem_RawFree(node);
        return;
    }
    // The pin keeps the owner alive; the runtime's list confirms it was not ended without its
    // exit hooks.
    bool live = with_interpreter_list([&] {
        return find_interpreter_locked(owner) == r->interp &&
               !_PyInterpreterState_GetFinalizing(r->interp);
    });
    bool queued = false;
    if (live) {
        // With the GIL released: the owner's pending-call lock may park, and must not take our
        // GIL back while held.
        GilReleased unlocked;
        queued =
            _PyEval_AddPendingCall(r->interp, run_hand_back, node, 0) == _Py_ADD_PENDING_SUCCESS;
    }
    if (!live) {
        PyMem_RawFree(payload);
        PyMem_RawFree(node);
    } else if (!queued) {
        lock_unblocked_spinning(&receivers.mutex);
        node->next = r->parked;
        r->parked = node;
        r->nparked++;
        parked_bucket(owner).fetch_add(1, std::memory_order_release);
        receivers.total.fetch_add(1, std::memory_order_release);
        PyMutex_Unlock(&receivers.mutex);
    }
    r->pins.fetch_sub(1);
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
    if (get_xid(obj, record) != 0) {
        explain_not_shareable(obj);
        PyMem_RawFree(record);
        PyMem_RawFree(item);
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
