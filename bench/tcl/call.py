"""tkapp.call against C (call_baseline.c, the same commands through Tcl_EvalObjv on
fresh objects): 10^6 `call("set", "x", i)`, target 2x; 10^4 `call("lrange", items, 0, "end")`
of a 1,000-string tuple, target 3x, the C loop building, evaluating and reading back the list."""
import os

import _tclbridge
import support
from common import c_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7


def main():
    exe = support.build_file(os.path.join(HERE, "call_baseline.c"), libs=["-ltcl8.6"],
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
        support.report(name, support.alternate_timed(lambda: support.seconds(lambda: fn(n)),
                                                     lambda: c_seconds(exe, kind, n),
                                                     rounds=ROUNDS), target)


if __name__ == "__main__":
    main()
