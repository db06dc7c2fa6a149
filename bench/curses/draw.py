"""Drawing and reading back on a 20x70 window against the same ncurses calls from C, on one
pseudo-terminal: 10^6 addstr(y, x, "hello", A_BOLD), 10^6 addch(y, x, "x", A_BOLD) and 10^5
instr(y, 0, 60)."""
import os
import sys

import common
import support


def child():
    import _curses
    common.report_to_parent()
    _curses.initscr()
    base = common.Baseline("draw_baseline")
    w = _curses.newwin(20, 70, 0, 0)
    bold = _curses.A_BOLD

    def addstr(n):
        def run():
            for _ in range(n):
                w.addstr(5, 10, "hello", bold)
        return run

    def addch(n):
        def run():
            for _ in range(n):
                w.addch(5, 10, "x", bold)
        return run

    def instr(n):
        def run():
            for _ in range(n):
                w.instr(5, 0, 60)
        return run

    try:
        for name, ours, op, n, target in (
                ("addstr(y, x, 'hello', A_BOLD) 10^6", addstr, "a", 10**6, 2),
                ("addch(y, x, 'x', A_BOLD) 10^6", addch, "c", 10**6, 3),
                ("instr(y, 0, 60) 10^5", instr, "i", 10**5, 2)):
            support.report(name, support.alternate(ours(n), base.batch(op, n), rounds=7,
                                                   min_time=0), target)
    finally:
        base.close()
        _curses.endwin()


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        common.in_pty(os.path.abspath(__file__))
