// _glyphshift: the type "_glyphshift.MultibyteIncrementalEncoder".
#include "glyphshift.h"

static int encoder_traverse(MultibyteIncrementalEncoderObject *self, visitproc visit,
                            void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (int rc = visit_errors(&self->enc.head, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(self->enc.pending), visit, arg);
}

static int encoder_clear(MultibyteIncrementalEncoderObject *self) noexcept {
    clear_errors(&self->enc.head);
    ext::clear_refs(std::tie(self->enc.pending));
    return 0;
}

static PyType_Slot encoder_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<encoder_clear>},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_getset, stateful_getset},
                                      {Py_tp_traverse, (void *)encoder_traverse},
                                      {Py_tp_clear, (void *)encoder_clear},
                                      {0, nullptr}};

PyType_Spec encoder_spec = {.name = "_glyphshift.MultibyteIncrementalEncoder",
                            .basicsize = sizeof(MultibyteIncrementalEncoderObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                            .slots = encoder_slots};
