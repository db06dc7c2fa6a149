"""Shared helpers of the nativelink tests: the C test library and its typed functions."""
import importlib.machinery
import sys

from nativelink import CDLL

# The test library _nativelink_test: the shared object the calls and callbacks go through.
PATH = importlib.machinery.PathFinder.find_spec("_nativelink_test").origin
lib = CDLL(PATH)


def func(name, restype, *argtypes, library=lib):
    """`library[name]` with its result type and, when any are given, its argument types."""
    f = library[name]
    f.restype = restype
    if argtypes:
        f.argtypes = list(argtypes)
    return f


class Hooked:
    """Collects unraisable reports for the duration of a with block."""

    def __enter__(self):
        self.reports = []
        self.old = sys.unraisablehook
        sys.unraisablehook = self.reports.append
        return self.reports

    def __exit__(self, *exc):
        sys.unraisablehook = self.old
