// _decimal: the signals (the signal and condition tables, their classes, the status rule and
// the conversions between status words, lists and dictionaries) and SignalDictMixin, the
// native half of a context's `traps` and `flags` mappings: live views over one status word of
// the owning context's record.
#include "_decimal.h"

#include <cstring>
#include <utility>

/*@signet
module _decimal
prefix dec_
@end*/

// ---- signal and condition tables ----------------------------------------------------------

static const DecCondMap signal_map_template[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_IEEE_Invalid_operation, nullptr},
    {"FloatOperation", "decimal.FloatOperation", DEC_FloatOperation, nullptr},
    {"DivisionByZero", "decimal.DivisionByZero", MPD_Division_by_zero, nullptr},
    {"Overflow", "decimal.Overflow", MPD_Overflow, nullptr},
    {"Underflow", "decimal.Underflow", MPD_Underflow, nullptr},
    {"Subnormal", "decimal.Subnormal", MPD_Subnormal, nullptr},
    {"Inexact", "decimal.Inexact", MPD_Inexact, nullptr},
    {"Rounded", "decimal.Rounded", MPD_Rounded, nullptr},
    {"Clamped", "decimal.Clamped", MPD_Clamped, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Row 0 shares the InvalidOperation signal class; the others are its subclasses.
static const DecCondMap cond_map_template[] = {
    {"InvalidOperation", "decimal.InvalidOperation", MPD_Invalid_operation, nullptr},
    {"ConversionSyntax", "decimal.ConversionSyntax", MPD_Conversion_syntax, nullptr},
    {"DivisionImpossible", "decimal.DivisionImpossible", MPD_Division_impossible, nullptr},
    {"DivisionUndefined", "decimal.DivisionUndefined", MPD_Division_undefined, nullptr},
    {"InvalidContext", "decimal.InvalidContext", MPD_Invalid_context, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Indexes of the rows named as bases while the signal classes are made (last row first).
enum SignalIndex { SIG_SUBNORMAL = 5, SIG_INEXACT = 6, SIG_ROUNDED = 7 };

// KeyError text for dec_exception_as_flag. It spells out the rows of signal_map_template by hand,
// so a change to that table has to be repeated here.
static const char invalid_signals_err[] = "valid values for signals are:\n"
                                          "  [InvalidOperation, FloatOperation, DivisionByZero,\n"
                                          "   Overflow, Underflow, Subnormal, Inexact, Rounded,\n"
                                          "   Clamped]";

// Gives each module state its own writable table, because the class pointers in it are filled in
// per module while the templates stay constant. The size is in bytes and must include the
// null-named end row, which every loop over a table uses to stop. The copy is freed with
// PyMem_Free in dec_signals_clear; the strings it points to are literals and are not freed.
static DecCondMap *dec_cond_map_init(const DecCondMap *m, size_t size) noexcept {
    auto *copy = static_cast<DecCondMap *>(PyMem_Malloc(size));
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, m, size);
    return copy;
}

// ---- status rule and conversions ----------------------------------------------------------

PyObject *dec_flags_as_exception(decimal_state *st, uint32_t flags) noexcept {
    // Table order decides which class is raised when several bits are set. For Overflow, Inexact
    // and Rounded together the answer is Overflow, row 3, before rows 6 and 7. The result is
    // borrowed from the table.
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if (flags & cm->flag)
            return cm->ex;
    // Reached when no signal bit is set, for example with flags of 0.
    return dec_runtime_error_ptr("internal error in flags_as_exception");
}

// Matches by identity, not by subclass: DivisionUndefined derives from InvalidOperation but is
// still refused with KeyError. Callers must test the result against DEC_SIGNAL_MARKERS before
// using it as a bit mask.
uint32_t dec_exception_as_flag(decimal_state *st, PyObject *ex) noexcept {
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if (cm->ex == ex)
            return cm->flag;
    PyErr_SetString(PyExc_KeyError, invalid_signals_err);
    return DEC_SIGNAL_INVALID;
}

// Builds the detailed list that becomes the argument of a raised exception. Conditions come first,
// then signals, so a status of Division_undefined gives [DivisionUndefined], and Overflow with
// Inexact and Rounded gives [Overflow, Inexact, Rounded].
PyObject *dec_flags_as_list(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (DecCondMap *cm = st->cond_map; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0)
            return nullptr;
    // Starts at row 1: the InvalidOperation signal is already represented by its specific
    // conditions from the first loop, and row 0 would add the general class a second time.
    for (DecCondMap *cm = st->signal_map + 1; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0)
            return nullptr;
    return list.release();
}

// Unlike dec_flags_as_list, this lists signals only, so any invalid-operation condition appears as
// plain InvalidOperation. The result can be read back by dec_list_as_flags, which knows no
// condition classes.
PyObject *dec_signals_as_list(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++)
        if ((flags & cm->flag) && PyList_Append(list.get(), cm->ex) < 0)
            return nullptr;
    return list.release();
}

// Writes a key for each signal, set or not, in table order. dec_dict_as_flags insists on this
// complete form, so a clear signal must be stored as False and not left out.
PyObject *dec_flags_as_dict(decimal_state *st, uint32_t flags) noexcept {
    ext::Ref dict = ext::Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++) {
        PyObject *b = (flags & cm->flag) ? Py_True : Py_False;
        if (PyDict_SetItem(dict.get(), cm->ex, b) < 0)
            return nullptr;
    }
    return dict.release();
}

// The caller must pass a real list, since the size and item macros do not check. An empty list
// gives 0 and duplicates do no harm because the bits are ORed. The first unknown entry ends the
// scan, and its marker is returned with the exception set.
uint32_t dec_list_as_flags(decimal_state *st, PyObject *list) noexcept {
    uint32_t flags = 0;
    // Index by index: the list may change under a key's __eq__, so re-read its size.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        ext::Ref item = ext::Ref::borrow(PyList_GET_ITEM(list, i));
        uint32_t x = dec_exception_as_flag(st, item.get());
        if (x & DEC_SIGNAL_MARKERS)
            return x;
        flags |= x;
    }
    return flags;
}

// Reports two kinds of failure: DEC_SIGNAL_INVALID when the argument has the wrong type, size or
// keys, and DEC_SIGNAL_ERROR when a lookup or truth test raised. signaldict_richcompare depends on
// the difference, as it swallows the first and passes on the second.
uint32_t dec_dict_as_flags(decimal_state *st, PyObject *value) noexcept {
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a signal dict");
        return DEC_SIGNAL_INVALID;
    }
    // The right size together with a successful lookup of each signal below means there are no
    // extra keys, so unknown keys need no search of their own.
    if (PyDict_Size(value) != SIGNAL_MAP_LEN) {
        PyErr_SetString(PyExc_KeyError, INVALID_SIGNALDICT_ERROR_MSG);
        return DEC_SIGNAL_INVALID;
    }
    uint32_t flags = 0;
    for (DecCondMap *cm = st->signal_map; cm->name; cm++) {
        PyObject *b = nullptr; // new reference
        int found = PyDict_GetItemRef(value, cm->ex, &b);
        if (found < 0)
            return DEC_SIGNAL_ERROR;
        if (found == 0) {
            PyErr_SetString(PyExc_KeyError, INVALID_SIGNALDICT_ERROR_MSG);
            return DEC_SIGNAL_INVALID;
        }
        // Holds the value through the truth test, which may run Python code that removes it from
        // the dictionary.
        ext::Ref held = ext::Ref::steal(b);
        int x = PyObject_IsTrue(b);
        if (x < 0)
            return DEC_SIGNAL_ERROR;
        if (x)
            flags |= cm->flag;
    }
    return flags;
}

// A status with a trapped signal or an allocation failure, already merged by dec_addstatus.
int dec_raise_status(PyObject *context, uint32_t status) noexcept {
    if (PyErr_Occurred())
        return 1; // an exception already set wins
    mpd_context_t *ctx = CTX(context);
    // Tested before the traps are consulted, so running out of memory raises MemoryError whatever
    // the context traps.
    if (status & MPD_Malloc_error) {
        PyErr_NoMemory();
        return 1;
    }
    decimal_state *st = dec_type_state(Py_TYPE(context));
    if (!st)
        return 1;
    // Only signals both raised and trapped count. If an operation sets Overflow, Inexact and
    // Rounded but just Inexact is trapped, the exception is Inexact and the list holds that one
    // class.
    uint32_t trapped = ctx->traps & status;
    PyObject *ex = dec_flags_as_exception(st, trapped); // borrowed
    if (!ex)
        return 1;
    ext::Ref siglist = ext::Ref::steal(dec_flags_as_list(st, trapped));
    if (!siglist)
        return 1;
    PyErr_SetObject(ex, siglist.get());
    return 1;
}

// ---- the signal and condition classes ------------------------------------------------------

// DecimalException, then the signal classes last row first (the rows named as bases come
// later in the table), then the conditions: subclasses of InvalidOperation, row 0 of their
// table borrowing the signal class.
int dec_signals_create(PyObject *m, decimal_state *st) noexcept {
    st->decimal_exception =
        ext::add_exception(m, "decimal.DecimalException", PyExc_ArithmeticError);
    if (!st->decimal_exception)
        return -1;
    // Made at full length with empty slots, since the loop below fills it from the back.
    if (!(st->signal_tuple = PyTuple_New(SIGNAL_MAP_LEN)))
        return -1;
    if (!(st->signal_map = dec_cond_map_init(signal_map_template, sizeof signal_map_template)))
        return -1;
    DecCondMap *sig = st->signal_map;
    // Counts down so that rows 5 to 7 have their classes before rows 4 and 3, Underflow and
    // Overflow, pack them as bases. Counting up would hand PyTuple_Pack null pointers.
    for (int i = SIGNAL_MAP_LEN - 1; i >= 0; i--) {
        DecCondMap *cm = &sig[i];
        ext::Ref base;
        switch (cm->flag) {
        case MPD_Overflow:
            // With these bases, a handler for Inexact or Rounded also catches Overflow.
            base = ext::Ref::steal(PyTuple_Pack(2, sig[SIG_INEXACT].ex, sig[SIG_ROUNDED].ex));
            break;
        case MPD_Underflow:
            base = ext::Ref::steal(
                PyTuple_Pack(3, sig[SIG_INEXACT].ex, sig[SIG_ROUNDED].ex, sig[SIG_SUBNORMAL].ex));
            break;
        case MPD_Division_by_zero:
            // The second base lets ordinary handlers for ZeroDivisionError catch the decimal
            // signal too; FloatOperation gets TypeError in the same way.
            base = ext::Ref::steal(PyTuple_Pack(2, st->decimal_exception, PyExc_ZeroDivisionError));
            break;
        case DEC_FloatOperation:
            base = ext::Ref::steal(PyTuple_Pack(2, st->decimal_exception, PyExc_TypeError));
            break;
        default:
            base = ext::Ref::steal(PyTuple_Pack(1, st->decimal_exception));
            break;
        }
        if (!base)
            return -1;
        if (!(cm->ex = ext::add_exception(m, cm->fqname, base.get())))
            return -1;
        // PyTuple_SET_ITEM steals a reference and the table keeps its own, hence the extra one.
        // Using the same index keeps tuple and table in the same order.
        PyTuple_SET_ITEM(st->signal_tuple, i, Py_NewRef(cm->ex));
    }

    if (!(st->cond_map = dec_cond_map_init(cond_map_template, sizeof cond_map_template)))
        return -1;
    // Borrowed: no reference is taken, which is why traversal, clearing and the loop below all
    // begin at row 1 of this table.
    st->cond_map[0].ex = sig[0].ex;
    for (DecCondMap *cm = st->cond_map + 1; cm->name; cm++) {
        ext::Ref base = ext::Ref::steal(cm->flag == MPD_Division_undefined
                                            ? PyTuple_Pack(2, sig[0].ex, PyExc_ZeroDivisionError)
                                            : PyTuple_Pack(1, sig[0].ex));
        if (!base)
            return -1;
        if (!(cm->ex = ext::add_exception(m, cm->fqname, base.get())))
            return -1;
    }
    return 0;
}

// Reports the references the two tables own. Either table may still be null if the collector runs
// before or during dec_signals_create, and unfilled rows are null, which Py_VISIT skips.
int dec_signals_traverse(decimal_state *st, visitproc visit, void *arg) noexcept {
    if (st->signal_map)
        for (DecCondMap *cm = st->signal_map; cm->name; cm++)
            Py_VISIT(cm->ex);
    if (st->cond_map)
        for (DecCondMap *cm = st->cond_map + 1; cm->name; cm++)
            Py_VISIT(cm->ex);
    return 0;
}

// Each table is detached from the state before its classes are released, so code run by a release
// finds a null table and not a half-emptied one. This also makes a second call, or a call after a
// partly failed dec_signals_create, harmless.
void dec_signals_clear(decimal_state *st) noexcept {
    if (DecCondMap *map = std::exchange(st->signal_map, nullptr)) {
        for (DecCondMap *cm = map; cm->name; cm++)
            Py_CLEAR(cm->ex);
        PyMem_Free(map);
    }
    // Row 0 is skipped because its reference belonged to the signal table; releasing it here would
    // drop InvalidOperation twice.
    if (DecCondMap *map = std::exchange(st->cond_map, nullptr)) {
        for (DecCondMap *cm = map + 1; cm->name; cm++)
            Py_CLEAR(cm->ex);
        PyMem_Free(map);
    }
}

// ---- SignalDictMixin ----------------------------------------------------------------------

// The word, or null with ValueError when the dictionary is not (or no longer) attached.
static uint32_t *attached_word(PyObject *self) noexcept {
    uint32_t *word = SDICT(self)->flags;
    if (!word)
        PyErr_SetString(PyExc_ValueError, INVALID_SIGNALDICT_ERROR_MSG);
    return word;
}

// Relaxed order is enough because only the value of this one word matters. The const_cast is there
// because std::atomic_ref needs a non-const object here, although the load writes nothing.
static uint32_t load_word(const uint32_t *word) noexcept {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load(std::memory_order_relaxed);
}

// Leaves the object detached, so an instance made from Python raises ValueError on use until a
// status word is attached. Calling __init__ again on a live view detaches it.
static int signaldict_init(PyObject *self, PyObject *, PyObject *) noexcept {
    SDICT(self)->flags = nullptr;
    return 0;
}

static Py_ssize_t signaldict_len(PyObject *self) noexcept {
    if (!attached_word(self))
        return -1;
    return SIGNAL_MAP_LEN;
}

static PyObject *signaldict_iter(PyObject *self) noexcept {
    if (!attached_word(self))
        return nullptr;
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    // Walks the shared tuple of classes, so the order is that of the signal table and changing
    // flags during iteration does not disturb it.
    return PyTuple_Type.tp_iter(st->signal_tuple);
}

static PyObject *signaldict_getitem(PyObject *self, PyObject *key) noexcept {
    uint32_t *word = attached_word(self);
    if (!word)
        return nullptr;
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    uint32_t flag = dec_exception_as_flag(st, key);
    if (flag & DEC_SIGNAL_MARKERS)
        return nullptr;
    // A signal may cover several bits, as InvalidOperation does, so any one of them makes the
    // answer True.
    return PyBool_FromLong((load_word(word) & flag) != 0);
}

static int signaldict_setitem(PyObject *self, PyObject *key, PyObject *value) noexcept {
    uint32_t *word = attached_word(self);
    if (!word)
        return -1;
    // The subscript slot receives a null value for a del statement; the set of keys is fixed.
    if (!value)
        return dec_value_error_int("signal keys cannot be deleted");
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return -1;
    uint32_t flag = dec_exception_as_flag(st, key);
    if (flag & DEC_SIGNAL_MARKERS)
        return -1;
    int x = PyObject_IsTrue(value);
    if (x < 0)
        return -1;
    // The truth test may have run Python code that dropped the context: look again.
    if (!(word = attached_word(self)))
        return -1;
    // The change is one atomic read-modify-write, so a simultaneous change to another signal in
    // the same word is not lost. Setting ORs in the signal's bits, and clearing removes them all
    // and leaves the others alone.
    std::atomic_ref<uint32_t> w(*word);
    if (x)
        w.fetch_or(flag, std::memory_order_relaxed);
    else
        w.fetch_and(~flag, std::memory_order_relaxed);
    return 0;
}

static PyObject *signaldict_repr(PyObject *self) noexcept {
    uint32_t *word = attached_word(self);
    if (!word)
        return nullptr;
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    // One load serves the whole text, so it shows a single moment even if the flags change
    // meanwhile.
    uint32_t flags = load_word(word);
    const char *n[SIGNAL_MAP_LEN];
    const char *b[SIGNAL_MAP_LEN];
    const DecCondMap *cm = st->signal_map;
    for (int i = 0; i < SIGNAL_MAP_LEN; i++, cm++) {
        n[i] = cm->fqname;
        b[i] = (flags & cm->flag) ? "True" : "False";
    }
    // The format has nine fixed pairs, matching SIGNAL_MAP_LEN; adding a signal means extending
    // both the format and its arguments.
    return PyUnicode_FromFormat("{<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
                                "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
                                "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s}",
                                n[0], b[0], n[1], b[1], n[2], b[2], n[3], b[3], n[4], b[4], n[5],
                                b[5], n[6], b[6], n[7], b[7], n[8], b[8]);
}

static PyObject *signaldict_richcompare(PyObject *v, PyObject *w, int op) noexcept {
    decimal_state *st = dec_binary_state(v, w);
    if (!st)
        return nullptr;
    uint32_t *vword = attached_word(v);
    if (!vword)
        return nullptr;
    // Any instance of the mixin carries a word; an unattached one cannot be compared.
    bool w_is_sd = PyObject_TypeCheck(w, st->signal_dict_mixin_type);
    if (w_is_sd && !attached_word(w))
        return nullptr;
    // Only equality is defined. The attachment checks come first, so even an ordering comparison
    // on a detached view raises ValueError.
    if (op != Py_EQ && op != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (w_is_sd) {
        equal = load_word(vword) == load_word(SDICT(w)->flags);
    } else if (PyDict_Check(w)) {
        uint32_t flags = dec_dict_as_flags(st, w);
        if (flags & DEC_SIGNAL_ERROR)
            return nullptr;
        if (flags & DEC_SIGNAL_INVALID) {
            // A dictionary that is not a full signal dictionary is simply not comparable. The
            // KeyError is dropped and Python falls back to its default, so == gives False and no
            // error.
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // The dictionary's truth tests may have detached us.
        if (!(vword = attached_word(v)))
            return nullptr;
        equal = load_word(vword) == flags;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

#include "signet/signaldict.h"

/*@signet
class SignalDictMixin(name="decimal.SignalDictMixin", c_prefix="signaldict"):
    def copy(self, /): ...
@end*/
static PyObject *dec_signaldict_copy_impl(PyObject *self) noexcept {
    uint32_t *word = attached_word(self);
    if (!word)
        return nullptr;
    decimal_state *st = dec_type_state(Py_TYPE(self));
    if (!st)
        return nullptr;
    // The result is a plain dictionary holding a snapshot, not another view: later changes to the
    // context do not show in it, nor the other way round.
    return dec_flags_as_dict(st, load_word(word));
}

// Instances of a heap type own a reference to that type, so the collector must be told of it. The
// status word is a raw pointer into the context's record and is not a Python object to visit.
static int signaldict_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static int signaldict_clear(PyObject *) noexcept { return 0; } // holds no references

static PyMethodDef signaldict_methods[] = {
    dec_signaldict_copy_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Hashing is switched off because the contents can change while equality depends on them.
static PyType_Slot signaldict_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<signaldict_clear>},
                                         {Py_tp_traverse, (void *)signaldict_traverse},
                                         {Py_tp_repr, (void *)signaldict_repr},
                                         {Py_tp_hash, (void *)PyObject_HashNotImplemented},
                                         {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                         {Py_tp_richcompare, (void *)signaldict_richcompare},
                                         {Py_tp_iter, (void *)signaldict_iter},
                                         {Py_tp_methods, signaldict_methods},
                                         {Py_tp_init, (void *)signaldict_init},
                                         {Py_mp_length, (void *)signaldict_len},
                                         {Py_mp_subscript, (void *)signaldict_getitem},
                                         {Py_mp_ass_subscript, (void *)signaldict_setitem},
                                         {0, nullptr}};

PyType_Spec signaldict_spec = {
    .name = "decimal.SignalDictMixin",
    .basicsize = sizeof(SignalDictObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = signaldict_slots,
};
