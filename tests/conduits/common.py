"""What the conduits tests share: one fresh child interpreter per case, with a time limit."""
import textwrap

import support


def run(testcase, code, timeout=30, stderr=""):
    """Standard output of `code` (dedented) run in a fresh isolated interpreter; the test
    fails when it exits non-zero, outlives `timeout` or writes other than `stderr` to standard
    error."""
    done = support.run_python(textwrap.dedent(code), timeout=timeout)
    testcase.assertEqual((done.returncode, done.stderr), (0, stderr), done.stdout)
    return done.stdout


def lines(testcase, code, timeout=30):
    return run(testcase, code, timeout).splitlines()
