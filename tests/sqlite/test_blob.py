"""Blob: incremental I/O, indexing and slicing, errors and closing."""
import os
import sys
import threading
import unittest

import support
from support import raises
from common import tool

m = __import__("_sqlite3")


class BlobTest(unittest.TestCase):
    def setUp(self):
        self.dir = support.temp_dir()
        self.path = os.path.join(self.dir.__enter__(), "b.db")
        self.addCleanup(self.dir.__exit__, None, None, None)
        self.con = m.connect(self.path)
        self.addCleanup(self.con.close)
        self.con.execute("create table t(x)")
        self.con.execute("insert into t values (x'6162636465')")
        self.con.execute("insert into t values (zeroblob(10))")
        self.con.execute("insert into t values (x'')")
        self.con.commit()

    def stored(self):
        return tool(self.path, "select hex(x) from t where rowid = 1").strip()

    def test_reading(self):
        b = self.con.blobopen("t", "x", 1)
        cases = [(slice(None, None, 2), b"ace"), (-1, 101), (0, 97), (slice(None, None, -1),
                 b"edcba"), (slice(None, None, -2), b"eca"), (slice(3, 0, -1), b"dcb"),
                 (slice(1, 3), b"bc"), (slice(5, 3), b""), (slice(10, 10), b"")]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(b[key], expected)
        raises(self, IndexError, "Blob index out of range", b.__getitem__, 5)
        raises(self, IndexError, "Blob index out of range", b.__getitem__, -6)
        raises(self, TypeError, "Blob indices must be integers", b.__getitem__, "a")
        self.assertEqual(len(b), 5)
        self.assertEqual(b.read(2), b"ab")
        self.assertEqual(b.tell(), 2)
        self.assertEqual(b.read(), b"cde")
        self.assertEqual(b.read(), b"")
        for n in (-5, 1000):
            b.seek(0)
            self.assertEqual(b.read(n), b"abcde")
            self.assertEqual(b.tell(), 5)
        b.seek(-2, os.SEEK_END)
        self.assertEqual(b.read(), b"de")
        b.seek(5)
        self.assertEqual(b.read(), b"")
        empty = self.con.blobopen("t", "x", 3)
        self.assertEqual((len(empty), empty[:], empty.read()), (0, b"", b""))
        b.close()

    @support.requires_tool("sqlite3")
    def test_writing(self):
        b = self.con.blobopen("t", "x", 1)
        b[1:3] = b"XY"
        b.close()
        self.assertEqual(self.stored(), "6158596465")
        cases = [(slice(None, None, -2), b"123", "3362326431"),
                 (slice(None, None, 2), b"123", "3162326433"),
                 (slice(3, 0, -1), b"123", "6133323165"),
                 (slice(4, 4), b"ignored", "6162636465")]
        for key, value, expected in cases:
            with self.subTest(key=key):
                self.con.execute("update t set x = x'6162636465' where rowid = 1")
                self.con.commit()
                with self.con.blobopen("t", "x", 1) as b:
                    b[key] = value
                self.assertEqual(self.stored(), expected)
        with self.con.blobopen("t", "x", 1) as b:
            b[0] = 0x7a
            b[-1] = 0x7a
            b.seek(1)
            b.write(memoryview(b"12"))
            self.assertEqual(b.tell(), 3)
        self.assertEqual(self.stored(), "7A3132647A")

    def test_errors(self):
        b = self.con.blobopen("t", "x", 1)
        raises(self, ValueError, "data longer than blob length", b.write, b"123456")
        self.assertEqual((b.tell(), b[:]), (0, b"abcde"))
        raises(self, ValueError, "offset out of blob range", b.seek, -1)
        raises(self, ValueError, "offset out of blob range", b.seek, 6)
        raises(self, ValueError, "'origin' should be os.SEEK_SET, os.SEEK_CUR, or os.SEEK_END",
               b.seek, 0, 3)
        b.seek(1)
        raises(self, OverflowError, "seek offset results in overflow", b.seek, 2147483647, 1)
        raises(self, OverflowError, "seek offset results in overflow", b.seek, 2147483647, 2)
        cases = [(0, 256, ValueError, "byte must be in range(0, 256)"),
                 (0, -1, ValueError, "byte must be in range(0, 256)"),
                 (0, 2 ** 80, ValueError, "byte must be in range(0, 256)"),
                 (0, 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
                 (9, 1, IndexError, "Blob index out of range"),
                 (slice(0, 2), b"xyz", IndexError, "Blob slice assignment is wrong size"),
                 ("a", 1, TypeError, "Blob indices must be integers")]
        for key, value, cls, text in cases:
            with self.subTest(key=key, value=value):
                raises(self, cls, text, b.__setitem__, key, value)
        raises(self, TypeError, "Blob doesn't support item deletion", b.__delitem__, 0)
        raises(self, TypeError, "Blob doesn't support slice deletion", b.__delitem__,
               slice(0, 1))
        self.assertEqual(b[:], b"abcde")
        ro = self.con.blobopen("t", "x", 1, readonly=True)
        raises(self, m.OperationalError, "attempt to write a readonly database", ro.write, b"a")
        raises(self, m.OperationalError, "no such rowid: 7", self.con.blobopen, "t", "x", 7)
        raises(self, OverflowError, "Python int too large to convert to SQLite INTEGER",
               self.con.blobopen, "t", "x", 2 ** 63)
        raises(self, TypeError, "expected 'int'", self.con.blobopen, "t", "x", "1")
        raises(self, m.OperationalError, "no such table: main.nosuch", self.con.blobopen,
               "nosuch", "x", 1)
        raises(self, ValueError, "embedded null character", self.con.blobopen, "t\0", "x", 1)
        with self.assertRaises(TypeError):
            m.Blob()

    def test_closing(self):
        b = self.con.blobopen("t", "x", 1)
        b.close()
        raises(self, m.ProgrammingError, "Cannot operate on a closed blob.", len, b)
        raises(self, m.ProgrammingError, "Cannot operate on a closed blob.", b.read)
        self.assertIsNone(b.close())
        b = self.con.blobopen("t", "x", 1)
        self.con.__init__(":memory:")
        raises(self, m.ProgrammingError, "Cannot operate on a closed blob.", b.read)
        self.con.__init__(self.path)
        b = self.con.blobopen("t", "x", 1)
        self.con.close()
        raises(self, m.ProgrammingError, "Cannot operate on a closed database.", b.read)
        raises(self, m.ProgrammingError, "Cannot operate on a closed database.", b.close)

    def test_closed_blobs_are_not_kept(self):
        # The connection's record of its open blobs forgets the closed ones as it goes.
        def churn(times):
            for _ in range(times):
                with self.con.blobopen("t", "x", 1) as b:
                    b.read(1)
        churn(500)
        blocks = sys.getallocatedblocks()
        churn(5000)
        self.assertLess(sys.getallocatedblocks() - blocks, 1000)
        b = self.con.blobopen("t", "x", 1)
        churn(500)
        self.con.close()
        raises(self, m.ProgrammingError, "Cannot operate on a closed database.", b.read)

    def test_close_while_other_threads_read(self):
        con = m.connect(":memory:", check_same_thread=False)
        self.addCleanup(con.close)
        con.execute("create table t(x)")
        con.execute("insert into t values (zeroblob(4000000))")
        errors = []
        for _ in range(10):
            b = con.blobopen("t", "x", 1)

            def reader():
                try:
                    for _ in range(20):
                        b.seek(0)
                        b.read()
                        b[0:10000:3]
                        b[0:3] = b"abc"
                except m.ProgrammingError as e:
                    errors.append(str(e))
            threads = [threading.Thread(target=reader) for _ in range(3)]
            for t in threads:
                t.start()
            b.close()
            for t in threads:
                t.join()
        self.assertLessEqual(set(errors), {"Cannot operate on a closed blob."})


if __name__ == "__main__":
    unittest.main()
