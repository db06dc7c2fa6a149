// _mailslots: bounded FIFO queues that every interpreter of the process can put to and get
// from, kept in one process-wide registry.
#pragma once

#include "ext/xid.h"

struct mailslots_state {
    PyTypeObject *queue_type;        // owned; the package's queue class, or null until registered
    PyObject *queue_error;           // owned; QueueError, made by the exec step
    PyObject *queue_not_found_error; // owned; QueueNotFoundError, made by the exec step
    PyObject *queue_empty;           // owned; the package's QueueEmpty, or null
    PyObject *queue_full;            // owned; the package's QueueFull, or null
    bool counted;                    // this instance is in the registry's live-module count
    auto refs() {
        return std::tie(queue_type, queue_error, queue_not_found_error, queue_empty, queue_full);
    }
};

extern PyModuleDef mailslots_module;

// Registry codes: 0 success, -1 an exception is set, the rest as named.
enum : int {
    MSLOT_ERR_NO_REGISTRY_LOCK = -11,
    MSLOT_ERR_NO_MEMORY = -12,
    MSLOT_ERR_NO_IDS = -13,
    MSLOT_ERR_NOT_FOUND = -14,
    MSLOT_ERR_EMPTY = -21,
    MSLOT_ERR_FULL = -22,
    MSLOT_ERR_NEVER_BOUND = -23,
};

// One queue as list_all reports it.
struct QueueInfo {
    int64_t id;
    int fmt;
    int unboundop;
};

// The registry, process-wide (registry.cpp).  Every function runs with the caller's GIL held
// and returns a code unless it says otherwise.
void mslot_globals_init() noexcept;      // counts one more live module instance
void mslot_globals_fini() noexcept;      // counts one less; the last tears the registry down
void mslot_clear_interpreter() noexcept; // an interpreter's exit step
int64_t mslot_queue_create(Py_ssize_t maxsize, int fmt, int unboundop) noexcept; // id or code
int mslot_queue_destroy(int64_t qid) noexcept;
int mslot_queue_put(int64_t qid, PyObject *obj, int fmt, int unboundop) noexcept;
int mslot_queue_get(int64_t qid, PyObject **obj, int *fmt, int *unboundop) noexcept;
int mslot_queue_get_maxsize(int64_t qid, Py_ssize_t *maxsize) noexcept;
int mslot_queue_get_count(int64_t qid, Py_ssize_t *count) noexcept;
int mslot_queue_is_full(int64_t qid, bool *full) noexcept;
int mslot_queue_get_defaults(int64_t qid, int *fmt, int *unboundop) noexcept;
int mslot_queues_incref(int64_t qid) noexcept;
int mslot_queues_decref(int64_t qid) noexcept;
int mslot_queues_list_all(ext::Buffer<QueueInfo> &out) noexcept; // 0, or -1 with MemoryError

// The payload of a shared queue object: binds the queue while the record exists.
int64_t *mslot_queueid_xid_new(int64_t qid, int *code) noexcept; // null with *code on failure
void mslot_queueid_xid_free(void *payload) noexcept;
