"""The interpreter's resize of a bytes object, on a private copy and on a shared one."""
import sys
import unittest

from common import hostprobe as h


class BytesResizeTest(unittest.TestCase):
    def test_private_copy(self):
        src = b"abc"
        for size, expected in [(1, b"a"), (3, b"abc"), (0, b"")]:
            with self.subTest(size=size):
                self.assertEqual(h.bytes_resize(src, size, True), expected)
        grown = h.bytes_resize(src, 6, True)
        self.assertEqual((len(grown), grown[:3]), (6, b"abc"))
        self.assertEqual(src, b"abc")

    def test_shared_object_is_copied_not_changed(self):
        src = bytes(range(10))
        self.assertEqual(h.bytes_resize(src, 1, False), b"\x00")
        self.assertEqual(src, bytes(range(10)))
        grown = h.bytes_resize(src, 12, False)
        self.assertEqual(grown[:10], src)
        self.assertEqual(src, bytes(range(10)))

    def test_errors(self):
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            h.bytes_resize(None, 1, False)
        with self.assertRaisesRegex(SystemError, "^null argument to internal routine$"):
            h.bytes_resize(None, 1, True)
        for bad in (bytearray(b"abc"), "abc", 3):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(TypeError, "^expected bytes$"):
                    h.bytes_resize(bad, 1, True)
                self.assertRaises(SystemError, h.bytes_resize, bad, 1, False)
        self.assertRaises(SystemError, h.bytes_resize, b"abc", -1, True)
        self.assertRaises(SystemError, h.bytes_resize, b"abc", -1, False)
        self.assertRaises(MemoryError, h.bytes_resize, b"abc", sys.maxsize, True)


if __name__ == "__main__":
    unittest.main()
