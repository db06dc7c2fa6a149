// _curses: the process globals, the error rule, the C API capsule and the module's
// initialisation.
#include "_curses.h"

#include "pycore_structseq.h"

#include <cstdio>

// Single-phase module with state size -1: the state below is process-wide and lives until the
// process ends.  Every access holds the GIL; nothing here is touched without it.
PyObject *curses_module_dict = nullptr;
// Null until init_error() creates it. It is then reused by later imports in the same process and
// used by the error helpers below as the exception type.
PyObject *curses_error = nullptr;
// Owned reference, set by init_types() and dropped by PyInit__curses() before a new type is made.
// The capsule block holds a separate reference of its own.
PyTypeObject *curses_window_type = nullptr;
// initscr() sets this together with curses_initialised, so a started screen also passes the
// setupterm check.
int curses_initialised_setupterm = 0;
// Once this is 1, a further initscr() call refreshes stdscr and wraps it again instead of starting
// the library a second time.
int curses_initialised = 0;
int curses_initialised_colors = 0;
// Allocated with PyMem_Malloc by the first successful initscr(), which copies the encoding of the
// first screen window. Later calls see it non-null and leave it alone.
char *curses_screen_encoding = nullptr;

// ---- the error rule --------------------------------------------------------------------------

PyObject *curses_err(const char *fname) noexcept {
    // An exception that is already pending says more than the generic text, so it is kept. Either
    // way the caller gets null with an exception set and can return the result directly.
    if (!PyErr_Occurred())
        PyErr_Format(curses_error, "%s() returned ERR", fname);
    return nullptr;
}

PyObject *curses_raise(const char *message) noexcept {
    // Same rule as curses_err(), but the message is used verbatim instead of being built from a
    // function name.
    if (!PyErr_Occurred())
        PyErr_SetString(curses_error, message);
    return nullptr;
}

PyObject *curses_null_error() noexcept { return curses_raise("curses function returned NULL"); }

// ---- initialisation checks -------------------------------------------------------------------

bool curses_not_initialised(const char *message) noexcept {
    // Unlike the two helpers above, this replaces any pending exception. The constant false lets a
    // check end with a return of this call.
    PyErr_SetString(curses_error, message);
    return false;
}

// The capsule's checks: the same tests, as ints for C callers.
static int capi_setupterm_called() noexcept { return curses_require_setupterm(); }
// The bool converts to 1 or 0. On 0 the Python exception is already set, so a C caller only has to
// return its own failure value.
static int capi_initialised() noexcept { return curses_require_initscr(); }
static int capi_initialised_color() noexcept { return curses_require_color(); }

// Stores an int in the module's dictionary and returns 0, or -1 with an exception set.
// curses_module_dict must already be set, which is why PyInit__curses() fills it before any
// constants are stored. The dictionary takes its own reference, so the local one is dropped on
// return.
int curses_store_long(const char *name, long value) noexcept {
    ext::Ref obj = ext::Ref::steal(PyLong_FromLong(value));
    if (!obj)
        return -1;
    return PyDict_SetItemString(curses_module_dict, name, obj.get());
}

// Copies the library's current LINES and COLS into both the curses package and this module, so
// that the two agree after a resize. resizeterm(), resize_term() and update_lines_cols() all end
// here. False means an exception is set.
bool curses_store_lines_cols() noexcept {
    ext::Ref package = ext::Ref::steal(PyImport_ImportModule("curses"));
    if (!package)
        return false;
    // The library's variables are read here, after the import, so the values are those in force at
    // the time of this call.
    const struct {
        const char *name;
        int value;
    } sizes[] = {{"LINES", LINES}, {"COLS", COLS}};
    for (const auto &size : sizes) {
        ext::Ref value = ext::Ref::steal(PyLong_FromLong(size.value));
        // The package is written first, then this module's dictionary. Both take their own
        // reference to the same int object.
        if (!value || PyObject_SetAttrString(package.get(), size.name, value.get()) < 0 ||
            PyDict_SetItemString(curses_module_dict, size.name, value.get()) < 0)
            return false;
    }
    return true;
}

// ---- the C API capsule -----------------------------------------------------------------------

static void curses_destructor(PyObject *capsule) noexcept {
    // A null result means the capsule does not carry the expected name, and then there is nothing
    // to release.
    auto *block = static_cast<void **>(PyCapsule_GetPointer(capsule, CURSES_CAPSULE_NAME));
    if (!block)
        return;
    // Releases the reference init_capsule() took for the block. The other slots filled there are
    // plain function addresses and need no release.
    Py_XDECREF(static_cast<PyObject *>(block[int(CursesApi::WindowType)]));
    PyMem_Free(block);
}

// Builds the table of pointers that other C extensions reach through _C_API. The block belongs to
// this function until PyCapsule_New() succeeds; from then on curses_destructor() owns the cleanup.
static int init_capsule(PyObject *module) noexcept {
    // Zeroed memory, so a slot not filled below reads as null.
    auto *block = static_cast<void **>(PyMem_Calloc(CURSES_API_POINTERS, sizeof(void *)));
    if (!block) {
        PyErr_NoMemory();
        return -1;
    }
    // The block needs its own reference because a later import clears curses_window_type while
    // this capsule may still be in use.
    block[int(CursesApi::WindowType)] = Py_NewRef(curses_window_type);
    block[int(CursesApi::SetuptermCalled)] = (void *)capi_setupterm_called;
    block[int(CursesApi::Initialised)] = (void *)capi_initialised;
    block[int(CursesApi::InitialisedColor)] = (void *)capi_initialised_color;
    ext::Ref capsule =
        ext::Ref::steal(PyCapsule_New(block, CURSES_CAPSULE_NAME, curses_destructor));
    // No capsule exists, so its destructor will not run: the type reference and the block have to
    // be released by hand.
    if (!capsule) {
        Py_DECREF(curses_window_type);
        PyMem_Free(block);
        return -1;
    }
    // The module takes its own reference. If adding fails, dropping the local one destroys the
    // capsule, and the destructor frees the block.
    return PyModule_AddObjectRef(module, "_C_API", capsule.get());
}

// ---- the version value -----------------------------------------------------------------------

static PyStructSequence_Field ncurses_version_fields[] = {{"major", "Major release number"},
                                                          {"minor", "Minor release number"},
                                                          {"patch", "Patch release number"},
                                                          {nullptr, nullptr}};

// The final 3 is the number of fields visible as tuple items; it must match the field table and
// the loop in make_ncurses_version().
static PyStructSequence_Desc ncurses_version_desc = {
    "curses.ncurses_version",
    "curses.ncurses_version\n\nNcurses version information as a named tuple.",
    ncurses_version_fields, 3};

// The library's run-time version, or the headers' when its text does not parse.
static PyObject *make_ncurses_version(PyTypeObject *type) noexcept {
    ext::Ref version = ext::Ref::steal(PyStructSequence_New(type));
    if (!version)
        return nullptr;
    unsigned long parts[3] = {NCURSES_VERSION_MAJOR, NCURSES_VERSION_MINOR, NCURSES_VERSION_PATCH};
    // Scanned into a separate array so that a partial match cannot mix run-time and header
    // numbers. A text with only "6.4" converts two values, and all three header values stay.
    unsigned long scanned[3];
    const char *text = curses_version();
    // The first conversion skips the leading non-digits and is not counted. For example, "ncurses
    // 6.4.20221231" gives 6, 4 and 20221231, and the count is 3.
    if (text &&
        std::sscanf(text, "%*[^0-9]%lu.%lu.%lu", &scanned[0], &scanned[1], &scanned[2]) == 3)
        std::memcpy(parts, scanned, sizeof parts);
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyLong_FromUnsignedLong(parts[i]);
        if (!item)
            return nullptr;
        PyStructSequence_SetItem(version.get(), i, item); // steals item
    }
    return version.release();
}

// Adds the module's own version, one bytes object under two names, and then the library's version
// as a named tuple.
static int init_version(PyObject *module) noexcept {
    ext::Ref version = ext::Ref::steal(PyBytes_FromString("2.2"));
    if (!version || PyModule_AddObjectRef(module, "version", version.get()) < 0 ||
        PyModule_AddObjectRef(module, "__version__", version.get()) < 0)
        return -1;
    // Instantiation disallowed: the one value is ours.
    ext::Ref type = ext::Ref::steal(reinterpret_cast<PyObject *>(
        _PyStructSequence_NewType(&ncurses_version_desc, Py_TPFLAGS_DISALLOW_INSTANTIATION)));
    if (!type)
        return -1;
    // The local type reference ends with this function; the instance keeps its heap type alive.
    ext::Ref value =
        ext::Ref::steal(make_ncurses_version(reinterpret_cast<PyTypeObject *>(type.get())));
    if (!value)
        return -1;
    return PyModule_AddObjectRef(module, "ncurses_version", value.get());
}

// ---- constants -------------------------------------------------------------------------------

// Stored as C longs: the masks are positive on a 64-bit long.
#define CURSES_CONSTANT(name)                                                                      \
    { #name, static_cast < long long>(static_cast <long>(name)) }
// The macro turns the name into text before expansion, so each row pairs the Python name with the
// value from the curses headers.
static const ext::IntConstant curses_constants[] = {
    CURSES_CONSTANT(ERR),
    CURSES_CONSTANT(OK),
    CURSES_CONSTANT(A_ATTRIBUTES),
    CURSES_CONSTANT(A_NORMAL),
    CURSES_CONSTANT(A_STANDOUT),
    CURSES_CONSTANT(A_UNDERLINE),
    CURSES_CONSTANT(A_REVERSE),
    CURSES_CONSTANT(A_BLINK),
    CURSES_CONSTANT(A_DIM),
    CURSES_CONSTANT(A_BOLD),
    CURSES_CONSTANT(A_ALTCHARSET),
    CURSES_CONSTANT(A_INVIS),
    CURSES_CONSTANT(A_PROTECT),
    CURSES_CONSTANT(A_CHARTEXT),
    CURSES_CONSTANT(A_COLOR),
    CURSES_CONSTANT(A_HORIZONTAL),
    CURSES_CONSTANT(A_LEFT),
    CURSES_CONSTANT(A_LOW),
    CURSES_CONSTANT(A_RIGHT),
    CURSES_CONSTANT(A_TOP),
    CURSES_CONSTANT(A_VERTICAL),
    CURSES_CONSTANT(A_ITALIC),
    CURSES_CONSTANT(COLOR_BLACK),
    CURSES_CONSTANT(COLOR_RED),
    CURSES_CONSTANT(COLOR_GREEN),
    CURSES_CONSTANT(COLOR_YELLOW),
    CURSES_CONSTANT(COLOR_BLUE),
    CURSES_CONSTANT(COLOR_MAGENTA),
    CURSES_CONSTANT(COLOR_CYAN),
    CURSES_CONSTANT(COLOR_WHITE),
    CURSES_CONSTANT(BUTTON1_RELEASED),
    CURSES_CONSTANT(BUTTON1_PRESSED),
    CURSES_CONSTANT(BUTTON1_CLICKED),
    CURSES_CONSTANT(BUTTON1_DOUBLE_CLICKED),
    CURSES_CONSTANT(BUTTON1_TRIPLE_CLICKED),
    CURSES_CONSTANT(BUTTON2_RELEASED),
    CURSES_CONSTANT(BUTTON2_PRESSED),
    CURSES_CONSTANT(BUTTON2_CLICKED),
    CURSES_CONSTANT(BUTTON2_DOUBLE_CLICKED),
    CURSES_CONSTANT(BUTTON2_TRIPLE_CLICKED),
    CURSES_CONSTANT(BUTTON3_RELEASED),
    CURSES_CONSTANT(BUTTON3_PRESSED),
    CURSES_CONSTANT(BUTTON3_CLICKED),
    CURSES_CONSTANT(BUTTON3_DOUBLE_CLICKED),
    CURSES_CONSTANT(BUTTON3_TRIPLE_CLICKED),
    CURSES_CONSTANT(BUTTON4_RELEASED),
    CURSES_CONSTANT(BUTTON4_PRESSED),
    CURSES_CONSTANT(BUTTON4_CLICKED),
    CURSES_CONSTANT(BUTTON4_DOUBLE_CLICKED),
    CURSES_CONSTANT(BUTTON4_TRIPLE_CLICKED),
    CURSES_CONSTANT(BUTTON5_RELEASED),
    CURSES_CONSTANT(BUTTON5_PRESSED),
    CURSES_CONSTANT(BUTTON5_CLICKED),
    CURSES_CONSTANT(BUTTON5_DOUBLE_CLICKED),
    CURSES_CONSTANT(BUTTON5_TRIPLE_CLICKED),
    CURSES_CONSTANT(BUTTON_CTRL),
    CURSES_CONSTANT(BUTTON_SHIFT),
    CURSES_CONSTANT(BUTTON_ALT),
    CURSES_CONSTANT(REPORT_MOUSE_POSITION),
    CURSES_CONSTANT(ALL_MOUSE_EVENTS),
};
#undef CURSES_CONSTANT

// One KEY_ constant per key name the library knows; "KEY_F(12)" is stored as KEY_F12.
static int init_key_constants() noexcept {
    // KEY_MAX is a bound, not a key, so the loop stops before it. Both limits are stored
    // separately after the loop.
    for (int key = KEY_MIN; key < KEY_MAX; ++key) {
        const char *name = keyname(key);
        // Codes without a name are gaps in the range and get no constant.
        if (!name || std::strcmp(name, "UNKNOWN KEY") == 0)
            continue;
        char stripped[64];
        size_t n = 0;
        // The bound keeps one byte for the terminator: at most 63 characters are copied, and a
        // longer name is cut.
        for (const char *p = name; *p && n + 1 < sizeof stripped; ++p)
            if (*p != '(' && *p != ')')
                stripped[n++] = *p;
        stripped[n] = '\0';
        if (curses_store_long(stripped, key) < 0)
            return -1;
    }
    if (curses_store_long("KEY_MIN", KEY_MIN) < 0 || curses_store_long("KEY_MAX", KEY_MAX) < 0)
        return -1;
    return 0;
}

// ---- initialisation --------------------------------------------------------------------------

static PyModuleDef curses_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_curses",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Creates the window type and gives it the methods of four separate tables. It has to run before
// init_capsule(), which takes a reference to the type.
static int init_types(PyObject *module) noexcept {
    // Published last, under "window", once everything else is in place.
    curses_window_type = ext::add_type(module, &window_spec, {.publish = false});
    if (!curses_window_type)
        return -1;
    if (ext::add_methods(curses_window_type, window_display_methods) < 0 ||
        ext::add_methods(curses_window_type, window_draw_methods) < 0 ||
        ext::add_methods(curses_window_type, window_input_methods) < 0 ||
        ext::add_methods(curses_window_type, window_dump_methods) < 0)
        return -1;
    return 0;
}

// The module definition has no method table of its own; the functions come from one table per area
// and are added here.
static int init_functions(PyObject *module) noexcept {
    if (PyModule_AddFunctions(module, curses_screen_methods) < 0 ||
        PyModule_AddFunctions(module, curses_terminfo_methods) < 0 ||
        PyModule_AddFunctions(module, curses_dump_methods) < 0 ||
        PyModule_AddFunctions(module, curses_color_methods) < 0 ||
        PyModule_AddFunctions(module, curses_keys_methods) < 0)
        return -1;
    return 0;
}

// The exception is created only once per process, so an except clause holding the class from an
// earlier import still matches. The global keeps one reference and the module takes another.
static int init_error(PyObject *module) noexcept {
    if (!curses_error && !(curses_error = PyErr_NewException("_curses.error", nullptr, nullptr)))
        return -1;
    return PyModule_AddObjectRef(module, "error", curses_error);
}

PyMODINIT_FUNC PyInit__curses() {
    ext::Ref module = ext::Ref::steal(PyModule_Create2(&curses_module, 1013));
    if (!module)
        return nullptr;
    curses_module_dict = PyModule_GetDict(module.get()); // borrowed; the module keeps it
    // A second import in the same process replaces the type; the old one lives on in its
    // instances and in the earlier capsule.
    Py_CLEAR(curses_window_type);
    // The chain stops at the first failure, and the local reference then drops the module. The
    // order matters: the type must exist before the capsule refers to it, and it becomes visible
    // as "window" only after all other steps have succeeded.
    if (init_types(module.get()) < 0 || init_functions(module.get()) < 0 ||
        init_capsule(module.get()) < 0 || init_error(module.get()) < 0 ||
        init_version(module.get()) < 0 ||
        ext::add_int_constants(module.get(), curses_constants) < 0 || init_key_constants() < 0 ||
        ext::publish_type(module.get(), curses_window_type) < 0)
        return nullptr;
    return module.release();
}
