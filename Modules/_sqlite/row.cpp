// _sqlite3: the Row type, a row factory with access by index and case-insensitive name.
#include "_sqlite.h"

/*@signet
module _sqlite3
prefix sqlite_
@end*/

#include "signet/row.h"

// Implements a read-only row that pairs a tuple of values with the description its cursor had at
// creation. Integer and slice access go to the tuple, while a string key is first searched for in
// the description and the position found is then read from the tuple. Length and iteration use the
// values alone; equality and hashing use both parts. The description is None when the cursor had
// none, and the string lookup and keys() test for that first.
static int row_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<RowObject *>(op), visit, arg);
}

static int row_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<RowObject *>(op));
    return 0;
}

/*@signet
class Row(type_expr="ext::type_state<sqlite_state>(type, &sqlite_module)->row_type"):
    def __new__(type, cursor: object, data: object(subclass_of="&PyTuple_Type"), /): ...
@end*/
static PyObject *sqlite_row_new_impl(PyTypeObject *type, PyObject *cursor_obj,
                                     PyObject *data) noexcept {
    sqlite_state *state = ext::type_state<sqlite_state>(type, &sqlite_module);
    if (!state)
        return nullptr;
    // The cast to CursorObject below is valid only after this check; subclasses of the cursor type
    // pass too.
    if (!PyObject_TypeCheck(cursor_obj, state->cursor_type))
        return sqlite_bad_argument("Row", "argument 1", state->cursor_type->tp_name, cursor_obj);
    auto *cursor = reinterpret_cast<CursorObject *>(cursor_obj);
    // The allocator is taken from the requested type, so a Python subclass of Row gets an object
    // of its own size.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    ext::Ref obj = ext::Ref::steal(alloc(type, 0));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<RowObject *>(obj.get());
    self->data = Py_NewRef(data);
    // A missing description is stored as None, so the other methods compare with Py_None and need
    // no null test.
    self->description = Py_NewRef(cursor->description ? cursor->description : Py_None);
    return obj.release();
}

static Py_ssize_t row_length(PyObject *op) noexcept {
    return PyTuple_GET_SIZE(reinterpret_cast<RowObject *>(op)->data);
}

// Expects an index already adjusted for negative values, and rejects whatever is still outside the
// tuple. The name lookup also ends here, so a description longer than the data gives an
// IndexError, not a read past the end.
static PyObject *row_item(PyObject *op, Py_ssize_t i) noexcept {
    PyObject *data = reinterpret_cast<RowObject *>(op)->data;
    if (i < 0 || i >= PyTuple_GET_SIZE(data)) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(data, i));
}

// 1 when `key` names `name`: plain equality, or an ASCII-only case-insensitive match.
static int equal_ignore_case(PyObject *key, PyObject *name) noexcept {
    // A nonzero result is either a match or -1 with an exception set, and both go straight back to
    // the caller.
    int eq = PyObject_RichCompareBool(key, name, Py_EQ);
    if (eq != 0)
        return eq;
    if (!PyUnicode_Check(key) || !PyUnicode_Check(name))
        return 0;
    // Case is folded for ASCII only: "ID" matches "id", but a name containing a non-ASCII letter
    // needs exact equality. The test also guarantees one byte per character, which the pointers
    // below rely on.
    if (!PyUnicode_IS_ASCII(key) || !PyUnicode_IS_ASCII(name))
        return 0;
    Py_ssize_t len = PyUnicode_GET_LENGTH(key);
    if (len != PyUnicode_GET_LENGTH(name))
        return 0;
    const Py_UCS1 *a = PyUnicode_1BYTE_DATA(key);
    const Py_UCS1 *b = PyUnicode_1BYTE_DATA(name);
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS1 x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return 0;
    }
    return 1;
}

static PyObject *row_subscript(PyObject *op, PyObject *key) noexcept {
    auto *self = reinterpret_cast<RowObject *>(op);
    if (PyLong_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            return nullptr;
        // With three values, -1 becomes 2 and is found, while -4 becomes -1 and is refused by
        // row_item.
        if (i < 0)
            i += PyTuple_GET_SIZE(self->data);
        return row_item(op, i);
    }
    if (PyUnicode_Check(key)) {
        if (self->description == Py_None) {
            PyErr_Format(PyExc_IndexError, "No item with key %R", key);
            return nullptr;
        }
        ext::Ref description = ext::Ref::borrow(self->description);
        Py_ssize_t n = PyTuple_Size(description.get());
        // PyTuple_Size fails with an exception if the description is not a tuple, which has to be
        // known before the unchecked PyTuple_GET_ITEM in the loop.
        if (n < 0)
            return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *entry = PyTuple_GET_ITEM(description.get(), i);
            ext::Ref name = ext::Ref::steal(PySequence_GetItem(entry, 0));
            if (!name)
                return nullptr;
            int eq = equal_ignore_case(key, name.get());
            if (eq < 0)
                return nullptr;
            // The first match from the left wins. With columns "a" and "A", row["A"] returns the
            // value of the first, although the second is spelled exactly like the key.
            if (eq)
                return row_item(op, i);
        }
        PyErr_SetString(PyExc_IndexError, "No item with that key");
        return nullptr;
    }
    // A slice yields what slicing the data yields, normally a plain tuple without column names,
    // not another Row.
    if (PySlice_Check(key))
        return PyObject_GetItem(self->data, key);
    PyErr_SetString(PyExc_IndexError, "Index must be int or string");
    return nullptr;
}

/*@signet
class Row:
    def keys(self: RowObject, /):
        "Returns the keys of the row."
@end*/
static PyObject *sqlite_row_keys_impl(RowObject *self) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    // Without a description the result is an empty list, even if the row holds values. Otherwise
    // names keep column order and duplicates stay.
    if (self->description == Py_None)
        return list.release();
    Py_ssize_t n = PyTuple_Size(self->description);
    if (n < 0)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        ext::Ref name =
            ext::Ref::steal(PySequence_GetItem(PyTuple_GET_ITEM(self->description, i), 0));
        if (!name || PyList_Append(list.get(), name.get()) < 0)
            return nullptr;
    }
    return list.release();
}

static PyObject *row_iter(PyObject *op) noexcept {
    return PyObject_GetIter(reinterpret_cast<RowObject *>(op)->data);
}

static Py_hash_t row_hash(PyObject *op) noexcept {
    auto *self = reinterpret_cast<RowObject *>(op);
    // Rows that compare equal have equal parts and so equal hashes. An unhashable value in the
    // data, such as a bytearray, makes the whole row unhashable.
    Py_hash_t a = PyObject_Hash(self->description);
    if (a == -1)
        return -1;
    Py_hash_t b = PyObject_Hash(self->data);
    if (b == -1)
        return -1;
    Py_hash_t h = a ^ b;
    // -1 is reserved for errors in the hash protocol, so a genuine result of -1 is changed to -2.
    return h == -1 ? -2 : h;
}

static PyObject *row_richcompare(PyObject *op, PyObject *other, int opid) noexcept {
    if (opid != Py_EQ && opid != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    sqlite_state *state = ext::type_state<sqlite_state>(Py_TYPE(op), &sqlite_module);
    if (!state)
        return nullptr;
    // For a plain tuple, Python tries the other operand and then falls back to identity, so a Row
    // never equals a tuple merely because the values match.
    if (!PyObject_TypeCheck(other, state->row_type))
        Py_RETURN_NOTIMPLEMENTED;
    auto *self = reinterpret_cast<RowObject *>(op);
    auto *that = reinterpret_cast<RowObject *>(other);
    // Names are compared with ordinary equality here, so rows whose columns are "a" and "A" differ
    // even though either key would find the value in both.
    int eq = PyObject_RichCompareBool(self->description, that->description, Py_EQ);
    if (eq < 0)
        return nullptr;
    // Passing opid on lets the tuple comparison answer both == and !=.
    if (eq)
        return PyObject_RichCompare(self->data, that->data, opid);
    return PyBool_FromLong(opid == Py_NE);
}

static PyMethodDef row_methods[] = {
    sqlite_row_keys_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Both protocols are filled in: row[key] goes through the mapping slot, which accepts names and
// slices, while sequence calls such as PySequence_GetItem reach row_item.
static PyType_Slot row_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<row_clear>},
    {Py_tp_hash, (void *)row_hash},
    {Py_tp_methods, row_methods},
    {Py_tp_richcompare, (void *)row_richcompare},
    {Py_tp_iter, (void *)row_iter},
    {Py_mp_length, (void *)row_length},
    {Py_mp_subscript, (void *)row_subscript},
    {Py_sq_length, (void *)row_length},
    {Py_sq_item, (void *)row_item},
    {Py_tp_new, (void *)sqlite_row_new},
    {Py_tp_traverse, (void *)row_traverse},
    {Py_tp_clear, (void *)row_clear},
    {0, nullptr},
};

PyType_Spec row_spec = {
    .name = "sqlite3.Row",
    .basicsize = sizeof(RowObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = row_slots,
};
