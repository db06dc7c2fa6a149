// _tclbridge: the event loops: mainloop, and the input hook that serves Tcl events while the
// interpreter's line reader waits.
#include "_tclbridge.h"

#include <cstdio>

extern "C" void MyFileProc(ClientData, int) noexcept { stdin_ready = 1; }

// Called by the line reader with the GIL released.  It holds only the installing thread's
// thread state, so on any other thread it returns at once.
extern "C" int EventHook() noexcept {
    if (PyThread_get_thread_ident() != event_thread)
        return 0;
    ext::GilRestored gil(event_tstate);
    stdin_ready = 0;
    errorInCmd = 0;
    int fd = fileno(stdin);
    Tcl_CreateFileHandler(fd, TCL_READABLE, MyFileProc, nullptr);
    while (!errorInCmd && !stdin_ready) {
        int result;
        {
            TclRegion tcl;
            result = Tcl_DoOneEvent(TCL_DONT_WAIT);
            tcl.pause();
            if (result == 0)
                tcl_sleep(Tclbridge_busywaitinterval);
        }
        if (result < 0)
            break;
    }
    Tcl_DeleteFileHandler(fd);
    if (errorInCmd) {
        errorInCmd = 0;
        if (PyObject *exc = std::exchange(excInCmd, nullptr)) {
            PyErr_SetRaisedException(exc);
            PyErr_Print();
        }
    }
    return 0;
}

void tcl_enable_event_hook() noexcept {
    if (!PyOS_InputHook) {
        event_tstate = PyThreadState_Get();
        event_thread = PyThread_get_thread_ident();
        PyOS_InputHook = EventHook;
    }
}

void tcl_disable_event_hook() noexcept {
    if (tk_num_main_windows() == 0 && PyOS_InputHook == EventHook)
        PyOS_InputHook = nullptr;
}

// ---- mainloop ---------------------------------------------------------------------------------

/*@signet
module _tclbridge
@end*/

#include "signet/eventloop.h"

/*@signet
class tkapp:
    def mainloop(self: TkappObject, threshold: int = 0, /): ...
@end*/
static PyObject *tkapp_mainloop_impl(TkappObject *self, int threshold) noexcept {
    if (tkapp_check_apartment(self) < 0)
        return nullptr;
    self->dispatching = 1;
    quit_main_loop = 0;
    while (tk_num_main_windows() > threshold && !quit_main_loop && !errorInCmd) {
        int result;
        if (self->threaded) {
            // Waits inside Tcl for the next event of any kind.
            TclRegion tcl;
            result = Tcl_DoOneEvent(0);
        } else {
            TclRegion tcl;
            result = Tcl_DoOneEvent(TCL_DONT_WAIT);
            tcl.pause();
            if (result == 0)
                tcl_sleep(Tclbridge_busywaitinterval);
        }
        if (PyErr_CheckSignals() < 0) {
            self->dispatching = 0;
            return nullptr;
        }
        if (result < 0)
            break;
    }
    self->dispatching = 0;
    quit_main_loop = 0;
    if (errorInCmd) {
        errorInCmd = 0;
        if (PyObject *exc = std::exchange(excInCmd, nullptr)) {
            PyErr_SetRaisedException(exc);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

/*@signet
class tkapp:
    def quit(self: TkappObject, /): ...
@end*/
static PyObject *tkapp_quit_impl(TkappObject *self) noexcept {
    (void)self;
    quit_main_loop = 1;
    Py_RETURN_NONE;
}

PyMethodDef tkapp_loop_methods[] = {
    tkapp_mainloop_METHODDEF,
    tkapp_quit_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
