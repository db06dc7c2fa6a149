// Dmo: attributes in an internal dict, a buffer with an export counter, and a method that
// receives its defining class.
#include "demostable.h"

// Tracked from the start, so a cycle through the attribute dict can be collected.
PyObject *newDmoObject(PyObject *module) noexcept {
    auto *st = ext::module_state<demostable_state>(module);
    if (!st)
        return nullptr;
    // The type comes from this module instance's state, so the exec step must have stored it. The
    // allocation leaves the fields below unset.
    DmoObject *self = PyObject_GC_New(DmoObject, st->Dmo_Type);
    if (!self)
        return nullptr;
    // Every field is set before tracking, because a collection may call Dmo_traverse as soon as
    // the object is tracked.
    self->x_attr = nullptr;
    std::memset(self->x_buffer, 0, sizeof self->x_buffer);
    self->x_exports = 0;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

// An instance holds a reference to its heap type, so the type is visited too; otherwise a cycle
// through the type could not be collected.
static int Dmo_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rv = ext::visit_type(op, visit, arg))
        return rv;
    return ext::visit_refs(std::tie(reinterpret_cast<DmoObject *>(op)->x_attr), visit, arg);
}

// Reached from the collector, the finalizer and deallocation, so it may meet an x_attr that is
// already empty.
static int Dmo_clear(PyObject *op) noexcept {
    ext::clear_refs(std::tie(reinterpret_cast<DmoObject *>(op)->x_attr));
    return 0;
}

static void Dmo_finalize(PyObject *op) noexcept { Dmo_clear(op); }

static PyObject *Dmo_getattro(PyObject *op, PyObject *name) noexcept {
    return ext::dict_first_getattr(op, reinterpret_cast<DmoObject *>(op)->x_attr, name);
}

static int Dmo_setattro(PyObject *op, PyObject *name, PyObject *v) noexcept {
    auto *self = reinterpret_cast<DmoObject *>(op);
    // A delete on a fresh object also creates the dict; the lookup then misses and ends as
    // AttributeError.
    if (!self->x_attr && !(self->x_attr = PyDict_New()))
        return -1;
    // A null v means delete. Stores skip descriptors, so assigning x_exports adds a dict entry
    // instead of failing as read-only.
    if (v)
        return PyDict_SetItem(self->x_attr, name, v);
    int rv = PyDict_DelItem(self->x_attr, name);
    // Only a missing key is translated; other errors, such as one raised while comparing keys,
    // pass through.
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_SetString(PyExc_AttributeError, "delete non-existing Dmo attribute");
        return -1;
    }
    return rv;
}

static int Dmo_getbuffer(PyObject *op, Py_buffer *view, int flags) noexcept {
    auto *self = reinterpret_cast<DmoObject *>(op);
    // The 0 asks for a writable view. The view holds a reference to op, so the buffer outlives
    // neither its object nor its users. Only a successful export is counted, since only that one
    // is released later.
    int rv = PyBuffer_FillInfo(view, op, self->x_buffer, sizeof self->x_buffer, 0, flags);
    if (rv == 0)
        self->x_exports++;
    return rv;
}

// The caller drops the view's reference to the object itself, so only the counter changes here.
static void Dmo_releasebuffer(PyObject *op, Py_buffer *) noexcept {
    reinterpret_cast<DmoObject *>(op)->x_exports--;
}

static PyObject *Dmo_get_x_exports(PyObject *op, void *) noexcept {
    return PyLong_FromSsize_t(reinterpret_cast<DmoObject *>(op)->x_exports);
}

// Returns its argument when it is a str or an instance of the defining class, else None.
static PyObject *Dmo_demo(PyObject *, PyTypeObject *defining_class, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Null and an empty tuple both mean no keywords. Keyword values would follow the positional
    // ones in args and are not counted in nargs.
    if (kwnames && PyObject_Size(kwnames) != 0) {
        PyErr_SetString(PyExc_TypeError, "demo() takes no keyword arguments");
        return nullptr;
    }
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "demo() takes exactly 1 argument");
        return nullptr;
    }
    PyObject *o = args[0];
    // The flag also covers subclasses of str. A Dmo made by another instance of this module has a
    // different type, so it gives None.
    if ((PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_UNICODE_SUBCLASS) ||
        PyObject_TypeCheck(o, defining_class))
        return Py_NewRef(o);
    Py_RETURN_NONE;
}

static PyMethodDef Dmo_methods[] = {
    {"demo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Dmo_demo)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "demo(o) -> o"},
    {nullptr, nullptr, 0, nullptr}};

static PyGetSetDef Dmo_getsetlist[] = {{"x_exports", Dmo_get_x_exports, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot Dmo_Type_slots[] = {
    {Py_tp_doc, (void *)"A class that explicitly stores attributes in an internal dict"},
    {Py_tp_traverse, (void *)Dmo_traverse},
    {Py_tp_clear, (void *)Dmo_clear},
    {Py_tp_finalize, (void *)Dmo_finalize},
    {Py_tp_dealloc, (void *)ext::gc_dealloc<Dmo_clear>},
    {Py_tp_getattro, (void *)Dmo_getattro},
    {Py_tp_setattro, (void *)Dmo_setattro},
    {Py_tp_methods, Dmo_methods},
    {Py_bf_getbuffer, (void *)Dmo_getbuffer},
    {Py_bf_releasebuffer, (void *)Dmo_releasebuffer},
    {Py_tp_getset, Dmo_getsetlist},
    {0, nullptr}};

// The GC flag goes with the traverse slot and with PyObject_GC_New above. Without the base type
// flag, Python code cannot subclass Dmo.
PyType_Spec Dmo_Type_spec = {
    .name = "demostable.Dmo",
    .basicsize = sizeof(DmoObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = Dmo_Type_slots,
};
