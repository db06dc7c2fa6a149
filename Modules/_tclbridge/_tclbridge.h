// _tclbridge: records, process-wide state and the declarations its sources share.  Tk's own
// header (which pulls in Xlib) is included only in tkappinit.cpp.
#pragma once

#include "ext/ext.h"

#include <optional>
#include <pythread.h>
#include <tcl.h>

// ---- records --------------------------------------------------------------------------------

// One Tcl interpreter.  Its thread (`thread_id`) is the only one that runs Tcl in it when Tcl is
// thread-enabled; other threads hand their calls over through Tcl's event queue.
struct TkappObject {
    PyObject_HEAD
    Tcl_Interp *interp;     // owned: deleted by the deallocator (or by thread_id, see tkapp.cpp)
    int wantobjects;        // 0: results as str; 1: by Tcl type; 2+: command arguments too
    int threaded;           // 1 when Tcl is thread-enabled
    Tcl_ThreadId thread_id; // the apartment: the thread that created the interpreter
    int dispatching;        // 1 while thread_id serves events (mainloop, willdispatch)
    PyObject *trace;        // owned or null: the tracing callable
    // Tcl object types looked up at creation; any may be null (BignumType is learnt later).
    const Tcl_ObjType *OldBooleanType, *BooleanType, *ByteArrayType, *DoubleType, *IntType,
        *WideIntType, *BignumType, *ListType, *StringType, *UTF32StringType;
};

// A Tcl value with no Python counterpart; handing it back to Tcl passes the same Tcl object.
struct TclObjObject {
    PyObject_HEAD
    Tcl_Obj *value;   // one Tcl reference held
    PyObject *string; // owned or null: the str form, cached by the `string` attribute
};

inline TkappObject *as_tkapp(PyObject *self) noexcept {
    return reinterpret_cast<TkappObject *>(self);
}

// ---- process-wide state (module.cpp) --------------------------------------------------------

// The Tcl lock serialises entries into a Tcl that is not thread-enabled; null for good once a
// thread-enabled interpreter has been created.
extern PyThread_type_lock tcl_lock;
// Frees the Tcl lock for good (the first thread-enabled interpreter: every interpreter reports
// the same library, so no thread has entered Tcl through the module yet).
void tcl_retire_lock() noexcept;
extern Tcl_ThreadDataKey state_key; // per thread: the PyThreadState inside Tcl, else null
extern int quit_main_loop;          // set by quit(); GIL
extern int errorInCmd;              // a callback raised: excInCmd waits; GIL
extern PyObject *excInCmd;          // owned or null; GIL
extern PyThreadState *event_tstate; // borrowed: the thread state that installed the input hook
extern unsigned long event_thread;  // that thread's id: the hook serves no other thread
extern int stdin_ready;             // standard input became readable while the hook ran
// One createfilehandler call; the records form the list HeadFHCD, newest first.
struct FileHandlerData {
    PyObject *func; // owned: the callable
    PyObject *file; // owned: the file object as given
    int id;         // its descriptor
    FileHandlerData *next;
};
extern FileHandlerData *HeadFHCD;                          // owned list; GIL
extern Tcl_Mutex call_mutex, var_mutex, command_mutex;     // cross-thread hand-over
extern int Tclbridge_busywaitinterval;                     // ms; GIL
extern PyObject *Tclbridge_TclError;                       // owned: _tclbridge.TclError
extern PyTypeObject *tkapp_type, *tktt_type, *tclobj_type; // owned

// ---- regions (threads.cpp) ------------------------------------------------------------------

// The thread-data slot: the Python thread state of this thread while it is inside Tcl.
PyThreadState **tcl_state_slot() noexcept;

// Tcl region: the GIL released, the Tcl lock taken (where it exists), the thread state in the
// slot.  overlap() takes the GIL back while still inside Tcl (to convert a result); pause()
// leaves Tcl but keeps the GIL released (to sleep between events).  The scope end undoes what
// is left, in the order slot, Tcl lock, GIL.
class TclRegion {
  public:
    TclRegion() noexcept;
    ~TclRegion();
    TclRegion(const TclRegion &) = delete;
    TclRegion &operator=(const TclRegion &) = delete;
    void overlap() noexcept;
    void pause() noexcept;

  private:
    void leave_tcl() noexcept;
    std::optional<ext::GilReleased> gil_;
    PyThreadState **slot_; // this thread's slot, looked up once
    bool in_tcl_ = true;
};

// Python region, inside a procedure that Tcl calls back: the thread state is taken from the
// slot, the Tcl lock released and the GIL re-taken; the scope end reverses it.  A thread that
// entered Tcl without the module (no state in the slot) gets the GIL through PyGILState.
class CallbackRegion {
  public:
    CallbackRegion() noexcept;
    ~CallbackRegion();
    CallbackRegion(const CallbackRegion &) = delete;
    CallbackRegion &operator=(const CallbackRegion &) = delete;

  private:
    PyThreadState **slot_;
    PyThreadState *tstate_;
    std::optional<ext::GilRestored> restored_;
    std::optional<ext::GilAcquired> acquired_;
};

// Millisecond sleep; called with the GIL released.
void tcl_sleep(int milli) noexcept;
// RuntimeError "Calling Tcl from different apartment" on a foreign thread; 0 or -1.
int tkapp_check_apartment(TkappObject *self) noexcept;
// True when the call must be handed over to the interpreter's thread.
inline bool tkapp_foreign_thread(TkappObject *self) noexcept {
    return self->threaded && self->thread_id != Tcl_GetCurrentThread();
}
// Waits about one second for the interpreter's thread to dispatch; 1, or 0 with RuntimeError.
int tkapp_wait_for_mainloop(TkappObject *self) noexcept;
// Queues `ev` to the interpreter's thread and waits (GIL released) until it has been served.
void tkapp_thread_send(TkappObject *self, Tcl_Event *ev, Tcl_Condition *cond,
                       Tcl_Mutex *mutex) noexcept;
// What a served hand-over left: its result, or null with its exception (the exception it
// recorded, else TclError) raised in this thread.
PyObject *tkapp_handed_back(PyObject *res, PyObject *exc) noexcept;
// Records the exception being raised as the pending callback exception.
void tcl_store_callback_error() noexcept;
// Calls the tracing function with `args` (a new reference, or null when building it failed);
// 0, or -1 with an exception set.
int tkapp_trace(TkappObject *self, PyObject *args) noexcept;

// ---- conversion and errors (convert.cpp) ----------------------------------------------------

// The one translator of Tcl errors: TclError with the interpreter's result; an exception
// already set stands.  Returns nullptr.
PyObject *tcl_error(TkappObject *self) noexcept;
// Python -> Tcl: an object without a reference taken for the caller (count 0 when new), or
// null with an exception set.
Tcl_Obj *AsObj(PyObject *value) noexcept;
// Tcl -> Python by the value's Tcl type.
PyObject *FromObj(TkappObject *tkapp, Tcl_Obj *value) noexcept;
PyObject *unicode_from_tcl_string_and_size(const char *s, Py_ssize_t size) noexcept;
PyObject *unicode_from_tcl_string(const char *s) noexcept;
PyObject *unicode_from_tcl_obj(Tcl_Obj *value) noexcept;
PyObject *tkapp_unicode_result(TkappObject *self) noexcept;
PyObject *tkapp_object_result(TkappObject *self) noexcept;
PyObject *from_bignum_obj(TkappObject *tkapp, Tcl_Obj *value) noexcept;
// OverflowError "string is too long" for a UTF-8 length of INT_MAX or more; 0 or -1.
int tcl_check_length(const char *s) noexcept;
int tcl_check_length(Py_ssize_t size) noexcept;

// Tcl stores characters beyond U+FFFF as surrogate pairs, each as three bytes; strict UTF-8
// with four-byte sequences is rewritten into that form.  Returns `s` itself when it holds no
// four-byte sequence, else the rewritten copy held in `storage`; null with MemoryError.
const char *tcl_utf8_form(const char *s, ext::Buffer<char> &storage) noexcept;

// ---- Tcl_Obj (tclobj.cpp) -------------------------------------------------------------------

PyObject *tclobj_new(Tcl_Obj *arg) noexcept;
inline bool is_tclobj(PyObject *o) noexcept { return Py_IS_TYPE(o, tclobj_type); }
inline Tcl_Obj *tclobj_value(PyObject *o) noexcept {
    return reinterpret_cast<TclObjObject *>(o)->value;
}
extern PyType_Spec tclobj_spec;

// ---- timer token (timertoken.cpp) -----------------------------------------------------------

// A pending Tcl timer.  While pending it holds one reference on itself for Tcl, dropped by the
// timer when it fires or by a deletion on the creating thread.
struct TkttObject {
    PyObject_HEAD
    Tcl_TimerToken token; // Tcl's token; null once deleted on the creating thread
    PyObject *func;       // owned or null: null once fired or deleted
    int pending;          // 1 while the self-reference for Tcl is held
    Tcl_ThreadId owner;   // the creating thread: Tcl's timer list is per thread
};
extern PyType_Spec tktt_spec;
// A new token for `func`, holding its self-reference; the caller sets `token`.
TkttObject *tktt_new(PyObject *func) noexcept;
extern "C" void TimerHandler(ClientData clientData) noexcept;

// ---- tkapp (tkapp.cpp) ----------------------------------------------------------------------

extern PyType_Spec tkapp_spec;
// Further method tables of tkapp, one per concern file, added by the initialisation.
extern PyMethodDef tkapp_var_methods[];     // vars.cpp
extern PyMethodDef tkapp_command_methods[]; // commands.cpp
extern PyMethodDef tkapp_list_methods[];    // lists.cpp
extern PyMethodDef tkapp_loop_methods[];    // eventloop.cpp
extern PyMethodDef tkapp_handler_methods[]; // handlers.cpp
extern PyMethodDef tcl_list_functions[];    // lists.cpp: _flatten
PyObject *tkapp_new(const char *screenName, const char *className, int interactive, int wantobjects,
                    int wantTk, int sync, const char *use) noexcept;

// ---- Tk (tkappinit.cpp: the only file that includes Tk's header) ---------------------------

// Tcl_AppInit (declared by tcl.h): the start-up procedure of every new interpreter.
int tk_init(Tcl_Interp *interp) noexcept;
int tk_num_main_windows() noexcept;

// ---- event loop (eventloop.cpp) -------------------------------------------------------------

// Installs the input hook unless one is installed; removes ours once no main window is left.
void tcl_enable_event_hook() noexcept;
void tcl_disable_event_hook() noexcept;
