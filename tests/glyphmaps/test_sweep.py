"""Hostile-argument sweep of the codec modules: _glyphshift, _glyphs_formosa, _glyphs_nippon,
codec objects and the four stateful types, over streams that raise, return str or return huge
results."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_glyphshift")
support.import_built(unittest.TestCase(), "_glyphs_formosa")
support.import_built(unittest.TestCase(), "_glyphs_nippon")

CODE = r"""
import codecs
import _glyphshift, _glyphs_formosa as m
codecs.register_error("sweep.raise", lambda e: 1 / 0)
codecs.register_error("sweep.far", lambda e: ("x", 2**62))
sweep.module(m)
sweep.module(_glyphshift)
sweep.callable("_glyphshift.__create_codec", getattr(_glyphshift, "__create_codec"))
for name in ("big5", "cp950"):
    sweep.hint(f"{name}.encode", "a\u20acb", "replace")
    sweep.hint(f"{name}.decode", b"a\x80\xa4", "replace")
    for errors in ("sweep.raise", "sweep.far", "xmlcharrefreplace", "strict"):
        sweep.hint(f"{name}.encode", "a\u20acb", errors)
        sweep.hint(f"{name}.decode", b"a\x80\xa4", errors)
    sweep.instances(name, lambda name=name: m.getcodec(name), closers=())
import _glyphs_nippon
sweep.module(_glyphs_nippon)
for name in ("shift_jis", "cp932", "euc_jp", "shift_jis_2004", "euc_jis_2004", "euc_jisx0213",
             "shift_jisx0213"):
    for errors in ("replace", "sweep.raise", "sweep.far", "strict"):
        sweep.hint(f"{name}.encode", "a\u304b\u309a\u304b\U0001309a\u20ac", errors)
        sweep.hint(f"{name}.decode", b"a\x8f\xa2\xa4\xf7\xae\xa1\x81", errors)
    sweep.instances(name, lambda name=name: _glyphs_nippon.getcodec(name), closers=())

import glyphcodecs
glyphcodecs.register()
info = codecs.lookup("big5")


class Raising:
    def read(self, *args):
        raise OSError("hostile read")
    readline = write = read


class Texts:
    def read(self, *args):
        return "x"
    readline = read

    def write(self, data):
        return "x"


class Huge:
    def read(self, *args):
        return b"\xa4\x40" * (4 << 20) + b"\xa4"
    readline = read

    def write(self, data):
        return 2**100


sweep.instances("IncrementalEncoder", info.incrementalencoder, closers=("reset",))
sweep.instances("IncrementalDecoder", info.incrementaldecoder, closers=("reset",))
for stream in (Raising, Texts, Huge):
    sweep.instances(f"StreamReader[{stream.__name__}]",
                    lambda stream=stream: info.streamreader(stream()), closers=("reset",))
    sweep.instances(f"StreamWriter[{stream.__name__}]",
                    lambda stream=stream: info.streamwriter(stream()), closers=("reset",))
"""


class SweepTest(unittest.TestCase):
    def test_sweep(self):
        support.sweep.check(self, CODE)


if __name__ == "__main__":
    unittest.main()
