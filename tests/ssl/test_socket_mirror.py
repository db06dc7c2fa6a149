"""The socket-object layout _ssl reads, checked in an embedded interpreter; own-GIL
subinterpreters importing _ssl."""
import os
import sys
import unittest

import support

_ssl = support.import_built(unittest.TestCase(), "_ssl")

MIRROR_PROGRAM = r"""
#include "_ssl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static PyObject *run(const char *code, PyObject *ns) {
    PyObject *r = PyRun_String(code, Py_eval_input, ns, ns);
    if (!r) { PyErr_Print(); std::exit(3); }
    return r;
}

int main(int argc, char **argv) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.module_search_paths_set = 1;
    for (int i = 1; i < argc; i++) {
        std::string s(argv[i]);
        std::wstring w(s.begin(), s.end());
        PyWideStringList_Append(&config.module_search_paths, w.c_str());
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyObject *ns = PyDict_New();
    PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
    PyObject *mod = PyImport_ImportModule("socket");
    if (!mod) { PyErr_Print(); return 3; }
    PyDict_SetItemString(ns, "socket", mod);
    auto *api = static_cast<SocketCapi *>(PyCapsule_Import("_socket.CAPI", 0));
    if (!api) { PyErr_Print(); return 3; }
    std::printf("size %zd %zu\n", api->sock_type->tp_basicsize, sizeof(SocketObject));
    std::printf("offsets %zu %zu\n", offsetof(SocketObject, sock_fd),
                offsetof(SocketObject, sock_timeout));
    const char *timeouts[] = {"None", "0.0", "2.5"};
    for (const char *t : timeouts) {
        std::string code = std::string("(lambda s: (s.settimeout(") + t + "), s)[1])(socket.socket())";
        PyObject *sock = run(code.c_str(), ns);
        PyDict_SetItemString(ns, "s", sock);
        PyObject *fileno = run("s.fileno()", ns);
        auto *rec = reinterpret_cast<SocketObject *>(sock);
        std::printf("%s %d %ld %lld\n", t, rec->sock_fd == PyLong_AsLong(fileno),
                    PyLong_AsLong(fileno), static_cast<long long>(rec->sock_timeout));
        Py_DECREF(run("s.close()", ns));
        std::printf("closed %d\n", rec->sock_fd);
        Py_DECREF(fileno);
        Py_DECREF(sock);
    }
    Py_DECREF(ns);
    Py_DECREF(mod);
    return Py_FinalizeEx() < 0 ? 4 : 0;
}
"""

CONTEXT_SNIPPET = """
import _ssl
assert _ssl.__file__.startswith(MODULE_DIR), _ssl.__file__
c = _ssl._SSLContext(16 + interp_index % 2)
assert c.protocol == 16 + interp_index % 2
assert _ssl.nid2obj(129)[1] == 'serverAuth'
assert _ssl.SSLError is not None and c.verify_mode == (2 if interp_index % 2 == 0 else 0)
"""


def launcher_paths():
    with open(sys.executable + "._pth") as f:
        return [line.strip() for line in f if line.strip()]


class SocketMirrorTest(unittest.TestCase):
    def test_layout_through_our_header(self):
        exe = support.build_program(
            "ssl_socket_mirror", MIRROR_PROGRAM, cxx=True, embed=True,
            cflags=[f"-I{os.path.join(support.SOURCE_DIR, 'Include')}",
                    f"-I{os.path.join(support.SOURCE_DIR, 'Modules', '_ssl')}"])
        lines = support.run_program(exe, *launcher_paths()).splitlines()
        size = lines[0].split()
        self.assertEqual(size[1], size[2])
        self.assertEqual(lines[1], "offsets 16 40")
        expected = {"None": -1000000000, "0.0": 0, "2.5": 2500000000}
        rows = lines[2:]
        for i, (text, ns) in enumerate(expected.items()):
            name, same, fd, timeout = rows[2 * i].split()
            self.assertEqual((name, same, int(timeout)), (text, "1", ns))
            self.assertGreaterEqual(int(fd), 0)
            self.assertEqual(rows[2 * i + 1], "closed -1")


class SubinterpreterTest(unittest.TestCase):
    def test_two_own_gil_interpreters(self):
        prelude = f"MODULE_DIR = {os.path.realpath(support.MODULE_DIR)!r}\n"
        support.run_subinterpreters(prelude + CONTEXT_SNIPPET, threads=2)


if __name__ == "__main__":
    unittest.main()
