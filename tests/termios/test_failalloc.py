"""termios under failing allocations: reading and setting the attributes and the window size of
a pseudo-terminal end in MemoryError or the right result at every failure point, with nothing
leaked."""
import unittest

from support import failalloc

SETUP = """
import os
import termios

leader, follower = os.openpty()


def attributes(fd):
    attrs = termios.tcgetattr(fd)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcsetwinsize(fd, (24, 80))
    termios.tcdrain(fd)
    termios.tcflush(fd, termios.TCIFLUSH)
    return [termios.tcgetattr(fd), termios.tcgetwinsize(fd)]


walk("termios.attributes", attributes, follower, stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
