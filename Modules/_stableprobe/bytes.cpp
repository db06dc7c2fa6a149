// _stableprobe: the bytes wrappers.
#include "_stableprobe.h"
#include "bytes_common.h"

static PyObject *sp_bytes_fromstring(PyObject *, PyObject *arg) noexcept {
    const char *s;
    Py_ssize_t size;
    ext::Ref text = ext::Ref::steal(sp_pin_text(arg));
    if (!text || !PyArg_Parse(text.get(), "z#", &s, &size))
        return nullptr;
    // None parses to a null pointer, which PyBytes_FromString would hand to strlen.
    if (sp_null(s))
        return nullptr;
    // The copy stops at the first NUL and `size` plays no part: b"ab\0cd" comes back as b"ab".
    return PyBytes_FromString(s);
}

// PyBytes_AsString checks its argument itself; only NULL is refused.
static bool sp_not_null(PyObject *obj) noexcept { return !sp_null(obj); }

// Returns the first `buflen` bytes of the buffer together with the length the call reported. The
// NUL after the data may be read too: b"abc" with buflen 4 gives (b"abc\0", 3), and buflen 5 is a
// ValueError.
static PyObject *sp_bytes_asstringandsize(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &obj, &buflen))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    char *s = static_cast<char *>(UNINITIALIZED_PTR);
    Py_ssize_t size = UNINITIALIZED_SIZE;
    if (PyBytes_AsStringAndSize(obj, &s, &size) < 0)
        return nullptr;
    if (!s)
        return Py_BuildValue("(On)", Py_None, size);
    if (!sp_buflen_fits(buflen, size))
        return nullptr;
    return Py_BuildValue("(y#n)", s, buflen, size);
}

static PyObject *sp_bytes_asstringandsize_null(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    Py_ssize_t buflen;
    if (!PyArg_ParseTuple(args, "On", &obj, &buflen))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    char *s = static_cast<char *>(UNINITIALIZED_PTR);
    // Without a length pointer the call has no way to report embedded NULs, so it raises
    // ValueError for them: b"a\0b" fails here, though it passes in sp_bytes_asstringandsize.
    if (PyBytes_AsStringAndSize(obj, &s, nullptr) < 0)
        return nullptr;
    if (!s)
        Py_RETURN_NONE;
    // The call reported no length, so the bound comes from a separate PyBytes_Size.
    if (!sp_buflen_fits(buflen, PyBytes_Size(obj)))
        return nullptr;
    return PyBytes_FromStringAndSize(s, buflen);
}

static PyObject *sp_bytes_repr(PyObject *, PyObject *args) noexcept {
    PyObject *obj;
    int smartquotes;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &smartquotes))
        return nullptr;
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    // The call reads a bytes object's fields unchecked.
    if (!sp_expect(obj, PyBytes_Check(obj), "bytes"))
        return nullptr;
    // A nonzero `smartquotes` lets the repr switch to double quotes when the bytes hold a single
    // quote and no double one; with 0 the single quote is escaped instead.
    return PyBytes_Repr(obj, smartquotes);
}

// The in-place concatenations: `left` is ours (a private copy when `new` is true), and the
// call gives up or replaces that reference.
template <void (*Call)(PyObject **, PyObject *), bool TakesRight>
static PyObject *sp_concat(PyObject *, PyObject *args) noexcept {
    PyObject *left, *right;
    int fresh = 0;
    if (!PyArg_ParseTuple(args, "OO|p", &left, &right, &fresh))
        return nullptr;
    left = ext::nullable(left);
    right = ext::nullable(right);
    if (fresh) {
        // The copy is made of the object's bytes: anything but exact bytes breaks the call.
        if (!left || !PyBytes_CheckExact(left)) {
            PyErr_SetString(PyExc_TypeError, "new=True needs an exact bytes object");
            return nullptr;
        }
        // The length is passed explicitly so that embedded NULs survive the copy.
        left = PyBytes_FromStringAndSize(PyBytes_AsString(left), PyBytes_Size(left));
        if (!left)
            return nullptr;
    } else {
        // The argument tuple only lends `left`, while the call consumes a reference; without this
        // one the tuple's own would be released.
        Py_XINCREF(left);
    }
    // PyBytes_ConcatAndDel also releases `right`, so it needs a reference of its own;
    // PyBytes_Concat leaves `right` alone.
    if (TakesRight)
        Py_XINCREF(right);
    Call(&left, right);
    if (left)
        return left;
    if (PyErr_Occurred())
        return nullptr;
    // A null `left` without an exception is reported as None, because returning nullptr with no
    // exception set is an error in itself.
    Py_RETURN_NONE;
}

static PyObject *sp_bytes_decodeescape(PyObject *, PyObject *args) noexcept {
    const char *s, *errors = nullptr;
    Py_ssize_t bsize, size = SIZE_DEFAULT;
    ext::Ref pinned = ext::Ref::steal(sp_pin_args(args, 0));
    if (!pinned || !PyArg_ParseTuple(pinned.get(), "z#|zn", &s, &bsize, &errors, &size))
        return nullptr;
    // No text is an empty one: the call reads `size` bytes from it.
    if (size != SIZE_DEFAULT && size > bsize) {
        PyErr_SetString(PyExc_ValueError, "size exceeds the text");
        return nullptr;
    }
    // Only the default is still replaced here: "abc" with -100 becomes 3. An oversized value was
    // refused above, so the helper's error return cannot occur and is not tested.
    size = sp_text_size(s, bsize, size);
    return PyBytes_DecodeEscape(s, size, errors, 0, nullptr);
}

// The function objects keep pointers to these entries, so the table needs static storage.
static PyMethodDef bytes_methods[] = {
    {"bytes_check", sp_check_flag<Py_TPFLAGS_BYTES_SUBCLASS>, METH_O, nullptr},
    {"bytes_checkexact", sp_check_exact<&PyBytes_Type>, METH_O, nullptr},
    {"bytes_fromstringandsize", sp_fromstringandsize<PyBytes_FromStringAndSize>, METH_VARARGS,
     nullptr},
    {"bytes_fromstring", sp_bytes_fromstring, METH_O, nullptr},
    {"bytes_fromobject", sp_object_of<PyBytes_FromObject>, METH_O, nullptr},
    {"bytes_size", sp_size_of<PyBytes_Size, Null::Refuse>, METH_O, nullptr},
    {"bytes_asstring",
     sp_asstring<PyBytes_AsString, PyBytes_Size, PyBytes_FromStringAndSize, sp_not_null>,
     METH_VARARGS, nullptr},
    {"bytes_asstringandsize", sp_bytes_asstringandsize, METH_VARARGS, nullptr},
    {"bytes_asstringandsize_null", sp_bytes_asstringandsize_null, METH_VARARGS, nullptr},
    {"bytes_repr", sp_bytes_repr, METH_VARARGS, nullptr},
    {"bytes_concat", sp_concat<PyBytes_Concat, false>, METH_VARARGS, nullptr},
    {"bytes_concatanddel", sp_concat<PyBytes_ConcatAndDel, true>, METH_VARARGS, nullptr},
    {"bytes_decodeescape", sp_bytes_decodeescape, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_bytes(PyObject *m) noexcept { return PyModule_AddFunctions(m, bytes_methods); }
