"""TzCore look-ups against glibc's localtime_r on the same instants (TZ=America/New_York), and
astimezone() into a zone against a fixed-offset datetime.timezone."""
import collections
import datetime
import os
import random
import subprocess

import support
from tzcore import TzCore

KEY = "America/New_York"
COUNT = 1000
PASSES = 50  # passes over the instants per timed call, on both sides: the pipe to the
#               baseline then costs it under 1 %


def instants(first, last):
    rng = random.Random(first)
    lo = datetime.datetime(first, 1, 1, tzinfo=datetime.UTC).timestamp()
    hi = datetime.datetime(last + 1, 1, 1, tzinfo=datetime.UTC).timestamp()
    return [int(rng.uniform(lo, hi)) for _ in range(COUNT)]


class Baseline:
    """The C program, kept running: one call runs PASSES passes there and waits for the
    answer, so both sides of a round do the same work."""

    def __init__(self, times):
        exe = support.build_file(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "lookup_baseline.c"))
        env = support.tool_env()
        env["TZ"] = KEY
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env, bufsize=1)
        self.proc.stdin.write(f"{len(times)}\n" + "".join(f"{t}\n" for t in times))
        self.proc.stdin.flush()

    def __call__(self):
        self.proc.stdin.write(f"{PASSES}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def lookups(zone, times):
    wall = [datetime.datetime.fromtimestamp(t, datetime.UTC).astimezone(zone).replace(tzinfo=None)
            for t in times]
    utcoffset, drain = zone.utcoffset, collections.deque(maxlen=0).extend

    def run():
        for _ in range(PASSES):
            drain(map(utcoffset, wall))
    return run


def astimezone(zone, times):
    utc = [datetime.datetime.fromtimestamp(t, datetime.UTC) for t in times]
    drain = collections.deque(maxlen=0).extend
    method = datetime.datetime.astimezone
    zones = [zone] * len(utc)

    def run():
        for _ in range(PASSES):
            drain(map(method, utc, zones))
    return run


def main():
    zone = TzCore.no_cache(KEY)
    for label, years, target in (("2000-2030", (2000, 2030), 1.0),
                                 ("2040-2100 (rule per call)", (2040, 2100), 0.25)):
        times = instants(*years)
        base = Baseline(times)
        try:
            ratio = support.alternate(lookups(zone, times), base)
            ns = support.spread([base() for _ in range(5)])[0]
        finally:
            base.close()
        support.report(f"TzCore.utcoffset {label} vs localtime_r", ratio, target,
                       detail=f"localtime_r {ns:.1f} ns per call")
    times = instants(2000, 2030)
    fixed = datetime.timezone(datetime.timedelta(hours=-5))
    support.report("astimezone(TzCore) vs astimezone(timezone)",
                   support.alternate(astimezone(zone, times), astimezone(fixed, times)), 1.3)


if __name__ == "__main__":
    main()
