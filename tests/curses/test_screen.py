"""The screen in a real terminal (tmux): start-up and end, the cursor, size changes, windows,
pads and derived windows, the refresh pair and the window methods' error texts."""
import os
import time
import unittest

import support
import common
from support import terminal

support.import_built(unittest.TestCase(), "_curses")

LIFECYCLE = r"""
import _curses
s = _curses.initscr()
report("start", [_curses.LINES, _curses.COLS, s.encoding,
                 _curses.ACS_VLINE == _curses.A_ALTCHARSET | ord("x"),
                 _curses.initscr() is not s])
checkpoint("started")
s.move(5, 10)
s.refresh()
checkpoint("moved")
report("curs_set", _curses.curs_set(0))
checkpoint("hidden")
_curses.endwin()
report("isendwin", _curses.isendwin())
checkpoint("ended")
"""


@common.requires_tmux
class LifecycleTest(unittest.TestCase):
    def test_start_move_hide_end(self):
        shell = "stty -g > {dir}/before; {python}; stty -g > {dir}/after; sleep 30"
        with terminal.Tmux(LIFECYCLE, shell=shell) as t:
            t.at_checkpoint("started")
            self.assertEqual(t.wait_display("#{alternate_on}", "1"), "1")
            t.resume("started")
            t.at_checkpoint("moved")
            self.assertEqual(t.wait_display("#{cursor_y} #{cursor_x}", "5 10"), "5 10")
            t.resume("moved")
            t.at_checkpoint("hidden")
            self.assertEqual(t.wait_display("#{cursor_flag}", "0"), "0")
            t.resume("hidden")
            t.at_checkpoint("ended")
            self.assertEqual(t.wait_display("#{alternate_on}", "0"), "0")
            t.resume("ended")
            got = t.finish()
            after = os.path.join(t.dir, "after")
            deadline = time.monotonic() + 30
            # the shell creates the file before stty has written its line
            while time.monotonic() < deadline and not (
                    os.path.exists(after) and open(after).read().endswith("\n")):
                time.sleep(0.05)
            with open(os.path.join(t.dir, "before")) as f:
                before = f.read()
            with open(after) as f:
                self.assertEqual(f.read(), before)
        self.assertEqual(got["start"], [30, 100, "UTF-8", True, True])
        self.assertEqual(got["curs_set"], 1)
        self.assertIs(got["isendwin"], True)


WINDOWS = r"""
import gc, sys
import curses, _curses

s = _curses.initscr()
_curses.resizeterm(20, 60)
report("sizes", [curses.LINES, _curses.LINES, curses.COLS, _curses.COLS])
report("names", [repr(_curses.termname()), repr(_curses.longname())])
_curses.resizeterm(30, 100)

s.encoding = "latin-1"
report("encodings", [s.encoding, s.subwin(2, 2).encoding, s.derwin(2, 2).encoding,
                     s.subwin(1, 1, 0, 0).encoding])
attempt("encoding_nonascii", lambda: setattr(s, "encoding", "\xe9"))
attempt("encoding_bytes", lambda: setattr(s, "encoding", b"x"))
attempt("encoding_del", lambda: delattr(s, "encoding"))
report("encoding_kept", s.encoding)

w = _curses.newwin(10, 20, 2, 2)
pad = _curses.newpad(50, 50)
attempt("subwin_3", lambda: w.subwin(1, 2, 3))
attempt("derwin_1", lambda: w.derwin(1))
attempt("subwin_big", lambda: w.subwin(100, 100, 0, 0))
attempt("newwin_off", lambda: _curses.newwin(1, 1, -1, -1))
attempt("pad_refresh", lambda: pad.refresh())
attempt("pad_noutrefresh", lambda: pad.noutrefresh())
attempt("pad_refresh6", lambda: pad.refresh(0, 0, 0, 0, 5, 5))
attempt("pad_noutrefresh6", lambda: pad.noutrefresh(0, 0, 0, 0, 5, 5))
attempt("win_refresh6", lambda: w.refresh(0, 0, 0, 0, 1, 1))
attempt("win_noutrefresh6", lambda: w.noutrefresh(0, 0, 0, 0, 1, 1))
attempt("win_refresh2", lambda: w.refresh(1, 2))
attempt("subpad", lambda: type(pad.subpad(5, 5, 1, 1)).__name__)
attempt("subwin_of_pad", lambda: pad.subwin(5, 5, 1, 1).refresh(0, 0, 0, 0, 3, 3))
attempt("move_out", lambda: w.move(99, 99))
attempt("move_in", lambda: w.move(3, 4))
attempt("scroll_noscrollok", lambda: w.scroll())
attempt("scrollok", lambda: (w.scrollok(1), w.scroll(), w.scroll(-2)))
attempt("scroll_2", lambda: w.scroll(1, 2))
attempt("setscrreg_bad", lambda: w.setscrreg(5, 100))
attempt("overlay_int", lambda: w.overlay(5))
attempt("overlay", lambda: w.overlay(s))
attempt("overwrite", lambda: w.overwrite(s))
attempt("overlay7_bad", lambda: w.overlay(s, 0, 0, 0, 0, 500, 500))
attempt("overwrite7", lambda: w.overwrite(s, 0, 0, 0, 0, 3, 3))
attempt("overlay_2", lambda: w.overlay(s, 1))
attempt("touchline", lambda: (w.touchline(0, 1, False), w.touchline(0, 1, 0), w.touchline(0, 2)))
attempt("touchline_bad", lambda: w.touchline(50, 1))
attempt("redrawln_bad", lambda: w.redrawln(50, 5))
attempt("mvwin_bad", lambda: w.mvwin(99, 99))
attempt("mvderwin_bad", lambda: w.mvderwin(99, 99))
attempt("resize_bad", lambda: w.resize(0, 0))
attempt("options", lambda: [w.clearok(1), w.idlok(1), w.keypad(2), w.leaveok(0), w.nodelay(0),
                            w.notimeout(0), w.scrollok(0), w.syncok(0), w.idcok(1),
                            w.immedok(0), w.timeout(-1), w.cursyncup(), w.syncup(),
                            w.syncdown(), w.redrawwin(), w.touchwin(), w.untouchwin()])
attempt("getsyx", lambda: (_curses.setsyx(-1, -1), _curses.getsyx()))
attempt("setsyx", lambda: (_curses.setsyx(3, 4), _curses.getsyx()))
attempt("modes", lambda: [_curses.cbreak(), _curses.cbreak(False), _curses.raw(), _curses.noraw(),
                          _curses.echo(), _curses.noecho(), _curses.nl(), _curses.nonl(),
                          _curses.qiflush(), _curses.noqiflush(), _curses.intrflush(False),
                          _curses.meta(True), _curses.halfdelay(1), _curses.nocbreak(),
                          _curses.typeahead(-1), _curses.doupdate(), _curses.savetty(),
                          _curses.resetty(), _curses.def_prog_mode(), _curses.reset_prog_mode()])
attempt("queries", lambda: [_curses.has_ic(), _curses.has_il(), _curses.baudrate() > 0,
                            _curses.termattrs() & _curses.A_BOLD != 0, len(_curses.erasechar()),
                            _curses.is_term_resized(30, 100), _curses.is_term_resized(20, 100),
                            _curses.napms(1)])

# Derived windows keep their parent's lines alive; the standard screen outlives its objects.
parent = _curses.newwin(8, 30, 1, 1)
child = parent.derwin(3, 10, 1, 1)
grandchild = child.subwin(1, 5, 3, 3)
del parent, child
gc.collect()
grandchild.touchwin()
grandchild.noutrefresh()
other = _curses.initscr()
del other
gc.collect()
s.touchwin()
s.refresh()
report("alive", True)

def cycle():
    for _ in range(100):
        a = s.subwin(2, 2, 1, 1)
        b = a.derwin(1, 1, 0, 0)
        a.encoding = "ascii"
        b.encoding
        w.refresh()
        pad.refresh(0, 0, 0, 0, 3, 3)
        w.overwrite(s, 0, 0, 0, 0, 3, 3)
        for bad in (lambda: w.move(99, 99), lambda: pad.refresh(), lambda: w.subwin(1, 2, 3)):
            try:
                bad()
            except (TypeError, _curses.error):
                pass
        _curses.initscr()
        _curses.newwin(2, 2)
        _curses.newpad(3, 3)
cycle()
gc.collect()
before = sys.getallocatedblocks()
cycle()
gc.collect()
report("leaked_blocks", sys.getallocatedblocks() - before)
_curses.endwin()
"""

PTY_SCRIPT = r"""
import _curses
s = _curses.initscr()
report("size", [_curses.LINES, _curses.COLS, list(s.getmaxyx())])
_curses.endwin()
"""


class PtyTest(unittest.TestCase):
    def test_start_in_own_pty(self):
        got, output, status = terminal.run_in_pty(PTY_SCRIPT, rows=24, cols=80)
        self.assertEqual(status, 0)
        self.assertEqual(got["size"], [24, 80, [24, 80]])
        # xterm-256color's alternate screen on, then off again
        self.assertIn(b"\x1b[?1049h", output)
        self.assertIn(b"\x1b[?1049l", output)


NULL = ["error", "curses function returned NULL"]
EXPECTED = {
    "sizes": [20, 20, 60, 60],
    "names": ["b'xterm-256color'", "b'xterm with 256 colors'"],
    "encodings": ["latin-1", "latin-1", "UTF-8", "latin-1"],
    "encoding_nonascii": ["UnicodeEncodeError", None],
    "encoding_bytes": ["TypeError", "setting encoding to a non-string"],
    "encoding_del": ["TypeError", "encoding may not be deleted"],
    "encoding_kept": "latin-1",
    "subwin_3": ["TypeError", "_curses.window.subwin requires 2 to 4 arguments"],
    "derwin_1": ["TypeError", "_curses.window.derwin requires 2 to 4 arguments"],
    "subwin_big": NULL,
    "newwin_off": NULL,
    "pad_refresh": ["error", "refresh() for a pad requires 6 arguments"],
    "pad_noutrefresh": ["error", "noutrefresh() called for a pad requires 6 arguments"],
    "pad_refresh6": ["ok", None],
    "pad_noutrefresh6": ["ok", None],
    "win_refresh6": ["TypeError", "refresh() takes no arguments (6 given)"],
    "win_noutrefresh6": ["TypeError", "noutrefresh() takes no arguments (6 given)"],
    "win_refresh2": ["TypeError", "_curses.window.refresh requires 0 to 6 arguments"],
    "subpad": ["ok", "window"],
    "subwin_of_pad": ["ok", None],
    "move_out": ["error", "wmove() returned ERR"],
    "move_in": ["ok", None],
    "scroll_noscrollok": ["error", "scroll() returned ERR"],
    "scrollok": ["ok", [None, None, None]],
    "scroll_2": ["TypeError", "_curses.window.scroll requires 0 to 1 arguments"],
    "setscrreg_bad": ["error", "wsetscrreg() returned ERR"],
    "overlay_int": ["TypeError", None],
    "overlay": ["ok", None],
    "overwrite": ["ok", None],
    "overlay7_bad": ["error", "copywin() returned ERR"],
    "overwrite7": ["ok", None],
    "overlay_2": ["TypeError", "_curses.window.overlay requires 1 to 7 arguments"],
    "touchline": ["ok", [None, None, None]],
    "touchline_bad": ["error", "touchline() returned ERR"],
    "redrawln_bad": ["error", "redrawln() returned ERR"],
    "mvwin_bad": ["error", "mvwin() returned ERR"],
    "mvderwin_bad": ["error", "mvderwin() returned ERR"],
    "resize_bad": ["error", "wresize() returned ERR"],
    "options": ["ok", [None] * 17],
    "getsyx": ["ok", [None, [-1, -1]]],
    "setsyx": ["ok", [None, [3, 4]]],
    "modes": ["ok", [None] * 20],
    "queries": ["ok", [True, True, True, True, 1, False, True, 0]],
    "alive": True,
}


@common.requires_tmux
class WindowsTest(unittest.TestCase):
    def test_windows(self):
        got = common.run_tmux(self, WINDOWS)
        for label, expected in EXPECTED.items():
            with self.subTest(label=label):
                if isinstance(expected, list) and len(expected) == 2 and expected[1] is None \
                        and expected[0] not in ("ok",):
                    self.assertEqual(got[label][0], expected[0])
                else:
                    self.assertEqual(got[label], expected)
        self.assertLess(got["leaked_blocks"], 20)


if __name__ == "__main__":
    unittest.main()
