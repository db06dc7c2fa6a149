// readline: the line reader the interpreter calls for every line of interactive input, and the
// SIGWINCH handler it serves.  The reader runs without the GIL; it takes it only to run Python
// signal handlers, and the library's callbacks take it themselves (callbacks.cpp).
#include "readline.h"

#include "pycore_pylifecycle.h" // _Py_SetLocaleFromEnv

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

// The thread state of the thread that called the reader; exported by the interpreter, declared
// in none of its headers.
extern "C" {
PyAPI_DATA(PyThreadState *) _PyOS_ReadlineTState;
}

namespace rlmod {

volatile sig_atomic_t sigwinch_received = 0;
PyOS_sighandler_t sigwinch_ohandler = nullptr;
int should_auto_add_history = 1;

int _py_get_history_length() noexcept {
    HISTORY_STATE *hist_st = history_get_history_state(); // malloc'd by the library
    if (!hist_st)
        return 0;
    int length = hist_st->length;
    free(hist_st);
    return length;
}

// Only sets the flag: the reader resizes before its next wait.  The handler that was in place
// before ours (a Python handler's trampoline, say) still runs.
void readline_sigwinch_handler(int signum) noexcept {
    sigwinch_received = 1;
    if (sigwinch_ohandler && sigwinch_ohandler != SIG_IGN && sigwinch_ohandler != SIG_DFL)
        sigwinch_ohandler(signum);
}

} // namespace rlmod

using namespace rlmod;

namespace {

// The still-reading sentinel, compared by address: an empty line typed is another pointer.
char not_done_reading[] = "";
// The line handed over by rlhandler (malloc'd by the library), not_done_reading while reading,
// or NULL after end of input or an interrupt.  Only the reading thread touches it.
char *completed_input_string = nullptr;

void rlhandler(char *text) noexcept {
    completed_input_string = text;
    rl_callback_handler_remove();
}

// Runs the Python signal handlers on the reader's thread; false when one raised (the exception
// stays set for the interpreter).
bool run_signal_handlers() noexcept {
    ext::park_if_finalizing();
    PyEval_RestoreThread(_PyOS_ReadlineTState);
    int rc = PyErr_CheckSignals();
    PyEval_SaveThread();
    return rc >= 0;
}

// The library's line (malloc'd; the caller frees it) or NULL at end of input or after an
// interrupt, which sets *signal.
char *readline_until_enter_or_signal(const char *prompt, int *signal) noexcept {
    *signal = 0;
    rl_catch_signals = 0; // the interpreter's handlers stay in charge
    rl_callback_handler_install(prompt, rlhandler);
    fd_set selectset;
    FD_ZERO(&selectset);
    completed_input_string = not_done_reading;

    while (completed_input_string == not_done_reading) {
        int has_input = 0, err = 0;
        while (!has_input) {
            // Without an input hook nothing needs waking: wait without limit.
            struct timeval timeout = {0, 100000};
            struct timeval *timeoutp = PyOS_InputHook ? &timeout : nullptr;
            if (sigwinch_received) {
                sigwinch_received = 0;
                rl_resize_terminal();
            }
            int fd = fileno(rl_instream);
            FD_SET(fd, &selectset);
            has_input = select(fd + 1, &selectset, nullptr, nullptr, timeoutp);
            err = errno;
            if (int (*hook)() = PyOS_InputHook)
                hook();
        }
        if (has_input > 0) {
            rl_callback_read_char();
        } else if (err == EINTR && !run_signal_handlers()) {
            rl_free_line_state();
#ifdef HAVE_RL_CALLBACK_SIGCLEANUP
            rl_callback_sigcleanup();
#endif
            rl_cleanup_after_signal();
            rl_callback_handler_remove();
            *signal = 1;
            completed_input_string = nullptr;
        }
        // Any other failure of select: wait again.
    }
    return completed_input_string;
}

// Whether `line` differs from the most recent history entry.
bool differs_from_last_entry(const char *line) noexcept {
    int length = _py_get_history_length();
    const char *last = "";
    if (length > 0) {
        HIST_ENTRY *entry = using_libedit_emulation
                                ? history_get(length + libedit_history_start - 1)
                                : history_get(length);
        if (entry && entry->line)
            last = entry->line;
    }
    return std::strcmp(line, last) != 0;
}

// The caller's character-type locale, put back when the read is over.
class SavedLocale {
  public:
    SavedLocale() noexcept {
        const char *name = setlocale(LC_CTYPE, nullptr);
        saved_ = strdup(name ? name : "C");
        if (!saved_)
            _Py_FatalErrorFunc("call_readline", "not enough memory to save locale");
    }
    ~SavedLocale() {
        setlocale(LC_CTYPE, saved_);
        free(saved_);
    }
    SavedLocale(const SavedLocale &) = delete;
    SavedLocale &operator=(const SavedLocale &) = delete;

  private:
    char *saved_;
};

} // namespace

// The contract of PyOS_ReadlineFunctionPointer: called without the GIL; returns the line with
// "\n" (PyMem_RawMalloc'd, the interpreter frees it), "" at end of input, or NULL after a
// signal handler raised (exception set) or when the buffer cannot be allocated.
char *rlmod::call_readline(FILE *sys_stdin, FILE *sys_stdout, const char *prompt) noexcept {
    SavedLocale locale;
    _Py_SetLocaleFromEnv(LC_CTYPE);
    if (sys_stdin != rl_instream || sys_stdout != rl_outstream) {
        rl_instream = sys_stdin;
        rl_outstream = sys_stdout;
        rl_prep_terminal(1);
    }

    int signal;
    char *line = readline_until_enter_or_signal(prompt, &signal);
    if (signal)
        return nullptr;
    if (!line) {
        auto *empty = static_cast<char *>(PyMem_RawMalloc(1));
        if (empty)
            empty[0] = '\0';
        return empty;
    }

    size_t n = std::strlen(line);
    if (should_auto_add_history && n > 0 && differs_from_last_entry(line))
        add_history(line);
    auto *result = static_cast<char *>(PyMem_RawMalloc(n + 2));
    if (result) {
        std::memcpy(result, line, n);
        result[n] = '\n';
        result[n + 1] = '\0';
    }
    free(line);
    return result;
}
