"""Window and terminfo calls against the same ncurses calls from C, on one pseudo-terminal:
10^5 touchwin()+noutrefresh() on a 30x100 window, and 10^5 tparm(cup, y, x)."""
import os
import sys

import common
import support

N = 100_000


def child():
    import _curses
    common.report_to_parent()
    _curses.initscr()
    base = common.Baseline("calls_baseline")
    w = _curses.newwin(30, 100, 0, 0)
    cup = _curses.tigetstr("cup")
    tparm = _curses.tparm

    def touch():
        for _ in range(N):
            w.touchwin()
            w.noutrefresh()

    def instantiate():
        for _ in range(N):
            tparm(cup, 5, 10)

    try:
        support.report("touchwin+noutrefresh 10^5 (30x100)",
                       support.alternate(touch, base.batch("t", N), rounds=11, min_time=0),
                       1.3)
        support.report("tparm(cup, y, x) 10^5",
                       support.alternate(instantiate, base.batch("p", N), rounds=11,
                                         min_time=0), 1.5)
    finally:
        base.close()
        _curses.endwin()


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        common.in_pty(os.path.abspath(__file__))
