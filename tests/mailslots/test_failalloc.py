"""_mailslots under failing allocations: making a queue, putting and getting items of each
shareable kind, counting and listing, and destroying it end in MemoryError or the right result
at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _mailslots as M
import interpreters.queues   # registers the queue types


def queue(items):
    q = M.create(len(items) + 1, 0, 3)
    try:
        for i, item in enumerate(items):
            M.put(q, item, i % 2, 3)
        listed = False
        for entry in M.list_all():
            listed = listed or entry[0] == q
        got = [M.get_count(q), M.get_maxsize(q), M.is_full(q), listed]
        for _ in items:
            got.append(M.get(q))
        return got
    finally:
        M.destroy(q)


walk("mailslots.queue", queue, [1, b"two", "three", None, 2**40, (4, "five")],
     errors=(MemoryError, M.QueueError))
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
