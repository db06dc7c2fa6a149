// _innerprobe critical-section tests: single, nested and two-object sections, a section across
// a detached thread state, sections from several threads, and sections held while the garbage
// collector runs.  The sections are the interpreter's markers, which lock nothing in a build
// with the GIL; the surrounding steps (threads, GIL hand-over, sleeps, collection) still run.
#include "_innerprobe.h"

#include "pycore_critical_section.h"
#include "pycore_lock.h"

#include <atomic>

// Each level enters a section on the same object while the outer ones are still open, so this
// would hang if re-entry blocked on itself. A depth of n opens n + 1 sections and closes them in
// reverse order. BEGIN and END must stay paired in one block, with no return between them.
static void lock_unlock_object(PyObject *obj, int recurse_depth) noexcept {
    Py_BEGIN_CRITICAL_SECTION(obj);
    if (recurse_depth > 0)
        lock_unlock_object(obj, recurse_depth - 1);
    Py_END_CRITICAL_SECTION();
}

static void lock_unlock_two_objects(PyObject *a, PyObject *b, int recurse_depth) noexcept {
    Py_BEGIN_CRITICAL_SECTION2(a, b);
    if (recurse_depth > 0)
        lock_unlock_two_objects(a, b, recurse_depth - 1);
    Py_END_CRITICAL_SECTION2();
}

// fetch_sub returns the old value, so subtracting by once more yields the new one. Since the step
// is atomic, exactly one caller sees the count arrive at 0: from 4, single steps return 3, 2, 1
// and 0.
static Py_ssize_t countdown_step(Py_ssize_t &countdown, Py_ssize_t by = 1) noexcept {
    return std::atomic_ref<Py_ssize_t>(countdown).fetch_sub(by) - by;
}

static PyObject *ip_test_critical_sections(PyObject *, PyObject *) noexcept {
    ext::Ref d1 = ext::Ref::steal(PyDict_New());
    assert(d1);
    ext::Ref d2 = ext::Ref::steal(PyDict_New());
    assert(d2);
    // Zero means the thread state has no section open, so creating the dicts must not have left
    // one behind.
    assert(PyThreadState_Get()->critical_section == 0);
    d2 = ext::Ref();
    d1 = ext::Ref();
    Py_RETURN_NONE;
}

static PyObject *ip_test_critical_sections_nest(PyObject *, PyObject *) noexcept {
    ext::Ref a = ext::Ref::steal(PyDict_New());
    assert(a);
    ext::Ref b = ext::Ref::steal(PyDict_New());
    assert(b);
    // The asserts vanish when NDEBUG is defined; this check then keeps a failed PyDict_New from
    // reaching the sections.
    if (!a || !b)
        return nullptr;
    // Depth 10 means eleven nested sections on one dict; the next call does the same with the
    // pair.
    lock_unlock_object(a.get(), 10);
    lock_unlock_two_objects(a.get(), b.get(), 10);
    b = ext::Ref();
    a = ext::Ref();
    Py_RETURN_NONE;
}

static PyObject *ip_test_critical_sections_suspend(PyObject *, PyObject *) noexcept {
    ext::Ref a = ext::Ref::steal(PyDict_New());
    assert(a);
    if (!a)
        return nullptr;
    Py_BEGIN_CRITICAL_SECTION(a.get());
    {
        // Detaching the thread state suspends the section; re-attaching resumes it.
        ext::GilReleased released;
    }
    Py_END_CRITICAL_SECTION();
    Py_RETURN_NONE;
}

// One record on the test's stack is shared by all the threads. The countdown holds the threads
// still to finish, and whoever brings it to 0 sets done_event.
struct test_data {
    PyObject *obj1; // owned by the test; the threads borrow them until done_event
    PyObject *obj2;
    PyObject *obj3;
    Py_ssize_t countdown;
    PyEvent done_event;
};

constexpr int NUM_THREADS = 4;
constexpr int NUM_ITERS = 200;

static void thread_critical_sections(void *arg) noexcept {
    auto *data = static_cast<test_data *>(arg);
    // A native thread has no thread state of its own, and both the sections and the detach below
    // need one.
    PyGILState_STATE gil = PyGILState_Ensure();
    for (int i = 0; i < NUM_ITERS; i++) {
        lock_unlock_object(data->obj1, 1);
        lock_unlock_object(data->obj2, 2);
        // Giving up the thread state inside the section lets the other threads run and compete for
        // obj3 before this one closes it.
        Py_BEGIN_CRITICAL_SECTION(data->obj3);
        { ext::GilReleased released; }
        Py_END_CRITICAL_SECTION();
    }
    // The thread state is released before the countdown because the test may return as soon as the
    // count is 0. For a thread that does not reach 0, the countdown is its last use of data, which
    // may be gone right after.
    PyGILState_Release(gil);
    if (countdown_step(data->countdown) == 0)
        _PyEvent_Notify(&data->done_event);
}

// After a start failure: counts the threads that never ran as done, then waits for the rest.
static void wait_started(PyEvent &done, Py_ssize_t &countdown, Py_ssize_t missing) noexcept {
    // With nothing missing, the last thread will notify, so this just waits. Otherwise a result of
    // 0 means that every started thread has already counted down without notifying, and a wait
    // would never end. With 1 of 4 started, missing is 3: the count goes from 4 to 1 and the wait
    // is needed, or from 3 to 0 if that thread has finished, and it is skipped.
    if (missing == 0 || countdown_step(countdown, missing) != 0)
        PyEvent_Wait(&done);
}

static PyObject *ip_test_critical_sections_threads(PyObject *, PyObject *) noexcept {
    ext::Ref obj1 = ext::Ref::steal(PyDict_New());
    ext::Ref obj2 = ext::Ref::steal(PyDict_New());
    ext::Ref obj3 = ext::Ref::steal(PyDict_New());
    if (!obj1 || !obj2 || !obj3)
        return nullptr;
    test_data data = {obj1.get(), obj2.get(), obj3.get(), NUM_THREADS, {}};
    Py_ssize_t started =
        ip_start_threads(NUM_THREADS, thread_critical_sections, [&](Py_ssize_t) { return &data; });
    wait_started(data.done_event, data.countdown, NUM_THREADS - started);
    obj3 = ext::Ref();
    obj2 = ext::Ref();
    obj1 = ext::Ref();
    // Nothing here sets an exception, so a null return relies on the one from ip_start_threads.
    if (started < NUM_THREADS)
        return nullptr;
    Py_RETURN_NONE;
}

// The id field is a ticket counter that gives each thread its role by order of arrival.
// num_threads stays fixed for comparing with the ticket, while countdown falls as threads finish.
struct test_data_gc {
    PyObject *obj; // owned by the test; the threads borrow it until done_event
    Py_ssize_t num_threads;
    Py_ssize_t id;
    Py_ssize_t countdown;
    PyEvent done_event;
    PyEvent ready;
};

static void thread_gc(void *arg) noexcept {
    auto *data = static_cast<test_data_gc *>(arg);
    PyGILState_STATE gil = PyGILState_Ensure();
    // fetch_add returns the old value, so the three threads draw 0, 1 and 2, and the one that
    // draws 2 knows that the others have arrived.
    Py_ssize_t id = std::atomic_ref<Py_ssize_t>(data->id).fetch_add(1);
    if (id == data->num_threads - 1)
        _PyEvent_Notify(&data->ready);
    else
        PyEvent_Wait(&data->ready); // all start the next part together
    // The sleeps stagger the roles: thread 0 holds the section for 5 ms and then collects inside
    // it, thread 1 asks for it after 1 ms, and thread 2 after 6 ms, around the time of the
    // collection. The overlap is likely but not guaranteed, and no check depends on it.
    if (id == 0) {
        Py_BEGIN_CRITICAL_SECTION(data->obj);
        ip_pysleep(5);
        PyGC_Collect();
        Py_END_CRITICAL_SECTION();
    } else if (id == 1) {
        ip_pysleep(1);
        Py_BEGIN_CRITICAL_SECTION(data->obj);
        ip_pysleep(1);
        Py_END_CRITICAL_SECTION();
    } else if (id == 2) {
        ip_pysleep(6);
        Py_BEGIN_CRITICAL_SECTION(data->obj);
        ip_pysleep(1);
        Py_END_CRITICAL_SECTION();
    }
    PyGILState_Release(gil);
    if (countdown_step(data->countdown) == 0)
        _PyEvent_Notify(&data->done_event);
}

static PyObject *ip_test_critical_sections_gc(PyObject *, PyObject *) noexcept {
    constexpr Py_ssize_t num_threads = 3;
    ext::Ref obj = ext::Ref::steal(PyDict_New());
    if (!obj)
        return nullptr;
    test_data_gc data = {obj.get(), num_threads, 0, num_threads, {}, {}};
    Py_ssize_t started =
        ip_start_threads(num_threads, thread_gc, [&](Py_ssize_t) { return &data; });
    if (started < num_threads)
        _PyEvent_Notify(&data.ready); // the last thread never came to release the others
    // This has to follow the notification of ready: a thread still blocked there would not count
    // down, and the wait would hang.
    wait_started(data.done_event, data.countdown, num_threads - started);
    obj = ext::Ref();
    if (started < num_threads)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef ip_critical_section_methods[] = {
    {"test_critical_sections", ip_test_critical_sections, METH_NOARGS, nullptr},
    {"test_critical_sections_nest", ip_test_critical_sections_nest, METH_NOARGS, nullptr},
    {"test_critical_sections_suspend", ip_test_critical_sections_suspend, METH_NOARGS, nullptr},
    {"test_critical_sections_threads", ip_test_critical_sections_threads, METH_NOARGS, nullptr},
    {"test_critical_sections_gc", ip_test_critical_sections_gc, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Returns 0, or -1 with the exception left set.
int ip_init_critical_section(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_critical_section_methods) < 0 ? -1 : 0;
}
