"""What the interpreters tests share: running a snippet in a fresh child interpreter."""
import textwrap

import support


def run(testcase, code, timeout=60):
    """Runs `code` (dedented) in a fresh isolated interpreter; returns its standard output and
    fails the test when it exits non-zero or writes to standard error."""
    done = support.run_python(textwrap.dedent(code), timeout=timeout)
    testcase.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
    return done.stdout
