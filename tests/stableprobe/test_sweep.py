"""Hostile-argument sweep of _stableprobe: every wrapper with every hostile value in every
position, in a child interpreter.  SystemError is the calls' own answer to bad arguments."""
import unittest

import support
import support.sweep
from common import ALL

support.import_built(unittest.TestCase(), "_stableprobe")

# A valid argument list per wrapper, so that each position behind the first is reached too.
HINTS = "\n".join(f"sweep.hint('_stableprobe.{name}', *{make()!r})"
                  for name, (make, _) in ALL.items()
                  if all(isinstance(a, (int, str, bytes, float, complex, list, tuple, dict,
                                        bytearray)) for a in make()))

CODE = r"""
import functools, sys
import _stableprobe as m
""" + HINTS + r"""
limit = sys.getrecursionlimit()
sweep.module(m, after={"eval_set_recursion_limit": functools.partial(sys.setrecursionlimit, limit)})
"""

# Calls that end the process by design.
CRASHES = {
    # An int that is no live object's address is outside what the call can take.
    "_stableprobe.pylong_asvoidptr*": "unsafe by design",
}

SKIP = {
    # A file object on a hostile descriptor closes it when dropped (the sweep's own output).
    "_stableprobe.pyfile_fromfd*": "takes over the descriptor",
    # A str fromlist is walked character by character, each one an import attempt: a long text
    # takes as long as the interpreter needs for that many imports.
    "_stableprobe.PyImport_ImportModule*(hint 3=*": "a long fromlist takes long by design",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, system_error=True, crashes=CRASHES, skip=SKIP, shards=4)


if __name__ == "__main__":
    unittest.main()
