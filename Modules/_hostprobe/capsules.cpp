// _hostprobe: the main source's capsule, buffer and marshal-file tests.  The capsule test checks
// a capsule of its own and the published capsules of three other modules; the buffer functions
// wrap the fill-in, size and copy calls; the marshal functions read and write named files.
#include "_hostprobe.h"

#include <marshal.h>

#include <cstdio>

// ---- capsules -------------------------------------------------------------------------------

// Compared by address, not by content.
static const char capsule_pointer[] = "capsule pointer";
static const char capsule_name[] = "capsule name";
static const char capsule_context[] = "capsule context";

struct known_capsule {
    const char *name;
    const char *module;
    const char *attribute;
};

// Process-wide, serialised by the GIL (the module is single-phase): the destructor's calls since
// the test last reset them, and the latest mismatch it found, which nothing resets.
static int capsule_destructor_call_count;
static const char *capsule_error;

static void capsule_destructor(PyObject *o) noexcept {
    capsule_destructor_call_count++;
    if (PyCapsule_GetContext(o) != capsule_context)
        capsule_error = "context did not match in destructor!";
    else if (PyCapsule_GetDestructor(o) != capsule_destructor)
        capsule_error = "destructor did not match in destructor!  (woah!)";
    else if (PyCapsule_GetName(o) != capsule_name)
        capsule_error = "name did not match in destructor!";
    else if (PyCapsule_GetPointer(o, capsule_name) != capsule_pointer)
        capsule_error = "pointer did not match in destructor!";
}

// The destructor checks after each step: its latest mismatch, then that it ran at all.
static const char *destructor_checks() noexcept {
    if (capsule_error)
        return capsule_error;
    if (capsule_destructor_call_count == 0)
        return "destructor not called!";
    capsule_destructor_call_count = 0;
    return nullptr;
}

// The capsule test's own capsule: the failed check's message, or nullptr.
static const char *own_capsule_checks(const known_capsule *table, bool *raised) noexcept {
    PyObject *c =
        PyCapsule_New(const_cast<char *>(capsule_pointer), capsule_name, capsule_destructor);
    if (!c || PyCapsule_SetContext(c, const_cast<char *>(capsule_context)) < 0) {
        Py_XDECREF(c);
        *raised = true;
        return nullptr;
    }
    capsule_destructor(c);
    if (const char *msg = destructor_checks()) {
        Py_DECREF(c);
        return msg;
    }
    Py_DECREF(c);
    if (const char *msg = destructor_checks())
        return msg;

    c = PyCapsule_New(const_cast<known_capsule *>(table), "ignored", nullptr);
    if (!c || PyCapsule_SetPointer(c, const_cast<char *>(capsule_pointer)) < 0 ||
        PyCapsule_SetName(c, capsule_name) < 0 ||
        PyCapsule_SetDestructor(c, capsule_destructor) < 0 ||
        PyCapsule_SetContext(c, const_cast<char *>(capsule_context)) < 0) {
        Py_XDECREF(c);
        *raised = true;
        return nullptr;
    }
    capsule_destructor(c);
    const char *msg = destructor_checks();
    if (!msg) {
        void *pointer = PyCapsule_GetPointer(c, "the wrong name");
        if (!PyErr_Occurred()) {
            msg = "PyCapsule_GetPointer should have failed but did not!";
        } else {
            PyErr_Clear();
            if (pointer)
                msg = pointer == capsule_pointer
                          ? "PyCapsule_GetPointer should not have returned the internal pointer!"
                          : "PyCapsule_GetPointer should have returned NULL pointer but did not!";
        }
    }
    // No destructor any more: dropping the capsule must not call it.
    PyCapsule_SetDestructor(c, nullptr);
    Py_DECREF(c);
    if (!msg && capsule_destructor_call_count)
        msg = "destructor called when it should not have been!";
    return msg;
}

// One published capsule: the failed check's message, or nullptr (also for a module that cannot
// be imported); *raised when an exception is to be passed on instead.
static const char *published_capsule_checks(const known_capsule &row, bool *raised) noexcept {
    ext::Ref module = ext::Ref::steal(PyImport_ImportModule(row.module));
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    void *pointer = PyCapsule_Import(row.name, 0);
    if (!pointer)
        return "PyCapsule_GetPointer returned NULL unexpectedly!";
    ext::Ref object = ext::Ref::steal(PyObject_GetAttrString(module.get(), row.attribute));
    if (!object) {
        *raised = true;
        return nullptr;
    }
    void *pointer2 = PyCapsule_GetPointer(object.get(), "weebles wobble but they don't fall down");
    if (!PyErr_Occurred())
        return "PyCapsule_GetPointer should have failed but did not!";
    PyErr_Clear();
    if (pointer2)
        return pointer2 == pointer
                   ? "PyCapsule_GetPointer should not have returned its internal pointer!"
                   : "PyCapsule_GetPointer should have returned NULL pointer but did not!";
    return nullptr;
}

static PyObject *test_capsule(PyObject *module, PyObject *) noexcept {
    const known_capsule known_capsules[] = {
        {"_socket.CAPI", "_socket", "CAPI"},
        {"_curses._C_API", "_curses", "_C_API"},
        {"datetime.datetime_CAPI", "datetime", "datetime_CAPI"},
        {nullptr, nullptr, nullptr},
    };
    bool raised = false;
    const char *msg = own_capsule_checks(known_capsules, &raised);
    if (raised)
        return nullptr;
    if (msg)
        return raiseTestError(module, "test_capsule", msg);
    for (const known_capsule *row = known_capsules; row->module; row++) {
        msg = published_capsule_checks(*row, &raised);
        if (raised)
            return nullptr;
        if (msg) {
            PyErr_Clear();
            char buffer[256];
            PyOS_snprintf(buffer, sizeof buffer, "%s module: \"%s\" attribute: \"%s\"", msg,
                          row->module, row->attribute);
            return raiseTestError(module, "test_capsule", buffer);
        }
    }
    Py_RETURN_NONE;
}

// ---- buffers --------------------------------------------------------------------------------

static PyObject *test_from_contiguous(PyObject *module, PyObject *) noexcept {
    int data[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int init[5] = {0, 1, 2, 3, 4};
    Py_ssize_t itemsize = sizeof(int);
    Py_ssize_t shape = 5;
    Py_ssize_t strides = 2 * itemsize;
    Py_buffer view = {};
    view.buf = data;
    view.len = 5 * itemsize;
    view.itemsize = itemsize;
    view.readonly = 1;
    view.ndim = 1;
    view.shape = &shape;
    view.strides = &strides;

    if (PyBuffer_FromContiguous(&view, init, view.len, 'C') < 0)
        return nullptr;
    for (int i = 0; i < 5; i++)
        if (data[2 * i] != i)
            return raiseTestError(module, "test_from_contiguous", "incorrect result");

    view.buf = &data[8];
    strides = -2 * itemsize;
    if (PyBuffer_FromContiguous(&view, init, view.len, 'C') < 0)
        return nullptr;
    for (int i = 0; i < 5; i++)
        if (data[8 - 2 * i] != i)
            return raiseTestError(module, "test_from_contiguous", "incorrect result");
    Py_RETURN_NONE;
}

static PyObject *test_pep3118_obsolete_write_locks(PyObject *module, PyObject *) noexcept {
    auto failure = [module] {
        return raiseTestError(module, "test_pep3118_obsolete_write_locks", "failure");
    };
    char dummy[1] = {0};
    int ret = PyBuffer_FillInfo(nullptr, nullptr, dummy, 1, 0, PyBUF_SIMPLE);
    bool refused = ret == -1 && PyErr_ExceptionMatches(PyExc_BufferError);
    PyErr_Clear();
    if (!refused)
        return failure();

    ext::Ref io = ext::Ref::steal(PyImport_ImportModule("_io"));
    if (!io)
        return nullptr;
    ext::Ref type = ext::Ref::steal(PyObject_GetAttrString(io.get(), "_BytesIOBuffer"));
    if (!type)
        return nullptr;
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_TypeError, "_io._BytesIOBuffer is not a type");
        return nullptr;
    }
    // An instance that no constructor has seen: it has no source to export.
    auto *tp = reinterpret_cast<PyTypeObject *>(type.get());
    ext::Ref instance = ext::Ref::steal(tp->tp_alloc(tp, 0));
    if (!instance)
        return nullptr;
    ret = PyObject_GetBuffer(instance.get(), nullptr, PyBUF_SIMPLE);
    refused = ret == -1 && PyErr_ExceptionMatches(PyExc_BufferError);
    PyErr_Clear();
    if (!refused)
        return failure();
    Py_RETURN_NONE;
}

// Only the exporters known to refuse a missing view record before touching it.
static PyObject *getbuffer_with_null_view(PyObject *, PyObject *obj) noexcept {
    if (!PyBytes_CheckExact(obj) && !PyByteArray_CheckExact(obj)) {
        PyErr_SetString(PyExc_TypeError, "bytes or bytearray expected");
        return nullptr;
    }
    if (PyObject_GetBuffer(obj, nullptr, PyBUF_SIMPLE) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *buffer_size_from_format(PyObject *, PyObject *args) noexcept {
    const char *format;
    if (!PyArg_ParseTuple(args, "s:test_PyBuffer_SizeFromFormat", &format))
        return nullptr;
    return hp_size_result(PyBuffer_SizeFromFormat(format));
}

static PyObject *make_memoryview_from_NULL_pointer(PyObject *, PyObject *) noexcept {
    Py_buffer info;
    if (PyBuffer_FillInfo(&info, nullptr, nullptr, 1, 1, PyBUF_FULL_RO) < 0)
        return nullptr;
    return PyMemoryView_FromBuffer(&info);
}

// The record is filled over a private copy of the data, so a writable view never reaches the
// caller's (possibly shared, immutable) object.  The view names no owner; the copy is pinned by
// an export that the view's managed buffer holds, shared by every view sliced from it and
// released with the last of them.
static PyObject *buffer_fill_info(PyObject *, PyObject *args) noexcept {
    Py_buffer data; // held while it is copied ("s#" would read an export already dropped)
    int readonly, flags;
    if (!PyArg_ParseTuple(args, "s*ii:buffer_fill_info", &data, &readonly, &flags))
        return nullptr;
    ext::Ref copy = ext::Ref::steal(
        PyByteArray_FromStringAndSize(static_cast<const char *>(data.buf), data.len));
    Py_ssize_t size = data.len;
    PyBuffer_Release(&data);
    if (!copy)
        return nullptr;
    Py_buffer info;
    if (PyBuffer_FillInfo(&info, nullptr, PyByteArray_AS_STRING(copy.get()), size, readonly,
                          flags) < 0)
        return nullptr;
    ext::Ref view = ext::Ref::steal(PyMemoryView_FromBuffer(&info));
    if (!view)
        return nullptr;
    Py_buffer pin;
    if (PyObject_GetBuffer(copy.get(), &pin, PyBUF_SIMPLE) < 0)
        return nullptr;
    _PyManagedBufferObject *mbuf = reinterpret_cast<PyMemoryViewObject *>(view.get())->mbuf;
    assert(mbuf->master.obj == nullptr && mbuf->master.buf == pin.buf);
    mbuf->master.obj = pin.obj; // the export's reference and release now go with the master
    return view.release();
}

// ---- marshal files --------------------------------------------------------------------------

// Opens the named file; a failed open raises OSError from its errno without the file name.
// Other failures (a name of the wrong type, an audit hook's refusal) pass through.
static FILE *open_marshal_file(PyObject *filename, const char *mode) noexcept {
    FILE *fp = _Py_fopen_obj(filename, mode);
    if (fp)
        return fp;
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
        // The open's own errno, kept by its exception: making that exception may clobber errno.
        ext::Ref exc = ext::Ref::steal(PyErr_GetRaisedException());
        PyObject *code = reinterpret_cast<PyOSErrorObject *>(exc.get())->myerrno;
        int error = code && PyLong_Check(code) ? PyLong_AsInt(code) : 0;
        PyErr_Clear();
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return nullptr;
}

// The marshal writers report no error but their audit event's or the reference table's.
static PyObject *written(FILE *fp) noexcept {
    std::fclose(fp);
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

static PyObject *pymarshal_write_long_to_file(PyObject *, PyObject *args) noexcept {
    long value;
    PyObject *filename;
    int version;
    if (!PyArg_ParseTuple(args, "lOi:pymarshal_write_long_to_file", &value, &filename, &version))
        return nullptr;
    FILE *fp = open_marshal_file(filename, "wb");
    if (!fp)
        return nullptr;
    PyMarshal_WriteLongToFile(value, fp, version);
    return written(fp);
}

static PyObject *pymarshal_write_object_to_file(PyObject *, PyObject *args) noexcept {
    PyObject *obj, *filename;
    int version;
    if (!PyArg_ParseTuple(args, "OOi:pymarshal_write_object_to_file", &obj, &filename, &version))
        return nullptr;
    FILE *fp = open_marshal_file(filename, "wb");
    if (!fp)
        return nullptr;
    PyMarshal_WriteObjectToFile(obj, fp, version);
    return written(fp);
}

static PyObject *pymarshal_read_short_from_file(PyObject *, PyObject *args) noexcept {
    PyObject *filename;
    if (!PyArg_ParseTuple(args, "O:pymarshal_read_short_from_file", &filename))
        return nullptr;
    FILE *fp = open_marshal_file(filename, "rb");
    if (!fp)
        return nullptr;
    int value = PyMarshal_ReadShortFromFile(fp);
    long pos = std::ftell(fp);
    std::fclose(fp);
    if (PyErr_Occurred())
        return nullptr;
    return Py_BuildValue("il", value, pos);
}

static PyObject *pymarshal_read_long_from_file(PyObject *, PyObject *args) noexcept {
    PyObject *filename;
    if (!PyArg_ParseTuple(args, "O:pymarshal_read_long_from_file", &filename))
        return nullptr;
    FILE *fp = open_marshal_file(filename, "rb");
    if (!fp)
        return nullptr;
    long value = PyMarshal_ReadLongFromFile(fp);
    long pos = std::ftell(fp);
    std::fclose(fp);
    if (PyErr_Occurred())
        return nullptr;
    return Py_BuildValue("ll", value, pos);
}

// The object readers: the object and the file position after it.
static PyObject *read_object(PyObject *args, const char *format,
                             PyObject *(*read)(FILE *)) noexcept {
    PyObject *filename;
    if (!PyArg_ParseTuple(args, format, &filename))
        return nullptr;
    FILE *fp = open_marshal_file(filename, "rb");
    if (!fp)
        return nullptr;
    PyObject *obj = read(fp);
    long pos = std::ftell(fp);
    std::fclose(fp);
    if (!obj)
        return nullptr;
    return Py_BuildValue("Nl", obj, pos);
}

static PyObject *pymarshal_read_last_object_from_file(PyObject *, PyObject *args) noexcept {
    return read_object(args, "O:pymarshal_read_last_object_from_file",
                       PyMarshal_ReadLastObjectFromFile);
}

static PyObject *pymarshal_read_object_from_file(PyObject *, PyObject *args) noexcept {
    return read_object(args, "O:pymarshal_read_object_from_file", PyMarshal_ReadObjectFromFile);
}

PyMethodDef hp_capsule_methods[] = {
    {"test_capsule", test_capsule, METH_NOARGS, nullptr},
    {"test_from_contiguous", test_from_contiguous, METH_NOARGS, nullptr},
    {"test_pep3118_obsolete_write_locks", test_pep3118_obsolete_write_locks, METH_NOARGS, nullptr},
    {"getbuffer_with_null_view", getbuffer_with_null_view, METH_O, nullptr},
    {"PyBuffer_SizeFromFormat", buffer_size_from_format, METH_VARARGS, nullptr},
    {"make_memoryview_from_NULL_pointer", make_memoryview_from_NULL_pointer, METH_NOARGS, nullptr},
    {"buffer_fill_info", buffer_fill_info, METH_VARARGS, nullptr},
    {"pymarshal_write_long_to_file", pymarshal_write_long_to_file, METH_VARARGS, nullptr},
    {"pymarshal_write_object_to_file", pymarshal_write_object_to_file, METH_VARARGS, nullptr},
    {"pymarshal_read_short_from_file", pymarshal_read_short_from_file, METH_VARARGS, nullptr},
    {"pymarshal_read_long_from_file", pymarshal_read_long_from_file, METH_VARARGS, nullptr},
    {"pymarshal_read_last_object_from_file", pymarshal_read_last_object_from_file, METH_VARARGS,
     nullptr},
    {"pymarshal_read_object_from_file", pymarshal_read_object_from_file, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
