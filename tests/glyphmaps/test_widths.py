"""Decoding text whose characters need each width of str in turn (ASCII, Latin-1, the BMP,
beyond it, and big5hkscs's letter-and-mark codes), whole and in pieces, against glibc's iconv on
the same bytes (hz, which glibc lacks, against the text it was made from); error handlers whose
replacements are wider or narrower than the text around them."""
import codecs
import random
import unittest

import common

common.registered()
huaxia = common.module("_glyphs_huaxia")
xianggang = common.module("_glyphs_xianggang")
formosa = common.module("_glyphs_formosa")
hanguk = common.module("_glyphs_hanguk")

# Candidate characters by the width of str they need; each codec keeps those it encodes and
# glibc decodes back alike.
CANDIDATES = {
    "ascii": "az~{}\n\x00\x7f",
    "latin1": "".join(map(chr, (0x80, 0xA4, 0xA7, 0xB0, 0xB7, 0xD7, 0xE0, 0xE9, 0xFC, 0xFF))),
    "bmp": "\u4e2d\u6587\u554a\u2014\u00a0\u3400\u9fa5\u5341\u3000\uffe5\u0101\u0304\uac00\ud7a3",
    "wide": "\U00020000\U0002a6d6\U0001f600\U0010ffff\U00020021\U0002000c\U00027607",
}
CODECS = [  # codec name, module, glibc charset (None: none)
    ("gbk", huaxia, "GBK"),
    ("gb18030", huaxia, "GB18030"),
    ("hz", huaxia, None),
    ("big5hkscs", xianggang, "BIG5-HKSCS"),
    ("big5", formosa, "BIG5"),
    ("cp949", hanguk, "UHC"),
]
PAIRS = ["\xca\u0304", "\xca\u030c", "\xea\u0304", "\xea\u030c"]


def glibc(charset, chunks):
    return [None if x is None else x.decode("utf-32-le")
            for x in common.iconv_lines(charset, "UTF-32LE", chunks)]


def pools(name, codec, charset):
    """The usable candidates of each width (big5hkscs's pairs among the Latin-1 ones, which they
    start with), and the plane-2 characters of HKSCS codes for big5hkscs."""
    out = {}
    for width, chars in CANDIDATES.items():
        chars = list(chars) + (PAIRS if name == "big5hkscs" and width == "latin1" else [])
        if name == "big5hkscs" and width == "wide":
            chars += [codec.decode(bytes([0x88 + i % 24, 0x40 + i % 63]), "ignore")[0]
                      for i in range(0, 1500, 7)]
            chars = [c for c in chars if c > "\uffff"]
        kept = []
        for c in chars:
            try:
                kept.append((c, codec.encode(c)[0]))
            except UnicodeEncodeError:
                pass
        if charset:
            back = glibc(charset, [code for _, code in kept])
            kept = [(c, code) for (c, code), b in zip(kept, back) if b == c]
        out[width] = [c for c, _ in kept]
    return out


def texts(rng, pool, count):
    """Texts of runs of one width each, the widths in random order."""
    widths = [w for w in pool if pool[w]]
    for _ in range(count):
        yield "".join("".join(rng.choice(pool[w]) for _ in range(rng.randint(1, 5)))
                      for w in (rng.choice(widths) for _ in range(rng.randint(1, 7))))


class WidthsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = []
        rng = random.Random(2026)
        for name, module, charset in CODECS:
            codec = module.getcodec(name)
            pool = pools(name, codec, charset)
            cls.cases.append((name, codec, charset, pool, list(texts(rng, pool, 300))))

    def test_every_width_is_available(self):
        for name, _, _, pool, _ in self.cases:
            with self.subTest(codec=name):
                want = {"ascii", "latin1", "bmp"} | ({"wide"} if name in ("gb18030", "big5hkscs")
                                                     else set())
                self.assertEqual({w for w in pool if pool[w]} & want, want)

    def test_whole_and_in_pieces(self):
        rng = random.Random(47)
        for name, codec, charset, _, samples in self.cases:
            data = [codec.encode(t)[0] for t in samples]
            expected = glibc(charset, data) if charset else samples
            with self.subTest(codec=name):
                for t, b, e in zip(samples, data, expected):
                    got = codec.decode(b)[0]
                    self.assertEqual(got, e, (t, b))
                    self.assertEqual(common.decoded_in_pieces(
                        rng, codecs.getincrementaldecoder(name)(), b)[0], e, (t, b))
                # All at once: the buffer widens late in a long text, too.
                self.assertEqual(codec.decode(b"".join(data))[0], "".join(expected))

    def test_replacements_of_any_width(self):
        replacements = ["\U0001f600", "?", "\xe9", "\u4e2d" * 40, ""]
        for i, r in enumerate(replacements):
            codecs.register_error(f"test.widths.{i}", lambda e, r=r: (r, e.end))
        rng = random.Random(48)
        for name, codec, charset, _, samples in self.cases:
            bad = b"\x80" if name == "hz" else b"\xff"
            with self.subTest(codec=name):
                for n in range(0, 120, 2):
                    a, b = samples[n], samples[n + 1]
                    parts = [codec.encode(a)[0], codec.encode(b)[0]]
                    around = glibc(charset, parts) if charset else [a, b]
                    data = parts[0] + bad + parts[1]
                    i = rng.randrange(len(replacements))
                    got = codec.decode(data, f"test.widths.{i}")[0]
                    self.assertEqual(got, around[0] + replacements[i] + around[1], data)
                    d = codecs.getincrementaldecoder(name)(f"test.widths.{i}")
                    self.assertEqual(common.decoded_in_pieces(rng, d, data)[0], got, data)


if __name__ == "__main__":
    unittest.main()
