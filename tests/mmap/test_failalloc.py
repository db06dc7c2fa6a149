"""mmap under failing allocations: mapping, reading, writing and searching end in MemoryError or
the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import mmap


def anonymous(size, payload):
    m = mmap.mmap(-1, size)
    m.write(payload)
    m.seek(0)
    got = [m.read(10), m[5:40:3], m.find(payload[-7:]), m.readline(), len(m), m.tell()]
    m.close()
    return got
"""

CASES = {
    "anonymous": 'walk("mmap.anonymous", anonymous, 1 << 16, b"line\\\\n" * 400 + b"the end")',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
