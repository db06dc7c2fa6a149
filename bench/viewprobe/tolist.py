"""ndarray.tolist() of a one-dimensional format "i" array of 100000 items against a Python loop
of struct.Struct("i").unpack_from over a memoryview of the same memory, in alternating rounds
(target: at most 0.8 times the loop's time)."""
import struct

import _viewprobe
import support

N = 100_000
nd = _viewprobe.ndarray(list(range(N)), shape=[N], format="i")
mv = memoryview(nd)
f = struct.Struct("i").unpack_from


def ours():
    return nd.tolist()


def loop():
    return [f(mv, i * 4)[0] for i in range(N)]


assert ours() == loop()
support.report("viewprobe tolist / unpack_from loop", support.alternate(ours, loop, rounds=5),
               0.8)
