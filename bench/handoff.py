"""What the round-trip benchmarks between interpreters share: one timed exchange between an
echo interpreter on its own thread and a driving one, and the faster of _interpbench's two C
hand-offs between threads (pipes, and a mutex with a condition variable) as the baseline."""
import threading

import _interpbench
import _interpreters


def exchange(echo, drive, echo_code, drive_code, shared, **drive_only):
    """Runs `echo_code` in `echo` on a thread while `drive_code` runs in `drive`, both with the
    names of `shared`, the driver also with `drive_only`; returns when both are done."""
    t = threading.Thread(target=_interpreters.exec, args=(echo, echo_code, shared))
    t.start()
    _interpreters.exec(drive, drive_code, dict(shared, **drive_only))
    t.join()


def faster_handoff(trips, size):
    """Seconds a round trip of `size` bytes through the faster C hand-off."""
    return min(_interpbench.pipe_roundtrips(trips, size),
               _interpbench.condvar_roundtrips(trips, size)) / trips
