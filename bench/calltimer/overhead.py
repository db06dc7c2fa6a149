"""The profiler's cost: profiled runs against bare runs, and the time the profiler adds against
the time monitoring adds with a no-op callback on the same nine events (the floor)."""
import sys

import _calltimer
import _calltimerbench
import support

M = sys.monitoring
FLOOR_TOOL = 3
EVENTS = (0, 1, 13, 2, 3, 12, 4, 15, 16)


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def calls_loop():
    l = []
    d = {1: 2}
    for i in range(20000):
        l.append(i)
        len(l)
        d.get(i)


def profiled(work, builtins):
    def run():
        p = _calltimer.Profiler(builtins=builtins)
        p.enable()
        work()
        p.disable()
    return run


def floor(work):
    def run():
        M.use_tool_id(FLOOR_TOOL, "floor")
        mask = 0
        for event in EVENTS:
            M.register_callback(FLOOR_TOOL, 1 << event, _calltimerbench.noop)
            mask |= 1 << event
        M.set_events(FLOOR_TOOL, mask)
        work()
        M.set_events(FLOOR_TOOL, 0)
        for event in EVENTS:
            M.register_callback(FLOOR_TOOL, 1 << event, None)
        M.free_tool_id(FLOOR_TOOL)
    return run


CASES = [("fib(27)", lambda: fib(27), 360_000), ("append/len/get loop", calls_loop, 60_000)]


def main():
    for label, work, calls in CASES:
        for builtins in (True, False):
            name = f"{label}, builtins {'on' if builtins else 'off'}"
            per_round = support.timed_rounds(
                work, profiled(work, builtins), floor(work), rounds=9, min_time=0.2,
                settle_on=lambda t: (t[1] / t[0], (t[1] - t[0]) / max(t[2] - t[0], 1e-12)))
            slowdown = support.spread([p / b for b, p, f in per_round])
            added = support.spread([(p - b) / max(f - b, 1e-12) for b, p, f in per_round])
            bare, prof, flo = (support.spread([r[i] for r in per_round])[0] for i in range(3))
            detail = (f"ns per call: bare {bare / calls * 1e9:.0f}, profiled "
                      f"{prof / calls * 1e9:.0f}, floor {flo / calls * 1e9:.0f}")
            if label.startswith("fib"):
                support.report(f"{name}: profiled / bare", slowdown, 6.0, detail=detail)
            support.report(f"{name}: added / floor's added", added, 3.0,
                           detail="" if label.startswith("fib") else detail)


if __name__ == "__main__":
    main()
