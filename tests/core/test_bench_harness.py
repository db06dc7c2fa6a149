"""The benchmark harness: the median's interval from order statistics, the verdicts it gives,
and bench/run.py counting a script that fails as a failed figure."""
import importlib.util
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import unittest
from fractions import Fraction
from math import comb

import support

BENCH = os.path.join(support.SOURCE_DIR, "bench")


def load_harness():
    spec = importlib.util.spec_from_file_location("bench_support", os.path.join(BENCH, "support.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


harness = load_harness()


def coverage(n, k):
    """P(x_(k) <= median <= x_(n+1-k)) for n draws of a continuous distribution."""
    return 1 - 2 * Fraction(sum(comb(n, i) for i in range(k)), 2 ** n)


class IntervalTest(unittest.TestCase):
    def test_ranks_are_the_narrowest_pair_covering_95_percent(self):
        for n in (6, 7, 9, 11, 21, 41, 100, 257, 1000):   # exact up to 1000
            with self.subTest(n=n):
                k, upper = harness.interval_ranks(n)
                self.assertEqual(upper, n + 1 - k)
                self.assertGreaterEqual(coverage(n, k), Fraction(95, 100))
                self.assertLess(coverage(n, k + 1), Fraction(95, 100))

    def test_too_few_rounds_give_the_extremes(self):
        for n in (1, 2, 5):
            with self.subTest(n=n):
                self.assertEqual(harness.interval_ranks(n), (1, n))

    def test_interval_covers_the_median_of_a_skewed_distribution(self):
        # Rounds on a loaded machine: mostly near 1, with a long tail of slow rounds.  The true
        # median of 1 + Exp(1) * 0.1 (with 20 % of rounds tripled) is found by a large sample.
        rng = random.Random(86)

        def draw():
            x = 1 + rng.expovariate(1) * 0.1
            return x * 3 if rng.random() < 0.2 else x
        truth = statistics.median(draw() for _ in range(200_001))
        trials, hits = 2000, 0
        for _ in range(trials):
            f = harness.spread([draw() for _ in range(21)])
            hits += f.low <= truth <= f.high
        self.assertGreater(hits / trials, 0.94)   # 97.3 % nominal at n = 21

    def test_verdicts(self):
        f = harness.Figure(1.0, 0.95, 1.04, 0.5, 3.0, 50)
        cases = [(1.1, "lower", "ok"), (0.9, "lower", "short"), (1.02, "lower", "noisy"),
                 (0.9, "higher", "ok"), (1.1, "higher", "short"), (0.95, "higher", "noisy"),
                 (None, "lower", "-")]
        for target, better, expected in cases:
            with self.subTest(target=target, better=better):
                self.assertEqual(harness.verdict(f, target, better), expected)
        # The range of the rounds no longer decides: a slow round far off does not make a
        # figure noisy.
        self.assertEqual(harness.verdict(f, 2.0), "ok")

    def test_settled_and_inverse(self):
        self.assertTrue(harness.Figure(1.0, 0.96, 1.049, rounds=30).settled())
        self.assertFalse(harness.Figure(1.0, 0.94, 1.01, rounds=30).settled())
        self.assertFalse(harness.Figure(1.0, 1.0, 1.0, rounds=3).settled())
        inv = harness.inverse(harness.Figure(2.0, 1.0, 4.0, 0.5, 8.0, 9))
        self.assertEqual(tuple(inv), (0.5, 0.25, 1.0))
        self.assertEqual((inv.lowest, inv.highest, inv.rounds), (0.125, 2.0, 9))

    def test_settle_adds_rounds_until_the_interval_is_narrow(self):
        rng = random.Random(1)
        noisy = harness.settle(lambda r: {"x": 1 + rng.uniform(-0.5, 0.5)}, rounds=6, budget=5)
        f = harness.spread(noisy["x"])
        self.assertTrue(f.settled())
        self.assertGreater(f.rounds, 21)
        quiet = harness.settle(lambda r: {"x": 1.0}, rounds=6, budget=5)
        self.assertEqual(len(quiet["x"]), 6)
        # Never settles: stops at the budget.
        start = harness.now()
        harness.settle(lambda r: {"x": rng.choice((0.5, 2.0))}, rounds=6, budget=0.2)
        self.assertLess(harness.now() - start, 2)


FAKE_SCRIPTS = {
    "a_good.py": "import support\nsupport.report('fine', support.Figure(1.0, 0.9, 1.1), 2)\n",
    "b_raises.py": "import support\n"
                   "support.report('before', support.Figure(1.0, 0.9, 1.1), 2)\n"
                   "raise RuntimeError('baseline did not start')\n",
    "c_killed.py": "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
}


class RunnerTest(unittest.TestCase):
    def test_failed_scripts_are_failed_figures(self):
        with support.temp_dir() as tmp:
            bench = os.path.join(tmp, "bench")
            os.makedirs(os.path.join(bench, "fake"))
            for name in ("run.py", "support.py"):
                shutil.copy(os.path.join(BENCH, name), bench)
            for name, text in FAKE_SCRIPTS.items():
                with open(os.path.join(bench, "fake", name), "w") as f:
                    f.write(text)
            out = os.path.join(tmp, "rows.json")
            done = subprocess.run([sys.executable, os.path.join(bench, "run.py"), "--json", out,
                                   "fake"], capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            with open(out) as f:
                rows = json.load(f)
        verdicts = {r["case"]: r["verdict"] for r in rows}
        self.assertEqual(verdicts, {"fine": "ok", "before": "ok", "b_raises.py failed": "failed",
                                    "c_killed.py failed": "failed"})
        why = {r["script"]: r["why"] for r in rows if r["verdict"] == "failed"}
        self.assertEqual(why["fake/b_raises.py"],
                         "exited with status 1: RuntimeError: baseline did not start")
        self.assertEqual(why["fake/c_killed.py"], "killed by SIGKILL")
        self.assertIn("2 of 4 figures meet their targets", done.stdout)
        self.assertIn("fake/b_raises.py failed: exited with status 1", done.stdout)
        fine = next(r for r in rows if r["case"] == "fine")
        self.assertEqual((fine["ci_low"], fine["ci_high"]), (0.9, 1.1))


if __name__ == "__main__":
    unittest.main()
