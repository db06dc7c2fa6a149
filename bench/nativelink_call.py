"""Foreign calls of tf_i against a Python function doing the same division."""
import importlib.machinery
import timeit
import tracemalloc

from nativelink import CDLL, c_int

N = 1_000_000
lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
typed = lib["tf_i"]
typed.argtypes = [c_int]
typed.restype = c_int
untyped = lib["tf_i"]


def f(x):
    return x // 3


def best(func):
    return min(timeit.repeat(lambda: func(7), number=N, repeat=3))


base = best(f)
for label, func in (("argtypes", typed), ("no argtypes", untyped)):
    t = best(func)
    print(f"{label}: {t / N * 1e9:.1f} ns, Python function {base / N * 1e9:.1f} ns, "
          f"ratio {t / base:.2f}")

tracemalloc.start()
for func in (typed, untyped):
    for _ in range(1000):
        func(7)
before = tracemalloc.get_traced_memory()[0]
for func in (typed, untyped):
    for _ in range(100_000):
        func(7)
after = tracemalloc.get_traced_memory()[0]
print(f"traced memory growth over 1e5 calls each: {after - before} bytes")
