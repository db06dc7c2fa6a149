"""Hostile-argument sweep of _queue: the module, SimpleQueue (also subclassed) and its
instances, empty and holding items."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_queue")

CODE = r"""
import _queue as m

def holding():
    # enough items that no get() of the sweep ever finds the queue empty; the timeout is
    # converted before the queue is looked at, so hostile timeouts are still reached
    q = m.SimpleQueue()
    for _ in range(100000):
        q.put(None)
    return q

sweep.module(m)
sweep.instances("SimpleQueue", m.SimpleQueue)
sweep.instances("holding", holding)
"""

SKIP = {
    # a get() on an empty queue waits for an item (or its timeout) by design; the holding
    # queue takes the same hostile arguments
    "_queue.SimpleQueue[[]uninit].get*": "an empty queue's get waits by design",
    "SimpleQueue.get*": "an empty queue's get waits by design",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
