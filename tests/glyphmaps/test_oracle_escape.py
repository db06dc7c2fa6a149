"""The ISO-2022 codecs against glibc's iconv, one code point at a time (U+0080 to U+2FFFF but
the surrogates): what ours encodes glibc decodes back to the same character, and what glibc
encodes ours decodes back.  iso2022_jp_1 and iso2022_jp_ext are held to the first direction
only, against ISO-2022-JP-2.  Every disagreement must be in KNOWN, and every row of KNOWN must
still occur."""
import unittest

import common

escape = common.module("_glyphs_escape")

CODE_POINTS = [c for c in range(0x80, 0x30000) if not 0xD800 <= c < 0xE000]
PAIRS = [  # codec, glibc charset, both directions
    ("iso2022_kr", "ISO-2022-KR", True),
    ("iso2022_jp", "ISO-2022-JP", True),
    ("iso2022_jp_2", "ISO-2022-JP-2", True),
    ("iso2022_jp_3", "ISO-2022-JP-3", True),
    ("iso2022_jp_2004", "ISO-2022-JP-3", True),
    ("iso2022_jp_1", "ISO-2022-JP-2", False),
    ("iso2022_jp_ext", "ISO-2022-JP-2", False),
]
# (codec, direction, what, reason).  Direction "ours": ours encodes and glibc does not decode
# it back; "theirs": glibc encodes and ours does not decode it back.  `what` is a code point,
# a (first, last) run, or the escape sequence of the bytes in question (ours, or glibc's).
KNOWN = [
    ("iso2022_kr", "theirs", 0x327E, "U+327E came into KS X 1001 in 2002"),
    ("iso2022_jp_2", "theirs", 0x327E, "U+327E came into KS X 1001 in 2002"),
    ("iso2022_jp_2", "ours", b"\x1b$(A", "GB2312 is designated with ESC $ ( A, which glibc "
     "does not read (it writes ESC $ A)"),
    ("iso2022_jp_2", "theirs", b"\x1b(I", "glibc writes JIS X 0201 katakana, which "
     "iso2022_jp_2 does not read"),
    ("iso2022_jp_2", "theirs", 0x20AC, "an ISO 8859-7:2003 addition; ours is the 1987 form"),
    ("iso2022_jp_2", "theirs", 0x20AF, "an ISO 8859-7:2003 addition; ours is the 1987 form"),
    ("iso2022_jp_2", "theirs", 0x037A, "an ISO 8859-7:2003 addition; ours is the 1987 form"),
    ("iso2022_jp_2", "theirs", 0xFF5E, "glibc's JIS X 0212 0x2237, which ours reads as U+007E"),
    ("iso2022_jp_3", "ours", 0x9B1D, "JIS X 0213:2000 has U+9B1D at plane 2 7D3B, glibc "
     "U+9B1C"),
    ("iso2022_jp_3", "theirs", 0x9B1C, "7D3B is U+9B1D in JIS X 0213:2000"),
    ("iso2022_jp_3", "theirs", b"\x1b(J", "glibc writes JIS X 0201 Roman, which neither "
     "JIS X 0213 codec reads"),
    ("iso2022_jp_3", "theirs", b"\x1b(I", "glibc writes JIS X 0201 katakana, which neither "
     "JIS X 0213 codec reads"),
    ("iso2022_jp_3", "theirs", b"\x1b$(Q", "the JIS X 0213:2004 additions, which "
     "iso2022_jp_3 refuses"),
    ("iso2022_jp_3", "theirs", 0x2014, "glibc's plane-1 0x213D; ours reads U+2015 there"),
    ("iso2022_jp_3", "theirs", 0xFF5E, "glibc's plane-1 0x2232; ours reads U+007E there"),
    ("iso2022_jp_2004", "theirs", b"\x1b$(O", "glibc writes JIS X 0213:2000 plane 1, which "
     "iso2022_jp_2004 does not read"),
    ("iso2022_jp_2004", "theirs", b"\x1b(J", "glibc writes JIS X 0201 Roman, which neither "
     "JIS X 0213 codec reads"),
    ("iso2022_jp_2004", "theirs", b"\x1b(I", "glibc writes JIS X 0201 katakana, which neither "
     "JIS X 0213 codec reads"),
]


def glibc_decoded(charset, chunks):
    out = common.iconv_lines(charset, "UTF-32LE", chunks)
    return [None if x is None else x.decode("utf-32-le") for x in out]


def covers(what, cp, data):
    if isinstance(what, bytes):
        return what in data
    lo, hi = what if isinstance(what, tuple) else (what, what)
    return lo <= cp <= hi


class OracleTest(unittest.TestCase):
    def differences(self, name, charset, both):
        """{"ours": {code point: our bytes}, "theirs": {code point: glibc's bytes}} of the
        characters that do not come back."""
        codec = escape.getcodec(name)
        found = {"ours": {}, "theirs": {}}
        coded = []
        for cp in CODE_POINTS:
            try:
                coded.append((cp, codec.encode(chr(cp))[0]))
            except UnicodeEncodeError:
                pass
        back = glibc_decoded(charset, [b for _, b in coded])
        found["ours"] = {cp: b for (cp, b), text in zip(coded, back) if text != chr(cp)}
        if both:
            theirs = common.iconv_lines("UTF-32LE", charset,
                                        [chr(cp).encode("utf-32-le") for cp in CODE_POINTS])
            for cp, data in zip(CODE_POINTS, theirs):
                if data is None:
                    continue
                try:
                    text = codec.decode(data)[0]
                except UnicodeDecodeError:
                    text = None
                if text != chr(cp):
                    found["theirs"][cp] = data
        return found

    def test_round_trips_through_glibc(self):
        for name, charset, both in PAIRS:
            with self.subTest(codec=name):
                found = self.differences(name, charset, both)
                for direction, diffs in found.items():
                    rows = [k for k in KNOWN if k[0] == name and k[1] == direction]
                    left = sorted(cp for cp, data in diffs.items()
                                  if not any(covers(r[2], cp, data) for r in rows))
                    gone = [r[3] for r in rows
                            if not any(covers(r[2], cp, data) for cp, data in diffs.items())]
                    self.assertEqual(["U+%04X" % cp for cp in left[:40]], [],
                                     f"{name} {direction}: not in KNOWN ({len(left)})")
                    self.assertEqual(gone, [], f"{name} {direction}: rows that no longer occur")


if __name__ == "__main__":
    unittest.main()
