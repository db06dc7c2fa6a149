"""mmap data access against the interpreter's own buffers over the same bytes.

Slices m[i:i + 64] and indexes m[i] for i in range(10**6) of a 64 MiB file map against a
memoryview over bytes that hold the file's content (targets: at most 1.1 times its time);
m.find over 256 MiB against bytes.find (at least 0.97 times its throughput); a readline loop
against io.BytesIO.readline (at most 1.0 times its time).  A slice of the map is a bytes copy
while the memoryview's is a view that reads nothing: slicing the bytes object itself is printed
beside it as the like-for-like figure.

The two sides run in short rounds, alternating which goes first, so that a busy machine reaches
both alike; each figure is the median of the per-round ratios, with their range beside it.  The
index and slice loops are net of the bare loop (timed in each round), so the ratio is that of
the accesses alone.
"""
import io
import mmap
import os
import random
import statistics
import tempfile
import time

MIB = 1 << 20
ACCESSES = 1_000_000
ROUNDS = 40


def file_content(size):
    """Lines of 40 to 120 printable bytes ('z' never occurs), `size` bytes in all."""
    rng = random.Random(7)
    alphabet = b"abcdefghijklmnopqrstuvwxy0123456789 "
    chunk = bytearray()
    while len(chunk) < 4 * MIB:
        n = rng.randrange(40, 120)
        chunk += bytes(rng.choice(alphabet) for _ in range(n)) + b"\n"
    out = bytes(chunk) * (size // len(chunk) + 1)
    return out[:size]


def rounds(ours, theirs, loop=None):
    """Median and range of ours/theirs over ROUNDS alternating rounds; each side is called with
    the round's number, and its time is net of `loop` when given."""
    ratios = []
    for r in range(ROUNDS):
        base = 0.0
        if loop is not None:
            t0 = time.perf_counter()
            loop(r)
            base = time.perf_counter() - t0
        times = {}
        for name, fn in ((("ours", ours), ("theirs", theirs)) if r % 2 == 0
                         else (("theirs", theirs), ("ours", ours))):
            t0 = time.perf_counter()
            fn(r)
            times[name] = time.perf_counter() - t0 - base
        if times["ours"] > 0 and times["theirs"] > 0:
            ratios.append(times["ours"] / times["theirs"])
    return statistics.median(ratios), min(ratios), max(ratios)


def report(name, figures, target, time_ratio=True):
    median, low, high = figures
    if time_ratio:
        print(f"{name}: time ratio {median:.3f} (range {low:.3f}-{high:.3f}, target <= {target})")
    else:
        print(f"{name}: throughput ratio {median:.3f} (range {low:.3f}-{high:.3f}, "
              f"target >= {target})")


def main():
    content = file_content(64 * MIB)
    with tempfile.TemporaryDirectory(prefix="mmap-bench-") as d:
        path = os.path.join(d, "f")
        with open(path, "wb") as f:
            f.write(content)
        with open(path, "r+b") as f:
            m = mmap.mmap(f.fileno(), 0)
        view = memoryview(content)
        chunk = ACCESSES // ROUNDS   # each round takes the next chunk of i

        def span(r):
            return range(r * chunk, (r + 1) * chunk)

        def bare_slicing(r):   # the loop and the bound's addition
            for i in span(r):
                i + 64

        def bare_indexing(r):
            for i in span(r):
                i

        def slicing(target):
            def run(r):
                for i in span(r):
                    target[i:i + 64]
            return run

        def indexing(target):
            def run(r):
                for i in span(r):
                    target[i]
            return run
        report("m[i:i + 64] vs memoryview", rounds(slicing(m), slicing(view), bare_slicing), 1.1)
        report("m[i:i + 64] vs bytes", rounds(slicing(m), slicing(content), bare_slicing), 1.1)
        report("m[i] vs memoryview", rounds(indexing(m), indexing(view), bare_indexing), 1.1)

        def lines_of(readline, rewind):
            def run(r):
                rewind()
                while readline():
                    pass
            return run
        buf = io.BytesIO(content)
        report("readline loop", rounds(lines_of(m.readline, lambda: m.seek(0)),
                                       lines_of(buf.readline, lambda: buf.seek(0))), 1.0)
        m.close()
    del view, content

    big = file_content(256 * MIB)
    anon = mmap.mmap(-1, len(big))
    anon[:] = big
    needle = b"zz"   # absent: each search reads all 256 MiB
    assert anon.find(needle, 0) == big.find(needle) == -1
    figures = rounds(lambda r: anon.find(needle, 0), lambda r: big.find(needle))
    # Throughput is the inverse of time: invert the time ratios.
    report("find over 256 MiB", (1 / figures[0], 1 / figures[2], 1 / figures[1]), 0.97,
           time_ratio=False)
    anon.close()


if __name__ == "__main__":
    main()
