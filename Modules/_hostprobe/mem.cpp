// _hostprobe: the pluggable memory allocators.  Recording hooks check that every request reaches
// a domain's allocator with its context and parameters; failure injection fails a window of
// requests in all three domains; tracemalloc tracking; and triggers of the debug hooks' checks,
// which act only while those hooks are installed (without them they would corrupt the heap).
#include "_hostprobe.h"

#include <pycore_pymem.h>

#include <atomic>
#include <cstdint>
#include <cstring>

// The interpreter's tracemalloc header gives its two functions no C linkage under C++, so the
// calls are bound to the exported C symbols by name.
extern "C" int hp_tracemalloc_track_call(unsigned int domain, uintptr_t ptr,
                                         size_t size) __asm__("PyTraceMalloc_Track");
extern "C" int hp_tracemalloc_untrack_call(unsigned int domain,
                                           uintptr_t ptr) __asm__("PyTraceMalloc_Untrack");

// ---- failure injection ----------------------------------------------------------------------

// Process-wide: requests of the raw domain arrive from threads without the GIL, so the window
// and the counter are atomics.  The window is set by set_nomemory under the GIL.
static struct {
    std::atomic<int> start;
    std::atomic<int> stop;
    std::atomic<Py_ssize_t> count; // malloc, calloc and realloc requests since set_nomemory
} FmData;

// The saved allocators; each hook's context is the address of its domain's record.  Written
// only under the GIL, by set_nomemory and remove_mem_hooks.
static struct {
    int installed;
    PyMemAllocatorEx raw;
    PyMemAllocatorEx mem;
    PyMemAllocatorEx obj;
} FmHook;

// Counts the request; true when it falls in the window and must fail.
static bool fm_nomemory() noexcept {
    Py_ssize_t count = ++FmData.count;
    int start = FmData.start.load(), stop = FmData.stop.load();
    return count > start && (stop <= 0 || count <= stop);
}

static void *hook_fmalloc(void *ctx, size_t size) noexcept {
    auto *alloc = static_cast<PyMemAllocatorEx *>(ctx);
    if (fm_nomemory())
        return nullptr;
    return alloc->malloc(alloc->ctx, size);
}

static void *hook_fcalloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    auto *alloc = static_cast<PyMemAllocatorEx *>(ctx);
    if (fm_nomemory())
        return nullptr;
    return alloc->calloc(alloc->ctx, nelem, elsize);
}

static void *hook_frealloc(void *ctx, void *ptr, size_t new_size) noexcept {
    auto *alloc = static_cast<PyMemAllocatorEx *>(ctx);
    if (fm_nomemory())
        return nullptr;
    return alloc->realloc(alloc->ctx, ptr, new_size);
}

static void hook_ffree(void *ctx, void *ptr) noexcept {
    auto *alloc = static_cast<PyMemAllocatorEx *>(ctx);
    alloc->free(alloc->ctx, ptr);
}

static void fm_setup_hooks() noexcept {
    if (FmHook.installed)
        return;
    FmHook.installed = 1;
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &FmHook.raw);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &FmHook.mem);
    PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &FmHook.obj);
    PyMemAllocatorEx alloc = {nullptr, hook_fmalloc, hook_fcalloc, hook_frealloc, hook_ffree};
    alloc.ctx = &FmHook.raw;
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &alloc);
    alloc.ctx = &FmHook.mem;
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &alloc);
    alloc.ctx = &FmHook.obj;
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &alloc);
}

static void fm_remove_hooks() noexcept {
    if (!FmHook.installed)
        return;
    FmHook.installed = 0;
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &FmHook.raw);
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &FmHook.mem);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &FmHook.obj);
}

static PyObject *set_nomemory(PyObject *, PyObject *args) noexcept {
    FmData.count = 0;
    FmData.stop = 0;
    int start, stop = 0;
    if (!PyArg_ParseTuple(args, "i|i", &start, &stop))
        return nullptr;
    FmData.start = start;
    FmData.stop = stop;
    fm_setup_hooks();
    Py_RETURN_NONE;
}

static PyObject *remove_mem_hooks(PyObject *, PyObject *) noexcept {
    fm_remove_hooks();
    Py_RETURN_NONE;
}

// ---- recording hooks ------------------------------------------------------------------------

// One per test run, on the caller's stack; installed only for the run's duration.
struct alloc_hook_t {
    PyMemAllocatorEx alloc; // the domain's previous allocator, which does the real work
    size_t malloc_size;
    size_t calloc_nelem, calloc_elsize;
    void *realloc_ptr;
    size_t realloc_new_size;
    void *free_ptr;
    void *ctx; // what the last hook call received
};

static void *hook_malloc(void *ctx, size_t size) noexcept {
    auto *hook = static_cast<alloc_hook_t *>(ctx);
    hook->ctx = ctx;
    hook->malloc_size = size;
    return hook->alloc.malloc(hook->alloc.ctx, size);
}

static void *hook_calloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    auto *hook = static_cast<alloc_hook_t *>(ctx);
    hook->ctx = ctx;
    hook->calloc_nelem = nelem;
    hook->calloc_elsize = elsize;
    return hook->alloc.calloc(hook->alloc.ctx, nelem, elsize);
}

static void *hook_realloc(void *ctx, void *ptr, size_t new_size) noexcept {
    auto *hook = static_cast<alloc_hook_t *>(ctx);
    hook->ctx = ctx;
    hook->realloc_ptr = ptr;
    hook->realloc_new_size = new_size;
    return hook->alloc.realloc(hook->alloc.ctx, ptr, new_size);
}

static void hook_free(void *ctx, void *ptr) noexcept {
    auto *hook = static_cast<alloc_hook_t *>(ctx);
    hook->ctx = ctx;
    hook->free_ptr = ptr;
    hook->alloc.free(hook->alloc.ctx, ptr);
}

// The allocation calls of one domain.
struct DomainCalls {
    PyMemAllocatorDomain domain;
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
};

// The steps of the recording test with the hook installed: the first failed check's text, or
// nullptr when every check held.  Every block it allocates is freed again.
static const char *run_recorded_calls(alloc_hook_t &hook, const DomainCalls &calls) noexcept {
    hook.ctx = nullptr;
    void *ptr = calls.malloc(42);
    if (!ptr)
        return "malloc failed";
    if (hook.ctx != &hook || hook.malloc_size != 42) {
        calls.free(ptr);
        return hook.ctx != &hook ? "malloc wrong context" : "malloc invalid size";
    }

    hook.ctx = nullptr;
    void *ptr2 = calls.realloc(ptr, 200);
    if (!ptr2) {
        calls.free(ptr);
        return "realloc failed";
    }
    if (hook.ctx != &hook || hook.realloc_ptr != ptr || hook.realloc_new_size != 200) {
        calls.free(ptr2);
        return hook.ctx != &hook ? "realloc wrong context" : "realloc invalid parameters";
    }

    hook.ctx = nullptr;
    calls.free(ptr2);
    if (hook.ctx != &hook)
        return "free wrong context";
    if (hook.free_ptr != ptr2)
        return "free invalid pointer";

    hook.ctx = nullptr;
    ptr = calls.calloc(2, 5);
    if (!ptr)
        return "calloc failed";
    if (hook.ctx != &hook || hook.calloc_nelem != 2 || hook.calloc_elsize != 5) {
        calls.free(ptr);
        return hook.ctx != &hook ? "calloc wrong context" : "calloc invalid nelem or elsize";
    }

    hook.free_ptr = nullptr;
    hook.ctx = nullptr;
    calls.free(ptr);
    if (hook.ctx != &hook)
        return "calloc free wrong context";
    if (hook.free_ptr != ptr)
        return "calloc free invalid pointer";
    return nullptr;
}

static PyObject *test_setallocators(const DomainCalls &calls) noexcept {
    alloc_hook_t hook;
    std::memset(&hook, 0, sizeof hook);
    PyMem_GetAllocator(calls.domain, &hook.alloc);
    PyMemAllocatorEx alloc = {&hook, hook_malloc, hook_calloc, hook_realloc, hook_free};
    PyMem_SetAllocator(calls.domain, &alloc);
    const char *failed = run_recorded_calls(hook, calls);
    PyMem_SetAllocator(calls.domain, &hook.alloc);
    if (failed) {
        PyErr_SetString(PyExc_RuntimeError, failed);
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *test_pymem_setrawallocators(PyObject *, PyObject *) noexcept {
    return test_setallocators(
        {PYMEM_DOMAIN_RAW, PyMem_RawMalloc, PyMem_RawCalloc, PyMem_RawRealloc, PyMem_RawFree});
}

static PyObject *test_pymem_setallocators(PyObject *, PyObject *) noexcept {
    return test_setallocators(
        {PYMEM_DOMAIN_MEM, PyMem_Malloc, PyMem_Calloc, PyMem_Realloc, PyMem_Free});
}

static PyObject *test_pyobject_setallocators(PyObject *, PyObject *) noexcept {
    return test_setallocators(
        {PYMEM_DOMAIN_OBJ, PyObject_Malloc, PyObject_Calloc, PyObject_Realloc, PyObject_Free});
}

// ---- zero sizes and object allocation -------------------------------------------------------

static PyObject *test_pymem_alloc0(PyObject *, PyObject *) noexcept {
    struct Row {
        const char *call;
        void *(*alloc)(size_t, size_t); // (0, 0), malloc ignoring the second size
        void (*free)(void *);
    };
    static const Row rows[] = {
        {"PyMem_RawMalloc(0)", [](size_t n, size_t) { return PyMem_RawMalloc(n); }, PyMem_RawFree},
        {"PyMem_RawCalloc(0, 0)", PyMem_RawCalloc, PyMem_RawFree},
        {"PyMem_Malloc(0)", [](size_t n, size_t) { return PyMem_Malloc(n); }, PyMem_Free},
        {"PyMem_Calloc(0, 0)", PyMem_Calloc, PyMem_Free},
        {"PyObject_Malloc(0)", [](size_t n, size_t) { return PyObject_Malloc(n); }, PyObject_Free},
        {"PyObject_Calloc(0, 0)", PyObject_Calloc, PyObject_Free},
    };
    for (const Row &row : rows) {
        void *p = row.alloc(0, 0);
        if (!p) {
            PyErr_Format(PyExc_RuntimeError, "%s returns NULL", row.call);
            return nullptr;
        }
        row.free(p);
    }
    Py_RETURN_NONE;
}

static PyObject *test_pyobject_new(PyObject *, PyObject *) noexcept {
    PyTypeObject *type = &PyBaseObject_Type;
    PyObject *obj = PyObject_New(PyObject, type);
    if (!obj)
        return PyErr_NoMemory();
    Py_DECREF(obj);
    obj = reinterpret_cast<PyObject *>(PyObject_NEW(PyObject, type));
    if (!obj)
        return PyErr_NoMemory();
    Py_DECREF(obj);

    type = &PyBytes_Type;
    PyVarObject *var = PyObject_NewVar(PyVarObject, type, 3);
    if (!var)
        return PyErr_NoMemory();
    Py_DECREF(var);
    var = PyObject_NEW_VAR(PyVarObject, type, 3);
    if (!var)
        return PyErr_NoMemory();
    Py_DECREF(var);
    Py_RETURN_NONE;
}

// ---- tracemalloc ----------------------------------------------------------------------------

static PyObject *tracemalloc_track(PyObject *, PyObject *args) noexcept {
    unsigned int domain;
    PyObject *ptr_obj;
    Py_ssize_t size;
    int release_gil = 0;
    if (!PyArg_ParseTuple(args, "IOn|i", &domain, &ptr_obj, &size, &release_gil))
        return nullptr;
    void *ptr = PyLong_AsVoidPtr(ptr_obj);
    if (PyErr_Occurred())
        return nullptr;
    int res;
    if (release_gil) {
        ext::GilReleased nogil;
        res = hp_tracemalloc_track_call(domain, reinterpret_cast<uintptr_t>(ptr), size);
    } else {
        res = hp_tracemalloc_track_call(domain, reinterpret_cast<uintptr_t>(ptr), size);
    }
    if (res < 0) {
        PyErr_SetString(PyExc_RuntimeError, "PyTraceMalloc_Track error");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *tracemalloc_untrack(PyObject *, PyObject *args) noexcept {
    unsigned int domain;
    PyObject *ptr_obj;
    int release_gil = 0;
    if (!PyArg_ParseTuple(args, "IO|i", &domain, &ptr_obj, &release_gil))
        return nullptr;
    void *ptr = PyLong_AsVoidPtr(ptr_obj);
    if (PyErr_Occurred())
        return nullptr;
    int res;
    if (release_gil) {
        ext::GilReleased nogil;
        res = hp_tracemalloc_untrack_call(domain, reinterpret_cast<uintptr_t>(ptr));
    } else {
        res = hp_tracemalloc_untrack_call(domain, reinterpret_cast<uintptr_t>(ptr));
    }
    if (res < 0) {
        PyErr_SetString(PyExc_RuntimeError, "PyTraceMalloc_Untrack error");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- triggers of the debug hooks' checks ----------------------------------------------------

// The triggers misuse the allocators on purpose; only the debug hooks turn that into a report.
static bool debug_hooks_installed() noexcept {
    const char *name = _PyMem_GetCurrentAllocatorName();
    size_t len = name ? std::strlen(name) : 0;
    if (len >= 6 && std::strcmp(name + len - 6, "_debug") == 0)
        return true;
    PyErr_SetString(PyExc_RuntimeError, "needs the debug memory hooks (PYTHONMALLOC=debug)");
    return false;
}

static PyObject *pymem_api_misuse(PyObject *, PyObject *) noexcept {
    if (!debug_hooks_installed())
        return nullptr;
    void *p = PyMem_Malloc(16);
    PyMem_RawFree(p); // the hooks see a block of the mem domain released through the raw one
    Py_RETURN_NONE;
}

static PyObject *pymem_buffer_overflow(PyObject *, PyObject *) noexcept {
    if (!debug_hooks_installed())
        return nullptr;
    auto *buffer = static_cast<unsigned char *>(PyMem_Malloc(16));
    if (!buffer)
        return PyErr_NoMemory();
    // One byte past the block: the hooks' trailing pad, still inside the real allocation.
    volatile size_t past_end = 16;
    buffer[past_end] = 'x';
    PyMem_Free(buffer);
    Py_RETURN_NONE;
}

// A request of the domain made by a thread that does not hold the GIL.
static PyObject *malloc_without_gil(void *(*malloc)(size_t), void (*free)(void *)) noexcept {
    if (!debug_hooks_installed())
        return nullptr;
    void *p;
    {
        ext::GilReleased nogil;
        p = malloc(10);
    }
    free(p);
    Py_RETURN_NONE;
}

static PyObject *pymem_malloc_without_gil(PyObject *, PyObject *) noexcept {
    return malloc_without_gil(PyMem_Malloc, PyMem_Free);
}

static PyObject *pyobject_malloc_without_gil(PyObject *, PyObject *) noexcept {
    return malloc_without_gil(PyObject_Malloc, PyObject_Free);
}

static PyMethodDef mem_methods[] = {
    {"pymem_api_misuse", pymem_api_misuse, METH_NOARGS, nullptr},
    {"pymem_buffer_overflow", pymem_buffer_overflow, METH_NOARGS, nullptr},
    {"pymem_malloc_without_gil", pymem_malloc_without_gil, METH_NOARGS, nullptr},
    {"pyobject_malloc_without_gil", pyobject_malloc_without_gil, METH_NOARGS, nullptr},
    {"remove_mem_hooks", remove_mem_hooks, METH_NOARGS, "Remove memory hooks."},
    {"set_nomemory", set_nomemory, METH_VARARGS, "set_nomemory(start:int, stop:int = 0)"},
    {"test_pymem_alloc0", test_pymem_alloc0, METH_NOARGS, nullptr},
    {"test_pymem_setallocators", test_pymem_setallocators, METH_NOARGS, nullptr},
    {"test_pymem_setrawallocators", test_pymem_setrawallocators, METH_NOARGS, nullptr},
    {"test_pyobject_new", test_pyobject_new, METH_NOARGS, nullptr},
    {"test_pyobject_setallocators", test_pyobject_setallocators, METH_NOARGS, nullptr},
    {"tracemalloc_track", tracemalloc_track, METH_VARARGS, nullptr},
    {"tracemalloc_untrack", tracemalloc_untrack, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_mem(PyObject *m) noexcept {
    if (PyModule_AddFunctions(m, mem_methods) < 0)
        return -1;
#ifdef WITH_PYMALLOC
    PyObject *with_pymalloc = Py_True;
#else
    PyObject *with_pymalloc = Py_False;
#endif
#ifdef WITH_MIMALLOC
    PyObject *with_mimalloc = Py_True;
#else
    PyObject *with_mimalloc = Py_False;
#endif
    if (PyModule_AddObjectRef(m, "WITH_PYMALLOC", with_pymalloc) < 0)
        return -1;
    return PyModule_AddObjectRef(m, "WITH_MIMALLOC", with_mimalloc);
}
