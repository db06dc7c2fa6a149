// _hostprobe: heap types made from PyType_Spec records: with and without the collector, with explicit and
// managed instance dicts and weak-reference lists, a buffer, an overridden __setattr__, a
// finalizer that changes the object's class, metaclasses made the same way and a variable-size
// type that finds its items through PyObject_GetItemData.
#include "_hostprobe.h"

// The module definition, remembered at part-init for the finalizer, which finds its module in
// the current interpreter through it.
static PyModuleDef *heaptype_module_def = nullptr;

// Instance layout of HeapCType and HeapGcCType, and the first part of two larger records below.
// With a 16-byte object header, value lies at byte 16 and padding to pointer alignment brings the
// record to 24 bytes.
struct HeapCTypeObject {
    PyObject_HEAD
    int value;
};

// The base record must stay first: a pointer to this record is then also a pointer to a
// HeapCTypeObject, so heapctype_init and the inherited value member work on it unchanged. With a
// 24-byte base, value2 lies at byte 24.
struct HeapCTypeSubclassObject {
    HeapCTypeObject base;
    int value2;
};

// Only the layout is taken from HeapCTypeObject. The type built on this record does not have
// HeapCType as its base, and it neither initializes value nor exposes it as a member.
struct HeapCTypeWithBufferObject {
    HeapCTypeObject base;
    char buffer[4];
};

// Used by the types with a positive and with a negative dict offset. The interpreter locates the
// field through the __dictoffset__ entry of the type's member table and fills it when a dict is
// first needed.
struct HeapCTypeWithDictObject {
    PyObject_HEAD
    PyObject *dict; // owned, may be NULL
};

struct HeapCTypeWithWeakrefObject {
    PyObject_HEAD
    PyObject *weakreflist; // the interpreter's list of weak references, may be NULL
};

// Python code reads the field as pvalue, but assigns it as value, which heapctypesetattr_setattro
// catches.
struct HeapCTypeSetattrObject {
    PyObject_HEAD
    long value;
};

// ---- test functions -------------------------------------------------------------------------

static PyType_Slot empty_slots[] = {{0, nullptr}};

// A bare record with no fields and no slots of its own, so that the metaclass passed to
// hp_pytype_fromspec_meta is what varies between calls.
static PyType_Spec heapctype_via_metaclass_spec = {
    .name = "_hostprobe.HeapCTypeViaMetaclass",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = empty_slots,
};

static PyObject *hp_pytype_fromspec_meta(PyObject *, PyObject *meta) noexcept {
    // The check guards the cast below and asks only that the argument be a type object: int passes
    // it too. Whether the type can serve as a metaclass is left to PyType_FromMetaclass.
    if (!PyType_Check(meta)) {
        PyErr_SetString(PyExc_TypeError,
                        "pytype_fromspec_meta: must be invoked with a type argument!");
        return nullptr;
    }
    // The null module leaves the type without an associated module, and the null bases make it
    // derive from object unless the record names a base, which this one does not.
    return PyType_FromMetaclass(reinterpret_cast<PyTypeObject *>(meta), nullptr,
                                &heapctype_via_metaclass_spec, nullptr);
}

static PyObject *hp_simple_str(PyObject *) noexcept { return PyUnicode_FromString("<test>"); }

// The interpreter must keep its own copies of everything a PyType_Spec lends it: the record,
// its name, doc and slots are overwritten and freed before the type is used.
static PyObject *hp_test_type_from_ephemeral_spec(PyObject *, PyObject *) noexcept {
    static const char name[] = "hostprobe._Test";
    static const char doc[] = "a test class";
    auto *spec = static_cast<PyType_Spec *>(PyMem_Malloc(sizeof(PyType_Spec)));
    auto *name_copy = static_cast<char *>(PyMem_Malloc(sizeof name));
    auto *doc_copy = static_cast<char *>(PyMem_Malloc(sizeof doc));
    auto *slots = static_cast<PyType_Slot *>(PyMem_Malloc(3 * sizeof(PyType_Slot)));
    ext::Ref type;
    // The four blocks are tested together, and a failure leaves type empty. Control still runs
    // through the shared cleanup below, which therefore has to accept any mix of null and
    // allocated blocks.
    if (!spec || !name_copy || !doc_copy || !slots) {
        PyErr_NoMemory();
    } else {
        std::memcpy(name_copy, name, sizeof name);
        std::memcpy(doc_copy, doc, sizeof doc);
        slots[0] = {Py_tp_str, (void *)hp_simple_str};
        slots[1] = {Py_tp_doc, doc_copy};
        slots[2] = {0, nullptr};
        *spec = {name_copy, sizeof(PyObject), 0, 0, slots};
        type = ext::Ref::steal(PyType_FromSpec(spec));
    }
    // Overwriting before freeing makes a kept pointer show up at once: a type still reading the
    // old name or slots would find 0xDD bytes, where freed memory might by chance still hold the
    // right text.
    if (spec)
        std::memset(spec, 0xDD, sizeof(PyType_Spec));
    if (name_copy)
        std::memset(name_copy, 0xDD, sizeof name);
    if (doc_copy)
        std::memset(doc_copy, 0xDD, sizeof doc);
    if (slots)
        std::memset(slots, 0xDD, 3 * sizeof(PyType_Slot));
    // PyMem_Free accepts null, so blocks that were never allocated need no test here.
    PyMem_Free(spec);
    PyMem_Free(name_copy);
    PyMem_Free(doc_copy);
    PyMem_Free(slots);
    // Reached after the cleanup for both kinds of failure, with the exception already set by
    // PyErr_NoMemory or by PyType_FromSpec.
    if (!type)
        return nullptr;
    auto *t = reinterpret_cast<PyHeapTypeObject *>(type.get());
    // The type keeps the full dotted name in tp_name, while ht_name and ht_qualname hold what
    // follows the last dot: "hostprobe._Test" gives "_Test".
    assert(std::strcmp(t->ht_type.tp_name, name) == 0);
    assert(PyUnicode_EqualToUTF8(t->ht_name, "_Test"));
    assert(PyUnicode_EqualToUTF8(t->ht_qualname, "_Test"));
    assert(std::strcmp(t->ht_type.tp_doc, doc) == 0);
    // Creating an instance and calling str on it shows that the slot function was copied into the
    // type as well, not looked up in the overwritten slot array.
    ext::Ref obj = ext::Ref::steal(PyObject_CallNoArgs(type.get()));
    if (!obj)
        return nullptr;
    ext::Ref s = ext::Ref::steal(PyObject_Str(obj.get()));
    if (!s)
        return nullptr;
    assert(PyUnicode_EqualToUTF8(s.get(), "<test>"));
    (void)t;
    Py_RETURN_NONE;
}

// Describes the int field of HeapCTypeObject, so a type using this table needs at least that
// record's basic size.
static PyMemberDef members_to_repeat[] = {
    {"Py_T_INT", Py_T_INT, offsetof(HeapCTypeObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The same slot id appears twice with different texts, so it would be visible which one was used
// if the type were created.
static PyType_Slot repeated_doc_slots[] = {
    {Py_tp_doc, const_cast<char *>("A class used for tests\xc2\xb7")},
    {Py_tp_doc, const_cast<char *>("A class used for tests")},
    {0, nullptr},
};

static PyType_Spec repeated_doc_slots_spec = {
    .name = "RepeatedDocSlotClass",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = repeated_doc_slots,
};

// Here both entries point to one and the same table, so the repetition lies in the slot id alone
// and not in conflicting contents.
static PyType_Slot repeated_members_slots[] = {
    {Py_tp_members, members_to_repeat},
    {Py_tp_members, members_to_repeat},
    {0, nullptr},
};

static PyType_Spec repeated_members_slots_spec = {
    .name = "RepeatedMembersSlotClass",
    .basicsize = sizeof(HeapCTypeObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = repeated_members_slots,
};

// Variant 0 repeats the doc slot and variant 1 the members slot. The outcome of PyType_FromSpec, a
// type or an exception, is passed on unchanged for the caller to judge.
static PyObject *hp_create_type_from_repeated_slots(PyObject *, PyObject *variant_obj) noexcept {
    long variant = PyLong_AsLong(variant_obj);
    // -1 is also an ordinary integer, so only a pending exception marks a failed conversion. A
    // real -1 goes on to the switch and ends in the ValueError.
    if (variant == -1 && PyErr_Occurred())
        return nullptr;
    switch (variant) {
    case 0:
        return PyType_FromSpec(&repeated_doc_slots_spec);
    case 1:
        return PyType_FromSpec(&repeated_members_slots_spec);
    default:
        PyErr_SetString(PyExc_ValueError, "bad test variant");
        return nullptr;
    }
}

// The basic size is that of a heap type object, because instances of a metaclass are themselves
// classes and need all of its fields. The record can be used repeatedly, and each use gives a
// distinct metaclass.
static PyType_Spec minimal_metaclass_spec = {
    .name = "_hostprobe.MinimalMetaclass",
    .basicsize = sizeof(PyHeapTypeObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .slots = empty_slots,
};

// Its basic size is rewritten by the inheritance test (and stays so for later calls).
static PyType_Spec minimal_spec_type_spec = {
    .name = "_hostprobe.MinimalSpecType",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = empty_slots,
};

// Checks that a type made from a spec takes its metaclass from its base, although the call names
// none, and that the base lists it among its subclasses.
static PyObject *hp_test_from_spec_metatype_inheritance(PyObject *, PyObject *) noexcept {
    ext::Ref metaclass = ext::Ref::steal(PyType_FromSpecWithBases(
        &minimal_metaclass_spec, reinterpret_cast<PyObject *>(&PyType_Type)));
    if (!metaclass)
        return nullptr;
    // The format builds the three arguments of a class statement: the name, an empty tuple of
    // bases and an empty namespace. Calling the metaclass with them creates an ordinary class of
    // that metaclass.
    ext::Ref cls = ext::Ref::steal(PyObject_CallFunction(metaclass.get(), "s(){}", "TestClass"));
    if (!cls)
        return nullptr;
    // The subclass adds no fields, so it takes exactly its base's instance size. That size is
    // known only at run time, since cls was created dynamically.
    minimal_spec_type_spec.basicsize =
        static_cast<int>(reinterpret_cast<PyTypeObject *>(cls.get())->tp_basicsize);
    ext::Ref subclass =
        ext::Ref::steal(PyType_FromSpecWithBases(&minimal_spec_type_spec, cls.get()));
    if (!subclass)
        return nullptr;
    // Identity is compared, not subclass relation: the type of the new class has to be this very
    // metaclass.
    if (reinterpret_cast<PyObject *>(Py_TYPE(subclass.get())) != metaclass.get()) {
        PyErr_SetString(PyExc_AssertionError, "Metaclass not set properly!");
        return nullptr;
    }
    ext::Ref subclasses =
        ext::Ref::steal(PyObject_CallMethod(cls.get(), "__subclasses__", nullptr));
    if (!subclasses)
        return nullptr;
    // The base does not keep its subclasses alive, so the local reference to subclass has to last
    // until this search is done. A negative result means that the search itself raised.
    int found = PySequence_Contains(subclasses.get(), subclass.get());
    if (found < 0)
        return nullptr;
    if (!found) {
        PyErr_SetString(PyExc_AssertionError, "subclasses not set properly!");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Here the failure of the type creation is the success of the test: two bases with unrelated
// metaclasses have to be rejected with a TypeError whose message contains "metaclass conflict:".
static PyObject *hp_test_from_spec_invalid_metatype_inheritance(PyObject *, PyObject *) noexcept {
    PyObject *type_type = reinterpret_cast<PyObject *>(&PyType_Type);
    ext::Ref meta_a = ext::Ref::steal(PyType_FromSpecWithBases(&minimal_metaclass_spec, type_type));
    if (!meta_a)
        return nullptr;
    // A second use of the same record gives a sibling of meta_a. Neither derives from the other,
    // so there is no most derived metaclass for a class that has bases of both.
    ext::Ref meta_b = ext::Ref::steal(PyType_FromSpecWithBases(&minimal_metaclass_spec, type_type));
    if (!meta_b)
        return nullptr;
    ext::Ref class_a = ext::Ref::steal(PyObject_CallFunction(meta_a.get(), "s(){}", "TestClassA"));
    if (!class_a)
        return nullptr;
    ext::Ref class_b = ext::Ref::steal(PyObject_CallFunction(meta_b.get(), "s(){}", "TestClassB"));
    if (!class_b)
        return nullptr;
    ext::Ref bases = ext::Ref::steal(PyTuple_Pack(2, class_a.get(), class_b.get()));
    if (!bases)
        return nullptr;
    ext::Ref subclass =
        ext::Ref::steal(PyType_FromSpecWithBases(&minimal_spec_type_spec, bases.get()));
    // If a type was created after all, no exception is pending, so one has to be set before null
    // is returned.
    if (subclass) {
        PyErr_SetString(PyExc_AssertionError,
                        "MetaType conflict not recognized by PyType_FromSpecWithBases");
        return nullptr;
    }
    // An exception of another kind, such as a MemoryError, is left pending and reaches the caller
    // as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        return nullptr;
    // Taking the exception out clears the error indicator. This has to happen before more API
    // calls are made, and before None can be returned without an exception pending.
    ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
    ext::Ref args = ext::Ref::steal(PyException_GetArgs(exc.get()));
    if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) {
        PyErr_SetString(PyExc_AssertionError, "TypeError args are not a one-tuple");
        return nullptr;
    }
    ext::Ref expected = ext::Ref::steal(PyUnicode_FromString("metaclass conflict:"));
    if (!expected)
        return nullptr;
    // The item is a borrowed reference that stays valid while args is held. A negative result
    // means the containment test raised, for instance because the argument is not a string.
    int contains = PyUnicode_Contains(PyTuple_GET_ITEM(args.get(), 0), expected.get());
    if (contains < 0)
        return nullptr;
    if (!contains) {
        PyErr_SetString(PyExc_AssertionError, "TypeError did not include expected message.");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// A one-base type whose instances are exactly the base's size.
static PyObject *hp_type_with_base(PyObject *base, const char *name, unsigned long flags) noexcept {
    // The cast below reads tp_basicsize straight from the object, so anything that is not a type
    // has to be turned away first.
    if (!PyType_Check(base)) {
        PyErr_SetString(PyExc_TypeError, "base must be a type");
        return nullptr;
    }
    // The slots and the record live on the stack and are gone when the function returns. That
    // works because the interpreter copies what it needs, which is what
    // hp_test_type_from_ephemeral_spec checks.
    PyType_Slot slots[] = {{0, nullptr}};
    PyType_Spec spec = {
        .name = name,
        .basicsize = static_cast<int>(reinterpret_cast<PyTypeObject *>(base)->tp_basicsize),
        .itemsize = 0,
        .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | flags),
        .slots = slots,
    };
    return PyType_FromSpecWithBases(&spec, base);
}

// The new type's attributes cannot be set or deleted from Python. Whether the given base is
// acceptable for such a type is decided by PyType_FromSpecWithBases, whose exception passes
// through.
static PyObject *hp_make_immutable_type_with_base(PyObject *, PyObject *base) noexcept {
    return hp_type_with_base(base, "ImmutableSubclass", Py_TPFLAGS_IMMUTABLETYPE);
}

static PyObject *hp_make_type_with_base(PyObject *, PyObject *base) noexcept {
    return hp_type_with_base(base, "_hostprobe.Subclass", 0);
}

// Returns the address of the item area as an integer. It stays meaningful only while obj is alive,
// and the call raises TypeError when the type does not have Py_TPFLAGS_ITEMS_AT_END.
static PyObject *hp_pyobject_getitemdata(PyObject *, PyObject *obj) noexcept {
    void *data = PyObject_GetItemData(obj);
    if (!data)
        return nullptr;
    return PyLong_FromVoidPtr(data);
}

static PyMethodDef heaptype_functions[] = {
    {"pytype_fromspec_meta", hp_pytype_fromspec_meta, METH_O, nullptr},
    {"test_type_from_ephemeral_spec", hp_test_type_from_ephemeral_spec, METH_NOARGS, nullptr},
    {"create_type_from_repeated_slots", hp_create_type_from_repeated_slots, METH_O, nullptr},
    {"test_from_spec_metatype_inheritance", hp_test_from_spec_metatype_inheritance, METH_NOARGS,
     nullptr},
    {"test_from_spec_invalid_metatype_inheritance", hp_test_from_spec_invalid_metatype_inheritance,
     METH_NOARGS, nullptr},
    {"make_immutable_type_with_base", hp_make_immutable_type_with_base, METH_O, nullptr},
    {"make_type_with_base", hp_make_type_with_base, METH_O, nullptr},
    {"pyobject_getitemdata", hp_pyobject_getitemdata, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- instance behaviour -----------------------------------------------------------------

// Every dealloc reads the type first and drops one reference to it last.  Memory goes back
// through the type's tp_free: a Python subclass of these types allocates with the collector's
// header, which PyObject_Free would not find.
static void hp_free_and_drop_type(PyObject *self) noexcept {
    // Py_TYPE gives the actual class of the instance, which may be a Python subclass. It is the
    // class whose reference the instance holds and whose tp_free matches the allocation.
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Instances of heap types own a reference to their type. Reporting it lets the collector see
// cycles that run through the class; the types using this function have no other reference in
// their records.
static int hp_traverse_type(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Sets the value whatever arguments are passed, as they are not looked at. Calling __init__ again
// resets the field to 10.
static int heapctype_init(PyObject *self, PyObject *, PyObject *) noexcept {
    reinterpret_cast<HeapCTypeObject *>(self)->value = 10;
    return 0;
}

// Calls the base initializer directly rather than through the type, then adds its own field, so a
// new instance has value 10 and value2 20.
static int heapctypesubclass_init(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    if (heapctype_init(self, args, kwargs) < 0)
        return -1;
    reinterpret_cast<HeapCTypeSubclassObject *>(self)->value2 = 20;
    return 0;
}

static void heapgcctype_dealloc(PyObject *self) noexcept {
    PyTypeObject *tp = Py_TYPE(self);
    // The object leaves the collector's lists before its memory goes, so that no collection can
    // visit a half-destroyed object. PyObject_GC_Del then frees the block together with the
    // collector's header.
    PyObject_GC_UnTrack(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

static void heapctype_dealloc(PyObject *self) noexcept { hp_free_and_drop_type(self); }

static void heapctypewithdict_dealloc(PyObject *self) noexcept {
    // Py_CLEAR accepts null, so an instance whose dict was never created needs no test. The field
    // is emptied before the reference is dropped, so code run by that drop does not find a dying
    // dict.
    Py_CLEAR(reinterpret_cast<HeapCTypeWithDictObject *>(self)->dict);
    hp_free_and_drop_type(self);
}

static void heapctypewithweakref_dealloc(PyObject *self) noexcept {
    auto *op = reinterpret_cast<HeapCTypeWithWeakrefObject *>(self);
    // Weak references hold the bare address of the object. They have to be cleared, and their
    // callbacks run, while the object still exists; otherwise they would point into freed memory.
    if (op->weakreflist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(op->weakreflist);
    hp_free_and_drop_type(self);
}

static void heapctypewithmanagedweakref_dealloc(PyObject *self) noexcept {
    PyTypeObject *tp = Py_TYPE(self);
    // Same duty as in heapctypewithweakref_dealloc, but the list is kept by the interpreter
    // outside the record, so there is no field to test or reset here.
    PyObject_ClearWeakRefs(self);
    PyObject_GC_UnTrack(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// The interpreter owns the storage of a managed dict, so the values in it are reported through its
// helper and not through a field. A nonzero result from a visit ends the traversal and is handed
// back.
static int heapmanaged_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Lets the collector break a cycle that runs through the instance dict, such as an object stored
// in one of its own attributes.
static int heapmanaged_clear(PyObject *self) noexcept {
    PyObject_ClearManagedDict(self);
    return 0;
}

static void heapmanaged_dealloc(PyObject *self) noexcept {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_ClearManagedDict(self);
    PyObject_GC_UnTrack(self);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// The four bytes are rewritten on each request, so a view starts with the characters 1 to 4 and no
// initializer is needed. There is no terminating zero: the text fills the array exactly.
static int heapctypewithbuffer_getbuffer(PyObject *self, Py_buffer *view, int flags) noexcept {
    char *buffer = reinterpret_cast<HeapCTypeWithBufferObject *>(self)->buffer;
    std::memcpy(buffer, "1234", 4);
    // The 1 marks the memory read-only, so a request for a writable view fails with a BufferError.
    // On success the view holds a reference to self, which keeps the array alive until the view is
    // released.
    return PyBuffer_FillInfo(view, self, buffer, 4, 1, flags);
}

// There is nothing to free, because the bytes are part of the instance. The interpreter drops the
// view's reference to self after this call.
static void heapctypewithbuffer_releasebuffer(PyObject *self, Py_buffer *view) noexcept {
    assert(view->obj == self);
    (void)self;
    (void)view;
}

static int heapctypesetattr_init(PyObject *self, PyObject *, PyObject *) noexcept {
    reinterpret_cast<HeapCTypeSetattrObject *>(self)->value = 10;
    return 0;
}

// Handles both assignment and deletion, for which value is null. The name "value" is diverted to
// the C field; other names, pvalue included, take the generic path.
static int heapctypesetattr_setattro(PyObject *self, PyObject *attr, PyObject *value) noexcept {
    ext::Ref svalue = ext::Ref::steal(PyUnicode_FromString("value"));
    if (!svalue)
        return -1;
    // Compared by content, as the attribute name need not be the same string object as the one
    // just made.
    int eq = PyObject_RichCompareBool(svalue.get(), attr, Py_EQ);
    if (eq < 0)
        return -1;
    if (!eq)
        return PyObject_GenericSetAttr(self, attr, value);
    auto *op = reinterpret_cast<HeapCTypeSetattrObject *>(self);
    // Deleting the attribute does not remove it but sets the field to zero, so pvalue then reads
    // 0.
    if (!value) {
        op->value = 0;
        return 0;
    }
    // Conversion follows int(): the string "12" is stored as 12, and 3.7 as 3. The field is
    // written only after both conversions succeed, so a bad or too large value raises and leaves
    // the old number in place.
    ext::Ref number = ext::Ref::steal(PyNumber_Long(value));
    if (!number)
        return -1;
    long v = PyLong_AsLong(number.get());
    if (v == -1 && PyErr_Occurred())
        return -1;
    op->value = v;
    return 0;
}

static int heapctypesubclasswithfinalizer_init(PyObject *self, PyObject *args,
                                               PyObject *kwargs) noexcept {
    // The base is looked up from the instance's own type. That is correct because this type cannot
    // be subclassed: in a subclass instance the lookup would lead back to this type and the
    // function would call itself.
    auto *base = static_cast<PyTypeObject *>(PyType_GetSlot(Py_TYPE(self), Py_tp_base));
    auto init = reinterpret_cast<initproc>(PyType_GetSlot(base, Py_tp_init));
    // The base initializer sets both fields. An error from it is discarded, so this initializer
    // reports success either way.
    if (init && init(self, args, kwargs) < 0)
        PyErr_Clear();
    return 0;
}

// Turns the object into a plain HeapCTypeSubclass and records both types' counts; an error on
// the way is discarded, as a finalizer lets nothing escape.
static void heapctypesubclasswithfinalizer_finalize(PyObject *self) noexcept {
    // A finalizer can run while an exception is already on its way. That exception is set aside
    // first, so the attribute calls below start with no error pending.
    PyObject *saved = PyErr_GetRaisedException();
    // The module reference is borrowed, so it is not released. If the module cannot be found, the
    // object keeps its class and no counts are recorded.
    PyObject *m = heaptype_module_def ? PyState_FindModule(heaptype_module_def) : nullptr;
    if (m) {
        ext::Ref oldtype =
            ext::Ref::steal(PyObject_GetAttrString(m, "HeapCTypeSubclassWithFinalizer"));
        ext::Ref newtype =
            oldtype ? ext::Ref::steal(PyObject_GetAttrString(m, "HeapCTypeSubclass")) : ext::Ref();
        // The change of class is accepted because both types share the HeapCTypeSubclassObject
        // layout. It moves the instance's type reference from the old type to the new one, and the
        // dealloc that follows reads and releases the new type.
        if (oldtype && newtype && PyObject_SetAttrString(self, "__class__", newtype.get()) == 0) {
            // Taken after the change, so the old type's count no longer includes this instance,
            // while the new type's count below does. Each count also includes the local reference
            // held here.
            ext::Ref count = ext::Ref::steal(PyLong_FromSsize_t(Py_REFCNT(oldtype.get())));
            if (count && PyObject_SetAttrString(oldtype.get(), "refcnt_in_del", count.get()) == 0) {
                count = ext::Ref::steal(PyLong_FromSsize_t(Py_REFCNT(newtype.get())));
                if (count)
                    PyObject_SetAttrString(newtype.get(), "refcnt_in_del", count.get());
            }
        }
    }
    // Puts back the exception set aside at the start and takes over its reference. With null it
    // clears the indicator, which also discards an error raised by the steps above.
    PyErr_SetRaisedException(saved);
}

// The collection's items follow its variable-size header.
static PyObject *heapccollection_new(PyTypeObject *subtype, PyObject *args, PyObject *) noexcept {
    Py_ssize_t size = PyTuple_GET_SIZE(args);
    // tp_alloc reserves room for size items, zero-fills it and sets Py_SIZE. A collection during
    // construction therefore finds null items, which Py_VISIT skips. With no arguments the size is
    // 0 and the loop does not run.
    ext::Ref self = ext::Ref::steal(subtype->tp_alloc(subtype, size));
    if (!self)
        return nullptr;
    // The address is asked for and not computed from sizeof(PyVarObject), because a Python
    // subclass may add fields of its own between the header and the items.
    auto **data = static_cast<PyObject **>(PyObject_GetItemData(self.get()));
    if (!data)
        return nullptr;
    for (Py_ssize_t i = 0; i < size; i++)
        data[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
    return self.release();
}

static Py_ssize_t heapccollection_length(PyObject *self) noexcept { return Py_SIZE(self); }

static PyObject *heapccollection_item(PyObject *self, Py_ssize_t i) noexcept {
    // The sequence protocol adds the length to a negative index before calling this slot. With
    // three items, -1 arrives as 2, while -4 arrives as -1 and is rejected.
    if (i < 0 || i >= Py_SIZE(self)) {
        PyErr_Format(PyExc_IndexError, "index %zd out of range", i);
        return nullptr;
    }
    auto **data = static_cast<PyObject **>(PyObject_GetItemData(self));
    if (!data)
        return nullptr;
    // The collection keeps its own reference and the caller gets a new one.
    return Py_NewRef(data[i]);
}

static int heapccollection_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto **data = static_cast<PyObject **>(PyObject_GetItemData(self));
    if (!data)
        return -1;
    for (Py_ssize_t i = 0; i < Py_SIZE(self); i++)
        Py_VISIT(data[i]);
    return 0;
}

// Serves both the collector and the dealloc. A second call finds size 0 and does nothing.
static int heapccollection_clear(PyObject *self) noexcept {
    auto **data = static_cast<PyObject **>(PyObject_GetItemData(self));
    if (!data)
        return -1;
    // The old size has to be saved, since Py_SIZE no longer tells how many items are left to
    // release once it is reset.
    Py_ssize_t size = Py_SIZE(self);
    // The size goes first, so a finalizer that looks back sees no items.
    Py_SET_SIZE(self, 0);
    for (Py_ssize_t i = 0; i < size; i++)
        Py_CLEAR(data[i]);
    return 0;
}

// Releases the items first, through the same function the collector uses, and then returns the
// memory through the tp_free that belongs to the tp_alloc call in heapccollection_new.
static void heapccollection_dealloc(PyObject *self) noexcept {
    PyTypeObject *tp = Py_TYPE(self);
    heapccollection_clear(self);
    PyObject_GC_UnTrack(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Behaves just like type's own constructor, but the slot holds a different function pointer. By
// comparing pointers the interpreter sees a metaclass with a custom tp_new.
static PyObject *heapctypemetaclass_custom_new(PyTypeObject *meta, PyObject *args,
                                               PyObject *kwargs) noexcept {
    return PyType_Type.tp_new(meta, args, kwargs);
}

// ---- tables ---------------------------------------------------------------------------------

static PyMemberDef heapctype_members[] = {
    {"value", Py_T_INT, offsetof(HeapCTypeObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Lists only the added field; value is inherited from HeapCType's table. The finalizer type reuses
// this table, as it has the same record.
static PyMemberDef heapctypesubclass_members[] = {
    {"value2", Py_T_INT, offsetof(HeapCTypeSubclassObject, value2), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The member is called pvalue so that value stays free for the __setattr__ override. Writing to
// pvalue goes straight to the field as a C long.
static PyMemberDef heapctypesetattr_members[] = {
    {"pvalue", Py_T_LONG, offsetof(HeapCTypeSetattrObject, value), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The entry __dictoffset__ is not an ordinary attribute: type creation reads it and stores the
// number as the type's dict offset. The dictobj entry shows the same field raw and reads as None
// while it is null.
static PyMemberDef heapctypewithdict_members[] = {
    {"dictobj", _Py_T_OBJECT, offsetof(HeapCTypeWithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(HeapCTypeWithDictObject, dict), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The dict is the record's last field: counted from the end of the instance it lies one
// object pointer back.
static PyMemberDef heapctypewithnegativedict_members[] = {
    {"dictobj", _Py_T_OBJECT, offsetof(HeapCTypeWithDictObject, dict), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, -static_cast<Py_ssize_t>(sizeof(PyObject *)), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __weaklistoffset__ plays the same part for weak references: type creation turns it into the
// type's weak-list offset, without which instances could not be weakly referenced.
static PyMemberDef heapctypewithweakref_members[] = {
    // Read-only: the interpreter takes whatever the field holds for its list of weak references.
    {"weakreflist", _Py_T_OBJECT, offsetof(HeapCTypeWithWeakrefObject, weakreflist), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(HeapCTypeWithWeakrefObject, weakreflist),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Having a dict offset gives instances a dict but no __dict__ attribute, as types made from a spec
// do not get one by themselves. The generic getter creates the dict on first access.
static PyGetSetDef heapctypewithdict_getsetlist[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot values are void pointers, and a function pointer does not convert to one implicitly, hence
// the cast. It also hides a wrong signature from the compiler, so id and function have to be
// matched by hand.
#define HP_SLOT(id, fn)                                                                            \
    { id, (void *)fn }
// Doc strings are constant but the slot type is not, so the const is cast away. The interpreter
// copies the text and does not write to it.
#define HP_DOC(text)                                                                               \
    { Py_tp_doc, const_cast<char *>(text) }

// The text begins with the type's short name and a signature closed by the "--" line. The
// interpreter splits it, so __text_signature__ is "(arg1, arg2)" and __doc__ is "somedoc".
static PyType_Slot heapdocctype_slots[] = {
    HP_DOC("HeapDocCType(arg1, arg2)\n--\n\nsomedoc"),
    {0, nullptr},
};

static PyType_Spec heapdocctype_spec = {
    "_hostprobe.HeapDocCType", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, heapdocctype_slots,
};

// A null value is allowed for the doc slot and leaves the type without a doc string. It does not
// end the table: only the slot id 0 does.
static PyType_Slot nulltpdoc_slots[] = {
    {Py_tp_doc, nullptr},
    {0, nullptr},
};

static PyType_Spec nulltpdoc_spec = {
    "_hostprobe.NullTpDocType", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, nulltpdoc_slots,
};

// A type with Py_TPFLAGS_HAVE_GC needs a traverse function. There is no clear function, as the
// record holds just an int and the type reference, which the dealloc releases.
static PyType_Slot heapgcctype_slots[] = {
    HP_SLOT(Py_tp_init, heapctype_init),
    {Py_tp_members, heapctype_members},
    HP_SLOT(Py_tp_dealloc, heapgcctype_dealloc),
    HP_SLOT(Py_tp_traverse, hp_traverse_type),
    HP_DOC("A heap type with GC, and with overridden dealloc.\n\n"
           "The 'value' attribute is set to 10 in __init__."),
    {0, nullptr},
};

static PyType_Spec heapgcctype_spec = {
    "_hostprobe.HeapGcCType",
    sizeof(HeapCTypeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    heapgcctype_slots,
};

static PyType_Slot heapctype_slots[] = {
    HP_SLOT(Py_tp_init, heapctype_init),
    {Py_tp_members, heapctype_members},
    HP_SLOT(Py_tp_dealloc, heapctype_dealloc),
    HP_DOC("A heap type without GC, but with overridden dealloc.\n\n"
           "The 'value' attribute is set to 10 in __init__."),
    {0, nullptr},
};

static PyType_Spec heapctype_spec = {
    "_hostprobe.HeapCType", sizeof(HeapCTypeObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    heapctype_slots,
};

// Gives no dealloc of its own; destruction ends in the one of HeapCType, which frees the instance
// through the actual type.
static PyType_Slot heapctypesubclass_slots[] = {
    HP_SLOT(Py_tp_init, heapctypesubclass_init),
    {Py_tp_members, heapctypesubclass_members},
    HP_DOC("Subclass of HeapCType, without GC.\n\n"
           "__init__ sets the 'value' attribute to 10 and 'value2' to 20."),
    {0, nullptr},
};

static PyType_Spec heapctypesubclass_spec = {
    "_hostprobe.HeapCTypeSubclass",           sizeof(HeapCTypeSubclassObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypesubclass_slots,
};

static PyType_Slot heapctypewithdict_slots[] = {
    {Py_tp_members, heapctypewithdict_members},
    {Py_tp_getset, heapctypewithdict_getsetlist},
    HP_SLOT(Py_tp_dealloc, heapctypewithdict_dealloc),
    {0, nullptr},
};

static PyType_Spec heapctypewithdict_spec = {
    "_hostprobe.HeapCTypeWithDict",           sizeof(HeapCTypeWithDictObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithdict_slots,
};

// Same slots and size as HeapCTypeWithDict, but a separate type object, so the two can be combined
// as unrelated bases with an equal layout.
static PyType_Spec heapctypewithdict2_spec = {
    "_hostprobe.HeapCTypeWithDict2",          sizeof(HeapCTypeWithDictObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithdict_slots,
};

static PyType_Slot heapctypewithnegativedict_slots[] = {
    {Py_tp_members, heapctypewithnegativedict_members},
    {Py_tp_getset, heapctypewithdict_getsetlist},
    HP_SLOT(Py_tp_dealloc, heapctypewithdict_dealloc),
    {0, nullptr},
};

// With 8-byte pointers and a 24-byte record, the offset -8 means 24 - 8 = 16, the same place that
// the positive table names directly.
static PyType_Spec heapctypewithnegativedict_spec = {
    "_hostprobe.HeapCTypeWithNegativeDict",   sizeof(HeapCTypeWithDictObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithnegativedict_slots,
};

static PyType_Slot heapctypewithmanageddict_slots[] = {
    HP_SLOT(Py_tp_traverse, heapmanaged_traverse),
    {Py_tp_getset, heapctypewithdict_getsetlist},
    HP_SLOT(Py_tp_clear, heapmanaged_clear),
    HP_SLOT(Py_tp_dealloc, heapmanaged_dealloc),
    {0, nullptr},
};

// No record field is needed: the flag makes the interpreter keep the dict itself, so the basic
// size is that of a bare object. The flag goes together with collector support and with the
// traverse and clear functions above.
static PyType_Spec heapctypewithmanageddict_spec = {
    "_hostprobe.HeapCTypeWithManagedDict",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MANAGED_DICT,
    heapctypewithmanageddict_slots,
};

static PyType_Slot heapctypewithmanagedweakref_slots[] = {
    HP_SLOT(Py_tp_traverse, hp_traverse_type),
    {Py_tp_getset, heapctypewithdict_getsetlist},
    HP_SLOT(Py_tp_dealloc, heapctypewithmanagedweakref_dealloc),
    {0, nullptr},
};

// As with the managed dict, the flag replaces both the record field and the __weaklistoffset__
// entry, and it requires collector support.
static PyType_Spec heapctypewithmanagedweakref_spec = {
    "_hostprobe.HeapCTypeWithManagedWeakref",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_MANAGED_WEAKREF,
    heapctypewithmanagedweakref_slots,
};

static PyType_Slot heapctypewithweakref_slots[] = {
    {Py_tp_members, heapctypewithweakref_members},
    HP_SLOT(Py_tp_dealloc, heapctypewithweakref_dealloc),
    {0, nullptr},
};

static PyType_Spec heapctypewithweakref_spec = {
    "_hostprobe.HeapCTypeWithWeakref",        sizeof(HeapCTypeWithWeakrefObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithweakref_slots,
};

// A second, separate type with the layout of HeapCTypeWithWeakref, as HeapCTypeWithDict2 is for
// the dict.
static PyType_Spec heapctypewithweakref2_spec = {
    "_hostprobe.HeapCTypeWithWeakref2",       sizeof(HeapCTypeWithWeakrefObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithweakref_slots,
};

static PyType_Slot heapctypewithbuffer_slots[] = {
    HP_SLOT(Py_bf_getbuffer, heapctypewithbuffer_getbuffer),
    HP_SLOT(Py_bf_releasebuffer, heapctypewithbuffer_releasebuffer),
    HP_DOC("Heap type with buffer support.\n\n"
           "The buffer is set to [b'1', b'2', b'3', b'4']"),
    {0, nullptr},
};

static PyType_Spec heapctypewithbuffer_spec = {
    "_hostprobe.HeapCTypeWithBuffer",         sizeof(HeapCTypeWithBufferObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, heapctypewithbuffer_slots,
};

static PyType_Slot heapctypesetattr_slots[] = {
    HP_SLOT(Py_tp_init, heapctypesetattr_init),
    {Py_tp_members, heapctypesetattr_members},
    HP_SLOT(Py_tp_setattro, heapctypesetattr_setattro),
    HP_SLOT(Py_tp_dealloc, heapctype_dealloc),
    HP_DOC("A heap type without GC, but with overridden __setattr__.\n\n"
           "The 'value' attribute is set to 10 in __init__ and updated via attribute setting."),
    {0, nullptr},
};

static PyType_Spec heapctypesetattr_spec = {
    "_hostprobe.HeapCTypeSetattr",
    sizeof(HeapCTypeSetattrObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    heapctypesetattr_slots,
};

static PyType_Slot heapctypesubclasswithfinalizer_slots[] = {
    HP_SLOT(Py_tp_init, heapctypesubclasswithfinalizer_init),
    {Py_tp_members, heapctypesubclass_members},
    HP_SLOT(Py_tp_finalize, heapctypesubclasswithfinalizer_finalize),
    HP_DOC("Subclass of HeapCType with a finalizer that reassigns __class__.\n\n"
           "__class__ is set to plain HeapCTypeSubclass during finalization.\n"
           "__init__ sets the 'value' attribute to 10 and 'value2' to 20."),
    {0, nullptr},
};

// Leaves out Py_TPFLAGS_BASETYPE, so Python code cannot derive from it; the base lookup in its
// initializer relies on that.
static PyType_Spec heapctypesubclasswithfinalizer_spec = {
    "_hostprobe.HeapCTypeSubclassWithFinalizer",   sizeof(HeapCTypeSubclassObject),      0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_FINALIZE, heapctypesubclasswithfinalizer_slots,
};

// Classes made by a metaclass are variable-size heap type objects, with their member descriptions
// stored behind the fixed part. That is why the item size is that of a PyMemberDef.
static PyType_Spec heapctypemetaclass_spec = {
    "_hostprobe.HeapCTypeMetaclass",
    sizeof(PyHeapTypeObject),
    sizeof(PyMemberDef),
    Py_TPFLAGS_DEFAULT,
    empty_slots,
};

static PyType_Slot heapctypemetaclass_custom_new_slots[] = {
    HP_SLOT(Py_tp_new, heapctypemetaclass_custom_new),
    {0, nullptr},
};

static PyType_Spec heapctypemetaclass_custom_new_spec = {
    "_hostprobe.HeapCTypeMetaclassCustomNew",
    sizeof(PyHeapTypeObject),
    sizeof(PyMemberDef),
    Py_TPFLAGS_DEFAULT,
    heapctypemetaclass_custom_new_slots,
};

// Both sizes are 0 and are inherited from type. Disallowing instantiation leaves tp_new null, so
// calling the metaclass raises a TypeError.
static PyType_Spec heapctypemetaclass_null_new_spec = {
    "_hostprobe.HeapCTypeMetaclassNullNew",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    empty_slots,
};

static PyType_Slot heapccollection_slots[] = {
    HP_SLOT(Py_tp_new, heapccollection_new),
    HP_SLOT(Py_sq_length, heapccollection_length),
    HP_SLOT(Py_sq_item, heapccollection_item),
    HP_SLOT(Py_tp_traverse, heapccollection_traverse),
    HP_SLOT(Py_tp_clear, heapccollection_clear),
    HP_SLOT(Py_tp_dealloc, heapccollection_dealloc),
    HP_DOC("Tuple-like heap type that uses PyObject_GetItemData for items."),
    {0, nullptr},
};

// Py_TPFLAGS_ITEMS_AT_END is what permits PyObject_GetItemData on instances. With a 24-byte
// variable-size header and 8-byte pointers, item 0 lies at byte 24 and item 2 at 24 + 2 * 8 = 40.
static PyType_Spec heapccollection_spec = {
    "_hostprobe.HeapCCollection",
    sizeof(PyVarObject),
    sizeof(PyObject *),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_ITEMS_AT_END,
    heapccollection_slots,
};

// Adds a new type (or reports its failed creation) under its short name.
static int hp_add_new_type(PyObject *m, const char *name, PyObject *type) noexcept {
    // PyModule_Add takes over the reference even when it fails, and passes a null type on as the
    // error already set. Callers can therefore hand in the result of a type creation unchecked.
    return PyModule_Add(m, name, type);
}

int hp_init_heaptype(PyObject *m) noexcept {
    // Has to be set before a HeapCTypeSubclassWithFinalizer instance can die, as the finalizer
    // finds its module through it.
    heaptype_module_def = PyModule_GetDef(m);
    if (PyModule_AddFunctions(m, heaptype_functions) < 0)
        return -1;
    if (hp_add_new_type(m, "HeapDocCType", PyType_FromSpec(&heapdocctype_spec)) < 0 ||
        hp_add_new_type(m, "NullTpDocType", PyType_FromSpec(&nulltpdoc_spec)) < 0 ||
        hp_add_new_type(m, "HeapGcCType", PyType_FromSpec(&heapgcctype_spec)) < 0)
        return -1;
    ext::Ref heapctype = ext::Ref::steal(PyType_FromSpec(&heapctype_spec));
    if (!heapctype)
        return -1;
    // HeapCType is not added to the module. The tuple keeps it alive until the subclass exists,
    // which then holds its own reference, so the local one can be dropped early.
    ext::Ref bases = ext::Ref::steal(PyTuple_Pack(1, heapctype.get()));
    if (!bases)
        return -1;
    heapctype.reset();
    PyObject *subclass = PyType_FromSpecWithBases(&heapctypesubclass_spec, bases.get());
    ext::Ref subclass_bases =
        ext::Ref::steal(subclass ? PyTuple_Pack(1, subclass) : nullptr); // before it is added
    // The tuple is tested after the add, so that the reference to subclass is consumed even if the
    // tuple could not be made. If the creation itself failed, the null subclass makes the add
    // return the error.
    if (hp_add_new_type(m, "HeapCTypeSubclass", subclass) < 0 || !subclass_bases)
        return -1;
    if (hp_add_new_type(m, "HeapCTypeWithDict", PyType_FromSpec(&heapctypewithdict_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeWithDict2", PyType_FromSpec(&heapctypewithdict2_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeWithNegativeDict",
                        PyType_FromSpec(&heapctypewithnegativedict_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeWithManagedDict",
                        PyType_FromSpec(&heapctypewithmanageddict_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeWithManagedWeakref",
                        PyType_FromSpec(&heapctypewithmanagedweakref_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeWithWeakref", PyType_FromSpec(&heapctypewithweakref_spec)) <
            0 ||
        hp_add_new_type(m, "HeapCTypeWithWeakref2", PyType_FromSpec(&heapctypewithweakref2_spec)) <
            0 ||
        hp_add_new_type(m, "HeapCTypeWithBuffer", PyType_FromSpec(&heapctypewithbuffer_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeSetattr", PyType_FromSpec(&heapctypesetattr_spec)) < 0 ||
        hp_add_new_type(m, "HeapCTypeSubclassWithFinalizer",
                        PyType_FromSpecWithBases(&heapctypesubclasswithfinalizer_spec,
                                                 subclass_bases.get())) < 0)
        return -1;
    PyTypeObject *type_type = &PyType_Type;
    PyObject *type_base = reinterpret_cast<PyObject *>(&PyType_Type);
    // These are made with type as both metaclass and base, and with the module attached to each of
    // them.
    if (hp_add_new_type(m, "HeapCTypeMetaclass",
                        PyType_FromMetaclass(type_type, m, &heapctypemetaclass_spec, type_base)) <
            0 ||
        hp_add_new_type(m, "HeapCTypeMetaclassCustomNew",
                        PyType_FromMetaclass(type_type, m, &heapctypemetaclass_custom_new_spec,
                                             type_base)) < 0 ||
        hp_add_new_type(
            m, "HeapCTypeMetaclassNullNew",
            PyType_FromMetaclass(type_type, m, &heapctypemetaclass_null_new_spec, type_base)) < 0)
        return -1;
    // The null metaclass lets the interpreter derive it from the bases, and the null bases mean
    // object.
    ext::Ref collection =
        ext::Ref::steal(PyType_FromMetaclass(nullptr, m, &heapccollection_spec, nullptr));
    if (!collection)
        return -1;
    // The attribute name comes from the part of the type's name after the last dot,
    // HeapCCollection. The module takes its own reference, so the local one is released on return.
    return PyModule_AddType(m, reinterpret_cast<PyTypeObject *>(collection.get()));
}
