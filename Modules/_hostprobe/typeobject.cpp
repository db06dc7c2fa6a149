// _hostprobe: probes of the type-object API: version tags, bases and MRO, names, slots, the
// type dictionary, lazy hash inheritance, and readying static types with and without a base.
#include "_hostprobe.h"

// clang-format off
// Readied by the import with its metatype set first; never published.
static PyTypeObject hash_tester_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hashinheritancetester",
    .tp_basicsize = sizeof(PyObject),
    .tp_dealloc = reinterpret_cast<destructor>(PyObject_Free),
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = PyType_GenericNew,
};

// Handed out one by one by get_basic_static_type; process-wide, guarded by the GIL.
static PyTypeObject basic_static_types[2] = {
    {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "BasicStaticType",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = Py_TPFLAGS_DEFAULT,
    },
    {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "BasicStaticType",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = Py_TPFLAGS_DEFAULT,
    },
};
// clang-format on
static int num_basic_static_types_used = 0; // 0..2; only grows

// Holds just the terminating entry, so a type built from it defines no slots of its own and gets
// its behaviour from object.
static PyType_Slot heap_type_name_slots[] = {{0, nullptr}};

// Shared by get_heaptype_for_name and test_get_type_dict. PyType_FromSpec splits the name at its
// last dot: "_hostprobe" becomes the module and "HeapTypeNameType" the name. The flags leave the
// type mutable, which test_get_type_dict needs in order to set an attribute on it.
static PyType_Spec heap_type_name_spec = {
    .name = "_hostprobe.HeapTypeNameType",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = heap_type_name_slots,
};

// Returns what PyType_Ready returns: 0, or -1 with an exception set. Success leaves tp_dict filled
// in, and that is the field test_lazy_hash_inheritance looks at first.
int hp_ready_hash_tester() noexcept {
    Py_SET_TYPE(&hash_tester_type, &PyType_Type);
    return PyType_Ready(&hash_tester_type);
}

// The argument as a type, or nullptr with TypeError set.
static PyTypeObject *as_type(PyObject *arg) noexcept {
    // Subclasses of type pass too, so classes with a custom metaclass are accepted.
    if (!PyType_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a type");
        return nullptr;
    }
    // Borrowed: no reference is taken, so the result is good only while the caller's argument is
    // held.
    return reinterpret_cast<PyTypeObject *>(arg);
}

// Reads the tag as it stands and does not assign one. To see a tag after type_modified, call
// type_assign_version first.
static PyObject *hp_type_get_version(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    return type ? PyLong_FromUnsignedLong(type->tp_version_tag) : nullptr;
}

static PyObject *hp_type_modified(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    if (!type)
        return nullptr;
    // Invalidates what is cached for the type and its subclasses, so a tag read earlier must not
    // be taken as current afterwards.
    PyType_Modified(type);
    Py_RETURN_NONE;
}

static PyObject *hp_type_assign_version(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    // The call reports by its result, 1 when the type has a valid tag afterwards and 0 when none
    // could be given. The number is passed on as an int, so 0 is an answer and not an exception.
    return type ? PyLong_FromLong(PyUnstable_Type_AssignVersionTag(type)) : nullptr;
}

static PyObject *hp_type_assign_specific_version_unsafe(PyObject *, PyObject *args) noexcept {
    PyObject *arg; // borrowed from args
    int version;
    if (!PyArg_ParseTuple(args, "Oi:type_assign_specific_version_unsafe", &arg, &version))
        return nullptr;
    PyTypeObject *type = as_type(arg);
    if (!type)
        return nullptr;
    // Static and immutable types share their tag with every interpreter: never forge theirs.
    if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
        // This check has to come before the two writes below, so that a refused type keeps both
        // fields as they were.
        PyErr_SetString(PyExc_TypeError, "argument must be a mutable type");
        return nullptr;
    }
    // The argument is parsed as a signed int and stored unsigned: -1 becomes 4294967295, which is
    // also what type_get_version then returns.
    type->tp_version_tag = static_cast<unsigned int>(version);
    // Counts the forced tag as one the type has used, since writing the field directly bypasses
    // the normal assignment.
    type->tp_versions_used++;
    Py_RETURN_NONE;
}

// Returns the type's own tuple and not a copy, with a new reference for the caller. A type whose
// field is still null gives None, so null never reaches the caller as a failure without an
// exception.
static PyObject *hp_type_get_tp_bases(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    if (!type)
        return nullptr;
    return Py_NewRef(type->tp_bases ? type->tp_bases : Py_None);
}

// Follows the same pattern as type_get_tp_bases: a new reference to the MRO tuple itself, or None
// while the field is null.
static PyObject *hp_type_get_tp_mro(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    if (!type)
        return nullptr;
    return Py_NewRef(type->tp_mro ? type->tp_mro : Py_None);
}

static PyObject *hp_get_type_name(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    return type ? PyType_GetName(type) : nullptr;
}

static PyObject *hp_get_type_qualname(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    return type ? PyType_GetQualName(type) : nullptr;
}

static PyObject *hp_get_type_fullyqualname(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    return type ? PyType_GetFullyQualifiedName(type) : nullptr;
}

static PyObject *hp_get_type_module_name(PyObject *, PyObject *arg) noexcept {
    PyTypeObject *type = as_type(arg);
    return type ? PyType_GetModuleName(type) : nullptr;
}

// Each call builds a separate heap type from the shared spec, so an attribute set on one result
// does not appear on the next.
static PyObject *hp_get_heaptype_for_name(PyObject *, PyObject *) noexcept {
    return PyType_FromSpec(&heap_type_name_spec);
}

static PyObject *hp_get_basic_static_type(PyObject *, PyObject *args) noexcept {
    PyObject *base = nullptr; // borrowed from args
    if (!PyArg_ParseTuple(args, "|O", &base))
        return nullptr;
    // A static type object can be set up only once, so entries are not recycled. With two entries,
    // the third call in the process ends here, whatever became of the first two.
    if (num_basic_static_types_used == 2) {
        PyErr_SetString(PyExc_RuntimeError, "no more available basic static types");
        return nullptr;
    }
    // The entry is used up even if a later check fails.
    PyTypeObject *type = &basic_static_types[num_basic_static_types_used++];
    // Without a base, both base fields stay null and PyType_Ready falls back to object.
    if (base) {
        // Called only for its check and its TypeError; the converted pointer is not needed yet.
        if (!as_type(base))
            return nullptr;
        // The tuple takes its own reference to base. The one taken for tp_base below is separate,
        // so base ends up referenced twice.
        type->tp_bases = PyTuple_Pack(1, base);
        if (!type->tp_bases)
            return nullptr;
        type->tp_base = reinterpret_cast<PyTypeObject *>(Py_NewRef(base));
        // Inherit the base's layout: a bare object's size would be too small for its instances.
        type->tp_basicsize = 0;
        // Zero in both size fields makes PyType_Ready copy the base's values. With int as base,
        // for example, the entry gets int's basic size and its per-digit item size.
        type->tp_itemsize = 0;
    }
    if (PyType_Ready(type) < 0) {
        // Drops the references stored above and leaves null behind, so the failed static entry
        // does not keep base alive. Py_CLEAR accepts fields that are still null.
        Py_CLEAR(type->tp_bases);
        Py_CLEAR(type->tp_base);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(type);
}

// Compares what PyType_GetSlot reports for int with the type's own fields, then checks the answer
// for an invalid slot number. The first mismatch raises AssertionError with that row's message.
static PyObject *hp_test_get_statictype_slots(PyObject *, PyObject *) noexcept {
    PyTypeObject *type = &PyLong_Type;
    struct Row {
        int slot;
        void *expected;
        const char *message;
    };
    // Rows with a null expectation cover slots int does not fill. It is not callable and has no
    // mapping methods, so the lookup must yield null for them as well.
    const Row rows[] = {
        {Py_tp_new, (void *)(type->tp_new), "mismatch: tp_new of long"},
        {Py_tp_repr, (void *)(type->tp_repr), "mismatch: tp_repr of long"},
        {Py_tp_call, nullptr, "mismatch: tp_call of long"},
        {Py_nb_add, (void *)(type->tp_as_number->nb_add), "mismatch: nb_add of long"},
        {Py_mp_length, nullptr, "mismatch: mp_length of long"},
        {Py_mp_ass_subscript, nullptr, "mismatch: max+1 of long"},
    };
    for (const Row &row : rows) {
        if (PyType_GetSlot(type, row.slot) != row.expected) {
            PyErr_SetString(PyExc_AssertionError, row.message);
            return nullptr;
        }
    }
    // Slot 0 is no slot: NULL with SystemError.
    if (PyType_GetSlot(type, 0) != nullptr || !PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "mismatch: slot 0 of long");
        return nullptr;
    }
    // An exception of another kind is left set and propagates to the caller as it is.
    if (!PyErr_ExceptionMatches(PyExc_SystemError))
        return nullptr;
    // The SystemError was the expected outcome. It must be cleared, because returning a value with
    // an exception still set is an error in itself.
    PyErr_Clear();
    Py_RETURN_NONE;
}

// Whether `dict` holds `key`: a memory failure on the way is the caller's error (false, set);
// a missing key is a failed check.
static bool dict_holds(PyObject *dict, const char *key) noexcept {
    PyObject *value;
    int found = PyDict_GetItemStringRef(dict, key, &value);
    // Only presence matters, so the new reference is dropped at once. On a missing key or an error
    // the call stores null, hence the X form.
    Py_XDECREF(value);
    assert(found != 0);
    return found > 0;
}

static PyObject *hp_test_get_type_dict(PyObject *, PyObject *) noexcept {
    ext::Ref int_dict = ext::Ref::steal(PyType_GetDict(&PyLong_Type));
    if (!int_dict || !dict_holds(int_dict.get(), "to_bytes"))
        return nullptr;
    ext::Ref heap = ext::Ref::steal(PyType_FromSpec(&heap_type_name_spec));
    if (!heap)
        return nullptr;
    // The attribute goes in through the type, and the dictionary is fetched afterwards. Finding
    // "new_attr" there shows that PyType_GetDict returns the dictionary the type really uses.
    if (PyObject_SetAttrString(heap.get(), "new_attr", Py_None) < 0)
        return nullptr;
    ext::Ref heap_dict =
        ext::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(heap.get())));
    if (!heap_dict || !dict_holds(heap_dict.get(), "new_attr"))
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *hp_test_lazy_hash_inheritance(PyObject *module, PyObject *) noexcept {
    static const char name[] = "test_lazy_hash_inheritance";
    PyTypeObject *type = &hash_tester_type;
    // A type that already has its dictionary has been readied, so lazy set-up can no longer be
    // observed and the probe reports success straight away.
    if (type->tp_dict != nullptr)
        Py_RETURN_NONE;
    // PyObject_New only allocates and sets the type. It does not ready it, which is why tp_dict
    // must still be null right after.
    ext::Ref obj = ext::Ref::steal(PyObject_New(PyObject, type));
    if (!obj) {
        PyErr_Clear();
        return raiseTestError(module, name, "failed to create object");
    }
    if (type->tp_dict != nullptr)
        return raiseTestError(module, name, "type initialised too soon");
    // Hashing is the step expected to ready the type. A failure's exception is cleared first, so
    // that the test error replaces it.
    if (PyObject_Hash(obj.get()) == -1) {
        PyErr_Clear();
        return raiseTestError(module, name, "could not hash object");
    }
    if (type->tp_dict == nullptr)
        return raiseTestError(module, name, "type not initialised by hash()");
    // The tester defines no hash of its own, so it must have inherited one, and it has to be the
    // same function that type itself uses.
    if (type->tp_hash != PyType_Type.tp_hash)
        return raiseTestError(module, name, "unexpected hash function");
    Py_RETURN_NONE;
}

// Has external linkage, unlike the static tables that are registered in their own file. New rows
// go before the all-null row, which ends the table.
PyMethodDef hp_typeobject_methods[] = {
    {"test_lazy_hash_inheritance", hp_test_lazy_hash_inheritance, METH_NOARGS, nullptr},
    {"test_get_statictype_slots", hp_test_get_statictype_slots, METH_NOARGS, nullptr},
    {"get_heaptype_for_name", hp_get_heaptype_for_name, METH_NOARGS, nullptr},
    {"get_type_name", hp_get_type_name, METH_O, nullptr},
    {"get_type_qualname", hp_get_type_qualname, METH_O, nullptr},
    {"get_type_fullyqualname", hp_get_type_fullyqualname, METH_O, nullptr},
    {"get_type_module_name", hp_get_type_module_name, METH_O, nullptr},
    {"test_get_type_dict", hp_test_get_type_dict, METH_NOARGS, nullptr},
    {"type_get_version", hp_type_get_version, METH_O, "type->tp_version_tag"},
    {"type_modified", hp_type_modified, METH_O, "PyType_Modified"},
    {"type_assign_specific_version_unsafe", hp_type_assign_specific_version_unsafe, METH_VARARGS,
     "forcefully assign type->tp_version_tag"},
    {"type_assign_version", hp_type_assign_version, METH_O, "PyUnstable_Type_AssignVersionTag"},
    {"type_get_tp_bases", hp_type_get_tp_bases, METH_O, nullptr},
    {"type_get_tp_mro", hp_type_get_tp_mro, METH_O, nullptr},
    {"get_basic_static_type", hp_get_basic_static_type, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
