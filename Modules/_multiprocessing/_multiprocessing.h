// _multiprocessing: a lock or counting semaphore over a named POSIX semaphore, shared between
// processes.
#pragma once

#include "ext/ext.h"

#include <semaphore.h>

enum SemLockKind { RECURSIVE_MUTEX = 0, SEMAPHORE = 1 };

// The object's view of one open semaphore.  The value lives with the semaphore; `count` and
// `last_tid` are this object's, in this process, changed only with the GIL held.
struct SemLockObject {
    PyObject_HEAD
    sem_t *handle;          // owned: closed by dealloc; nullptr when none
    unsigned long last_tid; // thread of the last successful acquire
    int count;              // acquires minus releases through this object
    int maxvalue;
    int kind;   // SemLockKind
    char *name; // owned copy (PyMem); nullptr when unlinked at creation
};

extern PyType_Spec semlock_spec;

// Raises the error a semaphore call left in errno (OSError, or `type`); returns nullptr.
PyObject *mp_set_error(PyObject *type, int code) noexcept;
constexpr int MP_STANDARD_ERROR = -1;
constexpr int MP_MEMORY_ERROR = -1001;
constexpr int MP_SOCKET_ERROR = -1002;
constexpr int MP_EXCEPTION_HAS_BEEN_SET = -1003;
