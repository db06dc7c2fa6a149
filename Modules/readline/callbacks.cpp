// readline: what the library calls back into while it reads a line: the startup and pre-input
// hooks, attempted completion with its match generator, and the match display.  The reader runs
// without the GIL, so each callback takes it (PyGILState_Ensure) and gives it back on every
// path.  No Python exception ever reaches the library: each is cleared and a neutral value
// goes back.
#include "readline.h"

#include <cstdlib>
#include <cstring>

namespace {

// The state of this interpreter's module object, or NULL when none is loaded.
rlmod::readline_state *get_hook_module_state() noexcept {
    PyObject *module = PyState_FindModule(&rlmod::readline_module); // borrowed
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    return ext::module_state<rlmod::readline_state>(module);
}

// Runs a startup or pre-input hook: 0 without a hook, when it raises or returns None; -1 when
// its result is not an int.  The hook is held for the call: it may replace itself.
int on_hook(PyObject *func) noexcept {
    if (!func)
        return 0;
    ext::Ref hook = ext::Ref::borrow(func);
    ext::Ref r = ext::Ref::steal(PyObject_CallNoArgs(hook.get()));
    if (!r) {
        PyErr_Clear();
        return 0;
    }
    if (r.get() == Py_None)
        return 0;
    int result = PyLong_AsInt(r.get());
    if (result == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return result;
}

// The number of characters that `len` bytes of the line buffer from `from` decode to, or -1.
long decoded_length(int from, int len) noexcept {
    char *cut = rl_line_buffer + from + len;
    char saved = *cut;
    *cut = '\0';
    size_t count = 0;
    wchar_t *wide = Py_DecodeLocale(rl_line_buffer + from, &count);
    *cut = saved;
    if (!wide)
        return -1;
    PyMem_RawFree(wide);
    return static_cast<long>(count);
}

void store_index(PyObject **field, long value) noexcept {
    PyObject *index = PyLong_FromLong(value);
    if (!index) {
        PyErr_Clear();
        return;
    }
    Py_SETREF(*field, index);
}

// The match generator: called with state 0, 1, 2, ... until it returns NULL.  The copy it
// returns is malloc'd; the library owns and frees it.
char *on_completion(const char *text, int state) noexcept {
    ext::GilAcquired gil;
    rlmod::readline_state *st = get_hook_module_state();
    if (!st || !st->completer)
        return nullptr;
    rl_attempted_completion_over = 1; // no fall-back to file names
    ext::Ref completer = ext::Ref::borrow(st->completer);
    ext::Ref word = ext::Ref::steal(rlmod::decode(text));
    if (!word) {
        PyErr_Clear();
        return nullptr;
    }
    ext::Ref r = ext::Ref::steal(PyObject_CallFunction(completer.get(), "Oi", word.get(), state));
    if (!r) {
        PyErr_Clear();
        return nullptr;
    }
    if (r.get() == Py_None)
        return nullptr;
    ext::Ref encoded = ext::Ref::steal(rlmod::encode(r.get()));
    if (!encoded) {
        PyErr_Clear();
        return nullptr;
    }
    return strdup(PyBytes_AS_STRING(encoded.get()));
}

} // namespace

int rlmod::on_startup_hook() noexcept {
    ext::GilAcquired gil;
    rlmod::readline_state *st = get_hook_module_state();
    return st ? on_hook(st->startup_hook) : -1;
}

int rlmod::on_pre_input_hook() noexcept {
    ext::GilAcquired gil;
    rlmod::readline_state *st = get_hook_module_state();
    return st ? on_hook(st->pre_input_hook) : -1;
}

// `start` and `end` are byte offsets into rl_line_buffer; the completer sees them as character
// offsets through get_begidx() and get_endidx().
char **rlmod::flex_complete(const char *text, int start, int end) noexcept {
    ext::GilAcquired gil;
    rlmod::readline_state *st = get_hook_module_state();
    rl_completion_append_character = '\0';
    rl_completion_suppress_append = 0;

    long begidx = start, endidx = end;
    if (rl_line_buffer && 0 <= start && start <= end && end <= rl_end) {
        long before = decoded_length(0, start);
        long word = before < 0 ? -1 : decoded_length(start, end - start);
        if (word >= 0) {
            begidx = before;
            endidx = before + word;
        }
    }
    if (st) {
        store_index(&st->begidx, begidx);
        store_index(&st->endidx, endidx);
    }
    return rl_completion_matches(text, on_completion);
}

// Entry 0 of `matches` is the common substitution, entries 1 to num_matches the matches.
void rlmod::on_completion_display_matches_hook(char **matches, int num_matches,
                                               int max_length) noexcept {
    ext::GilAcquired gil;
    rlmod::readline_state *st = get_hook_module_state();
    if (!st)
        return;
    if (!st->completion_display_matches_hook) {
        // A later module object without a hook of its own: the library's display.
        rl_display_match_list(matches, num_matches, max_length);
        rl_forced_update_display();
        return;
    }
    ext::Ref hook = ext::Ref::borrow(st->completion_display_matches_hook);
    ext::Ref list = ext::Ref::steal(PyList_New(num_matches));
    if (!list) {
        PyErr_Clear();
        return;
    }
    for (int i = 0; i < num_matches; ++i) {
        PyObject *match = decode(matches[i + 1]);
        if (!match) {
            PyErr_Clear();
            return;
        }
        PyList_SET_ITEM(list.get(), i, match); // steals match
    }
    ext::Ref substitution = ext::Ref::steal(decode(matches[0]));
    if (!substitution) {
        PyErr_Clear();
        return;
    }
    ext::Ref r = ext::Ref::steal(
        PyObject_CallFunction(hook.get(), "OOi", substitution.get(), list.get(), max_length));
    if (!r || (r.get() != Py_None && PyLong_AsLong(r.get()) == -1 && PyErr_Occurred()))
        PyErr_Clear();
}
