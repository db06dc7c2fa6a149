"""The codec modules under failing allocations: encoding and decoding whole, in pieces and
through streams, and making a codec, end in MemoryError or the right result at every failure
point, with nothing leaked; one walk per codec module, the framework's types among them."""
import unittest

from support import failalloc

SETUP = """
import codecs
import io
import glyphcodecs
glyphcodecs.register()
import _glyphshift

TEXT = ("Abc 123\\n\\u65e5\\u672c\\u8a9e\\u306e\\u30c6\\u30ad\\u30b9\\u30c8 \\u304b\\u309a "
        "\\u4e2d\\u6587 \\u7e41\\u9ad4 \\ud55c\\uad6d\\uc5b4 \\u00ea\\u0304 \\u20ac\\n") * 3
INFOS = {}


def info(name):
    if name not in INFOS:
        INFOS[name] = codecs.lookup(name)
    return INFOS[name]


def coding(module, name):
    i = info(name)
    raw = TEXT.encode(name, "ignore")
    text = raw.decode(name)
    e = i.incrementalencoder("replace")
    pieces = e.encode(TEXT[:7]) + e.encode(TEXT[7:30]) + e.encode(TEXT[30:], True)
    d = i.incrementaldecoder()
    back = d.decode(raw[:9]) + d.decode(raw[9:]) + d.decode(b"", True)
    state = d.getstate()
    replaced = (b"\\xff\\x80" + raw + b"\\x1b$").decode(name, "replace")
    codec = module.getcodec(name)
    return [raw, text, pieces, back, state, replaced, codec.encode(text[:4])]


def streams(name):
    i = info(name)
    raw = TEXT.encode(name, "ignore")
    out = io.BytesIO()
    w = i.streamwriter(out, "replace")
    w.write(TEXT[:10])
    w.writelines([TEXT[10:20], TEXT[20:]])
    w.reset()
    r = i.streamreader(io.BytesIO(raw))
    lines = [r.readline(), r.read(5), r.readlines()]
    return [out.getvalue(), lines]

"""

WALKS = {
    module: "import {0}\n".format(module) + "".join(
        f'walk("{module}.{name}", coding, {module}, "{name}")\n' for name in names)
    for module, names in {
        "_glyphs_nippon": ("shift_jis", "cp932", "euc_jis_2004", "shift_jisx0213"),
        "_glyphs_huaxia": ("gb18030", "gbk", "hz"),
        "_glyphs_hanguk": ("euc_kr", "cp949", "johab"),
        "_glyphs_formosa": ("big5", "cp950"),
        "_glyphs_xianggang": ("big5hkscs",),
        "_glyphs_escape": ("iso2022_jp_2", "iso2022_jp_2004", "iso2022_kr"),
    }.items()}
WALKS["_glyphshift"] = ('walk("_glyphshift.streams.euc_jp", streams, "euc_jp")\n'
                       'walk("_glyphshift.streams.iso2022_jp", streams, "iso2022_jp")\n')


class FailAllocTest(unittest.TestCase):
    def test_main_paths(self):
        for module, code in WALKS.items():
            with self.subTest(module):
                failalloc.check(self, SETUP + code)


if __name__ == "__main__":
    unittest.main()
