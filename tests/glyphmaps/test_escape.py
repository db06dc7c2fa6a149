"""_glyphs_escape: the seven ISO-2022 codecs, whole, under the error handlers, incrementally and
in pieces; every escape, shift and pass-through case as a table row; the maps borrowed from
the sibling modules."""
import codecs
import random
import sys
import unittest

import common

glyphcodecs = common.registered()
escape = common.module("_glyphs_escape")
NAMES = ("iso2022_kr", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2", "iso2022_jp_2004",
         "iso2022_jp_3", "iso2022_jp_ext")
C = {name: escape.getcodec(name) for name in NAMES}
JP = NAMES[1:]
ROMAN = ("iso2022_jp", "iso2022_jp_1", "iso2022_jp_2", "iso2022_jp_ext")  # with JIS X 0201 and 1978


class EncodeTest(unittest.TestCase):
    # codec(s), text, bytes (a whole encode ends with the final reset)
    CASES = [
        (JP, "a\u3042b", b'a\x1b$B$"\x1b(Bb'),
        (JP, "\u3042\u3044", b'\x1b$B$"$$\x1b(B'),
        (("iso2022_kr",), "\uac00", b"\x1b$)C\x0e0!\x0f"),
        (("iso2022_kr",), "\uac00\uac00a\uac00", b"\x1b$)C\x0e0!0!\x0fa\x0e0!\x0f"),
        (("iso2022_kr",), "a\nb", b"a\nb"),
        (("iso2022_jp_2",), "\xe9", b"\x1b$(D+1\x1b(B"),  # JIS X 0212 before ISO 8859-1
        (("iso2022_jp_2",), "\uac00", b"\x1b$(C0!\x1b(B"),  # KS X 1001 in G0
        (("iso2022_jp_2",), "\u4e00", b"\x1b$B0l\x1b(B"),  # JIS X 0208 has it first
        (("iso2022_jp_2",), "\u5416", b"\x1b$(A_9\x1b(B"),  # GB2312 only
        (("iso2022_jp_1", "iso2022_jp_ext"), "\u4e02", b"\x1b$(D0!\x1b(B"),
        (("iso2022_jp_2004",), "\u304b\u309a", b"\x1b$(Q$w\x1b(B"),
        (("iso2022_jp_2004",), "\u304ba", b"\x1b$B$+\x1b(Ba"),
        (("iso2022_jp_2004",), "\u304b", b"\x1b$B$+\x1b(B"),  # flushed: alone
        (("iso2022_jp_2004",), "\u4ff1", b"\x1b$(Q.!\x1b(B"),
        (("iso2022_jp_2004",), "\U00020089", b"\x1b$(P!!\x1b(B"),
        (("iso2022_jp_3",), "\u9b1d", b"\x1b$(P};\x1b(B"),
        (("iso2022_jp_3",), "\u304b\u309a", b"\x1b$(O$w\x1b(B"),
        # a possible starter, then U+0000: the starter alone, the NUL kept
        (("iso2022_jp_2004",), "\xe6\x00", b"\x1b$(Q)\\\x1b(B\x00"),
        (("iso2022_jp_3",), "\u304b\x00x", b"\x1b$B$+\x1b(B\x00x"),
        (ROMAN, "\xa5", b"\x1b(J\\\x1b(B"),
        (ROMAN, "\xa5\uff3c", b"\x1b(J\\\x1b$B!@\x1b(B"),
        (ROMAN, "\u203ea~", b"\x1b(J~\x1b(Ba~"),
        (("iso2022_jp_2004", "iso2022_jp_3"), "\uff3c", b"\x1b$B!@\x1b(B"),
        (("iso2022_jp_ext",), "\uff71", b"\x1b(I1\x1b(B"),
    ]
    REFUSED = [  # codec(s), character
        (("iso2022_jp_2",), "\xa0"),
        (("iso2022_jp",), "\uff71"),
        (("iso2022_jp_2004",), "\u9b1d"),
        (("iso2022_jp_3",), "\u4ff1"),
        (("iso2022_jp_3",), "\U00020b9f"),
        (("iso2022_kr", "iso2022_jp_2"), "\u327e"),  # KS X 1001 as of 1998
        (("iso2022_kr",), "\uac02"),  # the CP949 extension
        (NAMES, "\U00010000"),
        (NAMES, "\x80"),
        (("iso2022_jp", "iso2022_jp_2", "iso2022_jp_ext"), "\u0304"),
    ]

    def test_encode(self):
        for names, text, data in self.CASES:
            for name in names:
                with self.subTest(codec=name, text=ascii(text)):
                    self.assertEqual(C[name].encode(text), (data, len(text)))

    def test_refused(self):
        for names, ch in self.REFUSED:
            for name in names:
                with self.subTest(codec=name, ch=ascii(ch)):
                    with self.assertRaises(UnicodeEncodeError) as cm:
                        C[name].encode(ch)
                    e = cm.exception
                    self.assertEqual((e.start, e.end, e.reason),
                                     (0, 1, "illegal multibyte sequence"))

    def test_replace_shifts_back_first(self):
        cases = [
            ("iso2022_jp_2004", "\u304b\U0001309a", b"\x1b$B$+\x1b(B?"),  # no 16-bit pair
            ("iso2022_jp", "\u3042\uff71\u3042", b'\x1b$B$"\x1b(B?\x1b$B$"\x1b(B'),
            ("iso2022_kr", "\uac00\uac02", b"\x1b$)C\x0e0!\x0f?"),
        ]
        for name, text, data in cases:
            with self.subTest(codec=name):
                self.assertEqual(C[name].encode(text, "replace"), (data, len(text)))
        self.assertEqual(C["iso2022_jp"].encode("\u3042\uff71", "ignore"),
                         (b'\x1b$B$"\x1b(B', 2))

    def test_round_trip_of_the_encoded_cases(self):
        for names, text, data in self.CASES:
            for name in names:
                with self.subTest(codec=name, text=ascii(text)):
                    self.assertEqual(C[name].decode(data), (text, len(data)))


class DecodeTest(unittest.TestCase):
    # codec(s), bytes, text: every escape, shift and pass-through case
    CASES = [
        # designations
        (JP, b"\x1b$B$\"\x1b(Ba", "\u3042a"),
        (ROMAN, b"\x1b$@$\"", "\u3042"),  # JIS C 6226-1978 reads as JIS X 0208
        (JP, b"\x1b&@\x1b$B$\"\x1b(B", "\u3042"),  # the 1990 announcer
        (ROMAN, b"\x1b(J\\~\x1b(B\\~", "\xa5\u203e\\~"),
        (ROMAN, b"\x1b)Jab", "ab"),  # a listed set is accepted into any register
        (("iso2022_jp_1", "iso2022_jp_2", "iso2022_jp_ext"), b"\x1b$(D+1", "\xe9"),
        (("iso2022_jp_2",), b"\x1b$(C0!", "\uac00"),
        (("iso2022_jp_2",), b"\x1b$(A_9\x1b$A_9", "\u5416\u5416"),
        (("iso2022_jp_2",), b"\x1b.A\x1bNi", "\xe9"),
        (("iso2022_jp_2",), b"\x1b.F\x1bNa\x1bN!\x1bN\"\x1bN/\x1bN \x1bN4", "\u03b1\u2018\u2019"
         "\u2015\xa0\u0384"),
        (("iso2022_jp_2",), b"\x1b.Aa\x1bNia", "a\xe9a"),  # the single shift leaves G0 alone
        (("iso2022_jp_2",), b"\x1b.B\x1bNi", "i"),
        (("iso2022_jp_2004",), b"\x1b$(Q.!$w", "\u4ff1\u304b\u309a"),
        (("iso2022_jp_2004",), b"\x1b$(P!!", "\U00020089"),
        (("iso2022_jp_3",), b"\x1b$(P};", "\u9b1d"),  # as its encoder writes it
        (("iso2022_jp_2004",), b"\x1b$(P};", "\u9b1c"),
        (("iso2022_jp_ext",), b"\x1b(I1_", "\uff71\uff9f"),
        (JP, b"\x1b$B!@", "\uff3c"),
        (("iso2022_kr",), b"\x1b$)C\x0e0!\x0f0!", "\uac00" + "0!"),
        (("iso2022_kr",), b"\x1b$)C\x0e0!\n0!", "\uac00\n0!"),  # LF ends shift-out
        (("iso2022_kr",), b"\x1b)B\x0ea", "a"),  # ASCII may stand in G1
        # shifts and controls
        (JP, b"a\x0eb\x0fc", "a\x0eb\x0fc"),
        (("iso2022_kr",), b"a\x0e\x0fb", "ab"),
        (NAMES, b"\x00\x01\t\r\x1f\x7f", "\x00\x01\t\r\x1f\x7f"),
        # pass-through of an escape that designates nothing
        (JP, b"\x1b[31mAb", "\x1b[31mAb"),
        (("iso2022_jp",), b"\x1bNi", "\x1bNi"),  # no single shift without G2
        (JP, b"\x1b$B\x1b[1A$\"", "\x1b[1A\u3042"),
        # a control sequence ends at its final byte (0x40 to 0x7E), and an ESC inside one
        # starts a new escape: coloured logs keep their colour codes and their Japanese
        (JP, b"\x1b$B\x1b[m$\"", "\x1b[m\u3042"),
        (JP, b"\x1b[0m \x1b$B$\"\x1b(B", "\x1b[0m \u3042"),
        (JP, b"\x1b[31;1m\x1b$B$\"\x1b(B\x1b[0m", "\x1b[31;1m\u3042\x1b[0m"),
        (JP, b"\x1b[\x1b$B$\"", "\x1b[\u3042"),
        (JP, b"\x1b\x1b$B$\"", "\x1b\u3042"),
        (JP, b"\x1bca", "\x1bca"),  # a two-byte escape ends at its second byte
        (("iso2022_kr",), b"\x1b$)C\x0e0!\x1b[1m0!", "\uac00\x1b[1m\uac00"),
    ]

    def test_decode(self):
        for names, data, text in self.CASES:
            for name in names:
                with self.subTest(codec=name, data=data):
                    self.assertEqual(C[name].decode(data), (text, len(data)))

    ERRORS = [  # codec(s), bytes, (start, end, "illegal" or "incomplete"), replace result
        (JP, b"\x1b", (0, 1, "incomplete"), "\ufffd"),
        (JP, b"\x1b$", (0, 2, "incomplete"), "\ufffd"),
        (JP, b"\x1b$(", (0, 3, "incomplete"), "\ufffd"),
        (JP, b"\x1b(Z", (0, 3, "illegal"), "\ufffd"),  # an unlisted set
        (("iso2022_jp",), b"\x1b$(Da", (0, 4, "illegal"), "\ufffda"),
        (("iso2022_jp",), b"\x1b.Aa", (0, 3, "illegal"), "\ufffda"),  # no G2
        (("iso2022_jp_2004", "iso2022_jp_3"), b"\x1b(Jab", (0, 3, "illegal"), "\ufffdab"),
        (("iso2022_kr",), b"\x1b$)Aab", (0, 4, "illegal"), "\ufffdab"),
        (JP, b"\x1b$*Bab", (0, 4, "illegal"), "\ufffdab"),
        (JP, b"\x1b$(()Bab", (0, 6, "illegal"), "\ufffdab"),  # a length with no form
        (JP, b"\x1b(" + b"!" * 14 + b"a", (0, 1, "illegal"),
         "\ufffd(" + "!" * 14 + "a"),  # no final byte within 16
        (JP, b"\x1b&@\x1b$Xa", (0, 6, "illegal"), "\ufffda"),
        (JP, b"\x80", (0, 1, "illegal"), "\ufffd"),
        (JP, b"a\xffb", (1, 2, "illegal"), "a\ufffdb"),
        (JP, b"\x1b$B$", (3, 4, "incomplete"), "\ufffd"),
        (JP, b"\x1b$B\"/\x1b(Ba", (3, 5, "illegal"), "\ufffda"),  # an unmapped pair
        (("iso2022_jp_2",), b"\x1b.A\x1bN", (3, 5, "incomplete"), "\ufffd"),
        (("iso2022_jp_2",), b"\x1b.A\x1bN\xe9a", (3, 6, "illegal"), "\ufffda"),
        (("iso2022_jp_2",), b"\x1b.F\x1bN$a", (3, 6, "illegal"), "\ufffda"),
        # a listed set that is no single-shift set: G2 keeps ASCII
        (("iso2022_jp_2",), b"\x1b.J\x1bNa", (0, 3, "illegal"), "\ufffda"),
        (("iso2022_jp_3",), b"\x1b$(O.!", (4, 6, "illegal"), "\ufffd"),  # a 2004 addition
        (("iso2022_jp_ext",), b"\x1b(I`", (3, 4, "illegal"), "\ufffd"),
        (("iso2022_kr",), b"\x1b$)C\x0e\"h", (5, 7, "illegal"), "\ufffd"),  # 1998: no A2E8
    ]

    def test_errors(self):
        for names, data, error, replaced in self.ERRORS:
            for name in names:
                common.assert_decode_errors(self, C[name], [(data, error, replaced)])

    def test_passthrough_keeps_high_bytes(self):
        for name in JP:
            with self.subTest(codec=name):
                self.assertEqual(C[name].decode(b"\x1b[\x80\xffZ\x80", "replace"),
                                 ("\x1b[\x80\xffZ\ufffd", 6))

    def test_random_bytes_and_escapes(self):
        rng = random.Random(49)
        pieces = [b"\x1b", b"$", b"(", b")", b".", b"N", b"&@", b"B", b"J", b"I", b"D", b"A",
                  b"C", b"F", b"O", b"P", b"Q", b"\x0e", b"\x0f", b"\n", b"$\"", b"!!", b"\x80"]
        for name in NAMES:
            for _ in range(400):
                data = b"".join(rng.choice(pieces + [bytes([rng.randrange(256)])])
                                for _ in range(rng.randrange(30)))
                for errors in ("replace", "ignore", "backslashreplace"):
                    self.assertIsInstance(C[name].decode(data, errors)[0], str)


class StateTest(unittest.TestCase):
    # The state: the registers G0 and G1, the flags (1 shifted out, 2 passing an escape
    # through), then G2, a byte each; a register holds 0 for ASCII or 1 + the index of its set
    # in the codec's designation list.
    def test_registers_beyond_the_list_are_internal_faults(self):
        cases = [("iso2022_jp", 4, b"a"), ("iso2022_jp", 0xFF, b"a"),
                 ("iso2022_kr", 2 << 8 | 1 << 16, b"0!"), ("iso2022_jp_2", 9 << 24, b"\x1bNa")]
        for name, state, data in cases:
            with self.subTest(codec=name, state=hex(state)):
                d = codecs.getincrementaldecoder(name)()
                d.setstate((b"", state))
                with self.assertRaises(RuntimeError) as cm:
                    d.decode(data)
                self.assertEqual(str(cm.exception), "internal codec error")

    def test_registers_hold_list_positions(self):
        d = codecs.getincrementaldecoder("iso2022_jp_2")()
        self.assertEqual(d.getstate(), (b"", 0))
        d.setstate((b"", 1))  # JIS X 0208, the first in the list, in G0
        self.assertEqual(d.decode(b'$"'), "\u3042")
        self.assertEqual(d.decode(b"\x1b.F\x1b$(C"), "")  # ISO 8859-7 in G2, KS X 1001 in G0
        self.assertEqual(d.getstate(), (b"", 3 | 8 << 24))
        self.assertEqual(d.decode(b"0!\x1bNa"), "\uac00\u03b1")
        self.assertEqual(d.decode(b"\x1b["), "\x1b[")
        self.assertEqual(d.getstate(), (b"", 3 | 2 << 16 | 8 << 24))
        d.reset()  # ASCII in G0, not shifted out; G1, G2 and the pass-through stay
        self.assertEqual(d.getstate(), (b"", 2 << 16 | 8 << 24))
        d = codecs.getincrementaldecoder("iso2022_kr")()
        d.decode(b"\x1b$)C\x0e")
        self.assertEqual(d.getstate(), (b"", 1 << 8 | 1 << 16))
        # The two JIS X 0213 plane-1 designations of iso2022_jp_2004 are one set.
        e = codecs.getincrementalencoder("iso2022_jp_2004")()
        self.assertEqual(e.encode("\u304b\u309a\u4ff1"), b"\x1b$(Q$w.!")
        self.assertEqual(e.getstate(), 1 << 8)

    def test_every_state_fits_a_c_int(self):
        # The text layer parses a decoder's state with the "i" format; an encoder's state is
        # shifted by the count of pending bytes.
        for name in NAMES:
            with self.subTest(codec=name):
                d = codecs.getincrementaldecoder(name)("replace")
                e = codecs.getincrementalencoder(name)("replace")
                d.decode(b"\x1b.F\x1bNa\x1b$)C\x1b$(Q\x1b$(D\x0e\x1b[")
                e.encode("\uac00\u3042\u4e02\u3000\u304b")
                self.assertLess(d.getstate()[1], 1 << 31)
                self.assertLess(e.getstate(), 1 << 31)

    def test_incremental_encoder(self):
        # A pair starter that ends a call is written at once; a following mark is coded alone
        # where the set has a code for it, else through the error handler.
        e = codecs.getincrementalencoder("iso2022_jp_2004")()
        self.assertEqual((e.encode("\u304b"), e.encode("", True)), (b"\x1b$B$+", b"\x1b(B"))
        e = codecs.getincrementalencoder("iso2022_jp_2004")()
        self.assertEqual((e.encode("\u304b"), e.encode("\u0300"), e.encode("", True)),
                         (b"\x1b$B$+", b"\x1b$(Q+\\", b"\x1b(B"))
        e.encode("\u304b")
        with self.assertRaises(UnicodeEncodeError) as cm:
            e.encode("\u309a")
        self.assertEqual(cm.exception.reason, "illegal multibyte sequence")
        e = codecs.getincrementalencoder("iso2022_jp")()
        self.assertEqual((e.encode("\u304b"), e.encode("\u304b"), e.encode("", True)),
                         (b"\x1b$B$+", b"$+", b"\x1b(B"))
        e = codecs.getincrementalencoder("iso2022_kr")()
        self.assertEqual((e.encode("\uac00"), e.encode("a"), e.encode("\uac00", True)),
                         (b"\x1b$)C\x0e0!", b"\x0fa", b"\x0e0!\x0f"))

    def test_iso2022_kr_refuses_so_and_si(self):
        # They would be read as shifts and vanish; the JP codecs carry them as characters.
        for text, start in (("a\x0eb\uac00", 1), ("\uac00\x0f", 1), ("\x0e", 0)):
            with self.subTest(text=ascii(text)):
                with self.assertRaises(UnicodeEncodeError) as cm:
                    C["iso2022_kr"].encode(text)
                e = cm.exception
                self.assertEqual((e.start, e.end, e.reason),
                                 (start, start + 1, "illegal multibyte sequence"))
        self.assertEqual(C["iso2022_kr"].encode("a\x0eb\uac00", "replace")[0],
                         b"a?b\x1b$)C\x0e0!\x0f")
        for name in JP:
            with self.subTest(codec=name):
                data = C[name].encode("a\x0eb\x0f\u3042")[0]
                self.assertEqual(C[name].decode(data)[0], "a\x0eb\x0f\u3042")

    def test_stream_writer_reset_with_nothing_pending(self):
        stream = common.Recorder()
        w = codecs.getwriter("iso2022_kr")(stream)
        w.write("\uac00")
        w.reset()  # nothing pending: nothing written, though shifted out
        self.assertEqual(b"".join(stream.written), b"\x1b$)C\x0e0!")
        w.write("a")
        self.assertEqual(b"".join(stream.written), b"\x1b$)C\x0e0!\x0fa")

    def test_escapes_carry_over_between_pieces(self):
        d = codecs.getincrementaldecoder("iso2022_jp")()
        self.assertEqual([d.decode(p) for p in (b"\x1b", b"$", b"B$", b'"$', b"$\x1b(", b"Ba")],
                         ["", "", "", "\u3042", "\u3044", "a"])

    def test_a_long_unterminated_escape_waits_whole(self):
        # Up to 16 bytes are scanned for an escape's final byte, so up to 15 are held back,
        # whatever the error handler: the same bytes decode alike however they are cut.
        data = b"\x1b(" + b"!" * 13
        for errors in ("strict", "replace"):
            with self.subTest(errors=errors):
                d = codecs.getincrementaldecoder("iso2022_jp")(errors)
                self.assertEqual((d.decode(data), d.getstate()), ("", (data, 0)))
                if errors == "strict":
                    with self.assertRaises(UnicodeDecodeError) as cm:
                        d.decode(b"a")
                    self.assertEqual((cm.exception.start, cm.exception.end), (0, 1))
                else:
                    self.assertEqual(d.decode(b"a", True), C["iso2022_jp"].decode(
                        data + b"a", "replace")[0])


class PiecewiseTest(unittest.TestCase):
    """Incremental coding in random pieces equals whole coding, escapes, shifts and pairs
    across the splits."""

    BYTES = [b"\x1b$B", b"\x1b(B", b"\x1b(J", b"\x1b$)C", b"\x1b$(D", b"\x1b$(Q", b"\x1b$(P",
             b"\x1b.A", b"\x1bN", b"\x1b&@\x1b$B", b"\x0e", b"\x0f", b"\n", b'$"', b"0!", b"$w", b"+1",
             b"a", b"\x1b[", b"m", b"\x80"]
    CHARS = ("a", "\n", "\u3042", "\u304b", "\u309a", "\uac00", "\xe9", "\xa5", "\uff71",
             "\u4ff1", "\U00020089", "\u9b1d", "\u554a", "\u4e2b", "\U0001309a", "\u203e")

    def test_decoding_in_pieces(self):
        rng = random.Random(50)
        for name in NAMES:
            dec = codecs.getincrementaldecoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    data = b"".join(rng.choice(self.BYTES) for _ in range(rng.randrange(12)))
                    got, parts = common.decoded_in_pieces(rng, dec("replace"), data)
                    self.assertEqual(got, C[name].decode(data, "replace")[0], (data, parts))

    def test_encoding_in_pieces(self):
        rng = random.Random(51)
        for name in NAMES:
            enc = codecs.getincrementalencoder(name)
            with self.subTest(codec=name):
                for _ in range(300):
                    text = "".join(rng.choice(self.CHARS) for _ in range(rng.randrange(12)))
                    got, parts = common.encoded_in_pieces(rng, enc("replace"), text)
                    self.assertEqual(got, common.encoded_as_cut(name, enc("replace"), text, parts,
                                                                "replace"),
                                     (ascii(text), parts))

    def test_long_text_with_frequent_shifts(self):
        rng = random.Random(52)
        words = ["abc ", "\u3042\u3044\u3046", "x", "\u6f22\u5b57 ", "\n", "\uff3c"]
        text = "".join(rng.choice(words) for _ in range(1 << 16)) * 200
        codec = C["iso2022_jp"]
        data, n = codec.encode(text)
        self.assertGreater(len(data), 64 << 20)
        self.assertEqual(codec.decode(data), (text, len(data)))


class ModuleTest(unittest.TestCase):
    def test_no_maps_of_its_own(self):
        self.assertEqual([n for n in dir(escape) if n.startswith("__map_")], [])

    def test_aliases(self):
        for alias, name in (("csiso2022jp", "iso2022_jp"), ("csiso2022kr", "iso2022_kr"),
                            ("iso-2022-jp-2", "iso2022_jp_2"),
                            ("iso2022jp_2004", "iso2022_jp_2004"),
                            ("iso-2022-jp-ext", "iso2022_jp_ext"), ("iso2022jp-1", "iso2022_jp_1")):
            with self.subTest(alias=alias):
                self.assertEqual(codecs.lookup(alias).name, name)
        self.assertEqual("\u3042".encode("csiso2022jp"), b'\x1b$B$"\x1b(B')

    def test_a_sibling_that_cannot_be_imported(self):
        for sibling, refused, working in (
                ("_glyphs_hanguk", ("iso2022_kr", "iso2022_jp_2"), "iso2022_jp"),
                ("_glyphs_nippon", JP, "iso2022_kr"),
                ("_glyphs_huaxia", ("iso2022_jp_2",), "iso2022_jp_ext")):
            saved = sys.modules[sibling]
            sys.modules[sibling] = None
            try:
                for name in refused:
                    with self.subTest(sibling=sibling, codec=name):
                        with self.assertRaises(ImportError):
                            escape.getcodec(name)
                self.assertEqual(escape.getcodec(working).encode("a"), (b"a", 1))
            finally:
                sys.modules[sibling] = saved

    def test_a_borrowed_map_of_the_wrong_kind(self):
        hanguk = common.module("_glyphs_hanguk")
        saved = getattr(hanguk, "__map_ksx1001")
        try:
            setattr(hanguk, "__map_ksx1001", getattr(hanguk, "__map_cp949"))  # no decode map
            with self.assertRaises(ValueError) as cm:
                escape.getcodec("iso2022_kr")
            self.assertEqual(str(cm.exception), "map data must be a Capsule.")
        finally:
            setattr(hanguk, "__map_ksx1001", saved)
        self.assertEqual(escape.getcodec("iso2022_kr").decode(b"\x1b$)C\x0e0!"), ("\uac00", 7))

    def test_codecs_made_and_dropped_leave_no_references(self):
        mods = [escape] + [common.module(n)
                           for n in ("_glyphs_nippon", "_glyphs_huaxia", "_glyphs_hanguk")]
        escape.getcodec("iso2022_jp_2")
        before = [sys.getrefcount(m) for m in mods]
        for _ in range(1000):
            escape.getcodec("iso2022_jp_2")
        self.assertEqual([sys.getrefcount(m) for m in mods], before)


if __name__ == "__main__":
    unittest.main()
