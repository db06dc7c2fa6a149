"""Panel stack and input-queue calls against the same calls from C, on one pseudo-terminal:
10^4 rounds of top() + update_panels() over ten overlapping 10x40 panels, and 10^5
ungetch(97) + getch() pairs."""
import os
import sys

import common
import support

PANEL_ROUNDS = 10_000
PAIRS = 100_000


def child():
    import _curses
    import _curses_panel
    common.report_to_parent()
    s = _curses.initscr()
    base = common.Baseline("panel_baseline",
                                  libs=("-lpanelw", "-lncursesw", "-ltinfo"))
    windows = [_curses.newwin(10, 40, i * 2, i * 5) for i in range(10)]
    for i, w in enumerate(windows):
        w.bkgd(chr(ord("a") + i))
    panels = [_curses_panel.new_panel(w) for w in windows]
    update_panels = _curses_panel.update_panels
    ungetch, getch = _curses.ungetch, s.getch

    def restack():
        for i in range(PANEL_ROUNDS):
            panels[i % 10].top()
            update_panels()

    def queue():
        for _ in range(PAIRS):
            ungetch(97)
            getch()

    try:
        support.report("top()+update_panels() 10^4 (10 panels)",
                       support.alternate(restack, base.batch("p", PANEL_ROUNDS), rounds=11,
                                         min_time=0), 1.3)
        # getch() releases the GIL around wgetch even when input is queued, which costs more
        # than the call itself: hence the target.
        support.report("ungetch(97)+getch() 10^5",
                       support.alternate(queue, base.batch("q", PAIRS), rounds=11, min_time=0),
                       4.5)
    finally:
        base.close()
        _curses.endwin()


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        common.in_pty(os.path.abspath(__file__))
