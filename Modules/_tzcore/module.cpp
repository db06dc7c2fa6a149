// _tzcore: the module, its state, its exec steps and the timedelta cache.
#include "_tzcore.h"

tzcore_state *tzcore_get_state(PyObject *module) noexcept {
    return ext::module_state<tzcore_state>(module);
}

tzcore_state *tzcore_get_state_by_cls(PyTypeObject *cls) noexcept {
    return ext::class_state<tzcore_state>(cls);
}

// A Python subclass reaches the state of the module that defines the base.
tzcore_state *tzcore_get_state_by_self(PyTypeObject *type) noexcept {
    return ext::type_state<tzcore_state>(type, &tzcore_module);
}

// ---- timedelta cache and local-time types ---------------------------------------------------

PyObject *load_timedelta(tzcore_state *state, long seconds) noexcept {
    // The cache is keyed by the offset in seconds, so zones with equal offsets share one
    // timedelta. The caller receives a reference of its own.
    ext::Ref pyoffset = ext::Ref::steal(PyLong_FromLong(seconds));
    if (!pyoffset)
        return nullptr;
    PyObject *result = nullptr;
    // The call gives 1 for a hit, 0 for a miss and -1 for an error, in which case `result` is null
    // and the exception is set.
    if (PyDict_GetItemRef(state->TIMEDELTA_CACHE, pyoffset.get(), &result) != 0)
        return result; // a hit, or the look-up's error
    // The constructor takes int days and seconds: split the offset so that any long reaches
    // timedelta's own range check.
    long days = seconds / 86400, rest = seconds % 86400;
    // C division truncates towards zero, so a negative offset needs a borrow: -3600 splits into 0
    // days and -3600 seconds, which becomes -1 day and 82800 seconds.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // The day count is narrowed to int below; without this test a huge long would be cut to a
    // wrong but plausible number of days.
    if (days < INT_MIN || days > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "offset of %ld seconds is too large for a timedelta",
                     seconds);
        return nullptr;
    }
    ext::Ref delta = ext::Ref::steal(state->datetime_api->Delta_FromDelta(
        static_cast<int>(days), static_cast<int>(rest), 0, 1, state->datetime_api->DeltaType));
    if (!delta)
        return nullptr;
    // Another thread may have stored the same offset since the look-up. The entry already in the
    // dict then wins and `delta` is dropped, so the sharing holds.
    if (ext::dict_setdefault_ref(state->TIMEDELTA_CACHE, pyoffset.get(), delta.get(), &result) < 0)
        return nullptr;
    return result;
}

int build_ttinfo(tzcore_state *state, long utcoffset, long dstoffset, PyObject *tzname,
                 _ttinfo *out) noexcept {
    // The old pointers are overwritten, not released, so `out` must own nothing on entry. Clearing
    // them first means that after a failure half way the caller can still pass the record to
    // xdecref_ttinfo().
    out->utcoff = out->dstoff = out->tzname = nullptr;
    out->utcoff_seconds = utcoffset;
    if (!(out->utcoff = load_timedelta(state, utcoffset)))
        return -1;
    if (!(out->dstoff = load_timedelta(state, dstoffset)))
        return -1;
    out->tzname = Py_NewRef(tzname);
    return 0;
}

// Returns 1 for equal, 0 for different and -1 with an exception set. `rv < 1` stops at the first
// difference or error; utcoff_seconds needs no test, being the same offset as utcoff.
int ttinfo_eq(const _ttinfo *a, const _ttinfo *b) noexcept {
    int rv = PyObject_RichCompareBool(a->utcoff, b->utcoff, Py_EQ);
    if (rv < 1)
        return rv;
    rv = PyObject_RichCompareBool(a->dstoff, b->dstoff, Py_EQ);
    if (rv < 1)
        return rv;
    return PyObject_RichCompareBool(a->tzname, b->tzname, Py_EQ);
}

void xdecref_ttinfo(_ttinfo *ttinfo) noexcept {
    // Releases what the record refers to but not its memory, which belongs to the zone, rule or
    // state around it.
    if (ttinfo)
        ext::clear_refs(std::tie(ttinfo->utcoff, ttinfo->dstoff, ttinfo->tzname));
}

// Called once for the base class and once for each subclass, so classes do not share zones. An
// entry disappears when nothing else holds its zone.
PyObject *new_weak_cache() noexcept {
    ext::Ref weakref = ext::Ref::steal(PyImport_ImportModule("weakref"));
    if (!weakref)
        return nullptr;
    ext::Ref factory =
        ext::Ref::steal(PyObject_GetAttrString(weakref.get(), "WeakValueDictionary"));
    if (!factory)
        return nullptr;
    return PyObject_CallNoArgs(factory.get());
}

// Frees `node` and every node after it, releasing their keys and zones.
void free_strong_cache(StrongCacheNode *node) noexcept {
    while (node) {
        // `next` is read before the node is freed. Dropping a key or zone can run Python code, so
        // callers detach the nodes from the state first.
        StrongCacheNode *next = node->next;
        Py_XDECREF(node->key);
        Py_XDECREF(node->zone);
        PyMem_Free(node);
        node = next;
    }
}

// ---- exec steps -----------------------------------------------------------------------------

static int tzcore_exec_datetime(PyObject *m) noexcept {
    auto *st = tzcore_get_state(m);
    ext::Ref datetime = ext::Ref::steal(PyImport_ImportModule("datetime"));
    if (!datetime)
        return -1;
    // The capsule is kept in the state because the API pointer taken from it below is only
    // borrowed.
    st->datetime_capsule = PyObject_GetAttrString(datetime.get(), "datetime_CAPI");
    if (!st->datetime_capsule)
        return -1;
    st->datetime_api = static_cast<PyDateTime_CAPI *>(
        PyCapsule_GetPointer(st->datetime_capsule, PyDateTime_CAPSULE_NAME));
    return st->datetime_api ? 0 : -1;
}

static int tzcore_exec_type(PyObject *m) noexcept {
    auto *st = tzcore_get_state(m);
    // Needs the API record from the previous step, as the type derives from datetime.tzinfo.
    auto *base = reinterpret_cast<PyObject *>(st->datetime_api->TZInfoType);
    st->TzCoreType = ext::add_type(m, &tzcore_spec, {.bases = base});
    return st->TzCoreType ? 0 : -1;
}

// Returns a new reference, or null with the import's or look-up's exception set.
static PyObject *import_attr(const char *module, const char *name) noexcept {
    ext::Ref mod = ext::Ref::steal(PyImport_ImportModule(module));
    return mod ? PyObject_GetAttrString(mod.get(), name) : nullptr;
}

static int tzcore_exec_imports(PyObject *m) noexcept {
    auto *st = tzcore_get_state(m);
    if (!(st->_tzpath_find_tzfile = import_attr("tzcore._tzpath", "find_tzfile")))
        return -1;
    if (!(st->io_open = import_attr("io", "open")))
        return -1;
    st->_common_mod = PyImport_ImportModule("tzcore._common");
    return st->_common_mod ? 0 : -1;
}

static int tzcore_exec_caches(PyObject *m) noexcept {
    auto *st = tzcore_get_state(m);
    // The three fields are set together, so testing one is enough. Look-ups return this record for
    // a dt of None in a zone without a fixed offset, so utcoffset(None) then gives None.
    if (!st->NO_TTINFO.utcoff) {
        st->NO_TTINFO.utcoff = Py_NewRef(Py_None);
        st->NO_TTINFO.dstoff = Py_NewRef(Py_None);
        st->NO_TTINFO.tzname = Py_NewRef(Py_None);
    }
    if (!(st->str_get = PyUnicode_InternFromString("get")) ||
        !(st->str_load_data = PyUnicode_InternFromString("load_data")) ||
        !(st->str_load_tzdata = PyUnicode_InternFromString("load_tzdata")))
        return -1;
    if (!(st->TIMEDELTA_CACHE = PyDict_New()))
        return -1;
    st->TZCORE_WEAK_CACHE = new_weak_cache();
    return st->TZCORE_WEAK_CACHE ? 0 : -1;
}

// ---- module definition ----------------------------------------------------------------------

static int tzcore_module_traverse(PyObject *m, visitproc visit, void *arg) noexcept {
    auto *st = tzcore_get_state(m);
    if (!st)
        return 0;
    if (int rc = ext::visit_refs(st, visit, arg))
        return rc;
    // The nodes are plain memory, not Python objects, so the garbage collector learns of the keys
    // and zones they own only through this walk.
    for (StrongCacheNode *node = st->TZCORE_STRONG_CACHE; node; node = node->next)
        if (int rc = ext::visit_refs(std::tie(node->key, node->zone), visit, arg))
            return rc;
    return ext::visit_refs(
        std::tie(st->NO_TTINFO.utcoff, st->NO_TTINFO.dstoff, st->NO_TTINFO.tzname), visit, arg);
}

static int tzcore_module_clear(PyObject *m) noexcept {
    auto *st = tzcore_get_state(m);
    if (!st)
        return 0;
    ext::clear_refs(st);
    // The capsule that kept this record alive has just been released.
    st->datetime_api = nullptr;
    // The list is detached before any node is freed, so code run by a dying zone finds an empty
    // cache, and a second clear finds nothing left to free.
    free_strong_cache(std::exchange(st->TZCORE_STRONG_CACHE, nullptr));
    xdecref_ttinfo(&st->NO_TTINFO);
    return 0;
}

static void tzcore_module_free(void *m) noexcept {
    // A module can be freed without the collector having cleared it, so the references are dropped
    // here as well.
    tzcore_module_clear(static_cast<PyObject *>(m));
}

// The exec steps run in this order and the first failure ends the import. The type step depends on
// the datetime step.
static PyModuleDef_Slot tzcore_slots[] = {
    {Py_mod_exec, (void *)tzcore_exec_datetime},
    {Py_mod_exec, (void *)tzcore_exec_type},
    {Py_mod_exec, (void *)tzcore_exec_imports},
    {Py_mod_exec, (void *)tzcore_exec_caches},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

// The positive m_size gives each module object its own zeroed state, which the null tests above
// count on. The address of this definition also serves tzcore_get_state_by_self() as the key for
// finding the module.
PyModuleDef tzcore_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tzcore",
    .m_doc = "C implementation of the tzcore module",
    .m_size = sizeof(tzcore_state),
    .m_methods = nullptr,
    .m_slots = tzcore_slots,
    .m_traverse = tzcore_module_traverse,
    .m_clear = tzcore_module_clear,
    .m_free = tzcore_module_free,
};

// Only the definition is returned; the import system then creates the module and runs the exec
// slots.
PyMODINIT_FUNC PyInit__tzcore() { return PyModuleDef_Init(&tzcore_module); }
