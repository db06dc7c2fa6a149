"""Hostile-argument sweep of the codec modules: _glyphshift, _glyphs_formosa, codec objects and
the four stateful types, over streams that raise, return str or return huge results."""
import unittest

import support
import support.sweep

support.import_built(unittest.TestCase(), "_glyphshift")
support.import_built(unittest.TestCase(), "_glyphs_formosa")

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
