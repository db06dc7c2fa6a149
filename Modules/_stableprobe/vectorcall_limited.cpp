// _stableprobe: a limited-API type that offers the vectorcall protocol, and vectorcalls of a
// function and of a method made from the limited API.
#include "_stableprobe.h"
#include "util.h"

#include <cstddef>

// An instance keeps its vectorcall function right after the header; the type's
// __vectorcalloffset__ member tells the interpreter where.
struct LimitedVectorCallClassObject {
    PyObject_HEAD
    vectorcallfunc vectorcall; // written by the constructor
};

static PyObject *limitedvectorcall_vectorcall(PyObject *, PyObject *const *, size_t,
                                              PyObject *) noexcept {
    return PyUnicode_FromString("vectorcall called");
}

// Arguments are ignored: any call makes an instance.
static PyObject *limitedvectorcall_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject *self = alloc(type, 0);
    if (!self)
        return nullptr;
    reinterpret_cast<LimitedVectorCallClassObject *>(self)->vectorcall =
        limitedvectorcall_vectorcall;
    return self;
}

static PyObject *limitedvectorcall_call(PyObject *, PyObject *, PyObject *) noexcept {
    return PyUnicode_FromString("tp_call called");
}

// The keyword-name tuple ("baz",); a new reference.
static PyObject *sp_baz_kwnames() noexcept {
    ext::Ref kwnames = ext::Ref::steal(PyTuple_New(1));
    if (!kwnames)
        return nullptr;
    PyObject *baz = PyUnicode_InternFromString("baz");
    if (!baz || PyTuple_SetItem(kwnames.get(), 0, baz) < 0)
        return nullptr;
    return kwnames.release();
}

// callable("foo", baz="bar"), with slot 0 of the argument array free for the callee.
static PyObject *sp_call_vectorcall(PyObject *, PyObject *callable) noexcept {
    ext::Ref foo = ext::Ref::steal(PyUnicode_FromString("foo"));
    ext::Ref bar = ext::Ref::steal(PyUnicode_FromString("bar"));
    ext::Ref kwnames = ext::Ref::steal(foo && bar ? sp_baz_kwnames() : nullptr);
    if (!kwnames)
        return nullptr;
    PyObject *args[3] = {nullptr, foo.get(), bar.get()};
    return PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               kwnames.get());
}

// callable.f("foo", baz="bar").
static PyObject *sp_call_vectorcall_method(PyObject *, PyObject *callable) noexcept {
    ext::Ref name = ext::Ref::steal(PyUnicode_FromString("f"));
    ext::Ref foo = ext::Ref::steal(name ? PyUnicode_FromString("foo") : nullptr);
    ext::Ref bar = ext::Ref::steal(foo ? PyUnicode_FromString("bar") : nullptr);
    ext::Ref kwnames = ext::Ref::steal(bar ? sp_baz_kwnames() : nullptr);
    if (!kwnames)
        return nullptr;
    PyObject *args[3] = {callable, foo.get(), bar.get()};
    return PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames.get());
}

static PyMemberDef limitedvectorcall_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(LimitedVectorCallClassObject, vectorcall),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef vectorcall_limited_methods[] = {
    {"call_vectorcall", sp_call_vectorcall, METH_O,
     "call_vectorcall($module, callable, /)\n--\n\n"},
    {"call_vectorcall_method", sp_call_vectorcall_method, METH_O,
     "call_vectorcall_method($module, callable, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
static PyType_Slot limitedvectorcall_slots[] = {
    {Py_tp_new, (void *)limitedvectorcall_new},
    {Py_tp_call, (void *)limitedvectorcall_call},
    {Py_tp_members, limitedvectorcall_members},
    {0, nullptr},
};

static PyType_Spec limitedvectorcall_spec = {
    .name = "_stableprobe.LimitedVectorCallClass",
    .basicsize = sizeof(LimitedVectorCallClassObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
    .slots = limitedvectorcall_slots,
};

int sp_init_vectorcall_limited(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, vectorcall_limited_methods) < 0)
        return -1;
    // Published under its short name; the module's dictionary holds the type.
    ext::Ref type =
        ext::Ref::steal(reinterpret_cast<PyObject *>(ext::add_type(m, &limitedvectorcall_spec)));
    return type ? 0 : -1;
}
