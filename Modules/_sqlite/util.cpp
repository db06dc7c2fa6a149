// _sqlite3: the one translator from SQLite result codes to the module's exceptions, the table
// of result-code names, and the int -> 64-bit SQLite integer conversion.
#include "_sqlite.h"

// The # operator stringizes the argument before macro expansion, so each row pairs the constant's
// spelling with its numeric value.
#define CODE(name) {#name, name}
// The end marker is a null name, not a zero value, because SQLITE_OK is itself 0 and has a row of
// its own.
const error_code_row error_codes[] = {
    // Primary result codes.
    CODE(SQLITE_ABORT), CODE(SQLITE_AUTH), CODE(SQLITE_BUSY), CODE(SQLITE_CANTOPEN),
    CODE(SQLITE_CONSTRAINT), CODE(SQLITE_CORRUPT), CODE(SQLITE_DONE), CODE(SQLITE_EMPTY),
    CODE(SQLITE_ERROR), CODE(SQLITE_FORMAT), CODE(SQLITE_FULL), CODE(SQLITE_INTERNAL),
    CODE(SQLITE_INTERRUPT), CODE(SQLITE_IOERR), CODE(SQLITE_LOCKED), CODE(SQLITE_MISMATCH),
    CODE(SQLITE_MISUSE), CODE(SQLITE_NOLFS), CODE(SQLITE_NOMEM), CODE(SQLITE_NOTADB),
    CODE(SQLITE_NOTFOUND), CODE(SQLITE_OK), CODE(SQLITE_PERM), CODE(SQLITE_PROTOCOL),
    CODE(SQLITE_RANGE), CODE(SQLITE_READONLY), CODE(SQLITE_ROW), CODE(SQLITE_SCHEMA),
    CODE(SQLITE_TOOBIG), CODE(SQLITE_NOTICE), CODE(SQLITE_WARNING),
    // Extended result codes.
    CODE(SQLITE_ABORT_ROLLBACK), CODE(SQLITE_BUSY_RECOVERY), CODE(SQLITE_CANTOPEN_FULLPATH),
    CODE(SQLITE_CANTOPEN_ISDIR), CODE(SQLITE_CANTOPEN_NOTEMPDIR), CODE(SQLITE_CORRUPT_VTAB),
    CODE(SQLITE_IOERR_ACCESS), CODE(SQLITE_IOERR_BLOCKED), CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    CODE(SQLITE_IOERR_CLOSE), CODE(SQLITE_IOERR_DELETE), CODE(SQLITE_IOERR_DELETE_NOENT),
    CODE(SQLITE_IOERR_DIR_CLOSE), CODE(SQLITE_IOERR_DIR_FSYNC), CODE(SQLITE_IOERR_FSTAT),
    CODE(SQLITE_IOERR_FSYNC), CODE(SQLITE_IOERR_LOCK), CODE(SQLITE_IOERR_NOMEM),
    CODE(SQLITE_IOERR_RDLOCK), CODE(SQLITE_IOERR_READ), CODE(SQLITE_IOERR_SEEK),
    CODE(SQLITE_IOERR_SHMLOCK), CODE(SQLITE_IOERR_SHMMAP), CODE(SQLITE_IOERR_SHMOPEN),
    CODE(SQLITE_IOERR_SHMSIZE), CODE(SQLITE_IOERR_SHORT_READ), CODE(SQLITE_IOERR_TRUNCATE),
    CODE(SQLITE_IOERR_UNLOCK), CODE(SQLITE_IOERR_WRITE), CODE(SQLITE_LOCKED_SHAREDCACHE),
    CODE(SQLITE_READONLY_CANTLOCK), CODE(SQLITE_READONLY_RECOVERY), CODE(SQLITE_CONSTRAINT_CHECK),
    CODE(SQLITE_CONSTRAINT_COMMITHOOK), CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    CODE(SQLITE_CONSTRAINT_FUNCTION), CODE(SQLITE_CONSTRAINT_NOTNULL),
    CODE(SQLITE_CONSTRAINT_PRIMARYKEY), CODE(SQLITE_CONSTRAINT_TRIGGER),
    CODE(SQLITE_CONSTRAINT_UNIQUE), CODE(SQLITE_CONSTRAINT_VTAB), CODE(SQLITE_READONLY_ROLLBACK),
    CODE(SQLITE_IOERR_MMAP), CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    CODE(SQLITE_NOTICE_RECOVER_WAL), CODE(SQLITE_BUSY_SNAPSHOT), CODE(SQLITE_IOERR_GETTEMPPATH),
    CODE(SQLITE_WARNING_AUTOINDEX), CODE(SQLITE_CANTOPEN_CONVPATH), CODE(SQLITE_IOERR_CONVPATH),
    CODE(SQLITE_CONSTRAINT_ROWID), CODE(SQLITE_READONLY_DBMOVED), CODE(SQLITE_AUTH_USER),
    CODE(SQLITE_IOERR_VNODE), CODE(SQLITE_IOERR_AUTH), CODE(SQLITE_OK_LOAD_PERMANENTLY),
    CODE(SQLITE_IOERR_BEGIN_ATOMIC), CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    CODE(SQLITE_IOERR_ROLLBACK_ATOMIC), CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    CODE(SQLITE_ERROR_RETRY), CODE(SQLITE_READONLY_CANTINIT), CODE(SQLITE_READONLY_DIRECTORY),
    CODE(SQLITE_CORRUPT_SEQUENCE), CODE(SQLITE_LOCKED_VTAB), CODE(SQLITE_CANTOPEN_DIRTYWAL),
    CODE(SQLITE_ERROR_SNAPSHOT), CODE(SQLITE_CANTOPEN_SYMLINK), CODE(SQLITE_CONSTRAINT_PINNED),
    CODE(SQLITE_OK_SYMLINK), CODE(SQLITE_BUSY_TIMEOUT), CODE(SQLITE_CORRUPT_INDEX),
    CODE(SQLITE_IOERR_DATA), CODE(SQLITE_IOERR_CORRUPTFS),
    {nullptr, 0},
};
#undef CODE

// Linear search by exact value, so an extended code yields its own name and not that of its
// primary code. The result is a string literal that needs no freeing; null means the code has no
// row.
const char *sqlite_error_name(int code) noexcept {
    for (const error_code_row *row = error_codes; row->name; ++row)
        if (row->value == code) return row->name;
    return nullptr;
}

// Primary result code -> the state's exception class.
struct class_row {
    int code;
    // A pointer to member rather than a class object: the table can be constant and shared, while
    // the class itself is read from whichever module state the caller passes.
    PyObject *sqlite_state::*cls;
};
// Holds primary codes only, so callers mask with 0xff before the lookup. Codes without a row, such
// as SQLITE_CORRUPT or SQLITE_NOTADB, fall back to DatabaseError. SQLITE_OK and SQLITE_NOMEM are
// dealt with before the table is searched.
static constexpr class_row class_table[] = {
    {SQLITE_ERROR, &sqlite_state::OperationalError},
    {SQLITE_PERM, &sqlite_state::OperationalError},
    {SQLITE_ABORT, &sqlite_state::OperationalError},
    {SQLITE_BUSY, &sqlite_state::OperationalError},
    {SQLITE_LOCKED, &sqlite_state::OperationalError},
    {SQLITE_READONLY, &sqlite_state::OperationalError},
    {SQLITE_INTERRUPT, &sqlite_state::OperationalError},
    {SQLITE_IOERR, &sqlite_state::OperationalError},
    {SQLITE_FULL, &sqlite_state::OperationalError},
    {SQLITE_CANTOPEN, &sqlite_state::OperationalError},
    {SQLITE_PROTOCOL, &sqlite_state::OperationalError},
    {SQLITE_EMPTY, &sqlite_state::OperationalError},
    {SQLITE_SCHEMA, &sqlite_state::OperationalError},
    {SQLITE_INTERNAL, &sqlite_state::InternalError},
    {SQLITE_NOTFOUND, &sqlite_state::InternalError},
    {SQLITE_TOOBIG, &sqlite_state::DataError},
    {SQLITE_CONSTRAINT, &sqlite_state::IntegrityError},
    {SQLITE_MISMATCH, &sqlite_state::IntegrityError},
    {SQLITE_MISUSE, &sqlite_state::InterfaceError},
    {SQLITE_RANGE, &sqlite_state::InterfaceError},
};

// Borrowed class for a primary code; null for SQLITE_OK (exception cleared) and SQLITE_NOMEM
// (MemoryError set).
static PyObject *get_exception_class(sqlite_state *state, int code) noexcept {
    if (code == SQLITE_OK) {
        PyErr_Clear();
        return nullptr;
    }
    if (code == SQLITE_NOMEM) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (const class_row &row : class_table)
        if (row.code == code) return state->*row.cls;
    return state->DatabaseError;
}

// Builds the exception instance first and raises it last, so that handlers find both attributes
// already set. If a step fails, the function returns early and the exception from that step is the
// one left pending.
static void raise_exception(PyObject *cls, int code, const char *message) noexcept {
    ext::Ref msg = ext::Ref::steal(PyUnicode_FromString(message));
    if (!msg) return;
    ext::Ref exc = ext::Ref::steal(PyObject_CallOneArg(cls, msg.get()));
    if (!exc) return;
    ext::Ref code_obj = ext::Ref::steal(PyLong_FromLong(code));
    if (!code_obj || PyObject_SetAttrString(exc.get(), "sqlite_errorcode", code_obj.get()) < 0)
        return;
    // A code missing from error_codes, for instance one added by a newer SQLite library, still
    // gets a name attribute, with the text "unknown".
    const char *name = sqlite_error_name(code);
    ext::Ref name_obj = ext::Ref::steal(name ? PyUnicode_FromString(name)
                                             : PyUnicode_InternFromString("unknown"));
    if (!name_obj || PyObject_SetAttrString(exc.get(), "sqlite_errorname", name_obj.get()) < 0)
        return;
    // PyErr_SetObject takes its own reference, so exc can release its one on return.
    PyErr_SetObject(cls, exc.get());
}

// Turns the handle's last error into a Python exception and returns the code. The class comes from
// the low byte and the attributes from the extended code: SQLITE_CONSTRAINT_UNIQUE is 2067, 2067 &
// 0xff is 19, SQLITE_CONSTRAINT, hence IntegrityError with sqlite_errorcode 2067.
int sqlite_seterror(sqlite_state *state, sqlite3 *db) noexcept {
    int code = sqlite3_errcode(db);
    PyObject *cls = get_exception_class(state, code & 0xff);
    // No class means either that the handle reports no error, with nothing pending, or that memory
    // ran out, with MemoryError already set. A caller must therefore not take a return from here
    // as proof of an exception.
    if (!cls) return code;
    int extended = sqlite3_extended_errcode(db);
    // The message belongs to the handle and later calls on it may overwrite it, so it is copied
    // into a Python string before anything else uses the handle.
    raise_exception(cls, extended, sqlite3_errmsg(db));
    return extended;
}

void sqlite_raise_failure(sqlite_state *state, sqlite3 *db, int rc) noexcept {
    // An exception that is already pending is kept. Without this test sqlite_seterror would
    // replace it, or clear it when the handle reports SQLITE_OK.
    if (PyErr_Occurred()) return;
    sqlite_seterror(state, db);
    // Still nothing pending means the handle reported SQLITE_OK. If rc is SQLITE_OK as well, the
    // function returns without an exception.
    if (PyErr_Occurred() || rc == SQLITE_OK) return;
    // The handle recorded no error for the failed call: report the call's own code.
    if (PyObject *cls = get_exception_class(state, rc & 0xff))
        raise_exception(cls, rc, sqlite3_errstr(rc));
}

// Works from the code alone: no handle is consulted, and the exception does not get the
// sqlite_errorcode and sqlite_errorname attributes that raise_exception adds.
void sqlite_raise_errstr(PyObject *cls, int rc) noexcept {
    PyErr_SetString(cls, sqlite3_errstr(rc));
}

// Returns -1 both for the number -1 and on failure, so callers have to check PyErr_Occurred() to
// tell them apart, as rowid_converter does. No exception may be pending on entry, or a genuine -1
// would look like a failure.
sqlite3_int64 sqlite_long_as_int64(PyObject *obj) noexcept {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) return -1;
    // On overflow the C API call returns -1 and sets the flag but raises nothing, so the test
    // above lets it through. 2**63 - 1 still converts, 2**63 ends up here.
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
        return -1;
    }
    return value;
}

// Always returns null, so a caller can raise and return in one statement. None is shown as "None"
// instead of its type name NoneType, and the final name is cut at 50 bytes.
PyObject *sqlite_bad_argument(const char *function, const char *argument, const char *expected,
                                PyObject *got) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() %s must be %s, not %.50s", function, argument, expected,
                 got == Py_None ? "None" : Py_TYPE(got)->tp_name);
    return nullptr;
}
