// _sqlite3: the Connection's services: blobs, backup, serialization, run-time limits and
// configuration, interrupt, dump and extension loading.
#include "_sqlite.h"

#include <cstring>

/*@signet
module _sqlite3
prefix sqlite_
@end*/

// O&-style converter for 64-bit row ids: 1 on success, 0 with an exception set.
static int rowid_converter(PyObject *obj, void *out) noexcept {
    if (!PyLong_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected 'int'");
        return 0;
    }
    *static_cast<sqlite3_int64 *>(out) = sqlite_long_as_int64(obj);
    return !PyErr_Occurred();
}

#include "signet/services.h"

/*@signet
class Connection:
    def blobopen(self: ConnectionObject, table: str, column: str,
                 row: object(converter="rowid_converter", type="sqlite3_int64"), /, *,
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
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    sqlite3_blob *blob = nullptr;
    int rc;
    {
        ext::GilReleased unlocked;
        rc = sqlite3_blob_open(self->db, name, table, column, row, !readonly, &blob);
    }
    if (rc == SQLITE_MISUSE)
        return sqlite_raise(self->state, self->db, rc, self->state->InterfaceError);
    if (rc != SQLITE_OK)
        return sqlite_raise(self->state, self->db, rc);
    return sqlite_blob_create(self, blob);
}

/*@signet
class Connection:
    def backup(self: ConnectionObject, /,
               target: object(subclass_of="ext::type_state<sqlite_state>(Py_TYPE(self), "
                                          "&sqlite_module)->connection_type",
                              shown_type="sqlite3.Connection", type="ConnectionObject *"),
               *, pages: int = -1, progress: object = None, name: str(shown="'main'") = "main",
               sleep: double = 0.25):
        "Makes a backup of the database."
@end*/
static PyObject *sqlite_connection_backup_impl(ConnectionObject *self, ConnectionObject *target,
                                               int pages, PyObject *progress, const char *name,
                                               double sleep) noexcept {
    if (!sqlite_check_thread(self))
        return nullptr;
    int sleep_ms = sqlite_seconds_to_ms(sleep);
    if (!sqlite_check_connection(self) || !sqlite_check_connection(target))
        return nullptr;
    if (target == self) {
        PyErr_SetString(PyExc_ValueError, "target cannot be the same connection instance");
        return nullptr;
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress argument must be a callable");
        return nullptr;
    }
    if (pages == 0)
        pages = -1;
    sqlite3 *bck_db = target->db;
    sqlite3_backup *backup;
    {
        ext::GilReleased unlocked;
        backup = sqlite3_backup_init(bck_db, "main", self->db, name);
    }
    if (!backup)
        return sqlite_raise(self->state, bck_db, SQLITE_OK);
    int rc;
    do {
        {
            ext::GilReleased unlocked;
            rc = sqlite3_backup_step(backup, pages);
        }
        if (progress != Py_None) {
            int remaining = sqlite3_backup_remaining(backup);
            int pagecount = sqlite3_backup_pagecount(backup);
            ext::Ref r =
                ext::Ref::steal(PyObject_CallFunction(progress, "iii", rc, remaining, pagecount));
            if (!r) {
                ext::GilReleased unlocked;
                sqlite3_backup_finish(backup);
                return nullptr; // the callback's exception
            }
        }
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            ext::GilReleased unlocked;
            sqlite3_sleep(sleep_ms);
        }
        // A locked source retries for ever: a signal handler's exception (Ctrl-C) ends the copy,
        // leaving the target as SQLite leaves it.
        if (PyErr_CheckSignals() < 0) {
            ext::GilReleased unlocked;
            sqlite3_backup_finish(backup);
            return nullptr;
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    {
        ext::GilReleased unlocked;
        rc = sqlite3_backup_finish(backup);
    }
    if (rc != SQLITE_OK)
        return sqlite_raise(self->state, bck_db, rc);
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
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    sqlite3_int64 size = 0;
    unsigned char *data;
    bool copied = false;
    sqlite3 *db = self->db;
    {
        ext::InUse<ConnectionObject> in_use(self);
        ext::GilReleased unlocked;
        data = sqlite3_serialize(db, name, &size, SQLITE_SERIALIZE_NOCOPY);
        if (!data) {
            data = sqlite3_serialize(db, name, &size, 0);
            copied = data != nullptr;
        }
    }
    if (!data) {
        PyErr_Format(self->OperationalError, "unable to serialize '%s'", name);
        return nullptr;
    }
    PyObject *out = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
    if (copied)
        sqlite3_free(data);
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
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    sqlite3_int64 size = static_cast<sqlite3_int64>(data->len);
    auto *buf = static_cast<unsigned char *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!buf)
        return PyErr_NoMemory(); // also for empty data: SQLite gives no zero-byte block
    const void *src = data->buf;
    int rc;
    sqlite3 *db = self->db;
    {
        ext::InUse<ConnectionObject> in_use(self);
        ext::GilReleased unlocked;
        std::memcpy(buf, src, static_cast<size_t>(size));
        // SQLite owns buf from here on, also on failure.
        rc = sqlite3_deserialize(db, name, buf, size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    }
    if (rc != SQLITE_OK)
        return sqlite_raise(self->state, self->db, rc);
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
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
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
static PyObject *sqlite_connection_getlimit_impl(ConnectionObject *self, int category) noexcept {
    return sqlite_connection_setlimit_impl(self, category, -1);
}

static bool is_known_config(int op) noexcept {
    return op >= SQLITE_DBCONFIG_ENABLE_FKEY && op <= SQLITE_DBCONFIG_TRUSTED_SCHEMA;
}

// A boolean option of sqlite3_db_config: `value` 1 or 0 sets it, -1 only reads it; its value
// afterwards goes to *actual.  0, or -1 with an exception set.
static int db_config(ConnectionObject *self, int op, int value, int *actual) noexcept {
    if (!sqlite_check_thread_and_connection(self))
        return -1;
    if (!is_known_config(op)) {
        PyErr_Format(PyExc_ValueError, "unknown config 'op': %d", op);
        return -1;
    }
    int rc = sqlite3_db_config(self->db, op, value, actual);
    if (rc != SQLITE_OK) {
        sqlite_raise(self->state, self->db, rc);
        return -1;
    }
    return 0;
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
    int actual;
    if (db_config(self, op, enable, &actual) < 0)
        return nullptr;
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
    int actual;
    if (db_config(self, op, -1, &actual) < 0)
        return nullptr;
    return PyBool_FromLong(actual);
}

/*@signet
class Connection:
    def interrupt(self: ConnectionObject, /):
        "Abort any pending database operation."
@end*/
static PyObject *sqlite_connection_interrupt_impl(ConnectionObject *self) noexcept {
    // No thread check: interrupting from another thread is the point.
    if (!sqlite_check_connection(self))
        return nullptr;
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
    if (!sqlite_check_connection(self))
        return nullptr;
    ext::Ref dump_module = ext::Ref::steal(PyImport_ImportModule("sqlite3.dump"));
    if (!dump_module)
        return nullptr;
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
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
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
    if (PySys_Audit("sqlite3.load_extension", "Os", self, extension_name) < 0)
        return nullptr;
    if (!sqlite_check_thread_and_connection(self))
        return nullptr;
    char *message = nullptr;
    if (sqlite3_load_extension(self->db, extension_name, entrypoint, &message) != SQLITE_OK) {
        PyErr_SetString(self->OperationalError, message ? message : "Error loading extension");
        sqlite3_free(message);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- tables -------------------------------------------------------------------------------

// Joined to the Connection type's own table by the exec step.
PyMethodDef sqlite_connection_service_methods[] = {
    sqlite_connection_backup_METHODDEF,
    sqlite_connection_enable_load_extension_METHODDEF,
    sqlite_connection_interrupt_METHODDEF,
    sqlite_connection_iterdump_METHODDEF,
    sqlite_connection_load_extension_METHODDEF,
    sqlite_connection_setlimit_METHODDEF,
    sqlite_connection_getlimit_METHODDEF,
    sqlite_connection_serialize_METHODDEF,
    sqlite_connection_deserialize_METHODDEF,
    sqlite_connection_blobopen_METHODDEF,
    sqlite_connection_setconfig_METHODDEF,
    sqlite_connection_getconfig_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
