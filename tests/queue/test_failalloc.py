"""_queue under failing allocations: putting and getting end in MemoryError or the right result
at every failure point, with nothing leaked and the queue still usable."""
import unittest

from support import failalloc

SETUP = """
import _queue
q = _queue.SimpleQueue()


def cycle(queue, items):
    while not queue.empty():    # what a failed run left
        queue.get_nowait()
    for item in items:
        queue.put(item)
    got = [queue.get() for _ in items]
    return [got, queue.qsize(), queue.empty()]
"""

CASES = {
    "cycle": 'walk("queue.cycle", cycle, q, [str(i) * i for i in range(300)])',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
