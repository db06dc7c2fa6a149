// _curses: key names, the input queue (pushing keys and mouse events back, flushing) and the
// mouse settings.  All of it is quick and holds the GIL.
#include "_curses.h"

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/keys.h"

static PyObject *text_or_empty(const char *text) noexcept {
    return PyBytes_FromString(text ? text : "");
}

// ---- key names -------------------------------------------------------------------------------

/*@signet
def keyname(module, key: int, /):
    """Return the name of specified key.

  key
    Key number."""
@end*/
static PyObject *curses_keyname_impl(PyObject *, int key) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    if (key < 0) {
        PyErr_SetString(PyExc_ValueError, "invalid key number");
        return nullptr;
    }
    return text_or_empty(keyname(key));
}

/*@signet
def has_key(module, key: int, /):
    """Return True if the current terminal type recognizes a key with that value.

  key
    Key number."""
@end*/
static PyObject *curses_has_key_impl(PyObject *, int key) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyBool_FromLong(has_key(key));
}

/*@signet
def unctrl(module, ch: object, /):
    """Return a string which is a printable representation of the character ch.

Control characters are displayed as a caret followed by the character,
for example as ^C.  Printing characters are left as they are."""
@end*/
static PyObject *curses_unctrl_impl(PyObject *, PyObject *ch) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    chtype c;
    if (!curses_convert_chtype(nullptr, ch, &c))
        return nullptr;
    return text_or_empty(unctrl(c));
}

// ---- the input queue -------------------------------------------------------------------------

/*@signet
def ungetch(module, ch: object, /):
    "Push ch so the next getch() will return it."
@end*/
static PyObject *curses_ungetch_impl(PyObject *, PyObject *ch) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    chtype c;
    if (!curses_convert_chtype(nullptr, ch, &c))
        return nullptr;
    return curses_check_err(ungetch(static_cast<int>(c)), "ungetch");
}

/*@signet
def unget_wch(module, ch: object, /):
    "Push ch so the next get_wch() will return it."
@end*/
static PyObject *curses_unget_wch_impl(PyObject *, PyObject *ch) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    wchar_t wch;
    if (curses_convert_wchar(ch, &wch) == CharKind::Failed)
        return nullptr;
    return curses_check_err(unget_wch(wch), "unget_wch");
}

/*@signet
def flushinp(module, /):
    """Flush all input buffers.

This throws away any typeahead that has been typed by the user and has not
yet been processed by the program."""
@end*/
static PyObject *curses_flushinp_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    flushinp();
    Py_RETURN_NONE;
}

// ---- the mouse -------------------------------------------------------------------------------

/*@signet
def getmouse(module, /):
    """Retrieve the queued mouse event.

After getch() returns KEY_MOUSE to signal a mouse event, this function
returns a 5-tuple (id, x, y, z, bstate)."""
@end*/
static PyObject *curses_getmouse_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    MEVENT event{};
    if (getmouse(&event) == ERR)
        return curses_raise("getmouse() returned ERR");
    return Py_BuildValue("(hiiik)", event.id, event.x, event.y, event.z,
                         static_cast<unsigned long>(event.bstate));
}

/*@signet
def ungetmouse(module, id: short, x: int, y: int, z: int,
               bstate: unsigned_long(bitwise=True), /):
    """Push a KEY_MOUSE event onto the input queue.

The following getmouse() will return the given state data."""
@end*/
static PyObject *curses_ungetmouse_impl(PyObject *, short id, int x, int y, int z,
                                        unsigned long bstate) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    MEVENT event{};
    event.id = id;
    event.x = x;
    event.y = y;
    event.z = z;
    event.bstate = static_cast<mmask_t>(bstate);
    return curses_check_err(ungetmouse(&event), "ungetmouse");
}

/*@signet
def mousemask(module, newmask: unsigned_long(bitwise=True), /):
    """Set the mouse events to be reported, and return a tuple (availmask, oldmask).

Return a tuple (availmask, oldmask).  availmask indicates which of the
specified mouse events can be reported; on complete failure it returns 0.
oldmask is the previous value of the given window's mouse event mask.
If this function is never called, no mouse events are ever reported."""
@end*/
static PyObject *curses_mousemask_impl(PyObject *, unsigned long newmask) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    mmask_t old = 0;
    mmask_t available = mousemask(static_cast<mmask_t>(newmask), &old);
    return Py_BuildValue("(kk)", static_cast<unsigned long>(available),
                         static_cast<unsigned long>(old));
}

/*@signet
def mouseinterval(module, interval: int, /):
    """Set and retrieve the maximum time between press and release in a click.

  interval
    Time in milliseconds.

Set the maximum time that can elapse between press and release events in
order for them to be recognized as a click, and return the previous interval
value."""
@end*/
static PyObject *curses_mouseinterval_impl(PyObject *, int interval) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(mouseinterval(interval), "mouseinterval");
}

// ---- table -----------------------------------------------------------------------------------

PyMethodDef curses_keys_methods[] = {
    curses_keyname_METHODDEF,
    curses_has_key_METHODDEF,
    curses_unctrl_METHODDEF,
    curses_ungetch_METHODDEF,
    curses_unget_wch_METHODDEF,
    curses_flushinp_METHODDEF,
    curses_getmouse_METHODDEF,
    curses_ungetmouse_METHODDEF,
    curses_mousemask_METHODDEF,
    curses_mouseinterval_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
