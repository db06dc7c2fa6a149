// _glyphshift: the type "_glyphshift.MultibyteStreamWriter", which encodes text and writes the
// bytes to a wrapped stream.
#include "glyphshift.h"

#include <structmember.h> // T_OBJECT: a member that reads None while unset

/*@signet
module _glyphshift
prefix glyph_
@end*/

static int mbstreamwriter_iwrite(MultibyteStreamWriterObject *self, PyObject *unistr,
                                 PyObject *str_write) noexcept {
    ext::Ref stream = ext::Ref::borrow(self->stream); // a conversion may drop our reference
    // Passing 0 for `final` means neither flush nor reset: characters the codec leaves unread stay
    // in enc.pending and are put in front of the next text. If it stops at position 2 of 3, the
    // third character waits for the next write or reset.
    ext::Ref bytes = ext::Ref::steal(encoder_encode_stateful(&self->enc, unistr, 0));
    if (!bytes)
        return -1;
    if (!stream) {
        PyErr_SetString(PyExc_ValueError, "stream writer without a stream");
        return -1;
    }
    // Called even when `bytes` is empty, as when the whole text went to pending. The return value
    // is dropped, so a count from the stream is not looked at.
    ext::Ref r = ext::Ref::steal(PyObject_CallMethodOneArg(stream.get(), str_write, bytes.get()));
    return r ? 0 : -1;
}

#include "signet/writer.h"

/*@signet
class StreamWriter(name="_glyphshift.MultibyteStreamWriter", c_prefix="writer"):
    @format_parse
    def __new__(type, stream: object, errors: str = NULL): ...
@end*/
static PyObject *glyph_writer_new_impl(PyTypeObject *type, PyObject *stream,
                                       const char *errors) noexcept {
    // tp_alloc zeroes the fields, so a failure further down can drop the half-built object and the
    // deallocator finds null, not garbage.
    ext::Ref self = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    reinterpret_cast<MultibyteStreamWriterObject *>(self.get())->stream = Py_NewRef(stream);
    // `true` selects the codec's encinit over decinit. The codec comes from the class attribute
    // `codec`, so a type without one fails here.
    if (stateful_setup(self.get(), errors, true) < 0)
        return nullptr;
    return self.release();
}

/*@signet
class StreamWriter:
    def write(self: MultibyteStreamWriterObject, cls: defining_class, strobj: object, /): ...
@end*/
static PyObject *glyph_writer_write_impl(MultibyteStreamWriterObject *self, PyTypeObject *cls,
                                         PyObject *strobj) noexcept {
    // The state is looked up through the defining class, not Py_TYPE(self), which may be a
    // subclass created outside this module.
    glyphshift_state *st = ext::class_state<glyphshift_state>(cls);
    if (mbstreamwriter_iwrite(self, strobj, st->str_write) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class StreamWriter:
    def writelines(self: MultibyteStreamWriterObject, cls: defining_class, lines: object, /): ...
@end*/
static PyObject *glyph_writer_writelines_impl(MultibyteStreamWriterObject *self, PyTypeObject *cls,
                                              PyObject *lines) noexcept {
    glyphshift_state *st = ext::class_state<glyphshift_state>(cls);
    // Generators and other plain iterators are refused. A str passes and is written one character
    // at a time.
    if (!PySequence_Check(lines)) {
        PyErr_SetString(PyExc_TypeError, "arg must be a sequence object");
        return nullptr;
    }
    // The length is asked again before every item: the sequence may change as it is written.
    for (Py_ssize_t i = 0; i < PySequence_Length(lines); i++) {
        // Items before a failing one have already reached the stream.
        ext::Ref item = ext::Ref::steal(PySequence_GetItem(lines, i));
        if (!item || mbstreamwriter_iwrite(self, item.get(), st->str_write) < 0)
            return nullptr;
    }
    // PySequence_Length returns -1 on failure, which ends the loop just as a real end does (0 < -1
    // is false). Only the error indicator tells them apart.
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
class StreamWriter:
    def reset(self: MultibyteStreamWriterObject, cls: defining_class): ...
@end*/
static PyObject *glyph_writer_reset_impl(MultibyteStreamWriterObject *self,
                                         PyTypeObject *cls) noexcept {
    glyphshift_state *st = ext::class_state<glyphshift_state>(cls);
    // With nothing pending, neither the codec nor the stream is called and the codec state stays
    // as it is.
    if (!self->enc.pending)
        Py_RETURN_NONE;
    ErrorsRef errors = ErrorsRef::borrow(self->enc.head.errors);
    // The field is emptied before encoding, so an error handler that calls back into this writer
    // does not meet the same characters again.
    ext::Ref pending = ext::Ref::steal(std::exchange(self->enc.pending, nullptr));
    ext::Ref bytes = ext::Ref::steal(glyphshift_encode(self->enc.head.codec, &self->enc.head.state,
                                                       pending.get(), nullptr, errors.get(),
                                                       ENCODE_FLUSH | ENCODE_RESET));
    if (!bytes)
        return nullptr; // the pending characters are gone
    // Unlike a write, a reset with no output skips the stream, so a missing stream is an error
    // only when there are bytes to deliver.
    if (PyBytes_GET_SIZE(bytes.get()) > 0) {
        ext::Ref stream = ext::Ref::borrow(self->stream);
        if (!stream) {
            PyErr_SetString(PyExc_ValueError, "stream writer without a stream");
            return nullptr;
        }
        ext::Ref r =
            ext::Ref::steal(PyObject_CallMethodOneArg(stream.get(), st->str_write, bytes.get()));
        if (!r)
            return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- the type ------------------------------------------------------------------------------

static int writer_traverse(MultibyteStreamWriterObject *self, visitproc visit, void *arg) noexcept {
    // Instances of a heap type own a reference to their type, which the collector has to see.
    Py_VISIT(Py_TYPE(self));
    // `errors` may hold a marker such as HANDLE_STRICT in place of a str, so it goes through its
    // own helper.
    if (int rc = visit_errors(&self->enc.head, visit, arg))
        return rc;
    return ext::visit_refs(std::tie(self->enc.pending, self->stream), visit, arg);
}

// Serves as tp_clear and inside the deallocator, so it must cope with fields already null. It has
// to release the same references that writer_traverse visits.
static int writer_clear(MultibyteStreamWriterObject *self) noexcept {
    clear_errors(&self->enc.head);
    ext::clear_refs(std::tie(self->enc.pending, self->stream));
    return 0;
}

static PyMemberDef writer_members[] = {
    {"stream", T_OBJECT, offsetof(MultibyteStreamWriterObject, stream), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef writer_methods[] = {
    glyph_writer_write_METHODDEF,
    glyph_writer_writelines_METHODDEF,
    glyph_writer_reset_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// The `errors` accessors cast the instance to StatefulObject, so its head must lie where that
// struct has it. The constructor arguments are used up in tp_new; stateful_init ignores them, and
// calling __init__ again changes nothing.
static PyType_Slot writer_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<writer_clear>},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_members, writer_members},
                                     {Py_tp_methods, writer_methods},
                                     {Py_tp_getset, stateful_getset},
                                     {Py_tp_init, (void *)stateful_init},
                                     {Py_tp_new, (void *)glyph_writer_new},
                                     {Py_tp_traverse, (void *)writer_traverse},
                                     {Py_tp_clear, (void *)writer_clear},
                                     {0, nullptr}};

// The type is immutable from Python, so `codec` is supplied by a subclass, which BASETYPE permits.
PyType_Spec writer_spec = {.name = "_glyphshift.MultibyteStreamWriter",
                           .basicsize = sizeof(MultibyteStreamWriterObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                    Py_TPFLAGS_IMMUTABLETYPE,
                           .slots = writer_slots};
