// _sqlite3: the Connection type: opening and closing the database handle, the thread and state
// checks, cursors, the execute shortcuts, transaction control and the connection's services.
#include "_sqlite.h"

#include <cstring>

/*@signet
module _sqlite3
prefix sqlite_
@end*/

// O&-style converter for 64-bit row ids: 1 on success, 0 with an exception set.
static int sqlite3_int64_converter(PyObject *obj, void *out) noexcept {
    if (!PyLong_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected 'int'");
        return 0;
    }
    *static_cast<sqlite3_int64 *>(out) = sqlite_long_as_int64(obj);
    return !PyErr_Occurred();
}

#include "signet/connection.h"

// ---- checks -------------------------------------------------------------------------------

int sqlite_check_thread(ConnectionObject *self) noexcept {
    if (!self->check_same_thread) return 1;
    unsigned long ident = PyThread_get_thread_ident();
    if (ident == self->thread_ident) return 1;
    PyErr_Format(self->ProgrammingError,
                 "SQLite objects created in a thread can only be used in that same thread. "
                 "The object was created in thread id %lu and this is thread id %lu.",
                 self->thread_ident, ident);
    return 0;
}

static void raise_not_initialized(PyObject *self, const char *message) noexcept {
    // The record's own class pointers are not filled before __init__ ran.
    if (sqlite_state *state = sqlite_get_state_by_type(Py_TYPE(self)))
        PyErr_SetString(state->ProgrammingError, message);
}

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

static int check_thread_and_connection(ConnectionObject *self) noexcept {
    return sqlite_check_thread(self) && sqlite_check_connection(self);
}

// ---- callback contexts --------------------------------------------------------------------

static CallbackContext *create_callback_context(PyTypeObject *cls, PyObject *callable) noexcept {
    auto *ctx = static_cast<CallbackContext *>(PyMem_Malloc(sizeof(CallbackContext)));
    if (!ctx) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject *module = PyType_GetModuleByDef(cls, &sqlite_module);   // borrowed
    if (!module) {
        PyMem_Free(ctx);
        return nullptr;
    }
    ctx->callable = Py_NewRef(callable);
    ctx->module = Py_NewRef(module);
    ctx->state = sqlite_get_state(module);
    return ctx;
}

static void clear_callback_context(CallbackContext *ctx) noexcept {
    if (!ctx) return;
    Py_CLEAR(ctx->callable);
    Py_CLEAR(ctx->module);
}

static void free_callback_context(CallbackContext *ctx) noexcept {
    if (!ctx) return;
    clear_callback_context(ctx);
    PyMem_Free(ctx);
}

static void set_callback_context(CallbackContext **field, CallbackContext *ctx) noexcept {
    CallbackContext *old = std::exchange(*field, ctx);
    free_callback_context(old);
}

static void free_callback_contexts(ConnectionObject *self) noexcept {
    set_callback_context(&self->trace_ctx, nullptr);
    set_callback_context(&self->progress_ctx, nullptr);
    set_callback_context(&self->authorizer_ctx, nullptr);
}

// Unregisters the hooks whose contexts the connection owns, so that no later step of a
// statement that outlives the connection reaches a freed context.
static void remove_callbacks(sqlite3 *db) noexcept {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
}

// ---- fixed statements and closing ---------------------------------------------------------

static int connection_exec_stmt(ConnectionObject *self, const char *sql) noexcept {
    int rc;
    {
        ext::GilReleased unlocked;
        sqlite3_stmt *st = nullptr;
        int len = static_cast<int>(std::strlen(sql)) + 1;
        rc = sqlite3_prepare_v2(self->db, sql, len, &st, nullptr);
        if (rc == SQLITE_OK) {
            (void)sqlite3_step(st);
            rc = sqlite3_finalize(st);
        }
    }
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, self->db);
        return -1;
    }
    return 0;
}

// A hook may try to close the connection while SQLite still works on the handle for a call
// that runs statements of its own (serialize, deserialize): refuse, the handle stays valid.
static bool check_no_library_call(ConnectionObject *self) noexcept {
    if (!self->library_calls) return true;
    PyErr_SetString(self->ProgrammingError,
                    "Cannot close the database connection while serialize() or deserialize() "
                    "is running.");
    return false;
}

static int connection_close(ConnectionObject *self) noexcept {
    if (!self->db) return 0;
    int rc = 0;
    if (self->autocommit == AutocommitMode::disabled && !sqlite3_get_autocommit(self->db)) {
        if (connection_exec_stmt(self, "ROLLBACK") < 0) rc = -1;   // its exception stays set
    }
    sqlite3 *db = std::exchange(self->db, nullptr);
    remove_callbacks(db);
    {
        ext::GilReleased unlocked;
        sqlite3_close_v2(db);
    }
    free_callback_contexts(self);
    return rc;
}

// ---- GC -----------------------------------------------------------------------------------

static int connection_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->statement_cache);
    Py_VISIT(self->cursors);
    Py_VISIT(self->blobs);
    Py_VISIT(self->row_factory);
    Py_VISIT(self->text_factory);
    for (CallbackContext *ctx : {self->trace_ctx, self->progress_ctx, self->authorizer_ctx}) {
        if (ctx) {
            Py_VISIT(ctx->callable);
            Py_VISIT(ctx->module);
        }
    }
    return 0;
}

static int connection_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    Py_CLEAR(self->statement_cache);
    Py_CLEAR(self->cursors);
    Py_CLEAR(self->blobs);
    Py_CLEAR(self->row_factory);
    Py_CLEAR(self->text_factory);
    clear_callback_context(self->trace_ctx);
    clear_callback_context(self->progress_ctx);
    clear_callback_context(self->authorizer_ctx);
    return 0;
}

// ---- conversions shared by __init__ and the setters ---------------------------------------

static const char *const allowed_levels[] = {"", "DEFERRED", "IMMEDIATE", "EXCLUSIVE"};

// None -> null; a str -> its static upper-case level.  0 on success, -1 with an exception.
static int isolation_level_converter(PyObject *value, const char **out) noexcept {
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
    if (!text) return -1;
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    for (const char *level : allowed_levels) {
        if (PyOS_stricmp(text, level) == 0) {
            *out = level;
            return 0;
        }
    }
    PyErr_SetString(PyExc_ValueError,
                    "isolation_level string must be '', 'DEFERRED', 'IMMEDIATE', or 'EXCLUSIVE'");
    return -1;
}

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
        if (v == -1 && PyErr_Occurred()) return -1;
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
static int sqlite_connection_init_impl(ConnectionObject *self, PyObject *database,
                                         double timeout, int detect_types,
                                         PyObject *isolation_level_obj, int check_same_thread,
                                         PyObject * /*factory*/, int cache_size, int uri,
                                         PyObject *autocommit_obj) noexcept {
    const char *isolation_level = allowed_levels[0];
    if (isolation_level_obj && isolation_level_converter(isolation_level_obj, &isolation_level) < 0)
        return -1;
    AutocommitMode autocommit = AutocommitMode::legacy;
    if (autocommit_obj && autocommit_converter(autocommit_obj, &autocommit) < 0) return -1;

    if (PySys_Audit("sqlite3.connect", "O", database) < 0) return -1;
    PyObject *path_obj = nullptr;
    if (!PyUnicode_FSConverter(database, &path_obj)) return -1;
    ext::Ref path = ext::Ref::steal(path_obj);

    sqlite_state *state = sqlite_get_state_by_type(Py_TYPE(self));
    if (!state) return -1;
    if (self->initialized) {
        if (!check_no_library_call(self)) return -1;
        self->initialized = 0;
        sqlite_close_all_blobs(self);   // old blobs must not outlive their handle
        connection_clear(reinterpret_cast<PyObject *>(self));
        if (connection_close(self) < 0) return -1;
    }

    sqlite3 *db = nullptr;
    int rc;
    {
        ext::GilReleased unlocked;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (uri ? SQLITE_OPEN_URI : 0);
        rc = sqlite3_open_v2(PyBytes_AS_STRING(path.get()), &db, flags, nullptr);
        if (rc == SQLITE_OK) sqlite3_busy_timeout(db, sqlite_seconds_to_ms(timeout));
    }
    path.reset();
    if (!db && rc == SQLITE_NOMEM) {
        PyErr_NoMemory();
        return -1;
    }
    if (rc != SQLITE_OK) {
        sqlite_seterror(state, db);
        sqlite3_close(db);
        return -1;
    }
    ext::Ref cache = ext::Ref::steal(sqlite_statement_cache_new(self, state, cache_size));
    ext::Ref cursors, blobs;
    if (cache) cursors = ext::Ref::steal(PyList_New(0));
    if (cursors) blobs = ext::Ref::steal(PyList_New(0));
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
    self->thread_ident = PyThread_get_thread_ident();
    Py_XSETREF(self->statement_cache, cache.release());
    Py_XSETREF(self->cursors, cursors.release());
    Py_XSETREF(self->blobs, blobs.release());
    self->created_cursors = 0;
    Py_XSETREF(self->row_factory, Py_NewRef(Py_None));
    Py_XSETREF(self->text_factory, Py_NewRef(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    self->trace_ctx = self->progress_ctx = self->authorizer_ctx = nullptr;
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

    if (PySys_Audit("sqlite3.connect/handle", "O", self) < 0) return -1;
    self->initialized = 1;
    if (autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "BEGIN") < 0) return -1;
    }
    return 0;
}

static void connection_finalize(PyObject *op) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    PyObject *exc = PyErr_GetRaisedException();
    int finalizing = Py_IsFinalizing();
    if (self->db) {
        remove_callbacks(self->db);
        if (PyErr_ResourceWarning(op, 1, "unclosed database in %R", op) < 0) {
            if (PyErr_ExceptionMatches(PyExc_Warning))
                PyErr_WriteUnraisable(op);
            else
                PyErr_Clear();
        }
    }
    if (connection_close(self) < 0) {
        if (finalizing)
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(op);
    }
    PyErr_SetRaisedException(exc);
}

static void connection_dealloc(PyObject *op) noexcept {
    if (PyObject_CallFinalizerFromDealloc(op) < 0) return;   // resurrected
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    connection_clear(op);
    // Contexts were freed by the close in the finalizer; free any left by a failed __init__.
    free_callback_contexts(reinterpret_cast<ConnectionObject *>(op));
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
    if (!sqlite_check_thread(self)) return nullptr;
    if (!self->initialized) {
        raise_not_initialized(reinterpret_cast<PyObject *>(self),
                              "Base Connection.__init__ not called.");
        return nullptr;
    }
    if (!check_no_library_call(self)) return nullptr;
    sqlite_close_all_blobs(self);
    Py_CLEAR(self->statement_cache);
    if (connection_close(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

static void drop_unused_cursor_references(ConnectionObject *self) noexcept {
    if (self->created_cursors++ < 200) return;
    self->created_cursors = 0;
    ext::Ref live = ext::Ref::steal(PyList_New(0));
    if (!live) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->cursors); ++i) {
        PyObject *ref = PyList_GET_ITEM(self->cursors, i);
        PyObject *obj = nullptr;
        if (PyWeakref_GetRef(ref, &obj) < 0) {
            PyErr_Clear();
            return;
        }
        if (!obj) continue;
        Py_DECREF(obj);
        if (PyList_Append(live.get(), ref) < 0) {
            PyErr_Clear();
            return;
        }
    }
    Py_SETREF(self->cursors, live.release());
}

/*@signet
class Connection:
    def cursor(self: ConnectionObject, /, factory: object = NULL):
        "Return a cursor for the connection."
@end*/
static PyObject *sqlite_connection_cursor_impl(ConnectionObject *self,
                                                 PyObject *factory) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    sqlite_state *state = self->state;
    if (!factory) factory = reinterpret_cast<PyObject *>(state->cursor_type);
    ext::Ref cursor = ext::Ref::steal(
        PyObject_CallOneArg(factory, reinterpret_cast<PyObject *>(self)));
    if (!cursor) return nullptr;
    if (!PyObject_TypeCheck(cursor.get(), state->cursor_type)) {
        PyErr_Format(PyExc_TypeError, "factory must return a cursor, not %.100s",
                     Py_TYPE(cursor.get())->tp_name);
        return nullptr;
    }
    drop_unused_cursor_references(self);
    if (self->row_factory != Py_None) {
        auto *c = reinterpret_cast<CursorObject *>(cursor.get());
        Py_XSETREF(c->row_factory, Py_NewRef(self->row_factory));
    }
    return cursor.release();
}

static PyObject *default_cursor(ConnectionObject *self) noexcept {
    return sqlite_connection_cursor_impl(self, nullptr);
}

/*@signet
class Connection:
    def execute(self: ConnectionObject, sql: unicode, parameters: object = NULL, /):
        "Executes an SQL statement."
@end*/
static PyObject *sqlite_connection_execute_impl(ConnectionObject *self, PyObject *sql,
                                                  PyObject *parameters) noexcept {
    ext::Ref cursor = ext::Ref::steal(default_cursor(self));
    if (!cursor) return nullptr;
    ext::Ref result = ext::Ref::steal(sqlite_query_execute(
        reinterpret_cast<CursorObject *>(cursor.get()), 0, sql, parameters));
    if (!result) return nullptr;
    return cursor.release();
}

/*@signet
class Connection:
    def executemany(self: ConnectionObject, sql: unicode, parameters: object, /):
        "Repeatedly executes an SQL statement."
@end*/
static PyObject *sqlite_connection_executemany_impl(ConnectionObject *self, PyObject *sql,
                                                      PyObject *parameters) noexcept {
    ext::Ref cursor = ext::Ref::steal(default_cursor(self));
    if (!cursor) return nullptr;
    ext::Ref result = ext::Ref::steal(sqlite_query_execute(
        reinterpret_cast<CursorObject *>(cursor.get()), 1, sql, parameters));
    if (!result) return nullptr;
    return cursor.release();
}

/*@signet
class Connection:
    def executescript(self: ConnectionObject, sql_script: object, /):
        "Executes multiple SQL statements at once."
@end*/
static PyObject *sqlite_connection_executescript_impl(ConnectionObject *self,
                                                        PyObject *script) noexcept {
    ext::Ref cursor = ext::Ref::steal(default_cursor(self));
    if (!cursor) return nullptr;
    ext::Ref result = ext::Ref::steal(
        PyObject_CallMethodOneArg(cursor.get(), self->state->str_executescript, script));
    if (!result) return nullptr;
    return cursor.release();
}

// Calling a connection prepares a Statement: the statement cache calls this on a miss.
static PyObject *connection_call(PyObject *op, PyObject *args, PyObject *kwargs) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!check_thread_and_connection(self)) return nullptr;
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
    return sqlite_statement_create(self, sql);
}

/*@signet
class Connection:
    def __enter__(self: ConnectionObject, /):
        """Called when the connection is used as a context manager.

        Returns itself as a convenience to the caller."""
@end*/
static PyObject *sqlite_connection___enter___impl(ConnectionObject *self) noexcept {
    if (!sqlite_check_connection(self)) return nullptr;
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
    if (!check_thread_and_connection(self)) return nullptr;
    if (self->autocommit == AutocommitMode::legacy) {
        if (!sqlite3_get_autocommit(self->db) && connection_exec_stmt(self, "COMMIT") < 0)
            return nullptr;
    } else if (self->autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "COMMIT") < 0) return nullptr;
        if (connection_exec_stmt(self, "BEGIN") < 0) return nullptr;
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
    if (!check_thread_and_connection(self)) return nullptr;
    if (self->autocommit == AutocommitMode::legacy) {
        if (!sqlite3_get_autocommit(self->db) && connection_exec_stmt(self, "ROLLBACK") < 0)
            return nullptr;
    } else if (self->autocommit == AutocommitMode::disabled) {
        if (connection_exec_stmt(self, "ROLLBACK") < 0) return nullptr;
        if (connection_exec_stmt(self, "BEGIN") < 0) return nullptr;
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
    bool commit = exc_type == Py_None && exc_value == Py_None && exc_tb == Py_None;
    ext::Ref result = ext::Ref::steal(commit ? sqlite_connection_commit_impl(self)
                                             : sqlite_connection_rollback_impl(self));
    if (result) Py_RETURN_FALSE;
    if (!commit) return nullptr;
    // The commit failed: roll back, and never hide the commit's error.
    PyObject *commit_exc = PyErr_GetRaisedException();
    ext::Ref rolled = ext::Ref::steal(sqlite_connection_rollback_impl(self));
    if (rolled) {
        PyErr_SetRaisedException(commit_exc);
    } else {
        PyObject *rollback_exc = PyErr_GetRaisedException();
        PyException_SetContext(rollback_exc, commit_exc);   // steals commit_exc
        PyErr_SetRaisedException(rollback_exc);
    }
    return nullptr;
}

// ---- getters and setters ------------------------------------------------------------------

static PyObject *connection_get_isolation_level(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self)) return nullptr;
    if (!self->isolation_level) Py_RETURN_NONE;
    return PyUnicode_FromString(self->isolation_level);
}

static int connection_set_isolation_level(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (value == Py_None) {
        self->isolation_level = nullptr;
        ext::Ref r = ext::Ref::steal(sqlite_connection_commit_impl(self));
        return r ? 0 : -1;
    }
    const char *level;
    if (isolation_level_converter(value, &level) < 0) return -1;
    self->isolation_level = level;
    return 0;
}

static PyObject *connection_get_total_changes(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self)) return nullptr;
    return PyLong_FromLong(sqlite3_total_changes(self->db));
}

static PyObject *connection_get_in_transaction(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!sqlite_check_connection(self)) return nullptr;
    return PyBool_FromLong(!sqlite3_get_autocommit(self->db));
}

static PyObject *connection_get_autocommit(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!check_thread_and_connection(self)) return nullptr;
    switch (self->autocommit) {
    case AutocommitMode::enabled: Py_RETURN_TRUE;
    case AutocommitMode::disabled: Py_RETURN_FALSE;
    default: return PyLong_FromLong(static_cast<long>(AutocommitMode::legacy));
    }
}

static int connection_set_autocommit(PyObject *op, PyObject *value, void *) noexcept {
    auto *self = reinterpret_cast<ConnectionObject *>(op);
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    if (!check_thread_and_connection(self)) return -1;
    AutocommitMode mode;
    if (autocommit_converter(value, &mode) < 0) return -1;
    self->autocommit = mode;
    if (mode == AutocommitMode::enabled && !sqlite3_get_autocommit(self->db))
        return connection_exec_stmt(self, "COMMIT");
    if (mode == AutocommitMode::disabled && sqlite3_get_autocommit(self->db))
        return connection_exec_stmt(self, "BEGIN");
    return 0;
}

static PyObject *connection_get_text_signature(PyObject *, void *) noexcept {
    return PyUnicode_FromString("(sql, /)");
}

// row_factory and text_factory: any object, but never deleted (cursors and fetching read them).
static PyObject *connection_get_row_factory(PyObject *op, void *) noexcept {
    PyObject *v = reinterpret_cast<ConnectionObject *>(op)->row_factory;
    return Py_NewRef(v ? v : Py_None);
}

static int connection_set_row_factory(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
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
    Py_XSETREF(reinterpret_cast<ConnectionObject *>(op)->text_factory, Py_NewRef(value));
    return 0;
}

// ---- user-defined functions and callbacks ------------------------------------------------

// Reports the pending exception (enable_callback_tracebacks) or clears it.
static void print_or_clear_traceback(CallbackContext *ctx) noexcept {
    if (ctx->state && ctx->state->enable_callback_tracebacks)
        PyErr_WriteUnraisable(ctx->callable);
    else
        PyErr_Clear();
}

// Called with a Python exception set: fails the SQLite function, then reports or clears it.
static void set_sqlite_error(sqlite3_context *context, const char *message) noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError))
        sqlite3_result_error_nomem(context);
    else if (PyErr_ExceptionMatches(PyExc_OverflowError))
        sqlite3_result_error_toobig(context);
    else
        sqlite3_result_error(context, message, -1);
    print_or_clear_traceback(static_cast<CallbackContext *>(sqlite3_user_data(context)));
}

static PyObject *build_py_params(sqlite3_context *context, int argc,
                                 sqlite3_value **argv) noexcept {
    ext::Ref args = ext::Ref::steal(PyTuple_New(argc));
    if (!args) return nullptr;
    sqlite3 *db = sqlite3_context_db_handle(context);
    for (int i = 0; i < argc; ++i) {
        sqlite3_value *v = argv[i];
        ext::Ref item;
        switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: item = ext::Ref::steal(PyLong_FromLongLong(sqlite3_value_int64(v))); break;
        case SQLITE_FLOAT: item = ext::Ref::steal(PyFloat_FromDouble(sqlite3_value_double(v))); break;
        case SQLITE_TEXT: {
            const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
            if (!text && sqlite3_errcode(db) == SQLITE_NOMEM) return PyErr_NoMemory();
            item = ext::Ref::steal(
                PyUnicode_DecodeUTF8(text ? text : "", sqlite3_value_bytes(v), nullptr));
            break;
        }
        case SQLITE_BLOB: {
            const void *blob = sqlite3_value_blob(v);
            if (!blob && sqlite3_errcode(db) == SQLITE_NOMEM) return PyErr_NoMemory();
            item = ext::Ref::steal(PyBytes_FromStringAndSize(
                blob ? static_cast<const char *>(blob) : "", sqlite3_value_bytes(v)));
            break;
        }
        default: item = ext::Ref::borrow(Py_None);
        }
        if (!item) return nullptr;
        PyTuple_SET_ITEM(args.get(), i, item.release());
    }
    return args.release();
}

// 0, or -1 with an exception set.
static int set_result(sqlite3_context *context, PyObject *value) noexcept {
    if (value == Py_None) {
        sqlite3_result_null(context);
    } else if (PyLong_Check(value)) {
        sqlite3_int64 v = sqlite_long_as_int64(value);
        if (v == -1 && PyErr_Occurred()) return -1;
        sqlite3_result_int64(context, v);
    } else if (PyFloat_Check(value)) {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return -1;
        sqlite3_result_double(context, v);
    } else if (PyUnicode_Check(value)) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return -1;
        // The 64-bit length: too long a value fails the statement instead of wrapping.
        sqlite3_result_text64(context, text, static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
    } else if (PyObject_CheckBuffer(value)) {
        ext::BufferView view(value, PyBUF_SIMPLE);
        if (!view) return -1;
        sqlite3_result_blob64(context, view.data(), static_cast<sqlite3_uint64>(view.size()),
                              SQLITE_TRANSIENT);
    } else {
        auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
        PyErr_Format(ctx->state->ProgrammingError,
                     "User-defined functions cannot return '%s' values to SQLite",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    return 0;
}

extern "C" {

static void func_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    ext::Ref result;
    if (args) result = ext::Ref::steal(PyObject_Call(ctx->callable, args.get(), nullptr));
    if (!result || set_result(context, result.get()) < 0)
        set_sqlite_error(context, "user-defined function raised exception");
}

static void step_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance =
        static_cast<PyObject **>(sqlite3_aggregate_context(context, sizeof(PyObject *)));
    if (!instance) {
        PyErr_NoMemory();
        set_sqlite_error(context, "unable to allocate SQLite aggregate context");
        return;
    }
    if (!*instance) {
        *instance = PyObject_CallNoArgs(ctx->callable);
        if (!*instance) {
            set_sqlite_error(context, "user-defined aggregate's '__init__' method raised error");
            return;
        }
    }
    ext::Ref step = ext::Ref::steal(PyObject_GetAttr(*instance, ctx->state->str_step));
    if (!step) {
        set_sqlite_error(context, "user-defined aggregate's 'step' method not defined");
        return;
    }
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    ext::Ref result;
    if (args) result = ext::Ref::steal(PyObject_Call(step.get(), args.get(), nullptr));
    if (!result) set_sqlite_error(context, "user-defined aggregate's 'step' method raised error");
}

static void final_callback(sqlite3_context *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance = static_cast<PyObject **>(sqlite3_aggregate_context(context, 0));
    if (!instance || !*instance) return;   // no row stepped, or __init__ failed
    PyObject *earlier = PyErr_GetRaisedException();
    ext::Ref result =
        ext::Ref::steal(PyObject_CallMethodNoArgs(*instance, ctx->state->str_finalize));
    Py_CLEAR(*instance);
    if (result && set_result(context, result.get()) == 0) {
        PyErr_SetRaisedException(earlier);
        return;
    }
    bool missing = !result && PyErr_ExceptionMatches(PyExc_AttributeError);
    if (earlier) {
        PyObject *exc = PyErr_GetRaisedException();
        PyException_SetContext(exc, earlier);
        PyErr_SetRaisedException(exc);
    }
    set_sqlite_error(context, missing ? "user-defined aggregate's 'finalize' method not defined"
                                      : "user-defined aggregate's 'finalize' method raised error");
}

static void value_callback(sqlite3_context *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance = static_cast<PyObject **>(sqlite3_aggregate_context(context, 0));
    if (!instance || !*instance) {
        sqlite3_result_null(context);
        return;
    }
    ext::Ref result = ext::Ref::steal(PyObject_CallMethodNoArgs(*instance, ctx->state->str_value));
    if (!result) {
        set_sqlite_error(context, PyErr_ExceptionMatches(PyExc_AttributeError)
                                      ? "user-defined aggregate's 'value' method not defined"
                                      : "user-defined aggregate's 'value' method raised error");
        return;
    }
    if (set_result(context, result.get()) < 0)
        set_sqlite_error(context, "unable to set result from user-defined aggregate's 'value' method");
}

static void inverse_callback(sqlite3_context *context, int argc, sqlite3_value **argv) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(sqlite3_user_data(context));
    auto **instance =
        static_cast<PyObject **>(sqlite3_aggregate_context(context, sizeof(PyObject *)));
    if (!instance || !*instance) {   // SQLite removes only rows it stepped; be safe anyway
        sqlite3_result_error(context, "user-defined aggregate's 'inverse' method not defined", -1);
        return;
    }
    ext::Ref inverse = ext::Ref::steal(PyObject_GetAttr(*instance, ctx->state->str_inverse));
    if (!inverse) {
        set_sqlite_error(context, "user-defined aggregate's 'inverse' method not defined");
        return;
    }
    ext::Ref args = ext::Ref::steal(build_py_params(context, argc, argv));
    if (!args) {
        set_sqlite_error(context,
                         "unable to build arguments for user-defined aggregate's 'inverse' method");
        return;
    }
    ext::Ref result = ext::Ref::steal(PyObject_Call(inverse.get(), args.get(), nullptr));
    if (!result)
        set_sqlite_error(context, "user-defined aggregate's 'inverse' method raised error");
}

static void destructor_callback(void *ctx) noexcept {
    if (!ctx) return;
    ext::GilAcquired gil;
    free_callback_context(static_cast<CallbackContext *>(ctx));
}

// A failure leaves its exception pending for the cursor that stepped the statement.
static int collation_callback(void *context, int len1, const void *text1, int len2,
                              const void *text2) noexcept {
    ext::GilAcquired gil;
    if (PyErr_Occurred()) return 0;   // an earlier comparison of this step failed
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref a = ext::Ref::steal(
        PyUnicode_DecodeUTF8(static_cast<const char *>(text1), len1, nullptr));
    if (!a) return 0;
    ext::Ref b = ext::Ref::steal(
        PyUnicode_DecodeUTF8(static_cast<const char *>(text2), len2, nullptr));
    if (!b) return 0;
    ext::Ref result =
        ext::Ref::steal(PyObject_CallFunctionObjArgs(ctx->callable, a.get(), b.get(), nullptr));
    if (!result) return 0;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(result.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    if (overflow) return overflow > 0 ? 1 : -1;
    return value > 0 ? 1 : value < 0 ? -1 : 0;
}

static int authorizer_callback(void *context, int action, const char *arg1, const char *arg2,
                               const char *dbname, const char *access_attempt_source) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref result = ext::Ref::steal(PyObject_CallFunction(
        ctx->callable, "issss", action, arg1, arg2, dbname, access_attempt_source));
    if (!result) {
        print_or_clear_traceback(ctx);
        return SQLITE_DENY;
    }
    if (!PyLong_Check(result.get())) return SQLITE_DENY;
    int answer = PyLong_AsInt(result.get());
    if (answer == -1 && PyErr_Occurred()) {
        print_or_clear_traceback(ctx);
        return SQLITE_DENY;
    }
    return answer;
}

static int progress_callback(void *context) noexcept {
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref result = ext::Ref::steal(PyObject_CallNoArgs(ctx->callable));
    int answer = result ? PyObject_IsTrue(result.get()) : -1;
    if (answer < 0) {
        print_or_clear_traceback(ctx);
        return -1;
    }
    return answer;
}

static int trace_callback(unsigned type, void *context, void *stmt, void *sql) noexcept {
    if (type != SQLITE_TRACE_STMT) return 0;
    ext::GilAcquired gil;
    auto *ctx = static_cast<CallbackContext *>(context);
    ext::Ref text;
    if (char *expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(stmt))) {
        text = ext::Ref::steal(PyUnicode_FromString(expanded));
        sqlite3_free(expanded);
    } else {
        sqlite3 *db = sqlite3_db_handle(static_cast<sqlite3_stmt *>(stmt));
        if (sqlite3_errcode(db) == SQLITE_NOMEM) {
            PyErr_NoMemory();
            print_or_clear_traceback(ctx);
            return 0;
        }
        PyErr_SetString(ctx->state->DataError,
                        "Expanded SQL string exceeds the maximum string length");
        print_or_clear_traceback(ctx);
        text = ext::Ref::steal(PyUnicode_FromString(static_cast<const char *>(sql)));
    }
    if (text) ext::Ref::steal(PyObject_CallOneArg(ctx->callable, text.get()));
    if (PyErr_Occurred()) print_or_clear_traceback(ctx);
    return 0;
}

}   // extern "C"

/*@signet
class Connection:
    @deprecated_keyword({'name': '3.15', 'narg': '3.15', 'func': '3.15'})
    def create_function(self: ConnectionObject, cls: defining_class, name: str, narg: int,
                        func: object, *, deterministic: bool = False):
        "Creates a new function."
@end*/
static PyObject *sqlite_connection_create_function_impl(ConnectionObject *self,
                                                          PyTypeObject *cls, const char *name,
                                                          int narg, PyObject *func,
                                                          int deterministic) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    CallbackContext *ctx = create_callback_context(cls, func);
    if (!ctx) return nullptr;
    int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
    // SQLite owns the context from here on, also when the registration fails.
    int rc = sqlite3_create_function_v2(self->db, name, narg, flags, ctx, func_callback, nullptr,
                                        nullptr, destructor_callback);
    if (rc != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, "Error creating function");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'name': '3.15', 'n_arg': '3.15', 'aggregate_class': '3.15'})
    def create_aggregate(self: ConnectionObject, cls: defining_class, name: str, n_arg: int,
                         aggregate_class: object):
        "Creates a new aggregate."
@end*/
static PyObject *sqlite_connection_create_aggregate_impl(ConnectionObject *self,
                                                           PyTypeObject *cls, const char *name,
                                                           int n_arg,
                                                           PyObject *aggregate_class) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    CallbackContext *ctx = create_callback_context(cls, aggregate_class);
    if (!ctx) return nullptr;
    int rc = sqlite3_create_function_v2(self->db, name, n_arg, SQLITE_UTF8, ctx, nullptr,
                                        step_callback, final_callback, destructor_callback);
    if (rc != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, "Error creating aggregate");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def create_window_function(self: ConnectionObject, cls: defining_class, name: str,
                               num_params: int, aggregate_class: object, /):
        """Creates or redefines an aggregate window function. Non-standard.

        name
          The name of the SQL aggregate window function to be created or redefined.
        num_params
          The number of arguments the step and inverse methods takes.
        aggregate_class
          A class with step(), finalize(), value(), and inverse() methods.
          Set to None to clear the window function."""
@end*/
static PyObject *sqlite_connection_create_window_function_impl(
    ConnectionObject *self, PyTypeObject *cls, const char *name, int num_params,
    PyObject *aggregate_class) noexcept {
    if (sqlite3_libversion_number() < 3025000) {
        PyErr_SetString(self->NotSupportedError,
                        "create_window_function() requires SQLite 3.25.0 or higher");
        return nullptr;
    }
    if (!check_thread_and_connection(self)) return nullptr;
    int rc;
    if (aggregate_class == Py_None) {
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, aggregate_class);
        if (!ctx) return nullptr;
        rc = sqlite3_create_window_function(self->db, name, num_params, SQLITE_UTF8, ctx,
                                            step_callback, final_callback, value_callback,
                                            inverse_callback, destructor_callback);
    }
    if (rc != SQLITE_OK) {
        sqlite_raise_errstr(self->ProgrammingError, rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def create_collation(self: ConnectionObject, cls: defining_class, name: str,
                         callback: object, /):
        "Creates a collation function."
@end*/
static PyObject *sqlite_connection_create_collation_impl(ConnectionObject *self,
                                                           PyTypeObject *cls, const char *name,
                                                           PyObject *callback) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    CallbackContext *ctx = nullptr;
    int rc;
    if (callback == Py_None) {
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, nullptr, nullptr, nullptr);
    } else {
        if (!PyCallable_Check(callback)) {
            PyErr_SetString(PyExc_TypeError, "parameter must be callable");
            return nullptr;
        }
        if (!(ctx = create_callback_context(cls, callback))) return nullptr;
        rc = sqlite3_create_collation_v2(self->db, name, SQLITE_UTF8, ctx, collation_callback,
                                         destructor_callback);
    }
    if (rc != SQLITE_OK) {
        // A failed registration leaves the context with us.
        free_callback_context(ctx);
        sqlite_seterror(self->state, self->db);
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'authorizer_callback': '3.15'})
    def set_authorizer(self: ConnectionObject, cls: defining_class,
                       authorizer_callback: object):
        "Set authorizer callback."
@end*/
static PyObject *sqlite_connection_set_authorizer_impl(ConnectionObject *self,
                                                         PyTypeObject *cls,
                                                         PyObject *callable) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    int rc;
    CallbackContext *ctx = nullptr;
    if (callable == Py_None) {
        rc = sqlite3_set_authorizer(self->db, nullptr, nullptr);
    } else {
        if (!(ctx = create_callback_context(cls, callable))) return nullptr;
        rc = sqlite3_set_authorizer(self->db, authorizer_callback, ctx);
    }
    if (rc != SQLITE_OK) {
        free_callback_context(ctx);
        set_callback_context(&self->authorizer_ctx, nullptr);
        PyErr_SetString(self->OperationalError, "Error setting authorizer callback");
        return nullptr;
    }
    set_callback_context(&self->authorizer_ctx, ctx);
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'progress_handler': '3.15'})
    def set_progress_handler(self: ConnectionObject, cls: defining_class,
                             progress_handler: object, n: int):
        """Set progress handler callback.

        progress_handler
          A callable that takes no arguments.
          If the callable returns non-zero, the current query is terminated,
          and an exception is raised.
        n
          The number of SQLite virtual machine instructions that are
          executed between invocations of 'progress_handler'.

        If 'progress_handler' is None or 'n' is 0, the progress handler is disabled."""
@end*/
static PyObject *sqlite_connection_set_progress_handler_impl(ConnectionObject *self,
                                                               PyTypeObject *cls,
                                                               PyObject *callable,
                                                               int n) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    if (callable == Py_None) {
        sqlite3_progress_handler(self->db, 0, nullptr, nullptr);
        set_callback_context(&self->progress_ctx, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, callable);
        if (!ctx) return nullptr;
        sqlite3_progress_handler(self->db, n, progress_callback, ctx);
        set_callback_context(&self->progress_ctx, ctx);
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    @deprecated_keyword({'trace_callback': '3.15'})
    def set_trace_callback(self: ConnectionObject, cls: defining_class,
                           trace_callback: object):
        "Set a trace callback called for each SQL statement (passed as unicode)."
@end*/
static PyObject *sqlite_connection_set_trace_callback_impl(ConnectionObject *self,
                                                             PyTypeObject *cls,
                                                             PyObject *callable) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    if (callable == Py_None) {
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, nullptr, nullptr);
        set_callback_context(&self->trace_ctx, nullptr);
    } else {
        CallbackContext *ctx = create_callback_context(cls, callable);
        if (!ctx) return nullptr;
        sqlite3_trace_v2(self->db, SQLITE_TRACE_STMT, trace_callback, ctx);
        set_callback_context(&self->trace_ctx, ctx);
    }
    Py_RETURN_NONE;
}

// ---- connection services ------------------------------------------------------------------

/*@signet
class Connection:
    def blobopen(self: ConnectionObject, table: str, column: str,
                 row: object(converter="sqlite3_int64_converter", type="sqlite3_int64"), /, *,
                 readonly: bool = False, name: str(shown="'main'") = "main"):
        """Open and return a BLOB object.

          table
            Table name.
          column
            Column name.
          row
            Row index.
          readonly
            Open the BLOB without write permissions.
          name
            Database name."""
@end*/
static PyObject *sqlite_connection_blobopen_impl(ConnectionObject *self, const char *table,
                                                   const char *column, sqlite3_int64 row,
                                                   int readonly, const char *name) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    sqlite3_blob *blob = nullptr;
    int rc;
    {
        ext::GilReleased unlocked;
        rc = sqlite3_blob_open(self->db, name, table, column, row, !readonly, &blob);
    }
    if (rc == SQLITE_MISUSE) {
        sqlite_raise_errstr(self->state->InterfaceError, rc);
        return nullptr;
    }
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, self->db);
        return nullptr;
    }
    return sqlite_blob_create(self, blob);
}

/*@signet
class Connection:
    def backup(self: ConnectionObject, /,
               target: object(subclass_of="sqlite_get_state_by_type(Py_TYPE(self))->connection_type", shown_type="sqlite3.Connection", type="ConnectionObject *"),
               *, pages: int = -1, progress: object = None, name: str(shown="'main'") = "main",
               sleep: double = 0.25):
        "Makes a backup of the database."
@end*/
static PyObject *sqlite_connection_backup_impl(ConnectionObject *self,
                                                 ConnectionObject *target, int pages,
                                                 PyObject *progress, const char *name,
                                                 double sleep) noexcept {
    if (!sqlite_check_thread(self)) return nullptr;
    int sleep_ms = sqlite_seconds_to_ms(sleep);
    if (!sqlite_check_connection(self) || !sqlite_check_connection(target)) return nullptr;
    if (target == self) {
        PyErr_SetString(PyExc_ValueError, "target cannot be the same connection instance");
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress argument must be a callable");
        return nullptr;
    }
    if (pages == 0) pages = -1;
    sqlite3 *bck_db = target->db;
    sqlite3_backup *backup;
    {
        ext::GilReleased unlocked;
        backup = sqlite3_backup_init(bck_db, "main", self->db, name);
    }
    if (!backup) {
        sqlite_seterror(self->state, bck_db);
        return nullptr;
    }
    int rc;
    do {
        {
            ext::GilReleased unlocked;
            rc = sqlite3_backup_step(backup, pages);
        }
        if (progress != Py_None) {
            int remaining = sqlite3_backup_remaining(backup);
            int pagecount = sqlite3_backup_pagecount(backup);
            ext::Ref r = ext::Ref::steal(
                PyObject_CallFunction(progress, "iii", rc, remaining, pagecount));
            if (!r) {
                ext::GilReleased unlocked;
                sqlite3_backup_finish(backup);
                return nullptr;   // the callback's exception
            }
        }
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            ext::GilReleased unlocked;
            sqlite3_sleep(sleep_ms);
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    {
        ext::GilReleased unlocked;
        rc = sqlite3_backup_finish(backup);
    }
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, bck_db);
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def serialize(self: ConnectionObject, /, *, name: str(shown="'main'") = "main"):
        """Serialize a database into a byte string.

          name
            Which database to serialize.

        For an ordinary on-disk database file, the serialization is just a copy of the
        disk file. For an in-memory database or a "temp" database, the serialization is
        the same sequence of bytes which would be written to disk if that database
        were backed up to disk."""
@end*/
static PyObject *sqlite_connection_serialize_impl(ConnectionObject *self,
                                                    const char *name) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    sqlite3_int64 size = 0;
    unsigned char *data;
    bool copied = false;
    sqlite3 *db = self->db;
    self->library_calls++;
    {
        ext::GilReleased unlocked;
        data = sqlite3_serialize(db, name, &size, SQLITE_SERIALIZE_NOCOPY);
        if (!data) {
            data = sqlite3_serialize(db, name, &size, 0);
            copied = data != nullptr;
        }
    }
    self->library_calls--;
    if (!data) {
        PyErr_Format(self->OperationalError, "unable to serialize '%s'", name);
        return nullptr;
    }
    PyObject *out = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
    if (copied) sqlite3_free(data);
    return out;
}

/*@signet
class Connection:
    def deserialize(self: ConnectionObject, data: Py_buffer(accept={buffer, str}), /, *,
                    name: str(shown="'main'") = "main"):
        """Load a serialized database.

          data
            The serialized database content.
          name
            Which database to reopen with the deserialization.

        The deserialize interface causes the database connection to disconnect from the
        target database, and then reopen it as an in-memory database based on the given
        serialized data.

        The deserialize interface will fail with SQLITE_BUSY if the database is
        currently in a read transaction or is involved in a backup operation."""
@end*/
static PyObject *sqlite_connection_deserialize_impl(ConnectionObject *self, Py_buffer *data,
                                                      const char *name) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    sqlite3_int64 size = static_cast<sqlite3_int64>(data->len);
    auto *buf = static_cast<unsigned char *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!buf) return PyErr_NoMemory();   // also for empty data: SQLite gives no zero-byte block
    const void *src = data->buf;
    int rc;
    sqlite3 *db = self->db;
    self->library_calls++;
    {
        ext::GilReleased unlocked;
        std::memcpy(buf, src, static_cast<size_t>(size));
        // SQLite owns buf from here on, also on failure.
        rc = sqlite3_deserialize(db, name, buf, size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    }
    self->library_calls--;
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, self->db);
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def setlimit(self: ConnectionObject, category: int, limit: int, /):
        """Set connection run-time limits.

          category
            The limit category to be set.
          limit
            The new limit. If the new limit is a negative number, the limit is
            unchanged.

        Attempts to increase a limit above its hard upper bound are silently truncated
        to the hard upper bound. Regardless of whether or not the limit was changed,
        the prior value of the limit is returned."""
@end*/
static PyObject *sqlite_connection_setlimit_impl(ConnectionObject *self, int category,
                                                   int limit) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    int old = sqlite3_limit(self->db, category, limit);
    if (old < 0) {
        PyErr_SetString(self->ProgrammingError, "'category' is out of bounds");
        return nullptr;
    }
    return PyLong_FromLong(old);
}

/*@signet
class Connection:
    def getlimit(self: ConnectionObject, category: int, /):
        """Get connection run-time limits.

          category
            The limit category to be queried."""
@end*/
static PyObject *sqlite_connection_getlimit_impl(ConnectionObject *self,
                                                   int category) noexcept {
    return sqlite_connection_setlimit_impl(self, category, -1);
}

static bool is_known_config(int op) noexcept {
    return op >= SQLITE_DBCONFIG_ENABLE_FKEY && op <= SQLITE_DBCONFIG_TRUSTED_SCHEMA;
}

/*@signet
class Connection:
    def setconfig(self: ConnectionObject, op: int, enable: bool = True, /):
        """Set a boolean connection configuration option.

          op
            The configuration verb; one of the sqlite3.SQLITE_DBCONFIG codes."""
@end*/
static PyObject *sqlite_connection_setconfig_impl(ConnectionObject *self, int op,
                                                    int enable) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    if (!is_known_config(op)) {
        PyErr_Format(PyExc_ValueError, "unknown config 'op': %d", op);
        return nullptr;
    }
    int actual;
    int rc = sqlite3_db_config(self->db, op, enable, &actual);
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, self->db);
        return nullptr;
    }
    if (actual != enable) {
        PyErr_SetString(self->state->OperationalError, "Unable to set config");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def getconfig(self: ConnectionObject, op: int, /):
        """Query a boolean connection configuration option.

          op
            The configuration verb; one of the sqlite3.SQLITE_DBCONFIG codes."""
@end*/
static PyObject *sqlite_connection_getconfig_impl(ConnectionObject *self, int op) noexcept {
    if (!check_thread_and_connection(self)) return nullptr;
    if (!is_known_config(op)) {
        PyErr_Format(PyExc_ValueError, "unknown config 'op': %d", op);
        return nullptr;
    }
    int actual;
    int rc = sqlite3_db_config(self->db, op, -1, &actual);
    if (rc != SQLITE_OK) {
        sqlite_seterror(self->state, self->db);
        return nullptr;
    }
    return PyBool_FromLong(actual);
}

/*@signet
class Connection:
    def interrupt(self: ConnectionObject, /):
        "Abort any pending database operation."
@end*/
static PyObject *sqlite_connection_interrupt_impl(ConnectionObject *self) noexcept {
    // No thread check: interrupting from another thread is the point.
    if (!sqlite_check_connection(self)) return nullptr;
    sqlite3_interrupt(self->db);
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def iterdump(self: ConnectionObject, /, *, filter: object = None):
        """Returns iterator to the dump of the database in an SQL text format.

          filter
            An optional LIKE pattern for database objects to dump"""
@end*/
static PyObject *sqlite_connection_iterdump_impl(ConnectionObject *self,
                                                   PyObject *filter) noexcept {
    if (!sqlite_check_connection(self)) return nullptr;
    ext::Ref dump_module = ext::Ref::steal(PyImport_ImportModule("sqlite3.dump"));
    if (!dump_module) return nullptr;
    ext::Ref dump = ext::Ref::steal(PyObject_GetAttrString(dump_module.get(), "_iterdump"));
    if (!dump) {
        if (!PyErr_Occurred())
            PyErr_SetString(self->OperationalError, "Failed to obtain _iterdump() reference");
        return nullptr;
    }
    ext::Ref args = ext::Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject *>(self)));
    ext::Ref kwargs = ext::Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "filter", filter) < 0)
        return nullptr;
    return PyObject_Call(dump.get(), args.get(), kwargs.get());
}

/*@signet
class Connection:
    def enable_load_extension(self: ConnectionObject, enable: bool, /):
        "Enable dynamic loading of SQLite extension modules."
@end*/
static PyObject *sqlite_connection_enable_load_extension_impl(ConnectionObject *self,
                                                                int onoff) noexcept {
    if (PySys_Audit("sqlite3.enable_load_extension", "OO", self, onoff ? Py_True : Py_False) < 0)
        return nullptr;
    if (!check_thread_and_connection(self)) return nullptr;
    if (sqlite3_enable_load_extension(self->db, onoff) != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, "Error enabling load extension");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class Connection:
    def load_extension(self: ConnectionObject, name: str, /, *,
                       entrypoint: str(accept={str, NoneType}) = None):
        "Load SQLite extension module."
@end*/
static PyObject *sqlite_connection_load_extension_impl(ConnectionObject *self,
                                                         const char *extension_name,
                                                         const char *entrypoint) noexcept {
    if (PySys_Audit("sqlite3.load_extension", "Os", self, extension_name) < 0) return nullptr;
    if (!check_thread_and_connection(self)) return nullptr;
    char *message = nullptr;
    if (sqlite3_load_extension(self->db, extension_name, entrypoint, &message) != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, message ? message : "Error loading extension");
        sqlite3_free(message);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- tables -------------------------------------------------------------------------------

#define EXC_MEMBER(name) \
    {#name, Py_T_OBJECT_EX, offsetof(ConnectionObject, name), Py_READONLY, nullptr}
static PyMemberDef connection_members[] = {
    EXC_MEMBER(Warning),          EXC_MEMBER(Error),          EXC_MEMBER(InterfaceError),
    EXC_MEMBER(DatabaseError),    EXC_MEMBER(DataError),      EXC_MEMBER(OperationalError),
    EXC_MEMBER(IntegrityError),   EXC_MEMBER(InternalError),  EXC_MEMBER(ProgrammingError),
    EXC_MEMBER(NotSupportedError),
    {nullptr, 0, 0, 0, nullptr},
};
#undef EXC_MEMBER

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

static PyMethodDef connection_methods[] = {
    sqlite_connection_backup_METHODDEF
    sqlite_connection_close_METHODDEF
    sqlite_connection_commit_METHODDEF
    sqlite_connection_create_aggregate_METHODDEF
    sqlite_connection_create_collation_METHODDEF
    sqlite_connection_create_function_METHODDEF
    sqlite_connection_cursor_METHODDEF
    sqlite_connection_enable_load_extension_METHODDEF
    sqlite_connection___enter___METHODDEF
    sqlite_connection_executemany_METHODDEF
    sqlite_connection_executescript_METHODDEF
    sqlite_connection_execute_METHODDEF
    sqlite_connection___exit___METHODDEF
    sqlite_connection_interrupt_METHODDEF
    sqlite_connection_iterdump_METHODDEF
    sqlite_connection_load_extension_METHODDEF
    sqlite_connection_rollback_METHODDEF
    sqlite_connection_set_authorizer_METHODDEF
    sqlite_connection_set_progress_handler_METHODDEF
    sqlite_connection_set_trace_callback_METHODDEF
    sqlite_connection_setlimit_METHODDEF
    sqlite_connection_getlimit_METHODDEF
    sqlite_connection_serialize_METHODDEF
    sqlite_connection_deserialize_METHODDEF
    sqlite_connection_create_window_function_METHODDEF
    sqlite_connection_blobopen_METHODDEF
    sqlite_connection_setconfig_METHODDEF
    sqlite_connection_getconfig_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot connection_slots[] = {
    {Py_tp_finalize, reinterpret_cast<void *>(connection_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void *>(connection_dealloc)},
    {Py_tp_doc, const_cast<char *>("SQLite database connection object.")},
    {Py_tp_methods, connection_methods},
    {Py_tp_members, connection_members},
    {Py_tp_getset, connection_getset},
    {Py_tp_init, reinterpret_cast<void *>(sqlite_connection_init)},
    {Py_tp_call, reinterpret_cast<void *>(connection_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(connection_clear)},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    .name = "sqlite3.Connection",
    .basicsize = sizeof(ConnectionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = connection_slots,
};

int sqlite_connection_setup_types(PyObject *module) noexcept {
    PyObject *type = PyType_FromModuleAndSpec(module, &connection_spec, nullptr);
    if (!type) return -1;
    sqlite_get_state(module)->connection_type = reinterpret_cast<PyTypeObject *>(type);
    return 0;
}
