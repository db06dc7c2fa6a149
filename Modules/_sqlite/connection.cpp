// _sqlite3: the Connection type: opening and closing the database handle, the thread and state
// checks, cursors, the execute shortcuts, transaction control and the attributes.  Its user
// functions and hooks are in functions.cpp, its services in services.cpp.
#include "_sqlite.h"

#include <cstring>

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/connection.h"

// ---- checks -------------------------------------------------------------------------------

int sqlite_check_thread(ConnectionObject *self) noexcept {
    // The memory is zero-filled before __init__ runs, so this flag is 0 and the check passes. The
    // caller then gets the "not called" error from sqlite_check_connection, and the null
    // ProgrammingError field below is never used.
    if (!self->check_same_thread)
        return 1;
    unsigned long ident = PyThread_get_thread_ident();
    if (ident == self->thread_ident)
        return 1;
    PyErr_Format(self->ProgrammingError,
                 "SQLite objects created in a thread can only be used in that same thread. "
                 "The object was created in thread id %lu and this is thread id %lu.",
                 self->thread_ident, ident);
    return 0;
}

static void raise_not_initialized(PyObject *self, const char *message) noexcept {
    // The record's own class pointers are not filled before __init__ ran.
    if (sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module))
        PyErr_SetString(state->ProgrammingError, message);
}

// Tests initialized before db. Without __init__ both are zero, and self->state is still null, so
// the closed-database branch could not find its exception class.
int sqlite_check_connection(ConnectionObject *self) noexcept {
    if (!self->initialized) {
        raise_not_initialized(reinterpret_cast<PyObject *>(self),
                              "Base Connection.__init__ not called.");
        return 0;
    }
    if (!self->db) {
        PyErr_SetString(self->state->ProgrammingError, "Cannot operate on a closed database.");
        return 0;
    }
    return 1;
}

// The thread test goes first, so a call from the wrong thread is reported as such even when the
// connection is also closed. The result is 1 to go on, or 0 with an exception set.
int sqlite_check_thread_and_connection(ConnectionObject *self) noexcept {
    return sqlite_check_thread(self) && sqlite_check_connection(self);
}

// ---- fixed statements and closing ---------------------------------------------------------

static int connection_exec_stmt(ConnectionObject *self, const char *sql) noexcept {
    int rc;
    {
        // The block limits how long the GIL is released. sqlite_raise needs the GIL, so rc is
        // carried out of the block and examined after it.
        ext::GilReleased unlocked;
        sqlite3_stmt *st = nullptr;
        // The count includes the terminating null: "BEGIN" gives 5 + 1 = 6. SQLite can then parse
        // the text in place without making a copy.
        int len = static_cast<int>(std::strlen(sql)) + 1;
        rc = sqlite3_prepare_v2(self->db, sql, len, &st, nullptr);
        // The result of sqlite3_step can be dropped because sqlite3_finalize returns the error of
        // the last step. A COMMIT that fails while stepping therefore still ends up in rc.
        if (rc == SQLITE_OK) {
            (void)sqlite3_step(st);
            rc = sqlite3_finalize(st);
        }
    }
    if (rc != SQLITE_OK) {
        sqlite_raise(self->state, self->db, rc);
        return -1;
    }
    return 0;
}

// A hook may try to close the connection while SQLite still works on the handle for a call
// that runs statements of its own (serialize, deserialize): refuse, the handle stays valid.
static bool check_no_library_call(ConnectionObject *self) noexcept {
    // Both callers, close() and a repeated __init__, ask this before they change anything, so a
    // refusal leaves the connection as it was.
    if (!self->users)
        return true;
    PyErr_SetString(self->ProgrammingError,
                    "Cannot close the database connection while serialize() or deserialize() "
                    "is running.");
    return false;
}

// Shared by close(), a repeated __init__ and the finalizer. With no handle it does nothing and
// returns 0, which is what makes a second close harmless. Otherwise the handle is given up even
// when the result is -1; that result only reports that the ROLLBACK failed.
static int connection_close(ConnectionObject *self) noexcept {
    if (!self->db)
        return 0;
    int rc = 0;
    // sqlite3_get_autocommit returns 0 while a transaction is open. Only the disabled mode rolls
    // back explicitly here, as it is the mode in which this class keeps a transaction open by
    // itself.
    if (self->autocommit == AutocommitMode::disabled && !sqlite3_get_autocommit(self->db)) {
        if (connection_exec_stmt(self, "ROLLBACK") < 0)
            rc = -1; // its exception stays set
    }
    // The field becomes null before the GIL is released. A thread that runs during the close then
    // sees a closed database instead of a handle that is being torn down.
    sqlite3 *db = std::exchange(self->db, nullptr);
    sqlite_remove_hooks(db);
    {
        ext::GilReleased unlocked;
        // The v2 form accepts a handle that still has unfinalized statements: SQLite keeps it
        // alive until the last of them is gone, where sqlite3_close would return SQLITE_BUSY and
        // leave it open.
        sqlite3_close_v2(db);
    }
    // Must follow the close, since SQLite may use the contexts for as long as the handle is open.
    sqlite_free_hook_contexts(self);
    return rc;
}

// ---- GC -----------------------------------------------------------------------------------

static int connection_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    // Instances of a heap type own a reference to their type, so the collector has to be told of
    // it along with the fields.
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    if (int rc = ext::visit_refs(self, visit, arg))
        return rc;
    // The contexts are not visited as objects themselves; the connection reports the references
    // they hold. Without this, a cycle through a callback that refers back to its connection could
    // not be found.
    for (CallbackContext *ctx : {self->trace_ctx, self->progress_ctx, self->authorizer_ctx}) {
        if (!ctx)
            continue;
        if (int rc = ext::visit_refs(ctx, visit, arg))
            return rc;
    }
    return 0;
}

// Drops Python references only and leaves the database handle alone. A repeated __init__ and the
// dealloc call it too, besides the collector.
static int connection_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    ext::clear_refs(self);
    // The contexts stay allocated (SQLite may still hold them) until the close frees them.
    for (CallbackContext *ctx : {self->trace_ctx, self->progress_ctx, self->authorizer_ctx})
        if (ctx)
            ext::clear_refs(ctx);
    return 0;
}

// ---- conversions shared by __init__ and the setters ---------------------------------------

static const char *const allowed_levels[] = {"", "DEFERRED", "IMMEDIATE", "EXCLUSIVE"};

// None -> null; a str -> its static upper-case level.  0 on success, -1 with an exception.
static int isolation_level_converter(PyObject *value, const char **out) noexcept {
    // None and "" are different settings: None is stored as a null pointer, "" as a pointer to an
    // empty static string.
    if (value == Py_None) {
        *out = nullptr;
        return 0;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "isolation_level must be str or None");
        return -1;
    }
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text)
        return -1;
    // The comparison below stops at the first null. Without this test "DEFERRED\0x", whose size is
    // 10 but whose strlen is 8, would be accepted as "DEFERRED".
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    for (const char *level : allowed_levels) {
        // The match ignores case, and the result is the table's own string: "immediate" yields
        // "IMMEDIATE". As the table is static, the connection can keep the pointer without owning
        // or freeing anything.
        if (PyOS_stricmp(text, level) == 0) {
            *out = level;
            return 0;
        }
    }
    PyErr_SetString(PyExc_ValueError,
                    "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE'");
    return -1;
}

// Bools are matched by identity before the integer test because bool is a subclass of int;
// otherwise True and False would be taken as plain numbers. On failure *out is left untouched.
static int autocommit_converter(PyObject *value, AutocommitMode *out) noexcept {
    if (value == Py_True) {
        *out = AutocommitMode::enabled;
        return 0;
    }
    if (value == Py_False) {
        *out = AutocommitMode::disabled;
        return 0;
    }
    if (PyLong_Check(value)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred())
            return -1;
        // An int too large for a long also makes v -1, with overflow set and no exception. The
        // flag keeps such a number from being compared as if it were a real -1.
        if (!overflow && v == static_cast<long>(AutocommitMode::legacy)) {
            *out = AutocommitMode::legacy;
            return 0;
        }
    }
    PyErr_SetString(PyExc_ValueError,
                    "autocommit must be True, False, or sqlite3.LEGACY_TRANSACTION_CONTROL");
    return -1;
}

// ---- initialiser, finalizer, dealloc ------------------------------------------------------

/*@signet
class Connection:
    @deprecated_positional({'timeout': '3.15', 'detect_types': '3.15',
                            'isolation_level': '3.15', 'check_same_thread': '3.15',
                            'factory': '3.15', 'cached_statements': '3.15', 'uri': '3.15'})
    def __init__(self: ConnectionObject, database: object, timeout: double = 5.0,
                 detect_types: int = 0,
                 isolation_level: object(c_default="NULL", shown="''") = "",
                 check_same_thread: bool = True,
                 factory: object(c_default="NULL") = ConnectionType,
                 cached_statements: int = 128, uri: bool = False, *,
                 autocommit: object(c_default="NULL") = sqlite3.LEGACY_TRANSACTION_CONTROL): ...
@end*/
static int sqlite_connection_init_impl(ConnectionObject *self, PyObject *database, double timeout,
                                       int detect_types, PyObject *isolation_level_obj,
                                       int check_same_thread, PyObject * /*factory*/,
                                       int cache_size, int uri, PyObject *autocommit_obj) noexcept {
    // A null object means that the argument was omitted and selects "", while an explicit None
    // goes through the converter and selects null. Both conversions come before any change to
    // self, so a bad argument leaves an already open connection intact.
    const char *isolation_level = allowed_levels[0];
    if (isolation_level_obj && isolation_level_converter(isolation_level_obj, &isolation_level) < 0)
        return -1;
    AutocommitMode autocommit = AutocommitMode::legacy;
    if (autocommit_obj && autocommit_converter(autocommit_obj, &autocommit) < 0)
        return -1;

    // An audit hook can veto the connection by raising. It runs before the path is converted and
    // before an existing handle is closed.
    if (PySys_Audit("sqlite3.connect", "O", database) < 0)
        return -1;
    PyObject *path_obj = nullptr;
    // Accepts str, bytes and path-like objects and produces a new bytes object in the file system
    // encoding; a path with an embedded null is rejected. The Ref takes over that reference, so
    // the early returns below release it.
    if (!PyUnicode_FSConverter(database, &path_obj))
        return -1;
    ext::Ref path = ext::Ref::steal(path_obj);

    sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module);
    if (!state)
        return -1;
    // __init__ was called again on a live object. Clearing initialized first means that a failure
    // from here on leaves an object whose methods refuse to work, instead of one with half of its
    // old state.
    if (self->initialized) {
        if (!check_no_library_call(self))
            return -1;
        self->initialized = 0;
        sqlite_close_all_blobs(self); // old blobs must not outlive their handle
        connection_clear(reinterpret_cast<PyObject *>(self));
        if (connection_close(self) < 0)
            return -1;
    }

    // The new handle stays in a local until everything that can fail before the fields are filled
    // has succeeded. Until then self->db is null, and each error path has to close the local
    // handle itself.
    sqlite3 *db = nullptr;
    int rc;
    {
        ext::GilReleased unlocked;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (uri ? SQLITE_OPEN_URI : 0);
        rc = sqlite3_open_v2(PyBytes_AS_STRING(path.get()), &db, flags, nullptr);
        if (rc == SQLITE_OK)
            sqlite3_busy_timeout(db, sqlite_seconds_to_ms(timeout));
    }
    path.reset();
    // SQLite gives no handle at all when it cannot allocate one, so there is nothing to read an
    // error from.
    if (!db && rc == SQLITE_NOMEM) {
        PyErr_NoMemory();
        return -1;
    }
    // A failed open usually still yields a handle, which must be closed. The exception is raised
    // first because sqlite_raise is given that handle.
    if (rc != SQLITE_OK) {
        sqlite_raise(state, db, rc);
        sqlite3_close(db);
        return -1;
    }
    // Each object is created only if the one before it succeeded, so no allocation runs with an
    // exception pending. A non-null blobs therefore proves that all three exist, and one test
    // covers every failure.
    ext::Ref cache = ext::Ref::steal(sqlite_statement_cache_new(self, state, cache_size));
    ext::Ref cursors, blobs;
    if (cache)
        cursors = ext::Ref::steal(PyList_New(0));
    if (cursors)
        blobs = ext::Ref::steal(PyList_New(0));
    if (!blobs) {
        cache.reset();
        sqlite3_close(db);
        return -1;
    }

    self->db = db;
    self->state = state;
    self->detect_types = detect_types;
    self->isolation_level = isolation_level;
    self->autocommit = autocommit;
    self->check_same_thread = check_same_thread;
    // The thread that runs __init__ becomes the owner that sqlite_check_thread compares with, even
    // if another thread created the object.
    self->thread_ident = PyThread_get_thread_ident();
    // Py_XSETREF stores the new value before it releases the old one, so code that runs during the
    // release never finds a dangling field. release() hands the Ref's ownership to the field.
    Py_XSETREF(self->statement_cache, cache.release());
    Py_XSETREF(self->cursors, cursors.release());
    Py_XSETREF(self->blobs, blobs.release());
    self->created_cursors = 0;
    self->created_blobs = 0;
    Py_XSETREF(self->row_factory, Py_NewRef(Py_None));
    Py_XSETREF(self->text_factory, Py_NewRef(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    self->trace_ctx = self->progress_ctx = self->authorizer_ctx = nullptr;
    // These are plain copies of the state's pointers, taken without a new reference. They serve
    // the read-only class attributes and the checks that raise self->ProgrammingError.
    self->Warning = state->Warning;
    self->Error = state->Error;
    self->InterfaceError = state->InterfaceError;
    self->DatabaseError = state->DatabaseError;
    self->DataError = state->DataError;
    self->OperationalError = state->OperationalError;
    self->IntegrityError = state->IntegrityError;
    self->InternalError = state->InternalError;
    self->ProgrammingError = state->ProgrammingError;
    self->NotSupportedError = state->NotSupportedError;

    // If the hook raises, db is already set but initialized is still 0: methods refuse the object,
    // and the finalizer closes the handle.
    if (PySys_Audit("sqlite3.connect/handle", "O", self) < 0)
        return -1;
    self->initialized = 1;
    // In the disabled mode a transaction is meant to be open at all times. The first one starts
    // here; commit and rollback start the next one after ending the current one.
    if (autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "BEGIN") < 0)
            return -1;
    }
    return 0;
}

static void connection_finalize(PyObject *op) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    // A finalizer can run while another exception is in flight. That exception is set aside here
    // and put back at the end, so the warning and the close neither see nor replace it.
    PyObject *exc = PyErr_GetRaisedException();
    int finalizing = Py_IsFinalizing();
    if (self->db) {
        // connection_close calls this only after its ROLLBACK. Calling it here as well puts it
        // ahead of both the warning and that ROLLBACK.
        sqlite_remove_hooks(self->db);
        // A negative result means that the warning became an exception, for example under an
        // "error" filter. A finalizer has no caller to raise to, so a warning is reported as
        // unraisable and any other exception is dropped.
        if (PyErr_ResourceWarning(op, 1, "unclosed database in %R", op) < 0) {
            if (PyErr_ExceptionMatches(PyExc_Warning))
                PyErr_WriteUnraisable(op);
            else
                PyErr_Clear();
        }
    }
    if (connection_close(self) < 0) {
        // While the interpreter shuts down, a failed rollback is dropped silently; at other times
        // it is reported as unraisable.
        if (finalizing)
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(op);
    }
    PyErr_SetRaisedException(exc);
}

static void connection_dealloc(PyObject *op) noexcept {
    // The finalizer needs the fields for its warning and ROLLBACK, so it runs before anything is
    // cleared. It may also create a new reference to the object, in which case deallocation has to
    // stop.
    if (PyObject_CallFinalizerFromDealloc(op) < 0)
        return; // resurrected
    // The type is read before the memory is freed and released after it, since the instance held a
    // reference to its heap type. Untracking comes before the clear so that the collector does not
    // visit an object that is being taken apart.
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    connection_clear(op);
    // Contexts were freed by the close in the finalizer; free any left by a failed __init__.
    sqlite_free_hook_contexts(reinterpret_cast<ConnectionObject *>(op));
    type->tp_free(op);
    Py_DECREF(type);
}

// ---- close, cursor, shortcuts -------------------------------------------------------------

/*@signet
class Connection:
    def close(self: ConnectionObject, /):
        """Close the database connection.

        Any pending transaction is not committed implicitly."""
@end*/
static PyObject *sqlite_connection_close_impl(ConnectionObject *self) noexcept {
    if (!sqlite_check_thread(self))
        return nullptr;
    // Tests initialized alone instead of calling sqlite_check_connection, which would reject a
    // closed database. Closing twice is allowed and returns None.
    if (!self->initialized) {
        raise_not_initialized(reinterpret_cast<PyObject *>(self),
                              "Base Connection.__init__ not called.");
        return nullptr;
    }
    if (!check_no_library_call(self))
        return nullptr;
    // Blobs and cached statements belong to the handle, so they are let go while it is still open.
    sqlite_close_all_blobs(self);
    Py_CLEAR(self->statement_cache);
    if (connection_close(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Every 200 registrations, the list of weak references loses those whose object is gone.
void sqlite_drop_dead_references(PyObject *&list, int &registered) noexcept {
    // The test uses the value before the increment: the first 200 calls see 0 to 199 and return,
    // and the next one sees 200, resets the counter and sweeps the list.
    if (registered++ < 200)
        return;
    registered = 0;
    // The survivors go into a new list that replaces the old one only at the end. A failure on the
    // way keeps the old list complete and is cleared, because a skipped sweep only costs memory
    // and should not fail the caller's operation.
    ext::Ref live = ext::Ref::steal(PyList_New(0));
    if (!live) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *ref = PyList_GET_ITEM(list, i);
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(ref, &obj) < 0) {
            PyErr_Clear();
            return;
        }
        // A dead reference gives 0 and a null object. A live one gives a strong reference, which
        // is dropped at once because only the weak reference is kept in the list.
        if (!obj)
            continue;
        Py_DECREF(obj);
        if (PyList_Append(live.get(), ref) < 0) {
            PyErr_Clear();
            return;
        }
    }
    Py_SETREF(list, live.release());
}

/*@signet
class Connection:
    def cursor(self: ConnectionObject, /, factory: object = NULL):
        "Return a cursor for the connection."
@end*/
static PyObject *sqlite_connection_cursor_impl(ConnectionObject *self, PyObject *factory) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    sqlite_state *state = self->state;
    if (!factory)
        factory = reinterpret_cast<PyObject *>(state->cursor_type);
    // The factory gets the connection as its only argument and can be any callable. The type test
    // below therefore checks what it returned; instances of Cursor subclasses pass.
    ext::Ref cursor =
        ext::Ref::steal(PyObject_CallOneArg(factory, reinterpret_cast<PyObject *>(self)));
    if (!cursor)
        return nullptr;
    if (!PyObject_TypeCheck(cursor.get(), state->cursor_type)) {
        PyErr_Format(PyExc_TypeError, "factory must return a cursor, not %.100s",
                     Py_TYPE(cursor.get())->tp_name);
        return nullptr;
    }
    sqlite_drop_dead_references(self->cursors, self->created_cursors);
    // With None nothing is copied, so a row_factory that the cursor's own class or factory has set
    // stays in place.
    if (self->row_factory != Py_None) {
        auto *c = reinterpret_cast<CursorObject *>(cursor.get());
        Py_XSETREF(c->row_factory, Py_NewRef(self->row_factory));
    }
    return cursor.release();
}

// Calls the implementation directly, so a cursor() method overridden in a Python subclass is not
// used by the execute shortcuts. The thread and connection checks also come from this call.
static PyObject *default_cursor(ConnectionObject *self) noexcept {
    return sqlite_connection_cursor_impl(self, nullptr);
}

// execute() and executemany() on a new default cursor, which is the result.
static PyObject *execute_on_new_cursor(ConnectionObject *self, int multiple, PyObject *sql,
                                       PyObject *parameters) noexcept {
    ext::Ref cursor = ext::Ref::steal(default_cursor(self));
    if (!cursor)
        return nullptr;
    // The result only tells success from failure and is then released. On failure the Ref releases
    // the new cursor too.
    ext::Ref result = ext::Ref::steal(sqlite_query_execute(
        reinterpret_cast<CursorObject *>(cursor.get()), multiple, sql, parameters));
    if (!result)
        return nullptr;
    return cursor.release();
}

/*@signet
class Connection:
    def execute(self: ConnectionObject, sql: unicode, parameters: object = NULL, /):
        "Executes an SQL statement."
@end*/
static PyObject *sqlite_connection_execute_impl(ConnectionObject *self, PyObject *sql,
                                                PyObject *parameters) noexcept {
    return execute_on_new_cursor(self, 0, sql, parameters);
}

/*@signet
class Connection:
    def executemany(self: ConnectionObject, sql: unicode, parameters: object, /):
        "Repeatedly executes an SQL statement."
@end*/
static PyObject *sqlite_connection_executemany_impl(ConnectionObject *self, PyObject *sql,
                                                    PyObject *parameters) noexcept {
    return execute_on_new_cursor(self, 1, sql, parameters);
}

/*@signet
class Connection:
    def executescript(self: ConnectionObject, sql_script: object, /):
        "Executes multiple SQL statements at once."
@end*/
static PyObject *sqlite_connection_executescript_impl(ConnectionObject *self,
                                                      PyObject *script) noexcept {
    ext::Ref cursor = ext::Ref::steal(default_cursor(self));
    if (!cursor)
        return nullptr;
    // Unlike the other two shortcuts, this goes through a method lookup on the cursor. The script
    // is passed on as it came, without a type check here.
    ext::Ref result = ext::Ref::steal(
        PyObject_CallMethodOneArg(cursor.get(), self->state->str_executescript, script));
    if (!result)
        return nullptr;
    return cursor.release();
}

// Calling a connection prepares a Statement: the statement cache calls this on a miss.
static PyObject *connection_call(PyObject *op, PyObject *args, PyObject *kwargs) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    // kwargs may be null or an empty dict when no keywords were given; both are accepted.
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "sqlite3.Connection() takes no keyword arguments");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n != 1) {
        PyErr_Format(PyExc_TypeError, "function takes exactly 1 argument (%zd given)", n);
        return nullptr;
    }
    PyObject *sql = PyTuple_GET_ITEM(args, 0);
    if (!PyUnicode_Check(sql)) {
        PyErr_Format(PyExc_TypeError, "argument 1 must be str, not %.50s",
                     sql == Py_None ? "None" : Py_TYPE(sql)->tp_name);
        return nullptr;
    }
    // Returns a new statement for the str argument, which is only borrowed from the args tuple.
    return sqlite_statement_create(self, sql);
}

/*@signet
class Connection:
    def __enter__(self: ConnectionObject, /):
        """Called when the connection is used as a context manager.

        Returns itself as a convenience to the caller."""
@end*/
static PyObject *sqlite_connection___enter___impl(ConnectionObject *self) noexcept {
    // Entering the block starts no transaction and does not check the thread; __exit__ does that
    // through commit or rollback.
    if (!sqlite_check_connection(self))
        return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

// ---- transactions -------------------------------------------------------------------------

/*@signet
class Connection:
    def commit(self: ConnectionObject, /):
        """Commit any pending transaction to the database.

        If there is no open transaction, this method is a no-op."""
@end*/
static PyObject *sqlite_connection_commit_impl(ConnectionObject *self) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    // Legacy mode sends COMMIT only if a transaction is open, since SQLite reports an error for a
    // COMMIT without one. In the enabled mode neither branch applies and the call does nothing.
    if (self->autocommit == AutocommitMode::legacy) {
        if (!sqlite3_get_autocommit(self->db) && connection_exec_stmt(self, "COMMIT") < 0)
            return nullptr;
    } else if (self->autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "COMMIT") < 0)
            return nullptr;
        // Opens the next transaction to keep the disabled mode's rule. If this BEGIN fails, the
        // method raises although the COMMIT before it has already taken effect.
        if (connection_exec_stmt(self, "BEGIN") < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def rollback(self: ConnectionObject, /):
        """Roll back to the start of any pending transaction.

        If there is no open transaction, this method is a no-op."""
@end*/
static PyObject *sqlite_connection_rollback_impl(ConnectionObject *self) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    // Follows the same three modes as commit: conditional in legacy mode, ROLLBACK followed by
    // BEGIN in the disabled mode, and nothing in the enabled mode.
    if (self->autocommit == AutocommitMode::legacy) {
        if (!sqlite3_get_autocommit(self->db) && connection_exec_stmt(self, "ROLLBACK") < 0)
            return nullptr;
    } else if (self->autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "ROLLBACK") < 0)
            return nullptr;
        if (connection_exec_stmt(self, "BEGIN") < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def __exit__(self: ConnectionObject, type: object, value: object,
                 traceback: object, /):
        """Called when the connection is used as a context manager.

        If there was any exception, a rollback takes place; otherwise we commit."""
@end*/
static PyObject *sqlite_connection___exit___impl(ConnectionObject *self, PyObject *exc_type,
                                                 PyObject *exc_value, PyObject *exc_tb) noexcept {
    // Python passes None three times when the block ended normally, which selects the commit;
    // anything else selects the rollback.
    bool commit = exc_type == Py_None && exc_value == Py_None && exc_tb == Py_None;
    ext::Ref result = ext::Ref::steal(commit ? sqlite_connection_commit_impl(self)
                                             : sqlite_connection_rollback_impl(self));
    // False tells Python not to suppress the block's exception, so it goes on to the caller after
    // the rollback.
    if (result)
        Py_RETURN_FALSE;
    if (!commit)
        return nullptr;
    // The commit failed: roll back, and never hide the commit's error.
    PyObject *commit_exc = PyErr_GetRaisedException();
    // A failed COMMIT, for example on a busy database, can leave the transaction open along with
    // its locks. The commit's exception was taken out first so that the rollback does not run with
    // one pending.
    ext::Ref rolled = ext::Ref::steal(sqlite_connection_rollback_impl(self));
    if (rolled) {
        PyErr_SetRaisedException(commit_exc);
    } else {
        PyObject *rollback_exc = PyErr_GetRaisedException();
        // If the rollback fails as well, its error is raised with the commit's error as its
        // context, so both show in the traceback.
        PyException_SetContext(rollback_exc, commit_exc); // steals commit_exc
        PyErr_SetRaisedException(rollback_exc);
    }
    return nullptr;
}

// ---- getters and setters ------------------------------------------------------------------

static PyObject *connection_get_isolation_level(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self))
        return nullptr;
    if (!self->isolation_level)
        Py_RETURN_NONE;
    return PyUnicode_FromString(self->isolation_level);
}

static int connection_set_isolation_level(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    // A null value is how Python asks a setter to delete the attribute.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    // None turns off implicit transactions, so a pending legacy transaction is committed now. The
    // commit also does the thread and connection checks; its None result is released by the Ref.
    if (value == Py_None) {
        self->isolation_level = nullptr;
        ext::Ref r = ext::Ref::steal(sqlite_connection_commit_impl(self));
        return r ? 0 : -1;
    }
    const char *level;
    if (isolation_level_converter(value, &level) < 0)
        return -1;
    // Only stores the level, as a pointer into the static table; no statement is run here.
    self->isolation_level = level;
    return 0;
}

static PyObject *connection_get_total_changes(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self))
        return nullptr;
    return PyLong_FromLong(sqlite3_total_changes(self->db));
}

static PyObject *connection_get_in_transaction(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self))
        return nullptr;
    // SQLite's flag is nonzero when no transaction is open, hence the negation.
    return PyBool_FromLong(!sqlite3_get_autocommit(self->db));
}

static PyObject *connection_get_autocommit(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    switch (self->autocommit) {
    case AutocommitMode::enabled:
        Py_RETURN_TRUE;
    case AutocommitMode::disabled:
        Py_RETURN_FALSE;
    default:
        // The legacy mode is returned as its integer value, which autocommit_converter accepts
        // again, so a value that was read can be set back.
        return PyLong_FromLong(static_cast<long>(AutocommitMode::legacy));
    }
}

static int connection_set_autocommit(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!sqlite_check_thread_and_connection(self))
        return -1;
    AutocommitMode mode;
    // Converting into a local first means that an invalid value leaves the current mode unchanged.
    if (autocommit_converter(value, &mode) < 0)
        return -1;
    self->autocommit = mode;
    // Turning autocommit on commits a transaction that is still open, and turning it off opens one
    // only if none is. A transaction started in legacy mode thus carries on when the mode becomes
    // disabled, and a change to legacy mode runs no statement.
    if (mode == AutocommitMode::enabled && !sqlite3_get_autocommit(self->db))
        return connection_exec_stmt(self, "COMMIT");
    if (mode == AutocommitMode::disabled && sqlite3_get_autocommit(self->db))
        return connection_exec_stmt(self, "BEGIN");
    return 0;
}

// Describes a call of the connection itself, as connection_call accepts it: one positional
// argument. Tools such as inspect.signature read this attribute.
static PyObject *connection_get_text_signature(PyObject *, void *) noexcept {
    return PyUnicode_FromString("(sql, /)");
}

// row_factory and text_factory: any object, but never deleted (cursors and fetching read them).
static PyObject *connection_get_row_factory(PyObject *op, void *) noexcept {
    // The field is null until __init__ has run; None is returned then, as there is no check for an
    // open connection here.
    PyObject *v = reinterpret_cast<ConnectionObject *>(op)->row_factory;
    return Py_NewRef(v ? v : Py_None);
}

static int connection_set_row_factory(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    // The value is not tested for being callable. Cursors that already exist keep their own copy;
    // the new value reaches those created later through cursor().
    Py_XSETREF(reinterpret_cast<ConnectionObject *>(op)->row_factory, Py_NewRef(value));
    return 0;
}

static PyObject *connection_get_text_factory(PyObject *op, void *) noexcept {
    PyObject *v = reinterpret_cast<ConnectionObject *>(op)->text_factory;
    return Py_NewRef(v ? v : Py_None);
}

static int connection_set_text_factory(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    // Replaces the default set by __init__, the str type. The field takes its own reference to the
    // new value.
    Py_XSETREF(reinterpret_cast<ConnectionObject *>(op)->text_factory, Py_NewRef(value));
    return 0;
}

// ---- tables -------------------------------------------------------------------------------

#define EXC_MEMBER(name)                                                                           \
    { #name, Py_T_OBJECT_EX, offsetof(ConnectionObject, name), Py_READONLY, nullptr }
// Py_T_OBJECT_EX raises AttributeError for a null field, so reading one of these on an instance
// whose __init__ never ran fails cleanly instead of returning None.
static PyMemberDef connection_members[] = {
    EXC_MEMBER(Warning),           EXC_MEMBER(Error),           EXC_MEMBER(InterfaceError),
    EXC_MEMBER(DatabaseError),     EXC_MEMBER(DataError),       EXC_MEMBER(OperationalError),
    EXC_MEMBER(IntegrityError),    EXC_MEMBER(InternalError),   EXC_MEMBER(ProgrammingError),
    EXC_MEMBER(NotSupportedError), {nullptr, 0, 0, 0, nullptr},
};
#undef EXC_MEMBER

// An entry with a null setter is read-only: assigning to total_changes or in_transaction raises
// AttributeError.
static PyGetSetDef connection_getset[] = {
    {"isolation_level", connection_get_isolation_level, connection_set_isolation_level, nullptr,
     nullptr},
    {"total_changes", connection_get_total_changes, nullptr, nullptr, nullptr},
    {"in_transaction", connection_get_in_transaction, nullptr, nullptr, nullptr},
    {"autocommit", connection_get_autocommit, connection_set_autocommit, nullptr, nullptr},
    {"__text_signature__", connection_get_text_signature, nullptr, nullptr, nullptr},
    {"row_factory", connection_get_row_factory, connection_set_row_factory, nullptr, nullptr},
    {"text_factory", connection_get_text_factory, connection_set_text_factory, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The methods of functions.cpp and services.cpp are joined to these by the exec step.
static PyMethodDef connection_methods[] = {
    sqlite_connection_close_METHODDEF,
    sqlite_connection_commit_METHODDEF,
    sqlite_connection_cursor_METHODDEF,
    sqlite_connection___enter___METHODDEF,
    sqlite_connection_executemany_METHODDEF,
    sqlite_connection_executescript_METHODDEF,
    sqlite_connection_execute_METHODDEF,
    sqlite_connection___exit___METHODDEF,
    sqlite_connection_rollback_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_new slot, so creation is inherited and yields zeroed memory. The checks on
// initialized and db for objects without __init__ rely on that.
static PyType_Slot connection_slots[] = {
    {Py_tp_finalize, (void *)connection_finalize},
    {Py_tp_dealloc, (void *)connection_dealloc},
    {Py_tp_doc, const_cast<char *>("SQLite database connection object.")},
    {Py_tp_methods, connection_methods},
    {Py_tp_members, connection_members},
    {Py_tp_getset, connection_getset},
    {Py_tp_init, (void *)sqlite_connection_init},
    {Py_tp_call, (void *)connection_call},
    {Py_tp_traverse, (void *)connection_traverse},
    {Py_tp_clear, (void *)connection_clear},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes with the traverse and clear slots above and with the untracking in the
// dealloc. The type can be subclassed, but its own attributes cannot be reassigned from Python.
PyType_Spec connection_spec = {
    .name = "sqlite3.Connection",
    .basicsize = sizeof(ConnectionObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = connection_slots,
};
