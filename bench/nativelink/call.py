"""Foreign calls of tf_i, typed and untyped, against a Python function doing the same division;
then the traced memory growth over 10^5 calls of each (shown, not timed)."""
import importlib.machinery
import tracemalloc

import support
from nativelink import CDLL, c_int

lib = CDLL(importlib.machinery.PathFinder.find_spec("_nativelink_test").origin)
typed = lib["tf_i"]
typed.argtypes = [c_int]
typed.restype = c_int
untyped = lib["tf_i"]


def f(x):
    return x // 3


for label, func in (("argtypes", typed), ("no argtypes", untyped)):
    support.report(f"tf_i(7), {label} / Python function", support.alternate(
        lambda: func(7), lambda: f(7)), None)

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
