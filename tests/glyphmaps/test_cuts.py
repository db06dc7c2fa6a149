"""Where the input is cut never changes what comes out: seeded random bytes and texts for every
codec, under each built-in error handler, coded whole and cut at random points (and, when short,
at every point, and at all points at once).  Encoding differs only where a cut falls right
after a pair starter, which a call that ends with it codes alone.  EXT_FUZZ=1 runs the long
form."""
import codecs
import os
import random
import unittest

import common

common.registered()

LONG = os.environ.get("EXT_FUZZ") == "1"
ROUNDS = 5000 if LONG else 150  # inputs per codec and handler
SHORT = 12  # inputs up to this long are also cut at every point
NAMES = sorted(common.registered().MODULES)
DECODE_ERRORS = ("strict", "replace", "ignore", "backslashreplace", "surrogateescape")
ENCODE_ERRORS = ("strict", "replace", "ignore", "backslashreplace", "xmlcharrefreplace")

# Bytes that open, shift or end sequences somewhere: escapes and their parts, shifts, HZ's
# tildes, the euc_kr make-up opening, EUC single shifts, lead bytes, an unterminated escape.
FRAGMENTS = [b"\x1b", b"$", b"(", b")", b".", b"N", b"&@", b"[", b"m", b"B", b"J", b"I", b"D",
             b"A", b"C", b"F", b"O", b"P", b"Q", b"\x0e", b"\x0f", b"\n", b"~", b"~{", b"~}",
             b"\xa4\xd4", b"\xa4", b"\x8e", b"\x8f", b"\x81", b"\x88", b"\xc6", b"!" * 9]
# Characters texts are drawn from: each codec codes some and refuses others.
POOL = ("aZ~\\\n\x1b\x0e\x0f[m\xa5\u203e\xe9\xca\xea\u0304\u030c\u0300\u0301\u309a\u02e5"
        "\u3042\u304b\u30ab\u31f7\u00e6\uff71\u4e00\u4e02\u4ff1\u9b1c\u9b1d\u5416\u554a\u6c49"
        "\uac00\uac02\u3131\u3164\u20ac\u2460\u3000\U00020089\U00027267\U0001309a\udc80")


def pieces_of(rng, length):
    """Sets of cuts of a `length`-long input: random ones; for a short input, each single
    cut and every cut at once."""
    out = [sorted(rng.sample(range(length + 1), min(length + 1, rng.randint(1, 8))))]
    if length <= SHORT:
        out += [[p] for p in range(length + 1)] + [list(range(1, length))]
    return out


def outcome(run):
    """The result, or what the error says: reason and span for a Unicode error."""
    try:
        return run()
    except UnicodeError as e:
        return (type(e).__name__, e.reason, e.start, e.end)
    except RuntimeError as e:
        return ("RuntimeError", str(e))


def decoded_cut(name, data, cuts, errors):
    """`data` decoded by an incremental decoder cut at `cuts`, the last piece final; an error's
    span counted from the start of `data`."""
    d = codecs.getincrementaldecoder(name)(errors)
    bounds = [0] + cuts + [len(data)]
    out = []
    for a, b in zip(bounds, bounds[1:]):
        held = len(d.getstate()[0])
        try:
            out.append(d.decode(data[a:b], b == len(data)))
        except UnicodeDecodeError as e:
            e.start, e.end = e.start + a - held, e.end + a - held
            raise
    return "".join(out)


def encoded_cut(name, text, cuts, errors):
    """The same for an encode; nothing is held back between calls."""
    e = codecs.getincrementalencoder(name)(errors)
    bounds = [0] + cuts + [len(text)]
    out = []
    for a, b in zip(bounds, bounds[1:]):
        if e.getstate() & 0xFF:
            raise AssertionError("an encoder held characters back")
        try:
            out.append(e.encode(text[a:b], b == len(text)))
        except UnicodeEncodeError as x:
            x.start, x.end = x.start + a, x.end + a
            raise
    return b"".join(out)


class CutTest(unittest.TestCase):
    def test_decoding(self):
        rng = random.Random(8301)
        for name in NAMES:
            codec = codecs.lookup(name)
            sample = codec.encode("".join(c for c in POOL if can_encode(name, c)))[0]
            for errors in DECODE_ERRORS:
                with self.subTest(codec=name, errors=errors):
                    for _ in range(ROUNDS):
                        data = random_bytes(rng, sample)
                        whole = outcome(lambda: codec.decode(data, errors)[0])
                        for cuts in pieces_of(rng, len(data)):
                            self.assertEqual(
                                outcome(lambda: decoded_cut(name, data, cuts, errors)), whole,
                                (data, cuts))

    def test_encoding(self):
        rng = random.Random(8302)
        for name in NAMES:
            codec = codecs.lookup(name)
            for errors in ENCODE_ERRORS:
                with self.subTest(codec=name, errors=errors):
                    for _ in range(ROUNDS):
                        text = "".join(rng.choices(POOL, k=rng.randrange(2 * SHORT)))
                        whole = outcome(lambda: codec.encode(text, errors)[0])
                        for cuts in pieces_of(rng, len(text)):
                            parts = [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]
                            sealed = common.starter_cuts(name, text, parts)
                            want = whole if not sealed else outcome(
                                lambda: encoded_cut(name, text, sealed, errors))
                            self.assertEqual(
                                outcome(lambda: encoded_cut(name, text, cuts, errors)), want,
                                (ascii(text), cuts))


def can_encode(name, ch):
    try:
        ch.encode(name)
        return True
    except UnicodeEncodeError:
        return False


def random_bytes(rng, sample):
    """Up to 40 bytes: slices of a codec's own encoded text, fragments and random bytes."""
    out, size = [], rng.randrange(41)
    while sum(map(len, out)) < size:
        r = rng.random()
        if r < 0.4 and sample:
            at = rng.randrange(len(sample))
            out.append(sample[at:at + rng.randint(1, 6)])
        elif r < 0.8:
            out.append(rng.choice(FRAGMENTS))
        else:
            out.append(bytes([rng.randrange(256)]))
    return b"".join(out)


if __name__ == "__main__":
    unittest.main()
