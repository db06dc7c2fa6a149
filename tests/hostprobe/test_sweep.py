"""Hostile-argument sweep of _hostprobe: every function and type, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_hostprobe")

CODE = r"""
import functools
import _hostprobe as m
import _failalloc   # its drain_pending_calls runs queued hostile callables at once
sweep.hint("_hostprobe.watch_dict", 0, {})
sweep.hint("_hostprobe.exception_print", ValueError("x"), False)
sweep.hint("_hostprobe.err_formatunraisable", ValueError("x"), "%S", 1)
sweep.hint("_hostprobe.make_exception_with_doc", "m.E", "d", Exception, {})
sweep.hint("_hostprobe._pending_threadfunc", int, 1)
sweep.hint("_hostprobe.set_nomemory", 0, 1)
# What these calls do to the whole process is undone after each one.
sweep.module(m, after={"set_nomemory": m.remove_mem_hooks,
                       "toggle_reftrace_printer": functools.partial(m.toggle_reftrace_printer, False),
                       "_pending_threadfunc": _failalloc.drain_pending_calls})
sweep.instances("testBuf", m.testBuf, closers=())
"""

# Calls that end the process by design.
CRASHES = {
    "_hostprobe.fatal_error*": "ends the process by design",
    "_hostprobe.crash_no_current_thread*": "ends the process by design (tested in a child)",
}

# Calls that act on the sweeper itself, or compute for as long as they are asked to.
SKIP = {
    "_hostprobe.settrace_to_*": "installs a trace function on the sweeper's own thread",
    "_hostprobe.number*power(2[*][*]* x2)":
        "a huge int to a huge power is the interpreter's own long computation",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # The probes raise SystemError by design: the interpreter's answer to a bad call.
        support.sweep.check(self, CODE, crashes=CRASHES, skip=SKIP, system_error=True, shards=4)


if __name__ == "__main__":
    unittest.main()
