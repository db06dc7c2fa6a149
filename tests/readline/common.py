"""Shared tools of the readline tests: a tmux session that types lines at `input()` prompts, the
counting input hook and the C oracle over the library's own history API."""
import os
import time
import unittest

import support
from support import terminal

requires_tmux = unittest.skipUnless(terminal.have_tmux(), "tmux not installed")

# The user's init file would rebind keys: the sessions read none.
SESSION_ENV = {"INPUTRC": "/dev/null"}


class Session(terminal.Tmux):
    """A tmux pane running `script`; lines are typed once their prompt is on the screen, so
    every key reaches the line editor and not the terminal's own line discipline."""

    def __init__(self, script, env=None, **options):
        full_env = dict(SESSION_ENV)
        full_env.update(env or {})
        super().__init__(script, env=full_env, **options)

    def wait_text(self, text, timeout=30):
        text = text.rstrip()  # captures drop trailing blanks
        lines = self.wait_screen(lambda lines: any(text in line for line in lines), timeout)
        if not any(text in line for line in lines):
            raise AssertionError(f"{text!r} never appeared; screen:\n" + "\n".join(lines))
        return lines

    def at_prompt(self, prompt, *keys):
        """Waits for `prompt` and types `keys` (tmux key names, or text)."""
        self.wait_text(prompt)
        time.sleep(0.05)
        if keys:
            self.send_keys(*keys)

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "0", "-x", str(width), "-y", str(height))


def run_session(script, steps, env=None, **options):
    """Runs `script`, typing each (prompt, keys...) step in turn; returns the reports."""
    with Session(script, env=env, **options) as s:
        for prompt, *keys in steps:
            s.at_prompt(prompt, *keys)
        return s.finish()


# A test-only extension whose input hook counts its calls (the reader calls it without the GIL).
INPUT_HOOK_C = r"""
#include <Python.h>
#include <stdatomic.h>
static atomic_int calls;
static int count_call(void) { atomic_fetch_add(&calls, 1); return 0; }
static PyObject *install(PyObject *self, PyObject *unused) {
    atomic_store(&calls, 0);
    PyOS_InputHook = count_call;
    Py_RETURN_NONE;
}
static PyObject *uninstall(PyObject *self, PyObject *unused) {
    PyOS_InputHook = NULL;
    Py_RETURN_NONE;
}
static PyObject *count(PyObject *self, PyObject *unused) {
    return PyLong_FromLong(atomic_load(&calls));
}
static PyMethodDef methods[] = {{"install", install, METH_NOARGS, NULL},
                                {"uninstall", uninstall, METH_NOARGS, NULL},
                                {"count", count, METH_NOARGS, NULL},
                                {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_inputhook_counter", NULL, -1, methods};
PyMODINIT_FUNC PyInit__inputhook_counter(void) { return PyModule_Create(&def); }
"""


def input_hook_counter():
    """The path of the compiled counting input hook extension."""
    inc, _ = support.python_embed_flags()
    return support.build_program("readline-inputhook", INPUT_HOOK_C, cflags=inc, shared=True)


# Loads an extension from a path, inside a terminal script.
LOAD_EXTENSION = r"""
import importlib.machinery, importlib.util
def load_extension(name, path):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
"""

# The library's own reading and writing of history files.
HISTORY_C = r"""
#include <stdio.h>
#include <string.h>
#include <readline/history.h>
int main(int argc, char **argv) {
    using_history();
    if (argc > 2 && strcmp(argv[1], "read") == 0) {
        int err = read_history(argv[2]);
        if (err) { printf("error %d\n", err); return 0; }
        HISTORY_STATE *st = history_get_history_state();
        for (int i = 0; i < st->length; ++i) printf("%s\n", st->entries[i]->line);
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "write") == 0) {
        for (int i = 3; i < argc; ++i) add_history(argv[i]);
        return write_history(argv[2]) ? 1 : 0;
    }
    return 2;
}
"""


def history_tool():
    return support.build_program("readline-history", HISTORY_C, libs=["-lreadline"])


def library_reads(path):
    """The entries the library reads back from the history file `path`."""
    return support.run_program(history_tool(), "read", path).splitlines()


def library_writes(path, *lines):
    support.run_program(history_tool(), "write", path, *lines)


# The interpreter's basic interactive prompt, embedded: the isolated interpreter ignores the
# environment, so PYTHON_BASIC_REPL cannot choose it there.  The arguments are the module path.
BASIC_PROMPT_C = r"""
#include <Python.h>
int main(int argc, char **argv) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.module_search_paths_set = 1;
    for (int i = 1; i < argc; ++i) {
        wchar_t *path = Py_DecodeLocale(argv[i], NULL);
        if (!path || PyStatus_Exception(PyWideStringList_Append(&config.module_search_paths, path)))
            return 2;
        PyMem_RawFree(path);
    }
    if (PyStatus_Exception(Py_InitializeFromConfig(&config)))
        return 3;
    PyConfig_Clear(&config);
    if (PyRun_SimpleString("import readline") != 0)
        return 4;
    int rc = PyRun_InteractiveLoop(stdin, "<stdin>");
    return Py_FinalizeEx() < 0 ? 5 : rc;
}
"""


def basic_prompt_command():
    """A shell command running the basic prompt with this interpreter's module path."""
    import shlex
    import sys
    program = support.build_program("readline-prompt", BASIC_PROMPT_C, embed=True)
    with open(sys.executable + "._pth") as f:
        paths = [line.strip() for line in f if line.strip()]
    # tmux drops the sanitizer runtime; the program loads our modules, so it gets it back.
    env = [f"{k}={os.environ[k]}" for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
           if os.environ.get(k)]
    return " ".join(shlex.quote(a) for a in ["env", "INPUTRC=/dev/null", *env, program, *paths])


def listed(lines):
    """How many screen lines list both matches "alpha" and "alpine"."""
    return sum("alpha" in line and "alpine" in line for line in lines)
