// _stableprobe: the dict wrappers.  A dictionary call dereferences a NULL dict or key: None
// in those positions is refused.
#include "_stableprobe.h"
#include "util.h"

constexpr Null REFUSE = Null::Refuse;

static PyObject *sp_dict_new(PyObject *, PyObject *) noexcept { return PyDict_New(); }

// Passed on unchanged: None itself reaches the call, which ignores a non-dict.
static PyObject *sp_dict_clear(PyObject *, PyObject *obj) noexcept {
    PyDict_Clear(obj);
    Py_RETURN_NONE;
}

// Look-ups: the borrowed value, or the not-found marker KeyError.
static PyObject *sp_key_lookup(PyObject *borrowed) noexcept {
    return sp_lookup_result(borrowed, PyExc_KeyError);
}

// PyDict_Contains reads a non-dict's fields as a dict's: it gets dicts only.
static int sp_dict_contains(PyObject *mapping, PyObject *key) noexcept {
    if (!sp_expect(mapping, PyDict_Check(mapping), "dict"))
        return -1;
    return PyDict_Contains(mapping, key);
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

static PyMethodDef dict_methods[] = {
    {"dict_check", sp_check_flag<Py_TPFLAGS_DICT_SUBCLASS>, METH_O, nullptr},
    {"dict_checkexact", sp_check_exact<&PyDict_Type>, METH_O, nullptr},
    {"dict_new", sp_dict_new, METH_NOARGS, nullptr},
    {"dictproxy_new", sp_object_of<PyDictProxy_New, Null::Refuse>, METH_O, nullptr},
    {"dict_clear", sp_dict_clear, METH_O, nullptr},
    {"dict_copy", sp_object_of<PyDict_Copy>, METH_O, nullptr},
    {"dict_size", sp_size_of<PyDict_Size>, METH_O, nullptr},
    {"dict_getitem", sp_call_oo<PyDict_GetItem, sp_key_lookup, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"dict_getitemwitherror", sp_call_oo<PyDict_GetItemWithError, sp_key_lookup, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"dict_getitemstring", sp_call_os<PyDict_GetItemString, sp_key_lookup, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"dict_contains", sp_call_oo<sp_dict_contains, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"dict_setitem", sp_call_ooo<PyDict_SetItem, sp_int_result, REFUSE, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"dict_setitemstring", sp_call_oso<PyDict_SetItemString, sp_int_result, REFUSE, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"dict_delitem", sp_call_oo<PyDict_DelItem, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"dict_delitemstring", sp_call_os<PyDict_DelItemString, sp_int_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"dict_keys", sp_object_of<PyDict_Keys>, METH_O, nullptr},
    {"dict_values", sp_object_of<PyDict_Values>, METH_O, nullptr},
    {"dict_items", sp_object_of<PyDict_Items>, METH_O, nullptr},
    {"dict_next", sp_dict_next, METH_VARARGS, nullptr},
    {"dict_merge", sp_dict_merge_of<PyDict_Merge, Null::Pass>, METH_VARARGS, nullptr},
    {"dict_update", sp_call_oo<PyDict_Update, sp_int_result>, METH_VARARGS, nullptr},
    {"dict_mergefromseq2", sp_dict_merge_of<PyDict_MergeFromSeq2, Null::Refuse>, METH_VARARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_dict(PyObject *m) noexcept { return PyModule_AddFunctions(m, dict_methods); }
