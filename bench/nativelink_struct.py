"""Reads and writes of an int field of a three-field Structure against struct on a bytearray."""
import struct
import timeit

from nativelink import Structure, c_double, c_int, c_short


class Rec(Structure):
    _fields_ = [("a", c_short), ("b", c_int), ("c", c_double)]


N = 1_000_000
r = Rec()
S = struct.Struct("<i")
ba = bytearray(16)
scope = {"r": r, "S": S, "ba": ba}


def best(stmt):
    return min(timeit.repeat(stmt, globals=scope, number=N, repeat=5)) / N


for label, ours, base in (("read", "r.b", "S.unpack_from(ba, 4)"),
                          ("write", "r.b = 7", "S.pack_into(ba, 4, 7)")):
    t, b = best(ours), best(base)
    print(f"{label}: {ours} {t * 1e9:.1f} ns, {base} {b * 1e9:.1f} ns, ratio {t / b:.2f}")
