"""What the codec tests share: the built modules, the iconv probe and its known differences."""
import codecs
import gc
import os
import sys
import unittest

import support

PROBE_SOURCE = os.path.join(support.SOURCE_DIR, "tools", "glyphmaps", "iconvprobe.c")
KNOWN_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "iconv_known.txt")


def module(name):
    return support.import_built(unittest.TestCase(), name)


def probe():
    """The compiled iconv probe."""
    with open(PROBE_SOURCE) as f:
        return support.build_program("iconvprobe", f.read())


def iconv_lines(charset_from, charset_to, chunks):
    """glibc's conversion of each byte string alone: bytes, or None where iconv fails."""
    text = "".join(c.hex() + "\n" for c in chunks)
    out = support.run_program(probe(), charset_from, charset_to, stdin=text)
    return [None if line == "ERR" else bytes.fromhex(line) for line in out.splitlines()]


def parse_code(text):
    """'A3E1' -> 0xA3E1; 'U+20AC' -> 0x20AC."""
    return int(text[2:] if text.startswith("U+") else text, 16)


def known_differences(path=KNOWN_FILE):
    """{(codec, direction): [(lo, hi, reason)]} from iconv_known.txt (or `path`), whose lines read
    `codec decode|encode CODE[-CODE] reason`; decode codes are byte strings in hex (one byte or
    two), encode codes U+XXXX."""
    known = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            codec, direction, span, reason = line.split(None, 3)
            lo, _, hi = span.partition("-")
            width = None if lo.startswith("U+") else len(lo) // 2
            known.setdefault((codec, direction), []).append(
                (width, parse_code(lo), parse_code(hi or lo), line))
    return known


def unexplained(diffs, entries):
    """(differences no entry covers, entries that cover no difference); a difference is
    (width, code) with width None for code points."""
    used = set()
    left = []
    for width, code in sorted(diffs, key=lambda d: (d[0] or 0, d[1])):
        hits = [e for e in entries if e[0] == width and e[1] <= code <= e[2]]
        if hits:
            used.update(e[3] for e in hits)
        else:
            left.append((width, code))
    return left, [e[3] for e in entries if e[3] not in used]


def decode_differences(codec, sequences, theirs):
    """{(width, code)} where `codec` decodes a byte string otherwise than glibc (`theirs`, str or
    None); after an ASCII byte the difference is the rest's alone, and after an ASCII byte
    that itself differs it is that byte's."""
    diffs = set()
    for seq, want in zip(sequences, theirs):
        try:
            ours = codec.decode(seq)[0]
        except UnicodeDecodeError:
            ours = None
        if ours != want:
            key = seq[1:] if len(seq) == 2 and seq[0] < 0x80 else seq
            if len(seq) == 2 and seq[0] < 0x80 and (1, seq[0]) in diffs:
                continue
            diffs.add((len(key), int.from_bytes(key, "big")))
    return diffs


def encode_differences(codec, code_points, theirs):
    """{(None, code point)} where `codec` encodes a character otherwise than glibc."""
    diffs = set()
    for cp, want in zip(code_points, theirs):
        try:
            ours = codec.encode(chr(cp))[0]
        except UnicodeEncodeError:
            ours = None
        if ours != want:
            diffs.add((None, cp))
    return diffs


def assert_explained(test, name, direction, diffs, known):
    """Every difference is listed in `known`, and every listed one still occurs."""
    left, gone = unexplained(diffs, known.get((name, direction), []))
    show = ["%0*X" % (2 * w, c) if w else "U+%04X" % c for w, c in left[:40]]
    test.assertEqual(show, [], f"{name} {direction}: differences not in the known list")
    test.assertEqual(gone, [], f"{name} {direction}: listed differences that are gone")


def assert_decode_errors(test, codec, cases):
    """Each (input, (start, end, "illegal" or "incomplete"), replaced): the strict error and
    the "replace" result."""
    for data, (start, end, reason), replaced in cases:
        with test.subTest(data=data):
            with test.assertRaises(UnicodeDecodeError) as cm:
                codec.decode(data)
            e = cm.exception
            test.assertEqual((e.start, e.end, e.reason),
                             (start, end, reason + " multibyte sequence"))
            test.assertEqual(codec.decode(data, "replace"), (replaced, len(data)))


def pieces(rng, data):
    """`data` cut at up to 8 random points, empty pieces included."""
    cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.randint(0, 8))))
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


def decoded_in_pieces(rng, decoder, data):
    """`data` decoded by the incremental `decoder` in random pieces, then flushed."""
    parts = pieces(rng, data)
    return "".join(decoder.decode(p) for p in parts) + decoder.decode(b"", True), parts


def encoded_in_pieces(rng, encoder, text):
    """`text` encoded by the incremental `encoder` in random pieces, then flushed."""
    parts = pieces(rng, text)
    return b"".join(encoder.encode(p) for p in parts) + encoder.encode("", True), parts


# The characters that may start a pair coded as one code: JIS X 0213's (its codecs, and
# iso2022_jp_2004 and iso2022_jp_3) and big5hkscs's.
JISX0213_STARTERS = [0x00E6, 0x0254, 0x0259, 0x025A, 0x028C, 0x02E5, 0x02E9, 0x304B, 0x304D,
                     0x304F, 0x3051, 0x3053, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30BB,
                     0x30C4, 0x30C8, 0x31F7]
HKSCS_STARTERS = [0x00CA, 0x00EA]
PAIR_STARTERS = dict.fromkeys(("euc_jis_2004", "shift_jis_2004", "euc_jisx0213", "shift_jisx0213",
                               "iso2022_jp_2004", "iso2022_jp_3"), frozenset(JISX0213_STARTERS))
PAIR_STARTERS["big5hkscs"] = frozenset(HKSCS_STARTERS)


def starter_cuts(name, text, parts):
    """The places between `parts` of `text` that fall right after a pair starter of codec
    `name`: a call that ends with a starter codes it alone, so only these cuts may change what
    an encoder writes."""
    starters = PAIR_STARTERS.get(name, ())
    cuts, at = [], 0
    for p in parts[:-1]:
        at += len(p)
        if at and ord(text[at - 1]) in starters:
            cuts.append(at)
    return cuts


def encoded_as_cut(name, encoder, text, parts, errors="strict"):
    """What `text`, encoded in `parts` by codec `name`, must come out as: the whole encode,
    unless a cut falls right after a pair starter; then the fresh incremental `encoder` cut
    only there."""
    cuts = starter_cuts(name, text, parts)
    if not cuts:
        return codecs.encode(text, name, errors)
    bounds = [0] + cuts + [len(text)]
    return (b"".join(encoder.encode(text[a:b]) for a, b in zip(bounds, bounds[1:]))
            + encoder.encode("", True))


def allocation_growth(work, rounds=1000, tries=5):
    """The least growth of allocated blocks over `tries` runs of `rounds` calls of `work`: a leak
    grows every run, the interpreter's caches and free lists do not."""
    for _ in range(200):
        work()
    growth = []
    for _ in range(tries):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(rounds):
            work()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return min(growth)


def registered():
    """glyphcodecs, registered (the standard library's own codec modules for these encodings
    are never asked first)."""
    os.environ["LC_ALL"] = "C.UTF-8"  # for child interpreters
    import glyphcodecs
    glyphcodecs.register()
    return glyphcodecs


class Recorder:
    """A stream that serves `data` and records every call made to it."""

    def __init__(self, data=b""):
        self.data = data
        self.calls = []
        self.written = []

    def read(self, *args):
        self.calls.append(("read",) + args)
        n = args[0] if args and args[0] >= 0 else len(self.data)
        out, self.data = self.data[:n], self.data[n:]
        return out

    def readline(self, *args):
        self.calls.append(("readline",) + args)
        end = self.data.find(b"\n") + 1 or len(self.data)
        if args and args[0] >= 0:
            end = min(end, args[0])
        out, self.data = self.data[:end], self.data[end:]
        return out

    def write(self, data):
        self.calls.append(("write", data))
        self.written.append(data)
