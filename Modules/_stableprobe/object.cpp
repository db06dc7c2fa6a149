// _stableprobe: the interpreter's singleton constants reached by id, borrowed and new.
#include "_stableprobe.h"
#include "util.h"

// Hands the interpreter's constants to Python by numeric id, through the call that gives a new
// reference and through the one that gives a borrowed reference. Both getters pass the id on
// without a range check, so an unknown id comes back as the exception of the call itself. The
// self-test then fetches five of the constants both ways and compares the addresses, and
// sp_init_object puts the functions on the module.
static PyObject *sp_get_constant(PyObject *, PyObject *args) noexcept {
    int constant_id;
    if (!PyArg_ParseTuple(args, "i", &constant_id))
        return nullptr;
    // The cast sends a negative id on as a large unsigned one: -1 becomes UINT_MAX, which the call
    // rejects as it does other unknown ids.
    PyObject *obj = Py_GetConstant(static_cast<unsigned int>(constant_id));
    assert(obj || PyErr_Occurred());
    return obj;
}

static PyObject *sp_get_constant_borrowed(PyObject *, PyObject *args) noexcept {
    int constant_id;
    if (!PyArg_ParseTuple(args, "i", &constant_id))
        return nullptr;
    PyObject *obj = Py_GetConstantBorrowed(static_cast<unsigned int>(constant_id));
    assert(obj || PyErr_Occurred());
    // A method must return a reference of its own, so the borrowed one is raised here; the X form
    // lets a NULL pass with its exception.
    return Py_XNewRef(obj);
}

// True when the new-reference constant of `id` is `expected` (the borrowed one).
static bool sp_same_constant(PyObject *expected, unsigned int id) noexcept {
    ext::Ref obj = ext::Ref::steal(Py_GetConstant(id));
    return obj.get() == expected;
}

static PyObject *sp_test_constants(PyObject *, PyObject *) noexcept {
    sp_assert(sp_same_constant(Py_GetConstantBorrowed(Py_CONSTANT_NONE), Py_CONSTANT_NONE),
              "Py_None == Py_GetConstant(Py_CONSTANT_NONE)");
    sp_assert(sp_same_constant(Py_GetConstantBorrowed(Py_CONSTANT_FALSE), Py_CONSTANT_FALSE),
              "Py_False == Py_GetConstant(Py_CONSTANT_FALSE)");
    sp_assert(sp_same_constant(Py_GetConstantBorrowed(Py_CONSTANT_TRUE), Py_CONSTANT_TRUE),
              "Py_True == Py_GetConstant(Py_CONSTANT_TRUE)");
    sp_assert(sp_same_constant(Py_GetConstantBorrowed(Py_CONSTANT_ELLIPSIS), Py_CONSTANT_ELLIPSIS),
              "Py_Ellipsis == Py_GetConstant(Py_CONSTANT_ELLIPSIS)");
    sp_assert(sp_same_constant(Py_GetConstantBorrowed(Py_CONSTANT_NOT_IMPLEMENTED),
                               Py_CONSTANT_NOT_IMPLEMENTED),
              "Py_NotImplemented == Py_GetConstant(Py_CONSTANT_NOT_IMPLEMENTED)");
    Py_RETURN_NONE;
}

static PyMethodDef object_methods[] = {
    {"get_constant", sp_get_constant, METH_VARARGS, nullptr},
    {"get_constant_borrowed", sp_get_constant_borrowed, METH_VARARGS, nullptr},
    {"test_constants", sp_test_constants, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_object(PyObject *m) noexcept {
    return PyModule_AddFunctions(m, object_methods) < 0 ? -1 : 0;
}
