// _hostprobe: file objects; the printer that writes straight to a standard descriptor.
#include "_hostprobe.h"

/*@signet
module _hostprobe
prefix hp_
@end*/

#include "signet/file.h"

/*@signet
def pyfile_newstdprinter(module, fd: int, /):
    ...
@end*/
static PyObject *hp_pyfile_newstdprinter_impl(PyObject *, int fd) noexcept {
    PyObject *printer = PyFile_NewStdPrinter(fd);
    // The printer refuses descriptors other than 1 and 2 without setting an exception.
    if (!printer && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "bad argument to internal function");
    return printer;
}

static PyMethodDef file_methods[] = {
    hp_pyfile_newstdprinter_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

int hp_init_file(PyObject *m) noexcept { return PyModule_AddFunctions(m, file_methods); }
