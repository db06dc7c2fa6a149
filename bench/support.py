"""The benchmarks' one harness: alternating rounds, one report line, compiled baselines and the
environment for a library's own tool.

Sides are zero-argument callables.  Each is calibrated once so that a round of it lasts at least
`min_time`, then the sides run in alternating rounds, the order reversing every round, so that a
busy machine slows them alike; figures are medians over the rounds with their range."""
import os
import subprocess
import sys
import time
import zlib

BUILD_DIR = os.environ.get("EXT_BUILD_DIR") or os.path.dirname(os.path.dirname(sys.executable))
BASELINE_DIR = os.path.join(BUILD_DIR, "bench-baselines")


def _per_call(fn, number):
    clock = time.perf_counter
    start = clock()
    for _ in range(number):
        fn()
    return (clock() - start) / number


def _calibrate(fn, min_time):
    number = 1
    while True:
        elapsed = _per_call(fn, number) * number
        if elapsed >= min_time:
            return number
        number = max(number * 2, int(number * min_time / max(elapsed, 1e-9) * 1.1))


def timed_rounds(*sides, rounds=21, min_time=0.05):
    """Seconds per call of each side, one list per round, the sides alternating."""
    numbers = [_calibrate(side, min_time) for side in sides]
    out = []
    for r in range(rounds):
        order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
        times = [0.0] * len(sides)
        for i in order:
            times[i] = _per_call(sides[i], numbers[i])
        out.append(times)
    return out


def spread(values):
    """(median, lowest, highest)."""
    ordered = sorted(values)
    middle = len(ordered) // 2
    median = ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    return median, ordered[0], ordered[-1]


def alternate(ours, baseline, rounds=21, min_time=0.05):
    """The ratio ours/baseline of the time per call: (median, lowest, highest) over rounds."""
    return spread([o / b for o, b in timed_rounds(ours, baseline, rounds=rounds,
                                                  min_time=min_time)])


def verdict(ratio, target, better="lower"):
    median, lo, hi = ratio
    if lo <= target <= hi:
        return "noisy"
    meets = median <= target if better == "lower" else median >= target
    return "ok" if meets else "short"


def report(name, ratio, target, better="lower", detail=""):
    """Prints `name  ratio  target  verdict  (range lo..hi)  detail`; `ratio` is a triple."""
    median, lo, hi = ratio
    bound = "<=" if better == "lower" else ">="
    print(f"{name:<44} {median:7.3f}  {bound} {target:<6g} {verdict(ratio, target, better):<6}"
          f" (range {lo:.3f}..{hi:.3f})" + (f"  {detail}" if detail else ""), flush=True)


def build_c(name, source, libs=(), cxx=False, flags=("-O2",)):
    """Compiles a C (or C++) baseline once per build, cached by content; returns its path."""
    compiler = os.environ.get("CXX" if cxx else "CC") or ("c++" if cxx else "cc")
    text = "\0".join([source, compiler, *flags, *libs]).encode()
    key = f"{zlib.crc32(text):08x}{zlib.adler32(text):08x}"
    os.makedirs(BASELINE_DIR, exist_ok=True)
    out = os.path.join(BASELINE_DIR, f"{name}-{key}")
    if not os.path.exists(out):
        src = out + (".cpp" if cxx else ".c")
        with open(src, "w") as f:
            f.write(source)
        tmp = f"{out}.tmp{os.getpid()}"
        subprocess.run([compiler, *flags, "-o", tmp, src, *libs], check=True)
        os.replace(tmp, out)
    return out


def tool_env():
    """The environment for a library's command-line tool as a baseline: no sanitizer preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env
