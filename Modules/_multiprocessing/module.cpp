// _multiprocessing: the module, its error function and sem_unlink().
#include "_multiprocessing.h"

#include <climits>

// Builds the module at import: the exec step creates the SemLock type, puts the platform's
// semaphore limit into its dictionary, then publishes a flags dictionary of available features. A
// failed semaphore call goes through mp_set_error, which turns a code into a Python exception and
// returns null, so that callers can return its result directly. It reads errno, so it must run
// before another call can change it.
PyObject *mp_set_error(PyObject *type, int code) noexcept {
    switch (code) {
    case MP_STANDARD_ERROR:
    case MP_SOCKET_ERROR:
        PyErr_SetFromErrno(type ? type : PyExc_OSError);
        break;
    case MP_MEMORY_ERROR:
        PyErr_NoMemory();
        break;
    case MP_EXCEPTION_HAS_BEEN_SET:
        break;
    default:
        PyErr_Format(PyExc_RuntimeError, "unknown error number %d", code);
    }
    return nullptr;
}

/*@signet
module _multiprocessing
prefix mp_
@end*/
#include "signet/module.h"

/*@signet
def sem_unlink(module, name: str, /): ...
@end*/
static PyObject *mp_sem_unlink_impl(PyObject *, const char *name) noexcept {
    if (sem_unlink(name) < 0)
        return mp_set_error(nullptr, MP_STANDARD_ERROR);
    Py_RETURN_NONE;
}

static int add_semlock(PyObject *m) noexcept {
    PyTypeObject *type = ext::add_type(m, &semlock_spec);
    if (!type)
        return -1;
    ext::Ref owned = ext::Ref::steal(reinterpret_cast<PyObject *>(type)); // the module keeps one
    long long max = SEM_VALUE_MAX;
    // The limit is clamped to INT_MAX because maxvalue is a C int, and a value that turned
    // negative is treated the same way. A limit of 4294967295 becomes 2147483647.
    ext::Ref value = ext::Ref::steal(PyLong_FromLongLong(max < 0 || max > INT_MAX ? INT_MAX : max));
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!value || !dict || PyDict_SetItemString(dict.get(), "SEM_VALUE_MAX", value.get()) < 0)
        return -1;
    // The entry went straight into the type's dictionary, so cached attribute lookups must be
    // dropped.
    PyType_Modified(type);
    return 0;
}

static int add_flags(PyObject *m) noexcept {
    ext::Ref flags = ext::Ref::steal(PyDict_New());
    if (!flags)
        return -1;
    for (const char *name : {"HAVE_SEM_OPEN", "HAVE_SEM_TIMEDWAIT"}) {
        ext::Ref one = ext::Ref::steal(PyLong_FromLong(1));
        if (!one || PyDict_SetItemString(flags.get(), name, one.get()) < 0)
            return -1;
    }
    // PyModule_AddObjectRef takes its own reference; the local one ends with flags.
    return PyModule_AddObjectRef(m, "flags", flags.get());
}

static int mp_exec(PyObject *m) noexcept {
    if (add_semlock(m) < 0)
        return -1;
    return add_flags(m);
}

static PyMethodDef mp_methods[] = {
    mp_sem_unlink_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef_Slot mp_slots[] = {
    {Py_mod_exec, (void *)mp_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef mp_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_multiprocessing",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = mp_methods,
    .m_slots = mp_slots,
};

PyMODINIT_FUNC PyInit__multiprocessing() { return PyModuleDef_Init(&mp_module); }
