"""_calltimer under failing allocations: profiling a run and reading its statistics end in
MemoryError or the right counts at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _calltimer


def work(n):
    return sorted([str(i) for i in range(n)]) if n else len("x")


def profile(n):
    p = _calltimer.Profiler()
    p.enable()
    try:
        work(n)
        work(0)
    finally:
        try:
            p.disable()
        except MemoryError:     # as a caller would: once more, or the profiler stays enabled
            p.disable()
            raise
    # Not the entry of disable() itself: it is recorded while the profiler is taken down, and
    # its label falls back to a plainer text when the fuller one cannot be made.
    return sorted([(getattr(e.code, "co_name", str(e.code)), e.callcount) for e in p.getstats()
                   if "disable" not in str(e.code)])
"""

CASES = {
    # Every point, even in the short run: claiming the monitoring tool fails early on.
    "profile": 'walk("calltimer.profile", profile, 30, stride=1)',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
