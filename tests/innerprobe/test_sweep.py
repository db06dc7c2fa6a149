"""Hostile-argument sweep of _innerprobe: every function, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_innerprobe")

CODE = r"""
import ast
import _innerprobe as m
import _failalloc   # its drain_pending_calls runs queued hostile callables at once
insts, md = m.compiler_codegen(ast.parse("x = 1"), "f", 0)
md.update(qualname="q", fasthidden={}, firstlineno=1)
sweep.hint("_innerprobe.compiler_codegen", ast.parse("x = 1"), "f", 0, 0)
sweep.hint("_innerprobe.optimize_cfg", insts, [1, None], 0)
sweep.hint("_innerprobe.assemble_code_object", "f", insts, md)
sweep.hint("_innerprobe.set_update", set(), [1])
sweep.hint("_innerprobe.set_next_entry", {1, 2}, 0)
sweep.hint("_innerprobe.dict_getitem_knownhash", {"a": 1}, "a", hash("a"))
sweep.hint("_innerprobe.EncodeLocaleEx", "a", 0, "strict")
sweep.hint("_innerprobe.DecodeLocaleEx", b"a", 0, "strict")
sweep.hint("_innerprobe._PyTime_AsTimeval", 1, 0)
sweep.hint("_innerprobe._PyTime_ObjectToTimeval", 1.5, 0)
sweep.hint("_innerprobe.clear_extension", "x", "y")
sweep.hint("_innerprobe.benchmark_locks", 1, True, 1, 1)
sweep.hint("_innerprobe.pending_threadfunc", int, 1)
made = [m.next_interpreter_id()]
def destroy_made():
    # An interpreter a call made and left would wait forever for pending_identify(its id).
    upto = m.next_interpreter_id()
    for interpid in range(made[0], upto):
        if m.interpreter_exists(interpid):
            m.destroy_interpreter(interpid)
    made[0] = upto
sweep.module(m, after={"pending_threadfunc": _failalloc.drain_pending_calls,
                       "create_interpreter": destroy_made})
m.set_eval_frame_default()
m.perf_map_state_teardown()     # the perf map entries written by the sweep go with it
import os
if os.path.exists(f"/tmp/perf-{os.getpid()}.map"):
    os.unlink(f"/tmp/perf-{os.getpid()}.map")
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # The internal routines report a bad argument with SystemError by design.
        support.sweep.check(self, CODE, system_error=True, crashes={}, shards=4)


if __name__ == "__main__":
    unittest.main()
