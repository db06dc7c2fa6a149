"""_glyphs_xianggang: big5hkscs whole, under the error handlers and in pieces, its base-and-mark
pairs and plane-2 characters, and the Big5 maps it borrows from _glyphs_formosa."""
import codecs
import random
import sys
import unittest

import common

glyphcodecs = common.registered()
xianggang = common.module("_glyphs_xianggang")
formosa = common.module("_glyphs_formosa")
hanguk = common.module("_glyphs_hanguk")
hk = xianggang.getcodec("big5hkscs")


class CodingTest(unittest.TestCase):
    def test_round_trips(self):
        cases = [  # text, bytes
            ("\xca\u0304\xca\u030c\xea\u0304\xea\u030c", b"\x88\x62\x88\x64\x88\xa3\x88\xa5"),
            ("\xca\xea", b"\x88\x66\x88\xa7"),
            ("\xcax\xea", b"\x88\x66x\x88\xa7"),
            ("\u43f0\U00027267\U00027607", b"\x87\x40\x87\x45\xc8\xa4"),
            ("\u2460\u4e00a", b"\xc6\xa1\xa4\x40a"),  # C6A1 through the HKSCS table
            ("\u2550", b"\xf9\xf9"),  # in both tables: the HKSCS code wins
        ]
        for text, data in cases:
            with self.subTest(text=ascii(text)):
                self.assertEqual(hk.encode(text), (data, len(text)))
                self.assertEqual(hk.decode(data), (text, len(data)))

    def test_decode_only(self):
        cases = [  # a mark after its base letter is not a pair when it stands apart
            (b"\x88\x66\xa1\x40", "\xca\u3000"),
            (b"\xa2\xa4", "\u2550"),  # Big5's code of U+2550 still decodes
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(hk.decode(data), (want, len(data)))
        # A mark other than the two ends no pair: the letter is coded alone.
        self.assertEqual(hk.encode("\xca\u0301", "replace"), (b"\x88\x66?", 2))

    def test_unencodable(self):
        for ch in ("\U00010000", "\U00020000", "\U00030000", "\U0001f600", "\x80", "\u0304"):
            with self.subTest(ch=ascii(ch)):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    hk.encode(ch + "b")
                e = cm.exception
                self.assertEqual((e.start, e.end, e.reason), (0, 1, "illegal multibyte sequence"))
                self.assertEqual(hk.encode("a" + ch + "b", "replace"), (b"a?b", 3))
                self.assertEqual(hk.encode("a" + ch, "ignore"), (b"a", 2))

    def test_bad_bytes(self):
        cases = [  # input, (start, end, reason) of the strict error, replace result
            (b"\x87\x7a", (0, 1, "illegal"), "\ufffdz"),  # HKSCS-2008 only
            (b"\x87\xdf", (0, 1, "illegal"), "\ufffd\ufffd"),
            (b"\xc6\xa0", (0, 1, "illegal"), "\ufffd\ufffd"),
            (b"\x80\x40", (0, 1, "illegal"), "\ufffd@"),
            (b"\xff\xff", (0, 1, "illegal"), "\ufffd\ufffd"),
            (b"\x87\x66", (0, 1, "illegal"), "\ufffdf"),  # a gap in the first area
            (b"\x88", (0, 1, "incomplete"), "\ufffd"),
            (b"a\xa4", (1, 2, "incomplete"), "a\ufffd"),
        ]
        common.assert_decode_errors(self, hk, cases)

    def test_random_bytes_under_every_handler(self):
        rng = random.Random(48)
        for _ in range(400):
            data = bytes(rng.choice((rng.randrange(256), 0x87, 0x88, 0xC6, 0xC8, 0xF9, 0x62,
                                     0xA4, 0xA1)) for _ in range(rng.randrange(40)))
            for errors in ("replace", "ignore", "backslashreplace", "surrogateescape"):
                self.assertIsInstance(hk.decode(data, errors)[0], str)


class BorrowedMapsTest(unittest.TestCase):
    def setUp(self):
        self.saved = getattr(formosa, "__map_big5")
        self.addCleanup(self.restore)

    def restore(self):
        setattr(formosa, "__map_big5", self.saved)

    def test_a_wrong_capsule_refuses_the_codec(self):
        # ksx1001 is a "glyphshift.map" capsule too, but without the encode map asked for.
        for replacement in (1, getattr(hanguk, "__map_ksx1001"), None):
            with self.subTest(replacement=replacement):
                setattr(formosa, "__map_big5", replacement)
                with self.assertRaises(ValueError) as cm:
                    xianggang.getcodec("big5hkscs")
                self.assertEqual(str(cm.exception), "map data must be a Capsule.")
        # A record with both maps is borrowed as it is.
        setattr(formosa, "__map_big5", getattr(formosa, "__map_cp950ext"))
        codec = xianggang.getcodec("big5hkscs")
        self.assertEqual(codec.decode(b"\xa3\xe1"), ("\u20ac", 2))
        self.assertRaises(UnicodeDecodeError, codec.decode, b"\xa4\x40")  # Big5 only

    def test_the_codec_works_again_once_restored(self):
        setattr(formosa, "__map_big5", getattr(hanguk, "__map_ksx1001"))
        with self.assertRaises(ValueError):
            xianggang.getcodec("big5hkscs")
        delattr(formosa, "__map_big5")
        with self.assertRaises(AttributeError):
            xianggang.getcodec("big5hkscs")
        self.restore()
        codec = xianggang.getcodec("big5hkscs")
        self.assertEqual(codec.encode("\u4e00\xea"), (b"\xa4\x40\x88\xa7", 2))
        self.assertEqual(codec.decode(b"\xa4\x40\x88\xa7"), ("\u4e00\xea", 4))

    def test_a_sibling_that_cannot_be_imported(self):
        saved = sys.modules["_glyphs_formosa"]
        sys.modules["_glyphs_formosa"] = None
        try:
            before = sys.getrefcount(xianggang)
            with self.assertRaises(ImportError):
                xianggang.getcodec("big5hkscs")
            self.assertEqual(sys.getrefcount(xianggang), before)  # no codec was kept
        finally:
            sys.modules["_glyphs_formosa"] = saved


class PiecewiseTest(unittest.TestCase):
    """Incremental coding in random pieces equals whole coding; pairs fall across the splits."""

    BYTES = (0x88, 0x62, 0x66, 0xA3, 0xA7, 0x87, 0x45, 0xC6, 0xA1, 0xC8, 0xA4, 0x40)
    CHARS = (0xCA, 0xEA, 0x304, 0x30C, 0x43F0, 0x27267, 0x2460, 0x4E00, 0x10000, 0x61)

    def test_decoding_in_pieces(self):
        rng = random.Random(49)
        dec = codecs.getincrementaldecoder("big5hkscs")
        for _ in range(500):
            data = bytes(rng.choice((rng.randrange(0x80), rng.randrange(0x80, 0x100))
                                    + self.BYTES) for _ in range(rng.randrange(24)))
            got, parts = common.decoded_in_pieces(rng, dec("replace"), data)
            self.assertEqual(got, hk.decode(data, "replace")[0], (data, parts))

    def test_encoding_in_pieces(self):
        rng = random.Random(50)
        enc = codecs.getincrementalencoder("big5hkscs")
        for _ in range(500):
            text = "".join(chr(rng.choice(self.CHARS)) for _ in range(rng.randrange(16)))
            got, parts = common.encoded_in_pieces(rng, enc("replace"), text)
            self.assertEqual(got, common.encoded_as_cut("big5hkscs", enc("replace"), text, parts,
                                                        "replace"), (ascii(text), parts))

    def test_a_base_letter_that_ends_a_call(self):
        # Written at once: the text layer never makes a final call.  No mark has a code of its
        # own, so one that begins the next call goes to the error handler.
        e = codecs.getincrementalencoder("big5hkscs")()
        self.assertEqual([e.encode("\xca"), e.encode("\xca\u0304"), e.encode("\xea"),
                          e.encode("", True)], [b"\x88f", b"\x88b", b"\x88\xa7", b""])
        e.encode("\xca")
        with self.assertRaises(UnicodeEncodeError) as cm:
            e.encode("\u0304")
        self.assertEqual((cm.exception.start, cm.exception.reason),
                         (0, "illegal multibyte sequence"))
        e = codecs.getincrementalencoder("big5hkscs")("replace")
        self.assertEqual(e.encode("\xea") + e.encode("\u030c", True), b"\x88\xa7?")


class ModuleTest(unittest.TestCase):
    def test_lists_and_aliases(self):
        self.assertEqual(sorted(n for n in dir(xianggang) if n.startswith("__map_")),
                         ["__map_big5hkscs", "__map_big5hkscs_bmp", "__map_big5hkscs_nonbmp"])
        for alias in ("big5_hkscs", "hkscs", "Big5-HKSCS"):
            with self.subTest(alias=alias):
                self.assertEqual(codecs.lookup(alias).name, "big5hkscs")
        self.assertEqual("\U00027267".encode("hkscs"), b"\x87\x45")
        with self.assertRaises(LookupError):
            xianggang.getcodec("big5")


if __name__ == "__main__":
    unittest.main()
