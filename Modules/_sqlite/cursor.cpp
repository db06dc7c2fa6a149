// _sqlite3: the Cursor type: checks, the execution core, scripts, parameter binding, the
// row-cast map, row conversion and fetching, and the legacy implicit BEGIN.
#include "_sqlite.h"

#include <cstring>

#include <structmember.h> // T_OBJECT: an unset field reads as None

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/cursor.h"

// ---- statement stepping -------------------------------------------------------------------

// A statement without a handle (the text held no statement) is always done.
static int stmt_step(sqlite3_stmt *st) noexcept {
    if (!st)
        return SQLITE_DONE;
    // Other Python threads may run during the step, so query_execute_in_use holds its own
    // reference to the statement and tests the connection again once the step returns.
    ext::GilReleased unlocked;
    return sqlite3_step(st);
}

// Takes a null statement or a null handle as nothing to do, so callers need no test of their own.
// sqlite3_reset repeats the error of the last failed step, which has been reported by then, so the
// callers here ignore the result.
static int stmt_reset(StatementObject *self) noexcept {
    if (!self || !self->st)
        return SQLITE_OK;
    ext::GilReleased unlocked;
    return sqlite3_reset(self->st);
}

// The reset must come before the release: the connection's cache can hold the same statement, so
// dropping this reference need not finalise it, and it would stay busy on a half-read result.
static void reset_and_drop_statement(CursorObject *self) noexcept {
    if (self->statement) {
        stmt_reset(self->statement);
        Py_CLEAR(self->statement);
    }
}

// ---- checks -------------------------------------------------------------------------------

static int check_cursor_idle(CursorObject *self) noexcept {
    // users is raised while a statement is executed or a row is converted. Python code called in
    // that time (adapters, converters, SQL callbacks) is refused here if it turns back to the same
    // cursor. The connection must be non-null, because the exception class is read through it.
    if (self->users) {
        PyErr_SetString(self->connection->state->ProgrammingError,
                        "Recursive use of cursors not allowed.");
        return 0;
    }
    return 1;
}

// The checks before any use: initialised, not closed, the right thread, the connection open.
static int check_cursor_usable(CursorObject *self) noexcept {
    // This test comes first because the connection may still be null before __init__ has run. For
    // the same reason the exception class is taken from the type's module state here and from the
    // connection further down.
    if (!self->initialized) {
        if (sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module))
            PyErr_SetString(state->ProgrammingError, "Base Cursor.__init__ not called.");
        return 0;
    }
    if (self->closed) {
        PyErr_SetString(self->connection->state->ProgrammingError,
                        "Cannot operate on a closed cursor.");
        return 0;
    }
    return sqlite_check_thread(self->connection) && sqlite_check_connection(self->connection);
}

// The order matters: check_cursor_idle reads through self->connection, which check_cursor_usable
// has first shown to be set.
static int check_cursor(CursorObject *self) noexcept {
    return check_cursor_usable(self) && check_cursor_idle(self);
}

// ---- construction, closing, GC ------------------------------------------------------------

static int register_cursor(ConnectionObject *connection, PyObject *cursor) noexcept {
    // The connection keeps only a weak reference. The cursor already owns a strong one to the
    // connection, so a strong one back would form a cycle and keep each cursor alive as long as
    // its connection.
    ext::Ref ref = ext::Ref::steal(PyWeakref_NewRef(cursor, nullptr));
    if (!ref)
        return 0;
    if (!connection->cursors)
        return 1; // a connection whose __init__ never ran
    return PyList_Append(connection->cursors, ref.get()) == 0;
}

/*@signet
class Cursor(type_expr="ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module)->cursor_type"):
    def __init__(self: CursorObject, connection: object, /): ...
@end*/
static int sqlite_cursor_init_impl(CursorObject *self, PyObject *connection_obj) noexcept {
    sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module);
    if (!state)
        return -1;
    if (!PyObject_TypeCheck(connection_obj, state->connection_type)) {
        sqlite_bad_argument("Cursor", "argument 1", "sqlite3.Connection", connection_obj);
        return -1;
    }
    auto *connection = reinterpret_cast<ConnectionObject *>(connection_obj);
    // __init__ can be called again on a live cursor. During an execution that would take away the
    // statement and the connection the running code still works with, so it is refused.
    if (self->users) {
        PyErr_SetString(state->ProgrammingError, "Recursive use of cursors not allowed.");
        return -1;
    }
    // Py_XSETREF stores the new reference before it releases the old one, so code run by that
    // release finds a valid field.
    Py_XSETREF(self->connection, reinterpret_cast<ConnectionObject *>(
                                     Py_NewRef(reinterpret_cast<PyObject *>(connection))));
    Py_CLEAR(self->statement);
    Py_CLEAR(self->row_cast_map);
    Py_XSETREF(self->description, Py_NewRef(Py_None));
    Py_XSETREF(self->lastrowid, Py_NewRef(Py_None));
    self->arraysize = 1;
    self->closed = 0;
    // A count of -1 means that no row count is known; query_execute_in_use starts from 0 only for
    // DML.
    self->rowcount = -1;
    Py_XSETREF(self->row_factory, Py_NewRef(Py_None));
    if (!sqlite_check_thread(connection))
        return -1;
    if (!register_cursor(connection, reinterpret_cast<PyObject *>(self)))
        return -1;
    // Set last, so that a first __init__ that fails on the way leaves a cursor that
    // check_cursor_usable rejects.
    self->initialized = 1;
    return 0;
}

/*@signet
class Cursor:
    def close(self: CursorObject, /):
        "Closes the cursor."
@end*/
static PyObject *sqlite_cursor_close_impl(CursorObject *self) noexcept {
    // The null test guards check_cursor_idle, which reads the connection. closed is not tested in
    // this method, so closing a cursor twice succeeds as long as its connection is open.
    if (self->connection && !check_cursor_idle(self))
        return nullptr;
    if (!self->connection) {
        if (sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(self), &sqlite_module))
            PyErr_SetString(state->ProgrammingError, "Base Cursor.__init__ not called.");
        return nullptr;
    }
    if (!sqlite_check_thread(self->connection) || !sqlite_check_connection(self->connection))
        return nullptr;
    // A partly read SELECT keeps its read transaction open until it is reset, so closing the
    // cursor has to end it and not just mark the object.
    reset_and_drop_statement(self);
    self->closed = 1;
    Py_RETURN_NONE;
}

static int cursor_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    // Instances of a heap type own a reference to their type, so the collector has to be shown the
    // type as well as the fields.
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<CursorObject *>(op), visit, arg);
}

// Serves both as tp_clear and as the main part of cursor_dealloc, so it must accept a cursor whose
// fields were never filled. The reset comes before the references are cleared because the handle
// is reached through the statement.
static int cursor_clear(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CursorObject *>(op);
    stmt_reset(self->statement); // a statement another cursor may reuse starts afresh
    ext::clear_refs(self);
    return 0;
}

// The object leaves the collector's lists first, so that no collection visits it half torn down.
// Weak references are cleared while the fields are still intact. The type is saved up front
// because op cannot be read after tp_free, and its reference is dropped last since tp_free is
// reached through it.
static void cursor_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CursorObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    if (self->in_weakreflist)
        PyObject_ClearWeakRefs(op);
    cursor_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

// ---- legacy implicit transaction ----------------------------------------------------------

// The legacy implicit "BEGIN " plus the isolation level; 0, or -1 with an exception set.
static int begin_transaction(ConnectionObject *self) noexcept {
    int rc;
    {
        ext::GilReleased unlocked;
        char sql[16] = "BEGIN "; // six characters, a level of at most nine, the NUL
        // With the level "IMMEDIATE" this gives "BEGIN IMMEDIATE": 6 + 9 = 15 characters, and the
        // NUL fills the sixteenth byte. An empty level leaves a plain BEGIN. strncat adds the NUL
        // beyond its bound of nine, which is why the array needs that last byte.
        std::strncat(sql, self->isolation_level, 9);
        sqlite3_stmt *st = nullptr;
        rc = sqlite3_prepare_v2(self->db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            (void)sqlite3_step(st);
            // sqlite3_finalize returns the error of the last step, so the step's own result can be
            // ignored and a failed BEGIN is still noticed.
            rc = sqlite3_finalize(st);
        }
    }
    // The exception is raised after the inner block has ended, because setting it needs the GIL.
    if (rc != SQLITE_OK) {
        sqlite_raise(self->state, self->db, rc);
        return -1;
    }
    return 0;
}

// ---- parameter binding --------------------------------------------------------------------

static int need_adapt(sqlite_state *state, PyObject *obj) noexcept {
    // Once this flag is set, every value goes through adaptation, the basic types included.
    if (state->base_type_adapted)
        return 1;
    PyTypeObject *t = Py_TYPE(obj);
    // The types are compared exactly, so a bool or a subclass of int, float or str still goes to
    // the adapters. So do None and bytes, which are not among the four types listed.
    return !(t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
             t == &PyByteArray_Type);
}

// The SQLite result code, or -1 with a Python exception set.
static int bind_param(sqlite_state *state, StatementObject *self, int pos,
                      PyObject *parameter) noexcept {
    sqlite3_stmt *st = self->st;
    if (parameter == Py_None)
        return sqlite3_bind_null(st, pos);
    // bool is a subclass of int, so a bool that arrives here unadapted is bound as an integer.
    if (PyLong_Check(parameter)) {
        sqlite3_int64 value = sqlite_long_as_int64(parameter);
        // -1 is also a legitimate value, so it counts as a failure only together with a pending
        // exception. The float branch follows the same rule.
        if (value == -1 && PyErr_Occurred())
            return -1;
        return sqlite3_bind_int64(st, pos, value);
    }
    if (PyFloat_Check(parameter)) {
        double value = PyFloat_AsDouble(parameter);
        if (value == -1.0 && PyErr_Occurred())
            return -1;
        return sqlite3_bind_double(st, pos, value);
    }
    if (PyUnicode_Check(parameter)) {
        Py_ssize_t size;
        // The UTF-8 bytes belong to the str object, which may be gone before the statement is
        // stepped; SQLITE_TRANSIENT therefore makes SQLite take a copy. A str with lone surrogates
        // cannot be encoded and fails here.
        const char *text = PyUnicode_AsUTF8AndSize(parameter, &size);
        if (!text)
            return -1;
        // The 64-bit length: SQLite answers SQLITE_TOOBIG instead of a wrapped count.
        return sqlite3_bind_text64(st, pos, text, static_cast<sqlite3_uint64>(size),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // Takes bytes, bytearray, memoryview and other buffer exporters. PyBUF_SIMPLE asks for one
    // contiguous block, so a strided view is refused. The view ends with this block, so SQLite has
    // to copy the data.
    if (PyObject_CheckBuffer(parameter)) {
        ext::BufferView view(parameter, PyBUF_SIMPLE);
        if (!view)
            return -1;
        return sqlite3_bind_blob64(st, pos, view.data(), static_cast<sqlite3_uint64>(view.size()),
                                   SQLITE_TRANSIENT);
    }
    PyErr_Format(state->ProgrammingError, "Error binding parameter %d: type '%s' is not supported",
                 pos, Py_TYPE(parameter)->tp_name);
    // SQLite's result codes are not negative, so adapt_and_bind can tell this -1 from an error
    // that SQLite itself reports.
    return -1;
}

// Binds one value, adapting it first where needed; 0, or -1 with an exception set.
static int adapt_and_bind(ConnectionObject *connection, StatementObject *self, int pos,
                          PyObject *item) noexcept {
    sqlite_state *state = connection->state;
    // Declared outside the branch so that the adapted object lives until bind_param has copied its
    // data.
    ext::Ref adapted;
    if (need_adapt(state, item)) {
        adapted = ext::Ref::steal(sqlite_microprotocols_adapt(
            state, item, reinterpret_cast<PyObject *>(state->prepare_protocol_type), item));
        if (!adapted)
            return -1;
        item = adapted.get();
    }
    int rc = bind_param(state, self, pos, item);
    if (rc == SQLITE_OK)
        return 0;
    if (rc == -1)
        return -1; // a Python-side failure: its exception stands
    // An exception already pending is set aside so that sqlite_raise starts from a clean state. It
    // then becomes the context of the new exception, or is put back if no new one was raised.
    // PyException_SetContext takes over the reference to pending.
    PyObject *pending = PyErr_GetRaisedException();
    sqlite_raise(state, connection->db, rc);
    if (pending) {
        if (PyErr_Occurred()) {
            PyObject *raised = PyErr_GetRaisedException();
            PyException_SetContext(raised, pending);
            PyErr_SetRaisedException(raised);
        } else {
            PyErr_SetRaisedException(pending);
        }
    }
    return -1;
}

// Returns nothing: a failure shows only as a pending exception, which the caller must test for
// after the call. A mapping is bound by name and any other sequence by position.
static void bind_parameters(ConnectionObject *connection, StatementObject *self,
                            PyObject *parameters) noexcept {
    sqlite_state *state = connection->state;
    // A text without a statement has no parameters, so an empty sequence is accepted for it and a
    // non-empty one is reported as a wrong count.
    int count = self->st ? sqlite3_bind_parameter_count(self->st) : 0;
    if (PyTuple_CheckExact(parameters) || PyList_CheckExact(parameters) ||
        (!PyDict_Check(parameters) && PySequence_Check(parameters))) {
        bool fast = PyTuple_CheckExact(parameters) || PyList_CheckExact(parameters);
        // Py_SIZE is enough for an exact tuple or list. Subclasses and other sequences go through
        // the protocol, which may run Python code and fail; a negative size then returns with that
        // exception pending.
        Py_ssize_t n = fast ? Py_SIZE(parameters) : PySequence_Size(parameters);
        if (n < 0)
            return;
        // The count must match exactly: "SELECT ?, ?" with (1,) reports 2 against 1. SQLite
        // returns the largest parameter index, so a lone "?3" asks for three values.
        if (n != count) {
            PyErr_Format(state->ProgrammingError,
                         "Incorrect number of bindings supplied. The current statement uses %d, "
                         "and there are %zd supplied.",
                         count, n);
            return;
        }
        for (int i = 0; i < count; ++i) {
            // SQLite numbers parameters from 1, hence i + 1. A bare "?" has a null name and "?2"
            // has a name that starts with a question mark; both are positional. Names such as
            // ":id", "@id" or "$id" lead to the warning, and the value is still bound by position
            // unless the warning is turned into an error.
            const char *name = sqlite3_bind_parameter_name(self->st, i + 1);
            if (name && name[0] != '?') {
                if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                     "Binding %d ('%s') is a named parameter, but you supplied a "
                                     "sequence which requires nameless (qmark) placeholders. "
                                     "Starting with Python 3.14 an sqlite3.ProgrammingError "
                                     "will be raised.",
                                     i + 1, name) < 0)
                    return;
            }
            // The item is owned while it is bound: an adapter may run code that removes it from
            // the list, and a bare pointer would then dangle.
            ext::Ref item;
            if (PyTuple_CheckExact(parameters))
                item = ext::Ref::borrow(PyTuple_GET_ITEM(parameters, i));
            else if (PyList_CheckExact(parameters)) {
                if (i >= PyList_GET_SIZE(parameters)) { // shrunk by an adapter
                    PyErr_SetString(PyExc_IndexError, "list index out of range");
                    return;
                }
                item = ext::Ref::borrow(PyList_GET_ITEM(parameters, i));
            } else
                item = ext::Ref::steal(PySequence_GetItem(parameters, i));
            if (!item)
                return;
            if (adapt_and_bind(connection, self, i + 1, item.get()) < 0)
                return;
        }
        return;
    }
    if (PyDict_Check(parameters)) {
        for (int i = 0; i < count; ++i) {
            const char *name = sqlite3_bind_parameter_name(self->st, i + 1);
            // A bare "?" has no name to look up, so a dictionary cannot supply it.
            if (!name) {
                PyErr_Format(state->ProgrammingError,
                             "Binding %d has no name, but you supplied a dictionary (which has "
                             "only names).",
                             i + 1);
                return;
            }
            // For ":id" the key is "id", and "?1" looks for the key "1". Keys that no parameter
            // uses are ignored, unlike surplus values in a sequence.
            const char *key = name + 1; // without the prefix character
            PyObject *item_obj = nullptr;
            // The result is 1 for found, 0 for missing without an exception, and -1 for an error.
            // A dict subclass with its own lookup can raise: a LookupError is then treated as a
            // missing value, and any other exception is passed on.
            int found = PyMapping_GetOptionalItemString(parameters, key, &item_obj);
            ext::Ref item = ext::Ref::steal(item_obj);
            if (found < 0) {
                if (!PyErr_ExceptionMatches(PyExc_LookupError))
                    return;
                PyErr_Clear();
            }
            if (found <= 0) {
                PyErr_Format(state->ProgrammingError,
                             "You did not supply a value for binding parameter :%s.", key);
                return;
            }
            if (adapt_and_bind(connection, self, i + 1, item.get()) < 0)
                return;
        }
        return;
    }
    PyErr_SetString(state->ProgrammingError, "parameters are of unsupported type");
}

// ---- result conversion --------------------------------------------------------------------

// Borrowed converter registered for the name, or null (none, or an exception set).
static PyObject *get_converter(sqlite_state *state, const char *name, Py_ssize_t len) noexcept {
    // The name is upper-cased before the lookup, so "date" and "Date" both find a converter stored
    // under "DATE". Null stands for no converter as well as for an error, so callers must also
    // test PyErr_Occurred.
    ext::Ref key = ext::Ref::steal(PyUnicode_DecodeUTF8(name, len, nullptr));
    if (!key)
        return nullptr;
    ext::Ref upper = ext::Ref::steal(PyObject_CallMethodNoArgs(key.get(), state->str_upper));
    if (!upper)
        return nullptr;
    return PyDict_GetItemWithError(state->converters, upper.get());
}

// Fills one list entry per result column, a converter or None, which fetch_one_row later reads by
// column index. Without detect_types the map is left alone, and fetch_one_row then ignores it.
static int build_row_cast_map(CursorObject *self) noexcept {
    ConnectionObject *connection = self->connection;
    if (!connection->detect_types)
        return 0;
    sqlite_state *state = connection->state;
    Py_XSETREF(self->row_cast_map, PyList_New(0));
    if (!self->row_cast_map)
        return -1;
    sqlite3_stmt *st = self->statement->st;
    int columns = st ? sqlite3_column_count(st) : 0;
    for (int i = 0; i < columns; ++i) {
        PyObject *converter = nullptr;      // borrowed
        if (connection->detect_types & 2) { // PARSE_COLNAMES
            const char *colname = sqlite3_column_name(st, i);
            if (!colname) {
                PyErr_NoMemory();
                Py_CLEAR(self->row_cast_map);
                return -1;
            }
            const char *start = nullptr;
            // Looks for the first closing bracket that follows an opening one. In "d [date]" start
            // points at the "d" of "date" and p - start is 4. A later "[" moves start, so "a[b[c]"
            // gives "c", and a "]" with no "[" before it is skipped.
            for (const char *p = colname; *p; ++p) {
                if (*p == '[') {
                    start = p + 1;
                } else if (*p == ']' && start) {
                    converter = get_converter(state, start, p - start);
                    if (!converter && PyErr_Occurred()) {
                        Py_CLEAR(self->row_cast_map);
                        return -1;
                    }
                    break;
                }
            }
        }
        // The column name has priority. The declared type is tried only if the name gave no
        // converter, which includes a bracketed name for which none is registered.
        if (!converter && (connection->detect_types & 1)) { // PARSE_DECLTYPES
            // SQLite reports a declared type only for a column taken directly from a table; for an
            // expression such as "a + 1" the pointer is null and the entry becomes None.
            if (const char *decltype_ = sqlite3_column_decltype(st, i)) {
                const char *end = decltype_;
                // Only the first word counts: "NUMERIC(10,2)" becomes "NUMERIC" and "UNSIGNED BIG
                // INT" becomes "UNSIGNED".
                while (*end && *end != ' ' && *end != '(')
                    ++end;
                converter = get_converter(state, decltype_, end - decltype_);
                if (!converter && PyErr_Occurred()) {
                    Py_CLEAR(self->row_cast_map);
                    return -1;
                }
            }
        }
        // None is stored for a column without a converter, so that list positions stay equal to
        // column indexes. The list takes its own reference, so the borrowed converter outlives a
        // later change to the registry.
        if (PyList_Append(self->row_cast_map, converter ? converter : Py_None) < 0) {
            Py_CLEAR(self->row_cast_map);
            return -1;
        }
    }
    return 0;
}

static PyObject *build_column_name(CursorObject *self, const char *colname) noexcept {
    if (!colname)
        return PyErr_NoMemory();
    Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(colname));
    // When column names carry converter names, the bracketed part is left out of the visible name.
    // In "d [date]" the bracket is at index 2, one space is dropped, and the name is "d". A name
    // that starts with the bracket becomes empty, and len > 0 keeps the look back within the
    // string.
    if (self->connection->detect_types & 2) {
        const char *bracket = std::strchr(colname, '[');
        if (bracket) {
            len = bracket - colname;
            if (len > 0 && colname[len - 1] == ' ')
                --len;
        }
    }
    return PyUnicode_DecodeUTF8(colname, len, nullptr);
}

static PyObject *decode_text_error(CursorObject *self, int i, const char *text,
                                   int nbytes) noexcept {
    ConnectionObject *connection = self->connection;
    PyErr_Clear();
    const char *colname = sqlite3_column_name(self->statement->st, i);
    if (!colname)
        return PyErr_NoMemory();
    char buf[199]; // the message is cut to 198 bytes
    // The text is printed as stored, cut where the buffer ends.
    PyOS_snprintf(buf, sizeof buf, "Could not decode to UTF-8 column '%s' with text '%.*s'",
                  colname, nbytes, text);
    // The stored text is not valid UTF-8, so the message is decoded as ASCII with replacement:
    // each byte outside ASCII becomes a replacement character, also in the column name, and the
    // decoding cannot fail on bad input.
    ext::Ref msg = ext::Ref::steal(
        PyUnicode_DecodeASCII(buf, static_cast<Py_ssize_t>(std::strlen(buf)), "replace"));
    if (!msg) {
        PyErr_SetString(connection->OperationalError, "Could not decode to UTF-8");
        return nullptr;
    }
    PyErr_SetObject(connection->OperationalError, msg.get());
    return nullptr;
}

static PyObject *convert_text(CursorObject *self, sqlite3_stmt *st, int i) noexcept {
    ConnectionObject *connection = self->connection;
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    if (!text && sqlite3_errcode(connection->db) == SQLITE_NOMEM)
        return PyErr_NoMemory();
    // The length is asked for after sqlite3_column_text, because that call may convert the value
    // and change its size. Using it in place of strlen keeps text with embedded NULs whole.
    int nbytes = sqlite3_column_bytes(st, i);
    if (!text)
        text = "";
    PyObject *factory = connection->text_factory;
    // The factory is compared by identity. str, bytes and bytearray are built directly, while any
    // other callable receives the raw bytes and its result becomes the column value.
    if (factory == reinterpret_cast<PyObject *>(&PyUnicode_Type)) {
        PyObject *value = PyUnicode_DecodeUTF8(text, nbytes, nullptr);
        // Only a decoding failure is replaced by the OperationalError with the column name; other
        // failures, such as lack of memory, pass through unchanged.
        if (!value && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
            return decode_text_error(self, i, text, nbytes);
        return value;
    }
    if (factory == reinterpret_cast<PyObject *>(&PyBytes_Type))
        return PyBytes_FromStringAndSize(text, nbytes);
    if (factory == reinterpret_cast<PyObject *>(&PyByteArray_Type))
        return PyByteArray_FromStringAndSize(text, nbytes);
    ext::Ref raw = ext::Ref::steal(PyBytes_FromStringAndSize(text, nbytes));
    if (!raw)
        return nullptr;
    return PyObject_CallOneArg(factory, raw.get());
}

// Converts the row the statement currently stands on and does not step it, so a second call
// without a step in between would read the same row.
static PyObject *fetch_one_row(CursorObject *self) noexcept {
    ConnectionObject *connection = self->connection;
    sqlite3_stmt *st = self->statement->st;
    int n = sqlite3_data_count(st);
    ext::Ref row = ext::Ref::steal(PyTuple_New(n));
    if (!row)
        return nullptr;
    PyObject *map = connection->detect_types ? self->row_cast_map : nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject *converter = nullptr;
        // A column beyond the end of the map, or with None as its entry, is converted by its
        // storage class instead.
        if (map && PyList_GET_SIZE(map) > i) {
            converter = PyList_GET_ITEM(map, i);
            if (converter == Py_None)
                converter = nullptr;
        }
        ext::Ref value;
        if (converter) {
            const void *blob = sqlite3_column_blob(st, i);
            // SQLite returns a null pointer for SQL NULL, for a zero-length value and when memory
            // runs out. The error code singles out the last case; the other two give None without
            // calling the converter.
            if (!blob) {
                if (sqlite3_errcode(connection->db) == SQLITE_NOMEM)
                    return PyErr_NoMemory();
                value = ext::Ref::borrow(Py_None);
            } else {
                // The bytes are copied before the converter runs, because SQLite's pointer is
                // valid only until the column is converted again or the statement moves on. The
                // converter gets bytes whatever the storage class: an integer 12 arrives as b"12".
                ext::Ref raw = ext::Ref::steal(PyBytes_FromStringAndSize(
                    static_cast<const char *>(blob), sqlite3_column_bytes(st, i)));
                if (!raw)
                    return nullptr;
                value = ext::Ref::steal(PyObject_CallOneArg(converter, raw.get()));
            }
        } else {
            // The type is asked for before any column value is read, since its result is undefined
            // once a conversion has taken place.
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
                value = ext::Ref::borrow(Py_None);
                break;
            case SQLITE_INTEGER:
                value = ext::Ref::steal(PyLong_FromLongLong(sqlite3_column_int64(st, i)));
                break;
            case SQLITE_FLOAT:
                value = ext::Ref::steal(PyFloat_FromDouble(sqlite3_column_double(st, i)));
                break;
            case SQLITE_TEXT:
                value = ext::Ref::steal(convert_text(self, st, i));
                break;
            default: {
                const void *blob = sqlite3_column_blob(st, i);
                if (!blob && sqlite3_errcode(connection->db) == SQLITE_NOMEM)
                    return PyErr_NoMemory();
                // A zero-length blob comes back as a null pointer, so an empty string stands in
                // for it and the result is b"".
                value = ext::Ref::steal(PyBytes_FromStringAndSize(
                    blob ? static_cast<const char *>(blob) : "", sqlite3_column_bytes(st, i)));
            }
            }
        }
        if (!value)
            return nullptr;
        // PyTuple_SET_ITEM takes over the reference, hence the release. On an early return the
        // tuple is freed with its remaining slots still null, which tuple deallocation accepts.
        PyTuple_SET_ITEM(row.get(), i, value.release());
    }
    if (PyErr_Occurred())
        return nullptr;
    return row.release();
}

// ---- execution ----------------------------------------------------------------------------

static int set_error_from_cause(PyObject *cls, const char *message) noexcept {
    // Has the effect of "raise cls(message) from cause". Both setters take over a reference to
    // cause, so one is added for the first. The constant -1 lets the caller return the result
    // directly.
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_SetString(cls, message);
    PyObject *exc = PyErr_GetRaisedException();
    if (cause) {
        PyException_SetContext(exc, Py_NewRef(cause));
        PyException_SetCause(exc, cause); // steals cause
    }
    PyErr_SetRaisedException(exc);
    return -1;
}

static PyObject *build_description(CursorObject *self, sqlite3_stmt *st, int columns) noexcept {
    ext::Ref description = ext::Ref::steal(PyTuple_New(columns));
    if (!description)
        return nullptr;
    for (int i = 0; i < columns; ++i) {
        ext::Ref name = ext::Ref::steal(build_column_name(self, sqlite3_column_name(st, i)));
        if (!name)
            return nullptr;
        // Each entry is the seven-item tuple that DB-API expects; only the name is known, and the
        // other six items are None.
        PyObject *entry =
            PyTuple_Pack(7, name.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None);
        if (!entry)
            return nullptr;
        PyTuple_SET_ITEM(description.get(), i, entry);
    }
    return description.release();
}

// Runs `sql` once per parameter set while the cursor is marked in use: prepares (or takes from
// the cache) the statement, opens the legacy implicit transaction, binds, steps, and fills
// description, rowcount and lastrowid.  0, or -1 with an exception set.
static int query_execute_in_use(CursorObject *self, int multiple, PyObject *sql,
                                PyObject *parameters) noexcept {
    ConnectionObject *connection = self->connection;
    sqlite_state *state = connection->state;
    ext::Ref iterator;
    // Both modes are reduced to one iterator, so a single loop serves them. A plain execute wraps
    // its parameters in a one-element tuple, and the loop therefore runs once.
    if (multiple) {
        iterator = PyIter_Check(parameters) ? ext::Ref::borrow(parameters)
                                            : ext::Ref::steal(PyObject_GetIter(parameters));
    } else {
        // One parameter set: the given one, or an empty tuple.
        ext::Ref params =
            parameters ? ext::Ref::borrow(parameters) : ext::Ref::steal(PyTuple_New(0));
        if (!params)
            return -1;
        ext::Ref one = ext::Ref::steal(PyTuple_Pack(1, params.get()));
        if (!one)
            return -1;
        iterator = ext::Ref::steal(PyObject_GetIter(one.get()));
    }
    if (!iterator)
        return -1;
    // Python code ran above and runs again below (iteration, adapters, callbacks): any of it
    // may close the connection, so it is checked again before each use of its handle.
    if (!sqlite_check_connection(connection))
        return -1;

    // Cleared before anything is prepared, so that a statement that fails or returns no columns
    // does not show the description of the previous one.
    Py_XSETREF(self->description, Py_NewRef(Py_None));
    // Ends the cursor's previous read. It also means that a busy statement found further down is
    // in use elsewhere and not by this cursor's last query.
    if (self->statement)
        stmt_reset(self->statement);

    // Held: a callback run while the statement is prepared may close the connection.
    ext::Ref cache = ext::Ref::borrow(connection->statement_cache);
    PyObject *stmt_obj = PyObject_CallOneArg(cache.get(), sql);
    Py_XSETREF(self->statement, reinterpret_cast<StatementObject *>(stmt_obj));
    if (!self->statement || !sqlite_check_connection(connection))
        return -1;
    // executemany has no place for the rows of a query, so a statement that only reads is
    // rejected, as is a text without a statement. This happens before any parameter set is taken
    // from the iterator.
    if (multiple && (!self->statement->st || sqlite3_stmt_readonly(self->statement->st))) {
        PyErr_SetString(state->ProgrammingError, "executemany() can only execute DML statements.");
        return -1;
    }
    if (self->statement->st && sqlite3_stmt_busy(self->statement->st)) {
        // Another cursor is fetching from the cached one: use a private statement.
        PyObject *fresh = sqlite_statement_create(connection, sql);
        if (!fresh)
            return -1;
        Py_SETREF(self->statement, reinterpret_cast<StatementObject *>(fresh));
    }
    stmt_reset(self->statement);
    StatementObject *statement = self->statement;
    // Keep the statement alive: a callback may re-enter and replace the cursor's reference.
    ext::Ref keep = ext::Ref::borrow(reinterpret_cast<PyObject *>(statement));
    sqlite3_stmt *st = statement->st;
    // DML starts at 0 so that the loop can add the changes of each parameter set; other statements
    // keep -1.
    self->rowcount = statement->is_dml ? 0L : -1L;

    // A transaction is opened only in legacy mode, with an isolation level set, for DML, and when
    // none is open yet: a non-zero sqlite3_get_autocommit means no transaction. It is done once
    // before the loop, so all sets of an executemany share it.
    if (connection->autocommit == AutocommitMode::legacy && connection->isolation_level &&
        statement->is_dml && sqlite3_get_autocommit(connection->db)) {
        if (begin_transaction(connection) < 0)
            return -1;
    }

    for (;;) {
        ext::Ref params = ext::Ref::steal(PyIter_Next(iterator.get()));
        if (!params)
            break;
        bind_parameters(connection, statement, params.get());
        if (PyErr_Occurred() || !sqlite_check_connection(connection))
            return -1;
        if (!st)
            continue; // no statement in the text: nothing to step
        int rc = stmt_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            // A Python callback that failed during the step may have left its exception. It is
            // printed or dropped, depending on the traceback setting, so that the SQLite error can
            // be raised in its place.
            if (PyErr_Occurred()) {
                if (state->enable_callback_tracebacks)
                    PyErr_Print();
                else
                    PyErr_Clear();
            }
            sqlite_raise(state, connection->db, rc);
            return -1;
        }
        if (PyErr_Occurred())
            return -1; // left by a failing collation
        if (!sqlite_check_connection(connection))
            return -1;
        // Built after the step, because SQLite may prepare the statement again on its first step
        // after a schema change, and the columns are only settled then.
        if (build_row_cast_map(self) < 0)
            return set_error_from_cause(state->OperationalError,
                                        "Error while building row_cast_map");
        int columns = sqlite3_column_count(st);
        // The description is built once, at the first parameter set that yields columns. A
        // statement without result columns, such as a plain INSERT, leaves it None.
        if (self->description == Py_None && columns > 0) {
            PyObject *d = build_description(self, st, columns);
            if (!d)
                return -1;
            Py_SETREF(self->description, d);
        }
        // Three sets that insert one row each bring rowcount to 3. The reset makes the statement
        // ready for the next binding. After SQLITE_ROW it is left standing on its first row, which
        // the first fetch reads.
        if (rc == SQLITE_DONE) {
            if (statement->is_dml)
                self->rowcount += sqlite3_changes(connection->db);
            stmt_reset(statement);
        }
    }
    if (PyErr_Occurred())
        return -1; // from the parameter iterator
    if (!sqlite_check_connection(connection))
        return -1;
    // The row id belongs to the connection, so a SELECT also stores the id of the latest insert.
    // executemany leaves lastrowid as it was.
    if (!multiple) {
        sqlite3_int64 rowid = sqlite3_last_insert_rowid(connection->db);
        Py_XSETREF(self->lastrowid, PyLong_FromLongLong(rowid));
        if (!self->lastrowid)
            return -1;
    }
    return 0;
}

PyObject *sqlite_query_execute(CursorObject *self, int multiple, PyObject *sql,
                               PyObject *parameters) noexcept {
    int rc;
    // A cursor that fails this check still goes through the common cleanup, so its old statement
    // is dropped and rowcount returns to -1. A cursor that is busy returns at once and skips the
    // cleanup.
    if (!check_cursor_usable(self)) {
        rc = -1;
    } else {
        if (!check_cursor_idle(self))
            return nullptr; // the running execution owns it all
        // Marks the cursor as in use for this block only, so that Python code called during the
        // execution cannot start another one on it.
        ext::InUse<CursorObject> running(self);
        rc = query_execute_in_use(self, multiple, sql, parameters);
    }
    if (rc < 0) {
        reset_and_drop_statement(self);
        self->rowcount = -1;
        return nullptr;
    }
    // The statement is kept only while a row is waiting to be fetched. Otherwise the field becomes
    // null, which cursor_iternext takes as the end of the results.
    if (self->statement && !(self->statement->st && sqlite3_stmt_busy(self->statement->st)))
        Py_CLEAR(self->statement);
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

/*@signet
class Cursor:
    def execute(self: CursorObject, sql: unicode,
                parameters: object(shown="()") = NULL, /):
        "Executes an SQL statement."
@end*/
static PyObject *sqlite_cursor_execute_impl(CursorObject *self, PyObject *sql,
                                            PyObject *parameters) noexcept {
    return sqlite_query_execute(self, 0, sql, parameters);
}

/*@signet
class Cursor:
    def executemany(self: CursorObject, sql: unicode, seq_of_parameters: object, /):
        "Repeatedly executes an SQL statement."
@end*/
static PyObject *sqlite_cursor_executemany_impl(CursorObject *self, PyObject *sql,
                                                PyObject *seq_of_parameters) noexcept {
    return sqlite_query_execute(self, 1, sql, seq_of_parameters);
}

/*@signet
class Cursor:
    def executescript(self: CursorObject, sql_script: unicode, /):
        "Executes multiple SQL statements at once."
@end*/
static PyObject *sqlite_cursor_executescript_impl(CursorObject *self,
                                                  PyObject *script_obj) noexcept {
    if (!check_cursor(self))
        return nullptr;
    Py_ssize_t size;
    const char *script = PyUnicode_AsUTF8AndSize(script_obj, &size);
    if (!script)
        return nullptr;
    // SQLite stops reading at the first NUL, so text after an embedded one would be skipped
    // without notice; comparing the two lengths finds it.
    if (std::strlen(script) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    ConnectionObject *connection = self->connection;
    sqlite_state *state = connection->state;
    sqlite3 *db = connection->db;
    // Passing -1 reads the limit without changing it. The limit is an int, so this test also
    // bounds the length before it is cast to int in the loop.
    if (size > sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        PyErr_SetString(connection->DataError, "query string is too large");
        return nullptr;
    }
    // In legacy mode a transaction that is still open is committed before the script starts. A
    // zero from sqlite3_get_autocommit means that one is open.
    if (connection->autocommit == AutocommitMode::legacy && !sqlite3_get_autocommit(db)) {
        int rc;
        {
            ext::GilReleased unlocked;
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_OK)
            return sqlite_raise(state, db, rc);
    }
    const char *tail = script;
    for (;;) {
        const char *next = nullptr;
        bool empty = false;
        int rc;
        {
            ext::GilReleased unlocked;
            sqlite3_stmt *st = nullptr;
            // The length counts the closing NUL, which lets SQLite use the text in place instead
            // of copying it. For a script of 20 bytes with 12 already used it is 20 - 12 + 1 = 9.
            int len = static_cast<int>(size - (tail - script)) + 1;
            rc = sqlite3_prepare_v2(db, tail, len, &st, &next);
            if (rc == SQLITE_OK) {
                if (!st) {
                    empty = true; // only whitespace or comments were left
                } else {
                    // Rows produced by a script are stepped over and dropped. The loop ends with
                    // done or an error, and sqlite3_finalize turns this into SQLITE_OK or that
                    // error.
                    do
                        rc = sqlite3_step(st);
                    while (rc == SQLITE_ROW);
                    rc = sqlite3_finalize(st);
                }
            }
        }
        // The first failure ends the script; statements that ran before it are not undone here.
        if (rc != SQLITE_OK) {
            sqlite_raise(state, db, rc);
            return nullptr;
        }
        if (PyErr_Occurred())
            return nullptr; // left by a failing collation
        // next points just behind the statement that was prepared, so a NUL there means the whole
        // script has been used.
        if (empty || !next || !*next)
            break;
        tail = next;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

// ---- fetching -----------------------------------------------------------------------------

static PyObject *cursor_iternext(PyObject *op) noexcept {
    // Works one step ahead: the execution has already stepped to the first row, so each call
    // converts the waiting row and then steps to the next. A null result without an exception
    // means the end.
    auto *self = reinterpret_cast<CursorObject *>(op);
    if (!check_cursor(self))
        return nullptr;
    if (!self->statement)
        return nullptr;
    ext::Ref keep = ext::Ref::borrow(reinterpret_cast<PyObject *>(self->statement));
    auto *statement = self->statement;
    ext::Ref row;
    {
        // The cursor counts as in use while converters and the text factory run, so they cannot
        // execute on it or close it and so replace the row being read.
        ext::InUse<CursorObject> converting(self);
        row = ext::Ref::steal(fetch_one_row(self));
    }
    // After a failed conversion the statement has not moved, so the next fetch tries the same row
    // again.
    if (!row)
        return nullptr;
    ConnectionObject *connection = self->connection;
    int rc = stmt_step(statement->st);
    if (rc == SQLITE_DONE) {
        // DML that returns rows has its final change count only when the last row has been stepped
        // past, so rowcount is set here and not during the execution.
        if (statement->is_dml)
            self->rowcount = static_cast<long>(sqlite3_changes(connection->db));
        stmt_reset(statement);
        // Other code may have given the cursor a new statement during the step; only the one that
        // has just finished is dropped.
        if (self->statement == statement)
            Py_CLEAR(self->statement);
    } else if (rc != SQLITE_ROW) {
        // An error while moving to the next row is reported at once, and the row already converted
        // is discarded with it.
        sqlite_raise(connection->state, connection->db, rc);
        reset_and_drop_statement(self);
        return nullptr;
    }
    if (PyErr_Occurred()) { // left by a failing collation
        reset_and_drop_statement(self);
        return nullptr;
    }
    if (!self->row_factory || self->row_factory == Py_None)
        return row.release();
    // Held for the call, because the factory may assign a new row_factory to the cursor. The
    // in-use mark is already gone and the step is done, so the factory can use the cursor itself.
    ext::Ref factory = ext::Ref::borrow(self->row_factory);
    return PyObject_CallFunctionObjArgs(factory.get(), op, row.get(), nullptr);
}

/*@signet
class Cursor:
    def fetchone(self: CursorObject, /):
        "Fetches one row from the resultset."
@end*/
static PyObject *sqlite_cursor_fetchone_impl(CursorObject *self) noexcept {
    PyObject *row = cursor_iternext(reinterpret_cast<PyObject *>(self));
    // The iterator protocol signals the end by null without an exception, which fetchone has to
    // turn into None; a null with an exception is passed on.
    if (!row && !PyErr_Occurred())
        Py_RETURN_NONE;
    return row;
}

static PyObject *fetch_rows(CursorObject *self, int maxrows) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    int taken = 0;
    for (;;) {
        ext::Ref row = ext::Ref::steal(cursor_iternext(reinterpret_cast<PyObject *>(self)));
        if (!row)
            break;
        if (PyList_Append(list.get(), row.get()) < 0)
            break;
        // The count is raised before it is compared, so a limit of 2 stops after the second row
        // without asking for a third. A maxrows of 0 is not matched by the first row or those
        // after it, which is how fetchall asks for no limit.
        if (++taken == maxrows)
            break;
    }
    // The end of the rows, the limit and a failure all leave the loop the same way, so the pending
    // exception decides. On failure the rows collected so far are dropped with the list.
    if (PyErr_Occurred())
        return nullptr;
    return list.release();
}

/*@signet
class Cursor:
    def fetchmany(self: CursorObject, /, size: object(shown="1") = NULL):
        """Fetches several rows from the resultset.

        size
          The default value is set by the Cursor.arraysize attribute."""
@end*/
static PyObject *sqlite_cursor_fetchmany_impl(CursorObject *self, PyObject *size) noexcept {
    int maxrows = self->arraysize;
    if (size) {
        // The attribute arraysize serves only when no size was given. An explicit None is not a
        // default: it is no integer and raises TypeError.
        maxrows = PyLong_AsInt(size);
        if (maxrows == -1 && PyErr_Occurred())
            return nullptr;
    }
    return fetch_rows(self, maxrows);
}

/*@signet
class Cursor:
    def fetchall(self: CursorObject, /):
        "Fetches all rows from the resultset."
@end*/
static PyObject *sqlite_cursor_fetchall_impl(CursorObject *self) noexcept {
    return fetch_rows(self, 0);
}

/*@signet
class Cursor:
    def setinputsizes(self: CursorObject, sizes: object, /):
        "Required by DB-API. Does nothing in sqlite3."
@end*/
static PyObject *sqlite_cursor_setinputsizes_impl(CursorObject *, PyObject *) noexcept {
    Py_RETURN_NONE;
}

/*@signet
class Cursor:
    def setoutputsize(self: CursorObject, size: object, column: object = None, /):
        "Required by DB-API. Does nothing in sqlite3."
@end*/
static PyObject *sqlite_cursor_setoutputsize_impl(CursorObject *, PyObject *, PyObject *) noexcept {
    Py_RETURN_NONE;
}

// ---- tables -------------------------------------------------------------------------------

static PyMemberDef cursor_members[] = {
    {"connection", T_OBJECT, offsetof(CursorObject, connection), Py_READONLY, nullptr},
    {"description", T_OBJECT, offsetof(CursorObject, description), Py_READONLY, nullptr},
    {"arraysize", Py_T_INT, offsetof(CursorObject, arraysize), 0, nullptr},
    {"lastrowid", T_OBJECT, offsetof(CursorObject, lastrowid), Py_READONLY, nullptr},
    {"rowcount", Py_T_LONG, offsetof(CursorObject, rowcount), Py_READONLY, nullptr},
    {"row_factory", T_OBJECT, offsetof(CursorObject, row_factory), 0, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CursorObject, in_weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyMethodDef cursor_methods[] = {
    sqlite_cursor_close_METHODDEF,
    sqlite_cursor_executemany_METHODDEF,
    sqlite_cursor_executescript_METHODDEF,
    sqlite_cursor_execute_METHODDEF,
    sqlite_cursor_fetchall_METHODDEF,
    sqlite_cursor_fetchmany_METHODDEF,
    sqlite_cursor_fetchone_METHODDEF,
    sqlite_cursor_setinputsizes_METHODDEF,
    sqlite_cursor_setoutputsize_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// A cursor is its own iterator, so a second for loop over it goes on where the first one stopped.
// No tp_new is given, so the inherited one supplies zeroed memory, and the fields are null until
// __init__ has run.
static PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, (void *)cursor_dealloc},
    {Py_tp_doc, const_cast<char *>("SQLite database cursor class.")},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)cursor_iternext},
    {Py_tp_methods, cursor_methods},
    {Py_tp_members, cursor_members},
    {Py_tp_init, (void *)sqlite_cursor_init},
    {Py_tp_traverse, (void *)cursor_traverse},
    {Py_tp_clear, (void *)cursor_clear},
    {0, nullptr},
};

// Subclassing is allowed, so a subclass may forget to call the base __init__, a case the methods
// test for. The immutable flag stops attributes from being set on the type itself.
PyType_Spec cursor_spec = {
    .name = "sqlite3.Cursor",
    .basicsize = sizeof(CursorObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = cursor_slots,
};
