"""Hostile-argument sweep of resource.  An audit hook lets limit changes through only for the
calling process's core-file size, so that no hostile pair can starve the sweep (a CPU or file
size limit) or reach another process; the range checks come before the hook and the
conversions after it, so both are still swept."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "resource")

CODE = r"""
import os, sys
import resource as m

def guard(event, args):
    if event == "resource.setrlimit" and args[0] != m.RLIMIT_CORE:
        raise PermissionError("sweep: only RLIMIT_CORE may change")
    if event == "resource.prlimit" and (args[1] != m.RLIMIT_CORE or args[0] not in (0, os.getpid())):
        raise PermissionError("sweep: only our own RLIMIT_CORE may change")
sys.addaudithook(guard)

sweep.hint("resource.setrlimit", m.RLIMIT_CORE, (0, 0))
sweep.hint("resource.prlimit", 0, m.RLIMIT_CORE, (0, 0))
sweep.hint("resource.prlimit", 0, m.RLIMIT_CORE)
sweep.module(m)
print("limits", m.getrlimit(m.RLIMIT_CPU), m.getrlimit(m.RLIMIT_FSIZE))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
