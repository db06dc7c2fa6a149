// The small support layer every module uses: owning references, GIL scopes, buffer guards and
// in-use counts, state access, lifecycle helpers and publishing.  Compiles under the limited API
// too.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace ext {

// An owning reference.  Ownership is named where it comes in: steal() takes a new reference
// (an API result), borrow() takes a fresh one of our own.  Copying is the explicit clone().
class Ref {
  public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other)
            reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    Ref clone() const noexcept { return borrow(p_); }
    // Drops the held reference (if any) and takes ownership of `p`, a new reference.
    void reset(PyObject *p = nullptr) noexcept {
        PyObject *old = std::exchange(p_, p);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// Daemon threads at exit.  A thread that takes the GIL back while the runtime finalizes is ended
// by the interpreter with pthread_exit, a forced unwind.  Two rules keep that from aborting the
// process: module code is built without exception tables (cmake/Deliverable.cmake), so the
// unwind passes our frames as it passes C frames; and before taking the GIL back, a thread other
// than the main one parks for good once finalization has begun, so in all but the window between
// that check and the re-take no unwind starts at all.  Whatever the thread holds stays held, as
// with a C module; the process exits with the program's own status.
// The process's first thread: the one the interpreter finalizes on.
inline bool on_main_thread() noexcept { return gettid() == getpid(); }

// Waits for the process to end; the caller holds no GIL.
[[noreturn]] inline void park_forever() noexcept {
    for (;;)
        pause();
}

inline void park_if_finalizing() noexcept {
#ifndef Py_LIMITED_API // the limited API has no finalization query: the first rule covers it
    if (Py_IsFinalizing() && !on_main_thread())
        park_forever();
#endif
}

// Releases the GIL for the scope.  Inside: plain C and library calls only, no PyObject.
class GilReleased {
  public:
    GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilReleased() {
        park_if_finalizing();
        PyEval_RestoreThread(saved_);
    }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;
    // The thread state saved for the scope, for a library callback on this thread that must
    // run Python code (see GilRestored).
    PyThreadState *thread_state() const noexcept { return saved_; }

  private:
    PyThreadState *saved_;
};

// Inside a GilReleased scope, takes the GIL back through its saved thread state for a library
// callback running on the same thread, and releases it again at scope end.
class GilRestored {
  public:
    explicit GilRestored(PyThreadState *state) noexcept : state_(state) {
        park_if_finalizing();
        PyEval_RestoreThread(state_);
    }
    ~GilRestored() { PyEval_SaveThread(); }
    GilRestored(const GilRestored &) = delete;
    GilRestored &operator=(const GilRestored &) = delete;

  private:
    PyThreadState *state_;
};

// Takes the GIL for the scope, on any thread (library callbacks).
class GilAcquired {
  public:
    GilAcquired() noexcept : state_((park_if_finalizing(), PyGILState_Ensure())) {}
    ~GilAcquired() { PyGILState_Release(state_); }
    GilAcquired(const GilAcquired &) = delete;
    GilAcquired &operator=(const GilAcquired &) = delete;

  private:
    PyGILState_STATE state_;
};

// Holds an exporter's buffer for the scope; false when the export failed (exception set).
class BufferView {
  public:
    BufferView() noexcept { std::memset(&view_, 0, sizeof view_); }
    BufferView(PyObject *obj, int flags) noexcept {
        std::memset(&view_, 0, sizeof view_);
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
    }
    ~BufferView() { release(); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    // Exports `obj` into an empty view; 0 on success, -1 with an exception set.
    int acquire(PyObject *obj, int flags) noexcept {
        release();
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_ ? 0 : -1;
    }
    void release() noexcept {
        if (held_)
            PyBuffer_Release(&view_);
        held_ = false;
    }
    explicit operator bool() const noexcept { return held_; }
    void *data() const noexcept { return view_.buf; }
    const unsigned char *bytes() const noexcept {
        return static_cast<const unsigned char *>(view_.buf);
    }
    Py_ssize_t size() const noexcept { return view_.len; }
    Py_buffer &view() noexcept { return view_; }

  private:
    Py_buffer view_;
    bool held_ = false;
};

// Counts the calls that use a record's library handle while the GIL is released.  The record
// has an `int users` field; a close() that comes meanwhile parks the handle instead of freeing
// it, and `OnLastUser(record)` runs when the count drops back to zero, so the last user is the
// one that closes it.  Use ext::no_deferred_close where nothing is ever parked.
template <typename T> void no_deferred_close(T *) noexcept {}

template <typename T, auto OnLastUser = no_deferred_close<T>> class InUse {
  public:
    explicit InUse(T *obj) noexcept : obj_(obj) { ++obj_->users; }
    ~InUse() {
        if (--obj_->users == 0)
            OnLastUser(obj_);
    }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;

  private:
    T *obj_;
};

enum class Allocator { Mem, Raw };

// A growable array from the interpreter's allocator that reports failure instead of throwing.
// Only for trivially copyable T.  Allocator::Raw for buffers filled without the GIL.
template <typename T, Allocator A = Allocator::Mem> class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    Buffer() noexcept = default;
    Buffer(Buffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Buffer &operator=(Buffer &&other) noexcept {
        if (this != &other) {
            free_data();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { free_data(); }

    // Resizes to n elements (new ones uninitialised); false on overflow or allocation failure,
    // with MemoryError set when the GIL is held (Mem) and the contents unchanged.
    bool resize(size_t n) noexcept {
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T))
            return fail();
        size_t bytes = n * sizeof(T);
        if (bytes == 0)
            bytes = 1; // a zero-size request may return NULL
        void *p =
            A == Allocator::Mem ? PyMem_Realloc(data_, bytes) : PyMem_RawRealloc(data_, bytes);
        if (!p)
            return fail();
        data_ = static_cast<T *>(p);
        size_ = n;
        return true;
    }
    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    const T &operator[](size_t i) const noexcept { return data_[i]; }
    T *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

  private:
    bool fail() noexcept {
        if (A == Allocator::Mem)
            PyErr_NoMemory();
        return false;
    }
    void free_data() noexcept {
        if (A == Allocator::Mem)
            PyMem_Free(data_);
        else
            PyMem_RawFree(data_);
        data_ = nullptr;
    }
    T *data_ = nullptr;
    size_t size_ = 0;
};

// ---- state access -------------------------------------------------------------------------

template <typename State> State *module_state(PyObject *module) noexcept {
    return static_cast<State *>(PyModule_GetState(module));
}

template <typename State> State *class_state(PyTypeObject *defining_class) noexcept {
    return static_cast<State *>(PyType_GetModuleState(defining_class));
}

// For slots without a defining class: the state of the module `def` that `type` (or a base)
// belongs to; nullptr with TypeError set when there is none.
template <typename State> State *type_state(PyTypeObject *type, PyModuleDef *def) noexcept {
    PyObject *module = PyType_GetModuleByDef(type, def); // borrowed
    return module ? module_state<State>(module) : nullptr;
}

// ---- references held in records -----------------------------------------------------------

// Records list their references once: `refs()` returns a std::tie of the owned PyObject* (or
// PyTypeObject*) fields, which traverse visits and clear drops; an optional `names()` ties
// interned strings the record owns, which only clear drops (they are never part of a cycle).

template <typename T> struct is_tuple : std::false_type {};
template <typename... Ts> struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <typename Record>
concept HasNames = requires(Record *r) {
    r->names();
};

// Visits every field of a std::tie(...), or of a record's refs().
template <typename Fields> int visit_refs(Fields &&fields, visitproc visit, void *arg) noexcept {
    if constexpr (is_tuple<std::remove_cvref_t<Fields>>::value) {
        int rc = 0;
        std::apply(
            [&](auto &...field) {
                ((rc = rc ? rc : (field ? visit(reinterpret_cast<PyObject *>(field), arg) : 0)),
                 ...);
            },
            fields);
        return rc;
    } else {
        return visit_refs(fields->refs(), visit, arg);
    }
}

// Drops every field of a std::tie(...), or of a record's refs() and names().  Each field is
// set to nullptr before its reference goes, so a finalizer that looks back sees it empty.
template <typename Fields> void clear_refs(Fields &&fields) noexcept {
    if constexpr (is_tuple<std::remove_cvref_t<Fields>>::value) {
        std::apply(
            [](auto &...field) {
                (([&] {
                     PyObject *old = reinterpret_cast<PyObject *>(field);
                     field = nullptr;
                     Py_XDECREF(old);
                 }()),
                 ...);
            },
            fields);
    } else {
        clear_refs(fields->refs());
        if constexpr (HasNames<std::remove_pointer_t<std::remove_cvref_t<Fields>>>)
            clear_refs(fields->names());
    }
}

// Module definition hooks for a state record with refs().
template <typename State>
int module_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    State *st = module_state<State>(module);
    return st ? visit_refs(st, visit, arg) : 0;
}
template <typename State> int module_clear(PyObject *module) noexcept {
    if (State *st = module_state<State>(module))
        clear_refs(st);
    return 0;
}
template <typename State> void module_free(void *module) noexcept {
    module_clear<State>(static_cast<PyObject *>(module));
}

// ---- lifecycle ----------------------------------------------------------------------------

// Every heap-type instance visits its type first.
inline int visit_type(PyObject *self, visitproc visit, void *arg) noexcept {
    return visit(reinterpret_cast<PyObject *>(Py_TYPE(self)), arg);
}

template <typename F> struct first_arg;
template <typename R, typename A, typename... Rest> struct first_arg<R (*)(A, Rest...)> {
    using type = A;
};
template <typename R, typename A, typename... Rest> struct first_arg<R (*)(A, Rest...) noexcept> {
    using type = A;
};

// tp_dealloc for GC heap types: untrack, clear, free through the type's tp_free, drop the type.
// `Clear` takes the record pointer (or PyObject *), as a tp_clear does.
template <auto Clear> void gc_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(reinterpret_cast<typename first_arg<decltype(Clear)>::type>(self));
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

// tp_dealloc for heap types without GC.
template <auto Finalize> void plain_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    Finalize(reinterpret_cast<typename first_arg<decltype(Finalize)>::type>(self));
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    Py_DECREF(type);
}

// ---- publishing ---------------------------------------------------------------------------

// How add_type makes a type: its bases (a type or a tuple), its metaclass, and whether the
// module publishes it under its short name.
struct TypeOptions {
    PyObject *bases = nullptr;
    PyTypeObject *metaclass = nullptr;
    bool publish = true;
};

// Creates a heap type tied to `module` (so its methods and slots reach the module state) and,
// unless told otherwise, adds it under its short name.  Returns a new reference for the state
// to own, or nullptr with an exception set (nothing half-owned).
inline PyTypeObject *add_type(PyObject *module, PyType_Spec *spec,
                              const TypeOptions &options = {}) noexcept {
    Ref type = Ref::steal(PyType_FromMetaclass(options.metaclass, module, spec, options.bases));
    if (!type)
        return nullptr;
    if (options.publish &&
        PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(type.get())) < 0)
        return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

// Adds a type made elsewhere (a static type of the interpreter's) under its short name.
inline int publish_type(PyObject *module, PyTypeObject *type) noexcept {
    return PyModule_AddType(module, type);
}

// One row of a module's integer constants.
struct IntConstant {
    const char *name;
    long long value;
};

// Adds every row of `table` as an int attribute; 0, or -1 with an exception set.
template <size_t N>
int add_int_constants(PyObject *module, const IntConstant (&table)[N]) noexcept {
    for (const IntConstant &c : table) {
        Ref value = Ref::steal(PyLong_FromLongLong(c.value));
        if (!value || PyModule_AddObjectRef(module, c.name, value.get()) < 0)
            return -1;
    }
    return 0;
}

// Creates an exception class `qualified_name` ("pkg.Name") and adds it as `Name`.
// Returns a new reference for the state to own, or nullptr with an exception set.
inline PyObject *add_exception(PyObject *module, const char *qualified_name,
                               PyObject *base = nullptr, const char *doc = nullptr) noexcept {
    Ref exc = Ref::steal(PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr));
    if (!exc)
        return nullptr;
    const char *dot = std::strrchr(qualified_name, '.');
    if (PyModule_AddObjectRef(module, dot ? dot + 1 : qualified_name, exc.get()) < 0)
        return nullptr;
    return exc.release();
}

// PyDict_SetDefaultRef's contract (-1 error; 0 stored, *result the value; 1 present, *result
// the stored value; new references) without its fault in 3.13.0, where a failed resize reports
// success with MemoryError set and counts an entry it never stored, leaving the dict corrupt.
inline int dict_setdefault_ref(PyObject *dict, PyObject *key, PyObject *value,
                               PyObject **result) noexcept {
    int rc = PyDict_GetItemRef(dict, key, result);
    if (rc != 0)
        return rc;
    if (PyDict_SetItem(dict, key, value) < 0)
        return -1;
    *result = Py_NewRef(value);
    return 0;
}

// errno -> OSError subclass, with the file name where there is one.  Returns nullptr.
inline PyObject *raise_os_error(int err, PyObject *filename = nullptr) noexcept {
    errno = err;
    if (filename)
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    else
        PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
}

inline PyObject *raise_os_error(int err, const char *filename) noexcept {
    errno = err;
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
}

// ---- None as NULL, for the C-API probe modules ---------------------------------------------

// The probes let a test pass None where the call under test should see NULL.
inline PyObject *nullable(PyObject *obj) noexcept { return obj == Py_None ? nullptr : obj; }

// Refuses a NULL that the call under test would dereference (the process would die): raises
// SystemError with the interpreter's own text for a NULL argument and returns nullptr.
inline PyObject *null_refused() noexcept {
    PyErr_SetString(PyExc_SystemError, "null argument to internal routine");
    return nullptr;
}

// A count that a C unsigned int must hold, parsed wider ("n"): false with ValueError when it
// is negative or OverflowError past the type, naming the parameter.
inline bool unsigned_int_count(Py_ssize_t count, const char *name) noexcept {
    if (count < 0)
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
    else if (static_cast<size_t>(count) > UINT_MAX)
        PyErr_Format(PyExc_OverflowError, "%s is greater than the maximum of a C unsigned int",
                     name);
    else
        return true;
    return false;
}

// ---- one type's methods written in several files ----------------------------------------

#ifndef Py_LIMITED_API
// Adds a further method table (null-terminated, static storage) to a type that add_type just
// made, for a type whose methods are split by concern over several files, each exporting its
// table.  Instance methods only: class and static methods, and names that fill a slot
// (`__len__`, ...), belong in the type's PyType_Spec.  Call it in the exec step that made the type, before
// any use.  0, or -1 with an exception set.
inline int add_methods(PyTypeObject *type, PyMethodDef *methods) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    for (PyMethodDef *m = methods; m->ml_name; ++m) {
        if (m->ml_flags & (METH_CLASS | METH_STATIC)) {
            PyErr_Format(PyExc_SystemError, "add_methods: %s.%s belongs in the type's spec",
                         type->tp_name, m->ml_name);
            return -1;
        }
        Ref descr = Ref::steal(PyDescr_NewMethod(type, m));
        if (!descr || PyDict_SetItemString(dict.get(), m->ml_name, descr.get()) < 0)
            return -1;
    }
    PyType_Modified(type);
    return 0;
}
#endif

// ---- small pieces of the example and probe modules ---------------------------------------

// tp_getattro of an object keeping its attributes in a dict of its own (`attrs`, nullptr until
// the first store): the dict first, then the generic lookup.  New reference, or nullptr with an
// exception set.
inline PyObject *dict_first_getattr(PyObject *self, PyObject *attrs, PyObject *name) noexcept {
    if (attrs) {
        if (PyObject *v = PyDict_GetItemWithError(attrs, name)) // borrowed
            return Py_NewRef(v);
        if (PyErr_Occurred())
            return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

// a + b on C longs, wrapping in the unsigned type where the signed sum would overflow.
constexpr long wrapping_add(long a, long b) noexcept {
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}

// ---- small result tuples ----------------------------------------------------------------

// A tuple of the given new references, which it steals (on failure too), built without a
// format string and without reference churn: for functions whose result costs about as much
// as the call behind them.  nullptr, with the exception set, when an item is nullptr or the
// tuple cannot be made.
template <typename... Items> PyObject *steal_tuple(Items *...items) noexcept {
    PyObject *values[] = {items...};
    PyObject *tuple = ((items != nullptr) && ...) ? PyTuple_New(sizeof...(items)) : nullptr;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(items)); i++) {
        if (!tuple)
            Py_XDECREF(values[i]);
        else
#ifdef Py_LIMITED_API
            PyTuple_SetItem(tuple, i, values[i]);
#else
            PyTuple_SET_ITEM(tuple, i, values[i]);
#endif
    }
    return tuple;
}

} // namespace ext
