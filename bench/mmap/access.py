"""mmap data access against the interpreter's own buffers over the same bytes.

Slices m[i:i + 64] and indexes m[i] for i in range(10**6) of a 64 MiB file map against a
memoryview over bytes that hold the file's content (targets: at most 1.1 times its time);
m.find over 256 MiB against bytes.find (at least 0.97 times its throughput); a readline loop
against io.BytesIO.readline (at most 1.0 times its time).  A slice of the map is a bytes copy
while the memoryview's is a view that reads nothing: slicing the bytes object itself is printed
beside it as the like-for-like figure.

The index and slice loops are net of the bare loop (timed beside them in each round), so the
ratio is that of the accesses alone.
"""
import io
import itertools
import mmap
import os
import random
import tempfile

import support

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
    """Ratio triple of ours/theirs over ROUNDS alternating rounds; each side is called with the
    round's number, and its time is net of `loop` when given."""
    def side(fn):
        numbers = itertools.count()

        def run():
            r = next(numbers)
            bare = support.seconds(lambda: loop(r)) if loop is not None else 0.0
            return support.seconds(lambda: fn(r)) - bare
        return run
    return support.alternate_timed(side(ours), side(theirs), rounds=ROUNDS)


def report(name, figures, target, time_ratio=True):
    if time_ratio:
        support.report(name, figures, target)
    else:
        support.report(name, support.inverse(figures), target, better="higher")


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
    report("find over 256 MiB", figures, 0.97, time_ratio=False)
    anon.close()


if __name__ == "__main__":
    main()
