"""The interpreter's format-string parsers driven one unit at a time: conversions and range
errors per unit, keywords, encoded strings into caller buffers, and the generic parser's format
check."""
import unittest

from common import hostprobe as h, run_rows


class SingleUnitTest(unittest.TestCase):
    def test_integer_units_wrap_or_range_check(self):
        # Unsigned units without range check take the low bits; the others refuse overflow.
        cases = [
            ("B", -1, 255), ("H", -1, 65535), ("I", -1, 2**32 - 1), ("k", -1, 2**64 - 1),
            ("K", -1, 2**64 - 1), ("b", 255, 255), ("b", 0, 0), ("h", -2**15, -2**15),
            ("i", 2**31 - 1, 2**31 - 1), ("l", -2**63, -2**63), ("n", 2**63 - 1, 2**63 - 1),
            ("L", -2**63, -2**63), ("p", [], 0), ("p", "x", 1),
        ]
        for unit, arg, expected in cases:
            with self.subTest(unit=unit, arg=arg):
                result = getattr(h, "getargs_" + unit)(arg)
                self.assertEqual(result, expected)
                self.assertIs(type(result), int)
        for unit, arg in [("b", -1), ("b", 256), ("h", 2**15), ("h", -2**15 - 1),
                          ("i", 2**31), ("l", 2**63), ("n", 2**63), ("L", 2**63)]:
            with self.subTest(unit=unit, arg=arg), self.assertRaises(OverflowError):
                getattr(h, "getargs_" + unit)(arg)
        for unit in "bBhHiIklnLK":
            with self.subTest(unit=unit), self.assertRaises(TypeError):
                getattr(h, "getargs_" + unit)(1.5)

    def test_float_complex_and_char_units(self):
        self.assertEqual(h.getargs_f(1.5), 1.5)
        self.assertEqual(h.getargs_f(0.1), 0.10000000149011612)  # rounded to single precision
        self.assertEqual(h.getargs_d(0.1), 0.1)
        self.assertEqual(h.getargs_D(1 + 2j), 1 + 2j)
        self.assertEqual((h.getargs_c(b"\xff"), h.getargs_c(b"a"), h.getargs_c(bytearray(b"z"))),
                         (255, 97, 122))
        self.assertEqual((h.getargs_C("€"), h.getargs_C("\U0010ffff")), (8364, 0x10FFFF))
        for f, bad in [(h.getargs_c, b"ab"), (h.getargs_c, "a"), (h.getargs_C, "ab"),
                       (h.getargs_C, b"a")]:
            with self.subTest(f=f.__name__, bad=bad), self.assertRaises(TypeError):
                f(bad)

    def test_object_units_check_the_type(self):
        b, s, ba = b"x", "x", bytearray(b"x")
        self.assertIs(h.getargs_S(b), b)
        self.assertIs(h.getargs_U(s), s)
        self.assertIs(h.getargs_Y(ba), ba)
        for f, bad in [(h.getargs_S, s), (h.getargs_U, b), (h.getargs_Y, b)]:
            with self.subTest(f=f.__name__), self.assertRaises(TypeError):
                f(bad)

    def test_string_units(self):
        rows = [  # unit, argument, result or exception class
            ("s", "é", "é".encode()), ("s", "a\0b", ValueError), ("s", b"a", TypeError),
            ("s_hash", "a\0b", b"a\0b"), ("s_hash", b"ab", b"ab"),
            ("s_star", "é", "é".encode()), ("s_star", bytearray(b"ab"), b"ab"),
            ("y", b"ab", b"ab"), ("y", "ab", TypeError), ("y", b"a\0", ValueError),
            ("y_hash", b"a\0", b"a\0"), ("y_star", memoryview(b"ab"), b"ab"),
            ("y_star", "ab", TypeError),
            ("z", None, None), ("z", "a", b"a"), ("z_hash", None, None), ("z_hash", "a\0", b"a\0"),
            ("z_star", None, None), ("z_star", b"ab", b"ab"),
        ]
        for unit, arg, expected in rows:
            f = getattr(h, "getargs_" + unit)
            with self.subTest(unit=unit, arg=arg):
                if isinstance(expected, type):
                    self.assertRaises(expected, f, arg)
                else:
                    self.assertEqual(f(arg), expected)

    def test_pointer_units_need_an_exporter_that_keeps_its_memory(self):
        class Fresh:  # a new object behind every export: gone once the export is released
            def __buffer__(self, flags):
                return memoryview(bytearray(b"abc"))

        class Kept:
            def __init__(self):
                self.data = bytearray(b"xyz")

            def __buffer__(self, flags):
                return memoryview(self.data)
        for unit in ("y", "s_hash", "y_hash", "z_hash"):
            f = getattr(h, "getargs_" + unit)
            with self.subTest(unit=unit):
                with self.assertRaisesRegex(BufferError, "does not keep its memory"):
                    f(Fresh())
                self.assertEqual(f(Kept()), b"xyz")
        self.assertEqual(h.getargs_y_star(Fresh()), b"abc")  # the view is held: sound

    def test_each_takes_exactly_one_argument(self):
        for unit in ["b", "i", "s", "S", "z_star", "w_star"]:
            f = getattr(h, "getargs_" + unit)
            with self.subTest(unit=unit):
                self.assertRaises(TypeError, f)
                self.assertRaises(TypeError, f, 1, 2)

    def test_writable_buffer_marks_its_ends(self):
        ba = bytearray(b"abc")
        self.assertEqual(h.getargs_w_star(ba), b"[b]")
        self.assertEqual(ba, bytearray(b"[b]"))
        one = bytearray(b"x")
        self.assertEqual(h.getargs_w_star(one), b"x")
        self.assertEqual(one, bytearray(b"x"))
        with self.assertRaisesRegex(TypeError, "getargs_w_star"):
            h.getargs_w_star(b"abc")
        first, second = bytearray(b"abcd"), bytearray(b"wxyz")
        self.assertEqual(h.getargs_w_star_opt(first, second, 5), b"[bc]")
        self.assertEqual(second, bytearray(b"wxyz"))
        self.assertEqual(h.getargs_w_star_opt(bytearray(b"ab")), b"[]")
        m = memoryview(bytearray(b"abc"))
        h.getargs_w_star(m)
        m.release()  # the export was handed back


class KeywordsTest(unittest.TestCase):
    def test_keywords_and_nested_tuples(self):
        self.assertEqual(h.getargs_tuple(1, (2, 3)), (1, 2, 3))
        self.assertRaises(TypeError, h.getargs_tuple, 1, (2,))
        self.assertEqual(h.getargs_keywords((1, 2), 3), (1, 2, 3) + (-1,) * 7)
        self.assertEqual(h.getargs_keywords(arg1=(1, 2), arg2=3, arg5=9)[-1], 9)
        self.assertEqual(h.getargs_keywords((1, 2), 3, (4, (5, 6)), (7, 8, 9), 10),
                         tuple(range(1, 11)))
        with self.assertRaises(TypeError):
            h.getargs_keywords((1, 2), 3, arg6=1)

    def test_keyword_only_and_positional_only(self):
        self.assertEqual(h.getargs_keyword_only(1), (1, -1, -1))
        self.assertEqual(h.getargs_keyword_only(1, keyword_only=3), (1, -1, 3))
        self.assertRaises(TypeError, h.getargs_keyword_only, 1, 2, 3)
        self.assertEqual(h.getargs_positional_only_and_keywords(1, 2, keyword=3), (1, 2, 3))
        self.assertEqual(h.getargs_positional_only_and_keywords(1), (1, -1, -1))
        self.assertRaises(TypeError, h.getargs_positional_only_and_keywords, 1, keyword=3,
                          **{"": 2})

    def test_empty(self):
        self.assertEqual(h.getargs_empty(), 1)
        with self.assertRaisesRegex(TypeError, "getargs_empty"):
            h.getargs_empty(a=1)
        with self.assertRaisesRegex(TypeError, "getargs_empty"):
            h.getargs_empty(1)

    def test_get_args_and_kwargs(self):
        self.assertEqual(h.get_args(1, 2), (1, 2))
        self.assertEqual(h.get_args(), ())
        self.assertIsNone(h.get_kwargs(1))
        self.assertEqual(h.get_kwargs(a=1), {"a": 1})


class EncodedTest(unittest.TestCase):
    def test_allocated_encodings(self):
        self.assertEqual(h.getargs_es("é", "latin-1"), b"\xe9")
        self.assertEqual(h.getargs_es("é"), "é".encode())  # the parser's default: UTF-8
        self.assertEqual(h.getargs_et(b"\xff", "ascii"), b"\xff")  # bytes pass through
        self.assertRaises(TypeError, h.getargs_es, b"x", "ascii")
        self.assertRaises(UnicodeEncodeError, h.getargs_es, "é", "ascii")
        self.assertRaises(LookupError, h.getargs_es, "x", "no-such-codec")

    def test_caller_buffer_must_hold_value_and_nul(self):
        self.assertRaises(ValueError, h.getargs_es_hash, "abc", "ascii", bytearray(2))
        self.assertRaises(ValueError, h.getargs_es_hash, "abc", "ascii", bytearray(3))
        self.assertRaises(ValueError, h.getargs_et_hash, "abc", "ascii", bytearray())
        buf = bytearray(4)
        self.assertEqual(h.getargs_es_hash("abc", "ascii", buf), b"abc")
        self.assertEqual(buf, bytearray(b"abc\0"))
        self.assertEqual(h.getargs_es_hash("a\0b", "ascii"), b"a\0b")
        self.assertEqual(h.getargs_et_hash(b"\xff\0", "ascii"), b"\xff\0")

    def test_failed_parse_clears_outputs(self):
        self.assertIsNone(h.zq_99240_clear_args("a", "b"))
        # The second unit fails after the first was encoded: the interpreter's error, not the
        # probe's AssertionError.
        self.assertRaises(TypeError, h.zq_99240_clear_args, "a", 1)
        self.assertRaises(UnicodeError, h.zq_99240_clear_args, "a", "\udc80")


class GenericParserTest(unittest.TestCase):
    def test_object_units_come_back(self):
        P = h.parse_tuple_and_keywords
        self.assertEqual(P((1,), {}, "O|O", ["a", "b"]), (1, None))
        self.assertEqual(P((), {"b": 2, "a": 1}, "O|O", ("a", "b")), (1, 2))
        self.assertEqual(P((b"x", "y"), {}, "SU:name", [b"a", "b"]), (b"x", "y"))
        self.assertEqual(P(((1, 2),), {}, "(OO)", ["a"]), (1, 2))
        self.assertEqual(P((1,), {"b": 2}, "O|$O", ["a", "b"]), (1, 2))
        self.assertIsNone(P((1,), {}, "i", ["a"]))
        self.assertIsNone(P((1, 2.5), {}, "Od", ["a", "b"]))
        self.assertEqual(P(tuple(range(8)), {}, "OOOOOOOO", list("abcdefgh")),
                         tuple(range(8)))
        with self.assertRaisesRegex(TypeError, "parse_tuple_and_keywords"):
            P((), {}, "O:parse_tuple_and_keywords", ["a"])

    def test_refused_formats_and_names(self):
        P = h.parse_tuple_and_keywords
        rows = [
            (((1,), {}, "O|O", list("abcdefghi")), "too many keywords in sub_keywords"),
            (((1,), {}, "O", "a"), "sub_keywords must be either list or tuple"),
            (((1,), {}, "O", [1]), "keywords must be str or bytes"),
            (((1,), {}, "O!", ["a"]), "unsupported format unit '!'"),
            (((1,), {}, "O&", ["a"]), "unsupported format unit '&'"),
            (((1,), {}, "s*", ["a"]), "unsupported format unit '*'"),
            (((1,), {}, "s#", ["a"]), "unsupported format unit '#'"),
            (((1,), {}, "es", ["a"]), "unsupported format unit 'e'"),
            (((1,), {}, "w*", ["a"]), "unsupported format unit 'w'"),
            (((1,), {}, "O" * 9, ["a"]), "too many format units"),
        ]
        for args, message in rows:
            with self.subTest(fmt=args[2], names=args[3]):
                with self.assertRaises(ValueError) as cm:
                    P(*args)
                self.assertEqual(str(cm.exception), "parse_tuple_and_keywords: " + message)
        # The name part after ':' is not a unit.
        self.assertEqual(P((1,), {}, "O:" + "O" * 20, ["a"]), (1,))

    def test_invalid_w_units_fail(self):
        self.assertIsNone(h.test_w_code_invalid())


class NoneAndWrongTypesTest(unittest.TestCase):
    def test_none_and_wrong_types_raise(self):
        # In a child, so that a crash names its row: every wrapper with None, then a wrong
        # type, in each of up to four positions.
        names = sorted(n for n in dir(h) if n.startswith("getargs_")) + [
            "parse_tuple_and_keywords", "zq_99240_clear_args"]
        rows = []
        for name in names:
            for bad in ("None", "object()", "1.5"):
                for n in range(1, 5):
                    for at in range(n):
                        args = ", ".join(bad if i == at else '"x"' for i in range(n))
                        rows.append((f"{name}:{bad}:{n}:{at}", f"h.{name}({args})"))
        out = run_rows(self, rows)
        self.assertEqual(len(out), len(rows))


if __name__ == "__main__":
    unittest.main()
