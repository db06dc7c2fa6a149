"""tkapp.call against C (bench/tcl_call_baseline.c, the same commands through Tcl_EvalObjv on
fresh objects): 10^6 `call("set", "x", i)`, target 2x; 10^4 `call("lrange", items, 0, "end")`
of a 1,000-string tuple, target 3x, the C loop building, evaluating and reading back the list.
Rounds alternate which side runs first; the figure is the median ratio with its range."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
import _tclbridge  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7


def c_seconds(exe, kind, n):
    out = subprocess.run([exe, kind, str(n)], check=True, capture_output=True, text=True,
                         env=support.tool_env()).stdout
    return float(out.split()[0])


def ours_seconds(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    with open(os.path.join(HERE, "tcl_call_baseline.c")) as f:
        exe = support.build_c("tcl_call_baseline", f.read(), libs=["-ltcl8.6"],
                              flags=("-O2", "-I/usr/include/tcl8.6"))
    a = _tclbridge.create(None, "", "Tk", False, 1, False)
    call = a.call
    items = tuple(f"item{j}" for j in range(1000))

    def sets(n):
        for i in range(n):
            call("set", "x", i)

    def lranges(n):
        for _ in range(n):
            call("lrange", items, 0, "end")

    for name, kind, n, fn, target in (("call set x i (10^6)", "set", 10**6, sets, 2),
                                      ("call lrange of 1,000 (10^4)", "lrange", 10**4,
                                       lranges, 3)):
        ratios = []
        for r in range(ROUNDS):
            if r % 2 == 0:
                c = c_seconds(exe, kind, n)
                o = ours_seconds(lambda: fn(n))
            else:
                o = ours_seconds(lambda: fn(n))
                c = c_seconds(exe, kind, n)
            ratios.append(o / c)
        support.report(name, support.spread(ratios), target)


if __name__ == "__main__":
    main()
