"""The interpreter's one-byte mutex against its portable thread lock, both driven by the lock
benchmark of _innerprobe for 300 ms a round, alternating, 5 rounds: the speed ratio (acquisitions
per second) at 1 thread (target: at least 2.0) and at 4 threads (shown)."""
import _innerprobe
import support


def side(threads, use_pymutex):
    def run():
        rate, counts = _innerprobe.benchmark_locks(threads, use_pymutex, 1, 300)
        return 1 / rate   # seconds per acquisition
    return run


for threads, target in ((1, 2.0), (4, None)):
    ratio = support.alternate_timed(side(threads, True), side(threads, False), rounds=5)
    support.report(f"innerprobe PyMutex / thread lock, {threads} thread{'s' * (threads > 1)}",
                   support.inverse(ratio), target, better="higher", detail="speed ratio")
