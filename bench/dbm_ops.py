"""_gdbm and _dbm against C: the same 200,000 prebuilt pairs stored into a new database, then
fetched, through libgdbm and Berkeley DB's ndbm interface (bench/dbm_ops_baseline.c).
Targets against the C time: gdbm store 1.1, fetch 1.5; ndbm store 1.1, fetch 1.2.

The two sides run in rounds, alternating which goes first, so that a busy machine reaches both
alike; each figure is the median of the per-round ratios, with their range beside it.
"""
import os
import statistics
import subprocess
import tempfile
import time

import _dbm
import _gdbm

HERE = os.path.dirname(os.path.abspath(__file__))
PAIRS = 200_000
ROUNDS = 7
TARGETS = {("gdbm", "store"): 1.1, ("gdbm", "fetch"): 1.5, ("ndbm", "store"): 1.1,
           ("ndbm", "fetch"): 1.2}


def build(work):
    """The baseline for each library: bench/dbm_ops_baseline.c with gcc -O2."""
    src = os.path.join(HERE, "dbm_ops_baseline.c")
    out = {}
    for kind, flags in (("gdbm", ["-DWITH_GDBM", "-lgdbm"]), ("ndbm", ["-ldb-5.3"])):
        exe = os.path.join(work, "baseline-" + kind)
        subprocess.run(["gcc", "-O2", "-o", exe, src, *flags], check=True)
        out[kind] = exe
    return out


def run_c(exe, path):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    done = subprocess.run([exe, path, str(PAIRS)], check=True, capture_output=True, text=True,
                          env=env)
    return {k: float(v) for k, v in (line.split() for line in done.stdout.splitlines())}


def run_ours(kind, path, pairs):
    db = _gdbm.open(path, "n") if kind == "gdbm" else _dbm.open(path, "n")
    t0 = time.perf_counter()
    for k, v in pairs:
        db[k] = v
    store = time.perf_counter() - t0
    t0 = time.perf_counter()
    for k, _ in pairs:
        db[k]
    fetch = time.perf_counter() - t0
    db.close()
    return {"store": store, "fetch": fetch}


def main():
    pairs = [(b"key%07d" % i, b"value-%07d-%023d" % (i, i)) for i in range(PAIRS)]
    with tempfile.TemporaryDirectory(prefix="dbm-bench-") as work:
        exes = build(work)
        for kind in ("gdbm", "ndbm"):
            ratios = {"store": [], "fetch": []}
            for r in range(ROUNDS):
                c_path, py_path = os.path.join(work, f"c{r}"), os.path.join(work, f"py{r}")
                if r % 2 == 0:
                    c, ours = run_c(exes[kind], c_path), run_ours(kind, py_path, pairs)
                else:
                    ours, c = run_ours(kind, py_path, pairs), run_c(exes[kind], c_path)
                for phase in ratios:
                    ratios[phase].append(ours[phase] / c[phase])
            for phase, values in ratios.items():
                print(f"{kind} {phase}: ratio to C {statistics.median(values):.3f} "
                      f"(range {min(values):.3f}-{max(values):.3f}, "
                      f"target <= {TARGETS[kind, phase]})")


if __name__ == "__main__":
    main()
