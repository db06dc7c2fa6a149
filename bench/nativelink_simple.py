"""Simple-type value access and construction against struct on the same 4-byte int."""
import struct
import timeit

from nativelink import c_int

N = 1_000_000
S = struct.Struct("<i")
buf = bytearray(4)
v = c_int(7)


def best(stmt, scope):
    return min(timeit.repeat(stmt, globals=scope, number=N, repeat=5))


scope = {"v": v, "S": S, "buf": buf, "c_int": c_int}
for label, ours, base in [("read", "v.value", "S.unpack_from(buf, 0)"),
                          ("write", "v.value = 7", "S.pack_into(buf, 0, 7)"),
                          ("construct", "c_int(7)", "S.pack(7)")]:
    t_ours, t_base = best(ours, scope), best(base, scope)
    print(f"{label}: {ours} {t_ours / N * 1e9:.1f} ns, {base} {t_base / N * 1e9:.1f} ns, "
          f"ratio {t_ours / t_base:.2f}")
