"""Shared by the compression benchmarks: the 16 MiB corpus and the C baseline, run as a
co-process that times each request in memory while ours is timed in alternating rounds."""
import glob
import os
import random
import tempfile

import support

MiB = 1 << 20


def corpus(size=16 * MiB):
    """System header text with a 64 KiB block of random bytes after every 448 KiB of it."""
    rnd = random.Random(16)
    out, text = bytearray(), bytearray()
    for path in sorted(glob.glob("/usr/include/**/*.h", recursive=True)):
        with open(path, "rb") as f:
            text += f.read()
        while len(text) >= 448 * 1024 and len(out) < size:
            out += text[:448 * 1024] + rnd.randbytes(64 * 1024)
            del text[:448 * 1024]
        if len(out) >= size:
            break
    return bytes(out[:size])


def compare(name, ours, baseline, op, rounds, target, size):
    """Alternates one call of `ours` with the C side's answer to `op` for `rounds` rounds and
    reports the speed ratio C time / ours."""
    ratio = support.inverse(support.alternate_timed(lambda: support.seconds(ours),
                                                    lambda: baseline.seconds(op), rounds))
    support.report(name, ratio, target, better="higher",
                   detail=f"{size / MiB:.0f} MiB a call")


def write_temp(data):
    fd, path = tempfile.mkstemp(prefix="codec-bench-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def run(baseline_source, lib, level, compressor, decompressor, compress_label,
        rounds=(5, 9, 9)):
    """The three figures of one module: `compressor()` and `decompressor()` make its objects
    at `level`, which the C program `baseline_source` is given too.  `rounds` are the rounds
    of compression, whole decompression and stepped decompression."""
    data = corpus()
    c = compressor()
    stream = c.compress(data) + c.flush()
    paths = write_temp(data), write_temp(stream)
    program = support.build_file(baseline_source, libs=[lib],
                                 flags=("-O2", f"-I{os.path.dirname(os.path.abspath(__file__))}"))
    base = support.Coprocess(program, *paths, level)
    try:
        def compress():
            c = compressor()
            c.compress(data)
            c.flush()

        def decompress():
            decompressor().decompress(stream)

        def steps():
            d = decompressor()
            d.decompress(stream, max_length=65536)
            while not d.eof:
                d.decompress(b"", max_length=65536)

        compress_rounds, whole_rounds, step_rounds = rounds
        compare(compress_label, compress, base, "compress", compress_rounds, 0.97, len(data))
        compare("decompress whole", decompress, base, "decompress", whole_rounds, 0.97,
                len(data))
        compare("decompress 64 KiB steps", steps, base, "steps", step_rounds, 0.95, len(data))
    finally:
        base.close()
        for p in paths:
            os.unlink(p)
