"""The codec object: whole-string encode and decode of big5 and cp950, the error modes, error
handlers from the registry and the growing output."""
import codecs
import gc
import random
import sys
import unittest

import common
import support

formosa = common.module("_glyphs_formosa")
big5 = formosa.getcodec("big5")
cp950 = formosa.getcodec("cp950")


def handler(name, fn):
    codecs.register_error(name, fn)
    return name


class CodingTest(unittest.TestCase):
    def test_decode_table(self):
        cases = [  # codec, input, errors, result
            (cp950, b"\xa3\xe1\xa1\x45\xf9\xf9", None, ("\u20ac\u2027\u2550", 6)),
            (big5, b"\xa1\x40\x80\xa3\xe1", "replace", ("\u3000\ufffd\ufffd\ufffd", 5)),
            (big5, b"\xa1Z\xa1\xc3\xa1\xc5", "strict", ("\u2574\uffe3\u02cd", 6)),
            (big5, b"\xa4\x40\xa1\x40", None, ("\u4e00\u3000", 4)),
            (cp950, b"\xa4\x40\xa1\x40", None, ("\u4e00\u3000", 4)),
            (big5, b"\xa1\x45", None, ("\u2022", 2)),
            (big5, b"a\xf9\xf9\x80", "replace", ("a\ufffd\ufffd\ufffd", 4)),
            (big5, b"a\x80\xa1", "ignore", ("a", 3)),
            (big5, b"a\xa1", "replace", ("a\ufffd", 2)),
            (cp950, b"\xa1\x7f", "replace", ("\ufffd\x7f", 2)),  # the pair reports its lead
            (big5, bytearray(b"\xa4\x40"), None, ("\u4e00", 2)),
            (big5, memoryview(b"x\xa4\x40")[1:], None, ("\u4e00", 2)),
            (big5, b"", None, ("", 0)),
        ]
        for codec, data, errors, want in cases:
            with self.subTest(data=data, errors=errors):
                self.assertEqual(codec.decode(data, errors), want)
                self.assertEqual(codec.decode(input=data, errors=errors), want)

    def test_encode_table(self):
        cases = [
            (cp950, "\u2022\u2027\u2550", None, (b"\xa1E\xa1E\xa2\xa4", 3)),
            (big5, "a\u20acb", "replace", (b"a?b", 3)),
            (big5, "a\u20acb", "ignore", (b"ab", 3)),
            (big5, "\u2574\uffe3\u02cd", None, (b"\xa1Z\xa1\xc3\xa1\xc5", 3)),
            (big5, 12, None, (b"12", 2)),  # str() first; the count is of that str
            (big5, "\u2550", None, (b"\xa2\xa4", 1)),
            (cp950, "\u20ac\u00af", None, (b"\xa3\xe1\xa1\xc2", 2)),
            (big5, "\U00020000x", "replace", (b"?x", 2)),
            (big5, "", None, (b"", 0)),
            (big5, "ab\u20accd", "xmlcharrefreplace", (b"ab&#8364;cd", 5)),
        ]
        for codec, text, errors, want in cases:
            with self.subTest(text=text, errors=errors):
                self.assertEqual(codec.encode(text, errors), want)

    def test_errors_report_the_span(self):
        cases = [
            (lambda: big5.encode("ab\u20accd"), UnicodeEncodeError, 2, 3,
             "illegal multibyte sequence"),
            (lambda: big5.encode("\u2027"), UnicodeEncodeError, 0, 1, "illegal multibyte sequence"),
            (lambda: big5.decode(b"a\xa1"), UnicodeDecodeError, 1, 2,
             "incomplete multibyte sequence"),
            (lambda: big5.decode(b"\x80a"), UnicodeDecodeError, 0, 1,
             "illegal multibyte sequence"),
            (lambda: big5.decode(b"ab\xa3\xe1"), UnicodeDecodeError, 2, 3,
             "illegal multibyte sequence"),
        ]
        for call, exc, start, end, reason in cases:
            with self.subTest(start=start, reason=reason):
                with self.assertRaises(exc) as cm:
                    call()
                e = cm.exception
                self.assertEqual((e.start, e.end, e.reason, e.encoding),
                                 (start, end, reason, "big5"))

    def test_final_lead_byte_is_one_incomplete_unit(self):
        seen = []
        name = handler("glyph.test.seen", lambda e: (seen.append((e.start, e.end, e.reason)) or
                                                     ("<>", e.end)))
        for errors, want in (("replace", "x\ufffd"), ("ignore", "x"), (name, "x<>")):
            with self.subTest(errors=errors):
                self.assertEqual(big5.decode(b"x\xa4", errors)[0], want)
        self.assertEqual(seen, [(1, 2, "incomplete multibyte sequence")])

    def test_errors_argument(self):
        with self.assertRaisesRegex(ValueError, "embedded null character"):
            big5.encode("a", "x\x00")
        with self.assertRaisesRegex(TypeError, r"^encode\(\) argument 'errors' must be str or "
                                               "None, not int$"):
            big5.encode("a", 5)
        with self.assertRaisesRegex(TypeError, r"^decode\(\) argument 'errors' must be str or "
                                               "None, not int$"):
            big5.decode(b"a", 5)
        with self.assertRaises(TypeError):
            big5.decode("text")
        with self.assertRaises(LookupError):
            big5.encode("\u20ac", "glyph.test.no-such-handler")
        self.assertEqual(big5.encode("a", "glyph.test.unused"), (b"a", 1))  # looked up lazily


class HandlerTest(unittest.TestCase):
    TEXT = "ab\u20accd"

    def test_encode_handler_results(self):
        cases = [
            (lambda e: ("<%d>" % e.start, -1), (b"ab<2>d", 5)),
            (lambda e: (b"\xff", e.end), (b"ab\xffcd", 5)),
            (lambda e: ("", 5), (b"ab", 5)),
            (lambda e: ("\u4e00", e.end), (b"ab\xa4\x40cd", 5)),
        ]
        for fn, want in cases:
            with self.subTest(want=want):
                self.assertEqual(big5.encode(self.TEXT, handler("glyph.test.enc", fn)), want)

    def test_encode_handler_failures(self):
        cases = [
            (lambda e: ("", 6), IndexError, "position 6 from error handler out of bounds"),
            (lambda e: ("", -6), IndexError, "position -1 from error handler out of bounds"),
            (lambda e: ("", 2**100), IndexError, "position -1 from error handler out of bounds"),
            (lambda e: ["", 6], TypeError, "encoding error handler must return (str, int) tuple"),
            (lambda e: ("", 1, 2), TypeError,
             "encoding error handler must return (str, int) tuple"),
            (lambda e: ("", 1.0), TypeError,
             "encoding error handler must return (str, int) tuple"),
            (lambda e: ("\u20ac", e.end), UnicodeEncodeError, "illegal multibyte sequence"),
            (lambda e: 1 / 0, ZeroDivisionError, "division by zero"),
        ]
        for fn, exc, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as cm:
                    big5.encode(self.TEXT, handler("glyph.test.enc", fn))
                self.assertEqual(str(cm.exception) if exc is not UnicodeEncodeError
                                 else cm.exception.reason, text)

    def test_decode_handler(self):
        cases = [
            (lambda e: ("<%d>" % e.start, e.end), b"a\x80b\xa3\xe1", "a<1>b<3><4>"),
            (lambda e: ("?", -1), b"a\x80b", "a?b"),
            (lambda e: ("", len(e.object)), b"a\x80bcd", "a"),
        ]
        for fn, data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(big5.decode(data, handler("glyph.test.dec", fn)),
                                 (want, len(data)))
        failures = [
            (lambda e: ("", 1, 2), TypeError,
             "decoding error handler must return (str, int) tuple"),
            (lambda e: (b"x", 1), TypeError,
             "decoding error handler must return (str, int) tuple"),
            (lambda e: ("", 4), IndexError, "position 4 from error handler out of bounds"),
        ]
        for fn, exc, text in failures:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exc, "^" + text.replace("(", r"\(").replace(")", r"\)")):
                    big5.decode(b"a\x80b", handler("glyph.test.dec", fn))

    def test_one_exception_object_per_call(self):
        seen = []

        def fn(e):
            seen.append(e)
            return ("", e.end)
        big5.encode("\u20acx\u20ac", handler("glyph.test.same", fn))
        self.assertEqual(len(seen), 2)
        self.assertIs(seen[0], seen[1])

    def test_large_replacements_grow_the_output(self):
        name = handler("glyph.test.big", lambda e: ("x" * 1000, e.end))
        out, n = big5.encode("\u20ac" * 1000, name)
        self.assertEqual((len(out), n), (1_000_000, 1000))
        self.assertEqual(out, b"x" * 1_000_000)
        name = handler("glyph.test.bigdec", lambda e: ("y" * 1000, e.end))
        self.assertEqual(big5.decode(b"\x80" * 1000, name)[0], "y" * 1_000_000)


class VolumeTest(unittest.TestCase):
    def test_long_text_round_trips(self):
        rng = random.Random(7)
        alphabet = [chr(c) for c in range(0x4E00, 0x9FA5)
                    if len(big5.encode(chr(c), "ignore")[0]) == 2][:3000] + list("abc \n")
        text = "".join(rng.choice(alphabet) for _ in range(300_000))
        data, n = big5.encode(text)
        self.assertEqual(n, len(text))
        self.assertEqual(big5.decode(data), (text, len(data)))
        self.assertEqual(cp950.decode(cp950.encode(text)[0])[0], text)

    def test_random_bytes_under_replace(self):
        data = random.Random(11).randbytes(4 << 20)
        name = handler("glyph.test.fffd", lambda e: ("\ufffd", e.end))
        for codec in (big5, cp950):
            with self.subTest(codec=codec):
                text, n = codec.decode(data, "replace")
                self.assertEqual(n, len(data))
                self.assertEqual(text, codec.decode(data, name)[0])

    @unittest.skipIf(support.SANITIZED, "the sanitizer's allocator ignores prlimit")
    def test_huge_input_raises_memory_error(self):
        code = ("import _glyphs_formosa as m\nb = m.getcodec('big5')\n"
                "try:\n    b.encode('\\u4e00' * 300_000_000)\n"
                "except MemoryError:\n    print('MemoryError')\n"
                "print(b.encode('\\u4e00'))\n")
        done = support.cli("prlimit", "--data=1073741824", sys.executable, "-c", code, text=True)
        self.assertEqual(done.split(), ["MemoryError", "(b'\\xa4@',", "1)"])

    def test_no_leaks(self):
        name = handler("glyph.test.leak", lambda e: ("\u4e00", e.end))

        def work():
            big5.encode("a\u20acb", name)
            big5.decode(b"a\x80\xa4\x40", name)
            for errors in ("strict", "replace", "ignore", "xmlcharrefreplace"):
                try:
                    big5.encode("a\u20acb", errors)
                except UnicodeEncodeError:
                    pass
            try:
                big5.decode(b"\xa1", None)
            except UnicodeDecodeError:
                pass
            formosa.getcodec("cp950").decode(b"\xa3\xe1")
        self.assertLess(common.allocation_growth(work), 20)


if __name__ == "__main__":
    unittest.main()
