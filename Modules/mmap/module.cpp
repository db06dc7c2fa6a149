// mmap: the module definition, its exec step and its constants.  The module has no state: each
// interpreter's type object is held by the module's dict and by the instances.
#include "mmap.h"

#include <sys/mman.h>
#include <unistd.h>

// Builds the Python-visible module in two phases: the init function hands the interpreter a
// definition, and the exec step listed in its slots later fills each new module object. That step
// adds the error alias, the type, then the integer constants, and stops at the first failure. The
// tables here are fixed at compile time; the page size is added separately because it is known
// only at run time.
static constexpr ext::IntConstant prot_and_map_constants[] = {
    {"PROT_EXEC", PROT_EXEC},           {"PROT_READ", PROT_READ},
    {"PROT_WRITE", PROT_WRITE},         {"MAP_SHARED", MAP_SHARED},
    {"MAP_PRIVATE", MAP_PRIVATE},       {"MAP_DENYWRITE", MAP_DENYWRITE},
    {"MAP_EXECUTABLE", MAP_EXECUTABLE}, {"MAP_ANON", MAP_ANON},
    {"MAP_ANONYMOUS", MAP_ANONYMOUS},   {"MAP_POPULATE", MAP_POPULATE},
    {"MAP_STACK", MAP_STACK},           {"MAP_NORESERVE", MAP_NORESERVE},
};

// A scoped enum has no implicit conversion to an integer, hence the casts; taking the values from
// access_mode keeps Python's numbers equal to the C++ ones.
static constexpr ext::IntConstant access_and_madv_constants[] = {
    {"ACCESS_DEFAULT", static_cast<int>(access_mode::ACCESS_DEFAULT)},
    {"ACCESS_READ", static_cast<int>(access_mode::ACCESS_READ)},
    {"ACCESS_WRITE", static_cast<int>(access_mode::ACCESS_WRITE)},
    {"ACCESS_COPY", static_cast<int>(access_mode::ACCESS_COPY)},
    {"MADV_NORMAL", MADV_NORMAL},
    {"MADV_RANDOM", MADV_RANDOM},
    {"MADV_SEQUENTIAL", MADV_SEQUENTIAL},
    {"MADV_WILLNEED", MADV_WILLNEED},
    {"MADV_DONTNEED", MADV_DONTNEED},
    {"MADV_REMOVE", MADV_REMOVE},
    {"MADV_DONTFORK", MADV_DONTFORK},
    {"MADV_DOFORK", MADV_DOFORK},
    {"MADV_HWPOISON", MADV_HWPOISON},
    {"MADV_MERGEABLE", MADV_MERGEABLE},
    {"MADV_UNMERGEABLE", MADV_UNMERGEABLE},
    {"MADV_HUGEPAGE", MADV_HUGEPAGE},
    {"MADV_NOHUGEPAGE", MADV_NOHUGEPAGE},
    {"MADV_DONTDUMP", MADV_DONTDUMP},
    {"MADV_DODUMP", MADV_DODUMP},
    {"MADV_FREE", MADV_FREE},
};

// Runs once per module object, so a second interpreter gets its own type and constants.
static int mmap_exec(PyObject *module) noexcept {
    // An alias, not a subclass: catching mmap.error catches every OSError.
    if (PyModule_AddObjectRef(module, "error", PyExc_OSError) < 0)
        return -1;
    // Published under its short name; the module's dict keeps it alive.
    ext::Ref type =
        ext::Ref::steal(reinterpret_cast<PyObject *>(ext::add_type(module, &mmap_spec)));
    if (!type || ext::add_int_constants(module, prot_and_map_constants) < 0)
        return -1;
    long page = sysconf(_SC_PAGESIZE);
    // Both names carry one value, so with 4096-byte pages a mapping offset of 8192 is aligned and
    // 100 is not.
    const ext::IntConstant page_constants[] = {{"PAGESIZE", page}, {"ALLOCATIONGRANULARITY", page}};
    if (ext::add_int_constants(module, page_constants) < 0)
        return -1;
    return ext::add_int_constants(module, access_and_madv_constants);
}

// The zero entry ends the table.
static PyModuleDef_Slot mmap_module_slots[] = {
    {Py_mod_exec, (void *)mmap_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Multi-phase init rejects a negative m_size; 0 asks for no per-module storage.
static PyModuleDef mmap_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "mmap",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = mmap_module_slots,
};

// Returns the definition, not a finished module; the import machinery creates that and then runs
// the exec slot.
PyMODINIT_FUNC PyInit_mmap() { return PyModuleDef_Init(&mmap_module); }
