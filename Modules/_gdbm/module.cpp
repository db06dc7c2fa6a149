// _gdbm: GNU dbm database files as mappings of bytes to bytes, through libgdbm.  No call
// releases the GIL: it serialises every use of a handle.
#include "ext/ext.h"
#include "ext/keyvalue.h"

#include <gdbm.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

struct gdbm_state {
    PyTypeObject *gdbm_type; // owned; made by the exec step, not published
    PyObject *gdbm_error;    // owned; _gdbm.error, an OSError subclass
    auto refs() { return std::tie(gdbm_error, gdbm_type); }
};

// One open database.
struct GdbmObject {
    PyObject_HEAD
    Py_ssize_t di_size; // cached entry count, or -1: unknown; every change resets it first
    GDBM_FILE di_dbm;   // owned handle; nullptr once closed
};

// The type cannot be subclassed: an object's type is the module's own, which knows its state.
static gdbm_state *state_of(PyObject *self) noexcept {
    return ext::class_state<gdbm_state>(Py_TYPE(self));
}

// The one translator of libgdbm failures.  errno when the failing call set it (with the file
// name for open), else GDBM's own text for gdbm_errno, else `generic`.  An exception already set
// stands.  Returns nullptr.
static PyObject *gdbm_raise(gdbm_state *st, const char *generic, int err = 0,
                            const char *filename = nullptr) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    if (err) {
        errno = err;
        if (filename)
            return PyErr_SetFromErrnoWithFilename(st->gdbm_error, filename);
        return PyErr_SetFromErrno(st->gdbm_error);
    }
    const char *text = gdbm_strerror(gdbm_errno);
    if (!text || !*text) {
        PyErr_SetString(st->gdbm_error, generic);
        return nullptr;
    }
    ext::Ref message = ext::Ref::steal(PyUnicode_DecodeLocale(text, "surrogateescape"));
    if (message)
        PyErr_SetObject(st->gdbm_error, message.get());
    return nullptr;
}

// After a call that found no item: true when that means "absent" (or the end of a walk), false
// with the error raised when the database failed (it then needs recovery, for one).
static bool only_absent(gdbm_state *st, const char *generic) noexcept {
    int code = gdbm_errno;
    if (code == GDBM_ITEM_NOT_FOUND || code == GDBM_NO_ERROR)
        return true;
    gdbm_raise(st, generic);
    return false;
}

static bool check_open(GdbmObject *self, gdbm_state *st) noexcept {
    if (self->di_dbm)
        return true;
    PyErr_SetString(st->gdbm_error, "GDBM object has already been closed");
    return false;
}

// A datum libgdbm allocated, freed with the scope.
struct OwnedDatum {
    datum d;
    explicit OwnedDatum(datum value) noexcept : d(value) {}
    ~OwnedDatum() { std::free(d.dptr); }
    OwnedDatum(const OwnedDatum &) = delete;
    OwnedDatum &operator=(const OwnedDatum &) = delete;
    PyObject *bytes() const noexcept { return PyBytes_FromStringAndSize(d.dptr, d.dsize); }
};

static datum first_key(GdbmObject *self) noexcept {
    gdbm_errno = GDBM_NO_ERROR; // a code left by an earlier call must not read as a failure
    return gdbm_firstkey(self->di_dbm);
}

static datum next_key(GdbmObject *self, datum key) noexcept {
    gdbm_errno = GDBM_NO_ERROR;
    return gdbm_nextkey(self->di_dbm, key);
}

static void close_handle(GdbmObject *self) noexcept {
    if (GDBM_FILE dbf = std::exchange(self->di_dbm, nullptr))
        gdbm_close(dbf);
}

/*@signet
module _gdbm
prefix gdbm_
@end*/

#include "signet/module.h"

// ---- the mapping slots --------------------------------------------------------------------

static Py_ssize_t gdbm_length(PyObject *op) noexcept {
    auto *self = reinterpret_cast<GdbmObject *>(op);
    gdbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    if (self->di_size >= 0)
        return self->di_size;
    gdbm_count_t count;
    errno = 0;
    if (gdbm_count(self->di_dbm, &count) == -1) {
        gdbm_raise(st, "gdbm_count() error", errno);
        return -1;
    }
    if (count > static_cast<gdbm_count_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "count exceeds PY_SSIZE_T_MAX");
        return -1;
    }
    self->di_size = static_cast<Py_ssize_t>(count);
    return self->di_size;
}

static int gdbm_bool(PyObject *op) noexcept {
    auto *self = reinterpret_cast<GdbmObject *>(op);
    gdbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    if (self->di_size >= 0)
        return self->di_size > 0;
    OwnedDatum key(first_key(self));
    if (key.d.dptr)
        return 1;
    if (!only_absent(st, "gdbm_firstkey() error"))
        return -1;
    self->di_size = 0;
    return 0;
}

static PyObject *gdbm_subscript(PyObject *op, PyObject *key) noexcept {
    auto *self = reinterpret_cast<GdbmObject *>(op);
    gdbm_state *st = state_of(op);
    datum k;
    if (!ext::to_datum(key, &k) || !check_open(self, st))
        return nullptr;
    gdbm_errno = GDBM_NO_ERROR;
    OwnedDatum value(gdbm_fetch(self->di_dbm, k));
    if (value.d.dptr)
        return value.bytes();
    if (only_absent(st, "gdbm_fetch() error"))
        PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

static const char indices_only[] = "gdbm mappings have bytes or string indices only";

static int gdbm_ass_sub(PyObject *op, PyObject *key, PyObject *value) noexcept {
    auto *self = reinterpret_cast<GdbmObject *>(op);
    gdbm_state *st = state_of(op);
    datum k, v;
    if (!ext::to_datum(key, &k, indices_only) || !check_open(self, st))
        return -1;
    self->di_size = -1;
    if (!value) {
        gdbm_errno = GDBM_NO_ERROR;
        if (gdbm_delete(self->di_dbm, k) == 0)
            return 0;
        if (gdbm_errno == GDBM_ITEM_NOT_FOUND)
            PyErr_SetObject(PyExc_KeyError, key);
        else
            gdbm_raise(st, "gdbm_delete() error");
        return -1;
    }
    if (!ext::to_datum(value, &v, indices_only))
        return -1;
    errno = 0;
    if (gdbm_store(self->di_dbm, k, v, GDBM_REPLACE) == 0)
        return 0;
    gdbm_raise(st, "gdbm_store() error", errno);
    return -1;
}

static int gdbm_contains(PyObject *op, PyObject *key) noexcept {
    auto *self = reinterpret_cast<GdbmObject *>(op);
    gdbm_state *st = state_of(op);
    if (!check_open(self, st))
        return -1;
    datum k;
    if (!ext::key_datum(key, &k, "gdbm"))
        return -1;
    gdbm_errno = GDBM_NO_ERROR;
    if (gdbm_exists(self->di_dbm, k))
        return 1;
    return only_absent(st, "gdbm_exists() error") ? 0 : -1;
}

// ---- methods ------------------------------------------------------------------------------

/*@signet
class gdbm(name="_gdbm.gdbm"):
    def close(self: GdbmObject, /):
        "Close the database."
@end*/
static PyObject *gdbm_gdbm_close_impl(GdbmObject *self) noexcept {
    close_handle(self);
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def keys(self: GdbmObject, cls: defining_class, /):
        "Get a list of all keys in the database."
@end*/
static PyObject *gdbm_gdbm_keys_impl(GdbmObject *self, PyTypeObject *cls) noexcept {
    gdbm_state *st = ext::class_state<gdbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    OwnedDatum key(first_key(self));
    while (key.d.dptr) {
        ext::Ref item = ext::Ref::steal(key.bytes());
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
        datum next = next_key(self, key.d);
        std::free(key.d.dptr);
        key.d = next;
    }
    if (!only_absent(st, "gdbm_nextkey() error"))
        return nullptr;
    return list.release();
}

/*@signet
class gdbm:
    def firstkey(self: GdbmObject, cls: defining_class, /):
        """Return the starting key for the traversal.

It's possible to loop over every key in the database using this method
and the nextkey() method.  The traversal is ordered by GDBM's internal
hash values, and won't be sorted by the key values."""
@end*/
static PyObject *gdbm_gdbm_firstkey_impl(GdbmObject *self, PyTypeObject *cls) noexcept {
    gdbm_state *st = ext::class_state<gdbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    OwnedDatum key(first_key(self));
    if (key.d.dptr)
        return key.bytes();
    if (!only_absent(st, "gdbm_firstkey() error"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def nextkey(self: GdbmObject, key: str(accept={str, robuffer}, zeroes=True), /):
        """Returns the key that follows key in the traversal.

The following code prints every key in the database db, without having
to create a list in memory that contains them all:

      k = db.firstkey()
      while k is not None:
          print(k)
          k = db.nextkey(k)"""
@end*/
static PyObject *gdbm_gdbm_nextkey_impl(GdbmObject *self, const char *key,
                                        Py_ssize_t key_length) noexcept {
    gdbm_state *st = state_of(reinterpret_cast<PyObject *>(self));
    if (!check_open(self, st))
        return nullptr;
    datum k = {const_cast<char *>(key), static_cast<int>(key_length)};
    OwnedDatum next(next_key(self, k));
    if (next.d.dptr)
        return next.bytes();
    if (!only_absent(st, "gdbm_nextkey() error"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def reorganize(self: GdbmObject, cls: defining_class, /):
        """Reorganize the database.

If you have carried out a lot of deletions and would like to shrink
the space used by the GDBM file, this routine will reorganize the
database.  GDBM will not shorten the length of a database file except
by using this reorganization; otherwise, deleted file space will be
kept and reused as new (key,value) pairs are added."""
@end*/
static PyObject *gdbm_gdbm_reorganize_impl(GdbmObject *self, PyTypeObject *cls) noexcept {
    gdbm_state *st = ext::class_state<gdbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    errno = 0;
    if (gdbm_reorganize(self->di_dbm) < 0)
        return gdbm_raise(st, "gdbm_reorganize() error", errno);
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def sync(self: GdbmObject, cls: defining_class, /):
        """Flush the database to the disk file.

When the database has been opened in fast mode, this method forces
any unwritten data to be written to the disk."""
@end*/
static PyObject *gdbm_gdbm_sync_impl(GdbmObject *self, PyTypeObject *cls) noexcept {
    gdbm_state *st = ext::class_state<gdbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    if (gdbm_sync(self->di_dbm) != 0)
        return gdbm_raise(st, "gdbm_sync() error");
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def get(self: GdbmObject, key: object, default: object = None, /):
        "Get the value for key, or default if not present."
@end*/
static PyObject *gdbm_gdbm_get_impl(GdbmObject *self, PyObject *key, PyObject *default_) noexcept {
    PyObject *value = gdbm_subscript(reinterpret_cast<PyObject *>(self), key);
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError))
        return value;
    PyErr_Clear();
    return Py_NewRef(default_);
}

/*@signet
class gdbm:
    def setdefault(self: GdbmObject, key: object, default: object = None, /):
        "Get value for key, or set it to default and return default if not present."
@end*/
static PyObject *gdbm_gdbm_setdefault_impl(GdbmObject *self, PyObject *key,
                                           PyObject *default_) noexcept {
    auto *op = reinterpret_cast<PyObject *>(self);
    PyObject *value = gdbm_subscript(op, key);
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError))
        return value;
    PyErr_Clear();
    if (gdbm_ass_sub(op, key, default_) < 0)
        return nullptr;
    return gdbm_subscript(op, key);
}

/*@signet
class gdbm:
    def clear(self: GdbmObject, cls: defining_class, /):
        "Remove all items from the database."
@end*/
static PyObject *gdbm_gdbm_clear_impl(GdbmObject *self, PyTypeObject *cls) noexcept {
    gdbm_state *st = ext::class_state<gdbm_state>(cls);
    if (!check_open(self, st))
        return nullptr;
    self->di_size = -1;
    while (true) {
        OwnedDatum key(first_key(self));
        if (!key.d.dptr)
            break;
        if (gdbm_delete(self->di_dbm, key.d) < 0) {
            PyErr_SetString(st->gdbm_error, "cannot delete item from database");
            return nullptr;
        }
    }
    if (!only_absent(st, "gdbm_firstkey() error"))
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class gdbm:
    def __enter__(self: GdbmObject, /): ...
@end*/
static PyObject *gdbm_gdbm___enter___impl(GdbmObject *self) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

/*@signet
class gdbm:
    def __exit__(self: GdbmObject, *args): ...
@end*/
static PyObject *gdbm_gdbm___exit___impl(GdbmObject *self, PyObject *) noexcept {
    close_handle(self);
    Py_RETURN_NONE;
}

static int gdbm_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static const char gdbm_doc[] =
    "This object represents a GDBM database.\n"
    "GDBM objects behave like mappings (dictionaries), except that keys and\n"
    "values are always immutable bytes-like objects or strings.  Printing\n"
    "a GDBM object doesn't print the keys and values, and the items() and\n"
    "values() methods are not supported.\n"
    "\n"
    "GDBM objects also support additional operations such as firstkey,\n"
    "nextkey, reorganize, and sync.";

static PyMethodDef gdbm_methods[] = {
    gdbm_gdbm_close_METHODDEF,
    gdbm_gdbm_keys_METHODDEF,
    gdbm_gdbm_firstkey_METHODDEF,
    gdbm_gdbm_nextkey_METHODDEF,
    gdbm_gdbm_reorganize_METHODDEF,
    gdbm_gdbm_sync_METHODDEF,
    gdbm_gdbm_get_METHODDEF,
    gdbm_gdbm_setdefault_METHODDEF,
    gdbm_gdbm_clear_METHODDEF,
    gdbm_gdbm___enter___METHODDEF,
    gdbm_gdbm___exit___METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot gdbm_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<close_handle>},
    {Py_tp_traverse, (void *)gdbm_traverse},
    {Py_tp_methods, gdbm_methods},
    {Py_sq_contains, (void *)gdbm_contains},
    {Py_mp_length, (void *)gdbm_length},
    {Py_mp_subscript, (void *)gdbm_subscript},
    {Py_mp_ass_subscript, (void *)gdbm_ass_sub},
    {Py_nb_bool, (void *)gdbm_bool},
    {Py_tp_doc, const_cast<char *>(gdbm_doc)},
    {0, nullptr},
};

static PyType_Spec gdbm_spec = {
    .name = "_gdbm.gdbm",
    .basicsize = sizeof(GdbmObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = gdbm_slots,
};

// ---- module -------------------------------------------------------------------------------

// The first flag letter: the open mode; -1 for any other.
static int open_mode(char letter) noexcept {
    switch (letter) {
    case 'r':
        return GDBM_READER;
    case 'w':
        return GDBM_WRITER;
    case 'c':
        return GDBM_WRCREAT;
    case 'n':
        return GDBM_NEWDB;
    default:
        return -1;
    }
}

/*@signet
@c_name("gdbm_dbmopen")
def open(module, filename: object, flags: str = 'r', mode: int = 0o666, /):
    """Open a dbm database and return a dbm object.

  filename
    The filename to open.
  flags
    How to open the file.  "r" for reading, "w" for writing, etc.
  mode
    If creating a new file, the mode bits for the new file
    (e.g. os.O_RDWR).

The filename argument is the name of the database file.

The optional flags argument can be 'r' (to open an existing database
for reading only -- default), 'w' (to open an existing database for
reading and writing), 'c' (which creates the database if it doesn't
exist), or 'n' (which always creates a new empty database).

Some versions of gdbm support additional flags which must be
appended to one of the flags described above.  The module constant
'open_flags' is a string of valid additional flags.  The 'f' flag
opens the database in fast mode; altered data will not automatically
be written to the disk after every change.  This results in faster
writes to the database, but may result in an inconsistent database
if the program crashes while the database is still open.  Use the
sync() method to force any unwritten data to be written to the disk.
The 's' flag causes all database operations to be synchronized to
disk.  The 'u' flag disables locking of the database file.

The optional mode argument is the Unix mode of the file, used only
when the database has to be created.  It defaults to octal 0o666."""
@end*/
// Named apart from libgdbm's own gdbm_open.
static PyObject *gdbm_dbmopen_impl(PyObject *module, PyObject *filename, const char *flags,
                                   int mode) noexcept {
    gdbm_state *st = ext::module_state<gdbm_state>(module);
    int how = open_mode(flags[0]);
    if (how < 0) {
        PyErr_SetString(st->gdbm_error, "First flag must be one of 'r', 'w', 'c' or 'n'");
        return nullptr;
    }
    for (const char *f = flags + 1; *f; ++f) {
        switch (*f) {
        case 'f':
            how |= GDBM_FAST;
            break;
        case 's':
            how |= GDBM_SYNC;
            break;
        case 'u':
            how |= GDBM_NOLOCK;
            break;
        default:
            PyErr_Format(st->gdbm_error, "Flag '%c' is not supported.", *f);
            return nullptr;
        }
    }
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(filename, &raw)) // refuses an embedded NUL itself
        return nullptr;
    ext::Ref name = ext::Ref::steal(raw);
    const char *path = PyBytes_AS_STRING(name.get());

    auto *self = PyObject_GC_New(GdbmObject, st->gdbm_type);
    if (!self)
        return nullptr;
    self->di_size = -1;
    self->di_dbm = nullptr;
    PyObject_GC_Track(self);
    ext::Ref obj = ext::Ref::steal(reinterpret_cast<PyObject *>(self));
    errno = 0;
    self->di_dbm = gdbm_open(path, 0, how, mode, nullptr);
    if (!self->di_dbm)
        return gdbm_raise(st, "gdbm_open() error", errno, path);
    return obj.release();
}

static PyMethodDef gdbm_module_methods[] = {
    gdbm_dbmopen_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static int gdbm_exec(PyObject *module) noexcept {
    gdbm_state *st = ext::module_state<gdbm_state>(module);
    if (!(st->gdbm_type = ext::add_type(module, &gdbm_spec, {.publish = false})))
        return -1;
    if (!(st->gdbm_error = ext::add_exception(module, "_gdbm.error", PyExc_OSError)))
        return -1;
    if (PyModule_AddStringConstant(module, "open_flags", "rwcnfsu") < 0)
        return -1;
    ext::Ref version = ext::Ref::steal(
        Py_BuildValue("iii", GDBM_VERSION_MAJOR, GDBM_VERSION_MINOR, GDBM_VERSION_PATCH));
    if (!version || PyModule_AddObjectRef(module, "_GDBM_VERSION", version.get()) < 0)
        return -1;
    return 0;
}

static PyModuleDef_Slot gdbm_module_slots[] = {
    {Py_mod_exec, (void *)gdbm_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef gdbm_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_gdbm",
    .m_doc = "This module provides an interface to the GNU DBM (GDBM) library.\n"
             "\n"
             "This module is quite similar to the dbm module, but uses GDBM instead to\n"
             "provide some additional functionality.  Please note that the file formats\n"
             "created by GDBM and dbm are incompatible.\n"
             "\n"
             "GDBM objects behave like mappings (dictionaries), except that keys and\n"
             "values are always immutable bytes-like objects or strings.  Printing\n"
             "a GDBM object doesn't print the keys and values, and the items() and\n"
             "values() methods are not supported.",
    .m_size = sizeof(gdbm_state),
    .m_methods = gdbm_module_methods,
    .m_slots = gdbm_module_slots,
    .m_traverse = ext::module_traverse<gdbm_state>,
    .m_clear = ext::module_clear<gdbm_state>,
    .m_free = ext::module_free<gdbm_state>,
};

PyMODINIT_FUNC PyInit__gdbm() { return PyModuleDef_Init(&gdbm_module); }
