"""What the mailslots tests share: a fresh child interpreter per case, with a time limit."""
import textwrap

import support


def run(testcase, code, timeout=10, stderr=""):
    """Runs `code` (dedented) in a fresh isolated interpreter; returns its standard output and
    fails the test when it exits non-zero, hangs past `timeout` or writes other than `stderr`
    to standard error."""
    done = support.run_python(textwrap.dedent(code), timeout=timeout)
    testcase.assertEqual((done.returncode, done.stderr), (0, stderr), done.stdout)
    return done.stdout
