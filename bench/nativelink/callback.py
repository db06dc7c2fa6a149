"""my_qsort with a Python comparator against sorted() with cmp_to_key on the same ints."""
import functools
import importlib.machinery
import random

import support
from nativelink import CDLL, CFUNCTYPE, POINTER, c_int, c_size_t, c_void_p, sizeof

lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
qsort = lib.my_qsort
qsort.restype = None
qsort.argtypes = [c_void_p, c_size_t, c_size_t, CMP]
compare = CMP(lambda a, b: (a[0] > b[0]) - (a[0] < b[0]))

N = 100_000
values = [random.randrange(-10**9, 10**9) for _ in range(N)]
key = functools.cmp_to_key(lambda a, b: (a > b) - (a < b))


def ours():
    arr = (c_int * N)(*values)   # a fresh unsorted array, outside the timing
    return support.seconds(lambda: qsort(arr, N, sizeof(c_int), compare))


support.report("my_qsort 10^5 / sorted(cmp_to_key)", support.alternate_timed(
    ours, lambda: support.seconds(lambda: sorted(values, key=key)), rounds=7), None)
