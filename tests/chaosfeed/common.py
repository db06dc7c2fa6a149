"""What the fuzzing-harness tests share: a child interpreter per input (a finding aborts it)
and the fuzz executable."""
import os
import signal

import support

FUZZ_BIN = os.path.join(support.BUILD_DIR, "fuzz", "fuzz_chaosfeed")
SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def run_in_child(prelude, data):
    """Runs `prelude`, then `_fuzz.run(data)`, in a fresh interpreter; returns the process."""
    code = f"import _chaosfeed as _fuzz\n{prelude}\nprint(repr(_fuzz.run({data!r})))\n"
    return support.run_python(code, timeout=300)


def aborted(done):
    return done.returncode == -signal.SIGABRT
