"""big5hkscs against glibc's iconv BIG5-HKSCS, each side alone and strict: every one- and
two-byte sequence decoded, every code point up to U+2FFFF but the surrogates, and U+30000,
encoded; the four base-and-mark pairs both ways.  Every difference must be listed in
iconv_known_xianggang.txt, and every listed one must still occur; the characters of the codes
HKSCS-2008 added, which glibc encodes, are told by their codes."""
import os
import unittest

import common

xianggang = common.module("_glyphs_xianggang")

KNOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iconv_known_xianggang.txt")
SHORT = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
CODE_POINTS = [c for c in range(0x30000) if not 0xD800 <= c < 0xE000] + [0x30000]
HKSCS_2008 = {bytes([0x87, b]) for b in (*range(0x7A, 0x7F), *range(0xA1, 0xE0))}


class OracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.known = common.known_differences(KNOWN)
        cls.codec = xianggang.getcodec("big5hkscs")

    def test_decode(self):
        theirs = [None if x is None else x.decode("utf-32-le")
                  for x in common.iconv_lines("BIG5-HKSCS", "UTF-32LE", SHORT)]
        diffs = common.decode_differences(self.codec, SHORT, theirs)
        common.assert_explained(self, "big5hkscs", "decode", diffs, self.known)

    def test_encode(self):
        theirs = common.iconv_lines("UTF-32LE", "BIG5-HKSCS",
                                    [c.to_bytes(4, "little") for c in CODE_POINTS])
        diffs = common.encode_differences(self.codec, CODE_POINTS, theirs)
        added = {(None, cp) for cp, code in zip(CODE_POINTS, theirs) if code in HKSCS_2008}
        self.assertEqual(len(added), 68)
        self.assertLessEqual(added, diffs)
        for _, cp in added:
            with self.assertRaises(UnicodeEncodeError):
                self.codec.encode(chr(cp))
        diffs -= added
        common.assert_explained(self, "big5hkscs", "encode", diffs, self.known)

    def test_pairs_agree(self):
        pairs = ["\xca\u0304", "\xca\u030c", "\xea\u0304", "\xea\u030c"]
        codes = [b"\x88\x62", b"\x88\x64", b"\x88\xa3", b"\x88\xa5"]
        theirs = common.iconv_lines("UTF-32LE", "BIG5-HKSCS",
                                    [p.encode("utf-32-le") for p in pairs])
        self.assertEqual(theirs, codes)
        self.assertEqual([self.codec.encode(p)[0] for p in pairs], codes)
        back = common.iconv_lines("BIG5-HKSCS", "UTF-32LE", codes)
        self.assertEqual([b.decode("utf-32-le") for b in back], pairs)
        self.assertEqual([self.codec.decode(c)[0] for c in codes], pairs)


if __name__ == "__main__":
    unittest.main()
