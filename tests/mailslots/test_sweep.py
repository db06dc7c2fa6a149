"""Hostile-argument sweep of _mailslots: every module function, with live queues (empty and
holding items) among the ids the sweep tries."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_mailslots")

CODE = r"""
import _mailslots as m, interpreters.queues as Q
empty = m.create(0, 0, 3)
holding = m.create(2, 0, 1)
m.put(holding, 1, 0, 1)
sweep.module(m)
for name in ("destroy", "get", "bind", "release", "get_maxsize", "get_queue_defaults",
             "is_full", "get_count"):
    sweep.hint("_mailslots." + name, holding)
sweep.hint("_mailslots.put", empty, 1, 0)
sweep.hint("_mailslots.create", 0, 0)
sweep.hint("_mailslots._register_heap_types", Q.Queue, Q.QueueEmpty)
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
