"""euc_kr, cp949 and johab against glibc's iconv EUC-KR, UHC and JOHAB, each side alone and
strict: every one- and two-byte sequence decoded, every BMP code point and a few beyond encoded;
every Hangul syllable round-trips through euc_kr.  Every difference must be listed in
iconv_known_hanguk.txt, and every listed one must still occur."""
import os
import unittest

import common

hanguk = common.module("_glyphs_hanguk")

KNOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iconv_known_hanguk.txt")
SHORT = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
CODE_POINTS = [c for c in range(0x10000) if not 0xD800 <= c < 0xE000] + [0x10000, 0x20000]


def glibc_decoded(charset):
    out = common.iconv_lines(charset, "UTF-32LE", SHORT)
    return [None if x is None else x.decode("utf-32-le") for x in out]


def glibc_encoded(charset):
    return common.iconv_lines("UTF-32LE", charset, [c.to_bytes(4, "little") for c in CODE_POINTS])


class OracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.known = common.known_differences(KNOWN)

    def test_against_glibc(self):
        for name, charset in (("euc_kr", "EUC-KR"), ("cp949", "UHC"), ("johab", "JOHAB")):
            codec = hanguk.getcodec(name)
            with self.subTest(codec=name, direction="decode"):
                diffs = common.decode_differences(codec, SHORT, glibc_decoded(charset))
                common.assert_explained(self, name, "decode", diffs, self.known)
            with self.subTest(codec=name, direction="encode"):
                diffs = common.encode_differences(codec, CODE_POINTS, glibc_encoded(charset))
                common.assert_explained(self, name, "encode", diffs, self.known)

    def test_every_syllable_round_trips_through_euc_kr(self):
        codec = hanguk.getcodec("euc_kr")
        text = "".join(map(chr, range(0xAC00, 0xD7A4)))
        data, n = codec.encode(text)
        self.assertEqual(n, 11172)
        self.assertEqual(len(data), 2 * 2350 + 8 * 8822)  # KS X 1001 has 2,350 syllables
        self.assertEqual(codec.decode(data), (text, len(data)))


if __name__ == "__main__":
    unittest.main()
