// _decimal: SignalDictMixin, the native half of a context's `traps` and `flags` mappings:
// live views over one status word of the owning context's record.
#include "_decimal.h"

/*@signet
module _decimal
@end*/

// The word, or null with ValueError when the dictionary is not (or no longer) attached.
static uint32_t *attached_word(PyObject *self) noexcept {
    uint32_t *word = SDICT(self)->flags;
    if (!word) PyErr_SetString(PyExc_ValueError, INVALID_SIGNALDICT_ERROR_MSG);
    return word;
}

static uint32_t load_word(const uint32_t *word) noexcept {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load(
        std::memory_order_relaxed);
}

static int signaldict_init(PyObject *self, PyObject *, PyObject *) noexcept {
    SDICT(self)->flags = nullptr;
    return 0;
}

static Py_ssize_t signaldict_len(PyObject *self) noexcept {
    if (!attached_word(self)) return -1;
    return SIGNAL_MAP_LEN;
}

static PyObject *signaldict_iter(PyObject *self) noexcept {
    if (!attached_word(self)) return nullptr;
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    return PyTuple_Type.tp_iter(st->SignalTuple);
}

static PyObject *signaldict_getitem(PyObject *self, PyObject *key) noexcept {
    uint32_t *word = attached_word(self);
    if (!word) return nullptr;
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    uint32_t flag = exception_as_flag(st, key);
    if (flag & DEC_SIGNAL_MARKERS) return nullptr;
    return PyBool_FromLong((load_word(word) & flag) != 0);
}

static int signaldict_setitem(PyObject *self, PyObject *key, PyObject *value) noexcept {
    uint32_t *word = attached_word(self);
    if (!word) return -1;
    if (!value) return value_error_int("signal keys cannot be deleted");
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return -1;
    uint32_t flag = exception_as_flag(st, key);
    if (flag & DEC_SIGNAL_MARKERS) return -1;
    int x = PyObject_IsTrue(value);
    if (x < 0) return -1;
    // The truth test may have run Python code that dropped the context: look again.
    if (!(word = attached_word(self))) return -1;
    std::atomic_ref<uint32_t> w(*word);
    if (x)
        w.fetch_or(flag, std::memory_order_relaxed);
    else
        w.fetch_and(~flag, std::memory_order_relaxed);
    return 0;
}

static PyObject *signaldict_repr(PyObject *self) noexcept {
    uint32_t *word = attached_word(self);
    if (!word) return nullptr;
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    uint32_t flags = load_word(word);
    const char *n[SIGNAL_MAP_LEN];
    const char *b[SIGNAL_MAP_LEN];
    const DecCondMap *cm = st->signal_map;
    for (int i = 0; i < SIGNAL_MAP_LEN; i++, cm++) {
        n[i] = cm->fqname;
        b[i] = (flags & cm->flag) ? "True" : "False";
    }
    return PyUnicode_FromFormat(
        "{<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
        "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s, "
        "<class '%s'>:%s, <class '%s'>:%s, <class '%s'>:%s}",
        n[0], b[0], n[1], b[1], n[2], b[2], n[3], b[3], n[4], b[4], n[5], b[5], n[6], b[6],
        n[7], b[7], n[8], b[8]);
}

static PyObject *signaldict_richcompare(PyObject *v, PyObject *w, int op) noexcept {
    decimal_state *st = find_state_left_or_right(v, w);
    if (!st) return nullptr;
    uint32_t *vword = attached_word(v);
    if (!vword) return nullptr;
    // Any instance of the mixin carries a word; an unattached one cannot be compared.
    bool w_is_sd = PyObject_TypeCheck(w, st->PyDecSignalDictMixin_Type);
    if (w_is_sd && !attached_word(w)) return nullptr;
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (w_is_sd) {
        equal = load_word(vword) == load_word(SDICT(w)->flags);
    } else if (PyDict_Check(w)) {
        uint32_t flags = dict_as_flags(st, w);
        if (flags & DEC_SIGNAL_ERROR) return nullptr;
        if (flags & DEC_SIGNAL_INVALID) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // The dictionary's truth tests may have detached us.
        if (!(vword = attached_word(v))) return nullptr;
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
static PyObject *signaldict_copy_impl(PyObject *self) noexcept {
    uint32_t *word = attached_word(self);
    if (!word) return nullptr;
    decimal_state *st = get_module_state_by_def(Py_TYPE(self));
    if (!st) return nullptr;
    return flags_as_dict(st, load_word(word));
}

static int signaldict_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static int signaldict_clear(PyObject *) noexcept { return 0; }   // holds no references

static PyMethodDef signaldict_methods[] = {signaldict_copy_METHODDEF{nullptr, nullptr, 0, nullptr}};

static PyType_Slot signaldict_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<signaldict_clear>},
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
    .basicsize = sizeof(PyDecSignalDictObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = signaldict_slots,
};
