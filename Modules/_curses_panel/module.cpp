// _curses_panel: panel stacks over curses window objects (the panelw library).  _curses is
// reached only through its capsule: the window type for argument checks and the initscr check.
#include "ext/ext.h"
#include "py_curses/window.h"

#include <panel.h>

// ---- records ---------------------------------------------------------------------------------

struct curses_panel_state {
    PyObject *error;         // owned: _curses_panel.error
    PyTypeObject *PanelType; // owned: _curses_panel.panel
    auto refs() { return std::tie(error, PanelType); }
};

// One library panel.  Its user pointer slot holds a strong reference to the user object, or
// NULL.
struct PanelObject {
    PyObject_HEAD
    PANEL *pan;       // owned: deleted at dealloc
    WindowObject *wo; // owned: the window shown; NULL only while a failed new_panel unwinds
};

// ---- process-wide records --------------------------------------------------------------------
// The module refuses a second interpreter, so these are the one interpreter's; the GIL guards
// both (nothing here has a lock of its own).

// The capsule's block, written by every exec step; the capsule keeps it alive.
static void **curses_api = nullptr;

static PyTypeObject *window_type() noexcept {
    return static_cast<PyTypeObject *>(curses_api[int(CursesApi::WindowType)]);
}

static bool require_initscr() noexcept {
    return reinterpret_cast<CursesCheck>(curses_api[int(CursesApi::Initialised)])() != 0;
}

// Maps library panels back to their objects: one node per live panel object, newest first.
// The node borrows its object; the object's dealloc unlinks it.
struct PanelNode {
    PanelObject *po;
    PanelNode *next; // owned (PyMem)
};
static PanelNode *panel_list = nullptr;

// 0, or -1 with MemoryError and nothing linked.
static int link_panel(PanelObject *po) noexcept {
    auto *node = static_cast<PanelNode *>(PyMem_Malloc(sizeof(PanelNode)));
    if (!node) {
        PyErr_NoMemory();
        return -1;
    }
    node->po = po;
    node->next = panel_list;
    panel_list = node;
    return 0;
}

// False when `po` has no node.
static bool unlink_panel(PanelObject *po) noexcept {
    for (PanelNode **link = &panel_list; *link; link = &(*link)->next) {
        if ((*link)->po == po) {
            PanelNode *node = *link;
            *link = node->next;
            PyMem_Free(node);
            return true;
        }
    }
    return false;
}

// Borrowed: the object of `pan`, or NULL for a panel made outside this module.
static PanelObject *find_panel(PANEL *pan) noexcept {
    for (PanelNode *node = panel_list; node; node = node->next)
        if (node->po->pan == pan)
            return node->po;
    return nullptr;
}

/*@signet
module _curses_panel
prefix panel_
@end*/
#include "signet/module.h"

// ---- errors ----------------------------------------------------------------------------------

static PyObject *check_err(curses_panel_state *st, int code, const char *fname) noexcept {
    if (code != ERR)
        Py_RETURN_NONE;
    if (!PyErr_Occurred())
        PyErr_Format(st->error, "%s() returned ERR", fname);
    return nullptr;
}

static PyObject *panel_error(curses_panel_state *st, const char *message) noexcept {
    PyErr_SetString(st->error, message);
    return nullptr;
}

// A new reference to the object of `pan`; None for no panel.
static PyObject *panel_result(PANEL *pan, const char *fname) noexcept {
    if (!pan)
        Py_RETURN_NONE;
    PanelObject *po = find_panel(pan);
    if (!po) {
        PyErr_Format(PyExc_RuntimeError, "%s: can't find Panel Object", fname);
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(po));
}

// ---- the panel type --------------------------------------------------------------------------

static PyObject *panel_new_object(curses_panel_state *st, WindowObject *win) noexcept {
    PANEL *pan = new_panel(win->win);
    if (!pan)
        return panel_error(st, "curses function returned NULL");
    PanelObject *po = PyObject_New(PanelObject, st->PanelType);
    if (!po) {
        del_panel(pan);
        return nullptr;
    }
    po->pan = pan;
    po->wo = nullptr;
    if (link_panel(po) < 0) {
        Py_DECREF(po); // the dealloc deletes the library panel
        return nullptr;
    }
    po->wo = reinterpret_cast<WindowObject *>(Py_NewRef(reinterpret_cast<PyObject *>(win)));
    return reinterpret_cast<PyObject *>(po);
}

// Everything the library and the list know of the panel goes before any reference does: the
// user object's or the window's finalizer may walk the stack and must not find this object.
static void panel_finalize(PanelObject *po) noexcept {
    auto *user = static_cast<PyObject *>(const_cast<void *>(panel_userptr(po->pan)));
    if (user)
        set_panel_userptr(po->pan, nullptr);
    if (po->wo && !unlink_panel(po)) {
        // Unreachable while every object with a window has its node; a dealloc must not leave
        // an exception behind, so it is reported and the freeing goes on.
        PyObject *pending = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "remove_lop: can't find Panel Object");
        PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(po));
        PyErr_SetRaisedException(pending);
    }
    // The library panel goes before its window: the window's dealloc deletes the WINDOW.
    del_panel(po->pan);
    po->pan = nullptr;
    Py_XDECREF(user);
    Py_CLEAR(po->wo);
}

/*@signet
class panel(name="_curses_panel.panel"):
    def above(self: PanelObject, /):
        "Return the panel above the current panel."
@end*/
static PyObject *panel_panel_above_impl(PanelObject *self) noexcept {
    return panel_result(panel_above(self->pan), "panel_above");
}

/*@signet
class panel:
    def below(self: PanelObject, /):
        "Return the panel below the current panel."
@end*/
static PyObject *panel_panel_below_impl(PanelObject *self) noexcept {
    return panel_result(panel_below(self->pan), "panel_below");
}

/*@signet
class panel:
    def bottom(self: PanelObject, cls: defining_class, /):
        "Push the panel to the bottom of the stack."
@end*/
static PyObject *panel_panel_bottom_impl(PanelObject *self, PyTypeObject *cls) noexcept {
    return check_err(ext::class_state<curses_panel_state>(cls), bottom_panel(self->pan), "bottom");
}

/*@signet
class panel:
    def hidden(self: PanelObject, /):
        "Return True if the panel is hidden (not visible), False otherwise."
@end*/
static PyObject *panel_panel_hidden_impl(PanelObject *self) noexcept {
    return PyBool_FromLong(panel_hidden(self->pan));
}

/*@signet
class panel:
    def hide(self: PanelObject, cls: defining_class, /):
        """Hide the panel.

This does not delete the object, it just makes the window on screen invisible."""
@end*/
static PyObject *panel_panel_hide_impl(PanelObject *self, PyTypeObject *cls) noexcept {
    return check_err(ext::class_state<curses_panel_state>(cls), hide_panel(self->pan), "hide");
}

/*@signet
class panel:
    def move(self: PanelObject, cls: defining_class, y: int, x: int, /):
        "Move the panel to the screen coordinates (y, x)."
@end*/
static PyObject *panel_panel_move_impl(PanelObject *self, PyTypeObject *cls, int y,
                                       int x) noexcept {
    return check_err(ext::class_state<curses_panel_state>(cls), move_panel(self->pan, y, x),
                     "move_panel");
}

/*@signet
class panel:
    def replace(self: PanelObject, cls: defining_class, win: object, /):
        "Change the window associated with the panel to the window win."
@end*/
static PyObject *panel_panel_replace_impl(PanelObject *self, PyTypeObject *cls,
                                          PyObject *arg) noexcept {
    // Checked here: the message names the argument by its position, as a method's does.
    if (!PyObject_TypeCheck(arg, window_type())) {
        _PyArg_BadArgument("replace", "argument 1", window_type()->tp_name, arg);
        return nullptr;
    }
    auto *win = reinterpret_cast<WindowObject *>(arg);
    // Every object reached from Python has its node, so the object to update is self.
    if (replace_panel(self->pan, win->win) == ERR)
        return panel_error(ext::class_state<curses_panel_state>(cls),
                           "replace_panel() returned ERR");
    WindowObject *old = std::exchange(
        self->wo, reinterpret_cast<WindowObject *>(Py_NewRef(reinterpret_cast<PyObject *>(win))));
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

/*@signet
class panel:
    def set_userptr(self: PanelObject, cls: defining_class, obj: object, /):
        "Set the panel's user pointer to obj."
@end*/
static PyObject *panel_panel_set_userptr_impl(PanelObject *self, PyTypeObject *cls,
                                              PyObject *obj) noexcept {
    if (!require_initscr())
        return nullptr;
    auto *old = static_cast<PyObject *>(const_cast<void *>(panel_userptr(self->pan)));
    int rc = set_panel_userptr(self->pan, Py_NewRef(obj));
    if (rc == ERR)
        Py_DECREF(obj);
    else
        Py_XDECREF(old);
    return check_err(ext::class_state<curses_panel_state>(cls), rc, "set_panel_userptr");
}

/*@signet
class panel:
    def show(self: PanelObject, cls: defining_class, /):
        "Display the panel (which might have been hidden)."
@end*/
static PyObject *panel_panel_show_impl(PanelObject *self, PyTypeObject *cls) noexcept {
    return check_err(ext::class_state<curses_panel_state>(cls), show_panel(self->pan), "show");
}

/*@signet
class panel:
    def top(self: PanelObject, cls: defining_class, /):
        "Push panel to the top of the stack."
@end*/
static PyObject *panel_panel_top_impl(PanelObject *self, PyTypeObject *cls) noexcept {
    return check_err(ext::class_state<curses_panel_state>(cls), top_panel(self->pan), "top");
}

/*@signet
class panel:
    def userptr(self: PanelObject, cls: defining_class, /):
        "Return the user pointer for the panel."
@end*/
static PyObject *panel_panel_userptr_impl(PanelObject *self, PyTypeObject *cls) noexcept {
    if (!require_initscr())
        return nullptr;
    auto *user = static_cast<PyObject *>(const_cast<void *>(panel_userptr(self->pan)));
    if (!user)
        return panel_error(ext::class_state<curses_panel_state>(cls), "no userptr set");
    return Py_NewRef(user);
}

/*@signet
class panel:
    def window(self: PanelObject, /):
        "Return the window object associated with the panel."
@end*/
static PyObject *panel_panel_window_impl(PanelObject *self) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject *>(self->wo));
}

static PyMethodDef panel_methods[] = {
    panel_panel_above_METHODDEF,
    panel_panel_below_METHODDEF,
    panel_panel_bottom_METHODDEF,
    panel_panel_hidden_METHODDEF,
    panel_panel_hide_METHODDEF,
    panel_panel_move_METHODDEF,
    panel_panel_replace_METHODDEF,
    panel_panel_set_userptr_METHODDEF,
    panel_panel_show_METHODDEF,
    panel_panel_top_METHODDEF,
    panel_panel_userptr_METHODDEF,
    panel_panel_window_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot panel_slots[] = {{Py_tp_dealloc, (void *)ext::plain_dealloc<panel_finalize>},
                                    {Py_tp_methods, panel_methods},
                                    {0, nullptr}};

static PyType_Spec panel_spec = {
    .name = "_curses_panel.panel",
    .basicsize = sizeof(PanelObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = panel_slots,
};

// ---- module functions ------------------------------------------------------------------------

/*@signet
def bottom_panel(module, /):
    "Return the bottom panel in the panel stack."
@end*/
static PyObject *panel_bottom_panel_impl(PyObject *) noexcept {
    if (!require_initscr())
        return nullptr;
    return panel_result(panel_above(nullptr), "panel_above");
}

/*@signet
def new_panel(module, win: object(subclass_of="window_type()", type="WindowObject *"), /):
    "Return a panel object, associating it with the given window win."
@end*/
static PyObject *panel_new_panel_impl(PyObject *module, WindowObject *win) noexcept {
    return panel_new_object(ext::module_state<curses_panel_state>(module), win);
}

/*@signet
def top_panel(module, /):
    "Return the top panel in the panel stack."
@end*/
static PyObject *panel_top_panel_impl(PyObject *) noexcept {
    if (!require_initscr())
        return nullptr;
    return panel_result(panel_below(nullptr), "panel_below");
}

/*@signet
def update_panels(module, /):
    """Updates the virtual screen after changes in the panel stack.

This does not call curses.doupdate(), so you'll have to do this yourself."""
@end*/
static PyObject *panel_update_panels_impl(PyObject *) noexcept {
    if (!require_initscr())
        return nullptr;
    update_panels();
    Py_RETURN_NONE;
}

static PyMethodDef curses_panel_methods[] = {
    panel_bottom_panel_METHODDEF,
    panel_new_panel_METHODDEF,
    panel_top_panel_METHODDEF,
    panel_update_panels_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- module ----------------------------------------------------------------------------------

static int panel_exec(PyObject *module) noexcept {
    curses_panel_state *st = ext::module_state<curses_panel_state>(module);
    if (!(st->PanelType = ext::add_type(module, &panel_spec)))
        return -1;
    // Imports _curses as a side effect; its capsule owns the block.
    auto *api = static_cast<void **>(PyCapsule_Import(CURSES_CAPSULE_NAME, 1));
    if (!api)
        return -1;
    curses_api = api;
    if (!(st->error = ext::add_exception(module, "_curses_panel.error")))
        return -1;
    ext::Ref version = ext::Ref::steal(PyUnicode_FromString("2.1"));
    if (!version || PyModule_AddObjectRef(module, "version", version.get()) < 0 ||
        PyModule_AddObjectRef(module, "__version__", version.get()) < 0)
        return -1;
    return 0;
}

// One interpreter only: the panel list and the capsule block are process-wide.  The GIL stays
// required, since it is what guards them.
static PyModuleDef_Slot curses_panel_slots[] = {
    {Py_mod_exec, (void *)panel_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr}};

static PyModuleDef curses_panel_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_curses_panel",
    .m_doc = nullptr,
    .m_size = sizeof(curses_panel_state),
    .m_methods = curses_panel_methods,
    .m_slots = curses_panel_slots,
    .m_traverse = ext::module_traverse<curses_panel_state>,
    .m_clear = ext::module_clear<curses_panel_state>,
    .m_free = ext::module_free<curses_panel_state>,
};

PyMODINIT_FUNC PyInit__curses_panel() { return PyModuleDef_Init(&curses_panel_module); }
