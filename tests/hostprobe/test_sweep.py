"""Hostile-argument sweep of _hostprobe: every function and type, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_hostprobe")

CODE = r"""
import _hostprobe as m
sweep.module(m)
sweep.instances("testBuf", m.testBuf, closers=())
"""


# Pattern -> why the call is not made.
SKIP = {
    "_hostprobe.number*power(2[*][*]* x2)":
        "a huge int to a huge power is the interpreter's own long computation",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # SystemError is how the interpreter answers a NULL that a probe passes on.
        support.sweep.check(self, CODE, skip=SKIP, system_error=True)


if __name__ == "__main__":
    unittest.main()
