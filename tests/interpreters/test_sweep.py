"""Hostile-argument sweep of _interpreters: every module function, with a live subinterpreter
among the ids the sweep tries."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_interpreters")

CODE = r"""
import _interpreters as m
i = m.create()
m.exec(i, "import _interpreters")
sweep.module(m)
sweep.hint("_interpreters.exec", i, "x = 1")
sweep.hint("_interpreters.run_func", i)
sweep.hint("_interpreters.call", i)
sweep.hint("_interpreters.set___main___attrs", i)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
