// _hostprobe: the error indicator, the handled exception, unraisable reports, exception display,
// exception classes made at run time, and an exception class whose instantiation never ends.
// Whatever reaches PyErr_Restore, PyErr_SetRaisedException or the handled exception is first
// checked to be what those calls require: they trust their caller.
#include "_hostprobe.h"

#include <cerrno>
#include <cstring>

/*@signet
module _hostprobe
prefix hp_
@end*/

// ---- RecursingInfinitelyError ---------------------------------------------------------------

// Setting the type as the current exception instantiates it again: the recursion ends only at
// the interpreter's recursion limit, whose error is what the caller sees.
static int recurse_infinitely_error_init(PyObject *self, PyObject *, PyObject *) noexcept {
    ext::Ref type = ext::Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    PyErr_SetObject(type.get(), nullptr);
    return -1;
}

// clang-format off
static PyTypeObject recursing_infinitely_error_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "RecursingInfinitelyError",
    .tp_basicsize = sizeof(PyBaseExceptionObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Instantiating this exception starts infinite recursion.",
    .tp_init = recurse_infinitely_error_init,
};
// clang-format on

// ---- checks of what the error calls trust -------------------------------------------------

static const char not_an_exception[] = "exception must be an exception instance or None";

// `exc` may become the raised or handled exception: an instance, or NULL for none.
static bool exception_or_null(PyObject *exc) noexcept {
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_SetString(PyExc_TypeError, not_an_exception);
        return false;
    }
    return true;
}

// Makes `exc` (an instance, or NULL for none) the current exception.
static bool set_raised(PyObject *exc) noexcept {
    if (!exception_or_null(exc))
        return false;
    if (exc)
        PyErr_SetRaisedException(Py_NewRef(exc));
    return true;
}

// The unraisable formatter reads one object per %S, %R or %A; any other conversion would read
// an object pointer as a C string or a number.  At most ten objects are passed.
static bool unraisable_format_ok(const char *format) noexcept {
    int conversions = 0;
    for (const char *p = format; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        if ((*p != 'S' && *p != 'R' && *p != 'A') || ++conversions > 10) {
            PyErr_SetString(PyExc_ValueError,
                            "err_formatunraisable: only %S, %R, %A and %% are supported");
            return false;
        }
    }
    return true;
}

// ---- module functions -----------------------------------------------------------------------

static PyObject *hp_err_restore(PyObject *, PyObject *args) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    switch (PyTuple_GET_SIZE(args)) {
    case 3:
        traceback = PyTuple_GET_ITEM(args, 2);
        [[fallthrough]];
    case 2:
        value = PyTuple_GET_ITEM(args, 1);
        [[fallthrough]];
    case 1:
        type = PyTuple_GET_ITEM(args, 0);
        break;
    default:
        PyErr_SetString(PyExc_TypeError, "wrong number of arguments");
        return nullptr;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_Restore(Py_NewRef(type), Py_XNewRef(value), Py_XNewRef(traceback));
    assert(PyErr_Occurred());
    return nullptr;
}

static PyObject *hp_err_writeunraisable(PyObject *, PyObject *args) noexcept {
    PyObject *exc, *obj;
    if (!PyArg_ParseTuple(args, "OO", &exc, &obj))
        return nullptr;
    if (!set_raised(ext::nullable(exc)))
        return nullptr;
    PyErr_WriteUnraisable(ext::nullable(obj));
    Py_RETURN_NONE;
}

static PyObject *hp_err_formatunraisable(PyObject *, PyObject *args) noexcept {
    PyObject *exc;
    const char *format;
    PyObject *objs[10] = {};
    if (!PyArg_ParseTuple(args, "OO&|OOOOOOOOOO", &exc, hp_text_or_null, &format, &objs[0],
                          &objs[1], &objs[2], &objs[3], &objs[4], &objs[5], &objs[6], &objs[7],
                          &objs[8], &objs[9]))
        return nullptr;
    if (format && !unraisable_format_ok(format))
        return nullptr;
    if (!set_raised(ext::nullable(exc)))
        return nullptr;
    PyErr_FormatUnraisable(format, objs[0], objs[1], objs[2], objs[3], objs[4], objs[5], objs[6],
                           objs[7], objs[8], objs[9]);
    Py_RETURN_NONE;
}

#include "signet/exceptions.h"

/*@signet
def err_set_raised(module, exception: object, /):
    ...
@end*/
static PyObject *hp_err_set_raised_impl(PyObject *, PyObject *exception) noexcept {
    if (!PyExceptionInstance_Check(exception)) {
        PyErr_SetString(PyExc_TypeError, not_an_exception);
        return nullptr;
    }
    PyErr_SetRaisedException(Py_NewRef(exception));
    assert(PyErr_Occurred());
    return nullptr;
}

/*@signet
def exception_print(module, exception: object, legacy: bool = False, /):
    "To test the format of exceptions as printed out."
@end*/
static PyObject *hp_exception_print_impl(PyObject *, PyObject *exception, int legacy) noexcept {
    if (!legacy) {
        PyErr_DisplayException(exception);
        Py_RETURN_NONE;
    }
    ext::Ref tb;
    if (PyExceptionInstance_Check(exception))
        tb = ext::Ref::steal(PyException_GetTraceback(exception));
    PyErr_Display(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception, tb.get());
    Py_RETURN_NONE;
}

/*@signet
def fatal_error(module, message: PyBytesObject, release_gil: bool = False, /):
    ...
@end*/
static PyObject *hp_fatal_error_impl(PyObject *, PyBytesObject *message_obj,
                                     int release_gil) noexcept {
    const char *message = PyBytes_AS_STRING(message_obj);
    if (std::strlen(message) != static_cast<size_t>(PyBytes_GET_SIZE(message_obj))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    if (release_gil) {
        ext::GilReleased nogil;
        Py_FatalError(message);
    }
    Py_FatalError(message);
}

/*@signet
def make_exception_with_doc(module, name: str, doc: str = NULL, base: object = NULL,
                            dict: object(subclass_of="&PyDict_Type") = NULL):
    "Test PyErr_NewExceptionWithDoc (also exercise PyErr_NewException). Run via the exception tests"
@end*/
static PyObject *hp_make_exception_with_doc_impl(PyObject *, const char *name, const char *doc,
                                                 PyObject *base, PyObject *dict) noexcept {
    return PyErr_NewExceptionWithDoc(name, doc, base, dict);
}

/*@signet
def exc_set_object(module, exception: object, obj: object, /):
    ...
@end*/
static PyObject *hp_exc_set_object_impl(PyObject *, PyObject *exception, PyObject *obj) noexcept {
    PyErr_SetObject(exception, obj);
    return nullptr;
}

/*@signet
def exc_set_object_fetch(module, exception: object, obj: object, /):
    ...
@end*/
static PyObject *hp_exc_set_object_fetch_impl(PyObject *, PyObject *exception,
                                              PyObject *obj) noexcept {
    PyObject *type = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyObject *tb = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyErr_SetObject(exception, obj);
    PyErr_Fetch(&type, &value, &tb);
    assert(type != UNINITIALIZED_PTR && value != UNINITIALIZED_PTR && tb != UNINITIALIZED_PTR);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

/*@signet
def err_setstring(module, exc: object, value: object(converter="hp_text_or_null", type="const char *"), /):
    ...
@end*/
static PyObject *hp_err_setstring_impl(PyObject *, PyObject *exc, const char *value) noexcept {
    exc = ext::nullable(exc);
    if (!exc || !value)
        return ext::null_refused();
    PyErr_SetString(exc, value);
    return nullptr;
}

/*@signet
def err_setfromerrnowithfilename(module, error: int, exc: object, value: object(converter="hp_text_or_null", type="const char *"), /):
    ...
@end*/
static PyObject *hp_err_setfromerrnowithfilename_impl(PyObject *, int error, PyObject *exc,
                                                      const char *value) noexcept {
    exc = ext::nullable(exc);
    if (!exc)
        return ext::null_refused();
    errno = error;
    PyErr_SetFromErrnoWithFilename(exc, value);
    return nullptr;
}

/*@signet
def raise_exception(module, exception: object, num_args: int, /):
    ...
@end*/
static PyObject *hp_raise_exception_impl(PyObject *, PyObject *exception, int num_args) noexcept {
    ext::Ref args = ext::Ref::steal(PyTuple_New(num_args));
    if (!args)
        return nullptr;
    for (int i = 0; i < num_args; i++) {
        PyObject *v = PyLong_FromLong(i);
        if (!v)
            return nullptr;
        PyTuple_SET_ITEM(args.get(), i, v);
    }
    PyErr_SetObject(exception, args.get());
    return nullptr;
}

/*@signet
def raise_memoryerror(module, /):
    ...
@end*/
static PyObject *hp_raise_memoryerror_impl(PyObject *) noexcept { return PyErr_NoMemory(); }

/*@signet
def set_exc_info(module, new_type: object, new_value: object, new_tb: object, /):
    ...
@end*/
static PyObject *hp_set_exc_info_impl(PyObject *, PyObject *new_type, PyObject *new_value,
                                      PyObject *new_tb) noexcept {
    if (!exception_or_null(ext::nullable(new_value)))
        return nullptr;
    PyObject *type = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyObject *value = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyObject *tb = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyErr_GetExcInfo(&type, &value, &tb);
    assert(type != UNINITIALIZED_PTR && value != UNINITIALIZED_PTR && tb != UNINITIALIZED_PTR);
    // The previous triple is owned here until it is packed.
    ext::Ref old_type = ext::Ref::steal(type), old_value = ext::Ref::steal(value),
             old_tb = ext::Ref::steal(tb);
    PyErr_SetExcInfo(Py_NewRef(new_type), Py_NewRef(new_value), Py_NewRef(new_tb));
    auto none_for_null = [](const ext::Ref &r) { return r ? r.get() : Py_None; };
    return PyTuple_Pack(3, none_for_null(old_type), none_for_null(old_value),
                        none_for_null(old_tb));
}

/*@signet
def set_exception(module, new_exc: object, /):
    ...
@end*/
static PyObject *hp_set_exception_impl(PyObject *, PyObject *new_exc) noexcept {
    if (!exception_or_null(ext::nullable(new_exc)))
        return nullptr;
    PyObject *exc = PyErr_GetHandledException();
    PyErr_SetHandledException(new_exc);
    return exc ? exc : Py_NewRef(Py_None);
}

/*@signet
def traceback_print(module, traceback: object, file: object, /):
    "To test the format of tracebacks as printed out."
@end*/
static PyObject *hp_traceback_print_impl(PyObject *, PyObject *traceback, PyObject *file) noexcept {
    if (PyTraceBack_Print(traceback, file) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def unstable_exc_prep_reraise_star(module, orig: object, excs: object, /):
    "To test PyUnstable_Exc_PrepReraiseStar."
@end*/
static PyObject *hp_unstable_exc_prep_reraise_star_impl(PyObject *, PyObject *orig,
                                                        PyObject *excs) noexcept {
    return PyUnstable_Exc_PrepReraiseStar(orig, excs);
}

static PyMethodDef exceptions_methods[] = {
    {"err_restore", hp_err_restore, METH_VARARGS, nullptr},
    {"err_writeunraisable", hp_err_writeunraisable, METH_VARARGS, nullptr},
    {"err_formatunraisable", hp_err_formatunraisable, METH_VARARGS, nullptr},
    hp_err_set_raised_METHODDEF,
    hp_exception_print_METHODDEF,
    hp_fatal_error_METHODDEF,
    hp_make_exception_with_doc_METHODDEF,
    hp_exc_set_object_METHODDEF,
    hp_exc_set_object_fetch_METHODDEF,
    hp_err_setstring_METHODDEF,
    hp_err_setfromerrnowithfilename_METHODDEF,
    hp_raise_exception_METHODDEF,
    hp_raise_memoryerror_METHODDEF,
    hp_set_exc_info_METHODDEF,
    hp_set_exception_METHODDEF,
    hp_traceback_print_METHODDEF,
    hp_unstable_exc_prep_reraise_star_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_exceptions(PyObject *m) noexcept {
    recursing_infinitely_error_type.tp_base = reinterpret_cast<PyTypeObject *>(PyExc_Exception);
    if (PyType_Ready(&recursing_infinitely_error_type) < 0)
        return -1;
    if (PyModule_AddObjectRef(m, "RecursingInfinitelyError",
                              reinterpret_cast<PyObject *>(&recursing_infinitely_error_type)) < 0)
        return -1;
    return PyModule_AddFunctions(m, exceptions_methods);
}
