"""my_qsort of 10^5 ints with a Python comparison callback against the floor: C qsort, run
without the GIL as a CDLL call runs, whose comparison takes the GIL and calls the comparison
through the vector call with two ints."""
import importlib.machinery
import random

import _nativelinkbench
import support
from nativelink import CDLL, CFUNCTYPE, POINTER, c_int, c_size_t, c_void_p, pointer, sizeof

lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
qsort = lib.my_qsort
qsort.restype = None
qsort.argtypes = [c_void_p, c_size_t, c_size_t, CMP]


def cmp_ints(a, b):
    return (a > b) - (a < b)


def cmp_pointers(a, b):
    return (a[0] > b[0]) - (a[0] < b[0])


compare = CMP(cmp_pointers)

N = 100_000
values = [random.randrange(-10**9, 10**9) for _ in range(N)]
expected = sorted(values)


def ours():
    arr = (c_int * N)(*values)   # a fresh unsorted array, outside the timing
    seconds = support.seconds(lambda: qsort(arr, N, sizeof(c_int), compare))
    assert list(arr) == expected
    return seconds


def floor(function=cmp_ints, unlocked=False, views=False):
    def run():
        arr = (c_int * N)(*values)
        seconds = support.seconds(
            lambda: _nativelinkbench.qsort_floor(arr, function, unlocked, views))
        assert list(arr) == expected
        return seconds
    return run


# The sort runs without the GIL, as a CDLL call does, so the floor takes the GIL in each
# comparison too: the target is on that floor.
support.report("my_qsort 10^5 / C qsort with vectorcall, GIL per comparison",
               support.alternate_timed(ours, floor(unlocked=True), rounds=7), 1.5)
# For comparison: the floor that keeps the GIL, what taking it per comparison costs alone, the
# comparison reading two pointers where the floor's compares two ints, and the same comparison
# on the interpreter's own view of each int (a memoryview read on [0]) under the GIL per
# comparison.
support.report("my_qsort 10^5 / C qsort with vectorcall", support.alternate_timed(
    ours, floor(), rounds=7), None)
support.report("C qsort with vectorcall, GIL per comparison / floor", support.alternate_timed(
    floor(unlocked=True), floor(), rounds=7), None)
pa, pb = pointer(c_int(3)), pointer(c_int(5))
support.report("comparison of two pointers / of two ints", support.alternate(
    lambda: cmp_pointers(pa, pb), lambda: cmp_ints(3, 5)), None)
support.report("my_qsort 10^5 / C qsort, same comparison on memoryviews, GIL per comparison",
               support.alternate_timed(ours, floor(cmp_pointers, True, True), rounds=7), None)
