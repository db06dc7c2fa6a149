// The module functions that call the interpreter's buffer functions on any exporter, and
// ndarray.memoryview_from_buffer, which builds a memoryview from a view that names no exporter.
#include "_viewprobe.h"

using ext::Ref;

// Turns Python arguments into calls on the C buffer API and returns results such as a tuple, a
// bool, a bytes object or an unpacked item. Functions that take an order pass it through
// get_ascii_order and stop at ORDER_INVALID, a value distinct from C, F and A, with the exception
// already set. cmp_contig leaves the comparison to same_buffers, which relies on fmtcmp and
// arraycmp. memoryview_from_buffer is the part with lasting effect: keep_copy adds its data and
// format copies to the chain in vp_globals, and addresses are then moved over to the copy.
constexpr char ORDER_INVALID = 127;

// Returns the order as a char, or ORDER_INVALID with an exception set: TypeError for a non-string,
// the encoder's own error for non-ASCII text, ValueError for another letter.
static char get_ascii_order(PyObject *order) noexcept {
    if (!PyUnicode_Check(order)) {
        PyErr_SetString(PyExc_TypeError, "order must be a string");
        return ORDER_INVALID;
    }
    Ref ascii = Ref::steal(PyUnicode_AsASCIIString(order));
    if (!ascii)
        return ORDER_INVALID;
    // Only the first character is looked at. It is copied out by value, so it stays usable after
    // the temporary bytes object is gone.
    char c = PyBytes_AS_STRING(ascii.get())[0];
    if (c != 'C' && c != 'F' && c != 'A') {
        PyErr_SetString(PyExc_ValueError, "invalid order, must be C, F or A");
        return ORDER_INVALID;
    }
    return c;
}

// Returns (start, stop, step, slicelength) for a slice applied to a sequence of len items. For
// example, slice(1, 10, 3) with len 8 gives (1, 8, 3, 3), selecting items 1, 4 and 7.
static PyObject *vp_slice_indices(PyObject *, PyObject *args) noexcept {
    PyObject *key;
    Py_ssize_t len;
    if (!PyArg_ParseTuple(args, "On", &key, &len))
        return nullptr;
    if (!PySlice_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "first argument must be a slice object");
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0)
        return nullptr;
    // Unpacking fills in defaults without knowing the length; this step clips them to len. A
    // reversed full slice over 5 items becomes start 4, stop -1, step -1, length 5, where -1 means
    // "before the first item", not the last item.
    Py_ssize_t slicelength = PySlice_AdjustIndices(len, &start, &stop, step);
    return Py_BuildValue("(nnnn)", start, stop, step, slicelength);
}

// Unpacks the single item found at the given indices, one index per dimension. A zero-dimensional
// buffer takes an empty list or tuple and yields its only item.
static PyObject *vp_get_pointer(PyObject *, PyObject *args) noexcept {
    PyObject *bufobj, *seq;
    if (!PyArg_ParseTuple(args, "OO", &bufobj, &seq))
        return nullptr;
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) {
        PyErr_SetString(PyExc_TypeError, "seq must be a list or a tuple");
        return nullptr;
    }
    ext::BufferView view(bufobj, PyBUF_FULL_RO);
    if (!view)
        return nullptr;
    const Py_buffer &v = view.view();
    // Must come before the loop below, which fills a fixed array of ND_MAX_NDIM entries on the
    // stack.
    if (v.ndim > ND_MAX_NDIM) {
        PyErr_Format(PyExc_ValueError, "get_pointer(): ndim > %d", ND_MAX_NDIM);
        return nullptr;
    }
    if (PySequence_Fast_GET_SIZE(seq) != v.ndim) {
        PyErr_SetString(PyExc_ValueError, "get_pointer(): len(indices) != ndim");
        return nullptr;
    }
    if (v.ndim > 0 && (!v.shape || !v.strides)) {
        PyErr_SetString(PyExc_BufferError, "re-exporter does not provide format, shape or strides");
        return nullptr;
    }
    // No Python code runs below (ints convert without __index__): seq cannot change.
    Py_ssize_t indices[ND_MAX_NDIM];
    // A result of -1 is ambiguous: with an exception pending the conversion failed, otherwise the
    // caller really passed -1. Negative indices do not count from the end; they are refused like
    // those past the extent.
    for (int i = 0; i < v.ndim; i++) {
        indices[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(seq, i));
        if (indices[i] == -1 && PyErr_Occurred())
            return nullptr;
        if (indices[i] < 0 || indices[i] >= v.shape[i]) {
            PyErr_Format(PyExc_ValueError, "get_pointer(): invalid index %zd at position %d",
                         indices[i], i);
            return nullptr;
        }
    }
    // PyBuffer_GetPointer does no range checking, so it depends on the loop above. It adds index
    // times stride per dimension and follows a pointer wherever a suboffset is non-negative.
    auto *ptr = static_cast<char *>(PyBuffer_GetPointer(&v, indices));
    return vp_unpack_single(ptr, v.format, v.itemsize);
}

static PyObject *vp_get_sizeof_void_p(PyObject *, PyObject *) noexcept {
    return PyLong_FromSize_t(sizeof(void *));
}

// Checks the buffer type and order here, then leaves the work to PyMemoryView_GetContiguous. With
// PyBUF_READ a non-contiguous buffer is copied; with PyBUF_WRITE it is an error, since writes to a
// copy would not reach the exporter.
static PyObject *vp_get_contiguous(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *buffertype, *order;
    if (!PyArg_ParseTuple(args, "OOO", &obj, &buffertype, &order))
        return nullptr;
    if (!PyLong_Check(buffertype)) {
        PyErr_SetString(PyExc_TypeError, "buffertype must be PyBUF_READ or PyBUF_WRITE");
        return nullptr;
    }
    long type = PyLong_AsLong(buffertype);
    if (type == -1 && PyErr_Occurred())
        return nullptr;
    if (type != PyBUF_READ && type != PyBUF_WRITE) {
        PyErr_SetString(PyExc_ValueError, "invalid buffer type");
        return nullptr;
    }
    char ord = get_ascii_order(order);
    if (ord == ORDER_INVALID)
        return nullptr;
    return PyMemoryView_GetContiguous(obj, static_cast<int>(type), ord);
}

// Flattens a buffer into bytes in the given order. The caller's flags go to the exporter
// unchanged, so a refused request is reported before a bad order is.
static PyObject *vp_py_buffer_to_contiguous(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *order;
    int flags;
    if (!PyArg_ParseTuple(args, "OOi", &obj, &order, &flags))
        return nullptr;
    ext::BufferView view(obj, flags);
    if (!view)
        return nullptr;
    char ord = get_ascii_order(order);
    if (ord == ORDER_INVALID)
        return nullptr;
    // Allocated uninitialised and filled in place, which is allowed only because nothing else can
    // see the bytes object yet.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, view.size()));
    if (!out)
        return nullptr;
    if (PyBuffer_ToContiguous(PyBytes_AS_STRING(out.get()), &view.view(), view.size(), ord) < 0)
        return nullptr;
    return out.release();
}

static PyObject *vp_is_contiguous(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *order;
    if (!PyArg_ParseTuple(args, "OO", &obj, &order))
        return nullptr;
    char ord = get_ascii_order(order);
    if (ord == ORDER_INVALID)
        return nullptr;
    // An exact type match: instances of ndarray subclasses take the ordinary buffer request below.
    if (Py_IS_TYPE(obj, &NDArray_Type)) {
        // The head view itself: the array's request flags play no part.
        ndbuf_t *head = vp_ndarray_head(reinterpret_cast<NDArrayObject *>(obj));
        return head ? PyBool_FromLong(PyBuffer_IsContiguous(&head->base, ord)) : nullptr;
    }
    ext::BufferView view(obj, PyBUF_FULL_RO);
    if (!view) {
        // Replaces whatever exception the failed request raised, so callers see TypeError for
        // every refusal here.
        PyErr_SetString(PyExc_TypeError,
                        "is_contiguous: object does not implement the buffer protocol");
        return nullptr;
    }
    return PyBool_FromLong(PyBuffer_IsContiguous(&view.view(), ord));
}

// A missing format counts as "B", the protocol's default. The comparison is textual, so "B" and
// "=B" differ even though both describe one unsigned byte.
static bool fmtcmp(const char *a, const char *b) noexcept {
    return std::strcmp(a ? a : "B", b ? b : "B") == 0;
}

// Equal entries below ndim; with `shape`, dimensions of extent 0 or 1 are skipped.
static bool arraycmp(const Py_ssize_t *a, const Py_ssize_t *b, const Py_ssize_t *shape,
                     int ndim) noexcept {
    for (int i = 0; i < ndim; i++) {
        if (shape && shape[i] <= 1)
            continue;
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// True when both views are contiguous in a common order and agree in layout, format and bytes.
// Contiguity is settled first because the final memcmp reads len bytes straight from buf, which
// would be wrong for views with gaps or pointers.
static bool same_buffers(const Py_buffer &a, const Py_buffer &b) noexcept {
    bool c = PyBuffer_IsContiguous(&a, 'C') && PyBuffer_IsContiguous(&b, 'C');
    bool f = PyBuffer_IsContiguous(&a, 'F') && PyBuffer_IsContiguous(&b, 'F');
    if (!c && !f)
        return false;
    if (a.len != b.len || a.itemsize != b.itemsize || a.ndim != b.ndim)
        return false;
    if (!fmtcmp(a.format, b.format))
        return false;
    // Each array must be present in both views or absent from both; the checks below test only a's
    // pointer before reading b's.
    if (!a.shape != !b.shape || !a.strides != !b.strides || !a.suboffsets != !b.suboffsets)
        return false;
    if (a.shape && !arraycmp(a.shape, b.shape, nullptr, a.ndim))
        return false;
    // Strides of dimensions with extent 0 or 1 are never stepped along, so they may differ. With
    // shape (1, 4), strides (4, 1) and (99, 1) compare equal.
    if (a.strides && !arraycmp(a.strides, b.strides, a.shape, a.ndim))
        return false;
    if (a.suboffsets && !arraycmp(a.suboffsets, b.suboffsets, nullptr, a.ndim))
        return false;
    return std::memcmp(a.buf, b.buf, static_cast<size_t>(a.len)) == 0;
}

static PyObject *vp_cmp_contig(PyObject *, PyObject *args) noexcept {
    PyObject *b1, *b2;
    if (!PyArg_ParseTuple(args, "OO", &b1, &b2))
        return nullptr;
    ext::BufferView v1(b1, PyBUF_FULL_RO);
    if (!v1) {
        PyErr_SetString(PyExc_TypeError,
                        "cmp_contig: first argument does not implement the buffer protocol");
        return nullptr;
    }
    ext::BufferView v2(b2, PyBUF_FULL_RO);
    if (!v2) {
        PyErr_SetString(PyExc_TypeError,
                        "cmp_contig: second argument does not implement the buffer protocol");
        return nullptr;
    }
    return PyBool_FromLong(same_buffers(v1.view(), v2.view()));
}

// ---- memoryview_from_buffer ---------------------------------------------------------------

// A copy that lives for the rest of the process: each memoryview made here keeps pointing at its
// own data and format, whatever later calls do.  The blocks are chained from vp_globals so they
// stay reachable.
static char *keep_copy(const void *src, size_t size) noexcept {
    // Room for the chain link, rounded up so that the copy after it keeps malloc's alignment. With
    // 8-byte pointers and a maximum alignment of 16, the header is 16 bytes and the copy starts at
    // block + 16.
    constexpr size_t header =
        alignof(std::max_align_t) > sizeof(void *) ? alignof(std::max_align_t) : sizeof(void *);
    if (size > PY_SSIZE_T_MAX - header) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto *block = static_cast<char *>(PyMem_RawMalloc(header + size));
    if (!block) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The new block stores the old chain head before becoming the head itself; in the other order
    // it would link to itself and the older blocks would be lost.
    std::memcpy(block, &vp_globals.kept_blocks, sizeof(void *));
    vp_globals.kept_blocks = block;
    std::memcpy(block + header, src, size);
    return block + header;
}

// Works for an original exporter, or for a consumer whose view came directly from one. A
// consumer's record has no data of its own, so the bytes are taken from the base record behind the
// view.
PyObject *vp_ndarray_memoryview_from_buffer(PyObject *op, PyObject *) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return nullptr;
    const Py_buffer &view = head->base;
    ndbuf_t *rec = head;
    if (nd_is_consumer(nd)) {
        PyObject *exporter = view.obj;
        if (!exporter || !Py_IS_TYPE(exporter, &NDArray_Type) ||
            nd_is_consumer(reinterpret_cast<NDArrayObject *>(exporter))) {
            PyErr_SetString(PyExc_TypeError,
                            "memoryview_from_buffer(): ndarray must be original exporter or "
                            "consumer from ndarray/original exporter");
            return nullptr;
        }
        // The base the view was taken from, which need not be the exporter's head any more.
        rec = static_cast<ndbuf_t *>(view.internal);
    }
    const char *fmt = view.format ? view.format : "B";
    size_t fmtlen = std::strlen(fmt);
    if (fmtlen > ND_MAX_NDIM) {
        PyErr_Format(PyExc_TypeError, "memoryview_from_buffer: format is limited to %d characters",
                     ND_MAX_NDIM);
        return nullptr;
    }
    if (view.ndim > ND_MAX_NDIM) {
        PyErr_Format(PyExc_TypeError, "memoryview_from_buffer: ndim is limited to %d", ND_MAX_NDIM);
        return nullptr;
    }
    // Copies the whole base, not just view.len bytes: the view may start partway in, and strides
    // or pointers may reach anywhere in the record's data.
    char *data = keep_copy(rec->data, static_cast<size_t>(rec->len));
    char *format = data ? keep_copy(fmt, fmtlen + 1) : nullptr;
    if (!format)
        return nullptr;
    // The indirect layout's pointers lead into the record's data: point them into the copy.
    const Py_buffer &rb = rec->base;
    // The record's own shape and suboffsets are used, since a consumer's view may have been
    // requested without them. The data then begins with shape[0] row pointers.
    if (rb.suboffsets && rb.ndim > 0 && rb.suboffsets[0] >= 0) {
        for (Py_ssize_t i = 0; i < rb.shape[0]; i++) {
            char *target;
            std::memcpy(&target, data + i * sizeof target, sizeof target);
            // The copied pointer still holds an address in the original data, so its distance from
            // rec->data is reapplied to the copy. A row 24 bytes into the original ends up at data
            // + 24.
            target = data + (target - rec->data);
            std::memcpy(data + i * sizeof target, &target, sizeof target);
        }
    }
    // The memoryview copies shape, strides and suboffsets; buf and format must stay.
    Py_buffer info = view;
    // Without an exporter the memoryview holds no reference to the ndarray, so the array may be
    // freed or change its bases while the view lives on.
    info.obj = nullptr;
    // Keeps the view's starting position: a buf 8 bytes past rec->data becomes data + 8.
    info.buf = data + (static_cast<char *>(view.buf) - rec->data);
    info.format = format;
    return PyMemoryView_FromBuffer(&info);
}

// METH_VARARGS entries receive their arguments as one tuple, which each function parses itself.
// The all-null entry ends the table and must stay last.
PyMethodDef vp_functions[] = {
    {"slice_indices", vp_slice_indices, METH_VARARGS, nullptr},
    {"get_pointer", vp_get_pointer, METH_VARARGS, nullptr},
    {"get_sizeof_void_p", vp_get_sizeof_void_p, METH_NOARGS, nullptr},
    {"get_contiguous", vp_get_contiguous, METH_VARARGS, nullptr},
    {"py_buffer_to_contiguous", vp_py_buffer_to_contiguous, METH_VARARGS, nullptr},
    {"is_contiguous", vp_is_contiguous, METH_VARARGS, nullptr},
    {"cmp_contig", vp_cmp_contig, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
