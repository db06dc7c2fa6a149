// _stableprobe: the set and frozenset wrappers.  Every set call but the two constructors reads
// a NULL set's fields or hashes a NULL item: None is refused there, as in the type checks,
// which read the argument's type.
#include "_stableprobe.h"
#include "util.h"

// Exposes the set and frozenset calls to Python, most of them through shared templates that the
// method table fills in with the call, the rule for its result and the NULL rule for its
// arguments. Written out here are the checks that accept either type, the constructors and a
// self-test that fills a new frozenset. REFUSE shortens the table entries.
constexpr Null REFUSE = Null::Refuse;

static PyObject *sp_anyset_check(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    // Subclasses of either type count here, while sp_anyset_checkexact gives 0 for them.
    PyTypeObject *type = Py_TYPE(arg);
    return PyLong_FromLong(PyType_IsSubtype(type, &PySet_Type) ||
                           PyType_IsSubtype(type, &PyFrozenSet_Type));
}

static PyObject *sp_anyset_checkexact(PyObject *, PyObject *arg) noexcept {
    arg = ext::nullable(arg);
    if (sp_null(arg))
        return nullptr;
    return PyLong_FromLong(Py_IS_TYPE(arg, &PySet_Type) || Py_IS_TYPE(arg, &PyFrozenSet_Type));
}

// The constructors take an omitted iterable as NULL and None as itself.
template <PyObject *(*Make)(PyObject *)>
static PyObject *sp_set_constructor(PyObject *, PyObject *args) noexcept {
    // Stays nullptr for an empty argument tuple, which makes an empty set; an explicit None
    // reaches Make and fails there with TypeError, as it is not iterable.
    PyObject *iterable = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &iterable))
        return nullptr;
    return Make(iterable);
}

// PySet_Add accepts a frozenset only while it is brand new and held by nobody else, so `fs` must
// stay the single reference until the add is done.
static PyObject *sp_test_frozenset_add_in_capi(PyObject *, PyObject *) noexcept {
    ext::Ref fs = ext::Ref::steal(PyFrozenSet_New(nullptr));
    if (!fs)
        return nullptr;
    ext::Ref num = ext::Ref::steal(PyLong_FromLong(1));
    if (!num || PySet_Add(fs.get(), num.get()) < 0)
        return nullptr;
    // Three outcomes: -1 is an error with its exception set, 0 means the added item is missing and
    // fails the test, 1 passes.
    int contains = PySet_Contains(fs.get(), num.get());
    if (contains < 0)
        return nullptr;
    if (contains == 0) {
        PyErr_SetString(PyExc_ValueError, "set does not contain expected value");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef set_methods[] = {
    {"set_check", sp_check_subtype<&PySet_Type>, METH_O, nullptr},
    {"set_checkexact", sp_check_exact<&PySet_Type>, METH_O, nullptr},
    {"frozenset_check", sp_check_subtype<&PyFrozenSet_Type>, METH_O, nullptr},
    {"frozenset_checkexact", sp_check_exact<&PyFrozenSet_Type>, METH_O, nullptr},
    {"anyset_check", sp_anyset_check, METH_O, nullptr},
    {"anyset_checkexact", sp_anyset_checkexact, METH_O, nullptr},
    {"set_new", sp_set_constructor<PySet_New>, METH_VARARGS, nullptr},
    {"frozenset_new", sp_set_constructor<PyFrozenSet_New>, METH_VARARGS, nullptr},
    {"set_size", sp_size_of<PySet_Size, REFUSE>, METH_O, nullptr},
    {"set_contains", sp_call_oo<PySet_Contains, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"set_add", sp_call_oo<PySet_Add, sp_int_result, REFUSE, REFUSE>, METH_VARARGS, nullptr},
    {"set_discard", sp_call_oo<PySet_Discard, sp_int_result, REFUSE, REFUSE>, METH_VARARGS,
     nullptr},
    {"set_pop", sp_object_of<PySet_Pop, REFUSE>, METH_O, nullptr},
    {"set_clear", sp_int_of<PySet_Clear, REFUSE>, METH_O, nullptr},
    {"test_frozenset_add_in_capi", sp_test_frozenset_add_in_capi, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_set(PyObject *m) noexcept { return PyModule_AddFunctions(m, set_methods) < 0 ? -1 : 0; }
