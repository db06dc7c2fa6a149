// _sqlite3, private: the module state, the object records and the functions the sources share.
#pragma once

#include "ext/ext.h"

#include <sqlite3.h>

#include <climits>
#include <tuple>

struct sqlite_state {
    // Exception classes, owned; connections copy borrowed pointers to them.
    PyObject *DataError, *DatabaseError, *Error, *IntegrityError, *InterfaceError, *InternalError,
        *NotSupportedError, *OperationalError, *ProgrammingError, *Warning;
    PyObject *converters;       // owned dict: upper-cased type name -> converter
    PyObject *lru_cache;        // owned: functools.lru_cache
    PyObject *adapters;         // owned dict: (type, protocol) -> adapter
    int base_type_adapted;      // 0 -> 1 once an adapter for int/float/str/bytearray exists
    int enable_callback_tracebacks;
    PyTypeObject *blob_type, *connection_type, *cursor_type, *prepare_protocol_type, *row_type,
        *statement_type;   // owned; created by the exec step
    // Interned names, owned; not visited by traverse.
    PyObject *str___adapt__, *str___conform__, *str_executescript, *str_finalize, *str_inverse,
        *str_step, *str_upper, *str_value;

    auto gc_refs() {
        return std::tie(DataError, DatabaseError, Error, IntegrityError, InterfaceError,
                        InternalError, NotSupportedError, OperationalError, ProgrammingError,
                        Warning, blob_type, connection_type, cursor_type, prepare_protocol_type,
                        row_type, statement_type, converters, lru_cache, adapters);
    }
    auto name_refs() {
        return std::tie(str___adapt__, str___conform__, str_executescript, str_finalize,
                        str_inverse, str_step, str_upper, str_value);
    }
};

enum class AutocommitMode : int { legacy = -1, disabled = 0, enabled = 1 };

// Ties a Python callable handed to SQLite to the module whose state its callbacks use.
struct CallbackContext {
    PyObject *callable;      // owned
    PyObject *module;        // owned: keeps `state` alive
    sqlite_state *state;   // borrowed from module
};

struct ConnectionObject {
    PyObject_HEAD
    sqlite3 *db;              // owned; null before a successful __init__ and after close
    sqlite_state *state;    // the defining module's state; not a reference
    int detect_types;         // PARSE_DECLTYPES | PARSE_COLNAMES
    const char *isolation_level;   // one of the static level strings, or null for None
    AutocommitMode autocommit;
    int check_same_thread;
    int initialized;          // 1 once __init__ opened the database and filled the record
    unsigned long thread_ident;
    PyObject *statement_cache;   // owned: lru_cache wrapper around this connection
    PyObject *cursors;           // owned list of weak references to cursors
    PyObject *blobs;             // owned list of weak references to blobs
    int created_cursors;         // cursor() calls since the last pruning
    PyObject *row_factory;       // owned
    PyObject *text_factory;      // owned
    CallbackContext *trace_ctx, *progress_ctx, *authorizer_ctx;   // owned, or null
    // serialize() or deserialize() is inside SQLite, which may call our hooks there: the
    // handle must not be closed under it.
    int library_calls;
    // Borrowed copies of the module's exception classes, valid while the module lives.
    PyObject *Warning, *Error, *InterfaceError, *DatabaseError, *DataError, *OperationalError,
        *IntegrityError, *InternalError, *ProgrammingError, *NotSupportedError;
};

struct StatementObject {
    PyObject_HEAD
    sqlite3_stmt *st;   // owned; null when the text held no statement at all
    int is_dml;         // INSERT, UPDATE, DELETE or REPLACE; fixed at creation
};

struct CursorObject {
    PyObject_HEAD
    ConnectionObject *connection;   // owned; null until __init__ ran
    PyObject *description;             // owned
    PyObject *row_cast_map;            // owned list, or null
    int arraysize;
    PyObject *lastrowid;               // owned
    long rowcount;
    PyObject *row_factory;             // owned, or null (reads as None)
    StatementObject *statement;     // owned, or null
    int closed;
    int locked;                        // an execution or row conversion is running
    int initialized;
    PyObject *in_weakreflist;
};

struct RowObject {
    PyObject_HEAD
    PyObject *data;          // owned tuple
    PyObject *description;   // owned: the cursor's description at creation
};

struct BlobObject {
    PyObject_HEAD
    ConnectionObject *connection;   // owned
    sqlite3_blob *blob;                // owned; null once closed
    int offset;                        // 0..length
    PyObject *in_weakreflist;
    // Calls running on the handle with the GIL released (other threads, check_same_thread
    // false); a close meanwhile parks the handle in `orphan` and the last such call closes it.
    int users;
    sqlite3_blob *orphan;              // owned
};

struct PrepareProtocolObject {
    PyObject_HEAD
};

extern PyModuleDef sqlite_module;

// module.cpp
sqlite_state *sqlite_get_state(PyObject *module) noexcept;
sqlite_state *sqlite_get_state_by_type(PyTypeObject *type) noexcept;
// Milliseconds for a timeout in seconds: truncated, saturated to the int range, NaN gives 0.
int sqlite_seconds_to_ms(double seconds) noexcept;

// util.cpp
int sqlite_seterror(sqlite_state *state, sqlite3 *db) noexcept;
const char *sqlite_error_name(int code) noexcept;
// After a call on `db` failed with `rc` (and no Python exception is pending): the handle's
// error, or, when it recorded none, the class mapped from `rc` with SQLite's text for it.
void sqlite_raise_failure(sqlite_state *state, sqlite3 *db, int rc) noexcept;
// `cls` with SQLite's text for the result code `rc`.
void sqlite_raise_errstr(PyObject *cls, int rc) noexcept;
sqlite3_int64 sqlite_long_as_int64(PyObject *obj) noexcept;
struct error_code_row {
    const char *name;
    int value;
};
extern const error_code_row error_codes[];
// TypeError "<function>() <argument> must be <expected>, not <type>"; returns null.
PyObject *sqlite_bad_argument(const char *function, const char *argument, const char *expected,
                                PyObject *got) noexcept;

// connection.cpp
int sqlite_check_thread(ConnectionObject *self) noexcept;
int sqlite_check_connection(ConnectionObject *self) noexcept;
int sqlite_connection_setup_types(PyObject *module) noexcept;

// statement.cpp
PyObject *sqlite_statement_create(ConnectionObject *connection, PyObject *sql) noexcept;
PyObject *sqlite_statement_cache_new(ConnectionObject *connection, sqlite_state *state,
                              int maxsize) noexcept;
int sqlite_statement_setup_types(PyObject *module) noexcept;

// cursor.cpp
PyObject *sqlite_query_execute(CursorObject *self, int multiple, PyObject *sql,
                                  PyObject *parameters) noexcept;
int sqlite_cursor_setup_types(PyObject *module) noexcept;

// row.cpp
int sqlite_row_setup_types(PyObject *module) noexcept;

// blob.cpp
int sqlite_blob_setup_types(PyObject *module) noexcept;
void sqlite_close_all_blobs(ConnectionObject *self) noexcept;
// A new Blob over an open handle (which it owns from here on, also on failure).
PyObject *sqlite_blob_create(ConnectionObject *connection, sqlite3_blob *handle) noexcept;

// prepare_protocol.cpp
int sqlite_prepare_protocol_setup_types(PyObject *module) noexcept;

// microprotocols.cpp
int sqlite_microprotocols_init(PyObject *module) noexcept;
int sqlite_microprotocols_add(sqlite_state *state, PyTypeObject *type, PyObject *proto,
                                PyObject *cast) noexcept;
PyObject *sqlite_microprotocols_adapt(sqlite_state *state, PyObject *obj, PyObject *proto,
                                        PyObject *alt) noexcept;
