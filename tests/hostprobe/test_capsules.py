"""The main source's capsule, buffer and marshal-file functions.  Oracles: struct, marshal and
os for the files; the buffer rows compare with what memoryview reports."""
import gc
import inspect
import marshal
import os
import struct
import unittest

import support
from common import hostprobe as h


class CapsuleTest(unittest.TestCase):
    def test_capsule_self_test_runs_twice(self):
        self.assertIsNone(h.test_capsule())
        self.assertIsNone(h.test_capsule())

    def test_capsule_without_curses(self):
        # A module that cannot be imported is skipped, not a failure.
        done = support.run_python("import sys, _hostprobe as h; sys.modules['_curses'] = None;"
                                  "print(h.test_capsule())")
        self.assertEqual(done.stdout.strip(), "None", done.stderr)


class BufferTest(unittest.TestCase):
    def test_self_tests(self):
        self.assertIsNone(h.test_from_contiguous())
        self.assertIsNone(h.test_pep3118_obsolete_write_locks())

    def test_size_from_format(self):
        for fmt in ("3i", "Q", "<hq", "10s", "?"):
            with self.subTest(fmt=fmt):
                self.assertEqual(h.PyBuffer_SizeFromFormat(fmt), struct.calcsize(fmt))
        with self.assertRaises(struct.error):
            h.PyBuffer_SizeFromFormat("Q?z")
        with self.assertRaises(ValueError):
            h.PyBuffer_SizeFromFormat("a\0b")

    def test_null_pointer_and_null_view(self):
        with self.assertRaises(ValueError):
            h.make_memoryview_from_NULL_pointer()
        for obj in (b"x", bytearray()):
            with self.subTest(obj=obj), self.assertRaises(BufferError):
                h.getbuffer_with_null_view(obj)
        # Other exporters may write through the missing record: refused before the call.
        for obj in (memoryview(b"x"), h.testBuf(), type("B", (bytes,), {})(b"x"), 5):
            with self.subTest(obj=type(obj)), self.assertRaises(TypeError) as cm:
                h.getbuffer_with_null_view(obj)
            self.assertEqual(str(cm.exception), "bytes or bytearray expected")

    def test_fill_info_views_a_private_copy(self):
        v = h.buffer_fill_info(bytes(bytearray(b"abc")), 1, 0)
        gc.collect()
        self.assertEqual((bytes(v), v.readonly, v.obj, v.nbytes), (b"abc", True, None, 3))
        src = bytes(bytearray(b"xyz"))
        w = h.buffer_fill_info(src, 0, 0)
        w[0] = 65
        self.assertEqual((src, bytes(w)), (b"xyz", b"Ayz"))
        self.assertEqual(bytes(h.buffer_fill_info("é", 1, 0)), "é".encode())
        with self.assertRaises(BufferError):
            h.buffer_fill_info(b"abc", 1, inspect.BufferFlags.WRITABLE)

    def test_fill_info_data_outlives_the_first_view(self):
        # Views sliced or copied from the first share its data: it lives until the last goes.
        v = h.buffer_fill_info(bytes(bytearray(b"abcdef")), 0, inspect.BufferFlags.FULL)
        s, t = v[2:], memoryview(v)
        self.assertEqual((v.format, v.shape, v.strides), ("B", (6,), (1,)))
        del v
        gc.collect()
        junk = [bytes(6) for _ in range(1000)]
        self.assertEqual((bytes(s), bytes(t)), (b"cdef", b"abcdef"))
        t[0] = ord("z")
        del junk, t
        self.assertEqual(bytes(s), b"cdef")
        s.release()

    def test_no_exporter_reads_after_its_release(self):
        class Exporter:
            def __buffer__(self, flags):
                return memoryview(bytearray(b"abc"))
        e = Exporter()
        self.assertEqual(bytes(h.buffer_fill_info(e, 1, 0)), b"abc")


class MarshalFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = self.enterContext(support.temp_dir())
        self.path = os.path.join(self.dir, "m.bin")

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_long_and_short(self):
        for value in (0x1234ABCD, -1, 0, -2**31):
            with self.subTest(value=value):
                self.assertIsNone(h.pymarshal_write_long_to_file(value, self.path, 4))
                self.assertEqual(self.read(), struct.pack("<l", value))
                self.assertEqual(h.pymarshal_read_long_from_file(self.path), (value, 4))
                low = struct.unpack("<h", struct.pack("<l", value)[:2])[0]
                self.assertEqual(h.pymarshal_read_short_from_file(self.path), (low, 2))

    def test_objects(self):
        for obj, version in [([1, "a"], 4), ({"k": (1.5, None, b"x")}, 2), ("é" * 100, 0)]:
            with self.subTest(obj=obj, version=version):
                h.pymarshal_write_object_to_file(obj, self.path, version)
                self.assertEqual(self.read(), marshal.dumps(obj, version))
                size = os.path.getsize(self.path)
                self.assertEqual(h.pymarshal_read_object_from_file(self.path), (obj, size))
                self.assertEqual(h.pymarshal_read_last_object_from_file(self.path), (obj, size))

    def test_errors(self):
        missing = os.path.join(self.dir, "missing")
        for f in (h.pymarshal_read_short_from_file, h.pymarshal_read_long_from_file,
                  h.pymarshal_read_object_from_file, h.pymarshal_read_last_object_from_file):
            with self.subTest(f=f.__name__), self.assertRaises(FileNotFoundError) as cm:
                f(missing)
            self.assertIsNone(cm.exception.filename)
        with self.assertRaises(FileNotFoundError) as cm:
            h.pymarshal_write_long_to_file(1, os.path.join(missing, "x"), 4)
        self.assertIsNone(cm.exception.filename)
        with open(self.path, "wb") as f:
            f.write(b"\xff\x00")
        for f in (h.pymarshal_read_object_from_file, h.pymarshal_read_last_object_from_file,
                  h.pymarshal_read_long_from_file):
            with self.subTest(garbage=f.__name__), self.assertRaises((ValueError, EOFError)):
                f(self.path)
        with self.assertRaises(TypeError):
            h.pymarshal_read_long_from_file(3.5)


if __name__ == "__main__":
    unittest.main()
