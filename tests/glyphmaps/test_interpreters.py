"""The 24 codecs in own-GIL interpreters running at once: each imports the seven modules, codes
a sample with every codec, and creates iso2022_jp_2004 codecs over and over while the other
does the same, so the codec-inits store the shared pair tables concurrently."""
import unittest

import common
import support

for _name in ("_glyphshift", "_glyphs_nippon", "_glyphs_huaxia", "_glyphs_hanguk",
              "_glyphs_formosa", "_glyphs_xianggang", "_glyphs_escape"):
    common.module(_name)

CODE = r"""
import _glyphshift, _glyphs_nippon, _glyphs_huaxia, _glyphs_hanguk, _glyphs_formosa
import _glyphs_xianggang, _glyphs_escape
samples = {
    _glyphs_nippon: (("shift_jis", "cp932", "euc_jp", "shift_jis_2004", "euc_jis_2004",
                      "euc_jisx0213", "shift_jisx0213"), "a\u3042\u6f22\uff71"),
    _glyphs_huaxia: (("gb2312", "gbk", "gb18030", "hz"), "a\u554a\u4e00~"),
    _glyphs_hanguk: (("euc_kr", "cp949", "johab"), "a\uac00\u4e00"),
    _glyphs_formosa: (("big5", "cp950"), "a\u4e00\u3000"),
    _glyphs_xianggang: (("big5hkscs",), "a\xca\u0304\U00027267\u4e00"),
    _glyphs_escape: (("iso2022_kr", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
                      "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext"), "a\u4e00b"),
}
count = 0
for module, (names, text) in samples.items():
    for name in names:
        codec = module.getcodec(name)
        data, n = codec.encode(text)
        assert codec.decode(data) == (text, len(data)), name
        count += 1
assert count == 24, count
for _ in range(2000):
    codec = _glyphs_escape.getcodec("iso2022_jp_2004")
    assert codec.encode("\u304b\u309a") == (b"\x1b$(Q$w\x1b(B", 2)
print("ok", interp_index)
"""


class InterpretersTest(unittest.TestCase):
    def test_two_own_gil_interpreters(self):
        out = support.run_subinterpreters(CODE, threads=2)
        self.assertEqual(sorted(out.split()), ["0", "1", "ok", "ok"])


if __name__ == "__main__":
    unittest.main()
