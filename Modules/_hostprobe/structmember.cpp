// _hostprobe: two types whose instances carry one field of every fixed-size member type, one
// declared with the legacy member constants as a static type, one with the current ones as a
// heap type, for tests of the interpreter's member descriptors.
#include "_hostprobe.h"

#include <structmember.h>

// Storage shared by both types: test_structmembers_new parses its arguments straight into these
// fields, and the member tables tell the descriptors where each one lies. A new field needs an
// entry in both tables, plus a keyword, a format unit and a parse argument at matching positions.
struct AllStructMembers {
    char bool_member;
    char byte_member;
    unsigned char ubyte_member;
    short short_member;
    unsigned short ushort_member;
    int int_member;
    unsigned int uint_member;
    long long_member;
    unsigned long ulong_member;
    Py_ssize_t pyssizet_member;
    float float_member;
    double double_member;
    char inplace_member[6]; // up to 5 bytes and their NUL
    long long longlong_member;
    unsigned long long ulonglong_member;
};

struct TestStructMembersObject {
    PyObject_HEAD
    AllStructMembers structmembers; // plain values only: nothing to visit or drop
};

// Offsets count from the start of the object, header included, because a member descriptor adds
// them to the instance's address.
#define HP_OFFSET(field) offsetof(TestStructMembersObject, structmembers.field)

// Each type code must fit the C type of its field, since the descriptor reads raw memory at the
// offset. Flags of 0 leave the attributes writable, except T_STRING_INPLACE, which the interpreter
// refuses to assign, so its text comes from the constructor. The null name ends the table.
static PyMemberDef test_members[] = {
    {"T_BOOL", T_BOOL, HP_OFFSET(bool_member), 0, nullptr},
    {"T_BYTE", T_BYTE, HP_OFFSET(byte_member), 0, nullptr},
    {"T_UBYTE", T_UBYTE, HP_OFFSET(ubyte_member), 0, nullptr},
    {"T_SHORT", T_SHORT, HP_OFFSET(short_member), 0, nullptr},
    {"T_USHORT", T_USHORT, HP_OFFSET(ushort_member), 0, nullptr},
    {"T_INT", T_INT, HP_OFFSET(int_member), 0, nullptr},
    {"T_UINT", T_UINT, HP_OFFSET(uint_member), 0, nullptr},
    {"T_LONG", T_LONG, HP_OFFSET(long_member), 0, nullptr},
    {"T_ULONG", T_ULONG, HP_OFFSET(ulong_member), 0, nullptr},
    {"T_PYSSIZET", T_PYSSIZET, HP_OFFSET(pyssizet_member), 0, nullptr},
    {"T_FLOAT", T_FLOAT, HP_OFFSET(float_member), 0, nullptr},
    {"T_DOUBLE", T_DOUBLE, HP_OFFSET(double_member), 0, nullptr},
    {"T_STRING_INPLACE", T_STRING_INPLACE, HP_OFFSET(inplace_member), 0, nullptr},
    {"T_LONGLONG", T_LONGLONG, HP_OFFSET(longlong_member), 0, nullptr},
    {"T_ULONGLONG", T_ULONGLONG, HP_OFFSET(ulonglong_member), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMemberDef test_members_newapi[] = {
    {"T_BOOL", Py_T_BOOL, HP_OFFSET(bool_member), 0, nullptr},
    {"T_BYTE", Py_T_BYTE, HP_OFFSET(byte_member), 0, nullptr},
    {"T_UBYTE", Py_T_UBYTE, HP_OFFSET(ubyte_member), 0, nullptr},
    {"T_SHORT", Py_T_SHORT, HP_OFFSET(short_member), 0, nullptr},
    {"T_USHORT", Py_T_USHORT, HP_OFFSET(ushort_member), 0, nullptr},
    {"T_INT", Py_T_INT, HP_OFFSET(int_member), 0, nullptr},
    {"T_UINT", Py_T_UINT, HP_OFFSET(uint_member), 0, nullptr},
    {"T_LONG", Py_T_LONG, HP_OFFSET(long_member), 0, nullptr},
    {"T_ULONG", Py_T_ULONG, HP_OFFSET(ulong_member), 0, nullptr},
    {"T_PYSSIZET", Py_T_PYSSIZET, HP_OFFSET(pyssizet_member), 0, nullptr},
    {"T_FLOAT", Py_T_FLOAT, HP_OFFSET(float_member), 0, nullptr},
    {"T_DOUBLE", Py_T_DOUBLE, HP_OFFSET(double_member), 0, nullptr},
    {"T_STRING_INPLACE", Py_T_STRING_INPLACE, HP_OFFSET(inplace_member), 0, nullptr},
    {"T_LONGLONG", Py_T_LONGLONG, HP_OFFSET(longlong_member), 0, nullptr},
    {"T_ULONGLONG", Py_T_ULONGLONG, HP_OFFSET(ulonglong_member), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Serves as tp_new for both types, so it allocates from the type passed in and relies on their
// sharing one instance layout.
static PyObject *test_structmembers_new(PyTypeObject *type, PyObject *args,
                                        PyObject *kwargs) noexcept {
    static const char *keywords[] = {"T_BOOL",           "T_BYTE",     "T_UBYTE",     "T_SHORT",
                                     "T_USHORT",         "T_INT",      "T_UINT",      "T_LONG",
                                     "T_ULONG",          "T_PYSSIZET", "T_FLOAT",     "T_DOUBLE",
                                     "T_STRING_INPLACE", "T_LONGLONG", "T_ULONGLONG", nullptr};
    // All arguments are optional. The units follow the keyword order, and s# alone takes two
    // pointers, text and length. B, H, I, k and K wrap out-of-range integers instead of raising:
    // T_UBYTE=256 stores 0.
    static const char fmt[] = "|bbBhHiIlknfds#LK";
    ext::Ref ob =
        ext::Ref::steal(reinterpret_cast<PyObject *>(PyObject_New(TestStructMembersObject, type)));
    if (!ob)
        return nullptr;
    AllStructMembers &f = reinterpret_cast<TestStructMembersObject *>(ob.get())->structmembers;
    // PyObject_New initializes only the object header, so without this an omitted argument would
    // leave its field indeterminate. Zeroed fields read back as False, 0, 0.0 or an empty string.
    std::memset(&f, 0, sizeof f);
    const char *s = nullptr;
    Py_ssize_t string_len = 0;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, fmt, const_cast<char **>(keywords), &f.bool_member, &f.byte_member,
            &f.ubyte_member, &f.short_member, &f.ushort_member, &f.int_member, &f.uint_member,
            &f.long_member, &f.ulong_member, &f.pyssizet_member, &f.float_member, &f.double_member,
            &s, &string_len, &f.longlong_member, &f.ulonglong_member))
        return nullptr;
    if (s) {
        // The length counts UTF-8 bytes, not characters, and the sixth byte is kept for the NUL:
        // "hello" fits, while "ééé" takes 6 bytes and raises ValueError.
        if (string_len > 5) {
            PyErr_SetString(PyExc_ValueError, "string too long");
            return nullptr;
        }
        std::memcpy(f.inplace_member, s, string_len);
        f.inplace_member[string_len] = '\0';
    }
    return ob.release();
}

// Used by the static type alone. An instance of a heap type holds a reference to its type, which
// this would not drop, so the slots below name no dealloc and the interpreter supplies its own.
static void test_structmembers_free(PyObject *ob) noexcept { PyObject_Free(ob); }

// clang-format off
static PyTypeObject test_structmembers_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "test_structmembersType_OldAPI",
    .tp_basicsize = sizeof(TestStructMembersObject),
    .tp_dealloc = test_structmembers_free,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Type containing all structmember types",
    .tp_members = test_members,
    .tp_new = test_structmembers_new,
};
// clang-format on

static PyType_Slot test_structmembers_slots[] = {
    {Py_tp_new, (void *)test_structmembers_new},
    {Py_tp_members, test_members_newapi},
    {0, nullptr},
};

static PyType_Spec test_structmembers_spec = {
    .name = "_hostprobe._test_structmembersType_NewAPI",
    .basicsize = sizeof(TestStructMembersObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = test_structmembers_slots,
};

int hp_init_structmember(PyObject *m) noexcept {
    // PyType_Ready must run before the static type is used: it fills in the type's own type, its
    // base and the descriptors built from test_members.
    if (PyType_Ready(&test_structmembers_type) < 0 ||
        PyModule_AddObjectRef(m, "_test_structmembersType_OldAPI",
                              reinterpret_cast<PyObject *>(&test_structmembers_type)) < 0)
        return -1;
    ext::Ref type = ext::Ref::steal(PyType_FromModuleAndSpec(m, &test_structmembers_spec, nullptr));
    if (!type)
        return -1;
    // The attribute name is the part of the spec's name after the last dot,
    // _test_structmembersType_NewAPI. The module takes its own reference to the type.
    return PyModule_AddType(m, reinterpret_cast<PyTypeObject *>(type.get()));
}
