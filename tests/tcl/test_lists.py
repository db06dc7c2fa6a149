"""splitlist, getint, getdouble, getboolean and _flatten."""
import unittest

from common import app, tcl, tclsh, tclsh_error


class SplitTest(unittest.TestCase):
    def test_split(self):
        a = app(0)
        for text in ("a {b c} d", "", "  a\tb\n", '{a b} "c d" e\\ f', "\u00e9 {\U0001F600 x}"):
            with self.subTest(text=text):
                oracle = tclsh(f"foreach e [list {text}] {{puts -nonewline \"$e\\x01\"}}")
                got = a.splitlist(text)
                self.assertEqual(got, tuple(oracle.split("\x01")[:-1]))
        self.assertEqual(a.splitlist(b"a b"), ("a", "b"))
        self.assertEqual(a.splitlist(bytearray(b"a b")), ("a", "b"))
        t = (1, 2)
        self.assertIs(a.splitlist(t), t)
        self.assertEqual(a.splitlist([1, "x"]), (1, "x"))

    def test_tcl_obj_elements_by_type(self):
        d = app(1).call("dict", "create", "k", 1)
        a = app(0)
        self.assertEqual(a.splitlist(d), ("k", 1))

    def test_errors(self):
        a = app()
        cases = [
            (lambda: a.splitlist("{a"), tcl.TclError, tclsh_error("llength [format %ca 123]")),
            (lambda: a.splitlist(5), TypeError,
             "splitlist() argument 1 must be str, bytes or bytearray, not int"),
            (lambda: a.getint("abc"), tcl.TclError, tclsh_error("incr x abc")),
            (lambda: a.getboolean("maybe"), tcl.TclError, tclsh_error("fconfigure stdout -blocking maybe")),
            (lambda: a.getdouble("x"), tcl.TclError, 'expected floating-point number but got "x"'),
            (lambda: a.getint(1.5), TypeError, "getint() argument 1 must be str, not float"),
            (lambda: a.getint("1\0"), ValueError, "embedded null character"),
            (lambda: tcl._flatten("ab"), TypeError, "argument must be sequence"),
            (lambda: tcl._flatten(5), TypeError, "object of type 'int' has no len()"),
        ]
        for fn, exc, text in cases:
            with self.subTest(text):
                with self.assertRaises(exc) as cm:
                    fn()
                self.assertEqual(str(cm.exception), text)


class ScalarTest(unittest.TestCase):
    def test_getint(self):
        a = app()
        self.assertEqual(a.getint("0x10"), 16)
        self.assertEqual(a.getint("1" * 30), int("1" * 30))
        self.assertEqual(a.getint(" -7 "), -7)
        self.assertIs(a.getint(True), True)
        self.assertEqual(a.getint(a.call("expr", "2**80")), 2**80)
        for text in ("0o17", "0b101", "1_000"):
            with self.subTest(text=text):
                oracle = tclsh(f"catch {{expr {{{text} + 0}}}} r; puts -nonewline $r")
                try:
                    self.assertEqual(str(a.getint(text)), oracle)
                except tcl.TclError:
                    self.assertFalse(oracle.isdigit())

    def test_getdouble_and_getboolean(self):
        a = app()
        self.assertEqual(a.getdouble(3), 3.0)
        self.assertEqual(a.getdouble("1e3"), 1000.0)
        f = 2.5
        self.assertIs(a.getdouble(f), f)
        self.assertEqual(a.getdouble(a.call("expr", "1.5")), 1.5)
        for word, value in (("yes", True), ("off", False), ("1", True), ("0", False)):
            with self.subTest(word=word):
                self.assertIs(a.getboolean(word), value)
        self.assertIs(a.getboolean(0), False)
        self.assertIs(a.getboolean(7), True)


class FlattenTest(unittest.TestCase):
    def test_flatten(self):
        self.assertEqual(tcl._flatten((1, (2, [3, None]), None)), (1, 2, 3))
        self.assertEqual(tcl._flatten(""), ())
        self.assertEqual(tcl._flatten([[], ()]), ())
        self.assertEqual(tcl._flatten([list(range(100)), (tuple(range(100)),)]),
                         tuple(range(100)) * 2)

    def test_depth(self):
        nested = []
        for _ in range(1000):
            nested = [nested]
        self.assertEqual(tcl._flatten(nested), ())
        with self.assertRaises(ValueError) as cm:
            tcl._flatten([nested])
        self.assertEqual(str(cm.exception), "nesting too deep in _flatten")


if __name__ == "__main__":
    unittest.main()
