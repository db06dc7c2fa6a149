// _sqlite3: the module definition, its state and exec steps, and the six module functions.
#include "_sqlite.h"

#include <climits>
#include <cmath>

// Builds the _sqlite3 module around one sqlite_state per module object. The slot table runs the
// exec steps in order: they check the library, then fill the state with types, exceptions,
// interned names and registries, and publish most of these beside the constants. The module
// functions read that state afterwards: adapt and register_adapter go through the adapter
// registry, register_converter writes the converter dict, and connect picks a factory and forwards
// its call. Two numeric helpers turn Python numbers into SQLite's ranges, one by clamping and the
// other by raising OverflowError.
int sqlite_seconds_to_ms(double seconds) noexcept {
    // NaN compares false with both bounds below, so without this test it would reach the cast,
    // where the conversion to int is undefined.
    if (std::isnan(seconds))
        return 0;
    double ms = seconds * 1000.0;
    // The bounds are tested as doubles because casting an out-of-range double to int is undefined.
    // For example, 3000000 seconds is 3e9 ms, above 2147483647, and returns INT_MAX, while 1.5
    // seconds gives 1500.
    if (ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (ms <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(ms); // truncates toward zero; in range here
}

// Returns -1 both for the Python value -1 and for a failure, so a caller must check
// PyErr_Occurred() to tell them apart.
sqlite3_int64 sqlite_long_as_int64(PyObject *obj) noexcept {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Catches a failed conversion, such as a non-integer object. An overflow also yields -1 but
    // sets no exception, so it falls through to the next test: 2**63 ends there, while 2**63 - 1
    // is returned normally.
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
        return -1;
    }
    return value;
}

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/module.h"

/*@signet
def adapt(module, obj: object, proto: object(shown="PrepareProtocolType") = NULL,
          alt: object = NULL, /):
    "Adapt given object to given protocol."
@end*/
static PyObject *sqlite_adapt_impl(PyObject *module, PyObject *obj, PyObject *proto,
                                   PyObject *alt) noexcept {
    sqlite_state *state = ext::module_state<sqlite_state>(module);
    // Without an explicit protocol, the lookup uses the same type that register_adapter stores in
    // its keys, so adapt(x) finds adapters registered from Python.
    if (!proto)
        proto = reinterpret_cast<PyObject *>(state->prepare_protocol_type);
    // A null alt is passed on as it is: the algorithm then raises ProgrammingError when nothing
    // adapts the object, instead of returning a fallback.
    return sqlite_microprotocols_adapt(state, obj, proto, alt);
}

/*@signet
def complete_statement(module, statement: str):
    "Checks if a string contains a complete SQL statement."
@end*/
static PyObject *sqlite_complete_statement_impl(PyObject *, const char *statement) noexcept {
    // sqlite3_complete only scans tokens for a closing semicolon and does not check syntax:
    // "select 1" gives False, and "foo bar;" gives True.
    return PyBool_FromLong(sqlite3_complete(statement) != 0);
}

/*@signet
def enable_callback_tracebacks(module, enable: int, /):
    "Enable or disable callback functions throwing errors to stderr."
@end*/
static PyObject *sqlite_enable_callback_tracebacks_impl(PyObject *module, int enable) noexcept {
    // The flag lives in the module state, so setting it affects this module object and not one
    // loaded in another interpreter.
    ext::module_state<sqlite_state>(module)->enable_callback_tracebacks = enable;
    Py_RETURN_NONE;
}

/*@signet
def register_adapter(module, type: object, adapter: object, /):
    "Register a function to adapt Python objects to SQLite values."
@end*/
static PyObject *sqlite_register_adapter_impl(PyObject *module, PyObject *type,
                                              PyObject *adapter) noexcept {
    sqlite_state *state = ext::module_state<sqlite_state>(module);
    // Values of these exact types are bound directly until one of them is adapted.
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type);
    // Types are compared by identity, so registering an adapter for a subclass such as bool leaves
    // the flag alone. The flag is set before the registration below and stays set if that fails.
    if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyByteArray_Type)
        state->base_type_adapted = 1;
    // The key is the pair (type, protocol), and adaptation looks it up with the exact type of the
    // value. An adapter for a base class is therefore not found for its subclasses, and a second
    // registration for the same type replaces the first.
    if (sqlite_microprotocols_add(
            state, t, reinterpret_cast<PyObject *>(state->prepare_protocol_type), adapter) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def register_converter(module, typename: unicode, converter: object, /):
    "Register a function to convert SQLite values to Python objects."
@end*/
static PyObject *sqlite_register_converter_impl(PyObject *module, PyObject *name,
                                                PyObject *converter) noexcept {
    sqlite_state *state = ext::module_state<sqlite_state>(module);
    // The object's own upper(): a str subclass may override it.
    ext::Ref key = ext::Ref::steal(PyObject_CallMethodNoArgs(name, state->str_upper));
    if (!key)
        return nullptr;
    // Keys are stored in upper case: registering "date" and later "Date" leaves one entry, "DATE",
    // holding the second converter.
    if (PyDict_SetItem(state->converters, key.get(), converter) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static const char connect_deprecation[] =
    "Passing more than 1 positional argument to sqlite3.connect() is deprecated. Parameters "
    "'timeout', 'detect_types', 'isolation_level', 'check_same_thread', 'factory', "
    "'cached_statements' and 'uri' will become keyword-only parameters in Python 3.15.";

// connect() forwards its arguments unchanged to the factory; it parses nothing itself.
static PyObject *sqlite_connect(PyObject *module, PyObject *const *args, Py_ssize_t nargsf,
                                PyObject *kwnames) noexcept {
    sqlite_state *state = ext::module_state<sqlite_state>(module);
    // Only the count is needed here; the raw nargsf is kept for the final call, which expects it
    // in vectorcall form.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *factory = reinterpret_cast<PyObject *>(state->connection_type); // borrowed
    // The factory is the sixth positional parameter, after database, timeout, detect_types,
    // isolation_level and check_same_thread, hence index 5. If it is also given by keyword, the
    // positional one is called and receives both.
    if (nargs > 5) {
        factory = args[5];
    } else if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "factory") == 0) {
                // Keyword values follow the positional ones in args, in the order of kwnames. For
                // connect(db, timeout=1, factory=F), nargs is 1 and i is 1, so the factory is
                // args[2].
                factory = args[nargs + i];
                break;
            }
        }
    }
    // Eight is database plus the seven parameters named in the message. Calls with more positional
    // arguments get no warning and are left to the factory to judge. If warnings are turned into
    // errors, the connection is not attempted.
    if (nargs >= 2 && nargs <= 8) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning, connect_deprecation, 1) < 0)
            return nullptr;
    }
    // The factory argument itself is still in the vector, so a custom factory has to accept it
    // along with the others.
    return PyObject_Vectorcall(factory, args, nargsf, kwnames);
}

// The connect entry is written by hand because it takes its raw argument vector. The cast through
// void (*)() keeps compilers from warning about mismatched function types, and the first docstring
// line, up to the "--" marker, is what Python exposes as the text signature.
static PyMethodDef module_methods[] = {
    sqlite_adapt_METHODDEF,
    sqlite_complete_statement_METHODDEF,
    {"connect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sqlite_connect)),
     METH_FASTCALL | METH_KEYWORDS,
     "connect($module, /, database, timeout=5.0, detect_types=0, isolation_level='', "
     "check_same_thread=True, factory=ConnectionType, cached_statements=128, uri=False, *, "
     "autocommit=sqlite3.LEGACY_TRANSACTION_CONTROL)\n"
     "--\n\n"
     "Open a connection to the SQLite database file 'database'."},
    sqlite_enable_callback_tracebacks_METHODDEF,
    sqlite_register_adapter_METHODDEF,
    sqlite_register_converter_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// The # operator uses the macro's spelling while the second use expands to its value, so
// C(SQLITE_DENY) yields the string "SQLITE_DENY" paired with the number from sqlite3.h.
#define C(name)                                                                                    \
    { #name, name }
// No entry is guarded by #ifdef, so the sqlite3.h used for the build must define each SQLITE_ name
// listed. The two PARSE_ values are separate bits and can be combined: 1 | 2 is 3.
static constexpr ext::IntConstant integer_constants[] = {
    {"PARSE_DECLTYPES", 1},
    {"PARSE_COLNAMES", 2},
    C(SQLITE_DENY),
    C(SQLITE_IGNORE),
    C(SQLITE_CREATE_INDEX),
    C(SQLITE_CREATE_TABLE),
    C(SQLITE_CREATE_TEMP_INDEX),
    C(SQLITE_CREATE_TEMP_TABLE),
    C(SQLITE_CREATE_TEMP_TRIGGER),
    C(SQLITE_CREATE_TEMP_VIEW),
    C(SQLITE_CREATE_TRIGGER),
    C(SQLITE_CREATE_VIEW),
    C(SQLITE_DELETE),
    C(SQLITE_DROP_INDEX),
    C(SQLITE_DROP_TABLE),
    C(SQLITE_DROP_TEMP_INDEX),
    C(SQLITE_DROP_TEMP_TABLE),
    C(SQLITE_DROP_TEMP_TRIGGER),
    C(SQLITE_DROP_TEMP_VIEW),
    C(SQLITE_DROP_TRIGGER),
    C(SQLITE_DROP_VIEW),
    C(SQLITE_INSERT),
    C(SQLITE_PRAGMA),
    C(SQLITE_READ),
    C(SQLITE_SELECT),
    C(SQLITE_TRANSACTION),
    C(SQLITE_UPDATE),
    C(SQLITE_ATTACH),
    C(SQLITE_DETACH),
    C(SQLITE_ALTER_TABLE),
    C(SQLITE_REINDEX),
    C(SQLITE_ANALYZE),
    C(SQLITE_CREATE_VTABLE),
    C(SQLITE_DROP_VTABLE),
    C(SQLITE_FUNCTION),
    C(SQLITE_SAVEPOINT),
    C(SQLITE_RECURSIVE),
    C(SQLITE_LIMIT_LENGTH),
    C(SQLITE_LIMIT_SQL_LENGTH),
    C(SQLITE_LIMIT_COLUMN),
    C(SQLITE_LIMIT_EXPR_DEPTH),
    C(SQLITE_LIMIT_COMPOUND_SELECT),
    C(SQLITE_LIMIT_VDBE_OP),
    C(SQLITE_LIMIT_FUNCTION_ARG),
    C(SQLITE_LIMIT_ATTACHED),
    C(SQLITE_LIMIT_LIKE_PATTERN_LENGTH),
    C(SQLITE_LIMIT_VARIABLE_NUMBER),
    C(SQLITE_LIMIT_TRIGGER_DEPTH),
    C(SQLITE_LIMIT_WORKER_THREADS),
    C(SQLITE_DBCONFIG_ENABLE_FKEY),
    C(SQLITE_DBCONFIG_ENABLE_TRIGGER),
    C(SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER),
    C(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION),
    C(SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE),
    C(SQLITE_DBCONFIG_ENABLE_QPSG),
    C(SQLITE_DBCONFIG_TRIGGER_EQP),
    C(SQLITE_DBCONFIG_RESET_DATABASE),
    C(SQLITE_DBCONFIG_DEFENSIVE),
    C(SQLITE_DBCONFIG_WRITABLE_SCHEMA),
    C(SQLITE_DBCONFIG_DQS_DDL),
    C(SQLITE_DBCONFIG_DQS_DML),
    C(SQLITE_DBCONFIG_LEGACY_ALTER_TABLE),
    C(SQLITE_DBCONFIG_ENABLE_VIEW),
    C(SQLITE_DBCONFIG_LEGACY_FILE_FORMAT),
    C(SQLITE_DBCONFIG_TRUSTED_SCHEMA),
};
#undef C

// Translates SQLite's compile-time threading mode into the DB-API threadsafety level. The two
// scales are not in the same order: mode 1 maps to 3, but mode 2 maps to 1.
static int get_threadsafety(sqlite_state *state) noexcept {
    int mode = sqlite3_threadsafe();
    switch (mode) {
    case 0:
        return 0; // single-thread
    case 1:
        return 3; // serialized
    case 2:
        return 1; // multi-thread
    }
    // Needs state->InterfaceError, so this function must not run before exec_exceptions.
    PyErr_Format(state->InterfaceError,
                 "Unable to interpret SQLite threadsafety mode. Got %d, expected 0, 1, or 2", mode);
    return -1;
}

// The dict is stored in the state before it is published, so the state's clear function can
// release it if publishing fails. The module takes its own reference, and both names refer to the
// same dict, so changes made from Python are seen by the C++ code.
static int add_dict(PyObject *module, PyObject **field, const char *name) noexcept {
    if (!(*field = PyDict_New()))
        return -1;
    return PyModule_AddObjectRef(module, name, *field);
}

// A failed exec step releases only what it stored in the state (the clear function does that
// when the module object goes).  It never shuts the library down: other interpreters may hold
// open connections.
static int exec_library(PyObject *) noexcept {
    // The number is major * 1000000 + minor * 1000 + patch, so 3015002 is 3.15.2. It comes from
    // the library loaded at run time, which may differ from the header used for the build.
    if (sqlite3_libversion_number() < 3015002) {
        PyErr_SetString(PyExc_ImportError, "sqlite3: SQLite 3.15.2 or higher required");
        return -1;
    }
    // Does nothing if the library is already initialized. Calling it here makes a failure surface
    // as an ImportError.
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        sqlite_raise(nullptr, nullptr, rc, PyExc_ImportError);
        return -1;
    }
    return 0;
}

// The || chain stops at the first failure. The connection type must exist before the two method
// tables are added to it. The statement type is kept in the state but not published as a module
// attribute.
static int exec_types(PyObject *module) noexcept {
    auto *state = ext::module_state<sqlite_state>(module);
    if (!(state->blob_type = ext::add_type(module, &blob_spec)) ||
        !(state->connection_type = ext::add_type(module, &connection_spec)) ||
        ext::add_methods(state->connection_type, sqlite_connection_function_methods) < 0 ||
        ext::add_methods(state->connection_type, sqlite_connection_service_methods) < 0 ||
        !(state->cursor_type = ext::add_type(module, &cursor_spec)) ||
        !(state->prepare_protocol_type = ext::add_type(module, &prepare_protocol_spec)) ||
        !(state->row_type = ext::add_type(module, &row_spec)) ||
        !(state->statement_type = ext::add_type(module, &statement_spec, {.publish = false})))
        return -1;
    return 0;
}

static int exec_exceptions(PyObject *module) noexcept {
    auto *state = ext::module_state<sqlite_state>(module);
    // In creation order: each base is made before the classes derived from it.
    static constexpr struct {
        PyObject *sqlite_state::*field;
        const char *name;
        PyObject *sqlite_state::*base; // null: Exception
    } exceptions[] = {
        {&sqlite_state::Error, "sqlite3.Error", nullptr},
        {&sqlite_state::Warning, "sqlite3.Warning", nullptr},
        {&sqlite_state::InterfaceError, "sqlite3.InterfaceError", &sqlite_state::Error},
        {&sqlite_state::DatabaseError, "sqlite3.DatabaseError", &sqlite_state::Error},
        {&sqlite_state::InternalError, "sqlite3.InternalError", &sqlite_state::DatabaseError},
        {&sqlite_state::OperationalError, "sqlite3.OperationalError", &sqlite_state::DatabaseError},
        {&sqlite_state::ProgrammingError, "sqlite3.ProgrammingError", &sqlite_state::DatabaseError},
        {&sqlite_state::IntegrityError, "sqlite3.IntegrityError", &sqlite_state::DatabaseError},
        {&sqlite_state::DataError, "sqlite3.DataError", &sqlite_state::DatabaseError},
        {&sqlite_state::NotSupportedError, "sqlite3.NotSupportedError",
         &sqlite_state::DatabaseError},
    };
    for (const auto &e : exceptions) {
        // The base is read from the state at this moment, which is why the table order matters:
        // DataError needs the DatabaseError field that the fourth row has already filled. A row
        // placed before its base would read a field not yet set.
        PyObject *base = e.base ? state->*e.base : PyExc_Exception;
        if (!(state->*e.field = ext::add_exception(module, e.name, base)))
            return -1;
    }
    return 0;
}

static int exec_names(PyObject *module) noexcept {
    auto *state = ext::module_state<sqlite_state>(module);
    static constexpr struct {
        PyObject *sqlite_state::*field;
        const char *text;
    } names[] = {{&sqlite_state::str___adapt__, "__adapt__"},
                 {&sqlite_state::str___conform__, "__conform__"},
                 {&sqlite_state::str_executescript, "executescript"},
                 {&sqlite_state::str_finalize, "finalize"},
                 {&sqlite_state::str_inverse, "inverse"},
                 {&sqlite_state::str_step, "step"},
                 {&sqlite_state::str_upper, "upper"},
                 {&sqlite_state::str_value, "value"}};
    // Each string is made once and owned by the state, so later lookups, such as __adapt__ during
    // adaptation or upper() in register_converter, need not build it again.
    for (const auto &n : names)
        if (!(state->*n.field = PyUnicode_InternFromString(n.text)))
            return -1;
    return 0;
}

static int exec_constants(PyObject *module) noexcept {
    auto *state = ext::module_state<sqlite_state>(module);
    if (sqlite_add_error_codes(module) < 0 || ext::add_int_constants(module, integer_constants) < 0)
        return -1;
    if (PyModule_AddStringConstant(module, "_deprecated_version", "2.6.0") < 0 ||
        PyModule_AddStringConstant(module, "sqlite_version", sqlite3_libversion()) < 0 ||
        PyModule_AddIntConstant(module, "LEGACY_TRANSACTION_CONTROL",
                                static_cast<int>(AutocommitMode::legacy)) < 0)
        return -1;
    int threadsafety = get_threadsafety(state);
    // A negative level already has its exception set, so both failures can share one return.
    if (threadsafety < 0 || PyModule_AddIntConstant(module, "threadsafety", threadsafety) < 0)
        return -1;
    return 0;
}

// The adapter and converter registries, and the statement caches' decorator.
static int exec_registries(PyObject *module) noexcept {
    auto *state = ext::module_state<sqlite_state>(module);
    if (sqlite_microprotocols_init(module) < 0)
        return -1;
    if (add_dict(module, &state->converters, "converters") < 0)
        return -1;
    ext::Ref functools = ext::Ref::steal(PyImport_ImportModule("functools"));
    if (!functools)
        return -1;
    // The state keeps its own reference to lru_cache; the one to functools is dropped on return.
    if (!(state->lru_cache = PyObject_GetAttrString(functools.get(), "lru_cache")))
        return -1;
    return 0;
}

// The exec slots run in the order listed, and the first failure ends the import. exec_constants
// must stay after exec_exceptions because it can raise InterfaceError. The last two entries
// declare support for a separate GIL per interpreter and for running without the GIL, so mutable
// data belongs in sqlite_state rather than in globals.
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)exec_library},
    {Py_mod_exec, (void *)exec_types},
    {Py_mod_exec, (void *)exec_exceptions},
    {Py_mod_exec, (void *)exec_names},
    {Py_mod_exec, (void *)exec_constants},
    {Py_mod_exec, (void *)exec_registries},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Besides defining the module, the address of this object is what type_state calls are given to
// reach the state from a type, as the Row code does.
PyModuleDef sqlite_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_sqlite3",
    .m_doc = nullptr,
    .m_size = sizeof(sqlite_state),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = ext::module_traverse<sqlite_state>,
    .m_clear = ext::module_clear<sqlite_state>,
    .m_free = ext::module_free<sqlite_state>,
};

// Returns only the definition; the import machinery then creates the module and runs its exec
// slots.
PyMODINIT_FUNC PyInit__sqlite3() { return PyModuleDef_Init(&sqlite_module); }
