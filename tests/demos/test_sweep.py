"""Hostile-argument sweep of the example modules and their instances, in a child interpreter."""
import unittest

import support.sweep

CODE = r"""
import demostable, demostable_35, demoderive
sweep.hint("demostable.foo", 1, 2)
sweep.hint("demostable_35.foo", 1, 2)
sweep.hint("demoderive.bench", [], "append", 1)
for m in (demostable, demostable_35, demoderive):
    sweep.module(m)
sweep.instances("Dmo", demostable.new)
sweep.instances("Dmo35", demostable_35.new)
sweep.instances("spamlist", lambda: demoderive.spamlist([1, 2]))
sweep.instances("spamdict", lambda: demoderive.spamdict(a=1))
"""

# The format "O#" is refused by the interpreter's parser with SystemError, whatever is passed.
SKIP = {"demostable_35.roj": "raises the parser's SystemError by design"}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
