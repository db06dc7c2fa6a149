"""_decimal in the main interpreter and in an own-GIL subinterpreter of one process."""
import os
import subprocess
import sys
import unittest

import support

# Imports _decimal in the main interpreter, then runs the second snippet in a subinterpreter
# with its own GIL, then the third in the main interpreter again.
PROGRAM = r"""
#include <Python.h>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.module_search_paths_set = 1;
    for (int i = 4; i < argc; i++) {
        std::string path = argv[i];
        std::wstring wide(path.begin(), path.end());
        PyStatus st = PyWideStringList_Append(&config.module_search_paths, wide.c_str());
        if (PyStatus_Exception(st)) Py_ExitStatusException(st);
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    int failed = PyRun_SimpleString(argv[1]) != 0;

    PyThreadState *main_state = PyThreadState_Swap(nullptr);
    PyInterpreterConfig sub_config = {
        .use_main_obmalloc = 0, .allow_fork = 0, .allow_exec = 0, .allow_threads = 1,
        .allow_daemon_threads = 0, .check_multi_interp_extensions = 1,
        .gil = PyInterpreterConfig_OWN_GIL,
    };
    PyThreadState *sub = nullptr;
    status = Py_NewInterpreterFromConfig(&sub, &sub_config);
    if (PyStatus_Exception(status) || !sub) {
        std::fprintf(stderr, "no subinterpreter\n");
        return 1;
    }
    failed |= PyRun_SimpleString(argv[2]) != 0;
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_state);
    failed |= PyRun_SimpleString(argv[3]) != 0;
    if (Py_FinalizeEx() < 0) failed = 1;
    return failed;
}
"""

MAIN = """
import _decimal as d, sys
main_ids = (id(d.Decimal), id(d.Context), id(d.DefaultContext), id(d.InvalidOperation))
d.DefaultContext.prec = 50
d.getcontext().prec = 40
print("main", d.__file__, flush=True)
"""

SUB = """
import _decimal as d
import sys
print("sub", d.DefaultContext.prec, d.Context().prec, d.getcontext().prec, flush=True)
print("ids", id(d.Decimal), id(d.Context), id(d.DefaultContext), id(d.InvalidOperation),
      flush=True)
d.DefaultContext.prec = 17
c = d.Context(prec=3, traps=[d.Inexact])
with d.localcontext(c) as lc:
    print("local", lc.prec, repr(lc.traps[d.Inexact]), flush=True)
"""

AFTER = """
print("after", d.DefaultContext.prec, d.Context().prec, d.getcontext().prec, flush=True)
print("mainids", *main_ids, flush=True)
"""


class SubinterpreterTest(unittest.TestCase):
    def test_independent_instances(self):
        d = support.import_built(self, "_decimal")
        program = support.build_program("decimal_subinterp", PROGRAM, cxx=True, embed=True)
        with open(sys.executable + "._pth") as f:
            paths = [line.strip() for line in f if line.strip()]
        env = dict(os.environ)
        if not support.SANITIZED:
            env.pop("LD_PRELOAD", None)
        done = subprocess.run([program, MAIN, SUB, AFTER, *paths], capture_output=True,
                              text=True, env=env, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
        self.assertEqual(lines["main"], d.__file__)
        self.assertEqual(lines["sub"], "28 28 28")
        self.assertEqual(lines["local"], "3 True")
        self.assertEqual(lines["after"], "50 50 40")
        # Distinct types, classes and templates in the two interpreters.
        self.assertTrue(set(lines["ids"].split()).isdisjoint(lines["mainids"].split()))


if __name__ == "__main__":
    unittest.main()
