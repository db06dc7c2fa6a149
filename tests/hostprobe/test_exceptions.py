"""The exception part: the error indicator, the handled exception, unraisable reports, display,
exception classes made at run time, and what the wrappers refuse before the calls trust it."""
import signal
import sys
import types
import unittest

import support
from common import hostprobe as h
import inventory

SEPARATOR = "\n--\n\n"
NOT_AN_EXCEPTION = "exception must be an exception instance or None"
NULL_REFUSED = "null argument to internal routine"
FORMAT_REFUSED = "err_formatunraisable: only %S, %R, %A and %% are supported"


class RecordUnraisable:
    """sys.unraisablehook replaced by a recorder for the `with` block."""

    def __enter__(self):
        self.seen = []
        self.saved = sys.unraisablehook
        sys.unraisablehook = lambda u: self.seen.append((type(u.exc_value).__name__, u.err_msg))
        return self.seen

    def __exit__(self, *exc):
        sys.unraisablehook = self.saved


class RaisingTest(unittest.TestCase):
    def test_functions_that_raise(self):
        rows = [
            (h.raise_exception, (ValueError, 3), ValueError, (0, 1, 2)),
            (h.raise_exception, (KeyError, 0), KeyError, ()),
            (h.err_restore, (ValueError,), ValueError, ()),
            (h.err_restore, (ValueError, "v"), ValueError, ("v",)),
            (h.err_restore, (ValueError, (1, 2), None), ValueError, (1, 2)),
            (h.err_setstring, (KeyError, "k"), KeyError, ("k",)),
            (h.err_setstring, (KeyError, b"b"), KeyError, ("b",)),
            (h.exc_set_object, (OSError, (2, "x")), FileNotFoundError, (2, "x")),
            (h.err_set_raised, (ValueError("r"),), ValueError, ("r",)),
            (h.raise_memoryerror, (), MemoryError, ()),
        ]
        for f, args, cls, expected in rows:
            with self.subTest(f=f.__name__, args=args):
                with self.assertRaises(BaseException) as cm:
                    f(*args)
                self.assertEqual((type(cm.exception), cm.exception.args), (cls, expected))

    def test_set_from_errno_with_filename(self):
        with self.assertRaises(FileNotFoundError) as cm:
            h.err_setfromerrnowithfilename(2, OSError, "f")
        self.assertEqual((cm.exception.errno, cm.exception.filename), (2, "f"))
        with self.assertRaises(PermissionError) as cm:
            h.err_setfromerrnowithfilename(13, OSError, None)
        self.assertIsNone(cm.exception.filename)

    def test_fetch_returns_the_instance_and_clears(self):
        e = h.exc_set_object_fetch(ValueError, 1)
        self.assertEqual((type(e), e.args), (ValueError, (1,)))
        self.assertEqual(sys.exc_info(), (None, None, None))
        # A non-class reaches the interpreter's own check, whose error is what is fetched.
        self.assertIsInstance(h.exc_set_object_fetch(5, 1), SystemError)

    def test_refused_before_the_call(self):
        rows = [
            (h.err_restore, (), TypeError, "wrong number of arguments"),
            (h.err_restore, (1, 2, 3, 4), TypeError, "wrong number of arguments"),
            (h.err_restore, (None,), TypeError, "exceptions must derive from BaseException"),
            (h.err_restore, (ValueError("i"),), TypeError,
             "exceptions must derive from BaseException"),
            (h.err_set_raised, (5,), TypeError, NOT_AN_EXCEPTION),
            (h.err_set_raised, (ValueError,), TypeError, NOT_AN_EXCEPTION),
            (h.err_writeunraisable, (5, None), TypeError, NOT_AN_EXCEPTION),
            (h.err_formatunraisable, (ValueError, "x"), TypeError, NOT_AN_EXCEPTION),
            (h.set_exception, (5,), TypeError, NOT_AN_EXCEPTION),
            (h.set_exc_info, (None, 5, None), TypeError, NOT_AN_EXCEPTION),
            (h.err_setstring, (None, "x"), SystemError, NULL_REFUSED),
            (h.err_setstring, (ValueError, None), SystemError, NULL_REFUSED),
            (h.err_setfromerrnowithfilename, (2, None, "f"), SystemError, NULL_REFUSED),
        ]
        for f, args, cls, text in rows:
            with self.subTest(f=f.__name__, args=args):
                with self.assertRaises(cls) as cm:
                    f(*args)
                self.assertEqual(str(cm.exception), text)
        self.assertEqual(sys.exc_info(), (None, None, None))

    def test_text_arguments_take_str_bytes_or_none_only(self):
        # An exporter whose export dies at once would hand over freed memory as the text.
        class Exporter:
            def __buffer__(self, flags):
                return memoryview(bytearray(b"abc"))
        for f, args in [(h.err_setstring, (ValueError, Exporter())),
                        (h.err_setfromerrnowithfilename, (2, OSError, Exporter())),
                        (h.err_formatunraisable, (ValueError(), Exporter())),
                        (h.fatal_error, (Exporter(),)),
                        (h.fatal_error, (bytearray(b"boom"),)),
                        (h.run_stringflags, (Exporter(), h.Py_eval_input, {})),
                        (h.run_fileexflags, (Exporter(), h.Py_file_input, {}))]:
            with self.subTest(f=f.__name__), self.assertRaises(TypeError):
                f(*args)

    def test_recursing_infinitely_error(self):
        self.assertEqual(h.RecursingInfinitelyError.__bases__, (Exception,))
        self.assertEqual(h.RecursingInfinitelyError.__doc__,
                         "Instantiating this exception starts infinite recursion.")
        with self.assertRaises(RecursionError):
            h.RecursingInfinitelyError()


class HandledExceptionTest(unittest.TestCase):
    def test_set_exception_and_exc_info(self):
        e = ValueError("x")
        self.assertEqual((h.set_exception(e), h.set_exception(None) is e), (None, True))
        self.assertEqual(h.set_exc_info(ValueError, e, None), (None, None, None))
        self.assertEqual(h.set_exc_info(None, None, None), (ValueError, e, None))

    def test_handled_exception_inside_except(self):
        other = KeyError("o")
        try:
            raise ValueError("outer")
        except ValueError as outer:
            self.assertIs(h.set_exception(other), outer)
            self.assertIs(sys.exception(), other)
            self.assertIs(h.set_exception(outer), other)
            previous = h.set_exc_info(None, other, None)
            self.assertEqual(previous[:2], (ValueError, outer))
            self.assertIs(previous[2], outer.__traceback__)
            self.assertEqual(sys.exc_info()[:2], (KeyError, other))
            h.set_exc_info(None, outer, None)


class UnraisableTest(unittest.TestCase):
    def test_reports(self):
        with RecordUnraisable() as seen:
            h.err_formatunraisable(ValueError("v"), "%S-%S", "x", "y")
            h.err_writeunraisable(KeyError("k"), None)
            h.err_formatunraisable(KeyError(), "%R|%A|100%%", "é", "é")
            h.err_formatunraisable(ValueError(), "%S" * 10, *"abcdefghij")
            h.err_formatunraisable(ValueError(), None)
        self.assertEqual(seen, [("ValueError", "x-y"), ("KeyError", None),
                                ("KeyError", "'é'|'\\xe9'|100%"), ("ValueError", "abcdefghij"),
                                ("ValueError", None)])

    def test_formats_refused(self):
        for fmt in ("%s", "%d", "%p", "%U", "%5S", "%zd", "%", "x%", "%S" * 11):
            with self.subTest(fmt=fmt), RecordUnraisable() as seen:
                with self.assertRaises(ValueError) as cm:
                    h.err_formatunraisable(ValueError(), fmt, "x")
                self.assertEqual(str(cm.exception), FORMAT_REFUSED)
                self.assertEqual(seen, [])


class ExceptionClassTest(unittest.TestCase):
    def test_make_exception_with_doc(self):
        E = h.make_exception_with_doc("m.E", doc="d")
        self.assertEqual((E.__name__, E.__module__, E.__doc__, E.__bases__),
                         ("E", "m", "d", (Exception,)))
        F = h.make_exception_with_doc("pkg.mod.F", base=(KeyError, E), dict={"a": 1})
        self.assertEqual((F.__module__, F.__bases__, F.a, F.__doc__),
                         ("pkg.mod", (KeyError, E), 1, None))

    def test_make_exception_with_doc_errors(self):
        rows = [(("E",), SystemError), (("a.\0b",), ValueError), (("m.E", "d\0"), ValueError),
                ((5,), TypeError), (("m.E", 5), TypeError), (("m.E", None, 5), TypeError)]
        for args, cls in rows:
            with self.subTest(args=args), self.assertRaises(cls):
                h.make_exception_with_doc(*args)
        # The interpreter's function takes dict unchecked: the wrapper refuses what is no dict.
        for value in (5, [], None, types.MappingProxyType({})):
            with self.subTest(dict=value), self.assertRaisesRegex(
                    TypeError, "^make_exception_with_doc\\(\\) argument 'dict' must be dict, not "):
                h.make_exception_with_doc("m.E", dict=value)

    def test_docstrings(self):
        for name, doc in inventory.EXCEPTION_FUNCTIONS.items():
            f = getattr(h, name)
            with self.subTest(name=name):
                if doc is None:
                    self.assertIsNone(f.__doc__)
                else:
                    self.assertEqual(name + f.__text_signature__ + SEPARATOR + (f.__doc__ or ""),
                                     doc)


class DisplayTest(unittest.TestCase):
    def test_exception_print_matches_traceback_module(self):
        code = ("import sys, traceback, _hostprobe as h\n"
                "def f(): 1/0\n"
                "try:\n    f()\nexcept ZeroDivisionError as e:\n    err = e\n"
                "h.exception_print(err, %s)\n"
                "sys.stderr.flush()\n"
                "print(''.join(traceback.format_exception(err)), end='')\n")
        for legacy in ("False", "True"):
            with self.subTest(legacy=legacy):
                done = support.run_python(code % legacy)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("ZeroDivisionError: division by zero", done.stdout)
                if legacy == "False":
                    self.assertEqual(done.stderr, done.stdout)
                else:
                    self.assertTrue(done.stderr.startswith("Traceback (most recent call last)"))

    def test_traceback_print(self):
        import io
        try:
            1 / 0
        except ZeroDivisionError as e:
            tb = e.__traceback__
        out = io.StringIO()
        self.assertIsNone(h.traceback_print(tb, out))
        self.assertTrue(out.getvalue().startswith("Traceback (most recent call last):\n"))
        self.assertIn("test_traceback_print", out.getvalue())
        with self.assertRaises(SystemError):
            h.traceback_print(5, out)

    def test_prep_reraise_star(self):
        try:
            raise ValueError("naked")
        except ValueError as e:
            orig = e
        self.assertIsNone(h.unstable_exc_prep_reraise_star(orig, []))
        self.assertIs(h.unstable_exc_prep_reraise_star(orig, [orig]), orig)
        for args in [(5, []), (orig, 5), (orig, [5]), (ValueError("never raised"), [])]:
            with self.subTest(args=args), self.assertRaises((TypeError, ValueError)):
                h.unstable_exc_prep_reraise_star(*args)


class FatalErrorTest(unittest.TestCase):
    def test_fatal_error_aborts_with_the_message(self):
        for release_gil in (False, True):
            with self.subTest(release_gil=release_gil):
                done = support.run_python(
                    f"import _hostprobe as h; h.fatal_error(b'boom', {release_gil})")
                self.assertEqual(done.returncode, -signal.SIGABRT, done.stderr)
                self.assertIn("Fatal Python error: ", done.stderr)
                self.assertIn(": boom", done.stderr)

    def test_fatal_error_argument_errors_do_not_end_the_process(self):
        for args in [(), ("boom",), (b"a\0b",), (b"x", 1, 2)]:
            with self.subTest(args=args), self.assertRaises((TypeError, ValueError)):
                h.fatal_error(*args)


if __name__ == "__main__":
    unittest.main()
