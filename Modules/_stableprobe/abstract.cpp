// _stableprobe: the abstract object layer: attributes and conversions, the mapping protocol
// with item access, and the sequence protocol.
#include "_stableprobe.h"
#include "util.h"

// Exposes the abstract object C API to Python code, nearly one module function per C call, so that
// each call can be driven with ordinary, odd or NULL arguments. A call goes through the method
// table to a wrapper, which unpacks the arguments, turns None into NULL where that is allowed,
// makes the one C call and converts its result or error. Most wrappers are templates taking the C
// function, a result converter and a NULL policy per argument; the static functions here cover the
// shapes these do not. Nothing is kept between calls except the table itself.
constexpr Null REFUSE = Null::Refuse;

// The attribute calls dereference a NULL object or name, the key tests with an error result a
// NULL mapping or key: None there is refused.  The other calls check for NULL themselves.

// ---- attributes, conversions and checks ---------------------------------------------------

// Deletion is setting to NULL.
static int sp_delattr(PyObject *obj, PyObject *name) noexcept {
    // PyObject_SetAttr takes three arguments; fixing the value at NULL gives the two-argument
    // function that sp_call_oo takes as a template argument. The status is still 0, or -1 with an
    // exception.
    return PyObject_SetAttr(obj, name, nullptr);
}
static int sp_delattrstring(PyObject *obj, const char *name) noexcept {
    return PyObject_SetAttrString(obj, name, nullptr);
}

// Answers True or False instead of an integer. PyNumber_Check cannot fail and gives 0 for NULL, so
// no error test is needed before the conversion.
static PyObject *sp_number_check(PyObject *, PyObject *obj) noexcept {
    return PyBool_FromLong(PyNumber_Check(ext::nullable(obj)));
}

// ---- sequence protocol --------------------------------------------------------------------

// Calls of (object, size) with an object result.
template <PyObject *(*Call)(PyObject *, Py_ssize_t)>
static PyObject *sp_object_of_indexed(PyObject *, PyObject *args) noexcept {
    PyObject *seq;
    Py_ssize_t n;
    // "O" lends a reference owned by the argument tuple, so nothing is released on any path. "n"
    // fills a Py_ssize_t and raises OverflowError for an integer that does not fit.
    if (!PyArg_ParseTuple(args, "On", &seq, &n))
        return nullptr;
    // The C call returns a new reference, or NULL with its exception set; both are already what a
    // method must return, so no converter is involved.
    return Call(ext::nullable(seq), n);
}

static PyObject *sp_sequence_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *seq, *val;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &seq, &i, &val))
        return nullptr;
    // A NULL value makes PySequence_SetItem delete the item, so passing None as val asks for a
    // deletion, not for storing None.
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
    // The bounds follow slice rules: on [1, 2, 3, 4], i1 = 1 and i2 = -1 replace the items 2 and
    // 3.
    return sp_int_result(PySequence_SetSlice(ext::nullable(sequence), i1, i2, ext::nullable(obj)));
}

static PyObject *sp_sequence_delslice(PyObject *, PyObject *args) noexcept {
    PyObject *sequence;
    Py_ssize_t i1, i2;
    if (!PyArg_ParseTuple(args, "Onn", &sequence, &i1, &i2))
        return nullptr;
    // The end bound is exclusive: deleting 1 to 3 from [1, 2, 3, 4] leaves [1, 4].
    return sp_int_result(PySequence_DelSlice(ext::nullable(sequence), i1, i2));
}

// The function objects keep pointers into this array, so it must have static storage. Each flag
// must match its wrapper: METH_O passes the argument itself, METH_VARARGS a tuple to parse. REFUSE
// applies by position, so object_setattr refuses None for object and name but not for the value.
// The all-null last entry ends the walk over the table and must stay last.
static PyMethodDef abstract_methods[] = {
    {"object_repr", sp_object_of<PyObject_Repr>, METH_O, nullptr},
    {"object_ascii", sp_object_of<PyObject_ASCII>, METH_O, nullptr},
    {"object_str", sp_object_of<PyObject_Str>, METH_O, nullptr},
    {"object_bytes", sp_object_of<PyObject_Bytes>, METH_O, nullptr},
    {"object_getattr", sp_call_oo<PyObject_GetAttr, sp_object_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"object_getattrstring", sp_call_os<PyObject_GetAttrString, sp_object_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"object_hasattr", sp_call_oo<PyObject_HasAttr, sp_int_nocheck, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"object_hasattrstring", sp_call_os<PyObject_HasAttrString, sp_int_nocheck, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"object_setattr", sp_call_ooo<PyObject_SetAttr, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"object_setattrstring", sp_call_oso<PyObject_SetAttrString, sp_int_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"object_delattr", sp_call_oo<sp_delattr, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"object_delattrstring", sp_call_os<sp_delattrstring, sp_int_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"number_check", sp_number_check, METH_O, nullptr},
    {"mapping_check", sp_int_nocheck_of<PyMapping_Check>, METH_O, nullptr},
    {"mapping_size", sp_size_of<PyMapping_Size>, METH_O, nullptr},
    {"mapping_length", sp_size_of<PyMapping_Size>, METH_O, nullptr},
    {"object_getitem", sp_call_oo<PyObject_GetItem, sp_object_result>, METH_VARARGS, nullptr},
    {"mapping_getitemstring", sp_call_os<PyMapping_GetItemString, sp_object_result>, METH_VARARGS,
     nullptr},
    {"mapping_haskey", sp_call_oo<PyMapping_HasKey, sp_int_nocheck>, METH_VARARGS, nullptr},
    {"mapping_haskeystring", sp_call_os<PyMapping_HasKeyString, sp_int_nocheck>, METH_VARARGS,
     nullptr},
    {"mapping_haskeywitherror",
     sp_call_oo<PyMapping_HasKeyWithError, sp_int_result, REFUSE, REFUSE>, METH_VARARGS, nullptr},
    {"mapping_haskeystringwitherror",
     sp_call_os<PyMapping_HasKeyStringWithError, sp_int_result, REFUSE>, METH_VARARGS, nullptr},
    {"object_setitem", sp_call_ooo<PyObject_SetItem, sp_int_result>, METH_VARARGS, nullptr},
    {"mapping_setitemstring", sp_call_oso<PyMapping_SetItemString, sp_int_result>, METH_VARARGS,
     nullptr},
    {"object_delitem", sp_call_oo<PyObject_DelItem, sp_int_result>, METH_VARARGS, nullptr},
    {"mapping_delitem", sp_call_oo<PyObject_DelItem, sp_int_result>, METH_VARARGS, nullptr},
    {"mapping_delitemstring", sp_call_os<PyObject_DelItemString, sp_int_result>, METH_VARARGS,
     nullptr},
    {"mapping_keys", sp_object_of<PyMapping_Keys>, METH_O, nullptr},
    {"mapping_values", sp_object_of<PyMapping_Values>, METH_O, nullptr},
    {"mapping_items", sp_object_of<PyMapping_Items>, METH_O, nullptr},
    {"sequence_check", sp_int_nocheck_of<PySequence_Check, REFUSE>, METH_O, nullptr},
    {"sequence_size", sp_size_of<PySequence_Size>, METH_O, nullptr},
    {"sequence_length", sp_size_of<PySequence_Size>, METH_O, nullptr},
    {"sequence_concat", sp_call_oo<PySequence_Concat, sp_object_result>, METH_VARARGS, nullptr},
    {"sequence_repeat", sp_object_of_indexed<PySequence_Repeat>, METH_VARARGS, nullptr},
    {"sequence_inplaceconcat", sp_call_oo<PySequence_InPlaceConcat, sp_object_result>, METH_VARARGS,
     nullptr},
    {"sequence_inplacerepeat", sp_object_of_indexed<PySequence_InPlaceRepeat>, METH_VARARGS,
     nullptr},
    {"sequence_getitem", sp_object_of_indexed<PySequence_GetItem>, METH_VARARGS, nullptr},
    {"sequence_setitem", sp_sequence_setitem, METH_VARARGS, nullptr},
    {"sequence_delitem", sp_sequence_delitem, METH_VARARGS, nullptr},
    {"sequence_setslice", sp_sequence_setslice, METH_VARARGS, nullptr},
    {"sequence_delslice", sp_sequence_delslice, METH_VARARGS, nullptr},
    {"sequence_count", sp_call_oo<PySequence_Count, sp_size_result>, METH_VARARGS, nullptr},
    // A NULL value reaches the type's own containment test, which may compare with it.
    {"sequence_contains", sp_call_oo<PySequence_Contains, sp_int_result, REFUSE, REFUSE>,
     METH_VARARGS, nullptr},
    {"sequence_index", sp_call_oo<PySequence_Index, sp_size_result>, METH_VARARGS, nullptr},
    {"sequence_list", sp_object_of<PySequence_List>, METH_O, nullptr},
    {"sequence_tuple", sp_object_of<PySequence_Tuple>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each entry is set as a module attribute under its name, so a name used twice would leave only
// the later function reachable.
int sp_init_abstract(PyObject *m) noexcept { return PyModule_AddFunctions(m, abstract_methods); }
