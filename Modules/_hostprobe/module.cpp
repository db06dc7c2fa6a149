// _hostprobe: the module definition and state, the error class, the constants, and the import
// that readies the static types and runs the part-inits in their fixed order.
#include "_hostprobe.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

hostprobe_state *get_hostprobe_state(PyObject *module) noexcept {
    void *state = PyModule_GetState(module);
    assert(state != nullptr);
    return static_cast<hostprobe_state *>(state);
}

PyObject *get_testerror(PyObject *module) noexcept { return get_hostprobe_state(module)->error; }

PyObject *raiseTestError(PyObject *module, const char *test_name, const char *msg) noexcept {
    PyErr_Format(get_testerror(module), "%s: %s", test_name, msg);
    return nullptr;
}

PyObject *hp_int_result(int result) noexcept {
    if (result == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(result);
}

PyObject *hp_size_result(Py_ssize_t result) noexcept {
    if (result == -1 && PyErr_Occurred())
        return nullptr;
    return PyLong_FromSsize_t(result);
}

PyObject *hp_optional_result(PyObject *result) noexcept {
    if (!result && !PyErr_Occurred())
        Py_RETURN_NONE;
    return result;
}

// One constant: its name and the new object that holds it (nullptr when making it failed).
struct Constant {
    const char *name;
    PyObject *value;
};

// The limits and sizes of this build target, in the module's published order.
static int hp_add_constants(PyObject *m) noexcept {
    const Constant table[] = {
        {"CHAR_MAX", PyLong_FromLong(CHAR_MAX)},
        {"CHAR_MIN", PyLong_FromLong(CHAR_MIN)},
        {"UCHAR_MAX", PyLong_FromLong(UCHAR_MAX)},
        {"SHRT_MAX", PyLong_FromLong(SHRT_MAX)},
        {"SHRT_MIN", PyLong_FromLong(SHRT_MIN)},
        {"USHRT_MAX", PyLong_FromLong(USHRT_MAX)},
        {"INT_MAX", PyLong_FromLong(INT_MAX)},
        {"INT_MIN", PyLong_FromLong(INT_MIN)},
        {"UINT_MAX", PyLong_FromUnsignedLong(UINT_MAX)},
        {"LONG_MAX", PyLong_FromLong(LONG_MAX)},
        {"LONG_MIN", PyLong_FromLong(LONG_MIN)},
        {"ULONG_MAX", PyLong_FromUnsignedLong(ULONG_MAX)},
        {"FLT_MAX", PyFloat_FromDouble(FLT_MAX)},
        {"FLT_MIN", PyFloat_FromDouble(FLT_MIN)},
        {"DBL_MAX", PyFloat_FromDouble(DBL_MAX)},
        {"DBL_MIN", PyFloat_FromDouble(DBL_MIN)},
        {"LLONG_MAX", PyLong_FromLongLong(LLONG_MAX)},
        {"LLONG_MIN", PyLong_FromLongLong(LLONG_MIN)},
        {"ULLONG_MAX", PyLong_FromUnsignedLongLong(ULLONG_MAX)},
        {"PY_SSIZE_T_MAX", PyLong_FromSsize_t(PY_SSIZE_T_MAX)},
        {"PY_SSIZE_T_MIN", PyLong_FromSsize_t(PY_SSIZE_T_MIN)},
        {"SIZE_MAX", PyLong_FromSize_t(SIZE_MAX)},
        {"SIZEOF_WCHAR_T", PyLong_FromSsize_t(sizeof(wchar_t))},
        {"SIZEOF_VOID_P", PyLong_FromSsize_t(sizeof(void *))},
        {"SIZEOF_TIME_T", PyLong_FromSsize_t(sizeof(time_t))},
        {"SIZEOF_PID_T", PyLong_FromSsize_t(sizeof(pid_t))},
        {"Py_Version", PyLong_FromUnsignedLong(Py_Version)},
        {"instancemethod", Py_NewRef(reinterpret_cast<PyObject *>(&PyInstanceMethod_Type))},
    };
    // Every row owns its value until it is added; a failure drops the rows not yet added.
    int rc = 0;
    for (const Constant &c : table) {
        ext::Ref value = ext::Ref::steal(c.value);
        if (rc == 0 && (!value || PyModule_AddObjectRef(m, c.name, value.get()) < 0))
            rc = -1;
    }
    if (rc < 0)
        return -1;
    const ext::IntConstant ints[] = {
        {"the_number_three", 3},
        {"Py_C_RECURSION_LIMIT", Py_C_RECURSION_LIMIT},
        {"Py_single_input", Py_single_input},
        {"Py_file_input", Py_file_input},
        {"Py_eval_input", Py_eval_input},
    };
    return ext::add_int_constants(m, ints);
}

// The part-inits in the module's fixed family order, one a line.
// clang-format off
static int (*const hp_parts[])(PyObject *) noexcept = {
    hp_init_vectorcall,
    hp_init_heaptype,
    hp_init_abstract,
    hp_init_bytes,
    hp_init_unicode,
    hp_init_getargs,
    hp_init_datetime,
    hp_init_docstring,
    hp_init_mem,
    hp_init_watchers,
    hp_init_long,
    hp_init_float,
    hp_init_complex,
    hp_init_numbers,
    hp_init_dict,
    hp_init_set,
    hp_init_list,
    hp_init_tuple,
    hp_init_structmember,
    hp_init_exceptions,
    hp_init_code,
    hp_init_buffer,
    hp_init_file,
    hp_init_codec,
    hp_init_immortal,
    hp_init_gc,
    hp_init_pyatomic,
    hp_init_run,
    hp_init_hash,
    hp_init_time,
    hp_init_monitoring,
    hp_init_object,
};
// clang-format on

// The main source's own functions: one table per concern, added in this order.
static PyMethodDef *const hp_main_tables[] = {
    hp_calltype_methods, hp_thread_methods, hp_frame_methods,   hp_typeobject_methods,
    hp_refcount_methods, hp_value_methods,  hp_capsule_methods,
};
// clang-format on

PyModuleDef hostprobe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_hostprobe",
    .m_doc = nullptr,
    .m_size = sizeof(hostprobe_state),
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyMODINIT_FUNC PyInit__hostprobe() {
    ext::Ref m = ext::Ref::steal(PyModule_Create2(&hostprobe_module, 1013));
    if (!m)
        return nullptr;
    for (PyMethodDef *table : hp_main_tables)
        if (PyModule_AddFunctions(m.get(), table) < 0)
            return nullptr;
    if (hp_ready_hash_tester() < 0 || hp_ready_calltypes(m.get()) < 0 ||
        hp_add_constants(m.get()) < 0)
        return nullptr;
    // The class lives as long as the process: the state holds it and nothing clears it.
    PyObject *error = PyErr_NewException("_hostprobe.error", nullptr, nullptr);
    if (!error)
        return nullptr;
    get_hostprobe_state(m.get())->error = error;
    if (PyModule_AddObjectRef(m.get(), "error", error) < 0)
        return nullptr;
    if (hp_ready_container_nogc(m.get()) < 0)
        return nullptr;
    for (auto part : hp_parts)
        if (part(m.get()) < 0)
            return nullptr;
    // Last, so that only a complete module is found through the definition.
    if (PyState_AddModule(m.get(), &hostprobe_module) < 0)
        return nullptr;
    return m.release();
}
