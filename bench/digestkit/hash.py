"""_digestkit hash objects against `openssl speed -evp sha256`, the two alternating round by
round."""
import os
import threading

import _digestkit as d
import support
from openssl_speed import speed_side

MiB = 1 << 20
block = bytes(range(256)) * 4096   # 1 MiB


def stream():
    """update() in 1 MiB pieces over 256 MiB."""
    h = d.new("sha256")
    for _ in range(256):
        h.update(block)
    h.digest()


support.report("update 1 MiB pieces",
               support.inverse(support.alternate_timed(
                   lambda: support.seconds(stream) / (256 * MiB),
                   speed_side("-evp", "sha256", "-bytes", str(MiB)), rounds=7)),
               0.95, better="higher")

msg = bytes(64)
new = d.new


def small():
    new("sha256", msg).digest()


support.report("new+digest 64 bytes",
               support.inverse(support.alternate_timed(
                   lambda: support.per_call(small, min_time=0.3) / 64,
                   speed_side("-evp", "sha256", "-bytes", "64"), rounds=7)),
               0.25, better="higher")


# Eight threads, own objects, 256 MiB each.  `openssl speed -multi` runs its workers side by
# side for a fixed time and sums their counts, so it measures while all of them are busy.  The
# threads are measured the same way: started and parked at a barrier before any clock runs, each
# stamping every 1 MiB update, the figure the bytes finished inside the window in which all eight
# were running (from the last start to the first finish) over that window.
def eight():
    barrier = threading.Barrier(9)
    stamps = [None] * 8

    def work(i):
        barrier.wait()
        marks = [support.now()]
        g = d.new("sha256")
        for _ in range(256):
            g.update(block)
            marks.append(support.now())
        g.digest()
        stamps[i] = marks

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    barrier.wait()
    wall = support.seconds(lambda: [t.join() for t in threads])
    opened = max(marks[0] for marks in stamps)
    closed = min(marks[-1] for marks in stamps)
    if closed <= opened:  # the threads never all ran at once: nothing fairer than the total
        return wall / (8 * 256 * MiB)
    done = sum(1 for marks in stamps for t in marks[1:] if opened < t <= closed)
    return (closed - opened) / (done * MiB)


if len(os.sched_getaffinity(0)) >= 8:
    support.report("8 threads, 1 MiB pieces",
                   support.inverse(support.alternate_timed(
                       eight, speed_side("-multi", "8", "-evp", "sha256", "-bytes", str(MiB)),
                       rounds=5)), 0.85, better="higher")
else:
    print("8 threads: fewer than 8 cores here, no figure")
