"""_dbm over Berkeley DB's ndbm interface: files against the db5.3 tools, the mapping, empty
values, the flags and their errors, and what the deliverable links against."""
import os
import unittest

import support
from support import raises
from common import DirCase, ndbm


def dump_pairs(path):
    """The pairs of a Berkeley DB file as db5.3_dump -p prints them."""
    out = support.cli("db5.3_dump", "-p", path, text=True).splitlines()
    body = out[out.index("HEADER=END") + 1:out.index("DATA=END")]
    return {body[i].strip(): body[i + 1].strip() for i in range(0, len(body), 2)}


class FileTest(DirCase):
    @unittest.skipUnless(support.have_tool("db5.3_dump"), "db5.3-util not installed")
    def test_written_and_read_against_the_db_tools(self):
        with ndbm.open("f", "c") as db:
            for i in range(1000):
                db[f"k{i}"] = f"v{i}"
        self.assertEqual(dump_pairs("f.db"), {f"k{i}": f"v{i}" for i in range(1000)})
        support.cli("db5.3_load", "-T", "-t", "hash", "g.db",
                    stdin="a\n1\nbb\n22\nempty\n\n", text=True)
        with ndbm.open("g", "r") as db:
            self.assertEqual({k: db[k] for k in db.keys()},
                             {b"a": b"1", b"bb": b"22", b"empty": b""})
            self.assertEqual(len(db), 3)

    def test_module_and_link(self):
        self.assertEqual(ndbm.library, "Berkeley DB")
        self.assertFalse(hasattr(ndbm, "open_flags"))
        self.assertTrue(issubclass(ndbm.error, OSError))
        undefined = support.cli("nm", "-D", "--undefined-only", ndbm.__file__, text=True)
        names = [line.split()[-1] for line in undefined.splitlines()]
        self.assertIn("__db_ndbm_open@DB5_3", names)
        self.assertFalse([n for n in names if n.startswith(("dbm_", "gdbm_"))], names)

    def test_flags(self):
        ndbm.open("f", "rw").close()   # creates, as "c" does
        self.assertTrue(os.path.exists("f.db"))
        for flags in ("r", "w", "c", "n"):
            with self.subTest(flags=flags):
                ndbm.open("f", flags).close()
        for flags in ("cf", "x", "", "rwc", "R"):
            with self.subTest(flags=flags):
                raises(self, ndbm.error, "arg 2 to open should be 'r', 'w', 'c', or 'n'",
                       ndbm.open, "f", flags)
        raises(self, TypeError, "open() argument 2 must be str, not bytes", ndbm.open, "f", b"r")
        e = raises(self, ndbm.error, "[Errno 2] No such file or directory: 'nosuch'", ndbm.open,
                   "nosuch")
        self.assertEqual((e.errno, e.filename), (2, "nosuch"))
        e = raises(self, ndbm.error, None, ndbm.open, "nosuch", "w")
        self.assertEqual(e.errno, 2)

    def test_read_only_refusals(self):
        with ndbm.open("f", "c") as db:
            db[b"a"] = b"1"
        with ndbm.open("f", "r") as db:
            raises(self, ndbm.error, "cannot delete item from database", db.__delitem__,
                   b"missing")
            raises(self, ndbm.error, "cannot add item to database", db.__setitem__, b"b", b"2")
            raises(self, ndbm.error, "cannot add item to database", db.setdefault, b"b", b"2")
            self.assertEqual(db[b"a"], b"1")
            self.assertEqual(len(db), 1)


class MappingTest(DirCase):
    def setUp(self):
        super().setUp()
        self.db = ndbm.open("f", "n")
        self.addCleanup(self.db.close)

    def test_items(self):
        db = self.db
        self.assertFalse(db)
        db["é"] = "ü"
        self.assertEqual(db[b"\xc3\xa9"], b"\xc3\xbc")
        self.assertTrue(db)
        raises(self, KeyError, "b'no'", db.__getitem__, b"no")
        raises(self, KeyError, "b'no'", db.__delitem__, b"no")
        self.assertIsNone(db.get(b"no"))
        self.assertEqual(db.get(b"no", 5), 5)
        self.assertEqual(db.setdefault(b"k"), b"")
        self.assertEqual(db[b"k"], b"")
        d = b"dv"
        self.assertIs(db.setdefault(b"d", d), d)
        self.assertEqual(db.setdefault(b"d", b"other"), b"dv")
        self.assertEqual(len(db), 3)
        db.clear()
        self.assertEqual(len(db), 0)
        self.assertEqual(db.keys(), [])

    def test_empty_values_and_keys_are_items(self):
        # Berkeley DB returns an empty value or key as a null pointer: still an item.
        db = self.db
        db[b"e"] = b""
        self.assertEqual(db[b"e"], b"")
        self.assertEqual(db.get(b"e", 5), b"")
        self.assertIn(b"e", db)
        self.assertEqual(db.setdefault(b"e", b"x"), b"")
        db[b""] = b"empty key"
        self.assertEqual(db[b""], b"empty key")
        self.assertEqual(sorted(db.keys()), [b"", b"e"])
        self.assertEqual(len(db), 2)
        del db[b""]
        del db[b"e"]
        self.assertEqual((len(db), bool(db)), (0, False))
        db[b""] = b""
        self.assertEqual((db.keys(), len(db), bool(db)), ([b""], 1, True))

    def test_type_errors(self):
        db = self.db
        cases = [(db.__setitem__, (b"k", 1), "dbm mappings have bytes or string elements only"),
                 (db.__setitem__, (1, b""), "dbm mappings have bytes or string keys only"),
                 (db.__delitem__, (1,), "dbm mappings have bytes or string keys only"),
                 (db.__contains__, (1,), "dbm key must be bytes or string, not int"),
                 (db.setdefault, (b"k", 1), "dbm mappings have bytes or string elements only"),
                 (db.__getitem__, (1,), "a bytes-like object is required, not 'int'"),
                 (db.keys, (1,), "keys() takes no arguments"),
                 (db.clear, (1,), "clear() takes no arguments"),
                 (db.get, (), None), (db.get, (bytearray(b"k"),), None)]
        for fn, args, text in cases:
            with self.subTest(fn=fn.__name__, args=args):
                raises(self, TypeError, text, fn, *args)
        self.assertNotIn(b"k", db)

    def test_closed(self):
        db = self.db
        with db as same:
            self.assertIs(same, db)
        closed = "DBM object has already been closed"
        for fn, args in [(len, (db,)), (bool, (db,)), (db.keys, ()), (db.get, (b"a",)),
                         (db.setdefault, (b"a",)), (db.clear, ()), (db.__getitem__, (b"a",)),
                         (db.__setitem__, (b"a", b"2")), (db.__delitem__, (b"a",)),
                         (db.__contains__, (b"a",))]:
            with self.subTest(fn=getattr(fn, "__name__", fn)):
                raises(self, ndbm.error, closed, fn, *args)
        self.assertIsNone(db.close())


if __name__ == "__main__":
    unittest.main()
