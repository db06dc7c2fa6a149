"""Hostile-argument sweep of _innerprobe: every function, in a child interpreter."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_innerprobe")

CODE = r"""
import ast
import _innerprobe as m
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
sweep.module(m)
m.set_eval_frame_default()
m.perf_map_state_teardown()     # the perf map entries written by the sweep go with it
import os
if os.path.exists(f"/tmp/perf-{os.getpid()}.map"):
    os.unlink(f"/tmp/perf-{os.getpid()}.map")
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        # The internal routines report a bad argument with SystemError by design.
        # Queued calls run the hostile callable later, inside whatever code runs then.
        skip = {"_innerprobe.pending_threadfunc*": "queued calls raise in unrelated code"}
        support.sweep.check(self, CODE, system_error=True, skip=skip)


if __name__ == "__main__":
    unittest.main()
