// _glyphshift: the type "_glyphshift.MultibyteIncrementalDecoder".
#include "glyphshift.h"

static int decoder_traverse(MultibyteIncrementalDecoderObject *self, visitproc visit,
                            void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (int rc = visit_errors(&self->dec.head, visit, arg))
        return rc;
    return 0;
}

static int decoder_clear(MultibyteIncrementalDecoderObject *self) noexcept {
    clear_errors(&self->dec.head);
    return 0;
}

static PyType_Slot decoder_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<decoder_clear>},
                                      {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                      {Py_tp_getset, stateful_getset},
                                      {Py_tp_traverse, (void *)decoder_traverse},
                                      {Py_tp_clear, (void *)decoder_clear},
                                      {0, nullptr}};

PyType_Spec decoder_spec = {.name = "_glyphshift.MultibyteIncrementalDecoder",
                            .basicsize = sizeof(MultibyteIncrementalDecoderObject),
                            .itemsize = 0,
                            .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                            .slots = decoder_slots};
