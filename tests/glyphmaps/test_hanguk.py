"""_glyphs_hanguk: euc_kr with its make-up sequences, cp949 and johab, whole, under the error
handlers, in pieces, and the module's lists."""
import codecs
import random
import unittest

import common

glyphcodecs = common.registered()
hanguk = common.module("_glyphs_hanguk")
euc_kr, cp949, johab = (hanguk.getcodec(n) for n in ("euc_kr", "cp949", "johab"))


class CodingTest(unittest.TestCase):
    def test_round_trips(self):
        cases = [  # codec, text, bytes
            (euc_kr, "\uac00\uac02", b"\xb0\xa1\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xa2"),
            (euc_kr, "\ud7a3a\u20ac\xae", b"\xa4\xd4\xa4\xbe\xa4\xd3\xa4\xbea\xa2\xe6\xa2\xe7"),
            (cp949, "\uac02\uac00\u4e00", b"\x81A\xb0\xa1\xec\xe9"),
            (cp949, "\ud7a3", b"\xc6\x52"),  # the last extension code
            (johab, "\uac00\uac02\u3131\u3163\u3000\u4e00", b"\x88a\x88c\x88A\x87\xa1\xd91\xf1y"),
            (johab, "\ud7a3\\", b"\xd3\xbd\\"),
        ]
        for codec, text, data in cases:
            with self.subTest(text=text):
                self.assertEqual(codec.encode(text), (data, len(text)))
                self.assertEqual(codec.decode(data), (text, len(data)))

    def test_decode_only(self):
        cases = [
            (euc_kr, b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4", "\uac00"),  # the final filler
            (johab, b"\x84\x41\x84\x44\x88\x41\x84\x61\xd9\x31\xe0\x31",
             "\u3000\u3133\u3131\u314f\u3000\u4f3d"),
        ]
        for codec, data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(codec.decode(data), (want, len(data)))

    def test_the_filler_alone(self):
        # The bytes A4 D4 are U+3164 wherever no complete make-up sequence starts with them (as
        # glibc reads them): alone, cut short at the end, or followed by what no sequence
        # continues with.
        cases = [
            (b"\xa4\xd4", "\u3164"),
            (b"\xa4\xd4\xa4\xa1", "\u3164\u3131"),
            (b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4", None),  # ends inside a character
            (b"\xa4\xd4AB", "\u3164AB"),
            (b"\xa4\xd4ABCDEF", "\u3164ABCDEF"),
            (b"\xa4\xd4\xa4\xa3\xa4\xbf\xa4\xd4", "\u3164\u3133\u314f\u3164"),  # no A3 initial
            (b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xbf", "\u3164\u3131\u314f\u314f"),  # BF: no final
            (b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4", "\uac00"),  # complete: the syllable
            (b"\xa4\xd4\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4", "\u3164\uac00"),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                if want is None:
                    with self.assertRaises(UnicodeDecodeError) as cm:
                        euc_kr.decode(data)
                    e = cm.exception
                    self.assertEqual((e.start, e.end, e.reason),
                                     (6, 7, "incomplete multibyte sequence"))
                    continue
                self.assertEqual(euc_kr.decode(data), (want, len(data)))
                # In pieces: held back while a sequence may follow, decided at the end.
                d = codecs.getincrementaldecoder("euc_kr")()
                self.assertEqual("".join(d.decode(data[i:i + 1]) for i in range(len(data)))
                                 + d.decode(b"", True), want)
        self.assertEqual(euc_kr.encode("\u3164"), (b"\xa4\xd4", 1))
        self.assertEqual("\u3164x\u3164".encode("euc_kr").decode("euc_kr"), "\u3164x\u3164")
        self.assertEqual(cp949.decode(b"\xa4\xd4"), ("\u3164", 2))

    def test_unencodable(self):
        for codec in (euc_kr, cp949, johab):
            for ch in ("\u327e", "\U00010000", "\U00020000", "\u4e02", "\x80"):
                with self.subTest(codec=codec, ch=ch):
                    with self.assertRaises(UnicodeEncodeError) as cm:
                        codec.encode("a" + ch + "b")
                    e = cm.exception
                    self.assertEqual((e.start, e.end, e.reason),
                                     (1, 2, "illegal multibyte sequence"))
                    self.assertEqual(codec.encode("a" + ch + "b", "replace"), (b"a?b", 3))

    def test_bad_bytes(self):
        cases = [  # codec, input, (start, end, reason) of the strict error, replace result
            (euc_kr, b"\xa2\xe8", (0, 1, "illegal"), "\ufffd\ufffd"),
            (cp949, b"\xa2\xe8", (0, 1, "illegal"), "\ufffd\ufffd"),
            (johab, b"\xd9\xe8", (0, 1, "illegal"), "\ufffd\ufffd"),
            (euc_kr, b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4", (6, 7, "incomplete"),
             "\u3164\u3131\u314f\ufffd"),
            (euc_kr, b"\xc9\xa1", (0, 1, "illegal"), "\ufffd\ufffd"),
            (cp949, b"\xc9\xa1", (0, 1, "illegal"), "\ufffd\ufffd"),
            (cp949, b"\xc6\x53", (0, 1, "illegal"), "\ufffdS"),
            (euc_kr, b"\x81\x41", (0, 1, "illegal"), "\ufffdA"),
            (euc_kr, b"\xb0", (0, 1, "incomplete"), "\ufffd"),
            (johab, b"\xd8\x31", (0, 1, "illegal"), "\ufffd1"),
            (johab, b"\xda\xa1", (0, 1, "illegal"), "\ufffd\ufffd"),
            (johab, b"\xdf\x31", (0, 1, "illegal"), "\ufffd1"),
            (johab, b"\xfa\x31", (0, 1, "illegal"), "\ufffd1"),
            (johab, b"\xd9\x7f", (0, 1, "illegal"), "\ufffd\x7f"),
            (johab, b"\xd9\x85", (0, 1, "illegal"), "\ufffd\ufffd"),
            (johab, b"\x80\x41", (0, 1, "illegal"), "\ufffdA"),  # an initial of none
            (johab, b"\x84\x62", (0, 1, "illegal"), "\ufffdb"),  # fill, vowel and final
        ]
        for codec, data, error, replaced in cases:
            common.assert_decode_errors(self, codec, [(data, error, replaced)])

    def test_long_text_of_syllables(self):
        rng = random.Random(50)
        syllables = "".join(chr(rng.randrange(0xAC00, 0xD7A4)) for _ in range(1 << 16))
        text = syllables * 160  # more than 64 MB of euc_kr
        data, n = euc_kr.encode(text)
        self.assertGreater(len(data), 64 << 20)
        self.assertEqual(euc_kr.decode(data), (text, len(data)))

    def test_random_bytes_under_replace(self):
        rng = random.Random(51)
        for codec in (euc_kr, cp949, johab):
            for _ in range(300):
                data = bytes(rng.choice((rng.randrange(256), 0xA4, 0xD4, 0xA1, 0xBF, 0x84))
                             for _ in range(rng.randrange(40)))
                for errors in ("replace", "ignore", "backslashreplace"):
                    self.assertIsInstance(codec.decode(data, errors)[0], str)


class PiecewiseTest(unittest.TestCase):
    """Incremental coding in random pieces equals whole coding; make-up sequences fall across
    the splits."""

    BYTES = (0xA4, 0xD4, 0xA1, 0xBF, 0xA2, 0xB0, 0x81, 0x41, 0x88, 0x61, 0xD9, 0x31)
    CHARS = (0xAC00, 0xAC02, 0xD7A3, 0x3131, 0x3164, 0x3000, 0x4E00, 0x20AC, 0x327E, 0x5C, 0x61)

    def test_decoding_in_pieces(self):
        rng = random.Random(52)
        for name in ("euc_kr", "cp949", "johab"):
            codec = hanguk.getcodec(name)
            dec = codecs.getincrementaldecoder(name)
            with self.subTest(codec=name):
                for _ in range(500):
                    data = bytes(rng.choice((rng.randrange(0x80), rng.randrange(0x80, 0x100))
                                            + self.BYTES) for _ in range(rng.randrange(24)))
                    d = dec("replace")
                    parts = common.pieces(rng, data)
                    got = "".join(d.decode(p) for p in parts) + d.decode(b"", True)
                    self.assertEqual(got, codec.decode(data, "replace")[0], (data, parts))

    def test_encoding_in_pieces(self):
        rng = random.Random(53)
        for name in ("euc_kr", "cp949", "johab"):
            codec = hanguk.getcodec(name)
            enc = codecs.getincrementalencoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    text = "".join(chr(rng.choice(self.CHARS + (rng.randrange(0x80),
                                                                rng.randrange(0xAC00, 0xD7A4))))
                                   for _ in range(rng.randrange(16)))
                    e = enc("replace")
                    parts = common.pieces(rng, text)
                    got = b"".join(e.encode(p) for p in parts) + e.encode("", True)
                    self.assertEqual(got, codec.encode(text, "replace")[0], (text, parts))


class ModuleTest(unittest.TestCase):
    def test_lists_and_aliases(self):
        self.assertEqual(sorted(n for n in dir(hanguk) if n.startswith("__map_")),
                         ["__map_cp949", "__map_cp949ext", "__map_ksx1001"])
        for alias, name in (("uhc", "cp949"), ("ks_c_5601_1987", "euc_kr"), ("korean", "euc_kr"),
                            ("cp1361", "johab"), ("euckr", "euc_kr")):
            with self.subTest(alias=alias):
                self.assertEqual(codecs.lookup(alias).name, name)
        self.assertEqual("\uac02".encode("uhc"), b"\x81A")


if __name__ == "__main__":
    unittest.main()
