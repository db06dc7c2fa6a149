// _dbm: ndbm database files as mappings of bytes to bytes, through Berkeley DB's ndbm entry
// points.  No call releases the GIL: it serialises every use of a handle.
#include "ext/ext.h"
#include "ext/keyvalue.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstring>

// Berkeley DB's ndbm interface; its header also maps the historic dbm and hsearch names onto
// its own with macros, which would rename ours: they go, and the entry points are called by
// their own names.
#define DB_DBM_HSEARCH 1
#include <db.h>
#undef dbm_clearerr
#undef dbm_close
#undef dbm_delete
#undef dbm_dirfno
#undef dbm_error
#undef dbm_fetch
#undef dbm_firstkey
#undef dbm_nextkey
#undef dbm_open
#undef dbm_pagfno
#undef dbm_rdonly
#undef dbm_store
#undef dbminit
#undef dbmclose
#undef fetch
#undef firstkey
#undef nextkey
#undef store
#undef hcreate
#undef hdestroy
#undef hsearch

struct dbm_state {
    PyTypeObject *dbm_type; // owned; made by the exec step, not published
    PyObject *dbm_error;    // owned; _dbm.error, an OSError subclass
    auto refs() { return std::tie(dbm_error, dbm_type); }
};

// One open database.  The library owns every datum it hands out; nothing of it is freed here.
struct DbmObject {
    PyObject_HEAD
    int flags;          // the open flags: whether a failed deletion means a missing key
    Py_ssize_t di_size; // cached entry count, or -1: unknown; every change resets it first
    DBM *di_dbm;        // owned handle; nullptr once closed
};

// The type cannot be subclassed: an object's type is the module's own, which knows its state.
static dbm_state *state_of(PyObject *self) noexcept {
    return ext::class_state<dbm_state>(Py_TYPE(self));
}

// The one translator of ndbm failures: the library's sticky error state is cleared, and
// `message` raised (empty when the library gave no reason).  An exception already set stands.
// Returns nullptr.
static PyObject *dbm_raise(dbm_state *st, DBM *db, const char *message = "") noexcept {
    __db_ndbm_clearerr(db);
    if (!PyErr_Occurred())
        PyErr_SetString(st->dbm_error, message);
    return nullptr;
}

static bool check_open(DbmObject *self, dbm_state *st) noexcept {
    if (self->di_dbm)
        return true;
    PyErr_SetString(st->dbm_error, "DBM object has already been closed");
    return false;
}

enum class Lookup { Found, Missing, Failed };

// Berkeley DB hands an empty value out as a null pointer, so a null pointer means "missing"
// only when the library says so with ENOENT; a failure leaves its error state set.
static Lookup lookup(DbmObject *self, dbm_state *st, datum key, datum *value) noexcept {
    errno = 0;
    *value = __db_ndbm_fetch(self->di_dbm, key);
    if (value->dptr)
        return Lookup::Found;
    if (__db_ndbm_error(self->di_dbm)) {
        dbm_raise(st, self->di_dbm);
        return Lookup::Failed;
    }
    if (errno == ENOENT)
        return Lookup::Missing;
    value->dsize = 0;
    return Lookup::Found;
}

static PyObject *as_bytes(datum d) noexcept {
    return PyBytes_FromStringAndSize(d.dptr ? d.dptr : "", d.dptr ? d.dsize : 0);
}

// The walk over the keys: a null pointer ends it only with ENOENT (an empty key is a null
// pointer too).  false when the walk is over, or when it failed (then with the error raised).
static bool step(DbmObject *self, dbm_state *st, bool first, datum *key) noexcept {
    errno = 0;
    *key = first ? __db_ndbm_firstkey(self->di_dbm) : __db_ndbm_nextkey(self->di_dbm);
    if (key->dptr)
        return true;
    if (__db_ndbm_error(self->di_dbm)) {
        dbm_raise(st, self->di_dbm);
        return false;
    }
    key->dsize = 0;
    return errno != ENOENT;
}

static void close_handle(DbmObject *self) noexcept {
    if (DBM *db = std::exchange(self->di_dbm, nullptr))
        __db_ndbm_close(db);
}

/*@signet
module _dbm
prefix dbm_
@end*/

#include "signet/module.h"

// ---- the mapping slots --------------------------------------------------------------------

static Py_ssize_t dbm_length(PyObject *op) noexcept {
    auto *self = reinterpret_cast<DbmObject *>(op);
    dbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    if (self->di_size >= 0)
        return self->di_size;
    Py_ssize_t count = 0;
    datum key;
    for (bool more = step(self, st, true, &key); more; more = step(self, st, false, &key))
        ++count;
    if (PyErr_Occurred())
        return -1;
    self->di_size = count;
    return count;
}

static int dbm_bool(PyObject *op) noexcept {
    auto *self = reinterpret_cast<DbmObject *>(op);
    dbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    if (self->di_size >= 0)
        return self->di_size > 0;
    datum key;
    if (step(self, st, true, &key))
        return 1;
    if (PyErr_Occurred())
        return -1;
    self->di_size = 0;
    return 0;
}

static PyObject *dbm_subscript(PyObject *op, PyObject *key) noexcept {
    auto *self = reinterpret_cast<DbmObject *>(op);
    dbm_state *st = state_of(op);
    datum k, v;
    if (!ext::to_datum(key, &k) || !check_open(self, st))
        return nullptr;
    switch (lookup(self, st, k, &v)) {
    case Lookup::Found:
        return as_bytes(v);
    case Lookup::Missing:
        PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    case Lookup::Failed:
        break;
    }
    return nullptr;
}

static const char elements_only[] = "dbm mappings have bytes or string elements only";

static int dbm_ass_sub(PyObject *op, PyObject *key, PyObject *value) noexcept {
    auto *self = reinterpret_cast<DbmObject *>(op);
    dbm_state *st = state_of(op);
    datum k, v;
    if (!ext::to_datum(key, &k, "dbm mappings have bytes or string keys only") ||
        !check_open(self, st))
        return -1;
    self->di_size = -1;
    if (!value) {
        if (__db_ndbm_delete(self->di_dbm, k) < 0) {
            __db_ndbm_clearerr(self->di_dbm);
            if (self->flags & O_RDWR)
                PyErr_SetObject(PyExc_KeyError, key);
            else
                dbm_raise(st, self->di_dbm, "cannot delete item from database");
            return -1;
        }
    } else {
        if (!ext::to_datum(value, &v, elements_only))
            return -1;
        if (__db_ndbm_store(self->di_dbm, k, v, DBM_REPLACE) < 0) {
            dbm_raise(st, self->di_dbm, "cannot add item to database");
            return -1;
        }
    }
    if (__db_ndbm_error(self->di_dbm)) {
        dbm_raise(st, self->di_dbm);
        return -1;
    }
    return 0;
}

static int dbm_contains(PyObject *op, PyObject *key) noexcept {
    auto *self = reinterpret_cast<DbmObject *>(op);
    dbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    datum k, v;
    if (!ext::key_datum(key, &k, "dbm"))
        return -1;
    switch (lookup(self, st, k, &v)) {
    case Lookup::Found:
        return 1;
    case Lookup::Missing:
        return 0;
    case Lookup::Failed:
        break;
    }
    return -1;
}

// ---- methods ------------------------------------------------------------------------------

/*@signet
class dbm(name="_dbm.dbm"):
    def close(self: DbmObject, /):
        "Close the database."
@end*/
static PyObject *dbm_dbm_close_impl(DbmObject *self) noexcept {
    close_handle(self);
    Py_RETURN_NONE;
}

/*@signet
class dbm:
    def keys(self: DbmObject, cls: defining_class, /):
        "Return a list of all keys in the database."
@end*/
static PyObject *dbm_dbm_keys_impl(DbmObject *self, PyTypeObject *cls) noexcept {
    dbm_state *st = ext::class_state<dbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    datum key;
    for (bool more = step(self, st, true, &key); more; more = step(self, st, false, &key)) {
        ext::Ref item = ext::Ref::steal(as_bytes(key));
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return list.release();
}

// get() and setdefault(): the value of a key as a new bytes object.
static Lookup fetch_bytes(DbmObject *self, const char *key, Py_ssize_t key_length,
                          ext::Ref *value) noexcept {
    dbm_state *st = state_of(reinterpret_cast<PyObject *>(self));
    if (!check_open(self, st))
        return Lookup::Failed;
    datum k = {const_cast<char *>(key), static_cast<int>(key_length)}, v;
    Lookup found = lookup(self, st, k, &v);
    if (found != Lookup::Found)
        return found;
    *value = ext::Ref::steal(as_bytes(v));
    return *value ? Lookup::Found : Lookup::Failed;
}

/*@signet
class dbm:
    def get(self: DbmObject, key: str(accept={str, robuffer}, zeroes=True),
            default: object = None, /):
        "Return the value for key if present, otherwise default."
@end*/
static PyObject *dbm_dbm_get_impl(DbmObject *self, const char *key, Py_ssize_t key_length,
                                  PyObject *default_) noexcept {
    ext::Ref value;
    switch (fetch_bytes(self, key, key_length, &value)) {
    case Lookup::Found:
        return value.release();
    case Lookup::Missing:
        return Py_NewRef(default_);
    case Lookup::Failed:
        break;
    }
    return nullptr;
}

/*@signet
class dbm:
    def setdefault(self: DbmObject, key: str(accept={str, robuffer}, zeroes=True),
                   default: object(c_default="NULL") = b'', /):
        """Return the value for key if present, otherwise default.

If key is not in the database, it is inserted with default as the value."""
@end*/
static PyObject *dbm_dbm_setdefault_impl(DbmObject *self, const char *key, Py_ssize_t key_length,
                                         PyObject *default_) noexcept {
    ext::Ref result;
    switch (fetch_bytes(self, key, key_length, &result)) {
    case Lookup::Found:
        return result.release();
    case Lookup::Missing:
        break;
    case Lookup::Failed:
        return nullptr;
    }
    dbm_state *st = state_of(reinterpret_cast<PyObject *>(self));
    datum k = {const_cast<char *>(key), static_cast<int>(key_length)}, v;
    if (default_) {
        if (!ext::to_datum(default_, &v, elements_only))
            return nullptr;
        result = ext::Ref::borrow(default_);
    } else {
        v = {nullptr, 0};
        result = ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        if (!result)
            return nullptr;
    }
    self->di_size = -1;
    if (__db_ndbm_store(self->di_dbm, k, v, DBM_INSERT) < 0)
        return dbm_raise(st, self->di_dbm, "cannot add item to database");
    return result.release();
}

/*@signet
class dbm:
    def clear(self: DbmObject, cls: defining_class, /):
        "Remove all items from the database."
@end*/
static PyObject *dbm_dbm_clear_impl(DbmObject *self, PyTypeObject *cls) noexcept {
    dbm_state *st = ext::class_state<dbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    self->di_size = -1;
    datum key;
    while (step(self, st, true, &key)) {
        if (__db_ndbm_delete(self->di_dbm, key) < 0)
            return dbm_raise(st, self->di_dbm, "cannot delete item from database");
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class dbm:
    def __enter__(self: DbmObject, /): ...
@end*/
static PyObject *dbm_dbm___enter___impl(DbmObject *self) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

/*@signet
class dbm:
    def __exit__(self: DbmObject, *args): ...
@end*/
static PyObject *dbm_dbm___exit___impl(DbmObject *self, PyObject *) noexcept {
    close_handle(self);
    Py_RETURN_NONE;
}

static int dbm_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static PyMethodDef dbm_methods[] = {
    dbm_dbm_close_METHODDEF,
    dbm_dbm_keys_METHODDEF,
    dbm_dbm_get_METHODDEF,
    dbm_dbm_setdefault_METHODDEF,
    dbm_dbm_clear_METHODDEF,
    dbm_dbm___enter___METHODDEF,
    dbm_dbm___exit___METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot dbm_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<close_handle>},
    {Py_tp_traverse, (void *)dbm_traverse},
    {Py_tp_methods, dbm_methods},
    {Py_sq_contains, (void *)dbm_contains},
    {Py_mp_length, (void *)dbm_length},
    {Py_mp_subscript, (void *)dbm_subscript},
    {Py_mp_ass_subscript, (void *)dbm_ass_sub},
    {Py_nb_bool, (void *)dbm_bool},
    {0, nullptr},
};

static PyType_Spec dbm_spec = {
    .name = "_dbm.dbm",
    .basicsize = sizeof(DbmObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = dbm_slots,
};

// ---- module -------------------------------------------------------------------------------

// The open flags of a flags string, which must be one of these exactly; -1 for any other.
static int open_flags(const char *flags) noexcept {
    static const struct {
        const char *text;
        int flags;
    } table[] = {{"r", O_RDONLY},
                 {"w", O_RDWR},
                 {"rw", O_RDWR | O_CREAT},
                 {"c", O_RDWR | O_CREAT},
                 {"n", O_RDWR | O_CREAT | O_TRUNC}};
    for (const auto &row : table) {
        if (std::strcmp(flags, row.text) == 0)
            return row.flags;
    }
    return -1;
}

/*@signet
@c_name("dbm_dbmopen")
def open(module, filename: object, flags: str = 'r', mode: int = 0o666, /):
    """Return a database object.

  filename
    The filename to open.
  flags
    How to open the file.  "r" for reading, "w" for writing, etc.
  mode
    If creating a new file, the mode bits for the new file
    (e.g. os.O_RDWR)."""
@end*/
// Named apart from the ndbm interface's own dbm_open.
static PyObject *dbm_dbmopen_impl(PyObject *module, PyObject *filename, const char *flags,
                                  int mode) noexcept {
    dbm_state *st = ext::module_state<dbm_state>(module);
    int how = open_flags(flags);
    if (how < 0) {
        PyErr_SetString(st->dbm_error, "arg 2 to open should be 'r', 'w', 'c', or 'n'");
        return nullptr;
    }
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(filename, &raw))
        return nullptr;
    ext::Ref name = ext::Ref::steal(raw);
    const char *path = PyBytes_AS_STRING(name.get());

    auto *self = PyObject_GC_New(DbmObject, st->dbm_type);
    if (!self)
        return nullptr;
    self->flags = how;
    self->di_size = -1;
    self->di_dbm = nullptr;
    PyObject_GC_Track(self);
    ext::Ref obj = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    self->di_dbm = __db_ndbm_open(path, how, mode);
    if (!self->di_dbm)
        return PyErr_SetFromErrnoWithFilename(st->dbm_error, path);
    return obj.release();
}

static PyMethodDef dbm_module_methods[] = {
    dbm_dbmopen_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static int dbm_exec(PyObject *module) noexcept {
    dbm_state *st = ext::module_state<dbm_state>(module);
    if (!(st->dbm_type = ext::add_type(module, &dbm_spec, {.publish = false})))
        return -1;
    if (PyModule_AddStringConstant(module, "library", "Berkeley DB") < 0)
        return -1;
    if (!(st->dbm_error = ext::add_exception(module, "_dbm.error", PyExc_OSError)))
        return -1;
    return 0;
}

static PyModuleDef_Slot dbm_module_slots[] = {
    {Py_mod_exec, (void *)dbm_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef dbm_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_dbm",
    .m_doc = nullptr,
    .m_size = sizeof(dbm_state),
    .m_methods = dbm_module_methods,
    .m_slots = dbm_module_slots,
    .m_traverse = ext::module_traverse<dbm_state>,
    .m_clear = ext::module_clear<dbm_state>,
    .m_free = ext::module_free<dbm_state>,
};

PyMODINIT_FUNC PyInit__dbm() { return PyModuleDef_Init(&dbm_module); }
