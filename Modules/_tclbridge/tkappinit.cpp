// _tclbridge: the start-up procedure of every interpreter and the other calls into Tk; the
// only source that includes Tk's header (it pulls in Xlib's macros).
#include "_tclbridge.h"

#include <tk.h>

int Tcl_AppInit(Tcl_Interp *interp) {
    if (Tcl_Init(interp) == TCL_ERROR)
        return TCL_ERROR;
    const char *skip = Tcl_GetVar(interp, "_tclbridge_skip_tk_init", TCL_GLOBAL_ONLY);
    if (skip && strcmp(skip, "1") == 0)
        return TCL_OK;
    if (Tk_Init(interp) == TCL_ERROR)
        return TCL_ERROR;
    Tk_MainWindow(interp);
    return TCL_OK;
}

int tk_init(Tcl_Interp *interp) noexcept { return Tk_Init(interp); }

int tk_num_main_windows() noexcept { return Tk_GetNumMainWindows(); }
