// _curses: the window methods that refresh, touch, copy, move, resize and scroll windows, and
// the per-window option flags.  Only the four refresh calls release the GIL.
#include "_curses.h"

#include <algorithm>

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/window_display.h"

// ---- refresh -------------------------------------------------------------------------------

// A pad needs the six numbers and a window takes none; the check comes before any screen work.
/*@signet
class window(name="_curses.window"):
    def refresh(self: WindowObject, pminrow: int(group=1), pmincol: int(group=1),
                sminrow: int(group=1), smincol: int(group=1), smaxrow: int(group=1),
                smaxcol: int(group=1), /):
        """Update the display immediately.

Synchronize actual screen with previous drawing/deleting methods.
The 6 optional arguments can only be specified when the window is a pad
created with newpad().  The additional parameters are needed to indicate
what part of the pad and screen are involved.  pminrow and pmincol specify
the upper left-hand corner of the rectangle to be displayed in the pad.
sminrow, smincol, smaxrow, and smaxcol specify the edges of the rectangle to
be displayed on the screen.  The lower right-hand corner of the rectangle to
be displayed in the pad is calculated from the screen coordinates, since the
rectangles must be the same size.  Both rectangles must be entirely contained
within their respective structures.  Negative values of pminrow, pmincol,
sminrow, or smincol are treated as if they were zero."""
@end*/
static PyObject *curses_window_refresh_impl(WindowObject *self, int group_right_1, int pminrow,
                                            int pmincol, int sminrow, int smincol, int smaxrow,
                                            int smaxcol) noexcept {
    WINDOW *win = self->win;
    bool pad = is_pad(win);
    if (pad && !group_right_1)
        return curses_raise("refresh() for a pad requires 6 arguments");
    if (!pad && group_right_1) {
        PyErr_SetString(PyExc_TypeError, "refresh() takes no arguments (6 given)");
        return nullptr;
    }
    int rc;
    if (pad) {
        ext::GilReleased unlocked;
        rc = prefresh(win, pminrow, pmincol, sminrow, smincol, smaxrow, smaxcol);
    } else {
        ext::GilReleased unlocked;
        rc = wrefresh(win);
    }
    return curses_check_err(rc, pad ? "prefresh" : "wrefresh");
}

/*@signet
class window:
    def noutrefresh(self: WindowObject, pminrow: int(group=1), pmincol: int(group=1),
                    sminrow: int(group=1), smincol: int(group=1), smaxrow: int(group=1),
                    smaxcol: int(group=1), /):
        """Mark for refresh but wait.

This function updates the data structure representing the desired state of the
window, but does not force an update of the physical screen.  To accomplish
that, call doupdate()."""
@end*/
static PyObject *curses_window_noutrefresh_impl(WindowObject *self, int group_right_1, int pminrow,
                                                int pmincol, int sminrow, int smincol, int smaxrow,
                                                int smaxcol) noexcept {
    WINDOW *win = self->win;
    bool pad = is_pad(win);
    if (pad && !group_right_1)
        return curses_raise("noutrefresh() called for a pad requires 6 arguments");
    if (!pad && group_right_1) {
        PyErr_SetString(PyExc_TypeError, "noutrefresh() takes no arguments (6 given)");
        return nullptr;
    }
    int rc;
    if (pad) {
        ext::GilReleased unlocked;
        rc = pnoutrefresh(win, pminrow, pmincol, sminrow, smincol, smaxrow, smaxcol);
    } else {
        ext::GilReleased unlocked;
        rc = wnoutrefresh(win);
    }
    return curses_check_err(rc, pad ? "pnoutrefresh" : "wnoutrefresh");
}

/*@signet
class window:
    def redrawwin(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_redrawwin_impl(WindowObject *self) noexcept {
    return curses_check_err(redrawwin(self->win), "redrawwin");
}

/*@signet
class window:
    def redrawln(self: WindowObject, beg: int, num: int, /):
        "Mark the specified lines corrupted."
@end*/
static PyObject *curses_window_redrawln_impl(WindowObject *self, int beg, int num) noexcept {
    return curses_check_err(wredrawln(self->win, beg, num), "redrawln");
}

// ---- touching --------------------------------------------------------------------------------

/*@signet
class window:
    def touchwin(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_touchwin_impl(WindowObject *self) noexcept {
    return curses_check_err(wtouchln(self->win, 0, getmaxy(self->win), 1), "touchwin");
}

/*@signet
class window:
    def untouchwin(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_untouchwin_impl(WindowObject *self) noexcept {
    return curses_check_err(wtouchln(self->win, 0, getmaxy(self->win), 0), "untouchwin");
}

/*@signet
class window:
    def touchline(self: WindowObject, start: int, count: int,
                  changed: bool(group=1, c_default="1"), /):
        "Pretend count lines have been changed, starting with line start."
@end*/
static PyObject *curses_window_touchline_impl(WindowObject *self, int start, int count, int,
                                              int changed) noexcept {
    return curses_check_err(wtouchln(self->win, start, count, changed), "touchline");
}

// ---- copying between windows -----------------------------------------------------------------

// `overlay` copies non-blanks only; the seven-argument forms go through copywin.
static PyObject *copy_window(WindowObject *self, PyObject *dest, bool rect, int sminrow,
                             int smincol, int dminrow, int dmincol, int dmaxrow, int dmaxcol,
                             bool overlaying) noexcept {
    WINDOW *to = as_window(dest)->win;
    // The library indexes lines with the rectangle's corners before checking them: a negative
    // or oversized corner reads outside the windows (and loops for billions of rows).
    if (rect && (std::min({sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol}) < 0 ||
                 !curses_fit_dimensions({sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol})))
        return curses_check_err(ERR, "copywin");
    if (rect)
        return curses_check_err(copywin(self->win, to, sminrow, smincol, dminrow, dmincol, dmaxrow,
                                        dmaxcol, overlaying ? 1 : 0),
                                "copywin");
    if (overlaying)
        return curses_check_err(overlay(self->win, to), "overlay");
    return curses_check_err(overwrite(self->win, to), "overwrite");
}

/*@signet
class window:
    def overlay(self: WindowObject, destwin: object(subclass_of="curses_window_type"),
                sminrow: int(group=1), smincol: int(group=1), dminrow: int(group=1),
                dmincol: int(group=1), dmaxrow: int(group=1), dmaxcol: int(group=1), /):
        """Overlay the window on top of destwin.

The windows need not be the same size, only the overlapping region is copied.
This copy is non-destructive, which means that the current background
character does not overwrite the old contents of destwin.

To get fine-grained control over the copied region, the second form of
overlay() can be used.  sminrow and smincol are the upper-left coordinates
of the source window, and the other variables mark a rectangle in the
destination window."""
@end*/
static PyObject *curses_window_overlay_impl(WindowObject *self, PyObject *destwin,
                                            int group_right_1, int sminrow, int smincol,
                                            int dminrow, int dmincol, int dmaxrow,
                                            int dmaxcol) noexcept {
    return copy_window(self, destwin, group_right_1, sminrow, smincol, dminrow, dmincol, dmaxrow,
                       dmaxcol, true);
}

/*@signet
class window:
    def overwrite(self: WindowObject, destwin: object(subclass_of="curses_window_type"),
                  sminrow: int(group=1), smincol: int(group=1), dminrow: int(group=1),
                  dmincol: int(group=1), dmaxrow: int(group=1), dmaxcol: int(group=1), /):
        """Overwrite the window on top of destwin.

The windows need not be the same size, in which case only the overlapping
region is copied.  This copy is destructive, which means that the current
background character overwrites the old contents of destwin.

To get fine-grained control over the copied region, the second form of
overwrite() can be used.  sminrow and smincol are the upper-left coordinates
of the source window, the other variables mark a rectangle in the destination
window."""
@end*/
static PyObject *curses_window_overwrite_impl(WindowObject *self, PyObject *destwin,
                                              int group_right_1, int sminrow, int smincol,
                                              int dminrow, int dmincol, int dmaxrow,
                                              int dmaxcol) noexcept {
    return copy_window(self, destwin, group_right_1, sminrow, smincol, dminrow, dmincol, dmaxrow,
                       dmaxcol, false);
}

// ---- moving, resizing and scrolling ----------------------------------------------------------

/*@signet
class window:
    def move(self: WindowObject, y: int, x: int, /): ...
@end*/
static PyObject *curses_window_move_impl(WindowObject *self, int y, int x) noexcept {
    return curses_check_err(wmove(self->win, y, x), "wmove");
}

/*@signet
class window:
    def mvwin(self: WindowObject, y: int, x: int, /): ...
@end*/
static PyObject *curses_window_mvwin_impl(WindowObject *self, int y, int x) noexcept {
    return curses_check_err(mvwin(self->win, y, x), "mvwin");
}

/*@signet
class window:
    def mvderwin(self: WindowObject, y: int, x: int, /): ...
@end*/
static PyObject *curses_window_mvderwin_impl(WindowObject *self, int y, int x) noexcept {
    return curses_check_err(mvderwin(self->win, y, x), "mvderwin");
}

/*@signet
class window:
    def resize(self: WindowObject, lines: int, columns: int, /): ...
@end*/
static PyObject *curses_window_resize_impl(WindowObject *self, int lines, int columns) noexcept {
    if (!curses_fit_dimensions({lines, columns}))
        return curses_check_err(ERR, "wresize");
    return curses_check_err(wresize(self->win, lines, columns), "wresize");
}

/*@signet
class window:
    def scroll(self: WindowObject, lines: int(group=1, c_default="1"), /):
        "Scroll the screen or scrolling region."
@end*/
static PyObject *curses_window_scroll_impl(WindowObject *self, int, int lines) noexcept {
    return curses_check_err(wscrl(self->win, lines), "scroll");
}

/*@signet
class window:
    def setscrreg(self: WindowObject, top: int, bottom: int, /):
        "Define a software scrolling region."
@end*/
static PyObject *curses_window_setscrreg_impl(WindowObject *self, int top, int bottom) noexcept {
    return curses_check_err(wsetscrreg(self->win, top, bottom), "wsetscrreg");
}

/*@signet
class window:
    def cursyncup(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_cursyncup_impl(WindowObject *self) noexcept {
    wcursyncup(self->win);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def syncup(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_syncup_impl(WindowObject *self) noexcept {
    wsyncup(self->win);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def syncdown(self: WindowObject, /): ...
@end*/
static PyObject *curses_window_syncdown_impl(WindowObject *self) noexcept {
    wsyncdown(self->win);
    Py_RETURN_NONE;
}

// ---- option flags ----------------------------------------------------------------------------

/*@signet
class window:
    def clearok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_clearok_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(clearok(self->win, flag != 0), "clearok");
}

/*@signet
class window:
    def idlok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_idlok_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(idlok(self->win, flag != 0), "idlok");
}

/*@signet
class window:
    def keypad(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_keypad_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(keypad(self->win, flag != 0), "keypad");
}

/*@signet
class window:
    def leaveok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_leaveok_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(leaveok(self->win, flag != 0), "leaveok");
}

/*@signet
class window:
    def nodelay(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_nodelay_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(nodelay(self->win, flag != 0), "nodelay");
}

/*@signet
class window:
    def notimeout(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_notimeout_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(notimeout(self->win, flag != 0), "notimeout");
}

/*@signet
class window:
    def scrollok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_scrollok_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(scrollok(self->win, flag != 0), "scrollok");
}

/*@signet
class window:
    def syncok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_syncok_impl(WindowObject *self, int flag) noexcept {
    return curses_check_err(syncok(self->win, flag != 0), "syncok");
}

/*@signet
class window:
    def idcok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_idcok_impl(WindowObject *self, int flag) noexcept {
    idcok(self->win, flag != 0);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def immedok(self: WindowObject, flag: int, /): ...
@end*/
static PyObject *curses_window_immedok_impl(WindowObject *self, int flag) noexcept {
    immedok(self->win, flag != 0);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def timeout(self: WindowObject, delay: int, /): ...
@end*/
static PyObject *curses_window_timeout_impl(WindowObject *self, int delay) noexcept {
    wtimeout(self->win, delay);
    Py_RETURN_NONE;
}

// ---- table -----------------------------------------------------------------------------------

PyMethodDef window_display_methods[] = {
    curses_window_refresh_METHODDEF,
    curses_window_noutrefresh_METHODDEF,
    curses_window_redrawwin_METHODDEF,
    curses_window_redrawln_METHODDEF,
    curses_window_touchwin_METHODDEF,
    curses_window_untouchwin_METHODDEF,
    curses_window_touchline_METHODDEF,
    curses_window_overlay_METHODDEF,
    curses_window_overwrite_METHODDEF,
    curses_window_move_METHODDEF,
    curses_window_mvwin_METHODDEF,
    curses_window_mvderwin_METHODDEF,
    curses_window_resize_METHODDEF,
    curses_window_scroll_METHODDEF,
    curses_window_setscrreg_METHODDEF,
    curses_window_cursyncup_METHODDEF,
    curses_window_syncup_METHODDEF,
    curses_window_syncdown_METHODDEF,
    curses_window_clearok_METHODDEF,
    curses_window_idcok_METHODDEF,
    curses_window_idlok_METHODDEF,
    curses_window_immedok_METHODDEF,
    curses_window_keypad_METHODDEF,
    curses_window_leaveok_METHODDEF,
    curses_window_nodelay_METHODDEF,
    curses_window_notimeout_METHODDEF,
    curses_window_scrollok_METHODDEF,
    curses_window_syncok_METHODDEF,
    curses_window_timeout_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
