// _innerprobe interpreter identifiers and cross-interpreter data: identifier conversion and
// look-up, the identifier references that keep an interpreter alive, and an object carried as
// cross-interpreter data in a capsule that owns the record.
#include "innerprobe.h"

#include "pycore_crossinterp.h"
#include "pycore_interp.h"
#include "pycore_runtime.h"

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
