// _stableprobe: the dict wrappers.  A dictionary call dereferences a NULL dict or key: None
// in those positions is refused.
#include "parts.h"
#include "util.h"

static PyObject *sp_dict_new(PyObject *, PyObject *) noexcept { return PyDict_New(); }

// Passed on unchanged: None itself reaches the call, which ignores a non-dict.
static PyObject *sp_dict_clear(PyObject *, PyObject *obj) noexcept {
    PyDict_Clear(obj);
    Py_RETURN_NONE;
}

// Look-ups by object key, with the not-found marker KeyError.
template <PyObject *(*Call)(PyObject *, PyObject *)>
static PyObject *sp_dict_lookup(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    mapping = ext::nullable(mapping);
    key = ext::nullable(key);
    if (sp_null(mapping, key))
        return nullptr;
    return sp_lookup_result(Call(mapping, key), PyExc_KeyError);
}

static PyObject *sp_dict_getitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    mapping = ext::nullable(mapping);
    if (sp_null(mapping, key))
        return nullptr;
    return sp_lookup_result(PyDict_GetItemString(mapping, key), PyExc_KeyError);
}

// (dict, key) calls with an int status.  PyDict_Contains reads a non-dict's fields as a
// dict's: it gets dicts only.
template <int (*Call)(PyObject *, PyObject *), bool DictOnly>
static PyObject *sp_dict_keyed(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    mapping = ext::nullable(mapping);
    key = ext::nullable(key);
    if (sp_null(mapping, key))
        return nullptr;
    if (DictOnly && !sp_expect(mapping, PyDict_Check(mapping), "dict"))
        return nullptr;
    return sp_int_result(Call(mapping, key));
}

static PyObject *sp_dict_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key, *value;
    if (!PyArg_ParseTuple(args, "OOO", &mapping, &key, &value))
        return nullptr;
    mapping = ext::nullable(mapping);
    key = ext::nullable(key);
    value = ext::nullable(value);
    if (sp_null(mapping, key, value))
        return nullptr;
    return sp_int_result(PyDict_SetItem(mapping, key, value));
}

static PyObject *sp_dict_setitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *value;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#O", &mapping, &key, &size, &value))
        return nullptr;
    mapping = ext::nullable(mapping);
    value = ext::nullable(value);
    if (sp_null(mapping, key, value))
        return nullptr;
    return sp_int_result(PyDict_SetItemString(mapping, key, value));
}

static PyObject *sp_dict_delitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    mapping = ext::nullable(mapping);
    if (sp_null(mapping, key))
        return nullptr;
    return sp_int_result(PyDict_DelItemString(mapping, key));
}

static PyObject *sp_dict_next(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    Py_ssize_t pos;
    if (!PyArg_ParseTuple(args, "On", &mapping, &pos))
        return nullptr;
    mapping = ext::nullable(mapping);
    if (sp_null(mapping))
        return nullptr;
    PyObject *key = static_cast<PyObject *>(UNINITIALIZED_PTR);   // borrowed once set
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR); // borrowed once set
    int rc = PyDict_Next(mapping, &pos, &key, &value);
    if (rc != 0)
        return Py_BuildValue("inOO", rc, pos, key, value);
    // No item: the call must leave both out-parameters alone.
    assert(key == UNINITIALIZED_PTR);
    assert(value == UNINITIALIZED_PTR);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// (dict, other, override) merges.  Merging from a sequence dereferences a NULL one and
// writes into a non-dict as into a dict: it gets a dict and a sequence.
template <int (*Call)(PyObject *, PyObject *, int), Null N>
static PyObject *sp_dict_merge_of(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *other;
    int override;
    if (!PyArg_ParseTuple(args, "OOi", &mapping, &other, &override))
        return nullptr;
    mapping = ext::nullable(mapping);
    other = ext::nullable(other);
    if (N == Null::Refuse &&
        (sp_null(mapping, other) || !sp_expect(mapping, PyDict_Check(mapping), "dict")))
        return nullptr;
    return sp_int_result(Call(mapping, other, override));
}

static PyObject *sp_dict_update(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *other;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &other))
        return nullptr;
    return sp_int_result(PyDict_Update(ext::nullable(mapping), ext::nullable(other)));
}

// clang-format off
static PyMethodDef dict_methods[] = {
    {"dict_check", sp_check_flag<Py_TPFLAGS_DICT_SUBCLASS>, METH_O, nullptr},
    {"dict_checkexact", sp_check_exact<&PyDict_Type>, METH_O, nullptr},
    {"dict_new", sp_dict_new, METH_NOARGS, nullptr},
    {"dictproxy_new", sp_object_of<PyDictProxy_New, Null::Refuse>, METH_O, nullptr},
    {"dict_clear", sp_dict_clear, METH_O, nullptr},
    {"dict_copy", sp_object_of<PyDict_Copy>, METH_O, nullptr},
    {"dict_size", sp_size_of<PyDict_Size>, METH_O, nullptr},
    {"dict_getitem", sp_dict_lookup<PyDict_GetItem>, METH_VARARGS, nullptr},
    {"dict_getitemwitherror", sp_dict_lookup<PyDict_GetItemWithError>, METH_VARARGS, nullptr},
    {"dict_getitemstring", sp_dict_getitemstring, METH_VARARGS, nullptr},
    {"dict_contains", sp_dict_keyed<PyDict_Contains, true>, METH_VARARGS, nullptr},
    {"dict_setitem", sp_dict_setitem, METH_VARARGS, nullptr},
    {"dict_setitemstring", sp_dict_setitemstring, METH_VARARGS, nullptr},
    {"dict_delitem", sp_dict_keyed<PyDict_DelItem, false>, METH_VARARGS, nullptr},
    {"dict_delitemstring", sp_dict_delitemstring, METH_VARARGS, nullptr},
    {"dict_keys", sp_object_of<PyDict_Keys>, METH_O, nullptr},
    {"dict_values", sp_object_of<PyDict_Values>, METH_O, nullptr},
    {"dict_items", sp_object_of<PyDict_Items>, METH_O, nullptr},
    {"dict_next", sp_dict_next, METH_VARARGS, nullptr},
    {"dict_merge", sp_dict_merge_of<PyDict_Merge, Null::Pass>, METH_VARARGS, nullptr},
    {"dict_update", sp_dict_update, METH_VARARGS, nullptr},
    {"dict_mergefromseq2", sp_dict_merge_of<PyDict_MergeFromSeq2, Null::Refuse>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int sp_init_dict(PyObject *m) noexcept { return PyModule_AddFunctions(m, dict_methods); }
