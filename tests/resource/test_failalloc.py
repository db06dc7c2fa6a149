"""resource under failing allocations: reading usage and limits, and setting a limit, end in
MemoryError or the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import os
import resource


def limits(which):
    soft, hard = resource.getrlimit(which)
    resource.setrlimit(which, (soft, hard))
    return [resource.getrlimit(which), resource.prlimit(os.getpid(), which),
            resource.prlimit(0, which, (soft, hard)), resource.getpagesize()]


def usage(who):
    r = resource.getrusage(who)
    return [type(r).__name__, len(r), r.ru_maxrss > 0, repr(r)[:15]]


walk("resource.limits", limits, resource.RLIMIT_NOFILE, stride=1)
walk("resource.usage", usage, resource.RUSAGE_SELF, stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
