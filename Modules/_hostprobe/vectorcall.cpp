// _hostprobe: the vectorcall protocol driven from C: the three call entry points, a function's
// replaced vectorcall, classes whose instances carry a vectorcall pointer, and static
// descriptor types that combine the method-descriptor flag with vectorcall.
#include "_hostprobe.h"

/*@signet
module _hostprobe
prefix hp_
@end*/

#include "signet/vectorcall.h"

// Items and count of an argument tuple (None: none); false with TypeError set otherwise.
static bool hp_call_args(PyObject *func_args, PyObject *const **items, Py_ssize_t *nargs) noexcept {
    if (func_args == Py_None) {
        *items = nullptr;
        *nargs = 0;
        return true;
    }
    if (!PyTuple_Check(func_args)) {
        PyErr_SetString(PyExc_TypeError, "args must be None or a tuple");
        return false;
    }
    *items = &PyTuple_GET_ITEM(func_args, 0);
    *nargs = PyTuple_GET_SIZE(func_args);
    return true;
}

/*@signet
def pyobject_fastcalldict(module, func, func_args, kwargs, /): ...
@end*/
static PyObject *hp_pyobject_fastcalldict_impl(PyObject *, PyObject *func, PyObject *func_args,
                                               PyObject *kwargs) noexcept {
    PyObject *const *items;
    Py_ssize_t nargs;
    if (!hp_call_args(func_args, &items, &nargs))
        return nullptr;
    if (kwargs == Py_None) {
        kwargs = nullptr;
    } else if (!PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "kwnames must be None or a dict");
        return nullptr;
    }
    return PyObject_VectorcallDict(func, items, static_cast<size_t>(nargs), kwargs);
}

/*@signet
def pyobject_vectorcall(module, func, func_args, kwnames, /): ...
@end*/
static PyObject *hp_pyobject_vectorcall_impl(PyObject *, PyObject *func, PyObject *func_args,
                                             PyObject *kwnames) noexcept {
    PyObject *const *items;
    Py_ssize_t nargs;
    if (!hp_call_args(func_args, &items, &nargs))
        return nullptr;
    if (kwnames == Py_None) {
        kwnames = nullptr;
    } else if (!PyTuple_Check(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "kwnames must be None or a tuple");
        return nullptr;
    } else {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        if (nargs < nkw) {
            PyErr_SetString(PyExc_ValueError, "kwnames longer than args");
            return nullptr;
        }
        // Callees take keyword names for strings without checking.
        for (Py_ssize_t i = 0; i < nkw; i++) {
            if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, i))) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
        }
        nargs -= nkw;
    }
    return PyObject_Vectorcall(func, items, static_cast<size_t>(nargs), kwnames);
}

static PyObject *hp_override_vectorcall(PyObject *, PyObject *const *, size_t,
                                        PyObject *) noexcept {
    return PyUnicode_FromString("overridden");
}

static PyObject *hp_function_setvectorcall(PyObject *, PyObject *func) noexcept {
    if (!PyFunction_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject *>(func), hp_override_vectorcall);
    Py_RETURN_NONE;
}

/*@signet
def pyvectorcall_call(module, func, argstuple, kwargs=NULL, /): ...
@end*/
static PyObject *hp_pyvectorcall_call_impl(PyObject *, PyObject *func, PyObject *argstuple,
                                           PyObject *kwargs) noexcept {
    if (!PyTuple_Check(argstuple)) {
        PyErr_SetString(PyExc_TypeError, "args must be a tuple");
        return nullptr;
    }
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "kwargs must be a dict");
        return nullptr;
    }
    return PyVectorcall_Call(func, argstuple, kwargs);
}

// ---- classes with a vectorcall pointer ----------------------------------------------------

static PyObject *hp_vectorcall_class_call(PyObject *, PyObject *, PyObject *) noexcept {
    return PyUnicode_FromString("tp_call");
}

static PyObject *hp_vectorcall_class_vectorcall(PyObject *, PyObject *const *, size_t,
                                                PyObject *) noexcept {
    return PyUnicode_FromString("vectorcall");
}

/*@signet
class VectorcallClass(name="_hostprobe.VectorcallClass", c_prefix="vectorcall_class"):
    def set_vectorcall(self, type: object(subclass_of="&PyType_Type"), /):
        "Set self's vectorcall function for `type` to one that returns \"vectorcall\""
@end*/
static PyObject *hp_vectorcall_class_set_vectorcall_impl(PyObject *self, PyObject *type) noexcept {
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    if (!PyObject_TypeCheck(self, t)) {
        ext::Ref name = ext::Ref::steal(PyType_GetName(t));
        if (name)
            PyErr_Format(PyExc_TypeError, "expected %U instance", name.get());
        return nullptr;
    }
    Py_ssize_t offset = t->tp_vectorcall_offset;
    if (offset <= 0) {
        ext::Ref name = ext::Ref::steal(PyType_GetName(t));
        if (name)
            PyErr_Format(PyExc_TypeError, "type %U has no vectorcall offset", name.get());
        return nullptr;
    }
    vectorcallfunc f = hp_vectorcall_class_vectorcall;
    std::memcpy(reinterpret_cast<char *>(self) + offset, &f, sizeof f);
    Py_RETURN_NONE;
}

static PyMethodDef vectorcall_class_methods[] = {
    hp_vectorcall_class_set_vectorcall_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Shared by every class made below: the offset is that of the class made last, and each class
// keeps the offset in force when it was made.
static PyMemberDef vectorcall_class_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, 0, Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/*@signet
def make_vectorcall_class(module, base: object(subclass_of="&PyType_Type") = NULL, /):
    """Create a class whose instances return "tpcall" when called.

When the "set_vectorcall" method is called on an instance, a vectorcall
function that returns "vectorcall" will be installed."""
@end*/
static PyObject *hp_make_vectorcall_class_impl(PyObject *, PyObject *base) noexcept {
    auto *t = base ? reinterpret_cast<PyTypeObject *>(base) : &PyBaseObject_Type;
    // The pointer goes right after the base's fields, where a variable-size base keeps items.
    if (t->tp_itemsize != 0) {
        PyErr_SetString(PyExc_TypeError, "base must have fixed-size instances");
        return nullptr;
    }
    vectorcall_class_members[0].offset = t->tp_basicsize;
    PyType_Slot slots[] = {
        {Py_tp_call, (void *)hp_vectorcall_class_call},
        {Py_tp_members, vectorcall_class_members},
        {Py_tp_methods, vectorcall_class_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        .name = "_hostprobe.VectorcallClass",
        .basicsize = static_cast<int>(t->tp_basicsize + sizeof(vectorcallfunc)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_BASETYPE,
        .slots = slots,
    };
    return PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject *>(t));
}

/*@signet
def has_vectorcall_flag(module, type: object(subclass_of="&PyType_Type"), /):
    "Return true iff Py_TPFLAGS_HAVE_VECTORCALL is set on the class."
@end*/
static PyObject *hp_has_vectorcall_flag_impl(PyObject *, PyObject *type) noexcept {
    return PyBool_FromLong(
        PyType_HasFeature(reinterpret_cast<PyTypeObject *>(type), Py_TPFLAGS_HAVE_VECTORCALL));
}

// ---- method descriptors with vectorcall -------------------------------------------------

struct MethodDescriptorObject {
    PyObject_HEAD
    vectorcallfunc vectorcall; // the entry the base type's vectorcall offset names
};

struct MethodDescriptor2Object {
    MethodDescriptorObject base; // its entry stays NULL
    vectorcallfunc vectorcall;   // the entry MethodDescriptor2's offset names
};

// True when the base record's entry is set: only instances of the base layout have it.
static PyObject *hp_method_descriptor_vectorcall(PyObject *callable, PyObject *const *, size_t,
                                                 PyObject *) noexcept {
    auto *md = reinterpret_cast<MethodDescriptorObject *>(callable);
    return PyBool_FromLong(md->vectorcall != nullptr);
}

static PyObject *hp_method_descriptor_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    auto *op = reinterpret_cast<MethodDescriptorObject *>(type->tp_alloc(type, 0));
    if (!op)
        return nullptr;
    op->vectorcall = hp_method_descriptor_vectorcall;
    return reinterpret_cast<PyObject *>(op);
}

// Allocated through the type like the base: a Python subclass needs the collector's header.
static PyObject *hp_method_descriptor2_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    auto *op = reinterpret_cast<MethodDescriptor2Object *>(type->tp_alloc(type, 0));
    if (!op)
        return nullptr;
    op->base.vectorcall = nullptr;
    op->vectorcall = hp_method_descriptor_vectorcall;
    return reinterpret_cast<PyObject *>(op);
}

static PyObject *hp_func_descr_get(PyObject *func, PyObject *obj, PyObject *) noexcept {
    if (!obj || obj == Py_None)
        return Py_NewRef(func);
    return PyMethod_New(func, obj);
}

static PyObject *hp_nop_descr_get(PyObject *func, PyObject *, PyObject *) noexcept {
    return Py_NewRef(func);
}

static PyObject *hp_call_return_args(PyObject *, PyObject *args, PyObject *) noexcept {
    return Py_NewRef(args);
}

// clang-format off
static PyTypeObject method_descriptor_base_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethodDescriptorBase",
    .tp_basicsize = sizeof(MethodDescriptorObject),
    .tp_vectorcall_offset = offsetof(MethodDescriptorObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_descr_get = hp_func_descr_get,
    .tp_new = hp_method_descriptor_new,
};

static PyTypeObject method_descriptor_derived_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethodDescriptorDerived",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
};

static PyTypeObject method_descriptor_nop_get_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethodDescriptorNopGet",
    .tp_call = hp_call_return_args,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_descr_get = hp_nop_descr_get,
};

static PyTypeObject method_descriptor2_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethodDescriptor2",
    .tp_basicsize = sizeof(MethodDescriptor2Object),
    .tp_vectorcall_offset = offsetof(MethodDescriptor2Object, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_new = hp_method_descriptor2_new,
};
// clang-format on

static PyMethodDef vectorcall_functions[] = {
    hp_pyobject_fastcalldict_METHODDEF,
    hp_pyobject_vectorcall_METHODDEF,
    {"function_setvectorcall", hp_function_setvectorcall, METH_O, nullptr},
    hp_pyvectorcall_call_METHODDEF,
    hp_make_vectorcall_class_METHODDEF,
    hp_has_vectorcall_flag_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_vectorcall(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, vectorcall_functions) < 0)
        return -1;
    if (PyType_Ready(&method_descriptor_base_type) < 0 ||
        PyModule_AddType(m, &method_descriptor_base_type) < 0)
        return -1;
    for (PyTypeObject *t : {&method_descriptor_derived_type, &method_descriptor_nop_get_type,
                            &method_descriptor2_type}) {
        t->tp_base = &method_descriptor_base_type;
        if (PyType_Ready(t) < 0 || PyModule_AddType(m, t) < 0)
            return -1;
    }
    return 0;
}
