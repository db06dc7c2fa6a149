// _hostprobe: testBuf, which exports an inner bytes object's buffer under its own name and
// counts the buffers outstanding, so tests can watch consumers take and hand them back.
#include "_hostprobe.h"

struct TestBufObject {
    PyObject_HEAD
    PyObject *obj;         // owned; b"test" from construction, NULL once cleared
    Py_ssize_t references; // buffers exported and not yet released
};

static PyObject *testbuf_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    ext::Ref obj = ext::Ref::steal(PyBytes_FromString("test"));
    if (!obj)
        return nullptr;
    auto *self = reinterpret_cast<TestBufObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->obj = obj.release();
    self->references = 0;
    return reinterpret_cast<PyObject *>(self);
}

static int testbuf_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    Py_VISIT(reinterpret_cast<TestBufObject *>(op)->obj);
    return 0;
}

static int testbuf_clear(PyObject *op) noexcept {
    Py_CLEAR(reinterpret_cast<TestBufObject *>(op)->obj);
    return 0;
}

static void testbuf_dealloc(PyObject *op) noexcept {
    PyObject_GC_UnTrack(op);
    Py_XDECREF(reinterpret_cast<TestBufObject *>(op)->obj);
    Py_TYPE(op)->tp_free(op);
}

static int testbuf_getbuf(PyObject *op, Py_buffer *view, int flags) noexcept {
    auto *self = reinterpret_cast<TestBufObject *>(op);
    if (!self->obj) {
        PyErr_SetString(PyExc_BufferError, "testBuf has been cleared");
        return -1;
    }
    int rc = PyObject_GetBuffer(self->obj, view, flags);
    if (rc != 0)
        return rc;
    // The view names this object as its owner, so the release comes back here.
    Py_SETREF(view->obj, Py_NewRef(op));
    self->references++;
    return 0;
}

static void testbuf_releasebuf(PyObject *op, Py_buffer *) noexcept {
    auto *self = reinterpret_cast<TestBufObject *>(op);
    self->references--;
    assert(self->references >= 0);
}

static PyBufferProcs testbuf_as_buffer = {
    .bf_getbuffer = testbuf_getbuf,
    .bf_releasebuffer = testbuf_releasebuf,
};

static PyMemberDef testbuf_members[] = {
    {"references", Py_T_PYSSIZET, offsetof(TestBufObject, references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// clang-format off
static PyTypeObject testbuf_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "testBufType",
    .tp_basicsize = sizeof(TestBufObject),
    .tp_dealloc = testbuf_dealloc,
    .tp_as_buffer = &testbuf_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = testbuf_traverse,
    .tp_clear = testbuf_clear,
    .tp_members = testbuf_members,
    .tp_new = testbuf_new,
};
// clang-format on

int hp_init_buffer(PyObject *m) noexcept {
    if (PyType_Ready(&testbuf_type) < 0)
        return -1;
    return PyModule_AddObjectRef(m, "testBuf", reinterpret_cast<PyObject *>(&testbuf_type));
}
