"""gb2312, gbk and gb18030 against glibc's iconv EUC-CN, GBK and GB18030, each side alone and
strict: every one- and two-byte sequence and the four-byte codes decoded, the code points encoded.
Every difference must be listed in iconv_known_huaxia.txt, and every listed one must still occur.
hz, which glibc lacks, is held to glibc's EUC-CN on every GB2312 character."""
import os
import unittest

import common

huaxia = common.module("_glyphs_huaxia")

KNOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iconv_known_huaxia.txt")
SHORT = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
# Every BMP four-byte code and every 97th supplementary one, with the first past each end.
FOUR = [bytes([a, b, c, d]) for a in range(0x81, 0x85) for b in range(0x30, 0x3A)
        for c in range(0x81, 0xFF) for d in range(0x30, 0x3A)]
SUPPLEMENTARY = list(range(0, 0x100000, 97)) + [0xFFFFF, 0x100000]
BMP = [c for c in range(0x30000) if not 0xD800 <= c < 0xE000]
ALL = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]


def four_bytes(index, lead):
    b4, index = index % 10, index // 10
    b3, index = index % 126, index // 126
    b2, b1 = index % 10, index // 10
    return bytes([b1 + lead, b2 + 0x30, b3 + 0x81, b4 + 0x30])


def glibc_decoded(charset, sequences):
    out = common.iconv_lines(charset, "UTF-32LE", sequences)
    return [None if x is None else x.decode("utf-32-le") for x in out]


def glibc_encoded(charset, code_points):
    return common.iconv_lines("UTF-32LE", charset, [c.to_bytes(4, "little") for c in code_points])


class OracleTest(unittest.TestCase):
    CASES = [  # codec, glibc charset, decoded sequences, encoded code points
        ("gb2312", "EUC-CN", SHORT, BMP),
        ("gbk", "GBK", SHORT, BMP),
        ("gb18030", "GB18030", SHORT + FOUR + [four_bytes(i, 0x90) for i in SUPPLEMENTARY], ALL),
    ]

    @classmethod
    def setUpClass(cls):
        cls.known = common.known_differences(KNOWN)

    def test_against_glibc(self):
        for name, charset, sequences, code_points in self.CASES:
            codec = huaxia.getcodec(name)
            with self.subTest(codec=name, direction="decode"):
                diffs = common.decode_differences(codec, sequences,
                                                  glibc_decoded(charset, sequences))
                common.assert_explained(self, name, "decode", diffs, self.known)
            with self.subTest(codec=name, direction="encode"):
                diffs = common.encode_differences(codec, code_points,
                                                  glibc_encoded(charset, code_points))
                common.assert_explained(self, name, "encode", diffs, self.known)

    def test_hz_against_euc_cn(self):
        pairs = [bytes([a, b]) for a in range(0xA1, 0xFF) for b in range(0xA1, 0xFF)]
        chars = [(p, c) for p, c in zip(pairs, glibc_decoded("EUC-CN", pairs)) if c]
        self.assertEqual(len(chars), 7445)
        hz = huaxia.getcodec("hz")
        wrong = []
        for euc, c in chars:
            want = b"~{" + bytes(x & 0x7F for x in euc) + b"~}"
            if hz.encode(c) != (want, 1) or hz.decode(want) != (c, len(want)):
                wrong.append(euc.hex())
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
