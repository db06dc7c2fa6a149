// _queuebench: the baseline of bench/queue_simple.py.  MutexRing is a FIFO of the same growth
// rule as SimpleQueue (double when full, halve below a quarter, never under 8 slots), guarded
// by a pthread mutex; get() waits on a condition variable with the GIL released.
#include "ext/ext.h"

#include <pthread.h>

#include <cstring>

// The slots come from the raw allocator: a waiting get() shrinks them without the GIL.
struct Ring {
    PyObject **slot = nullptr; // owned references in [head, head + count) modulo size
    Py_ssize_t size = 0;
    Py_ssize_t head = 0;
    Py_ssize_t count = 0;

    // Moves the items to a new array in queue order, starting at index 0. `want` must be at least
    // `count`. On failure the old array is untouched. The first call finds size 0, but count is 0
    // too, so the modulo is not reached.
    bool reshape(Py_ssize_t want) noexcept {
        if (want < 8)
            want = 8;
        if (want == size)
            return true;
        auto *fresh = static_cast<PyObject **>(PyMem_RawCalloc(want, sizeof(PyObject *)));
        if (!fresh)
            return false;
        for (Py_ssize_t i = 0; i < count; i++)
            fresh[i] = slot[(head + i) % size];
        PyMem_RawFree(slot);
        slot = fresh;
        size = want;
        head = 0;
        return true;
    }
    // Takes over the caller's reference only when it returns true. With size 8, head 6 and count
    // 3, the item goes to index 9 % 8 = 1.
    bool push(PyObject *item) noexcept {
        if (count == size && !reshape(size * 2))
            return false;
        slot[(head + count) % size] = item;
        count++;
        return true;
    }
    // Needs count > 0 and hands the slot's reference to the caller, with no reference counting, so
    // it can run without the GIL.
    PyObject *pop() noexcept {
        // Shrinks before `head` is read, because reshape resets it. With 7 items in 32 slots, 7 <
        // 8 halves the ring to 16. A failed shrink is ignored: the larger array still works.
        if (count < size / 4)
            reshape(size / 2);
        PyObject *item = slot[head];
        slot[head] = nullptr;
        head = (head + 1) % size;
        count--;
        return item;
    }
};

struct MutexRingObject {
    PyObject_HEAD
    pthread_mutex_t lock;    // guards ring; never held while waiting for the GIL
    pthread_cond_t nonempty; // signalled by every put
    Ring ring;
};

static PyObject *mutexring_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    auto *self = reinterpret_cast<MutexRingObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    pthread_mutex_init(&self->lock, nullptr);
    pthread_cond_init(&self->nonempty, nullptr);
    // tp_alloc gives zeroed memory and runs no C++ constructor, so the ring is constructed in
    // place.
    new (&self->ring) Ring();
    if (!self->ring.reshape(8)) {
        // The lock, condition and empty ring are already set up, so the ordinary dealloc can clean
        // up.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

static void mutexring_dealloc(PyObject *op) noexcept {
    auto *self = reinterpret_cast<MutexRingObject *>(op);
    // Read before the object is freed; an instance of a heap type owns a reference to its type,
    // dropped last.
    PyTypeObject *type = Py_TYPE(op);
    while (self->ring.count)
        Py_DECREF(self->ring.pop());
    PyMem_RawFree(self->ring.slot);
    pthread_cond_destroy(&self->nonempty);
    pthread_mutex_destroy(&self->lock);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyObject *mutexring_put(PyObject *op, PyObject *item) noexcept {
    auto *self = reinterpret_cast<MutexRingObject *>(op);
    pthread_mutex_lock(&self->lock);
    // The new reference is made while the GIL is held and belongs to the ring once stored; if push
    // fails it is given back below.
    bool stored = self->ring.push(Py_NewRef(item));
    pthread_cond_signal(&self->nonempty);
    pthread_mutex_unlock(&self->lock);
    if (!stored) {
        Py_DECREF(item);
        return PyErr_NoMemory();
    }
    return Py_NewRef(Py_None);
}

static PyObject *mutexring_get(PyObject *op, PyObject *) noexcept {
    auto *self = reinterpret_cast<MutexRingObject *>(op);
    PyObject *item = nullptr;
    // First try with the GIL held: when an item is ready, the cost of releasing and retaking the
    // GIL is avoided.
    pthread_mutex_lock(&self->lock);
    if (self->ring.count)
        item = self->ring.pop();
    pthread_mutex_unlock(&self->lock);
    if (item)
        return item;
    {
        ext::GilReleased unlocked;
        pthread_mutex_lock(&self->lock);
        // The count is tested again under the lock, so a put that came between the two attempts is
        // not missed. The loop also covers spurious wake-ups and an item taken by another getter.
        while (!self->ring.count)
            pthread_cond_wait(&self->nonempty, &self->lock);
        item = self->ring.pop();
        // Unlocked before the GIL is retaken at the end of the block; otherwise a put holding the
        // GIL and waiting for this lock would deadlock with this thread.
        pthread_mutex_unlock(&self->lock);
    }
    return item;
}

static PyMethodDef mutexring_methods[] = {{"put", mutexring_put, METH_O, nullptr},
                                          {"get", mutexring_get, METH_NOARGS, nullptr},
                                          {nullptr, nullptr, 0, nullptr}};

static PyType_Slot mutexring_slots[] = {{Py_tp_new, (void *)mutexring_new},
                                        {Py_tp_dealloc, (void *)mutexring_dealloc},
                                        {Py_tp_methods, mutexring_methods},
                                        {0, nullptr}};

static PyType_Spec mutexring_spec = {
    .name = "_queuebench.MutexRing",
    .basicsize = sizeof(MutexRingObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = mutexring_slots,
};

// Runs when the module is executed on import; -1 makes the import fail.
static int queuebench_exec(PyObject *m) noexcept {
    PyTypeObject *type = ext::add_type(m, &mutexring_spec);
    Py_XDECREF(type); // the module attribute keeps it
    return type ? 0 : -1;
}

static PyModuleDef_Slot queuebench_slots[] = {
    {Py_mod_exec, (void *)queuebench_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr}};

static PyModuleDef queuebench_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_queuebench",
    .m_size = 0,
    .m_slots = queuebench_slots,
};

PyMODINIT_FUNC PyInit__queuebench() { return PyModuleDef_Init(&queuebench_module); }
