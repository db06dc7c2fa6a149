// _calltimer: the Profiler type: monitoring registration, the clock, call accounting and the
// statistics rows.
#include "_calltimer.h"

#include "pycore_time.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

/*@signet
module _calltimer
prefix calltimer_
@end*/

// Profiler flags.
constexpr int PROFILER_ENABLED = 1;
constexpr int PROFILER_SUBCALLS = 2;
constexpr int PROFILER_BUILTINS = 4;
constexpr int PROFILER_IN_TIMER = 8;        // the external timer is running right now
constexpr int PROFILER_OUT_OF_MEMORY = 256; // a MemoryError is owed to disable()/getstats()

constexpr int PROFILER_TOOL_ID = 2;

// Statistics of one callable: keyed by its code object, or by the method-definition record of
// a built-in function (which every object bound from that built-in shares).
struct ProfilerEntry {
    rotating_node_t header;
    PyObject *user_obj; // owned: the label, the code object itself or a text for built-ins
    PyTime_t tt;        // total time, added when the outermost open call ends
    PyTime_t it;        // inline time, added for every call
    long callcount;
    long recursivecallcount; // calls that ended while another call of it was open
    long recursion_level;    // calls of this callable open now
    rotating_node_t *calls;  // subentries, keyed by the callee's entry
};

// Statistics of one callee under one caller.
struct ProfilerSubEntry {
    rotating_node_t header; // key: the callee's ProfilerEntry
    PyTime_t tt;
    PyTime_t it;
    long callcount;
    long recursivecallcount;
    long recursion_level;
};

// One open call; idle contexts are chained through `previous` on the free list.
struct ProfilerContext {
    PyTime_t t0;
    PyTime_t subt; // time spent in calls made from this one
    ProfilerContext *previous;
    ProfilerEntry *ctx_entry;
};

// The lookup cache in front of the trees: direct-mapped slots remembering the entry of a key
// and the subentry of a caller and callee.  Records live until clear_entries, which empties the
// cache with them, so a slot never outlives what it points to.
constexpr int lookup_cache_bits = 6;
struct EntrySlot {
    void *key;
    ProfilerEntry *entry;
};
struct SubEntrySlot {
    ProfilerEntry *caller;
    ProfilerSubEntry *sub;
};

struct ProfilerObject {
    PyObject_HEAD
    rotating_node_t *profiler_entries;          // owned tree of ProfilerEntry
    ProfilerContext *current_profiler_context;  // owned stack of open calls
    ProfilerContext *freelist_profiler_context; // owned idle contexts
    int flags;
    PyObject *external_timer; // owned; nullptr for the performance counter
    double external_timer_unit;
    int tool_id;
    PyObject *missing; // owned: sys.monitoring.MISSING, a CALL event's "no first argument"
    EntrySlot entry_cache[1 << lookup_cache_bits];
    SubEntrySlot sub_cache[1 << lookup_cache_bits];
};

static ProfilerObject *as_profiler(PyObject *self) noexcept {
    return reinterpret_cast<ProfilerObject *>(self);
}

// Which method monitoring calls for each event.
struct CallbackRow {
    int event;
    const char *name;
};
static const CallbackRow callback_table[] = {{0, "_pystart_callback"},  {1, "_pystart_callback"},
                                             {13, "_pystart_callback"}, {2, "_pyreturn_callback"},
                                             {3, "_pyreturn_callback"}, {12, "_pyreturn_callback"},
                                             {4, "_ccall_callback"},    {15, "_creturn_callback"},
                                             {16, "_creturn_callback"}, {0, nullptr}};

// The pending exception of the profiled code survives every callback untouched.
class SavedException {
  public:
    SavedException() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~SavedException() {
        if (exc_)
            PyErr_SetRaisedException(exc_);
    }
    SavedException(const SavedException &) = delete;
    SavedException &operator=(const SavedException &) = delete;

  private:
    PyObject *exc_;
};

// ---- the clock ----------------------------------------------------------------------------

static PyTime_t call_external_timer(ProfilerObject *self) noexcept {
    SavedException saved; // the timer is Python code: the profiled code's exception waits
    self->flags |= PROFILER_IN_TIMER;
    ext::Ref o = ext::Ref::steal(PyObject_CallNoArgs(self->external_timer));
    self->flags &= ~PROFILER_IN_TIMER;
    PyTime_t t = 0;
    int rc = -1;
    if (o) {
        rc = self->external_timer_unit > 0.0
                 ? _PyTime_FromLong(&t, o.get())
                 : _PyTime_FromSecondsObject(&t, o.get(), _PyTime_ROUND_FLOOR);
    }
    if (rc < 0) {
        PyErr_WriteUnraisable(self->external_timer);
        t = 0;
    }
    return t;
}

static PyTime_t call_timer(ProfilerObject *self) noexcept {
    if (self->external_timer)
        return call_external_timer(self);
    PyTime_t t;
    if (PyTime_PerfCounterRaw(&t) < 0) // sets no exception
        t = 0;
    return t;
}

// ---- labels -------------------------------------------------------------------------------

// The name of a built-in function's module, or nullptr (no error) when it has none.
static ext::Ref builtin_module_name(PyCFunctionObject *fn) noexcept {
    PyObject *mod = fn->m_module; // borrowed
    if (mod && PyUnicode_Check(mod))
        return ext::Ref::borrow(mod);
    if (mod && PyModule_Check(mod)) {
        ext::Ref name = ext::Ref::steal(PyModule_GetNameObject(mod));
        if (!name)
            PyErr_Clear();
        return name;
    }
    return {};
}

// The label of an entry: a code object is its own label; built-ins get a text.
static PyObject *normalize_user_obj(PyObject *obj) noexcept {
    if (!PyCFunction_Check(obj))
        return Py_NewRef(obj);
    auto *fn = reinterpret_cast<PyCFunctionObject *>(obj);
    const char *name = fn->m_ml->ml_name;
    if (PyObject *bound = fn->m_self) {
        // A method: its type's own attribute of that name describes it best.
        ext::Ref key = ext::Ref::steal(PyUnicode_FromString(name));
        if (key) {
            ext::Ref attr = ext::Ref::steal(_PyType_LookupRef(Py_TYPE(bound), key.get()));
            if (attr) {
                if (PyObject *text = PyObject_Repr(attr.get()))
                    return text;
            }
        }
        PyErr_Clear();
        ext::Ref module = builtin_module_name(fn);
        if (module)
            return PyUnicode_FromFormat("<built-in method %S.%s>", module.get(), name);
        return PyUnicode_FromFormat("<built-in method %s>", name);
    }
    ext::Ref module = builtin_module_name(fn);
    if (module && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0)
        return PyUnicode_FromFormat("<%U.%s>", module.get(), name);
    return PyUnicode_FromFormat("<%s>", name);
}

// ---- entries and contexts -----------------------------------------------------------------

static size_t cache_slot(const void *a, const void *b = nullptr) noexcept {
    auto bits = reinterpret_cast<uintptr_t>(a) ^ (reinterpret_cast<uintptr_t>(b) >> 4);
    return static_cast<size_t>((bits * 0x9e3779b97f4a7c15u) >> (64 - lookup_cache_bits));
}

// The tree is searched only when the key's slot holds another key; a found entry takes the slot.
static ProfilerEntry *get_entry(ProfilerObject *self, void *key) noexcept {
    EntrySlot &slot = self->entry_cache[cache_slot(key)];
    if (slot.key == key && slot.entry)
        return slot.entry;
    auto *entry = reinterpret_cast<ProfilerEntry *>(RotatingTree_Get(&self->profiler_entries, key));
    if (entry)
        slot = {key, entry};
    return entry;
}

static ProfilerEntry *new_profiler_entry(ProfilerObject *self, void *key,
                                         PyObject *label) noexcept {
    auto *entry = static_cast<ProfilerEntry *>(PyMem_Malloc(sizeof(ProfilerEntry)));
    PyObject *user_obj = entry ? normalize_user_obj(label) : nullptr;
    if (!user_obj) {
        PyErr_Clear();
        PyMem_Free(entry);
        self->flags |= PROFILER_OUT_OF_MEMORY;
        return nullptr;
    }
    *entry = ProfilerEntry{};
    entry->header.key = key;
    entry->user_obj = user_obj;
    RotatingTree_Add(&self->profiler_entries, &entry->header);
    self->entry_cache[cache_slot(key)] = {key, entry};
    return entry;
}

static ProfilerSubEntry *get_sub_entry(ProfilerObject *self, ProfilerEntry *caller,
                                       ProfilerEntry *entry) noexcept {
    SubEntrySlot &slot = self->sub_cache[cache_slot(entry, caller)];
    if (slot.caller == caller && slot.sub && slot.sub->header.key == entry)
        return slot.sub;
    auto *sub = reinterpret_cast<ProfilerSubEntry *>(RotatingTree_Get(&caller->calls, entry));
    if (sub)
        slot = {caller, sub};
    return sub;
}

static ProfilerSubEntry *new_sub_entry(ProfilerObject *self, ProfilerEntry *caller,
                                       ProfilerEntry *entry) noexcept {
    auto *sub = static_cast<ProfilerSubEntry *>(PyMem_Malloc(sizeof(ProfilerSubEntry)));
    if (!sub) {
        self->flags |= PROFILER_OUT_OF_MEMORY;
        return nullptr;
    }
    *sub = ProfilerSubEntry{};
    sub->header.key = entry;
    RotatingTree_Add(&caller->calls, &sub->header);
    self->sub_cache[cache_slot(entry, caller)] = {caller, sub};
    return sub;
}

static void init_context(ProfilerObject *self, ProfilerContext *ctx,
                         ProfilerEntry *entry) noexcept {
    ctx->ctx_entry = entry;
    ctx->subt = 0;
    ctx->previous = self->current_profiler_context;
    self->current_profiler_context = ctx;
    ++entry->recursion_level;
    if ((self->flags & PROFILER_SUBCALLS) && ctx->previous) {
        ProfilerEntry *caller = ctx->previous->ctx_entry;
        ProfilerSubEntry *sub = get_sub_entry(self, caller, entry);
        if (!sub)
            sub = new_sub_entry(self, caller, entry);
        if (sub)
            ++sub->recursion_level;
    }
    ctx->t0 = call_timer(self); // last, so the bookkeeping is not charged to the call
}

static void stop_context(ProfilerObject *self, ProfilerContext *ctx,
                         ProfilerEntry *entry) noexcept {
    PyTime_t tt = call_timer(self) - ctx->t0;
    PyTime_t it = tt - ctx->subt;
    if (ctx->previous)
        ctx->previous->subt += tt;
    self->current_profiler_context = ctx->previous;
    if (--entry->recursion_level == 0)
        entry->tt += tt;
    else
        ++entry->recursivecallcount;
    entry->it += it;
    ++entry->callcount;
    if ((self->flags & PROFILER_SUBCALLS) && ctx->previous) {
        ProfilerEntry *caller = ctx->previous->ctx_entry;
        if (ProfilerSubEntry *sub = get_sub_entry(self, caller, entry)) {
            if (--sub->recursion_level == 0)
                sub->tt += tt;
            else
                ++sub->recursivecallcount;
            sub->it += it;
            ++sub->callcount;
        }
    }
}

// `label_source()` gives the object an entry's label is made from (a new reference, or
// nullptr when there is nothing to record); it runs only when the key has no entry yet.
template <typename LabelSource>
static void ptrace_enter_call(ProfilerObject *self, void *key, LabelSource label_source) noexcept {
    ProfilerEntry *entry = get_entry(self, key);
    if (!entry) {
        // Only the label runs code that may raise; lookups, allocation and the raw clock
        // never touch the exception the profiled code may have pending.
        SavedException saved;
        ext::Ref source = ext::Ref::steal(label_source());
        if (!source) {
            PyErr_Clear();
            return;
        }
        entry = new_profiler_entry(self, key, source.get());
        if (!entry)
            return;
    }
    ProfilerContext *ctx = self->freelist_profiler_context;
    if (ctx) {
        self->freelist_profiler_context = ctx->previous;
    } else {
        ctx = static_cast<ProfilerContext *>(PyMem_Malloc(sizeof(ProfilerContext)));
        if (!ctx) {
            self->flags |= PROFILER_OUT_OF_MEMORY;
            return;
        }
    }
    init_context(self, ctx, entry);
}

static void ptrace_leave_call(ProfilerObject *self, void *key) noexcept {
    ProfilerContext *ctx = self->current_profiler_context;
    if (!ctx)
        return;
    // The entry is looked up by the leaving key, not taken from the context; keys are unique,
    // so a context opened for this key already holds the entry the lookup would find.
    ProfilerEntry *entry = ctx->ctx_entry;
    if (!entry || entry->header.key != key)
        entry = get_entry(self, key);
    if (entry)
        stop_context(self, ctx, entry);
    else
        self->current_profiler_context = ctx->previous;
    ctx->previous = self->freelist_profiler_context;
    self->freelist_profiler_context = ctx;
}

// Closes every open call with the time now; the contexts are freed, not kept.
static void flush_unmatched(ProfilerObject *self) noexcept {
    while (ProfilerContext *ctx = self->current_profiler_context) {
        if (ProfilerEntry *entry = ctx->ctx_entry)
            stop_context(self, ctx, entry);
        else
            self->current_profiler_context = ctx->previous;
        PyMem_Free(ctx);
    }
}

static int free_sub_entry(rotating_node_t *node, void *) noexcept {
    PyMem_Free(node);
    return 0;
}

static int free_entry(rotating_node_t *node, void *) noexcept {
    auto *entry = reinterpret_cast<ProfilerEntry *>(node);
    RotatingTree_Enum(entry->calls, free_sub_entry, nullptr);
    Py_DECREF(entry->user_obj);
    PyMem_Free(entry);
    return 0;
}

static void free_context_chain(ProfilerContext *ctx) noexcept {
    while (ctx) {
        ProfilerContext *next = ctx->previous;
        PyMem_Free(ctx);
        ctx = next;
    }
}

static void clear_entries(ProfilerObject *self) noexcept {
    RotatingTree_Enum(self->profiler_entries, free_entry, nullptr);
    self->profiler_entries = nullptr;
    free_context_chain(std::exchange(self->current_profiler_context, nullptr));
    free_context_chain(std::exchange(self->freelist_profiler_context, nullptr));
    std::fill(std::begin(self->entry_cache), std::end(self->entry_cache), EntrySlot{});
    std::fill(std::begin(self->sub_cache), std::end(self->sub_cache), SubEntrySlot{});
}

// Raises the MemoryError owed since a callback ran out of memory: -1, else 0.
static int pending_exception(ProfilerObject *self) noexcept {
    if (!(self->flags & PROFILER_OUT_OF_MEMORY))
        return 0;
    self->flags &= ~PROFILER_OUT_OF_MEMORY;
    PyErr_SetString(PyExc_MemoryError, "memory was exhausted while profiling");
    return -1;
}

// ---- monitoring callbacks -----------------------------------------------------------------

// The method-definition record of the built-in a CALL event calls, or nullptr.  A method
// descriptor called with an object of its type binds to a built-in method over its own record,
// so the key is known without binding; the binding is made only to label a new entry.
static PyMethodDef *builtin_record(PyObject *callable, PyObject *self_arg,
                                   PyObject *missing) noexcept {
    // The exact descriptor type first: it is no built-in function, and the subclass check
    // that tells a built-in function walks the type's bases.
    if (Py_IS_TYPE(callable, &PyMethodDescr_Type)) {
        if (self_arg != missing && PyObject_TypeCheck(self_arg, PyDescr_TYPE(callable)))
            return reinterpret_cast<PyMethodDescrObject *>(callable)->d_method;
        return nullptr;
    }
    if (PyCFunction_Check(callable))
        return reinterpret_cast<PyCFunctionObject *>(callable)->m_ml;
    return nullptr;
}

// The built-in function a CALL event calls, as a new reference, or nullptr.
static PyObject *get_cfunc_from_callable(PyObject *callable, PyObject *self_arg,
                                         PyObject *missing) noexcept {
    if (PyCFunction_Check(callable))
        return Py_NewRef(callable);
    if (Py_IS_TYPE(callable, &PyMethodDescr_Type) && self_arg != missing) {
        descrgetfunc get = Py_TYPE(callable)->tp_descr_get;
        PyObject *bound = get(callable, self_arg, reinterpret_cast<PyObject *>(Py_TYPE(self_arg)));
        if (!bound)
            return nullptr; // the caller clears the error
        if (PyCFunction_Check(bound))
            return bound;
        Py_DECREF(bound);
    }
    return nullptr;
}

static bool has_arguments(const char *name, Py_ssize_t nargs, Py_ssize_t needed) noexcept {
    if (nargs >= needed)
        return true;
    PyErr_Format(PyExc_TypeError, "%s expected %zd arguments, got %zd", name, needed, nargs);
    return false;
}

static PyObject *profiler_pystart_callback(PyObject *self, PyObject *const *args,
                                           Py_ssize_t nargs) noexcept {
    if (!has_arguments("_pystart_callback", nargs, 2))
        return nullptr;
    PyObject *code = args[0];
    ptrace_enter_call(as_profiler(self), code, [code]() noexcept { return Py_NewRef(code); });
    Py_RETURN_NONE;
}

static PyObject *profiler_pyreturn_callback(PyObject *self, PyObject *const *args,
                                            Py_ssize_t nargs) noexcept {
    if (!has_arguments("_pyreturn_callback", nargs, 3))
        return nullptr;
    ptrace_leave_call(as_profiler(self), args[0]);
    Py_RETURN_NONE;
}

static PyObject *profiler_ccall_callback(PyObject *self, PyObject *const *args,
                                         Py_ssize_t nargs) noexcept {
    if (!has_arguments("_ccall_callback", nargs, 4))
        return nullptr;
    ProfilerObject *p = as_profiler(self);
    if (p->flags & PROFILER_BUILTINS) {
        PyObject *callable = args[2], *self_arg = args[3];
        if (PyMethodDef *key = builtin_record(callable, self_arg, p->missing))
            ptrace_enter_call(p, key, [=]() noexcept {
                return get_cfunc_from_callable(callable, self_arg, p->missing);
            });
    }
    Py_RETURN_NONE;
}

static PyObject *profiler_creturn_callback(PyObject *self, PyObject *const *args,
                                           Py_ssize_t nargs) noexcept {
    if (!has_arguments("_creturn_callback", nargs, 4))
        return nullptr;
    ProfilerObject *p = as_profiler(self);
    if (p->flags & PROFILER_BUILTINS) {
        if (PyMethodDef *key = builtin_record(args[2], args[3], p->missing))
            ptrace_leave_call(p, key);
    }
    Py_RETURN_NONE;
}

// ---- statistics ---------------------------------------------------------------------------

struct statscollector_t {
    PyObject *list;    // borrowed: the result being built
    PyObject *sublist; // borrowed: the calls of the current entry, or nullptr
    double factor;
    calltimer_state *state; // borrowed: the module of the defining class outlives the walk
};

static int stats_for_subentry(rotating_node_t *node, void *arg) noexcept {
    auto *sub = reinterpret_cast<ProfilerSubEntry *>(node);
    auto *collect = static_cast<statscollector_t *>(arg);
    auto *callee = static_cast<ProfilerEntry *>(sub->header.key);
    ext::Ref row = ext::Ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(collect->state->stats_subentry_type), "((Olldd))",
        callee->user_obj, sub->callcount, sub->recursivecallcount,
        collect->factor * static_cast<double>(sub->tt),
        collect->factor * static_cast<double>(sub->it)));
    if (!row)
        return -1;
    return PyList_Append(collect->sublist, row.get());
}

static int stats_for_entry(rotating_node_t *node, void *arg) noexcept {
    auto *entry = reinterpret_cast<ProfilerEntry *>(node);
    auto *collect = static_cast<statscollector_t *>(arg);
    if (entry->callcount == 0)
        return 0; // still open, never returned
    ext::Ref calls;
    if (entry->calls) {
        calls = ext::Ref::steal(PyList_New(0));
        if (!calls)
            return -1;
        collect->sublist = calls.get();
        int rc = RotatingTree_Enum(entry->calls, stats_for_subentry, collect);
        collect->sublist = nullptr;
        if (rc != 0)
            return -1;
    } else {
        calls = ext::Ref::borrow(Py_None);
    }
    ext::Ref row = ext::Ref::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(collect->state->stats_entry_type), "((OllddO))",
        entry->user_obj, entry->callcount, entry->recursivecallcount,
        collect->factor * static_cast<double>(entry->tt),
        collect->factor * static_cast<double>(entry->it), calls.get()));
    if (!row)
        return -1;
    return PyList_Append(collect->list, row.get());
}

#include "signet/profiler.h"

/*@signet
class Profiler(c_prefix="profiler"):
    def getstats(self: ProfilerObject, cls: defining_class, /):
        """getstats() -> list of profiler_entry objects

        Return all information collected by the profiler.
        Each profiler_entry is a tuple-like object with the
        following attributes:

            code          code object
            callcount     how many times this was called
            reccallcount  how many times called recursively
            totaltime     total time in this entry
            inlinetime    inline time in this entry (not in subcalls)
            calls         details of the calls

        The calls attribute is either None or a list of
        profiler_subentry objects:

            code          called code object
            callcount     how many times this is called
            reccallcount  how many times this is called recursively
            totaltime     total time spent in this call
            inlinetime    inline time (not in further subcalls)
        """
@end*/
static PyObject *calltimer_profiler_getstats_impl(ProfilerObject *self,
                                                  PyTypeObject *cls) noexcept {
    statscollector_t collect{};
    collect.state = ext::class_state<calltimer_state>(cls);
    if (pending_exception(self) < 0)
        return nullptr;
    collect.factor =
        self->external_timer && self->external_timer_unit != 0.0 ? self->external_timer_unit : 1e-9;
    ext::Ref list = ext::Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    collect.list = list.get();
    if (RotatingTree_Enum(self->profiler_entries, stats_for_entry, &collect) != 0)
        return nullptr;
    return list.release();
}

// ---- enable and disable -------------------------------------------------------------------

static ext::Ref import_monitoring() noexcept {
    ext::Ref sys = ext::Ref::steal(PyImport_ImportModule("sys"));
    if (!sys)
        return {};
    return ext::Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
}

static int set_option_flag(ProfilerObject *self, int value, int flag) noexcept {
    if (value == 1)
        self->flags |= flag;
    else if (value == 0)
        self->flags &= ~flag;
    return 0;
}

// Gives monitoring back what a failed enable() took: the callbacks registered so far, the
// events and the tool id.  The enable() error stays the one raised.
static void undo_registration(ProfilerObject *self, PyObject *monitoring,
                              size_t registered) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    for (size_t i = 0; i < registered; ++i) {
        ext::Ref r = ext::Ref::steal(PyObject_CallMethod(monitoring, "register_callback", "iiO",
                                                         self->tool_id,
                                                         1 << callback_table[i].event, Py_None));
        if (!r)
            PyErr_Clear();
    }
    ext::Ref r =
        ext::Ref::steal(PyObject_CallMethod(monitoring, "set_events", "ii", self->tool_id, 0));
    if (!r)
        PyErr_Clear();
    r = ext::Ref::steal(PyObject_CallMethod(monitoring, "free_tool_id", "i", self->tool_id));
    if (!r)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

/*@signet
class Profiler:
    def enable(self: ProfilerObject, subcalls: bool(c_default="-1") = True,
               builtins: bool(c_default="-1") = True):
        """enable(subcalls=True, builtins=True)

        Start collecting profiling information.
        If 'subcalls' is True, also records for each function
        statistics separated according to its current caller.
        If 'builtins' is True, records the time spent in
        built-in functions separately from their caller.
        """
@end*/
static PyObject *calltimer_profiler_enable_impl(ProfilerObject *self, int subcalls,
                                                int builtins) noexcept {
    set_option_flag(self, subcalls, PROFILER_SUBCALLS);
    set_option_flag(self, builtins, PROFILER_BUILTINS);
    ext::Ref monitoring = import_monitoring();
    if (!monitoring)
        return nullptr;
    ext::Ref claimed = ext::Ref::steal(
        PyObject_CallMethod(monitoring.get(), "use_tool_id", "is", self->tool_id, "_calltimer"));
    if (!claimed) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) // the id is taken; others stay as raised
            PyErr_SetString(PyExc_ValueError, "Another profiling tool is already active");
        return nullptr;
    }
    int mask = 0;
    size_t registered = 0;
    for (const CallbackRow *row = callback_table; row->name; ++row, ++registered) {
        ext::Ref method =
            ext::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), row->name));
        ext::Ref r;
        if (method)
            r = ext::Ref::steal(PyObject_CallMethod(monitoring.get(), "register_callback", "iiO",
                                                    self->tool_id, 1 << row->event, method.get()));
        if (!r) {
            undo_registration(self, monitoring.get(), registered);
            return nullptr;
        }
        mask |= 1 << row->event;
    }
    ext::Ref r = ext::Ref::steal(
        PyObject_CallMethod(monitoring.get(), "set_events", "ii", self->tool_id, mask));
    if (!r) {
        undo_registration(self, monitoring.get(), registered);
        return nullptr;
    }
    self->flags |= PROFILER_ENABLED;
    Py_RETURN_NONE;
}

/*@signet
class Profiler:
    def disable(self: ProfilerObject):
        """disable()

        Stop collecting profiling information.
        """
@end*/
static PyObject *calltimer_profiler_disable_impl(ProfilerObject *self) noexcept {
    if (self->flags & PROFILER_IN_TIMER) {
        PyErr_SetString(PyExc_RuntimeError, "cannot disable profiler in external timer");
        return nullptr;
    }
    if (self->flags & PROFILER_ENABLED) {
        ext::Ref monitoring = import_monitoring();
        if (!monitoring)
            return nullptr;
        for (const CallbackRow *row = callback_table; row->name; ++row) {
            ext::Ref r =
                ext::Ref::steal(PyObject_CallMethod(monitoring.get(), "register_callback", "iiO",
                                                    self->tool_id, 1 << row->event, Py_None));
            if (!r)
                return nullptr;
        }
        ext::Ref r = ext::Ref::steal(
            PyObject_CallMethod(monitoring.get(), "set_events", "ii", self->tool_id, 0));
        if (!r)
            return nullptr;
        r = ext::Ref::steal(
            PyObject_CallMethod(monitoring.get(), "free_tool_id", "i", self->tool_id));
        if (!r)
            return nullptr;
        self->flags &= ~PROFILER_ENABLED;
        flush_unmatched(self);
    }
    if (pending_exception(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class Profiler:
    def clear(self: ProfilerObject):
        """clear()

        Clear all profiling information collected so far.
        """
@end*/
static PyObject *calltimer_profiler_clear_impl(ProfilerObject *self) noexcept {
    if (self->flags & PROFILER_IN_TIMER) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clear profiler in external timer");
        return nullptr;
    }
    clear_entries(self);
    Py_RETURN_NONE;
}

// ---- construction and lifecycle -----------------------------------------------------------

/*@signet
class Profiler:
    def __init__(self: ProfilerObject, timer: object = None, timeunit: double = 0.0,
                 subcalls: bool = True, builtins: bool = True): ...
@end*/
static int calltimer_profiler_init_impl(ProfilerObject *self, PyObject *timer, double timeunit,
                                        int subcalls, int builtins) noexcept {
    set_option_flag(self, subcalls, PROFILER_SUBCALLS);
    set_option_flag(self, builtins, PROFILER_BUILTINS);
    self->external_timer_unit = timeunit;
    Py_XSETREF(self->external_timer, timer == Py_None ? nullptr : Py_NewRef(timer));
    self->tool_id = PROFILER_TOOL_ID;
    ext::Ref monitoring = import_monitoring();
    if (!monitoring)
        return -1;
    PyObject *missing = PyObject_GetAttrString(monitoring.get(), "MISSING");
    if (!missing)
        return -1;
    Py_XSETREF(self->missing, missing);
    return 0;
}

static int profiler_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_profiler(self)->external_timer);
    return 0;
}

static void profiler_dealloc(PyObject *op) noexcept {
    ProfilerObject *self = as_profiler(op);
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    // Still marked enabled only when monitoring dropped our callbacks by other means: the
    // tool id and the callbacks are then monitoring's business, not ours.
    flush_unmatched(self);
    clear_entries(self);
    Py_CLEAR(self->external_timer);
    Py_CLEAR(self->missing);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(op);
    Py_DECREF(type);
}

PyDoc_STRVAR(profiler_doc,
             "Profiler(timer=None, timeunit=None, subcalls=True, builtins=True)\n"
             "\n"
             "    Builds a profiler object using the specified timer function.\n"
             "    The default timer is a fast built-in one based on real time.\n"
             "    For custom timer functions returning integers, timeunit can\n"
             "    be a float specifying a scale (that is, how long each integer unit\n"
             "    is, in seconds).\n");

static PyMethodDef profiler_methods[] = {
    calltimer_profiler_getstats_METHODDEF,
    calltimer_profiler_enable_METHODDEF,
    calltimer_profiler_disable_METHODDEF,
    calltimer_profiler_clear_METHODDEF,
    {"_pystart_callback", _PyCFunction_CAST(profiler_pystart_callback), METH_FASTCALL, nullptr},
    {"_pyreturn_callback", _PyCFunction_CAST(profiler_pyreturn_callback), METH_FASTCALL, nullptr},
    {"_ccall_callback", _PyCFunction_CAST(profiler_ccall_callback), METH_FASTCALL, nullptr},
    {"_creturn_callback", _PyCFunction_CAST(profiler_creturn_callback), METH_FASTCALL, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot profiler_slots[] = {
    {Py_tp_doc, (void *)profiler_doc},           {Py_tp_methods, profiler_methods},
    {Py_tp_dealloc, (void *)profiler_dealloc},   {Py_tp_init, (void *)calltimer_profiler_init},
    {Py_tp_traverse, (void *)profiler_traverse}, {0, nullptr}};

PyType_Spec profiler_spec = {
    .name = "_calltimer.Profiler",
    .basicsize = sizeof(ProfilerObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = profiler_slots,
};

// ---- statistics row types -----------------------------------------------------------------

static PyStructSequence_Field profiler_entry_fields[] = {
    {"code", "code object or built-in function name"},
    {"callcount", "how many times this was called"},
    {"reccallcount", "how many times called recursively"},
    {"totaltime", "total time in this entry"},
    {"inlinetime", "inline time in this entry (not in subcalls)"},
    {"calls", "details of the calls"},
    {nullptr, nullptr}};

static PyStructSequence_Field profiler_subentry_fields[] = {
    {"code", "called code object or built-in function name"},
    {"callcount", "how many times this is called"},
    {"reccallcount", "how many times this is called recursively"},
    {"totaltime", "total time spent in this call"},
    {"inlinetime", "inline time (not in further subcalls)"},
    {nullptr, nullptr}};

PyStructSequence_Desc profiler_entry_desc = {"_calltimer.profiler_entry", nullptr,
                                             profiler_entry_fields, 6};
PyStructSequence_Desc profiler_subentry_desc = {"_calltimer.profiler_subentry", nullptr,
                                                profiler_subentry_fields, 5};
