"""_glyphs_huaxia: gb2312, gbk, gb18030 and hz, whole, under the error handlers, in pieces, with
the hz mode carried in the codec state, and the module's lists."""
import codecs
import random
import unittest

import common

glyphcodecs = common.registered()
huaxia = common.module("_glyphs_huaxia")
gb2312, gbk, gb18030, hz = (huaxia.getcodec(n) for n in ("gb2312", "gbk", "gb18030", "hz"))


class TablesTest(unittest.TestCase):
    def test_encode(self):
        cases = [  # codec, text, result
            (gb2312, "\u554a\u2015\u30fb", b"\xb0\xa1\xa1\xaa\xa1\xa4"),
            (gbk, "\u2014\xb7\u2015\u4e02", b"\xa1\xaa\xa1\xa4\xa8\x44\x81\x40"),
            (gb18030, "\x80\u30fb\u1e3f\ue7c7\u20ac", b"\x810\x810\x819\xa79\x815\xf47\xa8\xbc\xa2\xe3"),
            (gb18030, "\U00010000\U0010ffff\uffff\ue5e5\u2e81",
             b"\x900\x810\xe32\x9a5\x841\xa49\xa3\xa0\xfe\x50"),
            (gb18030, "\ue78d\u9fb4\ufe10", b"\xa6\xd9\x825\x907\x841\x826"),
            (gb18030, "a\u4e00\u00a4", b"a\xd2\xbb\xa1\xe8"),
        ]
        for codec, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(codec.encode(text), (want, len(text)))
                self.assertEqual(codec.decode(want), (text, len(want)))

    def test_decode_only(self):
        cases = [
            (gbk, b"\xa1\xa4\xa1\xaa", "\xb7\u2014"),  # gb2312 has U+30FB, U+2015 there
            (gb2312, b"\xa1\xa4\xa1\xaa", "\u30fb\u2015"),
            (gb18030, b"\x841\xa49\xa1\x40", "\uffff\ue4c6"),
            (gb18030, b"\xe32\x9a4", "\U0010fffe"),
        ]
        for codec, data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(codec.decode(data), (want, len(data)))

    def test_unencodable(self):
        for codec, ch in ((gb2312, "\u2014"), (gb2312, "\xb7"), (gb2312, "\u4e02"),
                          (gbk, "\u30fb"), (gbk, "\U00020000"), (gb2312, "\U00010000"),
                          (gb18030, "\ud800"), (gb18030, "\udfff"), (hz, "\xb7"), (hz, "\u20ac"),
                          (hz, "\U00020000")):
            with self.subTest(codec=codec, ch=ch):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    codec.encode("a" + ch + "b")
                e = cm.exception
                self.assertEqual((e.start, e.end, e.reason), (1, 2, "illegal multibyte sequence"))
                self.assertEqual(codec.encode("a" + ch + "b", "replace")[0][-1:], b"b")

    def test_bad_bytes(self):
        cases = [  # codec, input, (start, end, reason) of the strict error, replace result
            (gb18030, b"\x810\x81", (0, 3, "incomplete"), "\ufffd"),
            (gb18030, b"\x810\x81A", (0, 1, "illegal"), "\ufffd0\u4e04"),  # then 81 41
            (gb18030, b"\x810A", (0, 3, "incomplete"), "\ufffd"),  # length before content
            (gb18030, b"\x810\xff0", (0, 1, "illegal"), "\ufffd0\ufffd"),  # FF 30 is short
            (gb18030, b"\x841\xa50", (0, 1, "illegal"), "\ufffd1\ufffd"),
            (gb18030, b"\x850\x810", (0, 1, "illegal"), "\ufffd0\ufffd"),
            (gb18030, b"\x8f9\xfe9", (0, 1, "illegal"), "\ufffd9\ufffd"),
            (gb18030, b"\xe32\x9a6", (0, 1, "illegal"), "\ufffd2\ufffd"),
            (gb18030, b"\xfe9\xfe9", (0, 1, "illegal"), "\ufffd9\ufffd"),
            (gb18030, b"\x800\x810", (0, 1, "illegal"), "\ufffd0\ufffd"),
            (gb18030, b"\xff\xa1", (0, 1, "illegal"), "\ufffd\ufffd"),
            (gbk, b"\xa1\x40", (0, 1, "illegal"), "\ufffd@"),
            (gbk, b"\x80\xa1\xa1", (0, 1, "illegal"), "\ufffd\u3000"),
            (gbk, b"\xa1", (0, 1, "incomplete"), "\ufffd"),
            (gb2312, b"\xa1\x40", (0, 1, "illegal"), "\ufffd@"),
            (gb2312, b"\x81\x40", (0, 1, "illegal"), "\ufffd@"),
            (hz, b"~{~~~}", (2, 3, "illegal"), "\ufffd\ufffd"),
            (hz, b"~x", (0, 1, "illegal"), "\ufffdx"),
            (hz, b"~}", (0, 1, "illegal"), "\ufffd}"),
            (hz, b"~{\xb0\xa1", (2, 3, "illegal"), "\ufffd\ufffd"),
            (hz, b"~{0~}", (4, 5, "incomplete"), gb2312.decode(b"\xb0\xfe")[0] + "\ufffd"),
            (hz, b"~", (0, 1, "incomplete"), "\ufffd"),
            (hz, b"\x80a", (0, 1, "illegal"), "\ufffda"),
            (hz, b"~{!\x7f", (2, 3, "illegal"), "\ufffd\ufffd"),
        ]
        for codec, data, (start, end, reason), replaced in cases:
            with self.subTest(data=data):
                with self.assertRaises(UnicodeDecodeError) as cm:
                    codec.decode(data)
                e = cm.exception
                self.assertEqual((e.start, e.end), (start, end))
                self.assertEqual(e.reason, reason + " multibyte sequence")
                self.assertEqual(codec.decode(data, "replace"), (replaced, len(data)))
                self.assertEqual(codec.decode(data, "ignore")[0], replaced.replace("\ufffd", ""))

    def test_every_four_byte_bmp_code_round_trips(self):
        text = "".join(chr(c) for c in range(0x80, 0x10000) if not 0xD800 <= c < 0xE000)
        data = gb18030.encode(text)[0]
        self.assertEqual(gb18030.decode(data)[0], text)
        # 39,420 four-byte codes and the rest two-byte.
        self.assertEqual(len(data), 4 * 39420 + 2 * (len(text) - 39420))

    def test_long_text_with_four_byte_codes(self):
        text = "\u0080\u30fb\U0010ffff\u554aa" * (1 << 22)
        data, n = gb18030.encode(text)
        self.assertEqual((len(data), n), (15 * (1 << 22), len(text)))
        self.assertEqual(gb18030.decode(data), (text, len(data)))
        text = "\u00a5\U00020000" * (1 << 23)  # 64 MB of four-byte codes
        data = gb18030.encode(text)[0]
        self.assertEqual(len(data), 64 << 20)
        self.assertEqual(gb18030.decode(data)[0], text)

    def test_random_bytes_under_replace(self):
        rng = random.Random(47)
        for codec in (gb2312, gbk, gb18030, hz):
            for _ in range(300):
                data = bytes(rng.choice((rng.randrange(256), 0x7E, 0x7B, 0x7D, 0x30, 0x81))
                             for _ in range(rng.randrange(40)))
                for errors in ("replace", "ignore", "backslashreplace"):
                    self.assertIsInstance(codec.decode(data, errors)[0], str)


class HzTest(unittest.TestCase):
    def test_whole(self):
        cases = [  # text, bytes
            ("\u554a", b"~{0!~}"),
            ("\u554a\u554a", b"~{0!0!~}"),
            ("a~b", b"a~~b"),
            ("\u554ab\u554a~", b"~{0!~}b~{0!~}~~"),
            ("", b""),
        ]
        for text, data in cases:
            with self.subTest(text=text):
                self.assertEqual(hz.encode(text), (data, len(text)))
                self.assertEqual(hz.decode(data), (text, len(data)))
        self.assertEqual(hz.decode(b"a~\nb~~"), ("ab~", 6))
        self.assertEqual(hz.decode(b"~{0!~}a~\nb~~"), ("\u554aab~", 12))
        self.assertEqual(hz.encode("\u554a\u20acx", "replace"), (b"~{0!~}?x", 3))

    def test_incremental_encoder_closes_gb_mode_at_the_end(self):
        e = codecs.getincrementalencoder("hz")()
        self.assertEqual((e.encode("\u554a"), e.encode("\u554a"), e.encode("", True)),
                         (b"~{0!", b"0!", b"~}"))
        self.assertEqual(e.encode("\u554a"), b"~{0!")
        e.reset()
        self.assertEqual(e.encode("a", True), b"a")

    def test_any_non_zero_mode_byte_is_gb_mode(self):
        for mode in (1, 2, 0x80, 0xFF):
            with self.subTest(mode=mode):
                d = codecs.getincrementaldecoder("hz")()
                d.setstate((b"", mode))
                self.assertEqual(d.decode(b"0!~}a"), "\u554aa")
                self.assertEqual(d.getstate(), (b"", 0))
                e = codecs.getincrementalencoder("hz")()
                e.setstate(mode << 8)
                self.assertEqual(e.encode("\u554a"), b"0!")
                self.assertEqual(e.encode("a", True), b"~}a")
                e.setstate(mode << 8)
                self.assertEqual(e.encode("", True), b"~}")
        d = codecs.getincrementaldecoder("hz")()
        d.setstate((b"", 0x100))  # the mode is byte 0 alone
        self.assertEqual(d.decode(b"0!"), "0!")


class PiecewiseTest(unittest.TestCase):
    """Incremental coding in random pieces equals whole coding, for all four codecs; hz escapes
    and multibyte codes fall across the splits."""

    BYTES = {
        "gb2312": (0xB0, 0xA1, 0xA1, 0x41, 0x81),
        "gbk": (0xB0, 0xA1, 0x81, 0x40, 0x80, 0xFF),
        "gb18030": (0x81, 0x30, 0x84, 0x31, 0xA4, 0x39, 0x90, 0xE3, 0xFE),
        "hz": (0x7E, 0x7E, 0x7B, 0x7D, 0x0A, 0x30, 0x21, 0x80),
    }
    CHARS = (0x554A, 0x2014, 0x2015, 0xB7, 0x30FB, 0x80, 0x4E02, 0x20AC, 0x10000, 0xE7C7, 0x7E,
             0x61)

    def test_decoding_in_pieces(self):
        rng = random.Random(48)
        for name, alphabet in self.BYTES.items():
            codec = huaxia.getcodec(name)
            dec = codecs.getincrementaldecoder(name)
            with self.subTest(codec=name):
                for _ in range(500):
                    data = bytes(rng.choice((rng.randrange(0x80), rng.randrange(0x80, 0x100))
                                            + alphabet) for _ in range(rng.randrange(24)))
                    d = dec("replace")
                    parts = common.pieces(rng, data)
                    got = "".join(d.decode(p) for p in parts) + d.decode(b"", True)
                    self.assertEqual(got, codec.decode(data, "replace")[0], (data, parts))

    def test_encoding_in_pieces(self):
        rng = random.Random(49)
        for name in self.BYTES:
            codec = huaxia.getcodec(name)
            enc = codecs.getincrementalencoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    text = "".join(chr(rng.choice(self.CHARS + (rng.randrange(0x80),
                                                                rng.randrange(0x4E00, 0x9FA5))))
                                   for _ in range(rng.randrange(16)))
                    e = enc("replace")
                    parts = common.pieces(rng, text)
                    got = b"".join(e.encode(p) for p in parts) + e.encode("", True)
                    self.assertEqual(got, codec.encode(text, "replace")[0], (text, parts))


class ModuleTest(unittest.TestCase):
    def test_lists(self):
        self.assertEqual(sorted(n for n in dir(huaxia) if n.startswith("__map_")),
                         ["__map_gb18030ext", "__map_gb2312", "__map_gbcommon", "__map_gbkext"])
        with self.assertRaisesRegex(LookupError, r"^no such codec is supported\.$"):
            huaxia.getcodec("euc_cn")

    def test_aliases(self):
        for alias, name in (("euc_cn", "gb2312"), ("cp936", "gbk"), ("936", "gbk"),
                            ("gb18030_2000", "gb18030"), ("hz_gb_2312", "hz"),
                            ("chinese", "gb2312"), ("ms936", "gbk"), ("hzgb", "hz")):
            with self.subTest(alias=alias):
                self.assertEqual(codecs.lookup(alias).name, name)
        self.assertEqual("\u554a~".encode("hz-gb-2312"), b"~{0!~}~~")
        self.assertEqual(b"\x900\x810".decode("gb18030-2000"), "\U00010000")


if __name__ == "__main__":
    unittest.main()
