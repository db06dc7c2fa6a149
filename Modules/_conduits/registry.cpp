// The channel registry: channels, their items and interpreter ends, the blocking-send
// rendezvous, and the process-wide record that holds them.  Records here come from the raw
// allocator and never hold a Python object: they outlive the interpreters that made them and
// are freed by whichever one comes last.
//
// Locking: the registry lock, then one channel's lock, never the reverse.  Both are taken
// without waiting while the GIL is held when free, else waited for with the GIL released.
// Nothing under either lock runs Python: items and data taken out under them are collected in
// a Dropped list and released once every lock is dropped (a release may run an exporter's
// code, which may call back into this module).
#include "_conduits.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace {

// Rendezvous of one blocking send; lives in the sender's frame.  `status` and `received` are
// written by the releaser and read by the sender without a lock.
enum : int { WAITING_NO_STATUS, WAITING_ACQUIRED, WAITING_RELEASING, WAITING_RELEASED };
struct Waiting {
    PyThread_type_lock mutex; // held while the item is queued; released to wake the sender
    std::atomic<int> status;
    std::atomic<int> received;
};

struct ChannelItem {
    ChannelItem *next;
    int64_t interpid;              // the sending interpreter, owner of `data`
    _PyCrossInterpreterData *data; // owned, raw; null once dropped with its interpreter
    Waiting *waiting;              // borrowed: the blocked sender's rendezvous, or null
    int unboundop;                 // policy for when `interpid` goes
};

struct ChannelEnd {
    ChannelEnd *next; // owned
    int64_t interpid;
    bool open;
};

struct Channel {
    PyMutex mutex; // guards everything below but `unboundop`
    bool open;     // accepts sends and receives
    bool closing;  // a close of the send end waits for the queue to drain
    int unboundop; // the default policy, fixed at creation
    int64_t count;
    ChannelItem *first, *last; // owned chain
    int64_t numsendopen, numrecvopen;
    ChannelEnd *send, *recv; // owned lists, oldest first
};

struct ChannelRef {
    ChannelRef *next; // owned
    int64_t cid;
    Channel *chan;       // owned; null once the channel is closed
    Py_ssize_t objcount; // ChannelID objects, in any interpreter, counted in this entry
};

struct Channels {
    // The registry lock: lookups share it, changes take it alone (one writer at a time holds
    // `mutex`, sets `writing` and waits for the lookups in progress to end).
    PyMutex mutex;
    std::atomic<int> readers;
    std::atomic<bool> writing;
    ChannelRef *head; // owned list, newest first
    int64_t numopen;  // entries in the list
    int64_t next_id;  // ids start at 0 in each newly set-up registry
};

// Process-wide, because channels are shared by every interpreter of the process: `mutex`
// guards the set-up and tear-down of `channels`, whose own lock guards the rest.
// `module_count` and `generation` change under `mutex` and are read without it.
struct Globals {
    PyMutex mutex;
    std::atomic<int> module_count;
    std::atomic<uint64_t> generation; // of the live registry; 0 while there is none
    uint64_t last_generation;
    Channels channels;
};
Globals chan_globals{};

// The registry and channel locks are held for a few instructions at a time.
void chan_lock(PyMutex *m) noexcept { ext::lock_unblocked_spinning(m); }

// Waits until `done()`: briefly with the GIL, then with it released (whoever we wait for may
// need our GIL to get on).
template <typename F> void chan_wait(F &&done) noexcept {
    for (int k = 0; k < 100; k++) {
        if (done())
            return;
        __builtin_ia32_pause();
    }
    ext::GilReleased unlocked;
    while (!done())
        sched_yield();
}

void registry_lock() noexcept {
    Channels &c = chan_globals.channels;
    chan_lock(&c.mutex);
    c.writing.store(true);
    chan_wait([&] { return c.readers.load() == 0; });
}

void registry_unlock() noexcept {
    chan_globals.channels.writing.store(false);
    PyMutex_Unlock(&chan_globals.channels.mutex);
}

void registry_lock_shared() noexcept {
    Channels &c = chan_globals.channels;
    for (;;) {
        c.readers.fetch_add(1);
        if (!c.writing.load())
            return;
        c.readers.fetch_sub(1);
        chan_wait([&] { return !c.writing.load(); });
    }
}

void registry_unlock_shared() noexcept { chan_globals.channels.readers.fetch_sub(1); }

// ---- releases after the locks -------------------------------------------------------------

// A shared ChannelID's record holds only raw memory: released in any interpreter.
int chan_release_data(_PyCrossInterpreterData *data, int flags) noexcept {
    return ext::release_xid_data(data, flags, PyMem_RawFree);
}

void waiting_release(Waiting *waiting, bool received) noexcept {
    waiting->status.store(WAITING_RELEASING);
    waiting->received.store(received ? 1 : 0);
    PyThread_release_lock(waiting->mutex);
    waiting->status.store(WAITING_RELEASED); // the record is the sender's again
}

// What was taken out under the locks, released by the destructor once they are dropped:
// declare it before taking any lock.
class Dropped {
  public:
    Dropped() noexcept = default;
    Dropped(const Dropped &) = delete;
    Dropped &operator=(const Dropped &) = delete;
    ~Dropped() {
        for (size_t k = 0; k < ndata_; k++)
            chan_release_data(data_[k], ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
        while (ChannelItem *item = items_) {
            items_ = item->next;
            if (item->data)
                chan_release_data(item->data, ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
            if (item->waiting)
                waiting_release(item->waiting, false);
            PyMem_RawFree(item);
        }
    }
    // Takes a chain of unlinked items (their senders learn they were not received).
    void items(ChannelItem *first) noexcept {
        while (ChannelItem *item = first) {
            first = item->next;
            item->next = items_;
            items_ = item;
        }
    }
    // Takes the data out of a kept item whose interpreter is going.  When the list cannot grow
    // the data is left unreleased: kept in the item, a later receive would read objects of an
    // interpreter that is gone.
    void data_of(ChannelItem *item) noexcept {
        _PyCrossInterpreterData *data = std::exchange(item->data, nullptr);
        if (ndata_ < data_.size() || data_.resize(ndata_ * 2 + 8))
            data_[ndata_++] = data;
    }

  private:
    ChannelItem *items_ = nullptr;
    ext::Buffer<_PyCrossInterpreterData *, ext::Allocator::Raw> data_;
    size_t ndata_ = 0;
};

// ---- ends ---------------------------------------------------------------------------------

ChannelEnd *end_find(ChannelEnd *first, int64_t interpid) noexcept {
    while (first && first->interpid != interpid)
        first = first->next;
    return first;
}

// The interpreter's end on one side, added (open) when it has none; null when out of memory.
ChannelEnd *end_get(Channel *chan, int64_t interpid, bool send) noexcept {
    ChannelEnd **link = send ? &chan->send : &chan->recv;
    while (*link) {
        if ((*link)->interpid == interpid)
            return *link;
        link = &(*link)->next;
    }
    auto *end = static_cast<ChannelEnd *>(PyMem_RawMalloc(sizeof(ChannelEnd)));
    if (!end)
        return nullptr;
    *end = ChannelEnd{nullptr, interpid, true};
    *link = end;
    (send ? chan->numsendopen : chan->numrecvopen)++;
    return end;
}

// 0, CHAN_ERR_ALREADY_CLOSED when the interpreter released that end, -1 out of memory.
int end_associate(Channel *chan, int64_t interpid, bool send) noexcept {
    ChannelEnd *end = end_get(chan, interpid, send);
    if (!end)
        return -1;
    return end->open ? 0 : CHAN_ERR_ALREADY_CLOSED;
}

// A count drops only when an end goes from open to released.
void end_release(Channel *chan, ChannelEnd *end, bool send) noexcept {
    if (end->open) {
        end->open = false;
        (send ? chan->numsendopen : chan->numrecvopen)--;
    }
}

void ends_release_all(Channel *chan) noexcept {
    for (ChannelEnd *end = chan->send; end; end = end->next)
        end_release(chan, end, true);
    for (ChannelEnd *end = chan->recv; end; end = end->next)
        end_release(chan, end, false);
}

// Open while an end is open, or while nobody has used the channel yet.
bool ends_is_open(const Channel *chan) noexcept {
    return chan->numsendopen != 0 || chan->numrecvopen != 0 || (!chan->send && !chan->recv);
}

void ends_free(ChannelEnd *end) noexcept {
    while (end) {
        ChannelEnd *next = end->next;
        PyMem_RawFree(end);
        end = next;
    }
}

// ---- channels -----------------------------------------------------------------------------

// Unlinks the channel from its entry and frees it once its last user has let go of its lock;
// its items go to `dropped`.  Registry lock held; the channel lock is not.
void channel_detach(ChannelRef *ref, Dropped &dropped) noexcept {
    Channel *chan = std::exchange(ref->chan, nullptr);
    if (!chan)
        return;
    chan_lock(&chan->mutex); // a user found it before the entry lost it
    PyMutex_Unlock(&chan->mutex);
    dropped.items(chan->first);
    ends_free(chan->send);
    ends_free(chan->recv);
    PyMem_RawFree(chan);
}

ChannelRef *ref_find_locked(int64_t cid, ChannelRef **prev = nullptr) noexcept {
    ChannelRef *before = nullptr;
    ChannelRef *ref = chan_globals.channels.head;
    while (ref && ref->cid != cid) {
        before = ref;
        ref = ref->next;
    }
    if (prev)
        *prev = before;
    return ref;
}

// Unlinks and frees an entry, detaching its channel.  Registry lock held.
void ref_remove_locked(ChannelRef *ref, ChannelRef *prev, Dropped &dropped) noexcept {
    (prev ? prev->next : chan_globals.channels.head) = ref->next;
    chan_globals.channels.numopen--;
    channel_detach(ref, dropped);
    PyMem_RawFree(ref);
}

// Finds the channel of `cid` and returns it with its lock held and the registry lock dropped:
// a channel is freed only after its entry lost it and its lock was taken once more, so it
// stays valid while locked.  CHAN_ERR_NOT_FOUND, or CHAN_ERR_CLOSED when the channel is closed
// (or, unless `any_state`, not open).
int channel_lock(int64_t cid, Channel **out, bool any_state = false) noexcept {
    registry_lock_shared();
    ChannelRef *ref = ref_find_locked(cid);
    Channel *chan = ref ? ref->chan : nullptr;
    if (chan)
        chan_lock(&chan->mutex);
    registry_unlock_shared();
    if (!ref)
        return CHAN_ERR_NOT_FOUND;
    if (!chan)
        return CHAN_ERR_CLOSED;
    if (!any_state && !chan->open) {
        PyMutex_Unlock(&chan->mutex);
        return CHAN_ERR_CLOSED;
    }
    *out = chan;
    return 0;
}

// A pending close completes once the queue is empty: the channel is freed and its entry keeps
// the id.  Called with no lock held.
void channel_finish_closing(int64_t cid, Dropped &dropped) noexcept {
    registry_lock();
    ChannelRef *ref = ref_find_locked(cid);
    if (ref && ref->chan) {
        Channel *chan = ref->chan;
        chan_lock(&chan->mutex);
        bool done = chan->closing && chan->count == 0;
        PyMutex_Unlock(&chan->mutex);
        if (done)
            channel_detach(ref, dropped);
    }
    registry_unlock();
}

// Unlinks `item`, whose predecessor is `prev`.  Channel lock held.
void channel_unlink(Channel *chan, ChannelItem *item, ChannelItem *prev) noexcept {
    (prev ? prev->next : chan->first) = item->next;
    if (chan->last == item)
        chan->last = prev;
    item->next = nullptr;
    chan->count--;
}

} // namespace

// ---- the process-wide record --------------------------------------------------------------

void chan_globals_init() noexcept {
    ext::lock_unblocked(&chan_globals.mutex);
    if (chan_globals.module_count.load() == 0) {
        registry_lock();
        chan_globals.channels.head = nullptr;
        chan_globals.channels.numopen = 0;
        chan_globals.channels.next_id = 0;
        chan_globals.generation.store(++chan_globals.last_generation);
        registry_unlock();
    }
    chan_globals.module_count.fetch_add(1);
    PyMutex_Unlock(&chan_globals.mutex);
}

// The last instance tears the registry down, freeing the channels still registered with their
// items (released once the registry lock is dropped).
void chan_globals_fini() noexcept {
    Dropped dropped; // released after both locks: a release may import this module again
    ext::lock_unblocked(&chan_globals.mutex);
    if (chan_globals.module_count.fetch_sub(1) == 1) {
        registry_lock();
        chan_globals.generation.store(0);
        while (ChannelRef *ref = chan_globals.channels.head)
            ref_remove_locked(ref, nullptr, dropped);
        chan_globals.channels.next_id = 0;
        registry_unlock();
    }
    PyMutex_Unlock(&chan_globals.mutex);
}

// An interpreter is going: its items under the remove policy leave their channels, the others
// lose their data, and its ends are released.  An interpreter frees its modules before it runs
// their exit hooks, so the registry may be gone already.
void chan_clear_interpreter() noexcept {
    if (chan_globals.module_count.load() == 0)
        return;
    int64_t interpid = ext::get_interpid(nullptr);
    Dropped dropped;
    registry_lock();
    for (ChannelRef *ref = chan_globals.channels.head; ref; ref = ref->next) {
        Channel *chan = ref->chan;
        if (!chan)
            continue;
        chan_lock(&chan->mutex);
        ChannelItem *removed = nullptr;
        ChannelItem *prev = nullptr;
        for (ChannelItem *item = chan->first; item;) {
            ChannelItem *next = item->next;
            if (item->interpid == interpid && item->data) {
                if (item->unboundop == ext::UNBOUND_REMOVE) {
                    channel_unlink(chan, item, prev);
                    item->next = removed;
                    removed = item;
                    item = next;
                    continue;
                }
                dropped.data_of(item);
            }
            prev = item;
            item = next;
        }
        dropped.items(removed);
        if (ChannelEnd *end = end_find(chan->send, interpid))
            end_release(chan, end, true);
        if (ChannelEnd *end = end_find(chan->recv, interpid))
            end_release(chan, end, false);
        chan->open = ends_is_open(chan);
        bool drained = chan->closing && chan->count == 0;
        PyMutex_Unlock(&chan->mutex);
        if (drained)
            channel_detach(ref, dropped);
    }
    registry_unlock();
}

// ---- channels by id -----------------------------------------------------------------------

int64_t chan_channel_create(int unboundop, uint64_t *generation) noexcept {
    auto *chan = static_cast<Channel *>(PyMem_RawCalloc(1, sizeof(Channel)));
    auto *ref = static_cast<ChannelRef *>(PyMem_RawCalloc(1, sizeof(ChannelRef)));
    if (!chan || !ref) {
        PyMem_RawFree(chan);
        PyMem_RawFree(ref);
        PyErr_NoMemory();
        return -1;
    }
    chan->open = true;
    chan->unboundop = unboundop;
    registry_lock();
    int64_t cid = chan_globals.channels.next_id;
    if (cid >= 0) {
        chan_globals.channels.next_id = cid == INT64_MAX ? -1 : cid + 1;
        *ref = ChannelRef{chan_globals.channels.head, cid, chan, 1};
        *generation = chan_globals.generation.load();
        chan_globals.channels.head = ref;
        chan_globals.channels.numopen++;
    }
    registry_unlock();
    if (cid < 0) {
        PyMem_RawFree(chan);
        PyMem_RawFree(ref);
        return CHAN_ERR_NO_NEXT_ID;
    }
    return cid;
}

int chan_channel_destroy(int64_t cid) noexcept {
    Dropped dropped;
    registry_lock();
    ChannelRef *prev;
    ChannelRef *ref = ref_find_locked(cid, &prev);
    if (ref)
        ref_remove_locked(ref, prev, dropped);
    registry_unlock();
    return ref ? 0 : CHAN_ERR_NOT_FOUND;
}

int chan_add_id_object(int64_t cid, uint64_t *generation) noexcept {
    registry_lock();
    ChannelRef *ref = ref_find_locked(cid);
    if (ref) {
        ref->objcount++;
        *generation = chan_globals.generation.load();
    }
    registry_unlock();
    return ref ? 0 : CHAN_ERR_NOT_FOUND;
}

// The last ChannelID of an entry destroys the channel.  An object counted in a registry that
// is gone gives nothing back.
void chan_release_id_object(int64_t cid, uint64_t generation) noexcept {
    if (generation == 0 || chan_globals.generation.load() != generation)
        return;
    Dropped dropped;
    registry_lock();
    ChannelRef *prev;
    ChannelRef *ref =
        chan_globals.generation.load() == generation ? ref_find_locked(cid, &prev) : nullptr;
    if (ref && --ref->objcount == 0)
        ref_remove_locked(ref, prev, dropped);
    registry_unlock();
}

int chan_channels_list_all(ext::Buffer<ChannelIdInfo> &out) noexcept {
    ext::Buffer<ChannelIdInfo, ext::Allocator::Raw> raw;
    size_t k = 0;
    registry_lock_shared();
    bool ok = raw.resize(static_cast<size_t>(chan_globals.channels.numopen));
    if (ok) {
        for (ChannelRef *ref = chan_globals.channels.head; ref; ref = ref->next)
            if (ref->chan) // a closed channel has no defaults left to report
                raw[k++] = {ref->cid, ref->chan->unboundop};
    }
    registry_unlock_shared();
    if (!ok || !out.resize(k)) {
        PyErr_NoMemory();
        return -1;
    }
    for (size_t j = 0; j < k; j++)
        out[j] = raw[j];
    return 0;
}

// ---- send and receive ---------------------------------------------------------------------

namespace {

// Queues one item; the data is made with no lock held (it may run Python code).  With
// `waiting`, the item holds the rendezvous acquired.
int channel_send(int64_t cid, PyObject *obj, int unboundop, Waiting *waiting) noexcept {
    int64_t interpid = ext::get_interpid(nullptr);
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    bool closing = chan->closing;
    PyMutex_Unlock(&chan->mutex);
    if (closing)
        return CHAN_ERR_CLOSED;
    _PyCrossInterpreterData *data;
    auto *item = ext::new_xid_item<ChannelItem>(obj, &data);
    if (!item)
        return -1;
    *item = ChannelItem{nullptr, interpid, data, waiting, unboundop};
    int rc = channel_lock(cid, &chan);
    if (rc == 0) {
        if (chan->closing)
            rc = CHAN_ERR_CLOSED;
        else
            rc = end_associate(chan, interpid, true);
        if (rc == 0) {
            (chan->last ? chan->last->next : chan->first) = item;
            chan->last = item;
            chan->count++;
            if (waiting) {
                // unlocked between sends: never fails
                PyThread_acquire_lock(waiting->mutex, NOWAIT_LOCK);
                waiting->status.store(WAITING_ACQUIRED);
            }
        }
        PyMutex_Unlock(&chan->mutex);
    }
    if (rc != 0) {
        if (rc == -1)
            PyErr_NoMemory();
        chan_release_data(data, ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
        PyMem_RawFree(item);
    }
    return rc;
}

// Takes a timed-out sender's item back when it is still queued, whatever the channel's state;
// releasing the rendezvous is then ours.
void channel_clear_sent(int64_t cid, Waiting *waiting) noexcept {
    Dropped dropped;
    Channel *chan;
    if (channel_lock(cid, &chan, true) != 0)
        return; // freed with the channel: whoever dropped the item releases the rendezvous
    ChannelItem *prev = nullptr;
    ChannelItem *item = chan->first;
    while (item && item->waiting != waiting) {
        prev = item;
        item = item->next;
    }
    if (item) {
        channel_unlink(chan, item, prev);
        dropped.items(item);
    }
    bool drained = chan->closing && chan->count == 0;
    PyMutex_Unlock(&chan->mutex);
    if (drained)
        channel_finish_closing(cid, dropped);
}

} // namespace

int chan_channel_send(int64_t cid, PyObject *obj, int unboundop) noexcept {
    return channel_send(cid, obj, unboundop, nullptr);
}

namespace {

// The rendezvous lock of a thread's blocking sends, made on its first one and reused: every
// send leaves it unlocked.  A send made while it is in use (by a signal handler run during the
// wait) makes a lock of its own.  Freed when the thread ends.
struct SenderLock {
    PyThread_type_lock lock = nullptr;
    bool busy = false;
    SenderLock() noexcept = default;
    SenderLock(const SenderLock &) = delete;
    SenderLock &operator=(const SenderLock &) = delete;
    ~SenderLock() {
        if (lock)
            PyThread_free_lock(lock);
    }
};
thread_local SenderLock sender_lock;

// How long a blocked sender watches for its receiver before sleeping: a receiver that polls
// takes the item within microseconds, and sleeping would add a wake-up on each side to every
// round trip.
constexpr auto SENDER_SPIN = std::chrono::microseconds(50);

// Spins with the GIL held until the rendezvous is released, for at most the spin or the
// send's timeout (microseconds; negative: none), whichever is shorter.  Returns the timeout
// left for the wait that follows.
PY_TIMEOUT_T sender_spin(const Waiting &waiting, PY_TIMEOUT_T timeout) noexcept {
    std::chrono::microseconds budget = SENDER_SPIN;
    if (timeout >= 0)
        budget = std::min(budget, std::chrono::microseconds(timeout));
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + budget;
    for (;;) {
        for (int k = 0; k < 32; k++) {
            if (waiting.status.load(std::memory_order_acquire) == WAITING_RELEASED)
                break;
            __builtin_ia32_pause();
        }
        auto now = std::chrono::steady_clock::now();
        if (waiting.status.load(std::memory_order_acquire) == WAITING_RELEASED || now >= deadline) {
            if (timeout < 0)
                return timeout;
            auto spent = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
            return spent >= timeout ? 0 : timeout - static_cast<PY_TIMEOUT_T>(spent);
        }
    }
}

} // namespace

int chan_channel_send_wait(int64_t cid, PyObject *obj, int unboundop,
                           PY_TIMEOUT_T timeout) noexcept {
    bool own = sender_lock.busy;
    if (!own && !sender_lock.lock)
        sender_lock.lock = PyThread_allocate_lock();
    Waiting waiting{own ? PyThread_allocate_lock() : sender_lock.lock, {WAITING_NO_STATUS}, {0}};
    if (!waiting.mutex) {
        PyErr_NoMemory();
        return -1;
    }
    if (!own)
        sender_lock.busy = true;
    int rc = channel_send(cid, obj, unboundop, &waiting);
    if (rc == 0) {
        if (timeout != 0)
            timeout = sender_spin(waiting, timeout);
        PyLockStatus got = PyThread_acquire_lock_timed_with_retries(waiting.mutex, timeout);
        if (got == PY_LOCK_ACQUIRED) {
            PyThread_release_lock(waiting.mutex);
        } else {
            if (got == PY_LOCK_FAILURE)
                PyErr_SetString(PyExc_TimeoutError, "timed out");
            rc = -1;
            channel_clear_sent(cid, &waiting);
        }
        // Whoever took the item out releases the rendezvous, possibly only now: a receiver
        // may still be rebuilding the object, in this interpreter too.  Once released, the
        // lock is unlocked and the releaser no longer touches the record.
        chan_wait([&] { return waiting.status.load() == WAITING_RELEASED; });
        if (waiting.received.load()) {
            if (rc == -1)
                PyErr_Clear();
            rc = 0;
        } else if (rc == 0) {
            rc = CHAN_ERR_CLOSED_WAITING;
        }
    }
    if (own)
        PyThread_free_lock(waiting.mutex);
    else
        sender_lock.busy = false;
    return rc;
}

int chan_channel_recv(int64_t cid, PyObject **obj, int *unboundop) noexcept {
    *obj = nullptr;
    int64_t interpid = ext::get_interpid(nullptr);
    Dropped dropped;
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    int rc = end_associate(chan, interpid, false);
    ChannelItem *item = nullptr;
    if (rc == 0) {
        item = chan->first;
        if (item)
            channel_unlink(chan, item, nullptr);
        else
            rc = CHAN_ERR_EMPTY;
    }
    bool drained = chan->closing && chan->count == 0;
    PyMutex_Unlock(&chan->mutex);
    if (drained)
        channel_finish_closing(cid, dropped);
    if (rc != 0) {
        if (rc == -1)
            PyErr_NoMemory();
        return rc;
    }
    _PyCrossInterpreterData *data = item->data;
    Waiting *waiting = item->waiting;
    *unboundop = item->unboundop;
    PyMem_RawFree(item);
    if (!data) {
        // Its sender's interpreter is gone: the sender learns it was not received.
        if (waiting)
            waiting_release(waiting, false);
        return 0;
    }
    PyObject *made = _PyCrossInterpreterData_NewObject(data);
    if (!made) {
        chan_release_data(data, ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
        if (waiting)
            waiting_release(waiting, false);
        return -1;
    }
    if (chan_release_data(data, ext::XID_RAW_FREE) < 0) {
        Py_DECREF(made);
        if (waiting)
            waiting_release(waiting, false);
        return -1;
    }
    if (waiting)
        waiting_release(waiting, true);
    *obj = made;
    return 0;
}

// ---- close, release and status ------------------------------------------------------------

int chan_channel_close(int64_t cid, int end, bool force) noexcept {
    Dropped dropped;
    registry_lock();
    ChannelRef *ref = ref_find_locked(cid);
    int rc = !ref ? CHAN_ERR_NOT_FOUND : !ref->chan ? CHAN_ERR_CLOSED : 0;
    if (rc == 0) {
        Channel *chan = ref->chan;
        chan_lock(&chan->mutex);
        bool detach = false;
        if (!force && end == CHANNEL_SEND && chan->closing) {
            rc = CHAN_ERR_CLOSED;
        } else if (!chan->open) {
            rc = CHAN_ERR_CLOSED;
        } else if (!force && chan->count > 0) {
            if (end != CHANNEL_SEND)
                rc = CHAN_ERR_NOT_EMPTY;
            else
                chan->closing = true;
        } else {
            chan->open = false;
            ends_release_all(chan);
            detach = true;
        }
        PyMutex_Unlock(&chan->mutex);
        if (detach)
            channel_detach(ref, dropped);
    }
    registry_unlock();
    return rc;
}

int chan_channel_release(int64_t cid, int end) noexcept {
    int64_t interpid = ext::get_interpid(nullptr);
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    int rc = 0;
    for (bool send : {true, false}) {
        if (end == (send ? CHANNEL_RECV : CHANNEL_SEND))
            continue;
        ChannelEnd *e = end_get(chan, interpid, send);
        if (!e) {
            rc = -1;
            break;
        }
        end_release(chan, e, send);
    }
    chan->open = ends_is_open(chan);
    PyMutex_Unlock(&chan->mutex);
    if (rc == -1)
        PyErr_NoMemory();
    return rc;
}

int chan_channel_is_associated(int64_t cid, int64_t interpid, bool send) noexcept {
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    int rc;
    if (send && chan->closing) {
        rc = CHAN_ERR_CLOSED;
    } else {
        ChannelEnd *end = end_find(send ? chan->send : chan->recv, interpid);
        rc = end && end->open ? 1 : 0;
    }
    PyMutex_Unlock(&chan->mutex);
    return rc;
}

int chan_channel_get_count(int64_t cid, int64_t *count) noexcept {
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    *count = chan->count;
    PyMutex_Unlock(&chan->mutex);
    return 0;
}

// Defaults never change after creation.
int chan_channel_get_defaults(int64_t cid, int *unboundop) noexcept {
    Channel *chan;
    if (int rc = channel_lock(cid, &chan))
        return rc;
    *unboundop = chan->unboundop;
    PyMutex_Unlock(&chan->mutex);
    return 0;
}

int chan_channel_get_info(int64_t cid, ChannelStatus *info) noexcept {
    *info = ChannelStatus{};
    int64_t interpid = ext::get_interpid(nullptr);
    Channel *chan;
    int rc = channel_lock(cid, &chan, true);
    if (rc == CHAN_ERR_CLOSED) {
        info->closed = 1;
        return 0;
    }
    if (rc != 0)
        return rc;
    if (!chan->open) {
        info->closed = 1;
    } else {
        info->closed = chan->closing ? -1 : 0;
        info->count = chan->count;
        for (ChannelEnd *end = chan->send; end; end = end->next) {
            if (end->interpid == interpid)
                info->cur_send = end->open ? 1 : -1;
            (end->open ? info->nsend_only : info->nsend_only_released)++;
        }
        for (ChannelEnd *end = chan->recv; end; end = end->next) {
            if (end->interpid == interpid)
                info->cur_recv = end->open ? 1 : -1;
            ChannelEnd *send = end_find(chan->send, end->interpid);
            if (!send) {
                (end->open ? info->nrecv_only : info->nrecv_only_released)++;
            } else if (end->open && send->open) {
                info->nboth++;
                info->nsend_only--;
            } else if (end->open) {
                info->nboth_recv_released++;
                info->nsend_only_released--;
            } else if (send->open) {
                info->nboth_send_released++;
                info->nsend_only--;
            } else {
                info->nboth_released++;
                info->nsend_only_released--;
            }
        }
    }
    PyMutex_Unlock(&chan->mutex);
    return 0;
}
