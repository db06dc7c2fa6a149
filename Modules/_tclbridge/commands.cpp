// _tclbridge: Python callables as Tcl commands (createcommand, deletecommand) and the Tcl
// procedures behind them.
#include "_tclbridge.h"

/*@signet
module _tclbridge
@end*/

#include "signet/commands.h"

// The client data of one Python command; Tcl owns it and hands it to tkapp_command_delete.
struct CommandData {
    PyObject *self; // owned: the interpreter object, kept alive while the command exists
    PyObject *func; // owned: the callable
};

static void free_client_data(CommandData *data) noexcept {
    Py_XDECREF(data->self);
    Py_XDECREF(data->func);
    PyMem_Free(data);
}

// Called by Tcl in whatever thread is inside Tcl.  An exception becomes the pending callback
// exception; Tcl sees only TCL_ERROR.
extern "C" int tkapp_python_command(ClientData clientData, Tcl_Interp *interp, int objc,
                                    Tcl_Obj *const objv[]) noexcept {
    auto *data = static_cast<CommandData *>(clientData);
    CallbackRegion py;
    TkappObject *self = as_tkapp(data->self);
    ext::Ref args = ext::Ref::steal(PyTuple_New(objc > 0 ? objc - 1 : 0));
    if (!args) {
        tcl_store_callback_error();
        return TCL_ERROR;
    }
    for (int i = 1; i < objc; i++) {
        PyObject *arg =
            self->wantobjects >= 2 ? FromObj(self, objv[i]) : unicode_from_tcl_obj(objv[i]);
        if (!arg) {
            tcl_store_callback_error();
            return TCL_ERROR;
        }
        PyTuple_SET_ITEM(args.get(), i - 1, arg);
    }
    ext::Ref func = ext::Ref::borrow(data->func); // the call may delete the command
    ext::Ref res = ext::Ref::steal(PyObject_Call(func.get(), args.get(), nullptr));
    args.reset();
    Tcl_Obj *obj = res ? AsObj(res.get()) : nullptr;
    if (!obj) {
        tcl_store_callback_error();
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, obj);
    return TCL_OK;
}

extern "C" void tkapp_command_delete(ClientData clientData) noexcept {
    CallbackRegion py;
    free_client_data(static_cast<CommandData *>(clientData));
}

// A command created or deleted for another thread; the waiter owns what the fields point at.
struct CommandEvent {
    Tcl_Event ev;
    Tcl_Interp *interp;
    const char *name; // borrowed from the waiter
    int create;       // 1 create, 0 delete
    int *status;
    ClientData data; // creation only; Tcl owns it once the command exists
    Tcl_Condition *done;
};

// Runs in the interpreter's thread; touches no Python object.
extern "C" int tkapp_command_proc(Tcl_Event *evPtr, int) noexcept {
    auto *e = reinterpret_cast<CommandEvent *>(evPtr);
    if (e->create)
        *e->status = Tcl_CreateObjCommand(e->interp, e->name, tkapp_python_command, e->data,
                                          tkapp_command_delete) == nullptr;
    else
        *e->status = Tcl_DeleteCommand(e->interp, e->name);
    Tcl_MutexLock(&command_mutex);
    Tcl_ConditionNotify(e->done);
    Tcl_MutexUnlock(&command_mutex);
    return 1;
}

// Hands the creation or deletion to the interpreter's thread; the outcome in `*status`.
static int command_from_other_thread(TkappObject *self, const char *name, int create,
                                     ClientData data, int *status) noexcept {
    auto *e = reinterpret_cast<CommandEvent *>(Tcl_AttemptAlloc(sizeof(CommandEvent)));
    if (!e) {
        PyErr_NoMemory();
        return -1;
    }
    Tcl_Condition cond = nullptr;
    memset(e, 0, sizeof *e);
    e->ev.proc = tkapp_command_proc;
    e->interp = self->interp;
    e->name = name;
    e->create = create;
    e->status = status;
    e->data = data;
    e->done = &cond;
    tkapp_thread_send(self, &e->ev, &cond, &command_mutex);
    Tcl_ConditionFinalize(&cond);
    return 0;
}

/*@signet
class tkapp:
    def createcommand(self: TkappObject, name: str, func: object, /): ...
@end*/
static PyObject *tkapp_createcommand_impl(TkappObject *self, const char *name,
                                          PyObject *func) noexcept {
    if (tcl_check_length(name) < 0)
        return nullptr;
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "command not callable");
        return nullptr;
    }
    bool foreign = tkapp_foreign_thread(self);
    if (foreign && !tkapp_wait_for_mainloop(self))
        return nullptr;
    if (self->trace && tkapp_trace(self, Py_BuildValue("(ss()O)", "proc", name, func)) < 0)
        return nullptr;
    ext::Buffer<char> form;
    if (!(name = tcl_utf8_form(name, form)))
        return nullptr;
    auto *data = static_cast<CommandData *>(PyMem_Malloc(sizeof(CommandData)));
    if (!data)
        return PyErr_NoMemory();
    data->self = Py_NewRef(reinterpret_cast<PyObject *>(self));
    data->func = Py_NewRef(func);
    int status = 0;
    if (foreign) {
        if (command_from_other_thread(self, name, 1, data, &status) < 0) {
            free_client_data(data);
            return nullptr;
        }
    } else {
        TclRegion tcl;
        status = Tcl_CreateObjCommand(self->interp, name, tkapp_python_command, data,
                                      tkapp_command_delete) == nullptr;
    }
    if (status) {
        free_client_data(data);
        PyErr_SetString(Tclbridge_TclError, "can't create Tcl command");
        return nullptr;
    }
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def deletecommand(self: TkappObject, name: str, /): ...
@end*/
static PyObject *tkapp_deletecommand_impl(TkappObject *self, const char *name) noexcept {
    if (tcl_check_length(name) < 0)
        return nullptr;
    if (self->trace && tkapp_trace(self, Py_BuildValue("(sss)", "rename", name, "")) < 0)
        return nullptr;
    ext::Buffer<char> form;
    if (!(name = tcl_utf8_form(name, form)))
        return nullptr;
    int status;
    if (tkapp_foreign_thread(self)) {
        if (command_from_other_thread(self, name, 0, nullptr, &status) < 0)
            return nullptr;
    } else {
        TclRegion tcl;
        status = Tcl_DeleteCommand(self->interp, name);
    }
    if (status == -1) {
        PyErr_SetString(Tclbridge_TclError, "can't delete Tcl command");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef tkapp_command_methods[] = {
    tkapp_createcommand_METHODDEF,
    tkapp_deletecommand_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
