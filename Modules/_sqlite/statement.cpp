// _sqlite3: the Statement type (one prepared statement) and the per-connection statement cache.
#include "_sqlite.h"

// The first significant byte after whitespace and comments, or null when none is left.
// Vertical tab is significant.
static const char *lstrip_sql(const char *sql) noexcept {
    for (const char *p = sql;;) {
        switch (*p) {
        case '\0':
            return nullptr;
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            ++p;
            continue;
        case '-':
            if (p[1] != '-')
                return p;
            p += 2;
            while (*p && *p != '\n')
                ++p;
            if (!*p)
                return nullptr;
            ++p; // past the line feed
            continue;
        case '/':
            if (p[1] != '*')
                return p;
            p += 2;
            // Reading p[1] stays in bounds because *p is known to be non-zero here. A block
            // comment that is never closed runs to the terminator and counts as nothing left.
            while (*p && !(p[0] == '*' && p[1] == '/'))
                ++p;
            if (!*p)
                return nullptr;
            p += 2;
            continue;
        default:
            return p;
        }
    }
}

static int starts_with_dml(const char *sql) noexcept {
    const char *p = lstrip_sql(sql);
    if (!p)
        return 0;
    return PyOS_mystrnicmp(p, "insert", 6) == 0 || PyOS_mystrnicmp(p, "update", 6) == 0 ||
           PyOS_mystrnicmp(p, "delete", 6) == 0 || PyOS_mystrnicmp(p, "replace", 7) == 0;
}

PyObject *sqlite_statement_create(ConnectionObject *connection, PyObject *sql) noexcept {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(sql, &size);
    if (!text)
        return nullptr;
    sqlite3 *db = connection->db;
    // A limit of -1 only queries the current value. The check below also keeps the later cast of
    // size to int from narrowing.
    int max_length = sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1);
    if (size > max_length) {
        PyErr_SetString(connection->DataError, "query string is too large");
        return nullptr;
    }
    // SQLite stops reading at the first zero byte, so without this check the text after an
    // embedded one would be dropped silently.
    if (std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(connection->ProgrammingError, "the query contains a null character");
        return nullptr;
    }
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    int rc;
    {
        ext::GilReleased unlocked;
        // The length counts the terminating zero, which lets SQLite use the text without copying
        // it first.
        rc = sqlite3_prepare_v2(db, text, static_cast<int>(size) + 1, &st, &tail);
    }
    if (rc != SQLITE_OK)
        return sqlite_raise(connection->state, db, rc);
    auto finalize = [&] {
        ext::GilReleased unlocked;
        sqlite3_finalize(st);
    };
    // The tail starts just past the first statement. "select 1; -- x" leaves nothing significant
    // and passes, "select 1; select 2" does not.
    if (lstrip_sql(tail)) {
        PyErr_SetString(connection->ProgrammingError,
                        "You can only execute one statement at a time.");
        finalize();
        return nullptr;
    }
    int is_dml = starts_with_dml(text);
    auto *self = PyObject_GC_New(StatementObject, connection->state->statement_type);
    if (!self) {
        finalize();
        return nullptr;
    }
    // PyObject_GC_New leaves these fields uninitialised, so both are set before the collector can
    // see the object. From here the object owns st.
    self->st = st;
    self->is_dml = is_dml;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

// Calls the state's lru_cache with the size, then applies the result to the connection, which
// makes the connection itself the wrapped callable.
PyObject *sqlite_statement_cache_new(ConnectionObject *connection, sqlite_state *state,
                                     int maxsize) noexcept {
    ext::Ref size = ext::Ref::steal(PyLong_FromLong(maxsize));
    if (!size)
        return nullptr;
    ext::Ref decorator = ext::Ref::steal(PyObject_CallOneArg(state->lru_cache, size.get()));
    if (!decorator)
        return nullptr;
    return PyObject_CallOneArg(decorator.get(), reinterpret_cast<PyObject *>(connection));
}

static void statement_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<StatementObject *>(op);
    PyTypeObject *type = Py_TYPE(op);
    // Untracking comes first because finalizing releases the GIL, and another thread could then
    // run a collection over a half-destroyed object.
    PyObject_GC_UnTrack(op);
    if (sqlite3_stmt *st = std::exchange(self->st, nullptr)) {
        ext::GilReleased unlocked;
        sqlite3_finalize(st);
    }
    PyObject_GC_Del(op);
    // An instance of a heap type owns a reference to its type, dropped only after the memory has
    // been freed through it.
    Py_DECREF(type);
}

static int statement_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static PyType_Slot statement_slots[] = {
    {Py_tp_dealloc, (void *)statement_dealloc},
    {Py_tp_traverse, (void *)statement_traverse},
    {0, nullptr},
};

PyType_Spec statement_spec = {
    .name = "sqlite3.Statement",
    .basicsize = sizeof(StatementObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = statement_slots,
};
