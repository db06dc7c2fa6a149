"""Foreign calls against the floor any such call needs (_nativelinkbench.ffi_floor_unlocked:
convert the argument, release the GIL around ffi_call on a cif prepared once, convert the
result), for tf_i typed and untyped and for a three-argument typed call; then the memory growth
over 10^6 calls of each path."""
import importlib.machinery
import resource
import tracemalloc

import _nativelink
import _nativelinkbench
import support
from nativelink import CDLL, c_char_p, c_double, c_int

TEST_LIB = importlib.machinery.PathFinder.find_spec("_nativelink_test").origin
BENCH_LIB = importlib.machinery.PathFinder.find_spec("_nativelinkbench").origin
_nativelinkbench.prepare(TEST_LIB)
floor, floor3 = _nativelinkbench.ffi_floor, _nativelinkbench.ffi_floor3

lib = CDLL(TEST_LIB)
typed = lib["tf_i"]
typed.argtypes = [c_int]
typed.restype = c_int
untyped = lib["tf_i"]
three = CDLL(BENCH_LIB)["bench_idc"]
three.argtypes = [c_int, c_double, c_char_p]
three.restype = c_int
assert typed(7) == untyped(7) == floor(7) and three(1, 2.0, b"a") == floor3(1, 2.0, b"a")
assert _nativelinkbench.ffi_floor3_unlocked(1, 2.0, b"a") == floor3(1, 2.0, b"a")

# The targets are on the floors that release the GIL around the foreign call, as a CDLL call
# must; against the floors that keep it the figures are shown for comparison.
unlocked, unlocked3 = _nativelinkbench.ffi_floor_unlocked, _nativelinkbench.ffi_floor3_unlocked
support.report("typed tf_i(7) / ffi_floor(7), GIL released",
               support.alternate(lambda: typed(7), lambda: unlocked(7)), 1.1)
support.report("untyped tf_i(7) / ffi_floor(7), GIL released",
               support.alternate(lambda: untyped(7), lambda: unlocked(7)), 1.25)
support.report("typed (c_int, c_double, c_char_p) / floor, GIL released", support.alternate(
    lambda: three(7, 2.5, b"x"), lambda: unlocked3(7, 2.5, b"x")), 1.1)
support.report("typed tf_i(7) / untyped tf_i(7)",
               support.alternate(lambda: typed(7), lambda: untyped(7)), 1.0)
support.report("typed tf_i(7) / ffi_floor(7)",
               support.alternate(lambda: typed(7), lambda: floor(7)), None)
support.report("untyped tf_i(7) / ffi_floor(7)",
               support.alternate(lambda: untyped(7), lambda: floor(7)), None)
support.report("ffi_floor(7), GIL released / ffi_floor(7)",
               support.alternate(lambda: unlocked(7), lambda: floor(7)), None)
# For comparison: the typed call with the direct conversions switched off.
_nativelink._set_fast_calls(False)
support.report("typed tf_i(7), general path / ffi_floor(7)",
               support.alternate(lambda: typed(7), lambda: floor(7)), None)
_nativelink._set_fast_calls(True)


def rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


paths = (("typed", lambda: typed(7)), ("untyped", lambda: untyped(7)),
         ("three-argument", lambda: three(7, 2.5, b"x")))
tracemalloc.start()
for label, call in paths:
    for _ in range(10_000):
        call()
    traced, rss = tracemalloc.get_traced_memory()[0], rss_kib()
    for _ in range(1_000_000):
        call()
    print(f"{label}: over 1e6 calls traced memory grew {tracemalloc.get_traced_memory()[0] - traced}"
          f" bytes, peak RSS {rss_kib() - rss} KiB")
tracemalloc.stop()
