"""TzCore(key) cache hits against a one-entry dict's get through a bound method: a strong-cache
hit (a recent key), and, printed against the same baseline with no target, a weak-cache hit (a
zone pushed out of the strong cache by eight others and still referenced)."""

import support
from tzcore import TzCore

CALLS = 1000


def calls(fn, arg):
    def run():
        for _ in range(CALLS):
            fn(arg)
    return run


def main():
    key = "America/New_York"
    TzCore(key)
    baseline = calls({key: TzCore(key)}.get, key)
    support.report("TzCore(key) strong-cache hit vs dict.get", support.alternate(
        calls(TzCore, key), baseline), 3.0)

    # Nine keys, all held, in turn: each call finds its zone pushed out of the strong cache by
    # the eight before it, and takes it from the weak cache.
    keys = ["Etc/GMT+%d" % i for i in range(1, 10)]
    held = [TzCore(k) for k in keys]

    def weak_hits():
        for _ in range(CALLS // len(keys)):
            for k in keys:
                TzCore(k)

    ratio = support.alternate(weak_hits, baseline)
    scale = CALLS / (CALLS // len(keys) * len(keys))  # per call, as the baseline
    median, lo, hi = (r * scale for r in ratio)
    print(f"{'TzCore(key) weak-cache hit vs dict.get':<44} {median:7.3f}  (no target)"
          f"   (range {lo:.3f}..{hi:.3f})  {len(held)} zones held", flush=True)


if __name__ == "__main__":
    main()
