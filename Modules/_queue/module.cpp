// _queue: SimpleQueue, an unbounded FIFO for threads.  A put made while consumers are parked
// hands its item straight to one of them; otherwise items wait in a growable ring buffer.
#include "ext/ext.h"

#include "pycore_parking_lot.h"
#include "pycore_time.h"

#include <algorithm>
#include <cstring>

// ---- ring buffer --------------------------------------------------------------------------

// Items that no consumer took at once, oldest first.  The array doubles when full and halves
// when less than a quarter full, never below ring_min_slots.  All of it is guarded by the GIL.
struct RingBuf {
    Py_ssize_t put_idx;   // the slot the next item goes to
    Py_ssize_t get_idx;   // the slot of the oldest item
    PyObject **items;     // owned array (PyMem, zero-filled): every slot outside the run is NULL
    Py_ssize_t items_cap; // slots in `items`; 0 only after fini
    Py_ssize_t num_items; // items held (owned references), at most items_cap
};

constexpr Py_ssize_t ring_min_slots = 8;

// Returns 0, or -1 with MemoryError.
static int ringbuf_init(RingBuf *buf) noexcept {
    buf->put_idx = buf->get_idx = buf->num_items = 0;
    buf->items_cap = ring_min_slots;
    buf->items = static_cast<PyObject **>(PyMem_Calloc(ring_min_slots, sizeof(PyObject *)));
    if (!buf->items) {
        buf->items_cap = 0;
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Moves the items, oldest first, to the start of a new array of `capacity` slots (at least
// ring_min_slots).  0, or -1 without an exception and with the buffer unchanged.
static int resize_ringbuf(RingBuf *buf, Py_ssize_t capacity) noexcept {
    capacity = std::max(capacity, ring_min_slots);
    if (capacity == buf->items_cap)
        return 0;
    auto *items = static_cast<PyObject **>(PyMem_Calloc(capacity, sizeof(PyObject *)));
    if (!items)
        return -1;
    Py_ssize_t n = buf->num_items;
    if (n > 0) {
        Py_ssize_t first = std::min(n, buf->items_cap - buf->get_idx);
        std::memcpy(items, buf->items + buf->get_idx, first * sizeof(PyObject *));
        std::memcpy(items + first, buf->items, (n - first) * sizeof(PyObject *));
    }
    PyMem_Free(buf->items);
    buf->items = items;
    buf->items_cap = capacity;
    buf->get_idx = 0;
    buf->put_idx = n;
    return 0;
}

// Takes over the caller's reference to `item`; 0, or -1 with MemoryError and nothing stored.
static int ringbuf_put(RingBuf *buf, PyObject *item) noexcept {
    if (buf->num_items == buf->items_cap && resize_ringbuf(buf, buf->items_cap * 2) < 0) {
        PyErr_NoMemory();
        return -1;
    }
    buf->items[buf->put_idx] = item;
    buf->put_idx = (buf->put_idx + 1) % buf->items_cap;
    buf->num_items++;
    return 0;
}

// The oldest item, whose reference passes to the caller.  The buffer must not be empty.
static PyObject *ringbuf_get(RingBuf *buf) noexcept {
    if (buf->num_items < buf->items_cap / 4)
        (void)resize_ringbuf(buf, buf->items_cap / 2); // a failed shrink keeps the capacity
    PyObject *item = std::exchange(buf->items[buf->get_idx], nullptr);
    buf->get_idx = (buf->get_idx + 1) % buf->items_cap;
    buf->num_items--;
    return item;
}

static Py_ssize_t ringbuf_len(const RingBuf *buf) noexcept { return buf->num_items; }
static bool ringbuf_is_empty(const RingBuf *buf) noexcept { return buf->num_items == 0; }

// Borrowed: the item `idx` places after the oldest, 0 <= idx < num_items.
static PyObject *ringbuf_at(const RingBuf *buf, Py_ssize_t idx) noexcept {
    return buf->items[(buf->get_idx + idx) % buf->items_cap];
}

// Empties the buffer before any item goes, so a destructor that uses the queue finds it
// consistent (and empty); then releases the items oldest first.  A later put starts afresh.
static void ringbuf_fini(RingBuf *buf) noexcept {
    PyObject **items = std::exchange(buf->items, nullptr);
    Py_ssize_t cap = std::exchange(buf->items_cap, 0);
    Py_ssize_t idx = std::exchange(buf->get_idx, 0);
    Py_ssize_t n = std::exchange(buf->num_items, 0);
    buf->put_idx = 0;
    for (Py_ssize_t i = 0; i < n; i++)
        Py_DECREF(items[(idx + i) % cap]);
    PyMem_Free(items);
}

// ---- SimpleQueue --------------------------------------------------------------------------

struct queue_state {
    PyTypeObject *simple_queue_type; // owned; made by the exec step
    PyObject *empty_error;           // owned; also the module attribute Empty
    auto refs() { return std::tie(simple_queue_type, empty_error); }
};

struct SimpleQueueObject {
    PyObject_HEAD
    // True while consumers may be parked on its address.  Set by a consumer about to park;
    // reset by the wake-up callback (in the putting thread, under the parking lot's lock).
    // A consumer that timed out may leave it true: the next put then wakes nobody.
    bool has_threads_waiting;
    RingBuf buf;           // items nobody was waiting for
    PyObject *weakreflist; // weak references to the queue, or NULL
};

// What a put lends to the wake-up callback, for the length of the unpark call.
struct HandoffData {
    bool handed_off;          // set by the callback once a consumer's slot holds `item`
    SimpleQueueObject *queue; // borrowed: the putting call holds the queue
    PyObject *item;           // a new reference; the consumer's once handed off
};

// The module's own SimpleQueue type, for the constructor's argument rule.
static PyTypeObject *simplequeue_base_type(PyTypeObject *type) noexcept;

/*@signet
module _queue
prefix queue_
@end*/
#include "signet/module.h"

static PyObject *raise_empty(PyTypeObject *cls) noexcept {
    PyErr_SetNone(ext::class_state<queue_state>(cls)->empty_error);
    return nullptr;
}

/*@signet
class SimpleQueue(type_expr="simplequeue_base_type(type)"):
    def __new__(type, /):
        "Simple, unbounded, reentrant FIFO queue."
@end*/
static PyObject *queue_simplequeue_new_impl(PyTypeObject *type) noexcept {
    ext::Ref op = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!op)
        return nullptr;
    auto *self = reinterpret_cast<SimpleQueueObject *>(op.get());
    self->weakreflist = nullptr;
    if (ringbuf_init(&self->buf) < 0)
        return nullptr; // the dealloc finds an empty buffer
    return op.release();
}

/*@signet
class SimpleQueue:
    def empty(self: SimpleQueueObject, /) -> bool:
        "Return True if the queue is empty, False otherwise (not reliable!)."
@end*/
static int queue_simplequeue_empty_impl(SimpleQueueObject *self) noexcept {
    return ringbuf_is_empty(&self->buf);
}

/*@signet
class SimpleQueue:
    def get(self: SimpleQueueObject, cls: defining_class, block: bool = True,
            timeout: object = None):
        ("Remove and return an item from the queue.\n\n"
         "With 'block' true and 'timeout' None (the defaults), wait until an item is\n"
         "available.  With a non-negative 'timeout', wait at most that many seconds and\n"
         "raise the Empty exception if no item came in that time.  With 'block' false,\n"
         "return an item only if one is available at once, else raise the Empty\n"
         "exception ('timeout' is then ignored).")
@end*/
static PyObject *queue_simplequeue_get_impl(SimpleQueueObject *self, PyTypeObject *cls, int block,
                                            PyObject *timeout) noexcept {
    bool has_deadline = false;
    PyTime_t deadline = 0;
    if (block && timeout != Py_None) {
        PyTime_t span;
        if (_PyTime_FromSecondsObject(&span, timeout, _PyTime_ROUND_CEILING) < 0)
            return nullptr;
        if (span < 0) {
            PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
            return nullptr;
        }
        deadline = _PyDeadline_Init(span); // kept across signals and spurious wake-ups
        has_deadline = true;
    }
    for (;;) {
        if (!ringbuf_is_empty(&self->buf))
            return ringbuf_get(&self->buf);
        if (!block)
            return raise_empty(cls);
        PyTime_t wait_ns = -1;
        if (has_deadline) {
            wait_ns = _PyDeadline_Get(deadline);
            if (wait_ns < 0)
                return raise_empty(cls);
        }
        // A put finding the flag set stores its item in `item` before it wakes us.  The park
        // releases the GIL while we sleep and gives up at once if the flag was reset meanwhile.
        self->has_threads_waiting = true;
        PyObject *item = nullptr;
        bool expected = true;
        int rc = _PyParkingLot_Park(&self->has_threads_waiting, &expected, sizeof expected, wait_ns,
                                    &item, 1);
        switch (rc) {
        case Py_PARK_OK:
            if (item)
                return item; // the put's reference is now ours
            break;
        case Py_PARK_TIMEOUT:
            return raise_empty(cls);
        case Py_PARK_INTR:
            if (Py_MakePendingCalls() < 0)
                return nullptr; // a signal handler's error ends the wait
            break;
        case Py_PARK_AGAIN:
            break;
        default:
            Py_FatalError("_queue: unexpected result of parking a consumer");
        }
    }
}

/*@signet
class SimpleQueue:
    def get_nowait(self: SimpleQueueObject, cls: defining_class, /):
        ("Remove and return an item from the queue without blocking.\n\n"
         "Only get an item if one is immediately available. Otherwise\n"
         "raise the Empty exception.")
@end*/
static PyObject *queue_simplequeue_get_nowait_impl(SimpleQueueObject *self,
                                                   PyTypeObject *cls) noexcept {
    return queue_simplequeue_get_impl(self, cls, 0, Py_None);
}

// Runs in the putting thread, which holds the GIL, under the parking lot's lock: it only moves
// the item pointer into the woken consumer's slot and sets flags (no allocation, no Python code,
// no reference dropped).  `slot` is NULL when nobody was parked.
static void maybe_handoff_item(void *arg, void *slot, int has_more_waiters) noexcept {
    auto *data = static_cast<HandoffData *>(arg);
    if (slot) {
        *static_cast<PyObject **>(slot) = data->item;
        data->handed_off = true;
    }
    data->queue->has_threads_waiting = has_more_waiters != 0;
}

// Hands `item` to a parked consumer, or appends it; 0, or -1 with MemoryError, nothing queued.
static int simplequeue_put_item(SimpleQueueObject *self, PyObject *item) noexcept {
    HandoffData data = {false, self, Py_NewRef(item)};
    if (self->has_threads_waiting)
        _PyParkingLot_Unpark(&self->has_threads_waiting, maybe_handoff_item, &data);
    if (!data.handed_off && ringbuf_put(&self->buf, data.item) < 0) {
        Py_DECREF(data.item);
        return -1;
    }
    return 0;
}

/*@signet
class SimpleQueue:
    def put(self: SimpleQueueObject, item: object, block: bool = True, timeout: object = None):
        ("Put the item on the queue.\n\n"
         "The optional 'block' and 'timeout' arguments are ignored, as this method\n"
         "never blocks.  They are provided for compatibility with the Queue class.")
@end*/
static PyObject *queue_simplequeue_put_impl(SimpleQueueObject *self, PyObject *item, int,
                                            PyObject *) noexcept {
    if (simplequeue_put_item(self, item) < 0)
        return nullptr;
    return Py_NewRef(Py_None);
}

/*@signet
class SimpleQueue:
    def put_nowait(self: SimpleQueueObject, item: object):
        ("Put an item into the queue without blocking.\n\n"
         "This is exactly equivalent to `put(item)` and is only provided\n"
         "for compatibility with the Queue class.")
@end*/
static PyObject *queue_simplequeue_put_nowait_impl(SimpleQueueObject *self,
                                                   PyObject *item) noexcept {
    if (simplequeue_put_item(self, item) < 0)
        return nullptr;
    return Py_NewRef(Py_None);
}

/*@signet
class SimpleQueue:
    def qsize(self: SimpleQueueObject, /) -> Py_ssize_t:
        "Return the approximate size of the queue (not reliable!)."
@end*/
static Py_ssize_t queue_simplequeue_qsize_impl(SimpleQueueObject *self) noexcept {
    return ringbuf_len(&self->buf);
}

static int simplequeue_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    auto *self = reinterpret_cast<SimpleQueueObject *>(op);
    for (Py_ssize_t i = 0; i < ringbuf_len(&self->buf); i++) {
        if (int rc = visit(ringbuf_at(&self->buf, i), arg))
            return rc;
    }
    return ext::visit_type(op, visit, arg);
}

static int simplequeue_clear(PyObject *op) noexcept {
    ringbuf_fini(&reinterpret_cast<SimpleQueueObject *>(op)->buf);
    return 0;
}

static void simplequeue_dealloc(PyObject *op) noexcept {
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    simplequeue_clear(op); // the items go oldest first
    if (reinterpret_cast<SimpleQueueObject *>(op)->weakreflist)
        PyObject_ClearWeakRefs(op);
    type->tp_free(op);
    Py_DECREF(type);
}

static PyMemberDef simplequeue_members[] = {{"__weaklistoffset__", Py_T_PYSSIZET,
                                             offsetof(SimpleQueueObject, weakreflist), Py_READONLY,
                                             nullptr},
                                            {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef simplequeue_methods[] = {
    queue_simplequeue_empty_METHODDEF,
    queue_simplequeue_get_METHODDEF,
    queue_simplequeue_get_nowait_METHODDEF,
    queue_simplequeue_put_METHODDEF,
    queue_simplequeue_put_nowait_METHODDEF,
    queue_simplequeue_qsize_METHODDEF,
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, PyDoc_STR("See PEP 585")},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot simplequeue_slots[] = {
    {Py_tp_dealloc, (void *)simplequeue_dealloc},
    {Py_tp_doc, const_cast<char *>(queue_simplequeue_new__doc__)},
    {Py_tp_traverse, (void *)simplequeue_traverse},
    {Py_tp_clear, (void *)simplequeue_clear},
    {Py_tp_members, simplequeue_members},
    {Py_tp_methods, simplequeue_methods},
    {Py_tp_new, (void *)queue_simplequeue_new},
    {0, nullptr}};

static PyType_Spec simplequeue_spec = {
    .name = "_queue.SimpleQueue",
    .basicsize = sizeof(SimpleQueueObject),
    .itemsize = 0,
    .flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = simplequeue_slots,
};

// ---- module -------------------------------------------------------------------------------

static int queue_exec(PyObject *m) noexcept {
    auto *st = ext::module_state<queue_state>(m);
    if (!(st->empty_error =
              ext::add_exception(m, "_queue.Empty", PyExc_Exception,
                                 "Exception raised by Queue.get(block=0)/get_nowait().")))
        return -1;
    if (!(st->simple_queue_type = ext::add_type(m, &simplequeue_spec)))
        return -1;
    return 0;
}

static PyModuleDef_Slot queue_slots[] = {
    {Py_mod_exec, (void *)queue_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

static PyModuleDef queue_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_queue",
    .m_doc = "C implementation of the Python queue module.\n"
             "This module is an implementation detail, please do not use it directly.",
    .m_size = sizeof(queue_state),
    .m_methods = nullptr,
    .m_slots = queue_slots,
    .m_traverse = ext::module_traverse<queue_state>,
    .m_clear = ext::module_clear<queue_state>,
    .m_free = ext::module_free<queue_state>,
};

static PyTypeObject *simplequeue_base_type(PyTypeObject *type) noexcept {
    // `type` is SimpleQueue or a subclass, so the module is always found.
    return ext::type_state<queue_state>(type, &queue_module)->simple_queue_type;
}

PyMODINIT_FUNC PyInit__queue() { return PyModuleDef_Init(&queue_module); }
