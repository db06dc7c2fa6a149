"""_lzma against liblzma called from C on the same 16 MiB in memory: preset-6 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _lzma  # noqa: E402
import codec_common  # noqa: E402

if __name__ == "__main__":
    codec_common.run("lzma_codec_baseline", "-llzma", 6,
                     lambda: _lzma.LZMACompressor(preset=6), _lzma.LZMADecompressor,
                     "compress preset 6")
