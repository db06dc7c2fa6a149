"""Raw-memory reads and array access against bytes slicing and struct on the same data."""
import struct
import timeit

from nativelink import addressof, c_char, c_int, string_at

SIZE = 1 << 20
blob = bytes(range(256)) * (SIZE // 256)
buf = (c_char * SIZE).from_buffer_copy(blob)
addr = addressof(buf)
ints = (c_int * 1000)(*range(1000))
ba = bytearray(ints)
S = struct.Struct("<i")


def best(stmt, number):
    return min(timeit.repeat(stmt, globals=globals(), number=number, repeat=5)) / number


base = best("blob[0:SIZE - 1]", 2000)
for label, stmt in (("string_at", "string_at(addr, SIZE)"), ("slice", "buf[0:SIZE]"),
                    ("raw", "buf.raw")):
    t = best(stmt, 2000)
    print(f"{label}: {t * 1e6:.1f} us, bytes slice {base * 1e6:.1f} us, ratio {t / base:.2f}")
t_item = best("ints[500]", 1_000_000)
t_base = best("S.unpack_from(ba, 2000)", 1_000_000)
print(f"a[i]: {t_item * 1e9:.1f} ns, unpack_from {t_base * 1e9:.1f} ns, ratio {t_item / t_base:.2f}")
