// _curses: the window type: its record's life, the encoding attribute and the derived windows.
// The drawing, input and display methods live in the window_*.cpp files.
#include "_curses.h"

#include <langinfo.h>

/*@signet
module _curses
prefix curses_
@end*/

// ---- creation and deallocation ---------------------------------------------------------------

static void delete_handle(WINDOW *win) noexcept {
    if (win && win != stdscr)
        delwin(win); // a failure leaves nothing to recover
}

PyObject *curses_window_new(WINDOW *win, const char *encoding, WindowObject *orig) noexcept {
    if (!encoding) {
        encoding = nl_langinfo(CODESET);
        if (!encoding || !*encoding)
            encoding = "utf-8";
    }
    WindowObject *self = PyObject_New(WindowObject, curses_window_type);
    if (!self) {
        delete_handle(win);
        return nullptr;
    }
    self->win = win;
    self->orig = nullptr;
    self->encoding = static_cast<char *>(PyMem_Malloc(std::strlen(encoding) + 1));
    if (!self->encoding) {
        Py_DECREF(self); // the deallocator deletes the handle
        return PyErr_NoMemory();
    }
    std::strcpy(self->encoding, encoding);
    self->orig = reinterpret_cast<WindowObject *>(Py_XNewRef(reinterpret_cast<PyObject *>(orig)));
    return reinterpret_cast<PyObject *>(self);
}

// The handle goes before the parent: a derived window is deleted while its parent still lives.
static void window_finalize(WindowObject *self) noexcept {
    delete_handle(std::exchange(self->win, nullptr));
    PyMem_Free(std::exchange(self->encoding, nullptr));
    Py_XDECREF(reinterpret_cast<PyObject *>(std::exchange(self->orig, nullptr)));
}

// ---- the encoding attribute ------------------------------------------------------------------

static PyObject *window_get_encoding(PyObject *self, void *) noexcept {
    return PyUnicode_DecodeUTF8(as_window(self)->encoding,
                                static_cast<Py_ssize_t>(std::strlen(as_window(self)->encoding)),
                                nullptr);
}

static int window_set_encoding(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "encoding may not be deleted");
        return -1;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting encoding to a non-string");
        return -1;
    }
    ext::Ref ascii = ext::Ref::steal(PyUnicode_AsASCIIString(value));
    if (!ascii)
        return -1;
    Py_ssize_t size = PyBytes_GET_SIZE(ascii.get());
    auto *copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(size) + 1));
    if (!copy) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, PyBytes_AS_STRING(ascii.get()), static_cast<size_t>(size) + 1);
    PyMem_Free(std::exchange(as_window(self)->encoding, copy));
    return 0;
}

// ---- derived windows -------------------------------------------------------------------------

#include "signet/window.h"

/*@signet
class window(name="_curses.window"):
    def subwin(self: WindowObject, nlines: int(group=-1), ncols: int(group=-1), begin_y: int,
               begin_x: int, /):
        "Create a sub-window (screen-relative coordinates)."
@end*/
static PyObject *curses_window_subwin_impl(WindowObject *self, int, int nlines, int ncols,
                                           int begin_y, int begin_x) noexcept {
    if (!curses_fit_dimensions({nlines, ncols, begin_y, begin_x}))
        return curses_null_error();
    WINDOW *win = is_pad(self->win) ? subpad(self->win, nlines, ncols, begin_y, begin_x)
                                    : subwin(self->win, nlines, ncols, begin_y, begin_x);
    if (!win)
        return curses_null_error();
    return curses_window_new(win, self->encoding, self);
}

/*@signet
class window:
    def derwin(self: WindowObject, nlines: int(group=-1), ncols: int(group=-1), begin_y: int,
               begin_x: int, /):
        "Create a sub-window (window-relative coordinates)."
@end*/
static PyObject *curses_window_derwin_impl(WindowObject *self, int, int nlines, int ncols,
                                           int begin_y, int begin_x) noexcept {
    if (!curses_fit_dimensions({nlines, ncols, begin_y, begin_x}))
        return curses_null_error();
    WINDOW *win = derwin(self->win, nlines, ncols, begin_y, begin_x);
    if (!win)
        return curses_null_error();
    return curses_window_new(win, nullptr, self); // the locale's encoding, not the parent's
}

// ---- tables ----------------------------------------------------------------------------------

static PyGetSetDef window_getset[] = {
    {"encoding", window_get_encoding, window_set_encoding,
     "the encoding used to encode and decode the window's characters and strings", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyMethodDef window_methods[] = {
    curses_window_subwin_METHODDEF,
    {"subpad", _PyCFunction_CAST(curses_window_subwin), METH_FASTCALL, curses_window_subwin__doc__},
    curses_window_derwin_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot window_slots[] = {{Py_tp_dealloc, (void *)ext::plain_dealloc<window_finalize>},
                                     {Py_tp_getset, window_getset},
                                     {Py_tp_methods, window_methods},
                                     {0, nullptr}};

// No GC: `orig` only points up the derivation chain, which can never close a cycle.
PyType_Spec window_spec = {
    .name = "_curses.window",
    .basicsize = sizeof(WindowObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = window_slots,
};
