// _stableprobe: the abstract object layer: attributes and conversions, the mapping protocol
// with item access, and the sequence protocol.
#include "parts.h"
#include "util.h"

// The attribute calls dereference a NULL object or name, the key tests with an error result a
// NULL mapping or key: None there is refused.  The other calls check for NULL themselves.

// ---- attributes, conversions and checks ---------------------------------------------------

static PyObject *sp_object_getattr(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *attr_name;
    if (!PyArg_ParseTuple(args, "OO", &obj, &attr_name))
        return nullptr;
    obj = ext::nullable(obj);
    attr_name = ext::nullable(attr_name);
    if (sp_null(obj, attr_name))
        return nullptr;
    return PyObject_GetAttr(obj, attr_name);
}

static PyObject *sp_object_getattrstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    const char *attr_name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &obj, &attr_name, &size))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj, attr_name))
        return nullptr;
    return PyObject_GetAttrString(obj, attr_name);
}

static PyObject *sp_object_hasattr(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *attr_name;
    if (!PyArg_ParseTuple(args, "OO", &obj, &attr_name))
        return nullptr;
    obj = ext::nullable(obj);
    attr_name = ext::nullable(attr_name);
    if (sp_null(obj, attr_name))
        return nullptr;
    return PyLong_FromLong(PyObject_HasAttr(obj, attr_name));
}

static PyObject *sp_object_hasattrstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    const char *attr_name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &obj, &attr_name, &size))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj, attr_name))
        return nullptr;
    return PyLong_FromLong(PyObject_HasAttrString(obj, attr_name));
}

static PyObject *sp_object_setattr(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *attr_name, *value;
    if (!PyArg_ParseTuple(args, "OOO", &obj, &attr_name, &value))
        return nullptr;
    obj = ext::nullable(obj);
    attr_name = ext::nullable(attr_name);
    if (sp_null(obj, attr_name))
        return nullptr;
    return sp_int_result(PyObject_SetAttr(obj, attr_name, ext::nullable(value)));
}

static PyObject *sp_object_setattrstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    const char *attr_name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#O", &obj, &attr_name, &size, &value))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj, attr_name))
        return nullptr;
    return sp_int_result(PyObject_SetAttrString(obj, attr_name, ext::nullable(value)));
}

static PyObject *sp_object_delattr(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *attr_name;
    if (!PyArg_ParseTuple(args, "OO", &obj, &attr_name))
        return nullptr;
    obj = ext::nullable(obj);
    attr_name = ext::nullable(attr_name);
    if (sp_null(obj, attr_name))
        return nullptr;
    return sp_int_result(PyObject_SetAttr(obj, attr_name, nullptr));
}

static PyObject *sp_object_delattrstring(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    const char *attr_name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &obj, &attr_name, &size))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj, attr_name))
        return nullptr;
    return sp_int_result(PyObject_SetAttrString(obj, attr_name, nullptr));
}

static PyObject *sp_number_check(PyObject *, PyObject *obj) noexcept {
    return PyBool_FromLong(PyNumber_Check(ext::nullable(obj)));
}

// ---- mapping protocol and item access -----------------------------------------------------

static PyObject *sp_object_getitem(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    return PyObject_GetItem(ext::nullable(mapping), ext::nullable(key));
}

static PyObject *sp_mapping_getitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    return PyMapping_GetItemString(ext::nullable(mapping), key);
}

static PyObject *sp_mapping_haskey(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    return PyLong_FromLong(PyMapping_HasKey(ext::nullable(mapping), ext::nullable(key)));
}

static PyObject *sp_mapping_haskeystring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    return PyLong_FromLong(PyMapping_HasKeyString(ext::nullable(mapping), key));
}

static PyObject *sp_mapping_haskeywitherror(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    mapping = ext::nullable(mapping);
    key = ext::nullable(key);
    if (sp_null(mapping, key))
        return nullptr;
    return sp_int_result(PyMapping_HasKeyWithError(mapping, key));
}

static PyObject *sp_mapping_haskeystringwitherror(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    mapping = ext::nullable(mapping);
    if (sp_null(mapping))
        return nullptr;
    return sp_int_result(PyMapping_HasKeyStringWithError(mapping, key));
}

static PyObject *sp_object_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key, *value;
    if (!PyArg_ParseTuple(args, "OOO", &mapping, &key, &value))
        return nullptr;
    return sp_int_result(
        PyObject_SetItem(ext::nullable(mapping), ext::nullable(key), ext::nullable(value)));
}

static PyObject *sp_mapping_setitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *value;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#O", &mapping, &key, &size, &value))
        return nullptr;
    return sp_int_result(
        PyMapping_SetItemString(ext::nullable(mapping), key, ext::nullable(value)));
}

// object_delitem and mapping_delitem: the same call under two names.
static PyObject *sp_object_delitem(PyObject *, PyObject *args) noexcept {
    PyObject *mapping, *key;
    if (!PyArg_ParseTuple(args, "OO", &mapping, &key))
        return nullptr;
    return sp_int_result(PyObject_DelItem(ext::nullable(mapping), ext::nullable(key)));
}

static PyObject *sp_mapping_delitemstring(PyObject *, PyObject *args) noexcept {
    PyObject *mapping;
    const char *key;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oz#", &mapping, &key, &size))
        return nullptr;
    return sp_int_result(PyObject_DelItemString(ext::nullable(mapping), key));
}

// ---- sequence protocol --------------------------------------------------------------------

// Calls of (object, object) with an object result.
template <PyObject *(*Call)(PyObject *, PyObject *)>
static PyObject *sp_object_of_two(PyObject *, PyObject *args) noexcept {
    PyObject *a, *b;
    if (!PyArg_ParseTuple(args, "OO", &a, &b))
        return nullptr;
    return Call(ext::nullable(a), ext::nullable(b));
}

// Calls of (object, size) with an object result.
template <PyObject *(*Call)(PyObject *, Py_ssize_t)>
static PyObject *sp_object_of_indexed(PyObject *, PyObject *args) noexcept {
    PyObject *seq;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "On", &seq, &n))
        return nullptr;
    return Call(ext::nullable(seq), n);
}

static PyObject *sp_sequence_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *seq, *val;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &seq, &i, &val))
        return nullptr;
    return sp_int_result(PySequence_SetItem(ext::nullable(seq), i, ext::nullable(val)));
}

static PyObject *sp_sequence_delitem(PyObject *, PyObject *args) noexcept {
    PyObject *seq;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &seq, &i))
        return nullptr;
    return sp_int_result(PySequence_DelItem(ext::nullable(seq), i));
}

static PyObject *sp_sequence_setslice(PyObject *, PyObject *args) noexcept {
    PyObject *sequence, *obj;
    Py_ssize_t i1, i2;
    if (!PyArg_ParseTuple(args, "OnnO", &sequence, &i1, &i2, &obj))
        return nullptr;
    return sp_int_result(PySequence_SetSlice(ext::nullable(sequence), i1, i2, ext::nullable(obj)));
}

static PyObject *sp_sequence_delslice(PyObject *, PyObject *args) noexcept {
    PyObject *sequence;
    Py_ssize_t i1, i2;
    if (!PyArg_ParseTuple(args, "Onn", &sequence, &i1, &i2))
        return nullptr;
    return sp_int_result(PySequence_DelSlice(ext::nullable(sequence), i1, i2));
}

static PyObject *sp_sequence_count(PyObject *, PyObject *args) noexcept {
    PyObject *seq, *value;
    if (!PyArg_ParseTuple(args, "OO", &seq, &value))
        return nullptr;
    return sp_size_result(PySequence_Count(ext::nullable(seq), ext::nullable(value)));
}

static PyObject *sp_sequence_contains(PyObject *, PyObject *args) noexcept {
    PyObject *seq, *value;
    if (!PyArg_ParseTuple(args, "OO", &seq, &value))
        return nullptr;
    seq = ext::nullable(seq);
    value = ext::nullable(value);
    // A NULL value reaches the type's own containment test, which may compare with it.
    if (sp_null(seq, value))
        return nullptr;
    return sp_int_result(PySequence_Contains(seq, value));
}

static PyObject *sp_sequence_index(PyObject *, PyObject *args) noexcept {
    PyObject *seq, *value;
    if (!PyArg_ParseTuple(args, "OO", &seq, &value))
        return nullptr;
    return sp_size_result(PySequence_Index(ext::nullable(seq), ext::nullable(value)));
}

// clang-format off
static PyMethodDef abstract_methods[] = {
    {"object_repr", sp_object_of<PyObject_Repr>, METH_O, nullptr},
    {"object_ascii", sp_object_of<PyObject_ASCII>, METH_O, nullptr},
    {"object_str", sp_object_of<PyObject_Str>, METH_O, nullptr},
    {"object_bytes", sp_object_of<PyObject_Bytes>, METH_O, nullptr},
    {"object_getattr", sp_object_getattr, METH_VARARGS, nullptr},
    {"object_getattrstring", sp_object_getattrstring, METH_VARARGS, nullptr},
    {"object_hasattr", sp_object_hasattr, METH_VARARGS, nullptr},
    {"object_hasattrstring", sp_object_hasattrstring, METH_VARARGS, nullptr},
    {"object_setattr", sp_object_setattr, METH_VARARGS, nullptr},
    {"object_setattrstring", sp_object_setattrstring, METH_VARARGS, nullptr},
    {"object_delattr", sp_object_delattr, METH_VARARGS, nullptr},
    {"object_delattrstring", sp_object_delattrstring, METH_VARARGS, nullptr},
    {"number_check", sp_number_check, METH_O, nullptr},
    {"mapping_check", sp_int_nocheck_of<PyMapping_Check>, METH_O, nullptr},
    {"mapping_size", sp_size_of<PyMapping_Size>, METH_O, nullptr},
    {"mapping_length", sp_size_of<PyMapping_Size>, METH_O, nullptr},
    {"object_getitem", sp_object_getitem, METH_VARARGS, nullptr},
    {"mapping_getitemstring", sp_mapping_getitemstring, METH_VARARGS, nullptr},
    {"mapping_haskey", sp_mapping_haskey, METH_VARARGS, nullptr},
    {"mapping_haskeystring", sp_mapping_haskeystring, METH_VARARGS, nullptr},
    {"mapping_haskeywitherror", sp_mapping_haskeywitherror, METH_VARARGS, nullptr},
    {"mapping_haskeystringwitherror", sp_mapping_haskeystringwitherror, METH_VARARGS, nullptr},
    {"object_setitem", sp_object_setitem, METH_VARARGS, nullptr},
    {"mapping_setitemstring", sp_mapping_setitemstring, METH_VARARGS, nullptr},
    {"object_delitem", sp_object_delitem, METH_VARARGS, nullptr},
    {"mapping_delitem", sp_object_delitem, METH_VARARGS, nullptr},
    {"mapping_delitemstring", sp_mapping_delitemstring, METH_VARARGS, nullptr},
    {"mapping_keys", sp_object_of<PyMapping_Keys>, METH_O, nullptr},
    {"mapping_values", sp_object_of<PyMapping_Values>, METH_O, nullptr},
    {"mapping_items", sp_object_of<PyMapping_Items>, METH_O, nullptr},
    {"sequence_check", sp_int_nocheck_of<PySequence_Check, Null::Refuse>, METH_O, nullptr},
    {"sequence_size", sp_size_of<PySequence_Size>, METH_O, nullptr},
    {"sequence_length", sp_size_of<PySequence_Size>, METH_O, nullptr},
    {"sequence_concat", sp_object_of_two<PySequence_Concat>, METH_VARARGS, nullptr},
    {"sequence_repeat", sp_object_of_indexed<PySequence_Repeat>, METH_VARARGS, nullptr},
    {"sequence_inplaceconcat", sp_object_of_two<PySequence_InPlaceConcat>, METH_VARARGS, nullptr},
    {"sequence_inplacerepeat", sp_object_of_indexed<PySequence_InPlaceRepeat>, METH_VARARGS, nullptr},
    {"sequence_getitem", sp_object_of_indexed<PySequence_GetItem>, METH_VARARGS, nullptr},
    {"sequence_setitem", sp_sequence_setitem, METH_VARARGS, nullptr},
    {"sequence_delitem", sp_sequence_delitem, METH_VARARGS, nullptr},
    {"sequence_setslice", sp_sequence_setslice, METH_VARARGS, nullptr},
    {"sequence_delslice", sp_sequence_delslice, METH_VARARGS, nullptr},
    {"sequence_count", sp_sequence_count, METH_VARARGS, nullptr},
    {"sequence_contains", sp_sequence_contains, METH_VARARGS, nullptr},
    {"sequence_index", sp_sequence_index, METH_VARARGS, nullptr},
    {"sequence_list", sp_object_of<PySequence_List>, METH_O, nullptr},
    {"sequence_tuple", sp_object_of<PySequence_Tuple>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int sp_init_abstract(PyObject *m) noexcept { return PyModule_AddFunctions(m, abstract_methods); }
