// readline: the module object, the one-time library set-up, the hook setters and the functions
// that configure completion and the line buffer.  Single-phase: the interpreter calls
// PyInit_readline again for a re-import and in every interpreter, but the library and its
// hooks are process-wide, so they are set up once per process; a later initialisation makes
// only the module and its state.
#include "readline.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace rlmod {

int using_libedit_emulation = 0;
std::int8_t libedit_history_start = 0;
std::int8_t libedit_append_replace_history_offset = 0;
char *completer_word_break_characters = nullptr;

PyObject *decode(const char *s) noexcept { return PyUnicode_DecodeLocale(s, "surrogateescape"); }

PyObject *encode(PyObject *obj) noexcept { return PyUnicode_EncodeLocale(obj, "surrogateescape"); }

} // namespace rlmod

using namespace rlmod;

namespace {

// Space, tab, newline and the ASCII punctuation but '.' and '_'.
const char default_word_break_characters[] = " \t\n`~!@#$%^&*()-=+[{]}\\|;:'\",<>/?";

void disable_bracketed_paste() noexcept {
    if (!using_libedit_emulation)
        rl_variable_bind("enable-bracketed-paste", "off");
}

// Finds how the library numbers its history entries, through two probe entries that are
// cleared again.
void probe_history_numbering() noexcept {
    add_history("1");
    libedit_history_start = history_get(1) ? 1 : 0;
    add_history("2");
    if (HIST_ENTRY *old = replace_history_entry(1, "X", nullptr)) {
        histdata_t data = free_history_entry(old);
        free(data);
    }
    HIST_ENTRY *first = history_get(libedit_history_start);
    libedit_append_replace_history_offset =
        (first && first->line && std::strcmp(first->line, "X") != 0) ? 0 : 1;
    clear_history();
    using_history();
}

// The process-wide part of the initialisation.  The two copies that can fail are made first,
// so a failure leaves the library untouched and a later import may try again.
bool setup_readline() noexcept {
    const char *locale_name = setlocale(LC_CTYPE, nullptr);
    char *saved_locale = strdup(locale_name ? locale_name : "C");
    if (!saved_locale)
        return false;
    char *word_breaks = strdup(default_word_break_characters);
    if (!word_breaks) {
        free(saved_locale);
        return false;
    }

    rl_readline_name = "python";
    if (using_libedit_emulation)
        rl_initialize();
    probe_history_numbering();

    // A plain TAB inserts a tab; ESC TAB and ESC ESC complete.
    rl_bind_key('\t', rl_insert);
    rl_bind_key_in_map('\t', rl_complete, emacs_meta_keymap);
    rl_bind_key_in_map('\033', rl_complete, emacs_meta_keymap);

    sigwinch_ohandler = PyOS_setsig(SIGWINCH, readline_sigwinch_handler);

    rl_startup_hook = on_startup_hook;
    rl_pre_input_hook = on_pre_input_hook;
    rl_attempted_completion_function = flex_complete;

    completer_word_break_characters = word_breaks;
    rl_completer_word_break_characters = word_breaks;
    if (using_libedit_emulation)
        rl_basic_word_break_characters = word_breaks;

    if (!using_libedit_emulation && !isatty(STDOUT_FILENO))
        rl_variable_bind("enable-meta-key", "off");
    // Reads the user's init file.
    if (using_libedit_emulation)
        rl_read_init_file(nullptr);
    else
        rl_initialize();
    disable_bracketed_paste();

    setlocale(LC_CTYPE, saved_locale);
    free(saved_locale);
    return true;
}

// Stores `function` (a callable, or None to drop it) in `*field`.
PyObject *set_hook(const char *name, PyObject **field, PyObject *function) noexcept {
    if (function == Py_None) {
        Py_CLEAR(*field);
    } else if (PyCallable_Check(function)) {
        Py_XSETREF(*field, Py_NewRef(function));
    } else {
        return PyErr_Format(PyExc_TypeError, "set_%.50s(func): argument not callable", name);
    }
    Py_RETURN_NONE;
}

// An int field of the state; 0 if a teardown has cleared it already.
PyObject *state_index(PyObject *index) noexcept {
    return index ? Py_NewRef(index) : PyLong_FromLong(0);
}

PyObject *text_or_empty(const char *s) noexcept { return decode(s ? s : ""); }

} // namespace

/*@signet
module readline
prefix readline_
@end*/
#include "signet/module.h"

/*@signet
def parse_and_bind(module, string: object, /):
    "Execute the init line provided in the string argument."
@end*/
static PyObject *readline_parse_and_bind_impl(PyObject *, PyObject *string) noexcept {
    ext::Ref encoded = ext::Ref::steal(encode(string));
    if (!encoded)
        return nullptr;
    // The library may change the string it parses: it gets a copy of its own.
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())) + 1;
    auto *copy = static_cast<char *>(PyMem_Malloc(size));
    if (!copy)
        return PyErr_NoMemory();
    std::memcpy(copy, PyBytes_AS_STRING(encoded.get()), size);
    rl_parse_and_bind(copy);
    PyMem_Free(copy);
    Py_RETURN_NONE;
}

/*@signet
def get_line_buffer(module, /):
    "Return the current contents of the line buffer."
@end*/
static PyObject *readline_get_line_buffer_impl(PyObject *) noexcept {
    return text_or_empty(rl_line_buffer);
}

/*@signet
def insert_text(module, string: object, /):
    "Insert text into the line buffer at the cursor position."
@end*/
static PyObject *readline_insert_text_impl(PyObject *, PyObject *string) noexcept {
    ext::Ref encoded = ext::Ref::steal(encode(string));
    if (!encoded)
        return nullptr;
    rl_insert_text(PyBytes_AS_STRING(encoded.get()));
    Py_RETURN_NONE;
}

/*@signet
def redisplay(module, /):
    "Change what's displayed on the screen to reflect contents of the line buffer."
@end*/
static PyObject *readline_redisplay_impl(PyObject *) noexcept {
    rl_redisplay();
    Py_RETURN_NONE;
}

/*@signet
def read_init_file(module, filename: object = None, /):
    """Execute a readline initialization file.

The default filename is the last filename used."""
@end*/
static PyObject *readline_read_init_file_impl(PyObject *, PyObject *filename) noexcept {
    int err;
    if (filename == Py_None) {
        err = rl_read_init_file(nullptr);
    } else {
        PyObject *raw = nullptr;
        if (!PyUnicode_FSConverter(filename, &raw))
            return nullptr;
        ext::Ref path = ext::Ref::steal(raw);
        err = rl_read_init_file(PyBytes_AS_STRING(path.get()));
    }
    if (err)
        return ext::raise_os_error(err);
    disable_bracketed_paste();
    Py_RETURN_NONE;
}

/*@signet
def set_completer(module, function: object = None, /):
    """Set or remove the completer function.

The function is called as function(text, state),
for state in 0, 1, 2, ..., until it returns a non-string.
It should return the next possible completion starting with 'text'."""
@end*/
static PyObject *readline_set_completer_impl(PyObject *module, PyObject *function) noexcept {
    return set_hook("completer", &ext::module_state<rlmod::readline_state>(module)->completer,
                    function);
}

/*@signet
def get_completer(module, /):
    "Get the current completer function."
@end*/
static PyObject *readline_get_completer_impl(PyObject *module) noexcept {
    PyObject *completer = ext::module_state<rlmod::readline_state>(module)->completer;
    return Py_NewRef(completer ? completer : Py_None);
}

/*@signet
def get_completion_type(module, /):
    "Get the type of completion being attempted."
@end*/
static PyObject *readline_get_completion_type_impl(PyObject *) noexcept {
    return PyLong_FromLong(rl_completion_type);
}

/*@signet
def get_begidx(module, /):
    "Get the beginning index of the completion scope."
@end*/
static PyObject *readline_get_begidx_impl(PyObject *module) noexcept {
    return state_index(ext::module_state<rlmod::readline_state>(module)->begidx);
}

/*@signet
def get_endidx(module, /):
    "Get the ending index of the completion scope."
@end*/
static PyObject *readline_get_endidx_impl(PyObject *module) noexcept {
    return state_index(ext::module_state<rlmod::readline_state>(module)->endidx);
}

/*@signet
def set_completer_delims(module, string: object, /):
    "Set the word delimiters for completion."
@end*/
static PyObject *readline_set_completer_delims_impl(PyObject *, PyObject *string) noexcept {
    ext::Ref encoded = ext::Ref::steal(encode(string));
    if (!encoded)
        return nullptr;
    char *copy = strdup(PyBytes_AS_STRING(encoded.get()));
    if (!copy)
        return PyErr_NoMemory();
    // The library only borrows the string; the old copy is ours to free.
    free(std::exchange(completer_word_break_characters, copy));
    rl_completer_word_break_characters = copy;
    if (using_libedit_emulation)
        rl_basic_word_break_characters = copy;
    Py_RETURN_NONE;
}

/*@signet
def get_completer_delims(module, /):
    "Get the word delimiters for completion."
@end*/
static PyObject *readline_get_completer_delims_impl(PyObject *) noexcept {
    return text_or_empty(rl_completer_word_break_characters);
}

/*@signet
def set_completion_display_matches_hook(module, function: object = None, /):
    """Set or remove the completion display function.

The function is called as
  function(substitution, [matches], longest_match_length)
once each time matches need to be displayed."""
@end*/
static PyObject *readline_set_completion_display_matches_hook_impl(PyObject *module,
                                                                   PyObject *function) noexcept {
    rlmod::readline_state *st = ext::module_state<rlmod::readline_state>(module);
    PyObject *r =
        set_hook("completion_display_matches_hook", &st->completion_display_matches_hook, function);
    // Without a hook the library displays the matches itself.
    rl_completion_display_matches_hook =
        st->completion_display_matches_hook ? on_completion_display_matches_hook : nullptr;
    return r;
}

/*@signet
def set_startup_hook(module, function: object = None, /):
    """Set or remove the function invoked by the rl_startup_hook callback.

The function is called with no arguments just
before readline prints the first prompt."""
@end*/
static PyObject *readline_set_startup_hook_impl(PyObject *module, PyObject *function) noexcept {
    return set_hook("startup_hook", &ext::module_state<rlmod::readline_state>(module)->startup_hook,
                    function);
}

/*@signet
def set_pre_input_hook(module, function: object = None, /):
    """Set or remove the function invoked by the rl_pre_input_hook callback.

The function is called with no arguments after the first prompt
has been printed and just before readline starts reading input
characters."""
@end*/
static PyObject *readline_set_pre_input_hook_impl(PyObject *module, PyObject *function) noexcept {
    return set_hook("pre_input_hook",
                    &ext::module_state<rlmod::readline_state>(module)->pre_input_hook, function);
}

static PyMethodDef readline_methods[] = {
    readline_parse_and_bind_METHODDEF,
    readline_get_line_buffer_METHODDEF,
    readline_insert_text_METHODDEF,
    readline_redisplay_METHODDEF,
    readline_read_init_file_METHODDEF,
    readline_set_completer_METHODDEF,
    readline_get_completer_METHODDEF,
    readline_get_completion_type_METHODDEF,
    readline_get_begidx_METHODDEF,
    readline_get_endidx_METHODDEF,
    readline_set_completer_delims_METHODDEF,
    readline_get_completer_delims_METHODDEF,
    readline_set_completion_display_matches_hook_METHODDEF,
    readline_set_startup_hook_METHODDEF,
    readline_set_pre_input_hook_METHODDEF,
    // sentinel
    {nullptr, nullptr, 0, nullptr},
};

// ---- initialisation --------------------------------------------------------------------------

PyModuleDef rlmod::readline_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "readline",
    .m_doc = "Importing this module enables command line editing using GNU readline.",
    .m_size = sizeof(rlmod::readline_state),
    .m_methods = readline_methods,
    .m_slots = nullptr,
    .m_traverse = ext::module_traverse<rlmod::readline_state>,
    .m_clear = ext::module_clear<rlmod::readline_state>,
    .m_free = ext::module_free<rlmod::readline_state>,
};

// Set once the process-wide set-up has succeeded; read and written with the GIL held.
static bool process_set_up = false;

static int add_constants(PyObject *module) noexcept {
    if (PyModule_AddIntConstant(module, "_READLINE_VERSION", RL_READLINE_VERSION) < 0 ||
        PyModule_AddIntConstant(module, "_READLINE_RUNTIME_VERSION", rl_readline_version) < 0 ||
        PyModule_AddStringConstant(module, "_READLINE_LIBRARY_VERSION", rl_library_version) < 0)
        return -1;
    return PyModule_AddStringConstant(module, "backend",
                                      using_libedit_emulation ? "editline" : "readline");
}

static int add_functions(PyObject *module) noexcept {
    return PyModule_AddFunctions(module, history_methods);
}

static int init_state(PyObject *module) noexcept {
    rlmod::readline_state *st = ext::module_state<rlmod::readline_state>(module);
    st->begidx = PyLong_FromLong(0);
    st->endidx = PyLong_FromLong(0);
    return st->begidx && st->endidx ? 0 : -1;
}

PyMODINIT_FUNC PyInit_readline() {
    if (!process_set_up && rl_library_version &&
        std::strncmp(rl_library_version, "EditLine wrapper", 16) == 0) {
        using_libedit_emulation = 1;
        readline_module.m_doc =
            "Importing this module enables command line editing using libedit readline.";
    }
    ext::Ref module = ext::Ref::steal(PyModule_Create2(&readline_module, 1013));
    if (!module || add_constants(module.get()) < 0 || add_functions(module.get()) < 0)
        return nullptr;
    if (!process_set_up) {
        PyOS_ReadlineFunctionPointer = call_readline;
        if (!setup_readline())
            return PyErr_NoMemory();
        process_set_up = true;
    }
    if (init_state(module.get()) < 0 || PyErr_Occurred())
        return nullptr;
    return module.release();
}
