"""Lines typed at input() in a real terminal (tmux): editing keys, history recall, the interrupt
and end-of-input paths, the automatic history switch, the locale around a read, the hooks, and
the basic interactive prompt."""
import os
import sys
import unittest

import support
import common

support.import_built(unittest.TestCase(), "readline")


@common.requires_tmux
class EditingTest(unittest.TestCase):
    def test_editing_keys_and_history_recall(self):
        script = r"""
import readline
readline.add_history("older")
readline.add_history("prev")
a = input("1> ")
b = input("2> ")
c = input("3> ")
report("result", [a, b, c, readline.get_current_history_length()])
"""
        got = common.run_session(script, [("1> ", "abc", "Left", "X", "Enter"),
                                          ("2> ", "Up", "Enter"),
                                          ("3> ", "Up", "Up", "Enter")])
        # The recalled "abXc" equals the newest entry: not added twice.
        self.assertEqual(got["result"], ["abXc", "abXc", "prev", 4])


    def test_completion_through_the_completer(self):
        script = r"""
import os, readline
os.chdir(os.environ["WORK_DIR"])
open("zzfile", "w").close()
readline.parse_and_bind("tab: complete")
words = ["alpha", "alpine"]
scopes = []
def completer(text, state):
    scopes.append((text, state, readline.get_begidx(), readline.get_endidx()))
    matches = [w for w in words if w.startswith(text)]
    return matches[state] if state < len(matches) else None
readline.set_completer(completer)
single = input("1> ")
listed = input("2> ")
readline.set_completer(lambda text, state: None)
nothing = input("3> ")
def boom(text, state):
    raise RuntimeError("completer failed")
readline.set_completer(boom)
raised = input("4> ")
readline.set_completer(completer)
scopes.clear()
wide = input("5> ")
report("result", [single, listed, nothing, raised, wide, scopes[0]])
"""
        with common.Session(script, env={"WORK_DIR": os.getcwd()}) as s:
            s.at_prompt("1> ", "alph", "Tab", "Enter")
            # Typed up to the common prefix, so the first Tab has nothing to insert and the
            # second lists.
            s.at_prompt("2> ", "alp", "Tab", "Tab")
            s.wait_text("alpine")
            listing = [line for line in s.capture() if "alpha" in line and "alpine" in line]
            s.send_keys("Enter")
            s.at_prompt("3> ", "zz", "Tab", "Enter")
            s.at_prompt("4> ", "al", "Tab", "Enter")
            s.at_prompt("5> ", "é al", "Tab", "Enter")
            got = s.finish()
        self.assertTrue(listing, "both matches listed")
        # One match: completed with nothing appended; two: their common prefix; None: no
        # file names; a completer that raises: the word stays.
        self.assertEqual(got["result"][:5], ["alpha", "alp", "zz", "al", "é alp"])
        # Character offsets, not byte offsets ("é" is two bytes).
        self.assertEqual(got["result"][5], ["al", 0, 2, 4])

    def test_hooks_interrupt_end_of_input_and_auto_history(self):
        script = r"""
import locale, readline
calls = []
readline.set_startup_hook(lambda: calls.append("startup"))
readline.set_pre_input_hook(lambda: readline.insert_text("pre"))
prefilled = input("1> ")
readline.set_startup_hook(None)
readline.set_pre_input_hook(None)
try:
    input("2> ")
except KeyboardInterrupt:
    report("interrupted", True)
readline.set_startup_hook(lambda: 1 / 0)  # cleared: the read goes on
after = input("3> ")
readline.set_startup_hook(None)
try:
    input("4> ")
except EOFError:
    report("eof", True)
readline.set_auto_history(False)
before = readline.get_current_history_length()
unrecorded = input("5> ")
grown = readline.get_current_history_length() - before
readline.set_auto_history(True)
locale.setlocale(locale.LC_CTYPE, "C")
empty = input("6> ")
report("result", [prefilled, after, unrecorded, grown, empty, calls,
                  locale.setlocale(locale.LC_CTYPE), readline.get_current_history_length()])
"""
        got = common.run_session(script, [("1> ", "X", "Enter"), ("2> ", "abc", "C-c"),
                                          ("3> ", "xyz", "Enter"), ("4> ", "C-d"),
                                          ("5> ", "quiet", "Enter"), ("6> ", "Enter")])
        self.assertTrue(got.get("interrupted"))
        self.assertTrue(got.get("eof"))
        # History: "preX" and "xyz"; the interrupted line, the quiet one and the empty one are
        # not in it.
        self.assertEqual(got["result"], ["preX", "xyz", "quiet", 0, "", ["startup"], "C", 2])

    def test_resize_reaches_the_library_and_the_earlier_handler(self):
        script = r"""
import signal
count = [0]
signal.signal(signal.SIGWINCH, lambda *a: count.__setitem__(0, count[0] + 1))
import readline
line = input("1> ")
report("result", [line, count[0]])
"""
        with common.Session(script) as s:
            s.at_prompt("1> ", "ab")
            s.wait_text("1> ab")
            s.resize(90, 25)
            s.wait_display("#{window_width}", "90")
            s.send_keys("c", "Enter")
            got = s.finish()
        self.assertEqual(got["result"][0], "abc")
        self.assertGreaterEqual(got["result"][1], 1)

    def test_reimport_keeps_the_process_set_up(self):
        script = r"""
import signal, sys
count = [0]
signal.signal(signal.SIGWINCH, lambda *a: count.__setitem__(0, count[0] + 1))
import readline
first = readline
readline.add_history("keep")
for _ in range(2):
    del sys.modules["readline"]
    import readline
report("reimported", [readline is not first, readline.get_current_history_length()])
line = input("1> ")
report("result", [line, count[0], readline.get_current_history_length()])
"""
        with common.Session(script) as s:
            s.at_prompt("1> ", "ab")
            s.wait_text("1> ab")
            s.resize(90, 25)
            s.wait_display("#{window_width}", "90")
            s.send_keys("Enter")
            got = s.finish()
        self.assertEqual(got["reimported"], [True, 1])
        self.assertEqual(got["result"][0], "ab")
        self.assertGreaterEqual(got["result"][1], 1)
        self.assertEqual(got["result"][2], 2)

    def test_display_hook_and_the_librarys_own_display(self):
        script = r"""
import sys, readline
readline.parse_and_bind("tab: complete")
def completer(text, state):
    matches = [w for w in ("alpha", "alpine") if w.startswith(text)]
    return matches[state] if state < len(matches) else None
shown = []
def display(substitution, matches, longest):
    shown.append([substitution, matches, longest])
    print("\nSHOWN", len(matches))
    raise RuntimeError("display failed")  # cleared, never reaches the library
readline.set_completer(completer)
readline.set_completion_display_matches_hook(display)
hooked = input("1> ")
readline.set_completion_display_matches_hook(None)
unset = input("2> ")
# A new module object has no hook: the library lists the matches itself.
del sys.modules["readline"]
import readline
readline.set_completer(completer)
plain = input("3> ")
report("result", [hooked, unset, plain, shown])
"""
        with common.Session(script) as s:
            s.at_prompt("1> ", "alp", "Tab", "Tab")
            s.wait_text("SHOWN 2")
            s.send_keys("Enter")
            listings = []
            for count, prompt in enumerate(("2> ", "3> "), start=1):
                s.at_prompt(prompt, "alp", "Tab", "Tab")
                lines = s.wait_screen(lambda lines: common.listed(lines) >= count)
                listings.append(common.listed(lines))
                s.send_keys("Enter")
            got = s.finish()
        self.assertEqual(listings, [1, 2])
        self.assertEqual(got["result"], ["alp", "alp", "alp", [["alp", ["alpha", "alpine"], 6]]])


@common.requires_tmux
class InputHookTest(unittest.TestCase):
    def test_hook_wakes_every_tenth_of_a_second_and_idle_wait_is_free(self):
        script = common.LOAD_EXTENSION + r"""
import os, time, readline
probe = load_extension("_inputhook_counter", os.environ["HOOK_PATH"])
probe.install()
hooked = input("1> ")
calls = probe.count()
probe.uninstall()
start = time.process_time()
idle = input("2> ")
report("result", [hooked, idle, calls, time.process_time() - start])
"""
        import time
        with common.Session(script, env={"HOOK_PATH": common.input_hook_counter()}) as s:
            s.at_prompt("1> ")
            time.sleep(1.0)
            s.send_keys("x", "Enter")
            s.at_prompt("2> ")
            time.sleep(2.0)
            s.send_keys("y", "Enter")
            got = s.finish()
        hooked, idle, calls, cpu = got["result"]
        self.assertEqual((hooked, idle), ("x", "y"))
        self.assertTrue(8 <= calls <= 15, calls)
        self.assertLess(cpu, 0.05)


@common.requires_tmux
class PromptTest(unittest.TestCase):
    def test_basic_interactive_prompt_edits_and_recalls(self):
        shell = common.basic_prompt_command()
        with common.Session("", shell=shell) as s:
            s.at_prompt(">>> ", "= 6 * 7", "BSpace", "8", "Home", "x ", "Enter")
            s.wait_text(">>> ", timeout=10)
            s.send_keys("Up", "Enter")
            s.wait_screen(lambda lines: sum(l.startswith(">>>") for l in lines) >= 3)
            s.send_keys("print('RESULT', x, readline.get_history_item(1))", "Enter")
            lines = s.wait_text("RESULT 48")
        self.assertIn("RESULT 48 x = 6 * 8", lines)


if __name__ == "__main__":
    unittest.main()
