// _tclbridge: file handlers and the creation of timer handlers.  The file-handler records form
// one process-wide list, touched only with the GIL held.
#include "_tclbridge.h"

/*@signet
module _tclbridge
@end*/

#include "signet/handlers.h"

// ---- file handlers ----------------------------------------------------------------------------

// Called by Tcl from the event loop, inside Tcl.
extern "C" void FileHandler(ClientData clientData, int mask) noexcept {
    auto *data = static_cast<FileHandlerData *>(clientData);
    CallbackRegion py;
    ext::Ref func = ext::Ref::borrow(data->func); // the call may delete the handler
    ext::Ref file = ext::Ref::borrow(data->file);
    ext::Ref r = ext::Ref::steal(PyObject_CallFunction(func.get(), "Oi", file.get(), mask));
    if (!r)
        tcl_store_callback_error();
}

static FileHandlerData *file_handler_data_new(PyObject *func, PyObject *file, int id) noexcept {
    auto *p = static_cast<FileHandlerData *>(PyMem_Malloc(sizeof(FileHandlerData)));
    if (!p)
        return reinterpret_cast<FileHandlerData *>(PyErr_NoMemory());
    p->func = Py_NewRef(func);
    p->file = Py_NewRef(file);
    p->id = id;
    p->next = HeadFHCD;
    HeadFHCD = p;
    return p;
}

static void file_handler_data_delete(int id) noexcept {
    FileHandlerData **pp = &HeadFHCD;
    while (FileHandlerData *p = *pp) {
        if (p->id == id) {
            *pp = p->next;
            Py_XDECREF(p->func);
            Py_XDECREF(p->file);
            PyMem_Free(p);
        } else {
            pp = &p->next;
        }
    }
}

/*@signet
class tkapp:
    def createfilehandler(self: TkappObject, file: object, mask: int, func: object, /): ...
@end*/
static PyObject *tkapp_createfilehandler_impl(TkappObject *self, PyObject *file, int mask,
                                              PyObject *func) noexcept {
    if (tkapp_check_apartment(self) < 0)
        return nullptr;
    int fd = PyObject_AsFileDescriptor(file);
    if (fd < 0)
        return nullptr;
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "bad argument list");
        return nullptr;
    }
    if (self->trace &&
        tkapp_trace(self, Py_BuildValue("(ssiiO)", "#", "createfilehandler", fd, mask, func)) < 0)
        return nullptr;
    FileHandlerData *data = file_handler_data_new(func, file, fd);
    if (!data)
        return nullptr;
    {
        TclRegion tcl;
        Tcl_CreateFileHandler(fd, mask, FileHandler, data);
    }
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def deletefilehandler(self: TkappObject, file: object, /): ...
@end*/
static PyObject *tkapp_deletefilehandler_impl(TkappObject *self, PyObject *file) noexcept {
    if (tkapp_check_apartment(self) < 0)
        return nullptr;
    int fd = PyObject_AsFileDescriptor(file);
    if (fd < 0)
        return nullptr;
    if (self->trace && tkapp_trace(self, Py_BuildValue("(ssi)", "#", "deletefilehandler", fd)) < 0)
        return nullptr;
    // Tcl first: once it no longer knows the handler, no event can reach the freed record.
    {
        TclRegion tcl;
        Tcl_DeleteFileHandler(fd);
    }
    file_handler_data_delete(fd);
    Py_RETURN_NONE;
}

// ---- timer handlers ---------------------------------------------------------------------------

/*@signet
class tkapp:
    def createtimerhandler(self: TkappObject, milliseconds: int, func: object, /): ...
@end*/
static PyObject *tkapp_createtimerhandler_impl(TkappObject *self, int milliseconds,
                                               PyObject *func) noexcept {
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "bad argument list");
        return nullptr;
    }
    if (tkapp_check_apartment(self) < 0)
        return nullptr;
    if (self->trace && tkapp_trace(self, Py_BuildValue("(siO)", "after", milliseconds, func)) < 0)
        return nullptr;
    TkttObject *v = tktt_new(func);
    if (!v)
        return nullptr;
    v->token = Tcl_CreateTimerHandler(milliseconds, TimerHandler, v);
    return reinterpret_cast<PyObject *>(v);
}

PyMethodDef tkapp_handler_methods[] = {
    tkapp_createfilehandler_METHODDEF,
    tkapp_deletefilehandler_METHODDEF,
    tkapp_createtimerhandler_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
