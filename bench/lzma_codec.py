"""_lzma against liblzma called from C on the same 16 MiB in memory: preset-6 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _lzma  # noqa: E402
from codec_common import Baseline, compare, corpus, write_temp  # noqa: E402

PRESET = 6


def main():
    data = corpus()
    c = _lzma.LZMACompressor(preset=PRESET)
    stream = c.compress(data) + c.flush()
    paths = write_temp(data), write_temp(stream)
    base = Baseline("lzma_codec_baseline", "-llzma", *paths, PRESET)
    try:
        def compress():
            c = _lzma.LZMACompressor(preset=PRESET)
            c.compress(data)
            c.flush()

        def decompress():
            _lzma.LZMADecompressor().decompress(stream)

        def steps():
            d = _lzma.LZMADecompressor()
            d.decompress(stream, max_length=65536)
            while not d.eof:
                d.decompress(b"", max_length=65536)

        compare("compress preset 6", compress, "compress", base, 5, 0.97, len(data))
        compare("decompress whole", decompress, "decompress", base, 15, 0.97, len(data))
        compare("decompress 64 KiB steps", steps, "steps", base, 15, 0.95, len(data))
    finally:
        base.close()
        for p in paths:
            os.unlink(p)


if __name__ == "__main__":
    main()
