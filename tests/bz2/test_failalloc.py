"""_bz2 under failing allocations: compressing and decompressing, in one go and in pieces, end in
MemoryError or the right result at every failure point, with nothing leaked."""
import unittest

from support import failalloc

SETUP = """
import _bz2
data = bytes(range(256)) * 64 + b"tail" * 500


def compress(payload):
    c = _bz2.BZ2Compressor(9)
    return c.compress(payload[:1000]) + c.compress(payload[1000:]) + c.flush()


packed = compress(data)


def decompress(blob, size):
    d = _bz2.BZ2Decompressor()
    out = d.decompress(blob[:50], size) + d.decompress(blob[50:], size)
    while not d.eof:
        out += d.decompress(b"", size)
    return [len(out), out == data, d.unused_data]
"""

CASES = {
    "compress": 'walk("bz2.compress", compress, data, errors=(MemoryError,))',
    "decompress": 'walk("bz2.decompress", decompress, packed, 4000, errors=(MemoryError,))',
}


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for name, code in CASES.items():
            with self.subTest(name):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
