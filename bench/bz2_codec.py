"""_bz2 against libbz2 called from C on the same 16 MiB in memory: level-9 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bz2  # noqa: E402
from codec_common import Baseline, compare, corpus, write_temp  # noqa: E402

LEVEL = 9


def main():
    data = corpus()
    c = _bz2.BZ2Compressor(LEVEL)
    stream = c.compress(data) + c.flush()
    paths = write_temp(data), write_temp(stream)
    base = Baseline("bz2_codec_baseline", "-lbz2", *paths, LEVEL)
    try:
        def compress():
            c = _bz2.BZ2Compressor(LEVEL)
            c.compress(data)
            c.flush()

        def decompress():
            _bz2.BZ2Decompressor().decompress(stream)

        def steps():
            d = _bz2.BZ2Decompressor()
            d.decompress(stream, max_length=65536)
            while not d.eof:
                d.decompress(b"", max_length=65536)

        compare("compress level 9", compress, "compress", base, 5, 0.97, len(data))
        compare("decompress whole", decompress, "decompress", base, 9, 0.97, len(data))
        compare("decompress 64 KiB steps", steps, "steps", base, 9, 0.95, len(data))
    finally:
        base.close()
        for p in paths:
            os.unlink(p)


if __name__ == "__main__":
    main()
