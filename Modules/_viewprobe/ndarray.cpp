// The ndarray object: construction as an original exporter (a stack of bases) or as a consumer
// (one view of another exporter), the stack methods, the attributes, and the buffer handlers.
#include "_viewprobe.h"

using ext::Ref;

// The head record, or NULL with ValueError for an object whose initialiser never succeeded.
ndbuf_t *vp_ndarray_head(NDArrayObject *nd) noexcept {
    if (!nd->head)
        PyErr_SetString(PyExc_ValueError, "ndarray is not initialised");
    return nd->head;
}

// PyObject_New fills in only the object header, so each field is set here by hand. A NULL head
// marks the object as not yet initialised; vp_ndarray_head turns that into ValueError and
// ndarray_dealloc accepts it. Shared by tp_new and new_sub_array.
NDArrayObject *vp_ndarray_alloc() noexcept {
    NDArrayObject *nd = PyObject_New(NDArrayObject, &NDArray_Type);
    if (!nd)
        return nullptr;
    nd->flags = 0;
    std::memset(&nd->staticbuf, 0, sizeof nd->staticbuf);
    nd->head = nullptr;
    nd->added_suboffsets = nullptr;
    nd->initialising = false;
    return nd;
}

// The type argument can be ignored: NDArray_Type lacks Py_TPFLAGS_BASETYPE, so it cannot be
// subclassed. The arguments are left to ndarray_init.
static PyObject *ndarray_new(PyTypeObject *, PyObject *, PyObject *) noexcept {
    return reinterpret_cast<PyObject *>(vp_ndarray_alloc());
}

// Turns `nd` into a consumer of `exporter`. The embedded record is cleared first, so the caller
// must not pass an object that already holds a view. On failure the exporter's exception is left
// set.
int vp_ndarray_init_staticbuf(PyObject *exporter, NDArrayObject *nd, int flags) noexcept {
    // Straight into the embedded view: an exporter may point shape or strides into the view
    // itself.  A failed request leaves head NULL, so nothing reads or releases what it left.
    ndbuf_t *s = &nd->staticbuf;
    std::memset(s, 0, sizeof *s);
    if (PyObject_GetBuffer(exporter, &s->base, flags) < 0)
        return -1;
    // A consumer has no item memory of its own; the -1 is also what its `offset` attribute
    // reports.
    s->len = -1;
    s->offset = -1;
    s->flags = s->base.readonly ? 0 : ND_WRITABLE;
    // Set last, only once the view is held. The flags so far say nothing but whether the view is
    // writable: the caller runs vp_init_flags when the layout is final, which for a sub-array is
    // after its shape has been changed.
    nd->head = s;
    return 0;
}

// The record is built completely before it is linked in, so a failure in vp_init_ndbuf pushes
// nothing.
static int ndarray_push_base(NDArrayObject *nd, PyObject *items, PyObject *shape, PyObject *strides,
                             Py_ssize_t offset, PyObject *format, int flags) noexcept {
    ndbuf_t *ndbuf = vp_init_ndbuf(items, shape, strides, offset, format, flags);
    if (!ndbuf)
        return -1;
    vp_ndbuf_push(nd, ndbuf);
    return 0;
}

static void already_initialised() noexcept {
    PyErr_SetString(PyExc_TypeError, "ndarray is already initialised");
}

// Chooses between the two kinds of ndarray. A buffer exporter given without shape is viewed, as in
// ndarray(b"abc"); with a shape the same object is taken as the items of a new base. Running this
// again on an object that has its own bases pushes one more base.
static int ndarray_init_body(NDArrayObject *nd, PyObject *args, PyObject *kwds) noexcept {
    static const char *kwlist[] = {"obj",    "shape", "strides", "offset",
                                   "format", "flags", "getbuf",  nullptr};
    PyObject *obj = nullptr, *shape = nullptr, *strides = nullptr;
    // A borrowed reference that doubles as the "not given" mark: the consumer branch compares it
    // by identity, not by content.
    PyObject *format = vp_globals.simple_format;
    Py_ssize_t offset = 0;
    int flags = 0, getbuf = ND_DEFAULT_GETBUF;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOnOii", const_cast<char **>(kwlist), &obj,
                                     &shape, &strides, &offset, &format, &flags, &getbuf))
        return -1;
    bool as_consumer = PyObject_CheckBuffer(obj) && !shape;
    // A consumer's view, once taken, is never replaced: re-initialising would leak it or
    // free an exporter's arrays as ours.
    if (nd->head && (as_consumer || nd_is_consumer(nd))) {
        already_initialised();
        return -1;
    }
    if (as_consumer) {
        // The exporter dictates the layout, so arguments describing one are refused, and
        // ND_REDIRECT is the one flag accepted.
        if (strides || offset || format != vp_globals.simple_format ||
            (flags != 0 && flags != ND_REDIRECT)) {
            PyErr_SetString(PyExc_TypeError, "construction from exporter object only takes "
                                             "'obj', 'getbuf' and 'flags' arguments");
            return -1;
        }
        // PyBUF_FULL_RO asks for format, shape, strides and suboffsets but not for write access,
        // so read-only exporters can answer it too. A caller's own getbuf is passed on as it is
        // and may yield a view without shape or strides.
        int request = getbuf == ND_DEFAULT_GETBUF ? PyBUF_FULL_RO : getbuf;
        if (vp_ndarray_init_staticbuf(obj, nd, request) < 0)
            return -1;
        vp_init_flags(nd->head);
        // Adds 0 or ND_REDIRECT. With the latter, ndarray_getbuf hands requests on to the exporter
        // instead of answering from this view.
        nd->head->flags |= flags;
        return 0;
    }
    if (getbuf != ND_DEFAULT_GETBUF) {
        PyErr_SetString(PyExc_TypeError,
                        "getbuf argument only valid for construction from exporter object");
        return -1;
    }
    // An exporter without shape has already taken the consumer branch, so here a missing shape
    // means that `obj` does not support the buffer protocol.
    if (!shape) {
        PyErr_SetString(
            PyExc_TypeError,
            "shape is a required argument when constructing from list, tuple or scalar");
        return -1;
    }
    // ND_VAREXPORT applies to the object, not to one base: it moves to nd->flags, where
    // ndarray_push looks for it, and is removed from the flags given to the record.
    if (flags & ND_VAREXPORT) {
        nd->flags |= ND_VAREXPORT;
        flags &= ~ND_VAREXPORT;
    }
    return ndarray_push_base(nd, obj, shape, strides, offset, format, flags);
}

// Parsing, exporting and packing may call Python code that initialises the same object: the
// inner call would put a view or a base where the outer one is about to put its own.
static int ndarray_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    if (nd->initialising) {
        already_initialised();
        return -1;
    }
    nd->initialising = true;
    int rc = ndarray_init_body(nd, args, kwds);
    // Cleared on failure as well, so a failed initialisation can be tried again. A nested call
    // returns before it touches the mark, which therefore stays set until the outer call ends.
    nd->initialising = false;
    return rc;
}

static void ndarray_dealloc(PyObject *op) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    // Who frees the layout arrays depends on who made them. A slice owns all three
    // (copy_structure). Any other consumer borrows them from its exporter and owns at most the
    // suboffsets it added. PyMem_Free accepts NULL, so absent arrays need no test.
    if (nd->head && nd_is_consumer(nd)) {
        Py_buffer &view = nd->staticbuf.base;
        if (nd->staticbuf.flags & ND_OWNS_LAYOUT) {
            PyMem_Free(view.shape);
            PyMem_Free(view.strides);
            PyMem_Free(view.suboffsets);
        } else {
            PyMem_Free(nd->added_suboffsets);
        }
        // Gives up the reference that keeps the exporter, and so the memory behind the view,
        // alive.
        PyBuffer_Release(&view);
    } else {
        // Views handed out by ndarray_getbuf hold a reference to this object, so none of them is
        // still open here. An object that was never initialised skips the loop.
        while (nd->head)
            vp_ndbuf_pop(nd);
    }
    PyObject_Free(op);
}

// "cannot change structure: N exported buffer(s)" when the head is exported.
static bool refuse_exported(const ndbuf_t *head) noexcept {
    if (head->exports == 0)
        return false;
    // One export gives "1 exported buffer", two give "2 exported buffers".
    PyErr_Format(PyExc_BufferError, "cannot change structure: %zd exported buffer%s", head->exports,
                 head->exports == 1 ? "" : "s");
    return true;
}

// Returns true with BufferError set, like refuse_exported, so callers just return. A consumer has
// a single embedded record and no stack to push to or pop from.
static bool refuse_consumer(NDArrayObject *nd) noexcept {
    if (!nd_is_consumer(nd))
        return false;
    PyErr_SetString(PyExc_BufferError, "structure of re-exporting object is immutable");
    return true;
}

// Adds a base on top of an initialised original exporter. Unlike in the constructor, shape is
// required by the argument format.
static PyObject *ndarray_push(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    static const char *kwlist[] = {"items",  "shape", "strides", "offset",
                                   "format", "flags", nullptr};
    PyObject *items = nullptr, *shape = nullptr, *strides = nullptr;
    PyObject *format = vp_globals.simple_format;
    Py_ssize_t offset = 0;
    int flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OnOi", const_cast<char **>(kwlist), &items,
                                     &shape, &strides, &offset, &format, &flags))
        return nullptr;
    // Fetched after parsing, because converting `offset` may run an __index__ that pushes or pops
    // bases.
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return nullptr;
    if (flags & ND_VAREXPORT) {
        PyErr_SetString(PyExc_ValueError,
                        "ND_VAREXPORT flag can only be used during object creation");
        return nullptr;
    }
    if (refuse_consumer(nd))
        return nullptr;
    // With ND_VAREXPORT, a base may be covered while it is exported. Its record keeps its own
    // count, and ndarray_releasebuf deletes it when that count reaches zero. Example: export A,
    // push B, release the view: A is no longer the head, so it goes.
    if (!(nd->flags & ND_VAREXPORT) && refuse_exported(head))
        return nullptr;
    if (ndarray_push_base(nd, items, shape, strides, offset, format, flags) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ndarray_pop(PyObject *op, PyObject *) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    // vp_ndarray_head has set the exception when head is NULL. An exported head cannot be popped
    // even under ND_VAREXPORT, since open views point into its memory.
    if (!head || refuse_consumer(nd) || refuse_exported(head))
        return nullptr;
    // The last base stays, so an initialised object keeps a head.
    if (!head->next) {
        PyErr_SetString(PyExc_BufferError, "list only has a single base");
        return nullptr;
    }
    vp_ndbuf_pop(nd);
    Py_RETURN_NONE;
}

static PyObject *ndarray_add_suboffsets(PyObject *op, PyObject *) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return nullptr;
    Py_buffer &b = head->base;
    if (b.suboffsets) {
        PyErr_SetString(PyExc_TypeError, "cannot add suboffsets to PIL-style array");
        return nullptr;
    }
    if (!b.strides) {
        PyErr_SetString(PyExc_TypeError, "cannot add suboffsets to array without strides");
        return nullptr;
    }
    ext::Buffer<Py_ssize_t> s;
    if (!s.resize(static_cast<size_t>(b.ndim)))
        return nullptr;
    // A negative suboffset means that no pointer is followed in that dimension, so each item keeps
    // its address.
    for (int i = 0; i < b.ndim; i++)
        s[i] = -1;
    b.suboffsets = s.release();
    // An exporter's record frees its arrays; a consumer frees what it added itself.
    if (nd_is_consumer(nd) && !(head->flags & ND_OWNS_LAYOUT))
        nd->added_suboffsets = b.suboffsets;
    // PyBuffer_IsContiguous answers no for any view that has suboffsets. Flags left set would make
    // the contiguity getters and ndarray_getbuf report a mismatch.
    head->flags &= ~(ND_C_ORDER | ND_FORTRAN);
    Py_RETURN_NONE;
}

// ---- buffer handlers ------------------------------------------------------------------------

static int refuse_request(const char *message) noexcept {
    PyErr_SetString(PyExc_BufferError, message);
    return -1;
}

// Answers from the head: copies its view, refuses what the layout cannot satisfy, drops the fields
// the caller did not ask for, and counts the export last. The copied `internal` field is how
// ndarray_releasebuf finds the record again.
static int ndarray_getbuf(PyObject *op, Py_buffer *view, int flags) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    ndbuf_t *head = vp_ndarray_head(nd);
    if (!head)
        return -1;
    const Py_buffer &base = head->base;
    int baseflags = head->flags;
    // The view then belongs to the inner exporter, which also gets the release; nothing is counted
    // here.
    if (base.obj && (baseflags & ND_REDIRECT))
        return PyObject_GetBuffer(base.obj, view, flags);

    *view = base;
    // The copied pointer carries no reference of its own, so it is cleared without a decref. The
    // protocol wants obj NULL after a failure, which the refusals below rely on.
    view->obj = nullptr;
    if (!view->format)
        view->format = const_cast<char *>("B");
    // Compound flags need the full comparison: PyBUF_STRIDES (0x18) includes PyBUF_ND (0x08), so a
    // plain PyBUF_ND request would pass a simple bit test. The contiguity and indirect tests below
    // compare the same way.
    bool wants_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    // Happens when this object is a consumer whose own getbuf request was a small one. Scalars
    // have no shape to give and are let through.
    if (base.ndim != 0 && (flags & PyBUF_ND) && (!base.shape || (wants_strides && !base.strides)))
        return refuse_request("re-exporter does not provide format, shape or strides");
    if (baseflags & ND_GETBUF_FAIL) {
        PyErr_SetString(PyExc_BufferError, "ND_GETBUF_FAIL: forced test exception");
        // Leaves a value in obj that is no object: after this failure the view must be neither
        // read nor released.
        if (baseflags & ND_GETBUF_UNDEFINED)
            view->obj = reinterpret_cast<PyObject *>(1);
        return -1;
    }
    if ((flags & PyBUF_WRITABLE) && base.readonly)
        return refuse_request("ndarray is not writable");
    if (!(flags & PyBUF_FORMAT))
        view->format = nullptr;
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !nd_c_contiguous(baseflags))
        return refuse_request("ndarray is not C-contiguous");
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !nd_fortran_contiguous(baseflags))
        return refuse_request("ndarray is not Fortran contiguous");
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !nd_any_contiguous(baseflags))
        return refuse_request("ndarray is not contiguous");
    if ((flags & PyBUF_INDIRECT) != PyBUF_INDIRECT) {
        if (baseflags & ND_PIL)
            return refuse_request("ndarray cannot be represented without suboffsets");
        // Without strides a consumer assumes row-major order, so only a C-contiguous layout may
        // lose them.
        if (!wants_strides) {
            if (!nd_c_contiguous(baseflags))
                return refuse_request("ndarray is not C-contiguous");
            view->strides = nullptr;
            if (!(flags & PyBUF_ND)) {
                // The format is still set only if PyBUF_FORMAT was requested, which contradicts a
                // request for plain bytes.
                if (view->format)
                    return refuse_request(
                        "ndarray: cannot cast to unsigned bytes if the format flag is present");
                // A 2x3 array of 4-byte items asked for with PyBUF_SIMPLE goes out as one
                // dimension without shape or strides, with len still 24.
                view->ndim = 1;
                view->shape = nullptr;
            }
        }
    }
    // Cross-checks the flags against the view as it now stands. The Fortran flag is compared only
    // while shape and format are present: a C-ordered 2x3 array is not Fortran, yet flattened to
    // bytes it is contiguous both ways, so a flat view must simply test true.
    bool c = PyBuffer_IsContiguous(view, 'C'), f = PyBuffer_IsContiguous(view, 'F');
    if (nd_c_contiguous(baseflags) != c ||
        (view->format && view->shape && nd_fortran_contiguous(baseflags) != f) ||
        (!view->format && !view->shape && !f))
        return refuse_request("ndarray: contiguity mismatch in getbuf()");
    // Reference and count are taken after the last refusal, so no error path has to undo them. The
    // count is what blocks ndarray_pop.
    view->obj = Py_NewRef(op);
    head->exports++;
    return 0;
}

static void ndarray_releasebuf(PyObject *op, Py_buffer *view) noexcept {
    auto *nd = reinterpret_cast<NDArrayObject *>(op);
    // A consumer's `internal` was copied from its exporter's view and is not a record of this
    // object, so it must not be cast. Its count is left alone; push and pop refuse consumers
    // anyway.
    if (!nd->head || nd_is_consumer(nd))
        return;
    auto *ndbuf = static_cast<ndbuf_t *>(view->internal);
    // The head survives a count of zero; a covered base does not.
    if (--ndbuf->exports == 0 && ndbuf != nd->head)
        vp_ndbuf_delete(nd, ndbuf);
}

// ---- attributes -----------------------------------------------------------------------------

static PyObject *ssize_array_as_tuple(const Py_ssize_t *array, Py_ssize_t len) noexcept {
    // An absent array reads as (), whatever ndim is: a consumer made with PyBUF_SIMPLE can show
    // ndim 1 and shape ().
    if (!array)
        return PyTuple_New(0);
    Ref t = Ref::steal(PyTuple_New(len));
    if (!t)
        return nullptr;
    for (Py_ssize_t i = 0; i < len; i++) {
        PyObject *x = PyLong_FromSsize_t(array[i]);
        if (!x)
            return nullptr;
        // Takes over the reference to x. On an early return, `t` frees the partly filled tuple.
        PyTuple_SET_ITEM(t.get(), i, x);
    }
    return t.release();
}

// The head view of a getter's object, or NULL with ValueError.
static ndbuf_t *getter_head(PyObject *op) noexcept {
    return vp_ndarray_head(reinterpret_cast<NDArrayObject *>(op));
}

// ND_VAREXPORT does not show here, since the constructor keeps it on the object.
static PyObject *ndarray_get_flags(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyLong_FromLong(h->flags) : nullptr;
}

static PyObject *ndarray_get_offset(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyLong_FromSsize_t(h->offset) : nullptr;
}

static PyObject *ndarray_get_obj(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    if (!h)
        return nullptr;
    return Py_NewRef(h->base.obj ? h->base.obj : Py_None);
}

static PyObject *ndarray_get_nbytes(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyLong_FromSsize_t(h->base.len) : nullptr;
}

static PyObject *ndarray_get_readonly(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyBool_FromLong(h->base.readonly) : nullptr;
}

static PyObject *ndarray_get_itemsize(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyLong_FromSsize_t(h->base.itemsize) : nullptr;
}

static PyObject *ndarray_get_format(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    if (!h)
        return nullptr;
    // An absent format reads as "", although ndarray_getbuf offers "B" in its place and tolist
    // refuses such a view.
    return PyUnicode_FromString(h->base.format ? h->base.format : "");
}

static PyObject *ndarray_get_ndim(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? PyLong_FromLong(h->base.ndim) : nullptr;
}

static PyObject *ndarray_get_shape(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? ssize_array_as_tuple(h->base.shape, h->base.ndim) : nullptr;
}

static PyObject *ndarray_get_strides(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? ssize_array_as_tuple(h->base.strides, h->base.ndim) : nullptr;
}

static PyObject *ndarray_get_suboffsets(PyObject *op, void *) noexcept {
    ndbuf_t *h = getter_head(op);
    return h ? ssize_array_as_tuple(h->base.suboffsets, h->base.ndim) : nullptr;
}

// The interpreter's contiguity answer, checked against what the flag word says.
static PyObject *contiguity(PyObject *op, char order, bool (*by_flags)(int)) noexcept {
    ndbuf_t *h = getter_head(op);
    if (!h)
        return nullptr;
    // 'A' accepts either C or Fortran order.
    bool answer = PyBuffer_IsContiguous(&h->base, order);
    if (answer != by_flags(h->flags)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "results from PyBuffer_IsContiguous() and flags differ");
        return nullptr;
    }
    return PyBool_FromLong(answer);
}

static PyObject *ndarray_get_c_contiguous(PyObject *op, void *) noexcept {
    return contiguity(op, 'C', nd_c_contiguous);
}

static PyObject *ndarray_get_f_contiguous(PyObject *op, void *) noexcept {
    return contiguity(op, 'F', nd_fortran_contiguous);
}

static PyObject *ndarray_get_contiguous(PyObject *op, void *) noexcept {
    return contiguity(op, 'A', nd_any_contiguous);
}

// clang-format off
static PyGetSetDef ndarray_getset[] = {
    {"flags", ndarray_get_flags, nullptr, nullptr, nullptr},
    {"offset", ndarray_get_offset, nullptr, nullptr, nullptr},
    {"obj", ndarray_get_obj, nullptr, nullptr, nullptr},
    {"nbytes", ndarray_get_nbytes, nullptr, nullptr, nullptr},
    {"readonly", ndarray_get_readonly, nullptr, nullptr, nullptr},
    {"itemsize", ndarray_get_itemsize, nullptr, nullptr, nullptr},
    {"format", ndarray_get_format, nullptr, nullptr, nullptr},
    {"ndim", ndarray_get_ndim, nullptr, nullptr, nullptr},
    {"shape", ndarray_get_shape, nullptr, nullptr, nullptr},
    {"strides", ndarray_get_strides, nullptr, nullptr, nullptr},
    {"suboffsets", ndarray_get_suboffsets, nullptr, nullptr, nullptr},
    {"c_contiguous", ndarray_get_c_contiguous, nullptr, nullptr, nullptr},
    {"f_contiguous", ndarray_get_f_contiguous, nullptr, nullptr, nullptr},
    {"contiguous", ndarray_get_contiguous, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef ndarray_methods[] = {
    {"tolist", vp_ndarray_tolist, METH_NOARGS, nullptr},
    {"tobytes", vp_ndarray_tobytes, METH_NOARGS, nullptr},
    {"push", _PyCFunction_CAST(ndarray_push), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pop", ndarray_pop, METH_NOARGS, nullptr},
    {"add_suboffsets", ndarray_add_suboffsets, METH_NOARGS, nullptr},
    {"memoryview_from_buffer", vp_ndarray_memoryview_from_buffer, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// PyBuffer_Release calls the release handler before it drops the view's reference, so the ndarray
// is still alive while a record is deleted.
static PyBufferProcs ndarray_as_buffer = {
    .bf_getbuffer = ndarray_getbuf,
    .bf_releasebuffer = ndarray_releasebuf,
};

// Not usable until add_static_type has set its metatype and readied it. tp_name has no module
// prefix because it is also the attribute name under which the module adds the type.
PyTypeObject NDArray_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "ndarray",
    .tp_basicsize = sizeof(NDArrayObject),
    .tp_itemsize = 0,
    .tp_dealloc = ndarray_dealloc,
    .tp_as_sequence = &vp_ndarray_as_sequence,
    .tp_as_mapping = &vp_ndarray_as_mapping,
    .tp_hash = vp_ndarray_hash,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_as_buffer = &ndarray_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = ndarray_methods,
    .tp_getset = ndarray_getset,
    .tp_init = ndarray_init,
    .tp_new = ndarray_new,
};
// clang-format on
