// Example: an object whose attributes live in an internal dict, stored by C-string name.
#include "_stageprobe.h"

// Stores and deletes attributes in a dict owned by the instance, and hands that dict, nullptr
// until the first store or delete, to ext::dict_first_getattr for look-ups. The traverse function
// reports the dict to the cycle collector. The type has no tp_clear slot, so the finalizer is what
// drops the dict and breaks a cycle running through it.
static PyObject *Example_getattro(PyObject *op, PyObject *name) noexcept {
    return ext::dict_first_getattr(op, reinterpret_cast<ExampleObject *>(op)->x_attr, name);
}

static int Example_setattr(PyObject *op, char *name, PyObject *v) noexcept {
    auto *self = reinterpret_cast<ExampleObject *>(op);
    // A deletion on a fresh instance creates the dict too, so the missing name ends in the same
    // AttributeError below.
    if (!self->x_attr && !(self->x_attr = PyDict_New()))
        return -1;
    if (v)
        return PyDict_SetItemString(self->x_attr, name, v);
    int rv = PyDict_DelItemString(self->x_attr, name);
    // Only a KeyError is replaced; other failures keep their exception.
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_SetString(PyExc_AttributeError, "delete non-existing Example attribute");
    return rv;
}

// The type itself is not visited: the default heap-type dealloc owns that reference.
static int Example_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    return ext::visit_refs(std::tie(reinterpret_cast<ExampleObject *>(op)->x_attr), visit, arg);
}

static void Example_finalize(PyObject *op) noexcept {
    ext::clear_refs(std::tie(reinterpret_cast<ExampleObject *>(op)->x_attr));
}

static PyObject *Example_demo(PyObject *, PyObject *args) noexcept {
    PyObject *o = nullptr;
    if (!PyArg_ParseTuple(args, "|O:demo", &o))
        return nullptr;
    // A str, or an instance of a subclass, comes back as the same object; another argument, or
    // none, gives None.
    if (o && PyUnicode_Check(o))
        return Py_NewRef(o);
    Py_RETURN_NONE;
}

static PyMethodDef Example_methods[] = {{"demo", Example_demo, METH_VARARGS, "demo() -> None"},
                                        {nullptr, nullptr, 0, nullptr}};

static PyType_Slot Example_Type_slots[] = {{Py_tp_doc, (void *)"The Example type"},
                                           {Py_tp_finalize, (void *)Example_finalize},
                                           {Py_tp_traverse, (void *)Example_traverse},
                                           {Py_tp_getattro, (void *)Example_getattro},
                                           {Py_tp_setattr, (void *)Example_setattr},
                                           {Py_tp_methods, Example_methods},
                                           {0, nullptr}};

PyType_Spec Example_Type_spec = {
    .name = "_testimportexec.Example",
    .basicsize = sizeof(ExampleObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = Example_Type_slots,
};
