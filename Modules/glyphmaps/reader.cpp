// _glyphshift: the type "_glyphshift.MultibyteStreamReader", which decodes what it reads from
// a wrapped stream.
#include "glyphshift.h"

#include <structmember.h> // T_OBJECT: a member that reads None while unset

/*@signet
module _glyphshift
prefix glyph_
@end*/

// The size argument of read, readline and readlines: None is -1.  0, or -1 with TypeError.
static int reader_size(PyObject *sizeobj, Py_ssize_t *size) noexcept {
    if (sizeobj == Py_None) {
        *size = -1;
        return 0;
    }
    if (!PyLong_Check(sizeobj)) {
        PyErr_SetString(PyExc_TypeError, "arg 1 must be an integer");
        return -1;
    }
    *size = PyLong_AsSsize_t(sizeobj);
    return *size == -1 && PyErr_Occurred() ? -1 : 0;
}

// Calls stream.<method>() (or with `sizehint`) until a character is decoded, the stream ends or,
// with no size, once.  Pending bytes merged into a pass are lost when the call fails.
static PyObject *mbstreamreader_iread(MultibyteStreamReaderObject *self, const char *method,
                                      Py_ssize_t sizehint) noexcept {
    if (sizehint == 0)
        return PyUnicode_New(0, 0);
    DecoderFields *ctx = &self->dec;
    ErrorsRef errors = ErrorsRef::borrow(ctx->head.errors);
    ext::Ref stream = ext::Ref::borrow(self->stream); // the stream may drop our reference
    if (!stream) {
        PyErr_SetString(PyExc_ValueError, "stream reader without a stream");
        return nullptr;
    }
    MultibyteDecodeBuffer buf{};
    _PyUnicodeWriter_Init(&buf.writer);
    struct WriterGuard { // the writer's text is dropped on every failure
        MultibyteDecodeBuffer *buf;
        ~WriterGuard() {
            Py_XDECREF(buf->excobj);
            _PyUnicodeWriter_Dealloc(&buf->writer);
        }
    } guard{&buf};
    for (;;) {
        ext::Ref cres = ext::Ref::steal(
            sizehint < 0 ? PyObject_CallMethod(stream.get(), method, nullptr)
                         : PyObject_CallMethod(stream.get(), method, "n", sizehint));
        if (!cres)
            return nullptr;
        if (!PyBytes_Check(cres.get())) {
            PyErr_Format(PyExc_TypeError, "stream function returned a non-bytes object (%.100s)",
                         Py_TYPE(cres.get())->tp_name);
            return nullptr;
        }
        bool endoffile = PyBytes_GET_SIZE(cres.get()) == 0;
        if (ctx->pendingsize > 0) {
            Py_ssize_t size = PyBytes_GET_SIZE(cres.get());
            if (size > PY_SSIZE_T_MAX - ctx->pendingsize) {
                PyErr_NoMemory();
                return nullptr;
            }
            ext::Ref joined =
                ext::Ref::steal(PyBytes_FromStringAndSize(nullptr, size + ctx->pendingsize));
            if (!joined)
                return nullptr;
            char *p = PyBytes_AS_STRING(joined.get());
            std::memcpy(p, ctx->pending, ctx->pendingsize);
            std::memcpy(p + ctx->pendingsize, PyBytes_AS_STRING(cres.get()), size);
            ctx->pendingsize = 0;
            cres = std::move(joined);
        }
        Py_ssize_t rsize = PyBytes_GET_SIZE(cres.get());
        decoder_prepare_buffer(
            &buf, reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(cres.get())), rsize);
        if (rsize > 0 && decoder_feed_buffer(ctx, &buf, errors.get()) < 0)
            return nullptr;
        if ((endoffile || sizehint < 0) && buf.inbuf < buf.inbuf_end &&
            decoder_finish_buffer(ctx->head.codec, &ctx->head.state, &buf, errors.get()) < 0)
            return nullptr;
        if (buf.inbuf < buf.inbuf_end && decoder_append_pending(ctx, &buf) < 0)
            return nullptr;
        if (sizehint < 0 || buf.writer.pos != 0 || rsize == 0)
            break;
        sizehint = 1; // ended inside a character: read on byte by byte
    }
    PyObject *text = _PyUnicodeWriter_Finish(&buf.writer);
    _PyUnicodeWriter_Init(&buf.writer); // finished: nothing left for the guard
    return text;
}

#include "signet/reader.h"

/*@signet
class StreamReader(name="_glyphshift.MultibyteStreamReader", c_prefix="reader"):
    @format_parse
    def __new__(type, stream: object, errors: str = NULL): ...
@end*/
static PyObject *glyph_reader_new_impl(PyTypeObject *type, PyObject *stream,
                                       const char *errors) noexcept {
    ext::Ref self = ext::Ref::steal(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    reinterpret_cast<MultibyteStreamReaderObject *>(self.get())->stream = Py_NewRef(stream);
    if (stateful_setup(self.get(), errors, false) < 0)
        return nullptr;
    return self.release();
}

/*@signet
class StreamReader:
    def read(self: MultibyteStreamReaderObject, sizeobj: object = None, /): ...
@end*/
static PyObject *glyph_reader_read_impl(MultibyteStreamReaderObject *self,
                                        PyObject *sizeobj) noexcept {
    Py_ssize_t size;
    if (reader_size(sizeobj, &size) < 0)
        return nullptr;
    return mbstreamreader_iread(self, "read", size);
}

/*@signet
class StreamReader:
    def readline(self: MultibyteStreamReaderObject, sizeobj: object = None, /): ...
@end*/
static PyObject *glyph_reader_readline_impl(MultibyteStreamReaderObject *self,
                                            PyObject *sizeobj) noexcept {
    Py_ssize_t size;
    if (reader_size(sizeobj, &size) < 0)
        return nullptr;
    return mbstreamreader_iread(self, "readline", size);
}

/*@signet
class StreamReader:
    def readlines(self: MultibyteStreamReaderObject, sizehintobj: object = None, /): ...
@end*/
static PyObject *glyph_reader_readlines_impl(MultibyteStreamReaderObject *self,
                                             PyObject *sizehintobj) noexcept {
    Py_ssize_t size;
    if (reader_size(sizehintobj, &size) < 0)
        return nullptr;
    ext::Ref text = ext::Ref::steal(mbstreamreader_iread(self, "read", size));
    if (!text)
        return nullptr;
    return PyUnicode_Splitlines(text.get(), 1);
}

/*@signet
class StreamReader:
    def reset(self: MultibyteStreamReaderObject): ...
@end*/
static PyObject *glyph_reader_reset_impl(MultibyteStreamReaderObject *self) noexcept {
    if (decoder_reset(&self->dec) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---- the type ------------------------------------------------------------------------------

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

static PyMemberDef reader_members[] = {
    {"stream", T_OBJECT, offsetof(MultibyteStreamReaderObject, stream), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

static PyMethodDef reader_methods[] = {
    glyph_reader_read_METHODDEF,
    glyph_reader_readline_METHODDEF,
    glyph_reader_readlines_METHODDEF,
    glyph_reader_reset_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot reader_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<reader_clear>},
                                     {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
                                     {Py_tp_members, reader_members},
                                     {Py_tp_methods, reader_methods},
                                     {Py_tp_getset, stateful_getset},
                                     {Py_tp_init, (void *)stateful_init},
                                     {Py_tp_new, (void *)glyph_reader_new},
                                     {Py_tp_traverse, (void *)reader_traverse},
                                     {Py_tp_clear, (void *)reader_clear},
                                     {0, nullptr}};

PyType_Spec reader_spec = {.name = "_glyphshift.MultibyteStreamReader",
                           .basicsize = sizeof(MultibyteStreamReaderObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                                    Py_TPFLAGS_IMMUTABLETYPE,
                           .slots = reader_slots};
