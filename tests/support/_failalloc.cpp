// Test-only: allocator hooks over the raw, mem and object domains that make the N-th allocation
// of one call fail.  Each hook forwards to the allocator it replaced, so blocks allocated before
// or after the call are freed by the allocator that made them.  The same count can instead run
// over the allocators of SQLite and OpenSSL, installed once, before either library allocates.
#include <Python.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace {

enum Domain { RAW, MEM, OBJ, DOMAINS };

// Process-wide by nature: the allocator is one per process.  `armed` is read by the raw domain
// without the GIL, hence the atomics.
PyMemAllocatorEx saved[DOMAINS];
std::atomic<long long> countdown{0}; // allocations left before the failing one; <= 0 when idle
std::atomic<long long> seen{0};      // allocations counted during the call
std::atomic<bool> fired{false};
std::atomic<int> paused{0};       // unhooked() calls in progress: their allocations are not counted
std::atomic<bool> library{false}; // the count runs over the libraries' allocators, not ours

// The failing allocation, for a breakpoint in a debugger.
extern "C" [[gnu::noinline]] void failalloc_injected() noexcept { asm volatile(""); }

bool should_fail() noexcept {
    if (paused.load(std::memory_order_relaxed) > 0)
        return false;
    seen.fetch_add(1, std::memory_order_relaxed);
    if (countdown.load(std::memory_order_relaxed) <= 0)
        return false;
    if (countdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
        fired.store(true, std::memory_order_relaxed);
        failalloc_injected();
        return true;
    }
    return false;
}

PyMemAllocatorEx &inner(void *ctx) noexcept { return saved[reinterpret_cast<intptr_t>(ctx)]; }

bool interpreter_fails() noexcept {
    return !library.load(std::memory_order_relaxed) && should_fail();
}
bool library_fails() noexcept { return library.load(std::memory_order_relaxed) && should_fail(); }

void *hook_malloc(void *ctx, size_t size) noexcept {
    if (interpreter_fails())
        return nullptr;
    PyMemAllocatorEx &a = inner(ctx);
    return a.malloc(a.ctx, size);
}

void *hook_calloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    if (interpreter_fails())
        return nullptr;
    PyMemAllocatorEx &a = inner(ctx);
    return a.calloc(a.ctx, nelem, elsize);
}

void *hook_realloc(void *ctx, void *ptr, size_t size) noexcept {
    if (interpreter_fails())
        return nullptr;
    PyMemAllocatorEx &a = inner(ctx);
    return a.realloc(a.ctx, ptr, size);
}

void hook_free(void *ctx, void *ptr) noexcept {
    PyMemAllocatorEx &a = inner(ctx);
    a.free(a.ctx, ptr);
}

constexpr PyMemAllocatorDomain domains[DOMAINS] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                   PYMEM_DOMAIN_OBJ};

void install() noexcept {
    for (int d = 0; d < DOMAINS; d++) {
        PyMem_GetAllocator(domains[d], &saved[d]);
        PyMemAllocatorEx hook = {(void *)(intptr_t{d}), hook_malloc, hook_calloc, hook_realloc,
                                 hook_free};
        PyMem_SetAllocator(domains[d], &hook);
    }
}

void uninstall() noexcept {
    for (int d = 0; d < DOMAINS; d++)
        PyMem_SetAllocator(domains[d], &saved[d]);
}

// SQLite's allocator, wrapping the one it had.
sqlite3_mem_methods sqlite_saved;

void *sqlite_malloc(int n) { return library_fails() ? nullptr : sqlite_saved.xMalloc(n); }
void sqlite_free(void *p) { sqlite_saved.xFree(p); }
void *sqlite_realloc(void *p, int n) {
    return library_fails() ? nullptr : sqlite_saved.xRealloc(p, n);
}
int sqlite_size(void *p) { return sqlite_saved.xSize(p); }
int sqlite_roundup(int n) { return sqlite_saved.xRoundup(n); }
int sqlite_init(void *) { return sqlite_saved.xInit(sqlite_saved.pAppData); }
void sqlite_shutdown(void *) { sqlite_saved.xShutdown(sqlite_saved.pAppData); }

// OpenSSL's: its defaults call back into whatever is installed, so these go to the C library.
void *crypto_malloc(size_t n, const char *, int) { return library_fails() ? nullptr : malloc(n); }
void *crypto_realloc(void *p, size_t n, const char *, int) {
    return library_fails() ? nullptr : realloc(p, n);
}
void crypto_free(void *p, const char *, int) { free(p); }

// hook_libraries() -> (sqlite, openssl): installs the libraries' hooks, each only when the
// library has not allocated yet (call it before the modules over them are imported).
PyObject *failalloc_hook_libraries(PyObject *, PyObject *) noexcept {
    bool sqlite_ok = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_saved) == SQLITE_OK;
    if (sqlite_ok) {
        sqlite3_mem_methods m = {sqlite_malloc,  sqlite_free, sqlite_realloc,  sqlite_size,
                                 sqlite_roundup, sqlite_init, sqlite_shutdown, nullptr};
        sqlite_ok = sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK;
    }
    bool crypto_ok = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
    return Py_BuildValue("(OO)", sqlite_ok ? Py_True : Py_False, crypto_ok ? Py_True : Py_False);
}

// call(n, fn, args[, library]) -> (fired, allocations, result, exception): runs fn(*args) with
// the n-th allocation failing (none when n is 0): the interpreter's or, when `library` is true,
// the hooked libraries'.  The exception raised, if any, is returned, not raised.
PyObject *failalloc_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    long long n;
    int lib = 0;
    if (nargs < 3 || nargs > 4 || !PyTuple_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "call(n, fn, args_tuple[, library])");
        return nullptr;
    }
    if ((n = PyLong_AsLongLong(args[0])) == -1 && PyErr_Occurred())
        return nullptr;
    if (nargs == 4 && (lib = PyObject_IsTrue(args[3])) < 0)
        return nullptr;
    seen.store(0);
    fired.store(false);
    library.store(lib != 0);
    countdown.store(n);
    if (!lib)
        install();
    PyObject *result = PyObject_Call(args[1], args[2], nullptr);
    if (!lib)
        uninstall();
    countdown.store(0);
    library.store(false);
    PyObject *exc = result ? nullptr : PyErr_GetRaisedException();
    PyObject *out =
        Py_BuildValue("(OLNN)", fired.load() ? Py_True : Py_False, seen.load(),
                      result ? result : Py_NewRef(Py_None), exc ? exc : Py_NewRef(Py_None));
    return out;
}

// unhooked(fn, *args): fn(*args) with no allocation counted or failed, for a call the walk
// leaves out (the failure is the interpreter's own, not the caller's).
PyObject *failalloc_unhooked(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "unhooked(fn, *args)");
        return nullptr;
    }
    paused.fetch_add(1);
    PyObject *result = PyObject_Vectorcall(args[0], args + 1, nargs - 1, nullptr);
    paused.fetch_sub(1);
    return result;
}

// drain_pending_calls(): runs the calls queued for this thread now, dropping each one's
// exception, so that none of them raises later in unrelated code (the hostile-argument sweep
// queues hostile callables).  Returns how many failed.
PyObject *failalloc_drain_pending_calls(PyObject *, PyObject *) noexcept {
    long failed = 0;
    while (Py_MakePendingCalls() < 0 && failed < 100000) {
        PyErr_Clear();
        failed++;
    }
    return PyLong_FromLong(failed);
}

PyMethodDef failalloc_methods[] = {
    {"call", (PyCFunction)(void (*)())failalloc_call, METH_FASTCALL, nullptr},
    {"unhooked", (PyCFunction)(void (*)())failalloc_unhooked, METH_FASTCALL, nullptr},
    {"hook_libraries", failalloc_hook_libraries, METH_NOARGS, nullptr},
    {"drain_pending_calls", failalloc_drain_pending_calls, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot failalloc_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr}};

PyModuleDef failalloc_module = {.m_base = PyModuleDef_HEAD_INIT,
                                .m_name = "_failalloc",
                                .m_size = 0,
                                .m_methods = failalloc_methods,
                                .m_slots = failalloc_slots};

} // namespace

PyMODINIT_FUNC PyInit__failalloc() { return PyModuleDef_Init(&failalloc_module); }
