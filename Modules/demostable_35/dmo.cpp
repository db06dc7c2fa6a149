// Dmo: attributes in an internal dict; instances come from the most recent Dmo type.
#include "demostable_35.h"

// Tracked from the start, so a cycle through the attribute dict can be collected.
PyObject *newDmoObject() noexcept {
    DmoObject *self = PyObject_GC_New(DmoObject, reinterpret_cast<PyTypeObject *>(Dmo_Type));
    if (!self)
        return nullptr;
    // Set before tracking, because Dmo_traverse reads this field and the allocation does not
    // initialise it.
    self->x_attr = nullptr;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

static int Dmo_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rv = visit(reinterpret_cast<PyObject *>(Py_TYPE(op)), arg))
        return rv;
    PyObject *attr = reinterpret_cast<DmoObject *>(op)->x_attr;
    return attr ? visit(attr, arg) : 0;
}

static int Dmo_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<DmoObject *>(op);
    // The field is emptied before the reference is dropped, as freeing the dict can run code that
    // looks at this object again.
    PyObject *attr = self->x_attr;
    self->x_attr = nullptr;
    if (attr)
        Py_DecRef(attr);
    return 0;
}

// With no dealloc slot, the type gets the interpreter's default one, which calls this finalizer;
// that is how x_attr is released when the last reference goes.
static void Dmo_finalize(PyObject *op) noexcept { Dmo_clear(op); }

static PyObject *Dmo_getattro(PyObject *op, PyObject *name) noexcept {
    PyObject *attrs = reinterpret_cast<DmoObject *>(op)->x_attr;
    if (attrs) {
        // A null alone is ambiguous: with an exception set the lookup failed, without one the name
        // is missing and the generic lookup follows. The dict comes first, so after d.demo = 1 the
        // method is hidden until that entry is deleted.
        PyObject *v = PyDict_GetItemWithError(attrs, name); // borrowed
        if (v) {
            Py_IncRef(v);
            return v;
        }
        if (PyErr_Occurred())
            return nullptr;
    }
    return PyObject_GenericGetAttr(op, name);
}

// The name arrives as a C string and is stored under an equal str key, so Dmo_getattro finds it by
// its str name.
static int Dmo_setattr(PyObject *op, char *name, PyObject *v) noexcept {
    auto *self = reinterpret_cast<DmoObject *>(op);
    if (!self->x_attr && !(self->x_attr = PyDict_New()))
        return -1;
    // A null v means delete; on a fresh object it meets the empty dict just made and raises
    // AttributeError.
    if (v)
        return PyDict_SetItemString(self->x_attr, name, v);
    int rv = PyDict_DelItemString(self->x_attr, name);
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_SetString(PyExc_AttributeError, "delete non-existing Dmo attribute");
    return rv;
}

// Returns its argument when it is a str, else None.
static PyObject *Dmo_demo(PyObject *, PyObject *args) noexcept {
    PyObject *o = nullptr;
    // The argument is optional: demo() leaves o null, so the test below checks o before reading
    // its type.
    if (!PyArg_ParseTuple(args, "|O:demo", &o))
        return nullptr;
    PyObject *result =
        o && (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_UNICODE_SUBCLASS) ? o : Py_None;
    // Both o and None are borrowed here, so one increment serves either result.
    Py_IncRef(result);
    return result;
}

static PyMethodDef Dmo_methods[] = {{"demo", Dmo_demo, METH_VARARGS, "demo() -> None"},
                                    {nullptr, nullptr, 0, nullptr}};

static PyType_Slot Dmo_Type_slots[] = {
    {Py_tp_doc, (void *)"The Dmo type"},    {Py_tp_traverse, (void *)Dmo_traverse},
    {Py_tp_clear, (void *)Dmo_clear},       {Py_tp_finalize, (void *)Dmo_finalize},
    {Py_tp_getattro, (void *)Dmo_getattro}, {Py_tp_setattr, (void *)Dmo_setattr},
    {Py_tp_methods, Dmo_methods},           {0, nullptr}};

PyType_Spec Dmo_Type_spec = {
    .name = "demostable_35.Dmo",
    .basicsize = sizeof(DmoObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = Dmo_Type_slots,
};
