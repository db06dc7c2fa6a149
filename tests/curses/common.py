"""Shared tools of the curses tests: the C oracles over ncurses, the capsule probe and the
terminal runners."""
import os
import time
import sys
import unittest

import support
from support import terminal

NCURSES = ["-lncursesw", "-ltinfo"]

# The library's own view of the constants and key names, from its headers (this host's values).
CONSTANTS_C = r"""
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <stdio.h>
#define P(name) printf("%s %ld\n", #name, (long)(name))
int main(void) {
    P(A_ATTRIBUTES); P(A_NORMAL); P(A_STANDOUT); P(A_UNDERLINE); P(A_REVERSE); P(A_BLINK);
    P(A_DIM); P(A_BOLD); P(A_ALTCHARSET); P(A_INVIS); P(A_PROTECT); P(A_CHARTEXT); P(A_COLOR);
    P(A_HORIZONTAL); P(A_LEFT); P(A_LOW); P(A_RIGHT); P(A_TOP); P(A_VERTICAL); P(A_ITALIC);
    P(COLOR_BLACK); P(COLOR_RED); P(COLOR_GREEN); P(COLOR_YELLOW); P(COLOR_BLUE);
    P(COLOR_MAGENTA); P(COLOR_CYAN); P(COLOR_WHITE);
#define B(n) P(BUTTON##n##_RELEASED); P(BUTTON##n##_PRESSED); P(BUTTON##n##_CLICKED); \
             P(BUTTON##n##_DOUBLE_CLICKED); P(BUTTON##n##_TRIPLE_CLICKED)
    B(1); B(2); B(3); B(4); B(5);
    P(BUTTON_CTRL); P(BUTTON_SHIFT); P(BUTTON_ALT); P(REPORT_MOUSE_POSITION);
    P(ALL_MOUSE_EVENTS); P(ERR); P(OK);
    for (int key = 257; key <= 510; ++key) {
        const char *name = keyname(key);
        if (name) printf("key %d %s\n", key, name);
    }
    return 0;
}
"""

# A test-only extension that reaches _curses through its capsule, as the panel module does.
CAPSULE_PROBE_C = r"""
#include <Python.h>
typedef int (*check_fn)(void);
static void **api;
static PyObject *call_check(PyObject *self, PyObject *arg) {
    long slot = PyLong_AsLong(arg);
    if (slot < 1 || slot > 3) { PyErr_SetString(PyExc_ValueError, "slot"); return NULL; }
    int ok = ((check_fn)api[slot])();
    if (!ok) {
        if (!PyErr_Occurred()) { PyErr_SetString(PyExc_SystemError, "no error set"); return NULL; }
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *result = Py_BuildValue("(iO)", ok, exc);
        Py_DECREF(exc);
        return result;
    }
    if (PyErr_Occurred()) return NULL;
    return Py_BuildValue("(iO)", ok, Py_None);
}
static PyObject *window_type(PyObject *self, PyObject *unused) {
    return Py_NewRef((PyObject *)api[0]);
}
static PyMethodDef methods[] = {{"check", call_check, METH_O, NULL},
                                {"window_type", window_type, METH_NOARGS, NULL},
                                {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_curses_capsule_probe", NULL, -1,
                                 methods};
PyMODINIT_FUNC PyInit__curses_capsule_probe(void) {
    api = (void **)PyCapsule_Import("_curses._C_API", 0);
    if (!api) return NULL;
    return PyModule_Create(&def);
}
"""


def constants_program():
    return support.build_program("curses-constants", CONSTANTS_C, libs=NCURSES)


def capsule_probe():
    """The path of the compiled capsule probe extension."""
    inc, _ = support.python_embed_flags()
    return support.build_program("curses-capsule-probe", CAPSULE_PROBE_C, cflags=inc,
                                 shared=True)


requires_tmux = unittest.skipUnless(terminal.have_tmux(), "tmux not installed")


def run_tmux(testcase, script, **options):
    """Runs `script` in a 100x30 tmux pane to its end; returns its reports."""
    with terminal.Tmux(script, **options) as t:
        return t.finish()


def run_oracle(program, *args, keys=(), escapes=True, timeout=30):
    """Runs the C oracle `program` in a 100x30 tmux pane with the terminal settings the scripts
    get.  The oracle writes its values to the file named by its last argument and a last line
    "ready" once its screen is drawn; it then waits for a key.  `keys` are typed literally, the
    n-th (from 1) once the oracle has created <out>.keys<n>, before the capture.  Returns (the value lines, the capture)."""
    env = " ".join(f"{k}={v}" for k, v in terminal.CHILD_ENV.items())
    argv = " ".join([program, *args])
    shell = f"env {env} {argv} {{dir}}/out; sleep 30"
    with terminal.Tmux("", shell=shell) as t:
        path = os.path.join(t.dir, "out")
        deadline = time.monotonic() + timeout
        for n, key in enumerate(keys, 1):
            while not os.path.exists(f"{path}.keys{n}"):
                if time.monotonic() > deadline:
                    raise AssertionError("the oracle never asked for its keys")
                time.sleep(0.02)
            t.send_keys(key, literal=True)
        while not (os.path.exists(path) and open(path).read().endswith("ready\n")):
            if time.monotonic() > deadline:
                raise AssertionError("the oracle never finished drawing")
            time.sleep(0.02)
        with open(path) as f:
            values = f.read().splitlines()[:-1]
        return values, t.capture(escapes=escapes)
