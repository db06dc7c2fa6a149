// Base records of an ndarray: the stack, construction from Python values, the bounds check that
// keeps every reachable item inside the data, and the conversion to the indirect layout.
#include "_viewprobe.h"

using ext::Ref;

// Builds ndarray buffer records and keeps them on a doubly linked stack with the latest push at
// its head. vp_init_ndbuf checks the arguments, allocates a record whose base first describes flat
// writable bytes, packs the items through that description, and only then lays shape, strides and,
// for ND_PIL, a pointer table over the data. The order matters: packing relies on the flat form,
// and the bounds check relies on base.len still being the size of the whole data block. Failures
// set a Python exception, and vp_init_ndbuf frees a half-built record in one place.
PyObject *vp_invalid_combination() noexcept {
    PyErr_SetString(PyExc_ValueError, "invalid combination of buffer, shape and strides");
    return nullptr;
}

// Needs a nonzero itemsize because it divides by it; vp_init_ndbuf refuses 0 beforehand.
static ndbuf_t *ndbuf_new(Py_ssize_t nitems, Py_ssize_t itemsize, Py_ssize_t offset,
                          int flags) noexcept {
    Py_ssize_t len, end;
    if (__builtin_mul_overflow(nitems, itemsize, &len)) {
        vp_invalid_combination();
        return nullptr;
    }
    if (offset % itemsize) {
        PyErr_SetString(PyExc_ValueError, "offset must be a multiple of itemsize");
        return nullptr;
    }
    // One whole item must fit at the offset: 3 items of 4 bytes give len 12, so offset 8 passes
    // with end 12 and offset 12 fails with end 16.
    if (offset < 0 || __builtin_add_overflow(offset, itemsize, &end) || end > len) {
        PyErr_SetString(PyExc_ValueError, "offset out of bounds");
        return nullptr;
    }
    auto *ndbuf = static_cast<ndbuf_t *>(PyMem_Malloc(sizeof(ndbuf_t)));
    if (!ndbuf) {
        PyErr_NoMemory();
        return nullptr;
    }
    ndbuf->data = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(len)));
    if (!ndbuf->data) {
        PyMem_Free(ndbuf);
        PyErr_NoMemory();
        return nullptr;
    }
    ndbuf->next = ndbuf->prev = nullptr;
    ndbuf->len = len;
    ndbuf->offset = offset;
    ndbuf->flags = flags;
    ndbuf->exports = 0;
    Py_buffer &b = ndbuf->base;
    // Zeroing leaves readonly at 0, so items can be packed through a view of this base, and leaves
    // the array pointers null, so vp_ndbuf_free also works on a half-built record.
    std::memset(&b, 0, sizeof b);
    b.buf = ndbuf->data;
    b.len = len;
    b.itemsize = 1;
    b.ndim = 1;
    b.internal = ndbuf;
    return ndbuf;
}

// base.buf is not freed separately because it points into data. A record on a stack has to be
// unlinked first, as vp_ndbuf_delete does.
void vp_ndbuf_free(ndbuf_t *ndbuf) noexcept {
    PyMem_Free(ndbuf->data);
    PyMem_Free(ndbuf->base.format);
    PyMem_Free(ndbuf->base.shape);
    PyMem_Free(ndbuf->base.strides);
    PyMem_Free(ndbuf->base.suboffsets);
    PyMem_Free(ndbuf);
}

void vp_ndbuf_push(NDArrayObject *nd, ndbuf_t *elt) noexcept {
    elt->next = nd->head;
    if (nd->head)
        nd->head->prev = elt;
    nd->head = elt;
    elt->prev = nullptr;
}

// Works at any position in the stack; a null prev marks the head. The record is gone on return, so
// elt must not be used again.
void vp_ndbuf_delete(NDArrayObject *nd, ndbuf_t *elt) noexcept {
    if (elt->prev)
        elt->prev->next = elt->next;
    else
        nd->head = elt->next;
    if (elt->next)
        elt->next->prev = elt->prev;
    vp_ndbuf_free(elt);
}

// Precondition: the stack is not empty, since the delete reads through the head.
void vp_ndbuf_pop(NDArrayObject *nd) noexcept { vp_ndbuf_delete(nd, nd->head); }

// A list or tuple of `len` ints as a new PyMem array; the caller has snapshotted `seq`.
static Py_ssize_t *seq_as_ssize_array(PyObject *seq, Py_ssize_t len, bool is_shape) noexcept {
    ext::Buffer<Py_ssize_t> out;
    if (!out.resize(static_cast<size_t>(len)))
        return nullptr;
    for (Py_ssize_t i = 0; i < len; i++) {
        PyObject *x = PyTuple_GET_ITEM(seq, i);
        if (!PyLong_Check(x)) {
            PyErr_Format(PyExc_ValueError, "elements of %s must be integers",
                         is_shape ? "shape" : "strides");
            return nullptr;
        }
        out[i] = PyLong_AsSsize_t(x);
        // -1 is a legal stride, so only a pending exception tells a failed conversion from a real
        // value.
        if (out[i] == -1 && PyErr_Occurred())
            return nullptr;
        if (is_shape && out[i] < 0) {
            PyErr_SetString(PyExc_ValueError, "elements of shape must be integers >= 0");
            return nullptr;
        }
    }
    return out.release();
}

// Each stride is the neighbouring stride times that neighbour's extent. For shape (2, 3) and
// itemsize 4, C order gives (12, 4), filled from the last dimension, and ND_FORTRAN gives (4, 8),
// filled from the first.
Py_ssize_t *vp_strides_from_shape(const Py_buffer *base, int flags) noexcept {
    ext::Buffer<Py_ssize_t> s;
    Py_ssize_t ndim = base->ndim;
    if (!s.resize(static_cast<size_t>(ndim)))
        return nullptr;
    if (ndim == 0)
        return s.release();
    bool overflow = false;
    if (flags & ND_FORTRAN) {
        s[0] = base->itemsize;
        for (Py_ssize_t i = 1; i < ndim; i++)
            overflow |= __builtin_mul_overflow(s[i - 1], base->shape[i - 1], &s[i]);
    } else {
        s[ndim - 1] = base->itemsize;
        for (Py_ssize_t i = ndim - 2; i >= 0; i--)
            overflow |= __builtin_mul_overflow(s[i + 1], base->shape[i + 1], &s[i]);
    }
    if (overflow) {
        vp_invalid_combination();
        return nullptr;
    }
    return s.release();
}

static int verify_structure(Py_ssize_t len, Py_ssize_t itemsize, Py_ssize_t offset,
                            const Py_ssize_t *shape, const Py_ssize_t *strides,
                            Py_ssize_t ndim) noexcept {
    for (Py_ssize_t i = 0; i < ndim; i++) {
        if (strides[i] % itemsize) {
            PyErr_SetString(PyExc_ValueError, "strides must be a multiple of itemsize");
            return -1;
        }
    }
    // An array with a zero extent has no items to reach, so any strides that are multiples of
    // itemsize pass, however large. Later arithmetic on strides must allow for that.
    for (Py_ssize_t i = 0; i < ndim; i++)
        if (shape[i] == 0)
            return 0;
    // Every product and sum is checked: a combination beyond the range is never in bounds.
    Py_ssize_t imin = 0, imax = 0, lo, hi;
    // imin and imax collect the lowest and highest byte distance from the first item, negative
    // strides feeding one and positive strides the other. For shape (3), strides (-4), itemsize 4
    // and offset 8, imin is -8 and imax 0, so lo is 0 and hi is 12, which fits a len of 12.
    for (Py_ssize_t i = 0; i < ndim; i++) {
        Py_ssize_t x;
        if (__builtin_mul_overflow(strides[i], shape[i] - 1, &x) ||
            __builtin_add_overflow(strides[i] <= 0 ? imin : imax, x,
                                   strides[i] <= 0 ? &imin : &imax)) {
            vp_invalid_combination();
            return -1;
        }
    }
    if (__builtin_add_overflow(offset, imin, &lo) || __builtin_add_overflow(offset, imax, &hi) ||
        __builtin_add_overflow(hi, itemsize, &hi) || lo < 0 || hi > len) {
        vp_invalid_combination();
        return -1;
    }
    return 0;
}

// Computes the logical size, not the memory held: shape (2, 3) with itemsize 4 gives 24 even if
// zero strides make items share bytes. An overflow is reported even when a later extent is 0.
int vp_init_len(Py_buffer *base) noexcept {
    Py_ssize_t len = base->itemsize;
    for (Py_ssize_t i = 0; i < base->ndim; i++) {
        if (__builtin_mul_overflow(len, base->shape[i], &len)) {
            vp_invalid_combination();
            return -1;
        }
    }
    base->len = len;
    return 0;
}

// Only adds flags and clears none. The contiguity tests read len, shape, strides and suboffsets,
// so these must be final before the call.
void vp_init_flags(ndbuf_t *ndbuf) noexcept {
    const Py_buffer *b = &ndbuf->base;
    if (b->ndim == 0)
        ndbuf->flags |= ND_SCALAR;
    if (b->suboffsets)
        ndbuf->flags |= ND_PIL;
    if (PyBuffer_IsContiguous(b, 'C'))
        ndbuf->flags |= ND_C_ORDER;
    if (PyBuffer_IsContiguous(b, 'F'))
        ndbuf->flags |= ND_FORTRAN;
}

// The indirect layout: a block of pointers to the sub-arrays of dimension 0 in front of the data,
// and suboffsets that lead from each pointer to its sub-array's first item.
static int init_suboffsets(ndbuf_t *ndbuf) noexcept {
    Py_buffer &b = ndbuf->base;
    constexpr Py_ssize_t P = sizeof(char *);
    Py_ssize_t n = b.shape[0], s = b.strides[0], addsize, total;
    // The pointer block is rounded up to a multiple of 8 so that the data behind it starts
    // aligned: with 8-byte pointers 2 rows take 16 bytes, and 24 bytes of data make a total of 40.
    if (__builtin_mul_overflow(n, P, &addsize) || __builtin_add_overflow(addsize, 7, &addsize) ||
        __builtin_add_overflow(ndbuf->len, addsize & ~Py_ssize_t(7), &total)) {
        vp_invalid_combination();
        return -1;
    }
    addsize &= ~Py_ssize_t(7);
    auto *data = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(total)));
    if (!data) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(data + addsize, ndbuf->data, static_cast<size_t>(ndbuf->len));
    auto *suboffsets = static_cast<Py_ssize_t *>(PyMem_Malloc(sizeof(Py_ssize_t) * b.ndim));
    if (!suboffsets) {
        PyMem_Free(data);
        PyErr_NoMemory();
        return -1;
    }
    // Both allocations have succeeded, so the old block can go. From here the record owns the new
    // one, and a later failure leaves it to vp_ndbuf_free.
    PyMem_Free(ndbuf->data);
    ndbuf->data = data;
    ndbuf->len = total;
    b.buf = data;
    // With an extent of 0 the strides were not bounded: every sum is checked.
    Py_ssize_t imin = 0, suboffset0 = 0, start, step = s < 0 ? -s : s, pos;
    bool overflow = false;
    // Stops at the first zero extent, where shape - 1 would be -1. Negative inner strides go into
    // suboffset0, because each pointer holds the lowest address of its sub-array: with strides
    // (12, -4) and shape (2, 3), suboffset0 is 8.
    for (Py_ssize_t k = 0; k < b.ndim && b.shape[k] > 0; k++) {
        Py_ssize_t x;
        if (b.strides[k] <= 0) {
            overflow |= __builtin_mul_overflow(b.strides[k], b.shape[k] - 1, &x) ||
                        __builtin_add_overflow(imin, x, &imin) ||
                        (k > 0 && __builtin_sub_overflow(suboffset0, x, &suboffset0));
        }
    }
    overflow |= __builtin_add_overflow(addsize + ndbuf->offset, imin, &start);
    for (Py_ssize_t i = 0; i < n && !overflow; i++) {
        overflow |=
            __builtin_mul_overflow(i, step, &pos) || __builtin_add_overflow(start, pos, &pos);
        // If a later extent is 0, the position may lie outside the block, so the address is formed
        // with integer arithmetic instead of pointer arithmetic.
        auto target = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(data) + size_t(pos));
        std::memcpy(data + i * P, &target, sizeof target);
    }
    if (overflow) {
        PyMem_Free(suboffsets);
        vp_invalid_combination();
        return -1;
    }
    // A suboffset >= 0 means follow the pointer and then add it; -1 means the dimension is stepped
    // through directly.
    suboffsets[0] = suboffset0;
    for (Py_ssize_t k = 1; k < b.ndim; k++)
        suboffsets[k] = -1;
    b.suboffsets = suboffsets;
    // The pointers are stored in ascending address order, so a negative first stride walks the
    // table backwards from its last slot. With 2 rows and 8-byte pointers, buf becomes data + 8
    // and the stride -8.
    if (s >= 0) {
        b.strides[0] = P;
    } else {
        b.strides[0] = -P;
        if (n > 0)
            b.buf = data + (n - 1) * P;
    }
    // Items reached through pointers are not contiguous in either order, so the flags set from the
    // plain strides no longer hold. The offset is already part of the pointers.
    ndbuf->flags &= ~(ND_C_ORDER | ND_FORTRAN);
    ndbuf->offset = 0;
    return 0;
}

static int init_simple(ndbuf_t *ndbuf, PyObject *items, PyObject *format,
                       Py_ssize_t itemsize) noexcept {
    Ref mview = Ref::steal(PyMemoryView_FromBuffer(&ndbuf->base));
    if (!mview)
        return -1;
    int rc = vp_pack_from_list(mview.get(), items, format, itemsize);
    // The view is released on failure too, before the record and its data can be freed.
    vp_release_view(mview.get());
    if (rc < 0)
        return -1;
    // Set only after packing, which needs a writable view.
    ndbuf->base.readonly = !(ndbuf->flags & ND_WRITABLE);
    ndbuf->base.itemsize = itemsize;
    ndbuf->base.format = vp_get_format(format);
    return ndbuf->base.format ? 0 : -1;
}

static int init_structure(ndbuf_t *ndbuf, PyObject *shape, PyObject *strides,
                          Py_ssize_t ndim) noexcept {
    Py_buffer &b = ndbuf->base;
    b.ndim = static_cast<int>(ndim);
    // A scalar keeps buf at the start of data: it has exactly one item, so ndbuf_new has accepted
    // no offset but 0.
    if (ndim == 0) {
        if (ndbuf->flags & ND_PIL) {
            PyErr_SetString(PyExc_TypeError, "ndim = 0 cannot be used in conjunction with ND_PIL");
            return -1;
        }
        ndbuf->flags |= ND_SCALAR | ND_C_ORDER | ND_FORTRAN;
        return 0;
    }
    // The arrays are stored in the base at once, so an error further down leaves them to
    // vp_ndbuf_free.
    if (!(b.shape = seq_as_ssize_array(shape, ndim, true)))
        return -1;
    b.strides = strides ? seq_as_ssize_array(strides, ndim, false)
                        : vp_strides_from_shape(&b, ndbuf->flags);
    if (!b.strides)
        return -1;
    // Must precede vp_init_len, which replaces the data block's size in b.len with the logical
    // size.
    if (verify_structure(b.len, b.itemsize, ndbuf->offset, b.shape, b.strides, ndim) < 0)
        return -1;
    b.buf = ndbuf->data + ndbuf->offset;
    if (vp_init_len(&b) < 0)
        return -1;
    if (PyBuffer_IsContiguous(&b, 'C'))
        ndbuf->flags |= ND_C_ORDER;
    if (PyBuffer_IsContiguous(&b, 'F'))
        ndbuf->flags |= ND_FORTRAN;
    return ndbuf->flags & ND_PIL ? init_suboffsets(ndbuf) : 0;
}

ndbuf_t *vp_init_ndbuf(PyObject *items, PyObject *shape_arg, PyObject *strides_arg,
                       Py_ssize_t offset, PyObject *format, int flags) noexcept {
    if (!PyList_Check(shape_arg) && !PyTuple_Check(shape_arg)) {
        PyErr_SetString(PyExc_TypeError, "shape must be a list or a tuple");
        return nullptr;
    }
    // Snapshots: the struct module may run Python code that changes the caller's lists.
    Ref shape = Ref::steal(PySequence_Tuple(shape_arg));
    if (!shape)
        return nullptr;
    Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    if (ndim > ND_MAX_NDIM) {
        PyErr_Format(PyExc_ValueError, "ndim must not exceed %d", ND_MAX_NDIM);
        return nullptr;
    }
    Ref strides;
    if (strides_arg) {
        if (!PyList_Check(strides_arg) && !PyTuple_Check(strides_arg)) {
            PyErr_SetString(PyExc_TypeError, "strides must be a list or a tuple");
            return nullptr;
        }
        // An empty strides sequence counts as none given: `strides` stays null and init_structure
        // derives the strides from the shape.
        if (PySequence_Fast_GET_SIZE(strides_arg) > 0) {
            if (flags & ND_FORTRAN) {
                PyErr_SetString(PyExc_TypeError, "ND_FORTRAN cannot be used together with strides");
                return nullptr;
            }
            if (PySequence_Fast_GET_SIZE(strides_arg) != ndim) {
                PyErr_SetString(PyExc_ValueError, "len(shape) != len(strides)");
                return nullptr;
            }
            if (!(strides = Ref::steal(PySequence_Tuple(strides_arg))))
                return nullptr;
        }
    }
    Py_ssize_t itemsize = vp_get_itemsize(format);
    if (itemsize < 0)
        return nullptr;
    if (itemsize == 0) {
        PyErr_SetString(PyExc_ValueError, "itemsize must not be zero");
        return nullptr;
    }
    Ref list;
    // For a scalar, items is the value itself, even if it is a list or tuple, and is wrapped to
    // give exactly one item.
    if (ndim == 0) {
        list = Ref::steal(PyTuple_Pack(1, items));
    } else if (PyList_Check(items) || PyTuple_Check(items)) {
        list = Ref::steal(PySequence_Tuple(items));
    } else {
        PyErr_SetString(PyExc_TypeError, "items must be a list or a tuple");
        return nullptr;
    }
    if (!list)
        return nullptr;
    Py_ssize_t nitems = PyTuple_GET_SIZE(list.get());
    // Applies even if the shape has a zero extent, so a record holds at least one item of data.
    if (nitems == 0) {
        PyErr_SetString(PyExc_ValueError, "initializer list or tuple must not be empty");
        return nullptr;
    }
    ndbuf_t *ndbuf = ndbuf_new(nitems, itemsize, offset, flags);
    if (!ndbuf)
        return nullptr;
    if (init_simple(ndbuf, list.get(), format, itemsize) < 0 ||
        init_structure(ndbuf, shape.get(), strides.get(), ndim) < 0) {
        vp_ndbuf_free(ndbuf);
        return nullptr;
    }
    return ndbuf;
}
