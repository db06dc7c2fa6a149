"""_curses under failing allocations: windows made, written, read back and dumped to a file and
loaded again, terminfo look-ups and key names end in MemoryError or the right result at every
failure point, with nothing leaked.  The screen is an xterm written to /dev/null: what needs a
terminal that answers (input, mouse) stays unwalked."""
import unittest

from support import failalloc, terminal

SETUP = terminal.NULL_SCREEN + """
import tempfile
import _curses
_curses.initscr()
_curses.start_color()
DUMP = tempfile.TemporaryFile()


def windows(text):
    w = _curses.newwin(4, 30, 1, 1)
    w.addstr(0, 0, text)
    w.addch(1, 0, "x", _curses.A_BOLD)
    w.insstr(2, 0, text[:5])
    sub = w.derwin(2, 10, 1, 1)
    got = [w.instr(0, 0, 12), w.inch(1, 0), w.getmaxyx(), sub.getbegyx(), w.getyx()]
    DUMP.seek(0)
    DUMP.truncate()
    w.putwin(DUMP)
    DUMP.seek(0)
    back = _curses.getwin(DUMP)
    got.append(back.instr(0, 0, 12))
    return got


def terminfo(name):
    return [_curses.tigetstr(name), _curses.tparm(_curses.tigetstr("cup"), 5, 7),
            _curses.tigetnum("colors"), _curses.tigetflag("am"), _curses.keyname(260),
            _curses.unctrl(7), _curses.longname()[:10], _curses.termname(),
            _curses.color_content(1), _curses.pair_content(0)]


walk("curses.windows", windows, "text \\u00e9 of a window")
walk("curses.terminfo", terminfo, "bold", stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
