// _hostprobe: single calls of the dict API.  The dict, its keys and the defaults are refused as
// NULL (SystemError): every call here hashes or dereferences them.
#include "_hostprobe.h"

// "OO" or "OOO" of objects, none of which may be NULL.
static bool all_given(PyObject *args, const char *format, PyObject **a, PyObject **b,
                      PyObject **c = nullptr) noexcept {
    // The format must ask for exactly as many objects as there are pointers given: with "OO" the
    // parser never reads the third one, so its null default does no harm.
    if (!PyArg_ParseTuple(args, format, a, b, c))
        return false;
    // In the two-object form `c` is null, so that slot is skipped. The result of ext::nullable
    // only decides the refusal; the callers' pointers stay as parsed.
    for (PyObject **slot : {a, b, c})
        if (slot && !ext::nullable(*slot)) {
            ext::null_refused();
            return false;
        }
    return true;
}

static PyObject *dict_containsstring(PyObject *, PyObject *args) noexcept {
    PyObject *dict;
    hp_CString key;
    if (!hp_obj_and_cname(args, &dict, key))
        return nullptr;
    // The call goes on to a lookup that takes any object as a dict.
    if (!PyDict_Check(dict)) {
        // This sets SystemError, the same exception type that a refused NULL gives.
        PyErr_BadInternalCall();
        return nullptr;
    }
    return hp_int_result(PyDict_ContainsString(dict, key.ptr));
}

static PyObject *dict_getitemref(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!all_given(args, "OO", &mapping, &key))
        return nullptr;
    // The call must overwrite this marker in every outcome, with NULL when the key is missing or
    // the lookup fails. Starting from NULL would hide a write that never happened.
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyDict_GetItemRef(mapping, key, &value);
    return hp_optional_value(rc, value, PyExc_KeyError);
}

static PyObject *dict_getitemstringref(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    hp_CString key;
    if (!hp_obj_and_cname(args, &mapping, key))
        return nullptr;
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyDict_GetItemStringRef(mapping, key.ptr, &value);
    return hp_optional_value(rc, value, PyExc_KeyError);
}

static PyObject *dict_setdefault(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key, *defaultobj;
    if (!all_given(args, "OOO", &mapping, &key, &defaultobj))
        return nullptr;
    // The caller needs a reference of its own, since the dict may drop the value later. The X form
    // lets a NULL from a failed call through with its exception still set.
    return Py_XNewRef(PyDict_SetDefault(mapping, key, defaultobj)); // borrowed
}

static PyObject *dict_setdefaultref(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key, *defaultobj;
    if (!all_given(args, "OOO", &mapping, &key, &defaultobj))
        return nullptr;
    PyObject *result = static_cast<PyObject *>(UNINITIALIZED_PTR);
    // On an empty dict, key 'a' with default 5 gives code 0 and returns 5. Repeating the call with
    // default 6 gives code 1 and still returns 5. Either way `result` is a new reference, handed
    // straight to the caller.
    switch (PyDict_SetDefaultRef(mapping, key, defaultobj, &result)) {
    case -1:
        assert(result == nullptr);
        return nullptr;
    case 0:
        assert(result == defaultobj);
        return result;
    case 1:
        return result;
    default:
        // This does not return, so the function needs no return statement after the switch.
        Py_FatalError("PyDict_SetDefaultRef returned an impossible code");
    }
}

// The (code, value) pair of a pop, or NULL for a failed one.
static PyObject *pop_result(int rc, PyObject *result) noexcept {
    if (rc < 0) {
        assert(result == nullptr);
        return nullptr;
    }
    if (rc == 0) {
        assert(result == nullptr);
        // A missing key gives (0, None), while a key that was stored with the value None gives (1,
        // None). Only the code tells the two apart.
        result = Py_NewRef(Py_None);
    } else {
        assert(result != nullptr);
    }
    // "N" hands the reference over to the tuple, where "O" would add another and leak the popped
    // value.
    return Py_BuildValue("iN", rc, result);
}

static PyObject *dict_pop(PyObject *, PyObject *args) noexcept {
    PyObject *dict, *key;
    if (!all_given(args, "OO", &dict, &key))
        return nullptr;
    PyObject *result = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyDict_Pop(dict, key, &result);
    return pop_result(rc, result);
}

static PyObject *dict_pop_null(PyObject *, PyObject *args) noexcept {
    PyObject *dict, *key;
    if (!all_given(args, "OO", &dict, &key))
        return nullptr;
    // With no place to store it, the removed value is dropped by the call, and only the code
    // reports whether the key was there.
    return hp_int_result(PyDict_Pop(dict, key, nullptr));
}

static PyObject *dict_popstring(PyObject *, PyObject *args) noexcept {
    PyObject *dict;
    hp_CString key;
    if (!hp_obj_and_cname(args, &dict, key))
        return nullptr;
    PyObject *result = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyDict_PopString(dict, key.ptr, &result);
    return pop_result(rc, result);
}

static PyObject *dict_popstring_null(PyObject *, PyObject *args) noexcept {
    PyObject *dict;
    hp_CString key;
    if (!hp_obj_and_cname(args, &dict, key))
        return nullptr;
    return hp_int_result(PyDict_PopString(dict, key.ptr, nullptr));
}

static PyObject *dict_version(PyObject *, PyObject *dict) noexcept {
    // Subclasses of dict pass this check too. METH_O delivers the object itself, so there is no
    // tuple to parse.
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "expected dict");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(hp_dict_version_tag(dict));
}

// The function objects keep pointers into this table, so it must outlive the module, and the null
// entry marks its end.
static PyMethodDef dict_methods[] = {
    {"dict_containsstring", dict_containsstring, METH_VARARGS, nullptr},
    {"dict_getitemref", dict_getitemref, METH_VARARGS, nullptr},
    {"dict_getitemstringref", dict_getitemstringref, METH_VARARGS, nullptr},
    {"dict_setdefault", dict_setdefault, METH_VARARGS, nullptr},
    {"dict_setdefaultref", dict_setdefaultref, METH_VARARGS, nullptr},
    {"dict_pop", dict_pop, METH_VARARGS, nullptr},
    {"dict_pop_null", dict_pop_null, METH_VARARGS, nullptr},
    {"dict_popstring", dict_popstring, METH_VARARGS, nullptr},
    {"dict_popstring_null", dict_popstring_null, METH_VARARGS, nullptr},
    {"dict_version", dict_version, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_dict(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, dict_methods) < 0 ? -1 : 0;
}
