"""Keyboard input in a real terminal (tmux): keys typed with send-keys through getch, getkey,
get_wch and getstr, no-delay reads, a signal during a blocking read with the GIL released,
and the read-back and query methods."""
import unittest

import support
import common
from support import terminal

support.import_built(unittest.TestCase(), "_curses")

KEYS = r"""
import signal, sys, threading, time
import _curses
from _curses import *

s = initscr()
cbreak()
noecho()
s.keypad(1)
checkpoint("keys")
report("keys", [s.getch(), s.getkey(), s.get_wch(), s.get_wch(), s.getkey(), repr(s.getstr())])
checkpoint("long")
report("long", len(s.getstr(5000)))

def on_alarm(signum, frame):
    raise KeyError("alarm")
signal.signal(signal.SIGALRM, on_alarm)
count = [0]
stop = []
def counter():
    while not stop:
        count[0] += 1
        time.sleep(0.001)
thread = threading.Thread(target=counter, daemon=True)
thread.start()
time.sleep(0.05)
before = count[0]
signal.setitimer(signal.ITIMER_REAL, 0.3)
attempt("signal", lambda: s.getch())
report("counted", count[0] - before)
stop.append(True)
thread.join()

s.nodelay(1)
attempt("nodelay_getch", lambda: s.getch())
attempt("nodelay_getkey", lambda: s.getkey())
attempt("nodelay_get_wch", lambda: s.get_wch())
attempt("nodelay_getch_yx", lambda: s.getch(1, 1))
attempt("getch_out", lambda: s.getch(99, 99))
attempt("getkey_out", lambda: s.getkey(99, 99))
attempt("getch_1", lambda: s.getch(1))
attempt("getstr_4", lambda: s.getstr(1, 2, 3, 4))
attempt("instr_4", lambda: s.instr(1, 2, 3, 4))
attempt("getstr_neg", lambda: s.getstr(-1))
attempt("instr_neg", lambda: s.instr(0, 0, -1))
attempt("getstr_out", lambda: s.getstr(99, 99))
attempt("getstr_nodelay", lambda: s.getstr())
attempt("linetouched_30", lambda: s.is_linetouched(30))
attempt("linetouched_neg", lambda: s.is_linetouched(-1))
attempt("linetouched_29", lambda: type(s.is_linetouched(29)).__name__)
attempt("inch_out", lambda: s.inch(99, 99))
attempt("instr_out", lambda: s.instr(99, 99))
s.addstr(3, 4, "read me back")
attempt("instr_yxn", lambda: s.instr(3, 4, 7))
attempt("instr_n", lambda: (s.move(3, 4), s.instr(4))[1])
attempt("instr_big", lambda: len(s.instr(0, 0, 5000)))
w = newwin(5, 10, 2, 3)
d = w.derwin(2, 3, 1, 2)
attempt("geometry", lambda: [s.getmaxyx(), [_curses.LINES, _curses.COLS], w.getbegyx(), w.getmaxyx(),
                             d.getparyx(), d.getbegyx(), (w.move(1, 2), w.getyx())[1],
                             w.enclose(2, 3), w.enclose(7, 3), w.enclose(2, 13)])
w.refresh()
attempt("touched", lambda: [w.is_wintouched(), (w.touchline(1, 1), w.is_linetouched(1))[1],
                            w.is_linetouched(2), (w.touchwin(), w.is_wintouched())[1]])
sw = newwin(3, 5, 20, 0)
sw.scrollok(1)
for row, text in enumerate(("aa", "bb", "cc")):
    sw.addstr(row, 0, text)
sw.scroll()
up = [repr(sw.instr(row, 0, 2)) for row in range(3)]
sw.scroll(-2)
report("scrolled", [up, [repr(sw.instr(row, 0, 2)) for row in range(3)]])
w.bkgdset("x", A_BOLD)
attempt("getbkgd", lambda: w.getbkgd() == ord("x") | A_BOLD)
endwin()
"""


@common.requires_tmux
class InputTest(unittest.TestCase):
    def test_keys(self):
        with terminal.Tmux(KEYS) as t:
            t.at_checkpoint("keys")
            t.send_keys("F1", "F2")
            t.send_keys("\xe9", literal=True)
            t.send_keys("Up")
            t.send_keys("ahello", literal=True)
            t.send_keys("Enter")
            t.resume("keys")
            t.at_checkpoint("long")
            t.send_keys("a" * 1500, literal=True)
            t.send_keys("Enter")
            t.resume("long")
            got = t.finish()
        self.assertEqual(got["keys"], [265, "KEY_F(2)", "\xe9", 259, "a", repr(b"hello")])
        self.assertEqual(got["long"], 1023)
        self.assertEqual(got["signal"], ["KeyError", "'alarm'"])
        self.assertGreater(got["counted"], 10)
        no_input = ["error", "no input"]
        expected = {
            "nodelay_getch": ["ok", -1],
            "nodelay_getkey": no_input,
            "nodelay_get_wch": no_input,
            "nodelay_getch_yx": ["ok", -1],
            "getch_out": ["ok", -1],
            "getkey_out": no_input,
            "getch_1": ["TypeError", "_curses.window.getch requires 0 to 2 arguments"],
            "getstr_4": ["TypeError", "getstr requires 0 to 3 arguments"],
            "instr_4": ["TypeError", "instr requires 0 or 3 arguments"],
            "getstr_neg": ["ValueError", "'n' must be nonnegative"],
            "instr_neg": ["ValueError", "'n' must be nonnegative"],
            "linetouched_30": ["TypeError", "is_linetouched: line number outside of boundaries"],
            "linetouched_neg": ["TypeError",
                                "is_linetouched: line number outside of boundaries"],
            "linetouched_29": ["ok", "bool"],
            "inch_out": ["ok", 4294967295],
            "instr_big": ["ok", 100],  # winnstr stops at the end of the line
            "geometry": ["ok", [[30, 100], [30, 100], [2, 3], [5, 10], [1, 2], [3, 5], [1, 2],
                                True, False, False]],
            "touched": ["ok", [False, True, False, True]],
            "getbkgd": ["ok", True],
        }
        for label, value in expected.items():
            with self.subTest(label=label):
                if value[1] is None:
                    self.assertEqual(got[label][0], value[0])
                else:
                    self.assertEqual(got[label], value)
        self.assertEqual(got["getstr_out"], ["ok", "b''"])
        self.assertEqual(got["getstr_nodelay"], ["ok", "b''"])
        self.assertEqual(got["instr_out"], ["ok", "b''"])
        self.assertEqual(got["instr_yxn"], ["ok", repr(b"read me")])
        self.assertEqual(got["instr_n"], ["ok", repr(b"read")])
        self.assertEqual(got["scrolled"], [[repr(b"bb"), repr(b"cc"), repr(b"  ")],
                                           [repr(b"  "), repr(b"  "), repr(b"bb")]])


if __name__ == "__main__":
    unittest.main()
