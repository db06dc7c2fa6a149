// _sqlite3: the adapter registry and the adaptation algorithm (registry, __adapt__,
// __conform__, alternative).
#include "_sqlite.h"

int sqlite_microprotocols_init(PyObject *module) noexcept {
    sqlite_state *state = ext::module_state<sqlite_state>(module);
    if (!(state->adapters = PyDict_New()))
        return -1;
    return PyModule_AddObjectRef(module, "adapters", state->adapters);
}

int sqlite_microprotocols_add(sqlite_state *state, PyTypeObject *type, PyObject *proto,
                              PyObject *cast) noexcept {
    ext::Ref key = ext::Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(type), proto));
    if (!key)
        return -1;
    return PyDict_SetItem(state->adapters, key.get(), cast);
}

// Calls `method(arg)` when `owner` has it: a new reference to the adapted object; None (a new
// reference) when it did not adapt; null with an exception on a real failure.
static PyObject *try_adapt_method(PyObject *owner, PyObject *name, PyObject *arg) noexcept {
    PyObject *method = nullptr;
    if (PyObject_GetOptionalAttr(owner, name, &method) < 0)
        return nullptr;
    ext::Ref m = ext::Ref::steal(method);
    if (!m)
        Py_RETURN_NONE;
    PyObject *adapted = PyObject_CallOneArg(m.get(), arg);
    if (!adapted) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return nullptr;
        PyErr_Clear(); // TypeError: the method does not apply
        Py_RETURN_NONE;
    }
    return adapted;
}

PyObject *sqlite_microprotocols_adapt(sqlite_state *state, PyObject *obj, PyObject *proto,
                                      PyObject *alt) noexcept {
    ext::Ref key =
        ext::Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(obj)), proto));
    if (!key)
        return nullptr;
    PyObject *adapter = nullptr;
    if (PyDict_GetItemRef(state->adapters, key.get(), &adapter) < 0)
        return nullptr;
    if (adapter) {
        ext::Ref a = ext::Ref::steal(adapter);
        return PyObject_CallOneArg(a.get(), obj);
    }
    ext::Ref adapted = ext::Ref::steal(try_adapt_method(proto, state->str___adapt__, obj));
    if (!adapted)
        return nullptr;
    if (adapted.get() != Py_None)
        return adapted.release();
    adapted = ext::Ref::steal(try_adapt_method(obj, state->str___conform__, proto));
    if (!adapted)
        return nullptr;
    if (adapted.get() != Py_None)
        return adapted.release();
    if (alt)
        return Py_NewRef(alt);
    PyErr_SetString(state->ProgrammingError, "can't adapt");
    return nullptr;
}
