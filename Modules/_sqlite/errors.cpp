// _sqlite3: the one translator from SQLite result codes to the module's exceptions, and the
// table of result-code names that it and the module's constants share.
#include "_sqlite.h"

// Turns a failed SQLite call into a pending Python exception. A failure passes through
// sqlite_raise, which asks exception_class for a class based on the primary code and hands that
// class to raise_exception, which builds the instance and attaches the numeric code and its
// symbolic name. The names come from error_codes, the same table that sqlite_add_error_codes
// publishes on the module, so an exception's sqlite_errorname matches a module constant unless it
// is "unknown". The handle's error state must still be that of the failed call when sqlite_raise
// runs, since another SQLite call on the handle may overwrite it.
#define CODE(name)                                                                                 \
    { #name, name }
// CODE stringizes its argument directly, so #name gives the spelling "SQLITE_BUSY" while the
// second use expands to the number. Passing the argument through another macro first would turn
// the name into digits. A row compiles only if the SQLite header defines its macro.
static constexpr ext::IntConstant error_codes[] = {
    // Primary result codes.
    CODE(SQLITE_ABORT),
    CODE(SQLITE_AUTH),
    CODE(SQLITE_BUSY),
    CODE(SQLITE_CANTOPEN),
    CODE(SQLITE_CONSTRAINT),
    CODE(SQLITE_CORRUPT),
    CODE(SQLITE_DONE),
    CODE(SQLITE_EMPTY),
    CODE(SQLITE_ERROR),
    CODE(SQLITE_FORMAT),
    CODE(SQLITE_FULL),
    CODE(SQLITE_INTERNAL),
    CODE(SQLITE_INTERRUPT),
    CODE(SQLITE_IOERR),
    CODE(SQLITE_LOCKED),
    CODE(SQLITE_MISMATCH),
    CODE(SQLITE_MISUSE),
    CODE(SQLITE_NOLFS),
    CODE(SQLITE_NOMEM),
    CODE(SQLITE_NOTADB),
    CODE(SQLITE_NOTFOUND),
    CODE(SQLITE_OK),
    CODE(SQLITE_PERM),
    CODE(SQLITE_PROTOCOL),
    CODE(SQLITE_RANGE),
    CODE(SQLITE_READONLY),
    CODE(SQLITE_ROW),
    CODE(SQLITE_SCHEMA),
    CODE(SQLITE_TOOBIG),
    CODE(SQLITE_NOTICE),
    CODE(SQLITE_WARNING),
    // Extended result codes.
    CODE(SQLITE_ABORT_ROLLBACK),
    CODE(SQLITE_BUSY_RECOVERY),
    CODE(SQLITE_CANTOPEN_FULLPATH),
    CODE(SQLITE_CANTOPEN_ISDIR),
    CODE(SQLITE_CANTOPEN_NOTEMPDIR),
    CODE(SQLITE_CORRUPT_VTAB),
    CODE(SQLITE_IOERR_ACCESS),
    CODE(SQLITE_IOERR_BLOCKED),
    CODE(SQLITE_IOERR_CHECKRESERVEDLOCK),
    CODE(SQLITE_IOERR_CLOSE),
    CODE(SQLITE_IOERR_DELETE),
    CODE(SQLITE_IOERR_DELETE_NOENT),
    CODE(SQLITE_IOERR_DIR_CLOSE),
    CODE(SQLITE_IOERR_DIR_FSYNC),
    CODE(SQLITE_IOERR_FSTAT),
    CODE(SQLITE_IOERR_FSYNC),
    CODE(SQLITE_IOERR_LOCK),
    CODE(SQLITE_IOERR_NOMEM),
    CODE(SQLITE_IOERR_RDLOCK),
    CODE(SQLITE_IOERR_READ),
    CODE(SQLITE_IOERR_SEEK),
    CODE(SQLITE_IOERR_SHMLOCK),
    CODE(SQLITE_IOERR_SHMMAP),
    CODE(SQLITE_IOERR_SHMOPEN),
    CODE(SQLITE_IOERR_SHMSIZE),
    CODE(SQLITE_IOERR_SHORT_READ),
    CODE(SQLITE_IOERR_TRUNCATE),
    CODE(SQLITE_IOERR_UNLOCK),
    CODE(SQLITE_IOERR_WRITE),
    CODE(SQLITE_LOCKED_SHAREDCACHE),
    CODE(SQLITE_READONLY_CANTLOCK),
    CODE(SQLITE_READONLY_RECOVERY),
    CODE(SQLITE_CONSTRAINT_CHECK),
    CODE(SQLITE_CONSTRAINT_COMMITHOOK),
    CODE(SQLITE_CONSTRAINT_FOREIGNKEY),
    CODE(SQLITE_CONSTRAINT_FUNCTION),
    CODE(SQLITE_CONSTRAINT_NOTNULL),
    CODE(SQLITE_CONSTRAINT_PRIMARYKEY),
    CODE(SQLITE_CONSTRAINT_TRIGGER),
    CODE(SQLITE_CONSTRAINT_UNIQUE),
    CODE(SQLITE_CONSTRAINT_VTAB),
    CODE(SQLITE_READONLY_ROLLBACK),
    CODE(SQLITE_IOERR_MMAP),
    CODE(SQLITE_NOTICE_RECOVER_ROLLBACK),
    CODE(SQLITE_NOTICE_RECOVER_WAL),
    CODE(SQLITE_BUSY_SNAPSHOT),
    CODE(SQLITE_IOERR_GETTEMPPATH),
    CODE(SQLITE_WARNING_AUTOINDEX),
    CODE(SQLITE_CANTOPEN_CONVPATH),
    CODE(SQLITE_IOERR_CONVPATH),
    CODE(SQLITE_CONSTRAINT_ROWID),
    CODE(SQLITE_READONLY_DBMOVED),
    CODE(SQLITE_AUTH_USER),
    CODE(SQLITE_IOERR_VNODE),
    CODE(SQLITE_IOERR_AUTH),
    CODE(SQLITE_OK_LOAD_PERMANENTLY),
    CODE(SQLITE_IOERR_BEGIN_ATOMIC),
    CODE(SQLITE_IOERR_COMMIT_ATOMIC),
    CODE(SQLITE_IOERR_ROLLBACK_ATOMIC),
    CODE(SQLITE_ERROR_MISSING_COLLSEQ),
    CODE(SQLITE_ERROR_RETRY),
    CODE(SQLITE_READONLY_CANTINIT),
    CODE(SQLITE_READONLY_DIRECTORY),
    CODE(SQLITE_CORRUPT_SEQUENCE),
    CODE(SQLITE_LOCKED_VTAB),
    CODE(SQLITE_CANTOPEN_DIRTYWAL),
    CODE(SQLITE_ERROR_SNAPSHOT),
    CODE(SQLITE_CANTOPEN_SYMLINK),
    CODE(SQLITE_CONSTRAINT_PINNED),
    CODE(SQLITE_OK_SYMLINK),
    CODE(SQLITE_BUSY_TIMEOUT),
    CODE(SQLITE_CORRUPT_INDEX),
    CODE(SQLITE_IOERR_DATA),
    CODE(SQLITE_IOERR_CORRUPTFS),
};
#undef CODE

// The table's type carries its length, so a new row is published without touching this call.
int sqlite_add_error_codes(PyObject *module) noexcept {
    return ext::add_int_constants(module, error_codes);
}

// Matches the full value, never the primary part: 2067 gives "SQLITE_CONSTRAINT_UNIQUE", while 19
// gives "SQLITE_CONSTRAINT". The result is a string literal, so nobody frees it.
static const char *error_name(int code) noexcept {
    for (const ext::IntConstant &row : error_codes)
        if (row.value == code)
            return row.name;
    // Null means the linked SQLite reported a code with no row in the table; raise_exception then
    // uses "unknown".
    return nullptr;
}

// Primary result code -> the state's exception class.
struct ClassRow {
    // Low eight bits of a result code only; a row holding an extended code would never match,
    // because callers mask before the lookup.
    int code;
    // A pointer to member rather than to an object: the classes live in a module's state and exist
    // only at run time, while the table is a compile-time constant usable with any state.
    PyObject *sqlite_state::*cls;
};
// Holds only the codes that need something narrower than DatabaseError. SQLITE_CORRUPT and
// SQLITE_NOTADB, for example, have no row and take that fallback. Codes are unique, so row order
// does not matter.
static constexpr ClassRow class_table[] = {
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

// Borrowed class for a primary code; null for SQLITE_OK (nothing raised) and SQLITE_NOMEM
// (MemoryError set).
static PyObject *exception_class(sqlite_state *state, int code) noexcept {
    // Must stay ahead of the table scan: SQLITE_OK has no row and would otherwise come back as
    // DatabaseError.
    if (code == SQLITE_OK)
        return nullptr;
    // The null return is ambiguous by itself, so sqlite_raise checks PyErr_Occurred() to tell this
    // case from SQLITE_OK.
    if (code == SQLITE_NOMEM) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (const ClassRow &row : class_table)
        if (row.code == code)
            return state->*row.cls;
    return state->DatabaseError;
}

// Creates the instance first and raises it last, so that the attributes are in place before anyone
// can catch it. If a step fails, the function returns with that step's own exception pending, so
// callers always find an exception set.
static void raise_exception(PyObject *cls, int code, const char *message) noexcept {
    ext::Ref msg = ext::Ref::steal(PyUnicode_FromString(message));
    if (!msg)
        return;
    ext::Ref exc = ext::Ref::steal(PyObject_CallOneArg(cls, msg.get()));
    if (!exc)
        return;
    // The code arrives unmasked, so a unique-constraint failure can show 2067 here even though its
    // class was chosen from 2067 & 0xff = 19.
    ext::Ref code_obj = ext::Ref::steal(PyLong_FromLong(code));
    if (!code_obj || PyObject_SetAttrString(exc.get(), "sqlite_errorcode", code_obj.get()) < 0)
        return;
    const char *name = error_name(code);
    ext::Ref name_obj =
        ext::Ref::steal(name ? PyUnicode_FromString(name) : PyUnicode_InternFromString("unknown"));
    if (!name_obj || PyObject_SetAttrString(exc.get(), "sqlite_errorname", name_obj.get()) < 0)
        return;
    // PyErr_SetObject takes its own reference, so the Ref may drop its one on return.
    PyErr_SetObject(cls, exc.get());
}

// Always returns null so that callers can return its result directly. The order of precedence is:
// an exception already pending, the caller's forced class, the error recorded on the handle, and
// last the code in rc.
PyObject *sqlite_raise(sqlite_state *state, sqlite3 *db, int rc, PyObject *cls) noexcept {
    if (PyErr_Occurred())
        return nullptr; // a callback's exception wins
    // A forced class gets SQLite's generic text for rc and neither sqlite_errorcode nor
    // sqlite_errorname; the handle is not consulted.
    if (cls) {
        PyErr_SetString(cls, sqlite3_errstr(rc));
        return nullptr;
    }
    // The mask makes the lookup work whether or not the handle reports extended codes: 2067 & 0xff
    // is 19, SQLITE_CONSTRAINT, hence IntegrityError. The message pointer belongs to SQLite, and
    // raise_exception copies it before running any Python code.
    if (PyObject *recorded = exception_class(state, sqlite3_errcode(db) & 0xff)) {
        raise_exception(recorded, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
        return nullptr;
    }
    // Reached when exception_class returned null: either MemoryError is now pending and must be
    // kept, or the handle holds SQLITE_OK. If rc is SQLITE_OK too, no exception is set.
    if (PyErr_Occurred() || rc == SQLITE_OK)
        return nullptr;
    // The handle recorded no error for the failed call: report the call's own code.
    if (PyObject *own = exception_class(state, rc & 0xff))
        raise_exception(own, rc, sqlite3_errstr(rc));
    return nullptr;
}

// Formats a TypeError such as "f() argument 1 must be str, not int" and returns null for the
// caller to pass on. None is written as "None" instead of its type name "NoneType", and a type
// name is cut at 50 characters.
PyObject *sqlite_bad_argument(const char *function, const char *argument, const char *expected,
                              PyObject *got) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() %s must be %s, not %.50s", function, argument, expected,
                 got == Py_None ? "None" : Py_TYPE(got)->tp_name);
    return nullptr;
}
