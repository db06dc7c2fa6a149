// _tclbridge: Tcl's list and scalar parsers (splitlist, getint, getdouble, getboolean) and the
// module's _flatten.  All run with the GIL held, outside any Tcl region.
#include "_tclbridge.h"

#include <climits>

/*@signet
module _tclbridge
@end*/

#include "signet/lists.h"

// A str argument without NUL for the parsers, reported as the tuple parser does.
static const char *parser_text(PyObject *arg, const char *fname) noexcept {
    // Only a str is accepted, subclasses included; bytes are refused here although splitlist takes
    // them. The message spells out None instead of NoneType.
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 1 must be str, not %.50s", fname,
                     arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    Py_ssize_t size;
    // The UTF-8 buffer is cached inside the str object, so the returned pointer is good only while
    // the caller keeps arg alive, and it must not be freed.
    const char *s = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!s)
        return nullptr;
    // strlen stops at the first NUL, so a shorter result means one is embedded: "1\0" followed by
    // "2" gives 1 against a size of 3. Tcl would otherwise parse just the part before it.
    if (strlen(s) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (tcl_check_length(size) < 0)
        return nullptr;
    return s;
}

/*@signet
class tkapp:
    def splitlist(self: TkappObject, arg: object, /): ...
@end*/
static PyObject *tkapp_splitlist_impl(TkappObject *self, PyObject *arg) noexcept {
    if (is_tclobj(arg)) {
        int objc;
        Tcl_Obj **objv;
        // objv points into the list object's own storage, so unlike argv further down it is not
        // freed here.
        if (Tcl_ListObjGetElements(self->interp, tclobj_value(arg), &objc, &objv) == TCL_ERROR)
            return tcl_error(self);
        ext::Ref v = ext::Ref::steal(PyTuple_New(objc));
        if (!v)
            return nullptr;
        for (int i = 0; i < objc; i++) {
            PyObject *s = FromObj(self, objv[i]);
            if (!s)
                return nullptr;
            // The tuple takes over the reference in s. If a later element fails, v drops the
            // partly filled tuple, whose remaining slots are still null and are skipped.
            PyTuple_SET_ITEM(v.get(), i, s);
        }
        return v.release();
    }
    // Tuples and lists bypass Tcl: a tuple comes back as the same object, a list as a new tuple,
    // and their elements are neither converted nor checked.
    if (PyTuple_Check(arg))
        return Py_NewRef(arg);
    if (PyList_Check(arg))
        return PyList_AsTuple(arg);

    // str as UTF-8, bytes and bytearray as they are; copied, as the tuple parser's "et" does.
    const char *data;
    Py_ssize_t size;
    if (PyUnicode_Check(arg)) {
        if (!(data = PyUnicode_AsUTF8AndSize(arg, &size)))
            return nullptr;
    } else if (PyBytes_Check(arg)) {
        data = PyBytes_AS_STRING(arg);
        size = PyBytes_GET_SIZE(arg);
    } else if (PyByteArray_Check(arg)) {
        data = PyByteArray_AS_STRING(arg);
        size = PyByteArray_GET_SIZE(arg);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "splitlist() argument 1 must be str, bytes or bytearray, not %.50s",
                     arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    // The search covers exactly size bytes, so an empty argument passes. Here a NUL raises
    // TypeError, whereas parser_text raises ValueError for it.
    if (memchr(data, 0, size)) {
        PyErr_Format(PyExc_TypeError,
                     "splitlist() argument 1 must be encoded string without null bytes, not "
                     "%.50s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (tcl_check_length(size) < 0)
        return nullptr;
    ext::Buffer<char> copy;
    // One extra byte for the terminator, since Tcl_SplitList takes no length and reads up to a
    // NUL.
    if (!copy.resize(size + 1))
        return nullptr;
    memcpy(copy.data(), data, size);
    copy[size] = '\0';
    int argc;
    const char **argv;
    if (Tcl_SplitList(self->interp, copy.data(), &argc, &argv) == TCL_ERROR)
        return tcl_error(self);
    ext::Ref v = ext::Ref::steal(PyTuple_New(argc));
    // Testing v in the condition sends both a failed PyTuple_New and a failed conversion on to the
    // Tcl_Free below, so argv is released on those paths too.
    for (int i = 0; v && i < argc; i++) {
        PyObject *s = unicode_from_tcl_string(argv[i]);
        if (!s)
            v.reset();
        else
            PyTuple_SET_ITEM(v.get(), i, s);
    }
    // Tcl_SplitList puts the pointer array and the strings in a single block, so this one call
    // frees both, and argv[i] must not be used afterwards.
    Tcl_Free(reinterpret_cast<char *>(argv));
    return v.release();
}

/*@signet
class tkapp:
    def getint(self: TkappObject, arg: object, /): ...
@end*/
static PyObject *tkapp_getint_impl(TkappObject *self, PyObject *arg) noexcept {
    // bool is a subclass of int, so True comes back as True, not 1.
    if (PyLong_Check(arg))
        return Py_NewRef(arg);
    Tcl_Obj *value;
    if (is_tclobj(arg)) {
        value = tclobj_value(arg);
    } else {
        const char *s = parser_text(arg, "getint");
        if (!s)
            return nullptr;
        value = Tcl_NewStringObj(s, -1);
        if (!value)
            return tcl_error(self);
    }
    // A fresh Tcl object starts with a count of zero, so this reference keeps it alive during the
    // conversion and the matching decrement frees it. For a value borrowed from arg the pair
    // leaves the count as it was.
    Tcl_IncrRefCount(value);
    PyObject *r = from_bignum_obj(self, value);
    Tcl_DecrRefCount(value);
    return r ? r : tcl_error(self);
}

/*@signet
class tkapp:
    def getdouble(self: TkappObject, arg: object, /): ...
@end*/
static PyObject *tkapp_getdouble_impl(TkappObject *self, PyObject *arg) noexcept {
    if (PyFloat_Check(arg))
        return Py_NewRef(arg);
    // Other numbers go through Python's own conversion, so an int such as 3 gives 3.0 without
    // involving Tcl; a str is not a number in this sense and falls through to the parser.
    if (PyNumber_Check(arg))
        return PyNumber_Float(arg);
    double v;
    if (is_tclobj(arg)) {
        if (Tcl_GetDoubleFromObj(self->interp, tclobj_value(arg), &v) == TCL_ERROR)
            return tcl_error(self);
        return PyFloat_FromDouble(v);
    }
    const char *s = parser_text(arg, "getdouble");
    if (!s)
        return nullptr;
    if (Tcl_GetDouble(self->interp, s, &v) == TCL_ERROR)
        return tcl_error(self);
    return PyFloat_FromDouble(v);
}

/*@signet
class tkapp:
    def getboolean(self: TkappObject, arg: object, /): ...
@end*/
static PyObject *tkapp_getboolean_impl(TkappObject *self, PyObject *arg) noexcept {
    // Any nonzero int counts as true: -3 has sign -1 and gives True. A float is not taken here and
    // ends in parser_text's TypeError.
    if (PyLong_Check(arg))
        return PyBool_FromLong(_PyLong_Sign(arg) != 0);
    int v;
    if (is_tclobj(arg)) {
        if (Tcl_GetBooleanFromObj(self->interp, tclobj_value(arg), &v) == TCL_ERROR)
            return tcl_error(self);
        return PyBool_FromLong(v);
    }
    const char *s = parser_text(arg, "getboolean");
    if (!s)
        return nullptr;
    // Tcl's own boolean words apply, so "yes" and "off" are accepted as well as "1" and "0".
    if (Tcl_GetBoolean(self->interp, s, &v) == TCL_ERROR)
        return tcl_error(self);
    return PyBool_FromLong(v);
}

// ---- _flatten ---------------------------------------------------------------------------------

// The tuple being filled: `size` items stored of `maxsize`.
struct FlattenContext {
    PyObject *tuple; // owned by the caller
    Py_ssize_t size, maxsize;
};

// Grows the tuple to twice its capacity, or to exactly what is needed if that is more: with 3
// stored of 4, a request for 10 gives 13, not 8. Returns 1 on success and 0 on failure, when
// _PyTuple_Resize has already released the tuple and set the pointer to null.
static int _bump(FlattenContext *context, Py_ssize_t size) noexcept {
    Py_ssize_t maxsize = context->maxsize * 2;
    if (maxsize < context->size + size)
        maxsize = context->size + size;
    context->maxsize = maxsize;
    return _PyTuple_Resize(&context->tuple, maxsize) >= 0;
}

// No Python code runs here; a list is still read against its current size.
static int _flatten1(FlattenContext *context, PyObject *item, int depth) noexcept {
    // The outermost call has depth 0, so depth 1000 still passes and 1001 fails. This also ends
    // the recursion for a list that contains itself.
    if (depth > 1000) {
        PyErr_SetString(PyExc_ValueError, "nesting too deep in _flatten");
        return 0;
    }
    if (!PyList_Check(item) && !PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "argument must be sequence");
        return 0;
    }
    Py_ssize_t size = PyList_Check(item) ? PyList_GET_SIZE(item) : PyTuple_GET_SIZE(item);
    // Reserves room as if each item were a leaf. Nested sequences may use that room up first, so
    // the loop checks again before it stores.
    if (context->size + size > context->maxsize && !_bump(context, size))
        return 0;
    for (Py_ssize_t i = 0; i < size; i++) {
        if (PyList_Check(item) && i >= PyList_GET_SIZE(item))
            break;
        PyObject *o = PyList_Check(item) ? PyList_GET_ITEM(item, i) : PyTuple_GET_ITEM(item, i);
        if (PyList_Check(o) || PyTuple_Check(o)) {
            if (!_flatten1(context, o, depth + 1))
                return 0;
        } else if (o != Py_None) {
            // None is dropped without taking a slot. For ((1, 2), None, (3, 4)) the capacity
            // starts at 3, the second pair needs 4 and doubles it to 6, and 4 items end up stored.
            if (context->size + 1 > context->maxsize && !_bump(context, 1))
                return 0;
            PyTuple_SET_ITEM(context->tuple, context->size++, Py_NewRef(o));
        }
    }
    return 1;
}

/*@signet
@c_name("tcl__flatten")
def _flatten(module, item: object, /): ...
@end*/
static PyObject *tcl__flatten_impl(PyObject *module, PyObject *item) noexcept {
    (void)module;
    FlattenContext context;
    // The outer length is just a first guess at the capacity. An object of length zero returns ()
    // at once, before the list-or-tuple check, so "" is accepted while "ab" raises TypeError.
    context.maxsize = PySequence_Size(item);
    if (context.maxsize < 0)
        return nullptr;
    if (context.maxsize == 0)
        return PyTuple_New(0);
    if (!(context.tuple = PyTuple_New(context.maxsize)))
        return nullptr;
    context.size = 0;
    if (!_flatten1(&context, item, 0)) {
        // The pointer is null if a failed resize caused the error, hence the X form.
        Py_XDECREF(context.tuple);
        return nullptr;
    }
    // Cuts off the unused slots, which would otherwise reach Python as nulls. On failure the
    // resize has already released the tuple, so nothing is left to drop.
    if (_PyTuple_Resize(&context.tuple, context.size) < 0)
        return nullptr;
    return context.tuple;
}

PyMethodDef tkapp_list_methods[] = {
    tkapp_splitlist_METHODDEF,
    tkapp_getint_METHODDEF,
    tkapp_getdouble_METHODDEF,
    tkapp_getboolean_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tcl_list_functions[] = {
    tcl__flatten_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
