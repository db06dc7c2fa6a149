// _hostprobe: reference-count macros and functions, identity tests, the size and type setters,
// weak references, the object protocol's NULL placeholders, built-in calls, and the
// provokers of the interpreter's misuse checks.
#include "_hostprobe.h"

#include <csignal>

// ---- reference counting ---------------------------------------------------------------------

static PyObject *hp_test_decref_doesnt_leak(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyLong_FromLong(0);
    if (!obj)
        return nullptr;
    // One new reference, one release. Nothing is asserted here: an imbalance would show only in
    // reference totals taken outside the function.
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *hp_test_xdecref_doesnt_leak(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyLong_FromLong(0);
    if (!obj)
        return nullptr;
    // Py_XDECREF also accepts null, but here it gets a real object and must release exactly one
    // reference, as Py_DECREF does.
    Py_XDECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *test_incref(PyObject *ob) noexcept {
    // Returning the argument lets the call stand inside a macro argument, where the extra
    // reference counts how often that argument is evaluated.
    Py_INCREF(ob);
    return ob;
}

static PyObject *hp_test_incref_doesnt_leak(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyLong_FromLong(0);
    if (!obj)
        return nullptr;
    // The argument has a side effect on purpose. Evaluated once, it makes three references: one
    // from the creation, one from test_incref and one from Py_INCREF, matched by the three
    // releases below. If the macro evaluated its argument twice, a fourth would be left over.
    Py_INCREF(test_incref(obj));
    Py_DECREF(obj);
    Py_DECREF(obj);
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *hp_test_xincref_doesnt_leak(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyLong_FromLong(0);
    if (!obj)
        return nullptr;
    // The null-accepting form has to look at its argument and then use it, so evaluating it only
    // once matters even more here. The sum is the same: 1 + 1 + 1 references and three releases.
    Py_XINCREF(test_incref(obj));
    Py_DECREF(obj);
    Py_DECREF(obj);
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *hp_test_incref_decref_API(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyLong_FromLong(0);
    if (!obj)
        return nullptr;
    // These are the exported functions rather than the macros. The count goes up by one and down
    // by two, which also gives back the reference from the creation.
    Py_IncRef(obj);
    Py_DecRef(obj);
    Py_DecRef(obj);
    Py_RETURN_NONE;
}

// The macro forms, or (Name) in parentheses: the exported functions behind them.
static PyObject *hp_test_refcount_macros(PyObject *, PyObject *) noexcept {
    // A new empty list is used because nothing else refers to it, so its count can be checked
    // exactly. A small integer is shared and would not start at 1.
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    assert(Py_REFCNT(obj) == 1);
    PyObject *ref = Py_NewRef(obj);
    assert(ref == obj && Py_REFCNT(obj) == 2);
    // The extra reference is dropped before the next form is tried, so both forms start from a
    // count of 1 and are expected to reach 2.
    Py_DECREF(ref);
    PyObject *xref = Py_XNewRef(obj);
    assert(xref == obj && Py_REFCNT(obj) == 2);
    Py_DECREF(xref);
    // The X form passes null through, where Py_NewRef needs a real object.
    assert(Py_XNewRef(nullptr) == nullptr);
    Py_DECREF(obj);
    (void)ref;
    (void)xref;
    Py_RETURN_NONE;
}

static PyObject *hp_test_refcount_funcs(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    assert(Py_REFCNT(obj) == 1);
    // A function-like macro expands only when an opening parenthesis directly follows its name.
    // Wrapping the name in parentheses prevents that, so the real function is called.
    PyObject *ref = (Py_NewRef)(obj);
    assert(ref == obj && Py_REFCNT(obj) == 2);
    Py_DECREF(ref);
    PyObject *xref = (Py_XNewRef)(obj);
    assert(xref == obj && Py_REFCNT(obj) == 2);
    Py_DECREF(xref);
    assert((Py_XNewRef)(nullptr) == nullptr);
    Py_DECREF(obj);
    (void)ref;
    (void)xref;
    Py_RETURN_NONE;
}

static PyObject *hp_test_set_type_size(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    assert(Py_TYPE(obj) == &PyList_Type);
    assert(Py_SIZE(obj) == 0);
    // Both setters write the values the list already has. The calls are exercised, yet the object
    // stays consistent, which its deallocation depends on: that goes by the type and, for a list,
    // the size.
    Py_SET_TYPE(obj, &PyList_Type);
    Py_SET_SIZE(obj, 0);
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *hp_test_py_clear(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    Py_CLEAR(obj);
    assert(obj == nullptr);
    PyObject *array[1] = {PyList_New(0)};
    if (!array[0])
        return nullptr;
    // The second case reaches the slot through a pointer, so the macro has to clear the place the
    // expression names, here array[0], and not just a plain variable.
    PyObject **p = array;
    Py_CLEAR(*p);
    assert(array[0] == nullptr);
    Py_RETURN_NONE;
}

static PyObject *hp_test_py_setref(PyObject *, PyObject *) noexcept {
    // Starting with null slots makes the cleanup below valid at any point. If the third list
    // cannot be made, the first two are released and the remaining null slots are skipped by
    // Py_XDECREF.
    PyObject *lists[4] = {};
    for (PyObject *&l : lists) {
        l = PyList_New(0);
        if (!l) {
            for (PyObject *made : lists)
                Py_XDECREF(made);
            return nullptr;
        }
    }
    // Py_SETREF stores the new value and then releases the old one, which must not be null.
    // Py_XSETREF allows a null old value, so the repeated call on slot 3 is made with that form.
    Py_SETREF(lists[0], nullptr);
    Py_SETREF(lists[1], nullptr);
    Py_XSETREF(lists[2], nullptr);
    Py_XSETREF(lists[3], nullptr);
    Py_XSETREF(lists[3], nullptr); // already NULL
    assert(!lists[0] && !lists[1] && !lists[2] && !lists[3]);
    Py_RETURN_NONE;
}

// ---- identity tests -------------------------------------------------------------------------

static PyObject *hp_test_py_is_macros(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    // A fresh list can never be one of the singletons, so each of these tests has to say no.
    assert(!Py_IsNone(obj));
    assert(!Py_Is(Py_False, Py_True));
    assert(!Py_IsTrue(obj));
    assert(!Py_Is(Py_True, Py_False));
    assert(!Py_IsFalse(obj));
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

static PyObject *hp_test_py_is_funcs(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyList_New(0);
    if (!obj)
        return nullptr;
    // The parenthesised names call the exported functions, which are tried with both matching and
    // differing objects.
    assert((Py_Is)(obj, obj));
    assert(!(Py_Is)(obj, Py_None));
    assert((Py_Is)(Py_None, Py_None));
    assert(!(Py_IsNone)(obj));
    assert((Py_IsTrue)(Py_True));
    assert(!(Py_IsTrue)(Py_False));
    assert(!(Py_IsTrue)(obj));
    assert((Py_IsFalse)(Py_False));
    assert(!(Py_IsFalse)(Py_True));
    assert(!(Py_IsFalse)(obj));
    Py_DECREF(obj);
    Py_RETURN_NONE;
}

// ---- weak references ------------------------------------------------------------------------

// PyWeakref_GetObject and its macro are deprecated; this test exercises them on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static PyObject *hp_test_weakref_capi(PyObject *, PyObject *) noexcept {
    // The format builds the arguments of type("TypeName", (), {}): a name, an empty tuple of bases
    // and an empty namespace. Instances of a class made this way can be weakly referenced, unlike
    // those of many built-in types.
    PyObject *type =
        PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){}", "TypeName");
    if (!type)
        return nullptr;
    PyObject *obj = PyObject_CallNoArgs(type);
    // The instance holds its own reference to its class, so this one can go at once, whether or
    // not the call succeeded.
    Py_DECREF(type);
    if (!obj)
        return nullptr;
    Py_ssize_t refcnt = Py_REFCNT(obj);
    PyObject *weakref = PyWeakref_NewRef(obj, nullptr);
    if (!weakref) {
        Py_DECREF(obj);
        return nullptr;
    }
    assert(PyWeakref_Check(weakref) && PyWeakref_CheckRefExact(weakref));
    // Making the weak reference must not add to the object's count.
    assert(Py_REFCNT(obj) == refcnt);

    // The output starts as a recognisable bad pointer, so the checks on `ref` pass only if
    // PyWeakref_GetRef has written to it, also when it writes null.
    PyObject *ref = static_cast<PyObject *>(UNINITIALIZED_PTR);
    assert(PyWeakref_GetRef(weakref, &ref) == 1);
    assert(ref == obj && Py_REFCNT(obj) == refcnt + 1);
    // PyWeakref_GetRef gave out a strong reference. It has to be dropped here, or the object would
    // survive the release below and the tests of a dead referent would fail.
    Py_DECREF(ref);

    // These older calls return a borrowed reference, so nothing is released after them.
    assert(PyWeakref_GetObject(weakref) == obj);
    assert(PyWeakref_GET_OBJECT(weakref) == obj);

    // With exactly one reference left, the next release is sure to destroy the object.
    assert(Py_REFCNT(obj) == 1);
    Py_DECREF(obj);
    // For a dead referent the older call answers None, while PyWeakref_GetRef returns 0 and sets
    // the output to null, with no exception from either.
    assert(PyWeakref_GET_OBJECT(weakref) == Py_None);
    ref = static_cast<PyObject *>(UNINITIALIZED_PTR);
    assert(PyWeakref_GetRef(weakref, &ref) == 0 && ref == nullptr);

    assert(!PyWeakref_Check(Py_None));
    assert(!PyErr_Occurred());
    ref = static_cast<PyObject *>(UNINITIALIZED_PTR);
    // An object that is not a weak reference gives -1 and TypeError here, but SystemError from the
    // older call. Null gives SystemError from both. The error is cleared after each check so that
    // the next one sees its own exception and not a leftover.
    assert(PyWeakref_GetRef(Py_None, &ref) == -1);
    assert(PyErr_ExceptionMatches(PyExc_TypeError) && ref == nullptr);
    PyErr_Clear();
    assert(PyWeakref_GetObject(Py_None) == nullptr);
    assert(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
    ref = static_cast<PyObject *>(UNINITIALIZED_PTR);
    assert(PyWeakref_GetRef(nullptr, &ref) == -1);
    assert(PyErr_ExceptionMatches(PyExc_SystemError) && ref == nullptr);
    PyErr_Clear();
    assert(PyWeakref_GetObject(nullptr) == nullptr);
    assert(PyErr_ExceptionMatches(PyExc_SystemError));
    PyErr_Clear();
    Py_DECREF(weakref);
    (void)refcnt;
    Py_RETURN_NONE;
}
#pragma GCC diagnostic pop

// ---- the object protocol and calls ----------------------------------------------------------

static PyObject *hp_pyobject_repr_from_null(PyObject *, PyObject *) noexcept {
    // Null is a permitted argument: the result is the string `<NULL>`, not an exception.
    // PyObject_Str gives the same text and PyObject_Bytes gives it as bytes.
    return PyObject_Repr(nullptr);
}

static PyObject *hp_pyobject_str_from_null(PyObject *, PyObject *) noexcept {
    return PyObject_Str(nullptr);
}

static PyObject *hp_pyobject_bytes_from_null(PyObject *, PyObject *) noexcept {
    return PyObject_Bytes(nullptr);
}

static PyObject *hp_bad_get(PyObject *, PyObject *args) noexcept {
    // These are borrowed references held by the argument tuple, which keeps `self` alive while the
    // call to `cls` runs arbitrary Python code.
    PyObject *self, *obj, *cls;
    if (!PyArg_ParseTuple(args, "OOO", &self, &obj, &cls))
        return nullptr;
    PyObject *res = PyObject_CallNoArgs(cls);
    if (!res)
        return nullptr;
    // Only the running of `cls` matters, so its result is dropped.
    Py_DECREF(res);
    return PyObject_Repr(self);
}

// The interpreter exports this call but no longer declares it; bind it by its symbol.
extern "C" PyObject *hp_cfunction_call(PyObject *, PyObject *, PyObject *) noexcept
    __asm__("PyCFunction_Call");

static PyObject *hp_pycfunction_call(PyObject *, PyObject *args) noexcept {
    PyObject *func, *pos_args, *kwargs = nullptr;
    // The positional arguments must be a tuple and the optional keywords a dict, otherwise
    // TypeError is raised. When the keywords are left out, `kwargs` keeps its null.
    if (!PyArg_ParseTuple(args, "OO!|O!", &func, &PyTuple_Type, &pos_args, &PyDict_Type, &kwargs))
        return nullptr;
    return hp_cfunction_call(func, pos_args, kwargs);
}

static PyObject *hp_stack_pointer(PyObject *, PyObject *) noexcept {
    // volatile keeps the variable in memory, so that it has a stack address. The address is
    // returned as a plain integer and must not be dereferenced, as the variable is gone once the
    // function returns.
    volatile int v = 5;
    return PyLong_FromVoidPtr(const_cast<int *>(&v));
}

// ---- provokers of the interpreter's checks --------------------------------------------------

static PyObject *hp_return_null_without_error(PyObject *, PyObject *) noexcept { return nullptr; }

static PyObject *hp_return_result_with_error(PyObject *, PyObject *) noexcept {
    // A C function must either return a value or set an exception. This one does both on purpose,
    // to provoke the interpreter's check of call results.
    PyErr_SetNone(PyExc_ValueError);
    Py_RETURN_NONE;
}

static PyObject *hp_getitem_with_error(PyObject *, PyObject *args) noexcept {
    PyObject *map, *key;
    if (!PyArg_ParseTuple(args, "OO", &map, &key))
        return nullptr;
    // The exception is set before the lookup, so the mapping's code runs with an error already
    // pending.
    PyErr_SetString(PyExc_ValueError, "bug");
    return PyObject_GetItem(map, key);
}

static PyObject *hp_raise_SIGINT_then_send_None(PyObject *, PyObject *args) noexcept {
    PyObject *gen;
    if (!PyArg_ParseTuple(args, "O!", &PyGen_Type, &gen))
        return nullptr;
    // The handler only flags the signal; the generator's frame sees it when it resumes.
    if (raise(SIGINT) != 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    // None is the one value that can be sent both to a generator that has not started and to a
    // suspended one.
    return PyObject_CallMethod(gen, "send", "O", Py_None);
}

// Without the reference-count debug checks there is nothing to fire and the misuse would be a
// real use after free: these two refuse.
#ifdef Py_REF_DEBUG
static PyObject *hp_negative_refcount(PyObject *, PyObject *) noexcept {
    // A string of several characters is a new object with a count of 1. Single-character strings
    // may be shared, and spoiling the count of one would reach other users.
    PyObject *obj = PyUnicode_FromString("negative_refcount");
    if (!obj)
        return nullptr;
    assert(Py_REFCNT(obj) == 1);
    // From 0, the release below takes the count to -1, which is what the check looks for.
    Py_SET_REFCNT(obj, 0);
    Py_DECREF(obj); // the check ends the process here
    Py_RETURN_NONE;
}

static PyObject *hp_decref_freed_object(PyObject *, PyObject *) noexcept {
    PyObject *obj = PyUnicode_FromString("decref_freed_object");
    if (!obj)
        return nullptr;
    Py_DECREF(obj);
    Py_DECREF(obj); // the check ends the process here
    Py_RETURN_NONE;
}
#else
static PyObject *needs_ref_debug(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "needs a Py_REF_DEBUG build");
    return nullptr;
}
// The aliases let the method table stay the same in both builds. Its quoted names are not touched
// by the preprocessor, so both methods still exist and raise RuntimeError when called.
#define hp_negative_refcount needs_ref_debug
#define hp_decref_freed_object needs_ref_debug
#endif

// This table has external linkage and no init function beside it, unlike the static ones in the
// other files. It ends with the same row of nulls.
PyMethodDef hp_refcount_methods[] = {
    {"test_xincref_doesnt_leak", hp_test_xincref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_incref_doesnt_leak", hp_test_incref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_xdecref_doesnt_leak", hp_test_xdecref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_decref_doesnt_leak", hp_test_decref_doesnt_leak, METH_NOARGS, nullptr},
    {"test_incref_decref_API", hp_test_incref_decref_API, METH_NOARGS, nullptr},
    {"pyobject_repr_from_null", hp_pyobject_repr_from_null, METH_NOARGS, nullptr},
    {"pyobject_str_from_null", hp_pyobject_str_from_null, METH_NOARGS, nullptr},
    {"pyobject_bytes_from_null", hp_pyobject_bytes_from_null, METH_NOARGS, nullptr},
    {"return_null_without_error", hp_return_null_without_error, METH_NOARGS, nullptr},
    {"return_result_with_error", hp_return_result_with_error, METH_NOARGS, nullptr},
    {"getitem_with_error", hp_getitem_with_error, METH_VARARGS, nullptr},
    {"raise_SIGINT_then_send_None", hp_raise_SIGINT_then_send_None, METH_VARARGS, nullptr},
    {"stack_pointer", hp_stack_pointer, METH_NOARGS, nullptr},
    {"bad_get", hp_bad_get, METH_VARARGS, nullptr},
    {"negative_refcount", hp_negative_refcount, METH_NOARGS, nullptr},
    {"decref_freed_object", hp_decref_freed_object, METH_NOARGS, nullptr},
    {"pycfunction_call", hp_pycfunction_call, METH_VARARGS, nullptr},
    {"test_set_type_size", hp_test_set_type_size, METH_NOARGS, nullptr},
    {"test_py_clear", hp_test_py_clear, METH_NOARGS, nullptr},
    {"test_py_setref", hp_test_py_setref, METH_NOARGS, nullptr},
    {"test_refcount_macros", hp_test_refcount_macros, METH_NOARGS, nullptr},
    {"test_refcount_funcs", hp_test_refcount_funcs, METH_NOARGS, nullptr},
    {"test_py_is_macros", hp_test_py_is_macros, METH_NOARGS, nullptr},
    {"test_py_is_funcs", hp_test_py_is_funcs, METH_NOARGS, nullptr},
    {"test_weakref_capi", hp_test_weakref_capi, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
