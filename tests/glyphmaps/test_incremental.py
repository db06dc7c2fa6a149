"""Incremental encoders and decoders: pending input, getstate/setstate, reset, the errors
attribute, construction from the class attribute `codec`, and piecewise coding equal to whole."""
import codecs
import random
import unittest

import common

glyphcodecs = common.registered()
import _glyphshift  # noqa: E402

formosa = common.module("_glyphs_formosa")
Encoder = codecs.getincrementalencoder("big5")
Decoder = codecs.getincrementaldecoder("big5")


class DecoderTest(unittest.TestCase):
    def test_split_character(self):
        d = Decoder()
        self.assertEqual((d.decode(b"\xa4"), d.getstate(), d.decode(b"\x40")),
                         ("", (b"\xa4", 0), "\u4e00"))
        self.assertEqual(d.getstate(), (b"", 0))

    def test_pending_tail_at_final(self):
        d = Decoder()
        d.decode(b"\xa4")
        with self.assertRaises(UnicodeDecodeError) as cm:
            d.decode(b"", True)
        e = cm.exception
        self.assertEqual((e.start, e.end, e.reason), (0, 1, "incomplete multibyte sequence"))
        self.assertEqual(d.getstate(), (b"\xa4", 0))  # kept: the call can be made again
        self.assertEqual(d.decode(b"\x40", True), "\u4e00")
        for errors, want in (("replace", "\ufffd"), ("ignore", "")):
            with self.subTest(errors=errors):
                d = Decoder(errors)
                self.assertEqual(d.decode(b"\xa4"), "")
                self.assertEqual(d.decode(b"", final=True), want)
                self.assertEqual(d.getstate(), (b"", 0))

    def test_error_inside_the_data_drops_earlier_pending(self):
        d = Decoder()
        d.decode(b"\xa4")
        with self.assertRaises(UnicodeDecodeError) as cm:
            d.decode(b"\x30")
        self.assertEqual((cm.exception.start, cm.exception.object), (0, b"\xa4\x30"))
        self.assertEqual(d.getstate(), (b"", 0))

    def test_positions_count_pending_bytes(self):
        seen = []
        codecs.register_error("glyph.test.pos", lambda e: (seen.append((e.start, e.object))
                                                           or ("<>", e.end)))
        d = Decoder("glyph.test.pos")
        d.decode(b"a\xa4")
        self.assertEqual(d.decode(b"\x30b\x80c"), "<>0b<>c")
        self.assertEqual(seen, [(0, b"\xa4\x30b\x80c"), (3, b"\xa4\x30b\x80c")])

    def test_setstate(self):
        d = Decoder()
        # Up to 16 pending bytes: the most an ISO-2022 escape scan holds back is 15.
        for state in ((b"\xa4", 0), (b"", 2**64 - 1), (b"12345678", 5), (b"0123456789abcdef", 0)):
            with self.subTest(state=state):
                d.setstate(state)
                self.assertEqual(d.getstate(), state)
        d.setstate((b"\xa4", 0))
        self.assertEqual(d.decode(b"\x40"), "\u4e00")
        cases = [
            ((b"0123456789abcdefg", 0), UnicodeDecodeError, "pending buffer too large"),
            ((1, 2), TypeError, r"^setstate\(\): illegal state argument$"),
            ((b"", 0, 1), TypeError, r"^setstate\(\): illegal state argument$"),
            ((b"", "0"), TypeError, r"^setstate\(\): illegal state argument$"),
            ([], TypeError, r"^setstate\(\) argument must be tuple, not list$"),
            ((b"", 2**64), OverflowError, ""),
            ((b"", -1), OverflowError, ""),
        ]
        for state, exc, text in cases:
            with self.subTest(state=state):
                with self.assertRaisesRegex(exc, text):
                    d.setstate(state)
        d.reset()
        self.assertEqual(d.getstate(), (b"", 0))


class EncoderTest(unittest.TestCase):
    def test_state(self):
        e = Encoder()
        self.assertEqual(e.getstate(), 0)
        cases = [
            (9, UnicodeError, "^pending buffer too large$"),
            (-1, OverflowError, ""),
            (2**136, OverflowError, ""),
            (1 | 0xFF << 8, UnicodeDecodeError, ""),  # one pending byte, not UTF-8
            ("0", TypeError, r"^setstate\(\) argument must be int, not str$"),
        ]
        for state, exc, text in cases:
            with self.subTest(state=state):
                with self.assertRaisesRegex(exc, text):
                    e.setstate(state)
        # One pending character 'a', then a state of 8 bytes.
        state = 1 | ord("a") << 8 | 0x0807060504030201 << 16
        e.setstate(state)
        self.assertEqual(e.getstate(), state)
        self.assertEqual(e.encode("b"), b"ab")
        self.assertEqual(e.getstate(), 0x0807060504030201 << 8)
        e.setstate(2 | 0x4241 << 8 | 0x55 << 24)
        e.reset()
        self.assertEqual(e.getstate(), 0x55 << 8)  # reset clears the pending text only

    def test_encode(self):
        e = Encoder()
        self.assertEqual(e.encode("a\u4e00"), b"a\xa4\x40")
        self.assertEqual(e.encode(12, final=True), b"12")
        with self.assertRaises(UnicodeEncodeError):
            e.encode("\u20ac")
        self.assertEqual(Encoder("replace").encode("\u20ac", True), b"?")
        self.assertEqual(Encoder(errors="ignore").encode("x\u20ac"), b"x")
        self.assertEqual(Encoder("xmlcharrefreplace").encode("\u20ac"), b"&#8364;")

    def test_a_handler_may_replace_errors_mid_call(self):
        obj = Encoder()

        def flip(exc):
            obj.errors = "strict"
            return ("?", exc.end)
        codecs.register_error("glyph.test.flip", flip)
        obj.errors = "glyph.test.flip"
        self.assertEqual(obj.encode("\u20ac\u20ac"), b"??")
        self.assertEqual(obj.errors, "strict")
        d = Decoder()

        def flip_dec(exc):
            d.errors = "strict"
            return ("?", exc.end)
        codecs.register_error("glyph.test.flipdec", flip_dec)
        d.errors = "glyph.test.flipdec"
        self.assertEqual(d.decode(b"\x80a\x80a"), "?a?a")


class ConstructionTest(unittest.TestCase):
    def test_codec_attribute(self):
        for base in (_glyphshift.MultibyteIncrementalEncoder,
                     _glyphshift.MultibyteIncrementalDecoder):
            with self.subTest(base=base.__name__):
                with self.assertRaises(AttributeError):
                    type("NoCodec", (base,), {})()
                with self.assertRaisesRegex(TypeError, "^codec is unexpected type$"):
                    type("Bad", (base,), {"codec": 1})()
                with self.assertRaises(AttributeError):
                    base()
                good = type("Good", (base,), {"codec": formosa.getcodec("cp950")})
                self.assertEqual(good().errors, "strict")
                self.assertEqual(good("ignore").errors, "ignore")
                self.assertEqual(good(errors="x.y").errors, "x.y")
                with self.assertRaises(TypeError):
                    good(None)

    def test_errors_attribute(self):
        e = Encoder()
        self.assertEqual(e.errors, "strict")
        with self.assertRaisesRegex(AttributeError, "^cannot delete attribute$"):
            del e.errors
        with self.assertRaisesRegex(TypeError, "^errors must be a string$"):
            e.errors = 1
        for name in ("replace", "ignore", "strict", "glyph.test.custom"):
            e.errors = name
            self.assertEqual(e.errors, name)
        with self.assertRaises(ValueError):
            e.errors = "a\x00b"


class PiecewiseTest(unittest.TestCase):
    """Incremental decoding under "replace" equals whole decoding for random inputs and split
    points, and an encoder fed one character at a time gives the whole encode's bytes."""

    CODECS = ("big5", "cp950")

    def pieces(self, rng, data):
        cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.randint(0, 8))))
        return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]

    def test_decoding_in_pieces(self):
        rng = random.Random(45)
        for name in self.CODECS:
            codec = formosa.getcodec(name)
            dec = codecs.getincrementaldecoder(name)
            with self.subTest(codec=name):
                for _ in range(400):
                    data = bytes(rng.choice((rng.randrange(0x80), rng.randrange(0x80, 0x100),
                                             0xA4, 0x40, 0xA1)) for _ in range(rng.randrange(24)))
                    d = dec("replace")
                    parts = self.pieces(rng, data)
                    got = "".join(d.decode(p) for p in parts) + d.decode(b"", True)
                    self.assertEqual(got, codec.decode(data, "replace")[0], (data, parts))

    def test_encoding_one_character_at_a_time(self):
        rng = random.Random(46)
        for name in self.CODECS:
            codec = formosa.getcodec(name)
            enc = codecs.getincrementalencoder(name)
            with self.subTest(codec=name):
                for _ in range(200):
                    text = "".join(chr(rng.choice((rng.randrange(0x80), rng.randrange(0x4E00, 0x9FA5),
                                                   0x20AC, 0x2027)))
                                   for _ in range(rng.randrange(16)))
                    e = enc("replace")
                    got = b"".join(e.encode(ch) for ch in text) + e.encode("", True)
                    self.assertEqual(got, codec.encode(text, "replace")[0])

    def test_no_leaks(self):
        def work():
            d = Decoder("replace")
            d.decode(b"a\xa4")
            d.decode(b"\x40\x80", True)
            d.setstate(d.getstate())
            e = Encoder("glyph.test.leakenc")
            e.encode("a\u20acb")
            e.setstate(e.getstate())
            try:
                Decoder().decode(b"\xa4", True)
            except UnicodeDecodeError:
                pass
        codecs.register_error("glyph.test.leakenc", lambda e: ("\u4e00", e.end))
        self.assertLess(common.allocation_growth(work), 20)


if __name__ == "__main__":
    unittest.main()
