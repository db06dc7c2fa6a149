"""_bz2 against libbz2 called from C on the same 16 MiB in memory: level-9 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _bz2  # noqa: E402
import codec_common  # noqa: E402

if __name__ == "__main__":
    codec_common.run("bz2_codec_baseline", "-lbz2", 9, lambda: _bz2.BZ2Compressor(9),
                     _bz2.BZ2Decompressor, "compress level 9")
