"""Many threads making, using and destroying interpreters at once, with values and memory
views crossing: nothing left behind, nothing exported, memory flat."""
import unittest

import support

support.import_built(unittest.TestCase(), "_interpreters")

# The interpreter's own cost of one isolated and one legacy interpreter made and ended through
# the C API: it keeps some memory of every interpreter it ends, and our module's share of the
# growth is what exceeds that.
BASELINE = r"""
#include <Python.h>
#include <cstdio>
#include <unistd.h>

static long rss() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) return -1;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

static long cost(bool legacy, int n) {
    PyThreadState *main_state = PyThreadState_Get();
    long before = rss();
    for (int k = 0; k < n; k++) {
        PyInterpreterConfig c = {.use_main_obmalloc = legacy, .allow_fork = legacy,
            .allow_exec = legacy, .allow_threads = 1, .allow_daemon_threads = legacy,
            .check_multi_interp_extensions = !legacy,
            .gil = legacy ? PyInterpreterConfig_SHARED_GIL : PyInterpreterConfig_OWN_GIL};
        PyThreadState *t = nullptr;
        if (PyStatus_Exception(Py_NewInterpreterFromConfig(&t, &c)) || !t) return -1;
        PyRun_SimpleString("pass");
        Py_EndInterpreter(t);
        PyThreadState_Swap(main_state);
    }
    return (rss() - before) / n;
}

int main() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    if (PyStatus_Exception(Py_InitializeFromConfig(&config))) return 1;
    cost(false, 20);
    long isolated = cost(false, 200), legacy = cost(true, 200);
    std::printf("%ld %ld\n", isolated, legacy);
    return Py_FinalizeEx() < 0;
}
"""

STRESS = """
import _interpreters as I, os, threading, time
iso_cost, leg_cost = map(int, os.environ['INTERP_COSTS'].split())

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

ba = bytearray(4096)
errors, counts, late_made = [], [0] * 8, [0, 0]
start = time.monotonic()
stop = start + 15

def worker(k):
    try:
        n = 0
        while time.monotonic() < stop:
            legacy = (n + k) % 3 == 0
            i = I.create('legacy' if legacy else 'isolated')
            if time.monotonic() > start + 5:
                late_made[legacy] += 1
            I.exec(i, 'import _interpreters')
            r = I.exec(i, 'assert len(m) == 4096 and b == bytes(100) and n >= 0\\nm[k] = n & 0x7f',
                       shared={'n': n, 'k': k, 'b': bytes(100), 'm': memoryview(ba)})
            if r is not None:
                errors.append(r.formatted)
            I.destroy(i)
            n += 1
        counts[k] = n
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
time.sleep(5)
early = rss()
for t in threads:
    t.join()
late = rss()
print('errors', errors[:3])
print('all ran', all(c > 0 for c in counts))
print('left', I.list_all())
deadline = time.monotonic() + 2
while True:
    try:
        ba.append(0)
        break
    except BufferError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.01)
print('resized', len(ba))
budget = late_made[0] * iso_cost + late_made[1] * leg_cost + (16 << 20)
print('growth ok', late - early < budget, (late - early) >> 20, budget >> 20)
"""


class StressTest(unittest.TestCase):
    def test_threads_churning_interpreters(self):
        program = support.build_program("interp_baseline", BASELINE, cxx=True, embed=True)
        costs = support.run_program(program).strip()
        done = support.run_python(STRESS, env={"INTERP_COSTS": costs},
                                  timeout=60 if not support.SANITIZED else 120)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:4], ["errors []", "all ran True", "left [(0, 1)]",
                                     "resized 4097"])
        self.assertTrue(lines[4].startswith("growth ok True"), lines[4])


if __name__ == "__main__":
    unittest.main()
