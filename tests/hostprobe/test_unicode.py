"""_hostprobe's str wrappers: construction, filling, copying, raw code units and the UCS-4 and
UTF-8 readers, with the size checks in front of the buffers and every argument swapped for
None and for a wrong type in a child."""
import unittest

from common import hostprobe as h, run_rows

VALID = {
    "unicode_new": (3, 0x41),
    "unicode_fill": ("abcd", 1, 2, 0x78),
    "unicode_fromkindanddata": (2, b"a\0b\0"),
    "unicode_asucs4": ("abc", 3, True),
    "unicode_asucs4copy": ("abc",),
    "unicode_asutf8": ("ab", 3),
    "unicode_copycharacters": ("abcde", 1, "xyz", 0, 2),
}
REFUSED = {"unicode_fill": 0, "unicode_asucs4": 0, "unicode_asucs4copy": 0,
           "unicode_asutf8": 0, "unicode_copycharacters": 2}


class UnicodeTest(unittest.TestCase):
    def test_results(self):
        self.assertEqual(
            [h.unicode_new(3, 0x41), h.unicode_new(0, 0x10FFFF), h.unicode_new(2, 0x263A),
             h.unicode_fill("abcd", 1, 2, 0x78), h.unicode_fill("ab", 0, 10, 0x79),
             h.unicode_fromkindanddata(2, b"a\0b\0"), h.unicode_fromkindanddata(1, b"abc", 2),
             h.unicode_fromkindanddata(4, "\0\0\0\0"), h.unicode_fromkindanddata(1, None, 0),
             h.unicode_asucs4("abc", 3, True)[-1], h.unicode_asucs4("abc", 3, False)[-1],
             h.unicode_asucs4("abc", 5, False), len(h.unicode_asucs4copy("abc")),
             h.unicode_asucs4copy("\U0001f600"), h.unicode_asutf8("ab", 3),
             h.unicode_asutf8("\xe9", 2), h.unicode_asutf8("ab", 0),
             h.unicode_copycharacters("abcde", 1, "xyz", 0, 2)],
            ["AAA", "", "\u263a\u263a", ("axxd", 2), ("yy", 2), "ab", "ab", "\0", "", "\0",
             "\uffff", "abc\0\0\uffff", 4, "\U0001f600\0", b"ab\0", b"\xc3\xa9", b"",
             ("\0xy\0\0", 2)])
        s = "abcd"
        h.unicode_fill(s, 0, 4, 0x7a)
        self.assertEqual(s, "abcd")

    def test_interpreter_errors(self):
        cases = [
            (lambda: h.unicode_fromkindanddata(4, b"abc"), AssertionError,
             r"^invalid size in unicode_fromkindanddata\(\)$"),
            (lambda: h.unicode_asucs4("abc", 2, True), SystemError,
             "^string is longer than the buffer$"),
            (lambda: h.unicode_fill(5, 0, 1, 0x78), SystemError, ""),
            (lambda: h.unicode_fill("ab", 0, 1, 0x263A), ValueError, "fill character"),
            (lambda: h.unicode_new(-1, 0x41), SystemError, ""),
            (lambda: h.unicode_new(1, 0x110000), SystemError, ""),
            (lambda: h.unicode_fromkindanddata(3, b"abc"), SystemError, ""),
            (lambda: h.unicode_copycharacters("ab", 0, "\u263a", 0, 1), SystemError, ""),
            (lambda: h.unicode_copycharacters("ab", 0, 5, 0, 1), SystemError, ""),
            (lambda: h.unicode_asucs4(b"abc", 3, True), SystemError, ""),
            (lambda: h.unicode_asucs4copy(5), SystemError, ""),
            (lambda: h.unicode_asutf8(5, 1), TypeError, ""),
        ]
        for call, exc, message in cases:
            with self.subTest(exc=exc, message=message), self.assertRaisesRegex(exc, message):
                call()

    def test_sizes_checked_against_the_buffers(self):
        cases = [
            (lambda: h.unicode_asucs4("abc", -1, True), "^str_len must not be negative$"),
            (lambda: h.unicode_asucs4("abc", -5, False), "^str_len must not be negative$"),
            (lambda: h.unicode_asutf8("ab", 4),
             "^buflen must be between 0 and the UTF-8 length plus one$"),
            (lambda: h.unicode_asutf8("\xe9", 4),
             "^buflen must be between 0 and the UTF-8 length plus one$"),
            (lambda: h.unicode_asutf8("ab", -1),
             "^buflen must be between 0 and the UTF-8 length plus one$"),
            (lambda: h.unicode_fromkindanddata(1, b"abc", 4), "^size exceeds the buffer$"),
            (lambda: h.unicode_fromkindanddata(4, b"abcd", 2**40), "^size exceeds the buffer$"),
            (lambda: h.unicode_fromkindanddata(1, None, 1), "^size exceeds the buffer$"),
            (lambda: h.unicode_fromkindanddata(1, None), None),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                if message is None:
                    self.assertEqual(call(), "")
                else:
                    with self.assertRaisesRegex(ValueError, message):
                        call()
        with self.assertRaises(MemoryError):
            h.unicode_asucs4("abc", 2**62, True)

    def test_none_and_wrong_types_in_every_position(self):
        rows = []
        for name, args in VALID.items():
            rows.append((f"{name}/valid", f"h.{name}(*{args!r})"))
            for i in range(len(args)):
                for label, value in (("None", "None"), ("object", "object()"), ("-1", "-1")):
                    call = [repr(a) for a in args]
                    call[i] = value
                    rows.append((f"{name}/{i}={label}", f"h.{name}({', '.join(call)})"))
        out = run_rows(self, rows)
        self.assertEqual(len(out), len(rows))
        for name, pos in REFUSED.items():
            self.assertEqual(out[f"{name}/valid"][0], "VALUE", name)
            self.assertEqual(out[f"{name}/{pos}=None"],
                             ("RAISE", "SystemError null argument to internal routine"), name)


if __name__ == "__main__":
    unittest.main()
