// _sqlitebench: the floors of bench/sqlite/exec.py that build the Python objects the calls must
// return, over a table of its own holding the benchmark's rows.  fetch(row_description) steps
// "select a, b, c from t" and builds what fetchall() returns: a list with one tuple (int, str,
// float) a row, or, given a description, one object a row holding that tuple and the
// description, as a Row does.  lookup(n) builds the row of n indexed look-ups.
#include "ext/ext.h"

#include <sqlite3.h>

#include <cstdio>

namespace {

struct FloorRowObject {
    PyObject_HEAD
    PyObject *data;        // owned tuple
    PyObject *description; // owned
    auto refs() { return std::tie(data, description); }
};

struct sqlitebench_state {
    PyTypeObject *row_type; // owned
    sqlite3 *db;            // owned: the table the floors read; closed by the module's free
    auto refs() { return std::tie(row_type); }
};

} // namespace

static int floor_row_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<FloorRowObject *>(op), visit, arg);
}
static int floor_row_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<FloorRowObject *>(op));
    return 0;
}

static PyType_Slot floor_row_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<floor_row_clear>},
                                        {Py_tp_traverse, (void *)floor_row_traverse},
                                        {Py_tp_clear, (void *)floor_row_clear},
                                        {0, nullptr}};
static PyType_Spec floor_row_spec = {
    .name = "_sqlitebench.FloorRow",
    .basicsize = sizeof(FloorRowObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = floor_row_slots,
};

// prepare(rows): the table t(a integer, b text, c real) with the rows (i, '%020d' % i, i * 0.5),
// indexed on a.
static PyObject *bench_prepare(PyObject *module, PyObject *arg) noexcept {
    auto *st = ext::module_state<sqlitebench_state>(module);
    long rows = PyLong_AsLong(arg);
    if (rows == -1 && PyErr_Occurred())
        return nullptr;
    if (st->db)
        sqlite3_close(std::exchange(st->db, nullptr));
    sqlite3_stmt *insert = nullptr;
    bool ok = sqlite3_open(":memory:", &st->db) == SQLITE_OK &&
              sqlite3_exec(st->db, "create table t(a integer, b text, c real); begin", nullptr,
                           nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(st->db, "insert into t values (?, ?, ?)", -1, &insert, nullptr) ==
                  SQLITE_OK;
    char text[32];
    for (long i = 0; ok && i < rows; i++) {
        int n = std::snprintf(text, sizeof text, "%020ld", i);
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, text, n, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, static_cast<double>(i) * 0.5);
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    if (!ok || sqlite3_exec(st->db, "commit; create index ta on t(a)", nullptr, nullptr, nullptr) !=
                   SQLITE_OK) {
        PyErr_SetString(PyExc_RuntimeError, "the floor's table could not be made");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The row's tuple, each column as the module converts it; NULL with an exception.
static PyObject *row_tuple(sqlite3_stmt *stmt) noexcept {
    ext::Ref a = ext::Ref::steal(PyLong_FromLongLong(sqlite3_column_int64(stmt, 0)));
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    ext::Ref b = ext::Ref::steal(
        text ? PyUnicode_FromStringAndSize(text, sqlite3_column_bytes(stmt, 1)) : PyErr_NoMemory());
    ext::Ref c = ext::Ref::steal(PyFloat_FromDouble(sqlite3_column_double(stmt, 2)));
    if (!a || !b || !c)
        return nullptr;
    PyObject *row = PyTuple_New(3);
    if (!row)
        return nullptr;
    PyTuple_SET_ITEM(row, 0, a.release());
    PyTuple_SET_ITEM(row, 1, b.release());
    PyTuple_SET_ITEM(row, 2, c.release());
    return row;
}

// One step; with `unlocked`, with the GIL released around it, as the module must step.
static int step(sqlite3_stmt *stmt, bool unlocked) noexcept {
    if (!unlocked)
        return sqlite3_step(stmt);
    ext::GilReleased released;
    return sqlite3_step(stmt);
}

// fetch(description=None, unlocked=False): the list of all rows of t, each step made with the
// GIL released when `unlocked`.
static PyObject *bench_fetch(PyObject *module, PyObject *const *args, Py_ssize_t nargs) noexcept {
    auto *st = ext::module_state<sqlitebench_state>(module);
    PyObject *description = nargs > 0 && args[0] != Py_None ? args[0] : nullptr;
    int unlocked = nargs > 1 ? PyObject_IsTrue(args[1]) : 0;
    if (unlocked < 0)
        return nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (!st->db ||
        sqlite3_prepare_v2(st->db, "select a, b, c from t", -1, &stmt, nullptr) != SQLITE_OK) {
        PyErr_SetString(PyExc_RuntimeError, "prepare() first");
        return nullptr;
    }
    ext::Ref rows = ext::Ref::steal(PyList_New(0));
    int rc;
    while (rows && (rc = step(stmt, unlocked)) == SQLITE_ROW) {
        ext::Ref row = ext::Ref::steal(row_tuple(stmt));
        if (row && description) {
            auto *r = PyObject_GC_New(FloorRowObject, st->row_type);
            if (r) {
                r->data = row.release();
                r->description = Py_NewRef(description);
                PyObject_GC_Track(r);
            }
            row = ext::Ref::steal(reinterpret_cast<PyObject *>(r));
        }
        if (!row || PyList_Append(rows.get(), row.get()) < 0)
            rows.reset();
    }
    sqlite3_finalize(stmt);
    return rows.release();
}

// lookup(n): for i in range(n), the row (b,) of t where a = i, as a tuple; the table's index on
// a is made by prepare().
static PyObject *bench_lookup(PyObject *module, PyObject *arg) noexcept {
    auto *st = ext::module_state<sqlitebench_state>(module);
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (!st->db || sqlite3_prepare_v2(st->db, "select b from t where a = ?", -1, &stmt, nullptr) !=
                       SQLITE_OK) {
        PyErr_SetString(PyExc_RuntimeError, "prepare() first");
        return nullptr;
    }
    bool ok = true;
    for (long i = 0; ok && i < n; i++) {
        sqlite3_bind_int64(stmt, 1, i);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            ext::Ref b = ext::Ref::steal(
                text ? PyUnicode_FromStringAndSize(text, sqlite3_column_bytes(stmt, 0))
                     : PyErr_NoMemory());
            ext::Ref row = ext::Ref::steal(b ? PyTuple_Pack(1, b.get()) : nullptr);
            ok = static_cast<bool>(row);
        }
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef sqlitebench_methods[] = {
    {"lookup", bench_lookup, METH_O, nullptr},
    {"prepare", bench_prepare, METH_O, nullptr},
    {"fetch", _PyCFunction_CAST(bench_fetch), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static int sqlitebench_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<sqlitebench_state>(m);
    st->row_type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(m, &floor_row_spec, nullptr));
    return st->row_type ? 0 : -1;
}

static void sqlitebench_free(void *p) noexcept {
    auto *m = static_cast<PyObject *>(p);
    ext::module_clear<sqlitebench_state>(m);
    if (sqlite3 *db = std::exchange(ext::module_state<sqlitebench_state>(m)->db, nullptr))
        sqlite3_close(db);
}

static PyModuleDef_Slot sqlitebench_slots[] = {
    {Py_mod_exec, (void *)sqlitebench_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr}};

static PyModuleDef sqlitebench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_sqlitebench",
    .m_size = sizeof(sqlitebench_state),
    .m_methods = sqlitebench_methods,
    .m_slots = sqlitebench_slots,
    .m_traverse = ext::module_traverse<sqlitebench_state>,
    .m_clear = ext::module_clear<sqlitebench_state>,
    .m_free = sqlitebench_free,
};

PyMODINIT_FUNC PyInit__sqlitebench() { return PyModuleDef_Init(&sqlitebench_module); }
