// The curses window object record and the C API block that _curses publishes as the capsule
// "_curses._C_API"; shared by _curses and the panel module, which reads `win` directly.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

// Real functions only: the library's function-like macros would clash with our method names.
#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS 1
#endif
// The wide-character calls (cchar_t, wadd_wch, wget_wch, ...).
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

// One window or pad.  The layout is fixed: other modules read it.
struct WindowObject {
    PyObject_HEAD
    WINDOW *win;        // owned, never NULL; deleted at dealloc unless it is the current stdscr
    char *encoding;     // owned (PyMem): the codec name for this window's text, ASCII
    WindowObject *orig; // owned or NULL: the window this one was derived from, kept alive
};

// The capsule's block: four pointers, owned by the capsule.
constexpr const char *CURSES_CAPSULE_NAME = "_curses._C_API";
constexpr int CURSES_API_POINTERS = 4;
enum class CursesApi : int {
    WindowType = 0,       // PyTypeObject *, a strong reference the block owns
    SetuptermCalled = 1,  // int (*)(void): 1, or 0 with _curses.error set
    Initialised = 2,      // int (*)(void)
    InitialisedColor = 3, // int (*)(void)
};
using CursesCheck = int (*)();
