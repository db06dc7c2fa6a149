"""The codec harnesses: one codec module's codecs, the codec chosen by the input's first byte.

An input is [codec][mode][cut count][cuts...][payload].  Modes 0 and 1 decode the payload whole
and in pieces cut at the input's points, under strict and under replace: the two must agree (both
fail, or give the same text).  Modes 2 and 3 encode a text (code points from the payload's byte
pairs, or the payload decoded by the codec under replace) whole and in pieces likewise, and
whatever strict encoding accepts must decode back to the text, but for the one-way mappings
listed in ONE_WAY."""
import codecs

import glyphcodecs

# Characters that encode to bytes decoding to another character: codec -> {char: decoded}.
ONE_WAY = {
    "shift_jis": {"\u00a5": "\\", "\u203e": "~"},
    "euc_jp": {"\u00a5": "\\", "\u203e": "~"},
    "cp932": {"\u00a2": "\uffe0", "\u00a3": "\uffe1", "\u00ac": "\uffe2", "\u2016": "\u2225",
              "\u2212": "\uff0d", "\u301c": "\uff5e"},
    "cp950": {"\u00a2": "\uffe0", "\u00a3": "\uffe1", "\u00a5": "\uffe5", "\u2022": "\u2027",
              "\u203e": "\u00af", "\u223c": "\uff5e", "\u2609": "\u2299", "\u2641": "\u2295",
              "\uff64": "\ufe51"},
}

# JIS X 0213 and HKSCS characters that the next character may join into one code: an encoder
# holds such a character back at the end of a piece.
PAIR_STARTERS = set("\u00e6\u0254\u0259\u025a\u028c\u02e5\u02e9\u304b\u304d\u304f\u3051\u3053"
                    "\u30ab\u30ad\u30af\u30b1\u30b3\u30bb\u30c4\u30c8\u31f7\u00ca\u00ea")
PAIR_CODECS = {"euc_jis_2004", "shift_jis_2004", "euc_jisx0213", "shift_jisx0213",
               "iso2022_jp_2004", "iso2022_jp_3", "big5hkscs"}
ESCAPE_CODECS = {name for name, module in glyphcodecs.MODULES.items()
                 if module == "_glyphs_escape"}


class Finding(AssertionError):
    pass


def pieces(seq, cuts):
    cuts = sorted(c % (len(seq) + 1) for c in cuts)
    return [seq[a:b] for a, b in zip([0] + cuts, cuts + [len(seq)])]


def attempt(fn, *args):
    try:
        return True, fn(*args)
    except UnicodeError as e:
        return False, type(e).__name__


class Codec:
    def __init__(self, name):
        self.name = name
        info = glyphcodecs.search(name)
        self.encode, self.decode = info.encode, info.decode
        self.encoder, self.decoder = info.incrementalencoder, info.incrementaldecoder
        self.one_way = ONE_WAY.get(name, {})

    def decode_pieces(self, parts, errors):
        d = self.decoder(errors)
        return "".join(d.decode(p) for p in parts) + d.decode(b"", True)

    def encode_pieces(self, parts, errors):
        e = self.encoder(errors)
        return b"".join(e.encode(p) for p in parts) + e.encode("", True)

    def tolerated_encode(self, text, cuts):
        # by design: a non-final encode that ends with a pair starter writes the starter alone,
        # so a cut right after one may code the pair apart
        if self.name not in PAIR_CODECS:
            return False
        return any(0 < c % (len(text) + 1) and text[c % (len(text) + 1) - 1] in PAIR_STARTERS
                   for c in cuts)

    def tolerated_round_trip(self, text):
        if self.name == "euc_kr" and "\u3164" in text:
            return True   # by design: U+3164 (A4 D4) may start a composed syllable's sequence
        if self.name in ESCAPE_CODECS and "\x1b" in text:
            return True   # by design: an ESC in the text is read back as an escape
        return False

    def check_decode(self, payload, cuts):
        parts = pieces(payload, cuts)
        for errors in ("strict", "replace"):
            whole = attempt(lambda: self.decode(payload, errors)[0])
            cut = attempt(self.decode_pieces, parts, errors)
            if errors == "replace" and not whole[0]:
                raise Finding(f"{self.name}: replace decode of {payload!r} fails: {whole!r}")
            if whole != cut:
                raise Finding(f"{self.name}: {errors} decode of {payload!r} whole gives "
                              f"{whole!r}, in pieces {parts!r} {cut!r}")

    def check_encode(self, text, cuts):
        parts = pieces(text, cuts)
        whole = attempt(lambda: self.encode(text, "strict")[0])
        cut = attempt(self.encode_pieces, parts, "strict")
        if whole != cut and not self.tolerated_encode(text, cuts):
            raise Finding(f"{self.name}: strict encode of {text!r} whole gives {whole!r}, in "
                          f"pieces {parts!r} {cut!r}")
        replaced = self.encode(text, "replace")[0]
        cut = self.encode_pieces(parts, "replace")
        if replaced != cut and not self.tolerated_encode(text, cuts):
            raise Finding(f"{self.name}: replace encode of {text!r} whole gives {replaced!r}, "
                          f"in pieces {parts!r} {cut!r}")
        if whole[0]:
            back = attempt(lambda: self.decode(whole[1], "strict")[0])
            want = "".join(self.one_way.get(c, c) for c in text)
            if back != (True, want) and not self.tolerated_round_trip(text):
                raise Finding(f"{self.name}: {text!r} encodes to {whole[1]!r}, which decodes "
                              f"to {back!r}")


def text_of(payload):
    """Code points from byte pairs, low byte first; a high byte of 0xD8-0xDF, which would make a
    surrogate, picks a character of the plane above instead."""
    out = []
    for i in range(0, len(payload) - 1, 2):
        lo, hi = payload[i], payload[i + 1]
        cp = lo | hi << 8
        if 0xD8 <= hi <= 0xDF:
            cp += 0x10000 + 0x8000
        out.append(chr(cp))
    return "".join(out)


def setup(module):
    glyphcodecs.register()
    all_codecs = [Codec(name) for name, m in glyphcodecs.MODULES.items() if m == module]

    def check(data):
        if len(data) < 3:
            return
        codec = all_codecs[data[0] % len(all_codecs)]
        mode, count = data[1] & 3, data[2] & 7
        cuts, payload = data[3:3 + count], data[3 + count:]
        if mode < 2:
            codec.check_decode(payload, cuts)
        else:
            text = text_of(payload) if mode == 2 else codec.decode(payload, "replace")[0]
            codec.check_encode(text, cuts)
    return check
