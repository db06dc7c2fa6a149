// _hostprobe: the small ints and the built-in singletons are immortal: their reference count
// does not move however often they are released.
#include "_hostprobe.h"

// The caller's object is released 10000 times with no matching Py_INCREF, so it must be immortal
// on entry: an ordinary object's count would reach zero and it would be freed inside the loop.
static bool hp_verify_immortality(PyObject *object) noexcept {
    assert(_Py_IsImmortal(object));
    Py_ssize_t old_count = Py_REFCNT(object);
    for (int i = 0; i < 10000; i++)
        Py_DECREF(object);
    return Py_REFCNT(object) == old_count;
}

static PyObject *hp_test_immortal_builtins(PyObject *, PyObject *) noexcept {
    PyObject *objects[] = {Py_True, Py_False, Py_None, Py_Ellipsis};
    for (PyObject *object : objects) {
        // Called outside the assert so that the releases still run when NDEBUG removes the check.
        bool immortal = hp_verify_immortality(object);
        assert(immortal);
        (void)immortal;
    }
    Py_RETURN_NONE;
}

static PyObject *hp_test_immortal_small_ints(PyObject *, PyObject *) noexcept {
    // Both ends are included, 262 values in all; an int outside the interpreter's small-int cache
    // may be an ordinary counted object.
    for (int i = -5; i <= 256; i++) {
        PyObject *small_int = PyLong_FromLong(i); // immortal: nothing to release
        bool immortal = hp_verify_immortality(small_int);
        assert(immortal);
        (void)immortal;
    }
    Py_RETURN_NONE;
}

static PyMethodDef immortal_functions[] = {
    {"test_immortal_builtins", hp_test_immortal_builtins, METH_NOARGS, nullptr},
    {"test_immortal_small_ints", hp_test_immortal_small_ints, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Returns 0, or -1 with an exception set.
int hp_init_immortal(PyObject *m) noexcept { return PyModule_AddFunctions(m, immortal_functions); }
