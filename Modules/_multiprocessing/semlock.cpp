// _multiprocessing: the SemLock type.
#include "_multiprocessing.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>

#include "pythread.h"

static bool is_mine(SemLockObject *self) noexcept {
    return self->count > 0 && PyThread_get_thread_ident() == self->last_tid;
}

// The absolute real-time deadline `timeout` seconds from now (a negative timeout is 0).  A NaN,
// or a deadline beyond time_t, raises instead of waiting for a garbage deadline.
static int deadline_after(double timeout, bool checked, timespec *deadline) noexcept {
    if (timeout < 0)
        timeout = 0;
    timeval now;
    if (gettimeofday(&now, nullptr) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    if (checked && std::isnan(timeout)) {
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        return -1;
    }
    double whole = std::floor(timeout);
    constexpr double time_t_limit = 9223372036854775807.0; // 2**63: time_t is 64-bit here
    if (checked && !(whole < time_t_limit - static_cast<double>(now.tv_sec) - 1)) {
        PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
        return -1;
    }
    if (!checked)
        return 0; // not blocking: the deadline is never used
    long long sec = static_cast<long long>(now.tv_sec) + static_cast<long long>(whole);
    long long nsec = static_cast<long long>(now.tv_usec) * 1000 +
                     static_cast<long long>((timeout - whole) * 1e9 + 0.5);
    sec += nsec / 1000000000;
    deadline->tv_sec = static_cast<time_t>(sec);
    deadline->tv_nsec = static_cast<long>(nsec % 1000000000);
    return 0;
}

/*@signet
module _multiprocessing
prefix mp_
@end*/
#include "signet/semlock.h"

/*@signet
class SemLock(c_prefix="semlock", name="SemLock"):
    @c_name("mp_semlock_acquire")
    def acquire(self: SemLockObject, block: bool = True, timeout: object = None):
        "Acquire the semaphore/lock."
@end*/
static PyObject *mp_semlock_acquire_impl(SemLockObject *self, int block,
                                         PyObject *timeout) noexcept {
    if (self->kind == RECURSIVE_MUTEX && is_mine(self)) {
        ++self->count;
        Py_RETURN_TRUE;
    }
    bool timed = timeout != Py_None;
    timespec deadline{};
    if (timed) {
        double seconds = PyFloat_AsDouble(timeout);
        if (seconds == -1.0 && PyErr_Occurred())
            return nullptr;
        if (deadline_after(seconds, block != 0, &deadline) < 0)
            return nullptr;
    }
    int rc, err;
    // A first try without blocking, with the GIL held.
    do {
        rc = sem_trywait(self->handle);
        err = errno;
    } while (rc < 0 && err == EINTR && PyErr_CheckSignals() == 0);
    if (rc < 0 && err == EINTR)
        return nullptr; // a signal handler raised
    if (rc < 0 && err == EAGAIN && block) {
        while (true) {
            {
                ext::GilReleased unlocked;
                rc = timed ? sem_timedwait(self->handle, &deadline) : sem_wait(self->handle);
                err = errno;
            }
            if (rc == 0 || err != EINTR)
                break;
            if (PyErr_CheckSignals() < 0)
                return nullptr; // same deadline otherwise
        }
    }
    if (rc < 0) {
        if (err == EAGAIN || err == ETIMEDOUT)
            Py_RETURN_FALSE;
        errno = err;
        return mp_set_error(nullptr, MP_STANDARD_ERROR);
    }
    ++self->count;
    self->last_tid = PyThread_get_thread_ident();
    Py_RETURN_TRUE;
}

/*@signet
class SemLock:
    @c_name("mp_semlock_release")
    def release(self: SemLockObject):
        "Release the semaphore/lock."
@end*/
static PyObject *mp_semlock_release_impl(SemLockObject *self) noexcept {
    if (self->kind == RECURSIVE_MUTEX) {
        if (!is_mine(self)) {
            PyErr_SetString(PyExc_AssertionError,
                            "attempt to release recursive lock not owned by thread");
            return nullptr;
        }
        if (self->count > 1) {
            --self->count;
            Py_RETURN_NONE;
        }
    } else {
        // Not atomic with the post: another process may still push the value past maxvalue.
        int value;
        if (sem_getvalue(self->handle, &value) < 0)
            return mp_set_error(nullptr, MP_STANDARD_ERROR);
        if (value >= self->maxvalue) {
            PyErr_SetString(PyExc_ValueError, "semaphore or lock released too many times");
            return nullptr;
        }
    }
    if (sem_post(self->handle) < 0)
        return mp_set_error(nullptr, MP_STANDARD_ERROR);
    --self->count;
    Py_RETURN_NONE;
}

static PyObject *new_semlock(PyTypeObject *type, sem_t *handle, int kind, int maxvalue,
                             char *name) noexcept {
    auto *self = reinterpret_cast<SemLockObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->handle = handle;
    self->kind = kind;
    self->count = 0;
    self->last_tid = 0;
    self->maxvalue = maxvalue;
    self->name = name;
    return reinterpret_cast<PyObject *>(self);
}

static char *copy_name(const char *name) noexcept {
    size_t size = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(PyMem_Malloc(size));
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, name, size);
    return copy;
}

/*@signet
class SemLock:
    def __new__(type, kind: int, value: int, maxvalue: int, name: str, unlink: bool): ...
@end*/
static PyObject *mp_semlock_new_impl(PyTypeObject *type, int kind, int value, int maxvalue,
                                     const char *name, int unlink) noexcept {
    if (kind != RECURSIVE_MUTEX && kind != SEMAPHORE) {
        PyErr_SetString(PyExc_ValueError, "unrecognized kind");
        return nullptr;
    }
    char *name_copy = nullptr;
    if (!unlink && !(name_copy = copy_name(name)))
        return nullptr;
    sem_t *handle = sem_open(name, O_CREAT | O_EXCL, 0600, value);
    if (handle == SEM_FAILED || (unlink && sem_unlink(name) < 0)) {
        PyErr_SetFromErrno(PyExc_OSError);
        if (handle != SEM_FAILED)
            sem_close(handle);
        PyMem_Free(name_copy);
        return nullptr;
    }
    PyObject *self = new_semlock(type, handle, kind, maxvalue, name_copy);
    if (!self) {
        sem_close(handle);
        PyMem_Free(name_copy);
    }
    return self;
}

/*@signet
class SemLock:
    @classmethod
    @format_parse
    @c_name("mp_semlock_rebuild")
    def _rebuild(type, handle: unsigned_long(bitwise=True), kind: int, maxvalue: int,
                 name: str(accept={str, NoneType}), /): ...
@end*/
static PyObject *mp_semlock_rebuild_impl(PyTypeObject *type, unsigned long handle, int kind,
                                         int maxvalue, const char *name) noexcept {
    // Without a name the handle is taken as it is: valid in a child made by fork.
    sem_t *sem = reinterpret_cast<sem_t *>(handle);
    char *name_copy = nullptr;
    if (name) {
        if (!(name_copy = copy_name(name)))
            return nullptr;
        sem = sem_open(name, 0);
        if (sem == SEM_FAILED) {
            PyErr_SetFromErrno(PyExc_OSError);
            PyMem_Free(name_copy);
            return nullptr;
        }
    }
    PyObject *self = new_semlock(type, sem, kind, maxvalue, name_copy);
    if (!self) {
        if (name)
            sem_close(sem);
        PyMem_Free(name_copy);
    }
    return self;
}

/*@signet
class SemLock:
    @c_name("mp_semlock_enter")
    def __enter__(self: SemLockObject):
        "Enter the semaphore/lock."
@end*/
static PyObject *mp_semlock_enter_impl(SemLockObject *self) noexcept {
    return mp_semlock_acquire_impl(self, 1, Py_None);
}

/*@signet
class SemLock:
    @c_name("mp_semlock_exit")
    def __exit__(self: SemLockObject, exc_type: object = None, exc_value: object = None,
                 exc_tb: object = None, /):
        "Exit the semaphore/lock."
@end*/
static PyObject *mp_semlock_exit_impl(SemLockObject *self, PyObject *, PyObject *,
                                      PyObject *) noexcept {
    return mp_semlock_release_impl(self);
}

/*@signet
class SemLock:
    @c_name("mp_semlock_count")
    def _count(self: SemLockObject):
        "Num of `acquire()`s minus num of `release()`s for this process."
@end*/
static PyObject *mp_semlock_count_impl(SemLockObject *self) noexcept {
    return PyLong_FromLong(self->count);
}

/*@signet
class SemLock:
    @c_name("mp_semlock_is_mine")
    def _is_mine(self: SemLockObject):
        "Whether the lock is owned by this thread."
@end*/
static PyObject *mp_semlock_is_mine_impl(SemLockObject *self) noexcept {
    return PyBool_FromLong(is_mine(self));
}

/*@signet
class SemLock:
    @c_name("mp_semlock_get_value")
    def _get_value(self: SemLockObject):
        "Get the value of the semaphore."
@end*/
static PyObject *mp_semlock_get_value_impl(SemLockObject *self) noexcept {
    int value;
    if (sem_getvalue(self->handle, &value) < 0)
        return mp_set_error(nullptr, MP_STANDARD_ERROR);
    return PyLong_FromLong(value < 0 ? 0 : value); // some systems count waiters as negative
}

/*@signet
class SemLock:
    @c_name("mp_semlock_is_zero")
    def _is_zero(self: SemLockObject):
        "Return whether semaphore has value zero."
@end*/
static PyObject *mp_semlock_is_zero_impl(SemLockObject *self) noexcept {
    int value;
    if (sem_getvalue(self->handle, &value) < 0)
        return mp_set_error(nullptr, MP_STANDARD_ERROR);
    return PyBool_FromLong(value == 0);
}

/*@signet
class SemLock:
    @c_name("mp_semlock_after_fork")
    def _after_fork(self: SemLockObject):
        "Rezero the net acquisition count after fork()."
@end*/
static PyObject *mp_semlock_after_fork_impl(SemLockObject *self) noexcept {
    self->count = 0;
    Py_RETURN_NONE;
}

static int semlock_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static void semlock_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<SemLockObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (self->handle != SEM_FAILED && self->handle)
        sem_close(self->handle); // never unlinked
    PyMem_Free(std::exchange(self->name, nullptr));
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(op);
    Py_DECREF(type);
}

static PyMemberDef semlock_members[] = {
    {"handle", Py_T_ULONG, offsetof(SemLockObject, handle), Py_READONLY, ""},
    {"kind", Py_T_INT, offsetof(SemLockObject, kind), Py_READONLY, ""},
    {"maxvalue", Py_T_INT, offsetof(SemLockObject, maxvalue), Py_READONLY, ""},
    {"name", Py_T_STRING, offsetof(SemLockObject, name), Py_READONLY, ""},
    {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef semlock_methods[] = {
    mp_semlock_acquire_METHODDEF,
    mp_semlock_release_METHODDEF,
    mp_semlock_enter_METHODDEF,
    mp_semlock_exit_METHODDEF,
    mp_semlock_count_METHODDEF,
    mp_semlock_is_mine_METHODDEF,
    mp_semlock_get_value_METHODDEF,
    mp_semlock_is_zero_METHODDEF,
    mp_semlock_rebuild_METHODDEF,
    mp_semlock_after_fork_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot semlock_slots[] = {{Py_tp_doc, (void *)"Semaphore/Mutex type"},
                                      {Py_tp_dealloc, (void *)semlock_dealloc},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_setattro, (void *)PyObject_GenericSetAttr},
                                      {Py_tp_methods, semlock_methods},
                                      {Py_tp_members, semlock_members},
                                      {Py_tp_alloc, (void *)PyType_GenericAlloc},
                                      {Py_tp_new, (void *)mp_semlock_new},
                                      {Py_tp_traverse, (void *)semlock_traverse},
                                      {Py_tp_free, (void *)PyObject_GC_Del},
                                      {0, nullptr}};

PyType_Spec semlock_spec = {
    .name = "_multiprocessing.SemLock",
    .basicsize = sizeof(SemLockObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = semlock_slots,
};
