"""_lzma against liblzma called from C on the same 16 MiB in memory: preset-6 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os

import _lzma
import compression

if __name__ == "__main__":
    compression.run(os.path.join(os.path.dirname(__file__), "codec_baseline.c"), "-llzma", 6,
                    lambda: _lzma.LZMACompressor(preset=6), _lzma.LZMADecompressor,
                    "compress preset 6")
