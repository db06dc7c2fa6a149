"""Decode and encode of the codec modules against glibc's iconv on the same data: per codec an
8 MB text (fixed seed) of 70 % two-byte characters that both sides code alike and 30 % ASCII.
Whole strings, then the incremental decoder and encoder over 64 KB pieces against iconv fed
64 KB calls.  Sides alternate over 5 rounds; the figure is iconv/ours time (>= 1.0).  gb18030
mixes in 10 % four-byte BMP characters; hz, which iconv lacks, is timed against iconv EUC-CN on
the same characters.  The ISO-2022 codecs get runs of one to eight JIS X 0208 (iso2022_kr:
KS X 1001) characters among ASCII words, so they shift often."""
import codecs
import os
import random
import sys
import subprocess
import tempfile

import support

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZE = 8 << 20
PIECE = 64 << 10
ROUNDS = 5
# codec -> (module, glibc charset, two-byte codes both sides decode alike)
CODECS = {
    "big5": ("_glyphs_formosa", "BIG5", [(0xA440, 0xC67E)]),
    "cp950": ("_glyphs_formosa", "BIG5", [(0xA440, 0xC67E)]),
    "shift_jis": ("_glyphs_nippon", "SJIS", [(0x889F, 0x9FFC), (0xE040, 0xEAA4)]),
    "cp932": ("_glyphs_nippon", "CP932", [(0x889F, 0x9FFC), (0xE040, 0xEAA4)]),
    "euc_jp": ("_glyphs_nippon", "EUC-JP", [(0xB0A1, 0xF4A6)]),
    # The 2000 variants against the 2004 converters.
    "shift_jis_2004": ("_glyphs_nippon", "SHIFT_JISX0213", [(0x889F, 0x9FFC), (0xE040, 0xEAA4)]),
    "shift_jisx0213": ("_glyphs_nippon", "SHIFT_JISX0213", [(0x889F, 0x9FFC), (0xE040, 0xEAA4)]),
    "euc_jis_2004": ("_glyphs_nippon", "EUC-JISX0213", [(0xB0A1, 0xF4A6)]),
    "euc_jisx0213": ("_glyphs_nippon", "EUC-JISX0213", [(0xB0A1, 0xF4A6)]),
    "gb2312": ("_glyphs_huaxia", "EUC-CN", [(0xB0A1, 0xF7FE)]),
    "gbk": ("_glyphs_huaxia", "GBK", [(0xB0A1, 0xF7FE)]),
    "gb18030": ("_glyphs_huaxia", "GB18030", [(0xB0A1, 0xF7FE)]),
    "hz": ("_glyphs_huaxia", "EUC-CN", [(0xB0A1, 0xF7FE)]),
    "euc_kr": ("_glyphs_hanguk", "EUC-KR", [(0xB0A1, 0xC8FE)]),
    "cp949": ("_glyphs_hanguk", "UHC", [(0x8141, 0xC8FE)]),
    "johab": ("_glyphs_hanguk", "JOHAB", [(0x8861, 0xD3BD)]),
    # HKSCS characters (plane 2 and the base-and-mark pairs among them) and Big5 Hanzi.
    "big5hkscs": ("_glyphs_xianggang", "BIG5-HKSCS", [(0x8840, 0xA0FE), (0xA440, 0xC67E)]),
    # JIS X 0208 level 1 kanji, KS X 1001 Hangul; jp_1 and jp_ext against ISO-2022-JP-2.
    "iso2022_kr": ("_glyphs_escape", "ISO-2022-KR", [(0x3021, 0x487E)]),
    "iso2022_jp": ("_glyphs_escape", "ISO-2022-JP", [(0x3021, 0x4F53)]),
    "iso2022_jp_1": ("_glyphs_escape", "ISO-2022-JP-2", [(0x3021, 0x4F53)]),
    "iso2022_jp_2": ("_glyphs_escape", "ISO-2022-JP-2", [(0x3021, 0x4F53)]),
    "iso2022_jp_2004": ("_glyphs_escape", "ISO-2022-JP-3", [(0x3021, 0x4F53)]),
    "iso2022_jp_3": ("_glyphs_escape", "ISO-2022-JP-3", [(0x3021, 0x4F53)]),
    "iso2022_jp_ext": ("_glyphs_escape", "ISO-2022-JP-2", [(0x3021, 0x4F53)]),
}
# codec -> the bytes that designate the set whose two-byte codes the sample is drawn from; the
# sample of these codecs is runs of such characters among ASCII words.
DESIGNATION = {name: b"\x1b$B" for name in CODECS if name.startswith("iso2022_jp")}
DESIGNATION["iso2022_kr"] = b"\x1b$)C\x0e"
# codec -> the codec whose bytes iconv is given, where iconv lacks the codec itself
ICONV_DATA = {"hz": "gb2312"}
# codec -> (share of the characters, code points) of four-byte characters mixed in
FOUR_BYTE = {"gb18030": (0.1, range(0x3400, 0x4DB6))}
# codec -> ASCII characters glibc codes otherwise (Johab's 0x5C is the won sign there)
ASCII_LEFT_OUT = {"johab": "\\"}


def probe():
    with open(os.path.join(ROOT, "tools", "glyphmaps", "iconvprobe.c")) as f:
        return support.build_c("iconvprobe", f.read())


def iconv_seconds(tool, src, dst, path, piece=0):
    out = subprocess.run([tool, "--rate", src, dst, path, str(piece)], capture_output=True,
                         text=True, check=True, env=support.tool_env()).stdout
    return float(out.split()[0])


def sample(codec, ranges, seed, four=(0, ()), left_out="", designation=None):
    """Text of about SIZE encoded bytes."""
    chars = []
    for lo, hi in ranges:
        for code in range(lo, hi + 1):
            try:
                chars.append(codec.decode((designation or b"") + code.to_bytes(2, "big"))[0])
            except UnicodeDecodeError:
                pass
    ascii_chars = [chr(c) for c in range(0x20, 0x7F) if chr(c) not in left_out] + ["\n"]
    share, wide = four[0], [chr(c) for c in four[1]]
    rng = random.Random(seed)
    if designation is not None:
        letters = [chr(c) for c in range(0x61, 0x7B)]
        parts, size = [], 0
        while size < SIZE:
            run = "".join(rng.choice(chars) for _ in range(rng.randint(1, 8)))
            word = "".join(rng.choice(letters) for _ in range(rng.randint(2, 8)))
            parts.append(run + " " + word + rng.choice(" \n"))
            size += 2 * len(run) + 6 + len(word) + 2
        return "".join(parts)
    n = int(SIZE / (1.7 + 2 * share))

    def one():
        r = rng.random()
        if r < share:
            return rng.choice(wide)
        return rng.choice(chars) if r < 0.7 else rng.choice(ascii_chars)
    return "".join(one() for _ in range(n))


def main():
    import glyphcodecs
    glyphcodecs.register()
    tool = probe()
    with tempfile.TemporaryDirectory() as d:
        for name in sys.argv[1:] or CODECS:  # codec names given on the command line, or all
            modname, charset, ranges = CODECS[name]
            codec = __import__(modname).getcodec(name)
            coder = __import__(modname).getcodec(ICONV_DATA.get(name, name))
            text = sample(coder, ranges, seed=2026, four=FOUR_BYTE.get(name, (0, ())),
                          left_out=ASCII_LEFT_OUT.get(name, ""),
                          designation=DESIGNATION.get(name))
            data = codec.encode(text)[0]
            iconv_data = coder.encode(text)[0]
            wide = os.path.join(d, "text.u32")
            coded = os.path.join(d, "text.mb")
            with open(wide, "wb") as f:
                f.write(text.encode("utf-32-le"))
            with open(coded, "wb") as f:
                f.write(iconv_data)
            info = codecs.lookup(name)
            byte_pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)]
            # Text pieces of about 64 KB of input: 16 K characters of 4-byte UTF-32.
            text_pieces = [text[i:i + PIECE // 4] for i in range(0, len(text), PIECE // 4)]

            def decode_pieces():
                d = info.incrementaldecoder()
                for p in byte_pieces:
                    d.decode(p)
                d.decode(b"", True)

            def encode_pieces():
                e = info.incrementalencoder()
                for p in text_pieces:
                    e.encode(p)
                e.encode("", True)
            for what, ours, theirs in (
                    ("decode", lambda: codec.decode(data),
                     lambda: iconv_seconds(tool, charset, "UTF-32LE", coded)),
                    ("encode", lambda: codec.encode(text),
                     lambda: iconv_seconds(tool, "UTF-32LE", charset, wide)),
                    ("incremental decode", decode_pieces,
                     lambda: iconv_seconds(tool, charset, "UTF-32LE", coded, PIECE)),
                    ("incremental encode", encode_pieces,
                     lambda: iconv_seconds(tool, "UTF-32LE", charset, wide, PIECE))):
                ratio = support.alternate_timed(lambda: support.seconds(ours), theirs,
                                                rounds=ROUNDS)
                support.report(f"{name} {what} vs iconv {charset}", support.inverse(ratio), 1.0,
                               better="higher", detail=f"{len(data) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
