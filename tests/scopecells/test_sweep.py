"""Hostile-argument sweep of _scopecells: its functions, types and their instances."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_scopecells")

CODE = r"""
import _scopecells as m
sweep.module(m)
var = m.ContextVar("v")
sweep.instances("ContextVar", lambda: m.ContextVar("v", default=1))
sweep.instances("Context", m.copy_context)
sweep.instances("Token", lambda: var.set(1))
"""

SKIP = {
    # The type is the interpreter's own: its constructor mishandles a name whose hash raises.
    "*ContextVar*str subclass)": "interpreter's ContextVar with a name whose __hash__ raises",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
