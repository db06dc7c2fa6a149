"""Hostile-argument sweep of the codec modules past the first, their codec objects, and the
stateful types over codecs with a shift state (hz, iso2022_kr, iso2022_jp_2)."""
import unittest

import support
import support.sweep

for _name in ("_glyphs_huaxia", "_glyphs_hanguk", "_glyphs_xianggang", "_glyphs_escape"):
    support.import_built(unittest.TestCase(), _name)

CODE = r"""
import codecs
import _glyphs_huaxia, _glyphs_hanguk, _glyphs_xianggang, _glyphs_escape
codecs.register_error("sweep.raise", lambda e: 1 / 0)
codecs.register_error("sweep.far", lambda e: ("x", 2**62))
for m, names, text, data in (
        (_glyphs_huaxia, ("gb2312", "gbk", "gb18030", "hz"), "a\u554a\u20ac~\U00010000b",
         b"a~{0!~}\x80\x810\x81"),
        (_glyphs_hanguk, ("euc_kr", "cp949", "johab"), "a\uac02\u327e\U00010000b",
         b"a\xa4\xd4\xa4\xa1\xa4\xbf\x80\xa4\xd4"),
        (_glyphs_xianggang, ("big5hkscs",), "a\xca\u0304\U00027267\U00010000\xea",
         b"a\x88\x62\x87\x45\x80\x88"),
        (_glyphs_escape, ("iso2022_kr", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
                          "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext"),
         "a\u3042\uac00\u304b\u309a\xe9\U00010000\u304b",
         b"a\x1b$B$\"\x1b$)C\x0e0!\x1b.A\x1bNi\x1b(Z\x80\x1b$(Q$w\x1b")):
    sweep.module(m)
    for name in names:
        for errors in ("replace", "sweep.raise", "sweep.far", "xmlcharrefreplace", "strict"):
            sweep.hint(f"{name}.encode", text, errors)
            sweep.hint(f"{name}.decode", data, errors)
        sweep.instances(name, lambda m=m, name=name: m.getcodec(name), closers=())

import glyphcodecs
glyphcodecs.register()
for name in ("hz", "iso2022_kr", "iso2022_jp_2"):
    info = codecs.lookup(name)
    sweep.instances(f"{name}.IncrementalEncoder", info.incrementalencoder, closers=("reset",))
    sweep.instances(f"{name}.IncrementalDecoder", info.incrementaldecoder, closers=("reset",))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
