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

# Calls that end the process, make every later allocation fail, or act on the sweeper
# itself, by design.
SKIP = {
    "_hostprobe.fatal_error*": "ends the process by design",
    "_hostprobe.set_nomemory*": "fails every later allocation of the process until removed",
    "_hostprobe.crash_no_current_thread*": "ends the process by design (tested in a child)",
    "_hostprobe.settrace_to_*": "installs a trace function on the sweeper's own thread",
    "_hostprobe.toggle_reftrace_printer*": "prints a line per object of the sweeper",
    "_hostprobe._pending_threadfunc*": "queues calls of the hostile values into the sweeper's "
                                       "own evaluation loop (tested in children)",
    "_hostprobe.number*power(2[*][*]* x2)":
        "a huge int to a huge power is the interpreter's own long computation",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # The probes raise SystemError by design: the interpreter's answer to a bad call.
        support.sweep.check(self, CODE, skip=SKIP, system_error=True)


if __name__ == "__main__":
    unittest.main()
