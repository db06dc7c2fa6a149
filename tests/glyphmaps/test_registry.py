"""glyphcodecs: the 24 codec names and their aliases through the interpreter's codec registry,
str.encode, bytes.decode, codecs.open and text files with tell and seek."""
import codecs
import importlib.util
import os
import sys
import unittest

import common
import support

glyphcodecs = common.registered()
import _glyphshift  # noqa: E402
import encodings.aliases  # noqa: E402

CANONICAL = {
    "_glyphs_nippon": ["shift_jis", "cp932", "euc_jp", "shift_jis_2004", "euc_jis_2004",
                       "euc_jisx0213", "shift_jisx0213"],
    "_glyphs_huaxia": ["gb2312", "gbk", "gb18030", "hz"],
    "_glyphs_hanguk": ["euc_kr", "cp949", "johab"],
    "_glyphs_formosa": ["big5", "cp950"],
    "_glyphs_xianggang": ["big5hkscs"],
    "_glyphs_escape": ["iso2022_kr", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
                       "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext"],
}


def built(module):
    return importlib.util.find_spec(module) is not None


class RegistryTest(unittest.TestCase):
    def test_every_name_and_alias(self):
        names = {n: m for m, ns in CANONICAL.items() for n in ns}
        self.assertEqual(len(names), 24)
        aliases = {a: n for a, n in encodings.aliases.aliases.items() if n in names}
        self.assertEqual(len(aliases), 75)
        for spelling, name in [(n, n) for n in names] + list(aliases.items()) + [
                ("MS950", "cp950"), ("Big5-TW", "big5"), ("CSBIG5", "big5")]:
            with self.subTest(spelling=spelling):
                if built(names[name]):
                    info = codecs.lookup(spelling)
                    self.assertEqual(info.name, name)
                    self.assertTrue(issubclass(info.incrementalencoder,
                                               _glyphshift.MultibyteIncrementalEncoder))
                    self.assertIs(info.incrementalencoder.__mro__[1],
                                  _glyphshift.MultibyteIncrementalEncoder)
                    self.assertIs(info.streamreader.__mro__[1], _glyphshift.MultibyteStreamReader)
                else:
                    with self.assertRaisesRegex(LookupError, "^unknown encoding: "):
                        codecs.lookup(spelling)
        self.assertIsNone(glyphcodecs.search("utf-8"))
        # Nothing fell through to the interpreter's own codec modules.
        roots = {os.path.abspath(support.MODULE_DIR),
                 os.path.abspath(os.path.join(support.BUILD_DIR, "python", "lib-dynload"))}
        for name, mod in list(sys.modules.items()):
            path = getattr(mod, "__file__", None) or ""
            if path.endswith(".so"):
                with self.subTest(module=name):
                    self.assertIn(os.path.dirname(os.path.abspath(path)), roots)

    def test_whole_string_coding(self):
        self.assertEqual(codecs.lookup("MS950").name, "cp950")
        self.assertEqual("\u4e00".encode("big5-tw"), b"\xa4@")
        self.assertEqual(b"\xa4@".decode("csbig5"), "\u4e00")
        self.assertEqual("a\u20ac".encode("cp950"), b"a\xa3\xe1")
        self.assertEqual(codecs.encode("\u20ac", "big5", "replace"), b"?")
        with self.assertRaises(UnicodeEncodeError):
            "\u20ac".encode("big5")

    def test_text_files(self):
        text = "ASCII \u4e00\u4e8c\u4e09 line\n\u20ac euro \u2550\n" * 40
        with support.temp_dir() as d:
            path = os.path.join(d, "t.txt")
            with open(path, "w", encoding="cp950") as f:
                f.write(text)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), text.encode("cp950"))
            with open(path, encoding="cp950") as f:
                self.assertEqual(f.read(), text)
            with open(path, encoding="cp950", newline="") as f:
                for i in range(60):
                    pos = f.tell()
                    ch = f.read(1)
                    after = f.tell()
                    f.seek(pos)
                    self.assertEqual(f.read(1), ch, i)
                    self.assertEqual(f.tell(), after)
            with codecs.open(path, encoding="cp950") as f:
                self.assertEqual(f.read(), text)
            with codecs.open(path, "w", encoding="big5") as f:
                f.write("\u4e00x")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"\xa4\x40x")

    def test_register_and_unregister(self):
        code = ("import codecs, sys, glyphcodecs\n"
                "glyphcodecs.register(); glyphcodecs.register()\n"
                "print(codecs.lookup('big5').name)\n"
                "sys.modules['encodings.big5'] = None  # the interpreter's own is never read\n"
                "codecs.unregister(glyphcodecs.search)\n"
                "try:\n    codecs.lookup('big5')\nexcept LookupError as e:\n    print(e)\n")
        done = support.run_python(code, env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(done.stdout.splitlines(), ["big5", "unknown encoding: big5"],
                         done.stderr)


if __name__ == "__main__":
    unittest.main()
