// _glyphshift: the framework module, its state, its exec step and __create_codec, which turns a
// codec module's descriptor into a codec object.
#include "glyphshift.h"

// One object argument and nothing to parse (the generator takes no module-level dunder name).
PyDoc_STRVAR(glyph___create_codec__doc__, "__create_codec($module, arg, /)\n--\n\n");

// Takes the capsule that a codec module's getcodec builds and returns a codec object that borrows
// the descriptor and keeps its module alive.
static PyObject *glyph___create_codec(PyObject *module, PyObject *arg) noexcept {
    // A valid capsule has this name and a non-null pointer, so the PyCapsule_GetPointer below
    // cannot fail.
    if (!PyCapsule_IsValid(arg, CODEC_CAPSULE)) {
        PyErr_SetString(PyExc_ValueError, "argument type invalid");
        return nullptr;
    }
    auto *data = static_cast<codec_capsule *>(PyCapsule_GetPointer(arg, CODEC_CAPSULE));
    const GlyphShift *codec = data->codec;
    // Runs on each call, not once per codec, and before the object is allocated. A nonzero result
    // must come with an exception set, since null is returned as is.
    if (codec->codecinit && codec->codecinit(codec) != 0)
        return nullptr;
    glyphshift_state *st = get_glyphshift_state(module);
    auto *self = PyObject_GC_New(GlyphShiftObject, st->glyphshift_type);
    if (!self)
        return nullptr;
    self->codec = codec;
    // The capsule drops its own module reference when it dies, and codec points into that module's
    // list, so the object needs a reference of its own.
    self->cjk_module = Py_NewRef(data->cjk_module);
    // PyObject_GC_New leaves the fields unset; tracking waits until both are filled, so the
    // collector cannot visit garbage pointers.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

static int _glyphshift_exec(PyObject *m) noexcept {
    glyphshift_state *st = get_glyphshift_state(m);
    if (!(st->str_write = PyUnicode_InternFromString("write")))
        return -1;
    const ext::TypeOptions hidden{.publish = false};
    if (!(st->glyphshift_type = ext::add_type(m, &glyphshift_spec, hidden)) ||
        !(st->encoder_type = ext::add_type(m, &encoder_spec, hidden)) ||
        !(st->decoder_type = ext::add_type(m, &decoder_spec, hidden)) ||
        !(st->reader_type = ext::add_type(m, &reader_spec, hidden)) ||
        !(st->writer_type = ext::add_type(m, &writer_spec, hidden)))
        return -1;
    // These four become module attributes only once all five types exist; glyphshift_type is left
    // unpublished and its objects come from __create_codec.
    for (PyTypeObject *type :
         {st->encoder_type, st->decoder_type, st->reader_type, st->writer_type})
        if (ext::publish_type(m, type) < 0)
            return -1;
    return 0;
}

static PyMethodDef _glyphshift_methods[] = {
    {"__create_codec", glyph___create_codec, METH_O, glyph___create_codec__doc__},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef_Slot _glyphshift_slots[] = {
    {Py_mod_exec, (void *)_glyphshift_exec},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr}};

PyModuleDef glyphshift_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_glyphshift",
    .m_doc = nullptr,
    .m_size = sizeof(glyphshift_state),
    .m_methods = _glyphshift_methods,
    .m_slots = _glyphshift_slots,
    .m_traverse = ext::module_traverse<glyphshift_state>,
    .m_clear = ext::module_clear<glyphshift_state>,
    .m_free = ext::module_free<glyphshift_state>,
};

PyMODINIT_FUNC PyInit__glyphshift() { return PyModuleDef_Init(&glyphshift_module); }
