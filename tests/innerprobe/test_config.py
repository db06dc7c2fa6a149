"""Configuration records, path normalisation and the locale codec wrappers: round trips, the
interpreter's results read back through sys, and the error results of both directions."""
import os
import posixpath
import unittest

import support
from common import innerprobe as m

STRICT, ESCAPE = "strict", "surrogateescape"


class ConfigTest(unittest.TestCase):
    def test_configs_dict(self):
        configs = m.get_configs()
        self.assertEqual(sorted(configs), ["config", "global_config", "pre_config"])
        config = m.get_config()
        self.assertEqual(config["argv"], configs["config"]["argv"])

    def test_round_trip_and_change_in_a_child(self):
        # An isolated interpreter reads back with the user site off, whatever the dict says;
        # after that the record is a fixed point.
        code = ("import sys, _innerprobe as m\n"
                "c = m.get_config()\n"
                "m.set_config(c)\n"
                "expected = dict(c, user_site_directory=False) if c['isolated'] else c\n"
                "print(m.get_config() == expected)\n"
                "c = m.get_config(); m.set_config(c); print(m.get_config() == c)\n"
                "c2 = dict(c, argv=['prog', 'one'], bytes_warning=2)\n"
                "m.set_config(c2)\n"
                "print(sys.argv[1:], sys.flags.bytes_warning, m.get_config()['argv'][1:])\n"
                "try: m.set_config(dict(c, argv='x'))\n"
                "except TypeError as e: print('TypeError')\n"
                "try: m.set_config(5)\n"
                "except TypeError as e: print('TypeError')\n"
                "print(m.get_config()['argv'][1:])\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.splitlines(),
                         ["True", "True", "['one'] 2 ['one']", "TypeError", "TypeError",
                          "['one']"], done.stderr)

    def test_reset_path_config_in_a_child(self):
        code = ("import sys, _innerprobe as m\n"
                "print(m.reset_path_config())\n"
                "import json; print(json.dumps([1]), bool(sys.path))\n")
        done = support.run_python(code)
        self.assertEqual(done.stdout.split(), ["None", "[1]", "True"], done.stderr)

    def test_getpath_code_object(self):
        code = m.get_getpath_codeobject()
        self.assertEqual(type(code).__name__, "code")


class NormalizePathTest(unittest.TestCase):
    def test_against_posixpath(self):
        # The interpreter's normaliser keeps a leading "//" and folds the rest like posixpath.
        for path in ("/a/./b/../c//d", "a/b/", "/../x", "a/../..", "", "/", "x/./y/.",
                     "/a/\udcff/b", "\u20ac/../\u20ac"):
            with self.subTest(path=path):
                self.assertEqual(m.normalize_path(path), posixpath.normpath(path) if path else "")

    def test_errors(self):
        with self.assertRaises(TypeError):
            m.normalize_path(b"/a")


class LocaleTest(unittest.TestCase):
    TEXTS = ["", "abc", "caf\xe9", "\u20ac\U0001f600", "a\udcff", "\udc80\udcfe"]

    def test_round_trips(self):
        # The codec's own UTF-8 with the same handler is the reference.
        for text in self.TEXTS:
            for current in (0, 1):
                with self.subTest(text=text, current=current):
                    data = m.EncodeLocaleEx(text, current, ESCAPE)
                    self.assertEqual(data, text.encode("utf-8", ESCAPE))
                    self.assertEqual(m.DecodeLocaleEx(data, current, ESCAPE), text)

    def test_encode_error_results(self):
        for text, pos in (("a\udcff", 1), ("\udc80", 0), ("abc\u20ac\udcfe", 4)):
            with self.subTest(text=text):
                with self.assertRaisesRegex(RuntimeError,
                                            f"^encode error: pos={pos}, reason=encoding error$"):
                    m.EncodeLocaleEx(text, 0, STRICT)
        with self.assertRaisesRegex(RuntimeError, "^encode error: pos=1"):
            m.EncodeLocaleEx("a\udcff")

    def test_decode_error_results(self):
        # The position counts bytes of the input.
        for data, pos in ((b"a\xff", 1), (b"\xe2\x82", 0), (b"ab\xc3\xa9\x80", 4)):
            with self.subTest(data=data):
                with self.assertRaisesRegex(RuntimeError,
                                            f"^decode error: pos={pos}, reason=decoding error$"):
                    m.DecodeLocaleEx(data, 0, STRICT)

    def test_unsupported_handler(self):
        for handler in ("xmlcharrefreplace", "replace", "no-such-handler"):
            with self.subTest(handler=handler):
                with self.assertRaisesRegex(ValueError, "^unsupported error handler$"):
                    m.EncodeLocaleEx("a", 0, handler)
                with self.assertRaisesRegex(ValueError, "^unsupported error handler$"):
                    m.DecodeLocaleEx(b"a", 0, handler)

    def test_mutable_buffer_is_copied_first(self):
        data = bytearray(b"caf\xc3\xa9")

        class Shrink:
            def __index__(self):
                data.clear()          # the buffer goes away while the arguments convert
                return 0
        self.assertEqual(m.DecodeLocaleEx(data, Shrink(), ESCAPE), "caf\xe9")
        self.assertEqual(m.DecodeLocaleEx(memoryview(b"ab"), 0, ESCAPE), "ab")

    def test_argument_errors(self):
        cases = [(m.EncodeLocaleEx, (b"a",)), (m.EncodeLocaleEx, ("a", 0, "str\0ict")),
                 (m.DecodeLocaleEx, (b"a\0b",)), (m.DecodeLocaleEx, ("a",)),
                 (m.DecodeLocaleEx, (b"a", "0")), (m.EncodeLocaleEx, ()),
                 (m.EncodeLocaleEx, ("a", 0, "strict", 4))]
        for fn, args in cases:
            with self.subTest(fn=fn.__name__, args=args):
                with self.assertRaises((TypeError, ValueError)):
                    fn(*args)


if __name__ == "__main__":
    unittest.main()
