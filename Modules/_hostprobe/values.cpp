// _hostprobe: value building with Py_BuildValue, converters, string-to-double, number bases,
// struct sequence types, the list and dict self-tests, errno, the stop-status macro, dict
// versions and the build's feature macros.
#include "_hostprobe.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>

#ifndef W_STOPCODE
// Used when the system header does not supply the macro. The signal goes into the second byte
// above the stopped marker 0x7f: signal 5 gives 0x57f, or 1407.
#define W_STOPCODE(sig) ((sig) << 8 | 0x7f)
#endif

// Shared by several rows of hp_value_methods, which therefore succeed without doing any work.
static PyObject *hp_return_none_noargs(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }

// ---- Py_BuildValue --------------------------------------------------------------------------

// A format for Py_BuildValue over `nvalues` slots of one kind: the units in `units` and the
// punctuation Py_BuildValue skips or nests with; false with ValueError for any other
// character or more units than slots.
static bool format_fits(const char *func, const char *format, const char *units,
                        int nvalues) noexcept {
    // Py_BuildValue reads one variadic argument for each unit and cannot tell how many were
    // passed. Counting the units beforehand keeps it from reading past the slots. "(OO)" counts as
    // 2, while a modifier such as '&' or '#', which would change the number of arguments read, is
    // refused.
    int n = 0;
    for (const char *p = format; *p; p++) {
        if (strchr(" \t,:()[]{}", *p))
            continue;
        if (!strchr(units, *p)) {
            PyErr_Format(PyExc_ValueError, "%s: unsupported format unit '%c'", func, *p);
            return false;
        }
        // The count rises before the comparison, so exactly nvalues units pass: with 10 slots, the
        // eleventh unit fails.
        if (++n > nvalues) {
            PyErr_Format(PyExc_ValueError, "%s: more than %d format units", func, nvalues);
            return false;
        }
    }
    return true;
}

static PyObject *hp_py_buildvalue(PyObject *, PyObject *args) noexcept {
    const char *fmt;
    // Zeroed, so a unit without a matching argument finds null and not an indeterminate pointer.
    PyObject *objs[10] = {};
    if (!PyArg_ParseTuple(args, "s|OOOOOOOOOO", &fmt, &objs[0], &objs[1], &objs[2], &objs[3],
                          &objs[4], &objs[5], &objs[6], &objs[7], &objs[8], &objs[9]))
        return nullptr;
    if (!format_fits("py_buildvalue", fmt, "OSN", 10))
        return nullptr;
    // Iterates by reference so that each converted pointer is written back into its slot.
    for (PyObject *&o : objs)
        o = ext::nullable(o);
    // "N" steals a reference, also when building fails: give it one of its own.
    int unit = 0;
    // Walks the format as Py_BuildValue will, so that `unit` names the slot each unit consumes. In
    // "(ON)" the N is the second unit, so objs[1] gets the extra reference. The earlier check
    // limits the units to 10, which keeps the index within the array.
    for (const char *p = fmt; *p; p++) {
        if (!strchr("OSN", *p))
            continue;
        if (*p == 'N')
            Py_XINCREF(objs[unit]);
        unit++;
    }
    // All ten slots are passed whatever the format uses; surplus variadic arguments are simply not
    // read.
    return Py_BuildValue(fmt, objs[0], objs[1], objs[2], objs[3], objs[4], objs[5], objs[6],
                         objs[7], objs[8], objs[9]);
}

static PyObject *hp_py_buildvalue_ints(PyObject *, PyObject *args) noexcept {
    const char *fmt;
    // Parsed with "I", which wraps and does not check for overflow: -1 is stored as 4294967295.
    // The unit in the format then decides how it is read, so "i" gives -1 and "I" gives
    // 4294967295.
    unsigned int values[10] = {};
    if (!PyArg_ParseTuple(args, "s|IIIIIIIIII", &fmt, &values[0], &values[1], &values[2],
                          &values[3], &values[4], &values[5], &values[6], &values[7], &values[8],
                          &values[9]))
        return nullptr;
    // The units allowed here are all read as an int or unsigned int, because narrower types are
    // promoted when passed variadically. A wider unit such as 'l' would not match the slots.
    if (!format_fits("py_buildvalue_ints", fmt, "bBhHiIcC", 10))
        return nullptr;
    return Py_BuildValue(fmt, values[0], values[1], values[2], values[3], values[4], values[5],
                         values[6], values[7], values[8], values[9]);
}

// Converter for "O&" that succeeds, used for the first half of test_buildvalue_N_error.
static PyObject *return_none(void *) noexcept { Py_RETURN_NONE; }

// Converter for "O&" that fails, so that building breaks off before the "N" unit is handled
// normally.
static PyObject *raise_error(void *) noexcept {
    PyErr_SetNone(PyExc_ValueError);
    return nullptr;
}

// Checks that "N" consumes its reference both when building succeeds and when an earlier unit
// fails. The list's reference count is the measure: 1 for this function, 2 with the reference
// meant for "N", and 1 again once the result is gone.
static int test_buildvalue_N_error(PyObject *self, const char *fmt) noexcept {
    PyObject *arg = PyList_New(0);
    if (!arg)
        return -1;
    Py_INCREF(arg);
    // "O&" reads two arguments, the converter and the pointer passed to it, so `arg` is the third
    // and belongs to "N".
    PyObject *res = Py_BuildValue(fmt, return_none, nullptr, arg);
    if (!res) {
        Py_DECREF(arg);
        Py_DECREF(arg);
        return -1;
    }
    Py_DECREF(res);
    if (Py_REFCNT(arg) != 1) {
        PyErr_Format(get_testerror(self),
                     "test_buildvalue_N: arg was not decrefed in successful Py_BuildValue(\"%s\")",
                     fmt);
        Py_DECREF(arg);
        return -1;
    }
    // Gives "N" a new reference for the failing run, which brings the count back to 2.
    Py_INCREF(arg);
    res = Py_BuildValue(fmt, raise_error, nullptr, arg);
    if (res || !PyErr_Occurred()) {
        Py_XDECREF(res);
        PyErr_Format(get_testerror(self),
                     "test_buildvalue_N: Py_BuildValue(\"%s\") didn't complain", fmt);
        Py_DECREF(arg);
        return -1;
    }
    // The converter's ValueError was expected. It is cleared so that it does not outlive a
    // successful test.
    PyErr_Clear();
    // There is no result to release this time, so a count of 1 means the failing call itself
    // dropped the reference.
    if (Py_REFCNT(arg) != 1) {
        PyErr_Format(get_testerror(self),
                     "test_buildvalue_N: arg was not decrefed in failed Py_BuildValue(\"%s\")",
                     fmt);
        Py_DECREF(arg);
        return -1;
    }
    Py_DECREF(arg);
    return 0;
}

static PyObject *hp_test_buildvalue_N(PyObject *self, PyObject *) noexcept {
    PyObject *arg = PyList_New(0);
    if (!arg)
        return nullptr;
    Py_INCREF(arg);
    PyObject *res = Py_BuildValue("N", arg);
    if (!res) {
        Py_DECREF(arg);
        return nullptr;
    }
    // A lone "N" must return the very object it was given, not a copy or a tuple around it.
    if (res != arg) {
        Py_DECREF(res);
        Py_DECREF(arg);
        return raiseTestError(self, "test_buildvalue_N",
                              "Py_BuildValue(\"N\") returned wrong result");
    }
    // `arg` and `res` now point to the same list and own one reference each. A count of 3 would
    // mean that "N" had added one of its own.
    if (Py_REFCNT(arg) != 2) {
        Py_DECREF(res);
        Py_DECREF(arg);
        return raiseTestError(self, "test_buildvalue_N",
                              "arg was not decrefed in Py_BuildValue(\"N\")");
    }
    Py_DECREF(res);
    Py_DECREF(arg);
    // In each format the converter comes before "N", bare or inside a tuple, list or dict. In the
    // last one, the converter's result is the value for key () and `arg` is the value for key
    // (()).
    for (const char *fmt : {"O&N", "(O&N)", "[O&N]", "{O&N}", "{()O&(())N}"})
        if (test_buildvalue_N_error(self, fmt) < 0)
            return nullptr;
    Py_RETURN_NONE;
}

// ---- converters -----------------------------------------------------------------------------

// Slots of argparsing and its converter; reset by every call, released within it.
static PyObject *str1, *str2;

// Ignores its own arguments and works through the two statics. It needs str1 already set by the
// first converter, saves a second reference to it in str2, and returns 0 to make parsing fail.
static int failing_converter(PyObject *, void *) noexcept {
    assert(str1);
    str2 = Py_NewRef(str1);
    return 0;
}

static PyObject *hp_argparsing(PyObject *, PyObject *args) noexcept {
    // Clears pointers left by an earlier call, because a null str2 is what tells below that the
    // second converter was not reached.
    str1 = str2 = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&", PyUnicode_FSConverter, &str1, failing_converter, &str2)) {
        if (!str2)
            return nullptr; // the first conversion failed
        // When a later conversion fails, parsing calls PyUnicode_FSConverter again to release what
        // it produced. str2 then holds the only reference left to the newly encoded bytes, so
        // argparsing("Hello", "World") returns 1.
        PyObject *res = PyLong_FromSsize_t(Py_REFCNT(str2));
        Py_CLEAR(str2);
        // Parsing failed on purpose, so its exception is dropped and the count is returned as a
        // normal result.
        PyErr_Clear();
        return res;
    }
    Py_RETURN_NONE;
}

// ---- conversions ----------------------------------------------------------------------------

static PyObject *hp_test_string_to_double(PyObject *self, PyObject *) noexcept {
    static const char name[] = "test_string_to_double";
    struct Valid {
        const char *text;
        double value;
        const char *message;
    };
    // Includes forms with no digit before or after the point. The comparison is exact, because
    // correctly rounded parsing gives the same double as the literal in the table.
    static const Valid valid[] = {
        {"0.1", 0.1, "conversion of 0.1 to float failed"},
        {"1.234", 1.234, "conversion of 1.234 to float failed"},
        {"-1.35", -1.35, "conversion of -1.35 to float failed"},
        {".1e01", 1.0, "conversion of .1e01 to float failed"},
        {"2.e-2", 0.02, "conversion of 2.e-2 to float failed"},
    };
    for (const Valid &v : valid) {
        // With no end pointer the entire text has to be a number, and that is also what makes the
        // table of invalid strings fail.
        double result = PyOS_string_to_double(v.text, nullptr, nullptr);
        // -1.0 is also a legitimate result, so only the exception state shows whether the call
        // failed.
        if (result == -1.0 && PyErr_Occurred())
            return nullptr;
        if (result != v.value)
            return raiseTestError(self, name, v.message);
    }
    // Covers whitespace before or after the number and trailing letters.
    static const char *const invalid[][2] = {
        {" 0.1", "conversion of  0.1 didn't raise ValueError"},
        {"\t\n-3", "conversion of \t\n-3 didn't raise ValueError"},
        {".123 ", "conversion of .123  didn't raise ValueError"},
        {"3\n", "conversion of 3\n didn't raise ValueError"},
        {"123abc", "conversion of 123abc didn't raise ValueError"},
    };
    for (const auto &inv : invalid) {
        double result = PyOS_string_to_double(inv[0], nullptr, nullptr);
        if (result == -1.0 && PyErr_Occurred()) {
            // Only ValueError counts as the expected refusal; another exception, such as a memory
            // failure, is passed on.
            if (!PyErr_ExceptionMatches(PyExc_ValueError))
                return nullptr;
            PyErr_Clear();
            continue;
        }
        return raiseTestError(self, name, inv[1]);
    }
    Py_RETURN_NONE;
}

static PyObject *hp_pynumber_tobase(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int base;
    if (!PyArg_ParseTuple(args, "Oi:pynumber_tobase", &obj, &base))
        return nullptr;
    return PyNumber_ToBase(obj, base);
}

static PyObject *hp_W_STOPCODE(PyObject *, PyObject *args) noexcept {
    int sig;
    if (!PyArg_ParseTuple(args, "i", &sig))
        return nullptr;
    int status = W_STOPCODE(sig);
    return PyLong_FromLong(status);
}

static PyObject *hp_set_errno(PyObject *, PyObject *args) noexcept {
    int new_errno;
    if (!PyArg_ParseTuple(args, "i:set_errno", &new_errno))
        return nullptr;
    // errno belongs to the calling thread, and later C library calls may overwrite it. A caller
    // that wants to observe the value has to do so promptly.
    errno = new_errno;
    Py_RETURN_NONE;
}

// The version tag is deprecated for extensions; this probe reads it on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
uint64_t hp_dict_version_tag(PyObject *dict) noexcept {
    // The cast is unchecked, so the caller must pass a dict; dict_get_version ensures that with
    // "O!", which also admits subclasses.
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#pragma GCC diagnostic pop

static PyObject *hp_dict_get_version(PyObject *, PyObject *args) noexcept {
    PyObject *dict;
    if (!PyArg_ParseTuple(args, "O!", &PyDict_Type, &dict))
        return nullptr;
    return PyLong_FromUnsignedLongLong(hp_dict_version_tag(dict));
}

// One row per key, each from an #ifdef of the build (generated beside the build's objects).
struct FeatureMacro {
    // Becomes the key in the dictionary that get_feature_macros returns.
    const char *name;
    bool defined;
};

static const FeatureMacro feature_macros[] = {
#include "_hostprobe_feature_macros.h"
};

static PyObject *hp_get_feature_macros(PyObject *, PyObject *) noexcept {
    ext::Ref result = ext::Ref::steal(PyDict_New());
    if (!result)
        return nullptr;
    // The dictionary takes its own references to the booleans, so the borrowed constants can be
    // passed directly. An early return lets `result` release the partly filled dictionary.
    for (const FeatureMacro &row : feature_macros)
        if (PyDict_SetItemString(result.get(), row.name, row.defined ? Py_True : Py_False) < 0)
            return nullptr;
    return result.release();
}

// ---- struct sequences, lists and dicts ------------------------------------------------------

static PyObject *new_structseq_checked(PyStructSequence_Desc *descr) noexcept {
    // Creates a struct sequence type and discards it at once. Nothing here keeps the type, so a
    // reference count that grows over repeated calls points to NewType itself.
    PyTypeObject *type = PyStructSequence_NewType(descr);
    if (!type)
        return nullptr;
    assert(PyType_Check(type));
    assert(PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS));
    Py_DECREF(type);
    Py_RETURN_NONE;
}

static PyObject *hp_test_structseq_newtype_doesnt_leak(PyObject *, PyObject *) noexcept {
    // A null name ends the field list, so "foo" is the only field, matching the 1 in the
    // descriptor. The entry with just a doc string lies beyond the end.
    PyStructSequence_Field fields[] = {
        {"foo", "foo value"},
        {nullptr, "some hidden value"},
        {nullptr, nullptr},
    };
    PyStructSequence_Desc descr = {"_hostprobe.test_descr",
                                   "This is used to test for memory leaks in NewType", fields, 1};
    return new_structseq_checked(&descr);
}

// Covers a descriptor without a doc string and, as its first name is already null, without fields.
static PyObject *hp_test_structseq_newtype_null_descr_doc(PyObject *, PyObject *) noexcept {
    PyStructSequence_Field fields[] = {{nullptr, nullptr}};
    PyStructSequence_Desc descr = {"_hostprobe.test_descr", nullptr, fields, 0};
    return new_structseq_checked(&descr);
}

static PyObject *hp_test_list_api(PyObject *self, PyObject *) noexcept {
    constexpr int NLIST = 30;
    ext::Ref list = ext::Ref::steal(PyList_New(NLIST));
    if (!list)
        return nullptr;
    for (int i = 0; i < NLIST; i++) {
        PyObject *anint = PyLong_FromLong(i);
        if (!anint)
            return nullptr;
        // The macro takes over the reference to `anint`, so it is not released here. The slots
        // start out null, which lets an early return release a partly filled list.
        PyList_SET_ITEM(list.get(), i, anint);
    }
    if (PyList_Reverse(list.get()) < 0)
        return nullptr;
    for (int i = 0; i < NLIST; i++) {
        PyObject *anint = PyList_GET_ITEM(list.get(), i);
        // After the reversal, index 0 must hold 29 and index 29 must hold 0.
        if (PyLong_AS_LONG(anint) != NLIST - 1 - i)
            return raiseTestError(self, "test_list_api", "reverse screwed up");
    }
    Py_RETURN_NONE;
}

// Builds a dict mapping each i below `count` to itself, then iterates while raising each value by
// one, so key 4 ends up with 5. Returns 0, or -1 with an exception set.
static int test_dict_inner(PyObject *self, int count) noexcept {
    ext::Ref dict = ext::Ref::steal(PyDict_New());
    if (!dict)
        return -1;
    for (int i = 0; i < count; i++) {
        ext::Ref v = ext::Ref::steal(PyLong_FromLong(i));
        if (!v || PyDict_SetItem(dict.get(), v.get(), v.get()) < 0)
            return -1;
    }
    int seen = 0;
    Py_ssize_t pos = 0;
    // The marker value makes it visible whether PyDict_Next stored anything: it must set both
    // pointers when it returns an entry and leave them alone when it reports the end.
    PyObject *k = static_cast<PyObject *>(UNINITIALIZED_PTR);
    PyObject *v = static_cast<PyObject *>(UNINITIALIZED_PTR);
    while (PyDict_Next(dict.get(), &pos, &k, &v)) {
        assert(k != UNINITIALIZED_PTR && v != UNINITIALIZED_PTR);
        seen++;
        ext::Ref o = ext::Ref::steal(PyLong_FromLong(PyLong_AS_LONG(v) + 1));
        // Replacing the value of an existing key keeps the iteration valid.
        if (!o || PyDict_SetItem(dict.get(), k, o.get()) < 0)
            return -1;
        // `v` was borrowed from the dict and may have been freed when its value was replaced.
        // Resetting both also prepares the check on the next call.
        k = v = static_cast<PyObject *>(UNINITIALIZED_PTR);
    }
    assert(k == UNINITIALIZED_PTR && v == UNINITIALIZED_PTR);
    // Replacing values must neither skip entries nor repeat them, so exactly `count` of them have
    // to be seen.
    if (seen != count) {
        PyErr_SetString(get_testerror(self), "test_dict_iteration: dict iteration went wrong ");
        return -1;
    }
    return 0;
}

static PyObject *hp_test_dict_iteration(PyObject *self, PyObject *) noexcept {
    // Sizes 0 to 199 take in the empty dict as well as dicts that have grown several times.
    for (int i = 0; i < 200; i++)
        if (test_dict_inner(self, i) < 0)
            return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef hp_value_methods[] = {
    {"set_errno", hp_set_errno, METH_VARARGS, nullptr},
    {"test_config", hp_return_none_noargs, METH_NOARGS, nullptr},
    {"test_sizeof_c_types", hp_return_none_noargs, METH_NOARGS, nullptr},
    {"test_list_api", hp_test_list_api, METH_NOARGS, nullptr},
    {"test_dict_iteration", hp_test_dict_iteration, METH_NOARGS, nullptr},
    {"test_structseq_newtype_doesnt_leak", hp_test_structseq_newtype_doesnt_leak, METH_NOARGS,
     nullptr},
    {"test_structseq_newtype_null_descr_doc", hp_test_structseq_newtype_null_descr_doc, METH_NOARGS,
     nullptr},
    {"test_string_to_double", hp_test_string_to_double, METH_NOARGS, nullptr},
    {"py_buildvalue", hp_py_buildvalue, METH_VARARGS, nullptr},
    {"py_buildvalue_ints", hp_py_buildvalue_ints, METH_VARARGS, nullptr},
    {"test_buildvalue_N", hp_test_buildvalue_N, METH_NOARGS, nullptr},
    {"argparsing", hp_argparsing, METH_VARARGS, nullptr},
    {"dict_get_version", hp_dict_get_version, METH_VARARGS, nullptr},
    {"W_STOPCODE", hp_W_STOPCODE, METH_VARARGS, nullptr},
    {"pynumber_tobase", hp_pynumber_tobase, METH_VARARGS, nullptr},
    {"get_feature_macros", hp_get_feature_macros, METH_NOARGS, nullptr},
    {"test_macros", hp_return_none_noargs, METH_NOARGS, nullptr},
    {"test_critical_sections", hp_return_none_noargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
