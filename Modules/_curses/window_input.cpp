// _curses: the window methods that read keys and strings through a window, read back what it
// holds, and report its geometry and change state.  The four keyboard reads release the GIL
// around the move and the read only, and run the signal handlers when the read gives ERR.
#include "_curses.h"

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/window_input.h"

// The string reads' buffer: at most 1023 bytes and always a NUL.
constexpr int READ_BUFFER = 1024;

// Runs without the GIL: touches only the library window.
static int read_key(WINDOW *win, bool move, int y, int x) noexcept {
    if (move && wmove(win, y, x) == ERR)
        return ERR;
    return wgetch(win);
}

// After ERR: a signal handler's exception, else _curses.error "no input".  Returns false.
static bool no_input() noexcept {
    if (PyErr_CheckSignals() < 0)
        return false;
    curses_raise("no input");
    return false;
}

/*@signet
class window(name="_curses.window"):
    def getch(self: WindowObject, y: int(group=1), x: int(group=1), /):
        """Get a character code from terminal keyboard.

  y
    Y-coordinate.
  x
    X-coordinate.

The integer returned does not have to be in ASCII range: function keys,
keypad keys and so on return numbers higher than 256.  In no-delay mode, -1
is returned if there is no input, else getch() waits until a key is pressed."""
@end*/
static PyObject *curses_window_getch_impl(WindowObject *self, int group_right_1, int y,
                                          int x) noexcept {
    WINDOW *win = self->win;
    int code;
    {
        ext::GilReleased unlocked;
        code = read_key(win, group_right_1, y, x);
    }
    if (code == ERR && PyErr_CheckSignals() < 0)
        return nullptr;
    return PyLong_FromLong(code);
}

/*@signet
class window:
    def getkey(self: WindowObject, y: int(group=1), x: int(group=1), /):
        """Get a character (string) from terminal keyboard.

  y
    Y-coordinate.
  x
    X-coordinate.

Returning a string instead of an integer, as getch() does.  Function keys,
keypad keys and other special keys return a multibyte string containing the
key name.  In no-delay mode, an exception is raised if there is no input."""
@end*/
static PyObject *curses_window_getkey_impl(WindowObject *self, int group_right_1, int y,
                                           int x) noexcept {
    WINDOW *win = self->win;
    int code;
    {
        ext::GilReleased unlocked;
        code = read_key(win, group_right_1, y, x);
    }
    if (code == ERR) {
        no_input();
        return nullptr;
    }
    if (code <= 255)
        return PyUnicode_FromOrdinal(code); // U+0000..U+00FF, not through the encoding
    const char *name = keyname(code);
    return PyUnicode_DecodeUTF8(name ? name : "",
                                name ? static_cast<Py_ssize_t>(std::strlen(name)) : 0, nullptr);
}

/*@signet
class window:
    def get_wch(self: WindowObject, y: int(group=1), x: int(group=1), /):
        """Get a wide character from terminal keyboard.

  y
    Y-coordinate.
  x
    X-coordinate.

Return a character for most keys, or an integer for function keys,
keypad keys, and other special keys."""
@end*/
static PyObject *curses_window_get_wch_impl(WindowObject *self, int group_right_1, int y,
                                            int x) noexcept {
    WINDOW *win = self->win;
    wint_t wch = 0;
    int kind;
    {
        ext::GilReleased unlocked;
        kind = group_right_1 && wmove(win, y, x) == ERR ? ERR : wget_wch(win, &wch);
    }
    if (kind == ERR) {
        no_input();
        return nullptr;
    }
    if (kind == KEY_CODE_YES)
        return PyLong_FromLong(static_cast<long>(wch));
    return PyUnicode_FromOrdinal(static_cast<int>(wch));
}

// getstr([y, x,] [n]) and instr([y, x,] [n]): slots y, x, n.
static const ArgForm read_forms[] = {{0, {}}, {1, {2}}, {2, {0, 1}}, {3, {0, 1, 2}}};
static const ArgForms getstr_signature = {read_forms, 4, "iii", "getstr requires 0 to 3 arguments"};
static const ArgForms instr_signature = {read_forms, 4, "iii", "instr requires 0 or 3 arguments"};

// The forms' values: whether to move, where, and the byte count (at most 1023).
struct ReadRequest {
    bool move;
    int y, x, n;
};

static bool parse_read(PyObject *args, const ArgForms &signature, ReadRequest *req) noexcept {
    long v[3] = {0, 0, READ_BUFFER - 1};
    int form = curses_parse_forms(args, signature, v);
    if (form < 0)
        return false;
    if (v[2] < 0) {
        PyErr_SetString(PyExc_ValueError, "'n' must be nonnegative");
        return false;
    }
    *req = {form >= 2, static_cast<int>(v[0]), static_cast<int>(v[1]),
            static_cast<int>(std::min<long>(v[2], READ_BUFFER - 1))};
    return true;
}

static PyObject *curses_window_getstr(PyObject *self, PyObject *args) noexcept {
    ReadRequest req;
    if (!parse_read(args, getstr_signature, &req))
        return nullptr;
    WINDOW *win = as_window(self)->win;
    char buffer[READ_BUFFER];
    int rc;
    {
        ext::GilReleased unlocked;
        rc = req.move && wmove(win, req.y, req.x) == ERR ? ERR : wgetnstr(win, buffer, req.n);
    }
    if (rc == ERR)
        buffer[0] = '\0';
    buffer[READ_BUFFER - 1] = '\0';
    return PyBytes_FromString(buffer);
}

static PyObject *curses_window_instr(PyObject *self, PyObject *args) noexcept {
    ReadRequest req;
    if (!parse_read(args, instr_signature, &req))
        return nullptr;
    WINDOW *win = as_window(self)->win;
    if (req.move && wmove(win, req.y, req.x) == ERR)
        return PyBytes_FromStringAndSize("", 0);
    char buffer[READ_BUFFER];
    if (winnstr(win, buffer, req.n) == ERR)
        buffer[0] = '\0';
    buffer[READ_BUFFER - 1] = '\0';
    return PyBytes_FromString(buffer);
}

/*@signet
class window:
    def inch(self: WindowObject, y: int(group=1), x: int(group=1), /):
        """Return the character at the given position in the window.

  y
    Y-coordinate.
  x
    X-coordinate.

The bottom 8 bits are the character proper, and upper bits are the attributes."""
@end*/
static PyObject *curses_window_inch_impl(WindowObject *self, int group_right_1, int y,
                                         int x) noexcept {
    chtype cell = static_cast<chtype>(ERR);
    if (!group_right_1 || wmove(self->win, y, x) != ERR)
        cell = winch(self->win);
    return PyLong_FromUnsignedLong(cell);
}

/*@signet
class window:
    def getbkgd(self: WindowObject, /):
        "Return the window's current background character/attribute pair."
@end*/
static PyObject *curses_window_getbkgd_impl(WindowObject *self) noexcept {
    return PyLong_FromLong(static_cast<long>(getbkgd(self->win)));
}

static PyObject *pair(int a, int b) noexcept { return Py_BuildValue("(ii)", a, b); }

static PyObject *curses_window_getyx(PyObject *self, PyObject *) noexcept {
    return pair(getcury(as_window(self)->win), getcurx(as_window(self)->win));
}

static PyObject *curses_window_getbegyx(PyObject *self, PyObject *) noexcept {
    return pair(getbegy(as_window(self)->win), getbegx(as_window(self)->win));
}

static PyObject *curses_window_getmaxyx(PyObject *self, PyObject *) noexcept {
    return pair(getmaxy(as_window(self)->win), getmaxx(as_window(self)->win));
}

static PyObject *curses_window_getparyx(PyObject *self, PyObject *) noexcept {
    return pair(getpary(as_window(self)->win), getparx(as_window(self)->win));
}

static PyObject *curses_window_is_wintouched(PyObject *self, PyObject *) noexcept {
    return PyBool_FromLong(is_wintouched(as_window(self)->win));
}

/*@signet
class window:
    def is_linetouched(self: WindowObject, line: int, /):
        """Return True if the specified line was modified, otherwise return False.

  line
    Line number.

Raise a curses.error exception if line is not valid for the given window."""
@end*/
static PyObject *curses_window_is_linetouched_impl(WindowObject *self, int line) noexcept {
    if (line < 0 || line >= getmaxy(self->win)) {
        PyErr_SetString(PyExc_TypeError, "is_linetouched: line number outside of boundaries");
        return nullptr;
    }
    return PyBool_FromLong(is_linetouched(self->win, line));
}

/*@signet
class window:
    def enclose(self: WindowObject, y: int, x: int, /):
        """Return True if the screen-relative coordinates are enclosed by the window.

  y
    Y-coordinate.
  x
    X-coordinate."""
@end*/
static PyObject *curses_window_enclose_impl(WindowObject *self, int y, int x) noexcept {
    return PyBool_FromLong(wenclose(self->win, y, x));
}

PyMethodDef window_input_methods[] = {
    curses_window_getch_METHODDEF,
    curses_window_getkey_METHODDEF,
    curses_window_get_wch_METHODDEF,
    {"getstr", curses_window_getstr, METH_VARARGS, nullptr},
    {"instr", curses_window_instr, METH_VARARGS, nullptr},
    curses_window_inch_METHODDEF,
    curses_window_getbkgd_METHODDEF,
    {"getyx", curses_window_getyx, METH_NOARGS, nullptr},
    {"getbegyx", curses_window_getbegyx, METH_NOARGS, nullptr},
    {"getmaxyx", curses_window_getmaxyx, METH_NOARGS, nullptr},
    {"getparyx", curses_window_getparyx, METH_NOARGS, nullptr},
    {"is_wintouched", curses_window_is_wintouched, METH_NOARGS, nullptr},
    curses_window_is_linetouched_METHODDEF,
    curses_window_enclose_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
