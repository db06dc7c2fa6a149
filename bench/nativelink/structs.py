"""Reads and writes of an int field of a three-field Structure against struct on a bytearray."""
import struct

import support
from nativelink import Structure, c_double, c_int, c_short


class Rec(Structure):
    _fields_ = [("a", c_short), ("b", c_int), ("c", c_double)]


r = Rec()
S = struct.Struct("<i")
ba = bytearray(16)


def write():
    r.b = 7


support.report("read r.b / unpack_from", support.alternate(lambda: r.b,
                                                           lambda: S.unpack_from(ba, 4)), None)
support.report("write r.b / pack_into", support.alternate(write,
                                                          lambda: S.pack_into(ba, 4, 7)), None)
