"""Hostile-argument sweep of _multiprocessing and SemLock (not _rebuild: it takes any integer
as a semaphore address, which forked children rely on)."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_multiprocessing")

CODE = r"""
import _multiprocessing as m, os
sweep.module(m)
names = iter(range(10**9))
sweep.instances("SemLock", lambda: m.SemLock(1, 1000, 2000, f"/ext-sweep-{os.getpid()}-{next(names)}", True))
sweep.instances("Lock", lambda: m.SemLock(0, 1, 1, f"/ext-sweep-{os.getpid()}-{next(names)}", True))
"""

SKIP = {
    "*._rebuild": "takes any integer as a semaphore address, as forked children need",
    "*.sem_unlink": "would unlink names of other processes",
}


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE, skip=SKIP)


if __name__ == "__main__":
    unittest.main()
