// readline, private: the module state, the process-wide reader and library settings, and what
// the module's sources share (text conversions, the callbacks the library calls).
#pragma once

#include "ext/ext.h"

#include <cstdint>
#include <cstdio>
#include <signal.h>
#include <tuple>

#include <readline/history.h>
#include <readline/readline.h>

namespace rlmod {

// The Python callables of one module object.  Every field is owned or NULL.  In our namespace:
// the library declares a struct of that name too.
struct readline_state {
    PyObject *completion_display_matches_hook;
    PyObject *startup_hook;
    PyObject *pre_input_hook;
    PyObject *completer;
    PyObject *begidx; // int: start of the completion scope, in characters
    PyObject *endidx; // int: end of the completion scope, in characters

    auto refs() {
        return std::tie(completion_display_matches_hook, startup_hook, pre_input_hook, completer,
                        begidx, endidx);
    }
};

extern PyModuleDef readline_module;

// Process-wide state.  The library itself is process-wide: one line is read at a time in the
// process, and everything below is read and written either with the GIL held or by the single
// reading thread while the interpreter waits for it, so none of it has a lock.
extern int using_libedit_emulation;                       // set once, by the first initialisation
extern std::int8_t libedit_history_start;                 // history_get() index of the oldest entry
extern std::int8_t libedit_append_replace_history_offset; // index shift of replace and append
extern int should_auto_add_history;                       // the reader adds each new line
extern char *completer_word_break_characters;   // owned (malloc): the library's delimiters
extern volatile sig_atomic_t sigwinch_received; // set by the SIGWINCH handler
extern PyOS_sighandler_t sigwinch_ohandler;     // the handler in place before ours

// The library's current number of history entries.
int _py_get_history_length() noexcept;

// The interpreter's line-reading function (reader.cpp).
char *call_readline(FILE *sys_stdin, FILE *sys_stdout, const char *prompt) noexcept;
void readline_sigwinch_handler(int signum) noexcept;

// What the library calls back into (callbacks.cpp).  Each takes the GIL itself.
int on_startup_hook() noexcept;
int on_pre_input_hook() noexcept;
char **flex_complete(const char *text, int start, int end) noexcept;
void on_completion_display_matches_hook(char **matches, int num_matches, int max_length) noexcept;

// Library bytes to str and back, through the locale encoding with "surrogateescape".
PyObject *decode(const char *s) noexcept;
PyObject *encode(PyObject *obj) noexcept;

// The module's further method table (history.cpp).
extern PyMethodDef history_methods[];
} // namespace rlmod
