// The only bridge between Python values and item bytes: every conversion, range check and
// conversion error is the struct module's.
#include "_viewprobe.h"

using ext::Ref;

// The number of values one pack_into call of the compiled format `s` consumes: the length of
// what it unpacks from a zero-filled buffer of its size.  -1 with an exception set.
static Py_ssize_t get_nmemb(PyObject *s) noexcept {
    Ref size = Ref::steal(PyObject_GetAttrString(s, "size"));
    if (!size)
        return -1;
    Py_ssize_t n = PyLong_AsSsize_t(size.get());
    if (n < 0)
        return -1;
    Ref zeros = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!zeros)
        return -1;
    std::memset(PyBytes_AS_STRING(zeros.get()), 0, static_cast<size_t>(n));
    Ref values = Ref::steal(PyObject_CallMethod(s, "unpack", "O", zeros.get()));
    if (!values)
        return -1;
    return PyObject_Length(values.get());
}

Py_ssize_t vp_get_itemsize(PyObject *format) noexcept {
    Ref size = Ref::steal(PyObject_CallOneArg(vp_globals.calcsize, format));
    if (!size)
        return -1;
    return PyLong_AsSsize_t(size.get());
}

char *vp_get_format(PyObject *format) noexcept {
    Ref ascii = Ref::steal(PyUnicode_AsASCIIString(format));
    if (!ascii)
        return nullptr;
    Py_ssize_t n = PyBytes_GET_SIZE(ascii.get());
    auto *copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(n) + 1));
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, PyBytes_AS_STRING(ascii.get()), static_cast<size_t>(n) + 1);
    return copy;
}

// Fills slots 2.. of `args` with the values of one initialiser element: a bare bytes, int or
// float for a one-member format, else a list or tuple of exactly nmemb entries.
static int fill_values(PyObject *args, PyObject *item, Py_ssize_t nmemb) noexcept {
    if ((PyBytes_Check(item) || PyLong_Check(item) || PyFloat_Check(item)) && nmemb == 1) {
        PyTuple_SET_ITEM(args, 2, Py_NewRef(item));
        return 0;
    }
    if ((PyList_Check(item) || PyTuple_Check(item)) && PySequence_Fast_GET_SIZE(item) == nmemb) {
        // No Python code runs while the entries are taken: the list cannot change under us.
        for (Py_ssize_t i = 0; i < nmemb; i++)
            PyTuple_SET_ITEM(args, i + 2, Py_NewRef(PySequence_Fast_GET_ITEM(item, i)));
        return 0;
    }
    PyErr_SetString(PyExc_ValueError, "mismatch between initializer element and format string");
    return -1;
}

// Calls pack_into(target, offset, values of item...); 0 or -1.
static int pack_one(PyObject *pack_into, PyObject *target, Py_ssize_t offset, PyObject *item,
                    Py_ssize_t nmemb) noexcept {
    Ref args = Ref::steal(PyTuple_New(nmemb + 2));
    if (!args)
        return -1;
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(target));
    PyObject *off = PyLong_FromSsize_t(offset);
    if (!off)
        return -1;
    PyTuple_SET_ITEM(args.get(), 1, off);
    if (fill_values(args.get(), item, nmemb) < 0)
        return -1;
    Ref done = Ref::steal(PyObject_Call(pack_into, args.get(), nullptr));
    return done ? 0 : -1;
}

// Compiles `format` and returns its bound pack_into with the member count; empty on failure.
static Ref compile_pack_into(PyObject *format, Py_ssize_t *nmemb) noexcept {
    Ref s = Ref::steal(PyObject_CallOneArg(vp_globals.Struct, format));
    if (!s || (*nmemb = get_nmemb(s.get())) < 0)
        return Ref();
    return Ref::steal(PyObject_GetAttrString(s.get(), "pack_into"));
}

// The memoryviews below lend our memory to the struct module for one call; releasing them
// afterwards means no object left behind can reach memory that we later free.
void vp_release_view(PyObject *mview) noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject *r = PyObject_CallMethod(mview, "release", nullptr))
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

int vp_pack_from_list(PyObject *obj, PyObject *items, PyObject *format,
                      Py_ssize_t itemsize) noexcept {
    Py_ssize_t nmemb = 0;
    Ref pack_into = compile_pack_into(format, &nmemb);
    if (!pack_into)
        return -1;
    // A snapshot: packing may run Python code (__index__) that changes the caller's list.
    Ref snapshot = Ref::steal(PySequence_Tuple(items));
    if (!snapshot)
        return -1;
    Py_ssize_t nitems = PyTuple_GET_SIZE(snapshot.get());
    for (Py_ssize_t i = 0; i < nitems; i++) {
        if (pack_one(pack_into.get(), obj, i * itemsize, PyTuple_GET_ITEM(snapshot.get(), i),
                     nmemb) < 0)
            return -1;
    }
    return 0;
}

int vp_pack_single(char *ptr, PyObject *item, const char *fmt, Py_ssize_t itemsize) noexcept {
    Ref format = Ref::steal(PyUnicode_FromString(fmt ? fmt : "B"));
    if (!format)
        return -1;
    Py_ssize_t nmemb = 0;
    Ref pack_into = compile_pack_into(format.get(), &nmemb);
    if (!pack_into)
        return -1;
    Ref mview = Ref::steal(PyMemoryView_FromMemory(ptr, itemsize, PyBUF_WRITE));
    if (!mview)
        return -1;
    int rc = pack_one(pack_into.get(), mview.get(), 0, item, nmemb);
    vp_release_view(mview.get());
    return rc;
}

// A one-entry result tuple stands for its entry.
static PyObject *unwrap(PyObject *result) noexcept {
    if (result && PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 1) {
        PyObject *entry = Py_NewRef(PyTuple_GET_ITEM(result, 0));
        Py_DECREF(result);
        return entry;
    }
    return result;
}

PyObject *vp_unpack_single(char *ptr, const char *fmt, Py_ssize_t itemsize) noexcept {
    if (!fmt) {
        fmt = "B";
        itemsize = 1;
    }
    Ref unpack_from = Ref::steal(PyObject_GetAttrString(vp_globals.structmodule, "unpack_from"));
    if (!unpack_from)
        return nullptr;
    Ref mview = Ref::steal(PyMemoryView_FromMemory(ptr, itemsize, PyBUF_READ));
    if (!mview)
        return nullptr;
    Ref format = Ref::steal(PyUnicode_FromString(fmt));
    if (!format)
        return nullptr;
    PyObject *args[] = {format.get(), mview.get()};
    PyObject *result = PyObject_Vectorcall(unpack_from.get(), args, 2, nullptr);
    vp_release_view(mview.get());
    return unwrap(result);
}

PyObject *vp_unpack_rec(PyObject *unpack_from, char *ptr, PyObject *mview, char *item,
                        const Py_ssize_t *shape, const Py_ssize_t *strides,
                        const Py_ssize_t *suboffsets, Py_ssize_t ndim,
                        Py_ssize_t itemsize) noexcept {
    if (ndim == 0) {
        std::memcpy(item, ptr, static_cast<size_t>(itemsize));
        return unwrap(PyObject_CallOneArg(unpack_from, mview));
    }
    Ref list = Ref::steal(PyList_New(shape[0]));
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < shape[0]; i++) {
        char *p = ptr + i * strides[0];
        if (suboffsets && suboffsets[0] >= 0) {
            char *target;
            std::memcpy(&target, p, sizeof target);
            p = target + suboffsets[0];
        }
        PyObject *entry = vp_unpack_rec(unpack_from, p, mview, item, shape + 1, strides + 1,
                                        suboffsets ? suboffsets + 1 : nullptr, ndim - 1, itemsize);
        if (!entry)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, entry);
    }
    return list.release();
}
