"""The Japanese codecs of _glyphs_nippon: the telling codes of each, the 2000 points, the JIS
X 0213 pairs (against glibc's EUC-JISX0213), error spans under every handler, round trips of
every decodable sequence, piecewise coding equal to whole, long texts and random bytes."""
import codecs
import random
import unittest

import common

glyphcodecs = common.registered()
nippon = common.module("_glyphs_nippon")
g = nippon.getcodec

NAMES = ("shift_jis", "cp932", "euc_jp", "shift_jis_2004", "euc_jis_2004", "euc_jisx0213",
         "shift_jisx0213")
EUC = ("euc_jp", "euc_jis_2004", "euc_jisx0213")
STARTERS = common.JISX0213_STARTERS
PAIRS = ([(k, 0x309A) for k in (0x304B, 0x304D, 0x304F, 0x3051, 0x3053, 0x30AB, 0x30AD, 0x30AF,
                                0x30B1, 0x30B3, 0x30BB, 0x30C4, 0x30C8, 0x31F7)] +
         [(0x00E6, 0x0300)] + [(a, b) for a in (0x0254, 0x028C, 0x0259, 0x025A)
                               for b in (0x0300, 0x0301)] +
         [(0x02E9, 0x02E5), (0x02E5, 0x02E9)])


def decodable(name):
    """Every one- and two-byte sequence (and 8F xx yy for EUC) the codec decodes, with its
    text."""
    codec = g(name)
    seqs = [bytes([b]) for b in range(256)] + [bytes([a, b]) for a in range(0x80, 256)
                                               for b in range(256)]
    if name in EUC:
        seqs += [bytes([0x8F, a, b]) for a in range(0xA1, 0xFF) for b in range(0xA1, 0xFF)]
    out = {}
    for seq in seqs:
        try:
            out[seq] = codec.decode(seq)[0]
        except UnicodeDecodeError:
            pass
    return out


class CodingTest(unittest.TestCase):
    def test_encode_table(self):
        cases = [  # codec, text, errors, result
            ("cp932", "\u2170\u2252\uff5e", None, b"\xee\xef\x81\xe0\x81\x60"),
            ("cp932", "\u2160\uffe2\uff3c\\~\x80", None, b"\x87\x54\x81\xca\x81\x5f\\~\x80"),
            ("cp932", "\ue000\ue757\uf8f0\uf8f3\uff71", None, b"\xf0\x40\xf9\xfc\xa0\xff\xb1"),
            ("cp932", "\xa5\u203e", "replace", b"??"),
            ("shift_jis", "\\\xa5~\u203e", None, b"\\\\~~"),
            ("shift_jis", "\uff3c\uff71\u4e9c", None, b"\x81\x5f\xb1\x88\x9f"),
            ("shift_jis", "\xa6\U00020089", "replace", b"??"),
            ("euc_jp", "\xa6\uff71", None, b"\x8f\xa2\xc3\x8e\xb1"),
            ("euc_jp", "~\uff3c\xa5\u203e\u4e02", None, b"~\xa1\xc0\\~\x8f\xb0\xa1"),
            ("euc_jis_2004", "\u304b\u309a\u304b", None, b"\xa4\xf7\xa4\xab"),
            ("euc_jis_2004", "\u304bA", None, b"\xa4\xabA"),
            ("euc_jis_2004", "\u9b1c\U00020b9f", None, b"\x8f\xfd\xbb\xcf\xd4"),
            ("euc_jis_2004", "\u2122\uff3c\uff5e\uff71", None,
             b"\x8f\xa2\xef\xa1\xc0\xa2\xb2\x8e\xb1"),
            ("euc_jis_2004", "\u00e6\u00e6\u0300\u31f7\u309a", None, b"\xa9\xdc\xab\xc4\xa6\xf8"),
            ("euc_jis_2004", "\U00020089\u4e02", None, b"\x8f\xa1\xa1\x8f\xa1\xa2"),
            ("euc_jisx0213", "\u9b1d", None, b"\x8f\xfd\xbb"),
            ("euc_jisx0213", "\u9b1c\u4ff1\U00020b9f", "replace", b"???"),
            ("shift_jis_2004", "\\~\xa5\u203e", None, b"\x81\x5f\x81\xb0\\~"),
            ("shift_jis_2004", "\u304b\u309a\U00020089\u9b1c", None, b"\x82\xf5\xf0\x40\xfc\x5a"),
            ("shift_jis_2004", "\u2122", "replace", b"?"),
            ("shift_jisx0213", "\u9b1d\u9b1c", "replace", b"\xfc\x5a?"),
        ]
        for name, text, errors, want in cases:
            with self.subTest(codec=name, text=text):
                self.assertEqual(g(name).encode(text, errors), (want, len(text)))

    def test_decode_table(self):
        cases = [
            ("cp932", b"\xfa\x40\xee\xef\x81\x5f\x81\x60", None, "\u2170\u2170\uff3c\uff5e"),
            ("cp932", b"\x80\xa0\xfd\xf0\x40\xf9\xfc\xfc\x4b", None,
             "\x80\uf8f0\uf8f1\ue000\ue757\u9ed1"),
            ("cp932", b"\xeb\x40\xfc\x4c", "replace", "\ufffd@\ufffdL"),
            ("shift_jis", b"\x81\x5f\x81\x7f", "replace", "\uff3c\ufffd\x7f"),
            ("shift_jis", b"\\~\xb1\x88\x9f\xea\xa4", None, "\\~\uff71\u4e9c\u7199"),
            ("shift_jis", b"\x80\xa0\xfa\x40", "replace", "\ufffd\ufffd\ufffd@"),
            ("euc_jp", b"\xa1\xc0\x8f\xa2\xb7\x8e\xb1\x8f\xb0\xa1", None, "\uff3c~\uff71\u4e02"),
            ("euc_jp", b"\x8e\xe0\xff", "replace", "\ufffd\ufffd\ufffd"),
            ("euc_jis_2004", b"\xa4\xf7\xae\xa1", None, "\u304b\u309a\u4ff1"),
            ("euc_jis_2004", b"\xa1\xc0\xa2\xb2\x8f\xa2\xef\x8f\xfd\xbb", None,
             "\uff3c\uff5e\u2122\u9b1c"),
            ("euc_jis_2004", b"\xab\xc4\xcf\xd4\x8f\xa1\xa1", None,
             "\xe6\u0300\U00020b9f\U00020089"),
            ("euc_jisx0213", b"\xae\xa1", "replace", "\ufffd"),
            ("euc_jisx0213", b"\x8f\xfd\xbb\xfe\xfe", "replace", "\u9b1d\ufffd"),
            ("shift_jis_2004", b"\\~\x81\x5f\x81\xb0", None, "\xa5\u203e\\~"),
            ("shift_jis_2004", b"\xf0\x40\x82\xf5\xfc\x5a", None, "\U00020089\u304b\u309a\u9b1c"),
            ("shift_jisx0213", b"\xfc\x5a\x87\x9f", "replace", "\u9b1d\ufffd"),
            ("shift_jis_2004", b"\x80\xa0\xfd", "replace", "\ufffd\ufffd\ufffd"),
        ]
        for name, data, errors, want in cases:
            with self.subTest(codec=name, data=data):
                self.assertEqual(g(name).decode(data, errors), (want, len(data)))

    def test_refusals_report_their_span(self):
        cases = [  # codec, call, argument, start, end, reason
            ("euc_jisx0213", "encode", "\u9b1c", 0, 1, "illegal"),
            ("euc_jisx0213", "encode", "\U00020b9f", 0, 1, "illegal"),
            ("shift_jis", "encode", "\xa6", 0, 1, "illegal"),
            ("shift_jis_2004", "encode", "\u2122", 0, 1, "illegal"),
            ("euc_jis_2004", "encode", "a\U00013000", 1, 2, "illegal"),
            ("cp932", "encode", "\ue758", 0, 1, "illegal"),
            ("shift_jis", "decode", b"\x81", 0, 1, "incomplete"),
            ("euc_jp", "decode", b"\x8e\xe0", 0, 1, "illegal"),
            ("euc_jp", "decode", b"\x8f\xa2", 0, 2, "incomplete"),
            ("euc_jp", "decode", b"a\xff", 1, 2, "incomplete"),
            ("euc_jp", "decode", b"\x8f\xa1\xa1", 0, 1, "illegal"),
            ("euc_jisx0213", "decode", b"a\xae\xa1", 1, 3, "illegal"),
            ("shift_jisx0213", "decode", b"\x87\x9f", 0, 2, "illegal"),
            ("cp932", "decode", b"\xfc\xfc", 0, 1, "illegal"),
            ("euc_jis_2004", "decode", b"\x8f\xa1", 0, 2, "incomplete"),
        ]
        for name, call, arg, start, end, reason in cases:
            with self.subTest(codec=name, arg=arg):
                with self.assertRaises(UnicodeError) as cm:
                    getattr(g(name), call)(arg)
                e = cm.exception
                self.assertEqual((e.start, e.end, e.reason, e.encoding),
                                 (start, end, reason + " multibyte sequence", name))

    def test_truncated_sequences_under_each_handler(self):
        cases = [("shift_jis", b"a\x81"), ("cp932", b"a\xfa"), ("euc_jp", b"a\x8f\xa2"),
                 ("euc_jp", b"a\x8e"), ("euc_jis_2004", b"a\x8f\xfd"),
                 ("shift_jis_2004", b"a\xfc"), ("euc_jisx0213", b"a\xa4")]
        for name, data in cases:
            with self.subTest(codec=name, data=data):
                self.assertEqual(g(name).decode(data, "replace")[0], "a\ufffd")
                self.assertEqual(g(name).decode(data, "ignore")[0], "a")


class PairTest(unittest.TestCase):
    def test_pair_list_matches_glibc(self):
        seqs = ["".join(map(chr, p)) for p in PAIRS] + [chr(c) for c in STARTERS]
        self.assertEqual(len(seqs), 46)
        theirs = common.iconv_lines("UTF-32LE", "EUC-JISX0213",
                                    [s.encode("utf-32-le") for s in seqs])
        codec = g("euc_jis_2004")
        for seq, want in zip(seqs, theirs):
            with self.subTest(seq=ascii(seq)):
                self.assertEqual(codec.encode(seq), (want, len(seq)))
                self.assertEqual(codec.decode(want), (seq, len(want)))

    def test_pair_search_bounds(self):
        # First entry, last entry, below the first, above the last, between two entries: the
        # starter is coded alone and its follower on its own, as glibc does.
        texts = ["\xe6", "\u31f7\u309a", "\xe6\u0301", "\u31f7\u309b", "\u02e5\u02e8",
                 "\u304b\u309b", "\u0254\u0302"]
        theirs = common.iconv_lines("UTF-32LE", "EUC-JISX0213",
                                    [t.encode("utf-32-le") for t in texts])
        for text, want in zip(texts, theirs):
            with self.subTest(text=ascii(text)):
                self.assertIsNotNone(want)
                self.assertEqual(g("euc_jis_2004").encode(text), (want, len(text)))

    def test_a_character_above_the_bmp_is_never_a_partner(self):
        # U+1309A matched the pair U+304B U+309A when taken as 16 bits: A4 F7 came out and the
        # character was lost without an error.
        cases = [("euc_jis_2004", "\u304b\U0001309a", b"\xa4\xab?"),
                 ("shift_jis_2004", "\u304b\U0001309a", b"\x82\xa9?"),
                 ("euc_jisx0213", "\u00e6\U00010300", b"\xa9\xdc?"),
                 ("euc_jis_2004", "\u304b\U0002309a", b"\xa4\xab?"),
                 ("euc_jis_2004", "\u304b\U00020089", b"\xa4\xab\x8f\xa1\xa1")]
        for name, text, want in cases:
            with self.subTest(codec=name, text=ascii(text)):
                self.assertEqual(g(name).encode(text, "replace"), (want, 2))
                e = codecs.getincrementalencoder(name)("replace")
                self.assertEqual(e.encode(text[0]) + e.encode(text[1], True), want)
                if want.endswith(b"?"):
                    with self.assertRaises(UnicodeEncodeError) as cm:
                        g(name).encode(text)
                    self.assertEqual((cm.exception.start, cm.exception.end), (1, 2))

    def test_incremental_starter(self):
        # A starter that ends a call is written at once (the text layer makes no final call);
        # a mark that begins the next call is coded on its own, or refused.
        e = codecs.getincrementalencoder("euc_jis_2004")()
        self.assertEqual([e.encode("\u304b"), e.encode("", True), e.encode("\u304b"),
                          e.encode("\u0300"), e.encode("\u304b\u309a")],
                         [b"\xa4\xab", b"", b"\xa4\xab", b"\xab\xdc", b"\xa4\xf7"])
        e.encode("\u304b")
        with self.assertRaises(UnicodeEncodeError) as cm:
            e.encode("\u309a")
        self.assertEqual((cm.exception.start, cm.exception.reason),
                         (0, "illegal multibyte sequence"))
        self.assertEqual(e.getstate(), 0)  # nothing pending
        e = codecs.getincrementalencoder("shift_jis_2004")()
        self.assertEqual([e.encode("x\u30ab"), e.encode("\u30ab"), e.encode("A", True)],
                         [b"x\x83\x4a", b"\x83\x4a", b"A"])


class RoundTripTest(unittest.TestCase):
    def test_every_decodable_sequence(self):
        refused = {"euc_jisx0213": {b"\x8f\xcd\xf7", b"\x8f\xd4\xda", b"\x8f\xea\xae"}}
        for name in NAMES:
            codec = g(name)
            with self.subTest(codec=name):
                bad = []
                for seq, text in decodable(name).items():
                    try:
                        again = codec.decode(codec.encode(text)[0])[0]
                    except UnicodeError:
                        again = None
                    if again != text and seq not in refused.get(name, ()):
                        bad.append(seq.hex())
                    elif seq in refused.get(name, ()):
                        self.assertIsNone(again)
                self.assertEqual(bad[:20], [])

    def test_cp932_picks_one_code_by_order(self):
        def rank(code):
            lead = code[0]
            return (len(code), 3 if lead >= 0xFA else 2 if lead in (0xED, 0xEE)
                    else 1 if lead == 0x87 else 0, code)
        codes = {}
        for seq, text in decodable("cp932").items():
            if len(text) == 1:
                codes.setdefault(text, []).append(seq)
        codec = g("cp932")
        wrong = [(ascii(t), codec.encode(t)[0].hex()) for t, seqs in codes.items()
                 if codec.encode(t)[0] != min(seqs, key=rank)]
        self.assertEqual(wrong, [])
        self.assertGreater(sum(1 for seqs in codes.values() if len(seqs) > 1), 390)


class PiecewiseTest(unittest.TestCase):
    """Coding split at random points equals whole coding, pairs across a split included."""

    @staticmethod
    def pieces(rng, data):
        cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.randint(0, 8))))
        return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]

    def test_encoding_in_pieces(self):
        rng = random.Random(4601)
        alphabet = ([chr(c) for c in STARTERS] + ["\u309a", "\u0300", "\u0301", "\u02e5",
                                                   "\u02e9", "\U0001309a", "\U00020089", "a",
                                                   "\\", "~", "\xa5", "\u4e00", "\u9b1c",
                                                   "\uff71", "\u2170", "\u20ac"])
        for name in NAMES:
            codec = g(name)
            enc = codecs.getincrementalencoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    text = "".join(rng.choices(alphabet, k=rng.randrange(14)))
                    e = enc("replace")
                    parts = self.pieces(rng, text)
                    got = b"".join(e.encode(p) for p in parts) + e.encode("", True)
                    self.assertEqual(got, common.encoded_as_cut(name, enc("replace"), text, parts,
                                                                "replace"), ascii(text))

    def test_decoding_in_pieces(self):
        rng = random.Random(4602)
        for name in NAMES:
            codec = g(name)
            dec = codecs.getincrementaldecoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    data = bytes(rng.choice((rng.randrange(0x80), rng.randrange(0x80, 0x100), 0x8E,
                                             0x8F, 0xA4, 0xF7, 0xAE, 0xA1, 0x81, 0x5F, 0xFC, 0x40))
                                 for _ in range(rng.randrange(20)))
                    d = dec("replace")
                    got = "".join(d.decode(p) for p in self.pieces(rng, data)) + d.decode(b"", True)
                    self.assertEqual(got, codec.decode(data, "replace")[0], data)


class VolumeTest(unittest.TestCase):
    def test_long_mixed_text_round_trips(self):
        rng = random.Random(4603)
        for name in NAMES:
            codec = g(name)
            with self.subTest(codec=name):
                codes = [s for s, t in decodable(name).items()
                         if len(s) > 1 and codec.encode(t, "ignore")[0]]
                mixed = b"".join(rng.choices(codes, k=60_000) + [b"text \n"] * 2000)
                block = codec.decode(mixed)[0]
                piece = codec.encode(block)[0]
                text = block * (64 * 2**20 // len(piece) + 1)
                data, n = codec.encode(text)
                self.assertEqual((n, len(data)), (len(text), len(text) // len(block) * len(piece)))
                self.assertEqual(codec.decode(data), (text, len(data)))
                del text, data

    def test_random_bytes(self):
        data = random.Random(4604).randbytes(2 << 20)
        spans = []
        codecs.register_error("glyph.test.nipponspan",
                              lambda e: (spans.append(e.end - e.start) or "\ufffd", e.end))
        for name in NAMES:
            with self.subTest(codec=name):
                spans.clear()
                text, n = g(name).decode(data, "replace")
                self.assertEqual(n, len(data))
                self.assertEqual(text, g(name).decode(data, "glyph.test.nipponspan")[0])
                self.assertEqual(set(spans), {1, 2} if name in ("euc_jisx0213", "shift_jisx0213")
                                 else {1})
                self.assertEqual(g(name).decode(data, "ignore")[0],
                                 text.replace("\ufffd", ""))

    def test_no_leaks(self):
        def work():
            for name in ("euc_jis_2004", "cp932"):
                c = g(name)
                c.encode("\u304b\u309a\u304b\U0001309a", "replace")
                c.decode(b"\xa4\xf7\x8f\xa2\xfa\x40\xff", "replace")
            e = codecs.getincrementalencoder("shift_jis_2004")()
            e.encode("\u304b")
            e.encode("\u0300", True)
        self.assertLess(common.allocation_growth(work, rounds=500), 20)


class RunTest(unittest.TestCase):
    """A long run of codes against each code coded alone: the coders hold the buffers in
    locals and go through the writer only for a widening or a pair, then pick up again."""
    SECONDS = {"\u309a", "\u0300", "\u0301", "\u02e5", "\u02e9"}

    def runs(self, name):
        table = decodable(name)
        rng = random.Random(4605)
        # ASCII first, so the text widens from one byte per character as it goes.
        return table, [b"a", b"b"] + rng.choices(sorted(table), k=20_000)

    def test_decoding_a_run(self):
        for name in NAMES:
            codec = g(name)
            table, run = self.runs(name)
            with self.subTest(codec=name):
                data = b"".join(run)
                self.assertEqual(codec.decode(data), ("".join(table[s] for s in run), len(data)))
                # An illegal byte mid-run: reported where it is, and the run goes on after it.
                cut = len(run) // 2
                head, tail = b"".join(run[:cut]), b"".join(run[cut:])
                with self.assertRaises(UnicodeDecodeError) as e:
                    codec.decode(head + b"\x85 " + tail)
                self.assertEqual((e.exception.start, e.exception.end), (len(head), len(head) + 1))
                self.assertEqual(codec.decode(head + b"\x85 " + tail, "replace")[0],
                                 codec.decode(head)[0] + "\ufffd " + codec.decode(tail)[0])

    def test_encoding_a_run(self):
        for name in NAMES:
            codec = g(name)
            table, run = self.runs(name)
            pieces = []
            for seq in run:
                text = table[seq]
                # A combining character could join the piece before it.
                if text[0] in self.SECONDS:
                    continue
                try:
                    pieces.append((text, codec.encode(text)[0]))
                except UnicodeEncodeError:
                    pass
            with self.subTest(codec=name):
                text = "".join(t for t, _ in pieces)
                self.assertEqual(codec.encode(text), (b"".join(c for _, c in pieces), len(text)))
                cut = len(pieces) // 2
                head = "".join(t for t, _ in pieces[:cut])
                tail = "".join(t for t, _ in pieces[cut:])
                with self.assertRaises(UnicodeEncodeError) as e:
                    codec.encode(head + "\U0001f600" + tail)
                self.assertEqual((e.exception.start, e.exception.end), (len(head), len(head) + 1))
                self.assertEqual(codec.encode(head + "\U0001f600" + tail, "replace")[0],
                                 codec.encode(head)[0] + b"?" + codec.encode(tail)[0])


class ModuleTest(unittest.TestCase):
    def test_names_and_maps(self):
        for name in NAMES:
            self.assertEqual(type(g(name)).__name__, "GlyphShift")
        for bad in ("sjis", "SHIFT_JIS", "euc-jp", "jisx0208", "cp932\x00"):
            with self.assertRaisesRegex(LookupError, r"^no such codec is supported\.$"):
                g(bad)
        names = sorted(n for n in dir(nippon) if n.startswith("__map_"))
        self.assertEqual(names, sorted("__map_" + n for n in (
            "jisx0208", "jisx0212", "jisxcommon", "jisx0213_1_bmp", "jisx0213_2_bmp",
            "jisx0213_bmp", "jisx0213_1_emp", "jisx0213_2_emp", "jisx0213_emp", "jisx0213_pair",
            "cp932ext")))
        for name in names:
            self.assertIn('capsule object "glyphshift.map"', repr(getattr(nippon, name)))

    def test_aliases(self):
        for alias, name in (("sjis", "shift_jis"), ("ms_kanji", "cp932"),
                            ("windows_31j", "cp932"), ("eucjp", "euc_jp"), ("ujis", "euc_jp"),
                            ("shiftjis2004", "shift_jis_2004"), ("eucjisx0213", "euc_jisx0213"),
                            ("jisx0213", "euc_jis_2004"),
                            ("eucjis2004", "euc_jis_2004"), ("s_jisx0213", "shift_jisx0213")):
            with self.subTest(alias=alias):
                self.assertEqual(codecs.lookup(alias).name, name)
        self.assertEqual("\u304b\u309a".encode("eucjis2004"), b"\xa4\xf7")
        self.assertEqual(b"\x81\x60".decode("windows-31j"), "\uff5e")


if __name__ == "__main__":
    unittest.main()
