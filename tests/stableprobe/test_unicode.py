"""The unicode construction, access, wide-character and mutation wrappers, against Python's own
str, and the unicode self-tests."""
import sys
import unittest

from common import stableprobe as m

NULL_REFUSED = "^null argument to internal routine$"
TEXTS = ["", "a", "abc", "\xe9t\xe9", "\u20ac\u4e2d", "\U0010abcd\U0001f600", "a\0b"]


class StrSub(str):
    pass


class ConstructionTest(unittest.TestCase):
    def test_from_string_and_size(self):
        for data, size, expected in [(b"abc", None, "abc"), (b"abc", 2, "ab"), (b"abc", 0, ""),
                                     ("\xe9a", None, "\xe9a"), ("\xe9a", 2, "\xe9"),
                                     (b"a\0b", None, "a\0b"), (b"abc", -100, "abc")]:
            with self.subTest(data=data, size=size):
                args = (data,) if size is None else (data, size)
                self.assertEqual(m.unicode_fromstringandsize(*args), expected)
        self.assertEqual(m.unicode_fromstringandsize(None), "")
        with self.assertRaisesRegex(ValueError, "size exceeds the text"):
            m.unicode_fromstringandsize(b"ab", 3)
        with self.assertRaises(UnicodeDecodeError):
            m.unicode_fromstringandsize(b"\xff")
        with self.assertRaises(SystemError):
            m.unicode_fromstringandsize(b"ab", -2)

    def test_from_string_reads_up_to_the_nul(self):
        for make in (m.unicode_fromstring, m.unicode_internfromstring):
            self.assertEqual(make(b"ab\0cd"), "ab")
            self.assertEqual(make("\u20ac"), "\u20ac")
            with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                make(None)
        self.assertIs(m.unicode_internfromstring("probe_interned_text"),
                      sys.intern("probe_interned_text"))

    def test_ordinals_and_objects(self):
        for code in (0, 65, 0xe9, 0xffff, 0x10ffff):
            self.assertEqual(m.unicode_fromordinal(code), chr(code))
        for code in (-1, 0x110000):
            with self.assertRaises(ValueError):
                m.unicode_fromordinal(code)
        sub = StrSub("xy")
        self.assertIs(type(m.unicode_fromobject(sub)), str)
        self.assertEqual(m.unicode_fromobject(sub), "xy")
        with self.assertRaises(TypeError):
            m.unicode_fromobject(b"xy")
        self.assertEqual(m.unicode_fromencodedobject(b"\xe9", "latin-1"), "\xe9")
        self.assertEqual(m.unicode_fromencodedobject(b"\xff", "utf-8", "replace"), "\ufffd")
        self.assertEqual(m.unicode_fromencodedobject(b"ab", None), "ab")
        with self.assertRaises(TypeError):
            m.unicode_fromencodedobject("str", "utf-8")

    def test_interning(self):
        s = "".join(["probe", "_intern_me"])
        self.assertIs(m.unicode_interninplace(s), sys.intern(s))
        self.assertEqual(m.unicode_interninplace(1), 1)   # left alone
        with self.assertRaisesRegex(SystemError, NULL_REFUSED):
            m.unicode_interninplace(None)


class AccessTest(unittest.TestCase):
    def test_length_substring_and_characters(self):
        for s in TEXTS:
            with self.subTest(s=s):
                self.assertEqual(m.unicode_getlength(s), len(s))
                for i in range(len(s)):
                    self.assertEqual(m.unicode_readchar(s, i), ord(s[i]))
                for start, end in [(0, len(s)), (1, 2), (0, 100), (2, 1)]:
                    self.assertEqual(m.unicode_substring(s, start, end), s[start:end])
        with self.assertRaises(IndexError):
            m.unicode_readchar("ab", 2)
        with self.assertRaises(TypeError):
            m.unicode_getlength(b"ab")
        with self.assertRaises(TypeError):
            m.unicode_substring(b"ab", 0, 1)   # read as a string otherwise
        for call in (lambda: m.unicode_getlength(None), lambda: m.unicode_readchar(None, 0),
                     lambda: m.unicode_substring(None, 0, 1)):
            with self.assertRaisesRegex(SystemError, NULL_REFUSED):
                call()

    def test_utf8_buffer(self):
        for s in TEXTS:
            encoded = s.encode()
            for buflen in range(len(encoded) + 2):
                with self.subTest(s=s, buflen=buflen):
                    self.assertEqual(m.unicode_asutf8andsize(s, buflen),
                                     ((encoded + b"\0")[:buflen], len(encoded)))
                    self.assertEqual(m.unicode_asutf8andsize_null(s, buflen),
                                     (encoded + b"\0")[:buflen])
            for wrapper in (m.unicode_asutf8andsize, m.unicode_asutf8andsize_null):
                with self.assertRaisesRegex(ValueError, "buflen exceeds the buffer"):
                    wrapper(s, len(encoded) + 2)
        with self.assertRaises(UnicodeEncodeError):
            m.unicode_asutf8andsize("\udc80", 1)
        with self.assertRaises(TypeError):
            m.unicode_asutf8andsize(b"x", 1)


class WideCharTest(unittest.TestCase):
    @staticmethod
    def wide(s):
        return s.encode("utf-32-le")

    def test_round_trips(self):
        for s in TEXTS:
            n = len(s)
            with self.subTest(s=s):
                self.assertEqual(m.unicode_aswidechar(s, n + 1), (s + "\0", n))
                self.assertEqual(m.unicode_aswidechar(s, n), (s, n))
                if n:
                    self.assertEqual(m.unicode_aswidechar(s, n - 1), (s[:-1], n - 1))
                self.assertEqual(m.unicode_aswidechar_null(s, 0), n + 1)
                self.assertEqual(m.unicode_fromwidechar(self.wide(s)), s)
                self.assertEqual(m.unicode_fromwidechar(self.wide(s), n), s)
                self.assertEqual(m.unicode_fromwidechar(self.wide(s + "\0x"), -1), s.split("\0")[0])
                if "\0" not in s:
                    self.assertEqual(m.unicode_aswidecharstring(s), (s + "\0", n))
                    self.assertEqual(m.unicode_aswidecharstring_null(s), s)
        self.assertEqual(m.unicode_aswidecharstring("a\0b"), ("a\0b\0", 3))

    def test_reads_stay_inside_the_text(self):
        # No NUL wide character in the bytes: the read stops at the end of the copy.
        self.assertEqual(m.unicode_fromwidechar(b"a\0\0\0b\0\0\0", -1), "ab")
        self.assertEqual(m.unicode_fromwidechar(b"a\0\0\0", -1), "a")
        self.assertEqual(m.unicode_fromwidechar(b"", -1), "")
        with self.assertRaisesRegex(ValueError, "size exceeds the text"):
            m.unicode_fromwidechar(b"a\0\0\0", 2)
        with self.assertRaisesRegex(AssertionError, r"^invalid size in unicode_fromwidechar\(\)$"):
            m.unicode_fromwidechar(b"abcdef")

    def test_errors(self):
        for buflen in (-1, 2**61):
            with self.assertRaises(MemoryError):
                m.unicode_aswidechar("a", buflen)
        with self.assertRaisesRegex(ValueError, "embedded null character"):
            m.unicode_aswidecharstring_null("a\0b")
        with self.assertRaises(ValueError):
            m.unicode_fromwidechar(b"\0\0\x11\0")   # U+110000
        for call in (lambda: m.unicode_aswidechar(b"x", 2), lambda: m.unicode_aswidecharstring(1)):
            with self.assertRaises(TypeError):
                call()


class MutationTest(unittest.TestCase):
    def test_writechar_works_on_a_copy(self):
        s = "".join(["ab", "c"])
        self.assertEqual(m.unicode_writechar(s, 1, 0x41), ("aAc", 0))
        self.assertEqual(m.unicode_writechar(StrSub("xyz"), 0, 0x41), ("Ayz", 0))
        self.assertEqual(m.unicode_writechar("\u20acab", 2, 0x4e2d), ("\u20aca\u4e2d", 0))
        with self.assertRaisesRegex(ValueError, "character out of range"):
            m.unicode_writechar("abc", 0, 0x20ac)   # wider than the string's kind
        self.assertEqual(s, "abc")
        with self.assertRaises(IndexError):
            m.unicode_writechar("abc", 3, 0x41)
        with self.assertRaises(ValueError):
            m.unicode_writechar("abc", 0, 0x110000)
        with self.assertRaises(TypeError):
            m.unicode_writechar(b"abc", 0, 0x41)
        with self.assertRaisesRegex(SystemError, NULL_REFUSED):
            m.unicode_writechar(None, 0, 65)

    def test_resize(self):
        s = "".join(["ab", "c"])
        for length, expected in [(5, "abc\0\0"), (3, "abc"), (1, "a"), (0, "")]:
            with self.subTest(length=length):
                self.assertEqual(m.unicode_resize(s, length), (expected, 0))
        self.assertEqual(s, "abc")
        with self.assertRaises(SystemError):
            m.unicode_resize("abc", -1)
        with self.assertRaises(SystemError):
            m.unicode_resize(None, 1)

    def test_append(self):
        for append in (m.unicode_append, m.unicode_appendanddel):
            with self.subTest(append=append.__name__):
                left, right = "".join(["a", "b"]), "cd"
                self.assertEqual(append(left, right), "abcd")
                self.assertEqual((left, right), ("ab", "cd"))
                self.assertEqual(append(StrSub("x"), "\u20ac"), "x\u20ac")
                for args in ((None, "a"), ("a", None), ("a", 1), (1, "a")):
                    with self.assertRaises(SystemError):
                        append(*args)


class SelfTest(unittest.TestCase):
    def test_self_tests_pass_every_time(self):
        for _ in range(3):
            self.assertIsNone(m.test_unicode_compare_with_ascii())
            self.assertIsNone(m.test_string_from_format())
            self.assertIsNone(m.test_widechar())


if __name__ == "__main__":
    unittest.main()
