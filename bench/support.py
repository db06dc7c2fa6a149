"""The benchmarks' one harness: alternating rounds, one report line, compiled baselines and the
environment for a library's own tool.

Sides are zero-argument callables.  Each is calibrated once so that a round of it lasts at least
`min_time`, then the sides run in alternating rounds, the order reversing every round, so that a
busy machine slows them alike; a figure is the median over the rounds with its 95 % confidence
interval (from order statistics), rounds being added until that interval is narrow.  Sides that
time themselves (a C program answering with its seconds, a tool printing a rate) go through
`alternate_timed`.  Scripts are run by bench/run.py, which collects every `report` line into one
table."""
import functools
import json
import math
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


# A figure's rounds go on, past the ones a script asks for, until the 95 % interval of the median
# lies within PRECISION of it, or the figure has had BUDGET seconds.  EXT_BENCH_BUDGET scales the
# budget (0.25 for a quick look).
PRECISION = 0.05
BUDGET = 20.0 * float(os.environ.get("EXT_BENCH_BUDGET") or 1)
# The fewest rounds whose extremes bound the median at 95 %: 1 - 2 / 2**6 > 0.95.
MIN_ROUNDS = 6


class Figure(tuple):
    """A figure over rounds: `median`, its 95 % confidence interval `low`..`high` (order
    statistics: no assumption about the distribution), the `lowest` and `highest` round and the
    number of `rounds`.  Unpacks as (median, low, high)."""

    def __new__(cls, median, low, high, lowest=None, highest=None, rounds=None):
        self = super().__new__(cls, (median, low, high))
        self.lowest = low if lowest is None else lowest
        self.highest = high if highest is None else highest
        self.rounds = rounds
        return self

    median = property(lambda self: self[0])
    low = property(lambda self: self[1])
    high = property(lambda self: self[2])

    def settled(self):
        """True when the interval lies within PRECISION of the median."""
        m = abs(self.median)
        return (self.rounds or 0) >= MIN_ROUNDS and self.high - self.median <= PRECISION * m \
            and self.median - self.low <= PRECISION * m


@functools.lru_cache(maxsize=None)
def interval_ranks(n):
    """(k, n + 1 - k): the 1-based order statistics that bound the median of n values with at
    least 95 % confidence, whatever their distribution: the count of values below the median is
    binomial(n, 1/2), and each tail left out holds at most 2.5 % of it (past 1000 values, by the
    normal approximation).  Below MIN_ROUNDS no pair reaches 95 % and the extremes are given."""
    if n > 1000:
        k = math.floor(n / 2 - 0.98 * math.sqrt(n))
        return k, n + 1 - k
    total = 2 ** n
    k, term, tail = 1, 1, 1   # term = C(n, k - 1); tail = sum of C(n, i) for i < k
    while k < (n + 1) // 2:
        term = term * (n - k + 1) // k
        if 40 * (tail + term) > total:   # the next pair inward would leave out more than 5 %
            break
        k, tail = k + 1, tail + term
    return k, n + 1 - k


def spread(values):
    """The Figure of a list of round values: median, its interval, the extremes."""
    ordered = sorted(values)
    n = len(ordered)
    middle = n // 2
    median = ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    lo, hi = interval_ranks(n)
    return Figure(median, ordered[lo - 1], ordered[hi - 1], ordered[0], ordered[-1], n)


def settle(one_round, rounds=MIN_ROUNDS, budget=None):
    """Calls one_round(r) for r = 0, 1, ...; each returns {key: value or None} (None: nothing
    measured this round).  At least `rounds` rounds, then more until every key's Figure is
    settled or `budget` seconds (BUDGET) have gone.  {key: [values]}."""
    budget = BUDGET if budget is None else budget
    values = {}
    start = now()
    r = 0
    while True:
        began = now()
        for key, value in one_round(r).items():
            values.setdefault(key, [])
            if value is not None:
                values[key].append(value)
        r += 1
        took = now() - began
        if r < max(rounds, MIN_ROUNDS):
            continue
        if now() - start + took > budget:
            return values
        if values and all(v and spread(v).settled() for v in values.values()):
            return values


def timed_rounds(*sides, rounds=21, min_time=0.05, settle_on=None, budget=None):
    """Seconds per call of each side, one list per round, the sides alternating (the order
    reversing every round).  With `settle_on`, a function of one round's list returning the
    figures' values (a tuple), rounds are added as `settle` does."""
    numbers = [_calibrate(side, min_time) for side in sides]
    out = []

    def one_round(r):
        order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
        times = [0.0] * len(sides)
        for i in order:
            times[i] = _per_call(sides[i], numbers[i])
        out.append(times)
        return dict(enumerate(settle_on(times))) if settle_on else {}

    if settle_on is None:
        for r in range(rounds):
            one_round(r)
    else:
        settle(one_round, rounds, budget)
    return out


def alternate(ours, baseline, rounds=21, min_time=0.05):
    """The Figure of the ratio ours/baseline of the time per call over alternating rounds."""
    per_round = timed_rounds(ours, baseline, rounds=rounds, min_time=min_time,
                             settle_on=lambda t: (t[0] / t[1],))
    return spread([o / b for o, b in per_round])


def seconds(fn):
    """The wall time of one call of fn()."""
    start = now()
    fn()
    return now() - start


def alternate_phases(ours, baseline, rounds=9):
    """For sides that time themselves: each call returns {phase: seconds}; one call a side a
    round, the side that goes first swapping every round, rounds added as `settle` does.
    {phase: Figure of the ratio}.  A round in which a side's net cost came out as nothing
    (below the clock's reach) is left out."""
    def one_round(r):
        if r % 2:
            b = baseline()
            o = ours()
        else:
            o = ours()
            b = baseline()
        return {phase: cost / b[phase] if cost > 0 and b[phase] > 0 else None
                for phase, cost in o.items()}
    ratios = settle(one_round, rounds)
    if not any(ratios.values()):
        raise RuntimeError("no round measured anything: raise the work per round")
    return {phase: spread(values) for phase, values in ratios.items() if values}


def alternate_timed(ours, baseline, rounds=9):
    """`alternate_phases` for sides that return one cost (seconds per unit)."""
    return alternate_phases(lambda: {0: ours()}, lambda: {0: baseline()}, rounds)[0]


def _figure(ratio):
    return ratio if isinstance(ratio, Figure) else Figure(*ratio)


def inverse(ratio):
    """A time ratio turned into a speed ratio (baseline time / ours), intervals kept in order."""
    f = _figure(ratio)
    return Figure(1 / f.median, 1 / f.high, 1 / f.low, 1 / f.highest, 1 / f.lowest, f.rounds)


def verdict(ratio, target, better="lower"):
    """`ok` or `short` when the interval lies on one side of the target, `noisy` when it
    straddles it; `-` without a target."""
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
    """Prints `name  ratio  target  verdict  (95% lo..hi, range, rounds)  detail`; `ratio` is a
    Figure (or a (median, low, high) triple).  A figure without a target (None) is shown for
    information and counted in no verdict."""
    f = _figure(ratio)
    mark = verdict(f, target, better)
    rounds = f" in {f.rounds}" if f.rounds else ""
    print(f"{name:<44} {f.median:7.3f}  {bound(target, better):<9} {mark:<6}"
          f" (95% {f.low:.3f}..{f.high:.3f}; range {f.lowest:.3f}..{f.highest:.3f}{rounds})"
          + (f"  {detail}" if detail else ""), flush=True)
    results = os.environ.get("EXT_BENCH_RESULTS")
    if results:
        row = {"case": name, "ratio": f.median, "ci_low": f.low, "ci_high": f.high,
               "low": f.lowest, "high": f.highest, "rounds": f.rounds, "target": target,
               "better": better, "verdict": mark, "detail": detail}
        with open(results, "a") as fp:
            fp.write(json.dumps(row) + "\n")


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
