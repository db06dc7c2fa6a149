// Pointer instances (_Pointer): contents, indexing and slicing.
#include "_nativelink.h"

/*@signet
module _nativelink
prefix ffi_
@end*/

#include "signet/pointer.h"

// Packs the pointer for a foreign call. It copies the address stored in the instance's buffer, not
// the address of the buffer, so a later change of contents does not alter an argument already
// made.
CArgObject *ffi_pointer_paramfunc(nativelink_state *st, CDataObject *self) noexcept {
    CArgObject *p = ffi_carg_make(st, 'P', &ffi_type_pointer);
    if (!p)
        return nullptr;
    std::memcpy(&p->value.p, self->b_ptr, sizeof(void *));
    // The argument owns a reference to the pointer object, which stays alive with whatever it
    // keeps for as long as the argument exists.
    p->obj = Py_NewRef(self);
    return p;
}

// The record of the instance's pointer type, which must know its target type: an instance can
// be given a class without one (by assigning __class__).  NULL with TypeError otherwise.
static StgInfo *pointer_info(nativelink_state *st, PyObject *op) noexcept {
    StgInfo *info = ffi_stginfo_or_abstract(st, reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // A NULL record means the lookup failed with its own error, so only a record that was found
    // but has no target gets this message.
    if (info && !info->proto) {
        PyErr_SetString(PyExc_TypeError, "pointer type has no _type_");
        return nullptr;
    }
    return info;
}

static void *pointer_address(PyObject *op) noexcept {
    void *address;
    // The address is copied out bytewise, so the buffer need not be aligned for a pointer.
    std::memcpy(&address, reinterpret_cast<CDataObject *>(op)->b_ptr, sizeof address);
    return address;
}

static PyObject *ffi_pointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
    // Here type is the class being instantiated, so its metatype gives the state. Functions that
    // receive an instance go one step further, through Py_TYPE(Py_TYPE(op)).
    nativelink_state *st = ffi_type_state(Py_TYPE(type));
    StgInfo *info;
    // info is read only when the lookup returned more than 0; a missing record, a failed lookup
    // and a missing target all end in the same TypeError.
    if (ffi_stginfo_from_type(st, reinterpret_cast<PyObject *>(type), &info) <= 0 || !info->proto) {
        PyErr_SetString(PyExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return ffi_cdata_generic_new(st, type, args, kwds);
}

// Repoints the instance at value's buffer; nothing is copied from that buffer, so both then share
// the memory. Since the buffer must outlive the stored address, value and its own kept objects are
// recorded on the pointer as well.
static int ffi_pointer_set_contents(PyObject *op, PyObject *value, void *) noexcept {
    // Python calls a setter with a NULL value for `del p.contents`.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = pointer_info(st, op);
    if (!info)
        return -1;
    if (!ffi_cdata_check(st, value)) {
        int res = PyObject_IsInstance(value, info->proto);
        if (res < 0)
            return -1;
        if (!res) {
            PyErr_Format(PyExc_TypeError, "expected %s instead of %s",
                         reinterpret_cast<PyTypeObject *>(info->proto)->tp_name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
    }
    auto *self = reinterpret_cast<CDataObject *>(op);
    auto *dst = reinterpret_cast<CDataObject *>(value);
    // Checked before the buffer is written, so a refusal here leaves the old address in place.
    if (ffi_check_key_depth(self, 1) < 0)
        return -1;
    // The source is &dst->b_ptr, so what is stored is the address of value's buffer and not the
    // bytes in it.
    std::memcpy(self->b_ptr, &dst->b_ptr, sizeof(void *));
    // Key 1 holds the target object itself and key 0 below holds the objects that target keeps.
    // Fixed keys let a later assignment address the same two entries.
    if (ffi_keep_ref(self, 1, Py_NewRef(value)) < 0)
        return -1;
    PyObject *keep = ffi_cdata_kept_objects(dst);
    if (!keep)
        return -1;
    return ffi_keep_ref(self, 0, Py_NewRef(keep));
}

static PyObject *ffi_pointer_get_contents(PyObject *op, void *) noexcept {
    // The address is tested before the type, so a null pointer raises ValueError even when its
    // class has no target type.
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = pointer_info(st, op);
    if (!info)
        return nullptr;
    return ffi_cdata_from_base(st, info->proto, op, 0, static_cast<char *>(address));
}

/*@signet
class POINTER:
    def __init__(self, value: object = NULL, /, **kwargs): ...
@end*/
static int ffi_pointer_init_impl(PyObject *self, PyObject *value, PyObject *) noexcept {
    // With no argument the address is left untouched and the call succeeds; otherwise the setter
    // does the work, so the constructor and `p.contents = x` accept and keep the same things.
    if (!value)
        return 0;
    return ffi_pointer_set_contents(self, value, nullptr);
}

// Slow path of ffi_pointer_item, kept out of line so that the common reads stay short. It looks
// everything up again and is where a null address or a missing target becomes an exception.
[[gnu::noinline]] static PyObject *pointer_item_general(PyObject *op, Py_ssize_t index) noexcept {
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = pointer_info(st, op);
    if (!info)
        return nullptr;
    StgInfo *iteminfo = ffi_stginfo_or_abstract(st, info->proto);
    if (!iteminfo)
        return nullptr;
    Py_ssize_t size = iteminfo->size;
    char *item = ffi_element_address(address, index, size);
    // A plain value is read by the item type's getter, as ffi_cdata_get would decide.
    if (iteminfo->getfunc && !ffi_simple_instance(st, info->proto))
        return iteminfo->getfunc(item, size);
    return ffi_cdata_get(st, info->proto, nullptr, op, index, size, item);
}

// The C int or long item at `item`, as the int the last reads made when it holds one of their
// values; else a new int, remembered in place of the older of the two.
static PyObject *pointer_int_item(StgInfo *own, const char *item) noexcept {
    // Both item kinds are compared as long, so a C int is widened with its sign first; code 'i'
    // selects the int read and any other code the long read.
    long value;
    if (own->item_int_code == 'i') {
        int v;
        std::memcpy(&v, item, sizeof v);
        value = v;
    } else {
        std::memcpy(&value, item, sizeof value);
    }
    // The object is tested before its value, because an empty slot's value means nothing. Example
    // with item_int_next at 0: reading 5, 7, 5, 9 puts 5 in slot 0 and 7 in slot 1, returns the
    // kept 5, then puts 9 in slot 0. A hit does not renew a slot; age counts from when it was
    // filled.
    for (int k = 0; k < 2; ++k)
        if (own->item_ints[k] && own->item_int_values[k] == value)
            return Py_NewRef(own->item_ints[k]);
    PyObject *result = PyLong_FromLong(value);
    if (result) {
        // k ^ 1 flips between 0 and 1, so the two slots are replaced in turn. The slot takes its
        // own reference and the caller gets the other; a failed creation leaves both slots as they
        // were.
        int k = own->item_int_next;
        own->item_int_next = static_cast<unsigned char>(k ^ 1);
        own->item_int_values[k] = value;
        Py_XSETREF(own->item_ints[k], Py_NewRef(result));
    }
    return result;
}

// Most targets read as plain values: their getter is kept in the pointer type's record, and
// the item is read by it straight away; the rest (and the errors) take the general path.
static PyObject *ffi_pointer_item(PyObject *op, Py_ssize_t index) noexcept {
    void *address = pointer_address(op);
    // The record is fetched without the module state, and no error is raised here: whatever fails
    // the tests below falls through to the general path, which reports it.
    StgInfo *own = ffi_stginfo_nostate(reinterpret_cast<PyObject *>(Py_TYPE(op)));
    // item_int_code is only ever set with the target and its getter (a cleared type has none).
    if (address && own->item_int_code && own->proto) [[likely]]
        return pointer_int_item(own, ffi_element_address(address, index, own->item_size));
    if (address && own->initialized && own->proto && own->item_getfunc)
        return own->item_getfunc(ffi_element_address(address, index, own->item_size),
                                 own->item_size);
    return pointer_item_general(op, index);
}

static int ffi_pointer_ass_item(PyObject *op, Py_ssize_t index, PyObject *value) noexcept {
    // A NULL value is how `del p[i]` arrives.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    void *address = pointer_address(op);
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "NULL pointer access");
        return -1;
    }
    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = pointer_info(st, op);
    if (!info)
        return -1;
    StgInfo *iteminfo = ffi_stginfo_or_abstract(st, info->proto);
    if (!iteminfo)
        return -1;
    // The size comes from the target's current record and serves both for locating the item and
    // for storing it.
    Py_ssize_t size = iteminfo->size;
    return ffi_cdata_set(st, op, info->proto, nullptr, value, index, size,
                         ffi_element_address(address, index, size));
}
[[gnu::noinline]] static PyObject *pointer_subscript_general(PyObject *op,
                                                             PyObject *item) noexcept {
    // Exact ints too large for the compact form come here from ffi_pointer_subscript. -1 is also a
    // valid index, so only a pending exception marks a failure.
    if (PyLong_CheckExact(item)) {
        Py_ssize_t i = PyLong_AsSsize_t(item);
        if (i != -1 || !PyErr_Occurred())
            return ffi_pointer_item(op, i);
        PyErr_Clear(); // out of range: raised below as for any index
    }
    if (PyIndex_Check(item)) {
        // Converts through __index__ and raises IndexError when the value does not fit.
        Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            return nullptr;
        return ffi_pointer_item(op, i);
    }
    if (!PySlice_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    auto *slice = reinterpret_cast<PySliceObject *>(item);
    Py_ssize_t start, stop, step = 1;
    if (slice->step != Py_None) {
        // Slice members that do not fit raise ValueError instead of being clipped, as there is no
        // length to clip them to.
        step = PyNumber_AsSsize_t(slice->step, PyExc_ValueError);
        if (step == -1 && PyErr_Occurred())
            return nullptr;
        if (step == 0) {
            PyErr_SetString(PyExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
    }
    // A pointer has no known length, so an omitted start can only mean 0 when going forward, and
    // an omitted stop has no meaning at all. Negative bounds are taken as they are, not counted
    // from an end.
    if (slice->start == Py_None) {
        if (step < 0) {
            PyErr_SetString(PyExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
        start = 0;
    } else {
        start = PyNumber_AsSsize_t(slice->start, PyExc_ValueError);
        if (start == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (slice->stop == Py_None) {
        PyErr_SetString(PyExc_ValueError, "slice stop is required");
        return nullptr;
    }
    stop = PyNumber_AsSsize_t(slice->stop, PyExc_ValueError);
    if (stop == -1 && PyErr_Occurred())
        return nullptr;
    Py_ssize_t len;
    // The stop is excluded and the division rounds up. Example: 0:5:2 gives (5 - 0 - 1) / 2 + 1 =
    // 3 items, at 0, 2 and 4; 5:0:-2 gives (0 - 5 + 1) / -2 + 1 = 3 items, at 5, 3 and 1.
    if ((step > 0 && start >= stop) || (step < 0 && start <= stop))
        len = 0;
    else if (step > 0)
        len = (stop - start - 1) / step + 1;
    else
        len = (stop - start + 1) / step + 1;

    nativelink_state *st = ffi_type_state(Py_TYPE(Py_TYPE(op)));
    StgInfo *info = pointer_info(st, op);
    if (!info)
        return nullptr;
    StgInfo *iteminfo = ffi_stginfo_or_abstract(st, info->proto);
    if (!iteminfo)
        return nullptr;
    bool handled;
    auto *base = static_cast<const char *>(pointer_address(op));
    // Tried first, so that a slice it handles comes back as that one result instead of a list of
    // items. handled decides, not the returned pointer.
    PyObject *text = ffi_text_slice(ffi_get_fielddesc("c"), ffi_get_fielddesc("u"),
                                    iteminfo->getfunc, base, start, step, len, &handled);
    if (handled)
        return text;
    ext::Ref list = ext::Ref::steal(PyList_New(len));
    if (!list)
        return nullptr;
    // Each item goes through ffi_pointer_item, so slices use the same fast reads and raise the
    // same errors as single indices. On failure the partly filled list is dropped with its Ref.
    for (Py_ssize_t k = 0, cur = start; k < len; ++k, cur += step) {
        PyObject *v = ffi_pointer_item(op, cur);
        if (!v)
            return nullptr;
        // Takes over the reference to v, so v is not released here.
        PyList_SET_ITEM(list.get(), k, v);
    }
    return list.release();
}

static PyObject *ffi_pointer_subscript(PyObject *op, PyObject *item) noexcept {
    auto *number = reinterpret_cast<PyLongObject *>(item);
    // The exact type is checked before number is used as an int. A compact value always fits
    // Py_ssize_t, so no error check is needed.
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(number)) // p[0] and the like
        return ffi_pointer_item(op, PyUnstable_Long_CompactValue(number));
    return pointer_subscript_general(op, item);
}

static int ffi_pointer_bool(PyObject *op) noexcept { return pointer_address(op) != nullptr; }

static PyGetSetDef pointer_getset[] = {
    {"contents", ffi_pointer_get_contents, ffi_pointer_set_contents,
     PyDoc_STR("the object this pointer points to (read-write)"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// There is no length slot, so negative indices reach the item functions unadjusted. Assignment has
// only the integer slot, so slices can be read but not assigned.
static PyType_Slot pointer_slots[] = {{Py_tp_new, (void *)ffi_pointer_new},
                                      {Py_tp_init, (void *)ffi_pointer_init},
                                      {Py_tp_getset, pointer_getset},
                                      {Py_nb_bool, (void *)ffi_pointer_bool},
                                      {Py_mp_subscript, (void *)ffi_pointer_subscript},
                                      {Py_sq_item, (void *)ffi_pointer_item},
                                      {Py_sq_ass_item, (void *)ffi_pointer_ass_item},
                                      {Py_tp_doc, (void *)"Base class for pointer types"},
                                      {0, nullptr}};

PyType_Spec pointer_spec = ffi_subclassable_spec("_nativelink._Pointer", pointer_slots);
