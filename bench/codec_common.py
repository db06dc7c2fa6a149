"""Shared by the compression benchmarks: the 16 MiB corpus, the C baseline run as a co-process
that times each request in memory, and rounds that alternate the two sides."""
import glob
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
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


class Baseline:
    """The C program bench/<name>.c, compiled with -O2 against `lib`; it loads `data_path` once
    and answers each request line (an operation name) with the seconds it took."""

    def __init__(self, name, lib, data_path, *args):
        self.dir = tempfile.mkdtemp(prefix=name + "-")
        exe = os.path.join(self.dir, name)
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, name + ".c"), lib],
                       check=True)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.proc = subprocess.Popen([exe, data_path, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def time(self, op):
        self.proc.stdin.write(op + "\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(name, ours, baseline_op, baseline, rounds, target, size):
    """Alternates the C side and ours for `rounds` rounds (the side that goes first swaps each
    round) and prints both throughputs and the ratio ours / C: its median and range."""
    ratios, mine, theirs = [], [], []
    for i in range(rounds):
        if i % 2:
            mine.append(timed(ours))
            theirs.append(baseline.time(baseline_op))
        else:
            theirs.append(baseline.time(baseline_op))
            mine.append(timed(ours))
        ratios.append(theirs[-1] / mine[-1])
    med = statistics.median(ratios)
    mark = "ok" if med >= target else "BELOW TARGET"
    print(f"{name}: ours {size / MiB / statistics.median(mine):.1f} MiB/s, "
          f"C {size / MiB / statistics.median(theirs):.1f} MiB/s; ratio median {med:.3f}, "
          f"range {min(ratios):.3f}-{max(ratios):.3f} over {rounds} rounds "
          f"(target >= {target}) {mark}")
    sys.stdout.flush()
    return med


def write_temp(data):
    fd, path = tempfile.mkstemp(prefix="codec-bench-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def run(baseline_name, lib, level, compressor, decompressor, compress_label):
    """The three figures of one module: `compressor()` and `decompressor()` make its objects
    at `level`, which the C program bench/<baseline_name>.c is given too."""
    data = corpus()
    c = compressor()
    stream = c.compress(data) + c.flush()
    paths = write_temp(data), write_temp(stream)
    base = Baseline(baseline_name, lib, *paths, level)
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

        compare(compress_label, compress, "compress", base, 5, 0.97, len(data))
        compare("decompress whole", decompress, "decompress", base, 9, 0.97, len(data))
        compare("decompress 64 KiB steps", steps, "steps", base, 9, 0.95, len(data))
    finally:
        base.close()
        for p in paths:
            os.unlink(p)
