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
    PyObject *converters;  // owned dict: upper-cased type name -> converter
    PyObject *lru_cache;   // owned: functools.lru_cache
    PyObject *adapters;    // owned dict: (type, protocol) -> adapter
    int base_type_adapted; // 0 -> 1 once an adapter for int/float/str/bytearray exists
    int enable_callback_tracebacks;
    PyTypeObject *blob_type, *connection_type, *cursor_type, *prepare_protocol_type, *row_type,
        *statement_type; // owned; created by the exec step
    // Interned names, owned; not visited by traverse.
    PyObject *str___adapt__, *str___conform__, *str_executescript, *str_finalize, *str_inverse,
        *str_step, *str_upper, *str_value;

    auto refs() {
        return std::tie(DataError, DatabaseError, Error, IntegrityError, InterfaceError,
                        InternalError, NotSupportedError, OperationalError, ProgrammingError,
                        Warning, blob_type, connection_type, cursor_type, prepare_protocol_type,
                        row_type, statement_type, converters, lru_cache, adapters);
    }
    auto names() {
        return std::tie(str___adapt__, str___conform__, str_executescript, str_finalize,
                        str_inverse, str_step, str_upper, str_value);
    }
};

enum class AutocommitMode : int { legacy = -1, disabled = 0, enabled = 1 };

// Ties a Python callable handed to SQLite to the module whose state its callbacks use.
struct CallbackContext {
    PyObject *callable;  // owned
    PyObject *module;    // owned: keeps `state` alive
    sqlite_state *state; // borrowed from module

    auto refs() { return std::tie(callable, module); }
};

struct ConnectionObject {
    PyObject_HEAD
    sqlite3 *db; // owned; null before a successful __init__ and after close
    // Borrowed, set by __init__: the state of the module that made the connection's type,
    // which that type keeps alive; the hot paths and the callbacks reach it without a lookup.
    sqlite_state *state;
    int detect_types;            // PARSE_DECLTYPES | PARSE_COLNAMES
    const char *isolation_level; // one of the static level strings, or null for None
    AutocommitMode autocommit;
    int check_same_thread;
    int initialized; // 1 once __init__ opened the database and filled the record
    unsigned long thread_ident;
    PyObject *statement_cache; // owned: lru_cache wrapper around this connection
    PyObject *cursors;         // owned list of weak references to cursors
    PyObject *blobs;           // owned list of weak references to blobs
    int created_cursors;       // cursor() calls since the last pruning
    int created_blobs;         // blobs opened since the last pruning
    PyObject *row_factory;     // owned
    PyObject *text_factory;    // owned
    CallbackContext *trace_ctx, *progress_ctx, *authorizer_ctx; // owned, or null
    // serialize() or deserialize() running inside SQLite with the GIL released (ext::InUse):
    // SQLite may call our hooks there, and close() refuses until they return.
    int users;
    // Borrowed copies of the module's exception classes, valid while the module lives.
    PyObject *Warning, *Error, *InterfaceError, *DatabaseError, *DataError, *OperationalError,
        *IntegrityError, *InternalError, *ProgrammingError, *NotSupportedError;

    auto refs() { return std::tie(statement_cache, cursors, blobs, row_factory, text_factory); }
};

struct StatementObject {
    PyObject_HEAD
    sqlite3_stmt *st; // owned; null when the text held no statement at all
    int is_dml;       // INSERT, UPDATE, DELETE or REPLACE; fixed at creation
};

struct CursorObject {
    PyObject_HEAD
    ConnectionObject *connection; // owned; null until __init__ ran
    PyObject *description;        // owned
    PyObject *row_cast_map;       // owned list, or null
    int arraysize;
    PyObject *lastrowid; // owned
    long rowcount;
    PyObject *row_factory;      // owned, or null (reads as None)
    StatementObject *statement; // owned, or null
    int closed;
    // An execution or a row conversion is running (ext::InUse): the Python code it calls may
    // not use or close this cursor meanwhile.
    int users;
    int initialized;
    PyObject *in_weakreflist;

    auto refs() {
        return std::tie(connection, description, row_cast_map, lastrowid, row_factory, statement);
    }
};

struct RowObject {
    PyObject_HEAD
    PyObject *data;        // owned tuple
    PyObject *description; // owned: the cursor's description at creation

    auto refs() { return std::tie(data, description); }
};

struct BlobObject {
    PyObject_HEAD
    ConnectionObject *connection; // owned
    sqlite3_blob *blob;           // owned; null once closed
    int offset;                   // 0..length
    PyObject *in_weakreflist;
    // Calls running on the handle with the GIL released (ext::InUse; other threads,
    // check_same_thread false); a close meanwhile parks the handle in `orphan` and the last
    // such call closes it.
    int users;
    sqlite3_blob *orphan; // owned

    auto refs() { return std::tie(connection); }
};

struct PrepareProtocolObject {
    PyObject_HEAD
};

extern PyModuleDef sqlite_module;

// module.cpp
// Milliseconds for a timeout in seconds: truncated, saturated to the int range, NaN gives 0.
int sqlite_seconds_to_ms(double seconds) noexcept;
// An int as a 64-bit SQLite integer; -1 with OverflowError set when it does not fit.
sqlite3_int64 sqlite_long_as_int64(PyObject *obj) noexcept;

// errors.cpp
// The exception for a failed SQLite call; returns nullptr.  An exception already set (a
// callback's) stays.  Otherwise the class comes from the handle's recorded error, or, when
// `db` recorded none, from the call's own result code `rc`, with SQLite's text for it; the
// exception carries the extended code and its name.  With `cls`, that class is raised with
// SQLite's text for `rc` alone.
PyObject *sqlite_raise(sqlite_state *state, sqlite3 *db, int rc, PyObject *cls = nullptr) noexcept;
// Adds the SQLITE_* result-code constants to the module; 0, or -1 with an exception set.
int sqlite_add_error_codes(PyObject *module) noexcept;
// TypeError "<function>() <argument> must be <expected>, not <type>"; returns null.
PyObject *sqlite_bad_argument(const char *function, const char *argument, const char *expected,
                              PyObject *got) noexcept;

// connection.cpp
extern PyType_Spec connection_spec;
int sqlite_check_thread(ConnectionObject *self) noexcept;
int sqlite_check_connection(ConnectionObject *self) noexcept;
int sqlite_check_thread_and_connection(ConnectionObject *self) noexcept;

// functions.cpp: user functions, aggregates, collations and the hooks
extern PyMethodDef sqlite_connection_function_methods[];
// Unregisters the hooks whose contexts the connection owns, so that no later step of a
// statement that outlives the connection reaches a freed context.
void sqlite_remove_hooks(sqlite3 *db) noexcept;
void sqlite_free_hook_contexts(ConnectionObject *self) noexcept;

// services.cpp: blobs, backup, serialization, limits, configuration, dump, extensions
extern PyMethodDef sqlite_connection_service_methods[];

// statement.cpp
extern PyType_Spec statement_spec;
PyObject *sqlite_statement_create(ConnectionObject *connection, PyObject *sql) noexcept;
PyObject *sqlite_statement_cache_new(ConnectionObject *connection, sqlite_state *state,
                                     int maxsize) noexcept;

// cursor.cpp
extern PyType_Spec cursor_spec;
PyObject *sqlite_query_execute(CursorObject *self, int multiple, PyObject *sql,
                               PyObject *parameters) noexcept;

// row.cpp
extern PyType_Spec row_spec;

// blob.cpp
extern PyType_Spec blob_spec;
void sqlite_close_all_blobs(ConnectionObject *self) noexcept;
// A new Blob over an open handle (which it owns from here on, also on failure).
void sqlite_drop_dead_references(PyObject *&list, int &registered) noexcept;
PyObject *sqlite_blob_create(ConnectionObject *connection, sqlite3_blob *handle) noexcept;

// prepare_protocol.cpp
extern PyType_Spec prepare_protocol_spec;

// microprotocols.cpp
int sqlite_microprotocols_init(PyObject *module) noexcept;
int sqlite_microprotocols_add(sqlite_state *state, PyTypeObject *type, PyObject *proto,
                              PyObject *cast) noexcept;
PyObject *sqlite_microprotocols_adapt(sqlite_state *state, PyObject *obj, PyObject *proto,
                                      PyObject *alt) noexcept;
