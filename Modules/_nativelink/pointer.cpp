// Pointer instances (_Pointer): contents, indexing and slicing.
#include "nativelink.h"

/*@signet
module _nativelink
@end*/

#include "signet/pointer.h"

PyCArgObject *PyCPointerType_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    PyCArgObject *p = new_carg(st, 'P', &ffi_type_pointer);
    if (!p) return nullptr;
    std::memcpy(&p->value.p, self->b_ptr, sizeof(void *));
    p->obj = Py_NewRef(self);
    return p;
}

static void *pointer_address(PyObject *op) noexcept {
    void *address;
    std::memcpy(&address, reinterpret_cast<CDataObject *>(op)->b_ptr, sizeof address);
    return address;
}

static PyObject *Pointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    nativelink_state *st = get_module_state_by_def(Py_TYPE(type));
    StgInfo *info;
    if (PyStgInfo_FromType(st, reinterpret_cast<PyObject *>(type), &info) <= 0 || !info->proto) {
        PyErr_SetString(PyExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return generic_pycdata_new(st, type, args, kwds);
}

static int Pointer_set_contents(PyObject *op, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return -1;
    if (!CDataObject_Check(st, value)) {
        int res = PyObject_IsInstance(value, info->proto);
        if (res < 0) return -1;
        if (!res) {
            PyErr_Format(PyExc_TypeError, "expected %s instead of %s",
                         reinterpret_cast<PyTypeObject *>(info->proto)->tp_name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    auto *dst = reinterpret_cast<CDataObject *>(value);
    if (_nativelink_check_key_depth(self, 1) < 0) return -1;
    std::memcpy(self->b_ptr, &dst->b_ptr, sizeof(void *));
    if (KeepRef(self, 1, Py_NewRef(value)) < 0) return -1;
    PyObject *keep = GetKeepedObjects(dst);
    if (!keep) return -1;
    return KeepRef(self, 0, Py_NewRef(keep));
}

static PyObject *Pointer_get_contents(PyObject *op, void *) noexcept {
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    return PyCData_FromBaseObj(st, info->proto, op, 0, static_cast<char *>(address));
}

/*@signet
class POINTER:
    @c_name("Pointer_init")
    def __init__(self, value: object = NULL, /, **kwargs): ...
@end*/
static int Pointer_init_impl(PyObject *self, PyObject *value, PyObject *) noexcept {
    if (!value) return 0;
    return Pointer_set_contents(self, value, nullptr);
}

static PyObject *Pointer_item(PyObject *op, Py_ssize_t index) noexcept {
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return nullptr;
    Py_ssize_t size = iteminfo->size;
    return PyCData_get(st, info->proto, nullptr, op, index, size,
                       element_address(address, index, size));
}

static int Pointer_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return -1;
    }
    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return -1;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return -1;
    Py_ssize_t size = iteminfo->size;
    return PyCData_set(st, op, info->proto, nullptr, value, index, size,
                       element_address(address, index, size));
}
static PyObject *Pointer_subscript(PyObject *op, PyObject *item) noexcept {
    if (PyIndex_Check(item)) {
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        return Pointer_item(op, i);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    auto *slice = reinterpret_cast<PySliceObject *>(item);
    Py_ssize_t start, stop, step = 1;
    if (slice->step != Py_None) {
        step = PyNumber_AsSsize_t(slice->step, PyExc_ValueError);
        if (step == -1 && PyErr_Occurred()) return nullptr;
        if (step == 0) {
            PyErr_SetString(PyExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
    }
    if (slice->start == Py_None) {
        if (step < 0) {
            PyErr_SetString(PyExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
        start = 0;
    } else {
        start = PyNumber_AsSsize_t(slice->start, PyExc_ValueError);
        if (start == -1 && PyErr_Occurred()) return nullptr;
    }
    if (slice->stop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "slice stop is required");
        return nullptr;
    }
    stop = PyNumber_AsSsize_t(slice->stop, PyExc_ValueError);
    if (stop == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t len;
    if ((step > 0 && start >= stop) || (step < 0 && start <= stop))
        len = 0;
    else if (step > 0)
        len = (stop - start - 1) / step + 1;
    else
        len = (stop - start + 1) / step + 1;

    nativelink_state *st = get_module_state_by_def(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    if (!info) return nullptr;
    StgInfo *iteminfo = stginfo_or_abstract(st, info->proto);
    if (!iteminfo) return nullptr;
    bool handled;
    auto *base = static_cast<const char *>(pointer_address(op));
    PyObject *text = text_slice(_nativelink_get_fielddesc("c"), _nativelink_get_fielddesc("u"),
                                iteminfo->getfunc, base, start, step, len, &handled);
    if (handled) return text;
    ext::Ref list = ext::Ref::steal(PyList_New(len));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        PyObject *v = Pointer_item(op, cur);
        if (!v) return nullptr;
        PyList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

static int Pointer_bool(PyObject *op) noexcept { return pointer_address(op) != nullptr; }


static PyGetSetDef pointer_getset[] = {
    {"contents", Pointer_get_contents, Pointer_set_contents,
     PyDoc_STR("the object this pointer points to (read-write)"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
static PyType_Slot pointer_slots[] = {
    {Py_tp_new, (void *)Pointer_new},
    {Py_tp_init, (void *)Pointer_init},
    {Py_tp_getset, pointer_getset},
    {Py_nb_bool, (void *)Pointer_bool},
    {Py_mp_subscript, (void *)Pointer_subscript},
    {Py_sq_item, (void *)Pointer_item},
    {Py_sq_ass_item, (void *)Pointer_ass_item},
    {Py_tp_doc, (void *)"Base class for pointer types"},
    {0, nullptr}};

PyType_Spec pointer_spec = {
    .name = "_nativelink._Pointer",
    .basicsize = 0,
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = pointer_slots,
};
