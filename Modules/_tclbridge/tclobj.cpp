// _tclbridge: the Tcl_Obj type, a Tcl value that has no Python counterpart.
#include "_tclbridge.h"

// Wraps a counted reference to a Tcl value as a garbage-collected Python object. The value
// supplies the text for str, repr and comparison, and its type pointer supplies the type name.
// Reading the string attribute caches the converted text, which str and repr then reuse. The cache
// can be dropped and rebuilt, but the value must last until deallocation.
static TclObjObject *as_tclobj(PyObject *self) noexcept {
    return reinterpret_cast<TclObjObject *>(self);
}

PyObject *tclobj_new(Tcl_Obj *arg) noexcept {
    TclObjObject *self = PyObject_GC_New(TclObjObject, tclobj_type);
    if (!self)
        return nullptr;
    Tcl_IncrRefCount(arg);
    self->value = arg;
    self->string = nullptr;
    // Tracked last, since a collection may call traverse, which reads the string field.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

static int tclobj_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // Instances of a heap type own a reference to it, so the collector must see that too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_tclobj(self)->string);
    return 0;
}

// Leaves the Tcl value in place, so an object cleared by the collector can still produce its text.
static int tclobj_clear(PyObject *self) noexcept {
    Py_CLEAR(as_tclobj(self)->string);
    return 0;
}

static void tclobj_finalize(PyObject *self) noexcept {
    tclobj_clear(self);
    if (Tcl_Obj *v = std::exchange(as_tclobj(self)->value, nullptr))
        Tcl_DecrRefCount(v);
}

static PyObject *tclobj_str(PyObject *self) noexcept {
    if (PyObject *s = as_tclobj(self)->string)
        return Py_NewRef(s);
    // Converts afresh without filling the cache; only the string getter stores the result.
    return unicode_from_tcl_obj(as_tclobj(self)->value);
}

static PyObject *tclobj_repr(PyObject *self) noexcept {
    ext::Ref s = ext::Ref::steal(tclobj_str(self));
    if (!s)
        return nullptr;
    const Tcl_ObjType *type = as_tclobj(self)->value->typePtr;
    // An untyped value holding abc gives <(null) object: 'abc'>.
    return PyUnicode_FromFormat("<%s object: %R>", type ? type->name : "(null)", s.get());
}

static PyObject *tclobj_richcompare(PyObject *self, PyObject *other, int op) noexcept {
    if (!is_tclobj(self) || !is_tclobj(other))
        Py_RETURN_NOTIMPLEMENTED;
    // Order is that of the text bytes, not of numbers: 10 sorts before 9 because '1' is less than
    // '9'. The same object is equal without building any string.
    int result = self == other ? 0
                               : strcmp(Tcl_GetString(tclobj_value(self)),
                                        Tcl_GetString(tclobj_value(other)));
    Py_RETURN_RICHCOMPARE(result, 0, op);
}

static PyObject *tclobj_get_typename(PyObject *self, void *) noexcept {
    const Tcl_ObjType *type = as_tclobj(self)->value->typePtr;
    // An untyped value yields an empty name here, unlike the "(null)" in repr.
    return unicode_from_tcl_string(type ? type->name : "");
}

static PyObject *tclobj_get_string(PyObject *self, void *) noexcept {
    TclObjObject *o = as_tclobj(self);
    // A failed conversion leaves the field null, so the next read tries again.
    if (!o->string && !(o->string = unicode_from_tcl_obj(o->value)))
        return nullptr;
    return Py_NewRef(o->string);
}

static PyGetSetDef tclobj_getset[] = {
    {"typename", tclobj_get_typename, nullptr, "name of the Tcl type", nullptr},
    {"string", tclobj_get_string, nullptr,
     "the string representation of this object, either as str or bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Comparison without a hash slot makes instances unhashable.
static PyType_Slot tclobj_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<tclobj_finalize>},
                                     {Py_tp_traverse, (void *)tclobj_traverse},
                                     {Py_tp_clear, (void *)tclobj_clear},
                                     {Py_tp_repr, (void *)tclobj_repr},
                                     {Py_tp_str, (void *)tclobj_str},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_richcompare, (void *)tclobj_richcompare},
                                     {Py_tp_getset, tclobj_getset},
                                     {0, nullptr}};

PyType_Spec tclobj_spec = {
    .name = "_tclbridge.Tcl_Obj",
    .basicsize = sizeof(TclObjObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = tclobj_slots,
};
