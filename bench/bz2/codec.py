"""_bz2 against libbz2 called from C on the same 16 MiB in memory: level-9 compression,
whole-buffer decompression and decompression in max_length=65536 steps.

Both sides run the same library code (equal instruction counts and page faults); what
differs from round to round is the machine: the inverse transform reads a 3.6 MB table at
random, so one call's time follows what the other processes do to the shared cache, and two
calls of the C side alone back to back differ by about 10% (standard deviation).  Hence more
rounds than the defaults, so that the median says something about the module."""
import os

import _bz2
import compression

if __name__ == "__main__":
    compression.run(os.path.join(os.path.dirname(__file__), "codec_baseline.c"), "-lbz2", 9,
                    lambda: _bz2.BZ2Compressor(9), _bz2.BZ2Decompressor, "compress level 9",
                    rounds=(15, 25, 25))
