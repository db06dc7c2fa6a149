"""termios over pseudo-terminals, with stty and a C program over the same headers as oracles."""
import os
import subprocess
import tty
import unittest

import support

termios = support.import_built(unittest.TestCase(), "termios")

NAMES_FILE = os.path.join(support.SOURCE_DIR, "Modules", "termios", "termios_constants.txt")


def constant_names():
    with open(NAMES_FILE) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def c_values(names):
    rows = "".join(f'#ifdef {n}\n    printf("{n} %ld\\n", (long)({n}));\n#endif\n' for n in names)
    source = ("#include <stdio.h>\n#include <termios.h>\n#include <sys/ioctl.h>\n"
              "#include <unistd.h>\nint main(void) {\n" + rows + "    return 0;\n}\n")
    program = support.build_program("termios_constants", source)
    return dict(line.split() for line in support.run_program(program).splitlines())


def stty(tty_name, *args):
    return support.cli("stty", "-F", tty_name, *args, text=True)


class PtyCase(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = os.openpty()
        self.name = os.ttyname(self.slave)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)


class ConstantsTest(unittest.TestCase):
    def test_every_constant_is_the_headers_value(self):
        names = constant_names()
        self.assertEqual((len(names), len(set(names))), (246, 234))
        expected = c_values(sorted(set(names)))
        got = {n: getattr(termios, n) for n in set(names) if hasattr(termios, n)}
        self.assertEqual(got, {n: int(v) for n, v in expected.items()})
        self.assertFalse(hasattr(termios, "VSWTCH"))   # glibc lacks it: left out
        self.assertEqual((termios.TCSANOW, termios.VMIN, termios.VTIME, termios.NCCS,
                          termios.ICANON, termios.CRTSCTS, termios.TIOCSWINSZ),
                         (0, 6, 5, 32, 2, 2147483648, 21524))

    def test_module_shape(self):
        self.assertTrue(issubclass(termios.error, Exception))
        self.assertEqual(termios.error.__module__, "termios")
        self.assertTrue(termios.__doc__.startswith(
            "This module provides an interface to the Posix calls for tty I/O control.\n"))
        private = support.cli("nm", "-D", "--undefined-only", termios.__file__, text=True).split()
        self.assertEqual([n for n in private if n.startswith("_Py")
                          and n not in ("_Py_IncRef", "_Py_DecRef")], [])


class AttributesTest(PtyCase):
    def test_raw_mode_and_window_size_seen_by_stty(self):
        a = termios.tcgetattr(self.slave)
        self.assertTrue(all(isinstance(c, bytes) and len(c) == 1 for c in a[6]))
        a[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(self.slave, termios.TCSANOW, a)
        termios.tcsetwinsize(self.slave, (30, 100))
        self.assertEqual(stty(self.name, "size").strip(), "30 100")
        flags = stty(self.name, "-a").split()
        self.assertIn("-icanon", flags)
        self.assertIn("-echo", flags)
        b = termios.tcgetattr(self.slave)
        self.assertIs(type(b[6][termios.VMIN]), int)
        self.assertIs(type(b[6][termios.VTIME]), int)
        self.assertEqual(termios.tcgetwinsize(self.slave), (30, 100))
        tty.setraw(self.slave)
        self.assertIn("-isig", stty(self.name, "-a").split())

    def test_round_trip_changes_nothing(self):
        before = stty(self.name, "-g")
        with open(self.name, "rb", buffering=0) as f:   # a file object stands for its descriptor
            termios.tcsetattr(f, termios.TCSANOW, termios.tcgetattr(f))
        self.assertEqual(stty(self.name, "-g"), before)

    def test_speeds(self):
        a = termios.tcgetattr(self.slave)
        a[4] = a[5] = termios.B9600
        termios.tcsetattr(self.slave, termios.TCSANOW, a)
        self.assertEqual(stty(self.name, "speed").strip(), "9600")
        self.assertEqual(termios.tcgetattr(self.slave)[4:6], [termios.B9600, termios.B9600])

    def test_queue_calls(self):
        os.write(self.master, b"pending")
        termios.tcflush(self.slave, termios.TCIFLUSH)
        self.assertIsNone(termios.tcdrain(self.slave))
        self.assertIsNone(termios.tcflow(self.slave, termios.TCOON))
        self.assertIsNone(termios.tcsendbreak(self.slave, 0))


class BadInputTest(PtyCase):
    def test_refusals_leave_the_terminal_unchanged(self):
        a = termios.tcgetattr(self.slave)
        speed = list(a)
        speed[4] = speed[5] = 12345
        cases = [
            (lambda: termios.tcsetattr(self.slave, termios.TCSANOW, a[:6]), TypeError,
             "tcsetattr, arg 3: must be 7 element list"),
            (lambda: termios.tcsetattr(self.slave, termios.TCSANOW, tuple(a)), TypeError,
             "tcsetattr, arg 3: must be 7 element list"),
            (lambda: termios.tcsetattr(self.slave, 0, a[:6] + [a[6][:31]]), TypeError,
             "tcsetattr: attributes[6] must be 32 element list"),
            (lambda: termios.tcsetattr(self.slave, 0, a[:6] + [[1.5] * 32]), TypeError,
             "tcsetattr: elements of attributes must be characters or integers"),
            (lambda: termios.tcsetattr(self.slave, 0, a[:6] + [[b"ab"] * 32]), TypeError,
             "tcsetattr: elements of attributes must be characters or integers"),
            (lambda: termios.tcsetattr(self.slave, 0, ["x"] + a[1:]), TypeError, None),
            (lambda: termios.tcsetattr(self.slave, 0, speed), termios.error, None),
            (lambda: termios.tcsetwinsize(self.slave, (70000, 1)), OverflowError,
             "winsize value(s) out of range."),
            (lambda: termios.tcsetwinsize(self.slave, (-1, 1)), OverflowError,
             "winsize value(s) out of range."),
            (lambda: termios.tcsetwinsize(self.slave, (1, 2, 3)), TypeError,
             "tcsetwinsize, arg 2: must be a two-item sequence"),
            (lambda: termios.tcflow(self.slave), TypeError, "tcflow expected 2 arguments, got 1"),
            (lambda: termios.tcsetattr(self.slave), TypeError,
             "tcsetattr expected 3 arguments, got 1"),
            (lambda: termios.tcgetattr(-1), ValueError, None),
        ]
        before = stty(self.name, "-g")
        for call, exc, text in cases:
            with self.subTest(text=text or exc.__name__):
                with self.assertRaises(exc) as cm:
                    call()
                if text:
                    self.assertEqual(str(cm.exception), text)
                self.assertEqual(stty(self.name, "-g"), before)
        with self.assertRaises(termios.error) as cm:
            termios.tcsetattr(self.slave, 0, speed)
        self.assertEqual(cm.exception.args[0], 22)   # EINVAL

    def test_not_a_terminal(self):
        # The terminal is read before the list counts: a malformed list on a descriptor that
        # is no terminal still gives ENOTTY.
        a = [0] * 6 + [[b"x"] * 32]
        calls = [lambda f: termios.tcgetattr(f), lambda f: termios.tcsetattr(f, 0, a),
                 lambda f: termios.tcsetattr(f, 0, ["x"] + a[1:]),
                 lambda f: termios.tcsetattr(f, 0, a[:6] + [[1.5] * 32])]
        with open(NAMES_FILE) as f:
            for i, call in enumerate(calls):
                with self.subTest(call=i):
                    with self.assertRaises(termios.error) as cm:
                        call(f)
                    self.assertEqual(cm.exception.args[0], 25)   # ENOTTY


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        snippet = ("import termios, os\n"
                   "m, s = os.openpty()\n"
                   "print(interp_index, len(termios.tcgetattr(s)), termios.error.__name__)\n"
                   "os.close(m); os.close(s)\n")
        out = support.run_subinterpreters(snippet, threads=2)
        self.assertEqual(sorted(out.splitlines()), ["0 7 error", "1 7 error"])


if __name__ == "__main__":
    unittest.main()
