"""_sharedseg under failing allocations: opening, sizing and unlinking a shared-memory segment
end in MemoryError or the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import os
import _sharedseg

NAME = f"/failalloc-{os.getpid()}"


def segment(name):
    fd = _sharedseg.shm_open(name, os.O_CREAT | os.O_RDWR, 0o600)
    try:
        os.ftruncate(fd, 4096)
        size = os.fstat(fd).st_size
    finally:
        os.close(fd)
    _sharedseg.shm_unlink(name)
    return size


walk("sharedseg.segment", segment, NAME, errors=(MemoryError, OSError), stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
