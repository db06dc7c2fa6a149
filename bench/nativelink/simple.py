"""Simple-type value access and construction against struct on the same 4-byte int."""
import struct

import support
from nativelink import c_int

S = struct.Struct("<i")
buf = bytearray(4)
v = c_int(7)


def write():
    v.value = 7


for label, ours, base in (("read v.value", lambda: v.value, lambda: S.unpack_from(buf, 0)),
                          ("write v.value", write, lambda: S.pack_into(buf, 0, 7)),
                          ("construct c_int(7)", lambda: c_int(7), lambda: S.pack(7))):
    support.report(f"{label} / struct", support.alternate(ours, base), None)
