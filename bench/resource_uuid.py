"""resource.getrlimit, resource.getrusage and _uuid.generate_time_safe against the same calls
made by a C loop (bench/resource_uuid_baseline.c), in alternating short rounds of one run."""
import os
import statistics
import subprocess
import tempfile
import time

import _uuid
import resource

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 15
CALLS = {"getrlimit": 200_000, "getrusage": 100_000, "generate_time_safe": 20_000}
TARGETS = {"getrlimit": 1.5, "getrusage": 1.6, "generate_time_safe": 1.05}


def build_baseline():
    exe = os.path.join(tempfile.mkdtemp(prefix="resource-bench-"), "resource_uuid_baseline")
    subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(HERE, "resource_uuid_baseline.c"),
                    "-luuid"], check=True)
    return exe


def c_round(exe, name):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    out = subprocess.run([exe, str(CALLS[name])], check=True, capture_output=True, text=True,
                         env=env).stdout
    return dict((k, float(v)) for k, v in (line.split() for line in out.splitlines()))[name]


def py_round(name):
    n = CALLS[name]
    if name == "getrlimit":
        f, arg = resource.getrlimit, resource.RLIMIT_NOFILE
    elif name == "getrusage":
        f, arg = resource.getrusage, resource.RUSAGE_SELF
    else:
        f, arg = None, None
    loop = range(n)
    t0 = time.perf_counter()
    if f is None:
        g = _uuid.generate_time_safe
        for _ in loop:
            g()
    else:
        for _ in loop:
            f(arg)
    return (time.perf_counter() - t0) / n


def main():
    exe = build_baseline()
    for name in CALLS:
        ours, base, ratios = [], [], []
        for i in range(ROUNDS):
            # alternate which side goes first, so that a drifting machine reaches both alike
            if i % 2:
                b = c_round(exe, name)
                o = py_round(name)
            else:
                o = py_round(name)
                b = c_round(exe, name)
            ours.append(o)
            base.append(b)
            ratios.append(o / b)
        print(f"{name}: ours {statistics.median(ours) * 1e9:.0f} ns, "
              f"C {statistics.median(base) * 1e9:.0f} ns per call; ratio median "
              f"{statistics.median(ratios):.3f} (range {min(ratios):.3f}-{max(ratios):.3f}, "
              f"{ROUNDS} rounds; target <= {TARGETS[name]})")


if __name__ == "__main__":
    main()
