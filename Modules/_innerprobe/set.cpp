// _innerprobe set part: the in-place update of a set and the entry walk that hands out a new
// reference with the entry's hash.  None stands for NULL; a NULL set is refused here, since the
// interpreter functions dereference it.
#include "_innerprobe.h"

#include "pycore_setobject.h"

// Presets of the out-parameters: no call ever stores these, so an untouched one shows.
static const char ip_uninitialized[] = "uninitialized";
#define UNINITIALIZED_PTR ((PyObject *)const_cast<char *>(ip_uninitialized))
#define UNINITIALIZED_SIZE ((Py_ssize_t)236892191)

static PyObject *ip_set_update(PyObject *, PyObject *args) noexcept {
    PyObject *set, *iterable;
    if (!PyArg_ParseTuple(args, "OO", &set, &iterable))
        return nullptr;
    set = ext::nullable(set);
    iterable = ext::nullable(iterable);
    if (!set || !iterable)
        return ext::null_refused();
    int r = _PySet_Update(set, iterable);
    if (r == -1) {
        assert(PyErr_Occurred());
        return nullptr;
    }
    assert(!PyErr_Occurred());
    return PyLong_FromLong(r);
}

static PyObject *ip_set_next_entry(PyObject *, PyObject *args) noexcept {
    PyObject *set;
    Py_ssize_t pos;
    if (!PyArg_ParseTuple(args, "On", &set, &pos))
        return nullptr;
    set = ext::nullable(set);
    if (!set)
        return ext::null_refused();
    // The walk indexes the table with the position unchecked.
    if (pos < 0) {
        PyErr_SetString(PyExc_ValueError, "position must not be negative");
        return nullptr;
    }
    PyObject *item = UNINITIALIZED_PTR;
    Py_hash_t hash = UNINITIALIZED_SIZE;
    int rc = _PySet_NextEntryRef(set, &pos, &item, &hash);
    if (rc == 1) {
        ext::Ref owned = ext::Ref::steal(item);
        return Py_BuildValue("innO", rc, pos, static_cast<Py_ssize_t>(hash), owned.get());
    }
    assert(item == UNINITIALIZED_PTR);
    assert(hash == UNINITIALIZED_SIZE);
    if (rc == -1)
        return nullptr;
    assert(rc == 0);
    Py_RETURN_NONE;
}

static PyMethodDef ip_set_methods[] = {
    {"set_update", ip_set_update, METH_VARARGS, nullptr},
    {"set_next_entry", ip_set_next_entry, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int ip_init_set(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_set_methods) < 0 ? -1 : 0;
}
