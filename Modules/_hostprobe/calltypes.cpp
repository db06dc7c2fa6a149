// _hostprobe: static types that probe single protocol slots, list subclassing, class
// subscription, the six C calling conventions, and a container without GC support; and the
// calling-convention functions themselves.  The type records are process-wide.
#include "_hostprobe.h"

// ---- the calling conventions ---------------------------------------------------------------

// "self" as the tests see it: None where the interpreter passes NULL (static methods).
static PyObject *self_or_none(PyObject *self) noexcept { return self ? self : Py_None; }

// The interpreter has already packed the positional arguments, so a call with 1 and 2 returns
// (self, (1, 2)). The "O" units take their own references, which leaves the borrowed inputs
// untouched.
static PyObject *hp_meth_varargs(PyObject *self, PyObject *args) noexcept {
    return Py_BuildValue("(OO)", self_or_none(self), args);
}

// kwargs is NULL when the call has no keywords. It is shown as None, which a test can tell from an
// empty dict.
static PyObject *hp_meth_varargs_keywords(PyObject *self, PyObject *args,
                                          PyObject *kwargs) noexcept {
    return Py_BuildValue("(OOO)", self_or_none(self), args, kwargs ? kwargs : Py_None);
}

// METH_O hands over the single argument itself, so the second item of the result is the bare
// object and not a 1-tuple.
static PyObject *hp_meth_o(PyObject *self, PyObject *arg) noexcept {
    return Py_BuildValue("(OO)", self_or_none(self), arg);
}

// Returns self alone, not in a tuple, because there are no arguments to report. The reference is
// new since self is borrowed.
static PyObject *hp_meth_noargs(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(self_or_none(self));
}

// A new tuple of the vector's first `nargs` entries.
static PyObject *tuple_of(PyObject *const *args, Py_ssize_t nargs) noexcept {
    // With nargs 0 the loop never runs and args is not read, so a NULL vector is acceptable here.
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple)
        return nullptr;
    // PyTuple_SET_ITEM steals a reference, while the vector only lends its entries. Hence a new
    // reference is taken for each one.
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

// The vector belongs to the caller, so its entries are gathered into a tuple first. Py_BuildValue
// adds its own reference to that tuple, and the Ref drops the local one on return.
static PyObject *hp_meth_fastcall(PyObject *self, PyObject *const *args,
                                  Py_ssize_t nargs) noexcept {
    ext::Ref positional = ext::Ref::steal(tuple_of(args, nargs));
    if (!positional)
        return nullptr;
    return Py_BuildValue("(OO)", self_or_none(self), positional.get());
}

// For a call f(1, 2, a=3) the vector is [1, 2, 3], nargs is 2 and kwnames is ("a",). The result is
// then (self, (1, 2), {"a": 3}). nargs counts positional arguments only.
static PyObject *hp_meth_fastcall_keywords(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) noexcept {
    ext::Ref positional = ext::Ref::steal(tuple_of(args, nargs));
    if (!positional)
        return nullptr;
    // dict(**keywords): the keyword values follow the positional ones in the vector.
    PyObject *const *kwvalues = args ? args + nargs : nullptr;
    // Zero positional arguments are passed, so the vector starts directly at the keyword values. A
    // NULL kwnames gives an empty dict, so this convention reports {} where the varargs one
    // reports None.
    ext::Ref keywords = ext::Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyDict_Type), kwvalues, 0, kwnames));
    if (!keywords)
        return nullptr;
    return Py_BuildValue("(OOO)", self_or_none(self), positional.get(), keywords.get());
}

// The six conventions with `extra` (METH_CLASS, METH_STATIC or 0) added to each entry.
#define HP_CALLING_CONVENTIONS(extra)                                                              \
    {"meth_varargs", hp_meth_varargs, METH_VARARGS | (extra), nullptr},                            \
        {"meth_varargs_keywords", hp_cfunc(hp_meth_varargs_keywords),                              \
         METH_VARARGS | METH_KEYWORDS | (extra), nullptr},                                         \
        {"meth_o", hp_meth_o, METH_O | (extra), nullptr},                                          \
        {"meth_noargs", hp_meth_noargs, METH_NOARGS | (extra), nullptr},                           \
        {"meth_fastcall", hp_cfunc(hp_meth_fastcall), METH_FASTCALL | (extra), nullptr}, {         \
        "meth_fastcall_keywords", hp_cfunc(hp_meth_fastcall_keywords),                             \
            METH_FASTCALL | METH_KEYWORDS | (extra), nullptr                                       \
    }

// ---- create_cfunction ---------------------------------------------------------------------

static PyObject *hp_create_cfunction(PyObject *module, PyObject *) noexcept;

// The one record every made function shares; distinct from the module's own entry.
static PyMethodDef create_cfunction_def = {"create_cfunction", hp_create_cfunction, METH_NOARGS,
                                           nullptr};

// Each call makes a new function object bound to the same module. Calling the result makes another
// in turn, because the shared record points back to this function. The record is static since the
// function objects keep a pointer to it.
static PyObject *hp_create_cfunction(PyObject *module, PyObject *) noexcept {
    return PyCMethod_New(&create_cfunction_def, module, nullptr, nullptr);
}

// As module-level functions these receive the module as self. The same six functions serve the
// method tables of the classes below, where only the added flag changes what self is.
PyMethodDef hp_calltype_methods[] = {
    {"create_cfunction", hp_create_cfunction, METH_NOARGS, nullptr},
    HP_CALLING_CONVENTIONS(0),
    {nullptr, nullptr, 0, nullptr},
};

// ---- matmulType and ipowType --------------------------------------------------------------

static void matmul_dealloc(PyObject *self) noexcept { Py_TYPE(self)->tp_free(self); }

// The slot receives the operands in source order, even when the instance is on the right: 3 @ m
// gives ("matmul", 3, m). Neither operand's type may therefore be assumed.
static PyObject *matmul_matmul(PyObject *left, PyObject *right) noexcept {
    return Py_BuildValue("(sOO)", "matmul", left, right);
}

// The statement m @= x binds m to the returned tuple. The different tag shows that the in-place
// slot ran and not the fallback to the binary one.
static PyObject *matmul_imatmul(PyObject *left, PyObject *right) noexcept {
    return Py_BuildValue("(sOO)", "imatmul", left, right);
}

// The remaining number slots stay NULL, so the type itself supports no other arithmetic.
static PyNumberMethods matmul_as_number = {
    .nb_matrix_multiply = matmul_matmul,
    .nb_inplace_matrix_multiply = matmul_imatmul,
};

// clang-format off
static PyTypeObject matmul_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "matmulType",
    .tp_basicsize = sizeof(PyObject),
    .tp_dealloc = matmul_dealloc,
    .tp_as_number = &matmul_as_number,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "C level type with matrix operations defined",
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_Free,
};
// clang-format on

static PyObject *ipow_ipow(PyObject *, PyObject *exponent, PyObject *modulus) noexcept {
    // The statement x **= 2 has no modulus, and the interpreter passes None for it, so the result
    // is (2, None). A modulus given through the C API shows up as the second item.
    return PyTuple_Pack(2, exponent, modulus);
}

// Only the in-place slot is filled, so the type itself does not implement a plain x ** y.
static PyNumberMethods ipow_as_number = {.nb_inplace_power = ipow_ipow};

// clang-format off
static PyTypeObject ipow_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "ipowType",
    .tp_basicsize = sizeof(PyObject),
    .tp_as_number = &ipow_as_number,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = PyType_GenericNew,
};
// clang-format on

// ---- awaitType ----------------------------------------------------------------------------

struct AwaitObject {
    // The object header comes first so that a PyObject pointer and an AwaitObject pointer can be
    // cast to each other.
    PyObject_HEAD
    PyObject *ao_iterator; // owned; what awaiting the instance iterates
};

// Takes exactly one positional argument and ignores keywords. The argument's type is not checked
// here: an object that is no iterator is accepted and makes a later await fail.
static PyObject *await_new(PyTypeObject *type, PyObject *args, PyObject *) noexcept {
    PyObject *iterator; // borrowed from args
    if (!PyArg_UnpackTuple(args, "awaitObject", 1, 1, &iterator))
        return nullptr;
    // Allocation comes after parsing, so a bad argument list leaves no half-built instance to
    // release.
    auto *self = reinterpret_cast<AwaitObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->ao_iterator = Py_NewRef(iterator);
    return reinterpret_cast<PyObject *>(self);
}

// The held reference is dropped while the instance's memory is still valid, and only then is the
// memory freed.
static void await_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<AwaitObject *>(op);
    Py_CLEAR(self->ao_iterator);
    Py_TYPE(op)->tp_free(op);
}

// Hands out the stored object itself, not a fresh iterator, so two awaits of one instance share
// the same iteration state.
static PyObject *await_await(PyObject *op) noexcept {
    return Py_NewRef(reinterpret_cast<AwaitObject *>(op)->ao_iterator);
}

// With am_await filled, an await expression on an instance asks await_await for the iterator to
// run.
static PyAsyncMethods await_as_async = {.am_await = await_await};

// clang-format off
static PyTypeObject await_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "awaitType",
    .tp_basicsize = sizeof(AwaitObject),
    .tp_dealloc = await_dealloc,
    .tp_as_async = &await_as_async,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "C level type with tp_as_async",
    .tp_new = await_new,
    .tp_free = PyObject_Free,
};
// clang-format on

// ---- MyList -------------------------------------------------------------------------------

struct MyListObject {
    // The list part must stay first, because the inherited list code treats the instance as a
    // plain PyListObject.
    PyListObject list;
    int deallocated; // 0 once constructed, 1 once deallocated: a second deallocation is fatal
};

// Passing type on to the list's constructor makes the allocation use the derived size, which
// leaves room for the extra field. The elements are filled in later by the inherited initialiser.
static PyObject *mylist_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    PyObject *op = PyList_Type.tp_new(type, args, kwargs);
    if (!op)
        return nullptr;
    reinterpret_cast<MyListObject *>(op)->deallocated = 0;
    return op;
}

static void mylist_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<MyListObject *>(op);
    if (self->deallocated) {
        // The instance's memory is already gone: no Python-level recovery is sound.
        Py_FatalError("MyList instance deallocated twice");
    }
    // Set before the list's deallocator runs, since that frees the memory holding the flag.
    self->deallocated = 1;
    // Calls the list type's slot directly. Going through the object's own type would lead back
    // into this function and to the fatal error.
    PyList_Type.tp_dealloc(op);
}

// clang-format off
static PyTypeObject mylist_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MyList",
    .tp_basicsize = sizeof(MyListObject),
    .tp_dealloc = mylist_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = mylist_new,
};
// clang-format on

// ---- GenericAlias and Generic -------------------------------------------------------------

struct GenericAliasObject {
    // Instances come from generic_class_getitem, which stores the subscript in item. The type has
    // no GC support, so the reference is released by reference counting alone.
    PyObject_HEAD
    PyObject *item; // owned; the base a class statement gets from __mro_entries__
};

// Releases item first and then frees the memory through the object's actual type, which also suits
// a subclass.
static void generic_alias_dealloc(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<GenericAliasObject *>(op)->item);
    Py_TYPE(op)->tp_free(op);
}

// The statement class C(Generic[int]) finds an alias among its bases and calls this method. The
// returned tuple (int,) takes the alias's place, so C derives from int. The original bases passed
// as the argument are not needed.
static PyObject *generic_alias_mro_entries(PyObject *op, PyObject *) noexcept {
    return PyTuple_Pack(1, reinterpret_cast<GenericAliasObject *>(op)->item);
}

static PyMethodDef generic_alias_methods[] = {
    {"__mro_entries__", generic_alias_mro_entries, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
static PyTypeObject generic_alias_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "GenericAlias",
    .tp_basicsize = sizeof(GenericAliasObject),
    .tp_dealloc = generic_alias_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = generic_alias_methods,
};
// clang-format on

static PyObject *generic_class_getitem(PyObject *, PyObject *item) noexcept {
    // PyObject_New does not clear the fields after the header. item must be set before the alias
    // can be released, as the deallocator reads it.
    GenericAliasObject *alias = PyObject_New(GenericAliasObject, &generic_alias_type);
    if (!alias)
        return nullptr;
    alias->item = Py_NewRef(item);
    return reinterpret_cast<PyObject *>(alias);
}

// The subscript Generic[x] on the class itself calls this entry. METH_CLASS makes the class the
// first argument, which the function ignores.
static PyMethodDef generic_methods[] = {
    {"__class_getitem__", generic_class_getitem, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
static PyTypeObject generic_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Generic",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = generic_methods,
};
// clang-format on

// ---- MethInstance, MethClass, MethStatic --------------------------------------------------

static PyMethodDef meth_instance_methods[] = {
    HP_CALLING_CONVENTIONS(0),
    {nullptr, nullptr, 0, nullptr},
};

// METH_CLASS binds to the class, so self is MethClass whether the call goes through the class or
// an instance.
static PyMethodDef meth_class_methods[] = {
    HP_CALLING_CONVENTIONS(METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};

// METH_STATIC passes NULL as self, and self_or_none reports it as None.
static PyMethodDef meth_static_methods[] = {
    HP_CALLING_CONVENTIONS(METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
static PyTypeObject meth_instance_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethInstance",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Class with normal (instance) methods to test calling conventions",
    .tp_methods = meth_instance_methods,
    .tp_new = PyType_GenericNew,
};
// clang-format on

// clang-format off
static PyTypeObject meth_class_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethClass",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Class with class methods to test calling conventions",
    .tp_methods = meth_class_methods,
    .tp_new = PyType_GenericNew,
};
// clang-format on

// clang-format off
static PyTypeObject meth_static_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "MethStatic",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Class with static methods to test calling conventions",
    .tp_methods = meth_static_methods,
    .tp_new = PyType_GenericNew,
};
// clang-format on

// ---- ContainerNoGC ------------------------------------------------------------------------

struct ContainerNoGCObject {
    // The type sets no GC flag and has no traverse function, so the collector cannot see the
    // reference held in value.
    PyObject_HEAD
    PyObject *value; // owned; never NULL once constructed
};

// Requires one argument, given by position or as value=. The cast is there because the parser's
// parameter is not const-qualified; the names are only read.
static PyObject *container_nogc_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    static const char *kwlist[] = {"value", nullptr};
    PyObject *value; // borrowed from the arguments
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char **>(kwlist), &value))
        return nullptr;
    auto *self = reinterpret_cast<ContainerNoGCObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    // The parser only lends value, so the instance takes its own reference to keep it beyond the
    // call.
    self->value = Py_NewRef(value);
    return reinterpret_cast<PyObject *>(self);
}

// The type allows subclasses, and their instances may be allocated differently. Freeing through
// tp_free of the actual type matches the way the instance was made.
static void container_nogc_dealloc(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<ContainerNoGCObject *>(op)->value);
    Py_TYPE(op)->tp_free(op);
}

// Py_READONLY refuses assignment and deletion from Python, so value stays the object given at
// construction.
static PyMemberDef container_nogc_members[] = {
    {"value", _Py_T_OBJECT, offsetof(ContainerNoGCObject, value), Py_READONLY,
     "a container value for test purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

// clang-format off
static PyTypeObject container_nogc_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_hostprobe.ContainerNoGC",
    .tp_basicsize = sizeof(ContainerNoGCObject),
    .tp_dealloc = container_nogc_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_members = container_nogc_members,
    .tp_new = container_nogc_new,
};
// clang-format on

// ---- readying -----------------------------------------------------------------------------

// Readies a static type and adds it under `name`; the module holds one reference.
static int add_static_type(PyObject *m, const char *name, PyTypeObject *type) noexcept {
    // Fills in inherited slots and the type's dict, and returns at once for a type that is already
    // ready. This lets a repeated import call it again on the shared records.
    if (PyType_Ready(type) < 0)
        return -1;
    return PyModule_AddObjectRef(m, name, reinterpret_cast<PyObject *>(type));
}

// The base of MyList must be set before the loop readies the type. Left unset, PyType_Ready would
// choose object as the base, and neither the list layout nor the call to the list's deallocator
// would fit.
int hp_ready_calltypes(PyObject *m) noexcept {
    mylist_type.tp_base = &PyList_Type;
    // Each name is the attribute set on the module and is given separately from the type's own
    // tp_name.
    const std::pair<const char *, PyTypeObject *> types[] = {
        {"matmulType", &matmul_type},
        {"ipowType", &ipow_type},
        {"awaitType", &await_type},
        {"MyList", &mylist_type},
        {"GenericAlias", &generic_alias_type},
        {"Generic", &generic_type},
        {"MethInstance", &meth_instance_type},
        {"MethClass", &meth_class_type},
        {"MethStatic", &meth_static_type},
    };
    // Stops at the first failure with its exception set. Types added before it stay in the module,
    // and the caller sees -1.
    for (auto [name, type] : types)
        if (add_static_type(m, name, type) < 0)
            return -1;
    return 0;
}

// A step of its own, apart from the table above, so the import can place it separately. The dotted
// tp_name makes the type report _hostprobe as its module and ContainerNoGC as its name.
int hp_ready_container_nogc(PyObject *m) noexcept {
    return add_static_type(m, "ContainerNoGC", &container_nogc_type);
}
