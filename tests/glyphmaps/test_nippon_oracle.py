"""The Japanese codecs against glibc's iconv: every one- and two-byte sequence (and, for the EUC
codecs, every sequence 8F xx yy) decoded, every code point up to U+2FFFF but the surrogates
encoded, each alone and strict.  Every difference must be listed in iconv_known.txt or belong to
one of two counted classes (the EUC JIS X 0213 codecs' JIS X 0212 fall-back, cp932's choice of
NEC-selected codes), and every listed one must still occur.  The 2000 variants, compared with
the 2004 converters, differ exactly where the 2004 codecs do and at the 2000 points."""
import unittest

import common

nippon = common.module("_glyphs_nippon")

GLIBC = {"shift_jis": "SJIS", "cp932": "CP932", "euc_jp": "EUC-JP",
         "euc_jis_2004": "EUC-JISX0213", "shift_jis_2004": "SHIFT_JISX0213"}
VARIANTS = {"euc_jisx0213": "euc_jis_2004", "shift_jisx0213": "shift_jis_2004"}

ONE_TWO = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(256)
                                              for b in range(256)]
THREE = [bytes([0x8F, a, b]) for a in range(256) for b in range(256)]
CODE_POINTS = [c for c in range(0x30000) if not 0xD800 <= c < 0xE000]

# Where JIS X 0213:2000 differs from 2004: decode codes (hex bytes) and encode code points.
Y2000_DECODE = {
    "euc_jisx0213": "AEA1 AFFE CFD4 CFFE F4A7 FEFA FEFB FEFC FEFD FEFE 8FFDBB",
    "shift_jisx0213": "879F 889E 9873 989E EAA5 EFF8 EFF9 EFFA EFFB EFFC FC5A",
}
Y2000_ENCODE = [0x4FF1, 0x525D, 0x541E, 0x5653, 0x59F8, 0x5C5B, 0x5E77, 0x7626, 0x7E6B, 0x9B1C,
                0x9B1D, 0x20B9F]


def decoder(codec):
    def decode(seq):
        try:
            return codec.decode(seq)[0]
        except UnicodeDecodeError:
            return None
    return decode


def encoder(codec):
    def encode(text):
        try:
            return codec.encode(text)[0]
        except UnicodeEncodeError:
            return None
    return encode


def decode_diffs(name, sequences, theirs):
    """{(width, code): (ours, theirs)}.  A two-byte sequence whose first byte stands alone in
    either codec counts as that byte's difference, or else as the second byte's."""
    ours = decoder(nippon.getcodec(name))
    alone = {s: t for s, t in zip(sequences, theirs) if len(s) == 1}
    diffs = {}
    for seq, t in zip(sequences, theirs):
        o = ours(seq)
        if o == t:
            continue
        key = seq
        if len(seq) == 2:
            first = seq[:1]
            if ours(first) is not None or alone[first] is not None:
                key = first if ours(first) != alone[first] else seq[1:]
        diffs[(len(key), int.from_bytes(key, "big"))] = (o, t)
    return diffs


def encode_diffs(name, theirs):
    ours = encoder(nippon.getcodec(name))
    diffs = {}
    for cp, t in zip(CODE_POINTS, theirs):
        o = ours(chr(cp))
        if o != t:
            diffs[(None, cp)] = (o, t)
    return diffs


class OracleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.known = common.known_differences()
        cls.decoded, cls.encoded = {}, {}
        for name, charset in GLIBC.items():
            seqs = ONE_TWO + (THREE if name.startswith("euc") else [])
            out = common.iconv_lines(charset, "UTF-32LE", seqs)
            cls.decoded[name] = (seqs, [None if x is None else x.decode("utf-32-le")
                                        for x in out])
            cls.encoded[name] = common.iconv_lines(
                "UTF-32LE", charset, [c.to_bytes(4, "little") for c in CODE_POINTS])

    def diffs(self, name, direction):
        base = VARIANTS.get(name, name)
        if direction == "decode":
            return decode_diffs(name, *self.decoded[base])
        return encode_diffs(name, self.encoded[base])

    def check(self, name, direction, diffs):
        left, gone = common.unexplained(diffs, self.known.get((name, direction), []))
        show = ["%0*X" % (2 * w, c) if w else "U+%04X" % c for w, c in left[:40]]
        self.assertEqual(show, [], f"{name} {direction}: differences not in iconv_known.txt")
        self.assertEqual(gone, [], f"{name} {direction}: listed differences that are gone")

    def jisx0212_fallback(self, diffs, direction):
        """The differences where glibc fails and ours is euc_jp's JIS X 0212 reading."""
        euc_jp = nippon.getcodec("euc_jp")
        out = set()
        for (width, code), (ours, theirs) in diffs.items():
            if theirs is not None or ours is None:
                continue
            if direction == "decode" and width == 3:
                if decoder(euc_jp)(code.to_bytes(3, "big")) == ours:
                    out.add((width, code))
            elif direction == "encode" and len(ours) == 3 and ours[0] == 0x8F:
                if encoder(euc_jp)(chr(code)) == ours:
                    out.add((width, code))
        return out

    def test_plain_codecs(self):
        for name in ("shift_jis", "euc_jp", "shift_jis_2004"):
            for direction in ("decode", "encode"):
                with self.subTest(codec=name, direction=direction):
                    self.check(name, direction, self.diffs(name, direction))

    def test_euc_jis_2004_falls_back_on_jisx0212(self):
        for direction, count in (("decode", 6067), ("encode", 3158)):
            with self.subTest(direction=direction):
                diffs = self.diffs("euc_jis_2004", direction)
                fallback = self.jisx0212_fallback(diffs, direction)
                self.assertEqual(len(fallback), count)
                self.check("euc_jis_2004", direction, set(diffs) - fallback)

    def test_cp932_prefers_the_nec_selected_codes(self):
        diffs = self.diffs("cp932", "encode")
        decode = decoder(nippon.getcodec("cp932"))
        nec = {k for k, (ours, theirs) in diffs.items()
               if ours and theirs and ours[0] in (0xED, 0xEE) and 0xFA <= theirs[0] <= 0xFC
               and decode(ours) == decode(theirs) == chr(k[1])}
        self.assertEqual(len(nec), 373)
        self.check("cp932", "encode", set(diffs) - nec)
        self.check("cp932", "decode", self.diffs("cp932", "decode"))

    def test_2000_variants_differ_at_the_2000_points(self):
        for name, base in VARIANTS.items():
            points = {"decode": {(len(h) // 2, int(h, 16)) for h in Y2000_DECODE[name].split()},
                      "encode": {(None, c) for c in Y2000_ENCODE}}
            for direction in ("decode", "encode"):
                with self.subTest(codec=name, direction=direction):
                    ours, theirs = self.diffs(name, direction), self.diffs(base, direction)
                    self.assertEqual(set(ours) ^ set(theirs), points[direction])
                    self.assertTrue(points[direction] <= set(ours))


if __name__ == "__main__":
    unittest.main()
