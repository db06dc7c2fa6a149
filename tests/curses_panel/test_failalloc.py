"""_curses_panel under failing allocations: making a panel, its user object, replacing its
window and restacking end in MemoryError or the right result at every failure point, with no
window reference or block left behind."""
import unittest

from support import failalloc, terminal

SETUP = terminal.NULL_SCREEN + """
import _curses
import _curses_panel
_curses.initscr()


def cycle(win, other, user):
    p = _curses_panel.new_panel(win)
    p.set_userptr(user)
    p.replace(other)
    p.top()
    _curses_panel.update_panels()
    return [p.window() is other, p.userptr() is user, _curses_panel.top_panel() is p]


# few allocations: every point is tried
walk("panel.cycle", cycle, _curses.newwin(3, 3, 0, 0), _curses.newwin(2, 2, 1, 1), [1, 2],
     stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_panel_cycle(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
