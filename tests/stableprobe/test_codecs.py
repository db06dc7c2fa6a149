"""The codec wrappers against the interpreter's own codecs (bytes.decode, str.encode and the
codecs module's functions), every error handler, the stateful decoders' counts and the byte
order the UTF-16 and UTF-32 decoders report."""
import codecs
import os
import unittest

import support

from common import stableprobe as m

HANDLERS = ["strict", "replace", "ignore", "backslashreplace", "surrogateescape"]
DATA = [b"", b"abc", b"a\0b", b"\xc3\xa9t\xc3\xa9", b"\xff\xfe", b"a\x80b", b"+AOk-", b"a\\u00e9\\n",
        b"\xf0\x9f\x98\x80", b"\xed\xb2\x80", b"a\xc3"]
TEXTS = ["", "abc", "a\0b", "\xe9t\xe9", "\u20ac\u4e2d", "\U0001f600", "a\\b\n"]

# wrapper -> the codec its data-and-errors form decodes with
DECODERS = {
    "unicode_decodeutf7": "utf-7",
    "unicode_decodeutf8": "utf-8",
    "unicode_decodeunicodeescape": "unicode-escape",
    "unicode_decoderawunicodeescape": "raw-unicode-escape",
    "unicode_decodelatin1": "latin-1",
    "unicode_decodeascii": "ascii",
}
ENCODERS = {
    "unicode_asutf8string": "utf-8",
    "unicode_asutf16string": "utf-16",
    "unicode_asutf32string": "utf-32",
    "unicode_asunicodeescapestring": "unicode-escape",
    "unicode_asrawunicodeescapestring": "raw-unicode-escape",
    "unicode_aslatin1string": "latin-1",
    "unicode_asasciistring": "ascii",
}


def outcome(fn, *args):
    """The value, or the class of the exception raised."""
    try:
        return fn(*args)
    except Exception as e:
        return type(e)


class DecodeTest(unittest.TestCase):
    def test_decoders_match_the_codecs(self):
        for name, codec in DECODERS.items():
            for data in DATA:
                for errors in HANDLERS:
                    with self.subTest(name=name, data=data, errors=errors):
                        expected = outcome(data.decode, codec, errors)
                        self.assertEqual(outcome(getattr(m, name), data, errors), expected)
                        self.assertEqual(outcome(m.unicode_decode, data, codec, errors), expected)
                with self.subTest(name=name, data=data, errors=None):
                    self.assertEqual(outcome(getattr(m, name), data), outcome(data.decode, codec))

    def test_generic_decode_and_encode(self):
        self.assertEqual(m.unicode_decode(b"\xc3\xa9", None), "\xe9")   # NULL: UTF-8
        self.assertEqual(m.unicode_asencodedstring("\xe9", None), b"\xc3\xa9")
        for s in TEXTS:
            for codec in ("utf-8", "utf-16-le", "latin-1", "cp1252", "idna"):
                for errors in ("strict", "replace", "ignore"):
                    with self.subTest(s=s, codec=codec, errors=errors):
                        self.assertEqual(outcome(m.unicode_asencodedstring, s, codec, errors),
                                         outcome(s.encode, codec, errors))
        with self.assertRaises(LookupError):
            m.unicode_decode(b"x", "no-such-codec")
        with self.assertRaisesRegex(LookupError, "is not a text encoding"):
            m.unicode_asencodedstring("x", "rot13")

    def test_stateful_decoders_report_what_they_consumed(self):
        for name, decode in [("unicode_decodeutf7stateful", codecs.utf_7_decode),
                             ("unicode_decodeutf8stateful", codecs.utf_8_decode)]:
            for data in DATA + [b"a+AG", b"\xe2\x82", b"\xe2\x82\xac"]:
                with self.subTest(name=name, data=data):
                    self.assertEqual(outcome(getattr(m, name), data, "strict"),
                                     outcome(decode, data, "strict", False))
        self.assertEqual(m.unicode_decodeutf8stateful(b"a\xc3"), ("a", 1))
        self.assertEqual(m.unicode_decodeutf7stateful(b"a+AOk"), ("a", 1))

    def test_stateful_decoders_under_memory_failure(self):
        # A decoder may store its count before an allocation fails: the failure is the answer.
        calls = ["unicode_decodeutf8stateful(b'ab\\xc3', None)",
                 "unicode_decodeutf7stateful(b'ab+', None)",
                 "unicode_decodeutf16stateful(0, b'abcd\\xc3', None)",
                 "unicode_decodeutf32stateful(0, b'abcdabcd\\xc3', None)"]
        for call in calls:
            with self.subTest(call):
                done = support.run_python(
                    "import _hostprobe as h, _stableprobe as m\n"
                    f"h.set_nomemory(1, 2)\ntry: m.{call}\n"
                    "except MemoryError: h.remove_mem_hooks(); print('MemoryError')\n")
                self.assertEqual((done.returncode, done.stdout), (0, "MemoryError\n"),
                                 done.stderr)

    def test_byte_order(self):
        # (byteorder in, data) for UTF-16 and UTF-32; the oracle's ex-decoders report the
        # order they ended with and how much they consumed.
        for bits, ex_decode in ((16, codecs.utf_16_ex_decode), (32, codecs.utf_32_ex_decode)):
            unit = bits // 8
            for text in ("ab", "\U0001f600", ""):
                for data in (text.encode(f"utf-{bits}-le"), text.encode(f"utf-{bits}-be"),
                             codecs.BOM_UTF16_LE + text.encode("utf-16-le") if bits == 16 else
                             codecs.BOM_UTF32_LE + text.encode("utf-32-le"),
                             codecs.BOM_UTF16_BE + text.encode("utf-16-be") if bits == 16 else
                             codecs.BOM_UTF32_BE + text.encode("utf-32-be")):
                    for order in (-1, 0, 1):
                        for truncated in (data, data[:-1], data[:unit + 1]):
                            with self.subTest(bits=bits, data=truncated, order=order):
                                expected = outcome(ex_decode, truncated, "strict", order, False)
                                got = outcome(getattr(m, f"unicode_decodeutf{bits}stateful"),
                                              order, truncated, "strict")
                                if isinstance(expected, tuple):
                                    s, consumed, end_order = expected
                                    self.assertEqual(got, (end_order if order == 0 else order,
                                                           s, consumed))
                                else:
                                    self.assertEqual(got, expected)
                        final = outcome(ex_decode, data, "strict", order, True)
                        got = outcome(getattr(m, f"unicode_decodeutf{bits}"), order, data)
                        if isinstance(final, tuple):
                            self.assertEqual(got, (final[2] if order == 0 else order, final[0]))
                        else:
                            self.assertEqual(got, final)

    def test_byte_order_marks(self):
        self.assertEqual(m.unicode_decodeutf16(0, b"\xff\xfea\x00"), (-1, "a"))
        self.assertEqual(m.unicode_decodeutf16(0, b"\xfe\xff\x00a"), (1, "a"))
        self.assertEqual(m.unicode_decodeutf32(0, b"\xff\xfe\x00\x00a\x00\x00\x00"), (-1, "a"))
        self.assertEqual(m.unicode_decodeutf32(0, b"\x00\x00\xfe\xff\x00\x00\x00a"), (1, "a"))
        self.assertEqual(m.unicode_decodeutf16stateful(0, b"\xff\xfea\x00b"), (-1, "a", 4))
        self.assertEqual(m.unicode_decodeutf32stateful(0, b"\xff\xfe\x00\x00a\x00\x00"),
                         (-1, "", 4))
        with self.assertRaises(UnicodeDecodeError):
            m.unicode_decodeutf16(0, b"a")


class EncodeTest(unittest.TestCase):
    def test_encoders_match_the_codecs(self):
        for name, codec in ENCODERS.items():
            for s in TEXTS + ["\udc80"]:
                with self.subTest(name=name, s=s):
                    self.assertEqual(outcome(getattr(m, name), s), outcome(s.encode, codec))
            with self.assertRaises(TypeError):
                getattr(m, name)(b"bytes")
            with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
                getattr(m, name)(None)


class CharmapTest(unittest.TestCase):
    def test_charmap(self):
        mapping = {ord("a"): "x", ord("b"): "yy", ord("c"): None}
        for data in (b"", b"ab", b"abc", b"abz"):
            for errors in ("strict", "replace", "ignore"):
                with self.subTest(data=data, errors=errors):
                    self.assertEqual(outcome(m.unicode_decodecharmap, data, mapping, errors),
                                     outcome(lambda: codecs.charmap_decode(data, errors,
                                                                           mapping)[0]))
        self.assertEqual(m.unicode_decodecharmap(b"\xe9", None), "\xe9")   # NULL: Latin-1
        table = "".join(chr(i) for i in range(128)) + "\u20ac" * 128
        encoding_map = m.unicode_buildencodingmap(table)
        self.assertEqual(type(encoding_map), type(codecs.charmap_build(table)))
        for s in ("abc", "a\u20ac", "\xe9"):
            with self.subTest(s=s):
                self.assertEqual(outcome(m.unicode_ascharmapstring, s, encoding_map),
                                 outcome(lambda: codecs.charmap_encode(s, "strict",
                                                                       codecs.charmap_build(table))[0]))
                emap = {ord("a"): 1, ord("\u20ac"): b"EUR"}
                self.assertEqual(outcome(m.unicode_ascharmapstring, s, emap),
                                 outcome(lambda: codecs.charmap_encode(s, "strict", emap)[0]))
        with self.assertRaises(TypeError):
            m.unicode_ascharmapstring("\xe9", None)   # NULL mapping: the call's own refusal
        with self.assertRaises(TypeError):
            m.unicode_buildencodingmap(1)


class OsCodecTest(unittest.TestCase):
    def test_file_system_codec(self):
        for data in (b"abc", b"\xc3\xa9", b"\xff", b"a\0b", b""):
            with self.subTest(data=data):
                self.assertEqual(m.unicode_decodefsdefault(data), os.fsdecode(data.split(b"\0")[0]))
                self.assertEqual(m.unicode_decodefsdefaultandsize(data), os.fsdecode(data))
                for n in range(len(data) + 1):
                    self.assertEqual(m.unicode_decodefsdefaultandsize(data, n),
                                     os.fsdecode(data[:n]))
                with self.assertRaisesRegex(ValueError, "size exceeds the text"):
                    m.unicode_decodefsdefaultandsize(data, len(data) + 1)
        for s in ("abc", "\xe9", "\udcff"):
            self.assertEqual(m.unicode_encodefsdefault(s), os.fsencode(s))

    def test_locale_codec(self):
        self.assertEqual(m.unicode_decodelocale(b"abc"), "abc")
        self.assertEqual(m.unicode_decodelocale(b"ab\0cd"), "ab")
        self.assertEqual(m.unicode_decodelocaleandsize(b"abc"), "abc")
        self.assertEqual(m.unicode_encodelocale("abc"), b"abc")
        s = m.unicode_decodelocale(b"a\xff", "surrogateescape")
        self.assertEqual(m.unicode_encodelocale(s, "surrogateescape"), b"a\xff")
        with self.assertRaises(ValueError):
            m.unicode_decodelocaleandsize(b"a\0b")   # embedded null byte
        with self.assertRaises(ValueError):
            m.unicode_decodelocale(b"a", "ignore")   # only strict and surrogateescape

    def test_default_encoding_and_registry(self):
        self.assertEqual(m.unicode_getdefaultencoding(), b"utf-8")
        encoder = m.codec_incrementalencoder("utf-8")
        self.assertEqual(encoder.encode("\xe9") + encoder.encode("", final=True), b"\xc3\xa9")
        decoder = m.codec_incrementaldecoder("utf-8", "strict")
        self.assertEqual(decoder.decode(b"\xc3") + decoder.decode(b"\xa9"), "\xe9")
        self.assertEqual(m.codec_incrementaldecoder("utf-8", "replace").decode(b"\xff", True),
                         "\ufffd")
        with self.assertRaisesRegex(TypeError,
                                    "test_incrementalencoder\\(\\) argument 1 must be str, not int"):
            m.codec_incrementalencoder(1)
        with self.assertRaisesRegex(TypeError, "test_incrementaldecoder\\(\\)"):
            m.codec_incrementaldecoder(1)
        with self.assertRaises(LookupError):
            m.codec_incrementalencoder("no-such-codec")


if __name__ == "__main__":
    unittest.main()
