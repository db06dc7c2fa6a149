"""The file-object wrappers over a pipe and io.StringIO, and the generated parsers' refusals."""
import io
import os
import unittest

from common import stableprobe as m


class FromFdTest(unittest.TestCase):
    def test_write_and_read_through_a_pipe(self):
        r, w = os.pipe()
        f = m.pyfile_fromfd(w, "pipe-w", "w", -1, None, None, None, 1)
        self.assertIsInstance(f, io.TextIOWrapper)
        self.assertEqual(m.pyfile_writestring("ab\n", f), 0)
        self.assertEqual(m.pyfile_writeobject("cd", f, 1), 0)      # raw: str()
        self.assertEqual(m.pyfile_writeobject("ef", f, 0), 0)      # repr()
        f.close()                                                  # closes w (closefd)
        g = m.pyfile_fromfd(r, None, b"rb", 0, None, None, None, 1)
        self.assertEqual(g.read(), b"ab\ncd'ef'")
        g.close()

    def test_text_options_reach_the_file(self):
        r, w = os.pipe()
        f = m.pyfile_fromfd(w, "p", "w", -1, "latin-1", "replace", "\r\n", 1)
        self.assertEqual((f.encoding, f.errors), ("latin-1", "replace"))
        f.write("\u20ac\n")
        f.close()
        with os.fdopen(r, "rb") as g:
            self.assertEqual(g.read(), b"?\r\n")

    def test_closefd_false_leaves_the_descriptor(self):
        r, w = os.pipe()
        try:
            f = m.pyfile_fromfd(w, "p", "w", -1, None, None, None, 0)
            f.close()
            os.write(w, b"x")
            self.assertEqual(os.read(r, 1), b"x")
        finally:
            os.close(r)
            os.close(w)


class LineTest(unittest.TestCase):
    def test_getline(self):
        # (text, n, expected): n > 0 reads at most n characters, n < 0 strips the newline.
        for text, n, expected in [("ab\ncd", 0, "ab\n"), ("ab\ncd", 1, "a"), ("ab\ncd", 10, "ab\n"),
                                  ("ab\ncd", -1, "ab"), ("cd", -1, "cd"), ("", 0, "")]:
            with self.subTest(text=text, n=n):
                self.assertEqual(m.pyfile_getline(io.StringIO(text), n), expected)
        with self.assertRaisesRegex(EOFError, "EOF when reading a line"):
            m.pyfile_getline(io.StringIO(""), -1)
        self.assertEqual(m.pyfile_getline(io.BytesIO(b"xy\nz"), 0), b"xy\n")

    def test_parser_refusals(self):
        for call, text in [(lambda: m.pyfile_getline(1), "pyfile_getline expected 2 arguments, got 1"),
                           (lambda: m.pyfile_getline(1, 2, 3), "pyfile_getline expected 2 arguments, got 3"),
                           (lambda: m.pyfile_writeobject(1, 2), "pyfile_writeobject expected 3 arguments, got 2")]:
            with self.assertRaisesRegex(TypeError, f"^{text}$"):
                call()
        with self.assertRaises(TypeError):
            m.pyfile_getline(file=io.StringIO(), n=0)
        with self.assertRaises(OverflowError):
            m.pyfile_getline(io.StringIO(), 2**31)
        with self.assertRaises(TypeError):
            m.pyfile_writeobject("x", io.StringIO(), "1")
        self.assertEqual(m.pyfile_writeobject.__text_signature__, "($module, obj, file, flags, /)")
        self.assertEqual(m.pyobject_asfiledescriptor.__text_signature__, "($module, obj, /)")


class WriteTest(unittest.TestCase):
    def test_write_object_and_string(self):
        out = io.StringIO()
        self.assertEqual(m.pyfile_writeobject([1, "a"], out, 1), 0)
        self.assertEqual(m.pyfile_writeobject("a", out, 0), 0)
        self.assertEqual(m.pyfile_writestring("\xe9", out), 0)
        self.assertEqual(m.pyfile_writestring(b"z\0ignored", out), 0)
        self.assertEqual(out.getvalue(), "[1, 'a']'a'\xe9z")

    def test_missing_file_is_the_calls_error(self):
        with self.assertRaisesRegex(TypeError, "writeobject with NULL file"):
            m.pyfile_writeobject("x", None, 0)
        with self.assertRaisesRegex(SystemError, "null file for PyFile_WriteString"):
            m.pyfile_writestring("x", None)
        with self.assertRaises(AttributeError):
            m.pyfile_writestring("x", 1)

    def test_no_text_is_refused(self):
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            m.pyfile_writestring(None, io.StringIO())


class DescriptorTest(unittest.TestCase):
    def test_descriptors(self):
        class HasFileno:
            def fileno(self):
                return 5
        r, w = os.pipe()
        try:
            with os.fdopen(os.dup(r), "rb") as f:
                self.assertEqual(m.pyobject_asfiledescriptor(f), f.fileno())
        finally:
            os.close(r)
            os.close(w)
        self.assertEqual(m.pyobject_asfiledescriptor(7), 7)
        self.assertEqual(m.pyobject_asfiledescriptor(HasFileno()), 5)
        with self.assertRaisesRegex(ValueError, r"file descriptor cannot be a negative integer \(-1\)"):
            m.pyobject_asfiledescriptor(-1)
        with self.assertRaises(TypeError):
            m.pyobject_asfiledescriptor("x")
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            m.pyobject_asfiledescriptor(None)


if __name__ == "__main__":
    unittest.main()
