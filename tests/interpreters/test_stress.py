"""Many threads making, using and destroying interpreters at once, with values and memory
views crossing: nothing left behind, nothing exported, memory flat."""
import unittest

import support

support.import_built(unittest.TestCase(), "_interpreters")

STRESS = """
import _interpreters as I, os, threading, time
iso_cost, leg_cost = map(int, os.environ['INTERP_COSTS'].split())

def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')

ba = bytearray(4096)
errors, counts, late_made, startup_failures = [], [0] * 8, [0, 0], [0]
start = time.monotonic()
stop = start + 15

def worker(k):
    try:
        n = 0
        while time.monotonic() < stop:
            legacy = (n + k) % 3 == 0
            try:
                i = I.create('legacy' if legacy else 'isolated')
            except I.InterpreterError as e:
                # The interpreter's own start-up can fail under this much concurrency (its
                # encodings import); that is not ours to count, so the worker tries again.
                if not isinstance(e.__context__, I.InterpreterError):
                    raise
                startup_failures[0] += 1
                continue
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
print('start-up failures', startup_failures[0])
"""


class StressTest(unittest.TestCase):
    def test_threads_churning_interpreters(self):
        costs = "%d %d" % support.interpreter_costs()
        done = support.run_python(STRESS, env={"INTERP_COSTS": costs},
                                  timeout=60 if not support.SANITIZED else 120)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:4], ["errors []", "all ran True", "left [(0, 1)]",
                                     "resized 4097"])
        self.assertTrue(lines[4].startswith("growth ok True"), lines[4])


if __name__ == "__main__":
    unittest.main()
