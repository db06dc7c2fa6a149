"""_multiprocessing under failing allocations: making, taking, giving back and rebuilding a
semaphore end in MemoryError or the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import os
import _multiprocessing as m

NAME = f"/failalloc-sem-{os.getpid()}"


def semaphore(name):
    s = m.SemLock(0, 1, 1, name, True)   # unlinked at once: a failed run leaves no name
    try:
        took = [s.acquire(), s.acquire(), s._count(), s._is_mine()]
        s.release()
        s.release()
        twin = m.SemLock._rebuild(s.handle, s.kind, s.maxvalue, None)
        return took + [s._get_value(), s._is_zero(), twin._get_value(), repr(s)[:24]]
    finally:
        while s._count():
            s.release()


walk("multiprocessing.semaphore", semaphore, NAME, errors=(MemoryError, OSError), stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
