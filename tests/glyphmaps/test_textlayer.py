"""The codecs under the interpreter's text layer (open(), io.TextIOWrapper, codecs.open), which
never makes a final call: text that ends with any character a coder could hold back is written
whole; tell() and seek() work at every character; where the 8 KiB reads cut the bytes never
changes what is read."""
import codecs
import io
import os
import unittest

import common
import support

common.registered()

JA = "日本語のテキスト ｱｲ"
ZH = "中文字 汉语"
KO = "한국어 가나"
# codec -> characters each text ends with once: double-byte and wider characters, and what
# a decoder holds back (the euc_kr filler, make-up syllables, shifts left open at the end).
ENDINGS = {
    "big5": ZH[:3] + "\u3000", "cp950": ZH[:3] + "\u20ac",
    "shift_jis": JA, "cp932": JA + "\u2460", "euc_jp": JA + "\u4e02",
    "shift_jis_2004": JA + "\U00020089\u02e5", "euc_jis_2004": JA + "\U00020089\u4ff1",
    "euc_jisx0213": JA + "\u9b1d", "shift_jisx0213": JA + "\u9b1d",
    "gb2312": ZH, "gbk": ZH + "\u4e02", "gb18030": ZH + "\u3400\U00020000", "hz": ZH + "~",
    "euc_kr": KO + "\u3164\uac02\u3131", "cp949": KO + "\uac02", "johab": KO + "\u3131",
    "big5hkscs": ZH[:3] + "\U00027267\u43f0",
    "iso2022_kr": KO, "iso2022_jp": JA[:-2] + "\xa5", "iso2022_jp_1": JA[:-2] + "\u4e02\xa5",
    "iso2022_jp_2": JA[:-2] + "\uac00\u5416\xe9", "iso2022_jp_ext": JA + "\u4e02",
    "iso2022_jp_2004": JA[:-2] + "\u4ff1\U00020089", "iso2022_jp_3": JA[:-2] + "\u9b1d",
}
# Colour codes end the ISO-2022 texts too: they pass through as text.
COLOURS = ["\x1b[1m", "\x1b[31;1m"]
NAMES = sorted(ENDINGS)


def endings(name):
    """What a text of `name` ends with, in turn: the table's characters, each pair starter (the
    most an encoder could hold back), and for ISO-2022 a colour code."""
    starters = [chr(c) for c in sorted(common.PAIR_STARTERS.get(name, ()))]
    return list(ENDINGS[name]) + starters + (COLOURS if name.startswith("iso2022") else [])


class WriteTest(unittest.TestCase):
    def test_every_ending_is_written(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "text")
            for name in NAMES:
                base = ENDINGS[name][:2] + "\n"
                for ch in endings(name):
                    text = base + ch
                    with self.subTest(codec=name, ending=ascii(ch)):
                        with open(path, "w", encoding=name) as f:
                            f.write(text)
                        with open(path, encoding=name) as f:
                            self.assertEqual(f.read(), text, "one write()")
                        with open(path, "w", encoding=name) as f:
                            for c in text:
                                f.write(c)
                        with open(path, encoding=name) as f:
                            self.assertEqual(f.read(), text, "a write() per character")
                        with codecs.open(path, "w", name) as f:
                            f.write(text[:-1])
                            f.write(text[-1])
                        with codecs.open(path, "r", name) as f:
                            self.assertEqual(f.read(), text, "codecs.open")

    def test_the_issue_text(self):
        with support.temp_dir() as d:
            path = os.path.join(d, "text")
            with open(path, "w", encoding="euc_jis_2004") as f:
                f.write("ですか")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), "ですか".encode("euc_jis_2004"))


class SeekTest(unittest.TestCase):
    def assert_tell_seek(self, name, data, text):
        f = io.TextIOWrapper(io.BytesIO(data), encoding=name, newline="")
        marks = []
        for i in range(len(text)):
            marks.append((f.tell(), i))
            self.assertEqual(f.read(1), text[i])
        marks.append((f.tell(), len(text)))
        for cookie, i in marks:
            f.seek(cookie)
            self.assertEqual(f.read(), text[i:], (i, cookie))

    def test_tell_and_seek_at_every_character(self):
        for name in NAMES:
            text = "a\n" + "".join(endings(name)) + "\nz" + ENDINGS[name] + "\n"
            with self.subTest(codec=name):
                self.assert_tell_seek(name, text.encode(name), text)

    def test_tell_inside_shifts_and_passed_through_escapes(self):
        cases = [
            ("iso2022_kr", "가나\n".encode("iso2022_kr"), "가나\n"),
            ("iso2022_kr", b"\x1b$)C\x0e0!\x1b[1m0!\x0f!", "가\x1b[1m가!"),
            ("iso2022_jp", b"\x1b[31m\x1b$B$\"$$\x1b(Bab\x1b[0m", "\x1b[31mあいab\x1b[0m"),
            ("iso2022_jp", b"\x1bca\x1b$B$\"", "\x1bcaあ"),
            ("iso2022_jp_2", b"\x1b.F\x1bNa\x1b$(C0!\x1bNb", "\u03b1가\u03b2"),
        ]
        for name, data, text in cases:
            with self.subTest(codec=name, data=data):
                self.assertEqual(data.decode(name), text)
                self.assert_tell_seek(name, data, text)
                d = codecs.getincrementaldecoder(name)()
                for i in range(len(data)):
                    d.decode(data[i:i + 1])
                    self.assertLess(d.getstate()[1], 2**31)


class ChunkTest(unittest.TestCase):
    def test_an_unterminated_escape_on_the_chunk_boundary(self):
        # The text layer reads 8 KiB at a time; an escape of 9 to 15 bytes with no final byte
        # that the boundary cuts is held back whole, so reading lines gives what read() does.
        with support.temp_dir() as d:
            path = os.path.join(d, "text")
            for length in range(3, 17):
                for before in (1, length // 2, length - 1):
                    data = (b"x" * (8192 - before - 1) + b"\n" + b"\x1b(" + b"!" * (length - 2)
                            + b"\x1b$B$\"\x1b(B end\n")
                    with open(path, "wb") as f:
                        f.write(data)
                    for errors in ("strict", "replace", "ignore", "backslashreplace",
                                   "surrogateescape"):
                        with self.subTest(length=length, before=before, errors=errors):
                            want = outcome(lambda: data.decode("iso2022_jp", errors))
                            with open(path, encoding="iso2022_jp", errors=errors) as f:
                                self.assertEqual(outcome(f.read), want)
                            with open(path, encoding="iso2022_jp", errors=errors) as f:
                                self.assertEqual(outcome(lambda: "".join(f)), want)


def outcome(decode):
    """The text, or the reason of the UnicodeDecodeError."""
    try:
        return decode()
    except UnicodeDecodeError as e:
        return e.reason


if __name__ == "__main__":
    unittest.main()
