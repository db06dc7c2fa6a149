// The queue registry: queues, their items, and the process-wide record that holds them.
// Records here come from the raw allocator and never hold a Python object: they outlive the
// interpreters that made them and are freed by whichever one comes last.
#include "_mailslots.h"

#include <sched.h>

#include <cstdio>

namespace {

// One queued item: the data of one object put by interpreter `interpid`.
struct QueueItem {
    QueueItem *next;
    int64_t interpid;              // the putting interpreter, owner of `data`
    _PyCrossInterpreterData *data; // owned, raw; null once dropped with its interpreter
    int fmt;                       // opaque, handed back with the item
    int unboundop;                 // policy for when `interpid` goes
};

struct Queue {
    std::atomic<Py_ssize_t> num_waiters; // operations in flight; raised under the registry lock
    PyMutex mutex;                       // guards everything below but the defaults
    bool alive;                          // false once the queue is being destroyed
    Py_ssize_t maxsize;                  // 0 or less: unlimited
    Py_ssize_t count;
    QueueItem *first, *last; // owned chain
    int fmt, unboundop;      // defaults, fixed at creation
};

struct QueueRef {
    QueueRef *next;
    int64_t qid;
    Py_ssize_t refcount; // binds not yet released
    Queue *queue;        // owned; never null while registered
};

struct Queues {
    PyMutex mutex;   // the registry lock: taken before any queue's lock, never after
    QueueRef *head;  // owned list, newest first
    int64_t count;   // entries in the list
    int64_t next_id; // ids start at 1 in each newly set-up registry
};

// Process-wide, because queues are shared by every interpreter of the process: `mutex`
// guards `module_count` and the set-up and tear-down of `queues`, whose own lock guards the
// rest.  Lock order: this mutex, the registry lock, one queue's lock.
struct Globals {
    PyMutex mutex;
    int module_count;
    Queues queues;
};
Globals mslot_globals{};

// A queue object's record only releases its queue: that runs in any interpreter, also once
// the one that shared it is gone.
int mslot_release_data(_PyCrossInterpreterData *data, int flags) noexcept {
    return ext::release_xid_data(data, flags, mslot_queueid_xid_free);
}

// ---- items --------------------------------------------------------------------------------

// Releases the data (keeping any pending exception) and frees the shell.  No lock held: the
// release may run a queue object's free function, which takes the registry lock.
void mslot_item_free(QueueItem *item) noexcept {
    if (item->data)
        mslot_release_data(item->data, ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
    PyMem_RawFree(item);
}

void mslot_items_free_all(QueueItem *first) noexcept {
    while (QueueItem *item = first) {
        first = item->next;
        mslot_item_free(item);
    }
}

// ---- queues -------------------------------------------------------------------------------

// Takes the queue lock; MSLOT_ERR_NOT_FOUND (unlocked) when the queue is being destroyed.
int mslot_queue_lock(Queue *queue) noexcept {
    ext::lock_unblocked_spinning(&queue->mutex); // held for a few instructions
    if (!queue->alive) {
        PyMutex_Unlock(&queue->mutex);
        return MSLOT_ERR_NOT_FOUND;
    }
    return 0;
}

// The count rises only under the registry lock, while the queue is registered; it may fall
// without it, and falling is the operation's last touch of the queue.
void mslot_queue_unmark_waiter(Queue *queue) noexcept { queue->num_waiters.fetch_sub(1); }

// Marks the queue dead, then waits, with the GIL released (a waiter of our own interpreter
// may need it to finish), until no operation is in flight.  The entry has left the registry
// and no registry lock is held.
void mslot_queue_kill_and_wait(Queue *queue) noexcept {
    ext::lock_unblocked(&queue->mutex);
    queue->alive = false;
    PyMutex_Unlock(&queue->mutex);
    if (queue->num_waiters.load() == 0)
        return;
    ext::GilReleased unlocked;
    while (queue->num_waiters.load() > 0)
        sched_yield();
}

// Frees a dead queue with no waiters, and its items.
void mslot_queue_free(Queue *queue) noexcept {
    QueueItem *items = std::exchange(queue->first, nullptr);
    PyMem_RawFree(queue);
    mslot_items_free_all(items);
}

// ---- the registry -------------------------------------------------------------------------

QueueRef **mslot_find_locked(int64_t qid) noexcept {
    QueueRef **link = &mslot_globals.queues.head;
    while (*link && (*link)->qid != qid)
        link = &(*link)->next;
    return link;
}

// Finds a queue and marks a waiter on it; every caller ends with mslot_queue_unmark_waiter and
// runs no Python code in between (a destroy from that code, on this thread, would wait for
// itself).
int mslot_lookup(int64_t qid, Queue **out) noexcept {
    ext::lock_unblocked_spinning(&mslot_globals.queues.mutex); // held for a short walk
    QueueRef *ref = *mslot_find_locked(qid);
    if (ref) {
        ref->queue->num_waiters.fetch_add(1);
        *out = ref->queue;
    }
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    return ref ? 0 : MSLOT_ERR_NOT_FOUND;
}

// MSLOT_ERR_NOT_FOUND unless the queue is registered; marks nothing.
int mslot_check_registered(int64_t qid) noexcept {
    ext::lock_unblocked_spinning(&mslot_globals.queues.mutex); // held for a short walk
    bool found = *mslot_find_locked(qid) != nullptr;
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    return found ? 0 : MSLOT_ERR_NOT_FOUND;
}

// Unlinks an entry, frees it and destroys its queue.  Called with the registry lock held,
// which it releases.
void mslot_remove_and_destroy_locked(QueueRef **link) noexcept {
    QueueRef *ref = *link;
    *link = ref->next;
    mslot_globals.queues.count--;
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    Queue *queue = ref->queue;
    PyMem_RawFree(ref);
    mslot_queue_kill_and_wait(queue);
    mslot_queue_free(queue);
}

} // namespace

// ---- the process-wide record --------------------------------------------------------------

void mslot_globals_init() noexcept {
    ext::lock_unblocked(&mslot_globals.mutex);
    if (mslot_globals.module_count++ == 0) {
        ext::lock_unblocked(&mslot_globals.queues.mutex);
        mslot_globals.queues.head = nullptr;
        mslot_globals.queues.count = 0;
        mslot_globals.queues.next_id = 1;
        PyMutex_Unlock(&mslot_globals.queues.mutex);
    }
    PyMutex_Unlock(&mslot_globals.mutex);
}

// The last instance tears the registry down: every queue still registered is reported and
// destroyed.  Entries are detached under the registry lock and destroyed with it dropped, so
// that an item's free function (which releases a queue) can take it; such a release then
// finds no entry, which it accepts.
void mslot_globals_fini() noexcept {
    ext::lock_unblocked(&mslot_globals.mutex);
    if (--mslot_globals.module_count == 0) {
        ext::lock_unblocked(&mslot_globals.queues.mutex);
        QueueRef *refs = std::exchange(mslot_globals.queues.head, nullptr);
        mslot_globals.queues.count = 0;
        PyMutex_Unlock(&mslot_globals.queues.mutex);
        while (QueueRef *ref = refs) {
            refs = ref->next;
            Queue *queue = ref->queue;
            std::fprintf(stderr, "queue %lld still exists\n", static_cast<long long>(ref->qid));
            mslot_queue_kill_and_wait(queue);
            if (queue->count > 0)
                std::fprintf(stderr, "queue %lld still holds %zd items\n",
                             static_cast<long long>(ref->qid), queue->count);
            PyMem_RawFree(ref);
            mslot_queue_free(queue);
        }
        ext::lock_unblocked(&mslot_globals.queues.mutex);
        mslot_globals.queues.next_id = 0;
        PyMutex_Unlock(&mslot_globals.queues.mutex);
    }
    PyMutex_Unlock(&mslot_globals.mutex);
}

// An interpreter is going: its items under the remove policy leave their queues, the others
// lose their data.  Under the locks the items and data are only collected; they are released
// once every lock is dropped (a release may take the registry lock again).
void mslot_clear_interpreter() noexcept {
    ext::lock_unblocked(&mslot_globals.mutex);
    bool live = mslot_globals.module_count > 0;
    PyMutex_Unlock(&mslot_globals.mutex);
    if (!live)
        return;
    int64_t interpid = ext::get_interpid(nullptr);
    QueueItem *removed = nullptr;
    ext::Buffer<_PyCrossInterpreterData *, ext::Allocator::Raw> dropped;
    size_t ndropped = 0;
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    for (QueueRef *ref = mslot_globals.queues.head; ref; ref = ref->next) {
        Queue *queue = ref->queue;
        if (mslot_queue_lock(queue) < 0)
            continue;
        QueueItem *prev = nullptr;
        for (QueueItem **link = &queue->first; *link;) {
            QueueItem *item = *link;
            if (item->interpid != interpid || !item->data) {
                prev = item;
                link = &item->next;
            } else if (item->unboundop == ext::UNBOUND_REMOVE) {
                *link = item->next;
                if (queue->last == item)
                    queue->last = prev;
                queue->count--;
                item->next = removed;
                removed = item;
            } else {
                // Keep the item without its data, released once the locks are dropped.  Should
                // the list not grow, the data is left unreleased: a later get would otherwise
                // read objects of an interpreter that is gone.
                if (ndropped < dropped.size() || dropped.resize(ndropped * 2 + 8))
                    dropped[ndropped++] = item->data;
                item->data = nullptr;
                prev = item;
                link = &item->next;
            }
        }
        PyMutex_Unlock(&queue->mutex);
    }
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    for (size_t k = 0; k < ndropped; k++)
        mslot_release_data(dropped[k], ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
    mslot_items_free_all(removed);
}

// ---- queues by id -------------------------------------------------------------------------

int64_t mslot_queue_create(Py_ssize_t maxsize, int fmt, int unboundop) noexcept {
    auto *queue = static_cast<Queue *>(PyMem_RawCalloc(1, sizeof(Queue)));
    auto *ref = static_cast<QueueRef *>(PyMem_RawCalloc(1, sizeof(QueueRef)));
    if (!queue || !ref) {
        PyMem_RawFree(queue);
        PyMem_RawFree(ref);
        return MSLOT_ERR_NO_MEMORY;
    }
    queue->alive = true;
    queue->maxsize = maxsize;
    queue->fmt = fmt;
    queue->unboundop = unboundop;
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    int64_t qid = mslot_globals.queues.next_id;
    if (qid > 0) {
        mslot_globals.queues.next_id = qid == INT64_MAX ? -1 : qid + 1;
        *ref = QueueRef{mslot_globals.queues.head, qid, 0, queue};
        mslot_globals.queues.head = ref;
        mslot_globals.queues.count++;
    }
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    if (qid <= 0) {
        PyMem_RawFree(queue);
        PyMem_RawFree(ref);
        return MSLOT_ERR_NO_IDS;
    }
    return qid;
}

int mslot_queue_destroy(int64_t qid) noexcept {
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    QueueRef **link = mslot_find_locked(qid);
    if (!*link) {
        PyMutex_Unlock(&mslot_globals.queues.mutex);
        return MSLOT_ERR_NOT_FOUND;
    }
    mslot_remove_and_destroy_locked(link);
    return 0;
}

int mslot_queues_incref(int64_t qid) noexcept {
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    QueueRef *ref = *mslot_find_locked(qid);
    if (ref)
        ref->refcount++;
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    return ref ? 0 : MSLOT_ERR_NOT_FOUND;
}

int mslot_queues_decref(int64_t qid) noexcept {
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    QueueRef **link = mslot_find_locked(qid);
    int rc = !*link ? MSLOT_ERR_NOT_FOUND : (*link)->refcount == 0 ? MSLOT_ERR_NEVER_BOUND : 0;
    if (rc == 0 && --(*link)->refcount == 0) {
        mslot_remove_and_destroy_locked(link);
        return 0;
    }
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    return rc;
}

int mslot_queue_put(int64_t qid, PyObject *obj, int fmt, int unboundop) noexcept {
    // An unknown queue is reported before the object is looked at.
    if (int rc = mslot_check_registered(qid))
        return rc;
    // The data is made before the queue is marked in use and before any lock: making it may
    // run Python code, and that code may destroy this very queue, whose destroy waits for the
    // operations marked on it.
    _PyCrossInterpreterData *data;
    auto *item = ext::new_xid_item<QueueItem>(obj, &data);
    if (!item)
        return -1;
    *item = QueueItem{nullptr, ext::get_interpid(data), data, fmt, unboundop};
    Queue *queue;
    int rc = mslot_lookup(qid, &queue);
    if (rc == 0) {
        rc = mslot_queue_lock(queue);
        if (rc == 0) {
            Py_ssize_t limit = queue->maxsize > 0 ? queue->maxsize : PY_SSIZE_T_MAX;
            if (queue->count >= limit) {
                rc = MSLOT_ERR_FULL;
            } else {
                queue->count++;
                if (queue->last)
                    queue->last->next = item;
                else
                    queue->first = item;
                queue->last = item;
            }
            PyMutex_Unlock(&queue->mutex);
        }
        mslot_queue_unmark_waiter(queue);
    }
    if (rc != 0) {
        mslot_release_data(data, 0);
        PyMem_RawFree(data);
        PyMem_RawFree(item);
    }
    return rc;
}

int mslot_queue_get(int64_t qid, PyObject **obj, int *fmt, int *unboundop) noexcept {
    *obj = nullptr;
    Queue *queue;
    if (int rc = mslot_lookup(qid, &queue))
        return rc;
    QueueItem *item = nullptr;
    int rc = mslot_queue_lock(queue);
    if (rc == 0) {
        item = queue->first;
        if (!item) {
            rc = MSLOT_ERR_EMPTY;
        } else {
            queue->first = item->next;
            if (queue->last == item)
                queue->last = nullptr;
            queue->count--;
        }
        PyMutex_Unlock(&queue->mutex);
    }
    mslot_queue_unmark_waiter(queue);
    if (rc != 0)
        return rc;
    _PyCrossInterpreterData *data = item->data;
    *fmt = item->fmt;
    *unboundop = item->unboundop;
    PyMem_RawFree(item);
    if (!data)
        return 0;
    PyObject *made = _PyCrossInterpreterData_NewObject(data);
    if (!made) {
        mslot_release_data(data, ext::XID_KEEP_EXCEPTION | ext::XID_RAW_FREE);
        return -1;
    }
    if (mslot_release_data(data, ext::XID_RAW_FREE) < 0) {
        Py_DECREF(made);
        return -1;
    }
    *obj = made;
    return 0;
}

// Reads one queue under its lock: `read` takes the live queue.
template <typename F> static int mslot_with_queue(int64_t qid, F &&read) noexcept {
    Queue *queue;
    if (int rc = mslot_lookup(qid, &queue))
        return rc;
    int rc = mslot_queue_lock(queue);
    if (rc == 0) {
        read(queue);
        PyMutex_Unlock(&queue->mutex);
    }
    mslot_queue_unmark_waiter(queue);
    return rc;
}

int mslot_queue_get_maxsize(int64_t qid, Py_ssize_t *maxsize) noexcept {
    return mslot_with_queue(qid, [&](Queue *q) { *maxsize = q->maxsize; });
}

int mslot_queue_get_count(int64_t qid, Py_ssize_t *count) noexcept {
    return mslot_with_queue(qid, [&](Queue *q) { *count = q->count; });
}

int mslot_queue_is_full(int64_t qid, bool *full) noexcept {
    return mslot_with_queue(qid,
                            [&](Queue *q) { *full = q->maxsize > 0 && q->count >= q->maxsize; });
}

// The defaults never change after creation: read without the queue lock.
int mslot_queue_get_defaults(int64_t qid, int *fmt, int *unboundop) noexcept {
    Queue *queue;
    if (int rc = mslot_lookup(qid, &queue))
        return rc;
    *fmt = queue->fmt;
    *unboundop = queue->unboundop;
    mslot_queue_unmark_waiter(queue);
    return 0;
}

int mslot_queues_list_all(ext::Buffer<QueueInfo> &out) noexcept {
    ext::lock_unblocked(&mslot_globals.queues.mutex);
    bool ok = out.resize(static_cast<size_t>(mslot_globals.queues.count));
    if (ok) {
        size_t k = 0;
        for (QueueRef *ref = mslot_globals.queues.head; ref; ref = ref->next)
            out[k++] = {ref->qid, ref->queue->fmt, ref->queue->unboundop};
    }
    PyMutex_Unlock(&mslot_globals.queues.mutex);
    return ok ? 0 : -1;
}

// ---- shared queue objects -----------------------------------------------------------------

int64_t *mslot_queueid_xid_new(int64_t qid, int *code) noexcept {
    if ((*code = mslot_queues_incref(qid)) != 0)
        return nullptr;
    auto *payload = static_cast<int64_t *>(PyMem_RawMalloc(sizeof(int64_t)));
    if (!payload) {
        mslot_queues_decref(qid);
        *code = MSLOT_ERR_NO_MEMORY;
        return nullptr;
    }
    *payload = qid;
    return payload;
}

// A queue already gone is accepted; the release may destroy the queue.
void mslot_queueid_xid_free(void *payload) noexcept {
    int64_t qid = *static_cast<int64_t *>(payload);
    PyMem_RawFree(payload);
    mslot_queues_decref(qid);
}
