"""Reading, writing, searching and indexing the mapped bytes, and what a value's Python code may
do to the map meanwhile."""
import sys
import unittest

import support
from support import raises
from common import mmap

TEXT = b"Hello world!\n"


def hello():
    m = mmap.mmap(-1, len(TEXT))
    m.write(TEXT)
    m.seek(0)
    return m


class FileLikeTest(unittest.TestCase):
    def test_walkthrough(self):
        m = hello()
        self.assertEqual((m.readline(), m[0], m[-2:], m.find(b"o", 0), m.rfind(b"o", 0),
                          len(m)), (TEXT, 72, b"!\n", 4, 7, 13))
        m.resize(5)
        self.assertEqual((m.tell(), m.read()), (13, b""))

    def test_read(self):
        m = hello()
        self.assertEqual(m.read(0), b"")
        self.assertEqual(m.tell(), 0)
        self.assertEqual(m.read(5), b"Hello")
        self.assertEqual(m.read(None), b" world!\n")
        self.assertEqual(m.read(), b"")
        for n in (None, -1, -5, sys.maxsize):
            with self.subTest(n=n):
                m.seek(6)
                self.assertEqual(m.read(n), b"world!\n")
                self.assertEqual(m.tell(), 13)
        m.seek(12)
        self.assertEqual(m.read(1), b"\n")
        raises(self, TypeError, None, m.read, "1")
        raises(self, TypeError, None, m.read, 1, 2)
        m.seek(0)
        self.assertEqual([m.read_byte() for _ in range(3)], [72, 101, 108])
        m.seek(13)
        raises(self, ValueError, "read byte out of range", m.read_byte)

    def test_readline(self):
        m = mmap.mmap(-1, 9)
        m.write(b"a\n\nbc\ndef")
        m.seek(0)
        self.assertEqual([m.readline() for _ in range(5)], [b"a\n", b"\n", b"bc\n", b"def", b""])
        self.assertEqual(m.tell(), 9)

    def test_write(self):
        m = hello()
        raises(self, ValueError, "data out of range", m.write, b"x" * 14)
        self.assertEqual((m[:], m.tell()), (TEXT, 0))
        self.assertEqual(m.write(bytearray(b"J")), 1)
        self.assertEqual(m.write(memoryview(b"ELLO")), 4)
        self.assertEqual(m.tell(), 5)
        m.seek(0)
        self.assertEqual(m.write(b"y" * 13), 13)   # fills the map exactly
        self.assertEqual(m.tell(), 13)
        self.assertEqual(m.write(b""), 0)
        raises(self, ValueError, "data out of range", m.write, b"z")
        raises(self, TypeError, None, m.write, "text")
        m.seek(0)
        m.write_byte(1)
        m.write_byte(255)
        self.assertEqual(m[:3], b"\x01\xffy")
        raises(self, OverflowError, None, m.write_byte, 256)
        raises(self, OverflowError, None, m.write_byte, -1)
        m.seek(13)
        raises(self, ValueError, "write byte out of range", m.write_byte, 1)

    def test_past_the_end_after_shrinking(self):
        m = hello()
        m.seek(13)
        m.resize(5)
        self.assertEqual(m.readline(), b"")
        self.assertEqual(m.read(), b"")
        raises(self, ValueError, "data out of range", m.write, b"x")
        raises(self, ValueError, "write byte out of range", m.write_byte, 1)
        raises(self, ValueError, "read byte out of range", m.read_byte)
        self.assertEqual(m.find(b"l"), -1)   # the default start, the position, is clamped
        self.assertEqual(m.find(b"l", 0), 2)

    def test_find_and_rfind(self):
        m = hello()
        m.seek(5)
        cases = [("find", (b"o",), 7), ("find", (b"o", 0), 4), ("find", (b"d", -3), 10),
                 ("find", (b"o", 5, 2), -1), ("find", (b"o", -100, 5), 4),
                 ("find", (b"o", 8, 100), -1), ("find", (b"", 3), 3), ("find", (b"", 20), 13),
                 ("find", (b"Hello world!\n!",), -1), ("find", (b"H",), -1),
                 ("rfind", (b"o", 0), 7), ("rfind", (b"o", 0, 7), 4), ("rfind", (b"l", -4), 9),
                 ("rfind", (b"", 0, 6), 6), ("rfind", (b"x", 0), -1),
                 ("find", (bytearray(b"wor"), 0), 6), ("rfind", (memoryview(b"l"), 0, 4), 3)]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(getattr(m, name)(*args), expected)
                self.assertEqual(m.tell(), 5)
        raises(self, TypeError, None, m.find, "o")
        raises(self, TypeError, None, m.find, b"o", None)

    def test_move(self):
        m = hello()
        m.seek(3)
        m.move(0, 1, 12)
        self.assertEqual(m[:], b"ello world!\n\n")
        m.move(1, 0, 12)   # overlapping to the right
        self.assertEqual(m[:], b"eello world!\n")
        m.move(13, 13, 0)
        self.assertEqual(m.tell(), 3)
        for args in [(0, 1, 13), (-1, 0, 1), (0, -1, 1), (0, 0, -1), (13, 0, 1), (0, 13, 1),
                     (0, 0, sys.maxsize)]:
            with self.subTest(args=args):
                raises(self, ValueError, "source, destination, or count out of range", m.move,
                       *args)
        self.assertEqual(m[:], b"eello world!\n")


class IndexingTest(unittest.TestCase):
    def test_reading_indexes_and_slices(self):
        m = hello()
        cases = [(-1, 10), (0, 72), (12, 10), (slice(None, None, 2), b"Hlowrd\n"),
                 (slice(5, 2), b""), (slice(None, None, -1), TEXT[::-1]),
                 (slice(10, 2, -3), TEXT[10:2:-3]), (slice(-100, 100), TEXT),
                 (slice(3, 4), b"l"), (slice(2**100, None), b"")]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(m[key], expected)
        for key in (13, -14, 2**100, -2**100):
            with self.subTest(key=key):
                raises(self, IndexError, None, m.__getitem__, key)
        raises(self, IndexError, "mmap index out of range", m.__getitem__, 13)
        raises(self, TypeError, "mmap indices must be integers", m.__getitem__, "a")
        raises(self, TypeError, "mmap indices must be integers", m.__getitem__, 1.0)
        self.assertEqual(list(m)[:2], [b"H", b"e"])
        self.assertEqual(b"".join(m), TEXT)
        self.assertIn(b"w", m)
        it = iter(m)
        self.assertEqual(next(it), b"H")
        m.close()
        raises(self, ValueError, "mmap closed or invalid", next, it)

    def test_assigning(self):
        m = hello()
        model = bytearray(TEXT)   # the same stores into a bytearray give the expected bytes
        for target in (m, model):
            target[0] = 104
            target[-1] = 33
            target[1:3] = b"EL"
            target[::4] = b"abcd"
            target[5:5] = b""
            target[10:0:-5] = bytearray(b"XY")
            target[-3::-4] = memoryview(b"123")
        self.assertEqual(m[:], bytes(model))
        cases = [((0, 256), ValueError, "mmap item value must be in range(0, 256)"),
                 ((0, -1), ValueError, "mmap item value must be in range(0, 256)"),
                 ((0, 2**100), TypeError, None),
                 ((0, b"a"), TypeError, "mmap item value must be an int"),
                 ((13, 1), IndexError, "mmap index out of range"),
                 ((13, b"a"), IndexError, "mmap index out of range"),
                 ((2**100, 1), IndexError, None),
                 ((slice(0, 2), b"abc"), IndexError, "mmap slice assignment is wrong size"),
                 ((slice(None, None, 2), b"abc"), IndexError,
                  "mmap slice assignment is wrong size"),
                 ((slice(0, 2), "ab"), TypeError, None),
                 (("a", 1), TypeError, "mmap indices must be integer")]
        for args, cls, text in cases:
            with self.subTest(args=args):
                raises(self, cls, text, m.__setitem__, *args)
        raises(self, TypeError, "mmap doesn't support item deletion", m.__delitem__, 0)
        raises(self, TypeError, "mmap object doesn't support slice deletion", m.__delitem__,
               slice(0, 1))
        self.assertEqual(m[:], bytes(model))


class NoReadAccessTest(unittest.TestCase):
    def test_reads_of_a_map_without_read_access_are_refused(self):
        # PROT_NONE pages fault on any access: the reads refuse instead (in a child, so that a
        # fault fails this test alone).
        done = support.run_python(r"""if 1:
            import mmap
            m = mmap.mmap(-1, 4096, prot=0)
            calls = [lambda: m[0], lambda: m[0:2], m.read, m.read_byte, m.readline,
                     lambda: m.find(b"a"), lambda: m.rfind(b"a"), lambda: memoryview(m),
                     lambda: list(m), lambda: m.write(b"a")]
            for call in calls:
                try:
                    call()
                    print("read")
                except TypeError as e:
                    print(e)
            m.madvise(mmap.MADV_NORMAL)
            m.close()
            w = mmap.mmap(-1, 10, prot=mmap.PROT_WRITE)   # write access reads too
            w[0] = 5
            print(w[0], w[:2], repr(w))
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        refused = "mmap can't read a memory map without read access."
        self.assertEqual(done.stdout.splitlines(), [refused] * 9 + [
            "mmap can't modify a readonly memory map.",
            "5 b'\\x05\\x00' <mmap.mmap closed=False, access=ACCESS_WRITE, length=10, pos=0, "
            "offset=0>"])


class ReentrancyTest(unittest.TestCase):
    def test_values_that_shrink_the_map_write_nothing_past_it(self):
        # Converting the value runs its Python code after the key was checked; it may shrink
        # or close the map.  Nothing may be stored past the new end.
        done = support.run_python(r"""if 1:
            import mmap
            page = mmap.PAGESIZE
            def attempt(label, fn):
                try:
                    print(label, "->", fn())
                except Exception as e:
                    print(label, type(e).__name__, e)
            m = mmap.mmap(-1, 3 * page)
            class V:
                def __index__(self):
                    m.resize(page)
                    return 1
            def store():
                m[2 * page] = V()
            attempt("index", store)
            m = mmap.mmap(-1, 3 * page)
            class B:
                def __buffer__(self, flags):
                    m.resize(page)
                    return memoryview(bytes(page))
            def store_slice():
                m[page:2 * page] = B()
            attempt("slice", store_slice)
            m = mmap.mmap(-1, 3 * page)
            class Grow:
                def __buffer__(self, flags):
                    m.resize(2 * page)
                    return memoryview(b"ab")
            def tail():
                m[-2:] = Grow()   # the tail moves: the bytes go to the new end
            attempt("tail", tail)
            print(m[-2:], m[3 * page - 2:3 * page - 2] if len(m) >= 3 * page else b"")
            for what in ("index", "slice"):
                m = mmap.mmap(-1, 3 * page)
                class Close:
                    def __index__(self):
                        m.close()
                        return 1
                    def __buffer__(self, flags):
                        m.close()
                        return memoryview(bytes(page))
                def go():
                    if what == "index":
                        m[0] = Close()
                    else:
                        m[0:page] = Close()
                attempt("close-" + what, go)
            m = mmap.mmap(-1, 3 * page)
            class Shrink:
                def __index__(self):
                    m.resize(page)
                    return 2 * page
            attempt("read", lambda: m[Shrink()])
            m = mmap.mmap(-1, 3 * page)
            attempt("read-slice", lambda: len(m[Shrink():]))
            m = mmap.mmap(-1, 3 * page)
            class NeedleCloses:
                def __buffer__(self, flags):
                    m.close()
                    return memoryview(b"x")
            attempt("find", lambda: m.find(NeedleCloses()))
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "index IndexError mmap index out of range",
            "slice IndexError mmap slice assignment is wrong size",
            "tail -> None",
            "b'ab' b''",
            "close-index ValueError mmap closed or invalid",
            "close-slice ValueError mmap closed or invalid",
            "read IndexError mmap index out of range",
            "read-slice -> 0",
            "find ValueError mmap closed or invalid",
        ])


class LeakTest(unittest.TestCase):
    def test_main_paths_keep_no_blocks(self):
        def cycle():
            m = mmap.mmap(-1, 4096)
            m.write(b"line\n" * 10)
            m.seek(0)
            m.readline()
            m.read(3)
            m[1:9:2] = b"abcd"
            m[::3]
            m[5]
            m.find(b"ne", 0)
            m.rfind(b"li")
            with memoryview(m) as view:
                bytes(view[:4])
            list(m[:16])
            m.resize(2048)
            m.close()
        for _ in range(50):
            cycle()
        before = sys.getallocatedblocks()
        for _ in range(500):
            cycle()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
