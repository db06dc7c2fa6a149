// _stableprobe: the file-object wrappers: a file object on a descriptor, reading a line,
// writing an object or a text, and the descriptor of an object.
#include "_stableprobe.h"
#include "util.h"

/*@signet
module _stableprobe
prefix sp_
limited
@end*/
#include "signet/file.h"

// `args` with the text arguments at every position of `positions` pinned (see sp_pin_args).
template <size_t N>
static PyObject *sp_pin_all(PyObject *args, const Py_ssize_t (&positions)[N]) noexcept {
    ext::Ref pinned = ext::Ref::borrow(args);
    for (Py_ssize_t pos : positions) {
        pinned = ext::Ref::steal(sp_pin_args(pinned.get(), pos));
        if (!pinned)
            return nullptr;
    }
    return pinned.release();
}

static PyObject *sp_pyfile_fromfd(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_all(raw_args, {1, 2, 4, 5, 6}));
    int fd, buffering, closefd;
    const char *name, *mode, *encoding, *errors, *newline;
    Py_ssize_t size;
    if (!args ||
        !PyArg_ParseTuple(args.get(), "iz#z#iz#z#z#i", &fd, &name, &size, &mode, &size, &buffering,
                          &encoding, &size, &errors, &size, &newline, &size, &closefd))
        return nullptr;
    return PyFile_FromFd(fd, name, mode, buffering, encoding, errors, newline, closefd);
}

/*@signet
def pyfile_getline(module, file: object, n: int, /): ...
@end*/
static PyObject *sp_pyfile_getline_impl(PyObject *, PyObject *file, int n) noexcept {
    return PyFile_GetLine(file, n);
}

/*@signet
def pyfile_writeobject(module, obj: object, file: object, flags: int, /): ...
@end*/
static PyObject *sp_pyfile_writeobject_impl(PyObject *, PyObject *obj, PyObject *file,
                                            int flags) noexcept {
    return sp_int_result(PyFile_WriteObject(ext::nullable(obj), ext::nullable(file), flags));
}

// A NULL text is read as one: refused.
static PyObject *sp_pyfile_writestring(PyObject *, PyObject *raw_args) noexcept {
    ext::Ref args = ext::Ref::steal(sp_pin_args(raw_args, 0));
    const char *str;
    Py_ssize_t size;
    PyObject *file;
    if (!args || !PyArg_ParseTuple(args.get(), "z#O", &str, &size, &file) || sp_null(str))
        return nullptr;
    return sp_int_result(PyFile_WriteString(str, ext::nullable(file)));
}

// The call reads a NULL object's type: refused.
/*@signet
def pyobject_asfiledescriptor(module, obj: object, /): ...
@end*/
static PyObject *sp_pyobject_asfiledescriptor_impl(PyObject *, PyObject *obj) noexcept {
    obj = ext::nullable(obj);
    if (sp_null(obj))
        return nullptr;
    return sp_int_result(PyObject_AsFileDescriptor(obj));
}

static PyMethodDef file_methods[] = {
    {"pyfile_fromfd", sp_pyfile_fromfd, METH_VARARGS, nullptr},
    sp_pyfile_getline_METHODDEF,
    sp_pyfile_writeobject_METHODDEF,
    {"pyfile_writestring", sp_pyfile_writestring, METH_VARARGS, nullptr},
    sp_pyobject_asfiledescriptor_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int sp_init_file(PyObject *m) noexcept { return PyModule_AddFunctions(m, file_methods); }
