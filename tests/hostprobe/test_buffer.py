"""testBuf: its exported buffers, the count of those outstanding, and its read-only count."""
import inspect
import unittest

from common import hostprobe as h


class TestBufTest(unittest.TestCase):
    def test_views_count_up_and_down(self):
        t = h.testBuf()
        self.assertEqual(t.references, 0)
        a, b = memoryview(t), memoryview(t)
        self.assertEqual(t.references, 2)
        self.assertEqual((bytes(a), a.readonly), (b"test", True))
        self.assertIs(a.obj, t)
        a.release()
        self.assertEqual(t.references, 1)
        b.release()
        self.assertEqual(t.references, 0)
        with memoryview(t) as m, memoryview(m) as n:
            self.assertEqual((t.references, bytes(n)), (1, b"test"))
        self.assertEqual(t.references, 0)
        self.assertEqual(bytes(t), b"test")
        self.assertEqual(t.references, 0)

    def test_refusals(self):
        t = h.testBuf(1, 2, k=3)
        F = inspect.BufferFlags
        for flags in (F.WRITABLE, F.FULL, F.CONTIG):
            with self.subTest(flags=flags), self.assertRaises(BufferError):
                t.__buffer__(flags)
        self.assertEqual(t.references, 0)
        with self.assertRaisesRegex(AttributeError, "readonly attribute"):
            t.references = 5
        with self.assertRaises(TypeError):
            type("Sub", (h.testBuf,), {})
        self.assertEqual(h.testBuf.__name__, "testBufType")


if __name__ == "__main__":
    unittest.main()
