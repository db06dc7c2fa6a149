"""_uuid under failing allocations: a time-based UUID ends in MemoryError or sixteen bytes and
the safety flag at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _uuid


def shape(result):   # each call makes another UUID: compare its shape
    return (type(result[0]), len(result[0]), result[1])


walk("uuid.generate_time_safe", _uuid.generate_time_safe, key=shape, stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_generate(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
