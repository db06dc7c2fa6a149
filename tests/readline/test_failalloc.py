"""readline under failing allocations, without a terminal: the history (adding, reading,
replacing and removing items, writing, appending to and reading back a history file) and the
completion settings end in MemoryError or the right result at every failure point, with nothing
leaked.  Line editing itself needs a terminal and stays unwalked."""
import unittest

from support import failalloc

SETUP = """
import os
import readline

PATH = os.path.abspath("history")


def history(lines):
    readline.clear_history()
    for line in lines:
        readline.add_history(line)
    readline.replace_history_item(0, "first \\u00e9")
    readline.remove_history_item(1)
    readline.write_history_file(PATH)
    readline.append_history_file(1, PATH)
    readline.clear_history()
    readline.read_history_file(PATH)
    items = [readline.get_history_item(i)
             for i in range(1, readline.get_current_history_length() + 1)]
    return [items, readline.get_history_length()]


def settings(delims):
    readline.set_completer_delims(delims)
    readline.set_completer(print)
    readline.parse_and_bind("set bell-style none")
    got = [readline.get_completer_delims(), readline.get_completer() is print,
           readline.get_begidx(), readline.get_endidx(), readline.get_line_buffer()]
    readline.set_completer(None)
    return got


walk("readline.history", history, ["one", "two \\u4e2d", "three", "x" * 300],
     errors=(MemoryError, OSError))
walk("readline.settings", settings, " \\t\\n;:=", stride=1)
"""


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        failalloc.check(self, SETUP)


if __name__ == "__main__":
    unittest.main()
