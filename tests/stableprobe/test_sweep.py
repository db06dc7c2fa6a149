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
import _stableprobe as m
""" + HINTS + r"""
sweep.module(m)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, system_error=True)


if __name__ == "__main__":
    unittest.main()
