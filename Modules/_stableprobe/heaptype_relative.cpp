// _stableprobe: heap types whose sizes and member offsets are given relative to their base,
// made from specs built on each call, with methods that reach the type data they were given.
// The type-making calls themselves are under test here, so they are called directly.
#include "_stableprobe.h"
#include "util.h"

#include <cstddef>
#include <cstring>

// The type data of `self` for the class that defines the method, and its size; false with the
// call's exception when either fails.
static bool sp_type_data(PyObject *self, PyTypeObject *cls, char **data,
                         Py_ssize_t *size) noexcept {
    *data = static_cast<char *>(PyObject_GetTypeData(self, cls));
    if (!*data)
        return false;
    *size = PyType_GetTypeDataSize(cls);
    // A negative size means failure, so callers may use both outputs only after true.
    return *size >= 0;
}

// Extra arguments of the type-data methods are accepted and ignored.
static PyObject *sp_set_data_to_3s(PyObject *self, PyTypeObject *cls, PyObject *const *, Py_ssize_t,
                                   PyObject *) noexcept {
    char *data;
    Py_ssize_t size;
    if (!sp_type_data(self, cls, &data, &size))
        return nullptr;
    // The size covers only the data belonging to `cls`, so the object header and the base's fields
    // keep their values.
    std::memset(data, 3, static_cast<size_t>(size));
    Py_RETURN_NONE;
}

// Returns a snapshot of the type data; later writes to the instance do not show in it. After
// set_data_to_3s every byte of it is 3.
static PyObject *sp_get_data(PyObject *self, PyTypeObject *cls, PyObject *const *, Py_ssize_t,
                             PyObject *) noexcept {
    char *data;
    Py_ssize_t size;
    if (!sp_type_data(self, cls, &data, &size))
        return nullptr;
    return PyBytes_FromStringAndSize(data, size);
}

// The member the type's own copy of its member list holds, or nullptr with ValueError (or the
// look-up's exception) when that list is not the single flag-free "memb".  The member's offset
// is the caller's choice; one outside the instance's own data is refused too, since reading or
// writing it would reach past the object or into its header.
static PyMemberDef *sp_checked_member(PyObject *self) noexcept {
    // The types carrying these methods are made without Py_TPFLAGS_BASETYPE, so the instance's
    // type is the very type that declared the member.
    PyTypeObject *type = Py_TYPE(self);
    auto *members = static_cast<PyMemberDef *>(PyType_GetSlot(type, Py_tp_members));
    const char *problem = nullptr;
    if (!members) {
        // A null slot can mean a failed look-up or simply no members; only the first has an
        // exception set already, and that one is kept.
        if (PyErr_Occurred())
            return nullptr;
        // The order of these tests matters: an empty list holds just its terminator, so entry 1
        // may be read only once entry 0 has a name, and strcmp needs that name as well.
        problem = "tp_members is NULL";
    } else if (!members[0].name) {
        problem = "tp_members[0] is NULL";
    } else if (members[1].name) {
        problem = "tp_members[1] is not NULL";
    } else if (std::strcmp(members[0].name, "memb") != 0) {
        problem = "tp_members[0] is not for `memb`";
    } else if (members[0].flags != 0) {
        // Creating a type from a spec turns a relative offset into one from the object's start and
        // clears Py_RELATIVE_OFFSET, so a flag left here means that step did not happen.
        problem = "tp_members[0] has flags set";
    }
    if (problem) {
        PyErr_SetString(PyExc_ValueError, problem);
        return nullptr;
    }
    // The attribute gives the final instance size, after a zero or negative size in the spec has
    // been resolved against the base.
    ext::Ref basicsize_obj = ext::Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(type), "__basicsize__"));
    if (!basicsize_obj)
        return nullptr;
    Py_ssize_t basicsize = PyLong_AsSsize_t(basicsize_obj.get());
    // -1 is also a possible value, so only a pending exception marks failure.
    if (basicsize == -1 && PyErr_Occurred())
        return nullptr;
    Py_ssize_t offset = members[0].offset;
    // The member is a single byte, so its offset alone decides whether it fits. With a 16-byte
    // header and a basicsize of 24, offsets 16 to 23 pass and 24 is refused; a wider member type
    // would need its width added to the test.
    if (offset < static_cast<Py_ssize_t>(sizeof(PyObject)) || offset >= basicsize) {
        PyErr_SetString(PyExc_ValueError, "memb lies outside the instance data");
        return nullptr;
    }
    // The record belongs to the type, which the instance keeps alive; callers must not free it.
    return &members[0];
}

// PyMember_GetOne adds the record's offset to the address it is given, so it gets the start of the
// object, not of the type data.
static PyObject *sp_get_memb(PyObject *self, PyObject *) noexcept {
    PyMemberDef *member = sp_checked_member(self);
    if (!member)
        return nullptr;
    return PyMember_GetOne(reinterpret_cast<const char *>(self), member);
}

static PyObject *sp_set_memb(PyObject *self, PyObject *value) noexcept {
    PyMemberDef *member = sp_checked_member(self);
    if (!member || PyMember_SetOne(reinterpret_cast<char *>(self), member, value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Reports the offset from the start of the object, even when the type was made with a relative
// one. With a 16-byte header, 16-byte alignment and 8 extra base bytes, the base is 24 bytes long,
// the type data starts at 32, and relative offset 0 is reported as 32.
static PyObject *sp_get_memb_offset(PyObject *self, PyObject *) noexcept {
    PyMemberDef *member = sp_checked_member(self);
    if (!member)
        return nullptr;
    return PyLong_FromSsize_t(member->offset);
}

// A relative member record outside any type: the member calls refuse it.
static PyMemberDef sp_relative_member() noexcept {
    return {"memb", Py_T_BYTE, 8, Py_RELATIVE_OFFSET, nullptr};
}

// sp_checked_member is not involved: the flag makes the call fail with an exception before the
// offset is used.
static PyObject *sp_get_memb_relative(PyObject *self, PyObject *) noexcept {
    PyMemberDef member = sp_relative_member();
    return PyMember_GetOne(reinterpret_cast<const char *>(self), &member);
}

static PyObject *sp_set_memb_relative(PyObject *self, PyObject *value) noexcept {
    PyMemberDef member = sp_relative_member();
    if (PyMember_SetOne(reinterpret_cast<char *>(self), &member, value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// METH_METHOD makes the interpreter pass the defining class as `cls`. Type data has to be looked
// up for that class, since the type of `self` may be a further subclass. The flags must match the
// five-parameter signature, because sp_cfunc hides a mismatch from the compiler.
static PyMethodDef var_heaptype_methods[] = {
    {"set_data_to_3s", sp_cfunc(sp_set_data_to_3s), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"get_data", sp_cfunc(sp_get_data), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef heaptype_with_member_methods[] = {
    {"get_memb", sp_get_memb, METH_NOARGS, nullptr},
    {"set_memb", sp_set_memb, METH_O, nullptr},
    {"get_memb_offset", sp_get_memb_offset, METH_NOARGS, nullptr},
    {"get_memb_relative", sp_get_memb_relative, METH_NOARGS, nullptr},
    {"set_memb_relative", sp_set_memb_relative, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The zero slot ends the list, so types made with it get no methods or members of their own.
static PyType_Slot empty_slots[] = {{0, nullptr}};

// The base type: the bare object header and `extra_base_size` bytes; a new reference.
static PyObject *sp_make_base(PyObject *module, int extra_base_size) noexcept {
    // Py_TPFLAGS_BASETYPE is required, as the callers derive a subtype from the result.
    PyType_Spec spec = {.name = "_hostprobe.Base",
                        .basicsize = static_cast<int>(sizeof(PyObject)) + extra_base_size,
                        .itemsize = 0,
                        .flags = Py_TPFLAGS_BASETYPE,
                        .slots = empty_slots};
    // A null metaclass lets the call work it out from the bases, and null bases make the type
    // derive from object.
    return PyType_FromMetaclass(nullptr, module, &spec, nullptr);
}

// Makes a base, a subtype and one instance, and returns all three with the address of the
// subtype's data, its distance from the start of the instance and its size. A positive `basicsize`
// is the whole instance size, zero inherits the base's, and a negative one asks for that many
// bytes beyond the base. With a 16-byte header and alignment, (0, -4) gives distance 16 and size
// 16, because the 4 bytes are rounded up.
static PyObject *sp_make_sized_heaptypes(PyObject *module, PyObject *args) noexcept {
    int extra_base_size, basicsize;
    if (!PyArg_ParseTuple(args, "ii", &extra_base_size, &basicsize))
        return nullptr;
    ext::Ref base = ext::Ref::steal(sp_make_base(module, extra_base_size));
    if (!base)
        return nullptr;
    PyType_Spec sub_spec = {.name = "_hostprobe.Sub",
                            .basicsize = basicsize,
                            .itemsize = 0,
                            .flags = 0,
                            .slots = empty_slots};
    ext::Ref sub = ext::Ref::steal(PyType_FromMetaclass(nullptr, module, &sub_spec, base.get()));
    if (!sub)
        return nullptr;
    ext::Ref instance = ext::Ref::steal(PyObject_CallNoArgs(sub.get()));
    if (!instance)
        return nullptr;
    auto *sub_type = reinterpret_cast<PyTypeObject *>(sub.get());
    char *data = static_cast<char *>(PyObject_GetTypeData(instance.get(), sub_type));
    if (!data)
        return nullptr;
    Py_ssize_t data_size = PyType_GetTypeDataSize(sub_type);
    if (data_size < 0)
        return nullptr;
    Py_ssize_t distance = data - reinterpret_cast<char *>(instance.get());
    // "O" adds a reference for the tuple, so the Refs can drop theirs on return; the address stays
    // valid as long as the tuple holds the instance.
    return Py_BuildValue("OOOKnn", base.get(), sub.get(), instance.get(),
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)),
                         distance, data_size);
}

// A subtype of `base` with the type-data methods; `flags` adds the items-at-end layout.
static PyObject *sp_subclass_with_methods(PyObject *module, PyObject *base, int basicsize,
                                          int itemsize, unsigned int flags) noexcept {
    // The slot array is needed only during the call, but the method table it points to must
    // outlive the type.
    PyType_Slot slots[] = {{Py_tp_methods, var_heaptype_methods}, {0, nullptr}};
    PyType_Spec spec = {.name = "_hostprobe.Sub",
                        .basicsize = basicsize,
                        .itemsize = itemsize,
                        .flags = flags,
                        .slots = slots};
    return PyType_FromMetaclass(nullptr, module, &spec, base);
}

// Py_TPFLAGS_ITEMS_AT_END states that variable-size items are found from the end of the instance,
// which leaves room for the subtype's data between the base's fixed part and the items.
static PyObject *sp_subclass_var_heaptype(PyObject *module, PyObject *args) noexcept {
    PyObject *base;
    int basicsize, itemsize;
    long pfunc; // taken and unused
    if (!PyArg_ParseTuple(args, "Oiil", &base, &basicsize, &itemsize, &pfunc))
        return nullptr;
    return sp_subclass_with_methods(module, base, basicsize, itemsize, Py_TPFLAGS_ITEMS_AT_END);
}

// Without the flag, a negative `basicsize` on a variable-size base is refused by the call, unless
// the base itself carries the flag.
static PyObject *sp_subclass_heaptype(PyObject *module, PyObject *args) noexcept {
    PyObject *base;
    int basicsize, itemsize;
    if (!PyArg_ParseTuple(args, "Oii", &base, &basicsize, &itemsize))
        return nullptr;
    return sp_subclass_with_methods(module, base, basicsize, itemsize, 0);
}

// Returns the new type only. `offset` goes into the member record without a range check;
// sp_checked_member tests it when an instance's member is used.
static PyObject *sp_make_heaptype_with_member(PyObject *module, PyObject *args) noexcept {
    int extra_base_size, basicsize, offset, add_flag;
    if (!PyArg_ParseTuple(args, "iiip", &extra_base_size, &basicsize, &offset, &add_flag))
        return nullptr;
    ext::Ref base = ext::Ref::steal(sp_make_base(module, extra_base_size));
    if (!base)
        return nullptr;
    // A local array is enough because the type copies its member list; the nameless entry ends it.
    PyMemberDef members[] = {
        {"memb", Py_T_BYTE, offset, add_flag ? Py_RELATIVE_OFFSET : 0, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_members, members}, {Py_tp_methods, heaptype_with_member_methods}, {0, nullptr}};
    PyType_Spec spec = {.name = "_hostprobe.Sub",
                        .basicsize = basicsize,
                        .itemsize = 0,
                        .flags = 0,
                        .slots = slots};
    return PyType_FromMetaclass(nullptr, module, &spec, base.get());
}

static PyObject *sp_test_alignof_max_align_t(PyObject *, PyObject *) noexcept { Py_RETURN_NONE; }

static PyMethodDef heaptype_relative_methods[] = {
    {"make_sized_heaptypes", sp_make_sized_heaptypes, METH_VARARGS, nullptr},
    {"subclass_var_heaptype", sp_subclass_var_heaptype, METH_VARARGS, nullptr},
    {"subclass_heaptype", sp_subclass_heaptype, METH_VARARGS, nullptr},
    {"make_heaptype_with_member", sp_make_heaptype_with_member, METH_VARARGS, nullptr},
    {"test_alignof_max_align_t", sp_test_alignof_max_align_t, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ALIGNOF_MAX_ALIGN_T lets Python code work out where type data starts, since that start is the
// base's size rounded up to this alignment. Either failure returns -1 with the exception set.
int sp_init_heaptype_relative(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, heaptype_relative_methods) < 0 ||
        PyModule_AddIntConstant(m, "ALIGNOF_MAX_ALIGN_T", alignof(std::max_align_t)) < 0)
        return -1;
    return 0;
}
