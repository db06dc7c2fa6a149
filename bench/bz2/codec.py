"""_bz2 against libbz2 called from C on the same 16 MiB in memory: level-9 compression,
whole-buffer decompression and decompression in max_length=65536 steps."""
import os

import _bz2
import compression

if __name__ == "__main__":
    compression.run(os.path.join(os.path.dirname(__file__), "codec_baseline.c"), "-lbz2", 9,
                    lambda: _bz2.BZ2Compressor(9), _bz2.BZ2Decompressor, "compress level 9")
