"""The input hook: Tcl events served while input() waits at a terminal."""
import unittest

import support.xvfb
from common import DisplayCase, requires_xvfb, run_in_pty

PROLOGUE = """
import _tclbridge as t
a = t.create(None, "", "Tk", False, 0, False)
"""


class InputHookTest(unittest.TestCase):
    def test_events_served_while_waiting(self):
        code = PROLOGUE + """
a.eval("after 300 {set ::fired 1}")
line = input("> ")
print("RESULT", a.eval("set ::fired"), line)
"""
        status, out = run_in_pty(code, [(1.0, b"go\n")])
        self.assertEqual(status, 0, out)
        self.assertIn("RESULT 1 go", out)

    def test_removed_once_an_interpreter_goes_without_tk_windows(self):
        code = PROLOGUE + """
a.eval("after 300 {set ::fired 1}")
b = t.create(None, "", "Tk", False, 0, False)
del b
line = input("> ")
print("RESULT", a.eval("info exists ::fired"), line)
"""
        status, out = run_in_pty(code, [(1.0, b"go\n")])
        self.assertEqual(status, 0, out)
        self.assertIn("RESULT 0 go", out)

    def test_raising_command_is_printed(self):
        code = PROLOGUE + """
def boom():
    raise KeyError("from the hook")
a.createcommand("boom", boom)
a.eval("after 200 boom")
line = input("> ")
print("RESULT", line)
"""
        status, out = run_in_pty(code, [(1.0, b"still\n")])
        self.assertEqual(status, 0, out)
        self.assertIn("Traceback", out)
        self.assertIn("KeyError: 'from the hook'", out)
        self.assertIn("RESULT still", out)

    def test_input_on_another_thread(self):
        # The hook holds only the installing thread's state: elsewhere it returns at once.
        code = PROLOGUE + """
import threading
got = []
th = threading.Thread(target=lambda: got.append(input("> ")))
th.start()
th.join()
print("RESULT", got)
"""
        status, out = run_in_pty(code, [(0.5, b"line\n")])
        self.assertEqual(status, 0, out)
        self.assertIn("RESULT ['line']", out)


@requires_xvfb
class InputHookTkTest(DisplayCase):
    def test_window_mapped_while_the_prompt_waits(self):
        code = """
import _tclbridge as t
a = t.create()
a.call("wm", "title", ".", "hook-check")
line = input("> ")
print("RESULT", line)
a.call("destroy", ".")
"""
        seen = []
        status, out = run_in_pty(code, [
            (1.5, lambda: seen.append(support.xvfb.window_tree(self.display))),
            (1.6, b"done\n")], env={"DISPLAY": self.display})
        self.assertEqual(status, 0, out)
        self.assertIn("RESULT done", out)
        self.assertIn('"hook-check": ("tk" "Tk")', seen[0])


if __name__ == "__main__":
    unittest.main()
