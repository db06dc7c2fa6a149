// _curses: declarations shared by the module's files: the process globals, the error rule, the
// initialisation checks and the window type's pieces.
#pragma once

#include "ext/ext.h"
#include "py_curses/window.h"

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
// exception already set untouched.
PyObject *curses_check_err(int code, const char *fname) noexcept;
// "curses function returned NULL"; returns nullptr.
PyObject *curses_null_error() noexcept;
// Raises _curses.error with `message`; returns nullptr.
PyObject *curses_raise(const char *message) noexcept;

// The initialisation checks: true, or false with _curses.error set.
bool curses_require_setupterm() noexcept;
bool curses_require_initscr() noexcept;
bool curses_require_color() noexcept;

// Stores `value` (a long) as `name` in the module dictionary; 0, or -1 with an exception set.
int curses_store_long(const char *name, long value) noexcept;

// Imports the curses package and rewrites LINES and COLS there and in our dictionary.
bool curses_store_lines_cols() noexcept;

// ---- terminfo.cpp ----------------------------------------------------------------------------
// Whether the environment's terminal can be set up on standard output; false with the
// setupterm message raised.
bool curses_probe_terminal() noexcept;
extern PyMethodDef curses_terminfo_methods[];

// ---- screen.cpp ------------------------------------------------------------------------------
extern PyMethodDef curses_screen_methods[];

// ---- window.cpp and the window method files ------------------------------------------------
extern PyType_Spec window_spec;
// A new window object over `win`, which it owns from here on (deleted on failure too unless it
// is stdscr).  `encoding` NULL takes the locale's; `orig` is the parent kept alive, or NULL.
PyObject *curses_window_new(WINDOW *win, const char *encoding, WindowObject *orig) noexcept;
inline WindowObject *as_window(PyObject *self) noexcept {
    return reinterpret_cast<WindowObject *>(self);
}
extern PyMethodDef window_display_methods[];
