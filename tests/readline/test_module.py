"""The module object: its constants and doc, the hook setters, completion settings, the line
buffer and init files, and a re-import in a child (the library stays set up once)."""
import errno
import os
import unittest

import support

readline = support.import_built(unittest.TestCase(), "readline")

# Space, tab, newline and the ASCII punctuation but "." and "_", in the library's order.
DEFAULT_DELIMS = "".join(map(chr, [32, 9, 10, 96, 126, 33, 64, 35, 36, 37, 94, 38, 42, 40, 41,
                                   45, 61, 43, 91, 123, 93, 125, 92, 124, 59, 58, 39, 34, 44,
                                   60, 62, 47, 63]))

VERSION_C = r"""
#include <stdio.h>
#include <readline/readline.h>
int main(void) {
    printf("%d %d %s\n", RL_READLINE_VERSION, rl_readline_version, rl_library_version);
    return 0;
}
"""


class ModuleTest(unittest.TestCase):
    def test_constants_match_the_library(self):
        program = support.build_program("readline-version", VERSION_C, libs=["-lreadline"])
        header, runtime, library = support.run_program(program).split()
        self.assertEqual((readline._READLINE_VERSION, readline._READLINE_RUNTIME_VERSION,
                          readline._READLINE_LIBRARY_VERSION, readline.backend),
                         (int(header), int(runtime), library, "readline"))
        self.assertEqual((hex(readline._READLINE_VERSION), library), ("0x802", "8.2"))
        self.assertEqual(readline.__doc__,
                         "Importing this module enables command line editing using GNU readline.")
        self.assertEqual(readline.set_completer.__text_signature__, "($module, function=None, /)")
        self.assertTrue(readline.set_completer.__doc__.startswith(
            "Set or remove the completer function.\n\nThe function is called as"))

    def test_default_delimiters_and_replacing_them(self):
        self.addCleanup(readline.set_completer_delims, readline.get_completer_delims())
        self.assertEqual(readline.get_completer_delims(), DEFAULT_DELIMS)
        readline.set_completer_delims(" ")
        self.assertEqual(readline.get_completer_delims(), " ")
        readline.set_completer_delims("é\t")
        self.assertEqual(readline.get_completer_delims(), "é\t")

    def test_hook_setters(self):
        def completer(text, state):
            return None
        for name in ("completer", "completion_display_matches_hook", "startup_hook",
                     "pre_input_hook"):
            setter = getattr(readline, "set_" + name)
            with self.subTest(name=name):
                setter(completer)
                setter(None)
                setter()
                with self.assertRaises(TypeError) as cm:
                    setter(42)
                self.assertEqual(str(cm.exception), f"set_{name}(func): argument not callable")
                with self.assertRaises(TypeError) as cm:
                    setter(None, None)
                self.assertEqual(str(cm.exception),
                                 f"set_{name} expected at most 1 argument, got 2")
        readline.set_completer(completer)
        self.assertIs(readline.get_completer(), completer)
        readline.set_completer(None)
        self.assertIsNone(readline.get_completer())

    def test_completion_state_outside_a_read(self):
        self.assertEqual((readline.get_begidx(), readline.get_endidx()), (0, 0))
        self.assertIsInstance(readline.get_completion_type(), int)

    def test_line_buffer(self):
        readline.insert_text("héllo")
        self.assertEqual(readline.get_line_buffer(), "héllo")
        with self.assertRaises(ValueError):
            readline.insert_text("a\0b")
        with self.assertRaises(TypeError):
            readline.parse_and_bind(b"tab: complete")

    def test_init_files(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "inputrc")
            with open(path, "w") as f:
                f.write("set completion-query-items 10\n")
            readline.read_init_file(path)
            readline.read_init_file()  # the last file read, again
            with self.assertRaises(OSError) as cm:
                readline.read_init_file(os.path.join(d, "missing"))
            self.assertEqual(cm.exception.errno, errno.ENOENT)
            with self.assertRaises(ValueError):
                readline.read_init_file("a\0b")

    def test_reimport_runs_the_set_up_once(self):
        code = r"""
import sys
import readline
first = readline
readline.add_history("keep")
readline.set_completer_delims(" ")
readline.set_completer(len)
for _ in range(2):
    del sys.modules["readline"]
    import readline
print(readline is not first, readline.get_current_history_length(),
      readline.get_completer_delims() == " ", readline.get_completer(),
      readline.get_begidx(), first.get_completer() is len)
"""
        done = support.run_python(code)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The library's list and delimiters are process-wide; the hooks belong to each module.
        self.assertEqual(done.stdout.split(), ["True", "1", "True", "None", "0", "True"])

    def test_second_interpreter_makes_only_its_module(self):
        code = r"""
import os, signal
import _interpreters
import readline
readline.add_history("keep")
legacy = _interpreters.create(_interpreters.new_config("legacy"))
print(_interpreters.exec(legacy, "import readline; readline.set_completer(len); "
                                 "readline.add_history('sub')"))
own = _interpreters.create(_interpreters.new_config("isolated"))
failed = _interpreters.exec(own, "import readline")
print(failed.type.__name__ if failed else None)
os.kill(os.getpid(), signal.SIGWINCH)  # one handler, not a chain to itself
print(readline.get_current_history_length(), readline.get_completer())
_interpreters.destroy(legacy)
_interpreters.destroy(own)
"""
        done = support.run_python(code)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The library's list is shared; a single-phase module refuses an own-GIL interpreter.
        self.assertEqual(done.stdout.split(), ["None", "ImportError", "2", "None"])


if __name__ == "__main__":
    unittest.main()
