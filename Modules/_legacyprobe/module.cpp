// _legacyprobe: single-phase initialisation kept three ways (process-global state, the module's
// own state, a temporary record copied into the module), with hooks that look in the
// interpreter's module registry first and one that re-enters itself through an import.
#include "ext/ext.h"

// What every initialisation makes.  The references are owned by the record.
struct legacyprobe_state {
    PyTime_t initialized; // monotonic reading at initialisation; 0 = not initialised
    PyObject *error;
    PyObject *int_const;
    PyObject *str_const;

    // Ties the three owned references together so clear_state can release them in one call;
    // initialized is left out because it is a plain number and is reset separately.
    auto refs() noexcept { return std::tie(error, int_const, str_const); }
};

// Process-wide, shared by every interpreter: only the GIL of whichever interpreter runs the
// hook guards it, as this module's single-phase design implies.
static struct {
    int initialized_count; // -1: never initialised, or cleared
    legacyprobe_state module;
} global_state = {-1, {}};

// The circular variant's module, made once and kept (owned) until clear_static_var.
static PyObject *static_module_circular = nullptr;

static constexpr const char *circular_helper = "test.test_import.data.circular_imports.singlephase";

// Picks the record from the definition's m_size. NULL has two meanings, a failed definition lookup
// or a module that keeps no state, so callers check PyErr_Occurred() to tell them apart.
static legacyprobe_state *get_module_state(PyObject *module) noexcept {
    PyModuleDef *def = PyModule_GetDef(module);
    if (!def)
        return nullptr;
    // Definitions with size -1 share this one record, so _legacyprobe and _legacyprobe_basic_copy
    // report the same state.
    if (def->m_size == -1)
        return &global_state.module;
    if (def->m_size == 0)
        return nullptr;
    // A positive size is taken to mean that the module's memory holds a legacyprobe_state. A
    // definition of another size must not be given methods that reach this line.
    return ext::module_state<legacyprobe_state>(module);
}

// Also runs on partly filled records: init_state calls it when a step fails midway, with the later
// fields still null.
static void clear_state(legacyprobe_state *state) noexcept {
    state->initialized = 0;
    ext::clear_refs(state->refs());
}

// Returning the count to -1 makes the next basic initialisation start again from 0 and end at 1.
static void clear_global_state() noexcept {
    clear_state(&global_state.module);
    global_state.initialized_count = -1;
}

// A reading strictly later than the moment of the call, so no two initialisations share one.
static int set_initialized(PyTime_t *initialized) noexcept {
    PyTime_t start, now;
    if (PyTime_Monotonic(&start) < 0)
        return -1;
    // Spins until the clock moves on. With start = 500 and later readings 500, 500, 600, the value
    // stored is 600. When the clock fails, *initialized keeps its old value.
    do {
        if (PyTime_Monotonic(&now) < 0)
            return -1;
    } while (now == start);
    *initialized = now;
    return 0;
}

// Overwrites the fields without releasing what they held, so the record must arrive empty. The
// steps run in order and stop at the first failure, after which the record is emptied again and
// the Python exception stays set.
static int init_state(legacyprobe_state *state) noexcept {
    if (set_initialized(&state->initialized) < 0 ||
        !(state->error = PyErr_NewException("_legacyprobe.error", nullptr, nullptr)) ||
        !(state->int_const = PyLong_FromLong(1969)) ||
        !(state->str_const = PyUnicode_FromString("something different"))) {
        clear_state(state);
        return -1;
    }
    return 0;
}

// PyModule_AddObjectRef takes a new reference for the module, so the record still owns its own and
// can be cleared later without touching the module's attributes.
static int init_module(PyObject *module, legacyprobe_state *state) noexcept {
    if (PyModule_AddObjectRef(module, "error", state->error) < 0 ||
        PyModule_AddObjectRef(module, "int_const", state->int_const) < 0 ||
        PyModule_AddObjectRef(module, "str_const", state->str_const) < 0)
        return -1;
    // PyModule_Add consumes the new float even when it fails, and passes on the error if the float
    // could not be made, so there is nothing to release here.
    return PyModule_Add(module, "_module_initialized",
                        PyFloat_FromDouble(PyTime_AsSecondsDouble(state->initialized)));
}

// ---- module functions -----------------------------------------------------------------------

static PyObject *common_look_up_self(PyObject *self, PyObject *) noexcept {
    // The lookup goes by definition and not by object, so the module found may differ from self;
    // None means the registry has no entry for the definition.
    PyModuleDef *def = PyModule_GetDef(self);
    if (!def)
        return nullptr;
    PyObject *found = PyState_FindModule(def); // borrowed
    if (!found)
        Py_RETURN_NONE;
    return Py_NewRef(found);
}

// Wraps instead of overflowing.
static PyObject *common_sum(PyObject *, PyObject *args) noexcept {
    // The wrapping applies to the addition alone: an argument that does not fit a C long is
    // already refused by "ll" with OverflowError.
    long i, j;
    if (!PyArg_ParseTuple(args, "ll:sum", &i, &j))
        return nullptr;
    return PyLong_FromLong(ext::wrapping_add(i, j));
}

static PyObject *common_state_initialized(PyObject *self, PyObject *) noexcept {
    legacyprobe_state *state = get_module_state(self);
    if (!state) {
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    // A cleared record still exists, so it gives 0.0 here, while a module of size 0 gives None
    // above.
    return PyFloat_FromDouble(PyTime_AsSecondsDouble(state->initialized));
}

static PyObject *basic_initialized_count(PyObject *, PyObject *) noexcept {
    return PyLong_FromLong(global_state.initialized_count);
}

// Releases only the record's references. Modules already made keep their attributes, but
// state_initialized then gives 0.0 and initialized_count gives -1 for each module using the global
// record.
static PyObject *basic__clear_globals(PyObject *, PyObject *) noexcept {
    clear_global_state();
    Py_RETURN_NONE;
}

static PyObject *basic__clear_module_state(PyObject *self, PyObject *) noexcept {
    if (legacyprobe_state *state = get_module_state(self))
        clear_state(state);
    else if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

// Hands the stored reference over; NULL without an exception once it is gone.
static PyObject *circularmod_clear_static_var(PyObject *, PyObject *) noexcept {
    // Moves ownership from the static to the caller, so no reference count changes. With the
    // static null, the next run of the circular hook makes a new module.
    PyObject *result = static_module_circular;
    static_module_circular = nullptr;
    return result;
}

#define LOOK_UP_SELF_METHODDEF                                                                     \
    {                                                                                              \
        "look_up_self", common_look_up_self, METH_NOARGS,                                          \
            "look_up_self()\n\nReturn the module associated with this module's "                   \
            "def.m_base.m_index."                                                                  \
    }
#define SUM_METHODDEF                                                                              \
    { "sum", common_sum, METH_VARARGS, "sum(i,j)\n\nReturn the sum of i and j." }
#define STATE_INITIALIZED_METHODDEF                                                                \
    {                                                                                              \
        "state_initialized", common_state_initialized, METH_NOARGS,                                \
            "state_initialized()\n\nReturn the seconds-since-epoch when the module state was "     \
            "initialized."                                                                         \
    }

static PyMethodDef TestMethods_Basic[] = {
    LOOK_UP_SELF_METHODDEF,
    SUM_METHODDEF,
    STATE_INITIALIZED_METHODDEF,
    {"initialized_count", basic_initialized_count, METH_NOARGS,
     "initialized_count()\n\nReturn how many times the module has been initialized."},
    {"_clear_globals", basic__clear_globals, METH_NOARGS,
     "_clear_globals()\n\nFree all global state and set it to uninitialized."},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef TestMethods_Reinit[] = {
    LOOK_UP_SELF_METHODDEF,
    SUM_METHODDEF,
    STATE_INITIALIZED_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef TestMethods_WithState[] = {
    LOOK_UP_SELF_METHODDEF,
    SUM_METHODDEF,
    STATE_INITIALIZED_METHODDEF,
    {"_clear_module_state", basic__clear_module_state, METH_NOARGS,
     "_clear_module_state()\n\nFree the module state and set it to uninitialized."},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef circular_methods[] = {
    {"clear_static_var", circularmod_clear_static_var, METH_NOARGS,
     "Clear the static variable and return its previous value."},
    {nullptr, nullptr, 0, nullptr}};

#undef LOOK_UP_SELF_METHODDEF
#undef SUM_METHODDEF
#undef STATE_INITIALIZED_METHODDEF

// ---- definitions ----------------------------------------------------------------------------

#define LEGACY_DEF(name, size, methods)                                                            \
    {                                                                                              \
        .m_base = PyModuleDef_HEAD_INIT, .m_name = name, .m_doc = "Test module " name,             \
        .m_size = size, .m_methods = methods                                                       \
    }

// Size -1 is what sends get_module_state to the global record.
static PyModuleDef _legacyprobe_basic = LEGACY_DEF("_legacyprobe", -1, TestMethods_Basic);
// Size 0 means no record is kept after the hook returns, so state_initialized gives None.
static PyModuleDef _legacyprobe_with_reinit =
    LEGACY_DEF("_legacyprobe_with_reinit", 0, TestMethods_Reinit);
// The interpreter allocates this many bytes with each module, giving every instance its own
// record.
static PyModuleDef _legacyprobe_with_state =
    LEGACY_DEF("_legacyprobe_with_state", static_cast<Py_ssize_t>(sizeof(legacyprobe_state)),
               TestMethods_WithState);
static PyModuleDef _legacyprobe_check_cache_first =
    LEGACY_DEF("_legacyprobe_check_cache_first", -1, nullptr);
static PyModuleDef _legacyprobe_with_reinit_check_cache_first =
    LEGACY_DEF("_legacyprobe_with_reinit_check_cache_first", 0, nullptr);
static PyModuleDef _legacyprobe_with_state_check_cache_first =
    LEGACY_DEF("_legacyprobe_with_state_check_cache_first", 42, nullptr);
// No per-module state: the hook must find its module before it has one in hand, so the pointer
// lives in static_module_circular.
static PyModuleDef _legacyprobe_circular = LEGACY_DEF("_legacyprobe_circular", 0, circular_methods);

// ---- hooks ----------------------------------------------------------------------------------

// Refills the global record on every call, under whichever name, and counts the successes.
static PyObject *init__legacyprobe_basic(PyModuleDef *def) noexcept {
    // Traced from a fresh process: -1 becomes 0 here and 1 at the end, and a second call gives 2.
    // If the first call fails, the count stays at 0 and not -1.
    if (global_state.initialized_count == -1)
        global_state.initialized_count = 0;
    PyObject *module = PyModule_Create2(def, PYTHON_API_VERSION);
    if (!module)
        return nullptr;
    // Drops the objects of the previous initialisation, which init_state would otherwise overwrite
    // and leak.
    clear_state(&global_state.module);
    if (init_state(&global_state.module) < 0 || init_module(module, &global_state.module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    global_state.initialized_count++;
    return module;
}

PyMODINIT_FUNC PyInit__legacyprobe() { return init__legacyprobe_basic(&_legacyprobe_basic); }

// Uses the same definition as the plain hook, so both share one registry slot as well as the
// global record.
PyMODINIT_FUNC PyInit__legacyprobe_basic_wrapper() { return PyInit__legacyprobe(); }

PyMODINIT_FUNC PyInit__legacyprobe_basic_copy() {
    // Static because the interpreter keeps a pointer to the definition after the hook returns.
    // Being separate, it gets its own registry slot, yet still shares the global record and count.
    static PyModuleDef def = LEGACY_DEF("_legacyprobe_basic_copy", -1, TestMethods_Basic);
    return init__legacyprobe_basic(&def);
}

// The module keeps its own references to a temporary record's objects.
PyMODINIT_FUNC PyInit__legacyprobe_with_reinit() {
    PyObject *module = PyModule_Create2(&_legacyprobe_with_reinit, PYTHON_API_VERSION);
    if (!module)
        return nullptr;
    // Zeroed so that init_state starts from an empty record.
    legacyprobe_state local = {};
    if (init_state(&local) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // On failure module becomes null, so both outcomes go through the same clear_state and return.
    if (init_module(module, &local) < 0)
        Py_CLEAR(module);
    clear_state(&local);
    return module;
}

PyMODINIT_FUNC PyInit__legacyprobe_with_state() {
    PyObject *module = PyModule_Create2(&_legacyprobe_with_state, PYTHON_API_VERSION);
    if (!module)
        return nullptr;
    // PyModule_Create2 zeroes this memory, so there is nothing to clear before init_state.
    auto *state = ext::module_state<legacyprobe_state>(module);
    if (init_state(state) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // Here the record is full, unlike after a failed init_state, which empties it itself. It must
    // be cleared before the module is released, because it lives in the module's memory and the
    // definition has no m_free to do it.
    if (init_module(module, state) < 0) {
        clear_state(state);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Returns a new reference either way. A newly created module gets no state or constants here, and
// registering it is left to the import machinery.
static PyObject *cached_or_created(PyModuleDef *def) noexcept {
    if (PyObject *found = PyState_FindModule(def)) // borrowed
        return Py_NewRef(found);
    return PyModule_Create2(def, PYTHON_API_VERSION);
}

PyMODINIT_FUNC PyInit__legacyprobe_check_cache_first() {
    return cached_or_created(&_legacyprobe_check_cache_first);
}

PyMODINIT_FUNC PyInit__legacyprobe_with_reinit_check_cache_first() {
    return cached_or_created(&_legacyprobe_with_reinit_check_cache_first);
}

PyMODINIT_FUNC PyInit__legacyprobe_with_state_check_cache_first() {
    return cached_or_created(&_legacyprobe_with_state_check_cache_first);
}

// A nested call while the helper imports (a circular import) reuses the stored module.
PyMODINIT_FUNC PyInit__legacyprobe_circular() {
    // Stored before the helper is imported, so that a nested call finds this module and does not
    // make a second one. The nested import then gets the partly loaded helper from sys.modules,
    // which ends the recursion.
    if (!static_module_circular) {
        static_module_circular = PyModule_Create2(&_legacyprobe_circular, PYTHON_API_VERSION);
        if (!static_module_circular)
            return nullptr;
    }
    // If this import fails the stored module is kept, and a later call reuses it.
    PyObject *helper = PyImport_ImportModule(circular_helper);
    if (!helper)
        return nullptr;
    // Only the effect of the import matters; sys.modules normally keeps the helper alive.
    Py_DECREF(helper);
    // The stored module may have been handed out (and dropped) by the nested call meanwhile.
    if (!static_module_circular) {
        PyErr_SetString(PyExc_SystemError, "_legacyprobe_circular was cleared while importing");
        return nullptr;
    }
    if (PyModule_AddStringConstant(static_module_circular, "helper_mod_name", circular_helper) < 0)
        return nullptr;
    // The static keeps its own reference, so the caller needs a separate one.
    return Py_NewRef(static_module_circular);
}

#undef LEGACY_DEF
