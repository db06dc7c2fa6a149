// staticarray: one fixed 12-byte buffer shared by every instance, exported read-only and, in
// legacy mode, without naming the exporting object.
#include "_viewprobe.h"

// Writable storage although every view says read-only: a consumer that asked for a writable
// buffer is told yes and may write without faulting.
static char static_mem[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static Py_ssize_t static_shape[1] = {12};
static Py_ssize_t static_strides[1] = {1};
static const Py_buffer static_buffer = {
    .buf = static_mem,
    .obj = nullptr,
    .len = 12,
    .itemsize = 1,
    .readonly = 1,
    .ndim = 1,
    .format = const_cast<char *>("B"),
    .shape = static_shape,
    .strides = static_strides,
    .suboffsets = nullptr,
    .internal = nullptr,
};

static PyObject *staticarray_new(PyTypeObject *, PyObject *, PyObject *) noexcept {
    StaticArrayObject *self = PyObject_New(StaticArrayObject, &StaticArray_Type);
    if (self)
        self->legacy_mode = 0;
    return reinterpret_cast<PyObject *>(self);
}

static int staticarray_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    static const char *kwlist[] = {"legacy_mode", nullptr};
    PyObject *legacy_mode = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", const_cast<char **>(kwlist), &legacy_mode))
        return -1;
    // Only the False object itself turns legacy mode off.
    reinterpret_cast<StaticArrayObject *>(op)->legacy_mode = legacy_mode != Py_False;
    return 0;
}

static void staticarray_dealloc(PyObject *op) noexcept { PyObject_Free(op); }

static int staticarray_getbuf(PyObject *op, Py_buffer *view, int) noexcept {
    *view = static_buffer;
    view->obj = reinterpret_cast<StaticArrayObject *>(op)->legacy_mode ? nullptr : Py_NewRef(op);
    return 0;
}

// clang-format off
static PyBufferProcs staticarray_as_buffer = {
    .bf_getbuffer = staticarray_getbuf,
    .bf_releasebuffer = nullptr,
};

PyTypeObject StaticArray_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "staticarray",
    .tp_basicsize = sizeof(StaticArrayObject),
    .tp_itemsize = 0,
    .tp_dealloc = staticarray_dealloc,
    .tp_as_buffer = &staticarray_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_init = staticarray_init,
    .tp_new = staticarray_new,
};
// clang-format on
