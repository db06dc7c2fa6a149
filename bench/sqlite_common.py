"""Shared by the sqlite benchmarks: compiles a C baseline with gcc -O2 and times it."""
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build(name, source=None):
    """Compiles bench/<name>.c (or `source`) against libsqlite3; returns the program path."""
    out_dir = tempfile.mkdtemp(prefix="sqlite-bench-")
    src = os.path.join(HERE, name + ".c")
    if source is not None:
        src = os.path.join(out_dir, name + ".c")
        with open(src, "w") as f:
            f.write(source)
    exe = os.path.join(out_dir, name)
    subprocess.run(["gcc", "-O2", "-o", exe, src, "-lsqlite3"], check=True)
    return exe


REPEAT = 3   # every figure, ours and the baseline's, is the best of this many runs


def run(exe, *args):
    """Runs the baseline REPEAT times; it prints one 'name seconds' line per measurement."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    best = {}
    for _ in range(REPEAT):
        out = subprocess.run([exe, *map(str, args)], check=True, capture_output=True, text=True,
                             env=env).stdout
        for k, v in (line.split() for line in out.splitlines()):
            best[k] = min(best.get(k, float("inf")), float(v))
    return best


def best(fn, setup=None):
    """The best of REPEAT timings of fn(); setup() runs untimed before each."""
    times = []
    for _ in range(REPEAT):
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, baseline, target):
    ratio = ours / baseline
    print(f"{name}: ours {ours * 1e3:.1f} ms, C {baseline * 1e3:.1f} ms, ratio {ratio:.2f} "
          f"(target <= {target})")
