// Test-only: allocator hooks over the raw, mem and object domains that make the N-th allocation
// of one call fail.  Each hook forwards to the allocator it replaced, so blocks allocated before
// or after the call are freed by the allocator that made them.
#include <Python.h>

#include <atomic>

namespace {

enum Domain { RAW, MEM, OBJ, DOMAINS };

// Process-wide by nature: the allocator is one per process.  `armed` is read by the raw domain
// without the GIL, hence the atomics.
PyMemAllocatorEx saved[DOMAINS];
std::atomic<long long> countdown{0}; // allocations left before the failing one; <= 0 when idle
std::atomic<long long> seen{0};      // allocations counted during the call
std::atomic<bool> fired{false};
std::atomic<int> paused{0}; // unhooked() calls in progress: their allocations are not counted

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

void *hook_malloc(void *ctx, size_t size) noexcept {
    if (should_fail())
        return nullptr;
    PyMemAllocatorEx &a = inner(ctx);
    return a.malloc(a.ctx, size);
}

void *hook_calloc(void *ctx, size_t nelem, size_t elsize) noexcept {
    if (should_fail())
        return nullptr;
    PyMemAllocatorEx &a = inner(ctx);
    return a.calloc(a.ctx, nelem, elsize);
}

void *hook_realloc(void *ctx, void *ptr, size_t size) noexcept {
    if (should_fail())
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
        PyMemAllocatorEx hook = {reinterpret_cast<void *>(intptr_t{d}), hook_malloc, hook_calloc,
                                 hook_realloc, hook_free};
        PyMem_SetAllocator(domains[d], &hook);
    }
}

void uninstall() noexcept {
    for (int d = 0; d < DOMAINS; d++)
        PyMem_SetAllocator(domains[d], &saved[d]);
}

// call(n, fn, args) -> (fired, allocations, result, exception): runs fn(*args) with the n-th
// allocation failing (none when n is 0); the exception raised, if any, is returned, not raised.
PyObject *failalloc_call(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    long long n;
    if (nargs != 3 || !PyTuple_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "call(n, fn, args_tuple)");
        return nullptr;
    }
    if ((n = PyLong_AsLongLong(args[0])) == -1 && PyErr_Occurred())
        return nullptr;
    seen.store(0);
    fired.store(false);
    countdown.store(n);
    install();
    PyObject *result = PyObject_Call(args[1], args[2], nullptr);
    uninstall();
    countdown.store(0);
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

// clang-format off
PyMethodDef failalloc_methods[] = {
    {"call", (PyCFunction)(void (*)())failalloc_call, METH_FASTCALL, nullptr},
    {"unhooked", (PyCFunction)(void (*)())failalloc_unhooked, METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};
// clang-format on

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
