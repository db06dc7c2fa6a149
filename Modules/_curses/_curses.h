// _curses: declarations shared by the module's files: the process globals, the error rule, the
// initialisation checks and the window type's pieces.
#pragma once

#include "ext/ext.h"
#include "py_curses/window.h"

#include <climits>
#include <initializer_list>

// ---- process globals (module.cpp) ----------------------------------------------------------
// The module is single-phase with state size -1, so its state is process-wide; every global is
// read and written only with the GIL held.
extern PyObject *curses_module_dict;     // borrowed: the module's __dict__, kept for later stores
extern PyObject *curses_error;           // owned: _curses.error
extern PyTypeObject *curses_window_type; // owned: _curses.window
extern int curses_initialised_setupterm; // 0 -> 1 by setupterm() or initscr(); never back
extern int curses_initialised;           // 0 -> 1 by the first successful initscr()
extern int curses_initialised_colors;    // 0 -> 1 by start_color()
extern char *curses_screen_encoding;     // owned (PyMem) or NULL: the first stdscr's encoding

// The error rule: None for any code but ERR; ERR raises "<fname>() returned ERR".  Leaves an
// exception already set untouched.  Inline: the input-queue calls pass through it on every call.
PyObject *curses_err(const char *fname) noexcept; // the ERR half; returns nullptr
inline PyObject *curses_check_err(int code, const char *fname) noexcept {
    if (code != ERR)
        Py_RETURN_NONE;
    return curses_err(fname);
}
// "curses function returned NULL"; returns nullptr.
PyObject *curses_null_error() noexcept;
// Raises _curses.error with `message`; returns nullptr.
PyObject *curses_raise(const char *message) noexcept;

// The initialisation checks: true, or false with _curses.error set.  The flag tests are inline
// for the same reason; only the failure goes out of line.
bool curses_not_initialised(const char *message) noexcept; // raises `message`; returns false
inline bool curses_require_setupterm() noexcept {
    return curses_initialised_setupterm ||
           curses_not_initialised("must call (at least) setupterm() first");
}
inline bool curses_require_initscr() noexcept {
    return curses_initialised || curses_not_initialised("must call initscr() first");
}
inline bool curses_require_color() noexcept {
    return curses_initialised_colors || curses_not_initialised("must call start_color() first");
}

// Whether every value fits the library's window dimensions (a short): beyond them its own
// checks add and subtract them unchecked and overflow.
inline bool curses_fit_dimensions(std::initializer_list<int> values) noexcept {
    for (int v : values)
        if (v < SHRT_MIN || v > SHRT_MAX)
            return false;
    return true;
}

// Stores `value` (a long) as `name` in the module dictionary; 0, or -1 with an exception set.
int curses_store_long(const char *name, long value) noexcept;

// Imports the curses package and rewrites LINES and COLS there and in our dictionary.
bool curses_store_lines_cols() noexcept;

// ---- convert.cpp ----------------------------------------------------------------------------

// A character for the chtype calls: 1-byte bytes, 1-character str (through the window's
// encoding above U+0080, or the first screen's when `win` is NULL) or exact int.  False with
// an exception set.
bool curses_convert_chtype(WindowObject *win, PyObject *obj, chtype *ch) noexcept;

// What a character argument became: nothing (exception set), a chtype or a wide character.
enum class CharKind { Failed, Narrow, Wide };
// addch's character: a 1-character str is a wide character; bytes and ints a chtype.
CharKind curses_convert_cchar(PyObject *obj, chtype *ch, wchar_t *wch) noexcept;
// The input queue's character: a 1-character str (Wide) or an int (Narrow, in *wch).
CharKind curses_convert_wchar(PyObject *obj, wchar_t *wch) noexcept;

// A string argument: a str as a wide string, or bytes taken in place.  Owns what it holds.
struct CursesText {
    wchar_t *wide = nullptr;              // owned (PyMem) for a str
    const char *narrow = nullptr;         // borrowed from `bytes`
    PyObject *bytes = nullptr;            // owned for bytes
    bool convert(PyObject *obj) noexcept; // false with an exception set
    ~CursesText();
};

// The forms of a method that takes a tuple of ints: for each allowed count, the slot of `out`
// each argument goes to; `kinds` gives each slot's C type ('i' int, 'l' long).
struct ArgForm {
    int count;
    int slots[4];
};
struct ArgForms {
    const ArgForm *forms;
    int count;
    const char *kinds;
    const char *wrong_count; // the TypeError for any other count
};
// The index of the form that matched, with `out` filled; -1 with an exception set.
int curses_parse_forms(PyObject *args, const ArgForms &forms, long *out) noexcept;

// ---- terminfo.cpp ----------------------------------------------------------------------------
// Whether the environment's terminal can be set up on standard output; false with the
// setupterm message raised.
bool curses_probe_terminal() noexcept;
extern PyMethodDef curses_terminfo_methods[];

// ---- screen.cpp ------------------------------------------------------------------------------
extern PyMethodDef curses_screen_methods[];

// ---- color.cpp and keys.cpp -----------------------------------------------------------------
extern PyMethodDef curses_color_methods[];
extern PyMethodDef curses_keys_methods[];

// ---- window.cpp and the window method files ------------------------------------------------
extern PyType_Spec window_spec;
// A new window object over `win`, which it owns from here on (deleted on failure too unless it
// is stdscr).  `encoding` NULL takes the locale's; `orig` is the parent kept alive, or NULL.
PyObject *curses_window_new(WINDOW *win, const char *encoding, WindowObject *orig) noexcept;
inline WindowObject *as_window(PyObject *self) noexcept {
    return reinterpret_cast<WindowObject *>(self);
}
extern PyMethodDef window_display_methods[];
extern PyMethodDef window_draw_methods[];
extern PyMethodDef window_input_methods[];
extern PyMethodDef window_dump_methods[];
extern PyMethodDef curses_dump_methods[]; // getwin
