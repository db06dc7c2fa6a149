// _decimal: the Decimal type: its record, allocation and release.
#include "_decimal.h"

PyObject *PyDecType_New(decimal_state *st, PyTypeObject *type) noexcept {
    PyDecObject *dec;
    if (type == st->PyDec_Type)
        dec = PyObject_GC_New(PyDecObject, type);
    else
        dec = reinterpret_cast<PyDecObject *>(type->tp_alloc(type, 0));
    if (!dec) return nullptr;
    dec->hash = -1;
    // Static record over the inline words: the engine never frees either of them.
    dec->dec.flags = MPD_STATIC | MPD_STATIC_DATA;
    dec->dec.exp = 0;
    dec->dec.digits = 0;
    dec->dec.len = 0;
    dec->dec.alloc = DEC_MINALLOC;
    dec->dec.data = dec->data;
    if (type == st->PyDec_Type) PyObject_GC_Track(dec);
    return reinterpret_cast<PyObject *>(dec);
}

static int dec_clear(PyObject *self) noexcept {
    mpd_del(MPD(self));   // frees a dynamic coefficient only
    return 0;
}

static int dec_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    return ext::visit_type(self, visit, arg);
}

static PyObject *dec_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances yet", type->tp_name);
    return nullptr;
}

PyDoc_STRVAR(dec_doc, "Decimal(value=\"0\", context=None)\n--\n\n"
                      "Construct a new Decimal object. 'value' can be an integer, string, tuple,\n"
                      "or another Decimal object. If no value is given, return Decimal('0'). The\n"
                      "context does not affect the conversion and is only passed to determine if\n"
                      "the InvalidOperation trap is active.\n\n");

static PyType_Slot dec_slots[] = {
    {Py_tp_dealloc, (void *)ext::gc_dealloc<dec_clear>},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_traverse, (void *)dec_traverse},
    {Py_tp_doc, (void *)dec_doc},
    {Py_tp_new, (void *)dec_new},
    {0, nullptr}};

PyType_Spec dec_spec = {
    .name = "decimal.Decimal",
    .basicsize = sizeof(PyDecObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = dec_slots,
};
