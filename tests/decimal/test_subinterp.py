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


# Runs the snippet in two own-GIL subinterpreters on two threads at the same time.
THREADED = r"""
#include <Python.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

static std::atomic<int> failures{0};

static void run(const char *code, int index) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState *main_state = PyThreadState_Get();
    PyInterpreterConfig cfg = {
        .use_main_obmalloc = 0, .allow_fork = 0, .allow_exec = 0, .allow_threads = 1,
        .allow_daemon_threads = 0, .check_multi_interp_extensions = 1,
        .gil = PyInterpreterConfig_OWN_GIL,
    };
    PyThreadState *sub = nullptr;
    PyStatus st = Py_NewInterpreterFromConfig(&sub, &cfg);
    if (PyStatus_Exception(st) || !sub) {
        failures++;
    } else {
        std::string prefix = "index = " + std::to_string(index) + "\n";
        if (PyRun_SimpleString(prefix.c_str()) != 0 || PyRun_SimpleString(code) != 0) failures++;
        Py_EndInterpreter(sub);
    }
    PyThreadState_Swap(main_state);
    PyGILState_Release(gil);
}

int main(int argc, char **argv) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.module_search_paths_set = 1;
    for (int i = 2; i < argc; i++) {
        std::string path = argv[i];
        std::wstring wide(path.begin(), path.end());
        PyStatus st = PyWideStringList_Append(&config.module_search_paths, wide.c_str());
        if (PyStatus_Exception(st)) Py_ExitStatusException(st);
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyThreadState *main_state = PyEval_SaveThread();
    std::thread a(run, argv[1], 0), b(run, argv[1], 1);
    a.join();
    b.join();
    PyEval_RestoreThread(main_state);
    if (Py_FinalizeEx() < 0) failures++;
    return failures ? 1 : 0;
}
"""

MIXED = """
import time, _decimal as d
D = d.Decimal
d.DefaultContext.prec = 20 + index
c = d.getcontext()
assert c.prec == 20 + index, c.prec
deadline = time.monotonic() + 2.0
n = 0
while time.monotonic() < deadline:
    k = n % 1000
    x = D(k) * D("1.5") + index - D(k)
    assert x == D(k) * D("0.5") + index
    assert int(D(k * 7) + D("0.9")) == k * 7
    assert str(d.Context(prec=5).multiply(k, 3)) == str(d.Context(prec=5).create_decimal(k * 3))
    assert hash(D(k)) == hash(k)
    assert D(k * 7 + 3) // 7 == k and D(k * 7 + 3) % 7 == 3 and (D(k) / 4) * 4 == k
    assert D(k * k).sqrt() == k and D(2) ** 10 == 1024 and pow(D(3), k, 7) == pow(3, k, 7)
    assert format(D(k) / 8, ",.3f") == format(k / 8, ",.3f")
    assert D(k + 1).ln().exp().quantize(D(1)) == k + 1
    with d.localcontext(prec=3 + index) as lc:
        assert d.getcontext() is lc and lc.prec == 3 + index
    n += 1
assert d.DefaultContext.prec == 20 + index and d.getcontext().prec == 20 + index
print("done", index, n > 100, flush=True)
"""

# Each interpreter alternates between two context-variable contexts with their own Decimal
# contexts; operations must see the one that is current, whatever the other interpreter does.
SWITCHING = """
import contextvars, _decimal as d
D = d.Decimal
def seen():
    return len((D(1) / D(7)).as_tuple().digits), len((D(1) + D("1e-40")).as_tuple().digits)
d.setcontext(d.Context(prec=10 + interp_index))
inner = contextvars.copy_context()
inner.run(d.setcontext, d.Context(prec=3 + interp_index))
for _ in range(20000):
    assert seen() == (10 + interp_index,) * 2
    assert inner.run(seen) == (3 + interp_index,) * 2
print("switched", interp_index, flush=True)
"""


class SubinterpreterTest(unittest.TestCase):
    def test_threads_in_own_gil_interpreters(self):
        support.import_built(self, "_decimal")
        program = support.build_program("decimal_subinterp_threads", THREADED, cxx=True,
                                        embed=True, libs=["-pthread"])
        with open(sys.executable + "._pth") as f:
            paths = [line.strip() for line in f if line.strip()]
        env = dict(os.environ)
        if not support.SANITIZED:
            env.pop("LD_PRELOAD", None)
        done = subprocess.run([program, MIXED, *paths], capture_output=True, text=True,
                              env=env, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(sorted(done.stdout.splitlines()), ["done 0 True", "done 1 True"])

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

    def test_contexts_switch_in_concurrent_interpreters(self):
        support.import_built(self, "_decimal")
        out = support.run_subinterpreters(SWITCHING, threads=2)
        self.assertEqual(sorted(out.splitlines()), ["switched 0", "switched 1"])


if __name__ == "__main__":
    unittest.main()
