"""my_qsort with a Python comparator against sorted() with cmp_to_key on the same ints."""
import functools
import importlib.machinery
import random
import time

from nativelink import CDLL, CFUNCTYPE, POINTER, c_int, c_size_t, c_void_p, sizeof

lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
CMP = CFUNCTYPE(c_int, POINTER(c_int), POINTER(c_int))
qsort = lib.my_qsort
qsort.restype = None
qsort.argtypes = [c_void_p, c_size_t, c_size_t, CMP]
compare = CMP(lambda a, b: (a[0] > b[0]) - (a[0] < b[0]))

N = 100_000
values = [random.randrange(-10**9, 10**9) for _ in range(N)]


def ours():
    arr = (c_int * N)(*values)
    t = time.perf_counter()
    qsort(arr, N, sizeof(c_int), compare)
    return time.perf_counter() - t


def baseline():
    key = functools.cmp_to_key(lambda a, b: (a > b) - (a < b))
    t = time.perf_counter()
    sorted(values, key=key)
    return time.perf_counter() - t


t_ours = min(ours() for _ in range(3))
t_base = min(baseline() for _ in range(3))
print(f"my_qsort: {t_ours * 1e3:.1f} ms, sorted(cmp_to_key): {t_base * 1e3:.1f} ms, "
      f"ratio {t_ours / t_base:.2f}")
