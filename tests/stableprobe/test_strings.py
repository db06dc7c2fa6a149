"""The string operations against str's own methods and operators: searching (-1 a value, -2
the error), counting, splitting, partitioning, replacing, comparisons (-1 without an exception
a value), formatting, containment and the identifier check."""
import operator
import unittest

from common import stableprobe as m

NULL_REFUSED = "^null argument to internal routine$"
TEXTS = ["", "a", "abcabc", "a b  c", "\xe9t\xe9 \xe9", "\u20ac\u4e2d\u20ac", "\U0001f600a\U0001f600",
         "line1\nline2\r\nline3\r", "a\0b"]
NEEDLES = ["", "a", "bc", "\xe9", "\u20ac", "\U0001f600", "zz", " ", "\n"]
RANGES = [(0, 100), (1, 4), (2, 2), (-3, 100), (0, -1), (5, 1)]


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e)


class SearchTest(unittest.TestCase):
    def test_find_count_and_tailmatch(self):
        for s in TEXTS:
            for sub in NEEDLES:
                for start, end in RANGES:
                    with self.subTest(s=s, sub=sub, start=start, end=end):
                        self.assertEqual(m.unicode_find(s, sub, start, end, 1),
                                         s.find(sub, start, end))
                        self.assertEqual(m.unicode_find(s, sub, start, end, -1),
                                         s.rfind(sub, start, end))
                        self.assertEqual(m.unicode_count(s, sub, start, end),
                                         s.count(sub, start, end))
                        self.assertEqual(m.unicode_tailmatch(s, sub, start, end, -1),
                                         int(s.startswith(sub, start, end)))
                        self.assertEqual(m.unicode_tailmatch(s, sub, start, end, 1),
                                         int(s.endswith(sub, start, end)))
    def test_findchar_matches_find_on_plain_ranges(self):
        for s in TEXTS:
            for ch in "a\xe9\u20ac\U0001f600z":
                for start, end in [(0, 100), (1, 4), (0, 0), (3, 2)]:
                    with self.subTest(s=s, ch=ch, start=start, end=end):
                        self.assertEqual(m.unicode_findchar(s, ord(ch), start, end, 1),
                                         s.find(ch, start, end))
                        self.assertEqual(m.unicode_findchar(s, ord(ch), start, end, -1),
                                         s.rfind(ch, start, end))

    def test_search_errors(self):
        self.assertEqual(m.unicode_find("abc", "z", 0, 3, 1), -1)   # a value, not an error
        with self.assertRaises(TypeError):
            m.unicode_find("abc", 1, 0, 3, 1)                      # -2: the error
        with self.assertRaises(TypeError):
            m.unicode_count("abc", b"a", 0, 3)
        with self.assertRaises(TypeError):
            m.unicode_findchar(b"abc", 97, 0, 3, 1)
        with self.assertRaisesRegex(TypeError, r"^unicode_findchar\(\) takes exactly 5 arguments"):
            m.unicode_findchar("abc")


class SplitTest(unittest.TestCase):
    def test_split_partition_replace(self):
        for s in TEXTS:
            for sep in [None, "a", " ", "\u20ac", "bc"]:
                for maxsplit in (-1, 0, 1, 2):
                    with self.subTest(s=s, sep=sep, maxsplit=maxsplit):
                        self.assertEqual(m.unicode_split(s, sep, maxsplit), s.split(sep, maxsplit))
                        self.assertEqual(m.unicode_rsplit(s, sep, maxsplit),
                                         s.rsplit(sep, maxsplit))
                if sep is not None:
                    self.assertEqual(m.unicode_partition(s, sep), s.partition(sep))
                    self.assertEqual(m.unicode_rpartition(s, sep), s.rpartition(sep))
                    for count in (-1, 0, 1):
                        self.assertEqual(m.unicode_replace(s, sep, "<>", count),
                                         s.replace(sep, "<>", count))
                    self.assertEqual(m.unicode_replace(s, sep, "\U0001f600"),
                                     s.replace(sep, "\U0001f600"))
            self.assertEqual(m.unicode_split(s, None), s.split())
            for keepends in (0, 1):
                self.assertEqual(m.unicode_splitlines(s, keepends), s.splitlines(keepends))
            self.assertEqual(m.unicode_splitlines(s), s.splitlines())
        with self.assertRaisesRegex(ValueError, "empty separator"):
            m.unicode_split("a", "")
        with self.assertRaises(TypeError):
            m.unicode_partition("a", 1)

    def test_join_concat_translate(self):
        self.assertEqual(m.unicode_join(",", ["a", "\u20ac", ""]), ",".join(["a", "\u20ac", ""]))
        self.assertEqual(m.unicode_join(None, ["a", "b"]), "a b")   # NULL: a space
        with self.assertRaises(TypeError):
            m.unicode_join(",", [1])
        self.assertEqual(m.unicode_concat("a\xe9", "\U0001f600"), "a\xe9\U0001f600")
        with self.assertRaises(TypeError):
            m.unicode_concat("a", b"b")
        table = {ord("a"): "xy", ord("\u20ac"): 0x4e2d}
        for s in TEXTS:
            self.assertEqual(m.unicode_translate(s, table), s.translate(table))
            # None maps to "undefined": an error, unless the handler drops it.
            dropping = {**table, ord("b"): None}
            self.assertEqual(m.unicode_translate(s, dropping, "ignore"), s.translate(dropping))
        with self.assertRaises(UnicodeTranslateError):
            m.unicode_translate("ab", {ord("b"): None})
        self.assertEqual(outcome(m.unicode_translate, "a", {97: 0x110000}),
                         outcome("a".translate, {97: 0x110000}))

    def test_null_is_refused(self):
        for call in (lambda: m.unicode_concat(None, "a"), lambda: m.unicode_concat("a", None),
                     lambda: m.unicode_split(None, " "), lambda: m.unicode_partition("a", None),
                     lambda: m.unicode_replace("a", "a", None), lambda: m.unicode_count(None, "a", 0, 1),
                     lambda: m.unicode_compare("a", None), lambda: m.unicode_contains(None, "a"),
                     lambda: m.unicode_isidentifier(None), lambda: m.unicode_comparewithasciistring("a"),
                     lambda: m.unicode_equaltoutf8("a", None), lambda: m.unicode_translate(None, {})):
            with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                call()


class CompareTest(unittest.TestCase):
    PAIRS = [("a", "b"), ("b", "a"), ("a", "a"), ("", "a"), ("\xe9", "e"), ("\u20ac", "\U0001f600"),
             ("a\0", "a"), ("abc", "abd")]

    def test_comparisons(self):
        ops = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
        for a, b in self.PAIRS:
            with self.subTest(a=a, b=b):
                self.assertEqual(m.unicode_compare(a, b), (a > b) - (a < b))
                for code, op in enumerate(ops):
                    self.assertIs(m.unicode_richcompare(a, b, code), op(a, b))
                self.assertEqual(m.unicode_contains(a, b), int(b in a))
                if b.isascii():
                    got = m.unicode_comparewithasciistring(a, b.encode())
                    self.assertEqual((got > 0) - (got < 0), (a > b) - (a < b))
                self.assertEqual(m.unicode_equaltoutf8(a, b), int(a == b.split("\0")[0]))
                self.assertEqual(m.unicode_equaltoutf8andsize(a, b), int(a == b))
                self.assertEqual(m.unicode_equaltoutf8andsize(a, b, len(b.encode()[:1])),
                                 int(a.encode() == b.encode()[:1]))
        self.assertEqual(m.unicode_compare("a", "b"), -1)   # a value, not an error
        self.assertIs(m.unicode_richcompare("a", 1, 2), NotImplemented)
        with self.assertRaises(TypeError):
            m.unicode_compare("a", 1)
        with self.assertRaises(TypeError):
            m.unicode_contains("a", 1)
        for bad in (b"a", 1):
            for call in (lambda: m.unicode_comparewithasciistring(bad, b"a"),
                         lambda: m.unicode_equaltoutf8(bad, "a"),
                         lambda: m.unicode_equaltoutf8andsize(bad, "a")):
                with self.assertRaisesRegex(TypeError, "expected str"):
                    call()

    def test_utf8_equality_edges(self):
        self.assertEqual(m.unicode_equaltoutf8andsize("a\0b", b"a\0b"), 1)   # past the NUL
        self.assertEqual(m.unicode_equaltoutf8("a\0b", b"a\0b"), 0)          # up to the NUL
        self.assertEqual(m.unicode_equaltoutf8andsize("", b"abc", 0), 1)
        self.assertEqual(m.unicode_equaltoutf8("\udc80", b"\xed\xb2\x80"), 0)
        with self.assertRaisesRegex(ValueError, "size exceeds the text"):
            m.unicode_equaltoutf8andsize("a", b"a", 2)
        self.assertNotEqual(m.unicode_comparewithasciistring("str\0", b"str"), 0)


class FormatTest(unittest.TestCase):
    def test_format_and_identifier(self):
        for fmt, args in [("%s-%d", ("a", 3)), ("%r", (["x"],)), ("%5.2f", (3.14159,)),
                          ("%(k)s", {"k": "v"}), ("%%", ()), ("%c", (0x20ac,))]:
            with self.subTest(fmt=fmt):
                self.assertEqual(m.unicode_format(fmt, args), fmt % args)
        with self.assertRaises(TypeError):
            m.unicode_format("%d", ("x",))
        with self.assertRaises(SystemError):
            m.unicode_format(None, ())
        for s in ["abc", "_x1", "1x", "", "\xe9t\xe9", "a b", "\u20ac", "class"]:
            self.assertEqual(m.unicode_isidentifier(s), int(s.isidentifier()))
        with self.assertRaisesRegex(TypeError, "expected str"):
            m.unicode_isidentifier(b"abc")


if __name__ == "__main__":
    unittest.main()
