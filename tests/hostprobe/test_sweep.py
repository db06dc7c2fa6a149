"""Hostile-argument sweep of _hostprobe: every function and type, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_hostprobe")

CODE = r"""
import _hostprobe as m
sweep.hint("_hostprobe.watch_dict", 0, {})
sweep.hint("_hostprobe.exception_print", ValueError("x"), False)
sweep.hint("_hostprobe.err_formatunraisable", ValueError("x"), "%S", 1)
sweep.hint("_hostprobe.make_exception_with_doc", "m.E", "d", Exception, {})
sweep.module(m)
sweep.instances("testBuf", m.testBuf, closers=())
"""

# Calls whose job is to end the process or to make every later allocation fail.
SKIP = {
    "_hostprobe.fatal_error*": "ends the process by design",
    "_hostprobe.set_nomemory*": "fails every later allocation of the process until removed",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # The probes raise SystemError by design: the interpreter's answer to a bad call.
        support.sweep.check(self, CODE, skip=SKIP, system_error=True)


if __name__ == "__main__":
    unittest.main()
