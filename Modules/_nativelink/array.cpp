// Array instances: items, slices and the text views of char and wchar_t arrays.
#include "_nativelink.h"

/*@signet
module _nativelink
prefix ffi_
@end*/

#include "signet/array.h"

// Gives array instances their element access by index and slice, and gives char and wchar_t arrays
// the text attributes raw and value. Index and slice access meet in ffi_array_item and
// ffi_array_ass_item, which check the bounds, work out the item's address inside b_ptr and hand
// over to ffi_cdata_get or ffi_cdata_set; the initializer fills items the same way. The text
// attributes bypass the items and work on the b_size bytes at b_ptr directly. They are not part of
// the slot table: ffi_array_add_text_getsets adds them to an array type according to its item
// type's getter. As a call argument, an array is passed as a pointer to its own memory.
CArgObject *ffi_array_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    CArgObject *p = ffi_carg_make(st, 'P', &ffi_type_pointer);
    if (!p)
        return nullptr;
    p->value.p = self->b_ptr;
    // The argument holds a strong reference because value.p points into the array's memory and
    // would dangle if the array went away first.
    p->obj = Py_NewRef(self);
    return p;
}

// Copies all b_size bytes, NULs included, whereas value stops at the first NUL.
static PyObject *ffi_chararray_get_raw(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    return PyBytes_FromStringAndSize(self->b_ptr, self->b_size);
}
static int ffi_chararray_set_raw(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    ext::BufferView view(value, PyBUF_SIMPLE);
    if (!view)
        return -1;
    // A shorter value is accepted: it overwrites the front of the array, and the bytes after it
    // keep their old contents, with no NUL added.
    if (view.size() > self->b_size) {
        PyErr_SetString(PyExc_ValueError, "byte string too long");
        return -1;
    }
    // The view may expose this same array's memory, so source and destination can overlap; memcpy
    // would not allow that.
    std::memmove(self->b_ptr, view.data(), static_cast<size_t>(view.size()));
    return 0;
}
static PyObject *ffi_chararray_get_value(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    // The search is bounded by b_size because a full array has no terminator. Five bytes holding
    // a, b, NUL, x, y give b"ab"; five bytes without a NUL give all five.
    const void *nul = std::memchr(self->b_ptr, 0, static_cast<size_t>(self->b_size));
    Py_ssize_t len = nul ? static_cast<const char *>(nul) - self->b_ptr : self->b_size;
    return PyBytes_FromStringAndSize(self->b_ptr, len);
}
static int ffi_chararray_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "bytes expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size > self->b_size) {
        PyErr_SetString(PyExc_ValueError, "byte string too long");
        return -1;
    }
    // The terminator is written only when there is room: with b_size 4, b"ab" stores a, b, NUL and
    // leaves the fourth byte alone, while b"abcd" fills the array and has no NUL.
    std::memcpy(self->b_ptr, PyBytes_AS_STRING(value), static_cast<size_t>(size));
    if (size < self->b_size)
        self->b_ptr[size] = 0;
    return 0;
}
static PyObject *ffi_wchararray_get_value(PyObject *op, void *) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t cap = self->b_size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    ext::Buffer<wchar_t> tmp;
    if (!tmp.resize(static_cast<size_t>(cap) + 1))
        return nullptr;
    // The scan below reads whole wchar_t units from this copy, so b_ptr itself need not be aligned
    // for wchar_t.
    std::memcpy(tmp.data(), self->b_ptr, static_cast<size_t>(cap) * sizeof(wchar_t));
    Py_ssize_t len = 0;
    while (len < cap && tmp[static_cast<size_t>(len)])
        ++len;
    return PyUnicode_FromWideChar(tmp.data(), len);
}
static int ffi_wchararray_set_value(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "unicode string expected instead of %s instance",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    Py_ssize_t cap = self->b_size / static_cast<Py_ssize_t>(sizeof(wchar_t));
    // With a null buffer this returns the wchar_t units required including the final NUL, so
    // needed - 1 is the text length. Where wchar_t is 16 bits, a character outside the basic plane
    // counts as two units.
    Py_ssize_t needed = PyUnicode_AsWideChar(value, nullptr, 0);
    if (needed < 0)
        return -1;
    if (needed - 1 > cap) {
        PyErr_SetString(PyExc_ValueError, "string too long");
        return -1;
    }
    ext::Buffer<wchar_t> tmp;
    if (!tmp.resize(static_cast<size_t>(cap) + 1))
        return -1;
    if (PyUnicode_AsWideChar(value, tmp.data(), cap) < 0)
        return -1;
    // With cap 4, "abc" has needed 4 and copies 4 units, NUL included; "abcd" has needed 5 and
    // copies 4 units without a NUL. Units past count keep their old contents.
    Py_ssize_t count = needed - 1 < cap ? needed : cap; // the NUL when there is room
    std::memcpy(self->b_ptr, tmp.data(), static_cast<size_t>(count) * sizeof(wchar_t));
    return 0;
}

// Both tables need static storage, since the descriptors made from them keep pointers to the
// entries.
static PyGetSetDef chararray_getset[] = {
    {"raw", ffi_chararray_get_raw, ffi_chararray_set_raw, PyDoc_STR("value"), nullptr},
    {"value", ffi_chararray_get_value, ffi_chararray_set_value, PyDoc_STR("string value"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyGetSetDef wchararray_getset[] = {{"value", ffi_wchararray_get_value,
                                           ffi_wchararray_set_value, PyDoc_STR("string value"),
                                           nullptr},
                                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Puts the descriptors straight into the type's dictionary, up to the entry with a null name. Such
// a write goes unnoticed by the attribute caches, hence the PyType_Modified call at the end.
static int add_getset(PyTypeObject *type, PyGetSetDef *gsp) noexcept {
    ext::Ref dict = ext::Ref::steal(PyType_GetDict(type));
    if (!dict)
        return -1;
    for (; gsp->name; ++gsp) {
        ext::Ref descr = ext::Ref::steal(PyDescr_NewGetSet(type, gsp));
        if (!descr || PyDict_SetItemString(dict.get(), gsp->name, descr.get()) < 0)
            return -1;
    }
    PyType_Modified(type);
    return 0;
}

// The item type is recognised by its getter being the one of the "c" or "u" field description. Any
// other item type is not an error: the array type just gets no text attributes.
int ffi_array_add_text_getsets(PyTypeObject *type, StgInfo *iteminfo) noexcept {
    if (iteminfo->getfunc == ffi_get_fielddesc("c")->getfunc)
        return add_getset(type, chararray_getset);
    if (iteminfo->getfunc == ffi_get_fielddesc("u")->getfunc)
        return add_getset(type, wchararray_getset);
    return 0;
}

static Py_ssize_t ffi_array_length(PyObject *op) noexcept {
    return reinterpret_cast<CDataObject *>(op)->b_length;
}

// Negative indices are refused here, not wrapped, because callers add the length first: in a
// 4-item array -1 arrives as 3, and -5 arrives as -1 and raises IndexError.
static PyObject *ffi_array_item(PyObject *op, Py_ssize_t index) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    if (index < 0 || index >= self->b_length) {
        PyErr_SetString(PyExc_IndexError, "invalid index");
        return nullptr;
    }
    // The module state is looked up through the metatype, the type of the array's type.
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = ffi_stginfo_nostate(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // The item size is derived from the whole: 12 bytes for 3 items gives 4, so item 2 lies at
    // b_ptr + 8.
    Py_ssize_t size = info->size / info->length;
    return ffi_cdata_get(st, info->proto, info->getfunc, op, index, size,
                         self->b_ptr + index * size);
}

static int ffi_array_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    StgInfo *info = ffi_stginfo_nostate(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // Also keeps the division below from seeing a zero length, as no index passes the check for an
    // empty array.
    if (index < 0 || index >= info->length) {
        PyErr_SetString(PyExc_IndexError, "invalid index");
        return -1;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    Py_ssize_t size = info->size / info->length;
    return ffi_cdata_set(st, op, info->proto, info->setfunc, value, index, size,
                         self->b_ptr + index * size);
}

static PyObject *ffi_array_subscript(PyObject *op, PyObject *item) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        // -1 is also a valid index, so only a pending exception marks a failure. Integers too
        // large for Py_ssize_t raise IndexError instead of being clipped.
        if (i == -1 && PyErr_Occurred())
            return nullptr;
        if (i < 0)
            i += self->b_length;
        return ffi_array_item(op, i);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "indices must be integers");
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return nullptr;
    // Clamps the bounds and returns the item count, so every index visited is in range. For 5
    // items, [::-2] gives start 4, step -2 and len 3, visiting 4, 2 and 0.
    Py_ssize_t len = PySlice_AdjustIndices(self->b_length, &start, &stop, step);
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = ffi_stginfo_nostate(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    StgInfo *iteminfo = ffi_stginfo_or_abstract(st, info->proto);
    if (!iteminfo)
        return nullptr;
    // Has no initial value, so ffi_text_slice must set it on every path. It decides the return,
    // not text, so a null text from a handled slice goes back to the caller as a failure.
    bool handled;
    PyObject *text = ffi_text_slice(ffi_get_fielddesc("c"), ffi_get_fielddesc("u"),
                                    iteminfo->getfunc, self->b_ptr, start, step, len, &handled);
    if (handled)
        return text;
    ext::Ref list = ext::Ref::steal(PyList_New(len));
    if (!list)
        return nullptr;
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        PyObject *v = ffi_array_item(op, cur);
        if (!v)
            return nullptr;
        // Hands the reference to v over to the list. If a later item fails, the list is released
        // with its remaining slots still null, which list deallocation allows.
        PyList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

static int ffi_array_ass_subscript(PyObject *op, PyObject *item, PyObject *value) noexcept {
    auto *self = reinterpret_cast<CDataObject *>(op);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            return -1;
        if (i < 0)
            i += self->b_length;
        return ffi_array_ass_item(op, i, value);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "indices must be integer");
        return -1;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(item, &start, &stop, &step) < 0)
        return -1;
    Py_ssize_t len = PySlice_AdjustIndices(self->b_length, &start, &stop, step);
    // Gives -1 for a value without a length, which can never equal len; the comparison thus covers
    // that failure too, and its exception is replaced by the ValueError.
    Py_ssize_t other = PySequence_Size(value);
    if (other != len) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Can only assign sequence of same size");
        return -1;
    }
    // Items are stored one by one, so when one fails, those before it keep their new values.
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        ext::Ref v = ext::Ref::steal(PySequence_GetItem(value, k));
        if (!v || ffi_array_ass_item(op, cur, v.get()) < 0)
            return -1;
    }
    return 0;
}

/*@signet
class Array:
    def __init__(self, *args, **kwargs):
        "The positional arguments fill items 0, 1, ... in order; keywords are ignored."
@end*/
static int ffi_array_init_impl(PyObject *self, PyObject *args, PyObject *) noexcept {
    if (!PyTuple_Check(args)) {
        PyErr_SetString(PyExc_TypeError, "args not a tuple?");
        return -1;
    }
    // Surplus arguments are caught by the bounds check: for a 2-item array a third one raises
    // IndexError after items 0 and 1 are stored. With fewer arguments, the remaining items stay as
    // they were.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args); ++k)
        if (ffi_array_ass_item(self, k, PyTuple_GET_ITEM(args, k)) < 0)
            return -1;
    return 0;
}

/*@signet
class Array:
    @classmethod
    @c_name("ffi_array_class_getitem")
    def __class_getitem__(type, item, /):
        "See PEP 585"
@end*/
static PyObject *ffi_array_class_getitem_impl(PyTypeObject *type, PyObject *item) noexcept {
    // Only builds a generic alias such as Array[int] for annotations; no new array type is
    // created.
    return Py_GenericAlias(reinterpret_cast<PyObject *>(type), item);
}

static PyMethodDef array_methods[] = {
    ffi_array_class_getitem_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// Both protocols are filled because a[i] goes through the mapping slots, while PySequence_GetItem
// uses the sequence ones and adds the length to a negative index itself. Slices are handled only
// by the mapping slots.
static PyType_Slot array_slots[] = {{Py_tp_new, (void *)ffi_cdata_new},
                                    {Py_tp_init, (void *)ffi_array_init},
                                    {Py_tp_methods, array_methods},
                                    {Py_sq_length, (void *)ffi_array_length},
                                    {Py_mp_length, (void *)ffi_array_length},
                                    {Py_sq_item, (void *)ffi_array_item},
                                    {Py_sq_ass_item, (void *)ffi_array_ass_item},
                                    {Py_mp_subscript, (void *)ffi_array_subscript},
                                    {Py_mp_ass_subscript, (void *)ffi_array_ass_subscript},
                                    {Py_tp_doc, (void *)"Abstract base class for arrays"},
                                    {0, nullptr}};

PyType_Spec array_spec = ffi_subclassable_spec("_nativelink.Array", array_slots);
