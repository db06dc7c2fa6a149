// _curses: the window methods that put characters and strings into a window, draw lines and
// borders, set the background and attributes, and delete or insert characters and lines.
// All hold the GIL; a failed conversion returns before anything is drawn.
#include "_curses.h"

#include <algorithm>

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/window_draw.h"

// A string to the window: the whole string (n = -1) or n units, after an optional move, under
// the attributes `attr` when given (the window's own are restored afterwards either way).
static PyObject *put_text(WindowObject *self, bool move, int y, int x, PyObject *str, int n,
                          bool with_attr, long attr, bool insert, const char *wide_name,
                          const char *narrow_name) noexcept {
    CursesText text;
    if (!text.convert(str))
        return nullptr;
    WINDOW *win = self->win;
    int saved = 0;
    if (with_attr) {
        saved = getattrs(win);
        wattrset(win, static_cast<int>(attr));
    }
    int rc = ERR;
    if (!move || wmove(win, y, x) != ERR) {
        if (text.wide)
            rc = insert ? wins_nwstr(win, text.wide, n) : waddnwstr(win, text.wide, n);
        else
            rc = insert ? winsnstr(win, text.narrow, n) : waddnstr(win, text.narrow, n);
    }
    if (with_attr)
        wattrset(win, saved);
    return curses_check_err(rc, text.wide ? wide_name : narrow_name);
}

/*@signet
class window(name="_curses.window"):
    def addch(self: WindowObject, y: int(group=-1), x: int(group=-1), ch: object,
              attr: long(group=1), /):
        """Paint the character.

  y
    Y-coordinate.
  x
    X-coordinate.
  ch
    Character to add.
  attr
    Attributes for the character.

Paint character ch at (y, x) with attributes attr,
overwriting any character previously painted at that location.
By default, the character position and attributes are the
current settings for the window object."""
@end*/
static PyObject *curses_window_addch_impl(WindowObject *self, int group_left_1, int y, int x,
                                          PyObject *ch, int, long attr) noexcept {
    chtype narrow = 0;
    wchar_t wide = 0;
    CharKind kind = curses_convert_cchar(ch, &narrow, &wide);
    if (kind == CharKind::Failed)
        return nullptr;
    WINDOW *win = self->win;
    int rc = ERR;
    if (!group_left_1 || wmove(win, y, x) != ERR) {
        if (kind == CharKind::Wide) {
            wchar_t text[2] = {wide, L'\0'};
            cchar_t cell;
            if (setcchar(&cell, text, static_cast<attr_t>(attr),
                         static_cast<short>((attr >> 8) & 0xff), nullptr) != ERR)
                rc = wadd_wch(win, &cell);
        } else {
            rc = waddch(win, narrow | static_cast<chtype>(attr));
        }
    }
    return curses_check_err(rc, kind == CharKind::Wide ? "add_wch" : "addch");
}

/*@signet
class window:
    def addstr(self: WindowObject, y: int(group=-1), x: int(group=-1), str: object,
               attr: long(group=1), /):
        """Paint the string.

  y
    Y-coordinate.
  x
    X-coordinate.
  str
    String to add.
  attr
    Attributes for characters.

Paint the string str at (y, x) with attributes attr,
overwriting anything previously on the display.
By default, the character position and attributes are the
current settings for the window object."""
@end*/
static PyObject *curses_window_addstr_impl(WindowObject *self, int group_left_1, int y, int x,
                                           PyObject *str, int group_right_1, long attr) noexcept {
    return put_text(self, group_left_1, y, x, str, -1, group_right_1, attr, false, "addwstr",
                    "addstr");
}

/*@signet
class window:
    def addnstr(self: WindowObject, y: int(group=-1), x: int(group=-1), str: object, n: int,
                attr: long(group=1), /):
        """Paint at most n characters of the string.

  y
    Y-coordinate.
  x
    X-coordinate.
  str
    String to add.
  n
    Maximal number of characters.
  attr
    Attributes for characters.

Paint at most n characters of the string str at (y, x) with
attributes attr, overwriting anything previously on the display.
By default, the character position and attributes are the
current settings for the window object."""
@end*/
static PyObject *curses_window_addnstr_impl(WindowObject *self, int group_left_1, int y, int x,
                                            PyObject *str, int n, int group_right_1,
                                            long attr) noexcept {
    return put_text(self, group_left_1, y, x, str, n, group_right_1, attr, false, "addnwstr",
                    "addnstr");
}

/*@signet
class window:
    def insstr(self: WindowObject, y: int(group=-1), x: int(group=-1), str: object,
               attr: long(group=1), /):
        """Insert the string before the current or specified position.

  y
    Y-coordinate.
  x
    X-coordinate.
  str
    String to insert.
  attr
    Attributes for characters.

Insert a character string (as many characters as will fit on the line)
before the character under the cursor.  All characters to the right of
the cursor are shifted right, with the rightmost characters on the line
being lost.  The cursor position does not change (after moving to y, x,
if specified)."""
@end*/
static PyObject *curses_window_insstr_impl(WindowObject *self, int group_left_1, int y, int x,
                                           PyObject *str, int group_right_1, long attr) noexcept {
    return put_text(self, group_left_1, y, x, str, -1, group_right_1, attr, true, "inswstr",
                    "insstr");
}

/*@signet
class window:
    def insnstr(self: WindowObject, y: int(group=-1), x: int(group=-1), str: object, n: int,
                attr: long(group=1), /):
        """Insert at most n characters of the string.

  y
    Y-coordinate.
  x
    X-coordinate.
  str
    String to insert.
  n
    Maximal number of characters.
  attr
    Attributes for characters.

Insert a character string (as many characters as will fit on the line)
before the character under the cursor, up to n characters.  If n is zero
or negative, the entire string is inserted.  All characters to the right
of the cursor are shifted right, with the rightmost characters on the line
being lost.  The cursor position does not change (after moving to y, x, if
specified)."""
@end*/
static PyObject *curses_window_insnstr_impl(WindowObject *self, int group_left_1, int y, int x,
                                            PyObject *str, int n, int group_right_1,
                                            long attr) noexcept {
    return put_text(self, group_left_1, y, x, str, n, group_right_1, attr, true, "insn_wstr",
                    "insnstr");
}

/*@signet
class window:
    def insch(self: WindowObject, y: int(group=-1), x: int(group=-1), ch: object,
              attr: long(group=1), /):
        """Insert a character before the current or specified position.

  y
    Y-coordinate.
  x
    X-coordinate.
  ch
    Character to insert.
  attr
    Attributes for the character.

All characters to the right of the cursor are shifted one position right, with
the rightmost characters on the line being lost."""
@end*/
static PyObject *curses_window_insch_impl(WindowObject *self, int group_left_1, int y, int x,
                                          PyObject *ch, int, long attr) noexcept {
    chtype cell = 0;
    if (!curses_convert_chtype(self, ch, &cell))
        return nullptr;
    int rc = ERR;
    if (!group_left_1 || wmove(self->win, y, x) != ERR)
        rc = winsch(self->win, cell | static_cast<chtype>(attr));
    return curses_check_err(rc, "insch");
}

// A line of n copies of ch; a failed move reports under wmove.
static PyObject *draw_line(WindowObject *self, bool move, int y, int x, PyObject *ch, int n,
                           long attr, bool vertical) noexcept {
    chtype cell = 0;
    if (!curses_convert_chtype(self, ch, &cell))
        return nullptr;
    if (move && wmove(self->win, y, x) == ERR)
        return curses_check_err(ERR, "wmove");
    cell |= static_cast<chtype>(attr);
    // The library adds n to the cursor position unchecked: a negative or huge n reads and
    // writes outside the line.  No line is longer than the window.
    int limit = vertical ? getmaxy(self->win) : getmaxx(self->win);
    n = std::clamp(n, 0, limit);
    if (vertical)
        return curses_check_err(wvline(self->win, cell, n), "vline");
    return curses_check_err(whline(self->win, cell, n), "hline");
}

/*@signet
class window:
    def hline(self: WindowObject, y: int(group=-1), x: int(group=-1), ch: object, n: int,
              attr: long(group=1), /):
        """Display a horizontal line.

  y
    Starting Y-coordinate.
  x
    Starting X-coordinate.
  ch
    Character to draw.
  n
    Line length.
  attr
    Attributes for the characters."""
@end*/
static PyObject *curses_window_hline_impl(WindowObject *self, int group_left_1, int y, int x,
                                          PyObject *ch, int n, int, long attr) noexcept {
    return draw_line(self, group_left_1, y, x, ch, n, attr, false);
}

/*@signet
class window:
    def vline(self: WindowObject, y: int(group=-1), x: int(group=-1), ch: object, n: int,
              attr: long(group=1), /):
        """Display a vertical line.

  y
    Starting Y-coordinate.
  x
    Starting X-coordinate.
  ch
    Character to draw.
  n
    Line length.
  attr
    Attributes for the character."""
@end*/
static PyObject *curses_window_vline_impl(WindowObject *self, int group_left_1, int y, int x,
                                          PyObject *ch, int n, int, long attr) noexcept {
    return draw_line(self, group_left_1, y, x, ch, n, attr, true);
}

/*@signet
class window:
    def box(self: WindowObject, verch: object(group=1), horch: object(group=1), /):
        """Draw a border around the edges of the window.

  verch
    Left and right side.
  horch
    Top and bottom side.

Similar to border(), but both ls and rs are verch and both ts and bs are
horch.  The default corner characters are always used by this function."""
@end*/
static PyObject *curses_window_box_impl(WindowObject *self, int group_right_1, PyObject *verch,
                                        PyObject *horch) noexcept {
    chtype vertical = 0, horizontal = 0;
    if (group_right_1 && (!curses_convert_chtype(self, verch, &vertical) ||
                          !curses_convert_chtype(self, horch, &horizontal)))
        return nullptr;
    wborder(self->win, vertical, vertical, horizontal, horizontal, 0, 0, 0, 0);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def delch(self: WindowObject, y: int(group=1), x: int(group=1), /):
        """Delete any character at (y, x).

  y
    Y-coordinate.
  x
    X-coordinate."""
@end*/
static PyObject *curses_window_delch_impl(WindowObject *self, int group_right_1, int y,
                                          int x) noexcept {
    if (!group_right_1)
        return curses_check_err(wdelch(self->win), "wdelch");
    int rc = wmove(self->win, y, x) == ERR ? ERR : wdelch(self->win);
    return curses_check_err(rc, "mvwdelch");
}

/*@signet
class window:
    def echochar(self: WindowObject, ch: object,
                 attr: long(c_default="A_NORMAL") = _curses.A_NORMAL, /):
        """Add character ch with attribute attr, and refresh.

  ch
    Character to add.
  attr
    Attributes for the character."""
@end*/
static PyObject *curses_window_echochar_impl(WindowObject *self, PyObject *ch, long attr) noexcept {
    chtype cell = 0;
    if (!curses_convert_chtype(self, ch, &cell))
        return nullptr;
    cell |= static_cast<chtype>(attr);
    int rc = is_pad(self->win) ? pechochar(self->win, cell) : wechochar(self->win, cell);
    return curses_check_err(rc, "echochar");
}

/*@signet
class window:
    def bkgd(self: WindowObject, ch: object,
             attr: long(c_default="A_NORMAL") = _curses.A_NORMAL, /):
        """Set the background property of the window.

  ch
    Background character.
  attr
    Background attributes."""
@end*/
static PyObject *curses_window_bkgd_impl(WindowObject *self, PyObject *ch, long attr) noexcept {
    chtype cell = 0;
    if (!curses_convert_chtype(self, ch, &cell))
        return nullptr;
    return curses_check_err(wbkgd(self->win, cell | static_cast<chtype>(attr)), "bkgd");
}

/*@signet
class window:
    def bkgdset(self: WindowObject, ch: object,
                attr: long(c_default="A_NORMAL") = _curses.A_NORMAL, /):
        """Set the window's background.

  ch
    Background character.
  attr
    Background attributes."""
@end*/
static PyObject *curses_window_bkgdset_impl(WindowObject *self, PyObject *ch, long attr) noexcept {
    chtype cell = 0;
    if (!curses_convert_chtype(self, ch, &cell))
        return nullptr;
    wbkgdset(self->win, cell | static_cast<chtype>(attr));
    Py_RETURN_NONE;
}

/*@signet
class window:
    def border(self: WindowObject, ls: object(c_default="NULL") = _curses.ACS_VLINE,
               rs: object(c_default="NULL") = _curses.ACS_VLINE,
               ts: object(c_default="NULL") = _curses.ACS_HLINE,
               bs: object(c_default="NULL") = _curses.ACS_HLINE,
               tl: object(c_default="NULL") = _curses.ACS_ULCORNER,
               tr: object(c_default="NULL") = _curses.ACS_URCORNER,
               bl: object(c_default="NULL") = _curses.ACS_LLCORNER,
               br: object(c_default="NULL") = _curses.ACS_LRCORNER, /):
        """Draw a border around the edges of the window.

  ls
    Left side.
  rs
    Right side.
  ts
    Top side.
  bs
    Bottom side.
  tl
    Upper-left corner.
  tr
    Upper-right corner.
  bl
    Bottom-left corner.
  br
    Bottom-right corner.

Each parameter specifies the character to use for a specific part of the
border.  The characters can be specified as integers or as one-character
strings.  A 0 value for any parameter will cause the default character to be
used for that parameter."""
@end*/
static PyObject *curses_window_border_impl(WindowObject *self, PyObject *ls, PyObject *rs,
                                           PyObject *ts, PyObject *bs, PyObject *tl, PyObject *tr,
                                           PyObject *bl, PyObject *br) noexcept {
    PyObject *given[8] = {ls, rs, ts, bs, tl, tr, bl, br};
    chtype parts[8] = {};
    for (int i = 0; i < 8; ++i)
        if (given[i] && !curses_convert_chtype(self, given[i], &parts[i]))
            return nullptr;
    wborder(self->win, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
            parts[7]);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def attron(self: WindowObject, attr: long, /):
        "Add attribute attr from the \"background\" set."
@end*/
static PyObject *curses_window_attron_impl(WindowObject *self, long attr) noexcept {
    return curses_check_err(wattr_on(self->win, static_cast<attr_t>(attr), nullptr), "attron");
}

/*@signet
class window:
    def attroff(self: WindowObject, attr: long, /):
        "Remove attribute attr from the \"background\" set."
@end*/
static PyObject *curses_window_attroff_impl(WindowObject *self, long attr) noexcept {
    return curses_check_err(wattr_off(self->win, static_cast<attr_t>(attr), nullptr), "attroff");
}

/*@signet
class window:
    def attrset(self: WindowObject, attr: long, /):
        "Set the \"background\" set of attributes."
@end*/
static PyObject *curses_window_attrset_impl(WindowObject *self, long attr) noexcept {
    return curses_check_err(wattrset(self->win, static_cast<int>(attr)), "attrset");
}

// chgat([y, x,] [n=-1,] attr): slots y, x, n, attr.
static const ArgForm chgat_forms[] = {{1, {3}}, {2, {2, 3}}, {3, {0, 1, 3}}, {4, {0, 1, 2, 3}}};
static const ArgForms chgat_signature = {chgat_forms, 4, "iiil", "chgat requires 1 to 4 arguments"};

static PyObject *curses_window_chgat(PyObject *self, PyObject *args) noexcept {
    WINDOW *win = as_window(self)->win;
    long v[4] = {0, 0, -1, 0};
    int form = curses_parse_forms(args, chgat_signature, v);
    if (form < 0)
        return nullptr;
    long attr = v[3];
    int n = static_cast<int>(v[2]);
    bool move = form >= 2;
    int y = move ? static_cast<int>(v[0]) : getcury(win);
    int rc = ERR;
    if (!move || wmove(win, y, static_cast<int>(v[1])) != ERR)
        rc = wchgat(win, n, static_cast<attr_t>(attr & ~0xffL),
                    static_cast<short>((attr >> 8) & 0xff), nullptr);
    wtouchln(win, y, 1, 1); // the changed line must reach the screen even after a failure
    return curses_check_err(rc, "chgat");
}

// ---- methods without arguments ---------------------------------------------------------

static PyObject *curses_window_deleteln(PyObject *self, PyObject *) noexcept {
    return curses_check_err(winsdelln(as_window(self)->win, -1), "wdeleteln");
}

static PyObject *curses_window_insertln(PyObject *self, PyObject *) noexcept {
    return curses_check_err(winsdelln(as_window(self)->win, 1), "winsertln");
}

static PyObject *curses_window_erase(PyObject *self, PyObject *) noexcept {
    return curses_check_err(werase(as_window(self)->win), "werase");
}

static PyObject *curses_window_clear(PyObject *self, PyObject *) noexcept {
    wclear(as_window(self)->win);
    Py_RETURN_NONE;
}

static PyObject *curses_window_clrtobot(PyObject *self, PyObject *) noexcept {
    wclrtobot(as_window(self)->win);
    Py_RETURN_NONE;
}

static PyObject *curses_window_clrtoeol(PyObject *self, PyObject *) noexcept {
    wclrtoeol(as_window(self)->win);
    Py_RETURN_NONE;
}

static PyObject *curses_window_standout(PyObject *self, PyObject *) noexcept {
    wattrset(as_window(self)->win, A_STANDOUT);
    Py_RETURN_NONE;
}

static PyObject *curses_window_standend(PyObject *self, PyObject *) noexcept {
    wattrset(as_window(self)->win, A_NORMAL);
    Py_RETURN_NONE;
}

/*@signet
class window:
    def insdelln(self: WindowObject, nlines: int, /): ...
@end*/
static PyObject *curses_window_insdelln_impl(WindowObject *self, int nlines) noexcept {
    // The library negates a negative count unchecked; more lines than the window has change
    // nothing more than all of them do.
    int rows = getmaxy(self->win);
    return curses_check_err(winsdelln(self->win, std::clamp(nlines, -rows, rows)), "winsdelln");
}

// ---- table -------------------------------------------------------------------------------

PyMethodDef window_draw_methods[] = {
    curses_window_addch_METHODDEF,
    curses_window_addnstr_METHODDEF,
    curses_window_addstr_METHODDEF,
    curses_window_insch_METHODDEF,
    curses_window_insnstr_METHODDEF,
    curses_window_insstr_METHODDEF,
    curses_window_echochar_METHODDEF,
    curses_window_hline_METHODDEF,
    curses_window_vline_METHODDEF,
    curses_window_border_METHODDEF,
    curses_window_box_METHODDEF,
    curses_window_bkgd_METHODDEF,
    curses_window_bkgdset_METHODDEF,
    curses_window_attron_METHODDEF,
    curses_window_attroff_METHODDEF,
    curses_window_attrset_METHODDEF,
    {"standout", curses_window_standout, METH_NOARGS, nullptr},
    {"standend", curses_window_standend, METH_NOARGS, nullptr},
    {"chgat", curses_window_chgat, METH_VARARGS, nullptr},
    curses_window_delch_METHODDEF,
    {"deleteln", curses_window_deleteln, METH_NOARGS, nullptr},
    {"insertln", curses_window_insertln, METH_NOARGS, nullptr},
    curses_window_insdelln_METHODDEF,
    {"erase", curses_window_erase, METH_NOARGS, nullptr},
    {"clear", curses_window_clear, METH_NOARGS, nullptr},
    {"clrtobot", curses_window_clrtobot, METH_NOARGS, nullptr},
    {"clrtoeol", curses_window_clrtoeol, METH_NOARGS, nullptr},
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
