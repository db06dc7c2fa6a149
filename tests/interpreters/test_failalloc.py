"""_interpreters under failing allocations: making a configuration and the queries end in
MemoryError or the right result at every failure point, with nothing leaked.

What enters another interpreter (exec, call, run_string, set___main___attrs) and making or
destroying one stay unwalked: when the runtime cannot allocate the thread state to enter with,
it dies ("_PyInterpreterState_SetRunningMain: the function must be called with the GIL held"),
and a failure while it makes an interpreter leaves its state corrupt.  capture_exception formats
the traceback with the traceback module, and a failure while the interpreter makes the
functions of its generator expressions corrupts the interpreter.  These are the interpreter's
faults, not the module's, reached as the allocator hooks are process-wide."""
import unittest

from support import failalloc

SETUP = """
import _interpreters as I

interp = I.create()
I.exec(interp, "import sys")


def queries(i, obj):
    return [I.is_running(i), I.whence(i), I.get_current()[0] == I.get_main()[0],
            I.is_shareable(obj), I.is_shareable([obj]), len(I.list_all()), I.get_config(i).gil]


walk("interpreters.queries", queries, interp, b"shared")
walk("interpreters.config", I.new_config, "isolated", key=repr)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
