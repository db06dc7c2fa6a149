// _curses: screen start-up, top-level windows and pads, terminal modes and size changes.
// Everything here holds the GIL, napms() and delay_output() included.
#include "_curses.h"

/*@signet
module _curses
prefix curses_
@end*/

#include "signet/screen.h"

// The line-drawing constants: acs_map indexed by the character that names each symbol.
struct AcsRow {
    const char *name;
    char index;
};
static const AcsRow acs_rows[] = {
    {"ACS_ULCORNER", 'l'}, {"ACS_LLCORNER", 'm'}, {"ACS_URCORNER", 'k'}, {"ACS_LRCORNER", 'j'},
    {"ACS_LTEE", 't'},     {"ACS_RTEE", 'u'},     {"ACS_BTEE", 'v'},     {"ACS_TTEE", 'w'},
    {"ACS_HLINE", 'q'},    {"ACS_VLINE", 'x'},    {"ACS_PLUS", 'n'},     {"ACS_S1", 'o'},
    {"ACS_S9", 's'},       {"ACS_DIAMOND", '`'},  {"ACS_CKBOARD", 'a'},  {"ACS_DEGREE", 'f'},
    {"ACS_PLMINUS", 'g'},  {"ACS_BULLET", '~'},   {"ACS_LARROW", ','},   {"ACS_RARROW", '+'},
    {"ACS_DARROW", '.'},   {"ACS_UARROW", '-'},   {"ACS_BOARD", 'h'},    {"ACS_LANTERN", 'i'},
    {"ACS_BLOCK", '0'},    {"ACS_BSSB", 'l'},     {"ACS_SSBB", 'm'},     {"ACS_BBSS", 'k'},
    {"ACS_SBBS", 'j'},     {"ACS_SBSS", 'u'},     {"ACS_SSSB", 't'},     {"ACS_SSBS", 'v'},
    {"ACS_BSSS", 'w'},     {"ACS_BSBS", 'q'},     {"ACS_SBSB", 'x'},     {"ACS_SSSS", 'n'},
    {"ACS_S3", 'p'},       {"ACS_S7", 'r'},       {"ACS_LEQUAL", 'y'},   {"ACS_GEQUAL", 'z'},
    {"ACS_PI", '{'},       {"ACS_NEQUAL", '|'},   {"ACS_STERLING", '}'},
};

static int store_screen_constants() noexcept {
    for (const AcsRow &row : acs_rows)
        if (curses_store_long(
                row.name, static_cast<long>(acs_map[static_cast<unsigned char>(row.index)])) < 0)
            return -1;
    if (curses_store_long("LINES", LINES) < 0 || curses_store_long("COLS", COLS) < 0)
        return -1;
    return 0;
}

static PyObject *bool_result(int value) noexcept { return PyBool_FromLong(value); }

static PyObject *char_result(char c) noexcept { return PyBytes_FromStringAndSize(&c, 1); }

// ---- start-up --------------------------------------------------------------------------------

/*@signet
def initscr(module, /):
    """Initialize the library.

Return a WindowObject which represents the whole screen."""
@end*/
static PyObject *curses_initscr_impl(PyObject *) noexcept {
    if (curses_initialised) {
        wrefresh(stdscr);
        return curses_window_new(stdscr, nullptr, nullptr);
    }
    // The library's initscr() ends the process when the terminal is unknown: check first.
    if (!curses_probe_terminal())
        return nullptr;
    WINDOW *win = initscr();
    if (!win)
        return curses_null_error();
    curses_initialised_setupterm = curses_initialised = 1;
    if (store_screen_constants() < 0)
        return nullptr;
    ext::Ref screen = ext::Ref::steal(curses_window_new(win, nullptr, nullptr));
    if (!screen)
        return nullptr;
    if (!curses_screen_encoding) {
        const char *name = as_window(screen.get())->encoding;
        curses_screen_encoding = static_cast<char *>(PyMem_Malloc(std::strlen(name) + 1));
        if (!curses_screen_encoding)
            return PyErr_NoMemory();
        std::strcpy(curses_screen_encoding, name);
    }
    return screen.release();
}

/*@signet
def newwin(module, nlines: int, ncols: int, begin_y: int(group=1), begin_x: int(group=1), /):
    """Return a new window.

By default, the window will extend from the specified position to the lower
right corner of the screen."""
@end*/
static PyObject *curses_newwin_impl(PyObject *, int nlines, int ncols, int, int begin_y,
                                    int begin_x) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    WINDOW *win = newwin(nlines, ncols, begin_y, begin_x);
    if (!win)
        return curses_null_error();
    return curses_window_new(win, nullptr, nullptr);
}

/*@signet
def newpad(module, nlines: int, ncols: int, /):
    "Create and return a pointer to a new pad data structure."
@end*/
static PyObject *curses_newpad_impl(PyObject *, int nlines, int ncols) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    WINDOW *win = newpad(nlines, ncols);
    if (!win)
        return curses_null_error();
    return curses_window_new(win, nullptr, nullptr);
}

// ---- mode switches with a flag ---------------------------------------------------------------

// One switch: the call for a true flag, the call for a false one, the error-rule name (none:
// the result is ignored).
struct ModeSwitch {
    int (*on)();
    int (*off)();
    const char *fname;
};

static int qiflush_on() noexcept {
    qiflush();
    return OK;
}
static int qiflush_off() noexcept {
    noqiflush();
    return OK;
}

static PyObject *set_mode(const ModeSwitch &mode, int flag) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    int rc = flag ? mode.on() : mode.off();
    if (!mode.fname)
        Py_RETURN_NONE;
    return curses_check_err(rc, mode.fname);
}

/*@signet
def cbreak(module, flag: bool = True, /):
    """Enter cbreak mode.

In cbreak mode (sometimes called "rare" mode) normal tty line buffering is
turned off and characters are available to be read one by one."""
@end*/
static PyObject *curses_cbreak_impl(PyObject *, int flag) noexcept {
    return set_mode({cbreak, nocbreak, "cbreak"}, flag);
}

/*@signet
def raw(module, flag: bool = True, /):
    """Enter raw mode.

In raw mode, normal line buffering and processing of interrupt, quit,
suspend, and flow control keys are turned off; characters are presented to
curses input functions one by one."""
@end*/
static PyObject *curses_raw_impl(PyObject *, int flag) noexcept {
    return set_mode({raw, noraw, "raw"}, flag);
}

/*@signet
def echo(module, flag: bool = True, /):
    """Enter echo mode.

In echo mode, each character input is echoed to the screen as it is entered."""
@end*/
static PyObject *curses_echo_impl(PyObject *, int flag) noexcept {
    return set_mode({echo, noecho, "echo"}, flag);
}

/*@signet
def nl(module, flag: bool = True, /):
    """Enter newline mode.

This mode translates the return key into newline on input, and translates
newline into return and line-feed on output.  Newline mode is initially on."""
@end*/
static PyObject *curses_nl_impl(PyObject *, int flag) noexcept {
    return set_mode({nl, nonl, "nl"}, flag);
}

/*@signet
def qiflush(module, flag: bool = True, /):
    """Enable queue flushing.

If queue flushing is enabled, all output in the display driver queue will be
flushed when the INTR, QUIT and SUSP characters are read."""
@end*/
static PyObject *curses_qiflush_impl(PyObject *, int flag) noexcept {
    return set_mode({qiflush_on, qiflush_off, nullptr}, flag);
}

// ---- calls without arguments -----------------------------------------------------------------

// The initscr check, then the library call through the error rule.
static PyObject *checked_call(int (*call)(), const char *fname) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(call(), fname);
}

/*@signet
def nocbreak(module, /):
    "Leave cbreak mode."
@end*/
static PyObject *curses_nocbreak_impl(PyObject *) noexcept {
    return checked_call(nocbreak, "nocbreak");
}

/*@signet
def noraw(module, /):
    "Leave raw mode."
@end*/
static PyObject *curses_noraw_impl(PyObject *) noexcept { return checked_call(noraw, "noraw"); }

/*@signet
def noecho(module, /):
    "Leave echo mode."
@end*/
static PyObject *curses_noecho_impl(PyObject *) noexcept { return checked_call(noecho, "noecho"); }

/*@signet
def nonl(module, /):
    "Leave newline mode."
@end*/
static PyObject *curses_nonl_impl(PyObject *) noexcept { return checked_call(nonl, "nonl"); }

/*@signet
def noqiflush(module, /):
    "Disable queue flushing."
@end*/
static PyObject *curses_noqiflush_impl(PyObject *) noexcept {
    return set_mode({qiflush_on, qiflush_off, nullptr}, 0);
}

/*@signet
def endwin(module, /):
    "De-initialize the library, and return terminal to normal status."
@end*/
static PyObject *curses_endwin_impl(PyObject *) noexcept { return checked_call(endwin, "endwin"); }

/*@signet
def doupdate(module, /):
    "Update the physical screen to match the virtual screen."
@end*/
static PyObject *curses_doupdate_impl(PyObject *) noexcept {
    return checked_call(doupdate, "doupdate");
}

/*@signet
def def_prog_mode(module, /):
    "Save the current terminal mode as the \"program\" mode."
@end*/
static PyObject *curses_def_prog_mode_impl(PyObject *) noexcept {
    return checked_call(def_prog_mode, "def_prog_mode");
}

/*@signet
def def_shell_mode(module, /):
    "Save the current terminal mode as the \"shell\" mode."
@end*/
static PyObject *curses_def_shell_mode_impl(PyObject *) noexcept {
    return checked_call(def_shell_mode, "def_shell_mode");
}

/*@signet
def reset_prog_mode(module, /):
    "Restore the terminal to \"program\" mode, as previously saved by def_prog_mode()."
@end*/
static PyObject *curses_reset_prog_mode_impl(PyObject *) noexcept {
    return checked_call(reset_prog_mode, "reset_prog_mode");
}

/*@signet
def reset_shell_mode(module, /):
    "Restore the terminal to \"shell\" mode, as previously saved by def_shell_mode()."
@end*/
static PyObject *curses_reset_shell_mode_impl(PyObject *) noexcept {
    return checked_call(reset_shell_mode, "reset_shell_mode");
}

/*@signet
def savetty(module, /):
    "Save terminal mode."
@end*/
static PyObject *curses_savetty_impl(PyObject *) noexcept {
    return checked_call(savetty, "savetty");
}

/*@signet
def resetty(module, /):
    "Restore terminal mode."
@end*/
static PyObject *curses_resetty_impl(PyObject *) noexcept {
    return checked_call(resetty, "resetty");
}

/*@signet
def beep(module, /):
    "Emit a short attention sound."
@end*/
static PyObject *curses_beep_impl(PyObject *) noexcept { return checked_call(beep, "beep"); }

/*@signet
def flash(module, /):
    "Flash the screen."
@end*/
static PyObject *curses_flash_impl(PyObject *) noexcept { return checked_call(flash, "flash"); }

/*@signet
def isendwin(module, /):
    "Return True if endwin() has been called."
@end*/
static PyObject *curses_isendwin_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return bool_result(isendwin());
}

/*@signet
def has_ic(module, /):
    "Return True if the terminal has insert- and delete-character capabilities."
@end*/
static PyObject *curses_has_ic_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return bool_result(has_ic());
}

/*@signet
def has_il(module, /):
    "Return True if the terminal has insert- and delete-line capabilities."
@end*/
static PyObject *curses_has_il_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return bool_result(has_il());
}

/*@signet
def baudrate(module, /):
    "Return the output speed of the terminal in bits per second."
@end*/
static PyObject *curses_baudrate_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyLong_FromLong(baudrate());
}

/*@signet
def termattrs(module, /):
    "Return a logical OR of all video attributes supported by the terminal."
@end*/
static PyObject *curses_termattrs_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyLong_FromLong(static_cast<long>(termattrs()));
}

static PyObject *text_result(const char *text) noexcept {
    if (!text)
        return curses_null_error();
    return PyBytes_FromString(text);
}

/*@signet
def termname(module, /):
    "Return the value of the environment variable TERM, truncated to 14 characters."
@end*/
static PyObject *curses_termname_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return text_result(termname());
}

/*@signet
def longname(module, /):
    """Return the terminfo long name field describing the current terminal.

The maximum length of a verbose description is 128 characters.  It is defined
only after the call to initscr()."""
@end*/
static PyObject *curses_longname_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return text_result(longname());
}

/*@signet
def erasechar(module, /):
    "Return the user's current erase character."
@end*/
static PyObject *curses_erasechar_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return char_result(erasechar());
}

// ---- calls without the initscr check ---------------------------------------------------------

/*@signet
def killchar(module, /):
    "Return the user's current line kill character."
@end*/
static PyObject *curses_killchar_impl(PyObject *) noexcept { return char_result(killchar()); }

/*@signet
def filter(module, /):
    "Restrict the screen to a single line; call it before initscr()."
@end*/
static PyObject *curses_filter_impl(PyObject *) noexcept {
    filter();
    Py_RETURN_NONE;
}

/*@signet
def use_env(module, flag: bool, /):
    """Use environment variables LINES and COLUMNS.

If used, this function should be called before initscr() or newterm() are
called."""
@end*/
static PyObject *curses_use_env_impl(PyObject *, int flag) noexcept {
    use_env(flag != 0);
    Py_RETURN_NONE;
}

/*@signet
def get_escdelay(module, /):
    """Gets the curses ESCDELAY setting.

Gets the number of milliseconds to wait after reading an escape character,
to distinguish between an individual escape character entered on the
keyboard from escape sequences sent by cursor and function keys."""
@end*/
static PyObject *curses_get_escdelay_impl(PyObject *) noexcept { return PyLong_FromLong(ESCDELAY); }

/*@signet
def set_escdelay(module, ms: int, /):
    """Sets the curses ESCDELAY setting.

Sets the number of milliseconds to wait after reading an escape character,
to distinguish between an individual escape character entered on the
keyboard from escape sequences sent by cursor and function keys."""
@end*/
static PyObject *curses_set_escdelay_impl(PyObject *, int ms) noexcept {
    if (ms <= 0) {
        PyErr_SetString(PyExc_ValueError, "ms must be > 0");
        return nullptr;
    }
    return curses_check_err(set_escdelay(ms), "set_escdelay");
}

/*@signet
def get_tabsize(module, /):
    """Gets the curses TABSIZE setting.

Gets the number of columns used by the curses library when converting a tab
character to spaces as it adds the tab to a window."""
@end*/
static PyObject *curses_get_tabsize_impl(PyObject *) noexcept { return PyLong_FromLong(TABSIZE); }

/*@signet
def set_tabsize(module, size: int, /):
    """Sets the curses TABSIZE setting.

Sets the number of columns used by the curses library when converting a tab
character to spaces as it adds the tab to a window."""
@end*/
static PyObject *curses_set_tabsize_impl(PyObject *, int size) noexcept {
    if (size <= 0) {
        PyErr_SetString(PyExc_ValueError, "size must be > 0");
        return nullptr;
    }
    return curses_check_err(set_tabsize(size), "set_tabsize");
}

/*@signet
def update_lines_cols(module, /): ...
@end*/
static PyObject *curses_update_lines_cols_impl(PyObject *) noexcept {
    if (!curses_store_lines_cols())
        return nullptr;
    Py_RETURN_NONE;
}

// ---- calls with one argument -----------------------------------------------------------------

/*@signet
def intrflush(module, flag: bool, /): ...
@end*/
static PyObject *curses_intrflush_impl(PyObject *, int flag) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(intrflush(nullptr, flag != 0), "intrflush");
}

/*@signet
def meta(module, yes: bool, /):
    """Enable/disable meta keys.

If yes is True, allow 8-bit characters to be input.  If yes is False,
allow only 7-bit characters."""
@end*/
static PyObject *curses_meta_impl(PyObject *, int yes) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(meta(stdscr, yes != 0), "meta");
}

/*@signet
def halfdelay(module, tenths: unsigned_char, /):
    """Enter half-delay mode.

  tenths
    Maximal blocking delay in tenths of seconds (1 - 255).

Use nocbreak() to leave half-delay mode."""
@end*/
static PyObject *curses_halfdelay_impl(PyObject *, unsigned char tenths) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(halfdelay(tenths), "halfdelay");
}

/*@signet
def typeahead(module, fd: int, /):
    """Specify that the file descriptor fd be used for typeahead checking.

If fd is -1, then no typeahead checking is done."""
@end*/
static PyObject *curses_typeahead_impl(PyObject *, int fd) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(typeahead(fd), "typeahead");
}

/*@signet
def curs_set(module, visibility: int, /):
    """Set the cursor state.

  visibility
    0 for invisible, 1 for normal visible, or 2 for very visible.

If the terminal supports the visibility requested, the previous cursor
state is returned; otherwise, an exception is raised."""
@end*/
static PyObject *curses_curs_set_impl(PyObject *, int visibility) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    int previous = curs_set(visibility);
    if (previous == ERR)
        return curses_check_err(ERR, "curs_set");
    return PyLong_FromLong(previous);
}

/*@signet
def napms(module, ms: int, /):
    """Sleep for specified time.

  ms
    Duration in milliseconds."""
@end*/
static PyObject *curses_napms_impl(PyObject *, int ms) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return PyLong_FromLong(napms(ms));
}

/*@signet
def delay_output(module, ms: int, /):
    """Insert a pause in output.

  ms
    Duration in milliseconds."""
@end*/
static PyObject *curses_delay_output_impl(PyObject *, int ms) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return curses_check_err(delay_output(ms), "delay_output");
}

// ---- size changes ----------------------------------------------------------------------------

static PyObject *resized(int rc, const char *fname) noexcept {
    if (!curses_check_err(rc, fname))
        return nullptr;
    if (!curses_store_lines_cols())
        return nullptr;
    Py_RETURN_NONE;
}

/*@signet
def resizeterm(module, nlines: short, ncols: short, /):
    """Resize the standard and current windows to the specified dimensions.

Adjusts other bookkeeping data used by the curses library that record the
window dimensions (in particular the SIGWINCH handler)."""
@end*/
static PyObject *curses_resizeterm_impl(PyObject *, short nlines, short ncols) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return resized(resizeterm(nlines, ncols), "resizeterm");
}

/*@signet
def resize_term(module, nlines: short, ncols: short, /):
    """Backend function used by resizeterm(), performing most of the work.

When resizing the windows, resize_term() blank-fills the areas that are
extended.  The calling application should fill in these areas with appropriate
data.  The resize_term() function attempts to resize all windows.  However,
due to the calling convention of pads, it is not possible to resize these
without additional interaction with the application."""
@end*/
static PyObject *curses_resize_term_impl(PyObject *, short nlines, short ncols) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return resized(resize_term(nlines, ncols), "resize_term");
}

/*@signet
def is_term_resized(module, nlines: int, ncols: int, /):
    "Return True if resize_term() would modify the window structure, False otherwise."
@end*/
static PyObject *curses_is_term_resized_impl(PyObject *, int nlines, int ncols) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    return bool_result(is_term_resized(nlines, ncols));
}

// ---- the virtual screen cursor ---------------------------------------------------------------

/*@signet
def getsyx(module, /):
    """Return the current coordinates of the virtual screen cursor.

Return a (y, x) tuple.  If leaveok is currently true, return (-1, -1)."""
@end*/
static PyObject *curses_getsyx_impl(PyObject *) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    int y = 0, x = 0;
    if (newscr) {
        if (is_leaveok(newscr)) {
            y = x = -1;
        } else {
            y = getcury(newscr);
            x = getcurx(newscr);
        }
    }
    return Py_BuildValue("(ii)", y, x);
}

/*@signet
def setsyx(module, y: int, x: int, /):
    """Set the virtual screen cursor.

If y and x are both -1, then leaveok is set."""
@end*/
static PyObject *curses_setsyx_impl(PyObject *, int y, int x) noexcept {
    if (!curses_require_initscr())
        return nullptr;
    if (newscr) {
        if (y == -1 && x == -1) {
            leaveok(newscr, TRUE);
        } else {
            leaveok(newscr, FALSE);
            wmove(newscr, y, x);
        }
    }
    Py_RETURN_NONE;
}

// ---- table -----------------------------------------------------------------------------------

PyMethodDef curses_screen_methods[] = {
    curses_initscr_METHODDEF,
    curses_newwin_METHODDEF,
    curses_newpad_METHODDEF,
    curses_endwin_METHODDEF,
    curses_isendwin_METHODDEF,
    curses_doupdate_METHODDEF,
    curses_update_lines_cols_METHODDEF,
    curses_resizeterm_METHODDEF,
    curses_resize_term_METHODDEF,
    curses_is_term_resized_METHODDEF,
    curses_getsyx_METHODDEF,
    curses_setsyx_METHODDEF,
    curses_cbreak_METHODDEF,
    curses_nocbreak_METHODDEF,
    curses_raw_METHODDEF,
    curses_noraw_METHODDEF,
    curses_echo_METHODDEF,
    curses_noecho_METHODDEF,
    curses_nl_METHODDEF,
    curses_nonl_METHODDEF,
    curses_qiflush_METHODDEF,
    curses_noqiflush_METHODDEF,
    curses_intrflush_METHODDEF,
    curses_meta_METHODDEF,
    curses_halfdelay_METHODDEF,
    curses_typeahead_METHODDEF,
    curses_def_prog_mode_METHODDEF,
    curses_def_shell_mode_METHODDEF,
    curses_reset_prog_mode_METHODDEF,
    curses_reset_shell_mode_METHODDEF,
    curses_savetty_METHODDEF,
    curses_resetty_METHODDEF,
    curses_curs_set_METHODDEF,
    curses_napms_METHODDEF,
    curses_delay_output_METHODDEF,
    curses_beep_METHODDEF,
    curses_flash_METHODDEF,
    curses_filter_METHODDEF,
    curses_use_env_METHODDEF,
    curses_baudrate_METHODDEF,
    curses_termname_METHODDEF,
    curses_longname_METHODDEF,
    curses_termattrs_METHODDEF,
    curses_has_ic_METHODDEF,
    curses_has_il_METHODDEF,
    curses_erasechar_METHODDEF,
    curses_killchar_METHODDEF,
    curses_get_escdelay_METHODDEF,
    curses_set_escdelay_METHODDEF,
    curses_get_tabsize_METHODDEF,
    curses_set_tabsize_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};
