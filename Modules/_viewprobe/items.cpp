// ndarray as a container: item access, sub-arrays by index and by slice, assignment, tolist,
// tobytes and hashing, over any layout the head view has (the indirect one included).
#include "_viewprobe.h"

#include <memory>

using ext::Ref;

namespace {

// Holds one export of a record while Python code (an __index__, a value's conversion) may run,
// so that a pop from that code cannot free the memory the call is about to use.
class Pin {
  public:
    Pin(NDArrayObject *nd, ndbuf_t *rec) noexcept : nd_(nd), rec_(rec) { rec_->exports++; }
    ~Pin() {
        if (--rec_->exports == 0 && rec_ != nd_->head && !nd_is_consumer(nd_))
            vp_ndbuf_delete(nd_, rec_);
    }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

  private:
    NDArrayObject *nd_;
    ndbuf_t *rec_;
};

} // namespace

// The indirect step into a dimension whose suboffset is `suboffset`.
static char *follow(char *p, const Py_ssize_t *suboffsets, int dim) noexcept {
    if (suboffsets && suboffsets[dim] >= 0) {
        char *target;
        std::memcpy(&target, p, sizeof target);
        return target + suboffsets[dim];
    }
    return p;
}

static char *ptr_from_index(const Py_buffer *base, Py_ssize_t index) noexcept {
    // Without shape the view is one run of items: count them by the item size, not by bytes.
    Py_ssize_t nitems = base->shape          ? base->shape[0]
                        : base->itemsize > 0 ? base->len / base->itemsize
                                             : 0;
    if (index < 0)
        index += nitems;
    if (index < 0 || index >= nitems) {
        PyErr_SetString(PyExc_IndexError, "index out of bounds");
        return nullptr;
    }
    Py_ssize_t stride = base->strides ? base->strides[0] : base->itemsize;
    return follow(static_cast<char *>(base->buf) + index * stride, base->suboffsets, 0);
}

static bool same_entries(const Py_ssize_t *a, const Py_ssize_t *b, int n) noexcept {
    if (!a || !b)
        return a == b;
    return std::memcmp(a, b, sizeof(Py_ssize_t) * static_cast<size_t>(n)) == 0;
}

// A sub-array's own view must describe what the indexed view shows: a redirected request may
// have been answered from another base, and the sub-array holds only what it was given.
static bool same_layout(const Py_buffer *a, const Py_buffer *b) noexcept {
    return a->buf == b->buf && a->ndim == b->ndim && a->itemsize == b->itemsize &&
           same_entries(a->shape, b->shape, a->ndim) &&
           same_entries(a->strides, b->strides, a->ndim) &&
           same_entries(a->suboffsets, b->suboffsets, a->ndim);
}

// A new consumer of `nd` with a PyBUF_FULL_RO view: the start of every sub-array.
static Ref new_sub_array(NDArrayObject *nd) noexcept {
    Ref sub = Ref::steal(reinterpret_cast<PyObject *>(vp_ndarray_alloc()));
    if (!sub ||
        vp_ndarray_init_staticbuf(reinterpret_cast<PyObject *>(nd),
                                  reinterpret_cast<NDArrayObject *>(sub.get()), PyBUF_FULL_RO) < 0)
        return Ref();
    return sub;
}

static NDArrayObject *as_nd(const Ref &r) noexcept {
    return reinterpret_cast<NDArrayObject *>(r.get());
}

// Item `index` of dimension 0 of `head`: a value for one dimension, else a sub-array that
// shares the parent's layout arrays one entry further on.
static PyObject *item_of(NDArrayObject *nd, ndbuf_t *head, Py_ssize_t index) noexcept {
    const Py_buffer &view = head->base;
    if (view.ndim == 0) {
        PyErr_SetString(PyExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    char *p = ptr_from_index(&view, index);
    if (!p)
        return nullptr;
    if (view.ndim == 1)
        return vp_unpack_single(p, view.format, view.itemsize);
    Ref sub = new_sub_array(nd);
    if (!sub)
        return nullptr;
    Py_buffer &sv = as_nd(sub)->staticbuf.base;
    if (!same_layout(&sv, &view)) {
        PyErr_SetString(PyExc_BufferError, "ndarray: view of the indexed array has changed");
        return nullptr;
    }
    sv.buf = p;
    sv.len /= view.shape[0];
    sv.ndim--;
    sv.shape++;
    sv.strides++;
    if (sv.suboffsets)
        sv.suboffsets++;
    vp_init_flags(as_nd(sub)->head);
    return sub.release();
}

PyObject *vp_ndarray_item(PyObject *op, Py_ssize_t index) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    return head ? item_of(nd, head, index) : nullptr;
}

static int init_slice(Py_buffer *base, PyObject *key, int dim) noexcept {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0)
        return -1;
    Py_ssize_t slicelength = PySlice_AdjustIndices(base->shape[dim], &start, &stop, step);
    // An empty selection addresses nothing: its start is left where it is.
    Py_ssize_t move = 0;
    if (slicelength > 0)
        move = base->strides[dim] * start;
    int n = dim - 1;
    if (base->suboffsets)
        while (n >= 0 && base->suboffsets[n] < 0)
            n--;
    if (base->suboffsets && dim > 0 && n >= 0)
        base->suboffsets[n] += move;
    else
        base->buf = static_cast<char *>(base->buf) + move;
    base->shape[dim] = slicelength;
    // A huge step only overflows when at most one item is left, whose stride is never used.
    Py_ssize_t stride;
    if (!__builtin_mul_overflow(base->strides[dim], step, &stride))
        base->strides[dim] = stride;
    return 0;
}

// Gives a sub-array's view its own shape, strides and suboffsets arrays.
static int copy_structure(Py_buffer *base) noexcept {
    ext::Buffer<Py_ssize_t> shape, strides, suboffsets;
    size_t n = static_cast<size_t>(base->ndim);
    if (!shape.resize(n) || !strides.resize(n) || (base->suboffsets && !suboffsets.resize(n)))
        return -1;
    std::memcpy(shape.data(), base->shape, n * sizeof(Py_ssize_t));
    std::memcpy(strides.data(), base->strides, n * sizeof(Py_ssize_t));
    if (base->suboffsets)
        std::memcpy(suboffsets.data(), base->suboffsets, n * sizeof(Py_ssize_t));
    base->shape = shape.release();
    base->strides = strides.release();
    base->suboffsets = base->suboffsets ? suboffsets.release() : nullptr;
    return 0;
}

static PyObject *cannot_index(PyObject *key) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot index memory using \"%.200s\"", Py_TYPE(key)->tp_name);
    return nullptr;
}

static PyObject *slice_of(NDArrayObject *nd, PyObject *key) noexcept {
    Ref sub = new_sub_array(nd);
    if (!sub)
        return nullptr;
    bool is_tuple = PyTuple_Check(key);
    if (!is_tuple && !PySlice_Check(key))
        return cannot_index(key);
    ndbuf_t *rec = as_nd(sub)->head;
    Py_buffer &sv = rec->base;
    Py_ssize_t nslices = is_tuple ? PyTuple_GET_SIZE(key) : 1;
    // Checked on the sub-array's own view: a redirected request may answer with another one.
    if (nslices > sv.ndim) {
        PyErr_SetString(PyExc_TypeError, "more slices than dimensions");
        return nullptr;
    }
    if (!sv.shape || !sv.strides) {
        PyErr_SetString(PyExc_BufferError, "re-exporter does not provide format, shape or strides");
        return nullptr;
    }
    if (copy_structure(&sv) < 0)
        return nullptr;
    rec->flags |= ND_OWNS_LAYOUT;
    for (Py_ssize_t i = 0; i < nslices; i++) {
        PyObject *entry = is_tuple ? PyTuple_GET_ITEM(key, i) : key;
        if (!PySlice_Check(entry))
            return cannot_index(entry);
        if (init_slice(&sv, entry, static_cast<int>(i)) < 0)
            return nullptr;
    }
    if (vp_init_len(&sv) < 0)
        return nullptr;
    vp_init_flags(rec);
    return sub.release();
}

// Index conversion may run Python code: the head stays pinned while it does.
static int index_of(NDArrayObject *nd, ndbuf_t *head, PyObject *key, Py_ssize_t *index) noexcept {
    Pin pin(nd, head);
    *index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    return *index == -1 && PyErr_Occurred() ? -1 : 0;
}

static PyObject *ndarray_subscript(PyObject *op, PyObject *key) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return nullptr;
    const Py_buffer &view = head->base;
    if (view.ndim == 0) {
        if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 0)
            return vp_unpack_single(static_cast<char *>(view.buf), view.format, view.itemsize);
        if (key == Py_Ellipsis)
            return Py_NewRef(op);
        PyErr_SetString(PyExc_TypeError, "invalid indexing of scalar");
        return nullptr;
    }
    if (PyIndex_Check(key)) {
        Py_ssize_t index;
        if (index_of(nd, head, key, &index) < 0)
            return nullptr;
        return vp_ndarray_item(op, index);
    }
    return slice_of(nd, key);
}

static int cmp_structure(const Py_buffer *dest, const Py_buffer *src) noexcept {
    const char *f1 = dest->format ? dest->format : "B";
    const char *f2 = src->format ? src->format : "B";
    if (std::strcmp(f1, f2) != 0 || dest->itemsize != src->itemsize || dest->ndim != src->ndim)
        return -1;
    for (int i = 0; i < dest->ndim; i++) {
        if (dest->shape[i] != src->shape[i])
            return -1;
        if (dest->shape[i] == 0)
            break;
    }
    return 0;
}

// Copies the items of one view into another of the same structure.  A row that needs the
// scratch row is read completely before any of it is written, so overlapping rows are safe.
static void copy_rec(const Py_ssize_t *shape, int ndim, Py_ssize_t itemsize, char *dptr,
                     const Py_ssize_t *dstrides, const Py_ssize_t *dsuboffsets, char *sptr,
                     const Py_ssize_t *sstrides, const Py_ssize_t *ssuboffsets,
                     char *mem) noexcept {
    size_t size = static_cast<size_t>(itemsize);
    if (ndim == 1) {
        bool direct = !(dsuboffsets && dsuboffsets[0] >= 0) &&
                      !(ssuboffsets && ssuboffsets[0] >= 0) && dstrides[0] == itemsize &&
                      sstrides[0] == itemsize;
        if (direct) {
            std::memmove(dptr, sptr, static_cast<size_t>(shape[0]) * size);
            return;
        }
        for (Py_ssize_t i = 0; i < shape[0]; i++)
            std::memcpy(mem + i * itemsize, follow(sptr + i * sstrides[0], ssuboffsets, 0), size);
        for (Py_ssize_t i = 0; i < shape[0]; i++)
            std::memcpy(follow(dptr + i * dstrides[0], dsuboffsets, 0), mem + i * itemsize, size);
        return;
    }
    // Addresses are formed only for existing rows: a stride may be huge when one row is left.
    for (Py_ssize_t i = 0; i < shape[0]; i++) {
        char *d = follow(dptr + i * dstrides[0], dsuboffsets, 0);
        char *s = follow(sptr + i * sstrides[0], ssuboffsets, 0);
        copy_rec(shape + 1, ndim - 1, itemsize, d, dstrides + 1,
                 dsuboffsets ? dsuboffsets + 1 : nullptr, s, sstrides + 1,
                 ssuboffsets ? ssuboffsets + 1 : nullptr, mem);
    }
}

// `dest` and `src` have shape and strides (PyBUF_FULL_RO views or built here).
static int copy_buffer(const Py_buffer *dest, const Py_buffer *src) noexcept {
    if (cmp_structure(dest, src) < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "ndarray assignment: lvalue and rvalue have different structures");
        return -1;
    }
    if (dest->ndim == 0) {
        std::memmove(dest->buf, src->buf, static_cast<size_t>(dest->itemsize));
        return 0;
    }
    int last = dest->ndim - 1;
    bool scratch = (dest->suboffsets && dest->suboffsets[last] >= 0) ||
                   (src->suboffsets && src->suboffsets[last] >= 0) ||
                   dest->strides[last] != dest->itemsize || src->strides[last] != src->itemsize;
    ext::Buffer<char> mem;
    if (scratch &&
        !mem.resize(static_cast<size_t>(dest->shape[last]) * static_cast<size_t>(dest->itemsize)))
        return -1;
    copy_rec(dest->shape, dest->ndim, dest->itemsize, static_cast<char *>(dest->buf), dest->strides,
             dest->suboffsets, static_cast<char *>(src->buf), src->strides, src->suboffsets,
             mem.data());
    return 0;
}

static int not_writable() noexcept {
    PyErr_SetString(PyExc_TypeError, "ndarray is not writable");
    return -1;
}

static int ndarray_ass_subscript(PyObject *op, PyObject *key, PyObject *value) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return -1;
    const Py_buffer &view = head->base;
    if (view.readonly)
        return not_writable();
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "ndarray data cannot be deleted");
        return -1;
    }
    if (view.ndim == 0) {
        if (key == Py_Ellipsis || (PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 0)) {
            Pin pin(nd, head);
            return vp_pack_single(static_cast<char *>(view.buf), value, view.format, view.itemsize);
        }
        PyErr_SetString(PyExc_TypeError, "invalid indexing of scalar");
        return -1;
    }
    if (view.ndim == 1 && PyIndex_Check(key)) {
        Pin pin(nd, head);
        Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
        if (index == -1 && PyErr_Occurred())
            return -1;
        char *p = ptr_from_index(&view, index);
        return p ? vp_pack_single(p, value, view.format, view.itemsize) : -1;
    }
    ext::BufferView src(value, PyBUF_FULL_RO);
    if (!src)
        return -1;
    Ref dest = Ref::steal(ndarray_subscript(op, key));
    if (!dest)
        return -1;
    const Py_buffer &dv = as_nd(dest)->staticbuf.base;
    if (dv.readonly)
        return not_writable();
    return copy_buffer(&dv, &src.view());
}

// A strided copy of `view` into new bytes in row-major order; empty on failure.  The size is
// that of the items the copy writes, whatever len the exporter reported.
static Ref contiguous_bytes(const Py_buffer *view) noexcept {
    Py_buffer dest = *view;
    if (vp_init_len(&dest) < 0)
        return Ref();
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, dest.len));
    if (!out)
        return out;
    Py_ssize_t *s = vp_strides_from_shape(view, 0);
    if (!s)
        return Ref();
    dest.buf = PyBytes_AS_STRING(out.get());
    dest.suboffsets = nullptr;
    dest.strides = s;
    int rc = copy_buffer(&dest, view);
    PyMem_Free(s);
    return rc < 0 ? Ref() : std::move(out);
}

static PyObject *tobytes_of(ndbuf_t *head) noexcept {
    const Py_buffer &view = head->base;
    if (nd_c_contiguous(head->flags) || !view.shape || !view.strides || view.ndim == 0)
        return PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    return contiguous_bytes(&view).release();
}

PyObject *vp_ndarray_tobytes(PyObject *op, PyObject *) noexcept {
    ndbuf_t *head = vp_ndarray_head(reinterpret_cast<NDArrayObject *>(op));
    return head ? tobytes_of(head) : nullptr;
}

PyObject *vp_ndarray_tolist(PyObject *op, PyObject *) noexcept {
    ndbuf_t *head = vp_ndarray_head(reinterpret_cast<NDArrayObject *>(op));
    if (!head)
        return nullptr;
    const Py_buffer &view = head->base;
    if (!view.format) {
        PyErr_SetString(PyExc_ValueError,
                        "ndarray: tolist() does not support format=NULL, use tobytes()");
        return nullptr;
    }
    // Without shape: one run of len / itemsize items, so that no read passes the end.
    Py_ssize_t flat_shape = view.itemsize > 0 ? view.len / view.itemsize : 0;
    Py_ssize_t flat_stride = view.itemsize;
    const Py_ssize_t *shape = view.shape ? view.shape : &flat_shape;
    const Py_ssize_t *strides = view.shape ? view.strides : &flat_stride;
    // Row-major strides for a view with shape but without strides, freed on every path.
    std::unique_ptr<Py_ssize_t, void (*)(void *)> made(nullptr, PyMem_Free);
    if (view.shape && !view.strides) {
        made.reset(vp_strides_from_shape(&view, 0));
        if (!made)
            return nullptr;
        strides = made.get();
    }
    // One compiled format, one scratch item and one memoryview over it for every item.
    Ref format = Ref::steal(PyUnicode_FromString(view.format));
    if (!format)
        return nullptr;
    Ref compiled = Ref::steal(PyObject_CallOneArg(vp_globals.Struct, format.get()));
    if (!compiled)
        return nullptr;
    Ref unpack_from = Ref::steal(PyObject_GetAttrString(compiled.get(), "unpack_from"));
    if (!unpack_from)
        return nullptr;
    ext::Buffer<char> item;
    if (!item.resize(static_cast<size_t>(view.itemsize)))
        return nullptr;
    Ref mview = Ref::steal(PyMemoryView_FromMemory(item.data(), view.itemsize, PyBUF_WRITE));
    if (!mview)
        return nullptr;
    PyObject *result =
        vp_unpack_rec(unpack_from.get(), static_cast<char *>(view.buf), mview.get(), item.data(),
                      shape, strides, view.suboffsets, view.ndim, view.itemsize);
    vp_release_view(mview.get());
    return result;
}

Py_hash_t vp_ndarray_hash(PyObject *op) noexcept {
    ndbuf_t *head = vp_ndarray_head(reinterpret_cast<NDArrayObject *>(op));
    if (!head)
        return -1;
    if (!head->base.readonly) {
        PyErr_SetString(PyExc_ValueError, "cannot hash writable ndarray object");
        return -1;
    }
    if (head->base.obj && PyObject_Hash(head->base.obj) == -1)
        return -1;
    Ref bytes = Ref::steal(tobytes_of(head));
    return bytes ? PyObject_Hash(bytes.get()) : -1;
}

PySequenceMethods vp_ndarray_as_sequence = {
    .sq_item = vp_ndarray_item,
};

PyMappingMethods vp_ndarray_as_mapping = {
    .mp_subscript = ndarray_subscript,
    .mp_ass_subscript = ndarray_ass_subscript,
};
