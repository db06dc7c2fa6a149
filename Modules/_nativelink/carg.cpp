// The call-argument record CArgObject: what a converter hands to a foreign call.
#include "_nativelink.h"

#include <cctype>

// Visits the type as well as the record's own references: an instance of a heap type owns a
// reference to its type, and the collector could not account for a cycle through it otherwise. A
// nonzero result from the visitor ends the walk and is passed on.
static int ffi_carg_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
    if (int rc = ext::visit_type(op, visit, arg))
        return rc;
    return ext::visit_refs(reinterpret_cast<CArgObject *>(op), visit, arg);
}
static int ffi_carg_clear(PyObject *op) noexcept {
    ext::clear_refs(reinterpret_cast<CArgObject *>(op));
    return 0;
}

// Returns a new reference, or null when the allocation fails. PyObject_GC_New leaves the fields
// behind the object header uninitialised, so they are set before PyObject_GC_Track lets the
// collector, and with it ffi_carg_traverse, look at them.
CArgObject *ffi_carg_new(nativelink_state *st) noexcept {
    auto *p = PyObject_GC_New(CArgObject, st->carg_type);
    if (!p)
        return nullptr;
    p->pffi_type = nullptr;
    p->tag = 0;
    std::memset(&p->value, 0, sizeof p->value);
    p->obj = nullptr;
    p->size = 0;
    PyObject_GC_Track(p);
    return p;
}

// The unsigned argument and the limit of 128 keep isprint within its defined range and leave out
// non-ASCII bytes. A quote or backslash would be ambiguous inside the quoted repr, so a 'c' value
// of 0x27 prints as '\x27' while 0x41 prints as 'A'.
static bool is_literal_char(unsigned char c) noexcept {
    return c < 128 && std::isprint(c) && c != '\\' && c != '\'';
}

static PyObject *ffi_carg_repr(PyObject *op) noexcept {
    auto *self = reinterpret_cast<CArgObject *>(op);
    char tag = self->tag;
    switch (tag) {
    case 'b':
    case 'B':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag,
                                    static_cast<signed char>(self->value.b));
    case 'h':
    case 'H':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag, self->value.h);
    case 'i':
    case 'I':
        return PyUnicode_FromFormat("<cparam '%c' (%d)>", tag, self->value.i);
    case 'l':
    case 'L':
        return PyUnicode_FromFormat("<cparam '%c' (%ld)>", tag, self->value.l);
    case 'q':
    case 'Q':
        return PyUnicode_FromFormat("<cparam '%c' (%lld)>", tag, self->value.q);
    case 'd':
    case 'f': {
        // PyUnicode_FromFormat has no floating-point conversion, so the number becomes a float
        // object first and is printed with %R. The tag picks the union member, since a float and a
        // double have different layouts.
        ext::Ref f =
            ext::Ref::steal(PyFloat_FromDouble(tag == 'f' ? self->value.f : self->value.d));
        if (!f)
            return nullptr;
        return PyUnicode_FromFormat("<cparam '%c' (%R)>", tag, f.get());
    }
    case 'c': {
        auto c = static_cast<unsigned char>(self->value.c);
        if (is_literal_char(c))
            return PyUnicode_FromFormat("<cparam '%c' ('%c')>", tag, c);
        return PyUnicode_FromFormat("<cparam '%c' ('\\x%02x')>", tag, c);
    }
    case 'z':
    case 'Z':
    case 'P':
        return PyUnicode_FromFormat("<cparam '%c' (%p)>", tag, self->value.p);
    default:
        if (is_literal_char(static_cast<unsigned char>(tag)))
            return PyUnicode_FromFormat("<cparam '%c' at %p>", tag, op);
        return PyUnicode_FromFormat("<cparam 0x%02x at %p>", static_cast<unsigned char>(tag), op);
    }
}

static PyObject *ffi_carg_get_obj(PyObject *op, void *) noexcept {
    PyObject *obj = reinterpret_cast<CArgObject *>(op)->obj;
    return Py_NewRef(obj ? obj : Py_None);
}

static PyGetSetDef carg_getset[] = {
    {"_obj", ffi_carg_get_obj, nullptr, PyDoc_STR("the wrapped object"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyType_Slot carg_slots[] = {{Py_tp_dealloc, (void *)ext::gc_dealloc<ffi_carg_clear>},
                                   {Py_tp_traverse, (void *)ffi_carg_traverse},
                                   {Py_tp_clear, (void *)ffi_carg_clear},
                                   {Py_tp_repr, (void *)ffi_carg_repr},
                                   {Py_tp_getset, carg_getset},
                                   {0, nullptr}};

PyType_Spec carg_spec = {
    .name = "_nativelink.CArgObject",
    .basicsize = sizeof(CArgObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = carg_slots,
};

// Leaves value, obj and size zero for the caller to fill in.
CArgObject *ffi_carg_make(nativelink_state *st, char tag, ffi_type *type) noexcept {
    CArgObject *p = ffi_carg_new(st);
    if (!p)
        return nullptr;
    p->tag = tag;
    p->pffi_type = type;
    return p;
}

// A 'P' record pointing at the C instance `obj`, whose reference it takes over.
CArgObject *ffi_byref_steal(nativelink_state *st, PyObject *obj) noexcept {
    ext::Ref held = ext::Ref::steal(obj);
    // Here and after a failed allocation below, held still owns obj and drops the reference on
    // return, so the caller must not release it in either case.
    if (!ffi_cdata_check(st, obj)) {
        PyErr_SetString(PyExc_TypeError, "expected CData instance");
        return nullptr;
    }
    CArgObject *p = ffi_carg_new(st);
    if (!p)
        return nullptr;
    p->tag = 'P';
    p->pffi_type = &ffi_type_pointer;
    // The record holds the address of the instance's buffer, not a copy. Moving the reference into
    // obj keeps the owner of that buffer alive as long as the record.
    p->value.p = reinterpret_cast<CDataObject *>(obj)->b_ptr;
    p->obj = held.release();
    return p;
}
