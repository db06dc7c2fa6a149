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


# Calls that act on the sweeper itself, by design.
SKIP = {
    "_hostprobe.crash_no_current_thread*": "ends the process by design (tested in a child)",
    "_hostprobe.settrace_to_*": "installs a trace function on the sweeper's own thread",
    "_hostprobe.toggle_reftrace_printer*": "prints a line per object of the sweeper",
    "_hostprobe._pending_threadfunc*": "queues calls of the hostile values into the sweeper's "
                                       "own evaluation loop (tested in children)",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP, system_error=True)


if __name__ == "__main__":
    unittest.main()
