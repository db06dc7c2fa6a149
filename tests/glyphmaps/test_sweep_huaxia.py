"""Hostile-argument sweep of _glyphs_huaxia, its four codec objects and the hz stateful types,
whose state carries the shift mode."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_glyphs_huaxia")

CODE = r"""
import codecs
import _glyphs_huaxia as m
codecs.register_error("sweep.raise", lambda e: 1 / 0)
codecs.register_error("sweep.far", lambda e: ("x", 2**62))
sweep.module(m)
for name in ("gb2312", "gbk", "gb18030", "hz"):
    for errors in ("replace", "sweep.raise", "sweep.far", "xmlcharrefreplace", "strict"):
        sweep.hint(f"{name}.encode", "a\u554a\u20ac~\U00010000b", errors)
        sweep.hint(f"{name}.decode", b"a~{0!~}\x80\x810\x81", errors)
    sweep.instances(name, lambda name=name: m.getcodec(name), closers=())

import glyphcodecs
glyphcodecs.register()
info = codecs.lookup("hz")
sweep.instances("IncrementalEncoder", info.incrementalencoder, closers=("reset",))
sweep.instances("IncrementalDecoder", info.incrementaldecoder, closers=("reset",))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
