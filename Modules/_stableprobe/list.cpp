// _stableprobe: the list wrappers.  The list calls read a NULL list's fields (all but sort,
// reverse and the tuple copy check it): None for the list is refused there.
#include "_stableprobe.h"
#include "util.h"

// The size reaches the call unchecked: a failed conversion arrives as -1 with its exception.
static PyObject *sp_list_new(PyObject *, PyObject *obj) noexcept {
    // A failed conversion gives a negative size, which PyList_New rejects with SystemError in
    // place of the conversion's exception. A positive size gives a list whose slots stay NULL
    // until list_setitem fills them.
    return PyList_New(PyLong_AsSsize_t(obj));
}

// Call must return a new reference, or NULL with an exception set, because its result goes
// straight back to the interpreter.
template <PyObject *(*Call)(PyObject *, Py_ssize_t)>
static PyObject *sp_list_item_of(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "On", &obj, &i))
        return nullptr;
    // The list is borrowed from args, which holds it for the length of the call, so no return path
    // has a reference to drop.
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    return Call(obj, i);
}

// PyList_GetItem's borrowed item as a new reference.
static PyObject *sp_list_getitem_ref(PyObject *obj, Py_ssize_t i) noexcept {
    // An index out of range gives NULL, which Py_XNewRef passes on with the IndexError still set.
    // Negative indexes are out of range too: -1 does not mean the last item.
    return Py_XNewRef(PyList_GetItem(obj, i));
}

// Only an existing index can be set. PyList_SetItem consumes the item's reference even when it
// fails, so the error path has nothing to release.
static PyObject *sp_list_setitem(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t i;
    if (!PyArg_ParseTuple(args, "OnO", &obj, &i, &value))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // The call takes the item's reference over: hand it one of our own.
    return sp_int_result(PyList_SetItem(obj, i, Py_XNewRef(ext::nullable(value))));
}

static PyObject *sp_list_insert(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t where;
    if (!PyArg_ParseTuple(args, "OnO", &obj, &where, &value))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // Unlike PyList_SetItem, this call takes its own reference, so the borrowed value is passed as
    // it is. The position is clamped: in a list of three, -1 inserts at 2, -10 at 0 and 9 at the
    // end.
    return sp_int_result(PyList_Insert(obj, where, ext::nullable(value)));
}

static PyObject *sp_list_append(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    if (!PyArg_ParseTuple(args, "OO", &obj, &value))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // A None value arrives as NULL, which PyList_Append reports as SystemError, so None itself
    // cannot be appended here.
    return sp_int_result(PyList_Append(obj, ext::nullable(value)));
}

static PyObject *sp_list_getslice(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t ilow, ihigh;
    if (!PyArg_ParseTuple(args, "Onn", &obj, &ilow, &ihigh))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // Bounds are clamped and negatives do not count from the end: for [1, 2, 3], (1, 10) gives [2,
    // 3] and (-2, 2) gives [1, 2].
    return PyList_GetSlice(obj, ilow, ihigh);
}

static PyObject *sp_list_setslice(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *value;
    Py_ssize_t ilow, ihigh;
    if (!PyArg_ParseTuple(args, "OnnO", &obj, &ilow, &ihigh, &value))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // A None value arrives as NULL and deletes the slice: (0, 2) on [1, 2, 3] leaves [3].
    return sp_int_result(PyList_SetSlice(obj, ilow, ihigh, ext::nullable(value)));
}

static PyMethodDef list_methods[] = {
    {"list_check", sp_check_flag<Py_TPFLAGS_LIST_SUBCLASS>, METH_O, nullptr},
    {"list_check_exact", sp_check_exact<&PyList_Type>, METH_O, nullptr},
    {"list_new", sp_list_new, METH_O, nullptr},
    {"list_size", sp_size_of<PyList_Size, Null::Refuse>, METH_O, nullptr},
    {"list_getitem", sp_list_item_of<sp_list_getitem_ref>, METH_VARARGS, nullptr},
    {"list_get_item_ref", sp_list_item_of<PyList_GetItemRef>, METH_VARARGS, nullptr},
    {"list_setitem", sp_list_setitem, METH_VARARGS, nullptr},
    {"list_insert", sp_list_insert, METH_VARARGS, nullptr},
    {"list_append", sp_list_append, METH_VARARGS, nullptr},
    {"list_getslice", sp_list_getslice, METH_VARARGS, nullptr},
    {"list_setslice", sp_list_setslice, METH_VARARGS, nullptr},
    {"list_sort", sp_int_of<PyList_Sort>, METH_O, nullptr},
    {"list_reverse", sp_int_of<PyList_Reverse>, METH_O, nullptr},
    {"list_astuple", sp_object_of<PyList_AsTuple>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The function objects keep pointers into the table, so it must have static storage.
int sp_init_list(PyObject *m) noexcept { return PyModule_AddFunctions(m, list_methods); }
