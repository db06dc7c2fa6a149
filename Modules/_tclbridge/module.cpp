// _tclbridge: the module (single-phase, no per-module state), its process-wide state and its
// module-level functions.
#include "_tclbridge.h"

#include <tk.h>

// ---- process-wide state -----------------------------------------------------------------------
// The module keeps no per-module state (state size -1): one Tcl library serves the whole
// process, so its lock, its thread slot, the pending callback exception and the event-loop
// flags are process-wide too.  Everything below is read and written with the GIL held, except
// tcl_lock (taken without the GIL, freed with it), state_key (Tcl's own thread data),
// stdin_ready (set by the input hook's file handler inside Tcl, on the hook's thread) and the
// three Tcl mutexes (which guard the hand-over of cross-thread events).

PyThread_type_lock tcl_lock;
static bool tcl_lock_retired; // the lock went with a thread-enabled Tcl: never made again
Tcl_ThreadDataKey state_key;
int quit_main_loop;
int errorInCmd;
PyObject *excInCmd;
PyThreadState *event_tstate;
unsigned long event_thread;
int stdin_ready;
FileHandlerData *HeadFHCD;
Tcl_Mutex call_mutex, var_mutex, command_mutex;
int Tclbridge_busywaitinterval = 20;
PyObject *Tclbridge_TclError;
PyTypeObject *tkapp_type, *tktt_type, *tclobj_type;

/*@signet
module _tclbridge
prefix tcl_
@end*/

#include "signet/module.h"

void tcl_retire_lock() noexcept {
    if (tcl_lock) {
        PyThread_free_lock(tcl_lock);
        tcl_lock = nullptr;
    }
    tcl_lock_retired = true;
}

// ---- create -----------------------------------------------------------------------------------

/*@signet
def create(module, screenName: str(accept={str, NoneType}) = None, baseName: str = "",
           className: str = "Tk", interactive: bool = False, wantobjects: int = 0,
           wantTk: bool = True, sync: bool = False, use: str(accept={str, NoneType}) = None, /):
    """

  wantTk
    if false, then Tk_Init() doesn't get called
  sync
    if true, then pass -sync to wish
  use
    if not None, then pass -use to wish"""
@end*/
static PyObject *tcl_create_impl(PyObject *module, const char *screenName, const char *baseName,
                                 const char *className, int interactive, int wantobjects,
                                 int wantTk, int sync, const char *use) noexcept {
    (void)module;
    if (tcl_check_length(screenName) < 0 || tcl_check_length(baseName) < 0 ||
        tcl_check_length(className) < 0 || tcl_check_length(use) < 0)
        return nullptr;
    return tkapp_new(screenName, className, interactive, wantobjects, wantTk, sync, use);
}

// ---- busy-wait interval --------------------------------------------------------------------

/*@signet
def setbusywaitinterval(module, new_val: int, /):
    """Set the busy-wait interval in milliseconds between successive calls to Tcl_DoOneEvent in a threaded Python interpreter.

It should be set to a divisor of the maximum time between frames in an animation."""
@end*/
static PyObject *tcl_setbusywaitinterval_impl(PyObject *module, int new_val) noexcept {
    (void)module;
    if (new_val < 0) {
        PyErr_SetString(PyExc_ValueError, "busywaitinterval must be >= 0");
        return nullptr;
    }
    Tclbridge_busywaitinterval = new_val;
    Py_RETURN_NONE;
}

/*@signet
def getbusywaitinterval(module, /) -> int:
    "Return the current busy-wait interval between successive calls to Tcl_DoOneEvent in a threaded Python interpreter."
@end*/
static int tcl_getbusywaitinterval_impl(PyObject *module) noexcept {
    (void)module;
    return Tclbridge_busywaitinterval;
}

// ---- initialisation ---------------------------------------------------------------------------

static PyMethodDef tcl_functions[] = {
    tcl_create_METHODDEF,
    tcl_setbusywaitinterval_METHODDEF,
    tcl_getbusywaitinterval_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef tclbridge_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tclbridge",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = tcl_functions,
};

static int add_constants(PyObject *m) noexcept {
    static const ext::IntConstant constants[] = {
        {"READABLE", TCL_READABLE},       {"WRITABLE", TCL_WRITABLE},
        {"EXCEPTION", TCL_EXCEPTION},     {"WINDOW_EVENTS", TCL_WINDOW_EVENTS},
        {"FILE_EVENTS", TCL_FILE_EVENTS}, {"TIMER_EVENTS", TCL_TIMER_EVENTS},
        {"IDLE_EVENTS", TCL_IDLE_EVENTS}, {"ALL_EVENTS", TCL_ALL_EVENTS},
        {"DONT_WAIT", TCL_DONT_WAIT}};
    if (ext::add_int_constants(m, constants) < 0)
        return -1;
    if (PyModule_AddStringConstant(m, "TK_VERSION", TK_VERSION) < 0 ||
        PyModule_AddStringConstant(m, "TCL_VERSION", TCL_VERSION) < 0)
        return -1;
    return 0;
}

// Types are made once per process and published under the names the module has always used.
static int add_types(PyObject *m) noexcept {
    struct Row {
        PyType_Spec *spec;
        PyTypeObject **slot;
        const char *name;
    };
    const Row rows[] = {{&tkapp_spec, &tkapp_type, "TkappType"},
                        {&tktt_spec, &tktt_type, "TkttType"},
                        {&tclobj_spec, &tclobj_type, "Tcl_Obj"}};
    for (const Row &row : rows) {
        PyTypeObject *type = ext::add_type(m, row.spec, {.publish = false});
        if (!type)
            return -1;
        Py_XSETREF(*row.slot, type);
        if (PyModule_AddObjectRef(m, row.name, reinterpret_cast<PyObject *>(type)) < 0)
            return -1;
    }
    for (PyMethodDef *table : {tkapp_var_methods, tkapp_command_methods, tkapp_list_methods,
                               tkapp_loop_methods, tkapp_handler_methods})
        if (ext::add_methods(tkapp_type, table) < 0)
            return -1;
    return 0;
}

// Lets Tcl find its library relative to the interpreter's executable.
static void find_executable() noexcept {
    PyObject *exe = PySys_GetObject("executable"); // borrowed
    if (!exe || !PyUnicode_Check(exe))
        return;
    ext::Ref path = ext::Ref::steal(PyUnicode_EncodeFSDefault(exe));
    if (path)
        Tcl_FindExecutable(PyBytes_AS_STRING(path.get()));
}

PyMODINIT_FUNC PyInit__tclbridge() {
    if (!tcl_lock && !tcl_lock_retired && !(tcl_lock = PyThread_allocate_lock()))
        return PyErr_NoMemory();
    ext::Ref m = ext::Ref::steal(PyModule_Create2(&tclbridge_module, 1013));
    if (!m)
        return nullptr;
    PyObject *error = ext::add_exception(m.get(), "_tclbridge.TclError");
    if (!error)
        return nullptr;
    Py_XSETREF(Tclbridge_TclError, error);
    if (PyModule_AddFunctions(m.get(), tcl_list_functions) < 0 || add_constants(m.get()) < 0 ||
        add_types(m.get()) < 0)
        return nullptr;
    find_executable();
    if (PyErr_Occurred())
        return nullptr;
    return m.release();
}
