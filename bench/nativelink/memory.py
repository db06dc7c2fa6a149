"""Raw-memory reads and array access against bytes slicing and struct on the same data."""
import struct

import support
from nativelink import addressof, c_char, c_int, string_at

SIZE = 1 << 20
blob = bytes(range(256)) * (SIZE // 256)
buf = (c_char * SIZE).from_buffer_copy(blob)
addr = addressof(buf)
ints = (c_int * 1000)(*range(1000))
ba = bytearray(ints)
S = struct.Struct("<i")


def bytes_slice():
    blob[0:SIZE - 1]


for label, ours in (("string_at", lambda: string_at(addr, SIZE)), ("slice", lambda: buf[0:SIZE]),
                    ("raw", lambda: buf.raw)):
    support.report(f"{label} 1 MiB / bytes slice", support.alternate(ours, bytes_slice), None)
support.report("a[i] / unpack_from", support.alternate(lambda: ints[500],
                                                       lambda: S.unpack_from(ba, 2000)), None)
