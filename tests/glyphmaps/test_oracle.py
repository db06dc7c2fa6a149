"""Big5 and CP950 against glibc's iconv BIG5: every one- and two-byte sequence decoded, every
code point up to U+2FFFF but the surrogates encoded, each side alone and strict.  Every
difference must be listed in iconv_known.txt, and every listed one must still occur."""
import unittest

import common

formosa = common.module("_glyphs_formosa")

SEQUENCES = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256)
                                                for b in range(256)]
CODE_POINTS = [c for c in range(0x30000) if not 0xD800 <= c < 0xE000]


def glibc_decoded():
    out = common.iconv_lines("BIG5", "UTF-32LE", SEQUENCES)
    return [None if x is None else x.decode("utf-32-le") for x in out]


def glibc_encoded():
    return common.iconv_lines("UTF-32LE", "BIG5", [c.to_bytes(4, "little") for c in CODE_POINTS])


class OracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.decoded = glibc_decoded()
        cls.encoded = glibc_encoded()
        cls.known = common.known_differences()

    def check(self, name, direction, diffs):
        left, gone = common.unexplained(diffs, self.known.get((name, direction), []))
        show = ["%0*X" % (2 * w, c) if w else "U+%04X" % c for w, c in left[:40]]
        self.assertEqual(show, [], f"{name} {direction}: differences not in iconv_known.txt")
        self.assertEqual(gone, [], f"{name} {direction}: listed differences that are gone")

    def test_decode(self):
        for name in ("big5", "cp950"):
            with self.subTest(codec=name):
                codec = formosa.getcodec(name)
                diffs = set()
                for seq, theirs in zip(SEQUENCES, self.decoded):
                    try:
                        ours = codec.decode(seq)[0]
                    except UnicodeDecodeError:
                        ours = None
                    if ours != theirs:
                        # After an ASCII byte the difference is the second byte's alone.
                        key = seq[1:] if len(seq) == 2 and seq[0] < 0x80 else seq
                        diffs.add((len(key), int.from_bytes(key, "big")))
                self.check(name, "decode", diffs)

    def test_encode(self):
        for name in ("big5", "cp950"):
            with self.subTest(codec=name):
                codec = formosa.getcodec(name)
                diffs = set()
                for cp, theirs in zip(CODE_POINTS, self.encoded):
                    try:
                        ours = codec.encode(chr(cp))[0]
                    except UnicodeEncodeError:
                        ours = None
                    if ours != theirs:
                        diffs.add((None, cp))
                self.check(name, "encode", diffs)


if __name__ == "__main__":
    unittest.main()
