// _hostprobe: single calls of the object and mapping protocols, with None standing for NULL
// and the optional-result protocol's out-parameter checks.  String names are copied out of
// their argument, so that no pointer outlives the exporter's buffer.  None is refused (SystemError) in
// each position where the call would dereference NULL.
#include "_hostprobe.h"

#include <cstring>

// Runs one optional-lookup or has-attribute call per wrapper and turns its return code into a
// Python result. Arguments first pass through obj_and_name or, for C-string names,
// hp_obj_and_cname, so a wrapper goes on only with two non-NULL values. The lookups preset their
// out-parameter to a marker pointer, and this function then maps the code: an absent entry comes
// back as the exception class itself, not raised. The asserts catch a call that left the marker in
// place on failure or absence.
PyObject *hp_optional_value(int rc, PyObject *value, PyObject *absent) noexcept {
    switch (rc) {
    case -1:
        assert(value == nullptr);
        return nullptr;
    case 0:
        assert(value == nullptr);
        return Py_NewRef(absent);
    case 1:
        return value;
    default:
        Py_FatalError("optional-result call returned an impossible code");
    }
}

// The parsed (obj, name) pair of the "OO" wrappers, both refused as NULL.
static bool obj_and_name(PyObject *args, PyObject **obj, PyObject **name) noexcept {
    // "OO" yields borrowed references, valid while args lives, so callers release neither of them.
    if (!PyArg_ParseTuple(args, "OO", obj, name))
        return false;
    *obj = ext::nullable(*obj);
    *name = ext::nullable(*name);
    // A None in either position has become NULL by now. Stopping here keeps it from reaching the
    // lookup.
    if (!*obj || !*name) {
        ext::null_refused();
        return false;
    }
    return true;
}

// For "ab" the size is 2, three bytes are allocated, and index 2 receives the NUL. None succeeds
// with a NULL pointer, so a caller that needs a name must test ptr as well as the return value.
bool hp_cstring(PyObject *arg, hp_CString &out) noexcept {
    if (arg == Py_None) {
        out.ptr = nullptr;
        out.size = 0;
        return true;
    }
    const char *src;
    Py_ssize_t size;
    // Declared outside the branches so that the export lasts until the memcpy below has read from
    // it.
    ext::BufferView view;
    if (PyUnicode_Check(arg)) {
        src = PyUnicode_AsUTF8AndSize(arg, &size);
        if (!src)
            return false;
    } else if (PyObject_CheckBuffer(arg) && !PyByteArray_Check(arg)) {
        // Read-only bytes-like objects only, as the interpreter's "z#" takes them.
        if (view.acquire(arg, PyBUF_SIMPLE) < 0)
            return false;
        src = static_cast<const char *>(view.data());
        size = view.size();
    } else {
        PyErr_Format(PyExc_TypeError, "expected str, bytes-like object or None, not %.50s",
                     Py_TYPE(arg)->tp_name);
        return false;
    }
    // The extra byte for the NUL also keeps the allocation non-empty for an empty argument.
    if (!out.copy.resize(static_cast<size_t>(size) + 1))
        return false;
    memcpy(out.copy.data(), src, static_cast<size_t>(size));
    out.copy[static_cast<size_t>(size)] = '\0';
    out.ptr = out.copy.data();
    // Leaves out the added NUL but counts any NUL bytes inside the argument.
    out.size = size;
    return true;
}

// The name is converted before obj is tested, so (None, 5) fails with the TypeError for 5, not
// with the refusal of None.
bool hp_obj_and_cname(PyObject *args, PyObject **obj, hp_CString &name) noexcept {
    PyObject *name_arg;
    if (!PyArg_ParseTuple(args, "OO", obj, &name_arg) || !hp_cstring(name_arg, name))
        return false;
    *obj = ext::nullable(*obj);
    if (!*obj || !name.ptr) {
        ext::null_refused();
        return false;
    }
    return true;
}

// An existing attribute is returned as it is, and a missing one gives the AttributeError class as
// an ordinary result. Other exceptions raised by the lookup propagate.
static PyObject *object_getoptionalattr(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *name;
    if (!obj_and_name(args, &obj, &name))
        return nullptr;
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyObject_GetOptionalAttr(obj, name, &value);
    return hp_optional_value(rc, value, PyExc_AttributeError);
}

// name owns the copied characters and must stay in scope until the lookup returns.
static PyObject *object_getoptionalattrstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    hp_CString name;
    if (!hp_obj_and_cname(args, &obj, name))
        return nullptr;
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyObject_GetOptionalAttrString(obj, name.ptr, &value);
    return hp_optional_value(rc, value, PyExc_AttributeError);
}

// Gives 1 or 0. Unlike a plain hasattr-style call that swallows errors, a failing lookup reports
// -1 and its exception is passed on.
static PyObject *object_hasattrwitherror(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *name;
    if (!obj_and_name(args, &obj, &name))
        return nullptr;
    return hp_int_result(PyObject_HasAttrWithError(obj, name));
}

static PyObject *object_hasattrstringwitherror(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    hp_CString name;
    if (!hp_obj_and_cname(args, &obj, name))
        return nullptr;
    return hp_int_result(PyObject_HasAttrStringWithError(obj, name.ptr));
}

// With {"a": 1}, the key "a" gives code 1 and the value 1, while "b" gives code 0 and the KeyError
// class.
static PyObject *mapping_getoptionalitem(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *key;
    if (!obj_and_name(args, &obj, &key))
        return nullptr;
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyMapping_GetOptionalItem(obj, key, &value);
    return hp_optional_value(rc, value, PyExc_KeyError);
}

static PyObject *mapping_getoptionalitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    hp_CString key;
    if (!hp_obj_and_cname(args, &obj, key))
        return nullptr;
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    int rc = PyMapping_GetOptionalItemString(obj, key.ptr, &value);
    return hp_optional_value(rc, value, PyExc_KeyError);
}

// The function objects made from this table keep pointing to its entries, so it needs static
// storage.
static PyMethodDef abstract_methods[] = {
    {"object_getoptionalattr", object_getoptionalattr, METH_VARARGS, nullptr},
    {"object_getoptionalattrstring", object_getoptionalattrstring, METH_VARARGS, nullptr},
    {"object_hasattrwitherror", object_hasattrwitherror, METH_VARARGS, nullptr},
    {"object_hasattrstringwitherror", object_hasattrstringwitherror, METH_VARARGS, nullptr},
    {"mapping_getoptionalitem", mapping_getoptionalitem, METH_VARARGS, nullptr},
    {"mapping_getoptionalitemstring", mapping_getoptionalitemstring, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_abstract(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, abstract_methods) < 0 ? -1 : 0;
}
