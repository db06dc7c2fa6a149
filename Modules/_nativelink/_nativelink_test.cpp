// _nativelink_test: an extension module with two trivial functions, and a plain C library of
// exported functions and variables that the foreign function interface tests call by name.
// Everything is hidden by default; EXPORT marks the exported symbols.
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORT(type) __attribute__((visibility("default"))) type

// ---- record types ------------------------------------------------------------------------------

extern "C" {
struct SPAM {
    char *name;
    char *value;
};
struct EGG {
    char *name;
    int num_spams;
    SPAM *spams;
};
struct xxx_library {
    void (*initialize)(void *(*)(int), void (*)(void *));
};
struct TestReg {
    unsigned int first, second;
};
}

extern "C" {

// ---- exported variables ------------------------------------------------------------------------

EXPORT(int) an_integer = 42;
EXPORT(long) left = 10;
EXPORT(long) top = 20;
EXPORT(long) right = 30;
EXPORT(long) bottom = 40;
EXPORT(long long) last_tf_arg_s = 0;
EXPORT(unsigned long long) last_tf_arg_u = 0;
EXPORT(TestReg) last_tfrsuv_arg = {0, 0};

// ---- internal data, reached through exported accessors -------------------------------------------

static SPAM my_spams[2] = {{const_cast<char *>("name1"), const_cast<char *>("value1")},
                           {const_cast<char *>("name2"), const_cast<char *>("value2")}};
// The count says 1 although my_spams holds two entries.
static EGG my_eggs[1] = {{const_cast<char *>("first egg"), 1, my_spams}};

static void _xxx_init(void *(*Xalloc)(int), void (*Xfree)(void *)) {
    std::printf("_xxx_init got %p %p\n", reinterpret_cast<void *>(Xalloc),
                reinterpret_cast<void *>(Xfree));
    std::printf("calling\n");
    void *ptr = Xalloc(32);
    Xfree(ptr);
    std::printf("calls done, ptr was %p\n", ptr);
}

static xxx_library library = {_xxx_init};

// ---- functions of the module entry ------------------------------------------------------------

EXPORT(void) _py_func_si(char *, int) {}
EXPORT(void) _py_func(void) {}
EXPORT(int) get_an_integer(void) { return an_integer; }

EXPORT(int) getSPAMANDEGGS(EGG **eggs) {
    *eggs = my_eggs;
    return 1;
}

EXPORT(xxx_library *) library_get(void) { return &library; }

}   // extern "C"

// ---- the extension module ----------------------------------------------------------------------

// The declared behaviour is format-string parsing with "si" (the values are not used).
static PyObject *py_func_si(PyObject *, PyObject *args) {
    char *name;
    int i;
    if (!PyArg_ParseTuple(args, "si", &name, &i)) return nullptr;
    return Py_GetConstantBorrowed(Py_CONSTANT_NONE);   // immortal: no reference needed
}

static PyObject *py_func(PyObject *, PyObject *) {
    return Py_GetConstantBorrowed(Py_CONSTANT_NONE);
}

static PyMethodDef module_methods[] = {
    {"func_si", py_func_si, METH_VARARGS, nullptr},
    {"func", py_func, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot _nativelink_test_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef _nativelink_testmodule = {
    PyModuleDef_HEAD_INIT, "_nativelink_test", nullptr, 0, module_methods,
    _nativelink_test_slots, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__nativelink_test() { return PyModuleDef_Init(&_nativelink_testmodule); }
