"""The bytes and bytearray wrappers: checks, construction with the size default, reading buffers
back, the out-parameters, in-place concatenation on a private copy, and the reads past a
buffer or a text that the wrappers refuse."""
import sys
import unittest

from common import stableprobe as m


class BytesSub(bytes):
    pass


class ByteArraySub(bytearray):
    pass


class TemporaryBuffer:
    """Exports a buffer that lives only as long as the export (no release slot)."""

    def __init__(self, data):
        self.data = data

    def __buffer__(self, flags):
        return memoryview(bytearray(self.data))


class CheckTest(unittest.TestCase):
    def test_checks(self):
        rows = [(b"", (1, 1, 0, 0)), (BytesSub(b"x"), (1, 0, 0, 0)),
                (bytearray(), (0, 0, 1, 1)), (ByteArraySub(), (0, 0, 1, 0)),
                ("x", (0, 0, 0, 0)), (memoryview(b"x"), (0, 0, 0, 0))]
        for obj, expected in rows:
            with self.subTest(obj=obj):
                self.assertEqual((m.bytes_check(obj), m.bytes_checkexact(obj),
                                  m.bytearray_check(obj), m.bytearray_checkexact(obj)),
                                 expected)


class BytesTest(unittest.TestCase):
    def test_fromstringandsize_and_the_size_default(self):
        for f, kind in [(m.bytes_fromstringandsize, bytes),
                        (m.bytearray_fromstringandsize, bytearray)]:
            with self.subTest(f=f.__name__):
                self.assertEqual(f(b"abc"), kind(b"abc"))
                self.assertEqual(f(b"abc", -100), kind(b"abc"))
                self.assertEqual(f("abc", 2), kind(b"ab"))
                self.assertEqual(f("é"), kind("é".encode()))
                self.assertEqual(len(f(None, 5)), 5)      # no text: an uninitialised buffer
                with self.assertRaisesRegex(ValueError, "^size exceeds the text$"):
                    f(b"abc", 4)
                with self.assertRaises(SystemError):      # the call's own negative size
                    f(b"abc", -1)

    def test_text_from_a_temporary_buffer_is_copied_first(self):
        # The parser keeps only a pointer into the released export: a use after free, unless
        # the wrapper copies the text first (the sanitizer build shows the difference).
        data = b"temporary text " * 4
        self.assertEqual(m.bytes_fromstringandsize(TemporaryBuffer(data)), data)
        self.assertEqual(m.bytearray_fromstringandsize(TemporaryBuffer(data), 4),
                         bytearray(b"temp"))
        self.assertEqual(m.bytes_fromstring(TemporaryBuffer(data)), data)
        self.assertEqual(m.bytes_decodeescape(TemporaryBuffer(b"a\\nb")), b"a\nb")
        self.assertEqual(m.mapping_getitemstring({"key": 1}, TemporaryBuffer(b"key")), 1)
        self.assertEqual(m.dict_setitemstring(d := {}, TemporaryBuffer(b"k"), 2), 0)
        self.assertEqual(d, {"k": 2})
        with self.assertRaises(TypeError):      # a writable export: the parser's refusal
            m.bytes_fromstringandsize(bytearray(b"x"))

    def test_other_constructors(self):
        self.assertEqual(m.bytes_fromstring(b"ab\0cd"), b"ab")
        self.assertEqual(m.bytes_fromobject([1, 2]), b"\x01\x02")
        self.assertEqual(m.bytearray_fromobject(b"ab"), bytearray(b"ab"))
        with self.assertRaises(TypeError):
            m.bytes_fromobject(1.5)

    def test_reading_buffers_back(self):
        self.assertEqual(m.bytes_asstring(b"abc", 4), b"abc\0")
        self.assertEqual(m.bytes_asstring(BytesSub(b"ab"), 1), b"a")
        self.assertEqual(m.bytearray_asstring(bytearray(b"xy"), 3), bytearray(b"xy\0"))
        self.assertEqual(m.bytearray_asstring(bytearray(), 1), bytearray(b"\0"))
        self.assertEqual(m.bytes_asstringandsize(b"abc", 4), (b"abc\0", 3))
        self.assertEqual(m.bytes_asstringandsize(b"a\0c", 3), (b"a\0c", 3))
        self.assertEqual(m.bytes_asstringandsize_null(b"abc", 3), b"abc")
        with self.assertRaisesRegex(ValueError, "embedded null byte"):
            m.bytes_asstringandsize_null(b"a\0c", 3)
        for call in (lambda: m.bytes_asstring(b"abc", 5),
                     lambda: m.bytearray_asstring(bytearray(b"abc"), 5),
                     lambda: m.bytes_asstringandsize(b"abc", 5),
                     lambda: m.bytes_asstringandsize_null(b"", 2),
                     lambda: m.bytes_asstring(b"x", sys.maxsize)):
            with self.subTest(call=call), self.assertRaisesRegex(
                    ValueError, "^buflen exceeds the buffer$"):
                call()
        for call in (lambda: m.bytes_asstring("abc", 1),
                     lambda: m.bytes_asstringandsize(bytearray(b"a"), 1)):
            with self.subTest(call=call), self.assertRaises(TypeError):
                call()

    def test_size_and_repr(self):
        self.assertEqual(m.bytes_size(b"abc"), 3)
        with self.assertRaisesRegex(TypeError, "expected bytes, str found"):
            m.bytes_size("abc")
        self.assertEqual(m.bytes_repr(b"'", 1), repr(b"'"))
        self.assertEqual(m.bytes_repr(b"'", 0), "b'\\''")
        with self.assertRaisesRegex(TypeError, "^expected bytes, bytearray found$"):
            m.bytes_repr(bytearray(b"x"), 1)

    def test_in_place_concatenation(self):
        for f in (m.bytes_concat, m.bytes_concatanddel):
            with self.subTest(f=f.__name__):
                left = b"ab"
                self.assertEqual(f(left, b"cd"), b"abcd")
                self.assertEqual(f(left, b"cd", True), b"abcd")
                self.assertEqual(left, b"ab")
                self.assertEqual(f(left, bytearray(b"!")), b"ab!")
                self.assertIsNone(f(None, b"x"))        # NULL left: nothing to do
                self.assertIsNone(f(b"x", None))        # NULL right: left is dropped
                with self.assertRaises(TypeError):
                    f(b"x", 1)
                for bad in (bytearray(b"a"), BytesSub(b"a"), None, 1):
                    with self.assertRaisesRegex(TypeError,
                                                "^new=True needs an exact bytes object$"):
                        f(bad, b"b", True)

    def test_concat_references(self):
        right = b"right-" + bytes(range(10))
        before = sys.getrefcount(right)
        m.bytes_concat(b"x", right)
        m.bytes_concatanddel(b"x", right)
        m.bytes_concat(b"x", right, True)
        self.assertEqual(sys.getrefcount(right), before)

    def test_decodeescape(self):
        self.assertEqual(m.bytes_decodeescape(b"a\\x41b", None, 5), b"aA")
        self.assertEqual(m.bytes_decodeescape(b"a\\x41b"), b"aAb")
        self.assertEqual(m.bytes_decodeescape(b"a\\nb", None, -100), b"a\nb")
        self.assertEqual(m.bytes_decodeescape(None), b"")
        with self.assertRaisesRegex(ValueError, "^size exceeds the text$"):
            m.bytes_decodeescape(b"ab", None, 3)
        with self.assertRaisesRegex(ValueError, "^size exceeds the text$"):
            m.bytes_decodeescape(None, None, 1)
        with self.assertRaises(ValueError):
            m.bytes_decodeescape(b"\\x4", "strict")
        self.assertEqual(m.bytes_decodeescape(b"\\x4", "ignore"), b"")


class ByteArrayTest(unittest.TestCase):
    def test_size_concat_resize(self):
        b = bytearray(b"abc")
        self.assertEqual(m.bytearray_size(b), 3)
        self.assertEqual(m.bytearray_concat(b, b"d"), bytearray(b"abcd"))
        self.assertEqual(m.bytearray_concat(b"a", memoryview(b"b")), bytearray(b"ab"))
        self.assertEqual(m.bytearray_resize(b, 1), 0)
        self.assertEqual(b, bytearray(b"a"))
        view = memoryview(b)
        with self.assertRaises(BufferError):
            m.bytearray_resize(b, 10)
        view.release()
        with self.assertRaises(TypeError):
            m.bytearray_concat(b"a", 1)

    def test_non_bytearrays_are_refused(self):
        # These calls read or rewrite a bytearray's fields without checking the type.
        for call in (lambda: m.bytearray_size(b"abc"), lambda: m.bytearray_asstring("ab", 1),
                     lambda: m.bytearray_resize(b"ab", 1), lambda: m.bytearray_size(1)):
            with self.subTest(call=call), self.assertRaisesRegex(TypeError,
                                                                 "^expected bytearray, "):
                call()
        self.assertEqual(m.bytearray_size(ByteArraySub(b"xy")), 2)


if __name__ == "__main__":
    unittest.main()
