"""The fuzz executable: its embedded interpreter loads only what the isolated interpreter can,
and a short run over the seed corpus ends cleanly."""
import os
import re
import subprocess
import sys
import unittest

import support
from common import FUZZ_BIN, SEEDS


def run_fuzzer(*args, env=None, timeout=600):
    """Runs the fuzz executable in a scratch directory (new corpus entries and crash files land
    there, never among the seeds), without the sanitizer preload of our own builds."""
    full_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    full_env.update(env or {})
    with support.temp_dir() as scratch:
        return subprocess.run([FUZZ_BIN, *args], capture_output=True, text=True, cwd=scratch,
                              env=full_env, timeout=timeout)


@unittest.skipUnless(os.path.exists(FUZZ_BIN), "no clang++ with libFuzzer: fuzz executable not built")
class FuzzExecutableTest(unittest.TestCase):
    def isolated_path(self):
        with open(sys.executable + "._pth") as f:
            return [line.strip() for line in f if line.strip()]

    def test_embedded_interpreter_is_isolated(self):
        with open(FUZZ_BIN + "._pth") as f:
            self.assertEqual([line.strip() for line in f if line.strip()], self.isolated_path())
        done = run_fuzzer("-runs=1", os.path.join(SEEDS, "json_list"),
                          env={"PYTHONVERBOSE": "1"}, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        # Every module file the verbose import trace names lies on the isolated path.
        loaded = re.findall(r"(?:code object from|loaded from) '([^']+)'", done.stderr)
        self.assertTrue(any(os.sep + "json" + os.sep in path for path in loaded))
        roots = [os.path.realpath(p) for p in self.isolated_path()]
        outside = [p for p in loaded
                   if not any(os.path.realpath(p).startswith(root + os.sep) for root in roots)]
        self.assertEqual(outside, [])

    def test_seed_corpus_runs(self):
        with support.temp_dir() as corpus:
            done = run_fuzzer("-runs=2000", "-rss_limit_mb=2048", corpus, SEEDS)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertIn("Done 2000 runs", done.stderr)


if __name__ == "__main__":
    unittest.main()
