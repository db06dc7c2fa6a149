// _glyphshift: the type "_glyphshift.MultibyteStreamReader".
#include "glyphshift.h"

static int reader_traverse(MultibyteStreamReaderObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (int rc = visit_errors(&self->dec.head, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(self->stream), visit, arg);
}

static int reader_clear(MultibyteStreamReaderObject *self) noexcept {
    clear_errors(&self->dec.head);
    ext::clear_refs(std::tie(self->stream));
    return 0;
}

static PyType_Slot reader_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<reader_clear>},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_getset, stateful_getset},
                                     {Py_tp_traverse, (void *)reader_traverse},
                                     {Py_tp_clear, (void *)reader_clear},
                                     {0, nullptr}};

PyType_Spec reader_spec = {.name = "_glyphshift.MultibyteStreamReader",
                           .basicsize = sizeof(MultibyteStreamReaderObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                    Py_TPFLAGS_IMMUTABLETYPE,
                           .slots = reader_slots};
