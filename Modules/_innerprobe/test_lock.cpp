// _innerprobe lock tests: the interpreter's mutex, event, recursive mutex, reader-writer lock
// and once-flag driven from native threads that never take the GIL, and a throughput benchmark
// of the mutex against the portable thread lock.  The records live on the calling thread's
// stack; every test waits for each thread it started before it returns.
#include "_innerprobe.h"

#include "pycore_lock.h"
#include "pycore_pythread.h"

#include <atomic>
#include <cerrno>
#include <ctime>

/*@signet
module _innerprobe
prefix ip_
@end*/

void ip_pysleep(int ms) noexcept {
    // nanosleep takes the whole span: microseconds of a large count overflow usleep's type.
    timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // On a signal, nanosleep stores the time that remains in left, so the loop carries on with the
    // rest instead of starting the span again. A span of 1500 ms starts as 1 second and 500000000
    // ns.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// Gives an atomic view of a plain field, so that a test can watch a lock's bits while other
// threads change them.
template <typename T> static T load(T &word) noexcept {
    return std::atomic_ref<T>(word).load(std::memory_order_seq_cst);
}

// Returns the value before the addition, so a caller that adds -1 is the last one when it gets 1,
// not 0.
template <typename T> static T add(T &word, T delta) noexcept {
    return std::atomic_ref<T>(word).fetch_add(delta, std::memory_order_seq_cst);
}

// Polls a word every 10 ms for at most 2 s; the caller checks the word afterwards.
template <typename T> static void wait_until(T &word, T value) noexcept {
    // The sleep comes first, so even a word that already matches costs 10 ms. A timeout is not
    // reported, which is why the callers assert the value after the call.
    for (int i = 0; i < 200; i++) {
        ip_pysleep(10);
        if (load(word) == value)
            break;
    }
}

static PyObject *ip_test_lock_basic(PyObject *, PyObject *) noexcept {
    PyMutex m = {0};
    PyMutex_Lock(&m);
    // Bit 1 marks the mutex as held; with no waiter, that is the whole value.
    assert(m._bits == 1);
    PyMutex_Unlock(&m);
    assert(m._bits == 0);
    Py_RETURN_NONE;
}

struct test_lock2_data {
    PyMutex m;
    PyEvent done;
    int started;
};

static void lock_thread(void *arg) noexcept {
    auto *test_data = static_cast<test_lock2_data *>(arg);
    PyMutex *m = &test_data->m;
    std::atomic_ref<int>(test_data->started).store(1);
    PyMutex_Lock(m);
    // The value is 1 and not 3 because no other thread is parked behind this one.
    assert(m->_bits == 1);
    PyMutex_Unlock(m);
    assert(m->_bits == 0);
    // The notification comes last, since the record is on the test's stack and the test may return
    // once it wakes.
    _PyEvent_Notify(&test_data->done);
}

static PyObject *ip_test_lock_two_threads(PyObject *, PyObject *) noexcept {
    test_lock2_data test_data = {};
    // Taken before the thread starts, so that the thread is sure to find the mutex held and has to
    // wait.
    PyMutex_Lock(&test_data.m);
    assert(test_data.m._bits == 1);
    if (ip_start_threads(1, lock_thread, [&](Py_ssize_t) { return &test_data; }) < 1) {
        PyMutex_Unlock(&test_data.m);
        return nullptr;
    }
    // The other thread parks on the mutex: the lock then shows the waiter bit.
    uint8_t v;
    // The value 1 is held without a waiter, and 3 is held (1) plus a parked waiter (2). Parking
    // takes an unknown time, so the loop polls up to 200 times at 10 ms, about 2 s, before the
    // assert decides.
    int iters = 0;
    do {
        ip_pysleep(10);
        v = load(test_data.m._bits);
        assert(v == 1 || v == 3);
        iters++;
    } while (v != 3 && iters < 200);
    assert(test_data.m._bits == 3);
    PyMutex_Unlock(&test_data.m);
    // Waiting for done and not just for the unlock makes the final check valid: by then the other
    // thread has taken and released the mutex as well.
    PyEvent_Wait(&test_data.done);
    assert(test_data.m._bits == 0);
    Py_RETURN_NONE;
}

constexpr int COUNTER_THREADS = 5;
constexpr int COUNTER_ITERS = 10000;
constexpr int SLOW_COUNTER_ITERS = 100;

struct test_data_counter {
    PyMutex m;
    Py_ssize_t counter;
};

// Each thread has its own event but shares the counter record, so the test can wait for exactly
// the threads that started.
struct thread_data_counter {
    test_data_counter *test_data;
    PyEvent done_event;
};

static void counter_thread(void *arg) noexcept {
    auto *thread_data = static_cast<thread_data_counter *>(arg);
    test_data_counter *test_data = thread_data->test_data;
    for (int i = 0; i < COUNTER_ITERS; i++) {
        PyMutex_Lock(&test_data->m);
        // A plain increment on purpose: the mutex alone prevents lost updates, so a broken lock
        // shows up as a total that is too low. An atomic counter would hide that.
        test_data->counter++;
        PyMutex_Unlock(&test_data->m);
    }
    _PyEvent_Notify(&thread_data->done_event);
}

static void slow_counter_thread(void *arg) noexcept {
    auto *thread_data = static_cast<thread_data_counter *>(arg);
    test_data_counter *test_data = thread_data->test_data;
    for (int i = 0; i < SLOW_COUNTER_ITERS; i++) {
        PyMutex_Lock(&test_data->m);
        // Sleeping with the mutex held forces the others into long waits. The condition is true
        // for i = 0, 7, ... 98, so 15 times per thread, which adds up to at least 150 ms of held
        // time over five threads.
        if (i % 7 == 0)
            ip_pysleep(2);
        test_data->counter++;
        PyMutex_Unlock(&test_data->m);
    }
    _PyEvent_Notify(&thread_data->done_event);
}

// Runs fn on five threads over one counter and compares the total: 5 * 10000 = 50000 for the fast
// variant and 5 * 100 = 500 for the slow one.
static PyObject *run_counter_test(void (*fn)(void *), Py_ssize_t expected) noexcept {
    test_data_counter test_data = {};
    thread_data_counter thread_data[COUNTER_THREADS] = {};
    for (auto &t : thread_data)
        t.test_data = &test_data;
    Py_ssize_t started =
        ip_start_threads(COUNTER_THREADS, fn, [&](Py_ssize_t i) { return &thread_data[i]; });
    // Waits for the started threads alone, as the event of a thread that did not run would never
    // be set. It must come before any return, because the threads use records on this stack frame.
    for (Py_ssize_t i = 0; i < started; i++)
        PyEvent_Wait(&thread_data[i].done_event);
    if (started < COUNTER_THREADS)
        return nullptr;
    assert(test_data.counter == expected);
    (void)expected;
    Py_RETURN_NONE;
}

static PyObject *ip_test_lock_counter(PyObject *, PyObject *) noexcept {
    return run_counter_test(counter_thread, COUNTER_THREADS * COUNTER_ITERS);
}

static PyObject *ip_test_lock_counter_slow(PyObject *, PyObject *) noexcept {
    return run_counter_test(slow_counter_thread, COUNTER_THREADS * SLOW_COUNTER_ITERS);
}

// The settings and the stop flag are read by every thread, value is the work done under the lock,
// and total_iters is summed atomically outside it.
struct bench_data_locks {
    int stop;
    int use_pymutex;
    int critical_section_length;
    char padding[200]; // keeps the read-only fields off the line the threads write
    PyThread_type_lock lock;
    PyMutex m;
    double value;
    Py_ssize_t total_iters;
};

struct bench_thread_data {
    bench_data_locks *bench_data;
    Py_ssize_t iters;
    PyEvent done;
};

static void thread_benchmark_locks(void *arg) noexcept {
    auto *thread_data = static_cast<bench_thread_data *>(arg);
    bench_data_locks *bench_data = thread_data->bench_data;
    // Local copies keep the loop from reading these shared fields on each pass.
    int use_pymutex = bench_data->use_pymutex;
    int critical_section_length = bench_data->critical_section_length;
    double my_value = 1.0;
    Py_ssize_t iters = 0;
    while (!load(bench_data->stop)) {
        if (use_pymutex)
            PyMutex_Lock(&bench_data->m);
        else
            PyThread_acquire_lock(bench_data->lock, 1);
        // Each pass depends on the one before, which makes the length a real amount of work under
        // the lock. With one thread and a length of 3, value goes from 0 to 1, 2 and 4.
        for (int i = 0; i < critical_section_length; i++) {
            bench_data->value += my_value;
            my_value = bench_data->value;
        }
        if (use_pymutex)
            PyMutex_Unlock(&bench_data->m);
        else
            PyThread_release_lock(bench_data->lock);
        iters++;
    }
    // The count is kept in a local and published once after the loop, so counting adds no shared
    // writes to what is measured. The event follows both stores, so a waiter that wakes sees them.
    thread_data->iters = iters;
    add(bench_data->total_iters, iters);
    _PyEvent_Notify(&thread_data->done);
}

#include "signet/test_lock.h"

/*@signet
def benchmark_locks(module, num_threads: Py_ssize_t, use_pymutex: bool = True, critical_section_length: int = 1, time_ms: int = 1000, /): ...
@end*/
static PyObject *ip_benchmark_locks_impl(PyObject *, Py_ssize_t num_threads, int use_pymutex,
                                         int critical_section_length, int time_ms) noexcept {
    // A negative span would be a sleep without end.
    if (time_ms < 0) {
        PyErr_SetString(PyExc_ValueError, "time_ms must not be negative");
        return nullptr;
    }
    bench_data_locks bench_data = {};
    bench_data.use_pymutex = use_pymutex;
    bench_data.critical_section_length = critical_section_length;
    bench_data.lock = PyThread_allocate_lock();
    if (!bench_data.lock)
        return PyErr_NoMemory();
    // Freed on every path below; the threads are all done before that.
    struct Owned {
        // The destructor covers every later return. It may run while threads is still null, which
        // PyMem_Free accepts.
        PyThread_type_lock lock;
        bench_thread_data *threads = nullptr;
        ~Owned() {
            PyMem_Free(threads);
            PyThread_free_lock(lock);
        }
    } owned{bench_data.lock};
    // A negative count is refused here, as a request the allocator cannot meet.
    if (num_threads < 0 ||
        static_cast<size_t>(num_threads) > PY_SSIZE_T_MAX / sizeof(bench_thread_data))
        return PyErr_NoMemory();
    // Zeroed memory gives each record an unset event and a count of 0. With no threads, one record
    // is still requested.
    owned.threads = static_cast<bench_thread_data *>(
        PyMem_Calloc(num_threads ? num_threads : 1, sizeof(bench_thread_data)));
    if (!owned.threads)
        return PyErr_NoMemory();
    bench_thread_data *thread_data = owned.threads;
    // Created before any thread starts, so that a failure here can return without having to stop
    // anyone. The list has empty slots until the loop below fills them.
    ext::Ref thread_iters = ext::Ref::steal(PyList_New(num_threads));
    if (!thread_iters)
        return nullptr;
    PyTime_t start, end;
    if (PyTime_PerfCounter(&start) < 0)
        return nullptr;
    for (Py_ssize_t i = 0; i < num_threads; i++)
        thread_data[i].bench_data = &bench_data;
    Py_ssize_t started = ip_start_threads(num_threads, thread_benchmark_locks,
                                          [&](Py_ssize_t i) { return &thread_data[i]; });
    // If a start failed there is nothing to measure, so the sleep is skipped and the running
    // threads are stopped at once.
    if (started == num_threads)
        ip_pysleep(time_ms);
    // Must come before the waits, since the workers loop until they see it.
    std::atomic_ref<int>(bench_data.stop).store(1);
    for (Py_ssize_t i = 0; i < started; i++)
        PyEvent_Wait(&thread_data[i].done);
    if (started < num_threads)
        return nullptr;
    // A plain read is enough here, because all the workers have finished.
    Py_ssize_t total_iters = bench_data.total_iters;
    if (PyTime_PerfCounter(&end) < 0)
        return nullptr;
    for (Py_ssize_t i = 0; i < num_threads; i++) {
        PyObject *iter = PyLong_FromSsize_t(thread_data[i].iters);
        if (!iter)
            return nullptr;
        // Steals the reference to iter, so it is not released here. The slot is still empty, which
        // this macro requires as it does not drop an old item.
        PyList_SET_ITEM(thread_iters.get(), i, iter);
    }
    assert(end != start);
    // The clock counts nanoseconds, so the factor 1e9 turns the quotient into iterations per
    // second: 5000000 iterations in 100000000 ns give 5e7. Equal readings give 0.0 instead of a
    // division by zero.
    double rate = end != start ? total_iters * 1e9 / static_cast<double>(end - start) : 0.0;
    // "O" adds a reference of its own for the tuple, so thread_iters can still release the one it
    // holds.
    return Py_BuildValue("(dO)", rate, thread_iters.get());
}

static PyObject *ip_test_lock_benchmark(PyObject *module, PyObject *) noexcept {
    // Calls the implementation directly with one thread, the PyMutex branch, a length of 1 and 100
    // ms. The figures are dropped; success is all that counts.
    ext::Ref res = ext::Ref::steal(ip_benchmark_locks_impl(module, 1, 1, 1, 100));
    if (!res)
        return nullptr;
    Py_RETURN_NONE;
}

static int init_maybe_fail(void *arg) noexcept {
    int *counter = static_cast<int *>(arg);
    (*counter)++;
    if (*counter < 5)
        return -1; // the flag stays unset and the next call runs this again
    assert(*counter == 5);
    return 0;
}

static PyObject *ip_test_lock_once(PyObject *, PyObject *) noexcept {
    _PyOnceFlag once = {0};
    int counter = 0;
    for (int i = 0; i < 10; i++) {
        int res = _PyOnceFlag_CallOnce(&once, init_maybe_fail, &counter);
        // Calls 0 to 3 run the function with the counter at 1 to 4 and fail. Call 4 brings it to 5
        // and succeeds, and calls 5 to 9 must return 0 without running it, or the counter would
        // pass 5.
        if (i < 4) {
            assert(res == -1);
        } else {
            assert(res == 0);
            assert(counter == 5);
        }
        (void)res;
    }
    Py_RETURN_NONE;
}

// nthreads counts the threads still to finish. The step events let the test hold the lock in one
// state until it has checked the bits.
struct test_rwlock_data {
    Py_ssize_t nthreads;
    _PyRWMutex rw;
    PyEvent step1;
    PyEvent step2;
    PyEvent step3;
    PyEvent done;
};

static void thread_finished(test_rwlock_data *data) noexcept {
    if (add(data->nthreads, Py_ssize_t(-1)) == 1)
        _PyEvent_Notify(&data->done);
}

static void rdlock_thread(void *arg) noexcept {
    auto *test_data = static_cast<test_rwlock_data *>(arg);
    _PyRWMutex_RLock(&test_data->rw);
    PyEvent_Wait(&test_data->step1);
    _PyRWMutex_RUnlock(&test_data->rw);
    // Asks again while the writer is queued or holding the lock; the test expects this request to
    // wait until the writer lets go after step2.
    _PyRWMutex_RLock(&test_data->rw);
    PyEvent_Wait(&test_data->step3);
    _PyRWMutex_RUnlock(&test_data->rw);
    thread_finished(test_data);
}

static void wrlock_thread(void *arg) noexcept {
    auto *test_data = static_cast<test_rwlock_data *>(arg);
    _PyRWMutex_Lock(&test_data->rw);
    PyEvent_Wait(&test_data->step2);
    _PyRWMutex_Unlock(&test_data->rw);
    thread_finished(test_data);
}

// Lets the threads that did start run to their end after a start failed.
static PyObject *rwlock_abandon(test_rwlock_data &data, Py_ssize_t missing) noexcept {
    _PyEvent_Notify(&data.step1);
    _PyEvent_Notify(&data.step2);
    _PyEvent_Notify(&data.step3);
    // All three events are set first so that no thread stays blocked. add returns the old count:
    // if it equals missing, every started thread has finished and nobody is left to notify. With
    // one reader started, missing is 2, so an old value of 3 means wait and 2 means return.
    if (add(data.nthreads, -missing) != missing)
        PyEvent_Wait(&data.done);
    return nullptr;
}

static PyObject *ip_test_lock_rwlock(PyObject *, PyObject *) noexcept {
    test_rwlock_data test_data = {};
    test_data.nthreads = 3;
    _PyRWMutex_Lock(&test_data.rw);
    assert(test_data.rw.bits == 1);
    _PyRWMutex_Unlock(&test_data.rw);
    assert(test_data.rw.bits == 0);

    auto self = [&](Py_ssize_t) { return &test_data; };
    Py_ssize_t readers = ip_start_threads(2, rdlock_thread, self);
    if (readers < 2)
        return rwlock_abandon(test_data, 3 - readers);
    // Each reader adds 4 to the bits, so two readers make 8.
    wait_until(test_data.rw.bits, uintptr_t(8));
    assert(test_data.rw.bits == 8);

    if (ip_start_threads(1, wrlock_thread, self) < 1)
        return rwlock_abandon(test_data, 1);
    // The writer cannot enter while the readers hold the lock, so it parks and sets the waiter
    // bit: 8 + 2 = 10.
    wait_until(test_data.rw.bits, uintptr_t(10));
    assert(test_data.rw.bits == 10);

    // Both readers let go, the writer gets in and the readers queue up behind it: writer 1 plus
    // waiter 2 makes 3.
    _PyEvent_Notify(&test_data.step1);
    wait_until(test_data.rw.bits, uintptr_t(3));
    assert(test_data.rw.bits == 3);

    // The writer leaves for good and both readers hold the lock again, back to 8.
    _PyEvent_Notify(&test_data.step2);
    wait_until(test_data.rw.bits, uintptr_t(8));
    assert(test_data.rw.bits == 8);

    _PyEvent_Notify(&test_data.step3);
    wait_until(test_data.rw.bits, uintptr_t(0));
    assert(test_data.rw.bits == 0);

    // Bits of 0 show that the lock is free, not that the threads are done: they still update
    // nthreads in this stack record, so the test has to wait for them.
    PyEvent_Wait(&test_data.done);
    Py_RETURN_NONE;
}

static PyObject *ip_test_lock_recursive(PyObject *, PyObject *) noexcept {
    _PyRecursiveMutex m = {};
    assert(!_PyRecursiveMutex_IsLockedByCurrentThread(&m));

    _PyRecursiveMutex_Lock(&m);
    assert(m.thread == PyThread_get_thread_ident_ex());
    assert(PyMutex_IsLocked(&m.mutex));
    // level counts the extra acquisitions beyond the first, so it is 0 while held once and 1 while
    // held twice.
    assert(m.level == 0);

    _PyRecursiveMutex_Lock(&m);
    assert(m.level == 1);
    // The inner unlock just lowers the level; the outer one clears the owner and frees the mutex.
    _PyRecursiveMutex_Unlock(&m);

    _PyRecursiveMutex_Unlock(&m);
    assert(m.thread == 0);
    assert(!PyMutex_IsLocked(&m.mutex));
    assert(m.level == 0);
    Py_RETURN_NONE;
}

// The METHODDEF macro comes from the included signet header and has no comma after it here, so it
// has to supply its own.
static PyMethodDef ip_lock_methods[] = {
    {"test_lock_basic", ip_test_lock_basic, METH_NOARGS, nullptr},
    {"test_lock_two_threads", ip_test_lock_two_threads, METH_NOARGS, nullptr},
    {"test_lock_counter", ip_test_lock_counter, METH_NOARGS, nullptr},
    {"test_lock_counter_slow", ip_test_lock_counter_slow, METH_NOARGS, nullptr},
    ip_benchmark_locks_METHODDEF,
    {"test_lock_benchmark", ip_test_lock_benchmark, METH_NOARGS, nullptr},
    {"test_lock_once", ip_test_lock_once, METH_NOARGS, nullptr},
    {"test_lock_rwlock", ip_test_lock_rwlock, METH_NOARGS, nullptr},
    {"test_lock_recursive", ip_test_lock_recursive, METH_NOARGS, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int ip_init_lock(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, ip_lock_methods) < 0 ? -1 : 0;
}
