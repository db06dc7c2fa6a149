"""The benchmarks' one harness: alternating rounds, one report line, compiled baselines and the
environment for a library's own tool.

Sides are zero-argument callables.  Each is calibrated once so that a round of it lasts at least
`min_time`, then the sides run in alternating rounds, the order reversing every round, so that a
busy machine slows them alike; figures are medians over the rounds with their range.  Sides that
time themselves (a C program answering with its seconds, a tool printing a rate) go through
`alternate_timed`.  Scripts are run by bench/run.py, which collects every `report` line into one
table."""
import json
import os
import subprocess
import sys
import time
import zlib

BUILD_DIR = os.environ.get("EXT_BUILD_DIR") or os.path.dirname(os.path.dirname(sys.executable))
BASELINE_DIR = os.path.join(BUILD_DIR, "bench-baselines")


# The harness's clock, for a case that must stamp times inside its own threads.
now = time.perf_counter


def _per_call(fn, number):
    clock = now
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


def statement_loop(stmt, scope, number):
    """A function running the statement `stmt` `number` times in one compiled loop over
    `scope`: a side timed without a call per iteration."""
    code = f"def run():\n    for _ in range({number}):\n        {stmt}\n"
    namespace = dict(scope)
    exec(code, namespace)
    return namespace["run"]


def per_call(fn, min_time=0.05):
    """Seconds per call of fn(), over enough calls to last `min_time`."""
    return _per_call(fn, _calibrate(fn, min_time))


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


def seconds(fn):
    """The wall time of one call of fn()."""
    start = now()
    fn()
    return now() - start


def alternate_phases(ours, baseline, rounds=9):
    """For sides that time themselves: each call returns {phase: seconds}; one call a side a
    round, the side that goes first swapping every round.  {phase: ratio triple}.  A round in
    which a side's net cost came out as nothing (below the clock's reach) is left out."""
    ratios = {}
    for r in range(rounds):
        if r % 2:
            b = baseline()
            o = ours()
        else:
            o = ours()
            b = baseline()
        for phase, cost in o.items():
            if cost > 0 and b[phase] > 0:
                ratios.setdefault(phase, []).append(cost / b[phase])
    if not ratios:
        raise RuntimeError("no round measured anything: raise the work per round")
    return {phase: spread(values) for phase, values in ratios.items()}


def alternate_timed(ours, baseline, rounds=9):
    """`alternate_phases` for sides that return one cost (seconds per unit)."""
    return alternate_phases(lambda: {0: ours()}, lambda: {0: baseline()}, rounds)[0]


def inverse(ratio):
    """A time ratio turned into a speed ratio (baseline time / ours), range kept in order."""
    median, lo, hi = ratio
    return 1 / median, 1 / hi, 1 / lo


def verdict(ratio, target, better="lower"):
    """`ok`, `short`, or `noisy` when the target lies inside the range; `-` without a target."""
    median, lo, hi = ratio
    if target is None:
        return "-"
    if lo <= target <= hi:
        return "noisy"
    meets = median <= target if better == "lower" else median >= target
    return "ok" if meets else "short"


def bound(target, better="lower"):
    """The target as printed: `<= 1.5`, `>= 0.97`, or `-`."""
    if target is None:
        return "-"
    return f"{'<=' if better == 'lower' else '>='} {target:g}"


def report(name, ratio, target, better="lower", detail=""):
    """Prints `name  ratio  target  verdict  (range lo..hi)  detail`; `ratio` is a triple.  A
    figure without a target (None) is shown for information and counted in no verdict."""
    median, lo, hi = ratio
    mark = verdict(ratio, target, better)
    print(f"{name:<44} {median:7.3f}  {bound(target, better):<9} {mark:<6}"
          f" (range {lo:.3f}..{hi:.3f})" + (f"  {detail}" if detail else ""), flush=True)
    results = os.environ.get("EXT_BENCH_RESULTS")
    if results:
        row = {"case": name, "ratio": median, "low": lo, "high": hi, "target": target,
               "better": better, "verdict": mark, "detail": detail}
        with open(results, "a") as f:
            f.write(json.dumps(row) + "\n")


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


def build_file(path, libs=(), flags=("-O2",)):
    """`build_c` over a source file beside the benchmark (C++ when it ends in .cpp)."""
    with open(path) as f:
        text = f.read()
    name = os.path.splitext(os.path.basename(path))[0]
    return build_c(name, text, libs=libs, cxx=path.endswith(".cpp"), flags=flags)


_BOOT = ("import os, runpy, sys; script = sys.argv[1]; sys.path.insert(0, os.path.dirname(script)); "
         "sys.path.append({bench!r}); sys.argv = sys.argv[1:]; "
         "runpy.run_path(script, run_name='__main__')")


def script_argv(script, *args):
    """The command running a benchmark script in a child interpreter: its own directory first
    and bench/ last on the path (the interpreter adds neither by itself)."""
    bench = os.path.dirname(os.path.abspath(__file__))
    return [sys.executable, "-c", _BOOT.format(bench=bench), os.path.abspath(script), *args]


def tool_env():
    """The environment for a library's command-line tool as a baseline: no sanitizer preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def program_figures(path, *args):
    """Runs a baseline program that prints one `<name> <seconds>` line per figure."""
    out = subprocess.run([path, *map(str, args)], check=True, capture_output=True, text=True,
                         env=tool_env()).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


class Coprocess:
    """A baseline program kept running beside the benchmark: it gets its arguments once and
    answers each request line with one line (for example the seconds the request took)."""

    def __init__(self, path, *args, ready=None):
        self.proc = subprocess.Popen([path, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1,
                                     env=tool_env())
        if ready is not None and self.proc.stdout.readline().strip() != ready:
            raise RuntimeError(f"{path} did not start")

    def ask(self, request):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def seconds(self, request):
        return float(self.ask(request))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
