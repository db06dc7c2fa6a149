// _glyphshift: the type "_glyphshift.MultibyteStreamWriter".
#include "glyphshift.h"

static int writer_traverse(MultibyteStreamWriterObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (int rc = visit_errors(&self->enc.head, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(self->enc.pending, self->stream), visit, arg);
}

static int writer_clear(MultibyteStreamWriterObject *self) noexcept {
    clear_errors(&self->enc.head);
    ext::clear_refs(std::tie(self->enc.pending, self->stream));
    return 0;
}

static PyType_Slot writer_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<writer_clear>},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_getset, stateful_getset},
                                     {Py_tp_traverse, (void *)writer_traverse},
                                     {Py_tp_clear, (void *)writer_clear},
                                     {0, nullptr}};

PyType_Spec writer_spec = {.name = "_glyphshift.MultibyteStreamWriter",
                           .basicsize = sizeof(MultibyteStreamWriterObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                    Py_TPFLAGS_IMMUTABLETYPE,
                           .slots = writer_slots};
