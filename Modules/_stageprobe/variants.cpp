// The initialisation hooks of _stageprobe: each hands the importer one definition (or a broken
// answer) for the case its module name stands for.  All definitions are process-wide and
// read-only after load, shared by every interpreter.
#include "_stageprobe.h"

// After Python.h (through the header above).
#include "pycore_namespace.h"

// ---- create steps ---------------------------------------------------------------------------

static PyObject *createfunc_nonmodule(PyObject *, PyModuleDef *def) noexcept;

// Ignores the spec's name and makes a module called "spam". multiple_create_slots lists it twice,
// which the importer rejects before calling a create step, so this body does not run there.
static PyObject *createfunc_noop(PyObject *, PyModuleDef *) noexcept {
    return PyModule_New("spam");
}

// No exception is set along with nullptr, so the importer has to raise SystemError on the step's
// behalf.
static PyObject *createfunc_null(PyObject *, PyModuleDef *) noexcept { return nullptr; }

static PyObject *createfunc_raise(PyObject *, PyModuleDef *) noexcept {
    PyErr_SetString(PyExc_SystemError, "bad create function");
    return nullptr;
}

// A usable module is returned while an exception is pending. The importer treats that as a failure
// and raises SystemError with the pending exception as its cause.
static PyObject *createfunc_unreported_exception(PyObject *, PyModuleDef *) noexcept {
    PyErr_SetString(PyExc_SystemError, "bad create function");
    return PyModule_New("foo");
}

// ---- exec steps -----------------------------------------------------------------------------

static int execfunc_err(PyObject *) noexcept { return -1; }

static int execfunc_raise(PyObject *) noexcept {
    PyErr_SetString(PyExc_SystemError, "bad exec function");
    return -1;
}

// Returns success with an exception still set; the importer checks for this after the step and
// turns it into a SystemError caused by the pending one.
static int execfunc_unreported_exception(PyObject *) noexcept {
    PyErr_SetString(PyExc_SystemError, "bad exec function");
    return 0;
}

// ---- module function of the non-module with methods -----------------------------------------

// Difference in the unsigned type: wraps instead of overflowing.
static PyObject *nonmodule_bar(PyObject *, PyObject *args) noexcept {
    long i, j;
    // Arguments that do not fit a C long fail here with OverflowError, so the wrapping below
    // concerns only the difference.
    if (!PyArg_ParseTuple(args, "ll:bar", &i, &j))
        return nullptr;
    // With i = LONG_MIN and j = 1 the result is LONG_MAX; with i = 3 and j = 5 the unsigned
    // difference is two below the modulus and converts back to -2.
    return PyLong_FromLong(
        static_cast<long>(static_cast<unsigned long>(i) - static_cast<unsigned long>(j)));
}

// The importer adds a definition's methods to the object the create step returns, so bar becomes
// an attribute of the namespace although that is no module.
static PyMethodDef nonmodule_methods[] = {
    {"bar", nonmodule_bar, METH_VARARGS, "bar(i,j)\n\nReturn the difference of i - j."},
    {nullptr, nullptr, 0, nullptr}};

// ---- definitions ----------------------------------------------------------------------------

#define STAGE_DEF(cname, name, doc, size, methods, slots)                                          \
    PyModuleDef cname = {.m_base = PyModuleDef_HEAD_INIT,                                          \
                         .m_name = name,                                                           \
                         .m_doc = doc,                                                             \
                         .m_size = size,                                                           \
                         .m_methods = methods,                                                     \
                         .m_slots = slots}

static PyModuleDef_Slot nonmodule_slots[] = {{Py_mod_create, (void *)createfunc_nonmodule},
                                             {0, nullptr}};
// Not static, since stateaccesstype.cpp passes it to PyType_GetModuleByDef as a definition that
// matches none. m_size must stay 0: the importer refuses a non-module object whose definition asks
// for state.
PyModuleDef def_nonmodule = {.m_base = PyModuleDef_HEAD_INIT,
                             .m_name = "_stageprobe_nonmodule",
                             .m_doc = "Test module _stageprobe_nonmodule",
                             .m_size = 0,
                             .m_methods = nullptr,
                             .m_slots = nonmodule_slots};
static STAGE_DEF(def_nonmodule_with_methods, "_stageprobe_nonmodule_with_methods",
                 "Test module _stageprobe_nonmodule_with_methods", 0, nonmodule_methods,
                 nonmodule_slots);

// Builds a namespace with three=3 in place of a module; only for the two non-module definitions.
static PyObject *createfunc_nonmodule(PyObject *, PyModuleDef *def) noexcept {
    // The check is by address, not by name. Another definition for which the importer calls this
    // step gets SystemError here, before a namespace is built; a new definition that wants the
    // namespace has to be added to this test.
    if (def != &def_nonmodule && def != &def_nonmodule_with_methods) {
        PyErr_SetString(PyExc_SystemError, "def does not match");
        return nullptr;
    }
    ext::Ref dict = ext::Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    ext::Ref three = ext::Ref::steal(PyLong_FromLong(3));
    if (!three || PyDict_SetItemString(dict.get(), "three", three.get()) < 0)
        return nullptr;
    // The namespace copies the entries into a dict of its own, so the temporary one may go when
    // this returns.
    return _PyNamespace_New(dict.get());
}

// With neither a create nor an exec step the importer makes a plain module and runs nothing. The
// GIL slot keeps a free-threaded interpreter from switching the GIL back on for the import.
static PyModuleDef_Slot gil_only_slots[] = {{Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
static STAGE_DEF(def_nonascii_latin, "_stageprobe_nonascii_latin", "Module named in Czech", 0,
                 nullptr, gil_only_slots);
static STAGE_DEF(def_nonascii_kana, "_stageprobe_nonascii_kana", "Module named in Japanese", 0,
                 nullptr, gil_only_slots);

// A null slot table is allowed for multi-phase initialisation: it counts as empty, and the
// importer makes an ordinary module with no exec step to run.
static STAGE_DEF(null_slots_def, "_stageprobe_null_slots", "Test module _stageprobe_null_slots", 0,
                 nullptr, nullptr);

// One above the highest slot id the interpreter defines, and a negative one.
static PyModuleDef_Slot bad_large_slots[] = {{Py_mod_gil + 1, nullptr}, {0, nullptr}};
// Only id 0 ends a slot table, so -1 is read as an entry and rejected as an unknown slot with
// SystemError.
static PyModuleDef_Slot bad_negative_slots[] = {{-1, nullptr}, {0, nullptr}};
static STAGE_DEF(def_bad_large, "_stageprobe_bad_slot_large",
                 "Test module _stageprobe_bad_slot_large", 0, nullptr, bad_large_slots);
static STAGE_DEF(def_bad_negative, "_stageprobe_bad_slot_negative",
                 "Test module _stageprobe_bad_slot_negative", 0, nullptr, bad_negative_slots);

static STAGE_DEF(def_create_int_with_state, "create_with_state",
                 "Not a PyModuleObject object, but requests per-module state", 10, nullptr,
                 nonmodule_slots);
// Multi-phase initialisation needs an m_size of 0 or more. The importer checks this before it
// calls a create step, so createfunc_nonmodule is not reached.
static STAGE_DEF(def_negative_size, "negative_size", "PyModuleDef with negative m_size", -1,
                 nullptr, nonmodule_slots);

static PyModuleDef_Slot multiple_create_slots[] = {{Py_mod_create, (void *)createfunc_noop},
                                                   {Py_mod_create, (void *)createfunc_noop},
                                                   {0, nullptr}};
static STAGE_DEF(def_multiple_create_slots, "_stageprobe_multiple_create_slots",
                 "Test module _stageprobe_multiple_create_slots", 0, nullptr,
                 multiple_create_slots);

static PyModuleDef_Slot create_null_slots[] = {{Py_mod_create, (void *)createfunc_null},
                                               {0, nullptr}};
static PyModuleDef_Slot create_raise_slots[] = {{Py_mod_create, (void *)createfunc_raise},
                                                {0, nullptr}};
static PyModuleDef_Slot create_unreported_exception_slots[] = {
    {Py_mod_create, (void *)createfunc_unreported_exception}, {0, nullptr}};
static STAGE_DEF(def_create_null, "_stageprobe_create_null", "Test module _stageprobe_create_null",
                 0, nullptr, create_null_slots);
static STAGE_DEF(def_create_raise, "_stageprobe_create_raise",
                 "Test module _stageprobe_create_raise", 0, nullptr, create_raise_slots);
static STAGE_DEF(def_create_unreported_exception, "_stageprobe_create_unreported_exception",
                 "Test module _stageprobe_create_unreported_exception", 0, nullptr,
                 create_unreported_exception_slots);

static PyModuleDef_Slot nonmodule_with_exec_slots[] = {
    {Py_mod_create, (void *)createfunc_nonmodule},
    {Py_mod_exec, (void *)execfunc},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
static STAGE_DEF(def_nonmodule_with_exec_slots, "_stageprobe_nonmodule_with_exec_slots",
                 "Test module _stageprobe_nonmodule_with_exec_slots", 0, nullptr,
                 nonmodule_with_exec_slots);

static PyModuleDef_Slot exec_err_slots[] = {
    {Py_mod_exec, (void *)execfunc_err},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
static PyModuleDef_Slot exec_raise_slots[] = {
    {Py_mod_exec, (void *)execfunc_raise},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
static PyModuleDef_Slot exec_unreported_exception_slots[] = {
    {Py_mod_exec, (void *)execfunc_unreported_exception},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
static STAGE_DEF(def_exec_err, "_stageprobe_exec_err", "Test module _stageprobe_exec_err", 0,
                 nullptr, exec_err_slots);
static STAGE_DEF(def_exec_raise, "_stageprobe_exec_raise", "Test module _stageprobe_exec_raise", 0,
                 nullptr, exec_raise_slots);
static STAGE_DEF(def_exec_unreported_exception, "_stageprobe_exec_unreported_exception",
                 "Test module _stageprobe_exec_unreported_exception", 0, nullptr,
                 exec_unreported_exception_slots);

// The repeated slot is rejected with SystemError although both entries carry the same value.
static PyModuleDef_Slot multiple_multiple_interpreters_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
static STAGE_DEF(def_multiple_multiple_interpreters_slots,
                 "_stageprobe_multiple_multiple_interpreters_slots",
                 "Test module _stageprobe_multiple_multiple_interpreters_slots", 0, nullptr,
                 multiple_multiple_interpreters_slots);

// The working module under three declarations of multiple-interpreter support.
static PyModuleDef_Slot non_isolated_slots[] = {
    {Py_mod_exec, (void *)execfunc},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
// Accepted in subinterpreters that share the main GIL; one with its own GIL refuses the import
// when it checks extensions for compatibility.
static PyModuleDef_Slot shared_gil_only_slots[] = {
    {Py_mod_exec, (void *)execfunc},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
// Leaving the slot out has the same effect as Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED, the
// importer's default.
static PyModuleDef_Slot no_multiple_interpreter_slot_slots[] = {
    {Py_mod_exec, (void *)execfunc}, {Py_mod_gil, Py_MOD_GIL_NOT_USED}, {0, nullptr}};
static STAGE_DEF(non_isolated_def, "_test_non_isolated", "Test module _test_non_isolated", 0,
                 testexport_methods, non_isolated_slots);
static STAGE_DEF(shared_gil_only_def, "_test_shared_gil_only", "Test module _test_shared_gil_only",
                 0, testexport_methods, shared_gil_only_slots);
static STAGE_DEF(no_multiple_interpreter_slot_def, "_test_no_multiple_interpreter_slot",
                 "Test module _test_no_multiple_interpreter_slot", 0, testexport_methods,
                 no_multiple_interpreter_slot_slots);

// Handed out raw: its object header is never initialised.
static PyModuleDef_Slot uninitialized_slots[] = {
    {Py_mod_exec, (void *)execfunc},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};
// Repeats main_def's name, doc, size and methods under its own address: main_def itself gets its
// header filled in as soon as another hook passes it to PyModuleDef_Init.
static STAGE_DEF(uninitialized_def, "main", "Test module main", 0, testexport_methods,
                 uninitialized_slots);

// An m_size of -1 declares state kept in globals rather than per module, which single-phase
// initialisation permits. The slot table has to be null, because PyModule_Create2 refuses a
// definition with slots.
static STAGE_DEF(def_module_state_shared, "_test_module_state_shared",
                 "Regression Test module for single-phase init.", -1, nullptr, nullptr);

#undef STAGE_DEF

// ---- hooks ----------------------------------------------------------------------------------

PyMODINIT_FUNC PyInit__stageprobe() { return PyModuleDef_Init(&main_def); }
// PyModuleDef_Init fills in the static definition's object header and returns the definition
// itself, not a new module. The importer recognises it by its type and goes on to the create and
// exec steps, so errors planted in the slots surface after the hook has returned.
PyMODINIT_FUNC PyInit__stageprobe_nonmodule() { return PyModuleDef_Init(&def_nonmodule); }
PyMODINIT_FUNC PyInit__stageprobe_nonmodule_with_methods() {
    return PyModuleDef_Init(&def_nonmodule_with_methods);
}
// "_stageprobe_zkouška_načtení" and "＿インポートテスト", looked up by their Punycode.
PyMODINIT_FUNC PyInitU__stageprobe_zkouka_naten_tic24fs2e() {
    return PyModuleDef_Init(&def_nonascii_latin);
}
// PyInitU_ is the prefix for non-ASCII names. This name has no ASCII characters, so the encoded
// part follows the prefix directly; in the hook above the ASCII characters come first, joined by
// an underscore where Punycode has a hyphen.
PyMODINIT_FUNC PyInitU_eckzbwbhc6jpgzcx415x() { return PyModuleDef_Init(&def_nonascii_kana); }
PyMODINIT_FUNC PyInit_x() { return PyModuleDef_Init(&main_def); }
PyMODINIT_FUNC PyInit__stageprobe_null_slots() { return PyModuleDef_Init(&null_slots_def); }
PyMODINIT_FUNC PyInit__stageprobe_bad_slot_large() { return PyModuleDef_Init(&def_bad_large); }
PyMODINIT_FUNC PyInit__stageprobe_bad_slot_negative() {
    return PyModuleDef_Init(&def_bad_negative);
}
PyMODINIT_FUNC PyInit__stageprobe_create_int_with_state() {
    return PyModuleDef_Init(&def_create_int_with_state);
}
PyMODINIT_FUNC PyInit__stageprobe_negative_size() { return PyModuleDef_Init(&def_negative_size); }
PyMODINIT_FUNC PyInit__stageprobe_export_uninitialized() {
    // Without PyModuleDef_Init the header's type pointer is still null, and the importer reports
    // an uninitialised object with SystemError instead of reading through it.
    return reinterpret_cast<PyObject *>(&uninitialized_def);
}
// Null with no exception set: the importer supplies the SystemError.
PyMODINIT_FUNC PyInit__stageprobe_export_null() { return nullptr; }
PyMODINIT_FUNC PyInit__stageprobe_export_raise() {
    PyErr_SetString(PyExc_SystemError, "bad export function");
    return nullptr;
}
PyMODINIT_FUNC PyInit__stageprobe_export_unreported_exception() {
    PyErr_SetString(PyExc_SystemError, "bad export function");
    // The definition is valid, but the pending exception makes the importer discard it and raise
    // SystemError with that exception as the cause.
    return PyModuleDef_Init(&main_def);
}
PyMODINIT_FUNC PyInit__stageprobe_multiple_create_slots() {
    return PyModuleDef_Init(&def_multiple_create_slots);
}
PyMODINIT_FUNC PyInit__stageprobe_create_null() { return PyModuleDef_Init(&def_create_null); }
PyMODINIT_FUNC PyInit__stageprobe_create_raise() { return PyModuleDef_Init(&def_create_raise); }
PyMODINIT_FUNC PyInit__stageprobe_create_unreported_exception() {
    return PyModuleDef_Init(&def_create_unreported_exception);
}
PyMODINIT_FUNC PyInit__stageprobe_nonmodule_with_exec_slots() {
    return PyModuleDef_Init(&def_nonmodule_with_exec_slots);
}
PyMODINIT_FUNC PyInit__stageprobe_exec_err() { return PyModuleDef_Init(&def_exec_err); }
PyMODINIT_FUNC PyInit__stageprobe_exec_raise() { return PyModuleDef_Init(&def_exec_raise); }
PyMODINIT_FUNC PyInit__stageprobe_exec_unreported_exception() {
    return PyModuleDef_Init(&def_exec_unreported_exception);
}
// The importer allocates sizeof(stageprobe_state) zeroed bytes for each module object before the
// exec step, so the counter starts at 0.
PyMODINIT_FUNC PyInit__stageprobe_meth_state_access() {
    return PyModuleDef_Init(&def_meth_state_access);
}
// Single-phase, with process-global state and the built-in Exception as its one attribute.
PyMODINIT_FUNC PyInit__test_module_state_shared() {
    // The module is built at once and returned finished, so the importer takes the single-phase
    // path and runs no slots.
    PyObject *module = PyModule_Create2(&def_module_state_shared, PYTHON_API_VERSION);
    if (!module)
        return nullptr;
    // Takes its own reference and does not steal, so the borrowed PyExc_Exception needs no extra
    // count beforehand.
    if (PyModule_AddObjectRef(module, "Error", PyExc_Exception) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
PyMODINIT_FUNC PyInit__stageprobe_multiple_multiple_interpreters_slots() {
    return PyModuleDef_Init(&def_multiple_multiple_interpreters_slots);
}
// The hook does not look at the current interpreter; a refusal comes from the importer reading the
// slot.
PyMODINIT_FUNC PyInit__test_non_isolated() { return PyModuleDef_Init(&non_isolated_def); }
PyMODINIT_FUNC PyInit__test_shared_gil_only() { return PyModuleDef_Init(&shared_gil_only_def); }
PyMODINIT_FUNC PyInit__test_no_multiple_interpreter_slot() {
    return PyModuleDef_Init(&no_multiple_interpreter_slot_def);
}
