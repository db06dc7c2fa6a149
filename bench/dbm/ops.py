"""_gdbm and _dbm against C: the same 200,000 prebuilt pairs stored into a new database, then
fetched, through libgdbm and Berkeley DB's ndbm interface (ops_baseline.c), in alternating
rounds."""
import itertools
import os
import tempfile

import _dbm
import _gdbm
import support

HERE = os.path.dirname(os.path.abspath(__file__))
PAIRS = 200_000
TARGETS = {("gdbm", "store"): 1.1, ("gdbm", "fetch"): 1.5, ("ndbm", "store"): 1.1,
           ("ndbm", "fetch"): 1.2}
LIBS = {"gdbm": ["-DWITH_GDBM", "-lgdbm"], "ndbm": ["-ldb-5.3"]}


def ours(kind, path, pairs):
    db = _gdbm.open(path, "n") if kind == "gdbm" else _dbm.open(path, "n")

    def store():
        for k, v in pairs:
            db[k] = v

    def fetch():
        for k, _ in pairs:
            db[k]
    figures = {"store": support.seconds(store), "fetch": support.seconds(fetch)}
    db.close()
    return figures


def main():
    pairs = [(b"key%07d" % i, b"value-%07d-%023d" % (i, i)) for i in range(PAIRS)]
    fresh = itertools.count()
    with tempfile.TemporaryDirectory(prefix="dbm-bench-") as work:
        for kind in ("gdbm", "ndbm"):
            exe = support.build_file(os.path.join(HERE, "ops_baseline.c"), libs=LIBS[kind])
            figures = support.alternate_phases(
                lambda: ours(kind, os.path.join(work, f"py{next(fresh)}"), pairs),
                lambda: support.program_figures(exe, os.path.join(work, f"c{next(fresh)}"),
                                                PAIRS), rounds=7)
            for phase, ratio in figures.items():
                support.report(f"{kind} {phase} 2*10^5 pairs", ratio, TARGETS[kind, phase])


if __name__ == "__main__":
    main()
