"""_digestkit hash objects against `openssl speed -evp sha256`, measured in the same run."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _digestkit as d  # noqa: E402
from digestkit_common import cores, openssl_speed, verdict  # noqa: E402

MiB = 1 << 20
block = bytes(range(256)) * 4096   # 1 MiB


def best_rate(amount, call, repeat=3):
    """amount / the best time of `repeat` runs of call()."""
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return amount / best


# update() in 1 MiB pieces over 256 MiB
def stream():
    h = d.new("sha256")
    for _ in range(256):
        h.update(block)
    h.digest()


ours = best_rate(256 * MiB, stream)
base = openssl_speed("-evp", "sha256", "-bytes", str(MiB))
print(f"update 1 MiB: {ours / 1e6:.0f} MB/s, openssl {base / 1e6:.0f} MB/s")
verdict("update 1 MiB pieces", ours / base, 0.95)

# One-shot small digests
msg = bytes(64)
new = d.new
N = 1_000_000


def small():
    for _ in range(N):
        new("sha256", msg).digest()


ours = best_rate(N, small, repeat=2)
base = openssl_speed("-evp", "sha256", "-bytes", "64") / 64
print(f"new(64 bytes).digest(): {ours:.0f} op/s, openssl {base:.0f} op/s")
verdict("new+digest 64 bytes", ours / base, 0.25)

# Eight threads, own objects, 256 MiB each.  `openssl speed -multi` runs its workers side by
# side for a fixed time and sums their counts, so it measures while all of them are busy.  The
# threads are measured the same way: started and parked at a barrier before any clock runs, each
# stamping every 1 MiB update, the figure the bytes finished inside the window in which all eight
# were running (from the last start to the first finish) over that window.  Total over wall time
# is shown too: with fixed work it also counts the tail in which the last thread finishes alone.
def eight():
    barrier = threading.Barrier(9)
    stamps = [None] * 8

    def work(i):
        clock = time.perf_counter
        barrier.wait()
        marks = [clock()]
        g = d.new("sha256")
        for _ in range(256):
            g.update(block)
            marks.append(clock())
        g.digest()
        stamps[i] = marks

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    opened = max(marks[0] for marks in stamps)
    closed = min(marks[-1] for marks in stamps)
    total = 8 * 256 * MiB / wall
    if closed <= opened:  # the threads never all ran at once: nothing fairer than the total
        return total, total
    done = sum(1 for marks in stamps for t in marks[1:] if opened < t <= closed)
    return done * MiB / (closed - opened), total


runs = [eight() for _ in range(5)]
ours = max(rate for rate, _ in runs)
walls = sorted(total for _, total in runs)
base = openssl_speed("-multi", "8", "-evp", "sha256", "-bytes", str(MiB))
print(f"8 threads: {ours / 1e6:.0f} MB/s (total over wall {walls[0] / 1e6:.0f}-{walls[-1] / 1e6:.0f}), "
      f"openssl -multi 8 {base / 1e6:.0f} MB/s")
if cores() >= 8:
    verdict("8 threads", ours / base, 0.85)
else:
    print(f"8 threads: ratio {ours / base:.3f} (fewer than 8 cores: no verdict)")
