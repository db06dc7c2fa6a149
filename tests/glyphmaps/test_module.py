"""The codec-module glue and the framework module: getcodec, the map capsules, __create_codec,
the published types, module lifetime and own-GIL subinterpreters."""
import inspect
import sys
import unittest

import common
import support

formosa = common.module("_glyphs_formosa")
glyphshift = common.module("_glyphshift")


class GetcodecTest(unittest.TestCase):
    def test_names_match_exactly(self):
        for name in ("big5", "cp950"):
            with self.subTest(name=name):
                self.assertEqual(type(formosa.getcodec(name)).__name__, "GlyphShift")
        for name in ("Big5", "BIG5", "cp-950", "cp_950", "big5\x00x", "big5 ", "", "big"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(LookupError, r"^no such codec is supported\.$"):
                    formosa.getcodec(name)
        for bad in (b"big5", None, 5):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(TypeError, r"^encoding name must be a string\.$"):
                    formosa.getcodec(bad)
        with self.assertRaises(UnicodeEncodeError):
            formosa.getcodec("big5\udc80")

        class Name(str):
            pass
        self.assertEqual(formosa.getcodec(Name("cp950")).decode(b"\xa3\xe1"), ("\u20ac", 2))

    def test_codec_objects_hold_the_module(self):
        a, b = formosa.getcodec("big5"), formosa.getcodec("big5")
        self.assertIsNot(a, b)
        before = sys.getrefcount(formosa)
        held = [formosa.getcodec("big5") for _ in range(100)]
        self.assertEqual(sys.getrefcount(formosa), before + 100)
        del held
        self.assertEqual(sys.getrefcount(formosa), before)

    def test_codec_survives_its_module_being_dropped(self):
        code = ("import sys, _glyphs_formosa as m\nc = m.getcodec('cp950')\n"
                "del m, sys.modules['_glyphs_formosa']\nimport gc; gc.collect()\n"
                "print(c.decode(b'\\xa3\\xe1')[0] == '\\u20ac', c.encode('\\u4e00')[0])\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["True", "b'\\xa4@'"], done.stderr)

    def test_map_capsules(self):
        names = sorted(n for n in dir(formosa) if n.startswith("__map_"))
        self.assertEqual(names, ["__map_big5", "__map_cp950ext"])
        for name in names:
            self.assertIn('capsule object "glyphshift.map"', repr(getattr(formosa, name)))

    def test_getcodec_signature(self):
        self.assertEqual(str(inspect.signature(formosa.getcodec)), "(encoding, /)")


class FrameworkTest(unittest.TestCase):
    def test_create_codec_refuses_other_arguments(self):
        for arg in (None, getattr(formosa, "__map_big5"), "glyphshift.codec", 1):
            with self.subTest(arg=arg):
                with self.assertRaisesRegex(ValueError, "^argument type invalid$"):
                    getattr(glyphshift, "__create_codec")(arg)
        self.assertEqual(str(inspect.signature(getattr(glyphshift, "__create_codec"))), "(arg, /)")

    def test_codec_type(self):
        codec = formosa.getcodec("big5")
        with self.assertRaisesRegex(TypeError,
                                    r"^cannot create '_glyphshift\.GlyphShift' instances$"):
            type(codec)()
        with self.assertRaises(TypeError):
            type("Sub", (type(codec),), {})
        with self.assertRaises(TypeError):
            type(codec).encode = None
        self.assertEqual(str(inspect.signature(codec.encode)), "(input, errors=None)")
        self.assertEqual(str(inspect.signature(codec.decode)), "(input, errors=None)")
        self.assertTrue(codec.encode.__doc__.startswith(
            "Return an encoded string version of `input'.\n\n'errors' may be given"))
        self.assertFalse(hasattr(glyphshift, "GlyphShift"))

    def test_method_signatures(self):
        g = glyphshift
        cases = [
            (g.MultibyteIncrementalEncoder, "encode", "($self, /, input, final=False)"),
            (g.MultibyteIncrementalDecoder, "decode", "($self, /, input, final=False)"),
            (g.MultibyteIncrementalEncoder, "setstate", "($self, state, /)"),
            (g.MultibyteIncrementalDecoder, "getstate", "($self, /)"),
            (g.MultibyteStreamReader, "read", "($self, sizeobj=None, /)"),
            (g.MultibyteStreamReader, "readlines", "($self, sizehintobj=None, /)"),
            (g.MultibyteStreamWriter, "writelines", "($self, lines, /)"),
            (g.MultibyteStreamWriter, "reset", "($self, /)"),
        ]
        for t, name, sig in cases:
            with self.subTest(method=f"{t.__name__}.{name}"):
                self.assertEqual(getattr(t, name).__text_signature__, sig)
        self.assertEqual(g.MultibyteStreamWriter.errors.__doc__, "how to treat errors")

    def test_published_types(self):
        names = [n for n in dir(glyphshift) if not n.startswith("__")]
        self.assertEqual(names, ["MultibyteIncrementalDecoder", "MultibyteIncrementalEncoder",
                                 "MultibyteStreamReader", "MultibyteStreamWriter"])
        for name in names:
            t = getattr(glyphshift, name)
            self.assertEqual(t.__module__, "_glyphshift")
            type(name, (t,), {})  # subclassable


class SubinterpreterTest(unittest.TestCase):
    def test_own_gil_interpreters(self):
        snippet = ("import _glyphs_formosa as m\n"
                   "c = m.getcodec('cp950')\n"
                   "for _ in range(200):\n"
                   "    assert c.decode(c.encode('\\u4e00\\u20ac' * 50)[0])[0] == "
                   "'\\u4e00\\u20ac' * 50\n"
                   "print('ok', interp_index)\n")
        out = support.run_subinterpreters(snippet, threads=3)
        self.assertEqual(sorted(out.split()), sorted("ok 0 ok 1 ok 2".split()))


if __name__ == "__main__":
    unittest.main()
