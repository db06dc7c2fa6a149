"""The run, file and codec parts: source text and files run with and without compiler flags,
what the file variant does with its stream, and the standard-descriptor printer."""
import os
import unittest

import support
from common import hostprobe as h

NULL_REFUSED = "null argument to internal routine"


class RunStringTest(unittest.TestCase):
    def test_results(self):
        g = {}
        self.assertEqual(h.run_stringflags(b"1+1", h.Py_eval_input, {}), 2)
        self.assertIsNone(h.run_stringflags("x = 5", h.Py_file_input, g))
        self.assertEqual(g["x"], 5)
        loc = {}
        self.assertIsNone(h.run_stringflags("y = x * 2", h.Py_file_input, g, loc))
        self.assertEqual((loc, "y" in g), ({"y": 10}, False))
        self.assertIsNone(h.run_stringflags("z = 1", h.Py_single_input, g, None))
        self.assertEqual(g["z"], 1)

    def test_compiler_flags(self):
        import __future__
        # Only a passed record carries the future flag: without it the annotation is evaluated.
        code = "def f(a: undefined_name): pass"
        with self.assertRaises(NameError):
            h.run_stringflags(code, h.Py_file_input, {})
        flag = __future__.annotations.compiler_flag
        g = {}
        self.assertIsNone(h.run_stringflags(code, h.Py_file_input, g, None, flag))
        self.assertEqual(g["f"].__annotations__, {"a": "undefined_name"})
        self.assertIsNone(h.run_stringflags("w = 1", h.Py_file_input, {}, None, 0, 12))

    def test_errors(self):
        rows = [((b"1", h.Py_eval_input, None), SystemError, "globals must be a real dict"),
                ((b"1", h.Py_eval_input, 5), SystemError, "globals must be a real dict"),
                ((b"1", 0, {}), ValueError, "invalid start symbol"),
                ((b"1", 345, {}), ValueError, "invalid start symbol"),
                ((None, h.Py_eval_input, {}), SystemError, NULL_REFUSED),
                ((b"1 +", h.Py_eval_input, {}), SyntaxError, None),
                ((b"1/0", h.Py_eval_input, {}), ZeroDivisionError, None),
                ((1, h.Py_eval_input, {}), TypeError, None)]
        for args, cls, text in rows:
            with self.subTest(args=args), self.assertRaises(cls) as cm:
                h.run_stringflags(*args)
            if text:
                self.assertEqual(str(cm.exception), text)


class RunFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(support.temp_dir())
        self.script = os.path.join(self.dir, "s.py")
        with open(self.script, "w") as f:
            f.write("y = 7\n")

    def open_fds(self):
        return set(os.listdir("/proc/self/fd"))

    def test_runs_and_closes(self):
        before = self.open_fds()
        g = {}
        self.assertIsNone(h.run_fileexflags(self.script, 257, g))
        self.assertEqual(g["y"], 7)
        self.assertIsNone(h.run_fileexflags(self.script, 257, {}, None, 1))
        self.assertIsNone(h.run_fileexflags(os.fsencode(self.script), 257, {}, None, 0, 0, 12))
        with open(self.script, "w") as f:
            f.write("1/0\n")
        for closeit in (0, 1):
            with self.subTest(closeit=closeit), self.assertRaises(ZeroDivisionError):
                h.run_fileexflags(self.script, 257, {}, None, closeit)
        self.assertEqual(self.open_fds(), before)

    def test_errors(self):
        missing = os.path.join(self.dir, "missing.py")
        with self.assertRaises(FileNotFoundError) as cm:
            h.run_fileexflags(missing, 257, {})
        self.assertEqual(cm.exception.filename, missing)
        rows = [((self.script, 0, {}), ValueError, "invalid start symbol"),
                ((None, 257, {}), SystemError, NULL_REFUSED),
                ((self.script, 257, None), SystemError, "globals must be a real dict")]
        for args, cls, text in rows:
            with self.subTest(args=args), self.assertRaises(cls) as cm:
                h.run_fileexflags(*args)
            self.assertEqual(str(cm.exception), text)


class FileAndCodecTest(unittest.TestCase):
    def test_std_printer(self):
        done = support.run_python("import _hostprobe as h; h.pyfile_newstdprinter(1).write('hi\\n')")
        self.assertEqual(done.stdout, "hi\n", done.stderr)
        for fd in (5, 0, -1):
            with self.subTest(fd=fd), self.assertRaises(SystemError):
                h.pyfile_newstdprinter(fd)
        with self.assertRaises(TypeError):
            h.pyfile_newstdprinter("1")
        self.assertEqual(h.pyfile_newstdprinter.__text_signature__, "($module, fd, /)")


if __name__ == "__main__":
    unittest.main()
