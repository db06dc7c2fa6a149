// _hostprobe: object printing to a C stream, and the clearing of weak references without
// running their callbacks.
#include "_hostprobe.h"

#include <cstdio>

// Opens `filename` with the interpreter's opener; nullptr with its OSError set.
static FILE *hp_open(PyObject *filename, const char *mode) noexcept {
    return _Py_fopen_obj(filename, mode);
}

// Prints `obj` (NULL allowed) into `filename`, freshly truncated; 0, or -1 with an exception.
static int hp_print_into(PyObject *obj, PyObject *filename, int flags) noexcept {
    FILE *fp = hp_open(filename, "w+");
    if (!fp)
        return -1;
    // The stream is closed before the result is looked at, so a failed print does not leave it
    // open. With `obj` null, PyObject_Print writes the text `<nil>` and does not fail.
    int res = PyObject_Print(obj, fp, flags);
    fclose(fp);
    return res < 0 ? -1 : 0;
}

static PyObject *hp_call_pyobject_print(PyObject *, PyObject *args) noexcept {
    PyObject *object = nullptr, *filename = nullptr, *print_raw = nullptr;
    if (!PyArg_UnpackTuple(args, "call_pyobject_print", 3, 3, &object, &filename, &print_raw))
        return nullptr;
    // This is an identity test, not a truth test: only the True singleton selects raw printing,
    // which uses str(). An argument such as 1 gives flags 0, which prints the repr().
    int flags = print_raw == Py_True ? Py_PRINT_RAW : 0;
    if (hp_print_into(object, filename, flags) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_pyobject_print_null(PyObject *, PyObject *args) noexcept {
    PyObject *filename = nullptr;
    if (!PyArg_UnpackTuple(args, "call_pyobject_print", 1, 1, &filename))
        return nullptr;
    if (hp_print_into(nullptr, filename, 0) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_pyobject_print_noref_object(PyObject *, PyObject *args) noexcept {
    PyObject *test_string = PyUnicode_FromString("Spam spam spam");
    if (!test_string)
        return nullptr;
    // The count reads 0 only while it is printed; it goes back to 1 before the release.
    Py_SET_REFCNT(test_string, 0);
    // 100 bytes are ample: with a count of 0 and a pointer written as 0x and sixteen digits, the
    // text takes 8 + 1 + 4 + 18 + 1 = 32 characters. This is the form PyObject_Print uses for an
    // object whose count is not positive.
    char correct[100];
    PyOS_snprintf(correct, sizeof correct, "<refcnt %zd at %p>", Py_REFCNT(test_string),
                  static_cast<void *>(test_string));
    PyObject *filename = nullptr;
    // Starting at -1 lets a bad argument tuple or a failed open fall through to the count repair
    // below, instead of returning while the string still reads 0.
    int res = -1;
    if (PyArg_UnpackTuple(args, "call_pyobject_print", 1, 1, &filename)) {
        if (FILE *fp = hp_open(filename, "w+")) {
            res = PyObject_Print(test_string, fp, 0);
            fclose(fp);
        }
    }
    // The count must be 1 again before the release, so that Py_DECREF brings it to exactly 0 and
    // frees the string. Every path after the count was zeroed passes through here.
    Py_SET_REFCNT(test_string, 1);
    Py_DECREF(test_string);
    if (res < 0)
        return nullptr;
    // The expected text is returned and the file holds what was really printed, so the two can be
    // compared.
    return PyUnicode_FromString(correct);
}

static PyObject *hp_pyobject_print_os_error(PyObject *, PyObject *args) noexcept {
    // The owning Ref releases the string on each of the returns below, so none of them needs a
    // release by hand.
    ext::Ref test_string = ext::Ref::steal(PyUnicode_FromString("Spam spam spam"));
    if (!test_string)
        return nullptr;
    PyObject *filename = nullptr;
    if (!PyArg_UnpackTuple(args, "call_pyobject_print", 1, 1, &filename))
        return nullptr;
    // A read-only stream: the print's write fails.
    FILE *fp = hp_open(filename, "r");
    if (!fp)
        return nullptr;
    int res = PyObject_Print(test_string.get(), fp, 0);
    fclose(fp);
    if (res < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_pyobject_clear_weakrefs_no_callbacks(PyObject *, PyObject *obj) noexcept {
    PyUnstable_Object_ClearWeakRefsNoCallbacks(obj);
    Py_RETURN_NONE;
}

static PyMethodDef object_functions[] = {
    {"call_pyobject_print", hp_call_pyobject_print, METH_VARARGS, nullptr},
    {"pyobject_print_null", hp_pyobject_print_null, METH_VARARGS, nullptr},
    {"pyobject_print_noref_object", hp_pyobject_print_noref_object, METH_VARARGS, nullptr},
    {"pyobject_print_os_error", hp_pyobject_print_os_error, METH_VARARGS, nullptr},
    {"pyobject_clear_weakrefs_no_callbacks", hp_pyobject_clear_weakrefs_no_callbacks, METH_O,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_object(PyObject *m) noexcept { return PyModule_AddFunctions(m, object_functions); }
