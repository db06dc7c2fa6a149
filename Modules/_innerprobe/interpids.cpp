// _innerprobe interpreter identifiers, pending calls and cross-interpreter data: identifier
// conversion and look-up, the identifier references that keep an interpreter alive, calls
// queued into an interpreter's pending list, and an object carried as cross-interpreter data
// in a capsule that owns the record.
#include "_innerprobe.h"

#include "pycore_ceval.h"
#include "pycore_crossinterp.h"
#include "pycore_interp.h"
#include "pycore_runtime.h"

#include <algorithm>

PyObject *ip_normalize_interp_id(PyObject *, PyObject *idobj) noexcept {
    int64_t interpid = _PyInterpreterState_ObjectToID(idobj);
    if (interpid < 0)
        return nullptr;
    return PyLong_FromLongLong(interpid);
}

PyObject *ip_next_interpreter_id(PyObject *, PyObject *) noexcept {
    return PyLong_FromLongLong(_PyRuntime.interpreters.next_id);
}

PyObject *ip_unused_interpreter_id(PyObject *, PyObject *) noexcept {
    int64_t interpid = INT64_MAX;
    assert(interpid > _PyRuntime.interpreters.next_id);
    return PyLong_FromLongLong(interpid);
}

PyObject *ip_interpreter_exists(PyObject *, PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp) {
        if (PyErr_ExceptionMatches(PyExc_InterpreterNotFoundError)) {
            PyErr_Clear();
            Py_RETURN_FALSE;
        }
        assert(PyErr_Occurred());
        return nullptr;
    }
    Py_RETURN_TRUE;
}

PyObject *ip_get_interpreter_refcount(PyObject *, PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp)
        return nullptr;
    return PyLong_FromLongLong(interp->id_refcount);
}

PyObject *ip_link_interpreter_refcount(PyObject *, PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    _PyInterpreterState_RequireIDRef(interp, 1);
    Py_RETURN_NONE;
}

PyObject *ip_unlink_interpreter_refcount(PyObject *, PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    _PyInterpreterState_RequireIDRef(interp, 0);
    Py_RETURN_NONE;
}

PyObject *ip_interpreter_refcount_linked(PyObject *, PyObject *idobj) noexcept {
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(idobj);
    if (!interp)
        return nullptr;
    return PyBool_FromLong(_PyInterpreterState_RequiresIDRef(interp));
}

static void xid_capsule_destructor(PyObject *capsule) noexcept {
    auto *data = static_cast<_PyCrossInterpreterData *>(PyCapsule_GetPointer(capsule, nullptr));
    if (data) {
        int res = _PyCrossInterpreterData_Release(data);
        assert(res == 0);
        (void)res;
        _PyCrossInterpreterData_Free(data);
    }
}

PyObject *ip_get_crossinterp_data(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O:get_crossinterp_data", &obj))
        return nullptr;
    _PyCrossInterpreterData *data = _PyCrossInterpreterData_New();
    if (!data)
        return nullptr;
    if (_PyObject_GetCrossInterpreterData(obj, data) != 0) {
        _PyCrossInterpreterData_Free(data);
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(data, nullptr, xid_capsule_destructor);
    if (!capsule) {
        int res = _PyCrossInterpreterData_Release(data);
        assert(res == 0);
        (void)res;
        _PyCrossInterpreterData_Free(data);
    }
    return capsule;
}

PyObject *ip_restore_crossinterp_data(PyObject *, PyObject *args) noexcept {
    PyObject *capsule;
    if (!PyArg_ParseTuple(args, "O:restore_crossinterp_data", &capsule))
        return nullptr;
    // Only a capsule made here holds a record: another unnamed one holds anything at all.
    if (PyCapsule_CheckExact(capsule) && PyCapsule_IsValid(capsule, nullptr) &&
        PyCapsule_GetDestructor(capsule) != xid_capsule_destructor) {
        PyErr_SetString(PyExc_ValueError, "capsule holds no cross-interpreter data");
        return nullptr;
    }
    auto *data = static_cast<_PyCrossInterpreterData *>(PyCapsule_GetPointer(capsule, nullptr));
    if (!data)
        return nullptr;
    return _PyCrossInterpreterData_NewObject(data);
}

// Runs in the interpreter the call was queued into, under its GIL; owns one callback reference.
static int pending_callback(void *arg) noexcept {
    ext::Ref callable = ext::Ref::steal(static_cast<PyObject *>(arg));
    ext::Ref r = ext::Ref::steal(PyObject_CallNoArgs(callable.get()));
    return r ? 0 : -1;
}

// References are taken a batch at a time, with the GIL, as the calls are queued: a count far
// beyond what the queue takes costs no work and leaves the callback's count as it was.
constexpr unsigned int PENDING_BATCH = 64;

PyObject *ip_pending_threadfunc(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"callback", "num", "blocking", "ensure_added", nullptr};
    PyObject *callable;
    Py_ssize_t count = 1;
    int blocking = 0;
    int ensure_added = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|n$pp:pending_threadfunc",
                                     const_cast<char **>(kwlist), &callable, &count, &blocking,
                                     &ensure_added) ||
        !ext::unsigned_int_count(count, "num"))
        return nullptr;
    auto num = static_cast<unsigned int>(count);
    PyInterpreterState *interp = PyInterpreterState_Get();
    unsigned int num_added = 0, held = 0; // held: references taken, the queued calls' included
    // `saved`: the caller's thread state while the GIL is released, else NULL.
    auto queue = [&](PyThreadState *saved) noexcept {
        for (; num_added < num; num_added++) {
            if (num_added == held) {
                unsigned int n = std::min(PENDING_BATCH, num - held);
                if (saved) {
                    ext::GilRestored locked(saved);
                    for (unsigned int i = 0; i < n; i++)
                        Py_INCREF(callable);
                } else {
                    for (unsigned int i = 0; i < n; i++)
                        Py_INCREF(callable);
                }
                held += n;
            }
            _Py_add_pending_call_result r;
            if (ensure_added) {
                do {
                    r = _PyEval_AddPendingCall(interp, pending_callback, callable, 0);
                    assert(r == _Py_ADD_PENDING_SUCCESS || r == _Py_ADD_PENDING_FULL);
                } while (r == _Py_ADD_PENDING_FULL);
            } else {
                r = _PyEval_AddPendingCall(interp, pending_callback, callable, 0);
            }
            if (r < 0)
                break;
        }
    };
    if (blocking) {
        queue(nullptr);
    } else {
        ext::GilReleased released;
        queue(released.thread_state());
    }
    for (unsigned int i = num_added; i < held; i++)
        Py_DECREF(callable);
    return PyLong_FromUnsignedLong(num_added);
}

// The answer of the interpreter asked last; -1 while none has come.  Calls are serialised by
// pending_identify_mutex, so one record serves every interpreter of the process.
static struct { int64_t interpid; } pending_identify_result = {-1};
static PyMutex pending_identify_mutex;

// Runs in the target interpreter: records who it is and wakes the waiting caller.
static int pending_identify_callback(void *arg) noexcept {
    auto lock = static_cast<PyThread_type_lock>(arg);
    assert(pending_identify_result.interpid == -1);
    pending_identify_result.interpid = PyInterpreterState_GetID(PyInterpreterState_Get());
    PyThread_release_lock(lock);
    return 0;
}

PyObject *ip_pending_identify(PyObject *, PyObject *args) noexcept {
    PyObject *interpid;
    if (!PyArg_ParseTuple(args, "O:pending_identify", &interpid))
        return nullptr;
    PyInterpreterState *interp = _PyInterpreterState_LookUpIDObject(interpid);
    if (!interp) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "interpreter not found");
        return nullptr;
    }
    // The caller's own interpreter runs pending calls only on this thread, which is waiting.
    if (interp == PyInterpreterState_Get()) {
        PyErr_SetString(PyExc_InterpreterError, "cannot wait on the calling interpreter");
        return nullptr;
    }
    PyMutex_Lock(&pending_identify_mutex); // parks with the thread state detached
    pending_identify_result.interpid = -1;
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) {
        PyMutex_Unlock(&pending_identify_mutex);
        return PyErr_NoMemory();
    }
    PyThread_acquire_lock(lock, WAIT_LOCK);
    _Py_add_pending_call_result r;
    do {
        ext::GilReleased released;
        r = _PyEval_AddPendingCall(interp, pending_identify_callback, lock, 0);
        assert(r == _Py_ADD_PENDING_SUCCESS || r == _Py_ADD_PENDING_FULL);
    } while (r == _Py_ADD_PENDING_FULL);
    {
        // The target may share this GIL: it must be free while the callback is awaited.
        ext::GilReleased released;
        PyThread_acquire_lock(lock, WAIT_LOCK);
    }
    PyThread_release_lock(lock);
    PyThread_free_lock(lock);
    int64_t result = pending_identify_result.interpid;
    pending_identify_result.interpid = -1;
    PyMutex_Unlock(&pending_identify_mutex);
    return PyLong_FromLongLong(result);
}
